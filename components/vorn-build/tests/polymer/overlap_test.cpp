#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "quor_core/spatial_hash.hpp"
#include "../plain_cell_walk.hpp"
#include "vorn_build/polymer/overlap.hpp"

namespace polymer_overlap_test {

namespace {

using namespace vorn_build::polymer;
using vorn_structure::AtomRecord;
using P = std::array<float, 3>;

std::vector<AtomRecord> atoms_of(std::vector<std::string> elements) {
    std::vector<AtomRecord> atoms;
    for (auto& e : elements) {
        AtomRecord a;
        a.element = std::move(e);
        atoms.push_back(a);
    }
    return atoms;
}

TEST(OverlapStats, Radii) {
    const std::vector<std::pair<std::string, float>> table = {
        {"C", 1.7f}, {" c ", 1.7f}, {"H", 1.2f}, {"n", 1.55f}, {"O", 1.52f}, {"P", 1.8f},
        {"S", 1.8f}, {"Cl", 1.6f},  {"", 1.6f},  {"X", 1.6f},  {"CA", 1.6f}};
    for (const auto& [e, r] : table) EXPECT_EQ(atom_vdw_radius(e), r) << e;
}

TEST(OverlapStats, CountsScaledOverlapsOutsideExclusions) {
    const auto two = atoms_of({"C", "C"});
    const RelaxTopologyContext none = build_relax_topology_context(2, {});
    auto s = collect_overlap_stats(two, {P{0, 0, 0}, P{3.0f, 0, 0}}, none, 0.9f, true);
    EXPECT_EQ(s.overlap_pairs, 1u);
    EXPECT_NEAR(s.max_overlap_angstrom, 0.06f, 1e-5f);
    ASSERT_EQ(s.pairs.size(), 1u);
    EXPECT_EQ(s.pairs[0].i, 0u);
    EXPECT_EQ(s.pairs[0].j, 1u);
    EXPECT_FLOAT_EQ(s.pairs[0].distance_angstrom, 3.0f);
    EXPECT_EQ(collect_overlap_stats(two, {P{0, 0, 0}, P{3.06f, 0, 0}}, none, 0.9f, true).overlap_pairs, 0u);
    EXPECT_TRUE(collect_overlap_stats(two, {P{0, 0, 0}, P{3.0f, 0, 0}}, none, 0.9f, false).pairs.empty());
    // Scale 0.2 still finds a pair 0.3 apart: (1.7 + 1.7) * 0.2 = 0.68.
    EXPECT_EQ(collect_overlap_stats(two, {P{0, 0, 0}, P{0.3f, 0, 0}}, none, 0.2f, false).overlap_pairs, 1u);
    // Mismatched lengths.
    EXPECT_EQ(collect_overlap_stats(atoms_of({"C", "C", "C", "C", "C"}), {P{}, P{}, P{}, P{}}, none, 0.9f, true),
              OverlapStats{});

    // Chain 0-1-2-3: 0-2 and 1-3 are 1-3 pairs, 0-3 counts.
    const auto four = atoms_of({"C", "C", "C", "C"});
    const auto ctx = build_relax_topology_context(4, {{0, 1}, {2, 1}, {2, 3}, {1, 0}});
    EXPECT_EQ(ctx.adjacency[1], (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(ctx.excluded_pairs.size(), 5u);
    const std::vector<P> packed = {P{0, 0, 0}, P{0.1f, 0, 0}, P{0.2f, 0, 0}, P{0.3f, 0, 0}};
    s = collect_overlap_stats(four, packed, ctx, 0.9f, true);
    EXPECT_EQ(s.overlap_pairs, 1u);
    EXPECT_EQ(s.pairs[0].i, 0u);
    EXPECT_EQ(s.pairs[0].j, 3u);
    // Bond ends beyond the atoms stay out of the adjacency but are still excluded.
    const auto far = build_relax_topology_context(2, {{0, 5}});
    EXPECT_TRUE(far.adjacency[1].empty());
    EXPECT_EQ(far.adjacency[0], (std::vector<std::size_t>{5}));
    EXPECT_TRUE(far.excluded_pairs.contains({0, 5}));
}

// The overlap scan as a plain walk: every atom i in index order, the 27 cells around it in x, y, z
// offset order, each cell newest first, j > i.
OverlapStats reference_overlaps(const std::vector<AtomRecord>& atoms, const std::vector<P>& x,
                                const RelaxTopologyContext& ctx, float scale) {
    OverlapStats out;
    plain_cell_walk(x, std::max(3.6f * scale, 1.0f), [&](std::size_t i, std::size_t j) {
        if (ctx.excluded_pairs.contains({i, j})) return;
        const float d = std::sqrt((x[j][0] - x[i][0]) * (x[j][0] - x[i][0]) + (x[j][1] - x[i][1]) * (x[j][1] - x[i][1]) +
                                  (x[j][2] - x[i][2]) * (x[j][2] - x[i][2]));
        const float depth = (atom_vdw_radius(atoms[i].element) + atom_vdw_radius(atoms[j].element)) * scale - d;
        const float overlap = depth > 0.0f ? depth : 0.0f;
        if (!(overlap > 0.0001f)) return;
        ++out.overlap_pairs;
        out.max_overlap_angstrom = std::max(out.max_overlap_angstrom, overlap);
        out.pairs.push_back({i, j, d, overlap});
    });
    return out;
}

// Crowded mixed-element clouds with bonded chains, duplicate points and points on cell faces, at
// several scales: the same count, maximum and kept pairs, in the order the plain walk meets them.
TEST(OverlapStats, PairScanMatchesThePlainWalk) {
    std::mt19937 rng(11);
    const char* elements[] = {"C", "H", "N", "O", "S", "Cl"};
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = 2 + rng() % 300;
        const float box = 2.0f + static_cast<float>(rng() % 20);
        const float scale = std::array<float, 4>{0.2f, 0.6f, 0.9f, 1.0f}[rng() % 4];
        std::uniform_real_distribution<float> u(-box, box);
        std::vector<std::string> names;
        std::vector<P> x;
        for (std::size_t i = 0; i < n; ++i) {
            names.push_back(elements[rng() % 6]);
            P p{u(rng), u(rng), u(rng)};
            if (rng() % 30 == 0) p[0] = std::round(p[0]);
            if (rng() % 30 == 0 && !x.empty()) p = x[rng() % x.size()];
            x.push_back(p);
        }
        std::vector<vorn_structure::BondPair> bonds;
        for (std::size_t i = 1; i < n; ++i)
            if (rng() % 3 != 0) bonds.push_back({i - 1 - rng() % std::min<std::size_t>(i, 3), i});
        const auto atoms = atoms_of(names);
        const auto ctx = build_relax_topology_context(n, bonds);
        const OverlapStats want = reference_overlaps(atoms, x, ctx, scale);
        const OverlapStats got = collect_overlap_stats(atoms, x, ctx, scale, true);
        ASSERT_EQ(got.overlap_pairs, want.overlap_pairs) << round;
        EXPECT_EQ(got.max_overlap_angstrom, want.max_overlap_angstrom) << round;
        ASSERT_EQ(got.pairs, want.pairs) << round;
    }
}

}  // namespace

}  // namespace polymer_overlap_test
