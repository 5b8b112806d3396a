// Exact unions of circles with convex polygons and rectangles, by inclusion–exclusion.

#include <algorithm>
#include <cmath>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Finds the area of circles joined with convex polygons or rectangles as the circle part plus the
// straight-edged part minus what they share. Each routine first checks that the set has the shapes
// and the size it handles and returns nullopt otherwise, which leaves the set to another method.
// Most of them clip the straight-edged shapes to the patch beforehand, so the shared part then
// lies inside the patch without further work. When several boxes or polygons overlap each other,
// the shared part is itself built by inclusion–exclusion over their subsets, which is why their
// number is capped.
Circle circle_of(const LeafletRegion& r) { return {r.geometry.center.x, r.geometry.center.y, r.geometry.radius[0]}; }

// Box of an unrotated rectangle clipped to the clip rectangle.
RegionBounds rect_box(const LeafletRegion& r, const RegionBounds& clip) {
    const RegionGeometry& g = r.geometry;
    // For a rectangle outside the clip the limits come out reversed, so callers test the box
    // before they use it.
    return {fmax_num(g.center.x - g.size[0] * 0.5f, clip.min_x), fmin_num(g.center.x + g.size[0] * 0.5f, clip.max_x),
            fmax_num(g.center.y - g.size[1] * 0.5f, clip.min_y), fmin_num(g.center.y + g.size[1] * 0.5f, clip.max_y)};
}

bool box_nonempty(const RegionBounds& b) { return b.min_x < b.max_x && b.min_y < b.max_y; }
// Meaningful for a non-empty box only: with both sides reversed, two negative lengths would
// multiply to a positive area.
float box_area(const RegionBounds& b) { return (b.max_x - b.min_x) * (b.max_y - b.min_y); }

// Inclusion–exclusion over all non-empty subsets of the boxes: term is applied to each common box,
// added for an odd number of members and subtracted for an even one. Two boxes with terms 6 and 5
// whose overlap has term 2 give 6 + 5 - 2 = 9. The bit mask needs fewer than 32 boxes, and both
// callers stay at or below 16, which means at most 65535 subsets.
template <typename Term>
float box_subset_sum(const std::vector<RegionBounds>& boxes, Term term) {
    const std::size_t n = boxes.size();
    float sum = 0.0f;
    for (unsigned mask = 1; mask < (1u << n); ++mask) {
        RegionBounds run{};
        bool first = true;
        bool empty = false;
        int members = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(mask & (1u << i))) continue;
            ++members;
            if (empty) continue;
            if (first) {
                run = boxes[i];
                first = false;
            } else {
                run = {fmax_num(run.min_x, boxes[i].min_x), fmin_num(run.max_x, boxes[i].max_x),
                       fmax_num(run.min_y, boxes[i].min_y), fmin_num(run.max_y, boxes[i].max_y)};
            }
            if (!box_nonempty(run)) empty = true;
        }
        // Boxes without a common interior contribute nothing, so the costly term is not evaluated
        // for them.
        if (empty) continue;
        const float t = term(run);
        sum += (members % 2 == 1) ? t : -t;
    }
    return sum;
}
}  // namespace

// Area of the circle inside the union of the pieces, where overlapping pieces must not be counted
// twice. The pieces have to be convex, so that the common part of any subset is again a single
// convex ring. No pieces give 0, and more than 12 give nullopt, which caps the work at 4095
// subsets.
std::optional<float> circle_convex_polygon_union_intersection_area(const Circle& circle,
                                                                   const std::vector<Ring>& pieces) {
    const std::size_t k = pieces.size();
    if (k > 12) return std::nullopt;
    if (k == 0) return 0.0f;
    float sum = 0.0f;
    for (unsigned mask = 1; mask < (1u << k); ++mask) {
        Ring run;
        bool first = true;
        bool empty = false;
        int members = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if (!(mask & (1u << i))) continue;
            ++members;
            if (empty) continue;
            if (first) {
                run = pieces[i];
                first = false;
            } else {
                run = convex_polygon_intersection(run, pieces[i]);
                if (run.size() < 3) empty = true;
            }
        }
        // A first piece with too few points is caught here, as the loop checks the ring only after
        // an intersection.
        if (empty || run.size() < 3) continue;
        const float t = circle_polygon_intersection_area(circle, run);
        sum += (members % 2 == 1) ? t : -t;
    }
    // Adding and subtracting many nearly equal terms can leave a tiny negative rest, which is
    // raised to zero.
    return fmax_num(sum, 0.0f);
}

std::optional<float> exact_circle_convex_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    if (regions.size() != 2) return std::nullopt;
    const LeafletRegion* circle = nullptr;
    const LeafletRegion* poly = nullptr;
    for (const LeafletRegion* r : regions) {
        // A second circle matches neither branch, so poly stays null and the pair is declined
        // below. The same goes for two polygons.
        if (r->geometry.shape == RegionShape::Circle && !circle) {
            circle = r;
        } else if (r->geometry.shape == RegionShape::Polygon && !poly) {
            poly = r;
        }
    }
    if (!circle || !poly) return std::nullopt;
    auto P = convex_polygon_for_region(*poly);
    // A polygon for which no convex ring is available is left to another route.
    if (!P) return std::nullopt;
    const Circle c = circle_of(*circle);
    const float C = circle_rectangle_intersection_area(c, clip);
    const Ring piece = convex_polygon_intersection(*P, bounds_ring(clip));
    // A polygon that misses the patch leaves just the clipped circle.
    if (piece.size() < 3) return C;
    return fmax_num(C + polygon_area(piece) - circle_polygon_intersection_area(c, piece), 0.0f);
}

std::optional<float> exact_circle_convex_polygons_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    // One circle plus up to 12 other shapes, which matches the limit on pieces in the
    // inclusion–exclusion step.
    if (regions.size() < 3 || regions.size() > 13) return std::nullopt;
    const LeafletRegion* circle = nullptr;
    std::vector<Ring> pieces;
    const Ring clip_ring = bounds_ring(clip);
    for (const LeafletRegion* r : regions) {
        switch (r->geometry.shape) {
            case RegionShape::Circle:
                if (circle || r->geometry.radius[0] <= 0.0f) return std::nullopt;
                circle = r;
                break;
            case RegionShape::Ellipse:
                return std::nullopt;
            // Rectangles take this path as well as polygons, whether rotated or not, since both
            // are reduced to a convex ring.
            default: {
                auto P = convex_polygon_for_region(*r);
                if (!P) return std::nullopt;
                Ring piece = convex_polygon_intersection(*P, clip_ring);
                // Slivers of at most 1e-5 are dropped, which also keeps the number of subsets
                // down.
                if (piece.size() >= 3 && polygon_area(piece) > 1e-5f) pieces.push_back(std::move(piece));
            }
        }
    }
    if (!circle) return std::nullopt;
    const Circle c = circle_of(*circle);
    const float C = circle_rectangle_intersection_area(c, clip);
    if (pieces.empty()) return C;
    const auto U = exact_convex_polygon_union_area_from_polygons(pieces);
    const auto I = circle_convex_polygon_union_intersection_area(c, pieces);
    if (!U || !I) return std::nullopt;
    // With 50 for the circle, 30 for the union of the pieces and 8 shared, the result is 72.
    return fmax_num(C + *U - *I, 0.0f);
}

namespace {
// Accepts exactly one circle and one rectangle, in either order. On false the two pointers may be
// unset or null, so callers must not read them.
bool circle_and_rectangle(const RegionRefs& regions, const LeafletRegion*& circle, const LeafletRegion*& rect) {
    if (regions.size() != 2) return false;
    circle = nullptr;
    rect = nullptr;
    for (const LeafletRegion* r : regions) {
        if (r->geometry.shape == RegionShape::Circle && !circle) {
            circle = r;
        } else if (r->geometry.shape == RegionShape::Rectangle && !rect) {
            rect = r;
        }
    }
    return circle && rect;
}
}  // namespace

// Turns the circle's centre into the rectangle's own frame, where the rectangle is axis aligned
// and the plain circle-rectangle routine applies. Nothing is clipped in that frame, so both shapes
// have to lie wholly inside the patch.
std::optional<float> exact_circle_rotated_rectangle_region_union_area(const RegionRefs& regions,
                                                                      const RegionBounds& clip) {
    const LeafletRegion* circle;
    const LeafletRegion* rect;
    if (!circle_and_rectangle(regions, circle, rect)) return std::nullopt;
    const RegionGeometry& rg = rect->geometry;
    if (is_unrotated(rg.rotate_degrees)) return std::nullopt;
    const Circle c = circle_of(*circle);
    if (c.r <= 0.0f) return exact_single_region_area(*rect, clip);
    const RegionBounds cb = *region_bounds(*circle);
    const RegionBounds cl{fmax_num(cb.min_x, clip.min_x), fmin_num(cb.max_x, clip.max_x), fmax_num(cb.min_y, clip.min_y),
                          fmin_num(cb.max_y, clip.max_y)};
    // The limits can be compared exactly because clipping hands back one of its two inputs
    // unchanged; a difference means that the patch cuts into the circle's box.
    if (!box_nonempty(cl) || cl.min_x != cb.min_x || cl.max_x != cb.max_x || cl.min_y != cb.min_y ||
        cl.max_y != cb.max_y)
        return std::nullopt;
    if (!polygon_within_bounds(*convex_polygon_for_region(*rect), clip)) return std::nullopt;
    const float th = rg.rotate_degrees * quor_core::kDegToRad<float>;
    const float s = std::sin(th);
    const float co = std::cos(th);
    const float dx = c.cx - rg.center.x;
    const float dy = c.cy - rg.center.y;
    // This rotates the offset back by the rectangle's angle. At 90 degrees a centre lying 2 above
    // the rectangle's centre moves to (2, 0).
    const Circle local{dx * co + dy * s, dy * co - dx * s, c.r};
    const float w = rg.size[0];
    const float h = rg.size[1];
    const float F = circle_rectangle_intersection_area(local, {-w / 2.0f, w / 2.0f, -h / 2.0f, h / 2.0f});
    // Full disk plus full rectangle minus the shared part; the whole areas can stand here thanks
    // to the containment checks above.
    return c.r * c.r * quor_core::kPi<float> + w * h - F;
}

std::optional<float> exact_circle_axis_aligned_rectangle_region_union_area(const RegionRefs& regions,
                                                                           const RegionBounds& clip) {
    const LeafletRegion* circle;
    const LeafletRegion* rect;
    if (!circle_and_rectangle(regions, circle, rect)) return std::nullopt;
    const Circle c = circle_of(*circle);
    // This comes before the rotation test, so a circle without a radius is dropped here even when
    // the rectangle is rotated.
    if (c.r <= 0.0f) return exact_single_region_area(*rect, clip);
    if (!is_unrotated(rect->geometry.rotate_degrees)) return std::nullopt;
    const RegionBounds B = rect_box(*rect, clip);
    // A rectangle with no area inside the patch makes the route decline; it is not treated as
    // zero.
    if (!box_nonempty(B)) return std::nullopt;
    // The box already lies within the patch, so the shared part is taken against the box alone.
    return box_area(B) + circle_rectangle_intersection_area(c, clip) - circle_rectangle_intersection_area(c, B);
}

std::optional<float> exact_circle_axis_aligned_rectangles_region_union_area(const RegionRefs& regions,
                                                                            const RegionBounds& clip) {
    // One circle and at most 16 boxes, the limit for the subset sum below.
    if (regions.size() < 3 || regions.size() > 17) return std::nullopt;
    const LeafletRegion* circle = nullptr;
    std::vector<RegionBounds> boxes;
    for (const LeafletRegion* r : regions) {
        switch (r->geometry.shape) {
            case RegionShape::Circle:
                if (circle || r->geometry.radius[0] <= 0.0f) return std::nullopt;
                circle = r;
                break;
            case RegionShape::Rectangle: {
                if (!is_unrotated(r->geometry.rotate_degrees)) return std::nullopt;
                const RegionBounds b = rect_box(*r, clip);
                if (!box_nonempty(b)) return std::nullopt;
                boxes.push_back(b);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    if (!circle || boxes.empty()) return std::nullopt;
    const Circle c = circle_of(*circle);
    const float C = circle_rectangle_intersection_area(c, clip);
    const float U = exact_axis_aligned_rectangle_bounds_union_area(boxes);
    // The circle is measured against the common box of each subset, giving its overlap with the
    // union of all boxes.
    const float S = box_subset_sum(boxes, [&](const RegionBounds& b) { return circle_rectangle_intersection_area(c, b); });
    return fmax_num(C + U - fmax_num(S, 0.0f), 0.0f);
}

// Needs at least two circles with a positive radius and accepts one clipped box. Unlike the
// single-circle routes, it goes on when the rectangle lies outside the patch and then returns the
// circles' area alone.
std::optional<float> exact_circles_axis_aligned_rectangle_region_union_area(const RegionRefs& regions,
                                                                            const RegionBounds& clip) {
    if (regions.size() < 3 || regions.size() > 65) return std::nullopt;
    std::vector<Circle> circles;
    std::optional<RegionBounds> box;
    for (const LeafletRegion* r : regions) {
        switch (r->geometry.shape) {
            case RegionShape::Circle:
                if (r->geometry.radius[0] > 0.0f) circles.push_back(circle_of(*r));
                break;
            case RegionShape::Rectangle: {
                // This rejects a second rectangle only if an earlier one left a box; one that was
                // clipped away does not count.
                if (box) return std::nullopt;
                if (!is_unrotated(r->geometry.rotate_degrees)) return std::nullopt;
                const RegionBounds b = rect_box(*r, clip);
                if (box_nonempty(b)) box = b;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    if (circles.size() < 2) return std::nullopt;
    const float Cp = exact_clipped_circle_union_area(circles, clip);
    if (!box) return Cp;
    // Passing the box as the clip yields the circles' union inside it directly, so no subsets are
    // needed for a single box.
    const float I = exact_clipped_circle_union_area(circles, *box);
    return fmax_num(box_area(*box) + Cp - I, 0.0f);
}

std::optional<float> exact_circles_axis_aligned_rectangles_region_union_area(const RegionRefs& regions,
                                                                             const RegionBounds& clip) {
    if (regions.size() < 4 || regions.size() > 24) return std::nullopt;
    std::vector<Circle> circles;
    std::vector<RegionBounds> boxes;
    for (const LeafletRegion* r : regions) {
        switch (r->geometry.shape) {
            case RegionShape::Circle:
                if (r->geometry.radius[0] > 0.0f) circles.push_back(circle_of(*r));
                break;
            case RegionShape::Rectangle: {
                if (!is_unrotated(r->geometry.rotate_degrees)) return std::nullopt;
                const RegionBounds b = rect_box(*r, clip);
                if (!box_nonempty(b)) return std::nullopt;
                boxes.push_back(b);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    // The count is checked after the loop because circles without a radius have been skipped by
    // then. The cap of 16 boxes protects the subset sum, as the region limit of 24 alone would let
    // more through.
    if (circles.size() < 2 || boxes.size() < 2 || boxes.size() > 16) return std::nullopt;
    const float Cp = exact_clipped_circle_union_area(circles, clip);
    const float U = exact_axis_aligned_rectangle_bounds_union_area(boxes);
    // Each subset runs a full slab sweep of all circles with the common box as its clip. Overlaps
    // between circles are settled within the sweep, and overlaps between boxes by the alternating
    // signs.
    const float S = box_subset_sum(boxes, [&](const RegionBounds& b) { return exact_clipped_circle_union_area(circles, b); });
    return fmax_num(Cp + U - fmax_num(S, 0.0f), 0.0f);
}

}  // namespace vorn_membrane
