// Host runs (kernel harness) of the distance-from-centre kernels and their histograms.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel_source.hpp"

namespace kernels_pucker_test {

namespace {

using quor_harness::kBlock1;
using quor_harness::kBlock256;
using quor_harness::Options;
using quor_harness::Order;
using quor_harness::grid_block_per_frame;
using quor_harness::grid_items_frames;

// One frame per row of distances: atom i of frame f at (d, 0, 0) from a centre at (1, 2, 3).
struct Placed {
    // Taken from the first row and also used as the frame stride: atom i of frame f is coords[f *
    // n_atoms + i], so the rows must all have the same length.
    int n_atoms = 0;
    std::vector<Float4> coords;
    std::vector<Float4> centres;
    // Identity selection 0..n_atoms-1, indexing within a frame and therefore shared by all frames.
    std::vector<unsigned int> sel;
};

// Needs at least one row, because the atom count comes from rows.front().
Placed place(const std::vector<std::vector<float>>& rows) {
    Placed p;
    p.n_atoms = static_cast<int>(rows.front().size());
    for (const auto& row : rows) {
        p.centres.push_back(Float4{1, 2, 3, 0});
        for (float d : row) {
            // The offset lies along x alone, so the distance is d apart from the float rounding of
            // 1 + d.
            p.coords.push_back(Float4{1 + d, 2, 3, 1});
        }
    }
    for (int i = 0; i < p.n_atoms; ++i) {
        p.sel.push_back(static_cast<unsigned int>(i));
    }
    return p;
}

TEST(PuckerKernels, MaximumDistanceIsOrderIndependent) {
    // The maximum comes last in frame 0 and first in frame 1, so neither keeping the first value
    // nor keeping the last one passes both checks.
    const Placed p = place({{1, 2, 3}, {0.5f, 0.25f, 0.0f}});
    for (const Options o : {Options{Order::Forward}, Options{Order::Reverse}, Options{Order::Shuffled, 5}}) {
        // Refilled for each order, so a maximum left by one run cannot hide a wrong result in the
        // next. Zero is a valid start because distances are not negative.
        std::vector<float> out(2, 0.0f);
        quor_harness::launch(o, max_dist_points, grid_items_frames(3, 2), kBlock256, 0, p.coords.data(), p.sel.data(), 3,
                             p.centres.data(), p.n_atoms, 2, out.data());
        EXPECT_FLOAT_EQ(out[0], 3.0f);
        EXPECT_FLOAT_EQ(out[1], 0.5f);
    }
}

TEST(PuckerKernels, HistogramBinsDropsAndLastBin) {
    // bins = 10 over [0, 5]: 0 -> bin 0, 4.99 -> 9, 5 -> 9, 5.01 dropped; frame 1 all beyond the range.
    const Placed p = place({{0.0f, 4.99f, 5.0f, 5.01f, 2.5f}, {6, 7, 8, 9, 10}});
    std::vector<float> direct(20, 0.0f);
    quor_harness::launch(multipucker_histogram, grid_items_frames(5, 2), kBlock256, 0, p.coords.data(), p.sel.data(),
                         5, p.centres.data(), p.n_atoms, 2, 10, 5.0f, direct.data());
    std::vector<float> expected(20, 0.0f);
    // Bins are 0.5 wide, so 2.5 falls in bin 5. The value 5.0 would scale to index 10, which is
    // frame 1's first slot, and has to be clamped to 9.
    expected[0] = 1, expected[9] = 2, expected[5] = 1;
    EXPECT_EQ(direct, expected);

    // The same through the distance list, which also records the frame maxima.
    std::vector<float> distances(10), frame_max(2, 0.0f), via_list(20, 0.0f);
    quor_harness::launch(multipucker_distances, grid_items_frames(5, 2), kBlock256, 0, p.coords.data(), p.sel.data(),
                         5, p.centres.data(), p.n_atoms, 2, distances.data(), frame_max.data());
    EXPECT_NEAR(distances[1], 4.99f, 1e-5f);
    // The maximum ignores the histogram range: 5.01 is recorded here although no bin counts it.
    EXPECT_FLOAT_EQ(frame_max[0], 5.01f);
    EXPECT_FLOAT_EQ(frame_max[1], 10.0f);
    quor_harness::launch(multipucker_histogram_from_distances, grid_items_frames(5, 2), kBlock256, 0,
                         distances.data(), 5, 2, 10, 5.0f, via_list.data());
    EXPECT_EQ(via_list, expected);

    // Normalised: frame 0 sums to 1, the empty frame 1 stays all zero.
    quor_harness::launch(multipucker_normalize_rows, grid_block_per_frame(2), kBlock1, 0, via_list.data(), 2, 10);
    // Frame 0 holds four counted atoms, so its bins become 1/4 and 2/4; the dropped atom is not
    // part of the divisor.
    EXPECT_FLOAT_EQ(via_list[0], 0.25f);
    EXPECT_FLOAT_EQ(via_list[9], 0.5f);
    // Dividing by the zero row sum would leave NaN, which compares unequal to everything and would
    // fail here.
    EXPECT_EQ(std::vector<float>(via_list.begin() + 10, via_list.end()), std::vector<float>(10, 0.0f));
}

TEST(PuckerKernels, NoBinsOrNoRangeCountsNothing) {
    const Placed p = place({{0.0f, 1.0f, 2.0f}});
    for (const auto& [bins, range] : {std::pair{0, 5.0f}, std::pair{4, 0.0f}, std::pair{-3, 5.0f}}) {
        std::vector<float> out(4, 0.0f);
        quor_harness::launch(multipucker_histogram, grid_items_frames(3, 1), kBlock256, 0, p.coords.data(),
                             p.sel.data(), 3, p.centres.data(), p.n_atoms, 1, bins, range, out.data());
        EXPECT_EQ(out, std::vector<float>(4, 0.0f));
        // Normalising gets the same bin count, including 0 and -3, and must leave the zero buffer
        // untouched.
        quor_harness::launch(multipucker_normalize_rows, dim3(1), kBlock1, 0, out.data(), 1, bins);
        EXPECT_EQ(out, std::vector<float>(4, 0.0f));
    }
}

TEST(PuckerKernels, RandomHistogramMatchesReference) {
    std::mt19937 rng(3);
    // Draws reach 12 while the range ends at 10, so about one atom in six has to be dropped.
    std::uniform_real_distribution<float> u(0.0f, 12.0f);
    std::vector<std::vector<float>> rows(3, std::vector<float>(700));
    for (auto& row : rows) {
        for (float& d : row) d = u(rng);
    }
    const Placed p = place(rows);
    const int bins = 16;
    const float range = 10.0f;
    std::vector<float> out(3 * bins, 0.0f);
    quor_harness::launch(Options{Order::Shuffled, 11}, multipucker_histogram, grid_items_frames(700, 3), kBlock256, 0,
                         p.coords.data(), p.sel.data(), 700, p.centres.data(), p.n_atoms, 3, bins, range, out.data());
    for (int f = 0; f < 3; ++f) {
        std::vector<float> expected(bins, 0.0f);
        for (int i = 0; i < 700; ++i) {
            // The reference starts from the stored coordinates, not from the drawn d, because
            // rounding 1 + d can move a distance across a bin edge.
            const Float4& c = p.coords[f * 700 + i];
            const float dx = c.x - 1.0f, dy = c.y - 2.0f, dz = c.z - 3.0f;
            const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (d <= range) {
                // The scale bins / range = 1.6 is formed first, in float: 9.9 gives 15.84 and bin
                // 15, while exactly 10 gives 16 and is clamped to 15. The counts are compared
                // exactly, so a different grouping could shift an edge value.
                expected[std::min(bins - 1, static_cast<int>(std::floor(d * (float(bins) / range))))] += 1.0f;
            }
        }
        EXPECT_EQ(std::vector<float>(out.begin() + f * bins, out.begin() + (f + 1) * bins), expected) << f;
    }
}

}  // namespace

}  // namespace kernels_pucker_test
