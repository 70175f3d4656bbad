#pragma once

// The rules by which both service hosts read their registry parameters. Values are taken as
// stored; a value counts as missing when it is absent, an empty text or the number 0 (the
// text "0" is not missing). Conversions raise InvalidArgument naming the parameter.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessovar/core/registry_values.h"

namespace tessovar::core {

// True for an absent value, an empty text and the number 0.
bool is_missing_service_value(const RegistryValue& value) noexcept;

// The value as text: a text as stored, a number in decimal, absent as the empty text.
std::string service_value_text(const RegistryValue& value);

// A fractional number from a number, or from a text holding a finite decimal number
// (surrounding white space allowed). Otherwise InvalidArgument
// "Windows service parameter {name} must be a number".
double service_value_number(const RegistryValue& value, std::string_view name);

// A whole number from a number, or from a text of decimal digits (surrounding white space and
// one leading sign allowed). Otherwise InvalidArgument
// "Windows service parameter {name} must be a whole number".
std::int64_t service_value_whole_number(const RegistryValue& value, std::string_view name);

// The value named in the map, or an absent value.
const RegistryValue& service_value(const RegistryValues& values, std::string_view name) noexcept;

}  // namespace tessovar::core
