/*
 * Implements Platform for POSIX systems with uname, gethostname, geteuid and the reentrant passwd
 * lookups; native_platform returns one static instance. Each method asks the system on every call.
 * Failed lookups give nullopt or empty text. account_by_name alone throws, on errors that do not
 * mean "no such account".
 */
#include <pwd.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"

namespace tessovar::core {

namespace {

class PosixPlatform final : public Platform {
 public:
  PlatformClass platform_class() const override { return PlatformClass::kPosix; }

  std::string system_name() const override { return uts().sysname; }
  std::string release() const override { return uts().release; }
  std::string machine() const override { return uts().machine; }

  std::string hostname() const override {
    char name[256] = {};
    // One byte is held back so the zero-filled buffer stays terminated even if a truncated name is
    // not; on failure the uname node name is used.
    if (gethostname(name, sizeof name - 1) != 0) return uts().nodename;
    return name;
  }

  long effective_uid() const override { return static_cast<long>(geteuid()); }

  std::optional<std::string> user_name(long uid) const override {
    if (uid < 0) return std::nullopt;
    // A fixed 16 KiB buffer with no retry; an entry that does not fit gives nullopt.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_name);
  }

  std::optional<bool> is_user_an_admin() const override { return std::nullopt; }

  std::optional<std::string> home_directory_of(const std::string& user) const override {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }

  std::string home_directory() const override {
    // A non-empty HOME wins; otherwise the account entry for the effective uid is used, and empty
    // text if that fails.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
      return found->pw_dir;
    }
    return {};
  }

  std::optional<AccountRecord> account_by_name(const std::string& name) const override {
    std::vector<char> buffer(16384);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
      // The buffer doubles from 16 KiB up to 1 MiB; an ERANGE at 1 MiB falls through to
      // throw_os_error.
      if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      // Implementations differ in how they say "no such account".
      if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
        if (found == nullptr) return std::nullopt;
        AccountRecord record;
        record.uid = static_cast<long>(found->pw_uid);
        record.gid = static_cast<long>(found->pw_gid);
        // An empty or missing home becomes "/".
        record.home = (found->pw_dir && *found->pw_dir) ? found->pw_dir : "/";
        return record;
      }
      throw_os_error(rc);
    }
  }

 private:
  static utsname uts() {
    utsname value{};
    // A failed uname yields a zeroed struct, so the name fields read as empty strings.
    if (uname(&value) != 0) return utsname{};
    return value;
  }
};

}  // namespace

const Platform& native_platform() {
  static const PosixPlatform instance;
  return instance;
}

}  // namespace tessovar::core
