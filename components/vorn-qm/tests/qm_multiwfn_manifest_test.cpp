// The manifests written after a Multiwfn recipe (cube, ESP grid, QM charges) and the request's
// charge projection applied to the charges.
#include "quor_test_support.hpp"
#include "vorn_qm/adapters.hpp"
#include "vorn_qm/charge.hpp"
#include "vorn_qm/render.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qm_multiwfn_manifest_test {

namespace {

using namespace vorn_qm;
using namespace vorn_qm::adapters;
using multiwfn::MultiwfnRecipe;
using quor_test::TempDir;

// A cube header without any grid values: the manifests need just the three axis counts. The point
// count is the product of their magnitudes, 40 * 40 * 40 = 64000, so the minus sign on the first
// axis must not carry over into it.
const std::string kCube = "cube\nvalues\n    3   -5.0   -5.0   -5.0\n  -40  0.25 0 0\n   40  0 0.25 0\n   40 0 0 0.25\n";

JsonMap settings(const char* text) { return nlohmann::json::parse(text).get<JsonMap>(); }

TEST(MultiwfnManifests, CubeAndEsp) {
    TempDir dir("qm_mwfn_cube");
    const std::string work = dir.path().string();
    dir.file("second.cub", kCube);
    dir.file("upper.CUB", kCube);
    // The order of the outputs matters, as the manifests describe one grid. first.cub is not on
    // disk and upper.CUB does not match the lower-case extension, which leaves second.cub although
    // it is named last.
    const MultiwfnRecipe esp{"cube_ESP", "", {"first.cub", "upper.CUB", "second.cub"}, std::nullopt};
    const auto cube_artifact = multiwfn::write_cube_manifest(work, esp);
    const auto esp_artifact = multiwfn::write_esp_manifest(work, esp);
    ASSERT_TRUE(cube_artifact && esp_artifact);
    EXPECT_EQ(cube_artifact->path, (dir / "cube_manifest.json").string());
    EXPECT_EQ(cube_artifact->format, "json");
    EXPECT_EQ(cube_artifact->kind, "cube_manifest");
    EXPECT_EQ(esp_artifact->kind, "esp_manifest");
    const std::string grid = (dir / "second.cub").string();
    // The whole text is compared, so key order, two-space indentation and the lack of a final line
    // feed are all part of the expected output.
    EXPECT_EQ(quor_test::read_text(dir / "cube_manifest.json"),
              "{\n  \"schema_version\": \"vorn-qm.cube-manifest.v1\",\n  \"property\": \"cube_ESP\",\n  \"grid_path\": \"" + grid +
                  "\",\n  \"grid_format\": \"cube\",\n  \"coordinate_unit\": \"bohr\",\n  \"value_unit\": null,\n"
                  "  \"point_count\": 64000,\n  \"provenance\": {\n    \"recipe\": \"cube_ESP\",\n    \"tool\": \"Multiwfn\"\n  }\n}");
    // Unlike the cube manifest, this one has no "property" and names a potential_unit in place of
    // the null value_unit.
    EXPECT_EQ(quor_test::read_text(dir / "esp_manifest.json"),
              "{\n  \"schema_version\": \"vorn-qm.esp-manifest.v1\",\n  \"grid_path\": \"" + grid +
                  "\",\n  \"grid_format\": \"cube\",\n  \"potential_unit\": \"atomic_unit\",\n  \"coordinate_unit\": \"bohr\",\n"
                  "  \"point_count\": 64000,\n  \"provenance\": {\n    \"recipe\": \"cube_ESP\",\n    \"tool\": \"Multiwfn\"\n  }\n}");

    // Another cube recipe gets only the cube manifest; an unreadable header gives a null count.
    TempDir other("qm_mwfn_cube2");
    // The file ends long before the axis lines, so no point count can be worked out, yet the
    // manifest is still written.
    other.file("density.cub", "short\n");
    const MultiwfnRecipe density{"cube_electron_density", "", {"density.cub"}, std::nullopt};
    ASSERT_TRUE(multiwfn::write_cube_manifest(other.path().string(), density));
    // The recipe name decides this: an existing cube file is not enough for an ESP manifest.
    EXPECT_FALSE(multiwfn::write_esp_manifest(other.path().string(), density));
    EXPECT_NE(quor_test::read_text(other / "cube_manifest.json").find("\"point_count\": null"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(other / "esp_manifest.json"));

    // No cube output on disk, or none named ".cub": no manifests.
    const MultiwfnRecipe none{"cube_ESP", "", {"missing.cub", "job.chg", "upper.CUB"}, std::nullopt};
    TempDir empty("qm_mwfn_cube3");
    // The file exists here, so it is the upper-case extension alone that rules it out.
    empty.file("upper.CUB", kCube);
    EXPECT_FALSE(multiwfn::write_cube_manifest(empty.path().string(), none));
    EXPECT_FALSE(multiwfn::write_esp_manifest(empty.path().string(), none));
    // An unwritable work directory: no manifest, no error.
    EXPECT_FALSE(multiwfn::write_cube_manifest((dir / "second.cub").string(), MultiwfnRecipe{"cube_ESP", "", {"../second.cub"}, {}}));
}

TEST(MultiwfnManifests, ChargeManifestFromChgTable) {
    TempDir dir("qm_mwfn_chg");
    const std::string work = dir.path().string();
    // Covers the layouts a reader must cope with: a title line, a carriage return, a blank line, a
    // nan charge, tabs between columns and a last line without line feed. The four atom rows yield
    // four charges, the nan among them.
    dir.file("job.chg",
             "Charges of atoms\n"
             "C     0.000000    0.000000    0.000000   -0.251200\r\n"
             "\n"
             "H     1.089000    0.000000    0.000000    0.062800\n"
             "H    -0.363000    1.026719    0.000000    nan\n"
             "O\t0.0 0.0 1.2 0.1884");
    // The last member is the charge model, which becomes "model" in the manifest. job.cub comes
    // first in the outputs and has to be passed over by its extension.
    const MultiwfnRecipe resp{"resp_standard_two_stage", "", {"job.cub", "job.chg"}, "resp"};
    const auto charges = multiwfn::parse_chg_charges((dir / "job.chg").string());
    ASSERT_TRUE(charges);
    ASSERT_EQ(charges->size(), 4u);
    EXPECT_EQ((*charges)[0], -0.2512);
    EXPECT_TRUE(std::isnan((*charges)[2]));

    // Empty settings request no projection, which is why the key list below has no entry for one.
    const auto artifact = multiwfn::write_charge_manifest({}, work, resp);
    ASSERT_TRUE(artifact);
    EXPECT_EQ(artifact->kind, "charge_manifest");
    const std::string text = quor_test::read_text(dir / "charge_manifest.json");
    // The ordered variant keeps the keys as they stand in the file; plain nlohmann::json would
    // sort them and hide a change of order.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "model", "charge_unit", "total_charge_e", "atom_charges_e", "atom_labels",
                                              "provenance"}));
    EXPECT_EQ(doc["model"], "resp");
    EXPECT_EQ(doc["charge_unit"], "elementary_charge");
    // JSON has no nan, so that charge is written as null and keeps its place; the charges after it
    // do not move up.
    EXPECT_EQ(doc["atom_charges_e"].dump(), "[-0.2512,0.0628,null,0.1884]");
    EXPECT_EQ(doc["total_charge_e"], nullptr);  // the sum holds a nan
    EXPECT_EQ(doc["atom_labels"], (nlohmann::json{"Charges", "C", "H", "H", "O"}));
    EXPECT_EQ(doc["provenance"].dump(), R"({"recipe":"resp_standard_two_stage","source":")" + (dir / "job.chg").string() + R"(","tool":"Multiwfn"})");

    // Without a charge model the model is the recipe's name; the total is the sum in order.
    dir.file("job.chg", "C 0 0 0 -0.25\nH 0 0 0 0.125\nH 0 0 0 0.125\n");
    // The charges are sums of powers of two, so -0.25 + 0.125 + 0.125 is exactly 0.0 and the total
    // can be compared without a tolerance.
    ASSERT_TRUE(multiwfn::write_charge_manifest({}, work, MultiwfnRecipe{"custom_menu_script", "", {"job.chg"}, std::nullopt}));
    const auto read = charge::read_charge_manifest(quor_test::read_text(dir / "charge_manifest.json"));
    EXPECT_EQ(read.model, "custom_menu_script");
    EXPECT_EQ(read.total_charge_e, 0.0);
    EXPECT_FALSE(read.projection);

    // The request's projection is attached.
    ASSERT_TRUE(multiwfn::write_charge_manifest(settings(R"({"charge_projection": {"deployable_sets": [{"name": "core", "atom_indices": [1, 2]}]}})"),
                                                work, MultiwfnRecipe{"x", "", {"job.chg"}, "resp"}));
    const auto projected = charge::read_charge_manifest(quor_test::read_text(dir / "charge_manifest.json"));
    ASSERT_TRUE(projected.projection);
    // Atom indices count from zero: 1 and 2 are the two H rows. No redistribution rule is given,
    // so their charges are taken over as they are.
    EXPECT_EQ(projected.projection->deployable_sets.at(0).charges_e, (std::vector<double>{0.125, 0.125}));

    // No ".chg" output, a missing table, or a table without charges: no manifest.
    dir.file("words.chg", "no charges here\n");
    for (const auto& outputs : {std::vector<std::string>{"job.cub"}, {"missing.chg"}, {"words.chg"}}) {
        EXPECT_FALSE(multiwfn::write_charge_manifest({}, work, MultiwfnRecipe{"x", "", outputs, std::nullopt}));
    }
}


}  // namespace

namespace {

using contract::ChargeProjectionManifest;

std::optional<ChargeProjectionManifest> project(const char* projection, std::vector<double> charges = {0.1, -0.4, 0.3}) {
    return charge_projection_from_request(settings((std::string(R"({"charge_projection": )") + projection + "}").c_str()), std::move(charges));
}

// The length check comes first because the loop indexes both vectors. It must be an ASSERT, which
// leaves this helper at once, and that macro requires a function returning void.
void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

TEST(ChargeProjection, RulesAndWholeMolecule) {
    // Without the "charge_projection" key there is no projection at all, whereas an empty object,
    // tried next, gives one that leaves the charges unchanged.
    EXPECT_FALSE(charge_projection_from_request({}, {0.1}));
    auto p = project("{}", {0.1, 0.2, 0.3, 0.4});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->policy, "explicit");
    EXPECT_EQ(p->projected_charges_e, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
    EXPECT_TRUE(p->deployable_sets.empty() && p->redistribution.empty());
    // nlohmann::json sorts its keys, so the dump has a fixed order whatever the order of
    // insertion. The retained_source_policy shown is the default, "preserve".
    EXPECT_EQ(nlohmann::json(p->provenance).dump(),
              R"({"deployable_projection":"set_aware_redistribute_only_omitted_sources","indexing":"zero_based atom indices into atom_charges_e",)"
              R"("retained_source_policy":"preserve","source":"engine.settings.charge_projection"})");
    EXPECT_TRUE(project("null"));  // not an object: read as one without members
    // The policy is recorded as given, even when it is neither "preserve" nor "error".
    EXPECT_EQ(project(R"({"policy": "caps", "retained_source_policy": "other"})")->provenance["retained_source_policy"], "other");

    p = project(R"({"redistribution": [{"source_atom": 0, "target_atoms": [1, 2]}]})");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->redistribution.size(), 1u);
    // Without weights the source charge is split evenly, here one half for each of two targets.
    EXPECT_EQ(p->redistribution[0].weights, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(p->redistribution[0].source_charge_e, 0.1);
    // Atom 0 gives up its 0.1 and each target gains 0.05: -0.4 + 0.05 = -0.35 and 0.3 + 0.05 =
    // 0.35. The sum stays zero.
    expect_near(p->projected_charges_e, {0.0, -0.35, 0.35});

    // Weights are divided by their sum: 2 and 2 become 2/4 each. For 1 and -1 the sum is zero, so
    // they stay as given instead of being divided. An entry that is not a number is dropped before
    // the division, so 1, "x", 3 leaves two weights for two targets, 1/4 and 3/4.
    struct Case {
        const char* weights;
        std::vector<double> normalised;
    } cases[] = {{"[2, 2]", {0.5, 0.5}}, {"[0.3, 0.7]", {0.3, 0.7}}, {"[1, -1]", {1.0, -1.0}}, {"[1, \"x\", 3]", {0.25, 0.75}}};
    for (const auto& c : cases) {
        p = project((std::string(R"({"redistribution": [{"source_atom": 0, "target_atoms": [1, 2], "weights": )") + c.weights + "}]}").c_str());
        ASSERT_TRUE(p) << c.weights;
        EXPECT_EQ(p->redistribution.at(0).weights, c.normalised) << c.weights;
    }

    // Unusable rules are skipped; a target beyond the charges removes the whole projection.
    p = project(R"({"redistribution": [{"source_atom": 0, "target_atoms": [1, 2], "weights": [1]},
                                        {"source_atom": 3, "target_atoms": [1]}, {"source_atom": -1, "target_atoms": [1]},
                                        {"source_atom": 1.5, "target_atoms": [2]}, {"source_atom": 2, "target_atoms": [-1, 1.5]},
                                        {"source_atom": 2, "target_atoms": 1}]})");
    ASSERT_TRUE(p);
    // The six rules fail in turn on one weight for two targets, a source past the last atom, a
    // negative source, a fractional source, a target list with no usable index, and a target that
    // is not a list.
    EXPECT_TRUE(p->redistribution.empty());
    // With three charges the last valid index is 2, so target 3 is out of range. A source out of
    // range costs just its own rule, as above.
    EXPECT_FALSE(project(R"({"redistribution": [{"source_atom": 0, "target_atoms": [1, 3]}]})"));
    // Whole indices written with a fraction or an exponent are those indices.
    p = project(R"({"redistribution": [{"source_atom": 1.0, "target_atoms": [2e0, 0.0]}]})");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->redistribution.size(), 1u);
    EXPECT_EQ(p->redistribution[0].source_atom, 1u);
    // Targets keep the order of the request and are not sorted, so that weights given alongside
    // them still match by position.
    EXPECT_EQ(p->redistribution[0].target_atoms, (std::vector<std::uint64_t>{2, 0}));
    // Each rule moves the source's original charge.
    p = project(R"({"redistribution": [{"source_atom": 0, "target_atoms": [1]}, {"source_atom": 1, "target_atoms": [2]}]})");
    // Atom 1 is a target first and a source second. The second rule moves its original -0.4, not
    // the -0.3 it holds by then, so atom 2 ends at 0.3 - 0.4 = -0.1. A source is set to zero
    // afterwards, so the 0.1 that atom 1 received is not passed on.
    expect_near(p->projected_charges_e, {0.0, 0.0, -0.1});
}

TEST(ChargeProjection, DeployableSets) {
    const char* rule = R"("redistribution": [{"source_atom": 0, "target_atoms": [1, 2]}])";
    auto p = project((std::string("{") + rule +
                      R"(, "deployable_sets": [{"name": "core", "atom_indices": [1], "role": "repeat"}, {"name": "whole", "atom_indices": [0, 1, 2]},
                            {"name": "far", "atom_indices": [1, 3]}, {"name": 4, "atom_indices": [1]}, {"name": "pair", "atom_indices": [1, 1, 2]},
                            {"name": "empty", "atom_indices": []}, {"name": "role", "atom_indices": [2], "role": 5}]})")
                         .c_str());
    ASSERT_TRUE(p);
    // Seven sets go in and five come out: "far" names atom 3, which does not exist, and the set
    // named 4 has no string for a name. A bad set is skipped by itself and does not remove the
    // projection.
    ASSERT_EQ(p->deployable_sets.size(), 5u);
    EXPECT_EQ(p->deployable_sets[0].name, "core");
    // The set holds just one of the rule's two targets, so the weights are scaled to the targets
    // present: atom 1 takes the whole 0.1, giving -0.4 + 0.1 = -0.3 and not the -0.35 of the whole
    // molecule.
    expect_near(p->deployable_sets[0].charges_e, {-0.3});
    EXPECT_EQ(p->deployable_sets[0].role, "repeat");
    // The rule's source is retained in this set: every atom keeps its source charge.
    expect_near(p->deployable_sets[1].charges_e, {0.1, -0.4, 0.3});
    // Atom 1 is listed twice and appears twice, each time with its full projected charge. The
    // repeat does not change the even split of the source between atoms 1 and 2.
    expect_near(p->deployable_sets[2].charges_e, {-0.35, -0.35, 0.35});
    EXPECT_EQ(p->deployable_sets[2].atom_indices, (std::vector<std::uint64_t>{1, 1, 2}));
    // An empty index list is valid and gives an empty set, which keeps its place in the result.
    EXPECT_TRUE(p->deployable_sets[3].atom_indices.empty() && p->deployable_sets[3].charges_e.empty());
    // A role that is not a string is left out while its set stays, unlike a bad name, which drops
    // the set.
    EXPECT_FALSE(p->deployable_sets[4].role);

    // Under "error", a set that contains a rule's source, here atom 0, removes the whole
    // projection, where the default policy would keep the source charges for that set.
    EXPECT_FALSE(project((std::string(R"({"retained_source_policy": "error", )") + rule +
                          R"(, "deployable_sets": [{"name": "whole", "atom_indices": [0, 1]}]})")
                             .c_str()));
    // The same policy with atom 0 left out of the set: the source is omitted, so the rule applies
    // and the projection is returned.
    EXPECT_TRUE(project((std::string(R"({"retained_source_policy": "error", )") + rule +
                         R"(, "deployable_sets": [{"name": "core", "atom_indices": [1, 2]}]})")
                            .c_str()));
}

}  // namespace

}  // namespace qm_multiwfn_manifest_test
