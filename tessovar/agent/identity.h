#pragma once

// The agent's state files: "node.json" holds the node identity, created once; "credential.json"
// holds the device secret and, once one exists, the device private key. Both are owner-only
// and written atomically through a temporary file in the state directory, so a reader sees
// either the old or the new complete file. No locks: a state directory belongs to one agent
// process at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessovar::agent {

inline constexpr std::string_view STATE_FILE = "node.json";
inline constexpr std::string_view CREDENTIAL_FILE = "credential.json";

// The default state directory: `TESSOVAR_STATE_DIR` (with ~ expanded) when set and not empty;
// otherwise ProgramData (or AppData\Local) plus "Tessovar" on Windows, Application Support on
// macOS, "/var/lib/tessovar" for root or the XDG state directory plus "tessovar" elsewhere.
std::filesystem::path default_state_dir();

// The node identifier stored in "node.json", trimmed; creates the directory and the file (with
// a new "node_" + 32 hexadecimal digit identifier) on first use. Throws InvalidArgument
// "node state does not contain node_id" for a file without one, and the read or JSON error
// for an unreadable file.
std::string load_or_create_node_id(std::optional<std::filesystem::path> state_dir = std::nullopt);

// "credential.json" in the state directory.
std::filesystem::path credential_path(const std::filesystem::path& state_dir);

// The stored device secret, trimmed; empty when there is no credential file. Throws
// InvalidArgument "credential node_id does not match local node identity" for another node's
// file and "credential file does not contain device_secret" for a file without a secret.
std::string load_device_secret(const std::filesystem::path& state_dir, std::string_view node_id);

// The stored private key text, trimmed; empty when there is no file or no key. Throws on a
// node identifier mismatch as load_device_secret does.
std::string load_device_private_key(const std::filesystem::path& state_dir,
                                    std::string_view node_id);

// Writes the credential file (schema 2 with the key when `device_private_key` is not empty,
// else schema 1) and returns its path. The inputs are not checked. A failed write leaves any
// previous file untouched.
std::filesystem::path save_device_secret(const std::filesystem::path& state_dir,
                                         std::string_view node_id, std::string_view device_secret,
                                         std::string_view device_private_key = {});

}  // namespace tessovar::agent
