#pragma once

// Where the server-side libraries keep their files: the server data directory (home of the
// device registry database and of the audit log) and the default database path. These
// functions only compute paths; nothing is created. They read the environment on every call.

#include <filesystem>
#include <string_view>

namespace tessovar::server {

// File name of the device registry database inside the server data directory.
inline constexpr std::string_view DEVICE_DB_FILE_NAME = "devices.sqlite3";

// The server data directory: `TESSOVAR_DATA_DIR` (trimmed, ~ expanded) when set and not blank,
// otherwise the platform's own location (ProgramData or AppData\Local on Windows, Application
// Support on macOS, /var/lib for root or the XDG state directory elsewhere).
std::filesystem::path default_data_dir();

// The registry database path: `TESSOVAR_DEVICE_DB` (trimmed, ~ expanded) when set and not
// blank, otherwise "devices.sqlite3" in `default_data_dir()`.
std::filesystem::path default_device_db_path();

// Expands a leading "~" or "~name" to that home directory (core::expand_user) as a path.
std::filesystem::path expand_home(std::string_view text);

}  // namespace tessovar::server
