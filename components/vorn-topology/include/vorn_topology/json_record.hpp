#pragma once
// Typed records described once and read, written and described by JSON Schema from that one
// description.
//
// A record lists its fields as `field(key, &R::member, presence[, default])` in declaration order.
// From that list:
//  - reading (JsonReader) accepts the object form (keys in any order, unknown keys skipped,
//    "duplicate field `{}`", "missing field `{}`") and the array form (values in declaration
//    order, trailing fields with defaults may be left off, "invalid length {}, expected struct
//    {} with {} elements");
//  - writing yields an nlohmann::json object holding every key (absent values as null);
//  - the schema is a draft-07 object schema whose named types live under "definitions".
// The value kinds are handled by Codec<T>: strings, integers of fixed width, 32-bit and 64-bit
// floats, booleans, lists, fixed float arrays, optional values, any JSON value, and named types
// (records and enumerations) that declare their own codec.
//
// Include this header only in the sources that describe records.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_topology/json_reader.hpp"

namespace vorn_topology::json_record {

using Json = nlohmann::json;

// How a field behaves when it is not given.
//  Required: refused when missing (object form) or left off (array form).
//  Default:  takes its default value in both forms; the schema records the default.
//  Optional: an optional value without a default: absent when its key is missing, but its
//            element must be given in the array form; the schema records no default.
enum class Presence { Required, Default, Optional };

// Builds the "definitions" of one schema document.
class SchemaGen {
public:
    template <class T>
    Json reference();

    Json take_definitions() { return std::move(definitions_); }

private:
    Json definitions_ = Json::object();
    std::map<std::type_index, std::string> names_;
    std::set<std::string> taken_;
};

template <class T>
struct Codec;

// ----- value kinds -----

template <>
struct Codec<std::string> {
    static std::string read(JsonReader& r) { return r.read_string(); }
    static Json write(const std::string& v) { return v; }
    static void emit(std::string& out, const std::string& v, int) { append_json_string(out, v); }
    static Json schema(SchemaGen&) { return {{"type", "string"}}; }
};

template <>
struct Codec<bool> {
    static bool read(JsonReader& r) { return r.read_bool(); }
    static Json write(bool v) { return v; }
    static void emit(std::string& out, bool v, int) { out += v ? "true" : "false"; }
    static Json schema(SchemaGen&) { return {{"type", "boolean"}}; }
};

template <>
struct Codec<std::uint64_t> {
    static std::uint64_t read(JsonReader& r) { return r.read_u64("u64"); }
    static Json write(std::uint64_t v) { return v; }
    static void emit(std::string& out, std::uint64_t v, int) { append_json_unsigned(out, v); }
    static Json schema(SchemaGen&) { return {{"format", "uint"}, {"minimum", 0.0}, {"type", "integer"}}; }
};

template <>
struct Codec<std::uint8_t> {
    static std::uint8_t read(JsonReader& r) { return static_cast<std::uint8_t>(r.read_i64(0, 255, "u8")); }
    static Json write(std::uint8_t v) { return static_cast<std::uint64_t>(v); }
    static void emit(std::string& out, std::uint8_t v, int) { append_json_unsigned(out, v); }
    static Json schema(SchemaGen&) { return {{"format", "uint8"}, {"minimum", 0.0}, {"type", "integer"}}; }
};

template <>
struct Codec<std::int32_t> {
    static std::int32_t read(JsonReader& r) {
        return static_cast<std::int32_t>(r.read_i64(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max(), "i32"));
    }
    static Json write(std::int32_t v) { return v; }
    static void emit(std::string& out, std::int32_t v, int) { append_json_integer(out, v); }
    static Json schema(SchemaGen&) { return {{"format", "int32"}, {"type", "integer"}}; }
};

// Non-finite floats are written as null (and so fail to read back).
inline Json write_float(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <>
struct Codec<float> {
    static float read(JsonReader& r) { return r.read_f32(); }
    static Json write(float v) { return write_float(static_cast<double>(v)); }
    static void emit(std::string& out, float v, int) { append_json_double(out, static_cast<double>(v)); }
    static Json schema(SchemaGen&) { return {{"format", "float"}, {"type", "number"}}; }
};

template <>
struct Codec<double> {
    static double read(JsonReader& r) { return r.read_f64(); }
    static Json write(double v) { return write_float(v); }
    static void emit(std::string& out, double v, int) { append_json_double(out, v); }
    static Json schema(SchemaGen&) { return {{"format", "double"}, {"type", "number"}}; }
};

// Any JSON value, kept unchanged.
template <>
struct Codec<Json> {
    static Json read(JsonReader& r) { return r.read_any(); }
    static Json write(const Json& v) { return v; }
    static void emit(std::string& out, const Json& v, int level) { append_pretty_json(out, v, level); }
    static Json schema(SchemaGen&) { return Json::object(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(JsonReader& r) {
        std::vector<T> out;
        r.begin_array("a sequence");
        for (std::size_t i = 0; r.next_element(i); ++i) {
            r.push_index(i);
            out.push_back(Codec<T>::read(r));
            r.pop();
        }
        return out;
    }
    static Json write(const std::vector<T>& v) {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(v.size());
        for (const T& item : v) out.push_back(Codec<T>::write(item));
        return out;
    }
    static void emit(std::string& out, const std::vector<T>& v, int level) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            append_json_newline(out, level + 1);
            Codec<T>::emit(out, v[i], level + 1);
        }
        append_json_newline(out, level);
        out.push_back(']');
    }
    static Json schema(SchemaGen& gen) { return {{"items", Codec<T>::schema(gen)}, {"type", "array"}}; }
};

template <std::size_t N>
struct Codec<std::array<float, N>> {
    static std::string expected() { return "an array of length " + std::to_string(N); }
    static std::array<float, N> read(JsonReader& r) {
        std::array<float, N> out{};
        r.begin_array(expected());
        for (std::size_t i = 0; i < N; ++i) {
            if (!r.next_element(i)) r.fail("invalid length " + std::to_string(i) + ", expected " + expected());
            r.push_index(i);
            out[i] = r.read_f32();
            r.pop();
        }
        if (r.next_element(N)) r.fail("trailing characters");
        return out;
    }
    static Json write(const std::array<float, N>& v) {
        Json out = Json::array();
        for (float x : v) out.push_back(Codec<float>::write(x));
        return out;
    }
    static void emit(std::string& out, const std::array<float, N>& v, int level) {
        out.push_back('[');
        for (std::size_t i = 0; i < N; ++i) {
            if (i) out.push_back(',');
            append_json_newline(out, level + 1);
            append_json_double(out, static_cast<double>(v[i]));
        }
        append_json_newline(out, level);
        out.push_back(']');
    }
    static Json schema(SchemaGen&) {
        return {{"items", {{"format", "float"}, {"type", "number"}}},
                {"maxItems", N},
                {"minItems", N},
                {"type", "array"}};
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(JsonReader& r) {
        if (r.take_null()) return std::nullopt;
        return Codec<T>::read(r);
    }
    static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
    static void emit(std::string& out, const std::optional<T>& v, int level) {
        if (v) {
            Codec<T>::emit(out, *v, level);
        } else {
            out += "null";
        }
    }
    static Json schema(SchemaGen& gen) {
        Json inner = Codec<T>::schema(gen);
        if (inner.contains("type") && inner["type"].is_string()) {
            inner["type"] = Json::array({inner["type"], "null"});
            return inner;
        }
        return {{"anyOf", Json::array({inner, {{"type", "null"}}})}};
    }
};

// ----- records -----

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    Presence presence = Presence::Required;
    T (*fallback)() = nullptr;   // the default of a Default field (value-initialised when null)
    std::string_view alias = {};  // a second key accepted on reading only

    T default_value() const { return fallback ? fallback() : T{}; }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Presence presence = Presence::Required,
                            std::type_identity_t<T> (*fallback)() = nullptr, std::string_view alias = {}) {
    return Field<R, T>{key, member, presence, fallback, alias};
}

// The description of one record: its name and its fields in declaration order.
template <class R, class... Fs>
struct Record {
    std::string_view name;
    std::tuple<Fs...> fields;

    static constexpr std::size_t size = sizeof...(Fs);

    std::string expected() const { return "struct " + std::string(name); }
    std::string expected_array() const {
        return "struct " + std::string(name) + " with " + std::to_string(size) + " elements";
    }

    template <class F>
    void each(F&& f) const {
        std::apply([&](const auto&... fs) { (f(fs), ...); }, fields);
    }
    template <class F>
    void at(std::size_t index, F&& f) const {
        std::size_t i = 0;
        std::apply([&](const auto&... fs) { ((i++ == index ? f(fs) : void()), ...); }, fields);
    }

    int match(std::string_view key) const {
        int found = -1;
        int i = 0;
        each([&](const auto& fd) {
            if (found < 0 && (fd.key == key || (!fd.alias.empty() && fd.alias == key))) found = i;
            ++i;
        });
        return found;
    }

    R read(JsonReader& r) const {
        const char c = r.peek();
        if (c == '{') return read_object(r);
        if (c == '[') return read_array(r);
        r.fail_type(expected());
    }

    R read_object(JsonReader& r) const {
        R out{};
        std::array<bool, size> seen{};
        r.begin_object(expected());
        std::string key;
        for (bool first = true; r.next_key(first, key); first = false) {
            const int index = match(key);
            if (index < 0) {
                r.push_owned_key(key);
                r.skip_value();
                r.pop();
                continue;
            }
            at(static_cast<std::size_t>(index), [&](const auto& fd) {
                if (seen[static_cast<std::size_t>(index)])
                    r.fail_at("duplicate field `" + std::string(fd.key) + "`", r.key_end());
                seen[static_cast<std::size_t>(index)] = true;
                r.push_key(fd.key);
                out.*(fd.member) = Codec<std::remove_cvref_t<decltype(out.*(fd.member))>>::read(r);
                r.pop();
            });
        }
        std::size_t i = 0;
        each([&](const auto& fd) {
            if (!seen[i]) {
                if (fd.presence == Presence::Required) r.fail("missing field `" + std::string(fd.key) + "`");
                if (fd.presence == Presence::Default) out.*(fd.member) = fd.default_value();
            }
            ++i;
        });
        return out;
    }

    R read_array(JsonReader& r) const {
        R out{};
        r.begin_array(expected());
        bool ended = false;
        std::size_t i = 0;
        each([&](const auto& fd) {
            if (!ended && !r.next_element(i)) ended = true;
            if (ended) {
                if (fd.presence != Presence::Default)
                    r.fail("invalid length " + std::to_string(i) + ", expected " + expected_array());
                out.*(fd.member) = fd.default_value();
            } else {
                r.push_index(i);
                out.*(fd.member) = Codec<std::remove_cvref_t<decltype(out.*(fd.member))>>::read(r);
                r.pop();
            }
            ++i;
        });
        if (!ended && r.next_element(size)) r.fail("trailing characters");
        return out;
    }

    Json write(const R& value) const {
        Json out = Json::object();
        each([&](const auto& fd) {
            using T = std::remove_cvref_t<decltype(value.*(fd.member))>;
            out[std::string(fd.key)] = Codec<T>::write(value.*(fd.member));
        });
        return out;
    }

    // The written object as pretty text at nesting level `level`: the same text as rendering
    // write(value), without building the tree.
    void emit(std::string& out, const R& value, int level) const {
        static const std::array<std::size_t, size> order = sorted_order();
        out.push_back('{');
        for (std::size_t k = 0; k < size; ++k) {
            if (k) out.push_back(',');
            append_json_newline(out, level + 1);
            at(order[k], [&](const auto& fd) {
                append_json_string(out, fd.key);
                out += ": ";
                using T = std::remove_cvref_t<decltype(value.*(fd.member))>;
                Codec<T>::emit(out, value.*(fd.member), level + 1);
            });
        }
        append_json_newline(out, level);
        out.push_back('}');
    }

    // Field positions in byte order of their keys (the order of a written object).
    std::array<std::size_t, size> sorted_order() const {
        std::array<std::string_view, size> keys{};
        std::size_t i = 0;
        each([&](const auto& fd) { keys[i++] = fd.key; });
        std::array<std::size_t, size> order{};
        for (std::size_t k = 0; k < size; ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        return order;
    }

    // {"properties": ..., "required": [...sorted], "type": "object"}; defaults recorded.
    Json schema(SchemaGen& gen) const {
        Json properties = Json::object();
        std::vector<std::string> required;
        each([&](const auto& fd) {
            using T = std::remove_cvref_t<decltype(std::declval<R&>().*(fd.member))>;
            Json fragment = Codec<T>::schema(gen);
            if (fd.presence == Presence::Default) {
                const Json value = Codec<T>::write(fd.default_value());
                if (fragment.size() == 1 && fragment.contains("$ref")) {
                    // A reference never stands beside other keywords: it moves into "allOf".
                    fragment = Json{{"allOf", Json::array({fragment})}};
                }
                fragment["default"] = value;
            }
            if (fd.presence == Presence::Required) required.emplace_back(fd.key);
            properties[std::string(fd.key)] = std::move(fragment);
        });
        std::sort(required.begin(), required.end());
        Json out{{"properties", std::move(properties)}, {"type", "object"}};
        if (!required.empty()) out["required"] = required;
        return out;
    }
};

template <class R, class... Fs>
constexpr Record<R, Fs...> record(std::string_view name, Fs... fields) {
    return Record<R, Fs...>{name, std::tuple<Fs...>(fields...)};
}

// Declares the codec of a named type (record or enumeration) whose functions are defined in the
// source that describes it.
#define VORN_JSON_NAMED_CODEC(Type, Name)                                          \
    template <>                                                                    \
    struct Codec<Type> {                                                           \
        static constexpr std::string_view name = Name;                             \
        static Type read(JsonReader& r);                                           \
        static Json write(const Type& value);                                      \
        static void emit(std::string& out, const Type& value, int level);          \
        static Json body(SchemaGen& gen);                                          \
        static Json schema(SchemaGen& gen) { return gen.reference<Type>(); }       \
    }

// Defines the three codec functions of a named record from its description `desc`.
#define VORN_JSON_RECORD_CODEC(Type, desc)                                      \
    Type Codec<Type>::read(JsonReader& r) { return desc.read(r); }              \
    Json Codec<Type>::write(const Type& value) { return desc.write(value); }    \
    Json Codec<Type>::body(SchemaGen& gen) { return desc.schema(gen); }                          \
    void Codec<Type>::emit(std::string& out, const Type& value, int level) { desc.emit(out, value, level); }

template <class T>
Json SchemaGen::reference() {
    const std::type_index id(typeid(T));
    auto it = names_.find(id);
    if (it == names_.end()) {
        std::string name(Codec<T>::name);
        if (taken_.count(name)) {
            for (int suffix = 2;; ++suffix) {
                std::string candidate = name + std::to_string(suffix);
                if (!taken_.count(candidate)) {
                    name = std::move(candidate);
                    break;
                }
            }
        }
        taken_.insert(name);
        it = names_.emplace(id, name).first;
    }
    const std::string& name = it->second;
    if (!definitions_.contains(name)) {
        definitions_[name] = false;  // a type reaching itself receives a reference, not a loop
        Json body = Codec<T>::body(*this);
        definitions_[name] = std::move(body);
    }
    return {{"$ref", "#/definitions/" + name}};
}

// The draft-07 root schema of record R: its object schema, a title, "$schema" and "definitions".
template <class R>
Json root_schema(std::string_view title) {
    SchemaGen gen;
    Json root = Codec<R>::body(gen);
    if (!root.contains("title")) root["title"] = std::string(title);
    root["$schema"] = "http://json-schema.org/draft-07/schema#";
    Json definitions = gen.take_definitions();
    if (!definitions.empty()) root["definitions"] = std::move(definitions);
    return root;
}

// Reads one whole document of record R from text; only white space may follow it.
template <class R>
R read_document(std::string_view text) {
    JsonReader r(text);
    if (r.peek() == '\0') r.fail("EOF while parsing a value");
    R out = Codec<R>::read(r);
    r.finish();
    return out;
}

}  // namespace vorn_topology::json_record
