#pragma once
// Codecs of the topology graph's named types: the open string enumerations (generic, here) and
// the records (declared here, described in the source of each record group). Other documents that
// embed these records (cap bindings in the builder's request and source bundle) name them as
// fields of their own record descriptions and so share their reader, writer and schema.

#include <string>

#include "vorn_topology/graph.hpp"
#include "vorn_topology/json_record.hpp"

namespace vorn_topology::json_record {

// Tag type standing for the list of known spellings of one open enumeration.
template <class Traits>
struct KnownList {};

template <class Traits>
struct Codec<KnownList<Traits>> {
    static inline const std::string name = "Known" + std::string(Traits::name);
    static Json body(SchemaGen&) {
        Json spellings = Json::array();
        for (std::string_view s : Traits::spellings) spellings.push_back(std::string(s));
        return {{"enum", std::move(spellings)}, {"type", "string"}};
    }
};

// An open enumeration reads from a JSON string (classified), or from an object of exactly one
// member whose key is a known spelling and whose value is null; anything else fails with
// "data did not match any variant of untagged enum {}".
template <class Traits>
struct Codec<OpenEnum<Traits>> {
    static constexpr std::string_view name = Traits::name;
    static OpenEnum<Traits> read(JsonReader& r) {
        if (r.peek() == '"') return OpenEnum<Traits>(r.read_string());
        const Json value = r.read_any();
        if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
            OpenEnum<Traits> known(value.begin().key());
            if (known.is_known()) return known;
        }
        r.fail("data did not match any variant of untagged enum " + std::string(Traits::name));
    }
    static Json write(const OpenEnum<Traits>& value) { return std::string(value.text()); }
    static void emit(std::string& out, const OpenEnum<Traits>& value, int) { append_json_string(out, value.text()); }
    static Json body(SchemaGen& gen) {
        return {{"anyOf", Json::array({gen.reference<KnownList<Traits>>(), Json{{"type", "string"}}})}};
    }
    static Json schema(SchemaGen& gen) { return gen.reference<OpenEnum<Traits>>(); }
};

template <>
struct Codec<TopologyGraphSchemaVersion> {
    static TopologyGraphSchemaVersion read(JsonReader& r) { return TopologyGraphSchemaVersion(r.read_string()); }
    static Json write(const TopologyGraphSchemaVersion& v) { return v.text(); }
    static void emit(std::string& out, const TopologyGraphSchemaVersion& v, int) { append_json_string(out, v.text()); }
    static Json schema(SchemaGen&) { return {{"type", "string"}}; }
};

VORN_JSON_NAMED_CODEC(Atom, "Atom");
VORN_JSON_NAMED_CODEC(Pair, "Pair");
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
