#include "tessovar/core/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace tessovar::core {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  exec  ", "exec"},
      {"\t\n\v\f\r exec", "exec"},
      {"\u00a0node\u3000", "node"},    // Zs: no-break space, ideographic space
      {"\u2028x\u2029", "x"},          // line and paragraph separator (WS / B)
      {"\x1cx\x1f", "x"},              // information separators (B / S)
      {"\u200bx", "\u200bx"},          // zero width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},              // ill-formed bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(Trim, AsciiWhiteSpaceAgreesWithTheUnicodeProperties) {
  for (char32_t cp = 0; cp < 0x80; ++cp) {
    const auto c = static_cast<UChar32>(cp);
    const UCharDirection direction = u_charDirection(c);
    const bool expected = u_charType(c) == U_SPACE_SEPARATOR ||
                          direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR ||
                          direction == U_SEGMENT_SEPARATOR;
    EXPECT_EQ(is_unicode_space(cp), expected) << static_cast<unsigned>(cp);
  }
}

TEST(CaseMapping, LowerAndFoldAreFullUnicode) {
  EXPECT_EQ(to_lower("ROOT"), "root");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");       // full lower-casing of dotted capital I
  EXPECT_EQ(casefold("Stra\u00dfe"), "strasse");  // full folding expands sharp s
  EXPECT_EQ(casefold("README"), casefold("readme"));
}

TEST(CodePoints, LengthAndCutCountCodePoints) {
  EXPECT_EQ(code_point_length("h\u00e9\u20ac\U0001F600"), 4u);
  EXPECT_EQ(cut_code_points("h\u00e9\u20ac\U0001F600", 2), "h\u00e9");
  EXPECT_EQ(cut_code_points("ab", 5), "ab");
}

TEST(Utf8, StrictValidationRefusesIllFormedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \U0001F600"));
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(Utf8, ValidPrefixLeavesIncompleteTailWhenNotFinal) {
  const std::string text = "ab\xe2\x82";  // a euro sign cut after two bytes
  EXPECT_EQ(utf8_valid_prefix(text, /*final=*/false), 2u);
  EXPECT_EQ(utf8_valid_prefix(text, /*final=*/true), std::string::npos);
  EXPECT_EQ(utf8_valid_prefix("ab\xff", false), std::string::npos);
}

TEST(Utf8, ReplacementFollowsMaximalSubparts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\ufffd";
  const Case cases[] = {
      {"a\xe2\x82", "a" + r},                       // truncated sequence: one replacement
      {"\xe2\x82x", r + "x"},                       // maximal subpart then ASCII
      {"\xc0\xaf", r + r},                          // overlong: each byte replaced
      {"\xed\xa0\x80", r + r + r},                  // surrogate: three replacements
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xf1\x80\x80\xe1\x80\xc2", r + r + r},      // Unicode's table 3-8 example, shortened
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_replace(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace tessovar::core
