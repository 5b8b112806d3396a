// Polygon utilities: areas, containment with clearance, distances, insets and projections.

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

// Answers questions of area, containment, distance, inset and projection for open rings of float
// points, where the last vertex joins the first by index wrapping. Distances rest on the closest
// point of a segment, and containment on counting edge crossings, with a separate boundary test
// where edge points matter. Inset functions return no value when their method does not apply,
// which differs from an empty ring or zero area, meaning that nothing is left. Small tolerances
// absorb float error, so changing one shifts which borderline points and shapes are accepted.
bool ring_is_convex_for_inset(const Ring& p);

namespace {
constexpr float kPolygonUtilsInf = std::numeric_limits<float>::infinity();

float polygon_utils_dot(Point u, Point v) { return u.x * v.x + u.y * v.y; }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
float polygon_utils_norm(Point u) { return std::sqrt(u.x * u.x + u.y * u.y); }

Point closest_on_segment(Point q, Point s, Point e) {
    const Point d = sub(e, s);
    const float l2 = polygon_utils_dot(d, d);
    // A segment shorter than about 0.0003 is treated as its start point, which avoids dividing by
    // almost zero.
    if (l2 <= 1.1920929e-7f) return s;
    float t = polygon_utils_dot(sub(q, s), d) / l2;
    // Clamping keeps the result on the segment rather than on its line: for (0,0) to (4,0) and q =
    // (6,3), t is 1.5 and becomes 1, giving (4,0).
    t = std::clamp(t, 0.0f, 1.0f);
    return {s.x + t * d.x, s.y + t * d.y};
}

float dist_to_segment(Point q, Point s, Point e) { return polygon_utils_norm(sub(q, closest_on_segment(q, s, e))); }

// The mean of the vertices, not the centroid of the area, so extra vertices along one side pull it
// that way. It can fall outside a concave ring, and the ring must not be empty because its size is
// the divisor.
Point vertex_centroid(const Ring& ring) {
    Point s{0.0f, 0.0f};
    for (const Point& p : ring) {
        s.x += p.x;
        s.y += p.y;
    }
    const float n = static_cast<float>(ring.size());
    return {s.x / n, s.y / n};
}
}  // namespace

float polygon_area(const Ring& ring) {
    if (ring.size() < 3) return 0.0f;
    return std::fabs(shoelace_signed_area(ring));
}

// The closing edge is included, so a ring of two points counts its one segment twice.
float polygon_perimeter(const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 2) return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += polygon_utils_norm(sub(ring[(i + 1) % n], ring[i]));
    return sum;
}

// Counts the edges crossed by a ray toward positive x; an odd count means inside. A point exactly
// on an edge can go either way: in the unit square (0, 0.5) counts as inside and (1, 0.5) does
// not.
bool point_in_polygon_strict(Point q, const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Point pi = ring[i];
        const Point pj = ring[j];
        // The half-open comparison counts a vertex shared by two edges once when the ray passes
        // through it. It also skips horizontal edges, so the division never meets a zero height.
        if ((q.y < pi.y) != (q.y < pj.y) && q.x < (q.y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y) + pi.x) inside = !inside;
    }
    return inside;
}

// The distance has no sign, so callers must test the side separately. Fewer than two points give
// 0, which fails any real clearance.
float min_edge_distance(Point q, const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 2) return 0.0f;
    float best = kPolygonUtilsInf;
    for (std::size_t i = 0; i < n; ++i) best = fmin_num(best, dist_to_segment(q, ring[i], ring[(i + 1) % n]));
    return best;
}

bool point_in_polygon_or_boundary(Point q, const Ring& ring) {
    const std::size_t n = ring.size();
    if (n == 0) return false;
    if (n >= 3 && point_in_polygon_strict(q, ring)) return true;
    for (std::size_t i = 0; i < n; ++i) {
        const Point c = closest_on_segment(q, ring[i], ring[(i + 1) % n]);
        const Point d = sub(q, c);
        // The limit applies to the squared distance, so points up to 0.001 outside the ring are
        // still accepted.
        if (polygon_utils_dot(d, d) <= 1e-6f) return true;
    }
    return false;
}

bool polygon_boundary_contains_point(const Ring& ring, Point q, float buffer, float margin) {
    // The margin counts only together with a positive buffer: buffer 1 and margin 2 need a
    // clearance of 3, while buffer 0 and margin 2 need none and accept boundary points.
    const float c = buffer > 0.0f ? fmax_num(margin, 0.0f) + buffer : 0.0f;
    if (c <= 1e-6f) return point_in_polygon_or_boundary(q, ring);
    if (ring.size() < 3) return false;
    if (!point_in_polygon_strict(q, ring)) return false;
    return min_edge_distance(q, ring) >= c - 1e-5f;
}

// Counts how many other rings contain the first vertex of each ring, so the rings must be nested
// or apart, not crossing. Even depth marks an outer ring and odd depth a hole; an empty ring keeps
// depth 0.
std::vector<unsigned> ring_nesting_depths(const std::vector<Ring>& rings) {
    std::vector<unsigned> depths(rings.size(), 0);
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (rings[i].empty()) continue;
        const Point q = rings[i][0];
        unsigned d = 0;
        for (std::size_t k = 0; k < rings.size(); ++k)
            if (k != i && rings[k].size() >= 3 && point_in_polygon_strict(q, rings[k])) ++d;
        depths[i] = d;
    }
    return depths;
}

bool nested_polygon_forest_contains_point(const std::vector<Ring>& rings, Point q, float buffer, float margin) {
    const std::vector<unsigned> depth = ring_nesting_depths(rings);
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const bool strict = rings[i].size() >= 3 && point_in_polygon_strict(q, rings[i]);
        // The first ring whose edge the point touches settles the answer. It is accepted only when
        // no clearance is asked for and that ring is an outer one, so the edge of a hole is
        // refused.
        if (point_in_polygon_or_boundary(q, rings[i]) && !strict)
            return buffer <= 1e-6f && margin <= 1e-6f && depth[i] % 2 == 0;
    }
    std::size_t count = 0;
    for (const Ring& r : rings)
        if (r.size() >= 3 && point_in_polygon_strict(q, r)) ++count;
    // An even count is outside or in a hole. An island within a hole lies in three rings and
    // counts as inside again.
    if (count % 2 == 0) return false;
    // Here the margin counts even without a buffer, unlike in polygon_boundary_contains_point.
    const float c = fmax_num(buffer, 0.0f) + fmax_num(margin, 0.0f);
    if (c <= 1e-6f) return true;
    for (const Ring& r : rings)
        if (!(min_edge_distance(q, r) >= c - 1e-5f)) return false;
    return true;
}

// Each product is negative only when the two ends lie on opposite sides of the other segment.
// Touching or collinear segments give about zero and do not count as crossing.
bool segments_properly_cross(Point p, Point q, Point r, Point s) {
    return quor_core::cross_2d(sub(q, p), sub(r, p)) * quor_core::cross_2d(sub(q, p), sub(s, p)) < -1e-6f &&
           quor_core::cross_2d(sub(s, r), sub(p, r)) * quor_core::cross_2d(sub(s, r), sub(q, r)) < -1e-6f;
}

float segment_segment_distance(Point p, Point q, Point r, Point s) {
    if (segments_properly_cross(p, q, r, s)) return 0.0f;
    // If two segments do not cross, their shortest gap always involves an endpoint, so four
    // point-to-segment distances are enough.
    float d = dist_to_segment(p, r, s);
    d = fmin_num(d, dist_to_segment(q, r, s));
    d = fmin_num(d, dist_to_segment(r, p, q));
    d = fmin_num(d, dist_to_segment(s, p, q));
    return d;
}

float polygon_distance(const Ring& a, const Ring& b) {
    if (a.size() < 2 || b.size() < 2) return kPolygonUtilsInf;
    // The vertex tests catch one ring lying wholly within the other, where the edges stay apart
    // but the distance must be 0.
    for (const Point& p : a)
        if (point_in_polygon_or_boundary(p, b)) return 0.0f;
    for (const Point& p : b)
        if (point_in_polygon_or_boundary(p, a)) return 0.0f;
    float best = kPolygonUtilsInf;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            best = fmin_num(best, segment_segment_distance(a[i], a[(i + 1) % a.size()], b[j], b[(j + 1) % b.size()]));
    return best;
}

std::optional<float> polygon_non_adjacent_edge_clearance(const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        const Point d = sub(ring[(i + 1) % n], ring[i]);
        // Edges shorter than 1e-5 are refused, because the edges on either side of one almost
        // touch and would give a false clearance.
        if (polygon_utils_dot(d, d) <= 1e-10f) return std::nullopt;
    }
    float best = kPolygonUtilsInf;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 2; j < n; ++j) {
            // The first and last edges share vertex 0, so they are adjacent despite their indices.
            // A triangle has no other pairs and therefore gives no value.
            if (i == 0 && j == n - 1) continue;
            any = true;
            best = fmin_num(best, segment_segment_distance(ring[i], ring[(i + 1) % n], ring[j], ring[(j + 1) % n]));
        }
    }
    if (!any || !std::isfinite(best)) return std::nullopt;
    return best;
}

// Matches vertices to the corners of their bounding box from any starting corner and in either
// direction. Each corner can be used once, so a repeated vertex leaves another point unmatched and
// the ring is refused.
std::optional<RegionBounds> axis_aligned_rectangle_polygon_bounds(const Ring& ring) {
    if (ring.size() != 4) return std::nullopt;
    const RegionBounds b = rect_ring_bounds(ring);
    const Point corners[4] = {{b.min_x, b.min_y}, {b.max_x, b.min_y}, {b.max_x, b.max_y}, {b.min_x, b.max_y}};
    bool used[4] = {false, false, false, false};
    for (const Point& p : ring) {
        bool matched = false;
        for (int c = 0; c < 4; ++c) {
            if (used[c]) continue;
            if (std::fabs(p.x - corners[c].x) < 1e-5f && std::fabs(p.y - corners[c].y) < 1e-5f) {
                used[c] = true;
                matched = true;
                break;
            }
        }
        if (!matched) return std::nullopt;
    }
    return b;
}

bool polygon_within_bounds(const Ring& ring, const RegionBounds& b) {
    for (const Point& p : ring) {
        // The negated form makes a NaN coordinate fail; an empty ring passes.
        if (!(b.min_x - 1e-6f <= p.x && p.x <= b.max_x + 1e-6f && b.min_y - 1e-6f <= p.y && p.y <= b.max_y + 1e-6f))
            return false;
    }
    return true;
}

// Cuts the ring by every edge line moved inward by d. This holds only for convex rings, so others
// give no value, while an empty ring means the inset has used up the whole area.
std::optional<Ring> convex_polygon_inset_polygon(const Ring& ring, float d) {
    if (ring.size() < 3 || d < 0.0f) return std::nullopt;
    if (!ring_is_convex_for_inset(ring)) return std::nullopt;
    Ring poly = ring;
    ensure_ccw_polygon(poly);
    if (d <= 1e-6f) return poly;
    // The cutting lines must come from the untouched ring, since poly gains and loses vertices
    // during the loop.
    const Ring ccw = poly;
    for (std::size_t i = 0; i < ccw.size(); ++i) {
        const Point u = ccw[i];
        const Point v = ccw[(i + 1) % ccw.size()];
        const float L = polygon_utils_norm(sub(v, u));
        if (L <= 1e-8f) return std::nullopt;
        // The left normal points inward only because the ring was made counter-clockwise. For the
        // edge (0,0) to (4,0) and d = 1 the shift is (0,1).
        const Point o{d * (-(v.y - u.y)) / L, d * (v.x - u.x) / L};
        poly = convex_polygon_clip_half_plane(poly, {u.x + o.x, u.y + o.y}, {v.x + o.x, v.y + o.y});
        if (poly.size() <= 2 || polygon_area(poly) <= 1e-6f) return Ring{};
    }
    return poly;
}

// Area minus perimeter times d, plus d squared times a sum of corner terms. For a 10 x 10 square
// and d = 1 each corner adds 1, so the result is 100 - 40 + 4 = 64. It is valid only while no
// edges collide or vanish, hence the checks before it.
std::optional<float> exact_simple_polygon_inset_area_before_topology_event(const Ring& ring, float d) {
    const std::size_t n = ring.size();
    if (n < 3 || d < 0.0f) return std::nullopt;
    if (n >= 4) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 2; j < n; ++j) {
                if (i == 0 && j == n - 1) continue;
                if (segments_properly_cross(ring[i], ring[(i + 1) % n], ring[j], ring[(j + 1) % n])) return std::nullopt;
            }
    }
    if (d <= 1e-6f) return polygon_area(ring);
    const std::optional<float> k = polygon_non_adjacent_edge_clearance(ring);
    // Two facing edges each move by d, so their gap must exceed 2d. A triangle has no clearance
    // value and stops here for any d above the tolerance.
    if (!k || *k <= 2.0f * d + 1e-5f) return std::nullopt;
    Ring p = ring;
    ensure_ccw_polygon(p);
    float S = 0.0f;
    for (std::size_t w = 0; w < n; ++w) {
        const Point h = sub(p[w], p[(w + n - 1) % n]);
        const Point l = sub(p[(w + 1) % n], p[w]);
        if (polygon_utils_norm(h) <= 1e-8f || polygon_utils_norm(l) <= 1e-8f) return std::nullopt;
        const float N = std::atan2(quor_core::cross_2d(h, l), polygon_utils_dot(h, l));
        const float theta = quor_core::kPi<float> - N;
        if (theta > quor_core::kPi<float>) {
            // At an inward corner the inset boundary is an arc around the vertex. The edge strips
            // leave out a circular sector there, and its area is taken away as half the excess
            // angle.
            S += (theta - quor_core::kPi<float>) * (-0.5f);
        } else {
            const float t = std::tan(theta * 0.5f);
            if (std::fabs(t) <= 1e-8f) return std::nullopt;
            // At an outward corner the strips of the two edges overlap, and this adds back the
            // part subtracted twice.
            S += 1.0f / t;
        }
    }
    const float value = d * d * S + (polygon_area(ring) - polygon_perimeter(ring) * d);
    // A clearly negative area means the formula no longer fits the shape; slightly negative ones
    // are rounding and become 0.
    if (value < -1e-4f) return std::nullopt;
    return fmax_num(value, 0.0f);
}

// ---- projection, clipping, inset -------------------------------------------------------------

Point nearest_point_on_polygon_boundary(Point q, const Ring& ring) {
    const std::size_t n = ring.size();
    if (n == 0) return q;
    Point best = q;
    float best_d2 = kPolygonUtilsInf;
    auto consider = [&](Point s, Point e) {
        const Point c = closest_on_segment(q, s, e);
        const Point d = sub(q, c);
        const float d2 = polygon_utils_dot(d, d);
        // The strict comparison keeps the earliest edge on a tie, and the closing edge is tried
        // last, so equal distances resolve the same way each time.
        if (d2 < best_d2) {
            best_d2 = d2;
            best = c;
        }
    };
    for (std::size_t i = 1; i < n; ++i) consider(ring[i - 1], ring[i]);
    consider(ring[n - 1], ring[0]);
    return best;
}

Point project_point_to_polygon(Point q, const Ring& ring) {
    if (point_in_polygon_strict(q, ring)) return q;
    const Point B = nearest_point_on_polygon_boundary(q, ring);
    const Point c = vertex_centroid(ring);
    // Steps 0.1 percent from the boundary toward the vertex centroid, so that the strict test can
    // see the point as inside. In a square from 0 to 10, (12,5) goes to (10,5) and then (9.995,5).
    // The ring must not be empty.
    return {B.x + (c.x - B.x) * 0.001f, B.y + (c.y - B.y) * 0.001f};
}

// Brings the point inside first, then pushes it straight away from its nearest edge until it is m
// away. In a square from 0 to 10 with margin 2, (12,5) ends at (8,5).
Point project_point_to_polygon_with_margin(Point q, const Ring& ring, float margin) {
    if (ring.size() < 3) return q;
    const float m = fmax_num(margin, 0.0f);
    if (m <= 1e-6f) return point_in_polygon_strict(q, ring) ? q : project_point_to_polygon(q, ring);
    if (!point_in_polygon_strict(q, ring)) q = project_point_to_polygon(q, ring);
    if (min_edge_distance(q, ring) >= m) return q;
    const Point u = nearest_point_on_polygon_boundary(q, ring);
    Point w = sub(q, u);
    const Point c = vertex_centroid(ring);
    // A point on the boundary gives no direction to push in, so the direction to the vertex
    // centroid is used instead.
    if (polygon_utils_norm(w) <= 1e-6f) {
        w = sub(c, u);
        if (polygon_utils_norm(w) <= 1e-6f) return q;
    }
    const float len = polygon_utils_norm(w);
    const Point C{u.x + m * w.x / len, u.y + m * w.y / len};
    // Moving away from one edge can leave the point too near another, as at a corner: (9.9, 9.5)
    // would move to (8, 9.5), still 0.5 from the top. The vertex centroid is returned then.
    if (point_in_polygon_strict(C, ring) && min_edge_distance(C, ring) >= m - 1e-4f) return C;
    return c;
}

// Keeps the part of the ring to the left of the line from a to b. Starting with the last vertex as
// the previous one covers the closing edge. The result is empty when everything lies on the right.
Ring convex_polygon_clip_half_plane(const Ring& ring, Point a, Point b) {
    if (ring.size() < 3) return {};
    const Point d = sub(b, a);
    auto inside = [&](Point q) { return quor_core::cross_2d(d, sub(q, a)) >= -1e-5f; };
    Ring out;
    Point prev = ring.back();
    bool prev_in = inside(prev);
    for (const Point& p : ring) {
        const bool p_in = inside(p);
        auto crossing = [&]() {
            const Point dp = sub(p, prev);
            const float den = quor_core::cross_2d(d, dp);
            if (std::fabs(den) <= 1e-8f) return p;
            // Gives the position of the cut along the edge: from (0,0) to (0,4) against the line
            // through (0,1) and (1,1), t is 0.25 and the cut is at (0,1).
            const float t = quor_core::cross_2d(d, sub(a, prev)) / den;
            return Point{prev.x + t * dp.x, prev.y + t * dp.y};
        };
        if (p_in) {
            // On the way in, the cut point must come before the vertex to keep the ring's order;
            // on the way out only the cut point is added.
            if (!prev_in) out.push_back(crossing());
            out.push_back(p);
        } else if (prev_in) {
            out.push_back(crossing());
        }
        prev = p;
        prev_in = p_in;
    }
    return out;
}

std::optional<float> exact_axis_aligned_rectangle_polygon_inset_area(const Ring& ring, float d) {
    if (ring.size() != 4 || !(d >= 0.0f)) return std::nullopt;
    const std::optional<RegionBounds> b = axis_aligned_rectangle_polygon_bounds(ring);
    if (!b) return std::nullopt;
    const float w = b->max_x - b->min_x;
    const float h = b->max_y - b->min_y;
    // Each side is clamped separately, since two negative sides would multiply to a positive area.
    // A 10 x 6 rectangle gives 12 for d = 2 and 0 from d = 3 on.
    return fmax_num(w - 2.0f * d, 0.0f) * fmax_num(h - 2.0f * d, 0.0f);
}

}  // namespace vorn_membrane
