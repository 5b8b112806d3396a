// Group-observable, orientation and water-count kernels, run on the CPU harness and checked against
// plain host computations.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel_harness.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kernel_source.hpp"
#pragma GCC diagnostic pop

namespace kernels_group_test {

namespace {

using quor_harness::grid_items_frames;
using quor_harness::kBlock256;

// w defaults to 1, so the fixture's positions carry a 1 there, while box entries pass their own 0.
Float4 f4(float x, float y, float z, float w = 1.0f) { return Float4{x, y, z, w}; }

// w is compared exactly because the expected value is a plain constant, 1 for a centre and 0 for a
// dipole or direction. Passing tol = 0 turns the three EXPECT_NEAR checks into exact ones too,
// which the degenerate cases rely on.
void expect_f4(const Float4& got, double x, double y, double z, double w, double tol = 1e-5) {
    EXPECT_NEAR(got.x, x, tol);
    EXPECT_NEAR(got.y, y, tol);
    EXPECT_NEAR(got.z, z, tol);
    EXPECT_EQ(got.w, float(w));
}

// Three frames of 300 atoms; groups: 260 atoms (two blocks in x), empty, three massless atoms, one atom.
struct GroupFixture {
    // max_len must equal the longest group, here 260, since it sets the x extent of the grid.
    // Change it together with offsets.
    int n_atoms = 300, n_frames = 3, n_groups = 4, max_len = 260;
    std::vector<Float4> coords;
    // Group g owns indices[offsets[g]] up to but not including indices[offsets[g + 1]], so the
    // sizes are 260, 0, 3 and 1. The repeated 260 is what makes group 1 empty.
    std::vector<unsigned int> offsets = {0, 260, 260, 263, 264};
    std::vector<unsigned int> indices;
    std::vector<float> masses, charges;
    GroupFixture() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-10.0f, 10.0f);
        for (int i = 0; i < n_atoms * n_frames; ++i) coords.push_back(f4(u(rng), u(rng), u(rng)));
        // Entry i names atom i + 20, not atom i, so a kernel that mistook the entry number for the
        // atom number would give wrong sums.
        for (int i = 0; i < 260; ++i) indices.push_back(static_cast<unsigned int>(i + 20));
        indices.insert(indices.end(), {0, 1, 2, 7});
        for (int i = 0; i < n_atoms; ++i) {
            // Atoms 0 to 2 weigh nothing and form group 2. The others weigh 1 to 5; atom 7, alone
            // in group 3, weighs 1 + 7 % 5 = 3.
            masses.push_back(i < 3 ? 0.0f : 1.0f + float(i % 5));
            // Charges cycle through -0.75, 0.25 and 1.25. The massless atoms are charged as well,
            // so group 2 has no mass but a net charge of 0.75.
            charges.push_back(float(i % 3) - 1.0f + 0.25f);
        }
    }
    // Frames lie one after another: atom 5 of frame 2 is entry 2 * 300 + 5 = 605.
    const Float4& pos(int f, unsigned int a) const { return coords[f * n_atoms + a]; }
};

// Runs in two steps: the first launch fills per-slot sums of mass and mass times position, the
// second turns them into scaled centres. The sums start at zero, and the finalize launch must come
// after the accumulating one because it reads them.
TEST(GroupKernels, CentreOfMassPerFrameAndGroup) {
    GroupFixture fx;
    const std::size_t n = std::size_t(fx.n_frames) * fx.n_groups;
    std::vector<float> sx(n, 0), sy(n, 0), sz(n, 0), ms(n, 0);
    quor_harness::launch(group_com_accum, grid_items_frames(fx.max_len, fx.n_frames, fx.n_groups), kBlock256, 0,
                         fx.coords.data(), fx.offsets.data(), fx.indices.data(), fx.masses.data(), fx.n_groups,
                         fx.n_atoms, fx.n_frames, fx.max_len, sx.data(), sy.data(), sz.data(), ms.data());
    std::vector<Float4> out(n);
    const float scale = 0.1f;
    // This grid runs over the flat frame-and-group slots, 3 * 4 = 12 of them, and no longer over
    // group entries.
    quor_harness::launch(group_com_finalize, quor_harness::grid_per_frame(n), kBlock256, 0, sx.data(), sy.data(),
                         sz.data(), ms.data(), fx.n_groups, fx.n_frames, scale, out.data());
    for (int f = 0; f < fx.n_frames; ++f) {
        for (int g = 0; g < fx.n_groups; ++g) {
            double m = 0, c[3] = {0, 0, 0};
            for (unsigned int e = fx.offsets[g]; e < fx.offsets[g + 1]; ++e) {
                unsigned int a = fx.indices[e];
                const Float4& p = fx.pos(f, a);
                m += fx.masses[a];
                c[0] += fx.masses[a] * p.x, c[1] += fx.masses[a] * p.y, c[2] += fx.masses[a] * p.z;
            }
            const Float4& got = out[f * fx.n_groups + g];
            // An exact comparison works here, because the mass is either never added to (group 1)
            // or a sum of exact zeros (group 2). The branch also keeps the host from dividing by
            // zero.
            if (m == 0) {
                expect_f4(got, 0, 0, 0, 1, 0);  // empty or massless: the origin
            } else {
                expect_f4(got, c[0] / m * scale, c[1] / m * scale, c[2] / m * scale, 1, 1e-4);
            }
        }
    }
}

// Same two steps as the centre of mass, but without a mass array: nothing is divided, so an empty
// group needs no special branch and simply expects zero.
TEST(GroupKernels, DipoleIsChargeWeightedSumWithZeroW) {
    GroupFixture fx;
    const std::size_t n = std::size_t(fx.n_frames) * fx.n_groups;
    std::vector<float> sx(n, 0), sy(n, 0), sz(n, 0);
    quor_harness::launch(group_dipole_accum, grid_items_frames(fx.max_len, fx.n_frames, fx.n_groups), kBlock256, 0,
                         fx.coords.data(), fx.offsets.data(), fx.indices.data(), fx.charges.data(), fx.n_groups,
                         fx.n_atoms, fx.n_frames, fx.max_len, sx.data(), sy.data(), sz.data());
    std::vector<Float4> out(n);
    quor_harness::launch(group_dipole_finalize, quor_harness::grid_per_frame(n), kBlock256, 0, sx.data(), sy.data(),
                         sz.data(), fx.n_groups, fx.n_frames, 2.0f, out.data());
    for (int f = 0; f < fx.n_frames; ++f) {
        for (int g = 0; g < fx.n_groups; ++g) {
            double d[3] = {0, 0, 0};
            for (unsigned int e = fx.offsets[g]; e < fx.offsets[g + 1]; ++e) {
                unsigned int a = fx.indices[e];
                const Float4& p = fx.pos(f, a);
                d[0] += fx.charges[a] * p.x, d[1] += fx.charges[a] * p.y, d[2] += fx.charges[a] * p.z;
            }
            // The factor 2 repeats the scale given to the finalize launch. The tolerance is wider
            // than for centres because up to 260 float products, each as large as 12.5, are summed
            // and not averaged.
            expect_f4(out[f * fx.n_groups + g], 2 * d[0], 2 * d[1], 2 * d[2], 0, 1e-2);
        }
    }
}

// A single launch gives the result, with no finalize step. The velocity scale enters squared: with
// 0.5, an atom contributes 0.5 * m * 0.25 * v * v.
TEST(GroupKernels, KineticEnergyHalfMassVelocitySquared) {
    GroupFixture fx;  // coords serve as velocities
    const std::size_t n = std::size_t(fx.n_frames) * fx.n_groups;
    std::vector<float> ke(n, 0);
    const float vel_scale = 0.5f;
    quor_harness::launch(group_ke_accum, grid_items_frames(fx.max_len, fx.n_frames, fx.n_groups), kBlock256, 0,
                         fx.coords.data(), fx.offsets.data(), fx.indices.data(), fx.masses.data(), fx.n_groups,
                         fx.n_atoms, fx.n_frames, fx.max_len, vel_scale, ke.data());
    for (int f = 0; f < fx.n_frames; ++f) {
        for (int g = 0; g < fx.n_groups; ++g) {
            double sum = 0;
            for (unsigned int e = fx.offsets[g]; e < fx.offsets[g + 1]; ++e) {
                unsigned int a = fx.indices[e];
                const Float4& v = fx.pos(f, a);
                // The literal 0.5 is vel_scale again; change both together.
                double vx = v.x * 0.5, vy = v.y * 0.5, vz = v.z * 0.5;
                sum += 0.5 * fx.masses[a] * (vx * vx + vy * vy + vz * vz);
            }
            // The tolerance grows with the energy, and the 1 keeps it above zero for the empty and
            // massless groups, whose sum is 0.
            EXPECT_NEAR(ke[f * fx.n_groups + g], sum, 1e-4 * (1 + sum));
        }
    }
}

TEST(GroupKernels, OrientationVectorsAndDegenerateAnchors) {
    // Groups: a plane in xy (normal +z), three collinear anchors, two coincident anchors, and a
    // pair 8 apart along x in a box of edge 10.
    std::vector<Float4> coords = {f4(0, 0, 0), f4(-1, 0, 0), f4(0, -1, 0), f4(0, 0, 0), f4(1, 1, 1), f4(2, 2, 2),
                                  f4(3, 3, 3), f4(3, 3, 3), f4(1, 0, 0), f4(9, 0, 0)};
    // Three anchors per group: (0, 1, 2), (3, 4, 5), (6, 7, 0) and (8, 9, 0). The vector results
    // depend on the first two, so the trailing 0 in the last two groups is filler for those
    // checks.
    std::vector<unsigned int> anchors = {0, 1, 2, 3, 4, 5, 6, 7, 0, 8, 9, 0};
    std::vector<Float4> plane(4), vec(4), vec_pbc(4);
    auto grid = grid_items_frames(4, 1);
    // The 4, 10 and 1 are groups, atoms and frames. The scale 2 must not show in the result, which
    // has unit length.
    quor_harness::launch(orientation_plane, grid, kBlock256, 0, coords.data(), anchors.data(), 4, 10, 1, 2.0f,
                         plane.data());
    // The arms from the first anchor are (-1, 0, 0) and (0, -1, 0); their cross product is (0, 0,
    // 1). Swapping the arms would flip the sign.
    expect_f4(plane[0], 0, 0, 1, 0);
    // The arms (1, 1, 1) and (2, 2, 2) have an exactly zero cross product. The result must be a
    // zero vector, not the NaN that normalising it would give.
    expect_f4(plane[1], 0, 0, 0, 0, 0);  // collinear
    quor_harness::launch(orientation_vector, grid, kBlock256, 0, coords.data(), anchors.data(), 4, 10, 1, 2.0f,
                         vec.data());
    // The direction runs from the first anchor to the second: atom 1 minus atom 0 is (-1, 0, 0).
    expect_f4(vec[0], -1, 0, 0, 0);
    expect_f4(vec[2], 0, 0, 0, 0, 0);  // coincident
    expect_f4(vec[3], 1, 0, 0, 0);
    // The boxes are given already scaled: edge 20 wraps the scaled difference 16 to -4.
    std::vector<Float4> boxes = {f4(20, 20, 20, 0)};
    quor_harness::launch(orientation_vector_pbc, grid, kBlock256, 0, coords.data(), anchors.data(), 4, 10, 1,
                         boxes.data(), 2.0f, vec_pbc.data());
    expect_f4(vec_pbc[3], -1, 0, 0, 0);
    // The scaled difference is -2, well within half the edge, so wrapping leaves it alone.
    expect_f4(vec_pbc[0], -1, 0, 0, 0);
    // Edges <= 0: no wrapping, the same as orientation_vector.
    boxes[0] = f4(0, -1, 0, 0);
    quor_harness::launch(orientation_vector_pbc, grid, kBlock256, 0, coords.data(), anchors.data(), 4, 10, 1,
                         boxes.data(), 2.0f, vec_pbc.data());
    // Exact equality is intended: with no wrapping both kernels must reach the same floats. It
    // also catches a NaN from dividing by a zero edge, since NaN equals nothing.
    for (int g = 0; g < 4; ++g) {
        EXPECT_EQ(vec_pbc[g].x, vec[g].x);
        EXPECT_EQ(vec_pbc[g].y, vec[g].y);
        EXPECT_EQ(vec_pbc[g].z, vec[g].z);
    }
}

TEST(GroupKernels, WaterCountBinsIntoVoxelsAndDropsOutsiders) {
    // Grid corner (1, 1, 1), voxels of 0.5 x 1 x 2, 4 x 3 x 2 voxels, region (2, 3, 3): dim * edge
    // on x and y, one less than that on z. The coordinates are scaled by 2 first.
    std::vector<Float4> frame0(10, f4(100, 100, 100));
    std::vector<Float4> coords = {
        f4(0.5f, 0.5f, 0.5f),     // the corner: voxel 0
        f4(1.5f, 1.0f, 1.0f),     // x = 2 = region: on the upper face, the last voxel (3, 1, 0)
        f4(0.4f, 1.0f, 1.0f),     // x below the corner: dropped
        f4(1.2f, 1.9f, 1.9f),     // (1.4, 2.8, 2.8) -> (2, 2, 1)
        f4(0.9f, 1.2f, 0.6f),     // (0.8, 1.4, 0.2) -> (1, 1, 0)
        f4(1.2f, 1.9f, 1.9f),     // the same voxel again
        f4(0.5f, 2.0f + 0.01f, 1.0f),  // y beyond the region: dropped
        f4(1.0f, 1.0f, 1.0f),     // not selected
        f4(0.75f, 1.25f, 2.0f),   // z = 3 = region_z (< dim_z * box_z) passes: (1, 1, 1)
        f4(0.75f, 1.25f, 2.01f)}; // z beyond region_z, although inside the voxels: dropped
    // Two frames of 10 atoms; the launch asks for frame 1. Frame 0 lies far outside the grid, so
    // reading it by mistake would leave the counts at zero.
    std::vector<Float4> both = frame0;
    both.insert(both.end(), coords.begin(), coords.end());
    // Atom 7 is left out although it would land in voxel (2, 1, 0), which shows that the selection
    // is honoured.
    std::vector<unsigned int> sel = {0, 1, 2, 3, 4, 5, 6, 8, 9};
    const int dim_x = 4, dim_y = 3, dim_z = 2;
    // One slot more than the 24 voxels. It must stay 0, so an index one past the end shows up in
    // the comparison.
    std::vector<unsigned int> counts(dim_x * dim_y * dim_z + 1, 0);
    quor_harness::launch(water_count, quor_harness::grid_per_frame(sel.size()), kBlock256, 0, both.data(), sel.data(),
                         9, 10, 1, 1.0f, 1.0f, 1.0f, 0.5f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f, dim_x, dim_y, dim_z, 2.0f,
                         counts.data());
    std::vector<unsigned int> expected(counts.size(), 0);
    expected[0] = 1;
    // x runs fastest, then y, then z: voxel (2, 2, 1) is entry 2 + 4 * (2 + 3 * 1) = 22. Atoms 3
    // and 5 both fall there.
    expected[2 + dim_x * (2 + dim_y * 1)] = 2;
    expected[1 + dim_x * (1 + dim_y * 0)] = 1;
    expected[1 + dim_x * (1 + dim_y * 1)] = 1;
    // Atom 1 sits at x = 2, and 2 / 0.5 = 4 is one past the last x index, so it must be pulled
    // back to 3.
    expected[3 + dim_x * (1 + dim_y * 0)] = 1;
    EXPECT_EQ(counts, expected);
}

}  // namespace

}  // namespace kernels_group_test
