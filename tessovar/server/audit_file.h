#pragma once

// File-system steps of the audit log, with operating-system failures raised as the system's
// error kinds (the path included). POSIX implementation in posix/audit_file_posix.cc.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessovar::server::audit_file {

// Size of the file in bytes, or -1 when it does not exist.
std::int64_t size_or_missing(const std::filesystem::path& path);

// Deletes the file; a missing file is fine.
void remove_if_present(const std::filesystem::path& path);

// Renames `from` over `to`, replacing it. Returns false when `from` does not exist.
bool rename_if_present(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends `bytes` at the end of the file, creating it with mode 0600 if missing, flushes it to
// stable storage and closes it; then sets the mode to 0600, ignoring failure. When `created`
// is true the parent directory is flushed too, so that the new name survives a crash. On
// failure the file is cut back to its size before the append, best effort, and the failure
// is thrown: AuditError "audit append made no progress" for a write that takes no bytes,
// an operating-system error otherwise.
void append_durably(const std::filesystem::path& path, std::string_view bytes, bool created);

}  // namespace tessovar::server::audit_file
