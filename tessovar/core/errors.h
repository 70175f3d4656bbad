#pragma once

// The system's error kinds. Every failure that the system raises on purpose is one of these
// types; each boundary (dispatcher, broker server, session loop, service hosts, command line)
// turns them into its own answer in one place. The kind names are fixed for the whole system:
// they cross process boundaries (worker records, broker replies) and reach diagnostic files.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessovar::core {

// Root of the hierarchy. `what()` is the fixed English message of the failure.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // The kind name as written across boundaries, e.g. "ValueError".
  virtual std::string_view kind() const noexcept = 0;
};

#define TESSOVAR_ERROR_KIND(Name, Base, KindName)                          \
  class Name : public Base {                                                \
   public:                                                                  \
    using Base::Base;                                                       \
    static constexpr std::string_view KIND = KindName;                     \
    std::string_view kind() const noexcept override { return KIND; }       \
  }

// Invalid argument: a value that the operation refuses.
class InvalidArgument : public Error {
 public:
  using Error::Error;
  static constexpr std::string_view KIND = "ValueError";
  std::string_view kind() const noexcept override { return KIND; }
};
// A value of the wrong type; treated like any invalid argument.
TESSOVAR_ERROR_KIND(WrongType, InvalidArgument, "TypeError");
// A malformed or unexpected protocol message.
TESSOVAR_ERROR_KIND(ProtocolError, InvalidArgument, "ProtocolError");

// An operating-system failure, with the error number it carries (0 when none).
class OsError : public Error {
 public:
  // A failure with a fixed message of the system's own.
  OsError(int error_number, const std::string& message)
      : Error(message), errno_(error_number) {}
  OsError(int error_number, const std::string& message, std::string path)
      : Error(message), errno_(error_number), path_(std::move(path)) {}

  static constexpr std::string_view KIND = "OSError";
  std::string_view kind() const noexcept override { return KIND; }

  int error_number() const noexcept { return errno_; }
  const std::optional<std::string>& path() const noexcept { return path_; }

 private:
  int errno_;
  std::optional<std::string> path_;
};

TESSOVAR_ERROR_KIND(PermissionDenied, OsError, "PermissionError");
TESSOVAR_ERROR_KIND(NotFound, OsError, "FileNotFoundError");
TESSOVAR_ERROR_KIND(AlreadyExists, OsError, "FileExistsError");
TESSOVAR_ERROR_KIND(IsADirectory, OsError, "IsADirectoryError");
TESSOVAR_ERROR_KIND(NotADirectory, OsError, "NotADirectoryError");
TESSOVAR_ERROR_KIND(TimedOut, OsError, "TimeoutError");
TESSOVAR_ERROR_KIND(ConnectionRefused, OsError, "ConnectionRefusedError");
TESSOVAR_ERROR_KIND(ConnectionReset, OsError, "ConnectionResetError");

// Enrollment and handshake failures, start-up refusal.
TESSOVAR_ERROR_KIND(RuntimeError, Error, "RuntimeError");
// A registry record that does not exist.
TESSOVAR_ERROR_KIND(LookupError, Error, "LookupError");
// A registry database failure.
TESSOVAR_ERROR_KIND(DatabaseError, Error, "DatabaseError");
// An audit record that cannot be written.
TESSOVAR_ERROR_KIND(AuditError, Error, "AuditError");
// The peer of a broker connection failed to prove knowledge of the shared key.
TESSOVAR_ERROR_KIND(BrokerAuthenticationError, Error, "AuthenticationError");
// The broker connection ended before a whole message arrived.
TESSOVAR_ERROR_KIND(BrokerEndOfStream, Error, "EOFError");

#undef TESSOVAR_ERROR_KIND

// The platform's usual text for an error number: "[Errno 2] No such file or directory",
// followed by ": '<path>'" when a path is given.
std::string os_error_text(int error_number, std::optional<std::string_view> path = std::nullopt);

// Builds the operating-system error of the right sub-kind for an error number
// (EACCES/EPERM -> PermissionDenied, ENOENT -> NotFound, EEXIST -> AlreadyExists, ...).
[[noreturn]] void throw_os_error(int error_number,
                                 std::optional<std::string_view> path = std::nullopt);
// Same, with a message of the caller's instead of the platform text.
[[noreturn]] void throw_os_error_message(int error_number, const std::string& message);

// The kind name that an operating-system error number maps to when it crosses a process
// boundary: "PermissionError", "FileNotFoundError", "IsADirectoryError", "NotADirectoryError"
// or "OSError".
std::string_view os_kind_name_for_errno(int error_number) noexcept;

}  // namespace tessovar::core
