// Packing kernels (overlap measures, penalties and gradients over a cell list, constraint penalties,
// molecule push-apart), run on the CPU harness and checked against plain host computations.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kernel_harness.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kernel_source.hpp"
#pragma GCC diagnostic pop

namespace kernels_packing_test {

namespace {

using quor_harness::grid_per_frame;
using quor_harness::kBlock256;

// w defaults to 0 here; the constraint table sets it where the fourth component carries a shape
// parameter.
Float4 f4(float x, float y, float z, float w = 0.0f) { return Float4{x, y, z, w}; }

// Atoms of several molecules in a cubic region, with a cell list built on the host by the same rules
// as the kernels' cell walk.
struct PackSystem {
    int n = 0;
    std::vector<Float4> pos;
    std::vector<float> radius, fscale, short_radius, short_scale;
    std::vector<int> mol;
    std::vector<unsigned char> movable, use_short;
    // Zeroing box_len makes the region open. box_min and the cell grid stay in use either way.
    Float4 box_min = f4(0, 0, 0), box_len = f4(12, 12, 12);
    // cell * nc = 3 * 4 = 12 covers the box edge exactly, which wrapping cell indices needs. The
    // radii from make_system add up to at most 2.8, less than one cell, so an overlapping pair
    // lies in the same or in adjacent cells.
    float cell = 3.0f;
    int nc = 4;
    // Cell c holds atoms[offsets[c]] up to but not including atoms[offsets[c + 1]]. Both arrays
    // describe pos as it was at the last build_cells call.
    std::vector<int> offsets, atoms;

    // One edge of zero or less is enough to switch wrapping off on all three axes.
    bool periodic() const { return box_len.x > 0 && box_len.y > 0 && box_len.z > 0; }
    float len(int k) const { return k == 0 ? box_len.x : k == 1 ? box_len.y : box_len.z; }

    // A counting sort: find each atom's cell, count per cell, turn counts into start offsets, then
    // place the atoms. Call it again after changing pos, box_min or box_len, or the kernels walk a
    // stale list.
    void build_cells() {
        std::vector<int> cell_of(n);
        for (int i = 0; i < n; ++i) {
            float s[3] = {pos[i].x - box_min.x, pos[i].y - box_min.y, pos[i].z - box_min.z};
            int c[3];
            for (int k = 0; k < 3; ++k) {
                // Wraps into the box: -1 gives floor(-1 / 12) = -1, so 12 is added and the atom
                // lands at 11.
                if (periodic()) s[k] -= std::floor(s[k] / len(k)) * len(k);
                int v = static_cast<int>(std::floor(s[k] * (1.0f / cell)));
                // The double modulo keeps a negative index in range, (-1 % 4 + 4) % 4 = 3, and
                // sends an index of 4, possible when rounding lands on the far face, back to 0. In
                // an open region an atom outside joins the nearest edge cell, so it is still
                // listed.
                c[k] = periodic() ? ((v % nc) + nc) % nc : std::clamp(v, 0, nc - 1);
            }
            // x runs fastest: cell (1, 2, 3) has number (3 * 4 + 2) * 4 + 1 = 57.
            cell_of[i] = (c[2] * nc + c[1]) * nc + c[0];
        }
        offsets.assign(nc * nc * nc + 1, 0);
        // Counting one slot to the right means that the running sum below leaves each cell's start
        // in offsets[c] and n in the last entry.
        for (int i = 0; i < n; ++i) ++offsets[cell_of[i] + 1];
        for (int c = 0; c < nc * nc * nc; ++c) offsets[c + 1] += offsets[c];
        atoms.assign(n, 0);
        // The write positions advance while atoms are placed, so they are a copy; advancing
        // offsets itself would destroy the cell starts. Atoms of one cell end up in ascending
        // order.
        std::vector<int> fill(offsets.begin(), offsets.end() - 1);
        for (int i = 0; i < n; ++i) atoms[fill[cell_of[i]]++] = i;
    }

    // Difference p_i - p_j, minimum image when periodic.
    std::array<double, 3> diff(int i, int j) const {
        std::array<double, 3> d = {double(pos[i].x) - pos[j].x, double(pos[i].y) - pos[j].y,
                                   double(pos[i].z) - pos[j].z};
        if (periodic()) {
            // Takes the nearest image: a difference of 11 in a box of 12 becomes 11 - round(0.917)
            // * 12 = -1.
            for (int k = 0; k < 3; ++k) d[k] -= std::round(d[k] / len(k)) * len(k);
        }
        return d;
    }
};

// Builds a reproducible periodic system from the seed. It needs at least two atoms, since atom 1
// is moved onto atom 0.
PackSystem make_system(std::uint32_t seed, int n_atoms = 90) {
    PackSystem s;
    s.n = n_atoms;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 12.0f), r(0.6f, 1.4f), sc(0.5f, 2.0f);
    for (int i = 0; i < n_atoms; ++i) {
        s.pos.push_back(f4(u(rng), u(rng), u(rng)));
        s.radius.push_back(r(rng));
        s.fscale.push_back(sc(rng));
        // Drawn independently of radius, so for some pairs the short distance is below the
        // ordinary tolerance and the short penalty has no range to act in.
        s.short_radius.push_back(r(rng) + 0.3f);
        s.short_scale.push_back(sc(rng));
        // Molecule ids start at 1, with three atoms each: atoms 0 to 2 are molecule 1.
        s.mol.push_back(i / 3 + 1);
        // Movability is set per atom here, so one molecule can mix fixed and movable atoms, and
        // pairs of two fixed atoms occur.
        s.movable.push_back(static_cast<unsigned char>(i % 4 != 0));
        s.use_short.push_back(static_cast<unsigned char>(i % 3 != 0));
    }
    // Two atoms of one molecule on top of each other: never an overlap.
    s.pos[1] = s.pos[0];
    // Must follow the move of atom 1, or the list would keep it in its former cell.
    s.build_cells();
    return s;
}

// Checks every pair without the cell list, so a mistake in the list cannot hide in the reference.
// Each atom gets its deepest overlap, or 0 if it has none.
std::vector<float> host_overlap_max(const PackSystem& s, bool movable_only) {
    std::vector<float> out(s.n, 0.0f);
    for (int i = 0; i < s.n; ++i) {
        double best = 0;
        for (int j = 0; j < s.n; ++j) {
            if (j == i || s.mol[j] == s.mol[i]) continue;
            // A pair is dropped only when both atoms are fixed, so a fixed atom still reports its
            // overlap with a movable one.
            if (movable_only && !s.movable[i] && !s.movable[j]) continue;
            auto d = s.diff(i, j);
            double tol = double(s.radius[i]) + s.radius[j];
            double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            // Radii 1 and 1 at distance 1.5: 2.25 < 4, so the overlap is 2 - 1.5 = 0.5. Atoms that
            // just touch do not count.
            if (d2 < tol * tol) best = std::max(best, tol - std::sqrt(d2));
        }
        out[i] = float(best);
    }
    return out;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tol) {
    // A size mismatch leaves this helper before the loop could read past the shorter vector; the
    // calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "atom " << i;
}

TEST(PackingKernels, OverlapMaximaAllPairsAndOverCellsAgree) {
    for (bool periodic : {true, false}) {
        PackSystem s = make_system(periodic ? 91 : 92);
        if (!periodic) {
            // Zero edges select the open rules both in the kernels and in diff(), so the list has
            // to be rebuilt under those rules as well.
            s.box_len = f4(0, 0, 0);
            s.build_cells();
        }
        const float inv_cell = 1.0f / s.cell;
        // An overlap is never negative, so a slot still at -1 reveals an atom that the kernel did
        // not write.
        std::vector<float> all(s.n, -1), cells(s.n, -1), cells_movable(s.n, -1);
        quor_harness::launch(pack_overlap_max, grid_per_frame(s.n), kBlock256, 0, s.pos.data(), s.radius.data(),
                             s.mol.data(), s.n, s.box_len, all.data());
        quor_harness::launch(pack_overlap_max_cells, grid_per_frame(s.n), kBlock256, 0, s.pos.data(), s.radius.data(),
                             s.mol.data(), s.n, s.box_min, s.box_len, s.cell, inv_cell, s.nc, s.nc, s.nc,
                             s.offsets.data(), s.atoms.data(), cells.data());
        quor_harness::launch(pack_overlap_max_cells_movable, grid_per_frame(s.n), kBlock256, 0, s.pos.data(),
                             s.radius.data(), s.mol.data(), s.movable.data(), s.n, s.box_min, s.box_len, s.cell,
                             inv_cell, s.nc, s.nc, s.nc, s.offsets.data(), s.atoms.data(), cells_movable.data());
        auto want = host_overlap_max(s, false);
        expect_close(all, want, 1e-5);
        // A maximum does not depend on the order of the pairs, so both kernels must agree to the
        // last bit. A difference means that the cell walk missed a pair or computed its distance
        // differently.
        EXPECT_EQ(cells, all) << "periodic " << periodic;
        expect_close(cells_movable, host_overlap_max(s, true), 1e-5);
        // Guards against a system without overlaps, where comparing zeros would prove little.
        EXPECT_GT(*std::max_element(want.begin(), want.end()), 0.0f);
    }
}

// Penalty of all pairs with j > i, at least one movable, other molecule; and its gradient.
double host_penalty(const PackSystem& s, std::vector<std::array<double, 3>>* grad, std::vector<double>* per_atom) {
    double total = 0;
    for (int i = 0; i < s.n; ++i) {
        for (int j = i + 1; j < s.n; ++j) {
            if (s.mol[j] == s.mol[i] || (!s.movable[i] && !s.movable[j])) continue;
            auto d = s.diff(i, j);
            double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            double tol = double(s.radius[i]) + s.radius[j];
            if (d2 >= tol * tol) continue;
            double w = double(s.fscale[i]) * s.fscale[j];
            double diff = d2 - tol * tol;
            total += w * diff * diff;
            // The whole pair penalty goes to the lower-numbered atom, so the sum over atoms counts
            // each pair once. The gradient below goes to both atoms with opposite signs.
            if (per_atom) (*per_atom)[i] += w * diff * diff;
            if (grad) {
                for (int k = 0; k < 3; ++k) {
                    (*grad)[i][k] += 4 * w * diff * d[k];
                    (*grad)[j][k] -= 4 * w * diff * d[k];
                }
            }
        }
    }
    return total;
}

TEST(PackingKernels, OverlapPenaltyAndItsGradient) {
    PackSystem s = make_system(93);
    const float inv_cell = 1.0f / s.cell;
    std::vector<float> penalty(s.n, -1);
    // The 7 in w is a marker: the kernel must write x, y and z and leave w as it was.
    std::vector<Float4> grad(s.n, f4(0, 0, 0, 7));
    quor_harness::launch(pack_overlap_penalty_cells, grid_per_frame(s.n), kBlock256, 0, s.pos.data(), s.radius.data(),
                         s.fscale.data(), s.mol.data(), s.movable.data(), s.n, s.box_min, s.box_len, s.cell, inv_cell,
                         s.nc, s.nc, s.nc, s.offsets.data(), s.atoms.data(), penalty.data());
    quor_harness::launch(pack_overlap_grad_cells, grid_per_frame(s.n), kBlock256, 0, s.pos.data(), s.radius.data(),
                         s.fscale.data(), s.mol.data(), s.movable.data(), s.n, s.box_min, s.box_len, s.cell, inv_cell,
                         s.nc, s.nc, s.nc, s.offsets.data(), s.atoms.data(), grad.data());
    std::vector<std::array<double, 3>> want_grad(s.n, {0, 0, 0});
    std::vector<double> want_pen(s.n, 0);
    double total = host_penalty(s, &want_grad, &want_pen);
    ASSERT_GT(total, 0.0);
    for (int i = 0; i < s.n; ++i) {
        // Penalties grow with the fourth power of length, so the tolerance is relative, with an
        // absolute floor of 1e-3 for atoms without overlap.
        EXPECT_NEAR(penalty[i], want_pen[i], 1e-3 * (1 + want_pen[i])) << "atom " << i;
        EXPECT_NEAR(grad[i].x, want_grad[i][0], 1e-3 * (1 + std::abs(want_grad[i][0])));
        EXPECT_NEAR(grad[i].y, want_grad[i][1], 1e-3 * (1 + std::abs(want_grad[i][1])));
        EXPECT_NEAR(grad[i].z, want_grad[i][2], 1e-3 * (1 + std::abs(want_grad[i][2])));
        EXPECT_EQ(grad[i].w, 7.0f);  // w untouched
    }
    // The gradient is that of the penalty: central differences on an overlapping atom.
    int probe = -1;
    // Takes the first atom with a clear x gradient; near zero the finite difference would mostly
    // compare rounding noise.
    for (int i = 0; i < s.n && probe < 0; ++i) {
        if (std::abs(want_grad[i][0]) > 1e-2) probe = i;
    }
    ASSERT_GE(probe, 0);
    PackSystem moved = s;
    const double h = 1e-3;
    moved.pos[probe].x = float(s.pos[probe].x + h);
    // The moved copy keeps its old cell list, which does no harm because host_penalty scans pairs
    // directly.
    double up = host_penalty(moved, nullptr, nullptr);
    moved.pos[probe].x = float(s.pos[probe].x - h);
    double down = host_penalty(moved, nullptr, nullptr);
    // Coordinates are floats, so the two shifted positions are not exactly 2e-3 apart. Dividing by
    // the step really taken removes that error.
    double step = (double(float(s.pos[probe].x + h)) - double(float(s.pos[probe].x - h)));
    EXPECT_NEAR(grad[probe].x, (up - down) / step, 2e-2 * (1 + std::abs(grad[probe].x)));
}

TEST(PackingKernels, ShortTolerancePenaltyActsBetweenToleranceAndShortDistance) {
    PackSystem s = make_system(94);
    const float inv_cell = 1.0f / s.cell;
    // Starting at 0.5 shows that the kernel adds to the penalty already present; the expected
    // values below start at 0.5 too.
    std::vector<float> penalty(s.n, 0.5f);  // the caller's starting values
    std::vector<Float4> grad(s.n, f4(0, 0, 0));
    quor_harness::launch(pack_short_tol_penalty_grad_cells, grid_per_frame(s.n), kBlock256, 0, s.pos.data(),
                         s.radius.data(), s.short_radius.data(), s.fscale.data(), s.short_scale.data(),
                         s.use_short.data(), s.mol.data(), s.movable.data(), s.n, s.box_min, s.box_len, s.cell,
                         inv_cell, s.nc, s.nc, s.nc, s.offsets.data(), s.atoms.data(), penalty.data(), grad.data());
    std::vector<double> want(s.n, 0.5);
    std::vector<std::array<double, 3>> want_grad(s.n, {0, 0, 0});
    int active = 0;
    for (int i = 0; i < s.n; ++i) {
        for (int j = i + 1; j < s.n; ++j) {
            if (s.mol[j] == s.mol[i] || (!s.movable[i] && !s.movable[j])) continue;
            // One atom with the flag is enough to make the pair count.
            if (!s.use_short[i] && !s.use_short[j]) continue;
            auto d = s.diff(i, j);
            double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            double tol = double(s.radius[i]) + s.radius[j];
            double sd = double(s.short_radius[i]) + s.short_radius[j];
            // Only pairs with tol <= distance < sd remain; closer ones belong to the overlap
            // penalty. With tol = 2 and sd = 2.4, a distance of 2.2 gives diff = 4.84 - 5.76 =
            // -0.92. If sd is not above tol, nothing passes. The sd <= 0 test is needed because
            // squaring would hide a negative sd.
            if (d2 < tol * tol || sd <= 0 || d2 >= sd * sd) continue;
            ++active;
            // The short scales enter as their geometric mean: 0.5 and 2 give sqrt(1) = 1, leaving
            // the product of the two fscale values as the weight.
            double w = double(s.fscale[i]) * s.fscale[j] * std::sqrt(double(s.short_scale[i]) * s.short_scale[j]);
            double diff = d2 - sd * sd;
            want[i] += w * diff * diff;
            for (int k = 0; k < 3; ++k) {
                want_grad[i][k] += 4 * w * diff * d[k];
                want_grad[j][k] -= 4 * w * diff * d[k];
            }
        }
    }
    // Without a pair in the narrow range, the comparison would only confirm the starting values.
    ASSERT_GT(active, 0);
    for (int i = 0; i < s.n; ++i) {
        EXPECT_NEAR(penalty[i], want[i], 1e-3 * (1 + want[i])) << "atom " << i;
        EXPECT_NEAR(grad[i].x, want_grad[i][0], 1e-3 * (1 + std::abs(want_grad[i][0])));
        EXPECT_NEAR(grad[i].y, want_grad[i][1], 1e-3 * (1 + std::abs(want_grad[i][1])));
        EXPECT_NEAR(grad[i].z, want_grad[i][2], 1e-3 * (1 + std::abs(want_grad[i][2])));
    }
}

// One constraint, one point and the expected outcome. The meaning of d0 and d1 depends on type,
// and mode picks the allowed side. value is the penalty; violation is the separate measure of how
// far the point is off.
struct ConstraintCase {
    const char* what;
    unsigned char type, mode;
    Float4 d0, d1, p;
    float value, violation;  // expected
};

TEST(PackingKernels, ConstraintPenaltiesValuesViolationsAndGradients) {
    // The box is spread over both vectors: the lower corner in d0.xyz, then 10 for x in d0.w and
    // for y and z in d1.xy.
    const Float4 box0 = f4(0, 0, 0, 10), box1 = f4(10, 10, 0);
    // Penalty formulas differ by shape and side. Sphere inside squares d2 - r * r, so distance 3
    // and radius 2 give 25, while sphere outside squares r - d, so 0.5 gives 2.25. A cylinder's
    // axis is normalised: d1 = (0, 0, 2) still puts z = -1 one unit below the base. A plane's
    // normal in d1 is not, so z = 0 against z = 1 with normal (0, 0, 2) gives -2 and penalty 4.
    // The Gaussian surface stands at 1 far away and at 1 + 3 = 4 under its peak.
    const ConstraintCase cases[] = {
        {"box inside, on a face", 0, 0, box0, box1, f4(0, 5, 10), 0, 0},
        {"box inside, outside on x and z", 0, 0, box0, box1, f4(-1, 5, 12), 5, 2},
        {"box outside, on a face", 0, 1, box0, box1, f4(0, 5, 5), 0, 0},
        {"box outside, inside", 0, 1, box0, box1, f4(1, 5, 8), 1 + 5 + 2, 5},
        {"sphere inside, outside it", 1, 0, f4(0, 0, 0, 2), f4(0, 0, 0), f4(3, 0, 0), 25, std::sqrt(5.0f)},
        {"sphere inside, within", 1, 0, f4(0, 0, 0, 2), f4(0, 0, 0), f4(1, 1, 0), 0, 0},
        {"sphere outside, within", 1, 1, f4(0, 0, 0, 2), f4(0, 0, 0), f4(0.5f, 0, 0), 2.25f, 1.5f},
        {"ellipsoid inside, beyond", 2, 0, f4(0, 0, 0, 2), f4(1, 1, 0), f4(4, 0, 0), 9, 3},
        {"ellipsoid outside, within", 2, 1, f4(0, 0, 0, 2), f4(1, 1, 0), f4(1, 0, 0), 0.5625f, 0.75f},
        {"cylinder inside, below and wide", 3, 0, f4(0, 0, 0, 1), f4(0, 0, 2, 5), f4(3, 0, -1), 5, 2},
        {"cylinder inside, above", 3, 0, f4(0, 0, 0, 1), f4(0, 0, 1, 5), f4(0, 0.5f, 7), 4, 2},
        {"cylinder outside, within", 3, 1, f4(0, 0, 0, 2), f4(0, 0, 1, 5), f4(0.5f, 0, 1), 2.25f, 1.5f},
        {"cylinder outside, beyond the top", 3, 1, f4(0, 0, 0, 2), f4(0, 0, 1, 5), f4(0.5f, 0, 6), 0, 0},
        {"plane upper, below", 4, 0, f4(0, 0, 1), f4(0, 0, 2), f4(3, 3, 0), 4, 2},
        {"plane upper (mode 2), below", 4, 2, f4(0, 0, 1), f4(0, 0, 2), f4(3, 3, 0), 4, 2},
        {"plane upper, just below", 4, 0, f4(0, 0, 1), f4(0, 0, 1), f4(3, 3, 0.5f), 0.25f, 0.5f},
        {"plane lower, just above", 4, 1, f4(0, 0, 1), f4(0, 0, 1), f4(3, 3, 1.5f), 0.25f, 0.5f},
        {"plane lower, above", 4, 1, f4(0, 0, 1), f4(0, 0, 1), f4(3, 3, 4), 9, 3},
        {"plane lower (mode 3), below", 4, 3, f4(0, 0, 1), f4(0, 0, 1), f4(3, 3, 0), 0, 0},
        {"plane mode 4", 4, 4, f4(0, 0, 1), f4(0, 0, 1), f4(3, 3, -4), 0, 0},
        {"sphere mode 2", 1, 2, f4(0, 0, 0, 2), f4(0, 0, 0), f4(9, 0, 0), 0, 0},
        {"xy-gauss upper, flat far away", 5, 0, f4(0, 0, 1, 3), f4(1, 1, 0), f4(20, 0, 0), 1, 1},
        {"xy-gauss upper, under the peak", 5, 0, f4(0, 0, 1, 3), f4(1, 1, 0), f4(0, 0, 2), 4, 2},
        {"xy-gauss lower, above the peak", 5, 1, f4(0, 0, 1, 3), f4(1, 1, 0), f4(0, 0, 6), 4, 2},
        {"unknown shape", 9, 0, f4(0, 0, 0, 1), f4(0, 0, 0), f4(5, 5, 5), 0, 0},
    };
    const int n = static_cast<int>(std::size(cases));
    std::vector<Float4> pos, d0, d1;
    std::vector<unsigned char> types, modes;
    // Atom i is subject to the constraints list[offsets[i]] up to but not including list[offsets[i
    // + 1]]. Here each case gets its own atom and one constraint, so a failure can be traced to
    // its name.
    std::vector<int> offsets = {0}, list;
    for (int i = 0; i < n; ++i) {
        pos.push_back(cases[i].p);
        d0.push_back(cases[i].d0);
        d1.push_back(cases[i].d1);
        types.push_back(cases[i].type);
        modes.push_back(cases[i].mode);
        list.push_back(i);
        offsets.push_back(i + 1);
    }
    // One more atom under two constraints at once (sphere inside and plane upper), one with none.
    pos.push_back(f4(3, 0, -1));
    // The 4 and 13 are positions in the table, "sphere inside, outside it" and "plane upper,
    // below". Inserting a case before them changes what this atom tests.
    list.push_back(4);
    list.push_back(13);
    offsets.push_back(static_cast<int>(list.size()));
    pos.push_back(f4(100, 100, 100));
    // Repeating the previous offset gives the last atom an empty range. Its outputs must still be
    // written as 0, not left at -1.
    offsets.push_back(static_cast<int>(list.size()));
    const int n_atoms = n + 2;
    std::vector<float> sum(n_atoms, -1), max_val(n_atoms, -1), max_vio(n_atoms, -1);
    std::vector<Float4> grad(n_atoms, f4(-1, -1, -1, 5));
    quor_harness::launch(pack_constraint_penalty, grid_per_frame(n_atoms), kBlock256, 0, pos.data(), types.data(),
                         modes.data(), d0.data(), d1.data(), offsets.data(), list.data(), n_atoms, sum.data(),
                         grad.data(), max_val.data(), max_vio.data());
    for (int i = 0; i < n; ++i) {
        const ConstraintCase& c = cases[i];
        EXPECT_NEAR(sum[i], c.value, 1e-4) << c.what;
        EXPECT_NEAR(max_val[i], c.value, 1e-4) << c.what;
        // The reported violation is the larger of penalty and violation. For a plane missed by 0.5
        // the penalty is only 0.25, so 0.5 is reported; for the box with penalty 5 and violation 2
        // it is 5.
        EXPECT_NEAR(max_vio[i], std::max(c.value, c.violation), 1e-4) << c.what;
        EXPECT_EQ(grad[i].w, 5.0f) << c.what;
        // A satisfied or unknown constraint must replace the initial -1 with an exact zero
        // gradient.
        if (c.value == 0) {
            EXPECT_EQ(grad[i].x, 0.0f) << c.what;
            EXPECT_EQ(grad[i].y, 0.0f) << c.what;
            EXPECT_EQ(grad[i].z, 0.0f) << c.what;
        }
    }
    // Two constraints: sphere (3, 0, -1) -> w = 10 - 4 = 6, value 36; plane -> w = -4, value 16.
    EXPECT_NEAR(sum[n], 52.0f, 1e-4);
    // The maximum is taken per constraint, so it is 36 and not the sum 52. The violation below is
    // also 36, because the sphere's penalty exceeds both separate violations.
    EXPECT_NEAR(max_val[n], 36.0f, 1e-4);
    EXPECT_NEAR(max_vio[n], 36.0f, 1e-4);
    EXPECT_NEAR(grad[n].x, 4 * 6 * 3, 1e-3);
    // The sphere contributes 4 * 6 * -1 = -24 and the plane 2 * w * normal = 2 * -4 * 2 = -16,
    // together -40.
    EXPECT_NEAR(grad[n].z, 4 * 6 * -1 + 2 * -4 * 2, 1e-3);
    EXPECT_EQ(sum[n + 1], 0.0f);
    EXPECT_EQ(max_val[n + 1], 0.0f);
    EXPECT_EQ(max_vio[n + 1], 0.0f);
    EXPECT_EQ(grad[n + 1].x, 0.0f);

    // The quadratic penalties' gradients are the derivatives of their values (the outside box is
    // linear per axis; the Gaussian surface's slope is deliberately left out of its gradient).
    for (int i = 0; i < n; ++i) {
        const ConstraintCase& c = cases[i];
        // Cases with zero penalty are skipped as well; their gradient was already checked to be
        // exactly zero.
        if (c.value == 0 || c.type == 5 || (c.type == 0 && c.mode == 1)) continue;
        for (int k = 0; k < 3; ++k) {
            // Both ends of the central difference go into one launch as two atoms, one shifted up
            // and one down along axis k.
            std::vector<Float4> moved = {c.p, c.p};
            float* up = k == 0 ? &moved[0].x : k == 1 ? &moved[0].y : &moved[0].z;
            float* dn = k == 0 ? &moved[1].x : k == 1 ? &moved[1].y : &moved[1].z;
            *up += 1e-3f;
            *dn -= 1e-3f;
            // Uses the float positions really reached, not a nominal 2e-3.
            double step = double(*up) - double(*dn);
            // Each atom has one constraint, and both refer to entry 0, the single element that
            // &c.type, &c.mode, &c.d0 and &c.d1 point to.
            std::vector<int> two_offsets = {0, 1, 2}, two_list = {0, 0};
            std::vector<float> s2(2), mv2(2), vio2(2);
            std::vector<Float4> g2(2);
            quor_harness::launch(pack_constraint_penalty, grid_per_frame(2), kBlock256, 0, moved.data(), &c.type,
                                 &c.mode, &c.d0, &c.d1, two_offsets.data(), two_list.data(), 2, s2.data(), g2.data(),
                                 mv2.data(), vio2.data());
            float g = k == 0 ? grad[i].x : k == 1 ? grad[i].y : grad[i].z;
            EXPECT_NEAR(g, (double(s2[0]) - s2[1]) / step, 2e-2 * (1 + std::abs(g))) << c.what << " axis " << k;
        }
    }
}

TEST(PackingKernels, RelaxPushesOverlappingMoleculesApart) {
    // Molecules (1-based ids): 1 and 2 movable, 3 fixed. Atoms 0 (mol 1) and 1 (mol 2) coincide;
    // atom 2 (mol 3) overlaps atom 3 (mol 1) by 0.5 along x; atom 4 has an invalid molecule id;
    // atoms 5 and 6 are both of molecule 2.
    std::vector<Float4> pos = {f4(5, 5, 5), f4(5, 5, 5), f4(1, 1, 1), f4(2.5f, 1, 1),
                               f4(5, 5, 5), f4(8, 8, 8), f4(8, 8, 8)};
    // With radii of 1 each pair has a tolerance of 2, so atoms 2 and 3 at distance 1.5 overlap by
    // 0.5.
    std::vector<float> radius = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    std::vector<int> mol = {1, 2, 3, 1, 0, 2, 2};
    // Indexed by molecule id minus 1, unlike the per-atom flags of PackSystem. Id 0 has no entry,
    // so atom 4 must be skipped before any lookup.
    std::vector<unsigned char> mol_movable = {1, 1, 0};
    // Borrowed only for its cell list. The region is open, since this kernel is given no box
    // lengths.
    PackSystem cells;
    cells.n = static_cast<int>(pos.size());
    cells.pos = pos;
    cells.box_len = f4(0, 0, 0);
    cells.build_cells();
    // One displacement per molecule, not per atom; contributions from several pairs add up in it.
    std::vector<Float4> disp(3, f4(0, 0, 0));
    float out_max = 0.0f;
    quor_harness::launch(pack_relax_accum, grid_per_frame(cells.n), kBlock256, 0, pos.data(), radius.data(),
                         mol.data(), mol_movable.data(), cells.n, 3, cells.box_min, cells.cell, 1.0f / cells.cell,
                         cells.nc, cells.nc, cells.nc, cells.offsets.data(), cells.atoms.data(), disp.data(), &out_max);
    // Atom 4 also coincides with atoms 0 and 1, and atoms 5 and 6 with each other. Neither the
    // invalid id nor the shared molecule may add a push, which the exact displacements below would
    // reveal.
    EXPECT_EQ(out_max, 2.0f);  // the coincident pair overlaps by the whole tolerance
    // Coincident pair (i = 1, j = 0): direction from the pair's atom numbers, half the tolerance each.
    std::uint64_t seed = 1ull * 6364136223846793005ull + 0ull + 1442695040888963407ull;
    // Each of the three lowest bytes is mapped to the range -1 to 1, with 0 giving -1 and 255
    // giving 1. The arithmetic stays in float, and only the result is widened.
    double u[3] = {double(float(seed & 0xFF) / 255.0f * 2.0f - 1.0f),
                   double(float((seed >> 8) & 0xFF) / 255.0f * 2.0f - 1.0f),
                   double(float((seed >> 16) & 0xFF) / 255.0f * 2.0f - 1.0f)};
    // The raw vector has arbitrary length; dividing by its norm makes each push exactly half the
    // tolerance, 2 / 2 = 1.
    double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    // Pair (i = 3, j = 2): d = +x, overlap 0.5, only molecule 1 (of atom 3) moves, by the full overlap.
    EXPECT_NEAR(disp[1].x, u[0] / norm * 1.0, 1e-5);  // molecule 2 is mol_i of the coincident pair
    EXPECT_NEAR(disp[1].y, u[1] / norm * 1.0, 1e-5);
    EXPECT_NEAR(disp[1].z, u[2] / norm * 1.0, 1e-5);
    // Molecule 1 collects two pushes: -u / norm from the coincident pair, opposite to molecule 2,
    // and the full 0.5 along +x away from fixed molecule 3.
    EXPECT_NEAR(disp[0].x, -u[0] / norm + 0.5, 1e-5);
    EXPECT_NEAR(disp[0].y, -u[1] / norm, 1e-5);
    EXPECT_NEAR(disp[0].z, -u[2] / norm, 1e-5);
    // The fixed molecule keeps an exact zero; its share of the overlap went to the movable
    // partner.
    EXPECT_EQ(disp[2].x, 0.0f);  // fixed molecule
    EXPECT_EQ(disp[2].y, 0.0f);
    EXPECT_EQ(disp[2].z, 0.0f);
}

}  // namespace

}  // namespace kernels_packing_test
