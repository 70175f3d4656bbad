/*
 * Turns the service's registry parameters into a state directory and a constructed broker server,
 * then runs that server on the service's run thread until a stop closes it. SvcDoRun loads and
 * converts the values, removes an earlier error file and passes the server to serve, which
 * publishes it in server_ under mutex_ so that SvcStop can close it and wait_until_listening can
 * find it. A stop recorded before publishing makes serve return without serving. Any failure is
 * written to the error file under the current stage name and to the event log, then rethrown.
 */
#include "tessovar/broker/windows_broker_service.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <utility>

#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/service_error_file.h"
#include "tessovar/core/service_values.h"
#include "tessovar/core/text.h"

namespace tessovar::broker {

namespace {

namespace fs = std::filesystem;

// Privileged ports are refused: a BrokerPort of 80 or 70000 raises InvalidArgument, while 1024 and
// 65535 pass.
constexpr std::int64_t MIN_BROKER_PORT = 1024;
constexpr std::int64_t MAX_BROKER_PORT = 65535;

}  // namespace

core::RegistryValues load_broker_service_values(const core::Registry& registry) {
  // The platform is checked before the registry is read, so off Windows the registry is never
  // touched.
  if (core::platform().platform_class() != core::PlatformClass::kWindows) {
    throw core::RuntimeError("Windows broker service configuration is available on Windows only");
  }
  return core::read_registry_values(registry, SERVICE_PARAMETERS_KEY, SERVICE_VALUE_NAMES);
}

BrokerServiceSetup broker_from_service_values(const core::RegistryValues& values,
                                              const fs::path& default_state_dir,
                                              BrokerRequestHandler dispatcher) {
  using core::is_missing_service_value;
  using core::service_value;

  // Every value is converted before any is tested: a missing value takes its default, a present
  // one is read as text or as a whole number.
  const core::RegistryValue& state_dir_value = service_value(values, "StateDir");
  fs::path state_dir = is_missing_service_value(state_dir_value)
                           ? default_state_dir
                           : core::path_from_utf8(core::service_value_text(state_dir_value));

  const core::RegistryValue& host_value = service_value(values, "BrokerHost");
  const std::string host = is_missing_service_value(host_value)
                               ? std::string(DEFAULT_BROKER_HOST)
                               : core::trim(core::service_value_text(host_value));

  const core::RegistryValue& port_value = service_value(values, "BrokerPort");
  const std::int64_t port = is_missing_service_value(port_value)
                                ? DEFAULT_BROKER_PORT
                                : core::service_value_whole_number(port_value, "BrokerPort");

  const core::RegistryValue& auth_file_value = service_value(values, "BrokerAuthFile");
  // The default key file follows default_state_dir, not a configured StateDir: with StateDir set
  // and no BrokerAuthFile, the key is read from broker.key in the default directory.
  const std::string auth_file =
      is_missing_service_value(auth_file_value)
          ? core::utf8_from_path(default_state_dir / DEFAULT_AUTH_FILE_NAME)
          : core::service_value_text(auth_file_value);

  if (!is_broker_loopback_name(host)) {
    throw core::InvalidArgument("Windows privileged broker host must be loopback");
  }
  if (port < MIN_BROKER_PORT || port > MAX_BROKER_PORT) {
    throw core::InvalidArgument("Windows privileged broker port is invalid");
  }
  // The key file is read only after host and port have passed, so a bad host or port fails without
  // opening it.
  std::string authkey = load_broker_authkey(auth_file, BrokerPlatform::kWindows);
  return {std::move(state_dir),
          std::make_unique<WindowsPrivilegedBrokerServer>(
              host, static_cast<int>(port), std::move(authkey), std::move(dispatcher))};
}

TessovarPrivilegedBrokerService::TessovarPrivilegedBrokerService(core::ServiceFramework& framework,
                                                                 const core::Registry& registry,
                                                                 fs::path default_state_dir,
                                                                 BrokerRequestHandler dispatcher)
    : core::ServiceBase(framework),
      registry_(registry),
      default_state_dir_(std::move(default_state_dir)),
      dispatcher_(std::move(dispatcher)) {}

void TessovarPrivilegedBrokerService::SvcDoRun() {
  // These two tell the catch block which stage name to record and in which directory; until the
  // setup succeeds they stay at the configuration stage and the default directory.
  std::string_view stage = STAGE_LOAD_CONFIG;
  fs::path state_dir = default_state_dir_;
  try {
    const core::RegistryValues values = load_broker_service_values(registry_);
    BrokerServiceSetup setup = broker_from_service_values(values, default_state_dir_, dispatcher_);
    // Taken over only now: a failure of the host, port or key is recorded in the default
    // directory even when StateDir names another.
    state_dir = std::move(setup.state_dir);
    core::remove_service_error_file(state_dir / SERVICE_ERROR_FILE);
    stage = STAGE_SERVE;
    // The server becomes shared so that SvcStop and wait_until_listening can hold it while it
    // serves.
    serve(std::shared_ptr<WindowsPrivilegedBrokerServer>(std::move(setup.server)));
  } catch (...) {
    const core::ServiceFailure failure = core::describe_current_exception();
    core::write_service_error_file(state_dir / SERVICE_ERROR_FILE, stage, failure);
    framework().log_error_event(SERVICE_NAME,
                                core::service_event_text(SERVICE_NAME, stage, failure));
    throw;
  }
}

void TessovarPrivilegedBrokerService::serve(
    const std::shared_ptr<WindowsPrivilegedBrokerServer>& server) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is tested under the same lock under which SvcStop sets it. Either SvcStop finds
    // server_ and closes it, or serve finds the flag and returns, so a server cannot be published
    // after a stop without being closed.
    if (stop_requested_) return;  // stopped before serving began: nothing to serve
    server_ = server;
  }
  // Wakes wait_until_listening, which waits for server_ to become non-null.
  server_changed_.notify_all();
  // Invariant: the shared server is forgotten however serving ends.
  struct Forget {
    TessovarPrivilegedBrokerService& service;
    ~Forget() {
      {
        std::lock_guard<std::mutex> lock(service.mutex_);
        service.server_.reset();
      }
      service.server_changed_.notify_all();
    }
  } forget{*this};
  server->serve_forever();
}

void TessovarPrivilegedBrokerService::SvcStop() noexcept {
  framework().report_stop_pending();
  std::shared_ptr<WindowsPrivilegedBrokerServer> server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
    server = server_;
  }
  // The server is closed outside the lock, on a copy taken under it.
  if (server) server->close();
}

std::optional<int> TessovarPrivilegedBrokerService::wait_until_listening(
    double timeout_seconds) const {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  std::shared_ptr<WindowsPrivilegedBrokerServer> server;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // This gives nullopt when no server is published before the deadline; once serving has ended
    // and server_ is cleared, no server is found either.
    if (!server_changed_.wait_until(lock, deadline, [this] { return server_ != nullptr; })) {
      return std::nullopt;
    }
    server = server_;
  }
  // The server gets only the time that is left: with a timeout of 5 s and 2 s spent here, it waits
  // 3.0 s. A negative remainder becomes 0.
  const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
  return server->wait_until_listening(left.count() > 0 ? left.count() : 0.0);
}

int broker_service_main(const std::vector<std::string>& arguments) {
  TessovarPrivilegedBrokerService service;
  return core::run_service_program(service, "tessovar-broker", arguments,
                                   BROKER_SERVICE_OFF_WINDOWS_MESSAGE, std::cout, std::cerr);
}

}  // namespace tessovar::broker
