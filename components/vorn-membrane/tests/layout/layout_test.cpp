// Leaflet layout measurements, neighbour pairs, the relaxation and the rectangular grid.

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/layout/layout.hpp"
#include "vorn_membrane/streams.hpp"

namespace layout_layout_test {

namespace {
using namespace vorn_membrane;

const LayoutRect kBox{-10.0f, 10.0f, -10.0f, 10.0f};

TEST(BuildLayoutOps, MinimumImageDifferences) {
    // p - q with p at -9 and q at 9: -18 unwrapped, +2 across the periodic edge.
    EXPECT_FLOAT_EQ(layout_delta_from_xy({-9, 0}, {9, 0}, kBox, true, false, std::nullopt).first, 2.0f);
    EXPECT_FLOAT_EQ(layout_delta_from_xy({-9, 0}, {9, 0}, kBox, false, false, std::nullopt).first, -18.0f);
    // A skewed basis reduces along its own vectors.
    const std::optional<LayoutBasis> basis = LayoutBasis{{0, 0}, {10, 0}, {5, 10}};
    const auto [bx, by] = layout_delta_from_xy({14.5f, 9.0f}, {0.5f, 1.0f}, kBox, true, true, basis);
    EXPECT_NEAR(bx, -1.0f, 1e-4f);  // (ds, dt) = (1.0, 0.8) reduce to (0, -0.2): -0.2 * b
    EXPECT_NEAR(by, -2.0f, 1e-4f);
}

TEST(BuildLayoutOps, ClearanceEdgeAndExclusionMeasures) {
    const std::vector<LayoutPoint> coincident{{0, 0, 2}, {0, 0, 3}};
    EXPECT_FLOAT_EQ(*min_pair_clearance(coincident, kBox, false, false, std::nullopt), -5.0f);
    EXPECT_FALSE(min_pair_clearance({{0, 0, 2}}, kBox, false, false, std::nullopt));

    const std::vector<LayoutPoint> near_edge{{-9.0f, 0.0f, 3.0f}};
    EXPECT_FLOAT_EQ(max_edge_violation(near_edge, kBox, false, false, std::nullopt), 2.0f);
    EXPECT_FLOAT_EQ(max_edge_violation(near_edge, kBox, true, false, std::nullopt), 0.0f);
    EXPECT_FLOAT_EQ(max_edge_violation({{500.0f, 500.0f, 1.0f}}, kBox, true, true, std::nullopt), 0.0f);

    EXPECT_FLOAT_EQ(max_exclusion_violation(near_edge, {}, kBox, false, false, std::nullopt), 0.0f);
    EXPECT_FLOAT_EQ(max_exclusion_violation(near_edge, {{-6.0f, 0.0f, 1.0f}}, kBox, false, false, std::nullopt), 1.0f);

    const std::vector<LayoutXY> wrong_length{{0, 0}, {1, 1}};
    const auto sample = optimizer_trace_sample(near_edge, kBox, {}, 0.5f, 0.25f, false, false, std::nullopt, 3, wrong_length);
    EXPECT_EQ(sample.step, 3u);
    EXPECT_FLOAT_EQ(sample.max_total_displacement_angstrom, 0.0f);
    EXPECT_FLOAT_EQ(sample.mean_total_displacement_angstrom, 0.0f);
    EXPECT_FLOAT_EQ(sample.max_edge_violation_angstrom, 2.0f);
}

TEST(BuildLayoutOps, NeighbourPairsAreCompleteUniqueAndOrdered) {
    const std::optional<LayoutBasis> basis = LayoutBasis{{-10, -10}, {20, 0}, {0, 20}};
    const std::vector<LayoutPoint> four{{0, 0, 1}, {5, 0, 1}, {-5, 0, 1}, {0, 5, 1}};
    const std::vector<IndexPair> lattice{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    EXPECT_EQ(neighbor_pairs_with_periodicity_basis(four, kBox, true, true, basis), lattice);
    EXPECT_TRUE(neighbor_pairs_with_periodicity_basis({{0, 0, 1}}, kBox, true, true, std::nullopt).empty());

    // Radius 3 gives cells of 12 in a 20-wide periodic domain: two cells, so the offsets -1 and +1
    // reach the same neighbour; each pair still comes once.
    const std::vector<LayoutPoint> row{{-9.5f, 0, 3}, {-1.0f, 0, 3}, {1.0f, 0, 3}, {9.5f, 0, 3}};
    const auto pairs = neighbor_pairs_with_periodicity_basis(row, kBox, true, false, std::nullopt);
    const std::vector<IndexPair> all{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    EXPECT_EQ(pairs, all);

    // Every pair closer than one cell is found in a larger random-looking cloud, across the wrap.
    std::vector<LayoutPoint> cloud;
    for (int i = 0; i < 60; ++i)
        cloud.push_back({-10.0f + std::fmod(i * 7.31f, 20.0f), -10.0f + std::fmod(i * 3.17f, 20.0f), 0.5f});
    const auto found = neighbor_pairs_with_periodicity_basis(cloud, kBox, true, true, std::nullopt);
    for (std::size_t i = 0; i < cloud.size(); ++i)
        for (std::size_t j = i + 1; j < cloud.size(); ++j) {
            const auto [dx, dy] = layout_delta_from_xy({cloud[j].x, cloud[j].y}, {cloud[i].x, cloud[i].y}, kBox, true,
                                                       true, std::nullopt);
            if (std::fabs(dx) < 2.0f && std::fabs(dy) < 2.0f) {
                EXPECT_TRUE(std::binary_search(found.begin(), found.end(), IndexPair{i, j})) << i << "," << j;
            }
        }

    // A period that is no whole number of cells (100 Å, radius 4: cells of at least 16 Å): two
    // lipids 6 Å apart across the edge are still a pair, and the relaxation pushes them apart.
    const LayoutRect cell{-50, 50, -50, 50};
    std::vector<LayoutPoint> edge{{-48.3f, 0, 4}, {45.7f, 0, 4}, {0, 0, 4}};
    const auto across = neighbor_pairs_with_periodicity_basis(edge, cell, true, true, std::nullopt);
    EXPECT_TRUE(std::binary_search(across.begin(), across.end(), IndexPair{0, 1}));
    RelaxationSettings one;
    one.max_steps = 1;
    relax_leaflet_points_periodic(edge, cell, {}, one, true, true);
    const auto [dx, dy] = layout_delta_from_xy({edge[0].x, edge[0].y}, {edge[1].x, edge[1].y}, cell, true, true, std::nullopt);
    EXPECT_GT(std::hypot(dx, dy), 6.0f);
}

RelaxationSettings settings(std::uint64_t steps) {
    RelaxationSettings s;
    s.max_steps = steps;
    return s;
}

TEST(BuildRelaxation, FirstStepPushAndStops) {
    // Two lipids of radius 2 at distance 3: reach 4, m = ((4 - 3) + 0.5) * 0.25 = 0.375 each.
    const LayoutRect wide{-100, 100, -100, 100};
    std::vector<LayoutPoint> pts{{0, 0, 2}, {3, 0, 2}};
    const auto m = relax_leaflet_points_periodic(pts, wide, {}, settings(1), false, false);
    EXPECT_FLOAT_EQ(pts[0].x, -0.375f);
    EXPECT_FLOAT_EQ(pts[1].x, 3.375f);
    EXPECT_TRUE(m.relaxation_enabled);
    EXPECT_EQ(m.relaxation_steps, 1u);
    EXPECT_EQ(m.trajectory_frame_count, 2u);
    EXPECT_FLOAT_EQ(*m.optimizer_neighbor_cutoff_angstrom, 8.0f);
    EXPECT_FLOAT_EQ(m.optimizer_trace[1].step_multiplier, 1.0f);

    // Points already apart, inside and clear: the loop ends after step 1.
    std::vector<LayoutPoint> apart{{-50, 0, 2}, {50, 0, 2}};
    EXPECT_EQ(relax_leaflet_points_periodic(apart, wide, {}, settings(100), false, false).relaxation_steps, 1u);

    // Disabled relaxation: nothing moves; one frame, no cutoff.
    std::vector<LayoutPoint> still{{0, 0, 2}, {1, 0, 2}};
    RelaxationSettings off = settings(100);
    off.enabled = false;
    const auto none = relax_leaflet_points_periodic(still, wide, {}, off, false, false);
    EXPECT_FALSE(none.relaxation_enabled);
    EXPECT_EQ(none.relaxation_steps, 0u);
    EXPECT_EQ(none.trajectory_frame_count, 1u);
    EXPECT_FALSE(none.optimizer_neighbor_cutoff_angstrom);
    EXPECT_FLOAT_EQ(still[1].x, 1.0f);
}

TEST(BuildRelaxation, EdgeWrapAndCoincidentPoints) {
    // A point at min_x with radius 3 is pushed by +1.5 on its first violation.
    std::vector<LayoutPoint> edge{{-10.0f, 0.0f, 3.0f}};
    relax_leaflet_points_periodic(edge, kBox, {}, settings(1), false, false);
    EXPECT_FLOAT_EQ(edge[0].x, -8.5f);

    // Coincident points separate along theta = 18 * 0.618034.
    std::vector<LayoutPoint> same{{0, 0, 1}, {0, 0, 1}};
    relax_leaflet_points_periodic(same, {-100, 100, -100, 100}, {}, settings(1), false, false);
    const float theta = 18.0f * 0.618034f;
    EXPECT_NEAR(same[1].x - same[0].x, 2.0f * 0.75f * std::cos(theta), 1e-5f);
    EXPECT_NEAR(same[1].y - same[0].y, 2.0f * 0.75f * std::sin(theta), 1e-5f);

    // Wrap on a periodic axis over [0, 100): a point pushed beyond comes back in.
    std::vector<LayoutPoint> ring{{99.9f, 50.0f, 1.0f}, {99.9f, 50.0f, 1.0f}};
    relax_leaflet_points_periodic(ring, {0, 100, 0, 100}, {}, settings(1), true, true);
    for (const auto& p : ring) {
        EXPECT_GE(p.x, 0.0f);
        EXPECT_LT(p.x, 100.0f);
    }
}

TEST(BuildRelaxation, CrowdedPeriodicClusterExpandsReproducibly) {
    // 100 lipids of radius 3.7 started on a tight grid in a 80 x 80 periodic patch.
    const LayoutRect box{-40, 40, -40, 40};
    std::vector<float> radii(100, 3.7f);
    auto pts = rectangular_leaflet_grid(radii, 100, box, 16.0f);
    auto again = pts;
    RelaxationSettings s = settings(200);
    s.spread_factor = std::fmax((6400.0f - 100 * 7.4f * 7.4f) / (2 * 6400.0f), 0.0f);
    const auto m = relax_leaflet_points_periodic(pts, box, {}, s, true, true);
    relax_leaflet_points_periodic(again, box, {}, s, true, true);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(pts[i].x, again[i].x);
        EXPECT_EQ(pts[i].y, again[i].y);
    }
    EXPECT_GT(*m.min_pair_clearance_angstrom, *m.optimizer_trace.front().min_pair_clearance_angstrom);
    // The cluster expands past half the cutoff, so the neighbour list is rebuilt on the way.
    EXPECT_EQ(m.relaxation_steps, 200u);
    EXPECT_EQ(m.trajectory_frame_count, 201u);
    EXPECT_GE(m.neighbor_search_rebuild_count, 1u);
    EXPECT_GT(m.max_total_displacement_angstrom, 10.0f);
}

TEST(BuildLayoutGrid, CentredRowsRightToLeft) {
    const auto pts = rectangular_leaflet_grid(std::vector<float>(100, 2.0f), 100, {-50, 50, -50, 50}, 64.0f);
    ASSERT_EQ(pts.size(), 100u);
    EXPECT_FLOAT_EQ(pts[0].x, 36.0f);  // x0 = 0 + 9 * 8 / 2
    EXPECT_FLOAT_EQ(pts[0].y, -36.0f);
    EXPECT_FLOAT_EQ(pts[9].x, -36.0f);
    EXPECT_FLOAT_EQ(pts[10].y, -28.0f);
    EXPECT_FLOAT_EQ(pts[99].y, 36.0f);
    EXPECT_TRUE(rectangular_leaflet_grid({}, 0, kBox, 64.0f).empty());
}

}  // namespace

namespace {

TEST(BuildLayoutOps, ClearanceOfLargeSetsMatchesEveryPair) {
    const LayoutRect box{-40, 40, -30, 30};
    const std::optional<LayoutBasis> skew = LayoutBasis{{-40, -30}, {80, 0}, {20, 60}};
    SeededStream s(1, "test", "points", 0);
    for (const std::size_t n : {40u, 300u}) {
        std::vector<LayoutPoint> pts;
        for (std::size_t i = 0; i < n; ++i)
            pts.push_back({-40.0f + 80.0f * static_cast<float>(s.unit()), -30.0f + 60.0f * static_cast<float>(s.unit()),
                           1.0f + static_cast<float>(s.unit())});
        struct Mode {
            bool px, py;
            std::optional<LayoutBasis> basis;
        };
        for (const Mode& m : {Mode{false, false, std::nullopt}, Mode{true, false, std::nullopt},
                              Mode{true, true, std::nullopt}, Mode{true, true, skew}}) {
            float best = 1e30f;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i + 1; j < n; ++j) {
                    const auto [dx, dy] = layout_delta_from_xy({pts[j].x, pts[j].y}, {pts[i].x, pts[i].y}, box, m.px,
                                                               m.py, m.basis);
                    best = std::fmin(best, std::sqrt(dx * dx + dy * dy) - pts[i].radius - pts[j].radius);
                }
            EXPECT_FLOAT_EQ(*min_pair_clearance(pts, box, m.px, m.py, m.basis), best)
                << n << " " << m.px << m.py << m.basis.has_value();
        }
    }
    // Sparse points: the nearest pair lies beyond every cell size tried, and the whole scan answers.
    const std::vector<LayoutPoint> sparse = [] {
        std::vector<LayoutPoint> v;
        for (int i = 0; i < 40; ++i) v.push_back({static_cast<float>(i) * 1000.0f, 0.0f, 1.0f});
        return v;
    }();
    EXPECT_FLOAT_EQ(*min_pair_clearance(sparse, {-1e6f, 1e6f, -1e6f, 1e6f}, false, false, std::nullopt), 998.0f);
}

}  // namespace

}  // namespace layout_layout_test
