#pragma once

// The Windows service "TessovarAgent": reads the agent's configuration from the service's
// registry parameters, runs the agent on an event loop on the service's run thread, cancels it
// when the service is asked to stop, and records a failed start or run in
// "service-error.log" in the state directory and in the event log. Meant to run as
// LocalService, which serves "user" requests itself and "root" ones through the broker.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/agent/agent_main.h"
#include "tessovar/core/registry_values.h"
#include "tessovar/core/service_host.h"

namespace boost::asio {
class io_context;
class cancellation_signal;
}  // namespace boost::asio

namespace tessovar::agent {

inline constexpr std::string_view SERVICE_NAME = "TessovarAgent";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Tessovar Agent";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "Outbound Tessovar host administration agent";
inline constexpr std::string_view DEFAULT_STATE_DIR = "C:\\ProgramData\\Tessovar";
inline constexpr std::string_view DEFAULT_ENROLLMENT_CODE_FILE =
    "C:\\ProgramData\\Tessovar\\enrollment.code";
inline constexpr std::string_view SERVICE_ERROR_FILE = "service-error.log";
inline constexpr std::string_view SERVICE_PARAMETERS_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\TessovarAgent\\Parameters";
// The parameters, in the order in which they are read and converted.
inline constexpr std::array<std::string_view, 8> SERVICE_VALUE_NAMES = {
    "ServerUrl",        "StateDir",   "EnrollmentCodeFile", "ReconnectSeconds",
    "HeartbeatSeconds", "BrokerHost", "BrokerPort",         "BrokerAuthFile"};
// The account that "install" registers the service under.
inline constexpr std::string_view SERVICE_ACCOUNT = "NT AUTHORITY\\LocalService";

// The stages of the run routine, as the error file and the event log name them.
inline constexpr std::string_view STAGE_LOAD_CONFIG = "load-config";
inline constexpr std::string_view STAGE_EVENT_LOOP = "event-loop";
inline constexpr std::string_view STAGE_RUN_AGENT = "run-agent";

// The program entry's message off Windows.
inline constexpr std::string_view SERVICE_OFF_WINDOWS_MESSAGE =
    "tessovar Windows service host can run only on Windows";

// Reads the eight parameters from the service's Parameters key and returns the validated
// configuration. Not on Windows (as `platform()` tells): RuntimeError "Windows service
// configuration is available on Windows only". A missing key: NotFound.
AgentRuntimeConfig load_windows_service_config(
    const core::Registry& registry = core::native_registry());

// Builds and validates the configuration from the stored values: ServerUrl is tested first,
// then the values are converted in the order of SERVICE_VALUE_NAMES; the first failure decides.
// Insecure loopback enrollment and transport stay off, and there is no broker socket.
AgentRuntimeConfig config_from_service_values(const core::RegistryValues& values);

// What the service runs once the configuration has loaded: run_agent, or a test's stand-in.
using AgentRunFunction = std::function<boost::asio::awaitable<void>(AgentRuntimeConfig)>;

// run_agent with the default transport, what the service runs unless told otherwise.
inline AgentRunFunction default_agent_run() {
  return static_cast<boost::asio::awaitable<void> (*)(AgentRuntimeConfig)>(&run_agent);
}

// The service. Thread-safety: SvcDoRun runs on the service's run thread and SvcStop on the
// control thread; they share only the event loop and the agent task's cancellation.
class TessovarWindowsService final : public core::ServiceBase {
 public:
  static constexpr core::ServiceDefinition DEFINITION{SERVICE_NAME, SERVICE_DISPLAY_NAME,
                                                      SERVICE_DESCRIPTION, SERVICE_ACCOUNT};

  // `default_state_dir` is where failures before the configuration has loaded are recorded.
  explicit TessovarWindowsService(
      core::ServiceFramework& framework = core::native_service_framework(),
      const core::Registry& registry = core::native_registry(),
      AgentRunFunction run = default_agent_run(),
      std::filesystem::path default_state_dir = std::filesystem::path(DEFAULT_STATE_DIR));
  ~TessovarWindowsService() override;

  const core::ServiceDefinition& definition() const noexcept override { return DEFINITION; }

  // Loads the configuration and runs the agent until it is cancelled. A failure other than
  // the stop's cancellation is recorded in the error file and the event log, then rethrown.
  void SvcDoRun() override;

  // Reports the stop as pending and asks the event loop, in its thread-safe way, to cancel
  // the agent task. A stop that comes before the task exists keeps it from being started.
  void SvcStop() noexcept override;

 private:
  // Creates the event loop, moves `stage` on to "run-agent" and runs the agent task on the loop
  // until it has ended; rethrows its failure unless it is the stop's cancellation.
  void run_agent_task(AgentRuntimeConfig config, std::string_view& stage);

  const core::Registry& registry_;
  const AgentRunFunction run_;
  const std::filesystem::path default_state_dir_;

  std::mutex mutex_;
  // Present only while the agent task runs; the run thread sets and clears them.
  boost::asio::io_context* loop_ = nullptr;                 // guarded by mutex_
  std::shared_ptr<boost::asio::cancellation_signal> task_;  // guarded by mutex_
  bool stop_requested_ = false;                             // guarded by mutex_
};

// The program entry of the agent's service program, with the arguments after the program name.
int agent_service_main(const std::vector<std::string>& arguments);

}  // namespace tessovar::agent
