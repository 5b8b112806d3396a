/*
 * Reads numbers from JSON text or from parsed values as 64-bit integers and 32-bit floats, and
 * also builds schema documents and parses and prints JSON values. Integer questions take one of
 * two paths: with only a double, whole_number() decides; with the number's text,
 * take_whole_number() decides on the decimal digits, so no rounding gets in. The field readers and
 * the text overloads of the json_* functions share that second path. compact_json_text() looks up
 * kept number texts by JSON pointer to print floats as written, so the table it gets must belong
 * to the value being printed.
 */
#include "vorn_common/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace vorn_common {

namespace detail {

// The accepted range runs from -2^63 to just under 2^64 and is checked before the casts, because
// converting an out-of-range double to an integer is undefined. -0.0 is not below zero, so it
// comes back as unsigned 0, and a result marked negative is never zero.
std::optional<WholeNumber> whole_number(double value) {
    // 2^63 and 2^64 are exact doubles; every double at or beyond 2^53 is whole.
    constexpr double two63 = 9223372036854775808.0;
    if (!std::isfinite(value) || std::trunc(value) != value || value < -two63 || value >= 2.0 * two63) return std::nullopt;
    if (value < 0.0) return WholeNumber{true, 0, static_cast<std::int64_t>(value)};
    return WholeNumber{false, static_cast<std::uint64_t>(value), 0};
}

// Decided on the decimal text as written, not on its nearest double: 1.00000000000000001 is no
// integer, 9007199254740993.0 is that integer, and -9223372036854775809.0 is beyond 64 bits.
bool take_whole_number(JsonNumber& n) {
    const std::string_view text = n.text;
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    // For 12.50e1 the digits become 1250 with exponent -2, then -1 once the written exponent is
    // added; dropping one trailing zero gives 125 with exponent 0, so the number is 125. The kind
    // and value in n are set only on success.
    std::string digits;  // the significant digits, integer and fraction parts together
    std::int64_t exponent = 0;
    bool any_digit = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any_digit = true) digits += text[at];
    if (at < text.size() && text[at] == '.') {
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any_digit = true) {
            digits += text[at];
            --exponent;
        }
    }
    if (!any_digit) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool exponent_negative = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        std::int64_t written = 0;
        bool any_exponent_digit = false;
        // The cap at 2^40 keeps a long run of exponent digits from overflowing, since a step
        // computes at most 2^40 * 10 + 9. For a text of ordinary length the capped exponent is
        // still far outside the 20-digit limit below.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, any_exponent_digit = true)
            written = std::min<std::int64_t>(written * 10 + (text[at] - '0'), std::int64_t{1} << 40);
        if (!any_exponent_digit) return false;
        exponent += exponent_negative ? -written : written;
    }
    // The whole text must be used up: 12x is refused, not read as 12.
    if (at != text.size()) return false;
    const std::size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) {  // zero, -0.0 included
        n.kind = JsonNumber::Kind::Unsigned;
        n.u = 0;
        return true;
    }
    digits.erase(0, lead);
    // The leading digit is not zero by now, so this stops there at the latest. Afterwards a
    // negative exponent means that a real fraction is left: 1.50 becomes 15 with exponent -1.
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // 2^64 - 1 has 20 digits, so a longer number cannot fit. Testing the length before padding
    // also keeps 1e1000000 from appending a million zeros.
    if (exponent < 0 || static_cast<std::int64_t>(digits.size()) + exponent > 20) return false;
    digits.append(static_cast<std::size_t>(exponent), '0');
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (parsed.ec != std::errc{}) return false;  // beyond 2^64 - 1
    if (!negative) {
        n.kind = JsonNumber::Kind::Unsigned;
        n.u = magnitude;
        return true;
    }
    constexpr std::uint64_t two63 = std::uint64_t{1} << 63;
    if (magnitude > two63) return false;
    n.kind = JsonNumber::Kind::Negative;
    // 2^63 has no positive signed form to negate, so that one magnitude maps straight to
    // INT64_MIN.
    n.i = magnitude == two63 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return true;
}

namespace {

// An integer's number. JSON has one number type, so a number written with a fraction or an
// exponent whose value is whole and within 64 bits is that integer (64.0 and 6.4e1 read as 64);
// any other fraction or exponent is a type error, and so is an integer beyond 64 bits when
// messages name numbers by value (it reads as a float then), a value error otherwise.
JsonNumber read_integer_number(JsonReader& r, std::string_view expected) {
    JsonNumber n = r.read_number_text(expected);
    const bool as_written = r.options().number_text == NumberText::AsWritten;
    // "-0" is written as an integer but has no integer sign of its own: it is 0, as -0.0 is.
    if (!n.integer_text || n.text == "-0") {
        if (take_whole_number(n)) return n;
        // With AsWritten, fractions are refused before convert_number(), so a Float kind after it
        // can only stem from an integer text. That one is returned, and the callers report it as
        // an invalid value.
        if (as_written) r.fail("invalid type: " + r.describe(n) + ", expected " + std::string(expected));
    }
    r.convert_number(n);
    if (n.kind == JsonNumber::Kind::Float && !as_written)
        r.fail("invalid type: " + r.describe(n) + ", expected " + std::string(expected));
    return n;
}

}  // namespace

// Both bounds are inclusive. The kind is tested first because n.u holds the number only for
// Unsigned: with bounds 1 and 10, 1e1 passes as 10, while 0 fails on min and -3 on its kind.
std::uint64_t read_unsigned(JsonReader& r, std::uint64_t min, std::uint64_t max, std::string_view expected) {
    const JsonNumber n = read_integer_number(r, expected);
    if (n.kind != JsonNumber::Kind::Unsigned || n.u < min || n.u > max)
        r.fail("invalid value: " + r.describe(n) + ", expected " + std::string(expected));
    return n.u;
}

// The range is expected to span zero: a Negative number is compared with both bounds, a
// non-negative one only with max, which is cast to unsigned for that. With -128 to 127, -129 fails
// on min and 200 on max.
std::int64_t read_signed(JsonReader& r, std::int64_t min, std::int64_t max, std::string_view expected) {
    const JsonNumber n = read_integer_number(r, expected);
    if (n.kind == JsonNumber::Kind::Float && n.f == 0.0) return 0;  // "-0"
    if (n.kind == JsonNumber::Kind::Float) r.fail("invalid value: " + r.describe(n) + ", expected " + std::string(expected));
    const bool in_range = n.kind == JsonNumber::Kind::Negative ? (n.i >= min && n.i <= max)
                                                                : n.u <= static_cast<std::uint64_t>(max);
    if (!in_range) r.fail("invalid value: " + r.describe(n) + ", expected " + std::string(expected));
    return n.kind == JsonNumber::Kind::Negative ? n.i : static_cast<std::int64_t>(n.u);
}

}  // namespace detail

std::optional<std::int64_t> json_integer(const nlohmann::json& value) {
    // Asked first because is_number_integer() is true for unsigned storage too, and a number above
    // INT64_MAX has to be refused before it is converted to signed.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float()) return std::nullopt;
    const auto whole = detail::whole_number(value.get<double>());
    if (!whole) return std::nullopt;
    if (whole->negative) return whole->i;
    if (whole->u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(whole->u);
}

// 1e19 has an answer here although json_integer() gives none for it; a number below zero gives
// nullopt.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {  // signed storage: "-0" as a parser gives it, or a value built in code
        const auto i = value.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (!value.is_number_float()) return std::nullopt;
    const auto whole = detail::whole_number(value.get<double>());
    if (!whole || (whole->negative && whole->i != 0)) return std::nullopt;
    return whole->negative ? 0 : whole->u;
}

bool json_is_integer(const nlohmann::json& value) {
    return value.is_number_integer() ||
           (value.is_number_float() && detail::whole_number(value.get<double>()).has_value());
}

nlohmann::json json_integer_canonical(nlohmann::json value) {
    if (!value.is_number_float()) return value;
    // Unsigned is tried first, so 64.0 becomes an unsigned 64 and only numbers below zero end up
    // in signed storage. A float such as 1.5 fails both and stays as it is.
    if (const auto u = json_unsigned(value)) return *u;
    if (const auto i = json_integer(value)) return *i;
    return value;
}

namespace {

// A float whose kept text is whole, exactly as written, as that integer.
std::optional<detail::WholeNumber> whole_as_written(const std::string& text) {
    JsonNumber n;
    n.text = text;
    n.integer_text = false;
    if (!detail::take_whole_number(n)) return std::nullopt;
    if (n.kind == JsonNumber::Kind::Negative) return detail::WholeNumber{true, 0, n.i};
    return detail::WholeNumber{false, n.u, 0};
}

}  // namespace

// The text outranks the double: 9007199254740993.0 is stored as the double 9007199254740992, yet
// the result here ends in 3. A null text, or a value not stored as a float, goes to the overload
// without text. A text that is not whole gives nullopt, with no second try on the double.
std::optional<std::int64_t> json_integer(const nlohmann::json& value, const std::string* text) {
    if (!text || !value.is_number_float()) return json_integer(value);
    const auto whole = whole_as_written(*text);
    if (!whole) return std::nullopt;
    if (whole->negative) return whole->i;
    if (whole->u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(whole->u);
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value, const std::string* text) {
    if (!text || !value.is_number_float()) return json_unsigned(value);
    const auto whole = whole_as_written(*text);
    // -0.0 arrives as Unsigned 0, so the negative flag means truly below zero.
    if (!whole || whole->negative) return std::nullopt;
    return whole->u;
}

bool json_is_integer(const nlohmann::json& value, const std::string* text) {
    if (!text || !value.is_number_float()) return json_is_integer(value);
    return whole_as_written(*text).has_value();
}

nlohmann::json json_integer_canonical(nlohmann::json value, const std::string* text) {
    if (!text || !value.is_number_float()) return json_integer_canonical(std::move(value));
    const auto whole = whole_as_written(*text);
    // 1.00000000000000001 stays a float, although its nearest double is exactly 1 and the overload
    // without text would make it an integer.
    if (!whole) return value;
    if (whole->negative) return whole->i;
    return whole->u;
}

float F32Codec::read(JsonReader& r) {
    JsonNumber n = r.read_number_text("f32");
    float value = 0.0f;
    const char* const first = n.text.data();
    // Parsing straight to float rounds once; going through a double could round twice.
    // from_chars() reports the same error for too large and too small and leaves value untouched,
    // so strtod() is used to tell the two apart. It needs a terminated string, hence the copy.
    if (std::from_chars(first, first + n.text.size(), value).ec == std::errc::result_out_of_range) {
        const double wide = std::strtod(std::string(n.text).c_str(), nullptr);
        // Two messages for two sizes: 1e400 is too large even for a double and is out of range,
        // while 1e39 is a finite double above the largest float and is an invalid value that can
        // be shown.
        if (std::isinf(wide)) r.fail("number out of range");
        if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
            n.kind = JsonNumber::Kind::Float;
            n.f = wide;
            r.fail("invalid value: " + r.describe(n) + ", expected f32");
        }
        value = static_cast<float>(wide);  // below the range: the nearest 32-bit value
    }
    return value;
}

// Unlike F32Codec, a number that is too large does not fail: -1e39 and -1e400 both give negative
// infinity.
float F32SaturatingCodec::read(JsonReader& r) {
    const JsonNumber n = r.read_number_text("f32");
    float value = 0.0f;
    const char* const first = n.text.data();
    if (std::from_chars(first, first + n.text.size(), value).ec == std::errc::result_out_of_range) {
        const double wide = std::strtod(std::string(n.text).c_str(), nullptr);
        // Beyond the range: an infinity of the number's sign; below it: the nearest 32-bit value.
        value = std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())
                    ? std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(std::copysign(1.0, wide)))
                    : static_cast<float>(wide);
    }
    return value;
}

OrderedJson open_schema_to_null(OrderedJson schema) {
    if (schema.is_boolean()) return schema;
    if (schema.is_object() && schema.contains("type") && schema["type"].is_string()) {
        // Only the type is widened, so sibling keywords stay: {"type": "integer", "minimum": 1}
        // keeps its minimum and gains null. Schemas without a single type name, such as a $ref, go
        // into the anyOf below instead.
        schema["type"] = OrderedJson::array({schema["type"], "null"});
        return schema;
    }
    return OrderedJson{{"anyOf", OrderedJson::array({std::move(schema), OrderedJson{{"type", "null"}}})}};
}

namespace {

// A reference with sibling keywords becomes {"allOf": [{"$ref": ...}], <siblings>}.
void wrap_references(OrderedJson& value) {
    if (value.is_array()) {
        for (auto& item : value) wrap_references(item);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, item] : value.items()) wrap_references(item);
    // Draft-07 ignores keywords that stand beside $ref, so without the wrapping a description or
    // default there would have no effect. A $ref on its own is left alone. Children are handled
    // before their parent.
    if (value.contains("$ref") && value.size() > 1) {
        OrderedJson ref{{"$ref", value["$ref"]}};
        value.erase("$ref");
        value["allOf"] = OrderedJson::array({std::move(ref)});
    }
}

}  // namespace

nlohmann::json schema_document(const std::string& title, const std::function<OrderedJson(SchemaGenerator&)>& root) {
    SchemaGenerator generator;
    // Must run before definitions() is read below, as the callback is given the generator to work
    // with.
    const OrderedJson root_schema = root(generator);
    OrderedJson doc{{"$schema", "http://json-schema.org/draft-07/schema#"}};
    // A title in the root schema wins over the argument.
    if (!root_schema.contains("title")) doc["title"] = title;
    for (const auto& [key, item] : root_schema.items()) doc[key] = item;
    if (!generator.definitions().empty()) doc["definitions"] = generator.definitions();
    // Comes last so that the definitions are covered as well as the root.
    wrap_references(doc);
    return to_generic_json(doc);
}

}  // namespace vorn_common

namespace vorn_common {

nlohmann::json parse_json_document(std::string_view text, const ReaderOptions& options) {
    JsonReader reader(text, options);
    nlohmann::json value = reader.read_value();
    reader.finish();
    return value;
}

nlohmann::json parse_json_document(std::string_view text, const ReaderOptions& options, NumberTexts& texts) {
    JsonReader reader(text, options);
    nlohmann::json value = reader.read_value(texts);
    reader.finish();
    return value;
}

namespace {

// One pointer buffer serves the whole walk: each child appends its token and the length is cut
// back to mark afterwards. In {"a":[1.50]} the float is looked up at /a/0, and siblings start
// again from /a.
void append_with_texts(std::string& out, const nlohmann::json& value, const NumberTexts& texts, std::string& pointer) {
    const std::size_t mark = pointer.size();
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            append_pointer_token(pointer, key);
            append_with_texts(out, item, texts, pointer);
            pointer.resize(mark);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            pointer += '/';
            pointer += std::to_string(i);
            append_with_texts(out, value[i], texts, pointer);
            pointer.resize(mark);
        }
        out += ']';
    } else if (const std::string* text = value.is_number_float() ? texts.find(pointer) : nullptr) {
        out += *text;
    } else {
        append_compact_json_text(out, value);
    }
}

}  // namespace

std::string compact_json_text(const nlohmann::json& value, const NumberTexts& texts) {
    std::string out;
    std::string pointer;
    append_with_texts(out, value, texts, pointer);
    return out;
}

}  // namespace vorn_common
