/*
 * Turns the service's registry parameters into an AgentRuntimeConfig and runs the agent coroutine
 * for the Windows service host. SvcDoRun loads the configuration and clears an old error file,
 * then run_agent_task spawns the coroutine on a one-thread io_context that it drives itself.
 * SvcStop, on the control thread, posts a terminal cancellation to that loop under the same mutex.
 * A failure is tagged with the stage reached, written to the error file and the event log, and
 * rethrown to the framework; a cancellation that follows a stop request ends the run quietly.
 */
#include "tessovar/agent/windows_service.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <iostream>
#include <utility>

#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/service_error_file.h"
#include "tessovar/core/service_values.h"
#include "tessovar/core/text.h"

namespace tessovar::agent {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::is_missing_service_value;
using core::service_value;

// The stored text, trimmed; empty for a missing value.
std::string trimmed_text(const core::RegistryValue& value) {
  // An absent value and a blank one both give empty text here.
  return is_missing_service_value(value) ? std::string()
                                         : core::trim(core::service_value_text(value));
}

// True for the failure with which a task ends when it has been cancelled.
bool is_cancellation(const std::exception_ptr& failure) {
  // Rethrowing is how an exception_ptr's type is inspected; operation_aborted is the code Asio
  // uses for a cancelled operation.
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

AgentRuntimeConfig load_windows_service_config(const core::Registry& registry) {
  // Checked before any registry access, so off Windows nothing is read.
  if (core::platform().platform_class() != core::PlatformClass::kWindows) {
    throw core::RuntimeError("Windows service configuration is available on Windows only");
  }
  return config_from_service_values(
      core::read_registry_values(registry, SERVICE_PARAMETERS_KEY, SERVICE_VALUE_NAMES));
}

AgentRuntimeConfig config_from_service_values(const core::RegistryValues& values) {
  AgentRuntimeConfig config;
  config.server_url = trimmed_text(service_value(values, "ServerUrl"));
  // Tested before any other conversion, so a missing URL is the error reported even when other
  // values are also bad.
  if (config.server_url.empty()) {
    throw core::InvalidArgument("Windows service parameter ServerUrl is required");
  }

  const core::RegistryValue& state_dir = service_value(values, "StateDir");
  // A missing StateDir takes the default; a present but blank one becomes an empty path, not the
  // default.
  config.state_dir =
      core::path_from_utf8(is_missing_service_value(state_dir) ? std::string(DEFAULT_STATE_DIR)
                                                               : trimmed_text(state_dir));

  // The default code file stays in the default directory, also when StateDir names another.
  const core::RegistryValue& code_file = service_value(values, "EnrollmentCodeFile");
  // Missing gives the default file; present but blank gives empty text, which leaves
  // enrollment_code_file unset.
  const std::string code_file_text = is_missing_service_value(code_file)
                                         ? std::string(DEFAULT_ENROLLMENT_CODE_FILE)
                                         : trimmed_text(code_file);
  if (!code_file_text.empty()) config.enrollment_code_file = core::path_from_utf8(code_file_text);

  const core::RegistryValue& reconnect = service_value(values, "ReconnectSeconds");
  // A number keeps the config's default unless the value exists; a present value that fails to
  // convert throws, naming the parameter.
  if (!is_missing_service_value(reconnect)) {
    config.reconnect_seconds = core::service_value_number(reconnect, "ReconnectSeconds");
  }
  const core::RegistryValue& heartbeat = service_value(values, "HeartbeatSeconds");
  if (!is_missing_service_value(heartbeat)) {
    config.heartbeat_seconds = core::service_value_number(heartbeat, "HeartbeatSeconds");
  }

  config.privileged_broker_host = trimmed_text(service_value(values, "BrokerHost"));
  const core::RegistryValue& port = service_value(values, "BrokerPort");
  if (!is_missing_service_value(port)) {
    config.privileged_broker_port = core::service_value_whole_number(port, "BrokerPort");
  }
  const std::string auth_file = trimmed_text(service_value(values, "BrokerAuthFile"));
  if (!auth_file.empty()) config.privileged_broker_auth_file = core::path_from_utf8(auth_file);

  // Runs after every conversion, so it sees the finished configuration.
  config.validate();
  return config;
}

TessovarWindowsService::TessovarWindowsService(core::ServiceFramework& framework,
                                               const core::Registry& registry, AgentRunFunction run,
                                               fs::path default_state_dir)
    : core::ServiceBase(framework),
      registry_(registry),
      run_(std::move(run)),
      default_state_dir_(std::move(default_state_dir)) {}

TessovarWindowsService::~TessovarWindowsService() = default;

void TessovarWindowsService::SvcDoRun() {
  // Passed by reference to run_agent_task, so the catch names the last stage reached.
  std::string_view stage = STAGE_LOAD_CONFIG;
  // Until the configuration loads, failures go to the default directory; afterwards to the
  // configured one.
  fs::path state_dir = default_state_dir_;
  try {
    AgentRuntimeConfig config = load_windows_service_config(registry_);
    state_dir = config.state_dir;
    // Cleared only once the configuration has loaded, in the directory that later failures will
    // use.
    core::remove_service_error_file(state_dir / SERVICE_ERROR_FILE);
    stage = STAGE_EVENT_LOOP;
    run_agent_task(std::move(config), stage);
  } catch (...) {
    const core::ServiceFailure failure = core::describe_current_exception();
    core::write_service_error_file(state_dir / SERVICE_ERROR_FILE, stage, failure);
    framework().log_error_event(SERVICE_NAME,
                                core::service_event_text(SERVICE_NAME, stage, failure));
    throw;
  }
}

void TessovarWindowsService::run_agent_task(AgentRuntimeConfig config, std::string_view& stage) {
  // Declared before the loop: handlers destroyed with the loop may still refer to them.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // The completion handler writes these through references; they are declared before the loop, so
  // they outlive any handler it destroys.
  std::exception_ptr failure;
  bool ended = false;
  asio::io_context loop(1);
  stage = STAGE_RUN_AGENT;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stop that came first makes SvcDoRun return normally without starting the agent.
    if (stop_requested_) return;  // stopped before the agent started: nothing to run
    // Recorded and spawned under the lock, so that a stop sees both or neither.
    loop_ = &loop;
    task_ = cancel;
    asio::co_spawn(loop, run_(std::move(config)),
                   asio::bind_cancellation_slot(cancel->slot(), [&](std::exception_ptr error) {
                     failure = std::move(error);
                     ended = true;
                   }));
  }
  bool cancelled = false;
  try {
    // Runs one handler at a time and stops as soon as the task has ended, not waiting for other
    // queued work; run_one returns 0 once the loop has no work left.
    while (!ended && loop.run_one() > 0) {
    }
  } catch (...) {
    // An exception escaping a handler is kept as the failure.
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = nullptr;
    task_.reset();
    // Read under the same lock that clears loop_, so a later stop finds no loop and posts nothing.
    cancelled = stop_requested_;
  }
  // Whatever else is still pending on the loop is destroyed with it, without running.
  loop.stop();
  // The loop ran out of work before the task's completion handler ran.
  if (!ended && !failure) {
    throw core::RuntimeError("agent task ended without completing");
  }
  // A cancellation error is tolerated only when a stop was requested; otherwise it is rethrown
  // like any failure.
  if (failure && !(cancelled && is_cancellation(failure))) std::rethrow_exception(failure);
}

void TessovarWindowsService::SvcStop() noexcept {
  // Reported before taking the lock, so the stop is reported even while the run thread holds it.
  framework().report_stop_pending();
  std::lock_guard<std::mutex> lock(mutex_);
  stop_requested_ = true;
  // Before the task exists only the flag is set, which run_agent_task checks before spawning;
  // after the task has ended there is nothing to cancel.
  if (loop_ == nullptr || !task_) return;
  try {
    // The emit runs on the loop's own thread; the lambda holds a copy of the shared pointer, so
    // the signal lives until the handler runs or is destroyed with the loop.
    asio::post(*loop_, [cancel = task_] { cancel->emit(asio::cancellation_type::terminal); });
  } catch (...) {
    // Only an allocation can fail here; the service then stops when the agent fails.
  }
}

int agent_service_main(const std::vector<std::string>& arguments) {
  // Default construction: the native framework and registry, run_agent, and the default state
  // directory.
  TessovarWindowsService service;
  return core::run_service_program(service, "tessovar-agent-service", arguments,
                                   SERVICE_OFF_WINDOWS_MESSAGE, std::cout, std::cerr);
}

}  // namespace tessovar::agent
