#include "tessovar/core/platform.h"

#include <atomic>

namespace tessovar::core {

namespace {
std::atomic<const Platform*> installed{nullptr};
}  // namespace

const Platform& platform() {
  const Platform* current = installed.load(std::memory_order_acquire);
  return current ? *current : native_platform();
}

ScopedPlatform::ScopedPlatform(const Platform& replacement)
    : previous_(installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() { installed.store(previous_, std::memory_order_release); }

}  // namespace tessovar::core
