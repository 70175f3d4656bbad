#pragma once

// A Platform whose every answer is a field the test sets. Install it with ScopedPlatform;
// derive from it to make a query fail.

#include <map>
#include <optional>
#include <string>

#include "tessovar/core/platform.h"

namespace tessovar::test_support {

struct FakePlatform : core::Platform {
  core::PlatformClass klass = core::PlatformClass::kPosix;
  std::string system = "Linux";
  std::string kernel_release = "6.1.0";
  std::string machine_type = "x86_64";
  std::string host = "host.example";
  long euid = 1000;
  std::map<long, std::string> accounts = {{0, "root"}, {1000, "alice"}};
  std::optional<bool> admin;
  std::string home = "/home/alice";
  std::map<std::string, std::string> environment;

  core::PlatformClass platform_class() const override { return klass; }
  std::string system_name() const override { return system; }
  std::string release() const override { return kernel_release; }
  std::string machine() const override { return machine_type; }
  std::string hostname() const override { return host; }
  long effective_uid() const override { return euid; }
  std::optional<std::string> user_name(long uid) const override {
    const auto it = accounts.find(uid);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<bool> is_user_an_admin() const override { return admin; }
  std::string home_directory() const override { return home; }
  std::optional<std::string> environment_variable(const std::string& name) const override {
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace tessovar::test_support
