#pragma once

// Bounded file operations for the server: the beginning of a UTF-8 text file, writing a UTF-8
// text file (by default by atomic replacement), and one level of a directory. Each operation
// validates its own arguments (InvalidArgument with a fixed message) and lets the OsError
// kinds of its system calls pass. The handlers validate params, apply the hand-off rule and
// run the operation under the requested privilege (privilege.h).
//
// Thread-safety: the operations keep no state; concurrent writers to one target each use
// their own temporary file, and the later rename wins.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessovar/core/dispatch.h"
#include "tessovar/core/json.h"

namespace tessovar::core {

inline constexpr std::int64_t DEFAULT_FILE_READ_LIMIT_BYTES = 200000;
inline constexpr std::int64_t MAX_FILE_READ_LIMIT_BYTES = 2000000;
inline constexpr std::int64_t MAX_FILE_WRITE_BYTES = 2000000;
inline constexpr std::int64_t DEFAULT_DIRECTORY_LIMIT = 200;
inline constexpr std::int64_t MAX_DIRECTORY_LIMIT = 2000;

// --- Paths ------------------------------------------------------------------------------
// The forms of both platform families, as pure functions; absolute_normal_path picks the
// agent's own by the platform class.

// Absolute on POSIX: begins with "/".
bool is_absolute_posix_path(std::string_view path);
// Repeated separators, "." components and a trailing separator removed; ".." kept as is;
// exactly two leading slashes kept ("//x" stays, "///x" becomes "/x").
std::string normalize_posix_path(std::string_view path);

// Absolute on Windows: a drive and a root, as in "C:\x" or "\\server\share\x" ("/" counts as
// a separator). "\x" (no drive) and "C:x" (no root) are not absolute.
bool is_absolute_windows_path(std::string_view path);
// Forward slashes become backslashes; repeated separators, "." components and a trailing
// separator removed; ".." kept; the drive and root kept ("C:\", "\\server\share\").
std::string normalize_windows_path(std::string_view path);

// The absolute-path rule with a label such as "file_read.path": throws InvalidArgument
// "{label} must be a non-empty string" or "{label} must be an absolute path"; returns the
// normal form, on which the operations act and which their results report.
std::string absolute_normal_path(std::string_view label, std::string_view path);

// --- Operations ---------------------------------------------------------------------------

// Returns {path, content, bytes, size_bytes, truncated}. Reads at most max_bytes + 1 bytes;
// content is the strictly decoded UTF-8 of the first max_bytes (a character cut by the limit
// is left out when the file is longer).
Json read_text_file(const std::string& path, const Json& max_bytes = DEFAULT_FILE_READ_LIMIT_BYTES);

// Returns {path, bytes, created, overwritten}. With overwrite the target is replaced by one
// atomic rename of a fully written and synced temporary file ".{name}.{32 hex}.tmp" in the
// same directory, keeping the target's permission bits; without it the file is created
// exclusively. Never writes through a symbolic link at the path.
Json write_text_file(const std::string& path, const Json& content, const Json& overwrite = true,
                     const Json& create_parents = false);

// Returns {path, entries, count, truncated}: at most `limit` entries in the file system's
// order, then sorted stably by the full case folding of their names.
Json list_directory(const std::string& path, const Json& limit = DEFAULT_DIRECTORY_LIMIT);

// --- Handlers -----------------------------------------------------------------------------
// Each takes the request's params; hands a root request to `privileged` when one is given
// (params unchanged, its result unchanged); otherwise runs the operation through
// run_callable and returns its result with "privilege" added last.

Json file_read_handler(const Json& params, const PrivilegedDispatcher& privileged);
Json file_write_handler(const Json& params, const PrivilegedDispatcher& privileged);
Json directory_list_handler(const Json& params, const PrivilegedDispatcher& privileged);

namespace test_hooks {
// Installs a function that write_text_file calls with the temporary path after the file is
// written and closed and before the rename (nullptr removes it). For tests that interrupt a
// replacement at that point; not for concurrent use.
void set_before_rename_hook(void (*hook)(const std::string& temporary_path));
}  // namespace test_hooks

}  // namespace tessovar::core
