// Region shapes, transforms, bounds, convex clipping and the exact area of one region in a box.

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Turns region descriptions into geometry that area and containment code can use. Polygons are
// first placed by their own transform, and bounds, a counter-clockwise convex ring and point tests
// follow from the placed points; the other shapes work from centre, sizes and angle. For the area
// inside a box, convex rings go through the clipper, while circles and ellipses use closed forms
// and other polygons a containment check. Some of these routes end in an empty optional. Periodic
// images are found by shifting the point, not the region, over whole periods derived from the
// region's bounds.
Point region_core_sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Takes an offset already relative to the centre and adds the centre back. Positive angles turn +x
// towards +y, so offset (1, 0) at 90 degrees becomes (0, 1). The sine comes before the cosine in
// the arguments, and swapping them would still compile.
Point rotate_about(Point c, float dx, float dy, float s, float co) {
    return {c.x + dx * co - dy * s, c.y + dx * s + dy * co};
}
}  // namespace

// Sets just radius[0], since the circle branches below read no other size.
RegionGeometry RegionGeometry::circle(Point c, float r) {
    RegionGeometry g;
    g.shape = RegionShape::Circle;
    g.center = c;
    g.radius[0] = r;
    return g;
}

RegionGeometry RegionGeometry::ellipse(Point c, float rx, float ry, float rot) {
    RegionGeometry g;
    g.shape = RegionShape::Ellipse;
    g.center = c;
    g.radius[0] = rx;
    g.radius[1] = ry;
    g.rotate_degrees = rot;
    return g;
}

// Takes the full width and height, unlike the ellipse's semi-axes; code that needs half extents
// halves them itself.
RegionGeometry RegionGeometry::rectangle(Point c, float w, float h, float rot) {
    RegionGeometry g;
    g.shape = RegionShape::Rectangle;
    g.center = c;
    g.size[0] = w;
    g.size[1] = h;
    g.rotate_degrees = rot;
    return g;
}

// The centre keeps its default because a polygon is placed by its points, and rotation and scale
// pivot on the middle of their bounding box. An absent scale counts as 1 on both axes.
RegionGeometry RegionGeometry::polygon(std::vector<Point> pts, float rot, std::optional<Point> scale) {
    RegionGeometry g;
    g.shape = RegionShape::Polygon;
    g.points = std::move(pts);
    g.rotate_degrees = rot;
    g.scale_xy = scale;
    return g;
}

// std::fmin and std::fmax return the other operand when one is NaN, so a NaN coordinate does not
// replace a good bound. std::min and std::max would give an answer that depends on argument order.
float fmin_num(float a, float b) { return std::fmin(a, b); }
float fmax_num(float a, float b) { return std::fmax(a, b); }

// Reduces an angle modulo a half-turn, which leaves rectangles and ellipses unchanged. fmod keeps
// the sign of its input, hence the correction: 270 gives 90, and -30 stays -30 until 180 is added,
// giving 150.
float normalized_rotation(float degrees) {
    float r = std::fmod(degrees, 180.0f);
    if (r < 0.0f) r += 180.0f;
    return r;
}

bool is_unrotated(float degrees) { return std::fabs(normalized_rotation(degrees)) <= 1e-6f; }

// Positive for counter-clockwise rings with y pointing up, negative for clockwise ones, so the
// sign doubles as an orientation test. The edge from last to first point is added after the loop.
// For (0,0), (2,0), (2,1) the sum is 0 + 2 + 0 and the area 1.
float shoelace_signed_area(const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = 0; i + 1 < n; ++i) sum += ring[i].x * ring[i + 1].y - ring[i + 1].x * ring[i].y;
    sum += ring[n - 1].x * ring[0].y - ring[0].x * ring[n - 1].y;
    return 0.5f * sum;
}

// The fields are ordered min_x, max_x, min_y, max_y, so the infinities are paired per axis. An
// empty ring returns this inverted box unchanged; callers that can meet one must check for it
// first.
RegionBounds rect_ring_bounds(const Ring& ring) {
    const float inf = std::numeric_limits<float>::infinity();
    RegionBounds b{inf, -inf, inf, -inf};
    for (const Point& p : ring) {
        b.min_x = fmin_num(b.min_x, p.x);
        b.max_x = fmax_num(b.max_x, p.x);
        b.min_y = fmin_num(b.min_y, p.y);
        b.max_y = fmax_num(b.max_y, p.y);
    }
    return b;
}

// Corners run counter-clockwise from the minimum corner, the order convex_polygon_intersection
// needs in its clip ring.
Ring bounds_ring(const RegionBounds& b) {
    return {{b.min_x, b.min_y}, {b.max_x, b.min_y}, {b.max_x, b.max_y}, {b.min_x, b.max_y}};
}

// Applies scale first and rotation second, so the scale acts along the polygon's own axes. The
// pivot is the middle of the raw points' bounding box, not the region's centre. With raw box (0,0)
// to (4,2), no scale and 90 degrees, point (4,2) has offset (2,1) and lands at (1,3).
Ring transformed_polygon_points(const LeafletRegion& region) {
    const RegionGeometry& g = region.geometry;
    // The empty check must come before the bounds, which would otherwise be infinite and turn the
    // pivot into NaN.
    if (g.shape != RegionShape::Polygon || g.points.empty()) return {};
    const RegionBounds raw = rect_ring_bounds(g.points);
    const Point c{(raw.min_x + raw.max_x) * 0.5f, (raw.min_y + raw.max_y) * 0.5f};
    const Point s = g.scale_xy.value_or(Point{1.0f, 1.0f});
    const float th = g.rotate_degrees * quor_core::kDegToRad<float>;
    const float sn = std::sin(th);
    const float co = std::cos(th);
    Ring out;
    out.reserve(g.points.size());
    for (const Point& p : g.points) out.push_back(rotate_about(c, (p.x - c.x) * s.x, (p.y - c.y) * s.y, sn, co));
    return out;
}

// Gives the axis-aligned box of the region after rotation. The optional is empty for a polygon
// without points, and callers that dereference it directly do so for ellipses, which have a value
// in every case.
std::optional<RegionBounds> region_bounds(const LeafletRegion& region) {
    const RegionGeometry& g = region.geometry;
    const float th = g.rotate_degrees * quor_core::kDegToRad<float>;
    const float sn = std::sin(th);
    const float co = std::cos(th);
    const Point c = g.center;
    switch (g.shape) {
        case RegionShape::Circle: {
            const float r = g.radius[0];
            return RegionBounds{c.x - r, c.x + r, c.y - r, c.y + r};
        }
        case RegionShape::Rectangle: {
            const float hw = g.size[0] / 2.0f;
            const float hh = g.size[1] / 2.0f;
            // Each half extent is the sum of both half sides projected on the axis. A 4 by 2
            // rectangle at 90 degrees gives ex = 2*0 + 1*1 = 1 and ey = 2; the absolute values
            // make this hold in all quadrants.
            const float ex = hw * std::fabs(co) + hh * std::fabs(sn);
            const float ey = hw * std::fabs(sn) + hh * std::fabs(co);
            return RegionBounds{c.x - ex, c.x + ex, c.y - ey, c.y + ey};
        }
        case RegionShape::Ellipse: {
            const float rx = g.radius[0];
            const float ry = g.radius[1];
            // The extreme points of a rotated ellipse combine the projected semi-axes as a root of
            // squares, not a plain sum as for the rectangle, so this box touches the curve.
            const float ex = std::sqrt(rx * rx * co * co + ry * ry * sn * sn);
            const float ey = std::sqrt(rx * rx * sn * sn + ry * ry * co * co);
            return RegionBounds{c.x - ex, c.x + ex, c.y - ey, c.y + ey};
        }
        case RegionShape::Polygon: {
            const Ring pts = transformed_polygon_points(region);
            if (pts.empty()) return std::nullopt;
            return rect_ring_bounds(pts);
        }
    }
    return std::nullopt;
}

// Leaves a ring of zero signed area as it is, since it has no orientation to correct. Reversal
// keeps the same points but changes which one comes first.
void ensure_ccw_polygon(Ring& points) {
    if (points.size() < 3) return;
    if (shoelace_signed_area(points) < 0.0f) std::reverse(points.begin(), points.end());
}

namespace {
// Convexity test shared with the convex inset: turns of |z| <= 1e-5 are ignored.
bool ring_is_convex(const Ring& p) {
    const std::size_t n = p.size();
    // Holds the direction of the first turn that counts; a later turn the other way ends the test.
    // A ring with no such turn, for example collinear points, passes, so callers check the point
    // count themselves.
    int sign = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = p[i];
        const Point b = p[(i + 1) % n];
        const Point c = p[(i + 2) % n];
        const float z = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
        if (std::fabs(z) <= 1e-5f) continue;
        const int s = z > 0.0f ? 1 : -1;
        if (sign == 0) {
            sign = s;
        } else if (s != sign) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool ring_is_convex_for_inset(const Ring& p);
// Gives the file-local test external linkage, so that the inset and the clipping code judge
// convexity with the same threshold.
bool ring_is_convex_for_inset(const Ring& p) { return ring_is_convex(p); }

// Returns a counter-clockwise ring fit for the convex clipper, or nothing when the shape is
// curved, has fewer than three points or turns both ways. An empty optional therefore means
// another route is needed, not that the area is zero.
std::optional<Ring> convex_polygon_for_region(const LeafletRegion& region) {
    const RegionGeometry& g = region.geometry;
    switch (g.shape) {
        case RegionShape::Circle:
        case RegionShape::Ellipse:
            return std::nullopt;
        case RegionShape::Rectangle: {
            const float th = g.rotate_degrees * quor_core::kDegToRad<float>;
            const float sn = std::sin(th);
            const float co = std::cos(th);
            const float hw = g.size[0] / 2.0f;
            const float hh = g.size[1] / 2.0f;
            Ring r{rotate_about(g.center, -hw, -hh, sn, co), rotate_about(g.center, hw, -hh, sn, co),
                   rotate_about(g.center, hw, hh, sn, co), rotate_about(g.center, -hw, hh, sn, co)};
            // With positive sizes the corners are already counter-clockwise; a single negative
            // size mirrors them, and this restores the order.
            ensure_ccw_polygon(r);
            return r;
        }
        case RegionShape::Polygon: {
            Ring pts = transformed_polygon_points(region);
            if (pts.size() < 3) return std::nullopt;
            if (!ring_is_convex(pts)) return std::nullopt;
            ensure_ccw_polygon(pts);
            return pts;
        }
    }
    return std::nullopt;
}

// Cuts the subject by the half-plane of one clip edge after another, each pass feeding the next.
// The clip ring must be convex and counter-clockwise because its interior is taken to lie left of
// every edge; the subject may run either way. The result can contain coincident points where the
// rings just touch.
Ring convex_polygon_intersection(const Ring& subject, const Ring& clip) {
    if (subject.size() <= 2 || clip.size() <= 2) return {};
    Ring work = subject;
    const std::size_t m = clip.size();
    Ring next;
    for (std::size_t j = 0; j < m; ++j) {
        const Point b = clip[j];
        const Point c = clip[(j + 1) % m];
        const Point g = region_core_sub(c, b);
        // The small negative limit keeps points lying on the edge despite rounding. The cross
        // product grows with the edge length, so the tolerated distance is 1e-5 divided by that
        // length.
        auto inside = [&](Point q) { return quor_core::cross_2d(g, region_core_sub(q, b)) >= -1e-5f; };
        next.clear();
        // Starting from the last point makes the closing edge of the subject part of the loop. The
        // ring must not be empty here, which the early return after each pass ensures.
        Point prev = work.back();
        bool prev_in = inside(prev);
        for (const Point& p : work) {
            const bool p_in = inside(p);
            auto crossing = [&]() {
                const Point dp = region_core_sub(p, prev);
                const float den = quor_core::cross_2d(g, dp);
                // An edge nearly parallel to the clip line has no stable crossing, and dividing by
                // this value would throw the point far away, so the current point stands in.
                if (std::fabs(den) <= 1e-8f) return p;
                // Solves for the fraction along prev to p that lies on the clip line. For clip
                // edge (0,0) to (2,0), prev (1,-1) and p (1,3), den is 8 and the numerator 2, so t
                // = 0.25 and the crossing is (1,0).
                const float t = quor_core::cross_2d(g, region_core_sub(b, prev)) / den;
                return Point{prev.x + t * dp.x, prev.y + t * dp.y};
            };
            if (p_in) {
                // On entry the crossing goes in before the point itself, which keeps the output in
                // ring order.
                if (!prev_in) next.push_back(crossing());
                next.push_back(p);
            } else if (prev_in) {
                next.push_back(crossing());
            }
            prev = p;
            prev_in = p_in;
        }
        work.swap(next);
        if (work.empty()) return {};
    }
    return work;
}

RegionAreaEstimate region_area_estimate(const LeafletRegion& region) {
    // This factor is slightly below pi: radius 1 gives about 3.1365, while the exact routes give
    // about 3.1416. The two kinds of area should not be compared as if equal.
    constexpr float kF = 3.1365485f;
    const RegionGeometry& g = region.geometry;
    switch (g.shape) {
        case RegionShape::Circle:
            return {"analytic_circle_buffered_64_segment", std::nullopt, g.radius[0] * g.radius[0] * kF, false};
        case RegionShape::Ellipse:
            return {"analytic_ellipse_buffered_64_segment", std::nullopt, g.radius[0] * kF * g.radius[1], false};
        case RegionShape::Rectangle:
            return {"analytic_rectangle", std::nullopt, g.size[0] * g.size[1], true};
        case RegionShape::Polygon:
            return {"analytic_polygon_shoelace", std::nullopt, polygon_area(transformed_polygon_points(region)), true};
    }
    return {};
}

// Returns nothing when this route cannot give the area, so the caller has to treat that
// differently from a returned 0.
std::optional<float> exact_single_region_area(const LeafletRegion& region, const RegionBounds& bounds) {
    const RegionGeometry& g = region.geometry;
    switch (g.shape) {
        case RegionShape::Circle:
            if (g.radius[0] <= 0.0f) return 0.0f;
            return circle_rectangle_intersection_area({g.center.x, g.center.y, g.radius[0]}, bounds);
        case RegionShape::Ellipse: {
            const RegionBounds eb = *region_bounds(region);
            const float lx = fmax_num(eb.min_x, bounds.min_x);
            const float hx = fmin_num(eb.max_x, bounds.max_x);
            const float ly = fmax_num(eb.min_y, bounds.min_y);
            const float hy = fmin_num(eb.max_y, bounds.max_y);
            // An ellipse that misses the box, or merely touches it, yields no value rather than
            // zero. The negated comparisons send NaN bounds the same way.
            if (!(hx > lx) || !(hy > ly)) return std::nullopt;
            // Exact float comparison works because fmin and fmax hand back one of their operands
            // unchanged. Equality on all four sides means the box cuts nothing off, and the plain
            // ellipse formula applies.
            if (lx == eb.min_x && hx == eb.max_x && ly == eb.min_y && hy == eb.max_y)
                return quor_core::kPi<float> * g.radius[0] * g.radius[1];
            return ellipse_rectangle_intersection_area(g.center, g.radius[0], g.radius[1], bounds, g.rotate_degrees);
        }
        case RegionShape::Rectangle:
        case RegionShape::Polygon: {
            // Rectangles are finished here, as they have a convex ring in every case. What
            // continues below is a polygon that was refused.
            if (auto convex = convex_polygon_for_region(region)) {
                const Ring clipped = convex_polygon_intersection(*convex, bounds_ring(bounds));
                return polygon_area(clipped);
            }
            Ring pts = transformed_polygon_points(region);
            if (pts.size() < 3) return std::nullopt;
            // A non-convex ring is not clipped, so its full area is the answer only if all its
            // points lie in the box, give or take 1e-6.
            for (const Point& p : pts) {
                if (p.x < bounds.min_x - 1e-6f || p.x > bounds.max_x + 1e-6f || p.y < bounds.min_y - 1e-6f ||
                    p.y > bounds.max_y + 1e-6f)
                    return std::nullopt;
            }
            ensure_ccw_polygon(pts);
            return std::fabs(shoelace_signed_area(pts));
        }
    }
    return std::nullopt;
}

// ---- point tests and periodic images ---------------------------------------------------------

namespace {
// Undoes the region's rotation, the inverse of rotate_about, so that tests can use axis-aligned
// formulas. For a region turned by 90 degrees, a point at centre + (0, 2) becomes (2, 0).
Point local_coords(const RegionGeometry& g, Point q) {
    const float th = g.rotate_degrees * quor_core::kDegToRad<float>;
    const float sn = std::sin(th);
    const float co = std::cos(th);
    const Point d = region_core_sub(q, g.center);
    return {d.x * co + d.y * sn, -d.x * sn + d.y * co};
}
}  // namespace

// Points exactly on the outline count as contained for circles, ellipses and rectangles. For
// polygons the outline is left to point_in_polygon_strict.
bool region_contains_point(const LeafletRegion& region, Point q) {
    const RegionGeometry& g = region.geometry;
    switch (g.shape) {
        case RegionShape::Circle: {
            const float dx = q.x - g.center.x;
            const float dy = q.y - g.center.y;
            return dx * dx + dy * dy <= g.radius[0] * g.radius[0];
        }
        case RegionShape::Ellipse: {
            const Point l = local_coords(g, q);
            const float u = l.x / g.radius[0];
            const float v = l.y / g.radius[1];
            return u * u + v * v <= 1.0f;
        }
        case RegionShape::Rectangle: {
            const Point l = local_coords(g, q);
            return std::fabs(l.x) <= g.size[0] * 0.5f && std::fabs(l.y) <= g.size[1] * 0.5f;
        }
        case RegionShape::Polygon: {
            const Ring pts = transformed_polygon_points(region);
            return point_in_polygon_strict(q, pts);
        }
    }
    return false;
}

// Unsigned: the result does not tell inside from outside, so pair it with region_contains_point
// where that matters.
float region_boundary_distance(const LeafletRegion& region, Point q) {
    const RegionGeometry& g = region.geometry;
    switch (g.shape) {
        case RegionShape::Circle: {
            const float dx = q.x - g.center.x;
            const float dy = q.y - g.center.y;
            return std::fabs(std::sqrt(dx * dx + dy * dy) - g.radius[0]);
        }
        case RegionShape::Ellipse: {
            const Point l = local_coords(g, q);
            const float u = l.x / g.radius[0];
            const float v = l.y / g.radius[1];
            // An estimate that scales the normalised radius by the smaller semi-axis. For radii 4
            // and 2, point (0,3) gives 2 * 0.5 = 1, the true distance, while (6,0) also gives 1
            // although it lies 2 away.
            return fmin_num(g.radius[0], g.radius[1]) * std::fabs(std::sqrt(u * u + v * v) - 1.0f);
        }
        case RegionShape::Rectangle: {
            // Inside: the nearer face. Outside: the distance to the nearest point of the rectangle
            // (a face or a corner), not to the nearest face's line, which would rank every
            // periodic image beside the rectangle as close as the point itself.
            const Point l = local_coords(g, q);
            // Both are negative inside. For a 4 by 2 rectangle, local point (5,5) gives ex = 3 and
            // ey = 4, hence a corner distance of 5.
            const float ex = std::fabs(l.x) - g.size[0] * 0.5f, ey = std::fabs(l.y) - g.size[1] * 0.5f;
            if (ex <= 0.0f && ey <= 0.0f) return fmin_num(-ex, -ey);
            return std::hypot(std::fmax(ex, 0.0f), std::fmax(ey, 0.0f));
        }
        case RegionShape::Polygon: {
            const Ring pts = transformed_polygon_points(region);
            if (pts.size() < 2) return 0.0f;
            return min_edge_distance(q, pts);
        }
    }
    return 0.0f;
}

// Zero means the point is acceptable. Inside the ring the result is how far the point falls short
// of buffer + margin from the nearest edge: buffer 2, margin 0.5 and edge distance 1 give 1.5.
// Outside it is the plain distance to the ring.
float polygon_boundary_margin_violation_distance(const Ring& ring, Point q, float buffer, float margin) {
    if (ring.size() >= 3 && point_in_polygon_strict(q, ring)) {
        // Without a positive buffer, being inside is enough and the margin is ignored.
        if (buffer <= 0.0f) return 0.0f;
        return fmax_num(buffer + margin - min_edge_distance(q, ring), 0.0f);
    }
    if (ring.size() < 2) return 0.0f;
    return min_edge_distance(q, ring);
}

namespace {
// Whole periods that bring k into [lo, hi], with one to spare on each side. A shape millions of
// periods away from the cell (or larger than millions of periods) keeps its own place: its images
// would be no better resolved in single precision, and the shift count must stay castable.
constexpr double kMaxPeriodShift = 1.0e6;

// The whole-period shifts from `first` to `last` that bring a point near a span.
struct ShiftSpan {
    long long first = 0, last = 0;
};

ShiftSpan shift_range(float k, float lo, float hi) {
    // The empty span {0, 0} means no shift, so the point is still tried at its own place.
    if (!std::isfinite(k) || !std::isfinite(lo) || !std::isfinite(hi)) return {};
    // Works in double so that the difference of two floats is not rounded before floor and ceil.
    // With k = 0.2 and the span 2.1 to 2.9, the shifts are 1 to 3, widened to 0 to 4.
    const double first = std::floor(static_cast<double>(lo) - static_cast<double>(k));
    const double last = std::ceil(static_cast<double>(hi) - static_cast<double>(k));
    if (!(std::fabs(first) <= kMaxPeriodShift && std::fabs(last) <= kMaxPeriodShift)) return {};
    return {static_cast<long long>(first) - 1, static_cast<long long>(last) + 1};
}

// Used when there are no bounds to derive a range from: 17 shifts per periodic axis, 289 images
// when both are periodic.
constexpr ShiftSpan kFallbackShifts{-8, 8};
}  // namespace

std::vector<Point> periodic_region_point_images_basis(const LeafletRegion& region, Point q, const RegionBounds& box,
                                                      bool periodic_x, bool periodic_y, const std::optional<LayoutBasis>& basis) {
    return periodic_point_images_near_bounds(region_bounds(region), q, box, periodic_x, periodic_y, basis);
}

// Visits the shifted copies of q that may fall near the bounds and stops at the first one the test
// accepts. The range is deliberately a little wide, so the test itself must decide whether an
// image counts. The context pointer is passed through untouched.
bool any_periodic_image_near_bounds(const std::optional<RegionBounds>& rb, Point q, const RegionBounds& box, bool periodic_x,
                                    bool periodic_y, const std::optional<LayoutBasis>& basis, bool (*test)(Point, void*),
                                    void* context) {
    if (periodic_x && periodic_y && basis.has_value()) {
        const Point O = basis->origin;
        const Point a = basis->a;
        const Point b = basis->b;
        const float det = quor_core::cross_2d(a, b);
        // Solves p = O + s*a + t*b for s and t by Cramer's rule, which makes one lattice period a
        // step of 1. The basis vectors must not be parallel, or det is zero.
        auto frac = [&](Point p) {
            const float s = ((p.x - O.x) * b.y - (p.y - O.y) * b.x) / det;
            const float t = ((p.y - O.y) * a.x - (p.x - O.x) * a.y) / det;
            return Point{s, t};
        };
        const Point st = frac(q);
        ShiftSpan is = kFallbackShifts, js = kFallbackShifts;
        if (rb) {
            // The map to lattice coordinates is affine, so the extremes of the box are reached at
            // its corners, and four points suffice even for a skewed basis.
            const Point corners[4] = {{rb->min_x, rb->min_y}, {rb->max_x, rb->min_y}, {rb->max_x, rb->max_y},
                                      {rb->min_x, rb->max_y}};
            const float inf = std::numeric_limits<float>::infinity();
            float lo_s = inf, hi_s = -inf, lo_t = inf, hi_t = -inf;
            for (const Point& c : corners) {
                const Point f = frac(c);
                lo_s = fmin_num(lo_s, f.x);
                hi_s = fmax_num(hi_s, f.x);
                lo_t = fmin_num(lo_t, f.y);
                hi_t = fmax_num(hi_t, f.y);
            }
            is = shift_range(st.x, lo_s, hi_s);
            js = shift_range(st.y, lo_t, hi_t);
        }
        for (long long i = is.first; i <= is.last; ++i) {
            for (long long j = js.first; j <= js.last; ++j) {
                const float si = st.x + static_cast<float>(i);
                const float tj = st.y + static_cast<float>(j);
                if (test({O.x + si * a.x + tj * b.x, O.y + si * a.y + tj * b.y}, context)) return true;
            }
        }
        return false;
    }
    const float Lx = box.max_x - box.min_x;
    const float Ly = box.max_y - box.min_y;
    // An axis whose length is zero, negative or not finite is treated as non-periodic. Its span
    // stays {0, 0}, and the divisions by Lx or Ly below are skipped.
    const bool use_x = periodic_x && std::isfinite(Lx) && Lx > 0.0f;
    const bool use_y = periodic_y && std::isfinite(Ly) && Ly > 0.0f;
    ShiftSpan is, js;
    if (rb) {
        // The box origin is not subtracted because shift_range uses differences, in which it would
        // cancel.
        if (use_x) is = shift_range(q.x / Lx, rb->min_x / Lx, rb->max_x / Lx);
        if (use_y) js = shift_range(q.y / Ly, rb->min_y / Ly, rb->max_y / Ly);
    } else {
        if (use_x) is = kFallbackShifts;
        if (use_y) js = kFallbackShifts;
    }
    for (long long i = is.first; i <= is.last; ++i)
        for (long long j = js.first; j <= js.last; ++j)
            if (test({q.x + static_cast<float>(i) * Lx, q.y + static_cast<float>(j) * Ly}, context)) return true;
    return false;
}

std::vector<Point> periodic_point_images_near_bounds(const std::optional<RegionBounds>& rb, Point q, const RegionBounds& box,
                                                     bool periodic_x, bool periodic_y, const std::optional<LayoutBasis>& basis) {
    std::vector<Point> images;
    // The callback has no captures, as the function pointer parameter requires, and gets the
    // vector through the context. Returning false keeps the walk going so that all images are
    // collected.
    any_periodic_image_near_bounds(
        rb, q, box, periodic_x, periodic_y, basis,
        [](Point image, void* out) {
            static_cast<std::vector<Point>*>(out)->push_back(image);
            return false;
        },
        &images);
    return images;
}

}  // namespace vorn_membrane
