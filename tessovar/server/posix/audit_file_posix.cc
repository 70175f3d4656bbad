#include "tessovar/server/audit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tessovar/core/errors.h"

namespace tessovar::server::audit_file {

namespace {

constexpr mode_t OWNER_ONLY = 0600;

// Closes a descriptor at the end of its scope, also when the append fails.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Makes a new directory entry durable. Some file systems refuse fsync on a directory; the
// record itself is already on stable storage, so a failure here is ignored.
void sync_directory(const std::filesystem::path& file) {
  std::filesystem::path directory = file.parent_path();
  if (directory.empty()) directory = ".";
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync_retrying(fd.get());
}

}  // namespace

std::int64_t size_or_missing(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return -1;
    core::throw_os_error(errno, path.string());
  }
  return static_cast<std::int64_t>(status.st_size);
}

void remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) core::throw_os_error(errno, path.string());
}

bool rename_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  core::throw_os_error(errno, from.string());
}

void append_durably(const std::filesystem::path& path, std::string_view bytes, bool created) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, OWNER_ONLY));
  if (fd.get() < 0) core::throw_os_error(errno, path.string());

  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) core::throw_os_error(errno, path.string());
  const off_t start = status.st_size;

  // Invariant: on failure no part of this record stays in the file (best effort).
  const auto undo = [&] {
    int rc;
    do {
      rc = ::ftruncate(fd.get(), start);
    } while (rc != 0 && errno == EINTR);
  };

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      undo();
      core::throw_os_error(error_number, path.string());
    }
    if (n == 0) {
      undo();
      throw core::AuditError("audit append made no progress");
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync_retrying(fd.get()) != 0) {
    const int error_number = errno;
    undo();
    core::throw_os_error(error_number, path.string());
  }
  // The record is on stable storage; a failure to change the mode, or of the close that
  // follows, no longer affects it.
  ::fchmod(fd.get(), OWNER_ONLY);
  if (created) sync_directory(path);
}

}  // namespace tessovar::server::audit_file
