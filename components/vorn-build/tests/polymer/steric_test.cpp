#include <gtest/gtest.h>

#include <cmath>

#include "vorn_build/polymer/steric.hpp"

namespace {

using namespace vorn_build::polymer;
using vorn_structure::PackOutput;

// Chain A: 14 carbons along x, 1.5 Å apart. Chain B: 4 carbons 2 Å above A's first atoms.
PackOutput two_chains() {
    PackOutput out;
    vorn_structure::AtomRecord carbon;
    carbon.name.push_back('C');
    carbon.element = carbon.name;
    const auto add = [&](float x, float y) {
        out.atoms.push_back(carbon);
        out.atoms.back().position = {x, y, 0.1f * x};
    };
    for (int i = 0; i < 14; ++i) add(1.5f * static_cast<float>(i), 0.0f);
    for (int i = 0; i < 4; ++i) add(1.5f * static_cast<float>(i), 2.0f);
    for (std::uint64_t i = 0; i + 1 < 14; ++i) out.bonds.push_back({i, i + 1});
    for (std::uint64_t i = 14; i + 1 < 18; ++i) out.bonds.push_back({i, i + 1});
    return out;
}

TEST(TargetedSteric, FallbackDirectionAndShells) {
    const Point u = overlap_fallback_direction(0, 1);
    EXPECT_NEAR(u[0], -0.8884f, 1e-4f);
    EXPECT_NEAR(u[1], 0.0281f, 1e-4f);
    EXPECT_NEAR(u[2], -0.4582f, 1e-4f);

    const auto ctx = build_relax_topology_context(6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
    const auto depths = movable_overlap_shell_depths(6, ctx.adjacency, {2, 9}, 2);
    const ShellDepths expected = {2, 1, 0, 1, 2, std::nullopt};
    EXPECT_EQ(depths, expected);
}

TEST(TargetedSteric, RestoreAndObjective) {
    std::vector<Point> x = {{0, 0, 0}, {2, 0, 0}};
    const std::vector<BondRestraint> bond = {{0, 1, 1.5f}};
    const ShellDepths only_first = {0, std::nullopt};
    restore_targeted_steric_bonds(x, bond, only_first, 1.0f);
    // Two passes, each moving the movable end by half the error.
    EXPECT_NEAR(x[0][0], 0.25f + 0.125f, 1e-6f);
    EXPECT_EQ(x[1][0], 2.0f);
    std::vector<Point> y = {{0, 0, 0}, {2, 0, 0}};
    restore_targeted_steric_bonds(y, bond, {std::nullopt, std::nullopt}, 1.0f);
    EXPECT_EQ(y[0][0], 0.0f);

    const std::vector<OverlapPair> pairs = {{0, 1, 1.0f, 0.5f}};
    const std::vector<Point> anchors = {{0, 0, 0}, {1, 0, 0}};
    const std::vector<Point> pos = {{-1, 0, 0}, {2, 0, 0}};
    // 3/2 * 0.25 + 2 * (3 - 1.5)^2 + 0.02 * 1 * 1 (atom 0 at depth 0, atom 1 not movable)
    EXPECT_FLOAT_EQ(targeted_steric_objective(pairs, pos, anchors, 3.0f, 1.0f, only_first, {0}, bond),
                    0.375f + 4.5f + 0.02f);
}

TEST(TargetedSteric, ClearsOverlapsMovingOnlyNearbyAtoms) {
    auto out = two_chains();
    const auto start = out;
    const auto r = relax_targeted_steric(out, {});
    EXPECT_EQ(r.steps_requested, 64u);
    EXPECT_GT(r.initial_overlap_pairs, 0u);
    EXPECT_LT(r.final_overlap_pairs, r.initial_overlap_pairs);
    EXPECT_LT(r.final_max_clash, r.initial_max_clash);
    EXPECT_GT(r.steps_executed, 0u);
    EXPECT_EQ(r.mode, "targeted_steric");
    ASSERT_TRUE(r.movable_atom_count);
    EXPECT_GT(*r.movable_atom_count, 0u);
    EXPECT_LE(*r.movable_atom_count, 18u);
    EXPECT_GT(r.max_atom_displacement_angstrom, 0.0f);
    // More than four bonds from any overlapping atom: untouched, bit for bit.
    for (std::size_t i = 10; i < 14; ++i) EXPECT_EQ(out.atoms[i].position, start.atoms[i].position) << i;
    const auto ctx = build_relax_topology_context(out.atoms.size(), out.bonds);
    std::vector<Point> x;
    for (const auto& a : out.atoms) x.push_back(a.position);
    EXPECT_EQ(collect_overlap_stats(out.atoms, x, ctx, 0.9f, false).overlap_pairs, r.final_overlap_pairs);
    // Deterministic.
    auto again = two_chains();
    EXPECT_EQ(relax_targeted_steric(again, {}), r);
    EXPECT_EQ(again, out);
}

TEST(TargetedSteric, EarlyReturns) {
    auto out = two_chains();
    const auto start = out;
    auto r = relax_targeted_steric(out, {"targeted_steric", 0, std::nullopt, std::nullopt});
    EXPECT_EQ(r.steps_executed, 0u);
    EXPECT_EQ(r.final_overlap_pairs, r.initial_overlap_pairs);
    EXPECT_EQ(r.movable_atom_count, std::optional<std::uint64_t>(0));
    EXPECT_EQ(out, start);

    // Far apart: nothing to do.
    for (std::size_t i = 14; i < 18; ++i) out.atoms[i].position[1] = 50.0f;
    const auto clear = out;
    r = relax_targeted_steric(out, {});
    EXPECT_EQ(r.initial_overlap_pairs, 0u);
    EXPECT_EQ(r.steps_executed, 0u);
    EXPECT_EQ(r.rms_displacement, 0.0f);
    EXPECT_EQ(out, clear);
}

}  // namespace
