// Host runs (kernel harness) of the distance, minimum-distance, neighbour-count and nearest-atom
// kernels, against plain double-precision computations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernel_source.hpp"

namespace kernels_distances_test {

namespace {

using quor_harness::kBlock1;
using quor_harness::kBlock256;
using quor_harness::Options;
using quor_harness::Order;
using quor_harness::grid_block_per_frame;
using quor_harness::grid_items_frames;

// Random or hand-placed atoms are run through the distance kernels and compared with brute-force
// loops in double precision. Coordinates lie frame after frame, selections hold atom numbers, and
// per-element results are indexed by frame and then by position in the selection. A box of zeros
// stands for no periodic images; dist2 handles rectangular boxes and wrap_cell skewed cells. Some
// kernels are chained: per-atom minima feed hausdorff_reduce, and closest_min_dist feeds
// closest_topk. Several tests end with an empty selection to fix what is written when there is
// nothing to compare.
struct Frames {
    int n_atoms = 0;
    int n_frames = 0;
    std::vector<Float4> coords;
    std::vector<Float4> boxes;
    // Widening the frame number first keeps the product with n_atoms from being computed in int.
    const Float4& at(int f, unsigned int a) const { return coords[static_cast<std::size_t>(f) * n_atoms + a]; }
};

// Frame 0 without a box, the others with boxes of edge 12 x 14 x 16 (atoms spread beyond them).
Frames random_frames(int n_atoms, int n_frames, unsigned seed) {
    std::mt19937 rng(seed);
    // Coordinates differ by up to 30 while the shortest box edge is 12, so the minimum image often
    // has to remove more than one box length.
    std::uniform_real_distribution<float> u(-15.0f, 15.0f);
    Frames fr{n_atoms, n_frames, {}, {}};
    fr.coords.resize(static_cast<std::size_t>(n_atoms) * n_frames);
    for (auto& p : fr.coords) {
        p = Float4{u(rng), u(rng), u(rng), 1.0f};
    }
    for (int f = 0; f < n_frames; ++f) {
        // Mixing a frame without a box and frames with one makes a single launch cover both cases,
        // and shows whether each frame reads its own box.
        fr.boxes.push_back(f == 0 ? Float4{0, 0, 0, 0} : Float4{12, 14, 16, 0});
    }
    return fr;
}

// Subtracts the nearest whole number of box lengths, leaving a value within half a box of zero. A
// difference of 28 in a box of 12 rounds 2.33 to 2 and gives 4. A box of 0 returns the difference
// unchanged and avoids a division by zero.
double wrap(double d, double box) { return box > 0 ? d - std::round(d / box) * box : d; }

// Returns the square, so callers can search for a minimum without roots and take one root at the
// end. Widening the first operand makes each subtraction run in double.
double dist2(const Float4& a, const Float4& b, const Float4& box) {
    const double dx = wrap(double(b.x) - a.x, box.x), dy = wrap(double(b.y) - a.y, box.y),
                 dz = wrap(double(b.z) - a.z, box.z);
    return dx * dx + dy * dy + dz * dz;
}

// Builds a selection with a fixed stride: first 10, count 3 and step 3 give 10, 13 and 16. A count
// of 0 gives an empty list.
std::vector<unsigned int> range_sel(unsigned int first, unsigned int count, unsigned int step = 1) {
    std::vector<unsigned int> s;
    for (unsigned int i = 0; i < count; ++i) {
        s.push_back(first + i * step);
    }
    return s;
}

TEST(DistanceKernels, PerElementDistancesMatchReference) {
    const Frames fr = random_frames(400, 3, 1);
    // The selection starts at atom 1, so position and atom number differ, and a kernel that
    // confused the two would fail.
    const auto sel = range_sel(1, 300);
    const int n_sel = 300;
    const Float4 point{1.5f, -2.0f, 7.0f, 0.0f};
    std::vector<Float4> ref(sel.size());
    for (std::size_t i = 0; i < sel.size(); ++i) {
        // One reference point per selection position, shared by all frames. The stride of 7 makes
        // it a different atom from the one it is compared with, so the distances are not trivially
        // zero.
        ref[i] = fr.coords[(i * 7) % fr.coords.size()];
    }
    std::vector<float> to_point(3 * n_sel), to_ref(3 * n_sel);
    quor_harness::launch(distance_to_point, grid_items_frames(n_sel, 3), kBlock256, 0, fr.coords.data(), sel.data(),
                         n_sel, fr.n_atoms, 3, point, fr.boxes.data(), to_point.data());
    quor_harness::launch(distance_to_reference, grid_items_frames(n_sel, 3), kBlock256, 0, fr.coords.data(),
                         ref.data(), sel.data(), n_sel, fr.n_atoms, 3, fr.boxes.data(), to_ref.data());
    for (int f = 0; f < 3; ++f) {
        for (int i = 0; i < n_sel; ++i) {
            const Float4& p = fr.at(f, sel[i]);
            // The kernel returns distances, not squares, so the root is taken here before
            // comparing.
            EXPECT_NEAR(to_point[f * n_sel + i], std::sqrt(dist2(point, p, fr.boxes[f])), 1e-4);
            EXPECT_NEAR(to_ref[f * n_sel + i], std::sqrt(dist2(ref[i], p, fr.boxes[f])), 1e-4);
        }
    }
    // Minimum image per axis: 8 apart along x in a box of 10 is 2.
    const std::vector<Float4> two = {{1, 0, 0, 1}};
    const std::vector<Float4> box10 = {{10, 10, 10, 0}};
    const unsigned int zero = 0;
    float d = 0;
    // One atom in one frame: from x = 9 to x = 1 is -8, which rounds to one box of 10 and leaves
    // 2.
    quor_harness::launch(distance_to_point, dim3(1), kBlock256, 0, two.data(), &zero, 1, 1, 1, Float4{9, 0, 0, 0},
                         box10.data(), &d);
    EXPECT_FLOAT_EQ(d, 2.0f);
}

TEST(DistanceKernels, PairwiseDistanceOrderAndValues) {
    const Frames fr = random_frames(30, 2, 2);
    const auto a = range_sel(0, 2, 5);   // atoms 0, 5
    const auto b = range_sel(10, 3, 3);  // atoms 10, 13, 16
    std::vector<float> out(2 * 6);
    quor_harness::launch(pairwise_distance, grid_items_frames(6, 2), kBlock256, 0, fr.coords.data(), a.data(),
                         b.data(), 2, 3, fr.n_atoms, 2, fr.boxes.data(), out.data());
    for (int f = 0; f < 2; ++f) {
        for (int q = 0; q < 6; ++q) {
            // Pairs run through the second selection fastest. Pair 4 is a[4 / 3] = a[1], atom 5,
            // with b[4 % 3] = b[1], atom 13.
            const double ref = std::sqrt(dist2(fr.at(f, a[q / 3]), fr.at(f, b[q % 3]), fr.boxes[f]));
            EXPECT_NEAR(out[f * 6 + q], ref, 1e-4) << "frame " << f << " pair " << q;
        }
    }
}

// One block per frame reduces all pairs to a single value, so out has one element per frame.
TEST(DistanceKernels, MindistPairsReducesOverTheBlock) {
    const Frames fr = random_frames(200, 3, 3);
    const auto a = range_sel(0, 40);
    const auto b = range_sel(100, 30, 3);  // 1,200 pairs: several per thread
    // The start value -1 cannot be a distance, so a frame that was not written would fail the
    // comparison.
    std::vector<float> out(3, -1.0f);
    // The same launch is repeated with the threads in another order, because the minimum must not
    // depend on which thread runs first.
    for (const Options o : {Options{Order::Forward}, Options{Order::Shuffled, 3}}) {
        quor_harness::launch(o, mindist_pairs, grid_block_per_frame(3), kBlock256, 1024, fr.coords.data(), a.data(),
                             b.data(), 40, 30, fr.n_atoms, 3, fr.boxes.data(), out.data());
        for (int f = 0; f < 3; ++f) {
            // Starts above any squared distance that can occur here, so the first pair always
            // replaces it.
            double m = 1e300;
            for (unsigned int i : a) {
                for (unsigned int j : b) {
                    m = std::min(m, dist2(fr.at(f, i), fr.at(f, j), fr.boxes[f]));
                }
            }
            EXPECT_NEAR(out[f], std::sqrt(m), 1e-4);
        }
    }
    // No pairs: 0.
    quor_harness::launch(mindist_pairs, grid_block_per_frame(3), kBlock256, 1024, fr.coords.data(), a.data(),
                         b.data(), 40, 0, fr.n_atoms, 3, fr.boxes.data(), out.data());
    EXPECT_EQ(out, std::vector<float>(3, 0.0f));
}

// One frame of n atoms on the x axis far from the point, with the atoms at the given selection
// positions placed at distance 1 from it; returns the winner.
float closest_with_ties(std::vector<int> tied_positions, int n_sel) {
    std::vector<Float4> coords(n_sel);
    for (int i = 0; i < n_sel; ++i) {
        // The other atoms start at distance 100 and move outwards, so none of them can compete
        // with the atoms placed at distance 1.
        coords[i] = Float4{100.0f + i, 0, 0, 1};
    }
    for (int pos : tied_positions) {
        coords[pos] = Float4{0, 1, 0, 1};  // distance 1 from the origin
    }
    // The selection is the identity, so the atom number returned is also the selection position
    // that the caller passed in.
    std::vector<unsigned int> sel = range_sel(0, n_sel);
    const std::vector<Float4> box = {{0, 0, 0, 0}};
    float out = 0;
    quor_harness::launch(closest_atom_point, dim3(1), kBlock256, 2048, coords.data(), sel.data(), n_sel, n_sel, 1,
                         Float4{0, 0, 0, 0}, box.data(), &out);
    return out;
}

// The expected winners are those of a two-step search. Each of 256 threads first keeps the
// earliest of its own atoms, then the upper half of the slots is folded onto the lower half again
// and again, and the lower slot wins a tie. The winner is thus not simply the lowest position.
TEST(DistanceKernels, ClosestAtomPointTieBreaksFollowTheReductionTree) {
    // Position 259 falls to thread 259 - 256 = 3, the same as position 3, and the earlier one
    // stays.
    EXPECT_EQ(closest_with_ties({3, 259}, 300), 3.0f);
    // Slots 4 and 5 fold onto 0 and 1 at offset 4, then slot 0 meets slot 1 and keeps atom 4.
    EXPECT_EQ(closest_with_ties({4, 5}, 300), 4.0f);
    // At offset 4 slot 5 folds onto slot 1. At offset 2 slot 3 meets slot 1, which already holds
    // atom 5 and keeps it.
    EXPECT_EQ(closest_with_ties({3, 5}, 300), 5.0f);
    // Slot 128 folds onto slot 0 in the first step, long before slot 1 gets there at offset 1, so
    // 128 wins.
    EXPECT_EQ(closest_with_ties({1, 128}, 300), 128.0f);
    EXPECT_EQ(closest_with_ties({77}, 300), 77.0f);
}

TEST(DistanceKernels, ClosestAtomPointFindsTheNearestAtomIndex) {
    const Frames fr = random_frames(500, 3, 4);
    const auto sel = range_sel(3, 400);
    const Float4 point{2.0f, 3.0f, -1.0f, 0.0f};
    std::vector<float> out(3);
    quor_harness::launch(closest_atom_point, grid_block_per_frame(3), kBlock256, 2048, fr.coords.data(), sel.data(),
                         400, fr.n_atoms, 3, point, fr.boxes.data(), out.data());
    for (int f = 0; f < 3; ++f) {
        unsigned int best = 0;
        double bd = 1e300;
        for (unsigned int a : sel) {
            const double d = dist2(point, fr.at(f, a), fr.boxes[f]);
            if (d < bd) {
                bd = d, best = a;
            }
        }
        // The kernel returns the atom number as a float. Numbers this small are exact in a float,
        // so equality is the right test.
        EXPECT_EQ(out[f], static_cast<float>(best));
    }
    // With a selection count of 0 the result is -1, which cannot be mistaken for atom 0.
    quor_harness::launch(closest_atom_point, grid_block_per_frame(3), kBlock256, 2048, fr.coords.data(), sel.data(),
                         0, fr.n_atoms, 3, point, fr.boxes.data(), out.data());
    EXPECT_EQ(out, std::vector<float>(3, -1.0f));
}

TEST(DistanceKernels, SearchNeighborsCountIncludesTheCutoff) {
    // Atom 0 in sel_a; atoms 1..3 at 2.0 (exactly the cutoff), 1.0 and 2.5.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {2, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 2.5f, 1}};
    const std::vector<Float4> box = {{0, 0, 0, 0}};
    const std::vector<unsigned int> a = {0}, b = {1, 2, 3};
    unsigned int count = 0;
    quor_harness::launch(search_neighbors_count, grid_items_frames(3, 1), kBlock256, 0, coords.data(), a.data(),
                         b.data(), 1, 3, 4, 1, box.data(), 2.0f, &count);
    // The atoms at 2.0 and 1.0 count and the one at 2.5 does not. With a strict comparison the
    // count would be 1.
    EXPECT_EQ(count, 2u);

    const Frames fr = random_frames(300, 2, 5);
    const auto sa = range_sel(0, 20), sb = range_sel(50, 250);
    // Starts at zero, as the expected value is the full count per frame.
    std::vector<unsigned int> counts(2, 0);
    quor_harness::launch(search_neighbors_count, grid_items_frames(250, 2), kBlock256, 0, fr.coords.data(), sa.data(),
                         sb.data(), 20, 250, fr.n_atoms, 2, fr.boxes.data(), 4.0f, counts.data());
    for (int f = 0; f < 2; ++f) {
        unsigned int expected = 0;
        for (unsigned int j : sb) {
            bool near = false;
            for (unsigned int i : sa) {
                // An atom of the second selection counts once however many atoms of the first are
                // near it. The 16 is the square of the cutoff 4.0.
                near = near || dist2(fr.at(f, i), fr.at(f, j), fr.boxes[f]) <= 16.0;
            }
            expected += near ? 1 : 0;
        }
        EXPECT_EQ(counts[f], expected);
    }
}

// The order of the launches matters: hausdorff_reduce reads the two tables of minima that
// min_dist_a and min_dist_b write, and returns the largest entry of both per frame.
TEST(DistanceKernels, HausdorffFromPerAtomMinima) {
    const Frames fr = random_frames(120, 2, 6);
    const auto sa = range_sel(0, 70), sb = range_sel(70, 50);
    std::vector<float> min_a(2 * 70), min_b(2 * 50), out(2);
    quor_harness::launch(min_dist_a, grid_items_frames(70, 2), kBlock256, 0, fr.coords.data(), sa.data(), sb.data(),
                         70, 50, fr.n_atoms, 2, fr.boxes.data(), min_a.data());
    quor_harness::launch(min_dist_b, grid_items_frames(50, 2), kBlock256, 0, fr.coords.data(), sa.data(), sb.data(),
                         70, 50, fr.n_atoms, 2, fr.boxes.data(), min_b.data());
    quor_harness::launch(hausdorff_reduce, grid_block_per_frame(2), kBlock256, 1024, min_a.data(), min_b.data(), 70,
                         50, 2, out.data());
    for (int f = 0; f < 2; ++f) {
        double h = 0;
        for (unsigned int i : sa) {
            double m = 1e300;
            for (unsigned int j : sb) {
                m = std::min(m, dist2(fr.at(f, i), fr.at(f, j), fr.boxes[f]));
            }
            // Indexing by the atom number works only because sa starts at 0, so number and
            // position agree. The loop over sb below has to use the position, as sb starts at 70.
            EXPECT_NEAR(min_a[f * 70 + i], std::sqrt(m), 1e-4);
            // h stays a square through both loops, so the root is taken only once, in the final
            // comparison.
            h = std::max(h, m);
        }
        for (std::size_t j = 0; j < sb.size(); ++j) {
            double m = 1e300;
            for (unsigned int i : sa) {
                m = std::min(m, dist2(fr.at(f, i), fr.at(f, sb[j]), fr.boxes[f]));
            }
            EXPECT_NEAR(min_b[f * 50 + j], std::sqrt(m), 1e-4);
            h = std::max(h, m);
        }
        EXPECT_NEAR(out[f], std::sqrt(h), 1e-4);
    }
    // Empty sel_b: the sentinel stays; both rows empty: 0.
    quor_harness::launch(min_dist_a, grid_items_frames(70, 2), kBlock256, 0, fr.coords.data(), sa.data(), sb.data(),
                         70, 0, fr.n_atoms, 2, fr.boxes.data(), min_a.data());
    // The value is compared exactly: it comes back as it is, without a root being taken.
    EXPECT_EQ(min_a[0], 1.0e30f);
    // min_a still holds the sentinel from the launch above. With both lengths 0 it must not reach
    // the result.
    quor_harness::launch(hausdorff_reduce, grid_block_per_frame(2), kBlock256, 1024, min_a.data(), min_b.data(), 0, 0,
                         2, out.data());
    EXPECT_EQ(out, std::vector<float>(2, 0.0f));
}

// The nearest image, in double precision: one rounding step in fractional coordinates, then the
// shortest of the images within two cells of that.
void wrap_cell(double d[3], const Float4 c[3], const Float4 r[3]) {
    double f[3];
    for (int k = 0; k < 3; ++k) {
        // Picks component k of each row of r, so f is the row vector d times the matrix r. This
        // matches a cell whose rows are the lattice vectors, as used when going back to d below.
        const double rk0 = k == 0 ? r[0].x : k == 1 ? r[0].y : r[0].z;
        const double rk1 = k == 0 ? r[1].x : k == 1 ? r[1].y : r[1].z;
        const double rk2 = k == 0 ? r[2].x : k == 1 ? r[2].y : r[2].z;
        f[k] = rk0 * d[0] + rk1 * d[1] + rk2 * d[2];
        f[k] -= std::round(f[k]);
    }
    d[0] = f[0] * c[0].x + f[1] * c[1].x + f[2] * c[2].x;
    d[1] = f[0] * c[0].y + f[1] * c[1].y + f[2] * c[2].y;
    d[2] = f[0] * c[0].z + f[1] * c[1].z + f[2] * c[2].z;
    // Rounding alone can miss the shortest image in a skewed cell. With the cell of the test
    // below, fractions (0.45, 0.45, 0) round to no shift and give (7.2, 4.95, 0), length 8.74.
    // Subtracting the first row gives (-4.8, 4.95, 0), length 6.90.
    double best[3] = {d[0], d[1], d[2]};
    double best_sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    for (int a = -2; a <= 2; ++a) {
        for (int b = -2; b <= 2; ++b) {
            for (int e = -2; e <= 2; ++e) {
                // Every candidate is built from the rounded d, so d must stay unchanged until the
                // search ends; the shortest one is kept apart in best.
                const double t[3] = {d[0] + a * double(c[0].x) + b * double(c[1].x) + e * double(c[2].x),
                                     d[1] + a * double(c[0].y) + b * double(c[1].y) + e * double(c[2].y),
                                     d[2] + a * double(c[0].z) + b * double(c[1].z) + e * double(c[2].z)};
                const double t_sq = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
                if (t_sq < best_sq) {
                    best_sq = t_sq;
                    for (int k = 0; k < 3; ++k) best[k] = t[k];
                }
            }
        }
    }
    for (int k = 0; k < 3; ++k) d[k] = best[k];
}

TEST(DistanceKernels, TriclinicMinimaAndProbePoints) {
    const Frames fr = random_frames(90, 2, 7);
    // Per frame: a skewed cell and the rows of its inverse.
    const std::vector<Float4> cell = {{12, 0, 0, 0}, {4, 11, 0, 0}, {-2, 3, 13, 0},
                                      {12, 0, 0, 0}, {4, 11, 0, 0}, {-2, 3, 13, 0}};
    // Three rows per frame, so the cell and inverse of frame f start at element f * 3.
    std::vector<Float4> inv(6);
    {
        // Inverse of the lower-triangular row matrix [[a,0,0],[b,c,0],[d,e,g]].
        const double a = 12, b = 4, c = 11, d = -2, e = 3, g = 13;
        // For this cell the lower left element is (4 * 3 - 11 * -2) / (12 * 11 * 13) = 34 / 1716,
        // about 0.0198.
        const double m[3][3] = {{1 / a, 0, 0}, {-b / (a * c), 1 / c, 0}, {(b * e - c * d) / (a * c * g), -e / (c * g), 1 / g}};
        for (int f = 0; f < 2; ++f) {
            for (int row = 0; row < 3; ++row) {
                inv[f * 3 + row] = Float4{float(m[row][0]), float(m[row][1]), float(m[row][2]), 0};
            }
        }
    }
    const auto sa = range_sel(0, 40), sb = range_sel(40, 50);
    std::vector<float> min_a(2 * 40), min_b(2 * 50);
    quor_harness::launch(min_dist_a_triclinic, grid_items_frames(40, 2), kBlock256, 0, fr.coords.data(), sa.data(),
                         sb.data(), 40, 50, fr.n_atoms, 2, cell.data(), inv.data(), min_a.data());
    quor_harness::launch(min_dist_b_triclinic, grid_items_frames(50, 2), kBlock256, 0, fr.coords.data(), sa.data(),
                         sb.data(), 40, 50, fr.n_atoms, 2, cell.data(), inv.data(), min_b.data());
    auto tric = [&](int f, unsigned int i, unsigned int j) {
        double d[3] = {double(fr.at(f, j).x) - fr.at(f, i).x, double(fr.at(f, j).y) - fr.at(f, i).y,
                       double(fr.at(f, j).z) - fr.at(f, i).z};
        // wrap_cell works in place, so the lambda fills a fresh d for each pair.
        wrap_cell(d, &cell[f * 3], &inv[f * 3]);
        return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    };
    for (int f = 0; f < 2; ++f) {
        for (std::size_t i = 0; i < sa.size(); ++i) {
            double m = 1e300;
            for (unsigned int j : sb) m = std::min(m, tric(f, sa[i], j));
            // The tolerance is wider than for rectangular boxes; the kernel gets the inverse
            // rounded to float.
            EXPECT_NEAR(min_a[f * 40 + i], m, 1e-3);
        }
        for (std::size_t j = 0; j < sb.size(); ++j) {
            double m = 1e300;
            for (unsigned int i : sa) m = std::min(m, tric(f, i, sb[j]));
            EXPECT_NEAR(min_b[f * 50 + j], m, 1e-3);
        }
    }

    // Probe points: image off never reads cell or inv (null here); image on wraps.
    const std::vector<Float4> points = {{0, 0, 0, 0}, {30, -20, 5, 0}, {1, 2, 3, 0}, {-40, 0, 0, 0}};
    std::vector<float> plain(4), imaged(4);
    quor_harness::launch(min_dist_points, grid_items_frames(2, 2), kBlock256, 0, fr.coords.data(), sa.data(), 40,
                         points.data(), 2, fr.n_atoms, 2, static_cast<const Float4*>(nullptr),
                         static_cast<const Float4*>(nullptr), 0, plain.data());
    quor_harness::launch(min_dist_points, grid_items_frames(2, 2), kBlock256, 0, fr.coords.data(), sa.data(), 40,
                         points.data(), 2, fr.n_atoms, 2, cell.data(), inv.data(), 1, imaged.data());
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < 2; ++i) {
            const Float4& x = points[f * 2 + i];
            double m_plain = 1e300, m_image = 1e300;
            for (unsigned int a : sa) {
                const Float4& p = fr.at(f, a);
                double d[3] = {double(x.x) - p.x, double(x.y) - p.y, double(x.z) - p.z};
                // The plain distance has to be taken first, because wrap_cell then replaces d by
                // its nearest image.
                m_plain = std::min(m_plain, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
                wrap_cell(d, &cell[f * 3], &inv[f * 3]);
                m_image = std::min(m_image, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
            }
            EXPECT_NEAR(plain[f * 2 + i], m_plain, 1e-3);
            EXPECT_NEAR(imaged[f * 2 + i], m_image, 1e-3);
        }
    }
}

TEST(DistanceKernels, ClosestTopKListsDistinctNearestAtoms) {
    // sel_a: atom 0 at the origin; sel_b: atoms at x = 3, 1, 2, the atom at x = 1 listed twice.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {3, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}};
    const std::vector<Float4> box = {{0, 0, 0, 0}};
    const std::vector<unsigned int> a = {0}, b = {1, 2, 3, 2};
    std::vector<float> min_d(4);
    quor_harness::launch(closest_min_dist, grid_items_frames(4, 1), kBlock256, 0, coords.data(), a.data(), b.data(), 1,
                         4, 4, 1, box.data(), min_d.data());
    // The first stage gives squared distances, one per entry of b. The atom listed twice therefore
    // appears twice with 1, and removing the repeat is left to the second stage.
    EXPECT_EQ(min_d, (std::vector<float>{9, 1, 4, 1}));
    std::vector<float> top(5);
    quor_harness::launch(closest_topk, grid_block_per_frame(1), kBlock1, 0, min_d.data(), b.data(), 4, 1, 5,
                         top.data());
    // Atoms come out by rising distance: 2 (1), 3 (4) and 1 (9). Five were asked for and only
    // three distinct ones exist, so -1 fills the rest.
    EXPECT_EQ(top, (std::vector<float>{2, 3, 1, -1, -1}));

    // k = 3 with two candidates; candidates with no sel_a atom (1.0e30) are never taken.
    const std::vector<unsigned int> b2 = {3, 1};
    std::vector<float> min2(2), top3(3);
    quor_harness::launch(closest_min_dist, grid_items_frames(2, 1), kBlock256, 0, coords.data(), a.data(), b2.data(),
                         1, 2, 4, 1, box.data(), min2.data());
    quor_harness::launch(closest_topk, dim3(1), kBlock1, 0, min2.data(), b2.data(), 2, 1, 3, top3.data());
    EXPECT_EQ(top3, (std::vector<float>{3, 1, -1}));
    // With no atoms in the first selection there is no distance to take, and the two candidates
    // must not be listed as if they were near.
    quor_harness::launch(closest_min_dist, grid_items_frames(2, 1), kBlock256, 0, coords.data(), a.data(), b2.data(),
                         0, 2, 4, 1, box.data(), min2.data());
    quor_harness::launch(closest_topk, dim3(1), kBlock1, 0, min2.data(), b2.data(), 2, 1, 3, top3.data());
    EXPECT_EQ(top3, (std::vector<float>{-1, -1, -1}));
}

// One result per atom of the first selection: the number of its nearest atom in the second, not
// the position in that list. The second selection starts at 30, so the two cannot be confused.
TEST(DistanceKernels, AtomMapPairsGivesNearestAtomIndex) {
    const Frames fr = random_frames(80, 2, 9);
    const auto sa = range_sel(0, 30), sb = range_sel(30, 50);
    std::vector<float> out(2 * 30);
    quor_harness::launch(atom_map_pairs, grid_items_frames(30, 2), kBlock256, 0, fr.coords.data(), sa.data(),
                         sb.data(), 30, 50, fr.n_atoms, 2, fr.boxes.data(), out.data());
    for (int f = 0; f < 2; ++f) {
        for (std::size_t i = 0; i < sa.size(); ++i) {
            unsigned int best = 0;
            double bd = 1e300;
            for (unsigned int j : sb) {
                const double d = dist2(fr.at(f, sa[i]), fr.at(f, j), fr.boxes[f]);
                // The strict comparison keeps the first atom found if two are equally near.
                if (d < bd) bd = d, best = j;
            }
            EXPECT_EQ(out[f * 30 + i], static_cast<float>(best));
        }
    }
    quor_harness::launch(atom_map_pairs, grid_items_frames(30, 2), kBlock256, 0, fr.coords.data(), sa.data(),
                         sb.data(), 30, 0, fr.n_atoms, 2, fr.boxes.data(), out.data());
    // With an empty second selection each of the 2 * 30 entries is overwritten with -1, so no atom
    // numbers of the first launch remain.
    EXPECT_EQ(out, std::vector<float>(60, -1.0f));
}

}  // namespace

}  // namespace kernels_distances_test
