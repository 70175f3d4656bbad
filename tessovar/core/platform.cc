/*
 * Chooses the Platform that callers see and supplies shell-style "~" expansion on top of it.
 * ScopedPlatform replaces the native platform for a while through an atomic pointer. The base
 * class also gets defaults: the account lookup throws, and environment variables are read with
 * getenv.
 */
#include "tessovar/core/platform.h"

#include <atomic>
#include <cstdlib>

#include "tessovar/core/errors.h"

namespace tessovar::core {

namespace {
// Null means the native platform; the acquire load in platform() pairs with the release stores of
// ScopedPlatform.
std::atomic<const Platform*> installed{nullptr};
}  // namespace

std::optional<AccountRecord> Platform::account_by_name(const std::string& /*name*/) const {
  throw OsError(0, "POSIX account database is unavailable on this platform");
}

std::optional<std::string> Platform::environment_variable(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const Platform& platform() {
  const Platform* current = installed.load(std::memory_order_acquire);
  return current ? *current : native_platform();
}

std::string expand_user(std::string_view path) {
  // Empty text, or text without a leading tilde, is returned as it is.
  if (path.empty() || path.front() != '~') return std::string(path);
  const Platform& current = platform();
  const std::string_view separators = current.platform_class() == PlatformClass::kWindows
                                          ? std::string_view("/\\")
                                          : std::string_view("/");
  std::size_t end = path.find_first_of(separators, 1);
  if (end == std::string_view::npos) end = path.size();
  const std::string name(path.substr(1, end - 1));
  std::string home;
  if (name.empty()) {
    home = current.home_directory();
  } else if (auto found = current.home_directory_of(name)) {
    home = *found;
  }
  // An unknown account or an empty home leaves the path unexpanded.
  if (home.empty()) return std::string(path);
  // Example: home "/home/a/" with "~/docs" becomes "/home/a" + "/docs".
  while (home.size() > 1 && separators.find(home.back()) != std::string_view::npos) {
    home.pop_back();
  }
  // Example: home "/" with "~/x" gives "/x"; with "~" alone, end equals the size and "/" is kept.
  if (home.size() == 1 && separators.find(home.back()) != std::string_view::npos &&
      end < path.size()) {
    home.clear();  // "/" + "/rest" must not become "//rest"
  }
  return home + std::string(path.substr(end));
}

ScopedPlatform::ScopedPlatform(const Platform& replacement)
    : previous_(installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() { installed.store(previous_, std::memory_order_release); }

}  // namespace tessovar::core
