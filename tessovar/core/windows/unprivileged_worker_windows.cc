// Windows has no unprivileged worker: the process token is the boundary, and the privilege
// rules never send work here on this platform.

#include "tessovar/core/errors.h"
#include "tessovar/core/privilege.h"

namespace tessovar::core {

Json run_in_unprivileged_worker(const std::optional<AccountRecord>& /*account*/,
                                const Operation& /*operation*/) {
  throw OsError(0, "POSIX account database is unavailable on this platform");
}

}  // namespace tessovar::core
