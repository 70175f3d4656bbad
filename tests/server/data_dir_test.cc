/*
 * Checks how the server picks its default data directory, its device database path and how it
 * expands a leading tilde. Each check installs a FakePlatform through core::ScopedPlatform and
 * sets variables through ScopedEnv. The fakes read the real process environment, so both scopes
 * must stay alive around each call. The table test walks the rules in order: an explicit
 * TESSOVAR_DATA_DIR first, then the platform branch (PROGRAMDATA on Windows, Library on macOS,
 * /var/lib or XDG_STATE_HOME on other POSIX), with home-based fallbacks last.
 */
#include "tessovar/server/data_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/env_fixtures.h"
#include "support/fake_platform.h"
#include "tessovar/core/platform.h"

namespace tessovar::server {
namespace {

namespace fs = std::filesystem;
using core::PlatformClass;

using test_support::FakePlatform;
using testing::ScopedEnv;

// A fake host that reads the process environment, which the tests set with ScopedEnv.
FakePlatform host_of(PlatformClass klass, std::string system, long euid, std::string home) {
  FakePlatform fake = FakePlatform::of(klass, std::move(system), euid, std::move(home));
  fake.inherit_environment = true;
  return fake;
}

// File-scope hosts shared by every test. OTHER_NO_UID has euid 0, but its class is kOther, and the
// last table case shows that such a host is not treated as root.
const FakePlatform LINUX_USER = host_of(PlatformClass::kPosix, "Linux", 1000, "/home/ann");
const FakePlatform LINUX_ROOT = host_of(PlatformClass::kPosix, "Linux", 0, "/root");
const FakePlatform MAC_USER = host_of(PlatformClass::kPosix, "Darwin", 501, "/Users/ann");
const FakePlatform MAC_ROOT = host_of(PlatformClass::kPosix, "Darwin", 0, "/var/root");
const FakePlatform WINDOWS = host_of(PlatformClass::kWindows, "Windows", -1, "C:/Users/ann");
const FakePlatform OTHER_NO_UID = host_of(PlatformClass::kOther, "Plan9", 0, "/usr/ann");

// One row of the rule table. For each optional variable, nullopt leaves it unset while "" sets it
// to empty, and the Windows cases show the two can differ in how they are handled.
struct DataDirCase {
  const char* name;
  const core::Platform* platform;
  std::optional<std::string> data_dir;
  std::optional<std::string> program_data;
  std::optional<std::string> xdg_state_home;
  fs::path expected;
};

// Each case sets all three variables, so a later rule only decides when every earlier one is unset
// or blank. Trimming covers Unicode space such as U+3000. Only "~" or "~/" expands, so "~bob/x"
// and relative paths come back as written. XDG_STATE_HOME is used only for non-root POSIX users
// that are not macOS, and it is used untrimmed.
TEST(DefaultDataDir, FirstMatchingRuleDecides) {
  const std::vector<DataDirCase> cases = {
      {"explicit wins everywhere", &WINDOWS, "/srv/t", "D:/PD", std::nullopt, "/srv/t"},
      {"explicit trimmed", &LINUX_ROOT, " \t/srv/t\u3000\n", std::nullopt, std::nullopt, "/srv/t"},
      {"explicit tilde", &LINUX_USER, " ~/data ", std::nullopt, std::nullopt, "/home/ann/data"},
      {"explicit bare tilde", &LINUX_USER, "~", std::nullopt, std::nullopt, "/home/ann"},
      {"explicit ~name kept", &LINUX_USER, "~bob/x", std::nullopt, std::nullopt, "~bob/x"},
      {"explicit relative stays relative", &LINUX_USER, "rel/dir", std::nullopt, std::nullopt,
       "rel/dir"},
      {"blank explicit ignored", &LINUX_ROOT, " \t ", std::nullopt, std::nullopt,
       "/var/lib/tessovar-server"},
      {"windows programdata", &WINDOWS, std::nullopt, "D:/PD", std::nullopt,
       fs::path("D:/PD") / "Tessovar" / "Server"},
      {"windows programdata empty", &WINDOWS, std::nullopt, "", std::nullopt,
       fs::path("C:/Users/ann") / "AppData" / "Local" / "Tessovar" / "Server"},
      {"windows programdata unset", &WINDOWS, std::nullopt, std::nullopt, std::nullopt,
       fs::path("C:/Users/ann") / "AppData" / "Local" / "Tessovar" / "Server"},
      {"mac root", &MAC_ROOT, std::nullopt, std::nullopt, "/x",
       "/Library/Application Support/Tessovar/Server"},
      {"mac user", &MAC_USER, std::nullopt, std::nullopt, "/x",
       "/Users/ann/Library/Application Support/Tessovar/Server"},
      {"linux root ignores xdg", &LINUX_ROOT, std::nullopt, std::nullopt, "/xdg",
       "/var/lib/tessovar-server"},
      {"linux user xdg", &LINUX_USER, std::nullopt, std::nullopt, "/xdg", "/xdg/tessovar-server"},
      {"linux user xdg not trimmed", &LINUX_USER, std::nullopt, std::nullopt, " /xdg",
       " /xdg/tessovar-server"},
      {"linux user xdg empty", &LINUX_USER, std::nullopt, std::nullopt, "",
       "/home/ann/.local/state/tessovar-server"},
      {"no uids counts as not root", &OTHER_NO_UID, std::nullopt, std::nullopt, std::nullopt,
       "/usr/ann/.local/state/tessovar-server"},
  };
  // SCOPED_TRACE names the failing case, because every iteration checks the same expression.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform and environment scope per iteration, so one case's variables are undone
    // before the next case sets its own.
    core::ScopedPlatform fake(*c.platform);
    ScopedEnv env;
    env.set("TESSOVAR_DATA_DIR", c.data_dir)
        .set("PROGRAMDATA", c.program_data)
        .set("XDG_STATE_HOME", c.xdg_state_home);
    EXPECT_EQ(default_data_dir(), c.expected);
  }
}

// TESSOVAR_DEVICE_DB wins when it is non-blank. Otherwise the database is devices.sqlite3 inside
// default_data_dir(), here /srv/data.
TEST(DefaultDeviceDbPath, ExplicitPathOrDataDirectory) {
  core::ScopedPlatform fake(LINUX_USER);
  ScopedEnv env;
  env.set("TESSOVAR_DATA_DIR", "/srv/data").set("TESSOVAR_DEVICE_DB", std::nullopt);
  EXPECT_EQ(default_device_db_path(), fs::path("/srv/data/devices.sqlite3"));

  // Whitespace-only counts as unset, the same as the blank data-dir case in the table above.
  env.set("TESSOVAR_DEVICE_DB", "  ");
  EXPECT_EQ(default_device_db_path(), fs::path("/srv/data/devices.sqlite3"));

  // The database follows its own variable while the data directory stays where it was.
  env.set("TESSOVAR_DEVICE_DB", " ~/db/devices.db ");
  EXPECT_EQ(default_device_db_path(), fs::path("/home/ann/db/devices.db"));
  EXPECT_EQ(default_data_dir(), fs::path("/srv/data"));
}

// Expansion only happens for a leading "~" directly followed by a separator or at the end. "a/~/b"
// and "~x" are left alone, and an empty path stays empty.
TEST(ExpandHome, LeadingTildeOnly) {
  {
    core::ScopedPlatform fake(LINUX_USER);
    EXPECT_EQ(expand_home("~/a/b"), fs::path("/home/ann/a/b"));
    EXPECT_EQ(expand_home("a/~/b"), fs::path("a/~/b"));
    EXPECT_EQ(expand_home("~x"), fs::path("~x"));
    EXPECT_EQ(expand_home(""), fs::path(""));
  }
  {
    core::ScopedPlatform fake(WINDOWS);
    // On Windows a backslash also ends the tilde. The rest of the path is appended as written,
    // giving the mixed "C:/Users/ann\db".
    EXPECT_EQ(expand_home("~\\db"), fs::path("C:/Users/ann\\db"));
  }
  {
    // With an empty home there is nothing to expand to, so "~/a" is returned unchanged rather than
    // becoming "/a".
    const FakePlatform homeless = host_of(PlatformClass::kPosix, "Linux", 1000, "");
    core::ScopedPlatform fake(homeless);
    EXPECT_EQ(expand_home("~/a"), fs::path("~/a"));
  }
}

}  // namespace
}  // namespace tessovar::server
