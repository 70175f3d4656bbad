#pragma once

// Unicode text helpers used across the system. Texts are UTF-8 std::strings; lengths are
// counted in code points, never bytes, unless a name says bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessovar::core {

// White space in the Unicode sense: general category Zs, or bidirectional class WS, B or S.
bool is_unicode_space(char32_t code_point) noexcept;

// Removes leading and trailing Unicode white space. Bytes that are not valid UTF-8 are kept
// and never count as white space.
std::string trim(std::string_view text);

// True when the text is empty after trimming.
bool is_blank(std::string_view text);

// Full Unicode lower-casing (language-independent), e.g. "ROOT" -> "root".
std::string to_lower(std::string_view text);

// Full Unicode case folding (default rules), e.g. "Straße" -> "strasse".
std::string casefold(std::string_view text);

// Number of code points; an ill-formed byte counts as one.
std::size_t code_point_length(std::string_view text) noexcept;

// The first `count` code points of the text (the whole text when it is shorter).
std::string cut_code_points(std::string_view text, std::size_t count);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Length in bytes of the longest prefix of `bytes` that is well-formed UTF-8 on its own.
// When `final` is false, a valid but incomplete sequence at the very end is not an error:
// the prefix simply stops before it. Returns npos when an ill-formed sequence is met
// (or, with `final`, when the bytes end inside a sequence).
std::size_t utf8_valid_prefix(std::string_view bytes, bool final) noexcept;

// Decodes UTF-8 with replacement: each maximal ill-formed subpart becomes one U+FFFD, as the
// Unicode standard recommends.
std::string decode_utf8_replace(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tessovar::core
