// Host runs (kernel harness) of the shared device functions and of the centre-geometry, gyration,
// MSD and RMSD kernels, against plain double-precision computations.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel_source.hpp"

// Test kernels over the shared device functions: thread t applies its value to one cell.
namespace kernels_centres_rmsd_test {

// The index runs on across blocks, and the bound keeps threads beyond n from reading past values.
// With one block of 256 threads and n = 2, only threads 0 and 1 touch the cell.
__global__ void test_atomic_min(float* cell, const float* values, int n)
{
    int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t < n) {
        atomicMinFloat(cell, values[t]);
    }
}
__global__ void test_atomic_max(float* cell, const float* values, int n)
{
    int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t < n) {
        atomicMaxFloat(cell, values[t]);
    }
}

namespace {

using quor_harness::kBlock256;
using quor_harness::Options;
using quor_harness::Order;

// Thread orders for repeating a launch whose result must not depend on scheduling. Tests below
// also pick kOrders[2] and kOrders[3] by index to get a shuffled run, so the shuffled entries must
// keep those places.
const Options kOrders[] = {{Order::Forward, 1}, {Order::Reverse, 1}, {Order::Shuffled, 7}, {Order::Shuffled, 99}};

// Coordinates lie frame after frame: atom a of frame f is coords[f * n_atoms + a].
struct Chunk {
    int n_atoms = 0;
    int n_frames = 0;
    std::vector<Float4> coords;
};

// The same seed gives the same chunk on every run with one standard library; the standard does not
// fix the distribution's algorithm, so expected values are computed from the chunk and not written
// down.
Chunk random_chunk(int n_atoms, int n_frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-20.0f, 20.0f);
    Chunk c{n_atoms, n_frames, {}};
    c.coords.resize(static_cast<std::size_t>(n_atoms) * n_frames);
    for (auto& p : c.coords) {
        // The braces matter: they fix left-to-right evaluation of the three draws, which a
        // function call's arguments would not.
        p = Float4{u(rng), u(rng), u(rng), 1.0f};
    }
    return c;
}

// Selects every second atom from the last one down: 5 atoms give 4, 2, 0. The descending order
// makes selection position differ from atom index, so a kernel that confuses i with sel[i] in
// masses or reference coordinates gives a wrong result.
std::vector<unsigned int> every_other(int n_atoms) {
    std::vector<unsigned int> sel;
    for (int a = n_atoms - 1; a >= 0; a -= 2) {
        sel.push_back(static_cast<unsigned int>(a));
    }
    return sel;
}

// The results fit d - L * round(d / L) with halves rounded away from zero. For 23 and L = 10,
// round(2.3) = 2 leaves 3; for 5, round(0.5) = 1 gives -5, and -5 gives 5. An edge of zero, a
// negative edge or NaN turns wrapping off and returns the distance unchanged.
TEST(DeviceFunctions, WrapPbc) {
    EXPECT_FLOAT_EQ(wrap_pbc(6.0f, 10.0f), -4.0f);
    EXPECT_FLOAT_EQ(wrap_pbc(5.0f, 10.0f), -5.0f);
    EXPECT_FLOAT_EQ(wrap_pbc(-5.0f, 10.0f), 5.0f);
    EXPECT_FLOAT_EQ(wrap_pbc(6.0f, 0.0f), 6.0f);
    EXPECT_FLOAT_EQ(wrap_pbc(6.0f, -10.0f), 6.0f);
    EXPECT_FLOAT_EQ(wrap_pbc(6.0f, NAN), 6.0f);
    EXPECT_FLOAT_EQ(wrap_pbc(23.0f, 10.0f), 3.0f);
}

// The function takes the three cell vectors and then the inverse cell, here 1 / 10 on the
// diagonal. None of the inputs lies at half an edge, where a tiny rounding difference between the
// two functions could select opposite images.
TEST(DeviceFunctions, WrapTriclinicOfCubicCellMatchesWrapPbc) {
    const Float4 c0{10, 0, 0, 0}, c1{0, 10, 0, 0}, c2{0, 0, 10, 0};
    const Float4 r0{0.1f, 0, 0, 0}, r1{0, 0.1f, 0, 0}, r2{0, 0, 0.1f, 0};
    for (float d : {6.0f, -6.0f, 4.0f, 13.0f, -27.5f, 0.0f}) {
        float dx = d, dy = d / 2, dz = -d;
        wrap_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2);
        EXPECT_NEAR(dx, wrap_pbc(d, 10.0f), 1e-5f) << d;
        EXPECT_NEAR(dy, wrap_pbc(d / 2, 10.0f), 1e-5f) << d;
        EXPECT_NEAR(dz, wrap_pbc(-d, 10.0f), 1e-5f) << d;
    }
    // A skewed cell: the result is the input minus a lattice vector.
    const Float4 s0{10, 0, 0, 0}, s1{3, 9, 0, 0}, s2{0, 0, 8, 0};
    // The inverse is passed by columns: i0 is multiplied by x, i1 by y and i2 by z, and their sum
    // is the fractional position. The -1/30 in i1 is the skew term, -3 / (10 * 9).
    const Float4 i0{0.1f, 0, 0, 0}, i1{-1.0f / 30.0f, 1.0f / 9.0f, 0, 0}, i2{0, 0, 0.125f, 0};
    float dx = 12.0f, dy = 10.0f, dz = 5.0f;
    wrap_triclinic(&dx, &dy, &dz, s0, s1, s2, i0, i1, i2);
    // The fractional position is (12/10 - 10/30, 10/9, 5/8), about (0.87, 1.11, 0.63), which
    // rounds to (1, 1, 1). One of each cell vector is subtracted, (13, 9, 8) in total, leaving
    // (-1, 1, -3).
    EXPECT_NEAR(dx, 12.0f - 10.0f - 3.0f, 1e-5f);
    EXPECT_NEAR(dy, 10.0f - 9.0f, 1e-5f);
    EXPECT_NEAR(dz, 5.0f - 8.0f, 1e-5f);
}

// The last argument selects the unit: 0 gives radians, 1 gives degrees. A vector of zero length
// has no angle, and the function returns exactly 0 for it instead of NaN.
TEST(DeviceFunctions, AngleFromVectors) {
    EXPECT_FLOAT_EQ(angle_from_vectors(1, 0, 0, 0, 1, 0, 0), 1.5707964f);
    EXPECT_FLOAT_EQ(angle_from_vectors(1, 0, 0, 0, 1, 0, 1), 90.0f);
    EXPECT_EQ(angle_from_vectors(1, 0, 0, 0, 0, 0, 1), 0.0f);
    // Parallel vectors whose cosine rounds above 1.
    const float a = angle_from_vectors(0.1f, 0.7f, 0.3f, 0.3f, 2.1f, 0.9f, 1);
    // An unclamped cosine above 1 would make acos return NaN. The tolerance is wide because acos
    // is steep near 1: a cosine just one float step below 1 already gives about 0.02 degrees.
    EXPECT_FALSE(std::isnan(a));
    EXPECT_NEAR(a, 0.0f, 0.05f);
    EXPECT_NEAR(angle_from_vectors(1, 0, 0, -1, 0, 0, 1), 180.0f, 1e-4f);
}

TEST(DeviceFunctions, DihedralFromVectors) {
    // Points a, b, c, d; b0 = a - b, b1 = c - b, b2 = d - c.
    auto dihedral = [](float ax, float ay, float az, float bx, float by, float bz, float cx, float cy, float cz,
                       float dx, float dy, float dz, int degrees, int range360) {
        return dihedral_from_vectors(ax - bx, ay - by, az - bz, cx - bx, cy - by, cz - bz, dx - cx, dy - cy, dz - cz,
                                     degrees, range360);
    };
    // trans: 180 or -180 at the atan2 boundary, 180 with range360
    EXPECT_NEAR(std::fabs(dihedral(1, 1, 0, 0, 0, 0, 0, 0, 1, -1, -1, 1, 1, 0)), 180.0f, 1e-4f);
    // With range360 a negative result is raised by a full turn, so -180 and 180 both end as 180
    // and the sign no longer matters.
    EXPECT_NEAR(dihedral(1, 1, 0, 0, 0, 0, 0, 0, 1, -1, -1, 1, 1, 1), 180.0f, 1e-4f);
    // -60 degrees, and 300 with range360; radians likewise
    const float c60 = 0.5f, s60 = std::sqrt(3.0f) / 2;
    EXPECT_NEAR(dihedral(1, 0, 0, 0, 0, 0, 0, 0, 1, c60, -s60, 1, 1, 0), -60.0f, 1e-4f);
    EXPECT_NEAR(dihedral(1, 0, 0, 0, 0, 0, 0, 0, 1, c60, -s60, 1, 1, 1), 300.0f, 1e-4f);
    // The shift has to use the chosen unit: in radians a full turn is 2 pi, so -pi/3 becomes 5
    // pi/3, about 5.236. Adding 360 here would be wrong.
    EXPECT_NEAR(dihedral(1, 0, 0, 0, 0, 0, 0, 0, 1, c60, -s60, 1, 0, 1), 2 * M_PI - M_PI / 3, 1e-5f);
    // Mirroring d in y changes only the sign of the angle, which pins down the sign convention.
    EXPECT_NEAR(dihedral(1, 0, 0, 0, 0, 0, 0, 0, 1, c60, s60, 1, 1, 0), 60.0f, 1e-4f);
    // zero middle bond
    EXPECT_EQ(dihedral(1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1), 0.0f);
}

// Many threads update one cell, so the end value must be the extreme of the start value and all
// inputs, whichever thread comes first. NaN must never replace the cell, nor stop other values
// from doing so.
TEST(DeviceFunctions, AtomicMinMaxFloatAreOrderIndependent) {
    const std::vector<float> values = {3.0f, 4.0f, -2.5f, INFINITY, NAN, 7.0f};
    for (const Options& o : kOrders) {
        float cell = 5.0f;
        quor_harness::launch(o, test_atomic_min, dim3(1), kBlock256, 0, &cell, values.data(), 2);
        EXPECT_EQ(cell, 3.0f);
        cell = 5.0f;
        // All six values take part, including infinity and NaN, yet the minimum is still -2.5.
        quor_harness::launch(o, test_atomic_min, dim3(1), kBlock256, 0, &cell, values.data(), 6);
        EXPECT_EQ(cell, -2.5f);
        cell = -1.0f;
        const float two = 2.0f;
        // A candidate above the current minimum must leave the cell as it is.
        quor_harness::launch(o, test_atomic_min, dim3(1), kBlock256, 0, &cell, &two, 1);
        EXPECT_EQ(cell, -1.0f);
        cell = INFINITY;
        quor_harness::launch(o, test_atomic_min, dim3(1), kBlock256, 0, &cell, values.data() + 4, 1);  // NaN
        EXPECT_EQ(cell, INFINITY);
        cell = 0.0f;
        quor_harness::launch(o, test_atomic_max, dim3(1), kBlock256, 0, &cell, values.data(), 6);
        EXPECT_EQ(cell, INFINITY);
        cell = -INFINITY;
        // Negative infinity is the neutral start for a maximum. Taking three values stops before
        // the infinity, so the answer is the finite 4.
        quor_harness::launch(o, test_atomic_max, dim3(1), kBlock256, 0, &cell, values.data(), 3);
        EXPECT_EQ(cell, 4.0f);
    }
}

// ---- Centre kernels ----------------------------------------------------------------------------------

TEST(CentreKernels, AngleDistanceAndMinimum) {
    // Frame 0: box off; frame 1: box of edge 10 (angle unchanged, distance wrapped).
    const std::vector<Float4> angle_coms = {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0},
                                            {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}};
    // A zero edge turns wrapping off for that frame, so both cases run in one launch. In the angle
    // data the arms are 1 long, well below half of 10, and wrapping leaves them alone.
    const std::vector<Float4> boxes = {{0, 0, 0, 0}, {10, 10, 10, 0}};
    std::vector<float> out(2);
    // Each frame holds three centres in a row, the middle one being the vertex. The argument after
    // the boxes selects degrees; the second launch passes 0 and gets radians.
    quor_harness::launch(angle_from_com, quor_harness::grid_per_frame(2), kBlock256, 0, angle_coms.data(), 2,
                         boxes.data(), 1, out.data());
    EXPECT_FLOAT_EQ(out[0], 90.0f);
    EXPECT_FLOAT_EQ(out[1], 90.0f);
    quor_harness::launch(angle_from_com, quor_harness::grid_per_frame(2), kBlock256, 0, angle_coms.data(), 2,
                         boxes.data(), 0, out.data());
    EXPECT_FLOAT_EQ(out[0], 1.5707964f);

    // Two centres per frame, 8 apart. Without a box the distance stays 8; with an edge of 10 the
    // difference wraps to 2 in size.
    const std::vector<Float4> pair_coms = {{1, 0, 0, 0}, {9, 0, 0, 0}, {1, 0, 0, 0}, {9, 0, 0, 0}};
    quor_harness::launch(distance_from_com, quor_harness::grid_per_frame(2), kBlock256, 0, pair_coms.data(), 2,
                         boxes.data(), out.data());
    EXPECT_FLOAT_EQ(out[0], 8.0f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);

    // All frames share this one cell, so it starts at infinity, which any finite distance
    // replaces. The result is min(8, 2) = 2.
    float min_cell = INFINITY;
    quor_harness::launch(distance_from_com_min, quor_harness::grid_per_frame(2), kBlock256, 0, pair_coms.data(), 2,
                         boxes.data(), &min_cell);
    EXPECT_FLOAT_EQ(min_cell, 2.0f);
}

TEST(CentreKernels, DihedralMatchesReferenceAndWrapsAcrossTheBox) {
    // Four centres per frame; frame 1 is frame 0 with its last centre moved by a box vector.
    const std::vector<Float4> coms = {{1, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1.5f, 0}, {1, -1, 1.5f, 0},
                                      {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1.5f, 0}, {1, 19, 1.5f, 0},
                                      {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},    {1, -1, 1.5f, 0}};
    // With an edge of 20, the last bond of frame 1, (1, 19, 0), wraps to (1, -1, 0), the same as
    // in frame 0. Both frames must therefore give the same angle.
    const std::vector<Float4> boxes = {{20, 20, 20, 0}, {20, 20, 20, 0}, {20, 20, 20, 0}};
    std::vector<float> out(3);
    quor_harness::launch(dihedral_from_com, quor_harness::grid_per_frame(3), kBlock256, 0, coms.data(), 3,
                         boxes.data(), 1, 1, out.data());
    EXPECT_NEAR(out[0], 270.0f, 1e-3f);  // -90 mapped into [0, 360)
    EXPECT_NEAR(out[1], 270.0f, 1e-3f);
    // The result is NaN here, whereas dihedral_from_vectors called directly returns 0 for a zero
    // middle bond. Code that reads the kernel's output can tell an undefined dihedral from a real
    // angle of 0.
    EXPECT_TRUE(std::isnan(out[2]));  // coincident second and third centres: no dihedral
}

// ---- Gyration, MSD and RMSD, run in the launch sequence of the device reductions ---------------------

struct RgCase {
    // The cases used below select 350 atoms, more than one block of 256 threads, so partial sums
    // of several blocks must be combined, or 3 atoms, where most threads have no work.
    int n_atoms;
    int n_frames;
    bool weighted;
};

TEST(ReductionKernels, RadiusOfGyrationMatchesReference) {
    for (const RgCase rc : {RgCase{700, 3, true}, RgCase{700, 3, false}, RgCase{5, 2, true}}) {
        const Chunk c = random_chunk(rc.n_atoms, rc.n_frames, 11);
        const auto sel = every_other(rc.n_atoms);
        const int n_sel = static_cast<int>(sel.size());
        std::vector<float> masses(sel.size());
        for (std::size_t i = 0; i < sel.size(); ++i) {
            // Masses are stored by selection position, not by atom index, and cycle through 1 to 7
            // so that weighted and unweighted results differ.
            masses[i] = 1.0f + static_cast<float>(i % 7);
        }
        const int nf = rc.n_frames;
        std::vector<float> sx(nf), sy(nf), sz(nf), msum(nf), ssq(nf), out(nf);
        const dim3 grid = quor_harness::grid_items_frames(sel.size(), nf);
        const int w = rc.weighted ? 1 : 0;
        // The three launches must keep this order. The first yields coordinate sums and total
        // weight per frame, the second needs them to find the centre before summing squared
        // distances, and the last turns total weight and squared sum into the radius. The first
        // runs shuffled to show that its sums do not rely on thread order.
        quor_harness::launch(kOrders[2], rg_accum, grid, kBlock256, 0, c.coords.data(), sel.data(), masses.data(),
                             n_sel, rc.n_atoms, nf, w, sx.data(), sy.data(), sz.data(), msum.data());
        quor_harness::launch(rg_sumsq, grid, kBlock256, 0, c.coords.data(), sel.data(), masses.data(), n_sel,
                             rc.n_atoms, nf, w, sx.data(), sy.data(), sz.data(), msum.data(), ssq.data());
        quor_harness::launch(rg_finalize, quor_harness::grid_per_frame(nf), kBlock256, 0, msum.data(), ssq.data(), nf,
                             out.data());
        for (int f = 0; f < nf; ++f) {
            // The reference takes the same two passes in double precision: first the weighted
            // centre, then sqrt(sum of w * distance squared / sum of w). Without weighting every
            // atom counts as 1 and the masses are ignored.
            double m = 0, cx = 0, cy = 0, cz = 0;
            for (std::size_t i = 0; i < sel.size(); ++i) {
                const Float4 p = c.coords[f * rc.n_atoms + sel[i]];
                const double wi = rc.weighted ? masses[i] : 1.0;
                m += wi;
                cx += wi * p.x;
                cy += wi * p.y;
                cz += wi * p.z;
            }
            cx /= m, cy /= m, cz /= m;
            double s = 0;
            for (std::size_t i = 0; i < sel.size(); ++i) {
                const Float4 p = c.coords[f * rc.n_atoms + sel[i]];
                const double wi = rc.weighted ? masses[i] : 1.0;
                s += wi * ((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) + (p.z - cz) * (p.z - cz));
            }
            EXPECT_NEAR(out[f], std::sqrt(s / m), 1e-3) << "frame " << f;
        }
    }
}

TEST(ReductionKernels, RadiusOfGyrationOfZeroWeightsAndEmptySelectionIsZero) {
    const Chunk c = random_chunk(4, 2, 3);
    const std::vector<unsigned int> sel = {0, 1, 2};
    const std::vector<float> zeros(3, 0.0f);
    // Three atoms of zero mass and no atoms at all both leave a total weight of 0, where a plain
    // division would give 0 / 0 = NaN. The radius is defined as 0 instead. Since out starts at -1,
    // the zeros must have been written by rg_finalize.
    for (int n_sel : {3, 0}) {
        std::vector<float> sx(2), sy(2), sz(2), msum(2), ssq(2), out(2, -1.0f);
        const dim3 grid = quor_harness::grid_items_frames(n_sel, 2);
        quor_harness::launch(rg_accum, grid, kBlock256, 0, c.coords.data(), sel.data(), zeros.data(), n_sel, 4, 2, 1,
                             sx.data(), sy.data(), sz.data(), msum.data());
        quor_harness::launch(rg_sumsq, grid, kBlock256, 0, c.coords.data(), sel.data(), zeros.data(), n_sel, 4, 2, 1,
                             sx.data(), sy.data(), sz.data(), msum.data(), ssq.data());
        quor_harness::launch(rg_finalize, dim3(1), kBlock256, 0, msum.data(), ssq.data(), 2, out.data());
        EXPECT_EQ(ssq, std::vector<float>(2, 0.0f));
        EXPECT_EQ(out, std::vector<float>(2, 0.0f));
    }
}

TEST(ReductionKernels, RmsdCovarianceMatchesReference) {
    const int n_atoms = 600, nf = 2;
    Chunk c = random_chunk(n_atoms, nf, 5);
    const auto sel = every_other(n_atoms);
    const int n_sel = static_cast<int>(sel.size());
    // The reference is frame 0's selected atoms, by selection position: frame 0 is identical to it.
    std::vector<Float4> ref(sel.size());
    for (std::size_t i = 0; i < sel.size(); ++i) {
        ref[i] = c.coords[sel[i]];
    }
    // Per frame there are 3 coordinate sums for each side, 9 covariance elements and one squared
    // norm for each side. Covariance element 9 * f + 3 * a + b pairs frame axis a with reference
    // axis b; swapping them would transpose the matrix.
    std::vector<float> sum_x(3 * nf), sum_y(3 * nf), cov(9 * nf), x2(nf), y2(nf);
    const dim3 grid = quor_harness::grid_items_frames(sel.size(), nf);
    // This must run before rmsd_cov, which takes the sums it fills in to centre both coordinate
    // sets.
    quor_harness::launch(rmsd_centroid, grid, kBlock256, 0, c.coords.data(), ref.data(), sel.data(), n_sel, n_atoms,
                         nf, sum_x.data(), sum_y.data());
    quor_harness::launch(kOrders[3], rmsd_cov, grid, kBlock256, 0, c.coords.data(), ref.data(), sel.data(), n_sel,
                         n_atoms, nf, sum_x.data(), sum_y.data(), cov.data(), x2.data(), y2.data());
    for (int f = 0; f < nf; ++f) {
        double cp[3] = {0, 0, 0}, cr[3] = {0, 0, 0};
        for (std::size_t i = 0; i < sel.size(); ++i) {
            const Float4 p = c.coords[f * n_atoms + sel[i]];
            cp[0] += p.x, cp[1] += p.y, cp[2] += p.z;
            cr[0] += ref[i].x, cr[1] += ref[i].y, cr[2] += ref[i].z;
        }
        for (double& v : cp) v /= n_sel;
        for (double& v : cr) v /= n_sel;
        double m[9] = {}, sx2 = 0, sy2 = 0;
        for (std::size_t i = 0; i < sel.size(); ++i) {
            const Float4 p = c.coords[f * n_atoms + sel[i]];
            const double x[3] = {p.x - cp[0], p.y - cp[1], p.z - cp[2]};
            const double y[3] = {ref[i].x - cr[0], ref[i].y - cr[1], ref[i].z - cr[2]};
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    // Rows follow the frame and columns the reference, the layout that the
                    // kernel's output is compared with.
                    m[3 * a + b] += x[a] * y[b];
                }
            }
            sx2 += x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
            sy2 += y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
        }
        for (int e = 0; e < 9; ++e) {
            // The tolerance scales with the reference's squared norm, not with the element,
            // because off-diagonal elements can be close to zero. Coordinates spread evenly over
            // 40 units add about 3 * 40 * 40 / 12 = 400 per atom, so 300 atoms give about 120000
            // and a tolerance near 12.
            EXPECT_NEAR(cov[9 * f + e], m[e], 1e-4 * sy2) << "frame " << f << " element " << e;
        }
        EXPECT_NEAR(x2[f], sx2, 1e-4 * sx2);
        EXPECT_NEAR(y2[f], sy2, 1e-4 * sy2);
    }
    // Frame identical to the reference: equal norms, symmetric covariance with trace sum_x2.
    EXPECT_NEAR(x2[0], y2[0], 1e-5 * y2[0]);
    // The pairs (1, 3), (2, 6) and (5, 7) are elements 3 * a + b and 3 * b + a, mirrored across
    // the diagonal; 0, 4 and 8 form the diagonal.
    EXPECT_NEAR(cov[1], cov[3], 1e-4 * y2[0]);
    EXPECT_NEAR(cov[2], cov[6], 1e-4 * y2[0]);
    EXPECT_NEAR(cov[5], cov[7], 1e-4 * y2[0]);
    EXPECT_NEAR(cov[0] + cov[4] + cov[8], x2[0], 1e-4 * x2[0]);
}

TEST(ReductionKernels, RawRmsdAndMsdMatchReference) {
    const int n_atoms = 300, nf = 3;
    const Chunk c = random_chunk(n_atoms, nf, 8);
    const auto sel = every_other(n_atoms);
    const int n_sel = static_cast<int>(sel.size());
    const Chunk other = random_chunk(n_sel, 1, 9);  // reference / origins by selection position
    std::vector<float> ssq(nf), rmsd(nf), msq(nf), msd(nf);
    const dim3 grid = quor_harness::grid_items_frames(sel.size(), nf);
    // The RMSD and MSD kernels both reduce to the same mean squared distance per frame, with a
    // root taken only for RMSD. One double-precision sum below therefore serves as reference for
    // both.
    quor_harness::launch(rmsd_raw_accum, grid, kBlock256, 0, c.coords.data(), other.coords.data(), sel.data(), n_sel,
                         n_atoms, nf, ssq.data());
    quor_harness::launch(rmsd_finalize, quor_harness::grid_per_frame(nf), kBlock256, 0, ssq.data(), nf, n_sel,
                         rmsd.data());
    quor_harness::launch(msd_accum, grid, kBlock256, 0, c.coords.data(), other.coords.data(), sel.data(), n_sel,
                         n_atoms, nf, msq.data());
    quor_harness::launch(msd_finalize, quor_harness::grid_per_frame(nf), kBlock256, 0, msq.data(), nf, n_sel,
                         msd.data());
    for (int f = 0; f < nf; ++f) {
        double s = 0;
        for (int i = 0; i < n_sel; ++i) {
            // The frame is read through sel[i] but the reference directly by i, because it holds
            // just the selected atoms.
            const Float4 p = c.coords[f * n_atoms + sel[i]];
            const Float4 r = other.coords[i];
            s += (p.x - r.x) * (p.x - r.x) + (p.y - r.y) * (p.y - r.y) + (p.z - r.z) * (p.z - r.z);
        }
        EXPECT_NEAR(rmsd[f], std::sqrt(s / n_sel), 1e-3);
        // The MSD bound is relative, since the mean square is large here: two independent random
        // points differ by about 800 on average, which allows an error near 0.08.
        EXPECT_NEAR(msd[f], s / n_sel, 1e-4 * s / n_sel);
    }
    // Empty selection: 0 for every frame.
    std::vector<float> zero_sums(nf, 0.0f);
    // Dividing by an atom count of 0 would give NaN. Both vectors still hold the nonzero results
    // from above, so reading 0 afterwards shows that the finalizers wrote every frame.
    quor_harness::launch(rmsd_finalize, dim3(1), kBlock256, 0, zero_sums.data(), nf, 0, rmsd.data());
    quor_harness::launch(msd_finalize, dim3(1), kBlock256, 0, zero_sums.data(), nf, 0, msd.data());
    EXPECT_EQ(rmsd, std::vector<float>(nf, 0.0f));
    EXPECT_EQ(msd, std::vector<float>(nf, 0.0f));
}

}  // namespace

}  // namespace kernels_centres_rmsd_test
