#include "tessovar/core/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <string>

namespace tessovar::core {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One step of a UTF-8 decoder that follows the WHATWG/Unicode "maximal subpart" rule.
// Reads at `pos`; on success stores the code point and returns the length of the sequence.
// On an ill-formed sequence returns the negated length of its maximal subpart (at least 1).
// When the bytes end inside a sequence that is valid so far, returns 0 and stores the
// length of that incomplete sequence in `incomplete`.
int decode_one(std::string_view bytes, std::size_t pos, char32_t& out, std::size_t& incomplete) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  int needed = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    needed = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    needed = 3;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < needed; ++k, ++i) {
    if (i >= bytes.size()) {
      incomplete = i - pos;
      return 0;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < lower || b > upper) return -static_cast<int>(i - pos);
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return needed + 1;
}

// Decodes the code point at `pos` for scanning purposes; an ill-formed or incomplete
// sequence yields a pseudo code point that is never white space and has length 1.
int scan_one(std::string_view text, std::size_t pos, char32_t& out) {
  std::size_t incomplete = 0;
  const int n = decode_one(text, pos, out, incomplete);
  if (n > 0) return n;
  out = REPLACEMENT;
  return 1;
}

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool is_unicode_space(char32_t cp) noexcept {
  // ASCII answered without ICU: tab to carriage return, the information separators, space.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  const auto c = static_cast<UChar32>(cp);
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection direction = u_charDirection(c);
  return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR ||
         direction == U_SEGMENT_SEPARATOR;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Leading white space.
  while (begin < end) {
    char32_t cp = 0;
    const int n = scan_one(text, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += static_cast<std::size_t>(n);
  }
  // Trailing white space: walk forward and remember where the last non-space ended.
  std::size_t last_end = begin;
  for (std::size_t pos = begin; pos < end;) {
    char32_t cp = 0;
    const int n = scan_one(text, pos, cp);
    pos += static_cast<std::size_t>(n);
    if (!is_unicode_space(cp)) last_end = pos;
  }
  return std::string(text.substr(begin, last_end - begin));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string to_lower(std::string_view text) {
  icu::UnicodeString value = to_icu(text);
  value.toLower(icu::Locale::getRoot());
  return from_icu(value);
}

std::string casefold(std::string_view text) {
  icu::UnicodeString value = to_icu(text);
  value.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(value);
}

std::size_t code_point_length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp = 0;
    pos += static_cast<std::size_t>(scan_one(text, pos, cp));
  }
  return count;
}

std::string cut_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) {
    char32_t cp = 0;
    pos += static_cast<std::size_t>(scan_one(text, pos, cp));
  }
  return std::string(text.substr(0, pos));
}

std::size_t utf8_valid_prefix(std::string_view bytes, bool final) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    std::size_t incomplete = 0;
    const int n = decode_one(bytes, pos, cp, incomplete);
    if (n > 0) {
      pos += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return final ? std::string_view::npos : pos;
    } else {
      return std::string_view::npos;
    }
  }
  return pos;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  return utf8_valid_prefix(bytes, true) == bytes.size();
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    std::size_t incomplete = 0;
    const int n = decode_one(bytes, pos, cp, incomplete);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else if (n == 0) {
      append_utf8(out, REPLACEMENT);  // a truncated sequence at the end is one subpart
      pos += incomplete;
    } else {
      append_utf8(out, REPLACEMENT);
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace tessovar::core
