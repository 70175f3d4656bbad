#pragma once

// Fixtures shared by the host-operation tests: temporary directories, the real service
// account, a fake platform, and a helper that checks the kind and text of a thrown error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "support/fake_platform.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/privilege.h"

namespace tessovar::core::test {

// A fresh directory under /tmp, searchable by everyone, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tessovar-hostops-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The account "tessovar-agent", created on first use (tests run as root). Parallel test
// processes may race to create it; whoever loses finds it created.
inline std::optional<AccountRecord> ensure_service_account() {
  const std::string name(DEFAULT_UNPRIVILEGED_USER);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (auto found = native_platform().account_by_name(name)) return found;
    const std::string command =
        "useradd --system --no-create-home --shell /usr/sbin/nologin --home-dir '" +
        unprivileged_home() + "' " + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) ::usleep(100000);  // the account files were locked
  }
  return native_platform().account_by_name(name);
}

// Tests that really drop privileges: skipped unless running as root; the account exists.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::optional<AccountRecord> account = ensure_service_account();
    ASSERT_TRUE(account.has_value()) << "could not create the service account";
    account_ = *account;
  }
  AccountRecord account_;
};

// Host tests start from root on a POSIX host with an empty account database.
inline test_support::FakePlatform root_platform() {
  test_support::FakePlatform fake;
  fake.euid = 0;
  return fake;
}

// Runs `call`, which must throw an error of kind `kind` (as in Error::kind()) with exactly
// `message`; returns false with a description otherwise.
inline ::testing::AssertionResult throws_error(const std::function<void()>& call,
                                               std::string_view kind, const std::string& message) {
  try {
    call();
  } catch (const Error& error) {
    if (error.kind() == kind && error.what() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "threw " << error.kind() << " \"" << error.what()
                                         << "\", wanted " << kind << " \"" << message << "\"";
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "threw a foreign exception: " << error.what();
  }
  return ::testing::AssertionFailure()
         << "did not throw; wanted " << kind << " \"" << message << "\"";
}

}  // namespace tessovar::core::test
