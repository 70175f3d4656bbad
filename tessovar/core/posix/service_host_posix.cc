// Off Windows there is no service control manager: nothing can be hosted, installed or
// controlled, and status reports and event-log entries go nowhere.

#include <cerrno>
#include <ostream>

#include "tessovar/core/errors.h"
#include "tessovar/core/service_host.h"

namespace tessovar::core {

namespace {

constexpr const char* UNAVAILABLE =
    "Windows service control manager is unavailable on this platform";

class UnavailableServiceFramework final : public ServiceFramework {
 public:
  void run_service_dispatcher(ServiceBase& /*service*/) override {
    throw OsError(ENOSYS, UNAVAILABLE);
  }
  int handle_command(ServiceBase& /*service*/, ServiceCommand /*command*/, std::ostream& /*out*/,
                     std::ostream& err) override {
    err << UNAVAILABLE << '\n';
    return 1;
  }
  void report_stop_pending() noexcept override {}
  void log_error_event(std::string_view /*source*/, std::string_view /*text*/) noexcept override {}
};

}  // namespace

ServiceFramework& native_service_framework() {
  static UnavailableServiceFramework instance;
  return instance;
}

}  // namespace tessovar::core
