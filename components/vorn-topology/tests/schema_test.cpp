// The JSON Schema of the topology graph document.

#include <gtest/gtest.h>

#include <functional>

#include "vorn_topology/graph.hpp"

namespace schema_test {

namespace {

using nlohmann::json;
using vorn_topology::topology_graph_json_schema;

TEST(TopologyGraphSchema, RootLayout) {
    const json s = topology_graph_json_schema();
    // nlohmann::json keeps object keys sorted, so the joined text does not depend on insertion
    // order. '$' sorts before letters, which puts $schema first, and the loop leaves a trailing
    // comma.
    std::string keys;
    for (const auto& [k, v] : s.items()) keys += k + ",";
    EXPECT_EQ(keys, "$schema,definitions,properties,required,title,type,");
    EXPECT_EQ(s["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(s["title"], "TopologyGraph");
    // Adding or removing a record type changes this count. The root type is described at the top
    // level, so it must not appear again among the definitions.
    EXPECT_EQ(s["definitions"].size(), 42u);
    EXPECT_FALSE(s["definitions"].contains("TopologyGraph"));
    // Of these 28 properties 18 are listed as required below, which leaves 10 that a document may
    // omit.
    EXPECT_EQ(s["properties"].size(), 28u);
    EXPECT_EQ(s["properties"].begin().key(), "alignment_paths");
    // JSON arrays compare in order, so the names must come out alphabetically as well as
    // completely.
    EXPECT_EQ(s["required"],
              json({"angles", "applied_residue_resnames", "atoms", "bonds", "branch_points", "build_plan",
                    "bundle_id", "connection_definitions", "dihedrals", "exclusions", "impropers",
                    "inter_residue_bonds", "nonbonded_typing", "request_id", "residue_connections", "residues",
                    "sequence", "template_sequence_resnames"}));
    // With no type keyword, metadata accepts JSON of any kind.
    EXPECT_EQ(s["properties"]["metadata"], json({{"default", nullptr}}));
    EXPECT_EQ(s["properties"]["schema_version"], json({{"default", "vorn-build.topology-graph.v5"}, {"type", "string"}}));
    // An optional record is a choice between a reference and null, because a type list cannot hold
    // a reference.
    EXPECT_EQ(s["properties"]["relax_metadata"],
              json::parse(R"({"anyOf":[{"$ref":"#/definitions/RelaxMetadata"},{"type":"null"}],"default":null})"));
    EXPECT_EQ(s["properties"]["cycle_basis"],
              json::parse(R"({"default":[],"items":{"$ref":"#/definitions/CycleRecord"},"type":"array"})"));
    EXPECT_EQ(s["properties"]["build_plan"], json::parse(R"({"$ref":"#/definitions/BuildPlan"})"));
}

TEST(TopologyGraphSchema, FieldFragments) {
    const json d = topology_graph_json_schema()["definitions"];
    // An optional scalar uses a type list instead of anyOf. This one has no default, yet it is
    // still left out of required on the next line.
    EXPECT_EQ(d["ResiduePort"]["properties"]["attach_atom"], json::parse(R"({"type":["string","null"]})"));
    EXPECT_EQ(d["ResiduePort"]["required"], json({"leaving_atoms", "name"}));
    // A fixed-size array is expressed by equal minItems and maxItems, here 2, and being optional
    // adds null to the type list.
    EXPECT_EQ(d["ConformerEdge"]["properties"]["torsion_window_deg"],
              json::parse(R"({"default":null,"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,
                              "type":["array","null"]})"));
    EXPECT_EQ(d["Residue"]["properties"]["token_kind"],
              json::parse(R"({"anyOf":[{"$ref":"#/definitions/TokenKind"},{"type":"null"}],"default":null})"));
    EXPECT_EQ(d["RelaxMetadata"]["properties"]["mode"], json::parse(R"({"$ref":"#/definitions/RelaxMode"})"));
    // Draft-07 ignores keywords that sit beside $ref, so a reference that needs a default is
    // wrapped in a one-element allOf.
    EXPECT_EQ(d["RelaxMetadata"]["properties"]["overlap_metric"],
              json::parse(R"({"allOf":[{"$ref":"#/definitions/RelaxOverlapMetric"}],
                              "default":"vdw_overlap_pairs_excluding_1_2_and_1_3"})"));
    // Numbers compare by value in nlohmann::json, so 0 and 0.0 would both match here; the text
    // search in the last test pins the decimal form.
    EXPECT_EQ(d["RelaxMetadata"]["properties"]["initial_overlap_pairs"],
              json::parse(R"({"default":0,"format":"uint","minimum":0.0,"type":"integer"})"));
    EXPECT_EQ(d["Atom"]["properties"]["position"]["maxItems"], 3);
    EXPECT_EQ(d["Atom"]["properties"]["resid"], json::parse(R"({"format":"int32","type":"integer"})"));
    EXPECT_EQ(d["ConnectionDefinition"]["properties"]["bond_order"],
              json::parse(R"({"format":"uint8","minimum":0.0,"type":"integer"})"));
    // The plain string branch keeps the mode open: text outside the known list still validates.
    EXPECT_EQ(d["TargetMode"], json::parse(R"({"anyOf":[{"$ref":"#/definitions/KnownTargetMode"},{"type":"string"}]})"));
    EXPECT_EQ(d["KnownConformerTorsionMode"],
              json::parse(R"({"enum":["trans","cis","gauche_plus","gauche_minus","fixed_deg","sample_window"],
                              "type":"string"})"));
    EXPECT_EQ(d["PortPolicy"]["properties"]["default_cap"],
              json::parse(R"({"anyOf":[{"$ref":"#/definitions/CapBinding"},{"type":"null"}],"default":null})"));
    EXPECT_EQ(d["BuildPlan"]["properties"]["graph_has_cycle"],
              json::parse(R"({"default":null,"type":["boolean","null"]})"));
}

// Walks the whole schema once, then checks its serialized text.
TEST(TopologyGraphSchema, NoReferenceBesideOtherKeywordsAndStableText) {
    const json s = topology_graph_json_schema();
    int all_of = 0;
    // A std::function held by name lets the lambda call itself through its reference capture.
    // Objects and arrays are descended into; scalars end the recursion.
    std::function<void(const json&)> visit = [&](const json& j) {
        if (j.is_object()) {
            if (j.contains("$ref")) {
                // A size of 1 means $ref stands alone. The dump in the message shows which
                // fragment broke the rule.
                EXPECT_EQ(j.size(), 1u) << j.dump();
            }
            if (j.contains("allOf")) ++all_of;
            for (const auto& [k, v] : j.items()) visit(v);
        } else if (j.is_array()) {
            for (const auto& v : j) visit(v);
        }
    };
    visit(s);
    // The single wrapper is the one on overlap_metric; another defaulted reference would raise
    // this count.
    EXPECT_EQ(all_of, 1);
    // Two separate calls must give identical text, so the schema can be compared or stored as a
    // file.
    EXPECT_EQ(s.dump(2), topology_graph_json_schema().dump(2));
    // Checked on the text because an integer 0 would print without the decimal part.
    EXPECT_NE(s.dump(2).find("\"minimum\": 0.0"), std::string::npos);
}

}  // namespace

}  // namespace schema_test
