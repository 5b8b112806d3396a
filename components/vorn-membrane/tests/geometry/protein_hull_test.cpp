// Hulls and alpha shapes of projected protein points, and the boundary components.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/geometry/region.hpp"

namespace geometry_protein_hull_test {

namespace {
using namespace vorn_membrane;

std::vector<Point> grid_square(int n, float step, Point origin = {0, 0}) {
    std::vector<Point> out;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out.push_back({origin.x + i * step, origin.y + j * step});
    return out;
}

TEST(Hulls, ConvexHullOfSquareIgnoresInnerAndEdgePoints) {
    const Ring expected{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const std::vector<Point>& pts :
         {std::vector<Point>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}, std::vector<Point>{{0, 0}, {0, 1}, {0.5f, 0.5f}, {1, 0}, {1, 1}},
          std::vector<Point>{{0, 0}, {0, 1}, {0.5f, 0}, {1, 0}, {1, 1}}}) {
        const Ring h = convex_hull(sorted_distinct_points(pts));
        ASSERT_EQ(h.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(h[i].x, expected[i].x);
            EXPECT_EQ(h[i].y, expected[i].y);
        }
    }
    EXPECT_TRUE(convex_hull({{1, 1}}).empty());
    EXPECT_EQ(convex_hull(sorted_distinct_points({{0, 0}, {1, 1}, {2, 2}})).size(), 2u);
}

TEST(Hulls, OrderedBoundaryAndConcaveHull) {
    EXPECT_FALSE(ordered_concave_boundary({{0, 0}, {1, 1}, {1, 0}, {0, 1}}));
    EXPECT_FALSE(ordered_concave_boundary({{0, 0}, {1, 0}, {2, 0}}));
    const auto tri = ordered_concave_boundary({{0, 0}, {1, 0}, {0, 1}, {0, 0}, {1, 0}, {0, 1}});
    ASSERT_TRUE(tri);
    EXPECT_EQ(tri->size(), 3u);
    EXPECT_EQ(concave_hull(sorted_distinct_points({{0, 0}, {2, 0}, {1, 2}})).size(), 3u);
    // A C shape: every input point stays inside or on the hull.
    std::vector<Point> c;
    for (int i = 0; i < 20; ++i) {
        const float t = 0.3f + 5.68f * static_cast<float>(i) / 19.0f;
        c.push_back({10 * std::cos(t), 10 * std::sin(t)});
        c.push_back({7 * std::cos(t), 7 * std::sin(t)});
    }
    const std::vector<Point> P = sorted_distinct_points(c);
    const Ring h = concave_hull(P);
    for (const Point& p : P) EXPECT_TRUE(point_in_polygon_or_boundary(p, h));
}

TEST(Hulls, AlphaRadiusComponentsAndShape) {
    EXPECT_FLOAT_EQ(default_alpha_radius(grid_square(5, 1.0f)), 1.75f);
    EXPECT_FLOAT_EQ(default_alpha_radius({{1, 1}, {1, 1}}), 1.0f);
    const std::vector<Point> pts = grid_square(5, 1.0f);
    EXPECT_FALSE(alpha_shape_components(pts, 0.0f));
    EXPECT_FALSE(alpha_shape_components(pts, -1.0f));
    EXPECT_FALSE(alpha_shape_components(pts, std::nanf("")));
    EXPECT_FALSE(alpha_shape_components({{0, 0}, {1, 0}, {0, 1}}, 1.0f));
    std::vector<Point> two = grid_square(4, 1.0f);
    for (const Point& p : grid_square(6, 1.0f, {50, 0})) two.push_back(p);
    const auto comps = alpha_shape_components(two, 1.0f);
    ASSERT_TRUE(comps);
    ASSERT_EQ(comps->size(), 2u);
    EXPECT_FLOAT_EQ(polygon_area((*comps)[0]), 25.0f);
    EXPECT_FLOAT_EQ(polygon_area((*comps)[1]), 9.0f);
    EXPECT_TRUE(polygon_components_are_disconnected(*comps));
    const auto shape = alpha_shape(pts, 1.0f);
    ASSERT_TRUE(shape);
    EXPECT_FLOAT_EQ(polygon_area(*shape), 16.0f);
}

TEST(Hulls, AreasAndNesting) {
    EXPECT_NEAR(buffered_convex_hull_area({{0, 0}}, 0.2f), 3.1415927f * 0.04f, 1e-7f);
    EXPECT_NEAR(buffered_convex_hull_area({{0, 0}, {10, 0}}, 0.2f), 3.1415927f * 0.04f + 4.0f, 1e-5f);
    EXPECT_FLOAT_EQ(convex_hull_area({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}}), 4.0f);
    EXPECT_EQ(convex_hull_area({{0, 0}, {2, 0}}), 0.0f);

    const Ring outer{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const Ring hole{{4, 4}, {6, 4}, {6, 6}, {4, 6}};
    const Ring island{{4.5f, 4.5f}, {5.5f, 4.5f}, {5.5f, 5.5f}, {4.5f, 5.5f}};
    const auto nested = nested_polygon_from_components({hole, outer});
    ASSERT_TRUE(nested);
    EXPECT_EQ(polygon_area(nested->first), 100.0f);
    EXPECT_FALSE(nested_polygon_from_components({outer, {{20, 20}, {21, 20}, {21, 21}}}));
    Ring cw_hole(hole.rbegin(), hole.rend());
    const auto forest = nested_polygon_forest_from_components({island, cw_hole, outer});
    ASSERT_TRUE(forest);
    EXPECT_EQ(polygon_area((*forest)[0]), 100.0f);
    EXPECT_GT(shoelace_signed_area((*forest)[1]), 0.0f);
    // Touching without nesting refuses the forest.
    EXPECT_FALSE(nested_polygon_forest_from_components({outer, {{10, 0}, {20, 0}, {20, 10}, {10, 10}}}));
}

}  // namespace

}  // namespace geometry_protein_hull_test
