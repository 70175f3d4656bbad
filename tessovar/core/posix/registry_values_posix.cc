// Off Windows there is no registry: every key is missing.

#include <cerrno>

#include "tessovar/core/errors.h"
#include "tessovar/core/registry_values.h"

namespace tessovar::core {

namespace {

class UnavailableRegistry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> open_local_machine_key(std::string_view /*path*/) const override {
    throw NotFound(ENOENT, "Windows registry is unavailable on this platform");
  }
};

}  // namespace

const Registry& native_registry() {
  static const UnavailableRegistry instance;
  return instance;
}

}  // namespace tessovar::core
