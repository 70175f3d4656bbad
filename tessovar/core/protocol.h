#pragma once

// The messages that the agent and the administration server exchange, one JSON object per
// frame: hello, heartbeat, request and response. Constructors build and normalise them,
// validate_message rebuilds a received value from the fields its type names, and
// encode_message/decode_message turn messages into compact UTF-8 JSON text and back.
//
// Fields are given as JSON values so that received and locally built messages pass the same
// rules: a text is a JSON string, null stands for an absent value. Every fault of a message
// raises ProtocolError; a bad intent raises InvalidArgument (see interaction.h). All
// functions are pure and may be called from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "tessovar/core/interaction.h"
#include "tessovar/core/json.h"

namespace tessovar::core {

inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr std::array<std::string_view, 4> MESSAGE_TYPES = {"hello", "request", "response",
                                                                  "heartbeat"};
// The methods that the dispatcher serves and advertises, sorted.
inline constexpr std::array<std::string_view, 5> INITIAL_CAPABILITIES = {
    "directory_list", "exec", "file_read", "file_write", "system_info"};

// Bounds of the required texts, in characters.
inline constexpr std::size_t MAX_NODE_ID_TEXT = 128;
inline constexpr std::size_t MAX_AGENT_VERSION_TEXT = 64;
inline constexpr std::size_t MAX_PLATFORM_TEXT = 64;
inline constexpr std::size_t MAX_HOSTNAME_TEXT = 255;
inline constexpr std::size_t MAX_CAPABILITY_TEXT = 100;
inline constexpr std::size_t MAX_RUNTIME_USER_TEXT = 128;
inline constexpr std::size_t MAX_REQUEST_ID_TEXT = 128;
inline constexpr std::size_t MAX_METHOD_TEXT = 100;
inline constexpr std::size_t MAX_TYPE_TEXT = 32;
// Received JSON nested deeper than this is refused as "invalid JSON message", so that no
// peer can exhaust the stack of the recursive copy and write of JSON values.
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 256;

// hello: `capabilities` is a JSON array of texts (duplicates merged, sorted); runtime_user
// null gives empty text (it is trimmed and cut to 128 characters, never refused);
// runtime_privilege null or "" gives "unknown"; privilege_modes null means "derive them":
// ["root"] for platform Windows as administrator, ["user", "root"] as root, else ["user"].
Json hello_message(const Json& node_id, const Json& agent_version, const Json& platform,
                   const Json& hostname, const Json& capabilities, const Json& runtime_user = "",
                   const Json& runtime_privilege = "unknown",
                   const Json& privilege_modes = nullptr);

Json heartbeat_message(const Json& node_id);

// request: params null gives {}; intent is anything normalize_intent accepts and is stored
// only when not empty.
Json request_message(const Json& request_id, const Json& method, const Json& params = nullptr,
                     const Json& intent = nullptr);
Json request_message(const Json& request_id, const Json& method, const Json& params,
                     const IntentInput& intent);

// response: exactly one of result and error (objects) is given; null means not given.
Json response_message(const Json& request_id, const Json& result = nullptr,
                      const Json& error = nullptr);

// Rebuilds a received value as a message of its type, dropping members the type does not
// name. In "unsupported protocol version: {value}", a string is shown in single quotes,
// another value as its compact JSON, and a missing member as "missing".
Json validate_message(const Json& value);

// Validates the message and writes it as compact JSON with UTF-8 (not \u escapes) for
// characters outside ASCII.
std::string encode_message(const Json& message);

// Parses text (or bytes, which must be strict UTF-8) as one JSON value and validates it.
// Throws ProtocolError "invalid JSON message" when the text is not UTF-8 or not JSON
// (a leading byte-order mark included). A repeated member name keeps its last value.
Json decode_message(std::string_view text);

}  // namespace tessovar::core
