// The Win32 service framework: the service control dispatcher and handler
// (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW, SetServiceStatus), the
// service control manager for the command line (CreateServiceW and friends) and the event
// log (RegisterEventSourceW, ReportEventW). One service per process.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <exception>
#include <ostream>
#include <vector>

#include "tessovar/core/service_host.h"
#include "tessovar/core/windows/win32_text.h"

namespace tessovar::core {

namespace {

// Event identifier of the error entries; the source registers no message file, so the
// viewer shows the inserted text as it is.
constexpr DWORD SERVICE_FAILURE_EVENT_ID = 1;
// How long "restart" waits for the service to stop.
constexpr int STOP_POLLS = 120;
constexpr DWORD STOP_POLL_MILLISECONDS = 500;
constexpr DWORD PENDING_WAIT_HINT_MILLISECONDS = 30000;

// The one service that this process hosts, from the start of the dispatcher (or of a debug
// run) until it returns. Read by the control handler and the console handler threads.
std::atomic<ServiceBase*> hosted_service{nullptr};
std::wstring hosted_service_name;  // written before the dispatcher starts, then only read

// The status of the hosted service. Invariant: once SERVICE_STOPPED has been reported,
// nothing else is.
SRWLOCK status_lock = SRWLOCK_INIT;
SERVICE_STATUS_HANDLE status_handle = nullptr;  // guarded by status_lock
SERVICE_STATUS current_status{};                // guarded by status_lock
bool stopped_reported = false;                  // guarded by status_lock

// Holds status_lock for its lifetime (a slim reader/writer lock: no C++ thread library needed).
class StatusLock {
 public:
  StatusLock() { AcquireSRWLockExclusive(&status_lock); }
  ~StatusLock() { ReleaseSRWLockExclusive(&status_lock); }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;
};

void set_status(DWORD state, DWORD exit_code = NO_ERROR, DWORD specific_exit_code = 0) noexcept {
  const StatusLock lock;
  if (status_handle == nullptr || stopped_reported) return;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  current_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  current_status.dwCurrentState = state;
  current_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  current_status.dwWin32ExitCode = exit_code;
  current_status.dwServiceSpecificExitCode = specific_exit_code;
  current_status.dwCheckPoint = pending ? current_status.dwCheckPoint + 1 : 0;
  current_status.dwWaitHint = pending ? PENDING_WAIT_HINT_MILLISECONDS : 0;
  SetServiceStatus(status_handle, &current_status);
  if (state == SERVICE_STOPPED) stopped_reported = true;
}

// Runs on the dispatcher's control thread.
DWORD WINAPI control_handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                             LPVOID /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (ServiceBase* service = hosted_service.load()) service->SvcStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs on the service's run thread, which the dispatcher creates.
void WINAPI service_main(DWORD /*argc*/, LPWSTR* /*argv*/) {
  ServiceBase* service = hosted_service.load();
  if (service == nullptr) return;
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(hosted_service_name.c_str(), control_handler, nullptr);
  if (handle == nullptr) return;
  {
    const StatusLock lock;
    status_handle = handle;
  }
  set_status(SERVICE_RUNNING);
  DWORD exit_code = NO_ERROR;
  DWORD specific_exit_code = 0;
  try {
    service->SvcDoRun();
  } catch (...) {
    // The service has recorded the failure itself; the manager learns that it failed.
    exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
    specific_exit_code = 1;
  }
  set_status(SERVICE_STOPPED, exit_code, specific_exit_code);
}

BOOL WINAPI console_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (ServiceBase* service = hosted_service.load()) service->SvcStop();
      return TRUE;
    default:
      return FALSE;
  }
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {
    if (handle_ == nullptr) win32::throw_win32_error(GetLastError());
  }
  ~ScHandle() { CloseServiceHandle(handle_); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

void check(BOOL ok) {
  if (!ok) win32::throw_win32_error(GetLastError());
}

// The quoted path of this program, as the service's command line.
std::wstring program_command_line() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) win32::throw_win32_error(GetLastError());
    if (length < buffer.size()) return L"\"" + std::wstring(buffer.data(), length) + L"\"";
    buffer.resize(buffer.size() * 2);
  }
}

void set_description(SC_HANDLE service, std::string_view description) {
  std::wstring text = win32::to_wide(description);
  SERVICE_DESCRIPTIONW info{};
  info.lpDescription = text.data();
  check(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info));
}

ScHandle open_service(const ServiceDefinition& definition, DWORD access) {
  const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  return ScHandle(OpenServiceW(manager.get(), win32::to_wide(definition.name).c_str(), access));
}

void install(const ServiceDefinition& definition) {
  const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  const std::wstring name = win32::to_wide(definition.name);
  const std::wstring display_name = win32::to_wide(definition.display_name);
  const std::wstring account = win32::to_wide(definition.account);
  const std::wstring command_line = program_command_line();
  const ScHandle service(CreateServiceW(
      manager.get(), name.c_str(), display_name.c_str(), SERVICE_CHANGE_CONFIG,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command_line.c_str(),
      nullptr, nullptr, nullptr, account.empty() ? nullptr : account.c_str(), nullptr));
  set_description(service.get(), definition.description);
}

// Brings the program path, display name and description up to date; the account and the
// start type stay as the administrator set them.
void update(const ServiceDefinition& definition) {
  const ScHandle service = open_service(definition, SERVICE_CHANGE_CONFIG);
  const std::wstring display_name = win32::to_wide(definition.display_name);
  const std::wstring command_line = program_command_line();
  check(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                             command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             display_name.c_str()));
  set_description(service.get(), definition.description);
}

void remove(const ServiceDefinition& definition) {
  const ScHandle service = open_service(definition, DELETE);
  check(DeleteService(service.get()));
}

void start(const ServiceDefinition& definition) {
  const ScHandle service = open_service(definition, SERVICE_START);
  check(StartServiceW(service.get(), 0, nullptr));
}

void stop(const ServiceDefinition& definition) {
  const ScHandle service = open_service(definition, SERVICE_STOP);
  SERVICE_STATUS status{};
  check(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
}

void restart(const ServiceDefinition& definition) {
  const ScHandle service =
      open_service(definition, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_NOT_ACTIVE) win32::throw_win32_error(error);
  }
  for (int poll = 0;; ++poll) {
    check(QueryServiceStatus(service.get(), &status));
    if (status.dwCurrentState == SERVICE_STOPPED) break;
    if (poll == STOP_POLLS) win32::throw_win32_error(ERROR_SERVICE_REQUEST_TIMEOUT);
    Sleep(STOP_POLL_MILLISECONDS);
  }
  check(StartServiceW(service.get(), 0, nullptr));
}

// Runs the service in this console until it returns; Ctrl+C asks it to stop.
int debug(ServiceBase& service, std::ostream& out, std::ostream& err) {
  hosted_service.store(&service);
  SetConsoleCtrlHandler(console_handler, TRUE);
  out << "Debugging service " << service.definition().name << "; press Ctrl+C to stop" << std::endl;
  int status = 0;
  try {
    service.SvcDoRun();
  } catch (const std::exception& e) {
    err << service.definition().name << " failed: " << e.what() << '\n';
    status = 1;
  }
  SetConsoleCtrlHandler(console_handler, FALSE);
  hosted_service.store(nullptr);
  return status;
}

class WindowsServiceFramework final : public ServiceFramework {
 public:
  void run_service_dispatcher(ServiceBase& service) override {
    hosted_service_name = win32::to_wide(service.definition().name);
    hosted_service.store(&service);
    SERVICE_TABLE_ENTRYW table[] = {{hosted_service_name.data(), service_main}, {nullptr, nullptr}};
    const BOOL ok = StartServiceCtrlDispatcherW(table);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    hosted_service.store(nullptr);
    if (!ok) win32::throw_win32_error(error);
  }

  int handle_command(ServiceBase& service, ServiceCommand command, std::ostream& out,
                     std::ostream& err) override {
    const ServiceDefinition& definition = service.definition();
    try {
      switch (command) {
        case ServiceCommand::kInstall:
          install(definition);
          out << "Service installed: " << definition.name << '\n';
          break;
        case ServiceCommand::kUpdate:
          update(definition);
          out << "Service updated: " << definition.name << '\n';
          break;
        case ServiceCommand::kRemove:
          remove(definition);
          out << "Service removed: " << definition.name << '\n';
          break;
        case ServiceCommand::kStart:
          start(definition);
          out << "Service starting: " << definition.name << '\n';
          break;
        case ServiceCommand::kStop:
          stop(definition);
          out << "Service stopping: " << definition.name << '\n';
          break;
        case ServiceCommand::kRestart:
          restart(definition);
          out << "Service restarting: " << definition.name << '\n';
          break;
        case ServiceCommand::kDebug:
          return debug(service, out, err);
      }
    } catch (const std::exception& e) {
      err << definition.name << ": " << e.what() << '\n';
      return 1;
    }
    return 0;
  }

  void report_stop_pending() noexcept override { set_status(SERVICE_STOP_PENDING); }

  void log_error_event(std::string_view source, std::string_view text) noexcept override {
    try {
      const HANDLE event_source = RegisterEventSourceW(nullptr, win32::to_wide(source).c_str());
      if (event_source == nullptr) return;
      const std::wstring wide_text = win32::to_wide(text);
      LPCWSTR strings[] = {wide_text.c_str()};
      ReportEventW(event_source, EVENTLOG_ERROR_TYPE, 0, SERVICE_FAILURE_EVENT_ID, nullptr, 1, 0,
                   strings, nullptr);
      DeregisterEventSource(event_source);
    } catch (...) {
      // An entry that cannot be written is dropped; the error file still holds the failure.
    }
  }
};

}  // namespace

ServiceFramework& native_service_framework() {
  static WindowsServiceFramework instance;
  return instance;
}

}  // namespace tessovar::core
