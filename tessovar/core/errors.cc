#include "tessovar/core/errors.h"

#include <cerrno>
#include <cstring>

namespace tessovar::core {

std::string os_error_text(int error_number, std::optional<std::string_view> path) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  std::string text = "[Errno " + std::to_string(error_number) + "] " + description;
  if (path) {
    text += ": '";
    text += *path;
    text += "'";
  }
  return text;
}

namespace {

template <typename E>
[[noreturn]] void raise(int error_number, const std::string& message,
                        std::optional<std::string_view> path) {
  if (path) throw E(error_number, message, std::string(*path));
  throw E(error_number, message);
}

[[noreturn]] void raise_for(int error_number, const std::string& message,
                            std::optional<std::string_view> path) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      raise<PermissionDenied>(error_number, message, path);
    case ENOENT:
      raise<NotFound>(error_number, message, path);
    case EEXIST:
      raise<AlreadyExists>(error_number, message, path);
    case EISDIR:
      raise<IsADirectory>(error_number, message, path);
    case ENOTDIR:
      raise<NotADirectory>(error_number, message, path);
    case ETIMEDOUT:
      raise<TimedOut>(error_number, message, path);
    case ECONNREFUSED:
      raise<ConnectionRefused>(error_number, message, path);
    case ECONNRESET:
    case EPIPE:
      raise<ConnectionReset>(error_number, message, path);
    default:
      raise<OsError>(error_number, message, path);
  }
}

}  // namespace

void throw_os_error(int error_number, std::optional<std::string_view> path) {
  raise_for(error_number, os_error_text(error_number, path), path);
}

void throw_os_error_message(int error_number, const std::string& message) {
  raise_for(error_number, message, std::nullopt);
}

std::string_view os_kind_name_for_errno(int error_number) noexcept {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return PermissionDenied::KIND;
    case ENOENT:
      return NotFound::KIND;
    case EISDIR:
      return IsADirectory::KIND;
    case ENOTDIR:
      return NotADirectory::KIND;
    default:
      return OsError::KIND;
  }
}

}  // namespace tessovar::core
