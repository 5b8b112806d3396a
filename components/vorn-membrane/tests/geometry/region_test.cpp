// Leaflet region geometry: shapes, single-region and union areas with their method texts,
// polygon utilities, projections, point tests and periodic images.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/geometry/region.hpp"

namespace geometry_region_test {

namespace {
using namespace vorn_membrane;

LeafletRegion reg(RegionGeometry g) { return {"r", "patch", std::move(g)}; }
LeafletRegion circle(float x, float y, float r) { return reg(RegionGeometry::circle({x, y}, r)); }
LeafletRegion rect(float x, float y, float w, float h, float rot = 0.0f) {
    return reg(RegionGeometry::rectangle({x, y}, w, h, rot));
}
LeafletRegion ellipse(float x, float y, float a, float b, float rot = 0.0f) {
    return reg(RegionGeometry::ellipse({x, y}, a, b, rot));
}
LeafletRegion poly(Ring pts, float rot = 0.0f, std::optional<Point> scale = std::nullopt) {
    return reg(RegionGeometry::polygon(std::move(pts), rot, scale));
}

RegionAreaEstimate union_of(const std::vector<LeafletRegion>& rs, RegionBounds patch = {-100, 100, -100, 100}) {
    RegionRefs refs;
    for (const auto& r : rs) refs.push_back(&r);
    return region_union_area_angstrom2(refs, patch);
}

const Ring kUnitSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
const Ring kSquare4{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
const Ring kLShape{{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}};
constexpr float kPi = 3.1415927f;

Ring turned_square() {
    const float t = 10.0f * 0.017453292f;
    Ring out;
    for (const Point& p : kSquare4) out.push_back({p.x * std::cos(t) - p.y * std::sin(t), p.x * std::sin(t) + p.y * std::cos(t)});
    return out;
}

TEST(RegionShapes, PolygonTransformScalesAndTurnsAboutBoxCentre) {
    const LeafletRegion p = poly({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 90.0f, Point{2.0f, 1.0f});
    const Ring t = transformed_polygon_points(p);
    ASSERT_EQ(t.size(), 4u);
    // (0, 0) -> d = (-2, -1) turned by 90 degrees about (1, 1) -> (2, -1).
    EXPECT_NEAR(t[0].x, 2.0f, 1e-5f);
    EXPECT_NEAR(t[0].y, -1.0f, 1e-5f);
    const RegionBounds b = *region_bounds(p);
    EXPECT_NEAR(b.min_x, 0.0f, 1e-5f);
    EXPECT_NEAR(b.max_x, 2.0f, 1e-5f);
    EXPECT_NEAR(b.min_y, -1.0f, 1e-5f);
    EXPECT_NEAR(b.max_y, 3.0f, 1e-5f);
}

TEST(RegionShapes, ConvexPolygonsOrientationAndBounds) {
    const Ring cw{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    const auto c = convex_polygon_for_region(poly(cw));
    ASSERT_TRUE(c);
    EXPECT_GT(shoelace_signed_area(*c), 0.0f);
    EXPECT_FALSE(convex_polygon_for_region(poly(kLShape)));
    const auto line = convex_polygon_for_region(poly({{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    ASSERT_TRUE(line);
    EXPECT_EQ(polygon_area(*line), 0.0f);
    EXPECT_FALSE(convex_polygon_for_region(circle(0, 0, 1)));

    const RegionBounds b = *region_bounds(rect(0, 0, 2, 2, 45));
    EXPECT_NEAR(b.max_x, std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(b.min_y, -std::sqrt(2.0f), 1e-5f);

    EXPECT_TRUE(convex_polygon_intersection(kUnitSquare, {{5, 5}, {6, 5}, {6, 6}, {5, 6}}).empty());
    EXPECT_TRUE(convex_polygon_intersection(kUnitSquare, {{0, 0}, {1, 1}}).empty());
}

TEST(RegionShapes, SingleRegionEstimates) {
    struct Case {
        LeafletRegion r;
        float area;
        const char* method;
        bool exact;
    };
    const std::vector<Case> cases{
        {circle(0, 0, 10), 313.65485f, "analytic_circle_buffered_64_segment", false},
        {ellipse(0, 0, 2, 3), 2.0f * 3.1365485f * 3.0f, "analytic_ellipse_buffered_64_segment", false},
        {rect(0, 0, 3, 4), 12.0f, "analytic_rectangle", true},
        {poly({{0, 0}, {1, 0}}), 0.0f, "analytic_polygon_shoelace", true},
        {poly(kSquare4), 16.0f, "analytic_polygon_shoelace", true},
    };
    for (const Case& c : cases) {
        const RegionAreaEstimate e = region_area_estimate(c.r);
        EXPECT_FLOAT_EQ(e.area_angstrom2, c.area) << c.method;
        EXPECT_EQ(e.method, c.method);
        EXPECT_EQ(e.exact, c.exact);
        EXPECT_FALSE(e.error_bound_angstrom2);
    }
}

TEST(RegionShapes, ExactSingleRegionArea) {
    const RegionBounds box{-10, 10, -10, 10};
    EXPECT_EQ(*exact_single_region_area(circle(0, 0, 0), box), 0.0f);
    EXPECT_NEAR(*exact_single_region_area(circle(0, 0, 3), box), kPi * 9.0f, 1e-4f);
    EXPECT_FLOAT_EQ(*exact_single_region_area(ellipse(0, 0, 2, 3, 30), box), kPi * 6.0f);
    EXPECT_FALSE(exact_single_region_area(ellipse(50, 50, 2, 3), box));
    // Half an ellipse cut by the right edge.
    EXPECT_NEAR(*exact_single_region_area(ellipse(10, 0, 2, 3), box), kPi * 3.0f, 1e-4f);
    EXPECT_NEAR(*exact_single_region_area(ellipse(10, 0, 2, 3, 90), box), kPi * 3.0f, 1e-4f);
    // A 45-degree square of side 4 centred on the corner keeps a quarter.
    EXPECT_NEAR(*exact_single_region_area(rect(10, 10, 4, 4, 45), box), 4.0f, 1e-4f);
    EXPECT_FALSE(exact_single_region_area(poly({{8, 0}, {12, 0}, {12, 2}, {10, 2}, {10, 4}, {8, 4}}), box));
    EXPECT_FLOAT_EQ(*exact_single_region_area(poly(kLShape), box), 12.0f);
}

TEST(RegionUnion, SpecifiedMethodsAndAreas) {
    struct Case {
        std::vector<LeafletRegion> rs;
        const char* method;
        float area;
        float tol;
    };
    const float circle_pair = [] {
        // Two radius-1 circles with centres 1 apart: 2π − lens, lens = 2·acos(1/2) − (1/2)·√3.
        const double lens = 2.0 * std::acos(0.5) - 0.5 * std::sqrt(3.0);
        return static_cast<float>(2.0 * M_PI - lens);
    }();
    const std::vector<Case> cases{
        {{rect(0, 0, 2, 2), rect(1, 0, 2, 2)}, "exact_axis_aligned_rectangle_union", 6.0f, 1e-5f},
        {{rect(0, 0, 2, 2), rect(1, 0, 2, 2, 180)}, "exact_axis_aligned_rectangle_union", 6.0f, 1e-5f},
        {{rect(0, 0, 2, 2), rect(1, 0, 2, 2, 90)}, "exact_convex_polygon_union", 6.0f, 1e-5f},
        {{poly({{0, 0}, {2, 0}, {2, 2}, {0, 2}}), poly({{1, 1}, {3, 1}, {3, 3}, {1, 3}})}, "exact_convex_polygon_union", 7.0f, 1e-5f},
        {{poly(kLShape), poly({{10, 10}, {11, 10}, {11, 11}})}, "exact_disjoint_simple_polygon_union", 12.5f, 1e-5f},
        {{poly(kLShape), poly({{1, 1}, {5, 1}, {5, 3}, {1, 3}})}, "exact_simple_polygon_union", 16.0f, 1e-4f},
        {{poly(kLShape), rect(3, 3, 2, 2, 45)}, "exact_rectangle_simple_polygon_union", 0.0f, -1.0f},
        {{circle(0, 0, 1), circle(1, 0, 1)}, "exact_circle_union", circle_pair, 1e-5f},
        {{circle(0, 0, 1), circle(0, 0, 1)}, "exact_circle_union", kPi, 1e-5f},
        {{circle(0, 0, 2), circle(0.5f, 0, 1)}, "exact_circle_union", 4.0f * kPi, 1e-4f},
        {{circle(0, 0, 1), circle(2, 0, 1)}, "exact_circle_union", 2.0f * kPi, 1e-4f},
        {{circle(100, 0, 1), circle(-50, 0, 1)}, "exact_circle_union", 1.5f * kPi, 1e-4f},
        {{ellipse(0, 0, 2, 1, 30), ellipse(1, 0.5f, 4, 2, 30)}, "exact_similar_oriented_ellipse_union", 0.0f, -1.0f},
        {{ellipse(0, 0, 2, 1, 30), ellipse(20, 0, 1, 3)}, "exact_disjoint_ellipse_union", kPi * 5.0f, 1e-4f},
        {{circle(0, 0, 1), rect(0, 0, 1, 1)}, "exact_circle_axis_aligned_rectangle_union", kPi, 1e-5f},
        {{circle(0, 0, 1), circle(1, 0, 1), rect(-150, 0, 1, 1)}, "exact_circles_axis_aligned_rectangle_union", circle_pair, 1e-4f},
        {{circle(0, 0, 1), rect(5, 5, 1, 1), rect(5.5f, 5, 1, 1)}, "exact_circle_axis_aligned_rectangles_union", kPi + 1.5f, 1e-4f},
        {{circle(0, 0, 1), circle(5, 0, 1), rect(5, 5, 1, 1), rect(10, 5, 1, 1)}, "exact_circles_axis_aligned_rectangles_union", 2.0f * kPi + 2.0f, 1e-4f},
        {{circle(0, 0, 1), rect(5, 5, 1, 1, 30)}, "exact_circle_rotated_rectangle_union", kPi + 1.0f, 1e-4f},
        {{circle(0, 0, 1), poly({{5, 5}, {6, 5}, {6, 6}})}, "exact_circle_convex_polygon_union", kPi + 0.5f, 1e-4f},
        {{circle(0, 0, 1), poly({{5, 5}, {6, 5}, {6, 6}}), rect(8, 8, 1, 1, 30)}, "exact_circle_convex_polygons_union", kPi + 1.5f, 1e-4f},
    };
    for (const Case& c : cases) {
        const RegionAreaEstimate e = union_of(c.rs);
        EXPECT_EQ(e.method, c.method);
        EXPECT_TRUE(e.exact) << c.method;
        ASSERT_TRUE(e.error_bound_angstrom2) << c.method;
        EXPECT_EQ(*e.error_bound_angstrom2, 0.0f);
        if (c.tol >= 0.0f) {
            EXPECT_NEAR(e.area_angstrom2, c.area, c.tol) << c.method;
        }
    }
}

TEST(RegionUnion, EmptyCasesAndClipping) {
    const RegionAreaEstimate out = union_of({circle(500, 500, 1), circle(510, 500, 1)});
    EXPECT_EQ(out.method, "empty_clipped_region_union");
    EXPECT_EQ(out.area_angstrom2, 0.0f);
    EXPECT_TRUE(out.exact);
    EXPECT_FALSE(out.error_bound_angstrom2);
    const RegionAreaEstimate none = union_of({poly({}), poly({})});
    EXPECT_EQ(none.method, "empty_region_union_bounds");
    // A rectangle outside the patch is dropped by the sweep.
    const RegionAreaEstimate r = union_of({rect(0, 0, 2, 2), rect(150, 0, 2, 2)});
    EXPECT_EQ(r.method, "exact_axis_aligned_rectangle_union");
    EXPECT_FLOAT_EQ(r.area_angstrom2, 4.0f);
    // A circle whose centre lies on the patch's right edge counts half.
    const RegionAreaEstimate half = union_of({circle(100, 0, 5), circle(100, 50, 5)});
    EXPECT_NEAR(half.area_angstrom2, 25.0f * kPi, 1e-3f);
}

TEST(RegionUnion, BooleanUnionAndGridFallbacks) {
    // A circle, a rotated ellipse and an L-shape all overlapping one another: no exact route
    // applies; the polygon union answers.
    const RegionAreaEstimate geo = union_of({circle(0, 0, 10), ellipse(5, 0, 8, 3, 20), poly(kLShape)});
    EXPECT_EQ(geo.method, "geo_polygonized_boolean_region_union");
    EXPECT_FALSE(geo.exact);
    ASSERT_TRUE(geo.error_bound_angstrom2);
    EXPECT_LE(*geo.error_bound_angstrom2, 0.02f * geo.area_angstrom2);
    // The 256-gon inscribed in the circle of radius 10.
    RegionRefs one;
    const LeafletRegion c10 = circle(0, 0, 10);
    one.push_back(&c10);
    EXPECT_NEAR(*geo_polygonized_region_union_area(one, {-100, 100, -100, 100}), 314.128f, 1e-3f);
    // A circle of radius 0 makes the polygon union decline; the grid answers.
    const RegionAreaEstimate grid = union_of({circle(0, 0, 0), circle(1, 1, 3), ellipse(3, 0, 5, 2, 20), poly(kLShape)});
    EXPECT_EQ(grid.method, "adaptive_region_union_grid_fine_0.50A");
    EXPECT_FALSE(grid.exact);
    RegionRefs gr;
    std::vector<LeafletRegion> keep{circle(0, 0, 0), ellipse(3, 0, 5, 2, 20), poly(kLShape)};
    for (const auto& r : keep) gr.push_back(&r);
    const float fine = grid_region_union_area(gr, {-2.0f, 8.0f, -2.0f, 4.0f}, 0.5f);
    EXPECT_GT(fine, 0.0f);
    EXPECT_GE(*grid.error_bound_angstrom2, 0.25f);
}

TEST(RegionUnion, GridSamplesAndErrorBound) {
    const LeafletRegion sq = poly({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    // Samples sit at (0.25, 0.25) ... (0.75, 0.75); a square just covering (0.2..0.3)^2 sees one.
    const LeafletRegion tiny = poly({{0.2f, 0.2f}, {0.3f, 0.2f}, {0.3f, 0.3f}, {0.2f, 0.3f}});
    RegionRefs refs{&tiny};
    EXPECT_FLOAT_EQ(grid_region_union_area(refs, {0, 1, 0, 1}, 0.5f), 0.25f);
    refs = {&sq};
    EXPECT_FLOAT_EQ(grid_region_union_area(refs, {0, 1, 0, 1}, 0.5f), 1.0f);
    const LeafletRegion c = circle(0, 0, 10);
    refs = {&c};
    EXPECT_NEAR(conservative_grid_region_union_error_bound(refs, {-10, 10, -10, 10}, 0.5f), 101.78277f, 1e-3f);
}

TEST(CircleKernels, IntersectionsWithPolygonsAndRectangles) {
    const Circle c{0, 0, 1};
    const Ring tri{{0, 0}, {0.5f, 0}, {0, 0.5f}};
    EXPECT_NEAR(circle_polygon_intersection_area(c, tri), 0.125f, 1e-6f);
    Ring big{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}};
    EXPECT_NEAR(circle_polygon_intersection_area(c, big), kPi, 1e-5f);
    Ring rev(big.rbegin(), big.rend());
    EXPECT_NEAR(circle_polygon_intersection_area(c, rev), kPi, 1e-5f);
    EXPECT_EQ(circle_polygon_intersection_area(c, {{0, 0}, {1, 1}}), 0.0f);
    // Half disc cut by a polygon edge through the centre.
    EXPECT_NEAR(circle_polygon_intersection_area(c, {{-5, 0}, {5, 0}, {5, 5}, {-5, 5}}), kPi / 2.0f, 1e-5f);
    EXPECT_NEAR(circle_rectangle_intersection_area({0, 0, 10}, {-1, 1, -1, 1}), 4.0f, 1e-5f);
    EXPECT_NEAR(circle_rectangle_intersection_area(c, {-5, 5, -5, 5}), kPi, 1e-5f);
    EXPECT_EQ(circle_rectangle_intersection_area(c, {1, 2, -1, 1}), 0.0f);
    EXPECT_NEAR(circle_rectangle_intersection_area(c, {0, 5, 0, 5}), kPi / 4.0f, 1e-5f);
}

TEST(EllipseKernels, RectangleIntersection) {
    const RegionBounds box{-10, 10, -10, 10};
    EXPECT_NEAR(ellipse_rectangle_intersection_area({0, 0}, 3, 2, box, 0), 6.0f * kPi, 1e-4f);
    EXPECT_NEAR(ellipse_rectangle_intersection_area({0, 0}, 3, 2, box, 180), 6.0f * kPi, 1e-4f);
    EXPECT_NEAR(ellipse_rectangle_intersection_area({0, 0}, 3, 2, box, 179.9999f), 6.0f * kPi, 1e-4f);
    EXPECT_NEAR(ellipse_rectangle_intersection_area({0, 0}, 3, 2, box, -30), 6.0f * kPi, 1e-4f);
    EXPECT_EQ(ellipse_rectangle_intersection_area({13, 0}, 3, 2, box, 0), 0.0f);
    EXPECT_NEAR(ellipse_rectangle_intersection_area({0, 8}, 3, 2, box, 0), 6.0f * kPi, 1e-4f);
    // A quarter of a turned ellipse in each quadrant by symmetry.
    EXPECT_NEAR(ellipse_rectangle_intersection_area({0, 0}, 3, 2, {0, 10, 0, 10}, 90), 1.5f * kPi, 1e-4f);
    EXPECT_EQ(ellipse_rectangle_intersection_area({0, 0}, 0, 2, box, 0), 0.0f);
}

TEST(PolygonUtils, ContainmentAndDistances) {
    EXPECT_TRUE(point_in_polygon_or_boundary({0, 0}, kUnitSquare));
    EXPECT_TRUE(point_in_polygon_or_boundary({0.5f, 0.5f}, kUnitSquare));
    EXPECT_FALSE(point_in_polygon_or_boundary({1.01f, 0.5f}, kUnitSquare));
    EXPECT_TRUE(point_in_polygon_or_boundary({0.5f, 0.0009f}, {{0, 0}, {1, 0}}));
    EXPECT_FALSE(point_in_polygon_or_boundary({0.5f, 0.002f}, {{0, 0}, {1, 0}}));

    EXPECT_TRUE(polygon_boundary_contains_point(kSquare4, {0.5f, 2}, 0, 5));
    EXPECT_FALSE(polygon_boundary_contains_point(kSquare4, {0.5f, 2}, 1, 0));
    EXPECT_TRUE(polygon_boundary_contains_point(kSquare4, {2, 2}, 1, 0));

    const Ring outer{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const Ring hole{{4, 4}, {6, 4}, {6, 6}, {4, 6}};
    const std::vector<Ring> forest{outer, hole};
    EXPECT_FALSE(nested_polygon_forest_contains_point(forest, {5, 5}, 0, 0));
    EXPECT_FALSE(nested_polygon_forest_contains_point(forest, {4, 5}, 0, 0));
    EXPECT_TRUE(nested_polygon_forest_contains_point(forest, {0, 5}, 0, 0));
    EXPECT_FALSE(nested_polygon_forest_contains_point(forest, {0, 5}, 0, 0.5f));
    EXPECT_TRUE(nested_polygon_forest_contains_point(forest, {2, 2}, 0, 1.5f));
    EXPECT_FALSE(nested_polygon_forest_contains_point(forest, {3.5f, 5}, 0, 1.0f));

    EXPECT_EQ(segment_segment_distance({0, 0}, {1, 1}, {0, 1}, {1, 0}), 0.0f);
    EXPECT_FLOAT_EQ(segment_segment_distance({0, 0}, {1, 0}, {0, 1}, {1, 1}), 1.0f);
    EXPECT_EQ(segment_segment_distance({0, 0}, {1, 0}, {1, 0}, {2, 0}), 0.0f);
    EXPECT_FLOAT_EQ(polygon_distance(kUnitSquare, {{3, 0}, {4, 0}, {4, 1}, {3, 1}}), 2.0f);
    EXPECT_EQ(polygon_distance(kSquare4, kUnitSquare), 0.0f);
    EXPECT_TRUE(std::isinf(polygon_distance(kSquare4, {{1, 1}})));

    EXPECT_FALSE(polygon_non_adjacent_edge_clearance({{0, 0}, {1, 0}, {0, 1}}));
    EXPECT_FLOAT_EQ(*polygon_non_adjacent_edge_clearance({{0, 0}, {10, 0}, {10, 1}, {0, 1}}), 1.0f);
    EXPECT_FALSE(polygon_non_adjacent_edge_clearance({{0, 0}, {10, 0}, {10, 0}, {10, 1}, {0, 1}}));

    EXPECT_TRUE(axis_aligned_rectangle_polygon_bounds({{0, 0}, {0, 2}, {3, 2}, {3, 0}}));
    EXPECT_TRUE(axis_aligned_rectangle_polygon_bounds({{0, 0}, {3, 2}, {0, 2}, {3, 0}}));
    EXPECT_FALSE(axis_aligned_rectangle_polygon_bounds(turned_square()));
}

TEST(PolygonUtils, Insets) {
    const auto in1 = convex_polygon_inset_polygon(kSquare4, 1);
    ASSERT_TRUE(in1);
    EXPECT_NEAR(polygon_area(*in1), 4.0f, 1e-5f);
    const auto in2 = convex_polygon_inset_polygon(kSquare4, 2);
    ASSERT_TRUE(in2);
    EXPECT_TRUE(in2->empty());
    EXPECT_FALSE(convex_polygon_inset_polygon(kLShape, 1));

    EXPECT_NEAR(*exact_simple_polygon_inset_area_before_topology_event(kSquare4, 1), 4.0f, 1e-4f);
    EXPECT_FALSE(exact_simple_polygon_inset_area_before_topology_event(kSquare4, 2));
    EXPECT_FALSE(exact_simple_polygon_inset_area_before_topology_event({{0, 0}, {4, 4}, {4, 0}, {0, 4}}, 0.1f));

    const Ring r42{{0, 0}, {4, 0}, {4, 2}, {0, 2}};
    EXPECT_FLOAT_EQ(*exact_axis_aligned_rectangle_polygon_inset_area(r42, 0.5f), 3.0f);
    EXPECT_FLOAT_EQ(*exact_axis_aligned_rectangle_polygon_inset_area(r42, 1.0f), 0.0f);
    EXPECT_FALSE(exact_axis_aligned_rectangle_polygon_inset_area(turned_square(), 0.5f));
}

TEST(Projection, NearestAndMargin) {
    const Point mid = nearest_point_on_polygon_boundary({0.5f, 0.5f}, kUnitSquare);
    EXPECT_FLOAT_EQ(mid.x, 0.5f);
    EXPECT_FLOAT_EQ(mid.y, 0.0f);
    const Point corner = nearest_point_on_polygon_boundary({1.5f, 1.5f}, kUnitSquare);
    EXPECT_FLOAT_EQ(corner.x, 1.0f);
    EXPECT_FLOAT_EQ(corner.y, 1.0f);
    const Point p = project_point_to_polygon({2, 0.5f}, kUnitSquare);
    EXPECT_NEAR(p.x, 0.9995f, 1e-6f);
    EXPECT_NEAR(p.y, 0.5f, 1e-6f);
    const Point c = project_point_to_polygon_with_margin({0.5f, 0.5f}, kUnitSquare, 0.2f);
    EXPECT_FLOAT_EQ(c.x, 0.5f);
    const Point e = project_point_to_polygon_with_margin({0.5f, 0.05f}, kUnitSquare, 0.2f);
    EXPECT_NEAR(e.y, 0.2f, 1e-5f);
    const Point big = project_point_to_polygon_with_margin({0.5f, 0.05f}, kUnitSquare, 0.7f);
    EXPECT_FLOAT_EQ(big.x, 0.5f);
    EXPECT_FLOAT_EQ(big.y, 0.5f);
    const Ring left = convex_polygon_clip_half_plane(kUnitSquare, {0.5f, 1}, {0.5f, 0});
    EXPECT_NEAR(polygon_area(left), 0.5f, 1e-6f);
    for (const Point& q : left) EXPECT_GE(q.x, 0.5f - 1e-6f);
}

TEST(PointTests, ContainsDistancesAndImages) {
    EXPECT_TRUE(region_contains_point(circle(0, 0, 1), {1, 0}));
    EXPECT_TRUE(region_contains_point(rect(0, 0, 4, 2, 90), {0.9f, 1.9f}));
    EXPECT_FALSE(region_contains_point(rect(0, 0, 4, 2, 90), {1.9f, 0.9f}));
    EXPECT_FLOAT_EQ(region_boundary_distance(circle(0, 0, 3), {0, 0}), 3.0f);
    EXPECT_FLOAT_EQ(region_boundary_distance(rect(0, 0, 4, 2), {0, 0}), 1.0f);
    // Outside: the distance to the rectangle itself (face or corner), not to a face's line.
    EXPECT_FLOAT_EQ(region_boundary_distance(rect(0, 0, 4, 2), {1.9f, 3}), 2.0f);
    EXPECT_FLOAT_EQ(region_boundary_distance(rect(0, 0, 4, 2), {5, 5}), 5.0f);
    const Ring big{{-10, -10}, {10, -10}, {10, 10}, {-10, 10}};
    EXPECT_EQ(polygon_boundary_margin_violation_distance(big, {0, 0}, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(polygon_boundary_margin_violation_distance(big, {9, 0}, 1, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(polygon_boundary_margin_violation_distance(big, {12, 0}, 1, 0.5f), 2.0f);

    const RegionBounds box{0, 10, 0, 10};
    const auto imgs = periodic_region_point_images_basis(circle(1, 1, 2), {9, 9}, box, true, true, {});
    // x shifts -2..1 and y shifts -2..1.
    EXPECT_EQ(imgs.size(), 16u);
    bool found = false;
    for (const Point& q : imgs) found = found || (q.x == -1.0f && q.y == -1.0f);
    EXPECT_TRUE(found);
    EXPECT_EQ(periodic_region_point_images_basis(circle(1, 1, 2), {9, 9}, box, false, false, {}).size(), 1u);
    EXPECT_EQ(periodic_region_point_images_basis(poly({}), {9, 9}, box, true, true, {}).size(), 289u);
    std::optional<LayoutBasis> skew = LayoutBasis{{0, 0}, {10, 0}, {5, 10}};
    const auto sk = periodic_region_point_images_basis(circle(1, 1, 2), {9, 9}, box, true, true, skew);
    EXPECT_FALSE(sk.empty());
    EXPECT_LE(sk.size(), 25u);
    // A region centred far outside the cell (1e30 periods away) keeps its own place instead of
    // an image shift count that no integer holds.
    EXPECT_EQ(periodic_region_point_images_basis(circle(1e31f, 1e31f, 2), {9, 9}, box, true, true, {}).size(), 1u);
    EXPECT_EQ(periodic_region_point_images_basis(circle(1e31f, 1, 2), {9, 9}, box, true, true, {}).size(), 4u);
}

TEST(BooleanBackend, NestedInsetAreas) {
    const Ring sq{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_NEAR(*geo_nested_polygon_inset_area(sq, {}, 1.0f), 64.0f, 1e-3f);
    EXPECT_NEAR(*geo_nested_polygon_inset_area(sq, {}, 0.0f), 100.0f, 1e-3f);
    const Ring hole{{4, 4}, {6, 4}, {6, 6}, {4, 6}};
    // Hole grown by 1 with rounded corners: 4 + 8 + a polygonal circle slightly below π.
    const float with_hole = *geo_nested_polygon_inset_area(sq, {hole}, 1.0f);
    EXPECT_NEAR(with_hole, 64.0f - 15.14f, 0.02f);
    EXPECT_FALSE(geo_nested_polygon_inset_area(sq, {{{4, 4}, {6, 6}}}, 1.0f));
    // Simplification drops collinear points and keeps the others.
    const auto s = simplify_ring_visvalingam({{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, 1e-7);
    EXPECT_EQ(s.size(), 4u);
}

}  // namespace

}  // namespace geometry_region_test
