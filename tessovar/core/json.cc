#include "tessovar/core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

namespace {

// The writer below follows nlohmann's dump byte for byte (same escapes, same choice between
// fixed and exponent notation) except for doubles: nlohmann's Grisu2 digits are sometimes one
// longer than needed (3.0925352787701443e+18 for 3.092535278770144e+18), so the digits come
// from std::to_chars, which always gives the shortest that reads back as the same double.

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code_unit) {
  out += "\\u";
  out += HEX_DIGITS[(code_unit >> 12) & 0xF];
  out += HEX_DIGITS[(code_unit >> 8) & 0xF];
  out += HEX_DIGITS[(code_unit >> 4) & 0xF];
  out += HEX_DIGITS[code_unit & 0xF];
}

// Code point of the well-formed UTF-8 sequence at text[i]; advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Relies on the UTF-8 having been validated. For C3 A9, the lead gives 0xC3 & 0x1F = 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return text[i++];
  // The lead byte gives the count of continuation bytes, and the mask 0x3F >> extra keeps its
  // payload bits: 0x1F, 0x0F or 0x07.
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t code_point = lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  i += 1 + extra;
  return code_point;
}

// Validation comes first, so next_code_point never meets a truncated or ill-formed sequence.
void append_string(std::string& out, std::string_view text, bool escape_non_ascii) {
  if (!is_valid_utf8(text)) throw InvalidArgument("text is not valid UTF-8");
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of characters that need no escape at once.
    std::size_t run = i;
    // Without escaping, bytes of 0x80 and above stay in the run and are copied as they are.
    while (run < text.size()) {
      const unsigned char b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b == '"' || b == '\\' || (escape_non_ascii && b >= 0x7F)) break;
      ++run;
    }
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (!escape_non_ascii) {
        out += text[i++];
        continue;
      }
      const char32_t code_point = next_code_point(text, i);
      if (code_point <= 0xFFFF) {
        append_u_escape(out, code_point);
      } else {
        const char32_t offset = code_point - 0x10000;
        append_u_escape(out, 0xD800 + (offset >> 10));
        append_u_escape(out, 0xDC00 + (offset & 0x3FF));
      }
      continue;
    }
    // Past this point the byte is a single ASCII character, so one step suffices.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || (escape_non_ascii && c == 0x7F)) {
          append_u_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The magnitude has at least two digits: -9 gives "-09".
void append_exponent(std::string& out, int exponent) {
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Handled here because the negative branch below never catches -0.0, whose sign would otherwise
  // be lost.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest digits d.ddd and exponent e, so that value = 0.ddd * 10^n with n = e + 1.
  char buffer[64];
  // to_chars gives the shortest digits that read back as the same double, e.g. "1.234e+01" for
  // 12.34.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                          std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_at = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // For "1.234e+01", digits = "1234" and n = 2, so the second branch writes "12.34".
  const int n = std::stoi(std::string(scientific.substr(e_at + 1))) + 1;
  const int k = static_cast<int>(digits.size());
  constexpr int MIN_EXP = -4;
  // 15, so a double that needs 17 or more integer digits switches to exponent form.
  constexpr int MAX_EXP = std::numeric_limits<double>::digits10;
  if (k <= n && n <= MAX_EXP) {  // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= MAX_EXP) {  // 1234e-2 -> 12.34
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (MIN_EXP < n && n <= 0) {  // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {  // 1234e-12 -> 1.234e-09
    // 1e16 has digits "1" and n = 17, giving "1e+16". A single digit gets no decimal point.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_exponent(out, n - 1);
  }
}

void append_value(std::string& out, const Json& value, bool escape_non_ascii) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Iterating object_t directly keeps the members in insertion order.
      for (const auto& [name, member] : *value.get_ptr<const Json::object_t*>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, name, escape_non_ascii);
        out += ':';
        append_value(out, member, escape_non_ascii);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element, escape_non_ascii);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), escape_non_ascii);
      return;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    default:  // null, booleans, integers, binary: nlohmann's own text
      out += value.dump();
      return;
  }
}

}  // namespace

std::string to_json_text(const Json& value, JsonAscii ascii) {
  std::string out;
  append_value(out, value, ascii == JsonAscii::kEscape);
  return out;
}

namespace {

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

}  // namespace

// Both checks come before the reader. With exceptions off, a failed parse comes back as a
// discarded value.
std::optional<Json> try_parse_json(std::string_view text) {
  if (starts_with_bom(text) || !is_valid_utf8(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The checks are repeated so each failure has its own message; reader exceptions are rethrown as
// InvalidArgument.
Json parse_json(std::string_view text) {
  if (starts_with_bom(text)) throw InvalidArgument("invalid JSON: unexpected byte-order mark");
  if (!is_valid_utf8(text)) throw InvalidArgument("invalid JSON: text is not valid UTF-8");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw InvalidArgument(std::string("invalid JSON: ") + e.what());
  }
}

bool is_json_integer(const Json& value) noexcept {
  return value.is_number_integer();  // covers signed and unsigned, never booleans
}

std::string json_text_form(const Json& value) {
  // Strings come out as raw text without quotes; any other value goes through to_json_text with
  // UTF-8 output.
  if (value.is_string()) return value.get<std::string>();
  return to_json_text(value);
}

std::string_view json_type_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    // Any other type, such as binary, is described as "value".
    default:
      return "value";
  }
}

}  // namespace tessovar::core
