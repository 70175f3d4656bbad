#include "tessovar/core/platform.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

#include <map>
#include <string>
#include <vector>

namespace tessovar::core {
namespace {

using HomesPlatform = test_support::FakePlatform;

HomesPlatform make(PlatformClass cls, std::string home,
                   std::map<std::string, std::string> homes = {}) {
  HomesPlatform fake = HomesPlatform::of(cls, "", 1000, std::move(home));
  fake.homes = std::move(homes);
  return fake;
}

TEST(ExpandUser, LeadingTildeForms) {
  const HomesPlatform posix = make(PlatformClass::kPosix, "/home/ann/", {{"bob", "/srv/bob"}});
  ScopedPlatform fake(posix);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/home/ann"},
      {"~/", "/home/ann/"},
      {"~/x/y", "/home/ann/x/y"},
      {"~bob", "/srv/bob"},
      {"~bob/db", "/srv/bob/db"},
      {"~nobody-here/db", "~nobody-here/db"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
      {"", ""},
      {"~\\x", "~\\x"},  // a backslash is no separator here: "~\x" names an account
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(expand_user(input), expected) << input;
  }
}

TEST(ExpandUser, RootHomeAndUnknownHomeAndWindowsSeparators) {
  {
    const HomesPlatform root_home = make(PlatformClass::kPosix, "/", {});
    ScopedPlatform fake(root_home);
    EXPECT_EQ(expand_user("~/x"), "/x");
    EXPECT_EQ(expand_user("~"), "/");
  }
  {
    const HomesPlatform homeless = make(PlatformClass::kPosix, "", {});
    ScopedPlatform fake(homeless);
    EXPECT_EQ(expand_user("~/x"), "~/x");
  }
  {
    const HomesPlatform windows = make(PlatformClass::kWindows, "C:\\Users\\ann", {});
    ScopedPlatform fake(windows);
    EXPECT_EQ(expand_user("~\\db"), "C:\\Users\\ann\\db");
    EXPECT_EQ(expand_user("~/db"), "C:\\Users\\ann/db");
  }
}

}  // namespace
}  // namespace tessovar::core
