#pragma once

// A Platform whose every answer is a field the test sets. Install it with ScopedPlatform;
// derive from it to make a query fail.

#include <map>
#include <optional>
#include <string>
#include <utility>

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
  std::map<std::string, std::string> homes;  // other accounts' home directories, by name
  // Variables the fake answers; others are unset unless inherit_environment reads the process's.
  std::map<std::string, std::string> environment;
  bool inherit_environment = false;
  // The account database: the one account it knows (by any name), or none at all.
  std::optional<core::AccountRecord> account;
  bool has_account_database = true;

  // A host of the given class and system, seen by the user `euid` whose home is `home`.
  static FakePlatform of(core::PlatformClass klass, std::string system, long euid,
                         std::string home) {
    FakePlatform fake;
    fake.klass = klass;
    fake.system = std::move(system);
    fake.euid = euid;
    fake.home = std::move(home);
    return fake;
  }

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
  std::optional<std::string> home_directory_of(const std::string& user) const override {
    const auto it = homes.find(user);
    if (it == homes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<core::AccountRecord> account_by_name(const std::string& name) const override {
    if (!has_account_database) return Platform::account_by_name(name);
    return account;
  }
  std::optional<std::string> environment_variable(const std::string& name) const override {
    const auto it = environment.find(name);
    if (it != environment.end()) return it->second;
    if (inherit_environment) return Platform::environment_variable(name);
    return std::nullopt;
  }
};

}  // namespace tessovar::test_support
