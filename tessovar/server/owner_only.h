#pragma once

// Owner-only permission for the registry's database file. Both calls ignore failures: the
// permission is a protection on top, never a reason to refuse service.

#include <filesystem>

namespace tessovar::server {

// Creates the file, empty and with owner-only permission, when nothing exists at the path.
void create_owner_only_file(const std::filesystem::path& path) noexcept;

// Sets owner read and write only (0600) on the file.
void set_owner_only_mode(const std::filesystem::path& path) noexcept;

}  // namespace tessovar::server
