// Exact unions of mixed shapes: ellipse pairs and ellipses with rectangles, curves with simple and
// convex polygons, the pair union and disjointness test, curve-and-polygons beside disjoint shapes,
// anchor-with-disjoint-shapes unions, and unions by overlap components.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

using Route = std::optional<float> (*)(const RegionRefs&, const RegionBounds&);

// Exact comparison of the shape tag. Rotation and size are not looked at, so callers that need an
// unrotated or non-degenerate shape must test that themselves.
bool is(const LeafletRegion* r, RegionShape s) { return r->geometry.shape == s; }

// Strict comparisons: a box with zero width or height is empty, and so is an inverted one. This is
// the test to run after clip_box, which reports a miss only through inverted limits.
bool region_mixed_box_nonempty(const RegionBounds& b) { return b.min_x < b.max_x && b.min_y < b.max_y; }

// Intersects two boxes edge by edge without checking the result. For an x range 0..1 and a clip of
// 5..9 it gives min 5 and max 1, so callers must test for emptiness before using a width or an
// area.
RegionBounds clip_box(const RegionBounds& b, const RegionBounds& clip) {
    return {fmax_num(b.min_x, clip.min_x), fmin_num(b.max_x, clip.max_x), fmax_num(b.min_y, clip.min_y),
            fmin_num(b.max_y, clip.max_y)};
}

// A box is inside when clipping leaves all four edges unchanged. Touching the clip edge still
// counts as inside, but an empty box never does.
bool inside_clip(const RegionBounds& b, const RegionBounds& clip) {
    const RegionBounds c = clip_box(b, clip);
    return region_mixed_box_nonempty(c) && c.min_x == b.min_x && c.max_x == b.max_x && c.min_y == b.min_y && c.max_y == b.max_y;
}

// Clipped box of an axis-aligned rectangle region.
RegionBounds region_mixed_rect_box(const LeafletRegion& r, const RegionBounds& clip) {
    // The box is built from centre and size alone and the rotation is ignored, so callers accept
    // only unrotated rectangles before coming here. A centre x of 10 with width 4 gives 8..12,
    // which a clip ending at 11 cuts to 8..11.
    const RegionGeometry& g = r.geometry;
    return clip_box({g.center.x - g.size[0] / 2.0f, g.center.x + g.size[0] / 2.0f, g.center.y - g.size[1] / 2.0f,
                     g.center.y + g.size[1] / 2.0f},
                    clip);
}

// Area of the ellipse, with its own rotation, that lies in the box. Given the clip it yields the
// clipped ellipse area, and given a clipped rectangle it yields their overlap.
float ellipse_in(const RegionGeometry& g, const RegionBounds& box) {
    return ellipse_rectangle_intersection_area(g.center, g.radius[0], g.radius[1], box, g.rotate_degrees);
}

// Both radii must be strictly positive. to_unit_frame divides by them, so this has to hold before
// any mapping.
bool ellipse_ok(const RegionGeometry& g) { return g.radius[0] > 0.0f && g.radius[1] > 0.0f; }

// Only the first radius is read, since a circle keeps its radius there.
Circle region_mixed_circle_of(const RegionGeometry& g) { return {g.center.x, g.center.y, g.radius[0]}; }

// Points mapped into the frame where the ellipse is the unit circle.
Ring to_unit_frame(const Ring& ring, const RegionGeometry& e) {
    // Moves each point to the ellipse centre, turns it by minus the ellipse angle and divides by
    // the radii. With centre (0, 0), radii 2 and 1 and a 90 degree turn, the point (0, 2) lands on
    // (1, 0), the end of the long axis on the unit circle. Areas shrink by radius[0] * radius[1]
    // in this frame, so callers multiply that product back in.
    const float th = e.rotate_degrees * quor_core::kDegToRad<float>;
    const float s = std::sin(th);
    const float c = std::cos(th);
    Ring out;
    out.reserve(ring.size());
    for (const Point& p : ring) {
        const float dx = p.x - e.center.x;
        const float dy = p.y - e.center.y;
        out.push_back({(dx * c + dy * s) / e.radius[0], (dy * c - dx * s) / e.radius[1]});
    }
    return out;
}

// Compares edge P[i]..P[i+1] with each later edge P[j-1]..P[j % n], where the modulo supplies the
// closing edge. The work grows with the square of the vertex count. Three points or fewer cannot
// cross themselves and pass at once.
bool crossing_free(const Ring& P) {
    const std::size_t n = P.size();
    if (n <= 3) return true;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 2; j <= n; ++j) {
            // The first edge and the closing edge share vertex 0, so they are neighbours and this
            // pair is left out.
            if (i == 0 && j == n) continue;
            if (segments_properly_cross(P[i], P[i + 1], P[j - 1], P[j % n])) return false;
        }
    return true;
}

// Has three outcomes. A ring is the part of the region inside the clip; nullopt with declined set
// means the region has no convex polygon form and the caller must give up; nullopt with declined
// untouched means nothing worth counting is left, and the caller may drop the region. The flag is
// never cleared here, so it must start as false.
std::optional<Ring> convex_piece(const LeafletRegion& r, const RegionBounds& clip, bool& declined) {
    const auto P = convex_polygon_for_region(r);
    if (!P) {
        declined = true;
        return std::nullopt;
    }
    Ring piece = convex_polygon_intersection(*P, bounds_ring(clip));
    // Slivers of area 1e-5 or less are treated as nothing, which keeps degenerate rings out of the
    // later union and intersection steps.
    if (piece.size() >= 3 && polygon_area(piece) > 1e-5f) return piece;
    return std::nullopt;
}

// Area of the ellipse inside the union of the rectangles, by inclusion and exclusion over each
// non-empty subset. For two rectangles the masks 1, 2 and 3 give t1 + t2 - t12, so the part
// covered by both is counted once. Rectangles may overlap freely.
std::optional<float> ellipse_rect_bounds_union_intersection(const RegionGeometry& e, const std::vector<RegionBounds>& rects,
                                                            const RegionBounds& clip) {
    const std::size_t n = rects.size();
    // The loop visits 2^n - 1 subsets, 65535 at the limit of 16, and each can cost an ellipse
    // integral.
    if (n > 16) return std::nullopt;
    if (n == 0) return 0.0f;
    float sum = 0.0f;
    for (unsigned mask = 1; mask < (1u << n); ++mask) {
        // run shrinks to the common box of the subset. Once it is empty the remaining members
        // cannot bring it back, and the subset adds nothing to the sum.
        RegionBounds run{};
        bool first = true;
        bool empty = false;
        int members = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(mask & (1u << i))) continue;
            ++members;
            if (empty) continue;
            run = first ? rects[i]
                        : RegionBounds{fmax_num(run.min_x, rects[i].min_x), fmin_num(run.max_x, rects[i].max_x),
                                       fmax_num(run.min_y, rects[i].min_y), fmin_num(run.max_y, rects[i].max_y)};
            first = false;
            if (!region_mixed_box_nonempty(run)) empty = true;
        }
        if (empty) continue;
        const RegionBounds c = clip_box(run, clip);
        // A non-empty common box that misses the clip makes the routine decline instead of adding
        // zero. Callers here pass boxes already clipped to the same bounds, so a common box of
        // theirs stays within the clip.
        if (!region_mixed_box_nonempty(c)) return std::nullopt;
        const float t = ellipse_in(e, c);
        // Subsets with an odd number of members are added and even ones subtracted, which is the
        // sign rule of inclusion and exclusion.
        sum += (members % 2 == 1) ? t : -t;
    }
    // Rounding in the alternating sum can leave a tiny negative value, so the result is held at
    // zero or above.
    return fmax_num(sum, 0.0f);
}

// Matches two regions to the wanted kinds in either order, so callers need not care how the list
// is arranged. ra gets the region of kind a and rb that of kind b. On false neither pointer is
// written, and callers that leave them uninitialised must return at once.
template <typename F>
bool pick_two(const RegionRefs& regions, RegionShape a, RegionShape b, const LeafletRegion*& ra,
              const LeafletRegion*& rb, F) {
    if (regions.size() != 2) return false;
    if (is(regions[0], a) && is(regions[1], b)) {
        ra = regions[0];
        rb = regions[1];
        return true;
    }
    if (is(regions[1], a) && is(regions[0], b)) {
        ra = regions[1];
        rb = regions[0];
        return true;
    }
    return false;
}

bool pick_two(const RegionRefs& regions, RegionShape a, RegionShape b, const LeafletRegion*& ra,
              const LeafletRegion*& rb) {
    return pick_two(regions, a, b, ra, rb, 0);
}
}  // namespace

// ---- ellipse pairs and ellipses with rectangles ---------------------------------------------------

std::optional<float> exact_axis_aligned_ellipse_pair_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    // Handles exactly two ellipses, both unrotated. The union is a1 + a2 - I, with all three terms
    // measured inside the same clip so that the subtraction matches the sums.
    if (regions.size() != 2 || !is(regions[0], RegionShape::Ellipse) || !is(regions[1], RegionShape::Ellipse))
        return std::nullopt;
    const RegionGeometry& e1 = regions[0]->geometry;
    const RegionGeometry& e2 = regions[1]->geometry;
    if (!ellipse_ok(e1) || !ellipse_ok(e2) || !is_unrotated(e1.rotate_degrees) || !is_unrotated(e2.rotate_degrees))
        return std::nullopt;
    const float a1 = ellipse_rectangle_intersection_area(e1.center, e1.radius[0], e1.radius[1], clip, 0.0f);
    const float a2 = ellipse_rectangle_intersection_area(e2.center, e2.radius[0], e2.radius[1], clip, 0.0f);
    const float I = axis_aligned_ellipse_pair_intersection_area_clipped(e1.center, e1.radius[0], e1.radius[1], e2.center,
                                                                        e2.radius[0], e2.radius[1], clip);
    return fmax_num(a1 + a2 - I, 0.0f);
}

// Counterpart for two ellipses that are both rotated. A pair with just one rotated ellipse is
// declined here and by the axis-aligned routine alike, and the caller has to try another route.
std::optional<float> exact_rotated_ellipse_pair_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    if (regions.size() != 2 || !is(regions[0], RegionShape::Ellipse) || !is(regions[1], RegionShape::Ellipse))
        return std::nullopt;
    const RegionGeometry& e1 = regions[0]->geometry;
    const RegionGeometry& e2 = regions[1]->geometry;
    if (!ellipse_ok(e1) || !ellipse_ok(e2) || is_unrotated(e1.rotate_degrees) || is_unrotated(e2.rotate_degrees))
        return std::nullopt;
    const float I = rotated_ellipse_pair_intersection_area_clipped(e1.center, e1.radius[0], e1.radius[1], e2.center,
                                                                   e2.radius[0], e2.radius[1], e1.rotate_degrees,
                                                                   e2.rotate_degrees, clip);
    return fmax_num(ellipse_in(e1, clip) + ellipse_in(e2, clip) - I, 0.0f);
}

namespace {
// Shared body of the two public ellipse and rectangle routines. aligned_ellipse selects which
// ellipses are accepted, so for a given pair at most one of the two gets past the rotation test.
std::optional<float> ellipse_rectangle_pair(const RegionRefs& regions, const RegionBounds& clip, bool aligned_ellipse) {
    const LeafletRegion* e;
    const LeafletRegion* r;
    if (!pick_two(regions, RegionShape::Ellipse, RegionShape::Rectangle, e, r)) return std::nullopt;
    const RegionGeometry& g = e->geometry;
    if (is_unrotated(g.rotate_degrees) != aligned_ellipse) return std::nullopt;
    // An ellipse without a positive radius covers no area, so the union is the rectangle alone.
    // This comes before the rectangle's rotation test, so a rotated rectangle is accepted in this
    // one case.
    if (!ellipse_ok(g)) return exact_single_region_area(*r, clip);
    if (!is_unrotated(r->geometry.rotate_degrees)) return std::nullopt;
    const RegionBounds box = region_mixed_rect_box(*r, clip);
    // A rectangle wholly outside the clip is declined, not counted as zero.
    if (!region_mixed_box_nonempty(box)) return std::nullopt;
    const float rot = aligned_ellipse ? 0.0f : g.rotate_degrees;
    const float E = ellipse_rectangle_intersection_area(g.center, g.radius[0], g.radius[1], clip, rot);
    const float R = (box.max_x - box.min_x) * (box.max_y - box.min_y);
    const float I = ellipse_rectangle_intersection_area(g.center, g.radius[0], g.radius[1], box, rot);
    return R + E - I;
}
}  // namespace

std::optional<float> exact_axis_aligned_ellipse_axis_aligned_rectangle_region_union_area(const RegionRefs& regions,
                                                                                         const RegionBounds& clip) {
    return ellipse_rectangle_pair(regions, clip, true);
}

std::optional<float> exact_rotated_ellipse_axis_aligned_rectangle_region_union_area(const RegionRefs& regions,
                                                                                    const RegionBounds& clip) {
    return ellipse_rectangle_pair(regions, clip, false);
}

std::optional<float> exact_ellipse_axis_aligned_rectangles_region_union_area(const RegionRefs& regions,
                                                                             const RegionBounds& clip) {
    // One ellipse and 2 to 16 rectangles. The upper limit matches the 16 rectangles that the
    // subset loop accepts.
    if (regions.size() < 3 || regions.size() > 17) return std::nullopt;
    const RegionGeometry* e = nullptr;
    std::vector<RegionBounds> boxes;
    for (const LeafletRegion* r : regions) {
        if (is(r, RegionShape::Ellipse)) {
            // A second ellipse or a degenerate one ends the attempt, because the formula below has
            // room for a single ellipse term.
            if (e || !ellipse_ok(r->geometry)) return std::nullopt;
            e = &r->geometry;
        } else if (is(r, RegionShape::Rectangle)) {
            if (!is_unrotated(r->geometry.rotate_degrees)) return std::nullopt;
            const RegionBounds b = region_mixed_rect_box(*r, clip);
            // Each rectangle must keep some area inside the clip. One that lies fully outside
            // makes the whole routine decline.
            if (!region_mixed_box_nonempty(b)) return std::nullopt;
            boxes.push_back(b);
        } else {
            return std::nullopt;
        }
    }
    if (!e || boxes.empty()) return std::nullopt;
    const float E = ellipse_in(*e, clip);
    const float R = exact_axis_aligned_rectangle_bounds_union_area(boxes);
    const auto I = ellipse_rect_bounds_union_intersection(*e, boxes, clip);
    if (!I) return std::nullopt;
    return fmax_num(E + R - *I, 0.0f);
}

std::optional<float> exact_disjoint_ellipses_axis_aligned_rectangles_region_union_area(const RegionRefs& regions,
                                                                                       const RegionBounds& clip) {
    // Needs at least two ellipses and two rectangles, hence four regions. The rectangles may
    // overlap anything, but the ellipses must not overlap each other. With more than 16 rectangles
    // the subset loop declines later on.
    if (regions.size() < 4 || regions.size() > 32) return std::nullopt;
    std::vector<const LeafletRegion*> ellipses;
    std::vector<RegionBounds> ellipse_boxes;
    std::vector<RegionBounds> boxes;
    for (const LeafletRegion* r : regions) {
        if (is(r, RegionShape::Ellipse)) {
            if (!ellipse_ok(r->geometry)) return std::nullopt;
            const auto b = region_bounds(*r);
            if (!b) return std::nullopt;
            const RegionBounds cb = clip_box(*b, clip);
            if (!region_mixed_box_nonempty(cb)) return std::nullopt;
            for (std::size_t k = 0; k < ellipses.size(); ++k) {
                const RegionBounds& o = ellipse_boxes[k];
                // Boxes that do not overlap prove the two ellipses apart, and the costly area test
                // is skipped for them.
                if (!(o.max_x > cb.min_x && cb.max_x > o.min_x && o.max_y > cb.min_y && cb.max_y > o.min_y)) continue;
                const auto A1 = exact_single_region_area(*ellipses[k], clip);
                if (!A1) return std::nullopt;
                const auto A2 = exact_single_region_area(*r, clip);
                if (!A2) return std::nullopt;
                const auto U = exact_pair_region_union_area_without_disjoint(*ellipses[k], *r, clip);
                if (!U) return std::nullopt;
                // The overlap A1 + A2 - U may not exceed one part in 100000 of the summed area,
                // with the sum counted as at least 1. Areas of 300 and 200 allow 0.005, while two
                // tiny ellipses still get 0.00001, so rounding alone does not reject a pair.
                if (fmax_num(*A1 + *A2 - *U, 0.0f) > 1e-5f * fmax_num(*A1 + *A2, 1.0f)) return std::nullopt;
            }
            ellipses.push_back(r);
            ellipse_boxes.push_back(cb);
        } else if (is(r, RegionShape::Rectangle)) {
            if (!is_unrotated(r->geometry.rotate_degrees)) return std::nullopt;
            const RegionBounds b = region_mixed_rect_box(*r, clip);
            if (!region_mixed_box_nonempty(b)) return std::nullopt;
            boxes.push_back(b);
        } else {
            return std::nullopt;
        }
    }
    if (ellipses.size() < 2 || boxes.size() < 2) return std::nullopt;
    float total = exact_axis_aligned_rectangle_bounds_union_area(boxes);
    for (const LeafletRegion* e : ellipses) {
        const auto I = ellipse_rect_bounds_union_intersection(e->geometry, boxes, clip);
        if (!I) return std::nullopt;
        // Each ellipse adds only the part that lies outside the rectangle union. As the ellipses
        // do not overlap, no term for ellipse with ellipse is needed.
        total = (total + ellipse_in(e->geometry, clip)) - *I;
    }
    return fmax_num(total, 0.0f);
}

std::optional<float> exact_oriented_ellipse_rotated_rectangle_region_union_area(const RegionRefs& regions,
                                                                                const RegionBounds& clip) {
    const LeafletRegion* e;
    const LeafletRegion* r;
    if (!pick_two(regions, RegionShape::Ellipse, RegionShape::Rectangle, e, r)) return std::nullopt;
    const RegionGeometry& rg = r->geometry;
    // Only rotated rectangles are handled here. Unrotated ones belong to the two ellipse and
    // axis-aligned rectangle routines.
    if (is_unrotated(rg.rotate_degrees)) return std::nullopt;
    const RegionGeometry& eg = e->geometry;
    if (!ellipse_ok(eg)) return exact_single_region_area(*r, clip);
    const auto eb = region_bounds(*e);
    // Ellipse and rectangle must both lie wholly inside the clip, because the result below uses
    // their full areas and never applies the clip again.
    if (!eb || !inside_clip(*eb, clip)) return std::nullopt;
    const auto corners = convex_polygon_for_region(*r);
    if (!corners || !polygon_within_bounds(*corners, clip)) return std::nullopt;
    // Works in the rectangle's own frame, where it is an upright box centred on the origin. The
    // offset of the ellipse centre is turned by minus the rectangle's angle, and the ellipse keeps
    // only the difference in rotation: a rectangle at 30 degrees and an ellipse at 50 become an
    // upright box and an ellipse at 20.
    const float th = -rg.rotate_degrees * quor_core::kDegToRad<float>;
    const float s = std::sin(th);
    const float c = std::cos(th);
    const float dx = eg.center.x - rg.center.x;
    const float dy = eg.center.y - rg.center.y;
    const Point nc{c * dx - s * dy, c * dy + s * dx};
    const float w = rg.size[0];
    const float h = rg.size[1];
    const float I = ellipse_rectangle_intersection_area(nc, eg.radius[0], eg.radius[1], {-w / 2.0f, w / 2.0f, -h / 2.0f, h / 2.0f},
                                                        eg.rotate_degrees - rg.rotate_degrees);
    // Full ellipse area pi * a * b plus full rectangle area, less the overlap. Rotation changes no
    // areas, so the overlap found in the turned frame holds as it is.
    return eg.radius[0] * quor_core::kPi<float> * eg.radius[1] + w * h - I;
}

std::optional<float> exact_circle_oriented_ellipse_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    const LeafletRegion* cr;
    const LeafletRegion* er;
    if (!pick_two(regions, RegionShape::Circle, RegionShape::Ellipse, cr, er)) return std::nullopt;
    const Circle circle = region_mixed_circle_of(cr->geometry);
    const RegionGeometry& e = er->geometry;
    // Unlike the ellipse and rectangle routines, a degenerate shape is declined here and not
    // dropped from the union.
    if (!(circle.r > 0.0f) || !ellipse_ok(e)) return std::nullopt;
    const float C = circle_rectangle_intersection_area(circle, clip);
    const float E = ellipse_rectangle_intersection_area(e.center, e.radius[0], e.radius[1], clip, 0.0f);
    // With an unrotated ellipse the clip can cut through either shape, since the overlap is
    // computed inside the clip as well.
    if (is_unrotated(e.rotate_degrees))
        return C + E - circle_axis_aligned_ellipse_intersection_area_clipped(circle, e.center, e.radius[0], e.radius[1], clip);
    // For a rotated ellipse the overlap is computed in the ellipse's frame, where the clip would
    // no longer be upright. Both shapes must therefore fit inside the clip completely.
    const auto cb = region_bounds(*cr);
    const auto eb = region_bounds(*er);
    if (!cb || !eb || !inside_clip(*cb, clip) || !inside_clip(*eb, clip)) return std::nullopt;
    // Second guard for the same condition: C and E must agree with the full areas pi * r * r and
    // pi * a * b to within 0.001, otherwise the unclipped overlap below would not match them.
    if (std::fabs(C - quor_core::kPi<float> * circle.r * circle.r) > 0.001f || std::fabs(E - e.radius[0] * quor_core::kPi<float> * e.radius[1]) > 0.001f)
        return std::nullopt;
    // Turning a circle only moves its centre, so the circle's position is rotated into the
    // ellipse's frame and its radius is kept. The ellipse then sits upright at the origin.
    const float th = -e.rotate_degrees * quor_core::kDegToRad<float>;
    const float s = std::sin(th);
    const float c = std::cos(th);
    const float dx = circle.cx - e.center.x;
    const float dy = circle.cy - e.center.y;
    const Circle moved{c * dx - s * dy, s * dx + c * dy, circle.r};
    return C + E - circle_axis_aligned_ellipse_intersection_area(moved, {0.0f, 0.0f}, e.radius[0], e.radius[1]);
}

std::optional<float> exact_clipped_circle_rotated_ellipse_region_union_area(const RegionRefs& regions,
                                                                            const RegionBounds& clip) {
    // Accepts a rotated ellipse and a circle that the clip may cut. The circle is passed to the
    // ellipse pair routine as an ellipse with two equal radii and no rotation, which lets that
    // routine apply the clip to the overlap.
    const LeafletRegion* cr;
    const LeafletRegion* er;
    if (!pick_two(regions, RegionShape::Circle, RegionShape::Ellipse, cr, er)) return std::nullopt;
    const Circle circle = region_mixed_circle_of(cr->geometry);
    const RegionGeometry& e = er->geometry;
    if (!(circle.r > 0.0f) || !ellipse_ok(e) || is_unrotated(e.rotate_degrees)) return std::nullopt;
    const float C = circle_rectangle_intersection_area(circle, clip);
    const float E = ellipse_in(e, clip);
    const float I = rotated_ellipse_pair_intersection_area_clipped({circle.cx, circle.cy}, circle.r, circle.r, e.center,
                                                                   e.radius[0], e.radius[1], 0.0f, e.rotate_degrees, clip);
    return fmax_num(C + E - I, 0.0f);
}

// ---- curves with polygons --------------------------------------------------------------------------

std::optional<Ring> simple_polygon_for_region_clipped_to_bounds(const LeafletRegion& region, const RegionBounds& clip) {
    // Produces the polygon as it appears inside the clip, or nullopt if the result cannot be used
    // as a simple ring. Callers get at least three vertices, an area above 1e-5, no self-crossing
    // and counter-clockwise order.
    if (!is(&region, RegionShape::Polygon)) return std::nullopt;
    Ring P = transformed_polygon_points(region);
    if (P.size() < 3) return std::nullopt;
    // Checked before clipping, because a self-crossing outline has no single well-defined inside
    // for the area formulas used later.
    if (!crossing_free(P)) return std::nullopt;
    bool outside = false;
    // The slack of 1e-6 keeps a vertex that is outside only through rounding from triggering a
    // clip.
    for (const Point& p : P)
        if (p.x < clip.min_x - 1e-6f || p.x > clip.max_x + 1e-6f || p.y < clip.min_y - 1e-6f || p.y > clip.max_y + 1e-6f)
            outside = true;
    if (outside) P = convex_polygon_intersection(P, bounds_ring(clip));
    if (P.size() < 3 || polygon_area(P) <= 1e-5f) return std::nullopt;
    // Tested again because clipping may have replaced the ring with a new outline. One that
    // crosses itself is declined.
    if (!crossing_free(P)) return std::nullopt;
    if (!polygon_within_bounds(P, clip)) return std::nullopt;
    ensure_ccw_polygon(P);
    return P;
}

std::optional<float> exact_circle_simple_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    const LeafletRegion* cr;
    const LeafletRegion* pr;
    if (!pick_two(regions, RegionShape::Circle, RegionShape::Polygon, cr, pr)) return std::nullopt;
    const Circle c = region_mixed_circle_of(cr->geometry);
    // A circle without a positive radius covers nothing, so the union is the polygon's own area.
    if (c.r <= 0.0f) return exact_single_region_area(*pr, clip);
    const auto P = simple_polygon_for_region_clipped_to_bounds(*pr, clip);
    if (!P) return std::nullopt;
    // The polygon is already limited to the clip, so its overlap with the whole circle lies inside
    // the clip too. No separate clipping of the overlap is needed.
    return fmax_num(circle_rectangle_intersection_area(c, clip) + polygon_area(*P) - circle_polygon_intersection_area(c, *P),
                    0.0f);
}

namespace {
// Shared body of the convex and simple polygon routines. The flag only changes how the polygon
// ring is obtained; the area formula is the same for both.
std::optional<float> ellipse_polygon(const RegionRefs& regions, const RegionBounds& clip, bool convex) {
    const LeafletRegion* er;
    const LeafletRegion* pr;
    if (!pick_two(regions, RegionShape::Ellipse, RegionShape::Polygon, er, pr)) return std::nullopt;
    const RegionGeometry& e = er->geometry;
    if (!ellipse_ok(e)) return exact_single_region_area(*pr, clip);
    const float E = ellipse_in(e, clip);
    std::optional<Ring> P;
    if (convex) {
        const auto cp = convex_polygon_for_region(*pr);
        if (!cp) return std::nullopt;
        P = convex_polygon_intersection(*cp, bounds_ring(clip));
        // In the convex case a polygon with nothing left inside the clip is dropped and the
        // ellipse area is the answer. The simple case declines at the same point, since its helper
        // returns nullopt.
        if (P->size() < 3) return E;
    } else {
        P = simple_polygon_for_region_clipped_to_bounds(*pr, clip);
        if (!P) return std::nullopt;
    }
    // The overlap is measured against the unit circle and scaled back by the product of the radii.
    // With radii 3 and 2, an overlap of 0.5 in the unit frame stands for 3 in real units.
    const float I1 = circle_polygon_intersection_area({0.0f, 0.0f, 1.0f}, to_unit_frame(*P, e));
    return fmax_num(E + polygon_area(*P) - e.radius[0] * e.radius[1] * I1, 0.0f);
}
}  // namespace

std::optional<float> exact_ellipse_convex_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    return ellipse_polygon(regions, clip, true);
}

std::optional<float> exact_ellipse_simple_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    return ellipse_polygon(regions, clip, false);
}

std::optional<float> exact_ellipse_convex_polygons_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    // One ellipse with 2 to 12 rectangles or polygons. Rectangles may be rotated, as they are
    // turned into convex polygons like the rest, and the polygons may overlap each other.
    if (regions.size() < 3 || regions.size() > 13) return std::nullopt;
    const RegionGeometry* e = nullptr;
    std::vector<Ring> pieces;
    for (const LeafletRegion* r : regions) {
        if (is(r, RegionShape::Rectangle) || is(r, RegionShape::Polygon)) {
            bool declined = false;
            auto piece = convex_piece(*r, clip, declined);
            if (declined) return std::nullopt;
            // A piece with no useful area inside the clip is dropped, so the number of pieces can
            // be smaller than the number of polygon regions.
            if (piece) pieces.push_back(std::move(*piece));
        } else if (is(r, RegionShape::Ellipse)) {
            if (e || !ellipse_ok(r->geometry)) return std::nullopt;
            e = &r->geometry;
        } else {
            return std::nullopt;
        }
    }
    if (!e) return std::nullopt;
    const float E = ellipse_in(*e, clip);
    // With all polygons outside the clip, the ellipse is the whole union.
    if (pieces.empty()) return E;
    const auto U = exact_convex_polygon_union_area_from_polygons(pieces);
    // The same pieces are used twice: in real units for the area of their union, and in the unit
    // frame for the share of that union covered by the ellipse.
    std::vector<Ring> mapped;
    for (const Ring& p : pieces) mapped.push_back(to_unit_frame(p, *e));
    const auto I1 = circle_convex_polygon_union_intersection_area({0.0f, 0.0f, 1.0f}, mapped);
    if (!U || !I1) return std::nullopt;
    return fmax_num(E + *U - e->radius[0] * e->radius[1] * *I1, 0.0f);
}

// ---- pair unions and disjointness ---------------------------------------------------------------

bool bounds_overlap(const RegionBounds& a, const RegionBounds& b) {
    // Strict comparisons, so boxes that only touch do not overlap: x ranges 0..5 and 5..9 count as
    // apart. False proves that the regions share no area, while true only means that a closer test
    // is needed.
    return a.max_x > b.min_x && b.max_x > a.min_x && a.max_y > b.min_y && b.max_y > a.min_y;
}

// Returns nullopt both for a region without bounds and for one that misses the clip. Callers
// cannot tell the two cases apart.
std::optional<RegionBounds> clipped_region_bounds(const LeafletRegion& r, const RegionBounds& clip) {
    const auto b = region_bounds(r);
    if (!b) return std::nullopt;
    const RegionBounds c = clip_box(*b, clip);
    if (!region_mixed_box_nonempty(c)) return std::nullopt;
    return c;
}

// Tries the two-region routes in order and returns the first answer.
// exact_disjoint_mixed_region_union_area must stay out of this table: it calls
// regions_disjoint_by_area, which calls this function, so for a pair with overlapping boxes the
// calls would never end.
std::optional<float> exact_pair_region_union_area_without_disjoint(const LeafletRegion& a, const LeafletRegion& b,
                                                                   const RegionBounds& clip) {
    static const Route routes[] = {
        exact_convex_polygon_region_union_area,
        exact_simple_polygon_region_union_area,
        exact_rectangle_simple_polygon_region_union_area,
        exact_circle_region_union_area,
        exact_similar_oriented_ellipse_region_union_area,
        exact_disjoint_ellipse_region_union_area,
        exact_axis_aligned_ellipse_pair_region_union_area,
        exact_rotated_ellipse_pair_region_union_area,
        exact_circle_axis_aligned_rectangle_region_union_area,
        exact_circles_axis_aligned_rectangle_region_union_area,
        exact_circle_rotated_rectangle_region_union_area,
        exact_circle_convex_polygon_region_union_area,
        exact_circle_simple_polygon_region_union_area,
        exact_ellipse_convex_polygon_region_union_area,
        exact_ellipse_simple_polygon_region_union_area,
        exact_axis_aligned_ellipse_axis_aligned_rectangle_region_union_area,
        exact_rotated_ellipse_axis_aligned_rectangle_region_union_area,
        exact_oriented_ellipse_rotated_rectangle_region_union_area,
        exact_circle_oriented_ellipse_region_union_area,
        exact_clipped_circle_rotated_ellipse_region_union_area,
    };
    const RegionRefs pair{&a, &b};
    for (Route r : routes)
        if (const auto area = r(pair, clip)) return area;
    return std::nullopt;
}

// Two regions count as disjoint when the sum of their areas matches the area of their union. True
// is a firm answer within the tolerance, but false also covers an area that no route could
// compute. Callers must read false as "may overlap".
bool regions_disjoint_by_area(const LeafletRegion& a, const LeafletRegion& b, const RegionBounds& clip) {
    const auto aA = exact_single_region_area(a, clip);
    if (!aA) return false;
    const auto aB = exact_single_region_area(b, clip);
    if (!aB) return false;
    const auto u = exact_pair_region_union_area_without_disjoint(a, b, clip);
    if (!u) return false;
    const float s = *aB + *aA;
    const float d = fmax_num(s - *u, 0.0f);
    // The tolerance is one part in 100000 of the summed area and at least 0.00001. For areas of 60
    // and 40 an overlap of up to 0.001 is accepted as rounding.
    return fmax_num(s, 1.0f) * 1e-5f >= d;
}

namespace {
// A region with its area and box, both taken inside the clip. The region is only pointed to, so
// the entry must not outlive the caller's list.
struct Measured {
    const LeafletRegion* region;
    float area;
    RegionBounds bounds;
};

// Checks each measured shape against each polygon, with the box test first to avoid most of the
// area work. A polygon that has no box inside the clip makes the check fail, even though it could
// not overlap anything there.
bool require_disjoint_from_polygons(const std::vector<Measured>& shapes, const std::vector<const LeafletRegion*>& polys,
                                    const RegionBounds& clip) {
    for (const Measured& m : shapes) {
        for (const LeafletRegion* q : polys) {
            const auto qb = clipped_region_bounds(*q, clip);
            if (!qb) return false;
            if (!bounds_overlap(m.bounds, *qb)) continue;
            if (!regions_disjoint_by_area(*m.region, *q, clip)) return false;
        }
    }
    return true;
}

// Names used as set keys, so that callers can count how many different kinds of shape were
// accepted.
const char* kind_name(const LeafletRegion* r) {
    switch (r->geometry.shape) {
        case RegionShape::Circle:
            return "circle";
        case RegionShape::Ellipse:
            return "ellipse";
        case RegionShape::Rectangle:
            return "rectangle";
        case RegionShape::Polygon:
            return "polygon";
    }
    return "polygon";
}

// Adds a disjoint-role region to the list: skipped (true, nothing added), accepted, or refused
// (false: the routine declines).
bool add_disjoint(std::vector<Measured>& list, const LeafletRegion* r, const RegionBounds& clip, std::set<std::string>* kinds) {
    const auto cb = clipped_region_bounds(*r, clip);
    // A region without a box inside the clip is skipped and does not count towards the minimum
    // number of shapes that callers demand.
    if (!cb) return true;
    const auto a = exact_single_region_area(*r, clip);
    if (!a) return false;
    if (*a <= 1e-6f) return true;
    for (const Measured& m : list)
        if (bounds_overlap(m.bounds, *cb) && !regions_disjoint_by_area(*m.region, *r, clip)) return false;
    list.push_back({r, *a, *cb});
    // The kind is noted only for accepted regions. Skipped ones do not help to reach the two kinds
    // that the mixed routines require.
    if (kinds) kinds->insert(kind_name(r));
    return true;
}

std::optional<float> circle_ellipse_pair_union(const LeafletRegion* circle, const LeafletRegion* ellipse,
                                               const RegionBounds& clip) {
    // The first route handles an unrotated ellipse under any clip, or a rotated one fully inside
    // it. The second takes rotated ellipses that the clip may cut, so a failure of the first is
    // not final.
    const RegionRefs pair{circle, ellipse};
    if (auto u = exact_circle_oriented_ellipse_region_union_area(pair, clip)) return u;
    return exact_clipped_circle_rotated_ellipse_region_union_area(pair, clip);
}
}  // namespace

// ---- curves with several disjoint polygons -----------------------------------------------------

namespace {
// Union of one curve with 2 to 16 simple polygons that do not overlap each other. Polygon areas
// and their overlaps with the curve can then simply be summed: a curve of 20, polygons of 5 and 7
// and overlaps of 1 and 2 give 20 + 12 - 3 = 29.
std::optional<float> curve_simple_polygons(const RegionRefs& regions, const RegionBounds& clip, RegionShape curve_kind) {
    if (regions.size() < 3 || regions.size() > 17) return std::nullopt;
    const LeafletRegion* curve = nullptr;
    std::vector<Ring> polys;
    std::vector<const LeafletRegion*> poly_regions;
    std::vector<RegionBounds> poly_boxes;
    for (const LeafletRegion* r : regions) {
        if (is(r, curve_kind)) {
            // A second region of the curve's kind cannot be placed in the formula, so the routine
            // declines.
            if (curve) return std::nullopt;
            const RegionGeometry& g = r->geometry;
            if (curve_kind == RegionShape::Circle ? !(g.radius[0] > 0.0f) : !ellipse_ok(g)) return std::nullopt;
            curve = r;
        } else if (is(r, RegionShape::Polygon)) {
            const auto P = simple_polygon_for_region_clipped_to_bounds(*r, clip);
            // Each polygon must survive the clip as a simple ring. One that falls outside is not
            // skipped but makes the routine decline.
            if (!P) return std::nullopt;
            const RegionBounds box = rect_ring_bounds(*P);
            // Without this check, area shared by two polygons would be counted twice in sumA and,
            // where the curve covers it, subtracted twice in sumI.
            for (std::size_t k = 0; k < polys.size(); ++k)
                if (bounds_overlap(poly_boxes[k], box) && !regions_disjoint_by_area(*poly_regions[k], *r, clip))
                    return std::nullopt;
            polys.push_back(*P);
            poly_regions.push_back(r);
            poly_boxes.push_back(box);
        } else {
            return std::nullopt;
        }
    }
    if (!curve || polys.size() < 2) return std::nullopt;
    float sumA = 0.0f;
    float sumI = 0.0f;
    const RegionGeometry& g = curve->geometry;
    for (const Ring& P : polys) sumA += polygon_area(P);
    if (curve_kind == RegionShape::Circle) {
        for (const Ring& P : polys) sumI += circle_polygon_intersection_area(region_mixed_circle_of(g), P);
        return fmax_num(circle_rectangle_intersection_area(region_mixed_circle_of(g), clip) + sumA - sumI, 0.0f);
    }
    for (const Ring& P : polys)
        sumI += circle_polygon_intersection_area({0.0f, 0.0f, 1.0f}, to_unit_frame(P, g)) * g.radius[0] * g.radius[1];
    // The rings in polys are already clipped, so the overlaps in sumI lie inside the clip just
    // like the ellipse area does.
    return fmax_num(ellipse_in(g, clip) + sumA - sumI, 0.0f);
}
}  // namespace

std::optional<float> exact_circle_simple_polygons_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    return curve_simple_polygons(regions, clip, RegionShape::Circle);
}

std::optional<float> exact_ellipse_simple_polygons_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    return curve_simple_polygons(regions, clip, RegionShape::Ellipse);
}

std::optional<float> exact_disjoint_circles_convex_polygons_region_union_area(const RegionRefs& regions,
                                                                              const RegionBounds& clip) {
    // At least two circles and two convex pieces. The circles must be disjoint from each other,
    // while the polygons and rectangles may overlap anything.
    if (regions.size() < 4 || regions.size() > 24) return std::nullopt;
    std::vector<const LeafletRegion*> circles;
    std::vector<RegionBounds> circle_boxes;
    std::vector<Ring> pieces;
    for (const LeafletRegion* r : regions) {
        if (is(r, RegionShape::Rectangle) || is(r, RegionShape::Polygon)) {
            bool declined = false;
            auto piece = convex_piece(*r, clip, declined);
            if (declined) return std::nullopt;
            if (piece) pieces.push_back(std::move(*piece));
        } else if (is(r, RegionShape::Circle)) {
            if (!(r->geometry.radius[0] > 0.0f)) return std::nullopt;
            const auto cb = clipped_region_bounds(*r, clip);
            // Circles have to reach into the clip, whereas polygon pieces without area there are
            // just dropped.
            if (!cb) return std::nullopt;
            for (std::size_t k = 0; k < circles.size(); ++k)
                if (bounds_overlap(circle_boxes[k], *cb) && !regions_disjoint_by_area(*circles[k], *r, clip))
                    return std::nullopt;
            circles.push_back(r);
            circle_boxes.push_back(*cb);
        } else {
            return std::nullopt;
        }
    }
    // The count is taken after dropping, so four regions with only one usable piece are still
    // declined.
    if (circles.size() < 2 || pieces.size() < 2) return std::nullopt;
    float sumC = 0.0f;
    for (const LeafletRegion* c : circles) sumC += circle_rectangle_intersection_area(region_mixed_circle_of(c->geometry), clip);
    const auto U = exact_convex_polygon_union_area_from_polygons(pieces);
    if (!U) return std::nullopt;
    float sumI = 0.0f;
    for (const LeafletRegion* c : circles) {
        // Each circle is intersected with the union of the pieces, not with each piece in turn, so
        // an area where two pieces overlap is subtracted once. Since the circles are disjoint,
        // their shares add up without further correction.
        const auto I = circle_convex_polygon_union_intersection_area(region_mixed_circle_of(c->geometry), pieces);
        if (!I) return std::nullopt;
        sumI += *I;
    }
    return fmax_num(sumC + *U - sumI, 0.0f);
}

// ---- curve and convex polygons beside disjoint shapes -----------------------------------------------

namespace {
// Says what may stand beside the curve and its polygons: ellipses next to a circle, circles next
// to an ellipse, or at least two different kinds.
enum class Member { CircleEllipses, EllipseCircles, Mixed };

// Starts from the union of the curve and its convex polygons, then adds each extra shape less its
// overlap with the curve. This works only if the extra shapes overlap neither each other nor the
// polygons; overlap with the curve is allowed.
std::optional<float> curve_polygons_disjoint(const RegionRefs& regions, const RegionBounds& clip, Member member,
                                             RegionShape curve_kind) {
    // Smallest possible lists: the curve, two polygons and one extra shape, or two extra shapes in
    // the mixed case.
    const std::size_t lo = member == Member::Mixed ? 5 : 4;
    if (regions.size() < lo || regions.size() > 17) return std::nullopt;
    const LeafletRegion* curve = nullptr;
    std::vector<const LeafletRegion*> polys;
    std::vector<Measured> disjoint;
    std::set<std::string> kinds;
    for (const LeafletRegion* r : regions) {
        const RegionShape s = r->geometry.shape;
        // In the mixed case a rectangle counts as an extra shape and not as a polygon, so it must
        // be disjoint from the polygons. In the other cases it joins them and may overlap them.
        const bool polygon_role =
            member == Member::Mixed ? s == RegionShape::Polygon : (s == RegionShape::Rectangle || s == RegionShape::Polygon);
        if (s == curve_kind) {
            if (curve) return std::nullopt;
            if (curve_kind == RegionShape::Circle ? !(r->geometry.radius[0] > 0.0f) : !ellipse_ok(r->geometry))
                return std::nullopt;
            curve = r;
        } else if (polygon_role) {
            if (!convex_polygon_for_region(*r)) return std::nullopt;
            polys.push_back(r);
        } else {
            if (member == Member::CircleEllipses && !(s == RegionShape::Ellipse && ellipse_ok(r->geometry)))
                return std::nullopt;
            if (member == Member::EllipseCircles && !(s == RegionShape::Circle && r->geometry.radius[0] > 0.0f))
                return std::nullopt;
            if (!add_disjoint(disjoint, r, clip, member == Member::Mixed ? &kinds : nullptr)) return std::nullopt;
        }
    }
    const std::size_t min_disjoint = member == Member::Mixed ? 2 : 1;
    if (!curve || polys.size() < 2 || disjoint.size() < min_disjoint) return std::nullopt;
    // A second region of the curve's kind has already been declined, and polygons take the other
    // role. For a circle that leaves only ellipses and rectangles as extra shapes, and both must
    // be present.
    if (member == Member::Mixed && kinds.size() < 2) return std::nullopt;
    // Must hold before the sum below, which corrects each extra shape only for the curve. Area
    // shared with a polygon would otherwise be counted twice.
    if (!require_disjoint_from_polygons(disjoint, polys, clip)) return std::nullopt;
    // The curve goes first and the polygons follow. The called routine applies its own limits on
    // the list size and may decline even though this one accepted it.
    RegionRefs cp{curve};
    cp.insert(cp.end(), polys.begin(), polys.end());
    const auto u = curve_kind == RegionShape::Circle ? exact_circle_convex_polygons_region_union_area(cp, clip)
                                                     : exact_ellipse_convex_polygons_region_union_area(cp, clip);
    if (!u) return std::nullopt;
    const auto aC = exact_single_region_area(*curve, clip);
    if (!aC) return std::nullopt;
    float total = *u;
    for (const Measured& e : disjoint) {
        std::optional<float> p;
        if (member == Member::Mixed) {
            p = exact_pair_region_union_area_without_disjoint(*curve, *e.region, clip);
        } else if (member == Member::CircleEllipses) {
            p = circle_ellipse_pair_union(curve, e.region, clip);
        } else {
            p = circle_ellipse_pair_union(e.region, curve, clip);
        }
        if (!p) return std::nullopt;
        // The overlap with the curve is aC + area - p, held at zero against rounding. With a curve
        // of 20, a shape of 10 and a pair union of 27 the overlap is 3, so the total grows by 7.
        total = total + (e.area - fmax_num(*aC + e.area - *p, 0.0f));
    }
    return fmax_num(total, 0.0f);
}
}  // namespace

std::optional<float> exact_circle_convex_polygons_disjoint_ellipses_region_union_area(const RegionRefs& regions,
                                                                                      const RegionBounds& clip) {
    return curve_polygons_disjoint(regions, clip, Member::CircleEllipses, RegionShape::Circle);
}

std::optional<float> exact_ellipse_convex_polygons_disjoint_circles_region_union_area(const RegionRefs& regions,
                                                                                      const RegionBounds& clip) {
    return curve_polygons_disjoint(regions, clip, Member::EllipseCircles, RegionShape::Ellipse);
}

std::optional<float> exact_curve_convex_polygons_disjoint_mixed_shapes_region_union_area(const RegionRefs& regions,
                                                                                         const RegionBounds& clip,
                                                                                         const std::string& curve_kind) {
    // The curve kind is matched by exact lower-case text, and any other string is declined.
    if (curve_kind == "circle") return curve_polygons_disjoint(regions, clip, Member::Mixed, RegionShape::Circle);
    if (curve_kind == "ellipse") return curve_polygons_disjoint(regions, clip, Member::Mixed, RegionShape::Ellipse);
    return std::nullopt;
}

// ---- anchor with disjoint shapes ------------------------------------------------------------------

namespace {
// Each value fixes the kind of the anchor and what may surround it. The first two demand one
// specific curve kind, and the mixed ones take any other kinds.
enum class AnchorMember { CircleEllipses, EllipseCircles, CircleMixed, EllipseMixed, RectangleMixed, ConvexMixed };

// Union of one anchor with shapes that are disjoint from each other but may overlap the anchor.
// The result is the anchor area plus the shape areas S, less their overlaps O with the anchor. As
// no two shapes share area, no higher terms arise.
std::optional<float> anchor_disjoint(const RegionRefs& regions, const RegionBounds& clip, AnchorMember member) {
    if (regions.size() < 3 || regions.size() > 17) return std::nullopt;
    RegionShape anchor_kind = RegionShape::Circle;
    switch (member) {
        case AnchorMember::CircleEllipses:
        case AnchorMember::CircleMixed:
            anchor_kind = RegionShape::Circle;
            break;
        case AnchorMember::EllipseCircles:
        case AnchorMember::EllipseMixed:
            anchor_kind = RegionShape::Ellipse;
            break;
        case AnchorMember::RectangleMixed:
            anchor_kind = RegionShape::Rectangle;
            break;
        case AnchorMember::ConvexMixed:
            anchor_kind = RegionShape::Polygon;
            break;
    }
    const bool mixed = member != AnchorMember::CircleEllipses && member != AnchorMember::EllipseCircles;
    const LeafletRegion* anchor = nullptr;
    std::vector<Measured> disjoint;
    std::set<std::string> kinds;
    for (const LeafletRegion* r : regions) {
        const RegionGeometry& g = r->geometry;
        if (g.shape == anchor_kind) {
            // Exactly one region may have the anchor's kind. A second one is never treated as a
            // surrounding shape, and the routine declines.
            if (anchor) return std::nullopt;
            bool ok = true;
            switch (anchor_kind) {
                case RegionShape::Circle:
                    ok = g.radius[0] > 0.0f;
                    break;
                case RegionShape::Ellipse:
                    ok = ellipse_ok(g);
                    break;
                case RegionShape::Rectangle:
                    ok = g.size[0] > 0.0f && g.size[1] > 0.0f;
                    break;
                case RegionShape::Polygon:
                    // A polygon anchor must have a convex form. Polygons around a different anchor
                    // are not checked for this here; they only need a known area and a pair route
                    // where the box test or the final sum asks for one.
                    ok = convex_polygon_for_region(*r).has_value();
                    break;
            }
            if (!ok) return std::nullopt;
            anchor = r;
            continue;
        }
        if (!mixed) {
            const RegionShape want = member == AnchorMember::CircleEllipses ? RegionShape::Ellipse : RegionShape::Circle;
            if (g.shape != want) return std::nullopt;
            if (want == RegionShape::Ellipse ? !ellipse_ok(g) : !(g.radius[0] > 0.0f)) return std::nullopt;
        }
        // Regions that add_disjoint skips for lack of area inside the clip are simply left out, so
        // the minimum of two is tested only after the loop.
        if (!add_disjoint(disjoint, r, clip, mixed ? &kinds : nullptr)) return std::nullopt;
    }
    if (!anchor || disjoint.size() < 2) return std::nullopt;
    if (mixed && kinds.size() < 2) return std::nullopt;
    const auto aX = exact_single_region_area(*anchor, clip);
    if (!aX) return std::nullopt;
    float S = 0.0f;
    float O = 0.0f;
    for (const Measured& e : disjoint) {
        std::optional<float> p;
        // The helper expects the circle first and the ellipse second, so the arguments swap places
        // depending on which of them is the anchor.
        if (member == AnchorMember::CircleEllipses) {
            p = circle_ellipse_pair_union(anchor, e.region, clip);
        } else if (member == AnchorMember::EllipseCircles) {
            p = circle_ellipse_pair_union(e.region, anchor, clip);
        } else {
            p = exact_pair_region_union_area_without_disjoint(*anchor, *e.region, clip);
        }
        if (!p) return std::nullopt;
        S = S + e.area;
        // One pair's overlap. An anchor of 20 and a shape of 6 with a union of 23 add 6 to S and 3
        // to O, a net gain of 3.
        O = O + fmax_num(e.area + *aX - *p, 0.0f);
    }
    return fmax_num(*aX + S - O, 0.0f);
}
}  // namespace

std::optional<float> exact_circle_disjoint_ellipses_region_union_area(const RegionRefs& r, const RegionBounds& c) {
    return anchor_disjoint(r, c, AnchorMember::CircleEllipses);
}
std::optional<float> exact_ellipse_disjoint_circles_region_union_area(const RegionRefs& r, const RegionBounds& c) {
    return anchor_disjoint(r, c, AnchorMember::EllipseCircles);
}
std::optional<float> exact_circle_disjoint_mixed_shapes_region_union_area(const RegionRefs& r, const RegionBounds& c) {
    return anchor_disjoint(r, c, AnchorMember::CircleMixed);
}
std::optional<float> exact_ellipse_disjoint_mixed_shapes_region_union_area(const RegionRefs& r, const RegionBounds& c) {
    return anchor_disjoint(r, c, AnchorMember::EllipseMixed);
}
std::optional<float> exact_rectangle_disjoint_mixed_shapes_region_union_area(const RegionRefs& r, const RegionBounds& c) {
    return anchor_disjoint(r, c, AnchorMember::RectangleMixed);
}
std::optional<float> exact_convex_polygon_disjoint_mixed_shapes_region_union_area(const RegionRefs& r,
                                                                                  const RegionBounds& c) {
    return anchor_disjoint(r, c, AnchorMember::ConvexMixed);
}

// ---- unions by components ----------------------------------------------------------------------

std::optional<float> exact_disjoint_mixed_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    // If no two regions overlap, the union is the sum of their clipped areas. Regions without a
    // box inside the clip are left out, and an empty list gives 0, not nullopt.
    std::vector<Measured> list;
    for (const LeafletRegion* r : regions) {
        const auto cb = clipped_region_bounds(*r, clip);
        if (!cb) continue;
        // One pair that cannot be shown to be disjoint ends the attempt, which includes pairs with
        // overlapping boxes for which no exact route exists.
        for (const Measured& m : list)
            if (bounds_overlap(m.bounds, *cb) && !regions_disjoint_by_area(*m.region, *r, clip)) return std::nullopt;
        const auto a = exact_single_region_area(*r, clip);
        if (!a) return std::nullopt;
        list.push_back({r, *a, *cb});
    }
    float sum = 0.0f;
    for (const Measured& m : list) sum += m.area;
    return sum;
}

namespace {
// This adapter and the next one fix the curve kind, because the route table holds plain function
// pointers that take only a region list and a clip.
std::optional<float> circle_convex_polygons_disjoint_mixed(const RegionRefs& r, const RegionBounds& c) {
    return exact_curve_convex_polygons_disjoint_mixed_shapes_region_union_area(r, c, "circle");
}
std::optional<float> ellipse_convex_polygons_disjoint_mixed(const RegionRefs& r, const RegionBounds& c) {
    return exact_curve_convex_polygons_disjoint_mixed_shapes_region_union_area(r, c, "ellipse");
}
}  // namespace

std::optional<float> exact_component_mixed_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    // Routes for one group of overlapping regions, tried in this order until one answers. Each
    // must return nullopt for lists that it does not support, otherwise it would hide the routes
    // after it. This function is not in the table, so a group is never split again.
    static const Route component_routes[] = {
        exact_convex_polygon_region_union_area,
        exact_disjoint_simple_polygon_region_union_area,
        exact_simple_polygon_region_union_area,
        exact_rectangle_simple_polygon_region_union_area,
        exact_circle_region_union_area,
        exact_similar_oriented_ellipse_region_union_area,
        exact_disjoint_ellipse_region_union_area,
        exact_axis_aligned_ellipse_pair_region_union_area,
        exact_rotated_ellipse_pair_region_union_area,
        exact_circle_axis_aligned_rectangle_region_union_area,
        exact_circles_axis_aligned_rectangle_region_union_area,
        exact_circle_axis_aligned_rectangles_region_union_area,
        exact_circles_axis_aligned_rectangles_region_union_area,
        exact_circle_rotated_rectangle_region_union_area,
        exact_circle_convex_polygon_region_union_area,
        exact_circle_convex_polygons_region_union_area,
        exact_disjoint_circles_convex_polygons_region_union_area,
        exact_circle_simple_polygons_region_union_area,
        exact_circle_simple_polygon_region_union_area,
        exact_ellipse_convex_polygon_region_union_area,
        exact_ellipse_simple_polygons_region_union_area,
        exact_ellipse_simple_polygon_region_union_area,
        exact_axis_aligned_ellipse_axis_aligned_rectangle_region_union_area,
        exact_rotated_ellipse_axis_aligned_rectangle_region_union_area,
        exact_ellipse_axis_aligned_rectangles_region_union_area,
        exact_disjoint_ellipses_axis_aligned_rectangles_region_union_area,
        exact_ellipse_convex_polygons_region_union_area,
        exact_oriented_ellipse_rotated_rectangle_region_union_area,
        exact_circle_oriented_ellipse_region_union_area,
        exact_clipped_circle_rotated_ellipse_region_union_area,
        exact_circle_disjoint_ellipses_region_union_area,
        exact_ellipse_disjoint_circles_region_union_area,
        circle_convex_polygons_disjoint_mixed,
        ellipse_convex_polygons_disjoint_mixed,
        exact_circle_convex_polygons_disjoint_ellipses_region_union_area,
        exact_ellipse_convex_polygons_disjoint_circles_region_union_area,
        exact_circle_disjoint_mixed_shapes_region_union_area,
        exact_ellipse_disjoint_mixed_shapes_region_union_area,
        exact_rectangle_disjoint_mixed_shapes_region_union_area,
        exact_convex_polygon_disjoint_mixed_shapes_region_union_area,
        exact_disjoint_mixed_region_union_area,
    };
    if (regions.size() < 3) return std::nullopt;
    struct Entry {
        const LeafletRegion* region;
        RegionBounds bounds;
    };
    std::vector<Entry> entries;
    for (const LeafletRegion* r : regions)
        if (const auto cb = clipped_region_bounds(*r, clip)) entries.push_back({r, *cb});
    // Counted again after dropping regions that have no box inside the clip.
    if (entries.size() < 3) return std::nullopt;
    const std::size_t n = entries.size();
    std::vector<char> visited(n, 0);
    std::vector<RegionRefs> components;
    // Depth-first search that groups regions linked by possible overlap, directly or through
    // others. If A meets B and B meets C, all three form one group even when A and C are apart.
    // Members come out in search order, not in input order.
    for (std::size_t i = 0; i < n; ++i) {
        if (visited[i]) continue;
        RegionRefs comp;
        std::vector<std::size_t> stack{i};
        visited[i] = 1;
        while (!stack.empty()) {
            const std::size_t p = stack.back();
            stack.pop_back();
            comp.push_back(entries[p].region);
            for (std::size_t j = 0; j < n; ++j) {
                if (visited[j]) continue;
                // Two regions are linked unless they are shown to be disjoint. A pair with
                // overlapping boxes and no exact route therefore stays in one group, which keeps
                // the final sum from counting shared area twice.
                if (bounds_overlap(entries[p].bounds, entries[j].bounds) &&
                    !regions_disjoint_by_area(*entries[p].region, *entries[j].region, clip)) {
                    // Marked when pushed, not when popped, so that a region reachable from several
                    // others enters the stack only once.
                    visited[j] = 1;
                    stack.push_back(j);
                }
            }
        }
        components.push_back(std::move(comp));
    }
    // A single group means that nothing was split, and the routine declines instead of running the
    // route table on the whole list.
    if (components.size() < 2) return std::nullopt;
    float total = 0.0f;
    for (const RegionRefs& comp : components) {
        std::optional<float> a;
        if (comp.size() == 1) {
            a = exact_single_region_area(*comp[0], clip);
        } else {
            // A group made only of unrotated rectangles goes straight to the box union, without a
            // search through the routes.
            bool all_rects = true;
            for (const LeafletRegion* r : comp)
                if (!is(r, RegionShape::Rectangle) || !is_unrotated(r->geometry.rotate_degrees)) all_rects = false;
            if (all_rects) {
                std::vector<RegionBounds> boxes;
                for (const LeafletRegion* r : comp) {
                    const RegionBounds b = region_mixed_rect_box(*r, clip);
                    if (region_mixed_box_nonempty(b)) boxes.push_back(b);
                }
                a = exact_axis_aligned_rectangle_bounds_union_area(boxes);
            } else {
                // The first route that answers wins. If none does, a stays empty and the whole
                // union is declined, since a partial total would be too small.
                for (Route route : component_routes)
                    if ((a = route(comp, clip))) break;
            }
        }
        if (!a) return std::nullopt;
        // Groups share no area beyond the tolerance of the disjointness test, so their areas can
        // be added without correction.
        total += *a;
    }
    return total;
}

}  // namespace vorn_membrane
