/*
 * Checks get_system_info and handle_system_info against a FakePlatform installed by ScopedPlatform
 * for the scope of each case. The runtime identity is derived differently for each platform class.
 * On POSIX it comes from the effective user id, on Windows from environment variables and an
 * administrator query, and on other systems the privilege is reported as unknown. One test
 * installs no fake and compares the result with the real host through uname and geteuid.
 */
#include "tessovar/core/platform_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>

#include "support/fake_platform.h"
#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

using test_support::FakePlatform;

// USER is set but never used on POSIX. A known uid maps to its account name, an id with no account
// entry is printed as digits, and -1 gives unknown for both fields.
TEST(SystemInfo, PosixIdentityComesFromTheEffectiveUserId) {
  struct Case {
    long euid;
    std::string user;
    std::string privilege;
  };
  const Case cases[] = {
      {0, "root", "root"},
      {1000, "alice", "user"},
      {4242, "4242", "user"},  // no entry in the account database
      {-1, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.euid = c.euid;
    fake.environment = {{"USER", "from-environment"}};
    ScopedPlatform scoped(fake);
    const SystemInfo info = get_system_info();
    EXPECT_EQ(info.runtime_user, c.user) << c.euid;
    EXPECT_EQ(info.runtime_privilege, c.privilege) << c.euid;
  }
}

// The variables are tried in the order LOGNAME, USER, LNAME, USERNAME, and an empty value is
// skipped, as the second case shows by falling through to USER. The administrator answer maps true
// to administrator, false to user, and no answer to unknown.
TEST(SystemInfo, WindowsIdentityUsesEnvironmentAndAdministratorQuery) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<bool> admin;
    std::string user;
    std::string privilege;
  };
  const Case cases[] = {
      {{{"LOGNAME", "l"}, {"USER", "u"}, {"LNAME", "n"}, {"USERNAME", "w"}},
       true,
       "l",
       "administrator"},
      {{{"LOGNAME", ""}, {"USER", "u"}, {"USERNAME", "w"}}, false, "u", "user"},
      {{{"LNAME", "n"}, {"USERNAME", "w"}}, std::nullopt, "n", "unknown"},
      {{{"USERNAME", "J\u00fcrgen"}}, true, "J\u00fcrgen", "administrator"},
      {{}, std::nullopt, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.klass = PlatformClass::kWindows;
    fake.system = "Windows";
    fake.euid = 0;  // never consulted on Windows
    fake.environment = c.environment;
    fake.admin = c.admin;
    ScopedPlatform scoped(fake);
    const SystemInfo info = get_system_info();
    EXPECT_EQ(info.runtime_user, c.user);
    EXPECT_EQ(info.runtime_privilege, c.privilege);
  }
}

// Even with euid 0 and an administrator answer of true, a kOther platform reports unknown
// privilege, while the user name still comes from USER.
TEST(SystemInfo, OtherSystemsReportUnknownPrivilege) {
  FakePlatform fake;
  fake.klass = PlatformClass::kOther;
  fake.system = "Plan9";
  fake.euid = 0;
  fake.admin = true;
  fake.environment = {{"USER", "glenda"}};
  ScopedPlatform scoped(fake);
  const SystemInfo info = get_system_info();
  EXPECT_EQ(info.runtime_user, "glenda");
  EXPECT_EQ(info.runtime_privilege, "unknown");
  EXPECT_EQ(info.os, "Plan9");
}

// An empty system name becomes Unknown, but an empty release and an empty machine type stay empty.
// The non-ASCII hostname stays raw UTF-8. Runtime user and privilege come from the fake's
// defaults, and the members appear in the fixed order shown.
TEST(SystemInfo, MapHasSevenMembersInWireOrder) {
  FakePlatform fake;
  fake.system = "";
  fake.kernel_release = "";
  fake.machine_type = "";
  fake.host = "h\u00f6st";
  ScopedPlatform scoped(fake);
  const Json dict = get_system_info().to_dict();
  EXPECT_EQ(to_json_text(dict),
            R"({"hostname":"h)"
            "\u00f6"
            R"(st","os":"Unknown","os_release":"","architecture":"","python_version":")" +
                runtime_version() + R"(","runtime_user":"alice","runtime_privilege":"user"})");
}

// Only the major component is compared with the compiler's own macro; any other compiler gets only
// the pattern check.
TEST(SystemInfo, RuntimeVersionIsTheCompilersDottedVersion) {
  const std::string version = runtime_version();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
#if defined(__clang__)
  EXPECT_EQ(version.substr(0, version.find('.')), std::to_string(__clang_major__));
#elif defined(__GNUC__)
  EXPECT_EQ(version.substr(0, version.find('.')), std::to_string(__GNUC__));
#endif
}

// No fake is installed here, so the values come from the running host. The user name is checked
// only for root, because an unprivileged name depends on the account running the test.
TEST(SystemInfo, NativePlatformReportsThisHost) {
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  const SystemInfo info = get_system_info();
  EXPECT_EQ(info.os, uts.sysname);
  EXPECT_EQ(info.os_release, uts.release);
  EXPECT_EQ(info.architecture, uts.machine);
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_EQ(info.runtime_privilege, geteuid() == 0 ? "root" : "user");
  if (geteuid() == 0) {
    EXPECT_EQ(info.runtime_user, "root");
  }
}

// An empty object gives the same map as get_system_info. Any member at all, even one whose value
// is null, is refused with InvalidArgument and a fixed message.
TEST(SystemInfoHandler, AcceptsNoParameters) {
  FakePlatform fake;
  ScopedPlatform scoped(fake);
  EXPECT_EQ(handle_system_info(Json::object()), get_system_info().to_dict());
  for (const Json& params : {Json({{"privilege", "user"}}), Json({{"x", nullptr}})}) {
    try {
      handle_system_info(params);
      ADD_FAILURE() << "accepted " << params.dump();
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "system_info does not accept parameters");
    }
  }
}

}  // namespace
}  // namespace tessovar::core
