#pragma once
// Compact JSON text of generic and declared-order values: no white space, object members in the
// value's own order, strings escaped only where JSON requires it (non-ASCII text stays UTF-8), and
// floats in their shortest round-trip form that always reads back as a float ("40.0", "1e-7").

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vorn_common {

// The shortest decimal text that reads back as `value`, with a fractional part or an exponent:
// plain notation for decimal exponents from -5 to 15, otherwise "d.ddde+X" / "de-X". Non-finite
// values give "null".
std::string format_json_double(double value);
void append_json_double(std::string& out, double value);

// `text` as a quoted JSON string: quote and backslash escaped, \b \t \n \f \r for those controls,
// \u00xx (lower-case hex) for the other characters below U+0020, everything else unchanged.
std::string quote_json_string(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

std::string compact_json_text(const nlohmann::json& value);
// The compact text of `value` appended to `out`.
void append_compact_json_text(std::string& out, const nlohmann::json& value);
std::string compact_json_text(const nlohmann::ordered_json& value);

// A generic value (keys sorted) from a declared-order value, and back; numbers keep their kind.
nlohmann::json to_generic_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

}  // namespace vorn_common
