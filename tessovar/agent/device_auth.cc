/*
 * Carries out the agent's two credential exchanges with its server, enrollment and device key
 * registration. Each one reads the agent's ws or wss URL into an HTTP target on the same authority
 * with derive_target, applies the HTTPS rule in checked_target, POSTs a JSON body through
 * post_http in post_json, and then checks the answer with member_text and read_auth_version. The
 * public overloads only pass default settings to the internal ones. read_optional_secret stands
 * apart: it reads a secret from a file or from an environment variable.
 */
#include "tessovar/agent/device_auth.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tessovar/agent/https_post.h"
#include "tessovar/agent/loopback.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/platform_info.h"
#include "tessovar/core/text.h"

namespace tessovar::agent {

namespace urls = boost::urls;
using core::Json;

namespace {

// The fixed texts of one exchange.
struct ExchangeTexts {
  // Texts of one exchange; post_json appends the HTTP status to `rejected` and the client's reason
  // to `failed`.
  std::string_view https_required;
  std::string_view rejected;  // followed by the status
  std::string_view failed;    // followed by the client's reason
};

constexpr ExchangeTexts ENROLLMENT{
    "agent enrollment requires HTTPS; insecure HTTP is allowed only for explicit loopback "
    "development",
    "agent enrollment rejected with HTTP ",
    "agent enrollment connection failed: ",
};

constexpr ExchangeTexts KEY_REGISTRATION{
    "device key registration requires HTTPS; insecure HTTP is allowed only for explicit loopback "
    "development",
    "device key registration rejected with HTTP ",
    "device key registration failed: ",
};

// Shared text for the three refusals in derive_target: an unreadable URL, another scheme, and a
// missing or unusable host.
constexpr std::string_view BAD_SERVER_URL = "agent server URL must use ws:// or wss://";

// The http(s) URL is what derive_http_url returns; the target goes to post_http; `loopback` lets
// checked_target apply the plain-HTTP exception.
struct DerivedTarget {
  std::string url;
  HttpTarget target;
  bool loopback = false;
};

DerivedTarget derive_target(std::string_view server_url, std::string_view path) {
  auto parsed = urls::parse_uri(server_url);
  if (!parsed) throw core::InvalidArgument(std::string(BAD_SERVER_URL));
  const urls::url_view& url = *parsed;
  bool secure;
  if (urls::grammar::ci_is_equal(url.scheme(), std::string_view("wss"))) {
    secure = true;
  } else if (urls::grammar::ci_is_equal(url.scheme(), std::string_view("ws"))) {
    secure = false;
  } else {
    throw core::InvalidArgument(std::string(BAD_SERVER_URL));
  }
  if (!url.has_authority() || url.encoded_host().empty() ||
      url.host_type() == urls::host_type::ipvfuture) {
    throw core::InvalidArgument(std::string(BAD_SERVER_URL));
  }

  DerivedTarget derived;
  // The encoded authority is copied as written, userinfo and port included.
  derived.url = std::string(secure ? "https://" : "http://") +
                std::string(url.encoded_authority()) + std::string(path);
  HttpTarget& target = derived.target;
  target.use_tls = secure;
  target.host_is_ip =
      url.host_type() == urls::host_type::ipv4 || url.host_type() == urls::host_type::ipv6;
  // An IP literal goes in address form so that expect_peer can check the certificate against an
  // address; a name is decoded.
  target.host = target.host_is_ip ? std::string(url.host_address()) : url.host_name();
  target.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                      : std::string(secure ? "443" : "80");
  // The Host header keeps host and port exactly as written, so a port left out stays out.
  target.host_header = std::string(url.encoded_host_and_port());
  target.path = std::string(path);
  derived.loopback = is_loopback_host(url.encoded_host());
  return derived;
}

// Steps shared by both exchanges before any network activity: the URL and the scheme rule.
HttpTarget checked_target(const ExchangeTexts& texts, std::string_view server_url,
                          std::string_view path, bool allow_insecure_loopback) {
  DerivedTarget derived = derive_target(server_url, path);
  if (!derived.target.use_tls && !(allow_insecure_loopback && derived.loopback)) {
    throw core::InvalidArgument(std::string(texts.https_required));
  }
  return derived.target;
}

// POSTs and returns the (capped) body of a 2xx answer; refusals and connection failures
// become the exchange's runtime errors.
std::string post_json(const ExchangeTexts& texts, const HttpTarget& target, HttpHeaders headers,
                      const std::string& body, const internal::DeviceAuthSettings& settings) {
  // Content-Type goes ahead of the caller's headers; build_request sets them in order, so a
  // caller's own Content-Type would replace it.
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  HttpClientSettings client;
  client.wait_limit = settings.wait_limit;
  // The body of a 2xx answer is cut at MAX_ANSWER_BYTES (65536) without error; a longer JSON
  // answer then fails to parse.
  client.max_answer_bytes = MAX_ANSWER_BYTES;
  client.extra_ca_file = settings.extra_ca_file;
  HttpPostOutcome outcome = post_http(target, headers, body, client);
  // Only failures before the request went out arrive here as an outcome; failures after sending
  // come out of post_http as the client's own exceptions.
  if (!outcome.sent) throw core::RuntimeError(std::string(texts.failed) + outcome.failure);
  // For example, status 403 becomes "agent enrollment rejected with HTTP 403"; the body of a
  // refusal is never read.
  if (outcome.status < 200 || outcome.status > 299) {
    throw core::RuntimeError(std::string(texts.rejected) + std::to_string(outcome.status));
  }
  return std::move(outcome.body);
}

// A member of the answer taken as text: missing or null is empty, a string is itself, any
// other value its JSON form.
std::string member_text(const Json& answer, const char* key) {
  // A non-object answer yields empty text, so the node_id comparisons that follow fail for any
  // non-empty node id.
  if (!answer.is_object()) return {};
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return {};
  return core::json_text_form(*it);
}

// device_auth_version read as an integer: absent, null, false, zero and empty values count
// as 0; a number without fraction or a text holding an integer gives its value.
// Returns nullopt for an integer too large to hold; throws InvalidArgument for anything that
// is no integer at all.
std::optional<long long> read_auth_version(const Json& answer) {
  // Traces: true gives 1, 3.0 gives 3, 3.5 throws, " 3 " gives 3, "+3" gives 3, "x" throws, and
  // "99999999999999999999" or an unsigned value above INT64_MAX gives nullopt.
  const char* bad = "device_auth_version must be an integer";
  if (!answer.is_object()) return 0;
  auto it = answer.find("device_auth_version");
  if (it == answer.end()) return 0;
  const Json& value = *it;
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (number != std::floor(number)) throw core::InvalidArgument(bad);
    // 9e18 stays below the long long limit of about 9.22e18, so the cast that follows cannot
    // overflow.
    if (std::fabs(number) > 9.0e18) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    std::string text = core::trim(value.get<std::string>());
    if (value.get<std::string>().empty()) return 0;
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
      digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      throw core::InvalidArgument(bad);
    }
    long long number = 0;
    // from_chars does not accept a leading '+', so it is skipped here; a '-' is left for
    // from_chars to read.
    const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), number);
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    return number;
  }
  // An empty object or array counts as 0; a non-empty one is no integer and throws.
  if (value.empty()) return 0;  // empty object or array
  throw core::InvalidArgument(bad);
}

}  // namespace

std::string derive_http_url(std::string_view server_url, std::string_view path) {
  return derive_target(server_url, path).url;
}

namespace internal {

std::string enrollment_body(std::string_view node_id, std::string_view enrollment_code,
                            std::string_view platform, std::string_view hostname,
                            std::string_view public_key) {
  Json body = Json::object();
  body["node_id"] = node_id;
  body["enrollment_code"] = enrollment_code;
  body["platform"] = platform;
  body["hostname"] = hostname;
  body["device_public_key"] = public_key;
  return core::to_json_text(body, core::JsonAscii::kEscape);
}

std::string enroll_device(std::string_view server_url, std::string_view node_id,
                          std::string_view enrollment_code, std::string_view public_key,
                          bool allow_insecure_loopback, const DeviceAuthSettings& settings) {
  HttpTarget target =
      checked_target(ENROLLMENT, server_url, ENROLLMENT_PATH, allow_insecure_loopback);
  // The platform and hostname sent are the local system's own facts.
  core::SystemInfo facts = core::get_system_info();
  std::string body =
      enrollment_body(node_id, enrollment_code, facts.os, facts.hostname, public_key);
  std::string answer_text = post_json(ENROLLMENT, target, {}, body, settings);

  Json answer = core::parse_json(answer_text);
  // The server must echo the node id exactly; a missing node_id reads as "" and fails for any
  // non-empty id.
  if (member_text(answer, "node_id") != node_id) {
    throw core::RuntimeError("agent enrollment response node_id mismatch");
  }
  // The secret is trimmed, so an answer holding only whitespace counts as having no secret.
  std::string secret = core::trim(member_text(answer, "device_secret"));
  if (secret.empty()) {
    throw core::RuntimeError("agent enrollment response did not contain device_secret");
  }
  return secret;
}

void register_device_key(std::string_view server_url, std::string_view node_id,
                         std::string_view device_secret, std::string_view public_key,
                         bool allow_insecure_loopback, const DeviceAuthSettings& settings) {
  HttpTarget target =
      checked_target(KEY_REGISTRATION, server_url, KEY_REGISTRATION_PATH, allow_insecure_loopback);
  Json body = Json::object();
  body["node_id"] = node_id;
  body["device_public_key"] = public_key;
  // The device secret serves as a bearer credential next to the node id header.
  HttpHeaders headers = {
      {"Authorization", "Bearer " + std::string(device_secret)},
      {"X-Tessovar-Node-ID", std::string(node_id)},
  };
  std::string answer_text = post_json(KEY_REGISTRATION, target, std::move(headers),
                                      core::to_json_text(body, core::JsonAscii::kEscape), settings);

  // Unlike enrollment, which lets parse_json's own error through, a body that is not JSON becomes
  // this exchange's RuntimeError.
  std::optional<Json> answer = core::try_parse_json(answer_text);
  if (!answer) throw core::RuntimeError("device key registration returned invalid JSON");
  const char* invalid = "device key registration returned an invalid response";
  if (member_text(*answer, "node_id") != node_id) throw core::RuntimeError(invalid);
  // Only version 3 passes; nullopt (too large) is unequal to 3, while a value of the wrong type
  // throws InvalidArgument from read_auth_version instead.
  if (read_auth_version(*answer) != 3) throw core::RuntimeError(invalid);
}

}  // namespace internal

// Default settings: a 20 second wait limit per step and no extra CA file.
std::string enroll_device(std::string_view server_url, std::string_view node_id,
                          std::string_view enrollment_code, std::string_view public_key,
                          bool allow_insecure_loopback) {
  return internal::enroll_device(server_url, node_id, enrollment_code, public_key,
                                 allow_insecure_loopback, internal::DeviceAuthSettings{});
}

void register_device_key(std::string_view server_url, std::string_view node_id,
                         std::string_view device_secret, std::string_view public_key,
                         bool allow_insecure_loopback) {
  internal::register_device_key(server_url, node_id, device_secret, public_key,
                                allow_insecure_loopback, internal::DeviceAuthSettings{});
}

std::string read_optional_secret(const std::optional<std::filesystem::path>& path,
                                 std::string_view env_name) {
  // Without a path, the environment variable alone decides, trimmed, and an unset variable gives
  // "".
  if (!path) {
    std::optional<std::string> value = core::platform().environment_variable(std::string(env_name));
    return value ? core::trim(*value) : std::string();
  }
  std::string name = path->string();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    // Only a missing file counts as no secret; any other open failure throws with the file name.
    if (errno == ENOENT) return {};
    core::throw_os_error(errno, name);
  }
  std::string content;
  char chunk[4096];
  std::size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, count);
  if (std::ferror(file.get())) core::throw_os_error(errno, name);
  // UTF-8 is checked on the raw content, before trimming.
  if (!core::is_valid_utf8(content)) {
    throw core::InvalidArgument("secret file is not valid UTF-8: '" + name + "'");
  }
  return core::trim(content);
}

}  // namespace tessovar::agent
