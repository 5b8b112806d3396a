#pragma once
// Typed JSON records described once: the one record layer of every JSON contract. A record type
// lists its fields (key, member, presence, default, how it is written) in one `RecordDescription`,
// found by argument-dependent lookup of `describe_record(std::type_identity<R>)` (or named by a
// codec deriving from `RecordCodec<R, Self>`); enumerations list their member texts in an
// `EnumDescription` found by `describe_enum(std::type_identity<E>)`. From that one description
// the templates below read a record from JSON text with path-aware errors, write it as a value
// tree or straight into text (`JsonTextWriter`), and describe it as a draft-07 JSON Schema.
//
// A new contract picks its rules here; nothing else reads its records.
//  - Two reading roads: straight from the text (`read_json_document`: members in the text's
//    order, a repeated key refused, errors with line and column), or through a parsed document
//    (`parse_json_document` then `read_json_value`: a repeated key keeps its later value, members
//    visited in byte order of their keys, errors with a path only).
//  - Per document (`ReaderOptions`, given to `read_json_document`): what a record in array form
//    reports for elements beyond its fields (`ExcessElements`), how messages name numbers
//    (shortest form or as written), how many arrays and objects may be open at once
//    (`nesting_limit`, 127 by default), whether values under skipped keys count against it (read
//    values always do), whether errors inside them name their key, and how a trailing comma
//    inside them fails. Error
//    paths are keys joined by "." with "[i]" for positions ("atoms[3].mass", "." for the top); a
//    reader may also name a fault between keys with the step "?" (`set_mark_key_faults`).
//  - Per record (`RecordDescription`): unknown keys refused, kept in `extra` or skipped
//    (`UnknownKeys`); a repeated key is always refused ("duplicate field"), by its table name also
//    when it comes under a second name (`also_named`); generic values and maps keep the later one
//    (`JsonReader::read_value_unique_keys` refuses it); the positional array form on or off, an
//    element too many failing as "trailing characters" or as "invalid length" (`ArrayExcess`);
//    keys written in declared or byte order (`KeyOrder`); defaults shown in the schema.
//  - Per field: presence (`required_field`, `defaulted_field`, `optional_field`,
//    `nullable_field`, `computed_field`), when it is written (`WriteWhen`), its codec, and
//    whether the schema lists it (`unlisted`).
//  - Per writer: compact or pretty text, and the float text form (`FloatText`).
//  - Codecs of a kind of value: a contract with its own number forms or schema texts names a
//    family of codecs (its own `JsonCodec`-like template deriving from the ones here), as the
//    topology graph does.
// A new contract: describe each record by `describe_record` beside its types, pick the choices
// above, read with `read_json_document<T>(text, options)`, write with `write_json_text` (or
// `write_declared_order` / `write_json_tree` for value trees) and publish
// `record_schema_document<R>()`.
//
// Always: reading refuses text that is not UTF-8 and numbers beyond the float's range; writers
// refuse text that is not UTF-8, and a NaN or infinite number outside an optional value (written
// as null there), except that a 64-bit float in a `write` value tree stays null.
//
// Value kinds: std::string, bool, std::uint64_t, std::uint32_t, std::uint8_t, std::int8_t, std::int32_t, std::int64_t,
// NonZeroU64Codec, UsizeCodec, U128Codec, double (NullWrittenF64Codec), F64OrNullCodec, float (F32Codec), nlohmann::json (any value),
// std::vector<T>, std::array<T, N>, std::map<std::string, T>, std::optional<T>, described
// enumerations and records, and any type with its own `JsonCodec` specialisation.

#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn_common {

using OrderedJson = nlohmann::ordered_json;
using JsonMap = std::map<std::string, nlohmann::json>;

// ---------------------------------------------------------------------------------------------
// Schema generation

// Collects the named definitions of one schema document. Every named type enters once, under its
// name, the first time a schema refers to it.
class SchemaGenerator {
public:
    template <class Build>
    OrderedJson reference(const std::string& name, Build&& build) {
        if (!definitions_.contains(name)) {
            definitions_[name] = true;  // placeholder while the definition is built
            OrderedJson schema = build(*this);
            definitions_[name] = std::move(schema);
        }
        return OrderedJson{{"$ref", "#/definitions/" + name}};
    }
    const OrderedJson& definitions() const noexcept { return definitions_; }

private:
    OrderedJson definitions_ = OrderedJson::object();
};

// The schema of an optional value: its "type" gains "null"; a reference (or any schema without a
// type) becomes an "anyOf" with {"type": "null"}; the schema true stays true.
OrderedJson open_schema_to_null(OrderedJson schema);

// A complete draft-07 document: "$schema", "title" (unless the root schema has one), the root
// schema's keys and "definitions"; references that carry sibling keywords are moved into a
// one-element "allOf". Returned as a generic value (keys sorted).
nlohmann::json schema_document(const std::string& title, const std::function<OrderedJson(SchemaGenerator&)>& root);

// ---------------------------------------------------------------------------------------------
// Codecs of the value kinds

template <class T>
struct JsonCodec;

// Whether codec `C` writes value trees, writes text, describes a schema.
template <class C>
concept TreeWriting = requires(const typename C::value_type& v) { C::write(v); };
template <class C, class W>
concept Emitting = requires(W& w, const typename C::value_type& v) { C::emit(w, v); };
template <class C>
concept TextWriting = Emitting<C, JsonTextWriter>;
template <class C>
concept SchemaDescribing = requires(SchemaGenerator& g) { C::schema(g); };

template <class T>
OrderedJson write_json_value(const T& value) {
    return JsonCodec<T>::write(value);
}

template <>
struct JsonCodec<std::string> {
    using value_type = std::string;
    static std::string read(JsonReader& r) { return r.read_string("a string"); }
    static OrderedJson write(const std::string& v) {
        if (!is_valid_utf8(v)) throw JsonWriteError(".", "text is not valid UTF-8");
        return v;
    }
    template <class W>
    static void emit(W& w, const std::string& v) { w.string(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "string"}}; }
};

template <>
struct JsonCodec<bool> {
    using value_type = bool;
    static bool read(JsonReader& r) { return r.read_bool("a boolean"); }
    static OrderedJson write(bool v) { return v; }
    template <class W>
    static void emit(W& w, bool v) { w.boolean(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "boolean"}}; }
};

// The integer rule of every contract: JSON has one number type, so wherever an integer is asked
// a number whose value is whole is that integer, also when written with a fraction or an
// exponent (64.0 and 6.4e1 are 64, as a JSON Schema "integer" has it); 64.5 is no integer. The
// integer codecs below read by it; a reader of parsed values takes its integers from these.
//
// The number as a 64-bit signed integer: an integer or a whole float within range; else none.
std::optional<std::int64_t> json_integer(const nlohmann::json& value);
// The number as a 64-bit unsigned integer: a non-negative integer or whole float within range.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
// Whether the value is an integer by the rule (any sign, within 64 bits).
bool json_is_integer(const nlohmann::json& value);
// A whole float within 64 bits as that integer (64.0 becomes 64); every other value unchanged.
nlohmann::json json_integer_canonical(nlohmann::json value);
// The same four for a value read from text with its `NumberTexts`, `text` being the text kept for
// the value (null where none is): a float is whole as its text is written, so 64.000000000000001
// and 1e-400 are no integers though their doubles are 64 and 0, and 9007199254740993.0 is that
// integer exactly. Without a text the value's own judgement above holds.
std::optional<std::int64_t> json_integer(const nlohmann::json& value, const std::string* text);
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value, const std::string* text);
bool json_is_integer(const nlohmann::json& value, const std::string* text);
nlohmann::json json_integer_canonical(nlohmann::json value, const std::string* text);

namespace detail {
struct WholeNumber {
    bool negative = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
};
// A finite whole value within [-2^63, 2^64) as an integer.
std::optional<WholeNumber> whole_number(double value);
// A number written with a fraction or exponent whose value, exactly as written, is whole and
// within 64 bits becomes that integer (`kind` and value set); false, and the number untouched,
// otherwise.
bool take_whole_number(JsonNumber& number);
std::uint64_t read_unsigned(JsonReader& r, std::uint64_t min, std::uint64_t max, std::string_view expected);
}

template <>
struct JsonCodec<std::uint64_t> {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 0, UINT64_MAX, "u64"); }
    static OrderedJson write(std::uint64_t v) { return v; }
    template <class W>
    static void emit(W& w, std::uint64_t v) { w.unsigned_integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0.0}}; }
};

template <>
struct JsonCodec<std::uint8_t> {
    using value_type = std::uint8_t;
    static std::uint8_t read(JsonReader& r) { return static_cast<std::uint8_t>(detail::read_unsigned(r, 0, 255, "u8")); }
    static OrderedJson write(std::uint8_t v) { return static_cast<std::uint64_t>(v); }
    template <class W>
    static void emit(W& w, std::uint8_t v) { w.unsigned_integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint8"}, {"minimum", 0.0}}; }
};

template <>
struct JsonCodec<std::uint32_t> {
    using value_type = std::uint32_t;
    static std::uint32_t read(JsonReader& r) { return static_cast<std::uint32_t>(detail::read_unsigned(r, 0, UINT32_MAX, "u32")); }
    static OrderedJson write(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
    template <class W>
    static void emit(W& w, std::uint32_t v) { w.unsigned_integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0.0}}; }
};

namespace detail {
std::int64_t read_signed(JsonReader& r, std::int64_t min, std::int64_t max, std::string_view expected);
}

template <>
struct JsonCodec<std::int8_t> {
    using value_type = std::int8_t;
    static std::int8_t read(JsonReader& r) { return static_cast<std::int8_t>(detail::read_signed(r, INT8_MIN, INT8_MAX, "i8")); }
    static OrderedJson write(std::int8_t v) { return static_cast<std::int64_t>(v); }
    template <class W>
    static void emit(W& w, std::int8_t v) { w.integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "int8"}}; }
};

template <>
struct JsonCodec<std::int32_t> {
    using value_type = std::int32_t;
    static std::int32_t read(JsonReader& r) { return static_cast<std::int32_t>(detail::read_signed(r, INT32_MIN, INT32_MAX, "i32")); }
    static OrderedJson write(std::int32_t v) { return static_cast<std::int64_t>(v); }
    template <class W>
    static void emit(W& w, std::int32_t v) { w.integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "int32"}}; }
};

template <>
struct JsonCodec<std::int64_t> {
    using value_type = std::int64_t;
    static std::int64_t read(JsonReader& r) { return detail::read_signed(r, INT64_MIN, INT64_MAX, "i64"); }
    static OrderedJson write(std::int64_t v) { return v; }
    template <class W>
    static void emit(W& w, std::int64_t v) { w.integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "int64"}}; }
};

// An unsigned count or index of the machine word, held as std::uint64_t.
struct UsizeCodec {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 0, UINT64_MAX, "usize"); }
    static OrderedJson write(std::uint64_t v) { return v; }
    template <class W>
    static void emit(W& w, std::uint64_t v) { w.unsigned_integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0.0}}; }
};

// A duration or count published as a 128-bit unsigned integer; held as std::uint64_t, which
// every value the system produces fits in.
struct U128Codec {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 0, UINT64_MAX, "u128"); }
    static OrderedJson write(std::uint64_t v) { return v; }
    template <class W>
    static void emit(W& w, std::uint64_t v) { w.unsigned_integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint128"}, {"minimum", 0.0}}; }
};

// An unsigned 64-bit integer that may not be 0, held as std::uint64_t: name it as a field's codec
// (`required_field<NonZeroU64Codec>(...)`, or `OptionalCodec<NonZeroU64Codec>` for an optional
// one).
struct NonZeroU64Codec {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 1, UINT64_MAX, "a nonzero u64"); }
    static OrderedJson write(std::uint64_t v) { return v; }
    template <class W>
    static void emit(W& w, std::uint64_t v) { w.unsigned_integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 1.0}}; }
};

template <>
struct JsonCodec<double> {
    using value_type = double;
    static double read(JsonReader& r) {
        const JsonNumber n = r.read_number("f64");
        if (n.kind == JsonNumber::Kind::Unsigned) return static_cast<double>(n.u);
        if (n.kind == JsonNumber::Kind::Negative) return static_cast<double>(n.i);
        return n.f;
    }
    // NaN and infinity are written as null in a value tree (a reader refuses them where a number
    // is required); text writers refuse them.
    static OrderedJson write(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }
    template <class W>
    static void emit(W& w, double v) { w.f64(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "number"}, {"format", "double"}}; }
};

// A 64-bit float written as null when it is NaN or infinite, in text as in value trees; reading
// still requires a number (null is refused as an invalid type). For contracts whose writers must
// not fail on a non-finite value but whose readers refuse it where a number is required.
struct NullWrittenF64Codec {
    using value_type = double;
    static double read(JsonReader& r) { return JsonCodec<double>::read(r); }
    static OrderedJson write(double v) { return JsonCodec<double>::write(v); }
    template <class W>
    static void emit(W& w, double v) {
        if (std::isfinite(v)) w.f64(v);
        else w.null();
    }
    static OrderedJson schema(SchemaGenerator& g) { return JsonCodec<double>::schema(g); }
};

// A 32-bit float: any JSON number, rounded from its text to the nearest 32-bit value; a number
// beyond the 32-bit range fails with "invalid value". Written widened to 64 bits in a value tree;
// a NaN or infinite value is not written.
struct F32Codec {
    using value_type = float;
    static float read(JsonReader& r);
    static OrderedJson write(float v) {
        if (!std::isfinite(v)) throw JsonWriteError(".", "a NaN or infinite number cannot be written");
        return static_cast<double>(v);
    }
    template <class W>
    static void emit(W& w, float v) { w.f32(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "number"}, {"format", "float"}}; }
};

template <>
struct JsonCodec<float> : F32Codec {};

// A 32-bit float whose text beyond the 32-bit range reads as an infinity of its sign instead of
// failing (a contract whose validation, not its reader, judges finiteness). Written as F32Codec.
struct F32SaturatingCodec : F32Codec {
    static float read(JsonReader& r);
};

// A 32-bit float of a report: a NaN or infinite value is written as null, in text and in value
// trees, where F32Codec refuses it. Read as F32Codec.
struct F32OrNullCodec : F32Codec {
    static OrderedJson write(float v) { return std::isfinite(v) ? OrderedJson(static_cast<double>(v)) : OrderedJson(nullptr); }
    template <class W>
    static void emit(W& w, float v) {
        if (std::isfinite(v)) w.f32(v);
        else w.null();
    }
};

// A signed count of the machine word, held as std::int64_t.
struct IsizeCodec {
    using value_type = std::int64_t;
    static std::int64_t read(JsonReader& r) { return detail::read_signed(r, INT64_MIN, INT64_MAX, "isize"); }
    static OrderedJson write(std::int64_t v) { return v; }
    template <class W>
    static void emit(W& w, std::int64_t v) { w.integer(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "int"}}; }
};

// A 64-bit float that is written as null when it is NaN or infinite, in text as in value trees;
// null reads back as NaN. For measured values that may be undefined (a mean of nothing).
struct F64OrNullCodec {
    using value_type = double;
    static double read(JsonReader& r) {
        if (r.peek() == JsonReader::Next::Null) {
            r.read_null();
            return std::numeric_limits<double>::quiet_NaN();
        }
        return JsonCodec<double>::read(r);
    }
    static OrderedJson write(double v) { return JsonCodec<double>::write(v); }
    template <class W>
    static void emit(W& w, double v) {
        if (std::isfinite(v)) w.f64(v);
        else w.null();
    }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", {"number", "null"}}, {"format", "double"}}; }
};

// Any JSON value, kept as a generic value.
template <>
struct JsonCodec<nlohmann::json> {
    using value_type = nlohmann::json;
    static nlohmann::json read(JsonReader& r) { return r.read_value(); }
    static OrderedJson write(const nlohmann::json& v) { return to_ordered_json(v); }
    template <class W>
    static void emit(W& w, const nlohmann::json& v) { w.value(v); }
    static OrderedJson schema(SchemaGenerator&) { return true; }
};

// Any JSON value, described in the schema by the empty schema {} instead of true.
struct AnyJsonCodec : JsonCodec<nlohmann::json> {
    static OrderedJson schema(SchemaGenerator&) { return OrderedJson::object(); }
};

// A list whose elements use the codec `C`.
template <class C>
struct ListCodec {
    using value_type = std::vector<typename C::value_type>;
    static value_type read(JsonReader& r) {
        value_type out;
        r.begin_array();
        std::size_t index = 0;
        while (r.next_element()) {
            r.push(index++);
            out.push_back(C::read(r));
            r.pop();
        }
        return out;
    }
    static OrderedJson write(const value_type& v) requires TreeWriting<C> {
        OrderedJson out = OrderedJson::array();
        std::size_t index = 0;
        try {
            for (; index < v.size(); ++index) out.push_back(C::write(v[index]));
        } catch (const JsonWriteError& e) {
            throw e.within(index);
        }
        return out;
    }
    template <class W>
    static void emit(W& w, const value_type& v) requires Emitting<C, W> {
        w.begin_array();
        std::size_t index = 0;
        try {
            for (; index < v.size(); ++index) {
                w.element();
                C::emit(w, v[index]);
            }
        } catch (const JsonWriteError& e) {
            throw e.within(index);
        }
        w.end_array();
    }
    static OrderedJson schema(SchemaGenerator& g) requires SchemaDescribing<C> { return {{"type", "array"}, {"items", C::schema(g)}}; }
};

template <class T>
struct JsonCodec<std::vector<T>> : ListCodec<JsonCodec<T>> {};

// What a fixed-length array does with an element beyond its length.
enum class ArrayExcess {
    Trailing,  // "trailing characters" at that element ("trailing comma" before the bracket)
    Counted,   // every element is read, then "invalid length <count>, expected ..."
};

// A fixed number of values with the codec `C`: "invalid length <i>, expected an array of length
// <N>" when fewer are given.
template <class C, std::size_t N, ArrayExcess Excess = ArrayExcess::Counted>
struct FixedArrayCodec {
    using value_type = std::array<typename C::value_type, N>;
    static std::string expected() {
        // Appended rather than joined by a temporary: GCC 12 reads the moved temporary's short
        // buffer as too small where the merged units inline it (a false -Warray-bounds).
        std::string out = "an array of length ";
        out += std::to_string(N);
        return out;
    }
    static value_type read(JsonReader& r) {
        value_type out{};
        if (r.peek() != JsonReader::Next::Array) r.fail_invalid_type(expected());
        r.begin_array();
        std::size_t count = 0;
        for (; count < N; ++count) {
            if (!r.next_element()) r.fail("invalid length " + std::to_string(count) + ", expected " + expected());
            r.push(count);
            out[count] = C::read(r);
            r.pop();
        }
        if constexpr (Excess == ArrayExcess::Trailing) {
            r.end_array_exact();
        } else {
            while (r.next_element()) {
                r.push(count);
                C::read(r);
                r.pop();
                ++count;
            }
            if (count != N) r.fail("invalid length " + std::to_string(count) + ", expected " + expected());
        }
        return out;
    }
    static OrderedJson write(const value_type& v) requires TreeWriting<C> {
        OrderedJson out = OrderedJson::array();
        std::size_t index = 0;
        try {
            for (; index < N; ++index) out.push_back(C::write(v[index]));
        } catch (const JsonWriteError& e) {
            throw e.within(index);
        }
        return out;
    }
    template <class W>
    static void emit(W& w, const value_type& v) requires Emitting<C, W> {
        w.begin_array();
        std::size_t index = 0;
        try {
            for (; index < N; ++index) {
                w.element();
                C::emit(w, v[index]);
            }
        } catch (const JsonWriteError& e) {
            throw e.within(index);
        }
        w.end_array();
    }
    static OrderedJson schema(SchemaGenerator& g) requires SchemaDescribing<C> {
        return {{"type", "array"}, {"items", C::schema(g)}, {"minItems", N}, {"maxItems", N}};
    }
};

template <class T, std::size_t N>
struct JsonCodec<std::array<T, N>> : FixedArrayCodec<JsonCodec<T>, N> {};

// A map from text whose values use the codec `C`; a key given twice keeps its later value. Keys
// are held and written in byte order.
template <class C>
struct MapCodec {
    using T = typename C::value_type;
    using value_type = std::map<std::string, T>;
    static std::map<std::string, T> read(JsonReader& r) {
        std::map<std::string, T> out;
        r.begin_object();
        std::string key;
        while (r.next_key(key)) {
            r.push(key);
            out.insert_or_assign(key, C::read(r));
            r.pop();
        }
        return out;
    }
    static OrderedJson write(const std::map<std::string, T>& v) requires TreeWriting<C> {
        OrderedJson out = OrderedJson::object();
        for (const auto& [key, item] : v) {
            try {
                out[JsonCodec<std::string>::write(key).template get<std::string>()] = C::write(item);
            } catch (const JsonWriteError& e) {
                throw e.within(key);
            }
        }
        return out;
    }
    template <class W>
    static void emit(W& w, const std::map<std::string, T>& v) requires Emitting<C, W> {
        w.begin_object();
        for (const auto& [key, item] : v) {
            w.key(key);
            try {
                C::emit(w, item);
            } catch (const JsonWriteError& e) {
                throw e.within(key);
            }
        }
        w.end_object();
    }
    static OrderedJson schema(SchemaGenerator& g) {
        return {{"type", "object"}, {"additionalProperties", C::schema(g)}};
    }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> : MapCodec<JsonCodec<T>> {};

// JSON null reads as nothing; nothing is written as null. `C` is the codec of the held value.
template <class C>
struct OptionalCodec {
    using value_type = std::optional<typename C::value_type>;
    static value_type read(JsonReader& r) {
        if (r.peek() == JsonReader::Next::Null) {
            r.read_null();
            return std::nullopt;
        }
        return C::read(r);
    }
    // A NaN or infinite float held is written as null, like nothing.
    static OrderedJson write(const value_type& v) requires TreeWriting<C> { return v && !non_finite(*v) ? C::write(*v) : OrderedJson(nullptr); }
    template <class W>
    static void emit(W& w, const value_type& v) requires Emitting<C, W> {
        if (v && !non_finite(*v)) C::emit(w, *v);
        else w.null();
    }
    static OrderedJson schema(SchemaGenerator& g) requires SchemaDescribing<C> { return open_schema_to_null(C::schema(g)); }

private:
    template <class T>
    static bool non_finite(const T& v) {
        if constexpr (std::is_floating_point_v<T>) return !std::isfinite(v);
        else return false;
    }
};

template <class T>
struct JsonCodec<std::optional<T>> : OptionalCodec<JsonCodec<T>> {};

// ---------------------------------------------------------------------------------------------
// Enumerations

template <class E>
struct EnumDescription {
    std::string name;
    std::vector<std::pair<E, std::string>> members;  // declared order

    const std::string& text(E value) const {
        for (const auto& [member, text] : members)
            if (member == value) return text;
        return members.front().second;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& member : members) out.push_back(member.second);
        return out;
    }
};

template <class E>
using EnumDescriber = const EnumDescription<E>&(std::type_identity<E>);

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
    { describe_enum(std::type_identity<E>{}) } -> std::same_as<const EnumDescription<E>&>;
};

template <DescribedEnum E>
struct JsonCodec<E> {
    using value_type = E;
    static const EnumDescription<E>& description() { return describe_enum(std::type_identity<E>{}); }

    static E match(JsonReader& r, const std::string& text) {
        const auto& d = description();
        for (const auto& [member, member_text] : d.members)
            if (member_text == text) return member;
        r.fail("unknown variant `" + text + "`, expected " + backquoted_list(d.texts()));
    }

    // A member text, or a one-key object {"<member text>": null}.
    static E read(JsonReader& r) {
        switch (r.peek()) {
        case JsonReader::Next::String: return match(r, r.read_string("a string"));
        case JsonReader::Next::Object: {
            r.begin_object();
            std::string key;
            if (!r.next_key(key)) r.fail("expected value");
            const E value = match(r, key);
            r.push(key);
            r.read_null();
            r.pop();
            if (r.next_key(key)) r.fail("expected value");
            return value;
        }
        case JsonReader::Next::End: r.fail("EOF while parsing a value");
        default: r.fail_on_byte("expected value");
        }
    }
    static OrderedJson write(E v) { return description().text(v); }
    template <class W>
    static void emit(W& w, E v) { w.string(description().text(v)); }
    static OrderedJson schema(SchemaGenerator& g) {
        const auto& d = description();
        return g.reference(d.name, [&](SchemaGenerator&) {
            return OrderedJson{{"type", "string"}, {"enum", d.texts()}};
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Records

// What a record does with a key it does not declare.
enum class UnknownKeys {
    Refuse,  // "unknown field" error
    Keep,    // into the record's `extra` map, written back beside the declared keys
    Skip,    // passed over and lost
};

// When a field is written.
enum class WriteWhen {
    Always,        // required and defaulted fields; an optional field only when it holds a value
    NotEmpty,      // a list or map left out while empty
    NullIfAbsent,  // an optional field written as null when it holds nothing
};

// The order of a written record's keys.
enum class KeyOrder {
    Declared,  // the description's field order
    Bytes,     // byte order of the keys' UTF-8 text
};

namespace detail {

struct FieldCore;

// The operations of one kind of field: each takes the field and the address of its value (the
// member, or the whole record for a computed field). Every field of one codec, in every record,
// shares one table, so a record adds no code of its own per field. An operation that the codec
// lacks is null.
struct FieldOps {
    void (*read)(const FieldCore&, JsonReader&, void* value) = nullptr;
    void (*apply_default)(const FieldCore&, void* value) = nullptr;
    void (*write)(const FieldCore&, const void* value, OrderedJson& out) = nullptr;
    void (*emit)(const FieldCore&, JsonTextWriter&, const void* value) = nullptr;
    void (*emit_tree)(const FieldCore&, JsonTreeWriter&, const void* value) = nullptr;
    OrderedJson (*schema)(const FieldCore&, SchemaGenerator&) = nullptr;
    OrderedJson (*default_json)(const FieldCore&) = nullptr;
};

// A record field apart from the record's type: its key and rules, its codec's operations, where
// its value sits in a record (`locate`, given the stored member pointer), and its default value
// (or, for a computed field, the function computing it) in `state`.
struct FieldCore {
    // Required: must be given (key, or array element). Defaulted: may be left out (key, or element
    // at the end of the array form) and then takes its default, or keeps the record's own
    // initial value when it has none. Optional: may be left out and is then absent. Nullable:
    // absent when its key is missing, but its array element must be given (as null when absent).
    // Computed: written only.
    enum class Presence { Required, Defaulted, Optional, Nullable, Computed };

    std::string key;
    Presence presence = Presence::Required;
    std::string alias;        // a second key accepted on reading (`also_named`)
    bool in_schema = true;    // listed among the schema's properties (`unlisted`)
    std::string description;  // the property's schema description (`described`)

    WriteWhen when = WriteWhen::Always;
    const FieldOps* ops = nullptr;
    void* (*locate)(const FieldCore&, void* record) = nullptr;
    std::array<unsigned char, 16> member{};  // the bytes of the member pointer
    std::shared_ptr<const void> state;

    FieldCore();
    FieldCore(const FieldCore&);
    FieldCore(FieldCore&&) noexcept;
    FieldCore& operator=(const FieldCore&);
    FieldCore& operator=(FieldCore&&) noexcept;
    ~FieldCore();

    bool readable() const { return presence != Presence::Computed; }
    bool can_be_left_out() const { return presence == Presence::Defaulted || presence == Presence::Optional; }
    bool matches(std::string_view k) const { return key == k || (!alias.empty() && alias == k); }
    bool has_default() const { return ops && ops->apply_default && state; }
    bool has_default_json() const { return ops && ops->default_json && state; }

    // The operations on a record given by its address; a missing one throws std::bad_function_call.
    void read_into(JsonReader& r, void* record) const;
    void apply_default_to(void* record) const;
    void write_from(const void* record, OrderedJson& out) const;
    void emit_from(JsonTextWriter& w, const void* record) const;
    void emit_tree_from(JsonTreeWriter& w, const void* record) const;
    OrderedJson field_schema(SchemaGenerator& g) const;
    OrderedJson written_default() const;
};

}  // namespace detail

template <class R>
struct RecordField : detail::FieldCore {
    void read(JsonReader& r, R& rec) const { read_into(r, std::addressof(rec)); }
    void apply_default(R& rec) const { apply_default_to(std::addressof(rec)); }
    void write(const R& rec, OrderedJson& out) const { write_from(std::addressof(rec), out); }
    OrderedJson schema(SchemaGenerator& g) const { return field_schema(g); }
    // Writes the key and its value, or nothing (by the field's `WriteWhen`).
    void emit(JsonTextWriter& w, const R& rec) const { emit_from(w, std::addressof(rec)); }
    void emit_tree(JsonTreeWriter& w, const R& rec) const { emit_tree_from(w, std::addressof(rec)); }  // into a generic value
    OrderedJson default_json() const { return written_default(); }  // the default as written, for schemas
};

template <class R>
struct RecordDescription {
    std::string name;
    UnknownKeys unknown_keys = UnknownKeys::Skip;
    bool array_form = false;
    JsonMap R::*extra = nullptr;  // the keep rule's map
    std::vector<RecordField<R>> fields;
    // The schema shows "default": null for every optional field (a field that may be absent or
    // null and then holds nothing).
    bool optional_default_null = false;
    ArrayExcess array_excess = ArrayExcess::Trailing;  // an element beyond the last field
    KeyOrder key_order = KeyOrder::Declared;
    // The schema shows every default, null and empty ones included.
    bool defaults_always_shown = false;
    std::string description{};  // the record's schema description, when it has one
};

// The type of a record's description function, so that a contract's header declares the
// descriptions of its records one a line without writing the signature out:
//     vorn_common::RecordDescriber<Atom> describe_record;
// declares `const RecordDescription<Atom>& describe_record(std::type_identity<Atom>)`, defined
// beside the record's other code. `EnumDescriber` does the same for an enumeration:
//     vorn_common::EnumDescriber<Kind> describe_enum;
template <class R>
using RecordDescriber = const RecordDescription<R>&(std::type_identity<R>);

// The definition of a record's description, for a contract whose records take their name from
// their type and their settings from one maker function:
//     VORN_RECORD_DESCRIPTION(report, Atom, required_field("name", &R::name), ...)
// defines `describe_record(std::type_identity<Atom>)`: `make<R>("Atom")` gives the description's
// settings (unknown keys, array form, ...) and any fields that head every record of its family, the
// list the record's own fields after them, `R` naming the record in it. Without a list the maker's
// fields stand alone (a maker that describes a whole family of records).
#define VORN_RECORD_DESCRIPTION(make, Type, ...)                                              \
    const ::vorn_common::RecordDescription<Type>& describe_record(std::type_identity<Type>) { \
        using R = Type;                                                                       \
        static const auto d = [] {                                                            \
            auto d = make<R>(#Type);                                                          \
            __VA_OPT__(d.fields.insert(d.fields.end(), {__VA_ARGS__});)                       \
            return d;                                                                         \
        }();                                                                                  \
        return d;                                                                             \
    }

// The same for an enumeration named after its type, its members listed in declared order:
//     VORN_ENUM_DESCRIPTION(Kind, {Kind::Bond, "bond"}, {Kind::Angle, "angle"})
#define VORN_ENUM_DESCRIPTION(Type, ...)                                                  \
    const ::vorn_common::EnumDescription<Type>& describe_enum(std::type_identity<Type>) { \
        static const ::vorn_common::EnumDescription<Type> d{#Type, {__VA_ARGS__}};         \
        return d;                                                                         \
    }

template <class R>
concept DescribedRecord = requires {
    { describe_record(std::type_identity<R>{}) } -> std::same_as<const RecordDescription<R>&>;
};

namespace detail {

template <class T>
bool is_empty_value(const T& value) {
    if constexpr (requires { value.empty(); }) return value.empty();
    else return false;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The address of the member that the field's stored member pointer names.
template <class R, class T>
void* member_slot(const FieldCore& f, void* record) {
    T R::*member;
    std::memcpy(&member, f.member.data(), sizeof member);
    return std::addressof(static_cast<R*>(record)->*member);
}
void* record_itself(const FieldCore& f, void* record);

// Sets everything of a field but its codec's operations' own choices.
void init_field(FieldCore& f, std::string key, FieldCore::Presence presence, WriteWhen when, const FieldOps* ops,
                void* (*locate)(const FieldCore&, void*), const void* member, std::size_t member_size,
                std::shared_ptr<const void> state);

// The operations of a member field with codec `C`; its default is a std::function<T()>.
template <class C>
struct MemberOps {
    using T = typename C::value_type;
    static const std::function<T()>& default_value(const FieldCore& f) { return *static_cast<const std::function<T()>*>(f.state.get()); }

    static void read(const FieldCore&, JsonReader& r, void* value) { *static_cast<T*>(value) = C::read(r); }
    static void apply_default(const FieldCore& f, void* value) { *static_cast<T*>(value) = default_value(f)(); }
    static bool left_out(const FieldCore& f, const T& value) {
        if constexpr (is_optional<T>::value) {
            if (!value && f.when != WriteWhen::NullIfAbsent) return true;
        }
        return f.when == WriteWhen::NotEmpty && is_empty_value(value);
    }
    static void write(const FieldCore& f, const void* v, OrderedJson& out) {
        const T& value = *static_cast<const T*>(v);
        if (left_out(f, value)) return;
        try {
            out[f.key] = C::write(value);
        } catch (const JsonWriteError& e) {
            throw e.within(f.key);
        }
    }
    template <class W>
    static void emit(const FieldCore& f, W& w, const void* v) {
        const T& value = *static_cast<const T*>(v);
        if (left_out(f, value)) return;
        w.key(f.key);
        try {
            C::emit(w, value);
        } catch (const JsonWriteError& e) {
            throw e.within(f.key);
        }
    }
    static OrderedJson schema(const FieldCore& f, SchemaGenerator& g) {
        OrderedJson schema = C::schema(g);
        if constexpr (!is_optional<T>::value && TreeWriting<C>) {  // optional fields default to nothing, never shown
            if (f.state && schema.is_object() && !(f.when == WriteWhen::NotEmpty && is_empty_value(default_value(f)()))) {
                schema["default"] = C::write(default_value(f)());
            }
        }
        return schema;
    }
    static OrderedJson default_json(const FieldCore& f) { return C::write(default_value(f)()); }

    static constexpr FieldOps table() {
        FieldOps ops;
        ops.read = &read;
        ops.apply_default = &apply_default;
        if constexpr (TreeWriting<C>) {
            ops.write = &write;
            ops.default_json = &default_json;
        }
        if constexpr (Emitting<C, JsonTextWriter>) ops.emit = &emit<JsonTextWriter>;
        if constexpr (Emitting<C, JsonTreeWriter>) ops.emit_tree = &emit<JsonTreeWriter>;
        if constexpr (SchemaDescribing<C>) ops.schema = &schema;
        return ops;
    }
};
template <class C>
inline constexpr FieldOps member_ops = MemberOps<C>::table();

// The operations of a computed field of record R with value type T; its state is the
// std::function<T(const R&)> computing it.
template <class R, class T>
struct ComputedOps {
    static T compute(const FieldCore& f, const void* record) {
        return (*static_cast<const std::function<T(const R&)>*>(f.state.get()))(*static_cast<const R*>(record));
    }
    static void write(const FieldCore& f, const void* record, OrderedJson& out) {
        const T value = compute(f, record);
        if (f.when == WriteWhen::NotEmpty && is_empty_value(value)) return;
        out[f.key] = JsonCodec<T>::write(value);
    }
    template <class W>
    static void emit(const FieldCore& f, W& w, const void* record) {
        const T value = compute(f, record);
        if (f.when == WriteWhen::NotEmpty && is_empty_value(value)) return;
        w.key(f.key);
        JsonCodec<T>::emit(w, value);
    }
    static constexpr FieldOps table() {
        FieldOps ops;
        ops.write = &write;
        ops.emit = &emit<JsonTextWriter>;
        ops.emit_tree = &emit<JsonTreeWriter>;
        return ops;
    }
};
template <class R, class T>
inline constexpr FieldOps computed_ops = ComputedOps<R, T>::table();

template <class C, class R>
RecordField<R> member_field(std::string key, typename C::value_type R::*member, typename RecordField<R>::Presence presence,
                            std::function<typename C::value_type()> default_value, WriteWhen when) {
    using T = typename C::value_type;
    static_assert(sizeof member <= sizeof(FieldCore::member));
    RecordField<R> f;
    std::shared_ptr<const void> state;
    if (default_value) state = std::make_shared<const std::function<T()>>(std::move(default_value));
    init_field(f, std::move(key), presence, when, &member_ops<C>, &member_slot<R, T>, &member, sizeof member, std::move(state));
    return f;
}

// A record's description apart from the record's type, for the reading, writing and schema
// routines that every record shares.
struct RecordView {
    const std::string* name;
    UnknownKeys unknown_keys;
    bool array_form;
    bool optional_default_null;
    ArrayExcess array_excess;
    KeyOrder key_order;
    bool defaults_always_shown;
    const std::string* description;
    const void* fields;
    std::size_t count;
    const FieldCore& (*field_at)(const void* fields, std::size_t k);

    const FieldCore& field(std::size_t k) const { return field_at(fields, k); }
};

template <class R>
const FieldCore& field_at(const void* fields, std::size_t k) {
    return (*static_cast<const std::vector<RecordField<R>>*>(fields))[k];
}

template <class R>
RecordView record_view(const RecordDescription<R>& d) {
    return {&d.name,     d.unknown_keys, d.array_form,     d.optional_default_null, d.array_excess, d.key_order,
            d.defaults_always_shown, &d.description, &d.fields, d.fields.size(), &field_at<R>};
}

// The record's object form into `record`; unknown keys kept go into `extra` (none: skipped).
void read_record_object(JsonReader& r, const RecordView& d, void* record, JsonMap* extra);
// The record's positional array form into `record`.
void read_record_array(JsonReader& r, const RecordView& d, void* record);
std::string expected_record_array(const RecordView& d);
// Field positions in the order of the written keys.
std::vector<std::size_t> record_write_order(const RecordView& d);
// Declared fields in `order`, then the `extra` entries in key order.
OrderedJson write_record(const RecordView& d, const std::vector<std::size_t>& order, const void* record, const JsonMap* extra);
void emit_record(JsonTextWriter& w, const RecordView& d, const std::vector<std::size_t>& order, const void* record,
                 const JsonMap* extra);
void emit_record(JsonTreeWriter& w, const RecordView& d, const std::vector<std::size_t>& order, const void* record,
                 const JsonMap* extra);
// The inline object schema of the record.
OrderedJson record_definition(SchemaGenerator& g, const RecordView& d);

}  // namespace detail

// A field that reading requires. `C` is the field's codec (by default that of its member type).
template <class C, class R>
RecordField<R> required_field(std::string key, typename C::value_type R::*member, WriteWhen when = WriteWhen::Always) {
    return detail::member_field<C, R>(std::move(key), member, RecordField<R>::Presence::Required, {}, when);
}
template <class R, class T>
RecordField<R> required_field(std::string key, T R::*member, WriteWhen when = WriteWhen::Always) {
    return required_field<JsonCodec<T>, R>(std::move(key), member, when);
}

// A field that holds nothing when its key is absent or null; left out of the written record then
// (unless `when` is NullIfAbsent). `C` is the codec of the held value.
template <class C, class R>
RecordField<R> optional_field(std::string key, std::optional<typename C::value_type> R::*member,
                              WriteWhen when = WriteWhen::Always) {
    return detail::member_field<OptionalCodec<C>, R>(std::move(key), member, RecordField<R>::Presence::Optional, {}, when);
}
template <class R, class T>
RecordField<R> optional_field(std::string key, std::optional<T> R::*member, WriteWhen when = WriteWhen::Always) {
    return optional_field<JsonCodec<T>, R>(std::move(key), member, when);
}

// A field that takes `default_value()` when its key is absent (or, with no `default_value`,
// keeps the value the record starts with); the schema shows that default unless the writer would
// leave it out.
template <class C, class R>
RecordField<R> defaulted_field(std::string key, typename C::value_type R::*member,
                               std::type_identity_t<std::function<typename C::value_type()>> default_value,
                               WriteWhen when = WriteWhen::Always) {
    return detail::member_field<C, R>(std::move(key), member, RecordField<R>::Presence::Defaulted, std::move(default_value),
                                      when);
}
template <class R, class T>
RecordField<R> defaulted_field(std::string key, T R::*member, std::type_identity_t<std::function<T()>> default_value,
                               WriteWhen when = WriteWhen::Always) {
    return defaulted_field<JsonCodec<T>, R>(std::move(key), member, std::move(default_value), when);
}

// A field absent when its key is missing (or null) whose array element must still be given;
// written as null when absent. `C` is the codec of the whole member (an optional value).
template <class C, class R>
RecordField<R> nullable_field(std::string key, typename C::value_type R::*member) {
    return detail::member_field<C, R>(std::move(key), member, RecordField<R>::Presence::Nullable, {}, WriteWhen::NullIfAbsent);
}

// The field also read under a second key; a record given both fails as a duplicate.
template <class R>
RecordField<R> also_named(RecordField<R> field, std::string alias) {
    field.alias = std::move(alias);
    return field;
}

// The field read and written as usual but left out of the record's schema.
template <class R>
RecordField<R> unlisted(RecordField<R> field) {
    field.in_schema = false;
    return field;
}

// The field with a description in the schema.
template <class R>
RecordField<R> described(RecordField<R> field, std::string description) {
    field.description = std::move(description);
    return field;
}

// A value derived from the record each time it is written; never read, not in the schema.
template <class R, class T>
RecordField<R> computed_field(std::string key, std::type_identity_t<std::function<T(const R&)>> compute,
                              WriteWhen when = WriteWhen::Always) {
    RecordField<R> f;
    detail::init_field(f, std::move(key), RecordField<R>::Presence::Computed, when, &detail::computed_ops<R, T>, &detail::record_itself,
                       nullptr, 0, std::make_shared<const std::function<T(const R&)>>(std::move(compute)));
    return f;
}

// Reading, writing and the schema of a record whose description `Self::description()` gives.
// The work is done once for every record (`detail::read_record_object` and the rest); only the
// record's construction and its members' places are its own.
template <class R, class Self>
struct RecordCodec {
    using value_type = R;

    static R read(JsonReader& r) {
        const auto& d = Self::description();
        const auto next = r.peek();
        if (next == JsonReader::Next::Object) return read_object(r, d);
        if (next == JsonReader::Next::Array && d.array_form) return read_array(r, d);
        r.fail_invalid_type("struct " + d.name);
    }

    static R read_object(JsonReader& r, const RecordDescription<R>& d) {
        R out{};
        detail::read_record_object(r, detail::record_view(d), std::addressof(out), d.extra ? &(out.*(d.extra)) : nullptr);
        return out;
    }

    static R read_array(JsonReader& r, const RecordDescription<R>& d) {
        R out{};
        detail::read_record_array(r, detail::record_view(d), std::addressof(out));
        return out;
    }

    static std::string expected_array(const RecordDescription<R>& d) { return detail::expected_record_array(detail::record_view(d)); }

    // Field positions in the order of the written keys.
    static const std::vector<std::size_t>& write_order() {
        static const std::vector<std::size_t> order = detail::record_write_order(detail::record_view(Self::description()));
        return order;
    }

    // Declared fields in the record's key order, then the `extra` entries in key order.
    static OrderedJson write(const R& rec) {
        const auto& d = Self::description();
        return detail::write_record(detail::record_view(d), write_order(), std::addressof(rec), d.extra ? &(rec.*(d.extra)) : nullptr);
    }

    template <class W>
    static void emit(W& w, const R& rec) {
        const auto& d = Self::description();
        const JsonMap* extra = d.extra ? &(rec.*(d.extra)) : nullptr;
        if constexpr (std::is_same_v<W, JsonTreeWriter>) detail::emit_record(w, detail::record_view(d), write_order(), std::addressof(rec), extra);
        else detail::emit_record(static_cast<JsonTextWriter&>(w), detail::record_view(d), write_order(), std::addressof(rec), extra);
    }

    // The inline object schema of the record.
    static OrderedJson definition(SchemaGenerator& g) { return detail::record_definition(g, detail::record_view(Self::description())); }

    static OrderedJson schema(SchemaGenerator& g) {
        return g.reference(Self::description().name, [](SchemaGenerator& gen) { return definition(gen); });
    }
};

template <DescribedRecord R>
struct JsonCodec<R> : RecordCodec<R, JsonCodec<R>> {
    static const RecordDescription<R>& description() { return describe_record(std::type_identity<R>{}); }
};

// ---------------------------------------------------------------------------------------------
// Documents

// Reads one value of type T with the codec `C` from JSON text (white space around it allowed),
// or throws `RecordReadError`.
template <class T, class C = JsonCodec<T>>
T read_json_document(std::string_view text, const ReaderOptions& options = {}) {
    JsonReader reader(text, options);
    T value = C::read(reader);
    reader.finish();
    return value;
}

// The document road: text parsed whole into a generic value (a repeated key keeps its later
// value; the reader's own faults, with line and column), then read as a record from that value,
// whose objects present their keys in byte order. Errors of the second step name the path; their
// position means nothing to the caller.
nlohmann::json parse_json_document(std::string_view text, const ReaderOptions& options = {});
// The same, keeping the texts of the numbers read as floats, so that the record read from the
// value (below) judges its integers on the text as written.
nlohmann::json parse_json_document(std::string_view text, const ReaderOptions& options, NumberTexts& texts);

// The compact text of a value, each float that has a kept text written as that text.
std::string compact_json_text(const nlohmann::json& value, const NumberTexts& texts);

template <class T, class C = JsonCodec<T>>
T read_json_value(const nlohmann::json& value, const ReaderOptions& options = {}, const NumberTexts& texts = {}) {
    const std::string text = texts.empty() ? value.dump() : compact_json_text(value, texts);
    JsonReader reader(text, options);
    T out = C::read(reader);
    reader.finish();
    return out;
}

// `read_json_document`, keeping in `texts` the texts of the floats of the generic values read
// inside the record (by pointers from the top of the document), for the integer readers of those
// values (`json_unsigned(value, text)`).
template <class T, class C = JsonCodec<T>>
T read_json_document(std::string_view text, const ReaderOptions& options, NumberTexts& texts) {
    JsonReader reader(text, options);
    reader.keep_number_texts(&texts);
    T value = C::read(reader);
    reader.finish();
    return value;
}

// The value as text: compact or pretty, floats in the given form.
template <class T, class C = JsonCodec<T>>
std::string write_json_text(const T& value, bool pretty, FloatText floats, std::size_t reserve = 0) {
    std::string out;
    out.reserve(reserve);
    JsonTextWriter w(out, pretty, floats);
    C::emit(w, value);
    return out;
}

// The value as a generic JSON value, written by the codec's text rules (a NaN or infinite number
// and text that is not UTF-8 are refused as in text).
template <class T, class C = JsonCodec<T>>
nlohmann::json write_json_tree(const T& value, FloatText floats = FloatText::Plain) {
    JsonTreeWriter w(floats);
    C::emit(w, value);
    return w.take();
}

// The value with record members in declared order.
template <class T>
OrderedJson write_declared_order(const T& value) {
    return JsonCodec<T>::write(value);
}

// The value as a generic JSON value (every object's keys sorted).
template <class T>
nlohmann::json write_generic(const T& value) {
    return to_generic_json(JsonCodec<T>::write(value));
}

// The schema document whose root is the record R, titled with the record's name.
template <DescribedRecord R>
nlohmann::json record_schema_document() {
    return schema_document(JsonCodec<R>::description().name, [](SchemaGenerator& g) { return JsonCodec<R>::definition(g); });
}

}  // namespace vorn_common
