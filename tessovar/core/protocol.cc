/*
 * Builds, normalises and checks the four kinds of protocol message. The constructors take loose
 * JSON fields and return a fresh message object with trimmed, length-bounded texts, raising
 * ProtocolError for any fault. validate_message takes from a received object only the members its
 * type names and passes them through the same constructors, so received and locally built messages
 * meet the same rules and unnamed members are dropped. decode_message checks the raw text's
 * nesting depth before parsing and then validates, and encode_message validates before writing.
 * Apart from one immutable null value, no state is shared between calls.
 */
#include "tessovar/core/protocol.h"

#include <algorithm>
#include <set>

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

namespace {

// One static null lets member() return a reference for a missing name without referring to a
// temporary.
const Json& null_json() {
  static const Json value;
  return value;
}

// The member `name` of an object, or null when it is missing.
const Json& member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? null_json() : *it;
}

bool has_member(const Json& object, std::string_view name) {
  return object.find(name) != object.end();
}

// Only a zero-length JSON string counts, so "  " is not empty here; hello_message later trims it
// to "" and refuses it as a privilege.
bool is_empty_text(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().empty();
}

// A stable text form: null is empty text, a string itself, anything else its compact JSON.
std::string text_form(const Json& value) {
  if (value.is_null()) return {};
  return json_text_form(value);
}

// A JSON string that is not blank and, trimmed, at most `bound` characters long.
std::string required_text(const Json& value, std::string_view name, std::size_t bound) {
  // Numbers, booleans and null are refused rather than converted. Length is counted in code points
  // after trimming, so "  abc  " with bound 3 passes and returns "abc".
  if (!value.is_string()) throw ProtocolError(std::string(name) + " must be a non-empty string");
  std::string text = trim(value.get_ref<const std::string&>());
  if (text.empty()) throw ProtocolError(std::string(name) + " must be a non-empty string");
  if (code_point_length(text) > bound) throw ProtocolError(std::string(name) + " is too long");
  return text;
}

// The only accepted runtime_privilege values; hello_message falls back to "unknown" when none is
// given.
constexpr std::array<std::string_view, 4> RUNTIME_PRIVILEGES = {"root", "administrator", "user",
                                                                "unknown"};
constexpr std::string_view PRIVILEGE_MODES_MESSAGE = "privilege_modes must contain only user/root";

// With no list given, modes follow the platform and privilege: "Windows" as administrator gives
// ["root"], root on any platform gives ["user", "root"], and anything else, administrator off
// Windows included, gives ["user"].
Json privilege_modes_for(const Json& given, const std::string& platform_lower,
                         const std::string& runtime_privilege) {
  if (given.is_null()) {
    if (platform_lower == "windows" && runtime_privilege == "administrator") {
      return Json::array({"root"});
    }
    if (runtime_privilege == "root") return Json::array({"user", "root"});
    return Json::array({"user"});
  }
  if (!given.is_array()) throw ProtocolError(std::string(PRIVILEGE_MODES_MESSAGE));
  // The set merges duplicates and sorts, so ["Root", " user", "root", null, ""] yields ["root",
  // "user"]. A non-string entry such as 5 becomes "5" and is refused below. A list holding only
  // null or blank entries ends up empty and is refused.
  std::set<std::string> modes;
  for (const Json& entry : given) {
    if (entry.is_null()) continue;
    std::string mode = to_lower(trim(text_form(entry)));
    if (mode.empty()) continue;
    modes.insert(std::move(mode));
  }
  if (modes.empty()) throw ProtocolError(std::string(PRIVILEGE_MODES_MESSAGE));
  for (const auto& mode : modes) {
    if (mode != "user" && mode != "root") throw ProtocolError(std::string(PRIVILEGE_MODES_MESSAGE));
  }
  return Json(modes);
}

// Null gives an empty object; any other non-object is refused with the caller's message.
Json copy_object(const Json& value, std::string_view message) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) throw ProtocolError(std::string(message));
  return value;
}

// Renders a received protocol value for the version error.
std::string render_protocol_value(const Json& object) {
  const auto it = object.find("protocol");
  if (it == object.end()) return "missing";
  if (it->is_string()) return "'" + it->get<std::string>() + "'";
  // A non-string is shown as compact JSON, so protocol 2 gives "unsupported protocol version: 2".
  return to_json_text(*it);
}

// Nesting depth of the arrays and objects in JSON text, stopping early once it exceeds
// `limit`. Brackets inside strings do not count; the text need not be valid JSON.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  // Tracks string state, including backslash escapes, so the "[" in "a\"[" is not counted. For
  // example, {"a":[1]} gives 2. A stray closer at depth 0 is ignored, so malformed text still gets
  // a depth and is left for the parser to refuse.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        // Returns as soon as the limit is passed, so the rest of a very deep text is never
        // scanned.
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

Json hello_message(const Json& node_id, const Json& agent_version, const Json& platform,
                   const Json& hostname, const Json& capabilities, const Json& runtime_user,
                   const Json& runtime_privilege, const Json& privilege_modes) {
  // A non-array gives an empty set and is refused below. Each entry must be a non-blank string of
  // at most 100 characters; entries are trimmed and duplicates merged.
  std::set<std::string> capability_set;
  if (capabilities.is_array()) {
    for (const Json& entry : capabilities) {
      capability_set.insert(required_text(entry, "capability", MAX_CAPABILITY_TEXT));
    }
  }
  if (capability_set.empty()) throw ProtocolError("at least one capability is required");

  std::string privilege = "unknown";
  // A non-string such as true becomes "true" and is refused by the lookup below.
  if (!runtime_privilege.is_null() && !is_empty_text(runtime_privilege)) {
    privilege = to_lower(trim(text_form(runtime_privilege)));
  }
  if (std::find(RUNTIME_PRIVILEGES.begin(), RUNTIME_PRIVILEGES.end(), privilege) ==
      RUNTIME_PRIVILEGES.end()) {
    throw ProtocolError("runtime_privilege must be root, administrator, user, or unknown");
  }

  // The platform is lowered here only to derive the modes. Its own check comes later, so
  // capability, privilege and mode faults are reported before a bad node_id or platform.
  Json modes = privilege_modes_for(privilege_modes, to_lower(trim(text_form(platform))), privilege);

  Json message = Json::object();
  message["protocol"] = PROTOCOL_VERSION;
  message["type"] = "hello";
  message["node_id"] = required_text(node_id, "node_id", MAX_NODE_ID_TEXT);
  message["agent_version"] = required_text(agent_version, "agent_version", MAX_AGENT_VERSION_TEXT);
  message["platform"] = required_text(platform, "platform", MAX_PLATFORM_TEXT);
  message["hostname"] = required_text(hostname, "hostname", MAX_HOSTNAME_TEXT);
  message["capabilities"] = Json(capability_set);
  // Never refused: null becomes "", a non-string its compact JSON, and the result is cut to 128
  // code points.
  message["runtime_user"] = cut_code_points(trim(text_form(runtime_user)), MAX_RUNTIME_USER_TEXT);
  message["runtime_privilege"] = privilege;
  message["privilege_modes"] = std::move(modes);
  return message;
}

Json heartbeat_message(const Json& node_id) {
  Json message = Json::object();
  message["protocol"] = PROTOCOL_VERSION;
  message["type"] = "heartbeat";
  message["node_id"] = required_text(node_id, "node_id", MAX_NODE_ID_TEXT);
  return message;
}

Json request_message(const Json& request_id, const Json& method, const Json& params,
                     const Json& intent) {
  Json message = Json::object();
  message["protocol"] = PROTOCOL_VERSION;
  message["type"] = "request";
  message["request_id"] = required_text(request_id, "request_id", MAX_REQUEST_ID_TEXT);
  message["method"] = required_text(method, "method", MAX_METHOD_TEXT);
  message["params"] = copy_object(params, "request.params must be an object");
  // normalize_intent may throw InvalidArgument. An intent that normalises to an empty value is
  // left out of the message entirely.
  Json normalized = normalize_intent(intent);
  if (!normalized.empty()) message["intent"] = std::move(normalized);
  return message;
}

Json request_message(const Json& request_id, const Json& method, const Json& params,
                     const IntentInput& intent) {
  // Converts the structured intent to its mapping and then follows the JSON path.
  return request_message(request_id, method, params, intent.to_mapping());
}

Json response_message(const Json& request_id, const Json& result, const Json& error) {
  // Refuses both null or both given; a null result or error counts as not given.
  if (result.is_null() == error.is_null()) {
    throw ProtocolError("response requires exactly one of result or error");
  }
  Json message = Json::object();
  message["protocol"] = PROTOCOL_VERSION;
  message["type"] = "response";
  message["request_id"] = required_text(request_id, "request_id", MAX_REQUEST_ID_TEXT);
  if (!result.is_null()) {
    message["ok"] = true;
    message["result"] = copy_object(result, "successful response.result must be an object");
  } else {
    message["ok"] = false;
    message["error"] = copy_object(error, "failed response.error must be an object");
  }
  return message;
}

Json validate_message(const Json& value) {
  if (!value.is_object()) throw ProtocolError("message must be an object");

  const Json& protocol = member(value, "protocol");
  // A string "1" is refused; only a JSON number equal to PROTOCOL_VERSION passes.
  if (!protocol.is_number() || protocol != PROTOCOL_VERSION) {
    throw ProtocolError("unsupported protocol version: " + render_protocol_value(value));
  }

  // The type is trimmed before lookup, so " hello " is accepted; the rebuilt message carries the
  // constructor's own type text.
  const std::string type = required_text(member(value, "type"), "type", MAX_TYPE_TEXT);
  if (std::find(MESSAGE_TYPES.begin(), MESSAGE_TYPES.end(), type) == MESSAGE_TYPES.end()) {
    throw ProtocolError("unsupported message type: " + type);
  }

  if (type == "hello") {
    const Json& capabilities = member(value, "capabilities");
    // Checked here so that an empty or missing list reports this message instead of the
    // constructor's "at least one capability".
    if (!capabilities.is_array() || capabilities.empty()) {
      throw ProtocolError("hello.capabilities must be a non-empty array");
    }
    const Json& node_id = member(value, "node_id");
    const Json& agent_version = member(value, "agent_version");
    const Json& platform = member(value, "platform");
    const Json& hostname = member(value, "hostname");
    // Checked before hello_message runs, so a bad required text is reported ahead of
    // capability-entry and privilege faults.
    required_text(node_id, "node_id", MAX_NODE_ID_TEXT);
    required_text(agent_version, "agent_version", MAX_AGENT_VERSION_TEXT);
    required_text(platform, "platform", MAX_PLATFORM_TEXT);
    required_text(hostname, "hostname", MAX_HOSTNAME_TEXT);
    const Json& runtime_user = member(value, "runtime_user");
    const Json& runtime_privilege = member(value, "runtime_privilege");
    const Json& privilege_modes = member(value, "privilege_modes");
    // Unlike the constructor, this path treats a non-array privilege_modes, such as a string, as
    // absent and derives the modes instead of refusing them.
    return hello_message(node_id, agent_version, platform, hostname, capabilities,
                         runtime_user.is_null() ? Json("") : runtime_user,
                         runtime_privilege.is_null() || is_empty_text(runtime_privilege)
                             ? Json("unknown")
                             : runtime_privilege,
                         privilege_modes.is_array() ? privilege_modes : null_json());
  }

  // Only node_id is kept from a heartbeat.
  if (type == "heartbeat") return heartbeat_message(member(value, "node_id"));

  if (type == "request") {
    const Json& params = member(value, "params");
    // A missing params becomes {}, but an explicit null is present and not an object, so it is
    // refused here even though request_message itself accepts null.
    if (has_member(value, "params") && !params.is_object()) {
      throw ProtocolError("request.params must be an object");
    }
    const Json& intent = member(value, "intent");
    // Null, an object or a string may pass; any other kind is refused before normalisation.
    if (!intent.is_null() && !intent.is_object() && !intent.is_string()) {
      throw ProtocolError("request.intent must be an object or short string");
    }
    const Json& request_id = member(value, "request_id");
    const Json& method = member(value, "method");
    required_text(request_id, "request_id", MAX_REQUEST_ID_TEXT);
    required_text(method, "method", MAX_METHOD_TEXT);
    return request_message(request_id, method, params, intent);
  }

  // response
  const Json& request_id = member(value, "request_id");
  required_text(request_id, "request_id", MAX_REQUEST_ID_TEXT);
  const Json& ok = member(value, "ok");
  if (!ok.is_boolean()) throw ProtocolError("response.ok must be boolean");
  // Which member is required depends on ok, and the other is dropped:
  // {"ok":true,"result":{},"error":{}} keeps only result.
  if (ok.get<bool>()) {
    const Json& result = member(value, "result");
    if (!result.is_object()) throw ProtocolError("successful response.result must be an object");
    return response_message(request_id, result, null_json());
  }
  const Json& error = member(value, "error");
  if (!error.is_object()) throw ProtocolError("failed response.error must be an object");
  return response_message(request_id, null_json(), error);
}

std::string encode_message(const Json& message) {
  // Validation comes first, so only a message that passes every rule is written. Non-ASCII
  // characters stay raw UTF-8.
  return to_json_text(validate_message(message), JsonAscii::kUtf8);
}

Json decode_message(std::string_view text) {
  // The depth is checked on the raw text so that an over-deep value is refused before any JSON
  // value is built. For example, 257 nested brackets exceed 256.
  if (nesting_depth(text, MAX_MESSAGE_DEPTH) > MAX_MESSAGE_DEPTH) {
    throw ProtocolError("invalid JSON message");
  }
  std::optional<Json> value = try_parse_json(text);
  if (!value) throw ProtocolError("invalid JSON message");
  return validate_message(*value);
}

}  // namespace tessovar::core
