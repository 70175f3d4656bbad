/*
 * Computes the server's default data directory and device database path from environment variables
 * and the platform. An explicit variable wins; otherwise each platform's own location is used, and
 * root on POSIX systems gets a directory for the whole system.
 */
#include "tessovar/server/data_dir.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "tessovar/core/platform.h"
#include "tessovar/core/text.h"

namespace tessovar::server {

namespace {

namespace fs = std::filesystem;
using core::platform;

// The variable's value when it is set and not empty (not trimmed).
std::optional<std::string> env_value(const char* name) {
  // Unlike trimmed_env_value, white space is kept, so a value made only of spaces is used as a
  // path.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The variable's value trimmed of Unicode white space, when that is not empty.
std::optional<std::string> trimmed_env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Trimming lets a blank override count as unset instead of naming a path.
  std::string trimmed = core::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_windows() { return platform().platform_class() == core::PlatformClass::kWindows; }

// A system without effective user ids counts as not root.
bool is_root() {
  // The platform class is checked first, so effective_uid is consulted only on POSIX.
  return platform().platform_class() == core::PlatformClass::kPosix &&
         platform().effective_uid() == 0;
}

fs::path home() { return fs::path(platform().home_directory()); }

}  // namespace

fs::path expand_home(std::string_view text) { return fs::path(core::expand_user(text)); }

fs::path default_data_dir() {
  if (auto configured = trimmed_env_value("TESSOVAR_DATA_DIR")) return expand_home(*configured);

  if (is_windows()) {
    fs::path base;
    // An unset or empty PROGRAMDATA falls back to the user's AppData Local folder.
    if (auto program_data = env_value("PROGRAMDATA")) {
      base = fs::path(*program_data);
    } else {
      base = home() / "AppData" / "Local";
    }
    return base / "Tessovar" / "Server";
  }
  if (platform().system_name() == "Darwin") {
    if (is_root()) return fs::path("/Library/Application Support/Tessovar/Server");
    return home() / "Library" / "Application Support" / "Tessovar" / "Server";
  }
  // Other systems follow the XDG convention: root gets a fixed system path, others use
  // XDG_STATE_HOME or ~/.local/state.
  if (is_root()) return fs::path("/var/lib/tessovar-server");
  fs::path state;
  if (auto xdg = env_value("XDG_STATE_HOME")) {
    state = fs::path(*xdg);
  } else {
    state = home() / ".local" / "state";
  }
  return state / "tessovar-server";
}

fs::path default_device_db_path() {
  if (auto configured = trimmed_env_value("TESSOVAR_DEVICE_DB")) return expand_home(*configured);
  // Without the override, the database sits in the same directory as the default audit log.
  return default_data_dir() / std::string(DEVICE_DB_FILE_NAME);
}

}  // namespace tessovar::server
