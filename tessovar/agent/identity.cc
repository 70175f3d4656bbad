/*
 * Finds the agent's state directory, creates or reads the node identity in it, and reads or writes
 * the credential file tied to that identity. Each write takes the same path: create the directory,
 * fill a TemporaryStateFile, sync it, make it owner-only, rename it over the target, then sync the
 * directory. Reads parse the file as JSON and take trimmed members through member_text. Texts that
 * held a credential are wiped by a WipeOnExit guard on normal return and on throw.
 */
#include "tessovar/agent/identity.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "tessovar/agent/state_file.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/json.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/text.h"

namespace tessovar::agent {

namespace fs = std::filesystem;
using core::Json;
using core::platform;

namespace {

// A node identity that appears while we write ours sends us back to read it; this bounds how
// often that can happen in one call.
constexpr int MAX_CREATE_ATTEMPTS = 3;

// Wipes a text that held a secret before its memory is released.
class WipeOnExit {
 public:
  // Keeps a reference, so the guarded string must outlive the guard; declaring the guard right
  // after the string gives that, since locals are destroyed in reverse order.
  explicit WipeOnExit(std::string& text) : text_(text) {}
  // Runs during unwinding too, so a JSON parse error thrown while the secret text is alive still
  // wipes it.
  ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

// An empty variable counts as unset, so TESSOVAR_STATE_DIR set to nothing falls back to the
// platform default.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_windows() { return platform().platform_class() == core::PlatformClass::kWindows; }

// The newline written into state files: CRLF on Windows, LF elsewhere; readers parse JSON, so
// either form reads back.
std::string_view line_break() { return is_windows() ? "\r\n" : "\n"; }

// A member as text: a string as itself, absent or null as empty, anything else as JSON text.
std::string member_text(const Json& object, const char* key) {
  // A file whose top level is not an object gives empty text here, which callers report as a
  // missing member.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return core::json_text_form(*it);
}

// Builds "node_" plus 32 lowercase hex digits from 16 random bytes laid out as a version 4 UUID
// without dashes, 37 characters in all; each byte gives its high digit first, so 0xa3 becomes
// "a3".
std::string new_node_id() {
  std::array<std::uint8_t, 16> uuid{};
  // RAND_bytes returns 1 only on success; any other result throws, so no identity is built from
  // the zero-filled array.
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
    throw core::RuntimeError("random source failed");
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string id = "node_";
  for (std::uint8_t byte : uuid) {
    id += DIGITS[byte >> 4];
    id += DIGITS[byte & 0x0f];
  }
  return id;
}

std::string read_node_id(const fs::path& path) {
  // A read or parse error passes through unchanged; only a parsed file without a non-blank node_id
  // gets the InvalidArgument.
  const Json state = core::parse_json(read_state_file(path));
  std::string node_id = core::trim(member_text(state, "node_id"));
  if (node_id.empty()) throw core::InvalidArgument("node state does not contain node_id");
  return node_id;
}

// The parsed credential file checked against the node identity; nullopt when there is none.
std::optional<Json> read_credential(const fs::path& state_dir, std::string_view node_id) {
  const fs::path path = credential_path(state_dir);
  // No file is the normal state before enrollment; callers turn nullopt into an empty result.
  if (!state_file_exists(path)) return std::nullopt;
  std::string content = read_state_file(path);
  WipeOnExit wipe(content);
  Json credential = core::parse_json(content);
  // The stored identifier is trimmed before comparing; a credential written for another node
  // throws instead of being used.
  if (core::trim(member_text(credential, "node_id")) != node_id) {
    throw core::InvalidArgument("credential node_id does not match local node identity");
  }
  return credential;
}

}  // namespace

fs::path default_state_dir() {
  // The variable overrides every platform rule, also for root.
  if (auto configured = env_value("TESSOVAR_STATE_DIR")) {
    return fs::path(core::expand_user(*configured));
  }
  const fs::path home(platform().home_directory());
  const bool root =
      platform().platform_class() == core::PlatformClass::kPosix && platform().effective_uid() == 0;
  if (is_windows()) {
    const auto program_data = env_value("PROGRAMDATA");
    // ProgramData when set and not empty, otherwise AppData\Local under the home directory.
    return (program_data ? fs::path(*program_data) : home / "AppData" / "Local") / "Tessovar";
  }
  if (platform().system_name() == "Darwin") {
    if (root) return fs::path("/Library/Application Support/Tessovar");
    return home / "Library" / "Application Support" / "Tessovar";
  }
  if (root) return fs::path("/var/lib/tessovar");
  const auto xdg = env_value("XDG_STATE_HOME");
  // For example, home "/home/a" and no XDG_STATE_HOME give "/home/a/.local/state/tessovar".
  return (xdg ? fs::path(*xdg) : home / ".local" / "state") / "tessovar";
}

std::string load_or_create_node_id(std::optional<fs::path> state_dir) {
  const fs::path directory = state_dir ? *state_dir : default_state_dir();
  const fs::path target = directory / std::string(STATE_FILE);
  // Only the continue in the catch below starts another attempt; each other path returns or
  // throws.
  for (int attempt = 1;; ++attempt) {
    create_state_directory(directory);
    // The check comes before generating, so an existing identity is never replaced; later calls
    // return the stored one.
    if (state_file_exists(target)) return read_node_id(target);

    const std::string node_id = new_node_id();
    const std::string nl(line_break());
    const std::string content =
        "{" + nl + "  \"schema\": 1," + nl + "  \"node_id\": \"" + node_id + "\"" + nl + "}" + nl;
    TemporaryStateFile temporary(directory, ".node-");
    temporary.write_and_sync(content);
    // Mode is set before the rename, so the target never appears with wider permission.
    set_owner_only(temporary.path());
    try {
      temporary.rename_to(target);
    } catch (const core::OsError&) {
      // Another process may have put its identity in place meanwhile: read that one.
      if (attempt < MAX_CREATE_ATTEMPTS && state_file_exists(target)) continue;
      throw;
    }
    set_owner_only(target);
    // Makes the rename itself survive a crash, not only the file's contents.
    sync_directory(directory);
    return node_id;
  }
}

fs::path credential_path(const fs::path& state_dir) {
  return state_dir / std::string(CREDENTIAL_FILE);
}

std::string load_device_secret(const fs::path& state_dir, std::string_view node_id) {
  const std::optional<Json> credential = read_credential(state_dir, node_id);
  // No file means not enrolled and gives empty; a file present without a secret is an error
  // instead.
  if (!credential) return "";
  std::string secret = core::trim(member_text(*credential, "device_secret"));
  if (secret.empty()) {
    throw core::InvalidArgument("credential file does not contain device_secret");
  }
  return secret;
}

std::string load_device_private_key(const fs::path& state_dir, std::string_view node_id) {
  const std::optional<Json> credential = read_credential(state_dir, node_id);
  if (!credential) return "";
  // Unlike the secret, a missing key is not an error: schema 1 files carry none, giving empty
  // text.
  return core::trim(member_text(*credential, "device_private_key"));
}

fs::path save_device_secret(const fs::path& state_dir, std::string_view node_id,
                            std::string_view device_secret, std::string_view device_private_key) {
  create_state_directory(state_dir);
  Json credential = Json::object();
  credential["schema"] = device_private_key.empty() ? 1 : 2;
  credential["node_id"] = std::string(node_id);
  credential["device_secret"] = std::string(device_secret);
  if (!device_private_key.empty()) {
    credential["device_private_key"] = std::string(device_private_key);
  }
  std::string content = core::to_json_text(credential) + std::string(line_break());
  WipeOnExit wipe(content);

  const fs::path target = credential_path(state_dir);
  TemporaryStateFile temporary(state_dir, ".credential-");
  temporary.write_and_sync(content);
  set_owner_only(temporary.path());
  // Replaces any earlier credential in one step; if the rename throws, the old file stays and the
  // temporary is removed by its destructor.
  temporary.rename_to(target);
  set_owner_only(target);
  sync_directory(state_dir);
  return target;
}

}  // namespace tessovar::agent
