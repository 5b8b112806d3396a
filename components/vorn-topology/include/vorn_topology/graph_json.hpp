#pragma once
// The topology graph's records on the shared record layer (vorn_common/record.hpp): the graph's
// codec family, its record and field builders, and the codecs of its named types (the open string
// enumerations, generic here, and the records, declared here and described in the source of each
// record group). Other documents that embed these records (cap bindings in the builder's request
// and source bundle) name them as fields of their own record descriptions and so share their
// reader, writer and schema.
//
// The graph's rules, as the shared layer's choices: reading names numbers as written, counts
// values under skipped keys against the nesting limit and names their keys in errors; records skip
// unknown keys, take the positional array form (an element too many is "trailing characters"),
// write every key (absent values as null) in byte order and show every default in the schema;
// integers of the machine word are described as "uint"; 32-bit floats are read from their text
// and written widened to 64 bits; documents are written pretty with the shortest float texts.
//
// Include this header only in the sources that describe or read records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/record.hpp"
#include "vorn_topology/graph.hpp"
#include "vorn_topology/json_reader.hpp"

namespace vorn_topology::json_record {

using Json = nlohmann::json;
using vorn_common::JsonReader;
using vorn_common::JsonTextWriter;
using vorn_common::OrderedJson;
using vorn_common::SchemaGenerator;

// The reading rules of the graph's documents.
inline constexpr vorn_common::ReaderOptions reader_options{vorn_common::NumberText::AsWritten, true, true};
// The text form of written documents.
inline constexpr vorn_common::FloatText float_text = vorn_common::FloatText::Shortest;

// How a field behaves when it is not given.
//  Required: refused when missing (object form) or left off (array form).
//  Default:  takes its default value in both forms; the schema records the default.
//  Optional: an optional value without a default: absent when its key is missing, but its
//            element must be given in the array form; the schema records no default.
enum class Presence { Required, Default, Optional };

// The graph's codec family: the shared codecs, with the graph's texts where they differ.
template <class T>
struct Codec;

template <>
struct Codec<std::string> : vorn_common::JsonCodec<std::string> {};
template <>
struct Codec<bool> : vorn_common::JsonCodec<bool> {};
template <>
struct Codec<std::uint8_t> : vorn_common::JsonCodec<std::uint8_t> {};
template <>
struct Codec<std::int32_t> : vorn_common::JsonCodec<std::int32_t> {};
template <>
struct Codec<float> : vorn_common::F32Codec {};
template <>
struct Codec<double> : vorn_common::JsonCodec<double> {};
template <>
struct Codec<std::uint64_t> : vorn_common::JsonCodec<std::uint64_t> {
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0.0}}; }
};
// Any JSON value, kept unchanged; the empty schema.
template <>
struct Codec<Json> : vorn_common::AnyJsonCodec {};
template <class T>
struct Codec<std::vector<T>> : vorn_common::ListCodec<Codec<T>> {};
template <class T, std::size_t N>
struct Codec<std::array<T, N>> : vorn_common::FixedArrayCodec<Codec<T>, N, vorn_common::ArrayExcess::Trailing> {};
template <class T>
struct Codec<std::optional<T>> : vorn_common::OptionalCodec<Codec<T>> {};

// One field of a record: its key, member, presence, default (value-initialised when null) and a
// second key accepted on reading.
template <class R, class T>
vorn_common::RecordField<R> field(std::string_view key, T R::*member, Presence presence = Presence::Required,
                                  std::type_identity_t<T> (*fallback)() = nullptr, std::string_view alias = {}) {
    using vorn_common::WriteWhen;
    vorn_common::RecordField<R> f;
    switch (presence) {
    case Presence::Required: f = vorn_common::required_field<Codec<T>, R>(std::string(key), member, WriteWhen::NullIfAbsent); break;
    case Presence::Default:
        f = vorn_common::defaulted_field<Codec<T>, R>(
            std::string(key), member, [fallback] { return fallback ? fallback() : T{}; }, WriteWhen::NullIfAbsent);
        break;
    case Presence::Optional: f = vorn_common::nullable_field<Codec<T>, R>(std::string(key), member); break;
    }
    f.alias = std::string(alias);
    return f;
}

// The description of one record by the graph's rules: its name and its fields in declaration
// order.
template <class R, class... Fs>
vorn_common::RecordDescription<R> record(std::string_view name, Fs... fields) {
    vorn_common::RecordDescription<R> d;
    d.name = std::string(name);
    d.unknown_keys = vorn_common::UnknownKeys::Skip;
    d.array_form = true;
    d.fields = {std::move(fields)...};
    d.array_excess = vorn_common::ArrayExcess::Trailing;
    d.key_order = vorn_common::KeyOrder::Bytes;
    d.defaults_always_shown = true;
    return d;
}

// Declares the codec of a named record whose description is defined in the source that describes
// it (VORN_JSON_RECORD_CODEC).
#define VORN_JSON_NAMED_CODEC(Type, Name)                                              \
    template <>                                                                        \
    struct Codec<Type> : ::vorn_common::RecordCodec<Type, Codec<Type>> {               \
        static constexpr std::string_view name = Name;                                 \
        static const ::vorn_common::RecordDescription<Type>& description();            \
    }

#define VORN_JSON_RECORD_CODEC(Type, desc) \
    const ::vorn_common::RecordDescription<Type>& Codec<Type>::description() { return desc; }

// The draft-07 root schema of record R: its object schema, a title, "$schema" and "definitions".
template <class R>
Json root_schema(std::string_view title) {
    return vorn_common::schema_document(std::string(title), [](SchemaGenerator& g) { return Codec<R>::definition(g); });
}

// Reads one whole document of type T from text; only white space may follow it.
template <class T>
T read_document(std::string_view text) {
    return vorn_common::read_json_document<T, Codec<T>>(text, reader_options);
}

// Tag type standing for the list of known spellings of one open enumeration.
template <class Traits>
struct KnownList {
    static OrderedJson schema(SchemaGenerator& gen) {
        return gen.reference("Known" + std::string(Traits::name), [](SchemaGenerator&) {
            OrderedJson spellings = OrderedJson::array();
            for (std::string_view s : Traits::spellings) spellings.push_back(std::string(s));
            return OrderedJson{{"type", "string"}, {"enum", std::move(spellings)}};
        });
    }
};

// An open enumeration reads from a JSON string (classified), or from an object of exactly one
// member whose key is a known spelling and whose value is null; anything else fails with
// "data did not match any variant of untagged enum {}".
template <class Traits>
struct Codec<OpenEnum<Traits>> {
    using value_type = OpenEnum<Traits>;
    static value_type read(JsonReader& r) {
        if (r.peek() == JsonReader::Next::String) return value_type(r.read_string("a string"));
        const Json value = r.read_value();
        if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
            value_type known(value.begin().key());
            if (known.is_known()) return known;
        }
        r.fail("data did not match any variant of untagged enum " + std::string(Traits::name));
    }
    static OrderedJson write(const value_type& value) { return Codec<std::string>::write(std::string(value.text())); }
    template <class W>
    static void emit(W& w, const value_type& value) { w.string(value.text()); }
    static OrderedJson schema(SchemaGenerator& gen) {
        return gen.reference(std::string(Traits::name), [](SchemaGenerator& g) {
            return OrderedJson{{"anyOf", OrderedJson::array({KnownList<Traits>::schema(g), OrderedJson{{"type", "string"}}})}};
        });
    }
};

template <>
struct Codec<TopologyGraphSchemaVersion> {
    using value_type = TopologyGraphSchemaVersion;
    static value_type read(JsonReader& r) { return value_type(r.read_string("a string")); }
    static OrderedJson write(const value_type& v) { return Codec<std::string>::write(v.text()); }
    template <class W>
    static void emit(W& w, const value_type& v) { w.string(v.text()); }
    static OrderedJson schema(SchemaGenerator&) { return {{"type", "string"}}; }
};

VORN_JSON_NAMED_CODEC(Atom, "Atom");
VORN_JSON_NAMED_CODEC(Pair, "Pair");
VORN_JSON_NAMED_CODEC(Bond, "Bond");
VORN_JSON_NAMED_CODEC(Angle, "Angle");
VORN_JSON_NAMED_CODEC(Torsion, "Torsion");
VORN_JSON_NAMED_CODEC(Exclusion, "Exclusion");
VORN_JSON_NAMED_CODEC(BranchPoint, "BranchPoint");
VORN_JSON_NAMED_CODEC(InterResidueBond, "InterResidueBond");
VORN_JSON_NAMED_CODEC(NonbondedTyping, "NonbondedTyping");
VORN_JSON_NAMED_CODEC(ResiduePort, "ResiduePort");
VORN_JSON_NAMED_CODEC(Residue, "Residue");
VORN_JSON_NAMED_CODEC(CapBinding, "CapBinding");
VORN_JSON_NAMED_CODEC(OpenPort, "OpenPort");
VORN_JSON_NAMED_CODEC(PortPolicy, "PortPolicy");
VORN_JSON_NAMED_CODEC(AppliedCap, "AppliedCap");
VORN_JSON_NAMED_CODEC(MotifPortBinding, "MotifPortBinding");
VORN_JSON_NAMED_CODEC(MotifInstance, "MotifInstance");
VORN_JSON_NAMED_CODEC(TerminiRequest, "TerminiRequest");
VORN_JSON_NAMED_CODEC(BuildPlan, "BuildPlan");
VORN_JSON_NAMED_CODEC(ConnectionDefinition, "ConnectionDefinition");
VORN_JSON_NAMED_CODEC(CycleRecord, "CycleRecord");
VORN_JSON_NAMED_CODEC(AlignmentPath, "AlignmentPath");
VORN_JSON_NAMED_CODEC(ConformerEdge, "ConformerEdge");
VORN_JSON_NAMED_CODEC(RelaxMetadata, "RelaxMetadata");
VORN_JSON_NAMED_CODEC(TopologyGraph, "TopologyGraph");

}  // namespace vorn_topology::json_record
