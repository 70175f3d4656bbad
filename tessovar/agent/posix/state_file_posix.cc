/*
 * Implements the state-file operations on POSIX. Temporary files are opened exclusively at mode
 * 0600 under random names, written in full, fsynced, closed, then renamed through
 * rename_state_file, which a test can redirect with ScopedStateRenameHook. TemporaryStateFile's
 * destructor unlinks the file unless renamed_ was set, so every failure before a successful rename
 * removes it. Reads loop to end of file, retrying on EINTR, and clear the copy buffer afterwards;
 * system errors become OsError with the path in the message.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "tessovar/agent/state_file.h"
#include "tessovar/core/errors.h"

namespace tessovar::agent {

namespace fs = std::filesystem;

namespace {

// Each name carries 64 random bits; after this many EEXIST results in a row the constructor
// reports EEXIST on the prefix.
constexpr int MAX_NAME_ATTEMPTS = 100;

// A function-local static exists on first use whatever the initialisation order; an empty function
// means no hook is installed.
StateRenameHook& installed_hook() {
  static StateRenameHook hook;
  return hook;
}

// Eight random bytes as 16 lowercase hex digits; a random-source failure throws rather than
// returning a short name.
std::string random_part() {
  std::array<std::uint8_t, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw core::RuntimeError("random source failed");
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0f];
  }
  return text;
}

// Resets to -1, so a second call, such as the destructor's after rename_to, never closes the
// number again; close errors are ignored.
void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// O_EXCL makes the open fail on any existing name instead of reusing it, and O_NOFOLLOW refuses a
// symbolic link there. Only EEXIST leads to another name; any other error, such as a missing
// directory, throws at once.
TemporaryStateFile::TemporaryStateFile(const fs::path& directory, std::string_view prefix) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = directory / (std::string(prefix) + random_part() + ".tmp");
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) core::throw_os_error(errno, candidate.string());
  }
  core::throw_os_error(EEXIST, (directory / std::string(prefix)).string());
}

TemporaryStateFile::~TemporaryStateFile() {
  close_quietly(fd_);
  // Unlink errors are ignored; the descriptor is closed first.
  if (!renamed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TemporaryStateFile::write_and_sync(std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    // A write may take fewer bytes than asked; the loop resumes at the offset reached, and EINTR
    // retries without advancing.
    const ssize_t n = ::write(fd_, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::throw_os_error(errno, path_.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) core::throw_os_error(errno, path_.string());
  // fd_ is cleared before close, so a failing close leaves nothing for the destructor to close
  // again, and the file is still unlinked.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) core::throw_os_error(errno, path_.string());
}

void TemporaryStateFile::rename_to(const fs::path& target) {
  // Closes the descriptor when write_and_sync was not called or threw before its own close.
  close_quietly(fd_);
  const int error = rename_state_file(path_, target);
  if (error != 0) {
    core::throw_os_error_message(error, core::os_error_text(error) + ": '" + path_.string() +
                                            "' -> '" + target.string() + "'");
  }
  // Set only after success; a failed rename leaves the temporary for the destructor to remove.
  renamed_ = true;
}

void create_state_directory(const fs::path& directory) {
  std::error_code error;
  // An existing directory is no error for create_directories; any reported error becomes OsError
  // naming the directory.
  fs::create_directories(directory, error);
  if (error) core::throw_os_error(error.value(), directory.string());
}

bool state_file_exists(const fs::path& path) {
  struct stat status {};
  // stat follows symbolic links, so a dangling link counts as missing.
  if (::stat(path.c_str(), &status) == 0) return true;
  // ENOTDIR means a path component is not a directory, so nothing can exist there; other errors,
  // such as EACCES, throw.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  core::throw_os_error(errno, path.string());
}

std::string read_state_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) core::throw_os_error(errno, path.string());
  // A mutable copy lets close_quietly reset it while fd stays const.
  int descriptor = fd;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    close_quietly(descriptor);
    core::throw_os_error(error, path.string());
  }
  // Opening a directory read-only succeeds, so this is where a directory is refused.
  if (S_ISDIR(status.st_mode)) {
    close_quietly(descriptor);
    core::throw_os_error(EISDIR, path.string());
  }
  std::string content;
  // The size only sizes the reservation; the loop reads to end of file, so a file that grew
  // meanwhile is still read whole.
  content.reserve(static_cast<std::size_t>(status.st_size) + 1);
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close_quietly(descriptor);
      core::throw_os_error(error, path.string());
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close_quietly(descriptor);
  // The buffer still holds the last chunk read.
  OPENSSL_cleanse(buffer.data(), buffer.size());  // state files hold secrets
  return content;
}

void set_owner_only(const fs::path& path) noexcept { ::chmod(path.c_str(), 0600); }

void sync_directory(const fs::path& directory) noexcept {
  // A directory that cannot be opened is skipped without a sync.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Keeps the earlier hook, so nested scopes restore their hooks in reverse order.
ScopedStateRenameHook::ScopedStateRenameHook(StateRenameHook hook)
    : previous_(std::exchange(installed_hook(), std::move(hook))) {}

ScopedStateRenameHook::~ScopedStateRenameHook() { installed_hook() = std::move(previous_); }

int rename_state_file(const fs::path& from, const fs::path& to) {
  // An installed hook replaces the system rename entirely; its result is returned as is.
  if (const StateRenameHook& hook = installed_hook()) return hook(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace tessovar::agent
