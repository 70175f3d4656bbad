// File-system calls of the file operations on POSIX. Raw system calls only (no iostreams):
// these also run in the unprivileged worker, a forked child of a multi-threaded process.

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tessovar/core/errors.h"
#include "tessovar/core/file_primitives.h"
#include "tessovar/core/posix/fork_support.h"

namespace tessovar::core::file_primitives {

namespace {

using posix::UniqueFd;

// Growth step for read_prefix, and its first buffer size when the status reports zero bytes.
constexpr std::size_t READ_CHUNK = 65536;

FileStatus from_stat(const struct stat& st) {
  FileStatus status;
  if (S_ISLNK(st.st_mode)) {
    status.type = FileType::kSymlink;
  } else if (S_ISDIR(st.st_mode)) {
    status.type = FileType::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    status.type = FileType::kRegular;
  } else {
    status.type = FileType::kOther;
  }
  status.size = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
  const timespec& modified = st.st_mtimespec;
#else
  const timespec& modified = st.st_mtim;
#endif
  status.mtime =
      static_cast<double>(modified.tv_sec) + static_cast<double>(modified.tv_nsec) * 1e-9;
  // Keeps the setuid, setgid and sticky bits along with the permission bits.
  status.permissions = static_cast<unsigned>(st.st_mode) & 07777U;
  return status;
}

// The type recorded in the directory entry itself, so a listing has a type even when the later
// fstatat fails; nullopt when the file system leaves it unknown or d_type does not exist.
std::optional<FileType> recorded_type(const dirent& entry) {
#if defined(DT_UNKNOWN)
  switch (entry.d_type) {
    case DT_UNKNOWN:
      return std::nullopt;
    case DT_LNK:
      return FileType::kSymlink;
    case DT_DIR:
      return FileType::kDirectory;
    case DT_REG:
      return FileType::kRegular;
    default:
      return FileType::kOther;
  }
#else
  (void)entry;
  return std::nullopt;
#endif
}

// A path with no slash is returned as it is, which create_directories takes to mean there is no
// parent; "/a" gives "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write_and_sync(int fd, const std::string& bytes) {
  if (!posix::write_all(fd, bytes.data(), bytes.size())) throw_os_error(errno);
  if (::fsync(fd) != 0) throw_os_error(errno);
}

// Released first so that UniqueFd does not close the descriptor a second time; EINTR from close is
// not reported as an error.
void close_checked(UniqueFd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) throw_os_error(errno);
}

// Removes the temporary file at scope exit unless it was renamed away.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());  // already gone is fine
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Called after a successful rename, so the destructor no longer unlinks the temporary name.
  void renamed() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::optional<FileStatus> status(const std::string& path, bool follow_links) {
  struct stat st {};
  // Any failure, not only absence, gives nullopt here; status_if_present tells absence apart from
  // other errors.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileStatus> status_if_present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return from_stat(st);
  // Only absence, including a path component that is not a directory, gives nullopt; permission
  // and other errors throw.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw_os_error(errno, path);
}

std::optional<FilePrefix> read_prefix(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: if a FIFO took the file's place, the open must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path);
  // Directories, devices and FIFOs give nullopt instead of bytes.
  if (!S_ISREG(st.st_mode)) return std::nullopt;

  FilePrefix prefix;
  // The full size from the status, even when fewer bytes are read.
  prefix.size = static_cast<std::int64_t>(st.st_size);
  std::string& bytes = prefix.bytes;
  // Sized once from the status; a file that grows meanwhile is read on in chunks.
  const std::size_t expected =
      st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : READ_CHUNK;
  bytes.resize(std::min(max_bytes, expected));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // Stops at max_bytes without reading further, so a limit of 50 leaves filled at 50 for any
      // larger file.
      if (bytes.size() >= max_bytes) break;
      bytes.resize(std::min(max_bytes, bytes.size() + READ_CHUNK));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return prefix;
}

void create_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int error_number = errno;
  // A missing ancestor: the parents are created first, then this level is tried again.
  if (error_number == ENOENT) {
    const std::string parent = parent_of(path);
    // With no parent left to create, the original error is thrown instead of recursing forever.
    if (parent == path) throw_os_error(error_number, path);
    create_directories(parent);
    // Success, or a directory that another process made in between, both count as done.
    if (::mkdir(path.c_str(), 0777) == 0 || is_directory(path)) return;
    throw_os_error(errno, path);
  }
  // EEXIST and other errors are accepted only when a directory already stands at the path.
  if (is_directory(path)) return;
  throw_os_error(error_number, path);
}

void write_new_file(const std::string& path, const std::string& bytes) {
  // O_EXCL makes any existing entry at the path, a symlink included, fail with EEXIST instead of
  // being overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.valid()) throw_os_error(errno, path);
  write_and_sync(fd.get(), bytes);
  close_checked(fd);
}

void replace_file(const std::string& target, const std::string& temporary, const std::string& bytes,
                  std::optional<unsigned> permissions) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.valid()) throw_os_error(errno, temporary);
  // Armed only after the exclusive open succeeded, so a failed open never unlinks a file that
  // already sat at the temporary path.
  TemporaryFile cleanup(temporary);
  write_and_sync(fd.get(), bytes);
  close_checked(fd);
  // A chmod failure is ignored; the file then keeps the mode made from 0666 and the umask.
  if (permissions) (void)::chmod(temporary.c_str(), static_cast<mode_t>(*permissions));
  if (BeforeRenameHook hook = before_rename_hook()) hook(temporary);
  // rename replaces the target in one step, so readers see either the old or the new content; if
  // it fails, cleanup removes the temporary.
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw_os_error(errno, target);
  cleanup.renamed();
}

std::optional<DirectoryListing> read_directory(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOTDIR) return std::nullopt;
    throw_os_error(errno, path);
  }
  DIR* directory = ::fdopendir(fd.get());
  if (directory == nullptr) throw_os_error(errno, path);
  // fdopendir now owns the descriptor, so UniqueFd must not close it as well; had fdopendir
  // failed, fd would still close it.
  fd.release();  // now owned by `directory`
  struct Closer {
    DIR* directory;
    ~Closer() { ::closedir(directory); }
  } closer{directory};

  DirectoryListing listing;
  for (;;) {
    // readdir reports errors only through errno, so errno is cleared before each call to tell an
    // error from the end of the directory.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) throw_os_error(errno, path);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Checked only once another entry exists, so truncated means there were more than limit: limit
    // 2 with exactly two entries is not truncated, while three entries are.
    if (listing.entries.size() == limit) {
      listing.truncated = true;
      break;
    }
    listing.entries.push_back(DirectoryEntry{entry->d_name, std::nullopt, recorded_type(*entry)});
  }
  for (DirectoryEntry& entry : listing.entries) {
    struct stat st {};
    // Resolved against the open directory without following links; an entry that vanished in the
    // meantime keeps a null status.
    if (::fstatat(::dirfd(directory), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.status = from_stat(st);
    }
  }
  return listing;
}

void random_bytes(void* buffer, std::size_t size) {
  auto* next = static_cast<unsigned char*>(buffer);
  // Filled in pieces, e.g. 600 bytes as 256, 256 and 88.
  while (size > 0) {
    const std::size_t piece = std::min<std::size_t>(size, 256);  // getentropy's bound
    if (::getentropy(next, piece) != 0) throw_os_error(errno);
    next += piece;
    size -= piece;
  }
}

}  // namespace tessovar::core::file_primitives
