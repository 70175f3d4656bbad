/*
 * Turns registry values into the text and numbers the service hosts use. is_missing_service_value
 * and service_value_text accept any value and never throw. service_value_number and
 * service_value_whole_number throw through refuse when a value cannot be read. service_value
 * returns a shared absent value for names the map lacks, so callers can pass its result straight
 * to the other functions.
 */
#include "tessovar/core/service_values.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

namespace {

// Builds the message the header promises. For example, a name of Port and a what of "a whole
// number" gives "Windows service parameter Port must be a whole number".
[[noreturn]] void refuse(std::string_view name, std::string_view what) {
  std::string message = "Windows service parameter ";
  message += name;
  message += " must be ";
  message += what;
  throw InvalidArgument(message);
}

// Empty text is refused here, so a lone sign such as "-" fails in service_value_whole_number.
bool is_decimal_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_missing_service_value(const RegistryValue& value) noexcept {
  if (const auto* text = std::get_if<std::string>(&value)) return text->empty();
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number == 0;
  // Any value that is neither a text nor a number, including the absent one, counts as missing.
  return true;
}

std::string service_value_text(const RegistryValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return {};
}

double service_value_number(const RegistryValue& value, std::string_view name) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
  const auto* stored = std::get_if<std::string>(&value);
  if (stored == nullptr) refuse(name, "a number");
  const std::string text = trim(*stored);
  std::string_view digits = text;
  // from_chars takes no leading "+"; a sign followed by another sign stays refused.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  double result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result,
                                            std::chars_format::general);
  // The finiteness check refuses "inf", "nan" and values too large for a double, which from_chars
  // would otherwise accept or report.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(result)) {
    refuse(name, "a number");
  }
  return result;
}

std::int64_t service_value_whole_number(const RegistryValue& value, std::string_view name) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  const auto* stored = std::get_if<std::string>(&value);
  if (stored == nullptr) refuse(name, "a whole number");
  const std::string text = trim(*stored);
  std::string_view digits = text;
  bool negative = false;
  // Only one sign is taken off, so "+-5" leaves "-5", which is_decimal_digits refuses.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!is_decimal_digits(digits)) refuse(name, "a whole number");
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr std::uint64_t LARGEST = static_cast<std::uint64_t>(INT64_MAX);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      magnitude > LARGEST + (negative ? 1 : 0)) {
    refuse(name, "a whole number");
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negating LARGEST + 1 as int64 would overflow, so that one magnitude maps straight to
  // INT64_MIN.
  return magnitude == LARGEST + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

const RegistryValue& service_value(const RegistryValues& values, std::string_view name) noexcept {
  // A function-local static that is default-constructed once. The returned reference stays valid
  // for the whole program.
  static const RegistryValue ABSENT;
  const auto it = values.find(name);
  return it == values.end() ? ABSENT : it->second;
}

}  // namespace tessovar::core
