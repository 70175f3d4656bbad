#pragma once

// The agent's side of its two credential exchanges with the administration server:
// enrollment (one-time code and public key in, device secret out) and key registration
// (device secret as bearer credential, public key in). Each is one POST of a JSON body to a
// fixed path on the host and port of the agent's WebSocket URL, over HTTPS unless plain HTTP
// to a loopback host is explicitly allowed. Nothing is retried and nothing is written to disk.
// Both calls block the calling thread; there is no shared state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessovar/core/json.h"

namespace tessovar::agent {

inline constexpr std::string_view ENROLLMENT_PATH = "/agent/enroll";
inline constexpr std::string_view KEY_REGISTRATION_PATH = "/agent/key";
inline constexpr std::chrono::seconds DEFAULT_HTTP_WAIT_SECONDS{20};
inline constexpr std::size_t MAX_ANSWER_BYTES = 65536;

// The http(s) URL of `path` on the server of a ws(s) URL: scheme wss -> https, ws -> http,
// the authority kept as written, path replaced, query and fragment dropped. Throws
// core::InvalidArgument "agent server URL must use ws:// or wss://" for any other scheme,
// a URL without host, or a URL that cannot be read.
std::string derive_http_url(std::string_view server_url, std::string_view path);

// Enrolls this node with a one-time code and returns the device secret, trimmed.
// `public_key` may be empty (a device without key). Throws core::InvalidArgument for a
// refused URL, core::RuntimeError for a refused enrollment or an unusable answer, and the
// HTTP client's own errors for failures after the request was sent.
std::string enroll_device(std::string_view server_url, std::string_view node_id,
                          std::string_view enrollment_code, std::string_view public_key = {},
                          bool allow_insecure_loopback = false);

// Registers `public_key` for a device that holds only a secret. Returns once the server has
// confirmed the key (device authentication version 3); throws as enroll_device otherwise.
void register_device_key(std::string_view server_url, std::string_view node_id,
                         std::string_view device_secret, std::string_view public_key,
                         bool allow_insecure_loopback = false);

// A secret handed to the agent by installation: when `path` is given, the file alone decides
// (its UTF-8 content trimmed; a missing file gives ""); otherwise the trimmed value of the
// environment variable `env_name` ("" when unset). Other read failures throw core::OsError.
std::string read_optional_secret(const std::optional<std::filesystem::path>& path,
                                 std::string_view env_name);

namespace internal {

// Knobs that tests turn; production uses the defaults.
struct DeviceAuthSettings {
  std::chrono::milliseconds wait_limit = DEFAULT_HTTP_WAIT_SECONDS;
  // PEM certificates trusted besides the default trust store (tests' own CA).
  std::string extra_ca_file;
};

// The enrollment request body, keys in wire order; non-ASCII goes out as \u escapes.
std::string enrollment_body(std::string_view node_id, std::string_view enrollment_code,
                            std::string_view platform, std::string_view hostname,
                            std::string_view public_key);

std::string enroll_device(std::string_view server_url, std::string_view node_id,
                          std::string_view enrollment_code, std::string_view public_key,
                          bool allow_insecure_loopback, const DeviceAuthSettings& settings);

void register_device_key(std::string_view server_url, std::string_view node_id,
                         std::string_view device_secret, std::string_view public_key,
                         bool allow_insecure_loopback, const DeviceAuthSettings& settings);

}  // namespace internal

}  // namespace tessovar::agent
