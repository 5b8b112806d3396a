#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>

#include "quor_core/spatial_hash.hpp"
#include "../plain_cell_walk.hpp"
#include "vorn_build/polymer/qc.hpp"
#include "vorn_pack/error.hpp"

namespace polymer_qc_test {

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

    // Bonded at a bond's length: excluded, nothing to measure.
    r = recompute_build_qc_report(points({{0, 0, 0}, {1.1f, 0, 0}}, {{1, 0}}), {});
    EXPECT_EQ(r.severe_nonbonded_clash_count, 0u);
    EXPECT_FALSE(r.min_nonbonded_distance_angstrom);
    EXPECT_EQ(failure(r), "");

    // a-b-c: a-c excluded as 1-3.
    r = recompute_build_qc_report(points({{0, 0, 0}, {1.5f, 0, 0}, {2.0f, 1.4f, 0}}, {{0, 1}, {1, 2}}), {});
    EXPECT_EQ(r.severe_nonbonded_clash_count, 0u);
    EXPECT_FALSE(r.min_nonbonded_distance_angstrom);

    // Excluded pairs closer than any bond allows still clash: two hydrogens of one methyl on top of
    // each other (1-3), and a bond of 0.5 A (1-2). They give no non-bonded minimum.
    r = recompute_build_qc_report(points({{0, 0, 0}, {0.6f, 0.8f, 0}, {0.6f, 0.8f, 0.05f}, {5, 0, 0}, {5.5f, 0, 0}},
                                         {{0, 1}, {0, 2}, {3, 4}}),
                                  {});
    EXPECT_EQ(r.severe_nonbonded_clash_count, 2u);
    ASSERT_EQ(r.severe_clash_examples.size(), 2u);
    EXPECT_EQ(r.severe_clash_examples[0].atom_a, 2u);
    EXPECT_EQ(r.severe_clash_examples[0].atom_b, 3u);
    EXPECT_NEAR(r.severe_clash_examples[0].distance_angstrom, 0.05f, 1e-6f);
    EXPECT_EQ(r.severe_clash_examples[1], (ClashQcViolation{4, 5, 0.5f}));
    ASSERT_TRUE(r.min_nonbonded_distance_angstrom);
    EXPECT_NEAR(*r.min_nonbonded_distance_angstrom, std::sqrt(20.0f), 1e-5f);
    EXPECT_EQ(failure(r), "invalid config: build QC failed: severe nonbonded clash between atoms 2 and 3 at 0.050 A");

    // Bond indices beyond the atoms are harmless.
    r = recompute_build_qc_report(points({{0, 0, 0}, {2.0f, 0, 0}}, {{0, 1'000'000'000'000ull}}), {});
    EXPECT_EQ(r.min_nonbonded_distance_angstrom, 2.0f);

    EXPECT_EQ(recompute_build_qc_report(PackOutput{}, {}), BuildQcReport{});
}

TEST(BuildQc, BondsThroughRings) {
    // A hexagon of bonded atoms (1.4 Å) in the xy plane, and one more bond.
    const auto with_bond = [](std::array<float, 3> p, std::array<float, 3> q, bool joined_to_ring = false) {
        std::vector<std::array<float, 3>> xyz;
        std::vector<vorn_structure::BondPair> bonds;
        for (int k = 0; k < 6; ++k) {
            const float a = static_cast<float>(k) * std::numbers::pi_v<float> / 3;
            xyz.push_back({1.4f * std::cos(a), 1.4f * std::sin(a), 0});
            bonds.push_back({static_cast<std::uint64_t>(k), static_cast<std::uint64_t>((k + 1) % 6)});
        }
        xyz.push_back(p);
        xyz.push_back(q);
        bonds.push_back({6, 7});
        if (joined_to_ring) bonds.push_back({0, 6});
        return count_bonds_through_rings(points(xyz, bonds));
    };
    EXPECT_EQ(with_bond({0.2f, 0.1f, -0.75f}, {0.1f, -0.2f, 0.75f}), 1u);   // through the middle
    EXPECT_EQ(with_bond({1.2f, 0.3f, -0.7f}, {1.0f, 0.2f, 0.8f}), 1u);     // near the rim, inside
    EXPECT_EQ(with_bond({2.2f, 0.0f, -0.75f}, {2.2f, 0.0f, 0.75f}), 0u);   // beside the ring
    EXPECT_EQ(with_bond({0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 2.5f}), 0u);      // above it
    EXPECT_EQ(with_bond({-0.5f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}), 0u);     // in its plane
    // Bonded to a ring atom, the through bond's atom adds a bond that shares an atom with the ring,
    // which is never counted; the through bond still is.
    EXPECT_EQ(with_bond({0.2f, 0.0f, -0.75f}, {0.1f, 0.0f, 0.75f}, true), 1u);
    EXPECT_EQ(count_bonds_through_rings(PackOutput{}), 0u);
    // A chain with no ring has nothing to pierce.
    EXPECT_EQ(count_bonds_through_rings(points({{0, 0, 0}, {1.5f, 0, 0}, {0.7f, 0, 0}}, {{0, 1}, {1, 2}})), 0u);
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

// The pair scan as a plain walk: every atom i in index order, the 27 cells around it in x, y, z
// offset order, each cell newest first, j > i, exclusion by a linear search.
struct Scan {
    std::uint64_t clashes = 0;
    std::vector<ClashQcViolation> examples;
    bool considered = false;
    float minimum = 0.0f;
};

Scan reference_scan(const PackOutput& s) {
    const std::size_t n = s.atoms.size();
    std::vector<std::vector<std::uint64_t>> nb(n);
    for (const auto& [a, b] : s.bonds) {
        if (a < n) nb[a].push_back(b);
        if (b < n) nb[b].push_back(a);
    }
    const auto excluded = [&](std::size_t i, std::size_t j) {
        if (std::find(nb[i].begin(), nb[i].end(), j) != nb[i].end()) return true;
        for (std::uint64_t x : nb[i])
            if (std::find(nb[j].begin(), nb[j].end(), x) != nb[j].end()) return true;
        return false;
    };
    std::vector<decltype(vorn_structure::AtomRecord::position)> x;
    for (const auto& atom : s.atoms) x.push_back(atom.position);
    Scan out;
    plain_cell_walk(x, kQcCellSize, [&](std::size_t i, std::size_t j) {
        const auto& p = x[i];
        const auto& q = x[j];
        const float d = std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                                  (q[2] - p[2]) * (q[2] - p[2]));
        // Excluded pairs count only as clashes.
        if (!excluded(i, j)) {
            if (!out.considered || d < out.minimum || std::isnan(out.minimum)) out.minimum = d;
            out.considered = true;
        }
        if (d < kSevereClashDistance) {
            ++out.clashes;
            if (out.examples.size() < kMaxClashExamples) out.examples.push_back({i + 1, j + 1, d});
        }
    });
    return out;
}

bool same_float(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Crowded clouds (clashes in their hundreds, bonded chains, bond ends beyond the atoms, points on
// cell faces, far outliers and not-a-number coordinates): the report holds the minimum, count and
// examples of the plain walk, the examples in the order the walk meets them.
TEST(BuildQc, PairScanMatchesThePlainWalk) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = 2 + rng() % 400;
        const float box = 2.0f + static_cast<float>(rng() % 30);
        std::uniform_real_distribution<float> u(-box, box);
        std::vector<std::array<float, 3>> xyz;
        for (std::size_t i = 0; i < n; ++i) {
            std::array<float, 3> p{u(rng), u(rng), u(rng)};
            switch (rng() % 40) {
                case 0: p[0] = std::round(p[0] / 4.0f) * 4.0f; break;  // on a cell face
                case 1: p = xyz.empty() ? p : xyz[rng() % xyz.size()]; break;  // a duplicate point
                case 2: p[1] = 1e12f; break;  // a saturated cell
                case 3:
                    if (round % 4 == 0) p[2] = std::numeric_limits<float>::quiet_NaN();
                    break;
                default: break;
            }
            xyz.push_back(p);
        }
        std::vector<vorn_structure::BondPair> bonds;
        for (std::size_t i = 1; i < n; ++i)
            if (rng() % 3 != 0) bonds.push_back({i - 1 - rng() % std::min<std::size_t>(i, 3), i});
        if (round % 5 == 0) bonds.push_back({0, n + 4});
        const auto structure = points(xyz, bonds);
        const Scan want = reference_scan(structure);
        const BuildQcReport got = recompute_build_qc_report(structure, {});
        ASSERT_EQ(got.severe_nonbonded_clash_count, want.clashes) << round;
        ASSERT_EQ(got.severe_clash_examples.size(), want.examples.size()) << round;
        for (std::size_t k = 0; k < want.examples.size(); ++k) {
            EXPECT_EQ(got.severe_clash_examples[k].atom_a, want.examples[k].atom_a) << round << " " << k;
            EXPECT_EQ(got.severe_clash_examples[k].atom_b, want.examples[k].atom_b) << round << " " << k;
            EXPECT_TRUE(
                same_float(got.severe_clash_examples[k].distance_angstrom, want.examples[k].distance_angstrom));
        }
        if (want.considered) {
            ASSERT_TRUE(got.min_nonbonded_distance_angstrom) << round;
            EXPECT_TRUE(same_float(*got.min_nonbonded_distance_angstrom, want.minimum))
                << round << " " << *got.min_nonbonded_distance_angstrom << " " << want.minimum;
        }
    }
}

}  // namespace

}  // namespace polymer_qc_test
