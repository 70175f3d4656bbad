#pragma once

// The JSON value type of the system and its text rules. Objects keep their members in
// insertion order, so records written from a Json come out in the order they were built.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessovar::core {

using Json = nlohmann::ordered_json;

enum class JsonAscii {
  kUtf8,    // characters outside ASCII written as themselves (messages, state files, audit)
  kEscape,  // characters outside ASCII written as \u escapes (handshake, enrollment bodies)
};

// Compact JSON text: separators "," and ":", no white space, only the escapes JSON requires
// (plus \u escapes for non-ASCII with JsonAscii::kEscape). Doubles are written in the shortest
// form that reads back as the same double and keep ".0" when whole (2.0, not 2).
// Throws InvalidArgument when a text inside the value is not valid UTF-8.
std::string to_json_text(const Json& value, JsonAscii ascii = JsonAscii::kUtf8);

// Parses exactly one JSON value from UTF-8 text. A leading byte-order mark, ill-formed
// UTF-8 and trailing garbage are refused. When a member name repeats, the last value wins.
// Returns nullopt on any failure.
std::optional<Json> try_parse_json(std::string_view text);

// As try_parse_json, but throws InvalidArgument with the reader's description on failure.
Json parse_json(std::string_view text);

// True for a JSON integer (a number written without fraction or exponent); false for
// booleans and doubles.
bool is_json_integer(const Json& value) noexcept;

// A stable text form of any JSON value: a string as itself, anything else as compact JSON.
std::string json_text_form(const Json& value);

// Short description of a value's type for messages ("string", "number", "object", ...).
std::string_view json_type_name(const Json& value) noexcept;

}  // namespace tessovar::core
