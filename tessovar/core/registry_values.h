#pragma once

// Read access to the Windows registry behind one interface: open a key under
// HKEY_LOCAL_MACHINE and read its values as stored. A missing key is an error (NotFound); a
// missing value is an answer (RegistryValue holding std::monostate). The Win32 implementation
// lives in windows/; elsewhere every key is missing. Tests use a fake.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tessovar::core {

// A value as stored: absent, text (UTF-8; REG_SZ and REG_EXPAND_SZ, environment references
// left unexpanded) or a whole number (REG_DWORD, REG_QWORD). Other stored forms reach the
// caller as text: a multi-string as its strings joined by line feeds, anything else as the
// lower-case hexadecimal digits of its bytes.
using RegistryValue = std::variant<std::monostate, std::string, std::int64_t>;

// Values found under a key, by name; absent values are left out.
using RegistryValues = std::map<std::string, RegistryValue, std::less<>>;

inline bool is_absent(const RegistryValue& value) noexcept {
  return std::holds_alternative<std::monostate>(value);
}

// An open key. Closed when destroyed. Not shared between threads.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Reads one value; absent when the key has no value of that name. Throws OsError when the
  // value exists but cannot be read.
  virtual RegistryValue read_value(std::string_view name) const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens HKEY_LOCAL_MACHINE\<path> for reading. Throws NotFound when the key does not exist,
  // and the matching OsError for any other failure.
  virtual std::unique_ptr<RegistryKey> open_local_machine_key(std::string_view path) const = 0;
};

// Opens the key and reads the named values in order, leaving absent ones out. Failures of
// the key or of a read pass to the caller.
template <typename Names>
RegistryValues read_registry_values(const Registry& registry, std::string_view path,
                                    const Names& names) {
  const std::unique_ptr<RegistryKey> key = registry.open_local_machine_key(path);
  RegistryValues values;
  for (std::string_view name : names) {
    RegistryValue value = key->read_value(name);
    if (!is_absent(value)) values.emplace(std::string(name), std::move(value));
  }
  return values;
}

// The registry of this build: the real one on Windows, an empty one elsewhere.
const Registry& native_registry();

}  // namespace tessovar::core
