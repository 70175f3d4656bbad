/*
 * Implements the broker wire rules shared by both platforms on top of framed JSON connections. A
 * client builds a validated request with broker_request_message, sends it through exchange_on, and
 * turns the reply into a result or a raised error with result_from_broker_response. On the server,
 * serve_connection runs serve_request. That call receives one message, answers a macOS ping,
 * validates the request and wraps it as an agent protocol message with a fresh random id for the
 * handler. It then sends one success or failure reply. Any exception on that path becomes a single
 * failure reply carrying the error kind and a cut message, and every error text names the platform
 * through with_platform.
 */
#include "tessovar/broker/broker_protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tessovar/core/errors.h"
#include "tessovar/core/protocol.h"
#include "tessovar/core/text.h"

namespace tessovar::broker {

using core::InvalidArgument;
using core::Json;
using core::OsError;
using core::PermissionDenied;

namespace {

// Example: for kWindows and "request must be an object", this gives "Windows privileged broker
// request must be an object".
std::string with_platform(BrokerPlatform platform, std::string_view rest) {
  std::string text(platform_word(platform));
  text += " privileged broker ";
  text += rest;
  return text;
}

// Puts a word before the platform, as in "unsupported macOS privileged broker protocol".
std::string with_platform_prefix(std::string_view first, BrokerPlatform platform,
                                 std::string_view rest) {
  std::string text(first);
  text += with_platform(platform, rest);
  return text;
}

// Returns -1 for any character that is not a hexadecimal digit, so callers can reject the pair.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string read_whole_file(const std::string& path) {
  struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  // errno is cleared so a stale value is not reported; EIO stands in when fopen or fread fails
  // without setting errno.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) core::throw_os_error(errno != 0 ? errno : EIO, path);
  std::string content;
  char buffer[4096];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, got);
    // A short read means end of file or an error; ferror tells them apart, so a read failure is
    // never returned as a truncated key.
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) core::throw_os_error(errno != 0 ? errno : EIO, path);
      break;
    }
  }
  return content;
}

// A value read as a whole number: a JSON number without fraction, or a text of decimal
// digits (optionally signed); missing, null and the empty text read as 0.
enum class ProtocolReading { kMatches, kDiffers, kUnreadable };

ProtocolReading read_protocol(const Json& message) {
  const auto found = message.find("protocol");
  // A missing or null protocol counts as a differing version, giving "unsupported ... protocol"
  // rather than the "whole number" error.
  if (found == message.end() || found->is_null()) return ProtocolReading::kDiffers;
  const Json& value = *found;
  if (value.is_number_integer()) {
    // An integer may be held signed or unsigned, so each form is read in its own type; 1 matches,
    // while 2 or -1 differ.
    const bool one = value.is_number_unsigned() ? value.get<std::uint64_t>() == 1
                                                : value.get<std::int64_t>() == BROKER_PROTOCOL;
    return one ? ProtocolReading::kMatches : ProtocolReading::kDiffers;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Only finite, fraction-free doubles are readable: 1.0 matches, 2.0 differs, and 1.5 or NaN is
    // unreadable.
    if (!std::isfinite(number) || std::trunc(number) != number) return ProtocolReading::kUnreadable;
    return number == static_cast<double>(BROKER_PROTOCOL) ? ProtocolReading::kMatches
                                                          : ProtocolReading::kDiffers;
  }
  if (!value.is_string()) return ProtocolReading::kUnreadable;
  const std::string text = core::trim(value.get<std::string>());
  // Text that is empty or only white space reads as a differing version, not an unreadable one.
  if (text.empty()) return ProtocolReading::kDiffers;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return ProtocolReading::kUnreadable;
  }
  // Leading zeros are dropped before comparing: "+001" matches, "-1" differs because of its sign,
  // and "000" leaves nothing significant and differs.
  const std::size_t first_nonzero = digits.find_first_not_of('0');
  const std::string_view significant =
      first_nonzero == std::string_view::npos ? std::string_view{} : digits.substr(first_nonzero);
  return !negative && significant == "1" ? ProtocolReading::kMatches : ProtocolReading::kDiffers;
}

// A member taken as text: missing and null read as empty, a text as itself, anything else in
// its JSON form.
std::string member_text(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return {};
  return core::json_text_form(*found);
}

// Compared after trimming, so " exec " is accepted but "Exec" is not.
bool is_allowed_method(std::string_view method) {
  return std::find(ALLOWED_METHODS.begin(), ALLOWED_METHODS.end(), method) != ALLOWED_METHODS.end();
}

// The text of a member for a message: missing, null or empty gives `fallback`.
std::string text_or(const Json& object, std::string_view name, std::string_view fallback) {
  // A non-object error member, such as a bare string, yields the fallback rather than being read
  // as a message.
  if (!object.is_object()) return std::string(fallback);
  std::string text = member_text(object, name);
  if (text.empty()) return std::string(fallback);
  return text;
}

std::string cut_message(std::string_view text) {
  return core::cut_code_points(text, MAX_BROKER_ERROR_CHARS);
}

// Error texts may carry bytes that are not UTF-8 (a path, say); they cross as replaced text.
Json failure_reply(std::string_view kind, std::string_view message) {
  Json error = Json::object();
  error["type"] = core::decode_utf8_replace(kind);
  error["message"] = cut_message(core::decode_utf8_replace(message));
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

bool is_ping(const Json& message) {
  const auto kind = message.find("kind");
  return kind != message.end() && kind->is_string() && kind->get<std::string>() == "ping" &&
         read_protocol(message) == ProtocolReading::kMatches;
}

// Steps of one exchange that may raise; serve_connection turns a failure into a reply.
void serve_request(LocalConnection& connection, const BrokerRequestHandler& handler,
                   BrokerPlatform platform) {
  const Json message = connection.receive();
  if (!message.is_object())
    throw InvalidArgument(with_platform(platform, "request must be an object"));
  // Only the macOS broker answers a ping, and it does so before validation, so a ping needs no
  // method or privilege.
  if (platform == BrokerPlatform::kMacOS && is_ping(message)) {
    connection.send(Json{{"ok", true}, {"status", "ready"}});
    return;
  }
  BrokerRequest request = validate_broker_request(message, platform);
  // The handler sees an agent protocol message with a new random id, not the broker message
  // itself.
  const Json response =
      handler(core::request_message(new_request_id(), request.method, request.params));

  // Only a literal boolean true in "ok" counts as success; a missing "ok" or any other value takes
  // the failure path.
  const bool ok = response.is_object() && response.contains("ok") && response["ok"] == true;
  if (ok) {
    Json result = Json::object();
    // A missing or non-object result is sent as an empty map, so the client always receives a map.
    if (const auto found = response.find("result"); found != response.end() && found->is_object()) {
      result = *found;
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["result"] = std::move(result);
    connection.send(reply);
    return;
  }
  // The handler's own error type is not passed on; the reply always carries the OsError kind, with
  // the handler's message or a generic one.
  Json error = response.is_object() && response.contains("error") ? response["error"] : Json();
  connection.send(
      failure_reply(OsError::KIND, text_or(error, "message", "privileged request failed")));
}

}  // namespace

std::string_view platform_word(BrokerPlatform platform) noexcept {
  return platform == BrokerPlatform::kWindows ? "Windows" : "macOS";
}

std::string load_broker_authkey(const std::string& path, BrokerPlatform platform) {
  const std::string content = read_whole_file(path);
  // Bytes of 0x80 and above are rejected before trimming, so a non-ASCII key file fails with its
  // own message.
  if (!std::all_of(content.begin(), content.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    throw InvalidArgument(with_platform(platform, "auth key file is not ASCII text"));
  }
  const std::string text = core::trim(content);
  // The length is checked after trimming, so surrounding white space does not count toward the
  // 32-digit minimum.
  if (text.size() < MIN_BROKER_AUTHKEY_HEX_CHARS) {
    throw InvalidArgument(with_platform(platform, "auth key is missing or too short"));
  }
  // An odd digit count cannot form whole bytes and is reported as not hexadecimal.
  if (text.size() % 2 != 0) {
    throw InvalidArgument(with_platform(platform, "auth key must be hexadecimal"));
  }
  std::string key;
  key.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      throw InvalidArgument(with_platform(platform, "auth key must be hexadecimal"));
    }
    // Each pair becomes one byte, high digit first: "aB" gives 0xAB, so 32 digits give a 16-byte
    // key.
    key.push_back(static_cast<char>((high << 4) | low));
  }
  return key;
}

BrokerRequest validate_broker_request(const Json& message, BrokerPlatform platform) {
  if (!message.is_object()) {
    throw InvalidArgument(with_platform(platform, "request must be an object"));
  }
  // Every reading either breaks or throws, so only a matching protocol reaches the method check.
  switch (read_protocol(message)) {
    case ProtocolReading::kMatches:
      break;
    case ProtocolReading::kDiffers:
      throw InvalidArgument(with_platform_prefix("unsupported ", platform, "protocol"));
    case ProtocolReading::kUnreadable:
      throw InvalidArgument(with_platform(platform, "protocol must be a whole number"));
  }
  // A non-string method is read in its JSON form, such as "42", which is never an allowed method.
  std::string method = core::trim(member_text(message, "method"));
  if (!is_allowed_method(method)) {
    throw PermissionDenied(EACCES, with_platform(platform, "method is not allowed"));
  }
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) {
    throw InvalidArgument(with_platform(platform, "params must be an object"));
  }
  // Privilege is compared trimmed and in lower case, so " Root " passes, while a missing privilege
  // reads as empty and is refused.
  if (core::to_lower(core::trim(member_text(*params, "privilege"))) != "root") {
    throw PermissionDenied(
        EACCES, with_platform(platform, "accepts only explicit privilege=root requests"));
  }
  return BrokerRequest{std::move(method), *params};
}

Json broker_request_message(const std::string& method, const Json& params,
                            BrokerPlatform platform) {
  Json message = Json::object();
  message["protocol"] = BROKER_PROTOCOL;
  message["method"] = method;
  message["params"] = params;
  // The client checks its own request with the server's rules, so a disallowed method or missing
  // privilege fails before any connection is used; the returned message carries the trimmed
  // method.
  BrokerRequest request = validate_broker_request(message, platform);
  Json validated = Json::object();
  validated["protocol"] = BROKER_PROTOCOL;
  validated["method"] = std::move(request.method);
  validated["params"] = std::move(request.params);
  return validated;
}

Json exchange_on(LocalConnection connection, const Json& message, double timeout_seconds,
                 BrokerPlatform platform) {
  // The connection is closed when it goes out of scope, on every way out.
  connection.send(message);
  Json reply;
  try {
    // The time limit covers the whole reply, so a reply that stalls halfway times out too.
    const Deadline deadline = deadline_after(timeout_seconds);
    // The readiness wait and the receive share one deadline, so a reply that stalls after its
    // first byte still fails by the same limit.
    if (!connection.socket().wait_readable(deadline)) throw core::TimedOut(ETIMEDOUT, "timed out");
    reply = connection.receive(deadline);
  } catch (const core::TimedOut&) {
    throw core::TimedOut(ETIMEDOUT, with_platform(platform, "request timed out"));
  } catch (const core::ProtocolError&) {
    // A frame too long to accept, or bytes that are not JSON.
    throw OsError(0, with_platform(platform, "returned invalid data"));
  }
  // Reached only after a reply was read, so a reply that is not a map is reported only once the
  // connection is closed.
  connection.close();
  if (!reply.is_object()) throw OsError(0, with_platform(platform, "returned invalid data"));
  return reply;
}

Json result_from_broker_response(const Json& response, BrokerPlatform platform) {
  if (!response.is_object()) throw OsError(0, with_platform(platform, "returned invalid data"));
  const auto ok = response.find("ok");
  const auto result = response.find("result");
  // Success needs both a boolean true "ok" and a map result; "ok" true with a missing result falls
  // through to the failure path.
  if (ok != response.end() && *ok == true && result != response.end() && result->is_object()) {
    return *result;
  }
  const auto error_member = response.find("error");
  const Json error =
      error_member != response.end() && error_member->is_object() ? *error_member : Json::object();
  const std::string message =
      cut_message(text_or(error, "message", with_platform(platform, "request failed")));
  // A missing type defaults to the OsError kind, so an unknown failure surfaces as OsError.
  const std::string type = text_or(error, "type", OsError::KIND);
  if (type == PermissionDenied::KIND) throw PermissionDenied(EACCES, message);
  if (type == core::WrongType::KIND || type == InvalidArgument::KIND) {
    throw InvalidArgument(message);
  }
  throw OsError(0, message);
}

// Each of the 16 bytes becomes two digits, high half first: byte 0x3C gives "3c".
std::string new_request_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw core::RuntimeError("secure random source failed");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    id.push_back(DIGITS[byte >> 4]);
    id.push_back(DIGITS[byte & 0x0F]);
  }
  return id;
}

void serve_connection(LocalConnection& connection, const BrokerRequestHandler& handler,
                      BrokerPlatform platform) noexcept {
  std::string kind;
  std::string message;
  try {
    serve_request(connection, handler, platform);
    return;
  } catch (const core::Error& e) {
    kind = e.kind();
    message = e.what();
  } catch (const std::exception& e) {
    kind = core::RuntimeError::KIND;
    message = e.what();
  } catch (...) {
    kind = core::RuntimeError::KIND;
    message = "privileged request failed";
  }
  // The failure reply is sent outside the first try block, so a send that fails here is dropped
  // rather than escaping this noexcept function.
  try {
    connection.send(failure_reply(kind, message));
  } catch (...) {
    // The client has gone, or the reply cannot be sent: nothing more to do.
  }
}

}  // namespace tessovar::broker
