// Coordinate-rewriting and cell-geometry kernels, run on the CPU harness and checked against plain
// host computations.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "kernel_harness.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kernel_source.hpp"
#pragma GCC diagnostic pop

namespace kernels_transform_test {

namespace {

using quor_harness::grid_items_frames;
using quor_harness::grid_per_frame;
using quor_harness::kBlock256;

constexpr float kPi = 3.14159265358979f;

Float4 f4(float x, float y, float z, float w = 1.0f) { return Float4{x, y, z, w}; }

// Triplet i of a plain x, y, z output.
std::array<float, 3> triplet(const std::vector<float>& out, std::size_t i) {
    // Outputs are packed three floats per item with no w, unlike the Float4 inputs. For per-frame
    // data the item index is f * items_per_frame + i.
    return {out[i * 3], out[i * 3 + 1], out[i * 3 + 2]};
}

// A tolerance of 0 demands equal values, which the tests use where an atom must be copied
// unchanged or the arithmetic is expected to match exactly.
void expect_triplet(const std::vector<float>& out, std::size_t i, float x, float y, float z, float tol = 1e-5f) {
    auto t = triplet(out, i);
    EXPECT_NEAR(t[0], x, tol) << "item " << i;
    EXPECT_NEAR(t[1], y, tol) << "item " << i;
    EXPECT_NEAR(t[2], z, tol) << "item " << i;
}

TEST(TransformKernels, RotateDihedralTurnsMaskedAtomsRightHandedAndLeavesOthers) {
    // Frame 0: 90 degrees about +z through (1, 0, 0); frame 1: zero axis, nothing moves.
    std::vector<Float4> coords = {f4(2, 0, 0), f4(1, 0, 5), f4(3, 3, 3), f4(2, 0, 0), f4(1, 0, 5), f4(3, 3, 3)};
    // One entry per atom of a frame, shared by both frames: three entries serve six coordinates.
    std::vector<unsigned int> mask = {1, 1, 0};
    std::vector<Float4> pivots = {f4(1, 0, 0), f4(1, 0, 0)};
    // The first axis has length 2, so the result is right only if the direction is normalised. The
    // second has length 0, where normalising would divide by zero.
    std::vector<Float4> axes = {f4(0, 0, 2), f4(0, 0, 0)};
    std::vector<float> angles = {kPi / 2, kPi / 2};
    // The filler value shows that atoms which do not move must still be written to the output.
    std::vector<float> out(coords.size() * 3, -99.0f);
    quor_harness::launch(rotate_dihedral_apply, grid_items_frames(3, 2), kBlock256, 0, coords.data(), mask.data(), 3,
                         2, pivots.data(), axes.data(), angles.data(), out.data());
    // Relative to the pivot the atom is (1, 0, 0). A right-handed quarter turn about +z makes it
    // (0, 1, 0), and adding the pivot back gives (1, 1, 0); the opposite sense would give (1, -1,
    // 0).
    expect_triplet(out, 0, 1, 1, 0);
    expect_triplet(out, 1, 1, 0, 5);  // on the axis
    expect_triplet(out, 2, 3, 3, 3);  // mask 0
    for (std::size_t i = 3; i < 6; ++i) {
        expect_triplet(out, i, coords[i].x, coords[i].y, coords[i].z, 0.0f);
    }
}

TEST(TransformKernels, RotateDihedralMatchesRodriguesForAnArbitraryAxis) {
    std::vector<Float4> coords = {f4(0.3f, -1.2f, 2.5f), f4(-4.0f, 0.5f, 1.0f)};
    std::vector<unsigned int> mask = {1, 1};
    Float4 pivot = f4(0.5f, 0.25f, -1.0f);
    Float4 axis = f4(1.0f, 2.0f, -0.5f);
    std::vector<float> angles = {-2.1f};
    std::vector<float> out(6);
    quor_harness::launch(rotate_dihedral_apply, grid_items_frames(2, 1), kBlock256, 0, coords.data(), mask.data(), 2,
                         1, &pivot, &axis, angles.data(), out.data());
    // The axis length is sqrt(5.25). The reference works in double so that its own rounding stays
    // far below the 1e-5 tolerance.
    double n = std::sqrt(1.0 + 4.0 + 0.25);
    double a[3] = {axis.x / n, axis.y / n, axis.z / n};
    double c = std::cos(-2.1), s = std::sin(-2.1);
    for (std::size_t i = 0; i < 2; ++i) {
        double v[3] = {coords[i].x - pivot.x, coords[i].y - pivot.y, coords[i].z - pivot.z};
        // Cross product axis x v, in that order; swapping the operands would reverse the sense of
        // rotation.
        double cr[3] = {a[1] * v[2] - a[2] * v[1], a[2] * v[0] - a[0] * v[2], a[0] * v[1] - a[1] * v[0]};
        double d = a[0] * v[0] + a[1] * v[1] + a[2] * v[2];
        double p[3] = {pivot.x, pivot.y, pivot.z};
        for (int k = 0; k < 3; ++k) {
            // Rodrigues' formula about a pivot: v cos + (a x v) sin + a (a . v)(1 - cos), with the
            // pivot added back at the end.
            EXPECT_NEAR(out[i * 3 + k], p[k] + v[k] * c + cr[k] * s + a[k] * d * (1 - c), 1e-5);
        }
    }
}

TEST(TransformKernels, ImageCoordsWrapsFractionalCoordinatesIntoTheCell) {
    // Frame 0: cubic cell of edge 8 (exact inverse), fractional -0.25 -> 0.75 and exactly 1.0 -> 0.0.
    // Frame 1: triclinic cell a = (10, 0, 0), b = (2, 10, 0), c = (1, 1, 10), inverse from the host.
    const double cm[3][3] = {{10, 0, 0}, {2, 10, 0}, {1, 1, 10}};
    // Expansion along the first row; only its first term is non-zero here, 10 * (10 * 10 - 0 * 1)
    // = 1000.
    double det = cm[0][0] * (cm[1][1] * cm[2][2] - cm[1][2] * cm[2][1]) -
                 cm[0][1] * (cm[1][0] * cm[2][2] - cm[1][2] * cm[2][0]) +
                 cm[0][2] * (cm[1][0] * cm[2][1] - cm[1][1] * cm[2][0]);
    // An edge of 8 and its inverse 0.125 are exact in float, which is why frame 0 can be checked
    // with zero tolerance.
    std::vector<Float4> cell = {f4(8, 0, 0, 0), f4(0, 8, 0, 0), f4(0, 0, 8, 0)};
    std::vector<Float4> inv = {f4(0.125f, 0, 0, 0), f4(0, 0.125f, 0, 0), f4(0, 0, 0.125f, 0)};
    for (int r = 0; r < 3; ++r) {
        float row[3];
        for (int c = 0; c < 3; ++c) {
            // Cyclic indices give each cofactor its sign without a separate factor. The column
            // index c picks the matrix rows and r picks the columns, which supplies the transpose
            // an inverse needs: entry (1, 0) is (0 * 1 - 2 * 10) / 1000 = -0.02.
            int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            row[c] = float((cm[r1][c1] * cm[r2][c2] - cm[r1][c2] * cm[r2][c1]) / det);
        }
        // Both arrays hold three rows per frame, so the triclinic cell occupies entries 3 to 5.
        cell.push_back(f4(float(cm[r][0]), float(cm[r][1]), float(cm[r][2]), 0));
        inv.push_back(f4(row[0], row[1], row[2], 0));
    }
    // Builds a position from fractions as s0 * a + s1 * b + s2 * c, the cell vectors being the
    // rows of cm. For example (0.7, 0.4, 0.5) gives (8.3, 4.5, 5).
    auto cart = [&](double s0, double s1, double s2) {
        return f4(float(s0 * cm[0][0] + s1 * cm[1][0] + s2 * cm[2][0]),
                  float(s0 * cm[0][1] + s1 * cm[1][1] + s2 * cm[2][1]),
                  float(s0 * cm[0][2] + s1 * cm[1][2] + s2 * cm[2][2]));
    };
    std::vector<Float4> coords = {f4(-2, 8, 4), f4(1, 2, 3), f4(-50, 70, 300),
                                  cart(-0.3, 1.4, 0.5), cart(2.2, -1.9, 0.1), f4(-50, 70, 300)};
    // The third atom of each frame is masked out and lies far outside its cell, so wrapping it by
    // mistake would be obvious.
    std::vector<unsigned int> mask = {1, 1, 0};
    std::vector<float> out(18);
    quor_harness::launch(image_coords, grid_items_frames(3, 2), kBlock256, 0, coords.data(), 3, 2, cell.data(),
                         inv.data(), mask.data(), out.data());
    // Fractions -0.25, 1.0 and 0.5 become 0.75, 0 and 0.5, which the edge of 8 turns into 6, 0 and
    // 4.
    expect_triplet(out, 0, 6, 0, 4, 0.0f);
    expect_triplet(out, 1, 1, 2, 3, 0.0f);
    expect_triplet(out, 2, -50, 70, 300, 0.0f);
    // The inputs with whole cells removed: -0.3 becomes 0.7 and 1.4 becomes 0.4; 2.2 becomes 0.2
    // and -1.9 becomes 0.1. The looser tolerance below allows for the inverse being rounded to
    // float.
    Float4 e3 = cart(0.7, 0.4, 0.5), e4 = cart(0.2, 0.1, 0.1);
    expect_triplet(out, 3, e3.x, e3.y, e3.z, 1e-4f);
    expect_triplet(out, 4, e4.x, e4.y, e4.z, 1e-4f);
    expect_triplet(out, 5, -50, 70, 300, 0.0f);
}

TEST(TransformKernels, ChiralityVolumeIsTheSignedTripleProduct) {
    // Two centres in one frame: right-handed and mirrored.
    std::vector<Float4> coms = {f4(1, 1, 1), f4(3, 1, 1), f4(1, 4, 1), f4(1, 1, 5),
                                f4(1, 1, 1), f4(1, 4, 1), f4(3, 1, 1), f4(1, 1, 5)};
    std::vector<float> out(2);
    quor_harness::launch(chirality_volume, grid_items_frames(2, 1), kBlock256, 0, coms.data(), 1, 2, out.data());
    // The edges from the first point are (2, 0, 0), (0, 3, 0) and (0, 0, 4), so the product is 2 *
    // 3 * 4 = 24, with no division by 6 for a tetrahedron. Swapping two neighbours in the second
    // group flips the sign.
    EXPECT_FLOAT_EQ(out[0], 24.0f);
    EXPECT_FLOAT_EQ(out[1], -24.0f);
}

TEST(TransformKernels, TorsionCountsSortDihedralsIntoTransCisAndGauche) {
    // Atoms b = origin, c = +z, a = +x; d = c + (cos phi, sin phi, 0) gives the dihedral phi.
    const std::vector<float> phis = {180, 0, 60, -60, 151, -151, 149, -149, 29, -29, 31, -31, 100};
    // Categories are 0 trans, 1 cis, 2 gauche with positive angle and 3 gauche with negative
    // angle.
    const std::vector<int> expected = {0, 1, 2, 3, 0, 0, 2, 3, 1, 1, 2, 3, 2};
    std::vector<Float4> coords;
    std::vector<unsigned int> torsions;
    for (std::size_t t = 0; t < phis.size(); ++t) {
        double r = phis[t] * 3.14159265358979 / 180.0;
        // Read before the four atoms are added, so it is the index of the torsion's first atom.
        unsigned int base = static_cast<unsigned int>(coords.size());
        coords.push_back(f4(1, 0, 0));
        coords.push_back(f4(0, 0, 0));
        coords.push_back(f4(0, 0, 1));
        coords.push_back(f4(float(std::cos(r)), float(std::sin(r)), 1));
        for (unsigned int k = 0; k < 4; ++k) torsions.push_back(base + k);
    }
    // Must be taken before the second frame is appended: it is the per-frame count, 13 * 4 = 52,
    // and the stride between frames.
    int n_atoms = static_cast<int>(coords.size());
    // Second frame: every torsion degenerate (all atoms at the origin), so all are cis.
    for (int i = 0; i < n_atoms; ++i) coords.push_back(f4(0, 0, 0));
    // Four counters per frame, so frame 1 uses entries 4 to 7.
    std::vector<unsigned int> counts(8, 0);
    quor_harness::launch(torsion_diffusion_counts, grid_items_frames(phis.size(), 2), kBlock256, 0, coords.data(),
                         torsions.data(), static_cast<int>(phis.size()), n_atoms, 2, counts.data());
    // The tally is 3 trans, 3 cis, 4 positive gauche and 3 negative gauche.
    std::array<unsigned int, 4> want{};
    for (int c : expected) ++want[c];
    for (int c = 0; c < 4; ++c) EXPECT_EQ(counts[c], want[c]) << "category " << c;
    EXPECT_EQ(counts[4 + 1], phis.size());
    EXPECT_EQ(counts[4 + 0] + counts[4 + 2] + counts[4 + 3], 0u);
}

TEST(TransformKernels, BoundingBoxAreaOfSelectionAndOfAnEmptyFrame) {
    std::vector<Float4> coords = {f4(-1, 2, 0.5f), f4(3, -2, 0), f4(100, 100, 100), f4(0, 0, 1.5f)};
    // Atom 2 at (100, 100, 100) is left out, so a kernel that ignored the selection would report
    // maxima of 100.
    std::vector<unsigned int> sel = {0, 1, 3};
    // Minima start at +inf and maxima at -inf, so the first atom replaces both whatever its
    // coordinates.
    const float inf = std::numeric_limits<float>::infinity();
    for (auto order : {quor_harness::Order::Forward, quor_harness::Order::Reverse, quor_harness::Order::Shuffled}) {
        // Frame 1 receives no atom (launch covers frame 0 only) and keeps the launcher's fill.
        std::vector<float> mn_x(2, inf), mn_y(2, inf), mn_z(2, inf), mx_x(2, -inf), mx_y(2, -inf), mx_z(2, -inf);
        quor_harness::launch({order, 3}, bbox_minmax, grid_items_frames(3, 1), kBlock256, 0, coords.data(),
                             sel.data(), 3, 4, 1, mn_x.data(), mn_y.data(), mn_z.data(), mx_x.data(), mx_y.data(),
                             mx_z.data());
        EXPECT_EQ(mn_x[0], -1.0f);
        EXPECT_EQ(mx_x[0], 3.0f);
        EXPECT_EQ(mn_y[0], -2.0f);
        EXPECT_EQ(mx_y[0], 2.0f);
        EXPECT_EQ(mn_z[0], 0.0f);
        EXPECT_EQ(mx_z[0], 1.5f);
        // The filler of -1 shows that the zero area of the empty frame has to be written, not
        // merely left over.
        std::vector<float> area(2, -1.0f);
        quor_harness::launch(bbox_area, grid_per_frame(2), kBlock256, 0, mn_x.data(), mn_y.data(), mn_z.data(),
                             mx_x.data(), mx_y.data(), mx_z.data(), 2, area.data());
        // The box measures 4 by 4 by 1.5, giving 2 * (16 + 6 + 6) = 56.
        EXPECT_FLOAT_EQ(area[0], 2.0f * (4 * 4 + 4 * 1.5f + 4 * 1.5f));
        // The untouched fill gives extents of -inf, whose products would add up to +inf, so an
        // empty frame has to be recognised before the area formula applies.
        EXPECT_EQ(area[1], 0.0f);
    }
}

// Golden-spiral directions on the unit sphere.
std::vector<Float4> sphere_points(int n) {
    std::vector<Float4> pts;
    // The golden angle, about 2.4 radians, turns each point away from its neighbours so that they
    // do not line up in columns.
    const double golden = 3.14159265358979 * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i) {
        // The half step puts each point in the middle of one of n bands of equal height, from 0.99
        // to -0.99 for n = 100. Such bands have equal area on a sphere, so every point can stand
        // for the same share of the surface.
        double y = 1.0 - 2.0 * (i + 0.5) / n;
        double r = std::sqrt(1.0 - y * y);
        pts.push_back(f4(float(r * std::cos(golden * i)), float(y), float(r * std::sin(golden * i)), 0));
    }
    return pts;
}

TEST(TransformKernels, SasaApproxCountsExposedPointsAndIgnoresZeroRadii) {
    const int n_points = 100;
    std::vector<Float4> dirs = sphere_points(n_points);
    // Frame 0: two overlapping spheres plus a radius-0 atom at the first centre; frame 1: one
    // isolated sphere (the others far away).
    std::vector<Float4> coords = {f4(0, 0, 0), f4(2.5f, 0, 0), f4(0, 0, 0),
                                  f4(0, 0, 0), f4(100, 0, 0), f4(-100, 0, 0)};
    std::vector<unsigned int> sel = {0, 1, 2};
    std::vector<float> radii = {2.0f, 1.5f, 0.0f};
    std::vector<float> out(2, 0.0f);
    // One block of 256 threads for 600 work items: the grid-stride loop must cover them all.
    quor_harness::launch(sasa_approx, dim3(1), kBlock256, 0, coords.data(), sel.data(), radii.data(), dirs.data(), 3,
                         n_points, 3, 2, out.data());
    double expected[2] = {0, 0};
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < 3; ++i) {
            // A radius of 0 adds no area, and the check on j below keeps such an atom from burying
            // others.
            if (radii[i] <= 0) continue;
            const Float4& c = coords[f * 3 + i];
            for (const Float4& d : dirs) {
                double p[3] = {c.x + d.x * radii[i], c.y + d.y * radii[i], c.z + d.z * radii[i]};
                bool buried = false;
                for (int j = 0; j < 3; ++j) {
                    // An atom's own points lie exactly on its surface, where rounding could make
                    // them count as buried, so it is not tested against itself.
                    if (j == i || radii[j] <= 0) continue;
                    const Float4& q = coords[f * 3 + j];
                    double dd = (p[0] - q.x) * (p[0] - q.x) + (p[1] - q.y) * (p[1] - q.y) + (p[2] - q.z) * (p[2] - q.z);
                    if (dd < double(radii[j]) * radii[j]) buried = true;
                }
                // Each exposed point carries 1/n_points of its sphere's area, about 0.503 for
                // radius 2 with 100 points.
                if (!buried) expected[f] += 4.0 * 3.14159265358979 * radii[i] * radii[i] / n_points;
            }
        }
    }
    EXPECT_NEAR(out[0], expected[0], 1e-3);
    // The centres are 2.5 apart with radii 2 and 1.5, so the spheres overlap and the total must
    // fall below that of two full spheres, about 78.5.
    EXPECT_LT(out[0], 4.0 * 3.14159265358979 * (4.0 + 2.25));
    // With centres 100 apart nothing is buried, so the point count gives the full area of both
    // spheres.
    EXPECT_NEAR(out[1], 4.0 * 3.14159265358979 * (4.0 + 2.25), 1e-3);
}

TEST(TransformKernels, CellVolumes) {
    std::vector<Float4> boxes = {f4(10, 20, 30, 0), f4(0, 5, 5, 0)};
    std::vector<float> out(2);
    quor_harness::launch(volume_orthorhombic, grid_per_frame(2), kBlock256, 0, boxes.data(), 2, out.data());
    EXPECT_FLOAT_EQ(out[0], 6000.0f);
    // A zero edge yields a volume of exactly 0.
    EXPECT_EQ(out[1], 0.0f);
    // A left-handed triclinic cell: the determinant is negative, the volume its absolute value.
    std::vector<Float4> cell = {f4(10, 0, 0, 0), f4(2, -10, 0, 0), f4(1, 1, 10, 0)};
    std::vector<float> vol(1);
    quor_harness::launch(volume_cell, grid_per_frame(1), kBlock256, 0, cell.data(), 1, vol.data());
    // The determinant is 10 * (-10 * 10 - 0 * 1) = -1000.
    EXPECT_FLOAT_EQ(vol[0], 1000.0f);
}

TEST(TransformKernels, RigidMovesOfEveryAtomOfEveryFrame) {
    std::vector<Float4> coords = {f4(1, 2, 3), f4(-1, 0, 4), f4(2, 2, 2), f4(0, -3, 1)};
    const int n_atoms = 2, n_frames = 2;
    auto grid = grid_items_frames(n_atoms, n_frames);
    // Reused by the four launches below; every check covers all 12 values, so each kernel has to
    // overwrite what the previous one left.
    std::vector<float> out(12);

    std::vector<Float4> shifts = {f4(1, 1, 1, 0), f4(-2, 0, 0.5f, 0)};
    quor_harness::launch(shift_coords, grid, kBlock256, 0, coords.data(), n_atoms, n_frames, shifts.data(), out.data());
    for (std::size_t i = 0; i < 4; ++i) {
        // Shifts are given per frame: with two atoms per frame, i / 2 is the frame index. The
        // translation that follows applies one vector to all frames.
        const Float4& s = shifts[i / 2];
        expect_triplet(out, i, coords[i].x + s.x, coords[i].y + s.y, coords[i].z + s.z, 0.0f);
    }
    quor_harness::launch(translate_coords, grid, kBlock256, 0, coords.data(), n_atoms, n_frames, 0.5f, -1.0f, 2.0f,
                         out.data());
    for (std::size_t i = 0; i < 4; ++i) {
        expect_triplet(out, i, coords[i].x + 0.5f, coords[i].y - 1.0f, coords[i].z + 2.0f, 0.0f);
    }
    quor_harness::launch(scale_coords, grid, kBlock256, 0, coords.data(), n_atoms, n_frames, 0.1f, out.data());
    for (std::size_t i = 0; i < 4; ++i) {
        expect_triplet(out, i, coords[i].x * 0.1f, coords[i].y * 0.1f, coords[i].z * 0.1f, 0.0f);
    }
    // Row-major quarter turn about z: the first row gives x' = -y, whereas reading it by columns
    // would give x' = y.
    const float rot[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    const float trans[3] = {10, 20, 30};
    quor_harness::launch(transform_coords, grid, kBlock256, 0, coords.data(), n_atoms, n_frames, rot, trans,
                         out.data());
    for (std::size_t i = 0; i < 4; ++i) {
        // Rotation comes before translation: (1, 2, 3) turns into (-2, 1, 3) and ends at (8, 21,
        // 33).
        expect_triplet(out, i, -coords[i].y + 10, coords[i].x + 20, coords[i].z + 30, 0.0f);
    }
}

TEST(TransformKernels, RandomizeIonsPlacesMovedAtomsAtFractionalPositions) {
    std::vector<Float4> coords = {f4(1, 2, 3), f4(4, 5, 6)};
    std::vector<unsigned int> mask = {0, 1};
    // Three values per atom, with unmoved atoms keeping their slots: atom 0 ignores the 0.9 values
    // and atom 1 reads entries 3 to 5.
    std::vector<float> rand_vals = {0.9f, 0.9f, 0.9f, 0.5f, 0.25f, 1.0f};
    std::vector<Float4> cell = {f4(10, 0, 0, 0), f4(2, 10, 0, 0), f4(0, 0, 20, 0)};
    std::vector<float> out(6);
    quor_harness::launch(randomize_ions_apply, grid_items_frames(2, 1), kBlock256, 0, coords.data(), mask.data(),
                         rand_vals.data(), 2, 1, cell.data(), out.data());
    expect_triplet(out, 0, 1, 2, 3, 0.0f);
    // 0.5 * (10, 0, 0) + 0.25 * (2, 10, 0) + 1.0 * (0, 0, 20) = (5.5, 2.5, 20). The fraction 1.0
    // stays on the far face and is not wrapped to 0.
    expect_triplet(out, 1, 5.5f, 2.5f, 20.0f);
}

TEST(TransformKernels, NativeContactsCountInclusiveCutoffAndMinimumImage) {
    // Pairs: exactly at the cut-off (3), beyond it (3.5), and 9 apart across a box edge of 10 (1).
    std::vector<Float4> coords = {f4(0, 0, 0), f4(3, 0, 0), f4(0, 3.5f, 0), f4(0.5f, 0, 0), f4(9.5f, 0, 0)};
    // Two atom indices per pair, counted within a frame, so the same list serves both frames.
    std::vector<unsigned int> pairs = {0, 1, 0, 2, 3, 4};
    std::vector<unsigned int> counts(2, 0);
    // Both frames have the same coordinates and differ only in the box; the zero box of frame 1
    // turns wrapping off.
    std::vector<Float4> boxes = {f4(10, 10, 10, 0), f4(0, 0, 0, 0)};
    std::vector<Float4> two_frames = coords;
    two_frames.insert(two_frames.end(), coords.begin(), coords.end());
    quor_harness::launch(native_contacts_count, grid_items_frames(3, 2), kBlock256, 0, two_frames.data(),
                         pairs.data(), 3, 5, 2, boxes.data(), 3.0f, counts.data());
    EXPECT_EQ(counts[0], 2u);  // at the cut-off, and the wrapped pair
    EXPECT_EQ(counts[1], 1u);  // no wrapping: only the pair at the cut-off
}

TEST(TransformKernels, ReplicateCellIsReplicaMajorAndReproducesGatherForOneCopy) {
    std::vector<Float4> coords = {f4(1, 1, 1), f4(2, 2, 2), f4(3, 3, 3), f4(5, 5, 5), f4(6, 6, 6), f4(7, 7, 7)};
    // Deliberately not in ascending order: the output must follow the selection, with atom 2
    // before atom 0.
    std::vector<unsigned int> sel = {2, 0};
    // The third cell vector has an x part, so a copy along it moves atoms in x as well as z.
    std::vector<Float4> cell = {f4(10, 0, 0, 0), f4(0, 20, 0, 0), f4(1, 0, 30, 0),
                                f4(10, 0, 0, 0), f4(0, 20, 0, 0), f4(1, 0, 30, 0)};
    std::vector<float> gathered(12), replicated(12);
    quor_harness::launch(gather_selection, grid_items_frames(2, 2), kBlock256, 0, coords.data(), sel.data(), 2, 3, 2,
                         gathered.data());
    expect_triplet(gathered, 0, 3, 3, 3, 0.0f);
    expect_triplet(gathered, 1, 1, 1, 1, 0.0f);
    expect_triplet(gathered, 2, 7, 7, 7, 0.0f);
    expect_triplet(gathered, 3, 5, 5, 5, 0.0f);
    quor_harness::launch(replicate_cell, grid_items_frames(2, 2), kBlock256, 0, coords.data(), sel.data(), 2, 3, 2,
                         cell.data(), 1, 1, 1, replicated.data());
    // A single copy has zero offset, so the two outputs can be compared for exact equality.
    EXPECT_EQ(replicated, gathered);

    // rx = 2, ry = 1, rz = 2: replicas (ix, iy, iz) = (0,0,0), (0,0,1), (1,0,0), (1,0,1).
    const int rx = 2, ry = 1, rz = 2, total = 2 * rx * ry * rz;
    // Each frame has 2 atoms * 4 replicas = 8 items, so two frames need 16 triplets or 48 floats.
    std::vector<float> out(2 * total * 3, -1.0f);
    quor_harness::launch(replicate_cell, grid_items_frames(total, 2), kBlock256, 0, coords.data(), sel.data(), 2, 3,
                         2, cell.data(), rx, ry, rz, out.data());
    // The z index varies fastest and the x index slowest, which fixes the order of the copies in
    // the output.
    const int reps[4][3] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}};
    for (int f = 0; f < 2; ++f) {
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 2; ++k) {
                const Float4& p = coords[f * 3 + sel[k]];
                // Offset of one copy, ix * a + iy * b + iz * c; replica (1, 0, 1) moves by (11, 0,
                // 30).
                float ox = reps[r][0] * 10.0f + reps[r][2] * 1.0f;
                float oy = reps[r][1] * 20.0f;
                float oz = reps[r][2] * 30.0f;
                // Items are ordered by frame, then replica, then selected atom: f = 1, r = 2, k =
                // 1 is item 8 + 4 + 1 = 13.
                expect_triplet(out, f * total + r * 2 + k, p.x + ox, p.y + oy, p.z + oz, 0.0f);
            }
        }
    }
}

}  // namespace

}  // namespace kernels_transform_test
