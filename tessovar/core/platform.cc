#include "tessovar/core/platform.h"

#include <atomic>

#include "tessovar/core/errors.h"

namespace tessovar::core {

namespace {
std::atomic<const Platform*> installed{nullptr};
}  // namespace

std::optional<AccountRecord> Platform::account_by_name(const std::string& /*name*/) const {
  throw OsError(0, "POSIX account database is unavailable on this platform");
}

const Platform& platform() {
  const Platform* current = installed.load(std::memory_order_acquire);
  return current ? *current : native_platform();
}

ScopedPlatform::ScopedPlatform(const Platform& replacement)
    : previous_(installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() { installed.store(previous_, std::memory_order_release); }

}  // namespace tessovar::core
