// The membrane builder's schemas, capabilities and example request.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vorn_membrane/contract/entry.hpp"
#include "vorn_membrane/contract/validation.hpp"
#include "vorn_membrane/layout/lipids.hpp"
#include "vorn_membrane/solvent/solvents.hpp"

namespace contract_documents_test {

namespace {
using namespace vorn_membrane;
using nlohmann::json;

// Parses the text anew on each call, so a schema that is not valid JSON throws here and fails the
// test that asked for it.
json schema(std::string_view kind) { return json::parse(contract::schema_json(kind)); }

TEST(BuildContractDocuments, SchemaKindsAndTitles) {
    EXPECT_EQ(schema("request")["title"], "BuildRequest");
    EXPECT_EQ(schema("result")["title"], "BuildResult");
    EXPECT_EQ(schema("event")["title"], "BuildEvent");
    EXPECT_FALSE(schema("event").contains("definitions"));
    // Compares the raw text of two calls, so key order and spacing have to repeat as well as the
    // content.
    EXPECT_EQ(contract::schema_json("request"), contract::schema_json("request"));
    // Kinds must match exactly: "Request" shows that case counts and " request" that blanks are
    // not trimmed. ADD_FAILURE records a missing throw without leaving the loop, so the remaining
    // kinds still run.
    for (const char* bad : {"Request", " request", ""}) {
        try {
            contract::schema_json(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown vorn-cg build schema kind: ") + bad);
        }
    }
}

TEST(BuildContractDocuments, RequestSchemaShape) {
    // Being const, the value never gains keys through operator[]. A key looked up that way must
    // exist, which is why absent keys are tested with contains().
    const json s = schema("request");
    EXPECT_EQ(s["$schema"], "http://json-schema.org/draft-07/schema#");
    std::vector<std::string> names;
    // nlohmann::json iterates object keys in sorted order, so a new definition belongs at its
    // alphabetical place in the expected list, wherever the schema text puts it.
    for (const auto& [k, v] : s["definitions"].items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"BuildBeadTemplate", "BuildEnvironment", "BuildOutputs", "BuildSystem",
                                               "ComponentFootprint", "ExclusionZone", "InsertedComponent", "InsertedPlacement",
                                               "IonComponent", "IonPolicy", "LeafletRegion", "LeafletRequest", "LipidComponent",
                                               "MembraneRequest", "PlacementOptions", "ProteinBoundaryRequest", "RegionGeometry",
                                               "SolventComponent", "SolventPolicy", "SolventZone", "StackedMembraneLayer",
                                               "StackedMembranesRequest"}));
    const json& p = s["properties"];
    EXPECT_EQ(p["system"], json({{"$ref", "#/definitions/BuildSystem"}}));
    // Draft-07 ignores keywords placed beside a $ref. Wrapping the reference in allOf leaves room
    // for siblings such as a default, whereas the plain reference for system has none.
    EXPECT_EQ(p["environment"]["allOf"], json::array({{{"$ref", "#/definitions/BuildEnvironment"}}}));
    EXPECT_EQ(p["outputs"]["default"]["coordinates"], "outputs/membrane.gro");
    // The whole object is compared, so even adding a default of null to run_id would fail.
    EXPECT_EQ(p["run_id"], json({{"type", {"string", "null"}}}));
    EXPECT_EQ(s["required"], json({"membranes", "system"}));
    EXPECT_EQ(s["additionalProperties"], false);
    const json& d = s["definitions"];
    EXPECT_EQ(d["MembraneRequest"]["properties"]["protein_boundary"],
              json({{"anyOf", {{{"$ref", "#/definitions/ProteinBoundaryRequest"}}, {{"type", "null"}}}}, {"default", nullptr}}));
    EXPECT_EQ(d["InsertedComponent"]["properties"]["footprint"]["default"], nullptr);
    for (const char* open : {"PlacementOptions", "ProteinBoundaryRequest", "InsertedPlacement", "ComponentFootprint"})
        EXPECT_FALSE(d[open].contains("required")) << open;
    // This is the float 0.01f widened to double, and the comparison is exact. A default written
    // from the double 0.01 would not match; the 1.32 radius below works the same way.
    EXPECT_EQ(d["PlacementOptions"]["properties"]["push_tolerance_angstrom"]["default"].get<double>(), 0.009999999776482582);
    EXPECT_EQ(d["ProteinBoundaryRequest"]["properties"]["bead_exclusion_radius_angstrom"]["default"].get<double>(),
              1.3200000524520874);
    EXPECT_FALSE(d["ExclusionZone"]["properties"]["name"].contains("default"));
    const json& shapes = d["RegionGeometry"]["oneOf"];
    // ASSERT ends the test here if the count differs, so the loop and the fixed indexes below stay
    // within the array.
    ASSERT_EQ(shapes.size(), 4u);
    const char* order[] = {"circle", "ellipse", "rectangle", "polygon"};
    for (int i = 0; i < 4; ++i) {
        // Each branch allows a single shape value, which is what tells the oneOf alternatives
        // apart. The position is checked too: index 2 must be the rectangle and index 3 the
        // polygon.
        EXPECT_EQ(shapes[i]["properties"]["shape"]["enum"], json::array({order[i]}));
        EXPECT_EQ(shapes[i]["additionalProperties"], false);
    }
    EXPECT_EQ(shapes[2]["required"], json({"center_angstrom", "shape", "size_angstrom"}));
    EXPECT_EQ(shapes[3]["properties"]["scale_xy"]["type"], json({"array", "null"}));
    EXPECT_FALSE(d["RegionGeometry"].contains("type"));
}

TEST(BuildContractDocuments, Capabilities) {
    const json c = contract::capabilities();
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"charge", "known_solutes", "lipid_templates", "membrane", "modes", "schema_targets",
                                              "schema_version", "solvation", "tool"}));
    const json& now = c["membrane"]["implemented_now"];
    // Adding or removing an entry means updating this count. It must hold before front() and
    // back() are called, since both need a non-empty array.
    ASSERT_EQ(now.size(), 93u);
    EXPECT_EQ(now.front(), "agent-first request/result/event schemas");
    EXPECT_EQ(now.back(), "salt neutralization methods: add, remove, mean");
    EXPECT_EQ(c["known_solutes"].size(), 66u);
    EXPECT_EQ(c["known_solutes"][36], "SUCR");
    EXPECT_EQ(c["known_solutes"][65], "ClW");
    // Measured against the library itself, so a new lipid needs no edit here as long as the
    // capabilities list grows with it.
    EXPECT_EQ(c["lipid_templates"]["known_lipids"].size(), known_lipids().size());
    EXPECT_EQ(c["solvation"]["known_solvents"].size(), known_solvent_library_names().size());
    EXPECT_EQ(c["solvation"]["defaults"]["solvent_molarity_mol_l"].get<double>(), 55.560001373291016);
    // Compares the dumped text because 4 and 4.0 are equal as JSON numbers; an integer would print
    // "4" and fail.
    EXPECT_EQ(c["solvation"]["defaults"]["solvent_mapping_ratio"].dump(), "4.0");
    // Both spellings are separate entries, and their order is fixed.
    EXPECT_EQ(c["solvation"]["known_cations"][1], "NA");
    EXPECT_EQ(c["solvation"]["known_cations"][2], "Na");
    const auto& known = c["solvation"]["known_solvents"];
    // Generated solvents must be a subset of the known ones, in whatever order.
    for (const auto& g : c["solvation"]["generated_solvents"])
        EXPECT_NE(std::find(known.begin(), known.end(), g), known.end()) << g;
    EXPECT_EQ(c, contract::capabilities());
}

TEST(BuildContractDocuments, ExampleReadsAndValidates) {
    const json e = contract::example_request();
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"environment", "membranes", "mode", "outputs", "proteins", "run_id", "schema_version",
                                              "system"}));
    EXPECT_EQ(e["system"]["box_size_angstrom"].dump(), "[120.0,120.0,140.0]");
    // The reverse of the box size check: the step count must stay an integer, as a float would
    // print "100.0".
    EXPECT_EQ(e["system"]["placement"]["max_steps"].dump(), "100");
    // Sends the example through text and the request reader, so it must satisfy the parser as well
    // as validate_request, where nullopt means no error was found.
    const auto request = read_build_request(e.dump());
    EXPECT_EQ(validate_request(request), std::nullopt);
    EXPECT_EQ(request.membranes[0].leaflets[0].regions[0].geometry.shape, RegionShape::Circle);
}

}  // namespace

}  // namespace contract_documents_test
