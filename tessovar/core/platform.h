#pragma once

// The host facilities that differ between Windows, macOS/Linux and other systems, behind one
// interface. Call sites never test the platform with the preprocessor; they ask `platform()`.
// The POSIX implementation lives in posix/, the Windows one in windows/; CMake picks one.
// Tests install a fake with ScopedPlatform to exercise the rules of other systems here.

#include <optional>
#include <string>
#include <string_view>

namespace tessovar::core {

// An entry of the POSIX account database.
struct AccountRecord {
  long uid = -1;
  long gid = -1;
  std::string home;  // "/" when the database holds an empty home
};

enum class PlatformClass {
  kWindows,  // no user ids; the process token is the boundary
  kPosix,    // has effective user ids (Linux, macOS, BSD, ...)
  kOther,
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual PlatformClass platform_class() const = 0;
  // The system's own name: "Linux", "Darwin", "Windows", ...; may be empty.
  virtual std::string system_name() const = 0;
  // Kernel release on POSIX, release name (10, 11) on Windows; may be empty.
  virtual std::string release() const = 0;
  // Machine type: x86_64, arm64, AMD64, ...; may be empty.
  virtual std::string machine() const = 0;
  // The standard host-name query.
  virtual std::string hostname() const = 0;
  // Effective user id; -1 when it cannot be read. Only meaningful on POSIX.
  virtual long effective_uid() const = 0;
  // Account name for a user id from the account database; nullopt when there is no entry.
  virtual std::optional<std::string> user_name(long uid) const = 0;
  // Windows shell's IsUserAnAdmin; nullopt when the query cannot be loaded or called.
  virtual std::optional<bool> is_user_an_admin() const = 0;
  // The current user's home directory (HOME, or the account database); may be empty.
  virtual std::string home_directory() const = 0;
  // Looks an account up by name in the POSIX account database; nullopt when there is no such
  // account. The default, for platforms without one, throws OsError "POSIX account database
  // is unavailable on this platform".
  virtual std::optional<AccountRecord> account_by_name(const std::string& name) const;
  // An environment variable as UTF-8; nullopt when it is not set. The default reads the
  // process environment with std::getenv.
  virtual std::optional<std::string> environment_variable(const std::string& name) const;
  // Home directory of the named account from the account database; nullopt when unknown or
  // when the platform has no such lookup.
  virtual std::optional<std::string> home_directory_of(const std::string& /*user*/) const {
    return std::nullopt;
  }
};

// The platform this process runs on, or the fake a test installed.
const Platform& platform();

// The real platform of this build, whatever fake is installed.
const Platform& native_platform();

// Expands a leading "~" (the current user's home) or "~name" (that account's home), up to the
// first separator ("/", and also "\\" on Windows), as shells do. Trailing separators of the
// home directory are dropped before the rest is appended. Text that does not start with "~",
// or whose home directory is unknown, is returned unchanged.
std::string expand_user(std::string_view path);

// Installs a platform for the lifetime of the object (tests only; not thread-safe against
// concurrent installs).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const Platform& replacement);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  const Platform* previous_;
};

}  // namespace tessovar::core
