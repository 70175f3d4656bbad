#include "tessovar/core/platform.h"

#include <atomic>
#include <cstdlib>

namespace tessovar::core {

namespace {
std::atomic<const Platform*> installed{nullptr};
}  // namespace

std::optional<std::string> Platform::environment_variable(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const Platform& platform() {
  const Platform* current = installed.load(std::memory_order_acquire);
  return current ? *current : native_platform();
}

ScopedPlatform::ScopedPlatform(const Platform& replacement)
    : previous_(installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() { installed.store(previous_, std::memory_order_release); }

}  // namespace tessovar::core
