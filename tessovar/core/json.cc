#include "tessovar/core/json.h"

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

std::string to_json_text(const Json& value, JsonAscii ascii) {
  try {
    return value.dump(-1, ' ', ascii == JsonAscii::kEscape, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw InvalidArgument("text is not valid UTF-8");
  }
}

namespace {

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

}  // namespace

std::optional<Json> try_parse_json(std::string_view text) {
  if (starts_with_bom(text) || !is_valid_utf8(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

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
    default:
      return "value";
  }
}

}  // namespace tessovar::core
