// Fluctuation, alignment, inertia, per-residue RMSD, RDF and polymer kernels, run on the CPU harness
// and checked against plain host computations.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kernel_harness.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kernel_source.hpp"
#pragma GCC diagnostic pop

namespace kernels_fluctuation_test {

namespace {

using quor_harness::grid_items_frames;
using quor_harness::kBlock256;

// The fourth component defaults to 1, and the host checks below read only x, y and z.
Float4 f4(float x, float y, float z, float w = 1.0f) { return Float4{x, y, z, w}; }

// A fixed seed makes each run repeat the same points. The order in which the three draws fill x, y
// and z is left to the compiler, so expected values must be computed from the returned array and
// never written in by hand.
std::vector<Float4> random_coords(std::size_t n, std::uint32_t seed, float lo = -5.0f, float hi = 5.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<Float4> out(n);
    for (auto& p : out) p = f4(u(rng), u(rng), u(rng));
    return out;
}

// Each first operand is widened before the subtraction, so the difference is taken in double and
// close points lose no digits to float rounding.
double dist(const Float4& a, const Float4& b) {
    double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Coordinates are stored frame by frame, atom a of frame f at f * n_atoms + a, a layout the later
// tests share. All inputs are small integers, which float sums hold exactly, so exact comparison
// is valid here.
TEST(FluctuationKernels, RmsfAndMeanStructureSumOverFrames) {
    // Atom 1 at (1, 0, 0) and (3, 0, 0); atom 0 at (0, 2, -1) and (1, 1, 1).
    std::vector<Float4> coords = {f4(0, 2, -1), f4(1, 0, 0), f4(1, 1, 1), f4(3, 0, 0)};
    // The selection is reversed on purpose: output slot 0 belongs to atom 1 and slot 1 to atom 0.
    // Indexing the output by atom number instead of selection position would swap the results and
    // fail.
    std::vector<unsigned int> sel = {1, 0};
    std::vector<float> sx(2, 0), sy(2, 0), sz(2, 0), sq(2, 0);
    quor_harness::launch(rmsf_accum, grid_items_frames(2, 2), kBlock256, 0, coords.data(), sel.data(), 2, 2, 2,
                         sx.data(), sy.data(), sz.data(), sq.data());
    // Atom 1 has x = 1 and 3, giving a sum of 4 and a sum of squares of 1 + 9 = 10.
    EXPECT_EQ(sx[0], 4.0f);
    EXPECT_EQ(sq[0], 10.0f);
    // Atom 0 sums to (0 + 1, 2 + 1, -1 + 1) = (1, 3, 0). The squared lengths of its two positions
    // are 5 and 3, and one total of 8 covers all three axes.
    EXPECT_EQ(sx[1], 1.0f);
    EXPECT_EQ(sy[1], 3.0f);
    EXPECT_EQ(sz[1], 0.0f);
    EXPECT_EQ(sq[1], 8.0f);
    std::vector<float> mx(2, 0), my(2, 0), mz(2, 0);
    quor_harness::launch(mean_structure_accum, grid_items_frames(2, 2), kBlock256, 0, coords.data(), sel.data(), 2, 2,
                         2, mx.data(), my.data(), mz.data());
    // The mean structure kernel is expected to leave raw sums over frames, equal to those above,
    // so dividing by the frame count is left to the caller.
    EXPECT_EQ(mx, sx);
    EXPECT_EQ(my, sy);
    EXPECT_EQ(mz, sz);
}

TEST(FluctuationKernels, AlignmentCovarianceMatchesWeightedHostSums) {
    const int n_atoms = 40, n_frames = 3, n_sel = 30;
    auto coords = random_coords(std::size_t(n_atoms) * n_frames, 11);
    auto ref = random_coords(n_sel, 12);
    std::vector<unsigned int> sel(n_sel);
    std::vector<float> weights(n_sel);
    std::mt19937 rng(13);
    for (int k = 0; k < n_sel; ++k) {
        // 7 and 40 share no factor, so the 30 indices are distinct but out of order (0, 7, 14, 21,
        // 28, 35, 2, ...). This separates selection position from atom number.
        sel[k] = static_cast<unsigned int>((k * 7) % n_atoms);
        // Weights run from 0.5 to 10.4 and are never zero, which keeps the division by w_sum below
        // valid.
        weights[k] = 0.5f + float(rng() % 100) / 10.0f;
    }
    // Each frame owns three values in sum_x and sum_y, one in sum_w and nine in cov.
    std::vector<float> sum_x(n_frames * 3, 0), sum_y(n_frames * 3, 0), sum_w(n_frames, 0), cov(n_frames * 9, 0);
    auto grid = grid_items_frames(n_sel, n_frames);
    // The centroid launch has to come first, because the covariance launch takes the three sums it
    // fills as input.
    quor_harness::launch(align_centroid, grid, kBlock256, 0, coords.data(), ref.data(), sel.data(), weights.data(),
                         n_sel, n_atoms, n_frames, sum_x.data(), sum_y.data(), sum_w.data());
    quor_harness::launch(align_cov, grid, kBlock256, 0, coords.data(), ref.data(), sel.data(), weights.data(), n_sel,
                         n_atoms, n_frames, sum_x.data(), sum_y.data(), sum_w.data(), cov.data());
    for (int f = 0; f < n_frames; ++f) {
        double w_sum = 0, cx[3] = {0, 0, 0}, cy[3] = {0, 0, 0};
        for (int k = 0; k < n_sel; ++k) {
            // The moving atom is looked up through sel[k], while the reference holds just the
            // selected atoms and is read by k directly.
            const Float4& p = coords[f * n_atoms + sel[k]];
            w_sum += weights[k];
            cx[0] += weights[k] * p.x, cx[1] += weights[k] * p.y, cx[2] += weights[k] * p.z;
            cy[0] += weights[k] * ref[k].x, cy[1] += weights[k] * ref[k].y, cy[2] += weights[k] * ref[k].z;
        }
        EXPECT_NEAR(sum_w[f], w_sum, 1e-3);
        // The kernel's sums are compared before they are divided by the weight. The division then
        // happens in place, so from here on cx and cy hold centroids, which the covariance loop
        // relies on.
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(sum_x[f * 3 + i], cx[i], 1e-2);
            EXPECT_NEAR(sum_y[f * 3 + i], cy[i], 1e-2);
            cx[i] /= w_sum;
            cy[i] /= w_sum;
        }
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double c = 0;
                for (int k = 0; k < n_sel; ++k) {
                    const Float4& p = coords[f * n_atoms + sel[k]];
                    double x[3] = {p.x - cx[0], p.y - cx[1], p.z - cx[2]};
                    double y[3] = {ref[k].x - cy[0], ref[k].y - cy[1], ref[k].z - cy[2]};
                    c += weights[k] * x[i] * y[j];
                }
                // Rows follow the moving coordinates and columns the reference, so swapping the
                // two would transpose the matrix. The tolerance is absolute for entries near zero
                // and grows with the size of large ones.
                EXPECT_NEAR(cov[f * 9 + 3 * i + j], c, 1e-3 * (1 + std::abs(c))) << "frame " << f;
            }
        }
    }
}

// With a total weight of 0 a centroid would be 0 / 0. A NaN reaching the covariance would make the
// final comparison fail, since NaN equals nothing, so the nine entries must stay exactly 0.
TEST(FluctuationKernels, AlignmentFrameWithZeroWeightsKeepsZeroCovariance) {
    std::vector<Float4> coords = {f4(1, 2, 3), f4(-1, 0, 2)};
    std::vector<Float4> ref = {f4(0, 0, 1), f4(2, 1, 0)};
    std::vector<unsigned int> sel = {0, 1};
    std::vector<float> weights = {0, 0};
    std::vector<float> sum_x(3, 0), sum_y(3, 0), sum_w(1, 0), cov(9, 0);
    auto grid = grid_items_frames(2, 1);
    quor_harness::launch(align_centroid, grid, kBlock256, 0, coords.data(), ref.data(), sel.data(), weights.data(), 2,
                         2, 1, sum_x.data(), sum_y.data(), sum_w.data());
    quor_harness::launch(align_cov, grid, kBlock256, 0, coords.data(), ref.data(), sel.data(), weights.data(), 2, 2, 1,
                         sum_x.data(), sum_y.data(), sum_w.data(), cov.data());
    EXPECT_EQ(sum_w[0], 0.0f);
    EXPECT_EQ(cov, std::vector<float>(9, 0.0f));
}

// The six components are ordered xx, yy, zz, xy, xz, yz, and the last three carry a minus sign.
TEST(FluctuationKernels, InertiaTensorComponentsInOrder) {
    // A unit weight at (1, 0, 0) about the origin gives (0, 1, 1, 0, 0, 0); the second frame has
    // two weighted atoms about a shifted centre.
    std::vector<Float4> coords = {f4(1, 0, 0), f4(9, 9, 9), f4(2, 3, 4), f4(0, 1, -1)};
    std::vector<unsigned int> sel = {0, 1};
    // The zero weight must cancel the atom at (9, 9, 9), leaving only the unit weight at (1, 0,
    // 0).
    std::vector<float> weights = {1.0f, 0.0f};
    std::vector<Float4> centers = {f4(0, 0, 0), f4(1, 1, 1)};
    std::vector<float> out(12, 0);
    std::vector<float> w2 = {2.0f, 3.0f};
    quor_harness::launch(inertia_tensor, grid_items_frames(2, 1), kBlock256, 0, coords.data(), sel.data(),
                         weights.data(), 2, 2, 1, centers.data(), out.data());
    std::vector<float> first(out.begin(), out.begin() + 6);
    EXPECT_EQ(first, (std::vector<float>{0, 1, 1, 0, 0, 0}));
    // The next launch covers frame 0 again as well as frame 1, so the first launch's values are
    // cleared beforehand.
    std::fill(out.begin(), out.end(), 0.0f);
    quor_harness::launch(inertia_tensor, grid_items_frames(2, 2), kBlock256, 0, coords.data(), sel.data(), w2.data(),
                         2, 2, 2, centers.data(), out.data());
    // Relative to the centre (1, 1, 1) the atoms of frame 1 sit at (1, 2, 3) with weight 2 and
    // (-1, 0, -2) with weight 3. That gives xx = 2 * 13 + 3 * 4 = 38 and xy = -2 * 2 - 0 = -4.
    double t[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 2; ++k) {
        const Float4& p = coords[2 + k];
        double x = p.x - 1.0, y = p.y - 1.0, z = p.z - 1.0, w = w2[k];
        t[0] += w * (y * y + z * z), t[1] += w * (x * x + z * z), t[2] += w * (x * x + y * y);
        t[3] -= w * x * y, t[4] -= w * x * z, t[5] -= w * y * z;
    }
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(out[6 + c], t[c], 1e-5) << "component " << c;
}

TEST(FluctuationKernels, PerResidueRmsdSumsRotatedDeviationsPerGroup) {
    const int n_atoms = 12, n_frames = 2;
    auto coords = random_coords(n_atoms * n_frames, 21);
    auto ref = random_coords(n_atoms, 22);
    // Groups of sizes 3, 0, 5 and 1 (atom numbers need not be contiguous).
    std::vector<unsigned int> offsets = {0, 3, 3, 8, 9};
    // Group g owns the entries from offsets[g] up to but not including offsets[g + 1]: atoms 0, 4,
    // 2, then none, then 5, 6, 7, 11, 1, then 9.
    std::vector<unsigned int> indices = {0, 4, 2, 5, 6, 7, 11, 1, 9};
    // max_len is the size of the largest group, 8 - 3 = 5. The launch grid gives every group that
    // many slots, so the shorter groups, and the empty one above all, have slots that must add
    // nothing.
    const int n_groups = 4, max_len = 5;
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    // One row-major 3 x 3 matrix per frame: the identity for frame 0 and a turn of 0.7 radians
    // about z for frame 1. Only frame 1 can reveal a transposed matrix, since the identity is its
    // own transpose.
    std::vector<float> rotations = {1, 0, 0, 0, 1, 0, 0, 0, 1, c, -s, 0, s, c, 0, 0, 0, 1};
    std::vector<float> cx = {0.5f, -0.25f, 1.0f, 1.5f, 2.0f, -1.0f};
    std::vector<float> cy = {0.0f, 0.5f, -0.5f, -1.0f, 0.25f, 0.75f};
    std::vector<float> out(n_frames * n_groups, 0);
    quor_harness::launch(rmsd_per_res_accum, grid_items_frames(max_len, n_frames, n_groups), kBlock256, 0,
                         coords.data(), ref.data(), offsets.data(), indices.data(), n_groups, n_atoms, n_frames,
                         max_len, rotations.data(), cx.data(), cy.data(), out.data());
    for (int f = 0; f < n_frames; ++f) {
        for (int g = 0; g < n_groups; ++g) {
            double sum = 0;
            for (unsigned int e = offsets[g]; e < offsets[g + 1]; ++e) {
                unsigned int a = indices[e];
                const Float4& p = coords[f * n_atoms + a];
                // The order matters: the frame's centre is subtracted first, then the rotation is
                // applied, and the result is compared with the reference about its own centre.
                double v[3] = {p.x - cx[f * 3], p.y - cx[f * 3 + 1], p.z - cx[f * 3 + 2]};
                for (int i = 0; i < 3; ++i) {
                    const float* r = &rotations[f * 9 + 3 * i];
                    double rotated = r[0] * v[0] + r[1] * v[1] + r[2] * v[2];
                    double y = (i == 0 ? ref[a].x : i == 1 ? ref[a].y : ref[a].z) - cy[f * 3 + i];
                    sum += (rotated - y) * (rotated - y);
                }
            }
            // The expected value is the plain sum of squared deviations, with no division by group
            // size and no square root. The empty group must give 0.
            EXPECT_NEAR(out[f * n_groups + g], sum, 1e-3 * (1 + sum)) << "frame " << f << " group " << g;
        }
    }
}

// Host RDF histogram with the same rules (self pairs skipped, ordered pairs, minimum image).
std::vector<unsigned long long> host_rdf(const std::vector<Float4>& coords, const std::vector<unsigned int>& a,
                                         const std::vector<unsigned int>& b, int n_atoms, int n_frames,
                                         const std::vector<float>& box_l, bool pbc, double r_max, int bins) {
    std::vector<unsigned long long> h(bins, 0);
    for (int f = 0; f < n_frames; ++f) {
        for (unsigned int ia : a) {
            for (unsigned int ib : b) {
                // Self pairs are recognised by atom index, not by distance, so two different atoms
                // at the same point would still count in bin 0.
                if (ia == ib) continue;
                const Float4& p = coords[f * n_atoms + ia];
                const Float4& q = coords[f * n_atoms + ib];
                double d[3] = {double(q.x) - p.x, double(q.y) - p.y, double(q.z) - p.z};
                if (pbc) {
                    // Each frame has its own three edges. With an edge of 10, a difference of 7
                    // becomes 7 - round(0.7) * 10 = -3.
                    for (int k = 0; k < 3; ++k) d[k] -= std::round(d[k] / box_l[f * 3 + k]) * box_l[f * 3 + k];
                }
                double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // The upper limit is exclusive. With r_max 6 and 20 bins the width is 0.3, so a
                // distance of 1.0 falls in bin 3.
                if (r < r_max) ++h[std::size_t(r / (r_max / bins))];
            }
        }
    }
    return h;
}

TEST(FluctuationKernels, RdfHistogramCountsOrderedPairsWithoutSelfPairs) {
    const int n_atoms = 30, n_frames = 2, bins = 20;
    const float r_max = 6.0f;
    auto coords = random_coords(n_atoms * n_frames, 31, 0.0f, 10.0f);
    std::vector<unsigned int> all(n_atoms);
    for (int i = 0; i < n_atoms; ++i) all[i] = static_cast<unsigned int>(i);
    std::vector<unsigned int> some = {3, 7, 8, 20};
    // The edges differ between the frames (10 and 12), so wrapping frame 1 with the box of frame 0
    // would change its distances.
    std::vector<float> box_l = {10, 10, 10, 12, 12, 12};
    for (bool pbc : {false, true}) {
        std::vector<unsigned long long> counts(bins, 0);
        // The last argument is 1 here, where both selections are the same list, and 0 for the
        // different lists below. Both launches must match the same host count of ordered pairs.
        quor_harness::launch(rdf_hist, grid_items_frames(all.size() * all.size(), n_frames), kBlock256, 0,
                             coords.data(), all.data(), all.data(), n_atoms, n_atoms, n_atoms, n_frames, r_max,
                             r_max / bins, pbc ? 1 : 0, box_l.data(), counts.data(), 1);
        auto expected = host_rdf(coords, all, all, n_atoms, n_frames, box_l, pbc, r_max, bins);
        EXPECT_EQ(counts, expected) << "pbc " << pbc;
        unsigned long long total = 0;
        for (auto c : counts) total += c;
        EXPECT_EQ(total % 2, 0u);  // identical selections count every pair twice

        // Cleared so that the second comparison sees the counts of its own launch alone.
        std::fill(counts.begin(), counts.end(), 0ull);
        quor_harness::launch(rdf_hist, grid_items_frames(some.size() * all.size(), n_frames), kBlock256, 0,
                             coords.data(), some.data(), all.data(), 4, n_atoms, n_atoms, n_frames, r_max,
                             r_max / bins, pbc ? 1 : 0, box_l.data(), counts.data(), 0);
        // The four selected atoms also occur in the full list, so 4 * 30 - 4 = 116 ordered pairs
        // per frame remain once self pairs are skipped.
        EXPECT_EQ(counts, host_rdf(coords, some, all, n_atoms, n_frames, box_l, pbc, r_max, bins));
    }
}

TEST(FluctuationKernels, RdfDropsADistanceWhoseBinRoundsUpToTheCount) {
    // Find the largest r below r_max whose quotient r / bin_width rounds up to the bin count.
    const int bins = 25;
    const float r_max = 1.0f;
    const float width = r_max / bins;
    // The search starts one float below r_max and steps down one float at a time; the 0.9 limit
    // guarantees that it ends.
    float r = std::nextafter(r_max, 0.0f);
    while (static_cast<int>(r / width) < bins && r > 0.9f) r = std::nextafter(r, 0.0f);
    // An assertion that stops the test, because without such a distance the rest would pass
    // without exercising the edge case.
    ASSERT_EQ(static_cast<int>(r / width), bins) << "no such distance for this bin width";
    std::vector<Float4> coords = {f4(0, 0, 0), f4(r, 0, 0), f4(0, 0.5f, 0)};
    std::vector<unsigned int> a = {0}, b = {1, 2};
    std::vector<unsigned long long> counts(bins + 1, 0);  // one guard entry past the histogram
    // Wrapping is off in this launch, so a single dummy value is passed for the box. Turning it on
    // would need three edges per frame.
    float box = 0;
    quor_harness::launch(rdf_hist, grid_items_frames(2, 1), kBlock256, 0, coords.data(), a.data(), b.data(), 1, 2, 3,
                         1, r_max, width, 0, &box, counts.data(), 0);
    std::vector<unsigned long long> expected(bins + 1, 0);
    // 0.5 / 0.04 = 12.5, which truncates to bin 12. Comparing the guard entry too shows a count
    // written one place past the end.
    expected[12] = 1;  // the atom at 0.5; the one just below r_max is not counted anywhere
    EXPECT_EQ(counts, expected);
}

TEST(FluctuationKernels, PolymerChainMetrics) {
    // Chains: empty, one atom, three atoms in a bent line, four atoms.
    std::vector<Float4> coords = {f4(0, 0, 0), f4(3, 0, 0), f4(3, 4, 0), f4(5, 5, 5),
                                  f4(1, 1, 1), f4(2, 2, 1), f4(2, 3, 3), f4(0, 0, 1)};
    std::vector<unsigned int> offsets = {0, 0, 1, 4, 8};
    // Chain 1 is atom 3 alone, chain 2 is atoms 0, 1, 2 and chain 3 is atoms 4 to 7, so chain
    // order differs from atom order.
    std::vector<unsigned int> indices = {3, 0, 1, 2, 4, 5, 6, 7};
    const int n_chains = 4;
    std::vector<Float4> two = coords;
    // The second frame is the first scaled by two, so every length in it doubles and a mix-up of
    // frames shows.
    for (const Float4& p : coords) two.push_back(f4(p.x * 2, p.y * 2, p.z * 2));
    // No length can be negative, so the -1 fill exposes any entry left unwritten. The empty chain
    // must therefore be written as 0, not skipped.
    std::vector<float> e2e(8, -1), contour(8, -1), rg(8, -1);
    auto grid = grid_items_frames(n_chains, 2);
    quor_harness::launch(polymer_end_to_end, grid, kBlock256, 0, two.data(), offsets.data(), indices.data(), n_chains,
                         8, 2, e2e.data());
    quor_harness::launch(polymer_contour_length, grid, kBlock256, 0, two.data(), offsets.data(), indices.data(),
                         n_chains, 8, 2, contour.data());
    quor_harness::launch(polymer_chain_rg, grid, kBlock256, 0, two.data(), offsets.data(), indices.data(), n_chains,
                         8, 2, rg.data());
    for (int f = 0; f < 2; ++f) {
        for (int c = 0; c < n_chains; ++c) {
            double want_e2e = 0, want_contour = 0, want_rg = 0;
            unsigned int s = offsets[c], e = offsets[c + 1];
            // For an empty chain the expected values stay 0. Without this check e - 1 would index
            // outside the chain and the averages would divide by zero.
            if (e > s) {
                want_e2e = dist(two[f * 8 + indices[s]], two[f * 8 + indices[e - 1]]);
                double cen[3] = {0, 0, 0};
                for (unsigned int k = s; k < e; ++k) {
                    const Float4& p = two[f * 8 + indices[k]];
                    cen[0] += p.x / double(e - s), cen[1] += p.y / double(e - s), cen[2] += p.z / double(e - s);
                    // A bond needs a predecessor in the same chain; at k == s the previous entry
                    // would belong to the chain before.
                    if (k > s) want_contour += dist(two[f * 8 + indices[k - 1]], p);
                }
                for (unsigned int k = s; k < e; ++k) {
                    const Float4& p = two[f * 8 + indices[k]];
                    want_rg += ((p.x - cen[0]) * (p.x - cen[0]) + (p.y - cen[1]) * (p.y - cen[1]) +
                                (p.z - cen[2]) * (p.z - cen[2])) / double(e - s);
                }
                // The radius of gyration counts all atoms equally: the root of the mean squared
                // distance from the plain centre.
                want_rg = std::sqrt(want_rg);
            }
            EXPECT_NEAR(e2e[f * n_chains + c], want_e2e, 1e-5) << "chain " << c;
            EXPECT_NEAR(contour[f * n_chains + c], want_contour, 1e-5) << "chain " << c;
            EXPECT_NEAR(rg[f * n_chains + c], want_rg, 1e-5) << "chain " << c;
        }
    }
    EXPECT_EQ(e2e[1], 0.0f);  // one-atom chain
    EXPECT_EQ(contour[1], 0.0f);
    EXPECT_EQ(rg[1], 0.0f);
    // Chain 2 in frame 0 runs (0, 0, 0), (3, 0, 0), (3, 4, 0): a contour of 3 + 4 = 7 and an
    // end-to-end distance of 5.
    EXPECT_FLOAT_EQ(contour[2], 7.0f);
    EXPECT_FLOAT_EQ(e2e[2], 5.0f);
}

TEST(FluctuationKernels, PolymerBondAndAngleHistograms) {
    // Bonds of lengths 0.5, 1.5, 1.5, 2.0 (= r_max, dropped) and 2.5 (dropped).
    std::vector<Float4> coords = {f4(0, 0, 0), f4(0.5f, 0, 0), f4(0, 1.5f, 0), f4(0, 0, 1.5f),
                                  f4(2, 0, 0), f4(0, 2.5f, 0)};
    // Two atom indices per bond; the reversed pairs 3, 0 and 5, 0 check that direction does not
    // matter.
    std::vector<unsigned int> bonds = {0, 1, 0, 2, 3, 0, 0, 4, 5, 0};
    std::vector<unsigned long long> bond_counts(4, 0);
    quor_harness::launch(polymer_bond_hist, grid_items_frames(5, 1), kBlock256, 0, coords.data(), bonds.data(), 5, 6, 1,
                         2.0f, 0.5f, 4, bond_counts.data());
    // With bins 0.5 wide, a length on a bin edge belongs to the bin it opens: 0.5 goes to bin 1
    // and both 1.5 lengths to bin 3.
    EXPECT_EQ(bond_counts, (std::vector<unsigned long long>{0, 1, 0, 2}));

    // Angles at the origin: 90 degrees (twice), 180 (= max_angle, dropped), a zero-length arm
    // (skipped), and about 27 degrees.
    std::vector<Float4> pts = {f4(0, 0, 0), f4(1, 0, 0), f4(0, 2, 0), f4(-3, 0, 0), f4(0, 0, 1), f4(2, 1, 0)};
    // Three atom indices per angle with the vertex in the middle, which is atom 0 at the origin
    // throughout.
    std::vector<unsigned int> angles = {1, 0, 2, 2, 0, 4, 1, 0, 3, 1, 0, 0, 1, 0, 5};
    // The same angles are binned in degrees and in radians. Limit and bin width change unit
    // together, so the expected counts are the same for both.
    for (int degrees : {1, 0}) {
        const float max_angle = degrees ? 180.0f : 3.14159265f;
        const int bins = 4;
        std::vector<unsigned long long> counts(bins, 0);
        quor_harness::launch(polymer_angle_hist, grid_items_frames(5, 1), kBlock256, 0, pts.data(), angles.data(), 5, 6,
                             1, max_angle, max_angle / bins, bins, degrees, counts.data());
        // Each bin spans 45 degrees: 27 goes to bin 0 and both right angles, exactly on an edge,
        // go to bin 2. The straight angle equals the exclusive limit, so the last bin stays empty.
        EXPECT_EQ(counts, (std::vector<unsigned long long>{1, 0, 2, 0})) << "degrees " << degrees;
    }
}

}  // namespace

}  // namespace kernels_fluctuation_test
