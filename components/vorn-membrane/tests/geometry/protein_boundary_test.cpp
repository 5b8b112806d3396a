// Protein boundary: area estimates of every variant, point queries and hull ordering keys.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/geometry/region.hpp"

namespace geometry_protein_boundary_test {

namespace {
using namespace vorn_membrane;

// Checks the area estimates, point queries and ring ordering of protein boundaries, from a single
// circle to nested forests of rings. box and turned build the input rings, and the tests wrap them
// in the boundary variants together with an inset distance b. An area comes with an exact flag, so
// the tests check both the number and whether it may be relied on as a closed-form result. The
// query tests project a point and then ask the same boundary whether the result is allowed, which
// ties the two operations together.
Ring box(float x0, float x1, float y0, float y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Rotates counterclockwise about c, with deg converted to radians. Vertex order is kept, so the
// ring's orientation does not change.
Ring turned(const Ring& r, float deg, Point c) {
    const float t = deg * 0.017453292f;
    Ring out;
    for (const Point& p : r) {
        const float dx = p.x - c.x;
        const float dy = p.y - c.y;
        out.push_back({c.x + dx * std::cos(t) - dy * std::sin(t), c.y + dx * std::sin(t) + dy * std::cos(t)});
    }
    return out;
}

TEST(ProteinBoundaryArea, SpecifiedNumbers) {
    struct Case {
        const char* name;
        ProteinBoundaryGeometry g;
        bool exact;
        float area;
        float tol;
    };
    const Ring sq10 = box(0, 10, 0, 10);
    // The inset b shrinks outer rings and grows holes. A square of side 10 with b = 1 leaves 8 x 8
    // = 64. The overlapping pair spans x 1..9 and 6..14 after the inset, so the union is 13 x 8 =
    // 104. A 2 x 2 hole grows with rounded corners to 4 + 8 + π = 15.14, so the nested case gives
    // 18² - 15.14 = 308.86. A forest alternates by depth: 100 - 16 + 1 = 85.
    const std::vector<Case> cases{
        {"circle", BoundaryCircle{{0, 0}, 10}, true, 314.15927f, 0.0f},
        {"square b1", BoundaryPolygon{sq10, 1}, true, 64.0f, 0.0f},
        {"square b0", BoundaryPolygon{sq10, 0}, true, 100.0f, 0.0f},
        {"two squares", BoundaryComponents{{sq10, box(20, 30, 0, 10)}, 1}, true, 128.0f, 1e-4f},
        {"overlapping squares", BoundaryComponents{{sq10, box(5, 15, 0, 10)}, 1}, true, 104.0f, 1e-4f},
        {"components b0", BoundaryComponents{{sq10, box(5, 15, 0, 10)}, 0}, true, 150.0f, 1e-3f},
        {"nested rect", BoundaryNestedPolygon{box(0, 20, 0, 20), {box(9, 11, 9, 11)}, 1}, true, 308.8584f, 1e-4f},
        {"forest b0", BoundaryNestedPolygonForest{{sq10, box(3, 7, 3, 7), box(4.5f, 5.5f, 4.5f, 5.5f)}, 0}, true, 85.0f, 0.0f},
        {"forest rect", BoundaryNestedPolygonForest{{sq10, box(4, 6, 4, 6)}, 1}, true, 48.858406f, 1e-5f},
        {"forest island too close", BoundaryNestedPolygonForest{{sq10, box(3, 7, 3, 7), box(4.5f, 5.5f, 4.5f, 5.5f)}, 1}, false, 48.0f, 1e-4f},
    };
    for (const Case& c : cases) {
        const BoundaryArea a = area_estimate(c.g);
        EXPECT_EQ(a.exact, c.exact) << c.name;
        // A tolerance of 0 demands the very same float, so the order of the arithmetic behind
        // those rows matters.
        EXPECT_NEAR(a.area, c.area, c.tol) << c.name;
    }
}

TEST(ProteinBoundaryArea, FallbacksAreFlaggedApproximate) {
    // A rectangular hole 0.5 from the outer edge with b = 1: the boolean difference answers.
    const BoundaryArea near_edge = area_estimate(BoundaryNestedPolygon{box(0, 20, 0, 20), {box(1.5f, 4, 5, 8)}, 1});
    // The hole grown by 1 reaches x = 0.5, past the inset outer edge at x = 1, so subtracting its
    // whole grown area would remove too much.
    EXPECT_FALSE(near_edge.exact);
    EXPECT_GT(near_edge.area, 0.0f);
    // 324 is the inset outer square, 18 x 18, before the hole takes anything away.
    EXPECT_LT(near_edge.area, 324.0f);
    // Two holes 1.0 apart with b = 1.
    const BoundaryArea holes = area_estimate(BoundaryNestedPolygon{box(0, 20, 0, 20), {box(5, 8, 5, 8), box(9, 12, 5, 8)}, 1});
    // Each hole grows by 1 across a gap of 1, so the grown shapes overlap and separate
    // subtractions would count the shared part twice.
    EXPECT_FALSE(holes.exact);
    // The same rings as a flat list: a forest has to find out for itself which ring lies inside
    // which.
    const BoundaryArea fholes = area_estimate(BoundaryNestedPolygonForest{{box(0, 20, 0, 20), box(5, 8, 5, 8), box(9, 12, 5, 8)}, 1});
    EXPECT_FALSE(fholes.exact);
}

TEST(ProteinBoundaryArea, SingleRingRules) {
    // The turned square has an inradius of 1, so an inset of 2 leaves nothing. That zero is a
    // known result and stays flagged exact.
    const BoundaryArea swallowed = polygon_boundary_area_estimate(turned(box(-1, 1, -1, 1), 45, {0, 0}), 2);
    EXPECT_TRUE(swallowed.exact);
    EXPECT_EQ(swallowed.area, 0.0f);
    Ring hex;
    for (int k = 0; k < 6; ++k) hex.push_back({5.0f * std::cos(k * 1.0471976f), 5.0f * std::sin(k * 1.0471976f)});
    const BoundaryArea h = polygon_boundary_area_estimate(hex, 0.5f);
    EXPECT_TRUE(h.exact);
    // Mitred inset of a regular hexagon: apothem shrinks by 0.5.
    const float ap = 5.0f * std::sqrt(3.0f) / 2.0f - 0.5f;
    // A regular hexagon has area 2√3 times its apothem squared; here the apothem is 4.330 - 0.5 =
    // 3.830, giving about 50.82.
    EXPECT_NEAR(h.area, 2.0f * std::sqrt(3.0f) * ap * ap, 1e-3f);
    const Ring L{{0, 0}, {8, 0}, {8, 4}, {4, 4}, {4, 8}, {0, 8}};
    const BoundaryArea l = polygon_boundary_area_estimate(L, 0.5f);
    EXPECT_TRUE(l.exact);
    // The expected value comes from the inset function itself, so this checks which route the
    // estimate takes for a concave ring, not the number independently.
    EXPECT_FLOAT_EQ(l.area, *exact_simple_polygon_inset_area_before_topology_event(L, 0.5f));
    // The first and third edges cross near (2.29, 1.71), so the ring is not simple and the answer
    // is flagged approximate.
    const BoundaryArea bow = polygon_boundary_area_estimate({{0, 0}, {4, 3}, {4, 0}, {0, 4}}, 1);
    EXPECT_FALSE(bow.exact);
    const BoundaryArea two = polygon_boundary_area_estimate({{0, 0}, {1, 0}}, 1);
    EXPECT_FALSE(two.exact);
    EXPECT_EQ(two.area, 0.0f);
    // The same two-point ring counts as exact once there is no inset to apply.
    EXPECT_TRUE(polygon_boundary_area_estimate({{0, 0}, {1, 0}}, 0).exact);
}

TEST(ProteinBoundaryQueries, CircleAndPolygons) {
    const ProteinBoundaryGeometry c = BoundaryCircle{{0, 0}, 10};
    const Point p = project_point(c, {20, 0}, 2);
    EXPECT_FLOAT_EQ(p.x, 8.0f);
    EXPECT_FLOAT_EQ(p.y, 0.0f);
    EXPECT_TRUE(contains_point_with_margin(c, {8, 0}, 2));
    EXPECT_FALSE(contains_point_with_margin(c, {8.1f, 0}, 2));
    // The point sits on the centre, so there is no direction to project along, and the margin
    // exceeds the radius. The result must stay at the centre; a NaN from a zero-length division
    // would fail the equality.
    const Point centre = project_point(BoundaryCircle{{1, 1}, 0}, {1, 1}, 3);
    EXPECT_EQ(centre.x, 1.0f);

    // For a plain polygon the margin argument does not reject a point 0.1 from the edge, unlike
    // the circle above and the hole below.
    EXPECT_TRUE(contains_point_with_margin(BoundaryPolygon{box(0, 10, 0, 10), 0}, {5, 0.1f}, 3));
    const ProteinBoundaryGeometry nested = BoundaryNestedPolygon{box(0, 20, 0, 20), {box(8, 12, 8, 12)}, 0};
    // (7, 10) is 1 from the hole's edge at x = 8, less than the margin of 2; (5, 10) is 3 away and
    // passes.
    EXPECT_FALSE(contains_point_with_margin(nested, {7, 10}, 2));
    EXPECT_TRUE(contains_point_with_margin(nested, {5, 10}, 2));

    // Outer projection lands inside the hole: escape outwards from the hole's vertex mean.
    const Point q = project_point(nested, {10, 9}, 1);
    EXPECT_NEAR(q.x, 10.0f, 1e-5f);
    // The vertex mean is (10, 10), so the escape runs towards -y, crosses the edge at y = 8 and
    // goes the margin plus 0.01 further. The extra step keeps rounding from leaving the point just
    // short of the margin.
    EXPECT_NEAR(q.y, 8.0f - 1.01f, 1e-5f);
    EXPECT_TRUE(contains_point_with_margin(nested, q, 1));

    const RegionBounds nb = bounds(nested);
    EXPECT_EQ(nb.max_x, 20.0f);
    const RegionBounds cb = bounds(BoundaryCircle{{3, 4}, 0});
    EXPECT_EQ(cb.min_x, 3.0f);
    EXPECT_EQ(cb.max_y, 4.0f);
    // An empty forest reports a box at zero rather than infinite limits.
    const RegionBounds fb = bounds(BoundaryNestedPolygonForest{{}, 0});
    EXPECT_EQ(fb.min_x, 0.0f);
}

TEST(ProteinBoundaryQueries, ForestMovesToNearerOfIslandAndHoleEscape) {
    const ProteinBoundaryGeometry f =
        BoundaryNestedPolygonForest{{box(0, 30, 0, 30), box(5, 25, 5, 25), box(12, 18, 12, 18)}, 0};
    EXPECT_FALSE(contains_point_with_margin(f, {11, 15}, 0.5f));
    const Point to_island = project_point(f, {11, 15}, 0.5f);
    EXPECT_TRUE(contains_point_with_margin(f, to_island, 0.5f));
    // The island's edge at x = 12 plus the margin is 12.5, a move of 1.5; leaving through the
    // hole's edge at x = 5 would take at least 6.5.
    EXPECT_NEAR(to_island.x, 12.5f, 1e-3f);
    const Point to_outer = project_point(f, {6, 15}, 0.5f);
    EXPECT_TRUE(contains_point_with_margin(f, to_outer, 0.5f));
    EXPECT_LT(to_outer.x, 5.0f);
}

TEST(HullKeys, TurningAngleAndRingOrders) {
    const std::vector<Point> pts{{0, 0}, {0, 1}, {0, -1}, {1, 0}, {2, 0}};
    // The key is the clockwise turn from the previous heading, wrapped into one full circle:
    // straight up is 2π - π/2, straight down is π/2.
    EXPECT_NEAR(turning_angle_key({0, 0}, 0, pts[1]), 6.2831855f - 1.5707964f, 1e-6f);
    EXPECT_NEAR(turning_angle_key({0, 0}, 0, pts[2]), 1.5707964f, 1e-6f);
    const auto order = turning_angle_order({0, 0}, 0, pts, {1, 4, 2, 3});
    // Points 3 and 4 both have key 0. Point 3 comes first although 4 precedes it in the input, so
    // ties do not follow input order.
    EXPECT_EQ(order, (std::vector<std::size_t>{3, 4, 2, 1}));

    const Ring a = box(0, 2, 0, 2);
    // b encloses the same area as a, 4, but carries an extra vertex on its top edge. Area alone
    // therefore cannot put b first in the component order below.
    const Ring b = {{5, 5}, {7, 5}, {7, 7}, {6, 7}, {5, 7}};
    const Ring line = {{0, 0}, {1, 1}};
    const auto forest = forest_ring_order({line, a, b});
    EXPECT_EQ(forest[0].size(), 4u);
    EXPECT_EQ(forest[2].size(), 2u);
    const auto comps = component_ring_order({a, b});
    EXPECT_EQ(comps[0].size(), 5u);
}

}  // namespace

}  // namespace geometry_protein_boundary_test
