// Union area of a leaflet's regions inside the membrane patch: empty cases, the unrotated
// rectangle sweep, the fixed list of exact routes, then the boolean-polygon union and the grid.

#include <cmath>
#include <cstdint>
#include <limits>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Measures how much of the patch a set of regions covers, counting overlaps once, and reports the
// area with a method name, an error bound and a flag. The entry point joins the regions' bounding
// boxes, clips the result to the patch and answers at once when nothing is left. Otherwise it
// tries a sweep for sets of unrotated rectangles, the table of exact routes in order, a polygon
// union, and finally point sampling on a grid. The first step that yields a value ends the search.
// The last two are approximate, and their error bounds draw on the perimeters of the regions and
// of the clipped box.
std::uint64_t region_area_saturating_count(float v) {
    // The negated test also catches NaN, which fails every ordered comparison, so NaN, zero and
    // negative input give a count of 0.
    if (!(v > 0.0f)) return 0;
    // As a float this literal rounds to 2^64, one past the largest count. Casting a float that
    // large to a 64-bit integer is undefined in C++, so such values, infinity included, are pinned
    // to the maximum first.
    if (v >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Gives the full outline length, not cut to the patch, as input to the grid error bound. Negative
// radii and sizes are raised to zero so that they cannot lower the sum.
float region_perimeter(const LeafletRegion& r) {
    const RegionGeometry& g = r.geometry;
    switch (g.shape) {
        case RegionShape::Circle:
            return fmax_num(g.radius[0], 0.0f) * (2.0f * quor_core::kPi<float>);
        case RegionShape::Ellipse: {
            const float a = fmax_num(g.radius[0], 0.0f);
            const float b = fmax_num(g.radius[1], 0.0f);
            // With both radii at zero the next line would divide 0 by 0, so a flat ellipse leaves
            // here with length 0.
            if (a <= 0.0f || b <= 0.0f) return 0.0f;
            const float l = (a - b) / (a + b);
            // This is Ramanujan's approximation, as an ellipse has no elementary perimeter
            // formula. Radii 3 and 1 give l = 0.5 and a length of about 13.36; equal radii give l
            // = 0 and the circle's 2 pi r. Since l is squared, it does not matter which radius is
            // larger.
            return quor_core::kPi<float> * (a + b) * (1.0f + 3.0f * l * l / (10.0f + std::sqrt(4.0f - 3.0f * l * l)));
        }
        case RegionShape::Rectangle:
            return (fmax_num(g.size[0], 0.0f) + fmax_num(g.size[1], 0.0f)) * 2.0f;
        case RegionShape::Polygon:
            return polygon_perimeter(transformed_polygon_points(r));
    }
    return 0.0f;
}
}  // namespace

// Each entry pairs the method name reported to the caller with a routine that returns an area, or
// nullopt to pass the set on to the next entry. The table is built on the first call and shared
// afterwards, so the returned reference stays valid between calls.
const std::vector<ExactRoute>& exact_region_union_routes() {
    // The order decides which routine measures a mix that several could handle.
    static const std::vector<ExactRoute> routes = {
        {"exact_convex_polygon_union", exact_convex_polygon_region_union_area},
        {"exact_disjoint_simple_polygon_union", exact_disjoint_simple_polygon_region_union_area},
        {"exact_simple_polygon_union", exact_simple_polygon_region_union_area},
        {"exact_rectangle_simple_polygon_union", exact_rectangle_simple_polygon_region_union_area},
        {"exact_circle_union", exact_circle_region_union_area},
        {"exact_similar_oriented_ellipse_union", exact_similar_oriented_ellipse_region_union_area},
        {"exact_disjoint_ellipse_union", exact_disjoint_ellipse_region_union_area},
        {"exact_axis_aligned_ellipse_pair_union", exact_axis_aligned_ellipse_pair_region_union_area},
        {"exact_rotated_ellipse_pair_union", exact_rotated_ellipse_pair_region_union_area},
        {"exact_circle_axis_aligned_rectangle_union", exact_circle_axis_aligned_rectangle_region_union_area},
        {"exact_circles_axis_aligned_rectangle_union", exact_circles_axis_aligned_rectangle_region_union_area},
        {"exact_circle_axis_aligned_rectangles_union", exact_circle_axis_aligned_rectangles_region_union_area},
        {"exact_circles_axis_aligned_rectangles_union", exact_circles_axis_aligned_rectangles_region_union_area},
        {"exact_circle_rotated_rectangle_union", exact_circle_rotated_rectangle_region_union_area},
        {"exact_circle_convex_polygon_union", exact_circle_convex_polygon_region_union_area},
        {"exact_circle_convex_polygons_union", exact_circle_convex_polygons_region_union_area},
        {"exact_disjoint_circles_convex_polygons_union", exact_disjoint_circles_convex_polygons_region_union_area},
        {"exact_circle_simple_polygons_union", exact_circle_simple_polygons_region_union_area},
        {"exact_circle_simple_polygon_union", exact_circle_simple_polygon_region_union_area},
        {"exact_ellipse_convex_polygon_union", exact_ellipse_convex_polygon_region_union_area},
        {"exact_ellipse_simple_polygons_union", exact_ellipse_simple_polygons_region_union_area},
        {"exact_ellipse_simple_polygon_union", exact_ellipse_simple_polygon_region_union_area},
        {"exact_axis_aligned_ellipse_axis_aligned_rectangle_union",
         exact_axis_aligned_ellipse_axis_aligned_rectangle_region_union_area},
        {"exact_rotated_ellipse_axis_aligned_rectangle_union", exact_rotated_ellipse_axis_aligned_rectangle_region_union_area},
        {"exact_ellipse_axis_aligned_rectangles_union", exact_ellipse_axis_aligned_rectangles_region_union_area},
        {"exact_disjoint_ellipses_axis_aligned_rectangles_union",
         exact_disjoint_ellipses_axis_aligned_rectangles_region_union_area},
        {"exact_ellipse_convex_polygons_union", exact_ellipse_convex_polygons_region_union_area},
        {"exact_oriented_ellipse_rotated_rectangle_union", exact_oriented_ellipse_rotated_rectangle_region_union_area},
        {"exact_circle_oriented_ellipse_union", exact_circle_oriented_ellipse_region_union_area},
        {"exact_clipped_circle_rotated_ellipse_union", exact_clipped_circle_rotated_ellipse_region_union_area},
        {"exact_circle_disjoint_ellipses_union", exact_circle_disjoint_ellipses_region_union_area},
        {"exact_ellipse_disjoint_circles_union", exact_ellipse_disjoint_circles_region_union_area},
        {"exact_circle_convex_polygons_disjoint_mixed_shapes_union",
         [](const RegionRefs& r, const RegionBounds& c) {
             // The lambda fixes the extra curve argument, which lets one routine fit the
             // two-argument route signature and serve both this entry and the ellipse one below.
             return exact_curve_convex_polygons_disjoint_mixed_shapes_region_union_area(r, c, "circle");
         }},
        {"exact_ellipse_convex_polygons_disjoint_mixed_shapes_union",
         [](const RegionRefs& r, const RegionBounds& c) {
             return exact_curve_convex_polygons_disjoint_mixed_shapes_region_union_area(r, c, "ellipse");
         }},
        {"exact_circle_convex_polygons_disjoint_ellipses_union",
         exact_circle_convex_polygons_disjoint_ellipses_region_union_area},
        {"exact_ellipse_convex_polygons_disjoint_circles_union",
         exact_ellipse_convex_polygons_disjoint_circles_region_union_area},
        {"exact_disjoint_mixed_region_union", exact_disjoint_mixed_region_union_area},
        {"exact_component_mixed_region_union", exact_component_mixed_region_union_area},
        {"exact_circle_disjoint_mixed_shapes_union", exact_circle_disjoint_mixed_shapes_region_union_area},
        {"exact_ellipse_disjoint_mixed_shapes_union", exact_ellipse_disjoint_mixed_shapes_region_union_area},
        {"exact_rectangle_disjoint_mixed_shapes_union", exact_rectangle_disjoint_mixed_shapes_region_union_area},
        {"exact_convex_polygon_disjoint_mixed_shapes_union", exact_convex_polygon_disjoint_mixed_shapes_region_union_area},
    };
    return routes;
}

// Samples the centre of each cell and multiplies the number of hits by the cell area. A width of
// 10 with cell 0.5 gives 20 columns, with centres from min_x + 0.25 to min_x + 9.75. Work grows
// with columns times rows times regions, so halving the cell roughly quadruples it.
float grid_region_union_area(const RegionRefs& regions, const RegionBounds& bounds, float cell) {
    const std::uint64_t nx = region_area_saturating_count(std::ceil((bounds.max_x - bounds.min_x) / cell));
    const std::uint64_t ny = region_area_saturating_count(std::ceil((bounds.max_y - bounds.min_y) / cell));
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < nx; ++i) {
        const float x = (static_cast<float>(i) + 0.5f) * cell + bounds.min_x;
        // Rounding the column count up can put the last centre outside the box: a width of 10.2
        // with cell 1 gives 11 columns, and the centre at 10.5 is dropped. At a width of 10.7 it
        // stays and counts as a whole cell.
        if (x > bounds.max_x) continue;
        for (std::uint64_t j = 0; j < ny; ++j) {
            const float y = (static_cast<float>(j) + 0.5f) * cell + bounds.min_y;
            if (y > bounds.max_y) continue;
            for (const LeafletRegion* r : regions) {
                if (region_contains_point(*r, {x, y})) {
                    ++count;
                    // Stopping at the first region that holds the point is what makes this a
                    // union, since a cell under several regions is counted once.
                    break;
                }
            }
        }
    }
    return static_cast<float>(count) * cell * cell;
}

// A cell can be misjudged only if an outline passes through it, which puts its centre within half
// a cell diagonal, g, of that outline. The band within g of a curve of length L covers at most 2gL
// + pi g^2, and the sum runs over n regions plus the box. For cell 0.5, one circle of radius 10
// and a 20 by 20 box, g is about 0.354 and the bound about 101.8.
float conservative_grid_region_union_error_bound(const RegionRefs& regions, const RegionBounds& bounds, float cell) {
    float sum = 0.0f;
    for (const LeafletRegion* r : regions) sum += region_perimeter(*r);
    const float pb = 2.0f * (fmax_num(bounds.max_x - bounds.min_x, 0.0f) + fmax_num(bounds.max_y - bounds.min_y, 0.0f));
    const float g = cell * 1.4142135f * 0.5f;
    const float n = static_cast<float>(regions.size());
    return g * 2.0f * (pb + sum) + (n + 1.0f) * quor_core::kPi<float> * g * g;
}

RegionAreaEstimate region_union_area_angstrom2(const RegionRefs& regions, const RegionBounds& patch) {
    const float inf = std::numeric_limits<float>::infinity();
    // Starting inside out lets the first real box replace all four limits.
    RegionBounds U{inf, -inf, inf, -inf};
    bool any = false;
    for (const LeafletRegion* r : regions) {
        const auto b = region_bounds(*r);
        // Regions without bounds are passed over here but stay in the list that the later steps
        // receive.
        if (!b) continue;
        any = true;
        U.min_x = fmin_num(U.min_x, b->min_x);
        U.max_x = fmax_num(U.max_x, b->max_x);
        U.min_y = fmin_num(U.min_y, b->min_y);
        U.max_y = fmax_num(U.max_y, b->max_y);
    }
    if (!any) return {"empty_region_union_bounds", std::nullopt, 0.0f, true};
    // The grid and the error bounds work on this smaller box, while the exact routes and the
    // polygon union are given the whole patch.
    const RegionBounds C{fmax_num(U.min_x, patch.min_x), fmin_num(U.max_x, patch.max_x), fmax_num(U.min_y, patch.min_y),
                         fmin_num(U.max_y, patch.max_y)};
    // Equal limits count as empty too, so regions that merely touch the patch edge give area 0.
    if (C.max_x <= C.min_x || C.max_y <= C.min_y) return {"empty_clipped_region_union", std::nullopt, 0.0f, true};

    bool all_unrotated_rects = true;
    for (const LeafletRegion* r : regions)
        if (r->geometry.shape != RegionShape::Rectangle || !is_unrotated(r->geometry.rotate_degrees))
            all_unrotated_rects = false;
    if (all_unrotated_rects) {
        std::vector<RegionBounds> kept;
        for (const LeafletRegion* r : regions) {
            const RegionGeometry& g = r->geometry;
            const float lx = fmax_num(g.center.x - g.size[0] * 0.5f, patch.min_x);
            const float ly = fmax_num(g.center.y - g.size[1] * 0.5f, patch.min_y);
            const float hx = fmin_num(g.center.x + g.size[0] * 0.5f, patch.max_x);
            const float hy = fmin_num(g.center.y + g.size[1] * 0.5f, patch.max_y);
            // The strict tests drop rectangles that lie outside the patch or have no positive
            // size. The bounds take both x limits before the y limits, hence the order lx, hx, ly,
            // hy.
            if (lx < hx && ly < hy) kept.push_back({lx, hx, ly, hy});
        }
        return {"exact_axis_aligned_rectangle_union", 0.0f, exact_axis_aligned_rectangle_bounds_union_area(kept), true};
    }

    for (const ExactRoute& route : exact_region_union_routes()) {
        // The test is on the optional and not on its value, so a route that returns 0 has still
        // answered and ends the loop.
        if (const auto area = route.route(regions, patch)) return {route.method, 0.0f, *area, true};
    }

    if (const auto area = geo_polygonized_region_union_area(regions, patch)) {
        // No grid is run in this branch; the grid formula at cell 0.05 merely supplies one of two
        // candidate bounds.
        const float bound = conservative_grid_region_union_error_bound(regions, C, 0.05f);
        // The other candidate is 2 percent of the area, with the area taken as at least 1. An area
        // of 300 gives 6, and an area of 0.4 gives 0.02 instead of something close to zero. The
        // smaller candidate is reported.
        const float rel = 0.02f * fmax_num(*area, 1.0f);
        float eb = fmin_num(bound, rel);
        if (std::isnan(eb)) eb = bound;
        return {"geo_polygonized_boolean_region_union", eb, *area, false};
    }

    // The coarse pass serves the error estimate alone; the area returned is that of the fine pass.
    const float coarse = grid_region_union_area(regions, C, 1.0f);
    const float fine = grid_region_union_area(regions, C, 0.5f);
    const float bound = conservative_grid_region_union_error_bound(regions, C, 0.5f);
    // The larger of two estimates wins, so close agreement between the passes cannot shrink the
    // reported error below the perimeter bound. With passes of 309 and 312 the second estimate is
    // 3.25.
    float eb = fmax_num(bound, std::fabs(fine - coarse) + 0.25f);
    if (std::isnan(eb)) eb = bound;
    return {"adaptive_region_union_grid_fine_0.50A", eb, fine, false};
}

}  // namespace vorn_membrane
