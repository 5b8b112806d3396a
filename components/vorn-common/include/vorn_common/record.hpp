#pragma once
// Typed JSON records described once. A record type lists its fields (key, member, presence,
// default, how it is written) in one `RecordDescription`, found by argument-dependent lookup of
// `describe_record(std::type_identity<R>)`; enumerations list their member texts in an
// `EnumDescription` found by `describe_enum(std::type_identity<E>)`. From that one description
// the templates below read a record from JSON text with path-aware errors (object form, and the
// positional array form where the record allows it), write it in declared order, and describe it
// as a draft-07 JSON Schema definition.
//
// Value kinds: std::string, bool, std::uint64_t, std::uint8_t, NonZeroU64Codec, double, nlohmann::json
// (any value), std::vector<T>, std::map<std::string, T>, std::optional<T>, described enumerations
// and records, and any type with its own `JsonCodec` specialisation.

#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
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

template <class T>
OrderedJson write_json_value(const T& value) {
    return JsonCodec<T>::write(value);
}

template <>
struct JsonCodec<std::string> {
    using value_type = std::string;
    static std::string read(JsonReader& r) { return r.read_string("a string"); }
    static OrderedJson write(const std::string& v) { return v; }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "string"}}; }
};

template <>
struct JsonCodec<bool> {
    using value_type = bool;
    static bool read(JsonReader& r) { return r.read_bool("a boolean"); }
    static OrderedJson write(bool v) { return v; }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "boolean"}}; }
};

namespace detail {
std::uint64_t read_unsigned(JsonReader& r, std::uint64_t min, std::uint64_t max, std::string_view expected);
}

template <>
struct JsonCodec<std::uint64_t> {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 0, UINT64_MAX, "u64"); }
    static OrderedJson write(std::uint64_t v) { return v; }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0.0}}; }
};

template <>
struct JsonCodec<std::uint8_t> {
    using value_type = std::uint8_t;
    static std::uint8_t read(JsonReader& r) { return static_cast<std::uint8_t>(detail::read_unsigned(r, 0, 255, "u8")); }
    static OrderedJson write(std::uint8_t v) { return static_cast<std::uint64_t>(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint8"}, {"minimum", 0.0}}; }
};

template <>
struct JsonCodec<std::uint32_t> {
    using value_type = std::uint32_t;
    static std::uint32_t read(JsonReader& r) { return static_cast<std::uint32_t>(detail::read_unsigned(r, 0, UINT32_MAX, "u32")); }
    static OrderedJson write(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0.0}}; }
};

namespace detail {
std::int64_t read_signed(JsonReader& r, std::int64_t min, std::int64_t max, std::string_view expected);
}

template <>
struct JsonCodec<std::int32_t> {
    using value_type = std::int32_t;
    static std::int32_t read(JsonReader& r) { return static_cast<std::int32_t>(detail::read_signed(r, INT32_MIN, INT32_MAX, "i32")); }
    static OrderedJson write(std::int32_t v) { return static_cast<std::int64_t>(v); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "int32"}}; }
};

// An unsigned count or index of the machine word, held as std::uint64_t.
struct UsizeCodec {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 0, UINT64_MAX, "usize"); }
    static OrderedJson write(std::uint64_t v) { return v; }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0.0}}; }
};

// A duration or count published as a 128-bit unsigned integer; held as std::uint64_t, which
// every value the system produces fits in.
struct U128Codec {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 0, UINT64_MAX, "u128"); }
    static OrderedJson write(std::uint64_t v) { return v; }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint128"}, {"minimum", 0.0}}; }
};

// An unsigned 64-bit integer that may not be 0, held as std::uint64_t: name it as a field's codec
// (`required_field<NonZeroU64Codec>(...)`, or `OptionalCodec<NonZeroU64Codec>` for an optional
// one).
struct NonZeroU64Codec {
    using value_type = std::uint64_t;
    static std::uint64_t read(JsonReader& r) { return detail::read_unsigned(r, 1, UINT64_MAX, "a nonzero u64"); }
    static OrderedJson write(std::uint64_t v) { return v; }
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
    static OrderedJson write(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "number"}, {"format", "double"}}; }
};

// Any JSON value, kept as a generic value.
template <>
struct JsonCodec<nlohmann::json> {
    using value_type = nlohmann::json;
    static nlohmann::json read(JsonReader& r) { return r.read_value(); }
    static OrderedJson write(const nlohmann::json& v) { return to_ordered_json(v); }
    static OrderedJson schema(SchemaGenerator&) { return true; }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    using value_type = std::vector<T>;
    static std::vector<T> read(JsonReader& r) {
        std::vector<T> out;
        r.begin_array();
        std::size_t index = 0;
        while (r.next_element()) {
            r.push(index++);
            out.push_back(JsonCodec<T>::read(r));
            r.pop();
        }
        return out;
    }
    static OrderedJson write(const std::vector<T>& v) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : v) out.push_back(JsonCodec<T>::write(item));
        return out;
    }
    static OrderedJson schema(SchemaGenerator& g) { return {{"type", "array"}, {"items", JsonCodec<T>::schema(g)}}; }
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
    static OrderedJson write(const value_type& v) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : v) out.push_back(C::write(item));
        return out;
    }
    static OrderedJson schema(SchemaGenerator& g) { return {{"type", "array"}, {"items", C::schema(g)}}; }
};

// A map from text; a key given twice keeps its later value.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
    using value_type = std::map<std::string, T>;
    static std::map<std::string, T> read(JsonReader& r) {
        std::map<std::string, T> out;
        r.begin_object();
        std::string key;
        while (r.next_key(key)) {
            r.push(key);
            out.insert_or_assign(key, JsonCodec<T>::read(r));
            r.pop();
        }
        return out;
    }
    static OrderedJson write(const std::map<std::string, T>& v) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [key, item] : v) out[key] = JsonCodec<T>::write(item);
        return out;
    }
    static OrderedJson schema(SchemaGenerator& g) {
        return {{"type", "object"}, {"additionalProperties", JsonCodec<T>::schema(g)}};
    }
};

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
    static OrderedJson write(const value_type& v) { return v ? C::write(*v) : OrderedJson(nullptr); }
    static OrderedJson schema(SchemaGenerator& g) { return open_schema_to_null(C::schema(g)); }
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
        default: r.fail("expected value");
        }
    }
    static OrderedJson write(E v) { return description().text(v); }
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

template <class R>
struct RecordField {
    enum class Presence { Required, Defaulted, Optional, Computed };

    std::string key;
    Presence presence = Presence::Required;
    std::function<void(JsonReader&, R&)> read;
    std::function<void(R&)> apply_default;
    std::function<void(const R&, OrderedJson&)> write;
    std::function<OrderedJson(SchemaGenerator&)> schema;

    bool readable() const { return presence != Presence::Computed; }
    bool can_be_left_out() const { return presence == Presence::Defaulted || presence == Presence::Optional; }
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
};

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

template <class C, class R>
RecordField<R> member_field(std::string key, typename C::value_type R::*member, typename RecordField<R>::Presence presence,
                            std::function<typename C::value_type()> default_value, WriteWhen when) {
    using T = typename C::value_type;
    RecordField<R> f;
    f.key = key;
    f.presence = presence;
    f.read = [member](JsonReader& r, R& rec) { rec.*member = C::read(r); };
    if (default_value) f.apply_default = [member, default_value](R& rec) { rec.*member = default_value(); };
    f.write = [member, key, when](const R& rec, OrderedJson& out) {
        const T& value = rec.*member;
        if constexpr (is_optional<T>::value) {
            if (!value && when != WriteWhen::NullIfAbsent) return;
        }
        if (when == WriteWhen::NotEmpty && is_empty_value(value)) return;
        out[key] = C::write(value);
    };
    f.schema = [default_value, when](SchemaGenerator& g) {
        OrderedJson schema = C::schema(g);
        if constexpr (!is_optional<T>::value) {  // optional fields default to nothing, never shown
            if (default_value && schema.is_object() && !(when == WriteWhen::NotEmpty && is_empty_value(default_value()))) {
                schema["default"] = C::write(default_value());
            }
        }
        return schema;
    };
    return f;
}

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

// A field that takes `default_value()` when its key is absent; the schema shows that default
// unless the writer would leave it out.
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

// A value derived from the record each time it is written; never read, not in the schema.
template <class R, class T>
RecordField<R> computed_field(std::string key, std::type_identity_t<std::function<T(const R&)>> compute,
                              WriteWhen when = WriteWhen::Always) {
    RecordField<R> f;
    f.key = key;
    f.presence = RecordField<R>::Presence::Computed;
    f.write = [compute = std::move(compute), key, when](const R& rec, OrderedJson& out) {
        const T value = compute(rec);
        if (when == WriteWhen::NotEmpty && detail::is_empty_value(value)) return;
        out[key] = JsonCodec<T>::write(value);
    };
    return f;
}

template <DescribedRecord R>
struct JsonCodec<R> {
    using value_type = R;
    static const RecordDescription<R>& description() { return describe_record(std::type_identity<R>{}); }

    static R read(JsonReader& r) {
        const auto& d = description();
        const auto next = r.peek();
        if (next == JsonReader::Next::Object) return read_object(r, d);
        if (next == JsonReader::Next::Array && d.array_form) return read_array(r, d);
        r.fail_invalid_type("struct " + d.name);
    }

    static R read_object(JsonReader& r, const RecordDescription<R>& d) {
        R out{};
        std::vector<bool> seen(d.fields.size(), false);
        r.begin_object();
        std::string key;
        while (r.next_key(key)) {
            std::size_t index = d.fields.size();
            for (std::size_t k = 0; k < d.fields.size(); ++k) {
                if (d.fields[k].readable() && d.fields[k].key == key) {
                    index = k;
                    break;
                }
            }
            if (index < d.fields.size()) {
                if (seen[index]) r.fail_at_key("duplicate field `" + key + "`");
                seen[index] = true;
                r.push(key);
                d.fields[index].read(r, out);
                r.pop();
                continue;
            }
            switch (d.unknown_keys) {
            case UnknownKeys::Refuse: {
                std::vector<std::string> keys;
                for (const auto& f : d.fields)
                    if (f.readable()) keys.push_back(f.key);
                r.push(key);
                r.fail_at_key("unknown field `" + key + "`, expected " + backquoted_list(keys));
            }
            case UnknownKeys::Keep:
                if (!d.extra) {  // a description without its map keeps nothing
                    r.skip_value();
                    break;
                }
                r.push(key);
                (out.*(d.extra)).insert_or_assign(key, r.read_value());
                r.pop();
                break;
            case UnknownKeys::Skip: r.skip_value(); break;
            }
        }
        for (std::size_t k = 0; k < d.fields.size(); ++k) {
            const auto& f = d.fields[k];
            if (seen[k] || !f.readable()) continue;
            if (f.presence == RecordField<R>::Presence::Required) r.fail("missing field `" + f.key + "`");
            if (f.apply_default) f.apply_default(out);
        }
        return out;
    }

    static R read_array(JsonReader& r, const RecordDescription<R>& d) {
        R out{};
        r.begin_array();
        std::size_t position = 0;
        for (std::size_t k = 0; k < d.fields.size(); ++k) {
            const auto& f = d.fields[k];
            if (!f.readable()) continue;
            if (!r.next_element()) {
                // The array ended: the rest take their defaults, or the first required one fails.
                std::size_t missing_position = position;
                for (std::size_t j = k; j < d.fields.size(); ++j) {
                    const auto& rest = d.fields[j];
                    if (!rest.readable()) continue;
                    if (!rest.can_be_left_out()) {
                        r.fail("invalid length " + std::to_string(missing_position) + ", expected struct " + d.name +
                               " with " + std::to_string(readable_count(d)) + " elements");
                    }
                    if (rest.apply_default) rest.apply_default(out);
                    ++missing_position;
                }
                return out;
            }
            r.push(position);
            f.read(r, out);
            r.pop();
            ++position;
        }
        r.end_array_exact();
        return out;
    }

    static std::size_t readable_count(const RecordDescription<R>& d) {
        return static_cast<std::size_t>(std::count_if(d.fields.begin(), d.fields.end(), [](const auto& f) { return f.readable(); }));
    }

    // Declared fields in declared order, then the `extra` entries in key order.
    static OrderedJson write(const R& rec) {
        const auto& d = description();
        OrderedJson out = OrderedJson::object();
        for (const auto& f : d.fields) f.write(rec, out);
        if (sizeof(R) >= sizeof(JsonMap) && d.extra) {  // a record smaller than the map holds none
            for (const auto& [key, value] : rec.*(d.extra)) out[key] = to_ordered_json(value);
        }
        return out;
    }

    // The inline object schema of the record.
    static OrderedJson definition(SchemaGenerator& g) {
        const auto& d = description();
        OrderedJson properties = OrderedJson::object();
        std::vector<std::string> required;
        for (const auto& f : d.fields) {
            if (!f.readable()) continue;
            properties[f.key] = f.schema(g);
            if (d.optional_default_null && f.presence == RecordField<R>::Presence::Optional && properties[f.key].is_object())
                properties[f.key]["default"] = nullptr;
            if (f.presence == RecordField<R>::Presence::Required) required.push_back(f.key);
        }
        std::sort(required.begin(), required.end());
        OrderedJson schema{{"type", "object"}, {"properties", std::move(properties)}};
        if (!required.empty()) schema["required"] = required;
        if (d.unknown_keys == UnknownKeys::Refuse) schema["additionalProperties"] = false;
        if (d.unknown_keys == UnknownKeys::Keep) schema["additionalProperties"] = true;
        return schema;
    }

    static OrderedJson schema(SchemaGenerator& g) {
        return g.reference(description().name, [](SchemaGenerator& gen) { return definition(gen); });
    }
};

// ---------------------------------------------------------------------------------------------
// Documents

// Reads one value of type T from JSON text (white space around it allowed), or throws
// `RecordReadError`.
template <class T>
T read_json_document(std::string_view text) {
    JsonReader reader(text);
    T value = JsonCodec<T>::read(reader);
    reader.finish();
    return value;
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
