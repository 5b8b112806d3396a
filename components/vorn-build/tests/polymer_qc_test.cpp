#include <gtest/gtest.h>

#include <cmath>

#include "vorn_build/polymer_qc.hpp"
#include "vorn_pack/error.hpp"

namespace {

using namespace vorn_build::polymer;
using vorn_structure::PackOutput;

PackOutput points(const std::vector<std::array<float, 3>>& xyz, std::vector<vorn_structure::BondPair> bonds = {}) {
    PackOutput out;
    for (const auto& p : xyz) {
        vorn_structure::AtomRecord a;
        a.name = "C";
        a.position = p;
        out.atoms.push_back(a);
    }
    out.bonds = std::move(bonds);
    return out;
}

std::string failure(const BuildQcReport& r) {
    try {
        ensure_build_qc_passes(r);
    } catch (const vorn_pack::PackError& e) {
        EXPECT_EQ(e.kind(), vorn_pack::PackError::Kind::InvalidConfig);
        return e.what();
    }
    return {};
}

TEST(BuildQc, ClashAndExclusions) {
    const auto two = points({{0, 0, 0}, {0.5f, 0, 0}});
    auto r = recompute_build_qc_report(two, {});
    EXPECT_EQ(r.severe_nonbonded_clash_count, 1u);
    ASSERT_EQ(r.severe_clash_examples.size(), 1u);
    EXPECT_EQ(r.severe_clash_examples[0], (ClashQcViolation{1, 2, 0.5f}));
    EXPECT_EQ(r.min_nonbonded_distance_angstrom, 0.5f);
    EXPECT_EQ(failure(r), "invalid config: build QC failed: severe nonbonded clash between atoms 1 and 2 at 0.500 A");

    r = recompute_build_qc_report(points({{0, 0, 0}, {0.5f, 0, 0}}, {{1, 0}}), {});
    EXPECT_EQ(r.severe_nonbonded_clash_count, 0u);
    EXPECT_FALSE(r.min_nonbonded_distance_angstrom);
    EXPECT_EQ(failure(r), "");

    // a-b-c: a-c excluded as 1-3.
    r = recompute_build_qc_report(points({{0, 0, 0}, {0.5f, 0, 0}, {0.2f, 0.2f, 0}}, {{0, 1}, {1, 2}}), {});
    EXPECT_EQ(r.severe_nonbonded_clash_count, 0u);
    EXPECT_FALSE(r.min_nonbonded_distance_angstrom);

    // Bond indices beyond the atoms are harmless.
    r = recompute_build_qc_report(points({{0, 0, 0}, {2.0f, 0, 0}}, {{0, 1'000'000'000'000ull}}), {});
    EXPECT_EQ(r.min_nonbonded_distance_angstrom, 2.0f);

    EXPECT_EQ(recompute_build_qc_report(PackOutput{}, {}), BuildQcReport{});
}

TEST(BuildQc, TwentyClashesKeepEightExamples) {
    std::vector<std::array<float, 3>> xyz;
    for (int k = 0; k < 20; ++k) {
        xyz.push_back({10.0f * static_cast<float>(k), 0, 0});
        xyz.push_back({10.0f * static_cast<float>(k) + 0.3f, 0, 0});
    }
    const auto r = recompute_build_qc_report(points(xyz), {});
    EXPECT_EQ(r.severe_nonbonded_clash_count, 20u);
    EXPECT_EQ(r.severe_clash_examples.size(), 8u);
    EXPECT_EQ(r.severe_clash_examples[0].atom_a, 1u);
    EXPECT_NEAR(*r.min_nonbonded_distance_angstrom, 0.3f, 1e-5f);
}

TEST(BuildQc, MinimumIsCellSizeWhenNoPairMeets) {
    const auto r = recompute_build_qc_report(points({{0, 0, 0}, {20, 0, 0}, {0, 40, 0}}), {});
    EXPECT_EQ(r.min_nonbonded_distance_angstrom, 4.0f);
    EXPECT_EQ(r.severe_nonbonded_clash_count, 0u);
}

TEST(BuildQc, BondExpectations) {
    struct Case {
        float measured;
        float expected;
        bool violation;
    };
    const Case cases[] = {{3.4f, 1.5f, false}, {3.6f, 1.5f, true}, {5.3f, 3.0f, false}, {5.5f, 3.0f, true},
                          {0.1f, 1.5f, false}};
    for (const Case& c : cases) {
        BuildQcContext ctx;
        ctx.bonds.push_back({"e1", "C2", "C1", 1, 2, 0, 1, c.expected});
        ctx.inter_residue_bond_count = 1;
        ctx.terminal_connectivity_consistent = true;
        const auto r = recompute_build_qc_report(points({{0, 0, 0}, {c.measured, 0, 0}}, {{0, 1}}), ctx);
        EXPECT_EQ(r.severe_bond_violations.size(), c.violation ? 1u : 0u) << c.measured;
        EXPECT_EQ(r.inter_residue_bond_count, 1u);
        EXPECT_TRUE(r.terminal_connectivity_consistent);
        EXPECT_FALSE(r.sequence_token_template_consistent);
    }
    // Violation with clashes: the bond message wins. An expectation beyond the atoms is skipped.
    BuildQcContext ctx;
    ctx.bonds.push_back({"e9", "C2", "C1", 1, 2, 0, 1, 1.5f});
    ctx.bonds.push_back({"e10", "C2", "C1", 2, 3, 1, 7, 1.5f});
    const auto r = recompute_build_qc_report(points({{0, 0, 0}, {3.6f, 0, 0}, {0.1f, 0, 0}}), ctx);
    ASSERT_EQ(r.severe_bond_violations.size(), 1u);
    EXPECT_EQ(r.severe_nonbonded_clash_count, 1u);
    EXPECT_EQ(failure(r), "invalid config: build QC failed: inter-residue bond 'e9' measured 3.600 A; expected 1.500 A");
}

TEST(BuildQc, JsonKeyOrderAndWidenedFloats) {
    BuildQcReport r;
    r.min_nonbonded_distance_angstrom = 1.2f;
    r.severe_bond_violations.push_back({"e", 1, 2, "C2", "C1", NAN, 1.5f});
    r.severe_clash_examples.push_back({1, 2, 0.5f});
    EXPECT_EQ(build_qc_report_to_json(r).dump(),
              R"({"inter_residue_bond_count":0,"terminal_connectivity_consistent":false,)"
              R"("sequence_token_template_consistent":false,"min_nonbonded_distance_angstrom":1.2000000476837158,)"
              R"("severe_nonbonded_clash_count":0,"severe_bond_violations":[{"edge_id":"e","parent_resid":1,)"
              R"("child_resid":2,"parent_atom":"C2","child_atom":"C1","measured_distance_angstrom":null,)"
              R"("expected_distance_angstrom":1.5}],"severe_clash_examples":[{"atom_a":1,"atom_b":2,)"
              R"("distance_angstrom":0.5}]})");
}

}  // namespace
