// Cell and box arithmetic of the membrane builder.

#include <cmath>

#include <gtest/gtest.h>

#include "vorn_membrane/geometry/math3d.hpp"

namespace geometry_math3d_test {

namespace {
using namespace vorn_membrane;

// Checks how a build system's box data becomes cell vectors, placement sizes, lattice points and
// minimum-image distances. system_with supplies the box lengths and the periodic axes, and a test
// then adds a unit cell or box vectors where it needs a cell that overrides those lengths. Lengths
// such as {1, 2, 3} beside a cell of 50 make a result taken from the wrong source stand out. The
// lattice and random-placement checks work on a bare cube centred on the origin, without a system.
BuildSystem system_with(Triple box, const char* pbc = "xyz") {
    BuildSystem s;
    s.box_size_angstrom = box;
    s.pbc = pbc;
    return s;
}

TEST(BuildMath3d, CellsAndPlacementBoxSizes) {
    BuildSystem cubic = system_with({1, 2, 3});
    cubic.unit_cell_angstrom = std::array<float, 6>{50, 50, 50, 90, 90, 90};
    const auto v = distance_box_vectors(cubic);
    ASSERT_TRUE(v);
    EXPECT_NEAR((*v)[1][0], 0.0f, 1e-4f);
    EXPECT_NEAR((*v)[1][1], 50.0f, 1e-4f);
    EXPECT_NEAR((*v)[2][2], 50.0f, 1e-4f);
    const Triple size = placement_box_size_angstrom(cubic);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(size[k], 50.0f, 1e-3f);

    BuildSystem flat = system_with({7, 8, 9});
    flat.unit_cell_angstrom = std::array<float, 6>{50, 50, 50, 90, 90, 0};
    EXPECT_FALSE(distance_box_vectors(flat));
    // With gamma 0 the first two cell vectors are parallel, so no cell can be built and the size
    // falls back to the plain box lengths.
    EXPECT_EQ(placement_box_size_angstrom(flat), (Triple{7, 8, 9}));
    EXPECT_EQ(std::get<std::string>(unit_cell_vectors({50, 50, 50, 90, 90, 0})),
              "system.unit_cell_angstrom gamma angle cannot define a stable unit cell");
    // Gamma is 90, so the gamma check passes and the volume term decides: 1 - cos²(10) - cos²(170)
    // is about -0.94, which leaves no real height for the third vector.
    EXPECT_EQ(std::get<std::string>(unit_cell_vectors({50, 50, 50, 10, 170, 90})),
              "system.unit_cell_angstrom angles cannot define a non-zero volume");
    EXPECT_EQ(std::get<std::string>(unit_cell_vectors({10, 10, 10, 150, 30, 90})),
              "system.unit_cell_angstrom angles cannot define a non-zero volume");
    // The core's cell (quor_core::cell_from_parameters): MDAnalysis's triclinic_vectors of a general
    // cell, and right angles exactly.
    const auto general = std::get<CellVectors>(unit_cell_vectors({61, 67, 73, 81, 97, 103}));
    const float mdanalysis[3][3] = {{61.0f, 0.0f, 0.0f}, {-15.071721f, 65.28279f, 0.0f}, {-8.896462f, 9.666191f, 71.808205f}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(general[i][k], mdanalysis[i][k], 1e-4f) << i << k;
    EXPECT_EQ(std::get<CellVectors>(unit_cell_vectors({50, 60, 70, 90, 90, 90})),
              (CellVectors{Triple{50, 0, 0}, Triple{0, 60, 0}, Triple{0, 0, 70}}));

    BuildSystem skew = system_with({1, 1, 1});
    skew.box_vectors_angstrom = CellVectors{Triple{60, 0, 0}, Triple{30, 52, 0}, Triple{0, 0, 40}};
    // The x size is the full extent of the skewed cell, 60 + 30 = 90, not the length of its first
    // vector.
    EXPECT_EQ(placement_box_size_angstrom(skew), (Triple{90, 52, 40}));
}

TEST(BuildMath3d, MarginsLatticeAndInsideTest) {
    const CellVectors cube{Triple{10, 0, 0}, Triple{0, 10, 0}, Triple{0, 0, 10}};
    const auto m = fractional_margin_for_radius(cube, 1.0f);
    ASSERT_TRUE(m);
    EXPECT_FLOAT_EQ((*m)[0], 0.1f);
    // A radius of 6 exceeds the half-edge of 5, so no centre can keep clear of both opposite
    // faces.
    EXPECT_TRUE(cell_center_candidates({0, 0, 0}, cube, {{0, 0, 0}}, 6.0f, 5.0f).empty());

    const auto pts = cell_center_candidates({0, 0, 0}, cube, {{0, 0, 0}}, 0.0f, 5.0f);
    // Spacing 5 on an edge of 10 gives two steps per axis, hence 2 x 2 x 2 points at ±2.5.
    ASSERT_EQ(pts.size(), 8u);
    EXPECT_EQ(pts[0], (Triple{-2.5f, -2.5f, -2.5f}));
    EXPECT_EQ(pts[1], (Triple{2.5f, -2.5f, -2.5f}));  // a fastest
    EXPECT_EQ(pts[7], (Triple{2.5f, 2.5f, 2.5f}));

    EXPECT_TRUE(point_inside_vector_cell({5.0f, 0, 0}, {0, 0, 0}, cube, 0.0f));
    EXPECT_FALSE(point_inside_vector_cell({5.001f, 0, 0}, {0, 0, 0}, cube, 0.0f));
    // The radius pulls the face in from 5 to 4, which puts 4.5 outside.
    EXPECT_FALSE(point_inside_vector_cell({4.5f, 0, 0}, {0, 0, 0}, cube, 1.0f));

    SeededStream a(7, "solvent_random_candidates", "candidate_queue", 0), b = a;
    const Triple p = random_cell_center({0, 0, 0}, cube, a, 0.0f);
    EXPECT_EQ(p, random_cell_center({0, 0, 0}, cube, b, 0.0f));
    // A random centre advances the stream by exactly three increments; a different number of draws
    // would shift every later candidate from the same seed.
    EXPECT_EQ(a.state(), SeededStream(7, "solvent_random_candidates", "candidate_queue", 0).state() + 3 * kSplitMixIncrement);
    for (const float x : p) EXPECT_LE(std::fabs(x), 5.0f);
}

TEST(BuildMath3d, PeriodicSquaredDistance) {
    struct Case {
        const char* pbc;
        float box_x;
        float expected;
    };
    // The raw x separation is 8. With x periodic and a box of 10 it wraps to -2, squared 4; an
    // axis left out of pbc, or a zero box length, keeps 64.
    for (const Case c : {Case{"x", 10, 4}, Case{"none", 10, 64}, Case{"x", 0, 64}, Case{"yz", 10, 64}}) {
        const BuildSystem s = system_with({c.box_x, 10, 10}, c.pbc);
        EXPECT_FLOAT_EQ(squared_distance3_for_system({1, 0, 0}, {9, 0, 0}, s), c.expected) << c.pbc << " " << c.box_x;
    }
    BuildSystem tri = system_with({1, 1, 1}, "xy");
    tri.box_vectors_angstrom = CellVectors{Triple{10, 0, 0}, Triple{5, 10, 0}, Triple{0, 0, 10}};
    // (14, 9, 3) - (0, 0, 0): fractions (0.95, 0.9, 0.3); x and y reduce to (-0.05, -0.1), z stays.
    EXPECT_NEAR(squared_distance3_for_system({14, 9, 3}, {0, 0, 0}, tri), 1.0f * 1.0f + 1.0f * 1.0f + 9.0f, 1e-4f);
}

}  // namespace

}  // namespace geometry_math3d_test
