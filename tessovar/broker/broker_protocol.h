#pragma once

// What the Windows (loopback TCP) and macOS (Unix-domain socket) privileged brokers have in
// common: the protocol version, the key file, the methods a broker accepts, the validation of
// a broker request, the client's and the server's error translation, and the exchange on one
// connection. Messages name the platform: "Windows privileged broker ..." or
// "macOS privileged broker ...".

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tessovar/broker/local_connection.h"
#include "tessovar/core/json.h"

namespace tessovar::broker {

inline constexpr std::int64_t BROKER_PROTOCOL = 1;
inline constexpr std::array<std::string_view, 4> ALLOWED_METHODS = {"exec", "file_read",
                                                                    "file_write", "directory_list"};
inline constexpr double DEFAULT_BROKER_TIMEOUT_SECONDS = 70.0;
// Longest error message (in characters) that crosses the connection, cut on both sides.
inline constexpr std::size_t MAX_BROKER_ERROR_CHARS = 2000;
// Shortest key file text, in hexadecimal digits.
inline constexpr std::size_t MIN_BROKER_AUTHKEY_HEX_CHARS = 32;

enum class BrokerPlatform { kWindows, kMacOS };

// "Windows" or "macOS", the word that the messages of each broker carry.
std::string_view platform_word(BrokerPlatform platform) noexcept;

// Reads the shared key from a key file of hexadecimal ASCII text (surrounding white space
// ignored, at least 32 digits). Raises the operating-system error when the file cannot be
// read, and InvalidArgument for text that is not ASCII, too short or not hexadecimal pairs.
// The key never appears in a message.
std::string load_broker_authkey(const std::string& path, BrokerPlatform platform);

// A broker request that passed validation: the trimmed method and a copy of the params, whose
// privilege is left as received.
struct BrokerRequest {
  std::string method;
  core::Json params;
};

// Checks, in order: protocol (InvalidArgument), method (PermissionDenied), params
// (InvalidArgument), privilege "root" (PermissionDenied). The first failure decides.
BrokerRequest validate_broker_request(const core::Json& message, BrokerPlatform platform);

// The request message a client sends: {protocol, method, params}, validated first.
core::Json broker_request_message(const std::string& method, const core::Json& params,
                                  BrokerPlatform platform);

// Sends one message on a keyed connection and waits at most `timeout_seconds` for the whole
// reply, which must be a map. Closes the connection in every case. Raises TimedOut
// "... privileged broker request timed out", OsError "... privileged broker returned invalid
// data", and the connection's own failures unchanged.
core::Json exchange_on(LocalConnection connection, const core::Json& message,
                       double timeout_seconds, BrokerPlatform platform);

// Turns a broker reply into the result map, or raises the failure it reports:
// PermissionDenied for "PermissionError", InvalidArgument for "TypeError" and "ValueError",
// OsError for anything else.
core::Json result_from_broker_response(const core::Json& response, BrokerPlatform platform);

// The broker's own dispatcher: takes an agent protocol request message and returns the
// response message (AgentCore::handle). May raise.
using BrokerRequestHandler = std::function<core::Json(const core::Json& request_message)>;

// A fresh request id: 32 lower-case hexadecimal digits from 16 secure random bytes.
std::string new_request_id();

// Serves the one exchange of a keyed connection: receives a message without a time limit,
// answers a macOS ping, validates the request, runs it through `handler` and sends exactly
// one reply. Never raises: every failure becomes a failure reply, and a reply that cannot be
// sent is dropped.
void serve_connection(LocalConnection& connection, const BrokerRequestHandler& handler,
                      BrokerPlatform platform) noexcept;

}  // namespace tessovar::broker
