// The Win32 registry, read only: RegOpenKeyExW and RegQueryValueExW under HKEY_LOCAL_MACHINE.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tessovar/core/registry_values.h"
#include "tessovar/core/windows/win32_text.h"

namespace tessovar::core {

namespace {

// Two lowercase hex digits per byte, high nibble first, over the first size bytes: {0x0a, 0xff}
// with size 2 gives "0aff". read_value falls back to this for types it does not decode.
std::string hex_text(const std::vector<BYTE>& bytes, DWORD size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (DWORD i = 0; i < size; ++i) {
    text += HEX[bytes[i] >> 4];
    text += HEX[bytes[i] & 0x0f];
  }
  return text;
}

// The UTF-16 text in a value's bytes, without the terminating NULs that it may or may not
// carry.
std::wstring wide_text(const std::vector<BYTE>& bytes, DWORD size) {
  // Only whole UTF-16 units are kept: a size of 7 bytes copies 3 units and drops the odd byte. A
  // size below 2 leaves the text empty and skips the copy.
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// Owns an open key handle and closes it on destruction. Copying is deleted so that the handle is
// closed once.
class WindowsRegistryKey final : public RegistryKey {
 public:
  explicit WindowsRegistryKey(HKEY key) : key_(key) {}
  ~WindowsRegistryKey() override { RegCloseKey(key_); }
  WindowsRegistryKey(const WindowsRegistryKey&) = delete;
  WindowsRegistryKey& operator=(const WindowsRegistryKey&) = delete;

  RegistryValue read_value(std::string_view name) const override {
    const std::wstring wide_name = win32::to_wide(name);
    std::vector<BYTE> bytes(256);
    DWORD type = REG_NONE;
    DWORD size = 0;
    LSTATUS status = ERROR_MORE_DATA;
    // The value may grow between calls; ask again with the size the system reports.
    for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
      // There are at most four queries. If the value still does not fit after the fourth, status
      // stays ERROR_MORE_DATA and the error is thrown below.
      size = static_cast<DWORD>(bytes.size());
      status = RegQueryValueExW(key_, wide_name.c_str(), nullptr, &type, bytes.data(), &size);
      if (status == ERROR_MORE_DATA) bytes.resize(static_cast<std::size_t>(size) + sizeof(wchar_t));
    }
    // A missing value gives an empty result rather than an error; every other failure throws.
    if (status == ERROR_FILE_NOT_FOUND) return std::monostate{};
    if (status != ERROR_SUCCESS) win32::throw_win32_error(static_cast<DWORD>(status));

    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ:  // taken as stored: no expansion of environment references
        return win32::to_utf8(wide_text(bytes, size));
      case REG_DWORD:
        // A REG_DWORD whose size is not exactly four bytes is not read as a number; it falls
        // through to hex text.
        if (size == sizeof(std::uint32_t)) {
          std::uint32_t number = 0;
          std::memcpy(&number, bytes.data(), sizeof number);
          return static_cast<std::int64_t>(number);
        }
        break;
      case REG_QWORD:
        if (size == sizeof(std::uint64_t)) {
          std::uint64_t number = 0;
          std::memcpy(&number, bytes.data(), sizeof number);
          return static_cast<std::int64_t>(number);
        }
        break;
      case REG_MULTI_SZ: {
        // The strings are separated by NULs, and wide_text strips the trailing NULs first, so
        // "a\0b\0\0" becomes "a\nb".
        std::wstring joined = wide_text(bytes, size);
        for (wchar_t& c : joined) {
          if (c == L'\0') c = L'\n';
        }
        return win32::to_utf8(joined);
      }
      default:
        break;
    }
    return hex_text(bytes, size);
  }

 private:
  HKEY key_;
};

class WindowsRegistry final : public Registry {
 public:
  // KEY_WOW64_64KEY selects the 64-bit view, so a 32-bit build reads the same keys as a 64-bit
  // one. A failure to open throws, and a missing key throws as NotFound.
  std::unique_ptr<RegistryKey> open_local_machine_key(std::string_view path) const override {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::to_wide(path).c_str(), 0,
                                         KEY_READ | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS) win32::throw_win32_error(static_cast<DWORD>(status));
    return std::make_unique<WindowsRegistryKey>(key);
  }
};

}  // namespace

const Registry& native_registry() {
  // Built once on the first call and shared by every caller.
  static const WindowsRegistry instance;
  return instance;
}

}  // namespace tessovar::core
