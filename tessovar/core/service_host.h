#pragma once

// The Windows service framework behind one interface: hosting one service in this process
// under the service control dispatcher, status reports, the event log and the command line
// that installs, removes, starts and stops a service. The Win32 implementation lives in
// windows/; elsewhere `native_service_framework` refuses to host anything. Tests use a fake.
//
// The service hosts themselves (the agent's and the broker's) are portable code on top of it.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessovar::core {

// What the framework needs to know of a service to host, install or control it.
struct ServiceDefinition {
  std::string_view name;          // service key name, also the event-log source
  std::string_view display_name;  // shown in the service manager
  std::string_view description;
  // Account that "install" registers the service under; empty means LocalSystem.
  std::string_view account;
};

class ServiceFramework;

// The framework's service base. The framework calls SvcDoRun on the service's run thread and
// SvcStop on its control thread, possibly while SvcDoRun is running.
class ServiceBase {
 public:
  explicit ServiceBase(ServiceFramework& framework) : framework_(framework) {}
  virtual ~ServiceBase() = default;
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  virtual const ServiceDefinition& definition() const noexcept = 0;

  // The service's work. Returning ends the service normally; throwing ends it with an error.
  virtual void SvcDoRun() = 0;
  // Asks a running SvcDoRun to return. Must not block for long; must not throw.
  virtual void SvcStop() noexcept = 0;

  // The framework that hosts this service.
  ServiceFramework& framework() const noexcept { return framework_; }

 private:
  ServiceFramework& framework_;
};

// The commands of a service program's command line.
enum class ServiceCommand {
  kInstall,  // register the service with the service control manager
  kUpdate,   // bring an installed service's program path, names and description up to date
  kRemove,   // delete the service
  kStart,
  kStop,
  kRestart,  // stop, wait until stopped, start
  kDebug,    // run SvcDoRun in this console; Ctrl+C calls SvcStop
};

// Reads the command line (program name excluded): exactly one command word. Returns nullopt
// for anything else.
std::optional<ServiceCommand> parse_service_command(const std::vector<std::string>& arguments);

// The usage text printed for a command line that parse_service_command refuses.
std::string service_usage(std::string_view program);

// Thread-safety: report_stop_pending and log_error_event may be called from any thread.
class ServiceFramework {
 public:
  virtual ~ServiceFramework() = default;

  // Hosts `service` as the one service of this process under the service control dispatcher
  // and returns when it has ended. The framework reports the service running before it calls
  // SvcDoRun, stopped when SvcDoRun returns, and stopped with an error when it throws; stop
  // and shutdown requests call SvcStop. Throws OsError when the dispatcher cannot be started
  // (for example when the program was not started by the service control manager).
  virtual void run_service_dispatcher(ServiceBase& service) = 0;

  // Carries out one command for `service`, writing progress and failures to `out` and `err`.
  // Returns the program's exit status: 0 on success, 1 on failure.
  virtual int handle_command(ServiceBase& service, ServiceCommand command, std::ostream& out,
                             std::ostream& err) = 0;

  // Reports SERVICE_STOP_PENDING for the hosted service; ignored when none is hosted.
  virtual void report_stop_pending() noexcept = 0;

  // Writes one error entry with the text to the event log, under the source name. Failures
  // are ignored.
  virtual void log_error_event(std::string_view source, std::string_view text) noexcept = 0;
};

// The framework of this build: the service control manager on Windows; elsewhere one that
// hosts nothing (run_service_dispatcher and handle_command fail, reports are ignored).
ServiceFramework& native_service_framework();

// The program entry of a service host, using the service's framework. Not on Windows (as
// `platform()` tells): writes `off_windows_message` and a line break to `err` and returns 1.
// Without arguments: hosts the service under the dispatcher and returns 0 when it has ended (1,
// with the failure on `err`, when the dispatcher cannot start). With arguments: one command for the
// framework's command-line handling, whose status is returned; a command line that is not
// understood prints the usage on `err` and returns 2.
int run_service_program(ServiceBase& service, std::string_view program,
                        const std::vector<std::string>& arguments,
                        std::string_view off_windows_message, std::ostream& out, std::ostream& err);

}  // namespace tessovar::core
