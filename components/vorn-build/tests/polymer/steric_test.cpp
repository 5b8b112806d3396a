/*
 * Checks the targeted steric relaxation from its parts up to the full run. Overlapping atoms seed
 * a search along the bonds that gives nearby atoms a depth; atoms without a depth must stay fixed
 * while the rest are pushed apart and their bonds restored. The later tests use a bent nitrile to
 * check that groups which are linear by their bonds are found and straightened, both on a bare
 * list of points and on a whole structure.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vorn_build/polymer/steric.hpp"

namespace polymer_steric_test {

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
        // z grows with x, so bonds measure 1.5 times sqrt(1.01), about 1.507 Å, and the chains do
        // not run along an axis. Chain B atoms still sit exactly 2 Å above the chain A atoms of
        // the same x.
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
    // Depth counts bonds from seed atom 2. Seed 9 lies outside the six atoms and has no effect.
    // Atom 5, three bonds away, is past the limit of 2 and gets no depth, which marks it as fixed.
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

    // The pair term uses the stored overlap of 0.5, squared to 0.25, and not the distance between
    // the positions. The bond is 3 Å long against a target of 1.5. Atom 1 has also moved 1 Å from
    // its anchor, yet adds nothing because it has no depth.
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
    // The reported count has to match a fresh count on the final coordinates, taken with a clash
    // scale of 0.9; another scale could count different pairs.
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
    // An input without overlaps costs no step here, unlike the graph springs, whose test expects
    // one iteration.
    EXPECT_EQ(r.steps_executed, 0u);
    EXPECT_EQ(r.rms_displacement, 0.0f);
    EXPECT_EQ(out, clear);
}

}  // namespace

namespace {

float angle_deg(const Point& a, const Point& j, const Point& b) {
    const Point u{a[0] - j[0], a[1] - j[1], a[2] - j[2]}, v{b[0] - j[0], b[1] - j[1], b[2] - j[2]};
    const float c = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) /
                    std::sqrt((u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    // Rounding can push the cosine of a straight angle just past -1, where acos gives NaN, hence
    // the clamp.
    return std::acos(std::fmax(-1.0f, std::fmin(1.0f, c))) * 180.0f / 3.14159265f;
}

float bond(const Point& a, const Point& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Acetonitrile's heavy atoms, the nitrile bent to about 140 degrees, and a CH2-CH2 link bent alike.
PackOutput bent_nitrile() {
    PackOutput out;
    const auto add = [&](const char* element, Point p) {
        vorn_structure::AtomRecord a;
        for (const char* c = element; *c; ++c) a.name.push_back(static_cast<char32_t>(*c));
        a.element = a.name;
        a.position = p;
        out.atoms.push_back(a);
    };
    add("C", {0.0f, 0.0f, 0.0f});
    add("C", {1.47f, 0.0f, 0.0f});
    // Turning the C-N bond by 0.7 rad, about 40 degrees, leaves 139.9 degrees at atom 1 and keeps
    // the 1.16 Å length, so the group has to be recognised by its bond lengths in spite of the
    // bend.
    add("N", {1.47f + 1.16f * std::cos(0.7f), 1.16f * std::sin(0.7f), 0.0f});
    add("C", {-1.0f, -1.1f, 0.0f});
    out.bonds = {{0, 1}, {1, 2}, {0, 3}};
    return out;
}

}  // namespace

TEST(TargetedSteric, LinearGroupsComeBackToTheirLine) {
    PackOutput out = bent_nitrile();
    const auto groups = linear_groups_of(out);
    ASSERT_EQ(groups.size(), 1u);  // the nitrile carbon; the sp3 carbon with its long bonds is not one
    EXPECT_EQ(groups[0].centre, 1u);
    EXPECT_LT(angle_deg(out.atoms[0].position, out.atoms[1].position, out.atoms[2].position), 145.0f);
    const float before = angle_deg(out.atoms[3].position, out.atoms[0].position, out.atoms[1].position);

    // Only the nitrogen movable: it goes onto the extension of the C-C bond.
    std::vector<Point> x;
    for (const auto& a : out.atoms) x.push_back(a.position);
    // A depth is given for atom 2 alone, so the carbons cannot share the correction and the
    // nitrogen has to make all of it over the 40 calls.
    for (int k = 0; k < 40; ++k) straighten_linear_groups(x, groups, {std::nullopt, std::nullopt, 0, std::nullopt}, 0.05f);
    EXPECT_GT(angle_deg(x[0], x[1], x[2]), 179.5f);
    EXPECT_NEAR(bond(x[1], x[2]), 1.16f, 1e-3f);
    EXPECT_EQ(x[0], out.atoms[0].position);

    // The loop above worked on the copy x, so out is still bent here. This call takes no depths to
    // hold atoms in place, and the length checks after it allow 0.01 Å where the loop was held to
    // 0.001.
    EXPECT_EQ(straighten_output_linear_groups(out), 1u);
    const auto& p = out.atoms;
    EXPECT_GT(angle_deg(p[0].position, p[1].position, p[2].position), 179.0f);
    EXPECT_NEAR(bond(p[0].position, p[1].position), 1.47f, 0.01f);
    EXPECT_NEAR(bond(p[1].position, p[2].position), 1.16f, 0.01f);
    // The angle at the tetrahedral carbon is not a linear group's and keeps roughly its value.
    EXPECT_NEAR(angle_deg(p[3].position, p[0].position, p[1].position), before, 15.0f);
}

}  // namespace polymer_steric_test
