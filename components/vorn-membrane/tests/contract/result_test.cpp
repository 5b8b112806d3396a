// Records of the membrane build contract: the result's two renderings, the event lines, the
// strict reading of the environment and output records, and the schema documents.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "result_sample.hpp"
#include "vorn_membrane/contract/result.hpp"
#include "vorn_common/json_reader.hpp"

namespace contract_result_test {

namespace {
using namespace vorn_membrane;

// Binary mode keeps the fixture's bytes as they are, because the callers compare whole texts
// exactly. The root is QUOR_SOURCE_DIR, or the working directory when that is unset. A file that
// cannot be opened gives an empty string, so a missing fixture shows up as a failed comparison in
// the test.
std::string data_file(const std::string& name) {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/components/vorn-membrane/tests/data/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BuildResultRecords, ManifestTextAndReturnedValue) {
    const BuildResult r = samples::sample_build_result();
    const std::string text = build_result_manifest_text(r);
    EXPECT_EQ(text, data_file("build_result_manifest.json"));
    const nlohmann::json value = build_result_value(r);
    // nlohmann::json keeps object keys sorted, so this fixture is in alphabetical order, while the
    // manifest text has its own field order starting with schema_version. A new field therefore
    // lands in different places in the two fixtures.
    EXPECT_EQ(value.dump(2), data_file("build_result_value.json"));
    // The returned value widens floats; the manifest keeps single-precision digits.
    EXPECT_NE(text.find("\"per_instance_net_charge_e\": 0.1,"), std::string::npos);
    // 0.1f is not exactly 0.1: widened to double it prints as 0.10000000149011612. The two lines
    // together stop either writer from taking over the other's number format.
    EXPECT_NE(value.dump().find("\"per_instance_net_charge_e\":0.10000000149011612"), std::string::npos);
    EXPECT_TRUE(value["run_id"].is_null());
    EXPECT_TRUE(value["charge"]["neutralization"]["residual_charge_e"].is_null());
    EXPECT_NE(text.find("\"residual_charge_e\": null"), std::string::npos);
    // A non-finite value of a float that is always present is written as null too.
    BuildResult nan = r;
    // The change goes into a copy, so `text`, made from the untouched result, can still be checked
    // below. JSON has no literal for infinity, which is why both writers have to replace it.
    nan.placement.leaflet_metrics[0].geometry.max_violation_angstrom = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(build_result_value(nan)["placement"]["leaflet_metrics"][0]["geometry"]["max_violation_angstrom"].is_null());
    EXPECT_NE(build_result_manifest_text(nan).find("\"max_violation_angstrom\": null"), std::string::npos);
    // The manifest ends at its closing brace with no newline after it.
    EXPECT_EQ(text.back(), '}');
    // rfind with position 0 can match only at the very start, so this is a prefix test. It pins
    // the order of the first three fields and the two-space indent.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"vorn-cg.build.v1\",\n  \"status\": \"ok\",\n  \"run_id\": null,", 0), 0u);
}

TEST(BuildEvents, LinesKeepEventFirstAndWriteNulls) {
    // The whole line is compared, so the field order counts too: schema_version comes before
    // run_id here, which sorted keys would turn round.
    EXPECT_EQ(build_event_line(BuildStarted{}), R"({"event":"BuildStarted","schema_version":"vorn-cg.build.v1","run_id":null})");
    EXPECT_EQ(build_event_line(BuildStarted{kBuildSchemaVersion, "run-7"}),
              R"({"event":"BuildStarted","schema_version":"vorn-cg.build.v1","run_id":"run-7"})");
    EXPECT_EQ(build_event_line(ChargeResolved{kBuildSchemaVersion, 0.1f}),
              R"({"event":"ChargeResolved","schema_version":"vorn-cg.build.v1","net_charge_e":0.1})");
    EXPECT_EQ(build_event_line(ChargeResolved{kBuildSchemaVersion, std::nanf("")}),
              R"({"event":"ChargeResolved","schema_version":"vorn-cg.build.v1","net_charge_e":null})");
    EXPECT_EQ(build_event_line(BuildComplete{}), R"({"event":"BuildComplete","schema_version":"vorn-cg.build.v1","status":"ok"})");
}

// Gives the message of whatever std::exception `f` throws, or an empty string when it returns
// normally. A read that wrongly succeeds therefore fails against the expected message instead of
// going unnoticed.
std::string read_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(EnvironmentRecords, DefaultsAndStrictReading) {
    // Both sides are compared as written JSON values, so each field that the writer puts out takes
    // part in the comparison.
    const BuildEnvironment empty = read_build_environment("{}");
    EXPECT_EQ(build_environment_value(empty), build_environment_value(BuildEnvironment{}));
    EXPECT_EQ(build_environment_value(read_build_environment("[]")), build_environment_value(BuildEnvironment{}));
    // Defaults are filled in field by field: giving one ion field leaves the others, and the
    // solvent block, at their own defaults.
    const BuildEnvironment neutral = read_build_environment(R"({"ions": {"neutralize": true}})");
    EXPECT_TRUE(neutral.ions.neutralize);
    EXPECT_EQ(neutral.ions.cation, "Na+");
    EXPECT_FALSE(neutral.solvent.enabled);

    const nlohmann::json ions = build_environment_value(BuildEnvironment{})["ions"];
    // Iteration follows the sorted key order, so the expected list is alphabetical and complete; a
    // field added to the written ions must be added here as well.
    std::vector<std::string> keys;
    for (auto it = ions.begin(); it != ions.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"anion", "anion_charge_e", "anions", "cation", "cation_charge_e", "cations",
                                               "neutralize", "salt_method", "salt_molarity_mol_l"}));
    EXPECT_EQ(ions["salt_molarity_mol_l"].dump(), "0.15000000596046448");

    struct Case {
        const char* text;
        const char* message;
    };
    // Messages are matched in full, position included. Columns count from one and point at the
    // last character read: in the first text `null` fills columns 10 to 13, and in the second the
    // closing quote of the repeated key is column 19.
    const Case cases[] = {
        {R"({"ions": null})", "invalid type: null, expected struct IonPolicy at line 1 column 13"},
        {R"({"ions": {}, "ions": {}})", "duplicate field `ions` at line 1 column 19"},
        {R"({"ions": {"Neutralize": true}})",
         "unknown field `Neutralize`, expected one of `neutralize`, `salt_method`, `salt_molarity_mol_l`, `cation`, `anion`, "
         "`cation_charge_e`, `anion_charge_e`, `cations`, `anions` at line 1 column 22"},
        {R"({"ions": {"cation_charge_e": 1.5}})", "invalid type: floating point `1.5`, expected i32 at line 1 column 32"},
        {R"({"ions": {"cations": [{"ratio": 1}]}})", "missing field `name` at line 1 column 34"},
        {R"({"solvent": {"zones": [[]]}})", "invalid length 0, expected struct SolventZone with 8 elements at line 1 column 25"},
        {R"({"solvent": {"box_size_angstrom": [1, 2]}})", "invalid length 2, expected an array of length 3 at line 1 column 40"},
        {"5", "invalid type: integer `5`, expected struct BuildEnvironment at line 1 column 1"},
        {R"({"ions": {}, "other": 1})", "unknown field `other`, expected `ions` or `solvent` at line 1 column 20"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error([&] { read_build_environment(c.text); }), c.message) << c.text;

    // Records may also be given as arrays in field order, so ["NA"] is a cation with only its name
    // and the ratio falls back to 1. A null box size reads as not set, and the integer 1 is
    // accepted for a float charge.
    const BuildEnvironment mixed = read_build_environment(
        R"({"ions": {"cations": [["NA"]]}, "solvent": {"box_size_angstrom": null, "species": [{"name": "W", "charge_e": 1}]}})");
    EXPECT_EQ(mixed.ions.cations.at(0).name, "NA");
    EXPECT_EQ(mixed.ions.cations.at(0).ratio, 1.0f);
    EXPECT_FALSE(mixed.solvent.box_size_angstrom);
    EXPECT_EQ(mixed.solvent.species.at(0).charge_e, 1.0f);
    // A whole charge written with a fraction is that integer.
    EXPECT_EQ(read_build_environment(R"({"ions": {"cation_charge_e": 2.0, "anion_charge_e": -2e0}})").ions.cation_charge_e, 2);
    // Exponent form counts as whole when its value is: -2e0 reads as -2, while 1.5 is refused in
    // the table above.
    EXPECT_EQ(read_build_environment(R"({"ions": {"anion_charge_e": -2e0}})").ions.anion_charge_e, -2);
    // Leading blanks are skipped and null means no zone. An empty object is different: it yields a
    // zone made of defaults, so the optional holds a value.
    EXPECT_FALSE(read_optional_solvent_zone("  null"));
    EXPECT_TRUE(read_optional_solvent_zone("{}"));
    EXPECT_TRUE(read_solvent_zone("{}").species.empty());
}

TEST(OutputRecords, ManifestRequiredAndArrayForm) {
    const BuildOutputs only = read_build_outputs(R"({"manifest": "m.json"})");
    EXPECT_FALSE(only.coordinates);
    EXPECT_TRUE(only.overwrite);
    EXPECT_FALSE(only.backup_existing);
    // Paths that were not given are written as null rather than left out, so the written record
    // has all ten keys.
    const nlohmann::json v = build_outputs_value(only);
    EXPECT_EQ(v.dump(), R"({"backup_existing":false,"cif":null,"coordinates":null,"gro":null,"log":null,"manifest":"m.json","overwrite":true,"pdb":null,"snapshot":null,"topology":null})");
    // A missing field is known only once the object closes, hence column 2, the closing brace.
    EXPECT_EQ(read_error([] { read_build_outputs("{}"); }), "missing field `manifest` at line 1 column 2");
    EXPECT_NE(read_error([] { read_build_outputs(R"({"Manifest": "x"})"); }).find("unknown field `Manifest`, expected one of `coordinates`"),
              std::string::npos);
    // The default of overwrite applies when the key is absent; an explicit null is a type error.
    EXPECT_EQ(read_error([] { read_build_outputs(R"({"manifest": "x", "overwrite": null})"); }).rfind("invalid type: null, expected a boolean", 0), 0u);
    // The array form goes by position, with topology in the fifth slot. Unlike the environment's
    // empty array, it has to be full length: four elements are refused below.
    const BuildOutputs ten = read_build_outputs(R"([null, "a.gro", null, null, "t.top", null, null, false, false, "m.json"])");
    EXPECT_FALSE(ten.coordinates);
    EXPECT_EQ(*ten.topology, "t.top");
    EXPECT_FALSE(ten.overwrite);
    EXPECT_EQ(read_error([] { read_build_outputs(R"(["c", null, null, null])"); }),
              "invalid length 4, expected struct BuildOutputs with 10 elements at line 1 column 23");
    // The built-in defaults name a coordinates file, whereas a record read with only a manifest
    // leaves coordinates unset.
    const BuildOutputs d = default_outputs();
    EXPECT_EQ(*d.coordinates, "outputs/membrane.gro");
    EXPECT_EQ(d.manifest, "outputs/membrane_manifest.json");
}

TEST(Schemas, ResultEventAndRequestDefinitions) {
    const nlohmann::json result = build_result_schema_document();
    // The count is exact, so adding or removing a nested type means changing it. The root type
    // stands at the top of the document under its title and is not among the definitions.
    EXPECT_EQ(result["definitions"].size(), 20u);
    EXPECT_FALSE(result["definitions"].contains("BuildResult"));
    EXPECT_EQ(result["title"], "BuildResult");
    EXPECT_EQ(result["definitions"]["BuildOutputPolicy"].dump(),
              R"({"properties":{"backup_existing":{"type":"boolean"},"overwrite":{"type":"boolean"}},"required":["backup_existing","overwrite"],"type":"object"})");
    const auto& placement = result["definitions"]["PlacementBuildSummary"]["properties"];
    // An optional record becomes a choice between a reference and null, while an optional number
    // just lists null as a second type.
    EXPECT_EQ(placement["solvent"].dump(), R"({"anyOf":[{"$ref":"#/definitions/SolventPlacementSummary"},{"type":"null"}]})");
    EXPECT_EQ(placement["random_seed"].dump(), R"({"format":"uint64","minimum":0.0,"type":["integer","null"]})");
    EXPECT_EQ(result["definitions"]["NeutralizationSummary"]["properties"]["cation_delta"].dump(), R"({"format":"int","type":"integer"})");
    EXPECT_EQ(result["properties"]["elapsed_ms"]["format"], "uint128");

    const nlohmann::json event = build_event_schema_document();
    EXPECT_FALSE(event.contains("definitions"));
    // run_id is not in the required list, although the line writer puts it out as null when it is
    // unset.
    EXPECT_EQ(event["oneOf"][0].dump(),
              R"({"properties":{"event":{"enum":["BuildStarted"],"type":"string"},"run_id":{"type":["string","null"]},"schema_version":{"type":"string"}},"required":["event","schema_version"],"type":"object"})");

    const nlohmann::json env = build_environment_schema_document();
    const auto& ions = env["properties"]["ions"];
    // The reference is wrapped in allOf, with the default standing beside it under the same
    // property.
    EXPECT_EQ(ions["allOf"].dump(), R"([{"$ref":"#/definitions/IonPolicy"}])");
    EXPECT_EQ(ions["default"]["salt_molarity_mol_l"].dump(), "0.15000000596046448");
    EXPECT_EQ(env["additionalProperties"], false);
    const auto& zone = env["definitions"]["SolventZone"]["properties"];
    // A missing default and a default of null are different things here: the zone's name has no
    // default key at all, its molarity has one that holds null.
    EXPECT_FALSE(zone["name"].contains("default"));
    EXPECT_TRUE(zone["molarity_mol_l"]["default"].is_null());
    const auto& solvent = env["definitions"]["SolventPolicy"]["properties"];
    // Defaults are widened like the returned values: 55.56 and 2.64 in single precision print with
    // these longer digits.
    EXPECT_EQ(solvent["molarity_mol_l"]["default"].dump(), "55.560001373291016");
    EXPECT_EQ(solvent["grid_spacing_angstrom"]["default"].dump(), "2.640000104904175");
    const nlohmann::json outputs = build_outputs_schema_document();
    EXPECT_EQ(outputs["required"].dump(), R"(["manifest"])");
    EXPECT_TRUE(outputs["properties"]["gro"]["default"].is_null());
    // coordinates and gro may both be left out when reading, yet only gro carries a default key in
    // the schema.
    EXPECT_FALSE(outputs["properties"]["coordinates"].contains("default"));
    EXPECT_EQ(outputs["properties"]["overwrite"]["default"], true);
}

}  // namespace

}  // namespace contract_result_test
