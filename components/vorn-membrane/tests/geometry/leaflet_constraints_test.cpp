// Leaflet point constraints: layout domain, periodic region tests, projections, the ring search
// and the leaflet geometry diagnostics.

#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/geometry/region.hpp"

namespace geometry_leaflet_constraints_test {

namespace {
using namespace vorn_membrane;

LeafletRegion region(const char* name, const char* role, RegionGeometry g) { return {name, role, std::move(g)}; }

TEST(LayoutDomain, RectangleAndSkewedCell) {
    const RegionBounds rect{0, 100, 0, 50};
    const std::optional<LayoutBasis> none;
    EXPECT_TRUE(point_inside_layout_domain({2, 10, 2}, rect, false, false, none));
    EXPECT_FALSE(point_inside_layout_domain({1.9f, 10, 2}, rect, false, false, none));
    EXPECT_TRUE(point_inside_layout_domain({50, 48, 2}, rect, false, false, none));
    EXPECT_FALSE(point_inside_layout_domain({50, 48.5f, 2}, rect, false, false, none));
    EXPECT_FALSE(point_inside_layout_domain({std::nanf(""), 10, 2}, rect, false, false, none));

    // Along a periodic axis the whole period is the domain: no margin at the cell edge, where
    // the neighbours sit across the opposite edge; an open axis keeps the radius from its edge.
    EXPECT_TRUE(point_inside_layout_domain({0.5f, 10, 2}, rect, true, false, none));
    EXPECT_FALSE(point_inside_layout_domain({50, 49, 2}, rect, true, false, none));
    EXPECT_TRUE(point_inside_layout_domain({99.5f, 49.5f, 2}, rect, true, true, none));
    EXPECT_FALSE(point_inside_layout_domain({100.5f, 10, 2}, rect, true, true, none));

    const std::optional<LayoutBasis> cell = LayoutBasis{{0, 0}, {10, 0}, {5, 10}};
    EXPECT_TRUE(point_inside_layout_domain({7.5f, 5, 6}, rect, true, true, cell));
    EXPECT_TRUE(point_inside_layout_domain({0.6f, 1, 1}, rect, true, true, cell));
    EXPECT_FALSE(point_inside_layout_domain({-1, 5, 1}, rect, true, true, cell));
    // Without both periodic flags the rectangle applies.
    EXPECT_TRUE(point_inside_layout_domain({50, 25, 6}, rect, true, false, cell));
    const std::optional<LayoutBasis> parallel = LayoutBasis{{0, 0}, {10, 0}, {20, 0}};
    EXPECT_FALSE(point_inside_layout_domain({5, 0, 0}, rect, true, true, parallel));
}

TEST(RegionProjection, HoleEscapeAndPeriodicWrap) {
    const RegionBounds rect{0, 100, 0, 100};
    const LeafletRegion hole = region("h", "hole", RegionGeometry::circle({50, 50}, 5));
    const auto q = project_to_region_legal_side_periodic({50, 50, 1}, hole, false, rect, false, false, {});
    ASSERT_TRUE(q);
    EXPECT_NEAR(q->x, 56.001f, 1e-4f);
    EXPECT_NEAR(q->y, 50.0f, 1e-5f);
    EXPECT_EQ(q->radius, 1.0f);
    // Wrap on [0, 100): the circle at the right edge pushes the point past 100.
    const LeafletRegion edge = region("e", "hole", RegionGeometry::circle({98, 50}, 2.499f));
    const auto w = project_to_region_legal_side_periodic({98.5f, 50, 1}, edge, false, rect, true, true, {});
    ASSERT_TRUE(w);
    EXPECT_NEAR(w->x, 1.5f, 1e-3f);
    const LeafletRegion left = region("l", "hole", RegionGeometry::circle({1, 50}, 0.499f));
    const auto w2 = project_to_region_legal_side_periodic({0.9f, 50, 1}, left, false, rect, true, false, {});
    ASSERT_TRUE(w2);
    EXPECT_NEAR(w2->x, 99.5f, 1e-3f);
    // A patch rectangle: a point outside is clamped to the edge and stepped inwards.
    const LeafletRegion patch = region("p", "patch", RegionGeometry::rectangle({50, 50}, 20, 10));
    const auto in = project_to_region_legal_side_periodic({70, 50, 1}, patch, true, rect, false, false, {});
    ASSERT_TRUE(in);
    EXPECT_NEAR(in->x, 60.0f - 1.001f, 1e-4f);
    // Off a face near the end of a long patch the step follows the face's normal, and among the
    // periodic images the point's own (nearest) one is projected: the point stays beside itself.
    const LeafletRegion band = region("b", "patch", RegionGeometry::rectangle({50, 50}, 100, 60));
    const auto up = project_to_region_legal_side_periodic({95, 19.5f, 1}, band, true, rect, true, true, {});
    ASSERT_TRUE(up);
    EXPECT_NEAR(up->x, 95.0f, 1e-4f);
    EXPECT_NEAR(up->y, 21.001f, 1e-4f);
    EXPECT_FALSE(project_to_region_legal_side_periodic({1, 1, 1}, region("p", "patch", RegionGeometry::polygon({})),
                                                       true, rect, false, false, {}));
}

TEST(Confinement, AnalyticProjectionAndRingSearch) {
    const RegionBounds rect{0, 100, 0, 100};
    const std::vector<LeafletRegion> regions{region("p", "patch", RegionGeometry::rectangle({50, 50}, 60, 60)),
                                             region("h", "hole", RegionGeometry::circle({50, 50}, 5))};
    std::vector<LayoutPoint> pts{{50, 50, 1}, {90, 50, 1}, {30, 30, 1}};
    confine_points_to_allowed_leaflet_regions(pts, "upper", regions, nullptr, rect, false, false, {});
    for (const LayoutPoint& p : pts) {
        EXPECT_TRUE(leaflet_allows_point(regions, {p.x, p.y}));
        EXPECT_TRUE(point_inside_layout_domain(p, rect, false, false, {}));
    }
    EXPECT_EQ(pts[2].x, 30.0f);
    EXPECT_NEAR(pts[0].x, 56.001f, 1e-4f);

    // A hole covering the whole domain leaves nothing: the ring search fails with the leaflet's name.
    const std::vector<LeafletRegion> blocked{region("h", "hole", RegionGeometry::rectangle({50, 50}, 200, 200))};
    std::vector<LayoutPoint> one{{50, 50, 4}};
    try {
        confine_points_to_allowed_leaflet_regions(one, "lower", blocked, nullptr, {0, 10, 0, 10}, false, false, {});
        FAIL() << "expected failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "leaflet lower could not keep relaxed lipid point inside requested regions");
    }

    // With a circular protein boundary, a stray point is projected onto the reduced circle.
    const ProteinBoundaryGeometry circle = BoundaryCircle{{50, 50}, 10};
    std::vector<LayoutPoint> stray{{80, 50, 1}};
    confine_points_to_protein_boundary(stray, &circle);
    EXPECT_NEAR(stray[0].x, 59.0f, 1e-5f);
}

TEST(Confinement, RingSearchTakesNearestOfFirstRing) {
    // The domain forbids the point; the analytic projection has nothing to offer (no regions),
    // so the ring search with step max(0.25 r, 0.5) = 0.5 moves it.
    const RegionBounds rect{0, 10, 0, 10};
    const ProteinBoundaryGeometry circle = BoundaryCircle{{5, 5}, 3};
    std::vector<LayoutPoint> pts{{0.5f, 5, 1}};
    confine_points_to_allowed_leaflet_regions(pts, "l", {}, &circle, rect, false, false, {});
    EXPECT_TRUE(contains_point_with_margin(circle, {pts[0].x, pts[0].y}, 1));
}

TEST(Diagnostics, CountsAboveTolerance) {
    const RegionBounds rect{0, 100, 0, 100};
    EXPECT_EQ(leaflet_geometry_diagnostics({}, nullptr, {{1, 1, 1}}, rect, false, false, {}).constraint_count, 0u);
    const std::vector<LeafletRegion> regions{region("p", "patch", RegionGeometry::rectangle({50, 50}, 20, 20)),
                                             region("", "hole", RegionGeometry::rectangle({50, 50}, 4, 4))};
    const ProteinBoundaryGeometry circle = BoundaryCircle{{50, 50}, 10};
    const std::vector<LayoutPoint> pts{{60, 55, 0}, {60.0005f, 55, 0}, {60.002f, 55, 0}, {50, 50, 0}, {59.5f, 50, 1}};
    const LeafletGeometryDiagnostics d = leaflet_geometry_diagnostics(regions, &circle, pts, rect, false, false, {});
    ASSERT_EQ(d.constraint_count, 3u);
    EXPECT_EQ(d.constraints[2].name, "hole");
    EXPECT_EQ(d.constraints[2].kind, "rectangle");
    EXPECT_EQ(d.constraints[1].violation_count, 1u);
    EXPECT_NEAR(d.constraints[1].max_violation_angstrom, 0.002f, 1e-5f);
    EXPECT_EQ(d.constraints[2].violation_count, 1u);
    EXPECT_NEAR(d.constraints[2].max_violation_angstrom, 2.0f, 1e-5f);
    // The farthest point, (60.002, 55), lies |(10.002, 5)| − 10 outside the circle.
    EXPECT_NEAR(d.constraints[0].max_violation_angstrom, std::hypot(10.002f, 5.0f) - 10.0f, 1e-4f);
    // Circle boundary of radius 10, a lipid of radius 1 at 9.5 from the centre: 0.5.
    const auto only = leaflet_geometry_diagnostics({}, &circle, {{59.5f, 50, 1}}, rect, false, false, {});
    EXPECT_NEAR(only.max_violation_angstrom, 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(d.tolerance_angstrom, 0.001f);
    // A periodic image inside the patch counts as inside.
    const std::vector<LeafletRegion> edge{region("p", "patch", RegionGeometry::circle({1, 50}, 3))};
    const auto wrapped = leaflet_geometry_diagnostics(edge, nullptr, {{99, 50, 0}}, rect, true, true, {});
    EXPECT_EQ(wrapped.violation_count, 0u);
}

}  // namespace

namespace {

TEST(RegionLookup, AnswersAsTheTestOfEveryRegion) {
    // Holes and patches of every shape, some across the periodic edges, some past them; points
    // over the whole domain and beyond, on open, periodic and skewed frames.
    std::vector<LeafletRegion> regions;
    std::uint64_t state = 12345;
    const auto draw = [&](float lo, float hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<float>(state >> 40) / static_cast<float>(1ULL << 24);
    };
    for (int i = 0; i < 40; ++i) {
        const Point c{draw(-60, 60), draw(-60, 60)};
        const char* role = i % 7 == 3 ? "patch" : "hole";
        switch (i % 4) {
            case 0: regions.push_back(region("c", role, RegionGeometry::circle(c, draw(2, 12)))); break;
            case 1: regions.push_back(region("e", role, RegionGeometry::ellipse(c, draw(2, 12), draw(2, 8), draw(0, 180)))); break;
            case 2: regions.push_back(region("r", role, RegionGeometry::rectangle(c, draw(2, 20), draw(2, 10), draw(0, 90)))); break;
            default:
                regions.push_back(region("p", role, RegionGeometry::polygon({{c.x, c.y}, {c.x + 8, c.y + 1}, {c.x + 3, c.y + 9}},
                                                                            draw(0, 90))));
        }
    }
    regions.push_back(region("wide", "hole", RegionGeometry::rectangle({0, 30}, 300, 4)));
    const RegionBounds rect{-50, 50, -40, 40};
    const std::optional<LayoutBasis> none, skew = LayoutBasis{{-75, -40}, {100, 0}, {50, 80}};
    struct Frame {
        bool px, py;
        std::optional<LayoutBasis> basis;
    } frames[] = {{false, false, none}, {true, false, none}, {true, true, none}, {true, true, skew}};
    for (const bool patches : {true, false}) {
        if (!patches)
            for (auto& r : regions) r.role = "hole";
        for (const Frame& f : frames) {
            const RegionLookup lookup(regions, rect, f.px, f.py, f.basis);
            int differ = 0, allowed = 0;
            for (int k = 0; k < 4000; ++k) {
                const Point q{draw(-120, 120), draw(-100, 100)};
                const bool want = leaflet_allows_point_periodic_basis(regions, q, rect, f.px, f.py, f.basis);
                differ += lookup.allows(q) != want;
                allowed += want;
            }
            EXPECT_EQ(differ, 0) << f.px << f.py << f.basis.has_value() << patches;
            EXPECT_GT(allowed, 20);
            EXPECT_LT(allowed, 3900);
        }
    }
}

}  // namespace

}  // namespace geometry_leaflet_constraints_test
