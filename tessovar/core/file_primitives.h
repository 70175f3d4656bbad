#pragma once

// The platform edge of the file operations (filesystem.h): the few file-system calls they
// make, implemented per platform (posix/file_primitives_posix.cc). Operating-system failures
// are thrown as OsError kinds carrying the path, except where a function says otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessovar::core::file_primitives {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileType type = FileType::kOther;
  std::int64_t size = 0;
  double mtime = 0.0;        // seconds since the Unix epoch, with fraction
  unsigned permissions = 0;  // the 07777 bits
};

// The status of a path, following a final symbolic link or not. Empty on any failure.
std::optional<FileStatus> status(const std::string& path, bool follow_links);

// The status of a path without following a final link. Empty when nothing is there (the
// path or a directory above it is missing); throws other failures (e.g. permission denied).
std::optional<FileStatus> status_if_present(const std::string& path);

// Opens a file for reading and reads up to `max_bytes` bytes from its start. The file must
// still be a regular file once open (checked on the open descriptor, and the open never waits
// for a writer the way a FIFO's would); empty when it is not.
struct FilePrefix {
  std::string bytes;
  std::int64_t size = 0;  // from the open file's status
};
std::optional<FilePrefix> read_prefix(const std::string& path, std::size_t max_bytes);

// Creates a directory and its missing ancestors with the default permissions under the
// file-creation mask; existing directories are fine.
void create_directories(const std::string& path);

// Creates `path` exclusively (0666 under the mask), writes, fsyncs and closes it. A failure
// while writing leaves the partly written file in place.
void write_new_file(const std::string& path, const std::string& bytes);

// Writes `bytes` to the new file `temporary` (exclusive, 0666 under the mask), fsyncs and
// closes it, applies `permissions` when given (ignoring a failure) and renames it over
// `target` in one step. Invariant: the temporary file never outlives this call, whatever
// fails (unless the process itself is killed).
void replace_file(const std::string& target, const std::string& temporary, const std::string& bytes,
                  std::optional<unsigned> permissions);

// One entry of a directory as the file system delivered it.
struct DirectoryEntry {
  std::string name;
  // The entry's own status (links not followed); empty when it could not be read.
  std::optional<FileStatus> status;
  // The type that the directory itself recorded, for entries whose status is unreadable.
  std::optional<FileType> recorded_type;
};

// Reads up to `limit` entries in the file system's order ("." and ".." never count), and
// tells whether one more followed. Empty when the path is not a directory once open.
struct DirectoryListing {
  std::vector<DirectoryEntry> entries;
  bool truncated = false;
};
std::optional<DirectoryListing> read_directory(const std::string& path, std::size_t limit);

// Fills `size` bytes from the system's cryptographically secure source; a system call, no
// user-space generator (safe in a forked worker). Throws the OS error on failure.
void random_bytes(void* buffer, std::size_t size);

// Test hook: called with the temporary path after it is written and closed and before the
// rename. Null (the default) in production.
using BeforeRenameHook = void (*)(const std::string& temporary_path);
BeforeRenameHook before_rename_hook();

}  // namespace tessovar::core::file_primitives
