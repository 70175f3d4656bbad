/*
 * Checks the JSON helpers in core/json. to_json_text writes compact text in insertion order, keeps
 * UTF-8 or escapes it on request, and refuses ill-formed UTF-8. try_parse_json and parse_json
 * refuse bad input the same way, one by an empty optional and the other by throwing, and they keep
 * the last duplicate member. is_json_integer separates integer text from doubles and booleans.
 */
#include "tessovar/core/json.h"

#include <gtest/gtest.h>

#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

// Members come out in insertion order, z before a, and are not sorted. With kEscape only the é
// changes to an escape; the quote and the newline are escaped in both modes.
TEST(JsonText, CompactOrderedAndUtf8OrEscaped) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = "h\u00e9 \"q\"\n";
  value["d"] = 2.0;
  value["e"] = 0.1;
  EXPECT_EQ(to_json_text(value), "{\"z\":1,\"a\":\"h\u00e9 \\\"q\\\"\\n\",\"d\":2.0,\"e\":0.1}");
  EXPECT_EQ(to_json_text(value, JsonAscii::kEscape),
            "{\"z\":1,\"a\":\"h\\u00e9 \\\"q\\\"\\n\",\"d\":2.0,\"e\":0.1}");
}

// Each case is checked both ways. The written text must match exactly, and parsing that text back
// must give the identical double, so the digits are both short and exact.
TEST(JsonText, DoublesUseTheShortestDigitsThatReadBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456789012.5, "123456789012.5"},
      {5e-324, "5e-324"},
      // Grisu2 writes one digit too many for these.
      {3.092535278770144e+18, "3.092535278770144e+18"},
      {-1.547182503134182e-78, "-1.547182503134182e-78"},
      {-1.651484200947297e+116, "-1.651484200947297e+116"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(Json(c.value)), c.text);
    EXPECT_EQ(try_parse_json(c.text)->get<double>(), c.value) << c.text;
  }
}

TEST(JsonText, EscapesAstralCharactersAsSurrogatePairsAndDeleteOnlyWhenAscii) {
  const Json value = "\U0001F600\x7f\x1f";
  EXPECT_EQ(to_json_text(value), "\"\U0001F600\x7f\\u001f\"");
  EXPECT_EQ(to_json_text(value, JsonAscii::kEscape), "\"\\ud83d\\ude00\\u007f\\u001f\"");
  EXPECT_EQ(to_json_text(Json({{"\u00e9", 1}}), JsonAscii::kEscape), "{\"\\u00e9\":1}");
}

// Ill-formed UTF-8 throws InvalidArgument whether it sits in a string value or in an object key.
TEST(JsonText, InvalidUtf8InsideValueIsRefused) {
  EXPECT_THROW(to_json_text(Json("\xff")), InvalidArgument);
  EXPECT_THROW(to_json_text(Json({{"\xc0\xaf", 1}})), InvalidArgument);
}

// try_parse_json signals refusal by an empty optional, while parse_json throws InvalidArgument for
// the same kind of input, here an unfinished array.
TEST(JsonParse, RefusesBomIllFormedUtf8AndTrailingText) {
  EXPECT_FALSE(try_parse_json("\xef\xbb\xbf{}").has_value());
  EXPECT_FALSE(try_parse_json("{\"a\":\"\xff\"}").has_value());
  EXPECT_FALSE(try_parse_json("{} x").has_value());
  EXPECT_FALSE(try_parse_json("").has_value());
  EXPECT_THROW(parse_json("[1,"), InvalidArgument);
}

// The repeated key a keeps its last value, 3, and the object still has two members, not three.
TEST(JsonParse, LastDuplicateMemberWins) {
  const auto value = try_parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["a"], 3);
  EXPECT_EQ(value->size(), 2u);
}

// Only text with no fraction and no exponent counts as an integer. 60.0 and 6e1 equal 60 in value
// yet are rejected, and true is rejected as well.
TEST(JsonParse, IntegersAreToldApartFromDoublesAndBooleans) {
  EXPECT_TRUE(is_json_integer(*try_parse_json("60")));
  EXPECT_TRUE(is_json_integer(*try_parse_json("-3")));
  EXPECT_FALSE(is_json_integer(*try_parse_json("60.0")));
  EXPECT_FALSE(is_json_integer(*try_parse_json("6e1")));
  EXPECT_FALSE(is_json_integer(*try_parse_json("true")));
}

}  // namespace
}  // namespace tessovar::core
