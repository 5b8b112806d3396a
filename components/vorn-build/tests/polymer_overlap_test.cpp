#include <gtest/gtest.h>

#include "vorn_build/polymer_overlap.hpp"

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

}  // namespace
