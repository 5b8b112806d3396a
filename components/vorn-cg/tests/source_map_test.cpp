// Source mapping: request sections, bonded term labels and class resolution.

#include <gtest/gtest.h>

#include "vorn_cg/error.hpp"
#include "vorn_cg/source_map.hpp"
#include "vorn_common/record.hpp"

namespace {

namespace ag = vorn_cg::agent;
namespace sm = vorn_cg::source_map;
namespace vc = vorn_common;

template <class T>
std::string read_error(const std::string& text) {
    try {
        vc::read_json_document<T>(text);
    } catch (const vc::RecordReadError& e) {
        return e.message();
    }
    return "";
}

TEST(SourceMapRequest, ReadingFaultsAndDefaults) {
    const auto empty = vc::read_json_document<ag::CgMappingRequest>("{}");
    EXPECT_EQ(empty.mode, "auto");
    EXPECT_TRUE(empty.expected_beads_per_role.empty());
    EXPECT_EQ(vc::read_json_document<ag::CgMappingRequest>(R"({"expected_beads_per_role": {"head": 2, "head": 3}})")
                  .expected_beads_per_role.at("head"),
              3u);
    EXPECT_EQ(read_error<ag::CgMappingRequest>(R"({"mode": null})"), "invalid type: null, expected a string");
    EXPECT_EQ(read_error<ag::CgMappingRequest>(R"({"target_bead_size": -1})"), "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(read_error<ag::ChemistryPolicyRequest>(R"({"x": 1})"), "unknown field `x`, expected `hint_mode` or `on_conflict`");
    EXPECT_EQ(read_error<ag::ChemistryHintRequest>(R"({"kind": "smiles"})"), "missing field `scope`");
    EXPECT_EQ(read_error<ag::ChemistryHintRequest>(R"(["smiles"])"),
              "invalid length 1, expected struct ChemistryHintRequest with 4 elements");
    EXPECT_EQ(read_error<ag::BondedClassingRequest>(R"({"mode": "a", "mode": "b"})"), "duplicate field `mode`");
    EXPECT_EQ(read_error<ag::ExplicitBondClass>(R"({"label": "b", "members": [[1]]})"),
              "invalid length 1, expected an array of length 2");
    EXPECT_EQ(read_error<ag::BondedClassSplit>(R"(["bond.a"])"), "invalid length 1, expected struct BondedClassSplit with 2 elements");
    const auto patch = vc::read_json_document<ag::BondedClassingRequest>(R"(["patch"])");
    EXPECT_EQ(patch.mode, "patch");
    EXPECT_FALSE(patch.source);
}

TEST(SourceMapLabels, SafeTextsAndTermLabels) {
    EXPECT_EQ(sm::parameter_safe_label(" C 1 "), "C_1");
    EXPECT_EQ(sm::parameter_safe_label("P-O4.a"), "P-O4.a");
    EXPECT_EQ(sm::parameter_safe_label(""), "bead");
    EXPECT_EQ(sm::parameter_safe_label("a_ b"), "a__b");
    const std::vector<sm::SourceBeadClassContext> ctx{
        {"head", "C1", 0}, {"middle", "C2", 1}, {"middle", "C1", 1}, {"tail", "C2", 2}, {"end cap", "C3", 2}};
    EXPECT_EQ(sm::term_label("bond", {0, 1}, ctx), "bond.head_middle.H_C1__M1_C2");
    EXPECT_EQ(sm::term_label("bond", {4, 7}, ctx), "bond.end cap_unknown.end_cap_C3__U0_B7");
    // (tail, middle) reads reversed, the stored member keeps its order
    const auto set = sm::template_bonded_term_set(5, {{3, 2}, {3, 2}, {0, 5}}, ctx);
    ASSERT_EQ(set.bonds.size(), 1u);
    EXPECT_EQ(*set.bonds[0].label, "bond.middle_tail.M0_C1__T_C2");
    EXPECT_EQ(set.bonds[0].members.size(), 2u);
}

TEST(SourceMapClassing, ModesAndPatches) {
    vorn_cg::BondedTermSet generated;
    generated.bonds = {{"bond.a", {{0, 1}}}, {"bond.b", {{1, 2}, {2, 3}}}};
    generated.angles = {{"angle.x", {{0, 1, 2}, {1, 2, 3}}}};
    const auto none = sm::resolve_bonded_classing(std::nullopt, generated, 4);
    EXPECT_EQ(none.terms, generated);
    EXPECT_EQ(none.summary["source"], "template_role_order");
    const auto fails = [&](const std::string& json, std::size_t beads = 4) {
        try {
            sm::resolve_bonded_classing(vc::read_json_document<ag::BondedClassingRequest>(json), generated, beads);
        } catch (const vorn_cg::CgError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(fails(R"({"mode": "Auto"})"), "mapping.bonded_classing.mode must be auto, explicit, or patch, got 'Auto'");
    EXPECT_EQ(fails(R"({"mode": "explicit", "bonds": [{"label": "x", "members": [[0, 9]]}]})", 9),
              "mapping.bonded_classing.bonds member [0, 9] has bead index 9 outside 0..9");
    EXPECT_EQ(fails(R"({"mode": "explicit", "on_unclassified": "error", "bonds": [{"label": "x", "members": [[1, 0]]}]})"),
              "mapping.bonded_classing.on_unclassified=error but generated bonds remain unclassified");
    EXPECT_EQ(fails(R"({"mode": "patch", "merge": [{"label": "bond.ab", "from": ["bond.a", "angle.x"]}]})"),
              "mapping.bonded_classing.merge.from must reference one term kind");
    EXPECT_EQ(fails(R"({"mode": "patch", "merge": [{"label": "m", "from": ["bond.a", "bond.zz"]}]})"),
              "mapping.bonded_classing.patch requested bonds class label does not exist: bond.zz");
    const auto merged = sm::resolve_bonded_classing(
        vc::read_json_document<ag::BondedClassingRequest>(
            R"({"mode": "patch", "merge": [{"label": " bond.ab ", "from": ["bond.a", "bond.b"]}],
                "split": [{"from": "angle.x", "into": [{"label": "angle.y", "members": [[3, 2, 1]]}]}]})"),
        generated, 4);
    ASSERT_EQ(merged.terms.bonds.size(), 1u);
    EXPECT_EQ(*merged.terms.bonds[0].label, "bond.ab");
    EXPECT_EQ(merged.terms.bonds[0].members.size(), 3u);
    ASSERT_EQ(merged.terms.angles.size(), 2u);
    EXPECT_EQ(*merged.terms.angles[0].label, "angle.y");
    EXPECT_EQ(*merged.terms.angles[1].label, "angle.x");
    EXPECT_EQ(merged.summary["class_source"], "patch");
}

TEST(SourceMapBox, Cryst1Records) {
    const auto box = sm::read_pdb_cryst1_box_vectors("CRYST1   10.000   10.000   20.000  90.00  90.00 120.00 P 1           1\n");
    ASSERT_TRUE(box);
    EXPECT_NEAR((*box)[1][0], -5.0f, 1e-4);
    EXPECT_NEAR((*box)[1][1], 8.660254f, 1e-4);
    EXPECT_NEAR((*box)[2][2], 20.0f, 1e-4);
    try {
        sm::read_pdb_cryst1_box_vectors("CRYST1   10.000   10.000   20.000  90.00  90.00\n");
        ADD_FAILURE();
    } catch (const vorn_cg::CgError& e) {
        EXPECT_STREQ(e.what(), "invalid CRYST1 gamma field in source PDB CRYST1 record");
    }
    EXPECT_FALSE(sm::read_pdb_cryst1_box_vectors("ATOM\n"));
}

}  // namespace
