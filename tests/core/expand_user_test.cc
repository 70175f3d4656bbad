#include "tessovar/core/platform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessovar::core {
namespace {

class HomesPlatform final : public Platform {
 public:
  HomesPlatform(PlatformClass cls, std::string home, std::map<std::string, std::string> homes)
      : cls_(cls), home_(std::move(home)), homes_(std::move(homes)) {}
  PlatformClass platform_class() const override { return cls_; }
  std::string system_name() const override { return ""; }
  std::string release() const override { return ""; }
  std::string machine() const override { return ""; }
  std::string hostname() const override { return ""; }
  long effective_uid() const override { return 1000; }
  std::optional<std::string> user_name(long) const override { return std::nullopt; }
  std::optional<bool> is_user_an_admin() const override { return std::nullopt; }
  std::string home_directory() const override { return home_; }
  std::optional<std::string> home_directory_of(const std::string& user) const override {
    auto it = homes_.find(user);
    if (it == homes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  PlatformClass cls_;
  std::string home_;
  std::map<std::string, std::string> homes_;
};

TEST(ExpandUser, LeadingTildeForms) {
  const HomesPlatform posix(PlatformClass::kPosix, "/home/ann/", {{"bob", "/srv/bob"}});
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
    const HomesPlatform root_home(PlatformClass::kPosix, "/", {});
    ScopedPlatform fake(root_home);
    EXPECT_EQ(expand_user("~/x"), "/x");
    EXPECT_EQ(expand_user("~"), "/");
  }
  {
    const HomesPlatform homeless(PlatformClass::kPosix, "", {});
    ScopedPlatform fake(homeless);
    EXPECT_EQ(expand_user("~/x"), "~/x");
  }
  {
    const HomesPlatform windows(PlatformClass::kWindows, "C:\\Users\\ann", {});
    ScopedPlatform fake(windows);
    EXPECT_EQ(expand_user("~\\db"), "C:\\Users\\ann\\db");
    EXPECT_EQ(expand_user("~/db"), "C:\\Users\\ann/db");
  }
}

}  // namespace
}  // namespace tessovar::core
