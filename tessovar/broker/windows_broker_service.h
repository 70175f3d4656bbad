#pragma once

// The Windows service "TessovarPrivilegedBroker": hosts the Windows privileged broker server
// as a LocalSystem service. It reads the endpoint and key file from the service's registry
// parameters, tests them, loads the key and serves until the service is asked to stop.
// Failures of the start or the run are recorded in "broker-service-error.log" in the state
// directory and in the event log.

#include <array>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/broker/windows_privileged_broker.h"
#include "tessovar/core/registry_values.h"
#include "tessovar/core/service_host.h"

namespace tessovar::broker {

inline constexpr std::string_view SERVICE_NAME = "TessovarPrivilegedBroker";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Tessovar Privileged Broker";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "LocalSystem-only local privilege broker for Tessovar Agent";
inline constexpr std::string_view DEFAULT_STATE_DIR = "C:\\ProgramData\\Tessovar";
inline constexpr std::string_view DEFAULT_AUTH_FILE_NAME = "broker.key";
inline constexpr std::string_view DEFAULT_AUTH_FILE = "C:\\ProgramData\\Tessovar\\broker.key";
inline constexpr std::string_view SERVICE_ERROR_FILE = "broker-service-error.log";
inline constexpr std::string_view SERVICE_PARAMETERS_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\TessovarPrivilegedBroker\\Parameters";
// The parameters, in the order in which they are read and converted.
inline constexpr std::array<std::string_view, 4> SERVICE_VALUE_NAMES = {
    "StateDir", "BrokerHost", "BrokerPort", "BrokerAuthFile"};

// The stages of the run routine, as the error file and the event log name them.
inline constexpr std::string_view STAGE_LOAD_CONFIG = "load-config";
inline constexpr std::string_view STAGE_SERVE = "serve";

// The program entry's message off Windows.
inline constexpr std::string_view BROKER_SERVICE_OFF_WINDOWS_MESSAGE =
    "Tessovar Windows privileged broker can run only on Windows";

// Reads the four parameters from the service's Parameters key, leaving absent ones out. Not on
// Windows (as `platform()` tells): RuntimeError "Windows broker service configuration is
// available on Windows only". A missing key: NotFound.
core::RegistryValues load_broker_service_values(
    const core::Registry& registry = core::native_registry());

// The state directory and a constructed (not yet listening) server.
struct BrokerServiceSetup {
  std::filesystem::path state_dir;
  std::unique_ptr<WindowsPrivilegedBrokerServer> server;
};

// Converts the values in the order StateDir, BrokerHost, BrokerPort, BrokerAuthFile, then
// tests host, port and key in this order; the first failure decides. Missing StateDir and
// BrokerAuthFile mean `default_state_dir` and "broker.key" in it, whatever StateDir says.
// Opens nothing but the key file. The server's dispatcher defaults to the broker's own
// AgentCore.
BrokerServiceSetup broker_from_service_values(
    const core::RegistryValues& values,
    const std::filesystem::path& default_state_dir = std::filesystem::path(DEFAULT_STATE_DIR),
    BrokerRequestHandler dispatcher = {});

// The service. Thread-safety: SvcDoRun runs on the service's run thread, SvcStop and
// wait_until_listening on any other; they share only the server being served.
class TessovarPrivilegedBrokerService final : public core::ServiceBase {
 public:
  // Installed to run as LocalSystem, so that its dispatcher may serve "root" requests.
  static constexpr core::ServiceDefinition DEFINITION{SERVICE_NAME, SERVICE_DISPLAY_NAME,
                                                      SERVICE_DESCRIPTION, ""};

  // `default_state_dir` is where failures before the configuration has loaded are recorded and
  // where the default key file lives. `dispatcher` serves the requests (default: the broker's
  // own AgentCore).
  explicit TessovarPrivilegedBrokerService(
      core::ServiceFramework& framework = core::native_service_framework(),
      const core::Registry& registry = core::native_registry(),
      std::filesystem::path default_state_dir = std::filesystem::path(DEFAULT_STATE_DIR),
      BrokerRequestHandler dispatcher = {});

  const core::ServiceDefinition& definition() const noexcept override { return DEFINITION; }

  // Loads the configuration and serves until stopped. A failure is recorded in the error file
  // and the event log, then rethrown.
  void SvcDoRun() override;

  // Reports the stop as pending and closes the server being served. A stop that comes before
  // the server is being served keeps it from being served at all.
  void SvcStop() noexcept override;

  // The port of the server once it listens; nullopt when none listens within the time limit.
  std::optional<int> wait_until_listening(double timeout_seconds) const;

 private:
  void serve(const std::shared_ptr<WindowsPrivilegedBrokerServer>& server);

  const core::Registry& registry_;
  const std::filesystem::path default_state_dir_;
  const BrokerRequestHandler dispatcher_;

  mutable std::mutex mutex_;
  mutable std::condition_variable server_changed_;
  std::shared_ptr<WindowsPrivilegedBrokerServer> server_;  // guarded by mutex_
  bool stop_requested_ = false;                            // guarded by mutex_
};

// The program entry: `main` of tessovar-broker, with the arguments after the program name.
int broker_service_main(const std::vector<std::string>& arguments);

}  // namespace tessovar::broker
