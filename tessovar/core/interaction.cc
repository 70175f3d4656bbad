/*
 * Validates and normalises caller-declared intent and scrubs likely secrets from its texts.
 * normalize_intent turns a text, an object or an IntentInput into an object led by "schema",
 * checking the schema and field names, then sending every text field and list entry through
 * redact_text before measuring it in code points. redact_text converts a value to trimmed text and
 * runs it through the shared SecretPatterns, which compiles the ICU patterns once on first use and
 * replaces each match with REDACTED_SECRET. intent_for_agent strips a caller's schema member
 * before normalising.
 */
#include "tessovar/core/interaction.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

namespace {

// One message for both purpose checks: an empty intent under require_purpose, and a normalised
// intent left with neither summary nor goal.
constexpr std::string_view PURPOSE_REQUIRED =
    "intent.summary or intent.goal is required for this operation";
// Appended by redact_text as the last character of a cut text.
constexpr std::string_view ELLIPSIS = "\u2026";

// White space as trim() defines it (category Zs, or bidirectional class WS, B or S); ICU's
// own \s leaves out the information separators and vertical tab.
#define TESSOVAR_SPACE "\\p{Zs}\\p{Bidi_Class=WS}\\p{Bidi_Class=B}\\p{Bidi_Class=S}"

// \b is ICU's default boundary: a change between word characters (letters, marks, digits
// and connector punctuation of any script) and anything else. UREGEX_UWORD is deliberately
// not used: its UAX #29 boundaries join "db.password" and "it's" into one word, so secrets
// after a dot or an apostrophe would survive.
constexpr std::array<const char*, 2> SECRET_PATTERNS = {
    "\\bBearer[" TESSOVAR_SPACE "]+[A-Za-z0-9._~+/=-]{8,}",
    "\\b(password|passwd|secret|token|api[_-]?key)\\b[" TESSOVAR_SPACE "]*[:=][" TESSOVAR_SPACE
    "]*[^" TESSOVAR_SPACE ",;]+",
};

#undef TESSOVAR_SPACE

// Compiled once; RegexPattern is safe to share between threads (each call makes its own
// matcher).
class SecretPatterns {
 public:
  // Compiles each pattern case-insensitively. Because the only instance is a function-local
  // static, a RuntimeError here leaves it unconstructed, and the next secret_patterns() call tries
  // again.
  SecretPatterns() {
    for (std::size_t i = 0; i < SECRET_PATTERNS.size(); ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse_error{};
      patterns_[i].reset(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(SECRET_PATTERNS[i]),
                                     UREGEX_CASE_INSENSITIVE, parse_error, status));
      if (U_FAILURE(status)) {
        throw RuntimeError(std::string("secret pattern does not compile: ") + u_errorName(status));
      }
    }
  }

  // The patterns run in order, each over the previous one's output, and each match is replaced
  // whole, key word included: "see token=abc, ok" becomes "see <redacted-secret>, ok", since the
  // value stops at the comma.
  std::string scrub(const std::string& text) const {
    if (cannot_match(text)) return text;
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(text);
    const icu::UnicodeString marker = icu::UnicodeString::fromUTF8(
        icu::StringPiece(REDACTED_SECRET.data(), static_cast<int32_t>(REDACTED_SECRET.size())));
    for (const auto& pattern : patterns_) {
      UErrorCode status = U_ZERO_ERROR;
      // The matcher keeps a reference to its input, which must outlive it.
      std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(current, status));
      if (U_FAILURE(status)) throw RuntimeError("secret pattern matcher cannot be created");
      icu::UnicodeString replaced = matcher->replaceAll(marker, status);
      if (U_FAILURE(status)) throw RuntimeError("secret pattern replacement failed");
      // The matcher is destroyed before `current` is reassigned, because it still refers to
      // `current`.
      matcher.reset();
      current = std::move(replaced);
    }
    std::string out;
    current.toUTF8String(out);
    return out;
  }

 private:
  // True for ASCII text without any key word of the patterns: nothing could be replaced.
  // Any other text (non-ASCII letters such as U+212A KELVIN SIGN fold to ASCII ones) goes
  // through the patterns.
  static bool cannot_match(std::string_view text) {
    // Only ASCII letters are lowered; any byte of 0x80 or above ends the check at once.
    std::string lower(text);
    for (char& c : lower) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "passw" covers both password and passwd; "api" covers api_key, api-key and apikey.
    for (const std::string_view word : {"bearer", "passw", "secret", "token", "api"}) {
      if (lower.find(word) != std::string::npos) return false;
    }
    return true;
  }

  std::array<std::unique_ptr<icu::RegexPattern>, SECRET_PATTERNS.size()> patterns_;
};

// Built on first call; C++ makes this initialisation thread-safe, and later calls share the
// instance.
const SecretPatterns& secret_patterns() {
  static const SecretPatterns instance;
  return instance;
}

// The stable text form of a value: null is empty text, a string itself, anything else its
// compact JSON.
std::string text_form(const Json& value) {
  // Null yields empty text, so redact_text(nullptr) returns "".
  if (value.is_null()) return {};
  return json_text_form(value);
}

bool is_empty_text(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().empty();
}

// Returns a pointer into `object`, or nullptr when the member is absent, so callers can test
// presence without copying.
const Json* find_member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The accepted member names besides "schema"; any other name makes normalize_intent throw.
constexpr std::array<std::string_view, 6> INTENT_FIELDS = {
    "summary", "goal", "reason", "operation_class", "constraints", "related_refs"};

struct TextField {
  std::string_view name;
  std::size_t bound;
};

// Each bound is counted in code points of the text after trimming and scrubbing.
constexpr std::array<TextField, 4> TEXT_FIELDS = {{
    {"summary", MAX_INTENT_TEXT},
    {"goal", MAX_INTENT_TEXT},
    {"reason", MAX_INTENT_TEXT},
    {"operation_class", MAX_OPERATION_CLASS_TEXT},
}};

// constraints and related_refs: a list of bounded, scrubbed texts.
void normalize_list(const Json& fields, std::string_view name, std::size_t max_entries,
                    bool text_allowed, std::string_view type_message, Json& result) {
  // Absent, null, "" and [] all mean nothing was stated, and no member is added.
  const Json* value = find_member(fields, name);
  if (value == nullptr || value->is_null() || is_empty_text(*value) ||
      (value->is_array() && value->empty())) {
    return;
  }
  Json entries;
  // For constraints, a bare string becomes a one-entry list; related_refs refuses it with its type
  // message.
  if (value->is_string() && text_allowed) {
    entries = Json::array({*value});
  } else if (value->is_array()) {
    entries = *value;
  } else {
    throw InvalidArgument(std::string(type_message));
  }
  const std::string field = "intent." + std::string(name);
  // The count is taken before blank entries are dropped.
  if (entries.size() > max_entries) {
    throw InvalidArgument(field + " accepts at most " + std::to_string(max_entries) + " entries");
  }
  Json kept = Json::array();
  for (const Json& entry : entries) {
    // A blank entry is skipped. Non-string entries are measured by their compact JSON, so 5
    // becomes "5".
    if (is_blank(text_form(entry))) continue;
    // An entry over MAX_INTENT_ENTRY_TEXT throws rather than being cut.
    std::string text = redact_text(entry);
    if (code_point_length(text) > MAX_INTENT_ENTRY_TEXT) {
      throw InvalidArgument(field + " exceeds " + std::to_string(MAX_INTENT_ENTRY_TEXT) +
                            " characters");
    }
    kept.push_back(std::move(text));
  }
  // Written only after every entry passed. It is an empty array when every entry was blank.
  result[std::string(name)] = std::move(kept);
}

// Only a non-empty string counts; the texts stored by normalize_intent are strings.
bool has_text(const Json& result, std::string_view name) {
  const Json* value = find_member(result, name);
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

}  // namespace

// Empty strings and empty lists are left out; whitespace-only texts stay and are trimmed later by
// redact_text.
Json IntentInput::to_mapping() const {
  Json mapping = Json::object();
  const auto add_text = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value && !value->empty()) mapping[std::string(name)] = *value;
  };
  const auto add_list = [&](std::string_view name,
                            const std::optional<std::vector<std::string>>& value) {
    if (value && !value->empty()) mapping[std::string(name)] = *value;
  };
  add_text("summary", summary);
  add_text("goal", goal);
  add_text("reason", reason);
  add_text("operation_class", operation_class);
  add_list("constraints", constraints);
  add_list("related_refs", related_refs);
  return mapping;
}

Json normalize_intent(const IntentInput& value, bool require_purpose) {
  return normalize_intent(value.to_mapping(), require_purpose);
}

Json normalize_intent(const Json& value, bool require_purpose) {
  // Null, "" and {} mean no intent.
  if (value.is_null() || is_empty_text(value) || (value.is_object() && value.empty())) {
    if (require_purpose) throw InvalidArgument(std::string(PURPOSE_REQUIRED));
    return Json::object();
  }
  Json text_intent;
  const Json* fields = &value;
  // A bare string is read as {"summary": value}. `text_intent` lives in this scope, so `fields`
  // stays valid to the end.
  if (value.is_string()) {
    text_intent = Json::object({{"summary", value}});
    fields = &text_intent;
  } else if (!value.is_object()) {
    throw InvalidArgument("intent must be an object or short string");
  }

  // Null, "" and INTENT_SCHEMA are accepted; the result always states INTENT_SCHEMA.
  if (const Json* schema = find_member(*fields, "schema")) {
    const bool accepted =
        schema->is_null() ||
        (schema->is_string() && (schema->get_ref<const std::string&>().empty() ||
                                 schema->get_ref<const std::string&>() == INTENT_SCHEMA));
    if (!accepted) throw InvalidArgument("unsupported intent schema");
  }

  std::vector<std::string> unknown;
  for (const auto& [name, member] : fields->items()) {
    if (name == "schema") continue;
    if (std::find(INTENT_FIELDS.begin(), INTENT_FIELDS.end(), name) == INTENT_FIELDS.end()) {
      unknown.push_back(name);
    }
  }
  if (!unknown.empty()) {
    // Sorting makes the message independent of member order: {"zeta":1,"alpha":2} gives
    // "unsupported intent fields: alpha, zeta".
    std::sort(unknown.begin(), unknown.end());
    std::string names;
    for (const auto& name : unknown) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    throw InvalidArgument("unsupported intent fields: " + names);
  }

  Json result = Json::object();
  result["schema"] = INTENT_SCHEMA;
  // Non-string values are stored as their compact JSON text, so goal 42 becomes "42".
  for (const auto& field : TEXT_FIELDS) {
    const Json* member = find_member(*fields, field.name);
    if (member == nullptr || member->is_null() || is_empty_text(*member)) continue;
    std::string text = redact_text(*member);
    if (code_point_length(text) > field.bound) {
      throw InvalidArgument("intent." + std::string(field.name) + " exceeds " +
                            std::to_string(field.bound) + " characters");
    }
    result[std::string(field.name)] = std::move(text);
  }
  normalize_list(*fields, "constraints", MAX_CONSTRAINTS, /*text_allowed=*/true,
                 "intent.constraints must be a string or array", result);
  normalize_list(*fields, "related_refs", MAX_RELATED_REFS, /*text_allowed=*/false,
                 "intent.related_refs must be an array", result);

  // Checked after redaction, so a summary that trims to "" does not count.
  if (require_purpose && !has_text(result, "summary") && !has_text(result, "goal")) {
    throw InvalidArgument(std::string(PURPOSE_REQUIRED));
  }
  // Only "schema" was added, so nothing was stated.
  if (result.size() == 1) return Json::object();
  return result;
}

Json intent_for_agent(const Json& value) {
  // Non-object values have no "schema" member to drop and go straight through.
  if (!value.is_object()) return normalize_intent(value);
  Json rest = Json::object();
  for (const auto& [name, member] : value.items()) {
    if (name != "schema") rest[name] = member;
  }
  return normalize_intent(rest);
}

std::string redact_text(const Json& value, std::optional<std::size_t> limit) {
  // Trimmed before scrubbing; empty text skips the regex work.
  std::string text = trim(text_form(value));
  if (!text.empty()) text = secret_patterns().scrub(text);
  // With limit 5, "abcdefg" (7 code points) is cut to "abcd" and given the ellipsis, 5 in all.
  if (limit && code_point_length(text) > *limit) {
    if (*limit == 0) return std::string(ELLIPSIS);
    text = cut_code_points(text, *limit - 1);
    text += ELLIPSIS;
  }
  return text;
}

}  // namespace tessovar::core
