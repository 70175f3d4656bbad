#pragma once

// Small fixtures shared by the test programs: a configurable fake platform, scoped
// environment variables and a temporary directory removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tessovar/core/platform.h"

namespace tessovar::testing {

class FakePlatform final : public core::Platform {
 public:
  FakePlatform(core::PlatformClass cls, std::string system, long euid, std::string home,
               std::map<std::string, std::string> homes = {})
      : cls_(cls),
        system_(std::move(system)),
        euid_(euid),
        home_(std::move(home)),
        homes_(std::move(homes)) {}
  core::PlatformClass platform_class() const override { return cls_; }
  std::string system_name() const override { return system_; }
  std::string release() const override { return ""; }
  std::string machine() const override { return ""; }
  std::string hostname() const override { return "host"; }
  long effective_uid() const override { return euid_; }
  std::optional<std::string> user_name(long) const override { return std::nullopt; }
  std::optional<bool> is_user_an_admin() const override { return std::nullopt; }
  std::string home_directory() const override { return home_; }
  std::optional<std::string> home_directory_of(const std::string& user) const override {
    auto it = homes_.find(user);
    if (it == homes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  core::PlatformClass cls_;
  std::string system_;
  long euid_;
  std::string home_;
  std::map<std::string, std::string> homes_;
};

// Sets (or, with nullopt, unsets) environment variables and restores them on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessovar-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessovar::testing
