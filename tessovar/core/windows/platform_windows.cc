// The Win32 implementation of the platform layer. Texts cross into the rest of the system as
// UTF-8; every wide-character API result is converted here, once.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/core/platform.h"

namespace tessovar::core {

namespace {

#ifndef PROCESSOR_ARCHITECTURE_ARM64
// Defined for SDK headers that lack it, so that machine() can still report ARM64.
#define PROCESSOR_ARCHITECTURE_ARM64 12
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
// Defined for SDK headers that lack it. is_user_an_admin relies on this flag to load shell32 from
// System32.
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

// Uses two calls: the first asks for the needed size, the second converts. Empty input returns
// early, and a failed size query also yields empty text.
std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

// Reads an environment variable; nullopt when it is not set.
std::optional<std::wstring> read_environment(const std::wstring& name) {
  std::vector<wchar_t> buffer(256);
  // The value may grow between calls; retry a few times with the size the system asks for.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD result =
        GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (result == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // When the value fits, the result excludes the terminator. Otherwise it is the size needed
    // including the terminator. For example, a 300-character value returns 301, the buffer grows
    // to 301, and the next call returns 300.
    if (result < buffer.size()) return std::wstring(buffer.data(), result);
    buffer.resize(result);
  }
  // A value that keeps outgrowing the buffer for four attempts is treated as not set.
  return std::nullopt;
}

// An exported function of a loaded module; null when the module or the export is missing.
template <typename Function>
Function system_function(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  FARPROC address = GetProcAddress(module, name);
  // A missing export comes back from GetProcAddress as null and stays a null function pointer.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

class WindowsPlatform final : public Platform {
 public:
  PlatformClass platform_class() const override { return PlatformClass::kWindows; }

  std::string system_name() const override { return "Windows"; }

  std::string release() const override {
    using RtlGetVersionFunction = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    const auto rtl_get_version =
        system_function<RtlGetVersionFunction>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    if (rtl_get_version == nullptr) return {};
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (rtl_get_version(&version) != 0) return {};
    const DWORD major = version.dwMajorVersion;
    const DWORD minor = version.dwMinorVersion;
    // Major version 10 covers both releases. A build of 22000 or later reports "11" (e.g. 22631),
    // and anything lower reports "10" (e.g. 19045).
    if (major == 10) return version.dwBuildNumber >= 22000 ? "11" : "10";
    if (major == 6 && minor == 3) return "8.1";
    if (major == 6 && minor == 2) return "8";
    if (major == 6 && minor == 1) return "7";
    if (major == 6 && minor == 0) return "Vista";
    // Versions not named above are reported as "major.minor", e.g. "5.1".
    return std::to_string(major) + "." + std::to_string(minor);
  }

  std::string machine() const override {
    SYSTEM_INFO info{};
    // GetNativeSystemInfo reports the machine's own architecture even to a 32-bit process running
    // under WOW64.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
      case PROCESSOR_ARCHITECTURE_AMD64:
        return "AMD64";
      case PROCESSOR_ARCHITECTURE_ARM64:
        return "ARM64";
      case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
      case PROCESSOR_ARCHITECTURE_ARM:
        return "ARM";
      case PROCESSOR_ARCHITECTURE_IA64:
        return "IA64";
      default:
        return {};
    }
  }

  std::string hostname() const override {
    DWORD size = 0;
    // The first call only asks for the size. A size of 0 means even that query failed.
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::vector<wchar_t> buffer(size + 1);
    size = static_cast<DWORD>(buffer.size());
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size)) return {};
    // After a successful call, size holds the number of characters written, without the
    // terminator.
    return to_utf8(std::wstring_view(buffer.data(), size));
  }

  // Windows has no user ids; the process token is the boundary.
  long effective_uid() const override { return -1; }
  std::optional<std::string> user_name(long /*uid*/) const override { return std::nullopt; }

  std::optional<bool> is_user_an_admin() const override {
    // Loaded from System32 only, never from the current or the application directory.
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell == nullptr) return std::nullopt;
    using IsUserAnAdminFunction = BOOL(WINAPI*)();
    const auto is_user_an_admin_query =
        system_function<IsUserAnAdminFunction>(shell, "IsUserAnAdmin");
    std::optional<bool> answer;
    // The answer stays nullopt when shell32 has no IsUserAnAdmin export.
    if (is_user_an_admin_query != nullptr) answer = is_user_an_admin_query() != FALSE;
    // The library is freed only after the query has been called, since the function pointer is not
    // used afterwards.
    FreeLibrary(shell);
    return answer;
  }

  std::string home_directory() const override {
    // An empty USERPROFILE counts as unset and falls through to the drive and path pair.
    if (auto profile = read_environment(L"USERPROFILE"); profile && !profile->empty()) {
      return to_utf8(*profile);
    }
    const auto drive = read_environment(L"HOMEDRIVE");
    const auto path = read_environment(L"HOMEPATH");
    // HOMEDRIVE is optional. For example, "C:" plus "\Users\x" gives "C:\Users\x", and without a
    // drive the path is used alone.
    if (path && !path->empty()) return to_utf8((drive ? *drive : std::wstring()) + *path);
    return {};
  }

  std::optional<std::string> environment_variable(const std::string& name) const override {
    // A variable that is set but empty gives "", not nullopt.
    std::optional<std::wstring> value = read_environment(to_wide(name));
    if (!value) return std::nullopt;
    return to_utf8(*value);
  }
};

}  // namespace

const Platform& native_platform() {
  // The instance is built once, on the first call. C++ makes that first initialization
  // thread-safe.
  static const WindowsPlatform instance;
  return instance;
}

}  // namespace tessovar::core
