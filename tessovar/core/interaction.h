#pragma once

// Intent metadata: the optional, caller-declared purpose of a request (a summary, a goal, a
// reason, a class of operation, constraints and references). Requests carry it and audit
// records store it; nothing branches on it. Its texts are scrubbed of likely secrets and
// bounded. All functions here are pure and may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/core/json.h"

namespace tessovar::core {

inline constexpr std::string_view INTENT_SCHEMA = "tessovar.intent.v1";
inline constexpr std::size_t MAX_INTENT_TEXT = 1000;  // summary, goal, reason
inline constexpr std::size_t MAX_OPERATION_CLASS_TEXT = 64;
inline constexpr std::size_t MAX_CONSTRAINTS = 12;
inline constexpr std::size_t MAX_RELATED_REFS = 12;
inline constexpr std::size_t MAX_INTENT_ENTRY_TEXT = 256;  // each constraint or reference

// The marker that replaces each likely secret.
inline constexpr std::string_view REDACTED_SECRET = "<redacted-secret>";

// Intent as a caller states it in code.
struct IntentInput {
  std::optional<std::string> summary;
  std::optional<std::string> goal;
  std::optional<std::string> reason;
  std::optional<std::string> operation_class;
  std::optional<std::vector<std::string>> constraints;
  std::optional<std::vector<std::string>> related_refs;

  // The fields that are neither absent, nor empty text, nor an empty list, in field order.
  Json to_mapping() const;
};

// Normalises an intent given as a JSON object, a text, or null (absent). Returns the
// normalised intent: an object that starts with "schema", or the empty object when nothing
// was stated. Throws InvalidArgument for a malformed intent, and, with `require_purpose`,
// when neither a summary nor a goal remains.
Json normalize_intent(const Json& value = nullptr, bool require_purpose = false);
Json normalize_intent(const IntentInput& value, bool require_purpose = false);

// Drops any "schema" member of `value` (an object, or null for nothing) and normalises the
// rest without requiring a purpose.
Json intent_for_agent(const Json& value = nullptr);

// Turns a value into text (null gives empty text, a string itself, anything else its compact
// JSON), trims it and replaces each likely secret (a bearer token, or a key word such as
// password or api_key followed by ":" or "=" and a value) with "<redacted-secret>". With a
// limit, a longer result is cut to exactly `limit` characters, the last being "…".
std::string redact_text(const Json& value, std::optional<std::size_t> limit = std::nullopt);

}  // namespace tessovar::core
