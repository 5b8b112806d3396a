#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "vorn_build/polymer/relax.hpp"
#include "vorn_build/polymer/stereo.hpp"

namespace polymer_stereo_test {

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
    // A nitrile (C-C#N) and an allene's centre (C=C=C) are straight by their bonds and stay so.
    for (const float second : {1.16f, 1.31f}) {
        PackOutput group = atoms({{"C", {0, 0, 0}}, {"C", {1.31f, 0, 0}}, {"C", {1.31f + second, 0, 0}}}, {{0, 1}, {1, 2}});
        if (second < 1.2f) group.atoms[0].position[0] = -0.15f;  // a single bond of 1.46 Å on the other side
        const PackOutput before = group;
        EXPECT_EQ(count_straight_bond_angles(group), 0u) << second;
        EXPECT_EQ(bend_straight_bond_angles(group, 0.25f), 0u) << second;
        EXPECT_EQ(group, before);
    }
}

// A chain-end centre (no incoming junction) and a centre inside a backbone centre's side group:
// both are held with the sense they were built with, the second also when mirroring the backbone
// centre carries it along.
TEST(Stereo, HeldCentresKeepTheirBuiltSense) {
    // Residue 0: X0 bonded to F1, Cl2, H3 and, across the junction, to residue 1's C4.
    // Residue 1: C4 (backbone centre) with H5, next C6 (residue 2) and side carbon C7 that carries
    // H8, F9 and Cl10 (a side-group centre).
    PackOutput out = atoms({{"C", {0, 0, 0}},
                            {"F", {-0.5f, 1.2f, 0.3f}},
                            {"Cl", {-0.6f, -0.7f, 1.4f}},
                            {"H", {-0.4f, -0.5f, -0.9f}},
                            {"C", {1.5f, 0, 0}},
                            {"H", {1.5f, -0.6f, 0.9f}},
                            {"C", {3.0f, 0.8f, 0}},
                            {"C", {1.5f, -0.9f, -1.2f}},
                            {"H", {2.4f, -1.2f, -1.6f}},
                            {"F", {0.8f, -2.0f, -0.9f}},
                            {"Cl", {1.0f, -0.3f, -2.6f}}},
                           {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {4, 5}, {4, 6}, {4, 7}, {7, 8}, {7, 9}, {7, 10}});
    const std::vector<std::vector<std::size_t>> nodes{{0, 1, 2, 3}, {4, 5, 7, 8, 9, 10}, {6}};
    std::vector<GraphEdgeSpec> edges(2);
    edges[0].parent = 0, edges[0].child = 1, edges[1].parent = 1, edges[1].child = 2;
    const std::vector<std::optional<std::size_t>> parent_attach{0, 4}, child_attach{4, 6};
    auto centres = backbone_stereo_centres(out, nodes, edges, parent_attach, child_attach);
    ASSERT_EQ(centres.size(), 1u);
    EXPECT_EQ(centres.front().centre, 4u);
    const auto held = held_stereo_centres(out, nodes, centres);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].centre, 0u);
    EXPECT_EQ(held[0].next, 4u);  // the bond across the junction stays in the mirror plane
    EXPECT_EQ(held[1].centre, 7u);
    EXPECT_EQ(held[1].prev, 4u);  // as does the bond towards the backbone
    centres.insert(centres.end(), held.begin(), held.end());
    EXPECT_EQ(stereo_centres_off_sense(out, centres), 0u);

    // Ask the backbone centre for the other sense: its side group, centre 7 included, is mirrored,
    // and centre 7 is mirrored back in turn.
    const PackOutput built = out;
    centres[0].sense = -centres[0].sense;
    EXPECT_EQ(stereo_centres_off_sense(out, centres), 1u);
    EXPECT_EQ(enforce_all_stereo_centres(out, centres), 2u);
    EXPECT_EQ(stereo_centres_off_sense(out, centres), 0u);
    for (const auto& [a, b] : out.bonds) EXPECT_NEAR(distance(out, a, b), distance(built, a, b), 1e-5f);

    // A stage that inverts the chain-end centre (its fluorine and hydrogen swapped) is undone.
    std::swap(out.atoms[1].position, out.atoms[3].position);
    EXPECT_EQ(stereo_centres_off_sense(out, centres), 1u);
    EXPECT_EQ(enforce_all_stereo_centres(out, centres), 1u);
    EXPECT_EQ(stereo_centres_off_sense(out, centres), 0u);
}

}  // namespace

}  // namespace polymer_stereo_test
