#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "vorn_build/polymer/relax.hpp"
#include "vorn_build/polymer/stereo.hpp"

namespace {

using namespace vorn_build::polymer;
using vorn_structure::PackOutput;

PackOutput atoms(const std::vector<std::pair<std::string, std::array<float, 3>>>& xyz,
                 std::vector<vorn_structure::BondPair> bonds) {
    PackOutput out;
    for (const auto& [element, p] : xyz) {
        vorn_structure::AtomRecord a;
        a.name = element;
        a.element = element;
        a.position = p;
        out.atoms.push_back(a);
    }
    out.bonds = std::move(bonds);
    return out;
}

float distance(const PackOutput& o, std::size_t i, std::size_t j) {
    const auto& a = o.atoms[i].position;
    const auto& b = o.atoms[j].position;
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Three residues of one atom chain each: C0 | C1(-C4(-H5)(-H6)... )(-H3) | C2, the middle residue
// holding the centre C1 with its side carbon C4 (two hydrogens of its own) and hydrogen H3.
struct Chain {
    PackOutput out;
    std::vector<std::vector<std::size_t>> nodes{{0}, {1, 3, 4, 5, 6}, {2}};
    std::vector<GraphEdgeSpec> edges;
    std::vector<std::optional<std::size_t>> parent_attach{0, 1}, child_attach{1, 2};
};

Chain chain(float bend) {
    Chain c;
    c.out = atoms({{"C", {-1.5f, bend, 0}},
                   {"C", {0, 0, 0}},
                   {"C", {1.5f, bend, 0}},
                   {"H", {0, -0.6f, 0.9f}},
                   {"C", {0, -0.9f, -1.2f}},
                   {"H", {0.9f, -1.2f, -1.6f}},
                   {"H", {-0.9f, -1.2f, -1.6f}}},
                  {{0, 1}, {1, 2}, {1, 3}, {1, 4}, {4, 5}, {4, 6}});
    c.edges.resize(2);
    c.edges[0].parent = 0;
    c.edges[0].child = 1;
    c.edges[1].parent = 1;
    c.edges[1].child = 2;
    return c;
}

TEST(Stereo, CentresAreFoundAndMirroredBack) {
    for (const float bend : {0.8f, 0.0f}) {  // a bent backbone and a straight one
        Chain c = chain(bend);
        auto centres = backbone_stereo_centres(c.out, c.nodes, c.edges, c.parent_attach, c.child_attach);
        ASSERT_EQ(centres.size(), 1u) << bend;
        const StereoCentre& centre = centres.front();
        EXPECT_EQ(centre.centre, 1u);
        EXPECT_EQ(centre.prev, 0u);
        EXPECT_EQ(centre.next, 2u);
        EXPECT_EQ(centre.substituent, 4u);
        EXPECT_EQ(centre.hydrogen, 3u);
        EXPECT_EQ(centre.mirrored, (std::vector<std::size_t>{3, 4, 5, 6}));
        const int built = stereo_sense(c.out, centre);
        ASSERT_NE(built, 0);
        EXPECT_EQ(centre.sense, built);
        EXPECT_EQ(enforce_stereo_centres(c.out, centres), 0u);

        const PackOutput before = c.out;
        centres.front().sense = -built;
        EXPECT_EQ(enforce_stereo_centres(c.out, centres), 1u) << bend;
        EXPECT_EQ(stereo_sense(c.out, centres.front()), -built) << bend;
        // The backbone stays; every bond keeps its length.
        for (std::size_t i : {0u, 1u, 2u}) EXPECT_EQ(c.out.atoms[i].position, before.atoms[i].position);
        for (const auto& [a, b] : c.out.bonds) EXPECT_NEAR(distance(c.out, a, b), distance(before, a, b), 1e-5f);
    }
}

TEST(Stereo, TacticitySenses) {
    std::vector<StereoCentre> centres(64);
    centres.front().sense = -1;
    auto senses = [&](const std::string& mode, std::uint64_t seed) {
        auto copy = centres;
        assign_tacticity(copy, mode, seed);
        std::vector<int> out;
        for (const auto& c : copy) out.push_back(c.sense);
        return out;
    };
    for (const char* mode : {"isotactic", "training", "default"})
        for (int s : senses(mode, 1)) EXPECT_EQ(s, -1) << mode;
    const auto syn = senses("syndiotactic", 1);
    for (std::size_t k = 0; k < syn.size(); ++k) EXPECT_EQ(syn[k], k % 2 == 0 ? -1 : 1);
    const auto a = senses("atactic", 5);
    EXPECT_EQ(a, senses("atactic", 5));
    EXPECT_NE(a, senses("atactic", 6));
    EXPECT_GT(std::count(a.begin(), a.end(), 1), 16);
    EXPECT_GT(std::count(a.begin(), a.end(), -1), 16);
}

TEST(Stereo, StraightAnglesAreCountedAndBent) {
    PackOutput line = atoms({{"C", {0, 0, 0}}, {"C", {1.5f, 0, 0}}, {"C", {3, 0, 0}}, {"C", {4.5f, 0, 0}}, {"C", {6, 0, 0}}},
                            {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    EXPECT_EQ(count_straight_bond_angles(line), 3u);
    EXPECT_EQ(bend_straight_bond_angles(line, 0.25f), 3u);
    EXPECT_EQ(count_straight_bond_angles(line), 0u);
    // Alternate sides: a zigzag, not a bow.
    EXPECT_LT(line.atoms[1].position[1] * line.atoms[2].position[1] + line.atoms[1].position[2] * line.atoms[2].position[2], 0.0f);
    EXPECT_EQ(bend_straight_bond_angles(line, 0.25f), 0u);
}

}  // namespace
