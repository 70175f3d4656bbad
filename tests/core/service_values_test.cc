/*
 * Checks how stored service parameter values are judged missing, rendered as text, converted to
 * numbers and looked up by name. Values are built as text or as 64-bit integers, and a
 * default-constructed RegistryValue is absent. Refusals must be InvalidArgument errors whose
 * message names the parameter and the expected kind of value.
 */
#include "tessovar/core/service_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

// Each helper builds one of the two stored kinds, so every case below states plainly whether it
// feeds text or an integer.
RegistryValue text(const char* value) { return std::string(value); }
RegistryValue number(std::int64_t value) { return value; }

// Returns the InvalidArgument message, so a mismatch shows what was said. It returns a marker text
// when nothing was thrown. Other exception types pass through and fail the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "<no InvalidArgument>";
}

// Only three values count as missing: absent, empty text and the integer 0. The text "0", blank
// text and other integers are present.
TEST(ServiceValues, MissingMeansAbsentEmptyTextOrTheNumberZero) {
  EXPECT_TRUE(is_missing_service_value(RegistryValue{}));
  EXPECT_TRUE(is_missing_service_value(text("")));
  EXPECT_TRUE(is_missing_service_value(number(0)));
  EXPECT_FALSE(is_missing_service_value(text("0")));
  EXPECT_FALSE(is_missing_service_value(text(" ")));
  EXPECT_FALSE(is_missing_service_value(number(-1)));
}

TEST(ServiceValues, TextIsTakenAsStored) {
  EXPECT_EQ(service_value_text(text(" %ProgramData%\\x ")), " %ProgramData%\\x ");
  EXPECT_EQ(service_value_text(number(18766)), "18766");
  EXPECT_EQ(service_value_text(number(-3)), "-3");
  EXPECT_EQ(service_value_text(RegistryValue{}), "");
}

// Accepted text may carry surrounding white space, a sign, a leading dot or an exponent.
// Non-finite results, including an exponent that overflows, are refused.
TEST(ServiceValues, Numbers) {
  const std::pair<RegistryValue, double> accepted[] = {
      {number(5), 5.0},   {text("0"), 0.0},     {text(" 2.5 "), 2.5},
      {text("-1"), -1.0}, {text("1e1"), 10.0},  {text("+4"), 4.0},
      {text(".5"), 0.5},  {text("\t7\n"), 7.0}, {number(-2), -2.0},
  };
  for (const auto& [value, expected] : accepted) {
    EXPECT_EQ(service_value_number(value, "ReconnectSeconds"), expected)
        << service_value_text(value);
  }
  for (const char* bad :
       {"", " ", "abc", "1,5", "1.5s", "inf", "nan", "-inf", "1e400", "+-1", "0x10", "--1"}) {
    EXPECT_EQ(refusal([&] { service_value_number(text(bad), "HeartbeatSeconds"); }),
              "Windows service parameter HeartbeatSeconds must be a number")
        << bad;
  }
}

// The full signed 64-bit range is accepted at both ends. One past the maximum, decimal points,
// exponents, hex and bare signs are refused.
TEST(ServiceValues, WholeNumbers) {
  const std::pair<RegistryValue, std::int64_t> accepted[] = {
      {number(18766), 18766},
      {text("0"), 0},
      {text(" 65535 "), 65535},
      {text("+80"), 80},
      {text("-5"), -5},
      {text("0018766"), 18766},
      {number(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {text("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [value, expected] : accepted) {
    EXPECT_EQ(service_value_whole_number(value, "BrokerPort"), expected)
        << service_value_text(value);
  }
  for (const char* bad : {"", " ", "80.0", "1e3", "eighty", "0x50", "8 0", "+", "-",
                          "9223372036854775808", "99999999999999999999", "\xEF\xBC\x98"}) {
    EXPECT_EQ(refusal([&] { service_value_whole_number(text(bad), "BrokerPort"); }),
              "Windows service parameter BrokerPort must be a whole number")
        << bad;
  }
}

TEST(ServiceValues, LookUpByName) {
  const RegistryValues values = {{"BrokerPort", number(80)}};
  EXPECT_EQ(service_value(values, "BrokerPort"), number(80));
  // An unknown name gives an absent value rather than an error.
  EXPECT_TRUE(is_absent(service_value(values, "BrokerHost")));
}

}  // namespace
}  // namespace tessovar::core
