#pragma once

// File operations of the agent's state files: owner-only temporary files created exclusively,
// synced and renamed over their targets, so a reader sees either the old or the new complete
// file. The POSIX implementation lives in posix/state_file_posix.cc.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tessovar::agent {

// A new temporary file "<prefix><random>.tmp" in a directory, created exclusively with
// owner-only permission from the start. Not thread-safe; one owner.
// Invariant: unless rename_to succeeded, the file does not outlive this object.
class TemporaryStateFile {
 public:
  // Throws OsError when the file cannot be created.
  TemporaryStateFile(const std::filesystem::path& directory, std::string_view prefix);
  ~TemporaryStateFile();
  TemporaryStateFile(const TemporaryStateFile&) = delete;
  TemporaryStateFile& operator=(const TemporaryStateFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes all of the content, then forces it to stable storage and closes the file.
  void write_and_sync(std::string_view content);

  // Atomically renames the (closed) file over the target, replacing any file of that name.
  // Throws OsError naming both paths when the rename fails; the file then stays in place
  // until this object is destroyed.
  void rename_to(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool renamed_ = false;
};

// Creates the directory with any missing parents; an existing directory is fine.
void create_state_directory(const std::filesystem::path& directory);

// True when the path names an existing file (symbolic links followed).
bool state_file_exists(const std::filesystem::path& path);

// The whole content of a file; OsError on failure (a directory gives IsADirectory).
std::string read_state_file(const std::filesystem::path& path);

// Sets permission 0600 on the path, ignoring any failure.
void set_owner_only(const std::filesystem::path& path) noexcept;

// Forces a directory's entries (a completed rename) to stable storage, ignoring failures.
void sync_directory(const std::filesystem::path& directory) noexcept;

// Test seam: replaces the rename of TemporaryStateFile::rename_to while installed. The hook
// returns 0 for success or an error number to report. Tests only; not thread-safe.
using StateRenameHook =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
class ScopedStateRenameHook {
 public:
  explicit ScopedStateRenameHook(StateRenameHook hook);
  ~ScopedStateRenameHook();
  ScopedStateRenameHook(const ScopedStateRenameHook&) = delete;
  ScopedStateRenameHook& operator=(const ScopedStateRenameHook&) = delete;

 private:
  StateRenameHook previous_;
};

// The rename that TemporaryStateFile uses: the installed hook, or the system's rename.
// Returns 0 or an error number.
int rename_state_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tessovar::agent
