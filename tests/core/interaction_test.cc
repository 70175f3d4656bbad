/*
 * Tests the intent normaliser and the secret scrubber it relies on. normalize_intent turns absent,
 * textual or object input into a JSON object with a fixed member order and the schema tag, or
 * throws InvalidArgument with an exact message. intent_for_agent and IntentInput::to_mapping feed
 * the same path. redact_text replaces bearer tokens and key-value secrets with a marker and cuts
 * the result to a character limit. Results are compared as to_json_text output, so member order
 * and spacing are checked too.
 */
#include "tessovar/core/interaction.h"

#include <gtest/gtest.h>

#include <string>

#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

// Builds inputs of an exact length; for example, repeat("a", 1001) is one character past the
// summary bound, and a count of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// The counts 12 and 13 used below sit on either side of the limit on list entries.
Json list_of(std::size_t count, const Json& entry) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(entry);
  return list;
}

// Serialises the result so each expectation compares one exact string.
std::string normalized_text(const Json& value, bool require_purpose = false) {
  return to_json_text(normalize_intent(value, require_purpose));
}

// As the cases expect, the schema tag is written only when some member survives, so schema-only
// input gives "{}". A bare string is trimmed into summary. Members come out in one fixed order
// whatever the input order. An empty goal is dropped, but a white-space summary is kept as an
// empty string, so emptiness is judged before trimming.
TEST(NormalizeIntent, BuildsOrderedScrubbedIntents) {
  struct Case {
    const char* name;
    Json input;
    std::string expected;
  };
  const Case cases[] = {
      {"absent", nullptr, "{}"},
      {"empty text", "", "{}"},
      {"empty object", Json::object(), "{}"},
      {"schema only", {{"schema", "tessovar.intent.v1"}}, "{}"},
      {"blank or absent members only",
       {{"summary", nullptr}, {"goal", ""}, {"related_refs", Json::array()}},
       "{}"},
      {"text becomes summary", "  deploy the fix  ",
       R"({"schema":"tessovar.intent.v1","summary":"deploy the fix"})"},
      {"fixed member order",
       {{"related_refs", {"TICKET-1"}}, {"goal", "g"}, {"schema", ""}, {"summary", "s"}},
       R"({"schema":"tessovar.intent.v1","summary":"s","goal":"g","related_refs":["TICKET-1"]})"},
      {"all members",
       {{"summary", "s"},
        {"goal", "g"},
        {"reason", "r"},
        {"operation_class", "read"},
        {"constraints", {"c"}},
        {"related_refs", {"x"}},
        {"schema", nullptr}},
       R"({"schema":"tessovar.intent.v1","summary":"s","goal":"g","reason":"r",)"
       R"("operation_class":"read","constraints":["c"],"related_refs":["x"]})"},
      {"white-space summary is kept empty",
       {{"summary", " \u3000 "}},
       R"({"schema":"tessovar.intent.v1","summary":""})"},
      {"non-text summary uses its JSON text",
       {{"summary", 5}},
       R"({"schema":"tessovar.intent.v1","summary":"5"})"},
      {"texts are scrubbed",
       {{"reason", "rotate, old password=hunter2"}},
       R"({"schema":"tessovar.intent.v1","reason":"rotate, old <redacted-secret>"})"},
      {"constraints as one text",
       {{"constraints", " no reboot "}},
       R"({"schema":"tessovar.intent.v1","constraints":["no reboot"]})"},
      {"blank constraints dropped",
       {{"constraints", {"a", nullptr, "", "  ", 5}}},
       R"({"schema":"tessovar.intent.v1","constraints":["a","5"]})"},
      {"only blank constraints give an empty list",
       {{"constraints", {" "}}},
       R"({"schema":"tessovar.intent.v1","constraints":[]})"},
      {"twelve entries with scrubbing",
       {{"related_refs", list_of(12, "token: abc")}},
       R"({"schema":"tessovar.intent.v1","related_refs":[)" + repeat("\"<redacted-secret>\",", 11) +
           "\"<redacted-secret>\"]}"},
  };
  // The case name streamed after the check labels which entry failed.
  for (const auto& c : cases) EXPECT_EQ(normalized_text(c.input), c.expected) << c.name;
}

// The schema is checked before unknown fields, since "other" with zeta reports the schema. Unknown
// fields are listed sorted, so zeta, alpha gives "alpha, zeta". Thirteen blank constraints are
// refused, so entries are counted before blanks are dropped.
TEST(NormalizeIntent, RefusesMalformedIntentsWithInvalidArgument) {
  struct Case {
    Json input;
    std::string message;
  };
  const Case cases[] = {
      {Json::array({"summary"}), "intent must be an object or short string"},
      {5, "intent must be an object or short string"},
      {true, "intent must be an object or short string"},
      {{{"schema", "tessovar.intent.v2"}, {"summary", "s"}}, "unsupported intent schema"},
      {{{"schema", 1}}, "unsupported intent schema"},
      {{{"schema", " tessovar.intent.v1"}}, "unsupported intent schema"},
      {{{"schema", "other"}, {"zeta", 1}}, "unsupported intent schema"},
      {{{"zeta", 1}, {"summary", "s"}, {"alpha", 2}}, "unsupported intent fields: alpha, zeta"},
      {{{"summary", repeat("a", 1001)}}, "intent.summary exceeds 1000 characters"},
      {{{"goal", repeat("a", 1001)}}, "intent.goal exceeds 1000 characters"},
      {{{"reason", repeat("a", 1001)}}, "intent.reason exceeds 1000 characters"},
      {{{"operation_class", repeat("a", 65)}}, "intent.operation_class exceeds 64 characters"},
      {{{"constraints", 5}}, "intent.constraints must be a string or array"},
      {{{"constraints", Json::object({{"a", 1}})}}, "intent.constraints must be a string or array"},
      {{{"constraints", list_of(13, " ")}}, "intent.constraints accepts at most 12 entries"},
      {{{"constraints", {repeat("c", 257)}}}, "intent.constraints exceeds 256 characters"},
      {{{"related_refs", "REF-1"}}, "intent.related_refs must be an array"},
      {{{"related_refs", 3}}, "intent.related_refs must be an array"},
      {{{"related_refs", list_of(13, "r")}}, "intent.related_refs accepts at most 12 entries"},
      {{{"related_refs", {repeat("r", 257)}}}, "intent.related_refs exceeds 256 characters"},
  };
  // An exception of any other type escapes the loop and fails the test.
  for (const auto& c : cases) {
    try {
      normalize_intent(c.input);
      ADD_FAILURE() << "accepted " << c.input.dump();
    } catch (const ProtocolError& e) {
      ADD_FAILURE() << "a bad intent is not a protocol error: " << e.what();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.input.dump();
    }
  }
}

TEST(NormalizeIntent, BoundsCountCharactersAfterScrubbing) {
  // Exactly at the bounds, in multi-byte characters.
  const Json at_bounds = {{"summary", repeat("\u00e9", 1000)},
                          {"operation_class", repeat("\u20ac", 64)},
                          {"constraints", {repeat("\U0001F600", 256)}}};
  // The limits count characters, not bytes: 1000 two-byte characters are 2000 bytes yet accepted.
  EXPECT_NO_THROW(normalize_intent(at_bounds));

  // 995 characters whose short secret grows into the 17-character marker: 1003.
  const std::string grows = repeat("a", 985) + " token:abc";
  ASSERT_EQ(grows.size(), 995u);
  EXPECT_THROW(
      {
        try {
          normalize_intent({{"summary", grows}});
        } catch (const InvalidArgument& e) {
          EXPECT_STREQ(e.what(), "intent.summary exceeds 1000 characters");
          // Rethrowing lets EXPECT_THROW confirm the type after the message was checked.
          throw;
        }
      },
      InvalidArgument);

  // 1010 characters whose long secret shrinks into the marker: accepted.
  const std::string shrinks = repeat("a", 979) + " password=" + repeat("x", 21);
  ASSERT_EQ(shrinks.size(), 1010u);
  const Json intent = normalize_intent({{"summary", shrinks}});
  EXPECT_EQ(intent["summary"], repeat("a", 979) + " <redacted-secret>");
}

// A white-space summary counts as absent here, and reason or constraints alone do not satisfy the
// requirement.
TEST(NormalizeIntent, RequirePurposeWantsSummaryOrGoal) {
  const Json refused[] = {nullptr,
                          "",
                          Json::object(),
                          {{"schema", "tessovar.intent.v1"}},
                          {{"reason", "r"}},
                          {{"summary", "  "}},
                          {{"constraints", {"c"}}}};
  for (const auto& input : refused) {
    try {
      normalize_intent(input, /*require_purpose=*/true);
      ADD_FAILURE() << "accepted " << input.dump();
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "intent.summary or intent.goal is required for this operation");
    }
  }
  EXPECT_EQ(normalized_text("why", true), R"({"schema":"tessovar.intent.v1","summary":"why"})");
  EXPECT_EQ(normalized_text({{"goal", "g"}}, true),
            R"({"schema":"tessovar.intent.v1","goal":"g"})");
  // An empty IntentInput takes the same path and is refused the same way.
  EXPECT_THROW(normalize_intent(IntentInput{}, true), InvalidArgument);
}

// to_mapping drops the empty goal and the empty constraints vector but keeps the " "
// operation_class as given. normalize_intent then trims it to "" and still keeps it. The output
// follows the fixed member order, not the order of assignment.
TEST(IntentInput, MappingKeepsGivenNonEmptyFieldsInOrder) {
  IntentInput input;
  input.related_refs = std::vector<std::string>{"REF-7"};
  input.goal = "";
  input.constraints = std::vector<std::string>{};
  input.summary = "restart";
  input.operation_class = " ";
  EXPECT_EQ(to_json_text(input.to_mapping()),
            R"({"summary":"restart","operation_class":" ","related_refs":["REF-7"]})");
  EXPECT_EQ(to_json_text(normalize_intent(input)),
            R"({"schema":"tessovar.intent.v1","summary":"restart","operation_class":"",)"
            R"("related_refs":["REF-7"]})");
  EXPECT_EQ(to_json_text(IntentInput{}.to_mapping()), "{}");
  EXPECT_EQ(to_json_text(normalize_intent(IntentInput{})), "{}");
}

// The schema member is removed whatever its value, even a number, but any other unknown field is
// still refused.
TEST(IntentForAgent, DropsAnySchemaBeforeNormalising) {
  EXPECT_EQ(to_json_text(intent_for_agent({{"schema", "someone.else.v9"}, {"summary", "s"}})),
            R"({"schema":"tessovar.intent.v1","summary":"s"})");
  EXPECT_EQ(to_json_text(intent_for_agent({{"schema", 7}})), "{}");
  EXPECT_EQ(to_json_text(intent_for_agent()), "{}");
  EXPECT_THROW(intent_for_agent({{"schema", "x"}, {"extra", 1}}), InvalidArgument);
}

// A key must stand as a whole word: the cases refuse longer words such as passwords or token_id,
// while dots and apostrophes end a word. A bearer token needs at least eight characters from the
// allowed set, and the replacement ends where that set ends.
TEST(RedactText, ReplacesBearerTokensAndKeyValueSecrets) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"Authorization: Bearer abcdefgh", "Authorization: <redacted-secret>"},
      {"Bearer abcdefg", "Bearer abcdefg"},  // seven token characters are not enough
      {"bearer   aB3._~+/=-xyz and more", "<redacted-secret> and more"},
      {"BEARER abcdefgh!rest", "<redacted-secret>!rest"},  // the run stops at '!'
      {"xBearer abcdefgh", "xBearer abcdefgh"},            // no word boundary before Bearer
      {"Bearer\u3000abcdefgh", "<redacted-secret>"},       // Unicode white space
      {"Bearer\x1f"
       "abcdefgh",
       "<redacted-secret>"},  // a segment separator is white space
      {"password=hunter2", "<redacted-secret>"},
      {"PassWord : hunter2, next", "<redacted-secret>, next"},
      {"passwd:x;y", "<redacted-secret>;y"},
      {"secret =\u3000s3cr\u00e9t tail", "<redacted-secret> tail"},
      {"token:abc123", "<redacted-secret>"},
      {"api_key=1 apikey=2 api-key=3 API_KEY=4",
       "<redacted-secret> <redacted-secret> <redacted-secret> <redacted-secret>"},
      {"password=a token=b", "<redacted-secret> <redacted-secret>"},
      {"passwords=x mytoken=y token_id=z", "passwords=x mytoken=y token_id=z"},
      {"password = ", "password ="},  // trimmed; no value follows
      {"password , x", "password , x"},
      // Unicode word boundaries: letters and digits of any script join the key word, while
      // dots and apostrophes separate it.
      {"\u00e9token=x \u0451token=x \u0661token=x", "\u00e9token=x \u0451token=x \u0661token=x"},
      {"db.password=hunter2", "db.<redacted-secret>"},
      {"can't token=abc", "can't <redacted-secret>"},
      {"a\u00a0token=x", "a\u00a0<redacted-secret>"},
      {"  secret=x  ", "<redacted-secret>"},
      {"to\u212Aen=abc", "<redacted-secret>"},  // KELVIN SIGN folds to k
      {"plain ascii text", "plain ascii text"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.input), c.expected) << c.input;
}

// Non-text values are serialised as JSON text before scrubbing, and null gives an empty string.
TEST(RedactText, TurnsValuesIntoTextAndCutsToTheLimit) {
  EXPECT_EQ(redact_text(nullptr), "");
  EXPECT_EQ(redact_text(12), "12");
  EXPECT_EQ(redact_text(Json::array({1, "a"})), "[1,\"a\"]");

  const std::string twenty = "abcdefghijklmnopqrst";
  // A limit of 10 keeps 9 characters plus the ellipsis, so the result is exactly 10 characters. A
  // limit equal to the length leaves the text whole. Limit 0 gives only the ellipsis, unless the
  // input is empty.
  EXPECT_EQ(redact_text(twenty, 10), "abcdefghi\u2026");
  EXPECT_EQ(redact_text(twenty, 20), twenty);
  EXPECT_EQ(redact_text(twenty, 0), "\u2026");
  EXPECT_EQ(redact_text("", 0), "");
  // Five two-byte characters cut to a limit of 3 keep two of them plus the ellipsis, so the cut
  // counts characters, not bytes.
  EXPECT_EQ(redact_text("\u00e9\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
  // The limit applies to the scrubbed text.
  EXPECT_EQ(redact_text("token=abcdefghijklmnopqrstuvwxyz", 17), "<redacted-secret>");
}

}  // namespace
}  // namespace tessovar::core
