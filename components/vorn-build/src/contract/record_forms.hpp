#pragma once
// The forms every record of the builder's contract is described in (object or positional array,
// unknown keys skipped, defaults in the schema), shared by the sources that describe them.

#include "vorn_build/contract_json.hpp"

#include "vorn_common/record_policies.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_topology/graph_json.hpp"

namespace vorn_build::contract::record_forms {

using vorn_common::F32OrNullCodec;
using vorn_common::FixedArrayCodec;
using vorn_common::JsonCodec;
using vorn_common::JsonReader;
using vorn_common::ListCodec;
using vorn_common::MapCodec;
using vorn_common::OrderedJson;
using vorn_common::SchemaGenerator;
using vorn_common::UsizeCodec;
using vorn_common::WriteWhen;

using vorn_common::defaulted_field;
using vorn_common::optional_field;
using vorn_common::required_field;

using CapCodec = vorn_topology::json_record::Codec<CapBinding>;
using TextPairCodec = FixedArrayCodec<JsonCodec<std::string>, 2, vorn_common::ArrayExcess::Trailing>;
using FloatPairCodec = FixedArrayCodec<F32OrNullCodec, 2, vorn_common::ArrayExcess::Trailing>;
using TextList = JsonCodec<std::vector<std::string>>;

constexpr WriteWhen kNull = WriteWhen::NullIfAbsent;

// Every contract record: object or positional array form, unknown keys skipped, an element too
// many "trailing characters", keys written in declared order, every default shown in the schema.
template <class R>
RecordDescription<R> record(std::string name) {
    RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = vorn_common::UnknownKeys::Skip;
    d.array_form = true;
    d.array_excess = vorn_common::ArrayExcess::Trailing;
    d.optional_default_null = true;  // the schema shows "default": null on every optional field
    return d;
}

// A record that is only written: its schema shows no defaults.
template <class R>
RecordDescription<R> report(std::string name) {
    RecordDescription<R> d = record<R>(std::move(name));
    d.optional_default_null = false;
    return d;
}

using vorn_common::field_defaults::empty;
using vorn_common::field_defaults::value;

// A record that may be absent, held as a list of none or one element (the branch tree nests
// itself): null or an absent key reads as none; none is written as null.
template <class R>
struct OptionalBoxCodec {
    using value_type = std::vector<R>;
    static value_type read(JsonReader& r) {
        if (r.peek() == JsonReader::Next::Null) {
            r.read_null();
            return {};
        }
        value_type out;
        out.push_back(JsonCodec<R>::read(r));
        return out;
    }
    static OrderedJson write(const value_type& v) { return v.empty() ? OrderedJson(nullptr) : JsonCodec<R>::write(v.front()); }
    template <class W>
    static void emit(W& w, const value_type& v) {
        if (v.empty()) w.null();
        else JsonCodec<R>::emit(w, v.front());
    }
    static OrderedJson schema(SchemaGenerator& g) { return vorn_common::open_schema_to_null(JsonCodec<R>::schema(g)); }
};

}  // namespace vorn_build::contract::record_forms

// The sources that describe records use these two forms; the macros stay defined to the end of
// each (merged units read the header once for several sources).
#define DESCRIBE(Type, ...) VORN_RECORD_DESCRIPTION(record, Type, __VA_ARGS__)
// Written-only records: no defaults in their schemas.
#define REPORT(Type, ...) VORN_RECORD_DESCRIPTION(report, Type, __VA_ARGS__)
