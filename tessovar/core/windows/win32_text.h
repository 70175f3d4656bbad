#pragma once

// Helpers of the Win32 implementations: UTF-8 <-> UTF-16 conversion and Win32 error codes
// turned into the system's errors. Texts cross into the rest of the system as UTF-8.
// Include after <windows.h>.

#include <cerrno>
#include <string>
#include <string_view>

#include "tessovar/core/errors.h"

namespace tessovar::core::win32 {

inline std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

inline std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

// "[WinError 2] The system cannot find the file specified": the system's text for the code,
// without its final full stop and line break.
inline std::string win32_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring description = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) LocalFree(buffer);
  while (!description.empty() && (description.back() == L'\r' || description.back() == L'\n' ||
                                  description.back() == L' ' || description.back() == L'.')) {
    description.pop_back();
  }
  std::string text = "[WinError " + std::to_string(code) + "]";
  if (!description.empty()) text += " " + to_utf8(description);
  return text;
}

// Throws the system's error for a Win32 error code: NotFound for a missing file, path or
// registry key, PermissionDenied for access denied, AlreadyExists, else OsError.
[[noreturn]] inline void throw_win32_error(DWORD code) {
  int error_number = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      error_number = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
      error_number = EACCES;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      error_number = EEXIST;
      break;
    default:
      break;
  }
  throw_os_error_message(error_number, win32_error_text(code));
}

}  // namespace tessovar::core::win32
