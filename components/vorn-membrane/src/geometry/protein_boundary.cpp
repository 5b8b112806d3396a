// Point queries of a protein boundary (containment with clearance, projection, bounds) and the
// ordering keys of the hull constructions.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {
// Answers point queries against one of five boundary shapes: whether a point is inside with a
// clearance, where a point outside should move to, and what rectangle encloses the shape. Each
// query tries the shapes in turn with get_if and takes the forest of nested rings last through
// std::get, which throws for any other alternative, so a new shape needs its own branch in all
// three. Projection leans on the two hole helpers, which test a candidate and then push it out.
// The ordering functions at the end stand apart and fix a repeatable order for points around an
// anchor and for rings.
constexpr float kProteinBoundaryInf = std::numeric_limits<float>::infinity();

float dist2(Point a, Point b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }

// This is the average of the vertices, not the area centroid, so closely spaced vertices pull it
// their way. An empty ring would divide by zero; callers get here only after hole_conflicts has
// seen at least three vertices.
Point vertex_mean(const Ring& r) {
    Point s{0.0f, 0.0f};
    for (const Point& p : r) {
        s.x += p.x;
        s.y += p.y;
    }
    const float n = static_cast<float>(r.size());
    return {s.x / n, s.y / n};
}

// A point conflicts when it is in the hole, on its edge, or nearer to the edge than e. The 1e-5
// slack keeps a point placed at the exact clearance from failing through rounding.
bool hole_conflicts(const Ring& hole, Point c, float e) {
    if (hole.size() < 3) return false;
    if (point_in_polygon_or_boundary(c, hole)) return true;
    return e > 1e-6f && min_edge_distance(c, hole) < e - 1e-5f;
}

// Goes to the nearest point of the hole's edge and continues outward along the line from the
// hole's vertex mean. For a square hole from (-1,-1) to (1,1), c = (0.5, 0) and e = 1, the edge
// point is (1, 0) and the result is (2.01, 0).
std::optional<Point> push_point_out_of_hole(Point c, const Ring& outer, const Ring& hole, float e) {
    const Point n = nearest_point_on_polygon_boundary(c, hole);
    const Point g = vertex_mean(hole);
    Point d{n.x - g.x, n.y - g.y};
    float L = std::sqrt(d.x * d.x + d.y * d.y);
    // If the edge point coincides with the vertex mean it gives no direction, so the direction
    // from the mean to c is used. If that is also degenerate there is nowhere to push.
    if (L <= 1e-6f) {
        d = {c.x - g.x, c.y - g.y};
        L = std::sqrt(d.x * d.x + d.y * d.y);
        if (L <= 1e-6f) return std::nullopt;
    }
    // The extra 0.01 carries the point past the edge even when e is zero; a point left on the edge
    // would count as inside the hole and be refused below.
    const float step = fmax_num(e, 0.0f) + 0.01f;
    const Point q{n.x + (d.x / L) * step, n.y + (d.y / L) * step};
    // The push follows a ray from the mean, not the edge normal, so the clearance gained can be
    // smaller than the step, and the ray can leave the outer ring. Both are therefore checked on
    // the result.
    if (!point_in_polygon_or_boundary(q, outer) || point_in_polygon_or_boundary(q, hole)) return std::nullopt;
    if (e > 1e-6f && min_edge_distance(q, hole) < e - 1e-5f) return std::nullopt;
    return q;
}

void extend(RegionBounds& b, const Ring& r) {
    for (const Point& p : r) {
        b.min_x = fmin_num(b.min_x, p.x);
        b.max_x = fmax_num(b.max_x, p.x);
        b.min_y = fmin_num(b.min_y, p.y);
        b.max_y = fmax_num(b.max_y, p.y);
    }
}
}  // namespace

bool contains_point_with_margin(const ProteinBoundaryGeometry& g, Point p, float margin) {
    if (const auto* c = std::get_if<BoundaryCircle>(&g)) {
        // The circle has no separate buffer because its builders have already taken it off the
        // radius. Radius 10 with margin 3 accepts points up to 7 away; margin 12 shrinks the
        // circle to its centre.
        const float r = fmax_num(c->radius - fmax_num(margin, 0.0f), 0.0f);
        return r * r >= dist2(p, c->center);
    }
    if (const auto* poly = std::get_if<BoundaryPolygon>(&g))
        return polygon_boundary_contains_point(poly->ring, p, poly->buffer, margin);
    if (const auto* cs = std::get_if<BoundaryComponents>(&g)) {
        for (const Ring& r : cs->components)
            if (polygon_boundary_contains_point(r, p, cs->buffer, margin)) return true;
        return false;
    }
    if (const auto* n = std::get_if<BoundaryNestedPolygon>(&g)) {
        if (!polygon_boundary_contains_point(n->outer, p, n->buffer, margin)) return false;
        // Holes demand the same clearance as the outer ring: with margin 1 and buffer 2, a point
        // 2.5 from a hole's edge is refused.
        const float h = fmax_num(margin, 0.0f) + n->buffer;
        for (const Ring& hole : n->holes) {
            if (hole.size() < 3) continue;
            if (point_in_polygon_or_boundary(p, hole)) return false;
            if (h > 1e-6f && min_edge_distance(p, hole) < h - 1e-5f) return false;
        }
        return true;
    }
    const auto& f = std::get<BoundaryNestedPolygonForest>(g);
    return nested_polygon_forest_contains_point(f.rings, p, f.buffer, margin);
}

// Returns a replacement position for p. The circle and forest branches hand p back unchanged when
// it already fits; the ring branches leave that to the polygon projection.
Point project_point(const ProteinBoundaryGeometry& g, Point p, float margin) {
    if (const auto* c = std::get_if<BoundaryCircle>(&g)) {
        const float r = fmax_num(c->radius - margin, 0.0f);
        const float d = std::sqrt(dist2(p, c->center));
        // A point outside is pulled straight towards the centre: radius 10, margin 2 and a point
        // 16 away scale its offset by 8/16. The second test avoids dividing by a distance near
        // zero.
        if (d > r && d > 1e-6f)
            return {c->center.x + (p.x - c->center.x) * (r / d), c->center.y + (p.y - c->center.y) * (r / d)};
        return p;
    }
    if (const auto* poly = std::get_if<BoundaryPolygon>(&g)) {
        // The margin counts here only together with a positive buffer: margin 2 and buffer 3 give
        // a clearance of 5, margin 2 and buffer 0 give 0.
        const float clr = poly->buffer > 0.0f ? margin + poly->buffer : 0.0f;
        return project_point_to_polygon_with_margin(p, poly->ring, clr);
    }
    if (const auto* cs = std::get_if<BoundaryComponents>(&g)) {
        if (cs->components.empty()) return p;
        const float clr = cs->buffer > 0.0f ? margin + cs->buffer : 0.0f;
        Point best = p;
        float best_d = kProteinBoundaryInf;
        for (const Ring& r : cs->components) {
            const Point q = project_point_to_polygon_with_margin(p, r, clr);
            const float d = dist2(q, p);
            if (d < best_d) {
                best_d = d;
                best = q;
            }
        }
        return best;
    }
    if (const auto* n = std::get_if<BoundaryNestedPolygon>(&g)) {
        const float e = n->buffer > 0.0f ? margin + n->buffer : margin;
        // The outer ring is satisfied first, and holes are then tested against that projected
        // point rather than against p. Among the successful pushes the one nearest to the original
        // p wins; if none succeeds, c is returned.
        const Point c = project_point_to_polygon_with_margin(p, n->outer, e);
        std::optional<Point> best;
        float best_d = kProteinBoundaryInf;
        bool conflict = false;
        for (const Ring& hole : n->holes) {
            if (!hole_conflicts(hole, c, e)) continue;
            conflict = true;
            if (const auto q = push_point_out_of_hole(c, n->outer, hole, e)) {
                const float d = dist2(*q, p);
                if (d < best_d) {
                    best_d = d;
                    best = q;
                }
            }
        }
        if (!conflict || !best) return c;
        return *best;
    }
    const auto& f = std::get<BoundaryNestedPolygonForest>(g);
    if (nested_polygon_forest_contains_point(f.rings, p, f.buffer, margin)) return p;
    const float e = f.buffer > 0.0f ? margin + f.buffer : margin;
    // Rings at even depth enclose allowed area and rings at odd depth are holes in it, so a ring
    // inside a hole is an outer ring again.
    const std::vector<unsigned> depth = ring_nesting_depths(f.rings);
    std::optional<Point> best;
    float best_d = kProteinBoundaryInf;
    bool any_even = false;
    for (std::size_t k = 0; k < f.rings.size(); ++k) {
        if (depth[k] % 2 != 0) continue;
        any_even = true;
        Point c = project_point_to_polygon_with_margin(p, f.rings[k], e);
        for (std::size_t h = 0; h < f.rings.size(); ++h) {
            if (depth[h] % 2 == 0 || !hole_conflicts(f.rings[h], c, e)) continue;
            // c is updated in place, so later holes are tested against the moved point. Earlier
            // holes are not revisited, which is why the finished candidate has to pass the full
            // containment test below.
            if (const auto q = push_point_out_of_hole(c, f.rings[k], f.rings[h], e)) c = *q;
        }
        if (nested_polygon_forest_contains_point(f.rings, c, f.buffer, margin)) {
            const float d = dist2(c, p);
            if (d < best_d) {
                best_d = d;
                best = c;
            }
        }
    }
    if (best) return *best;
    if (!any_even) return p;
    Point nearest = p;
    best_d = kProteinBoundaryInf;
    // No candidate met the clearance, so the clearance is given up and the closest point on an
    // even-depth ring is returned.
    for (std::size_t k = 0; k < f.rings.size(); ++k) {
        if (depth[k] % 2 != 0) continue;
        const Point q = nearest_point_on_polygon_boundary(p, f.rings[k]);
        const float d = dist2(q, p);
        if (d < best_d) {
            best_d = d;
            nearest = q;
        }
    }
    return nearest;
}

RegionBounds bounds(const ProteinBoundaryGeometry& g) {
    // Starting inverted lets the first point set all four sides. A polygon or component list
    // without points returns this inverted rectangle, whereas the nested shapes return zeros.
    RegionBounds b{kProteinBoundaryInf, -kProteinBoundaryInf, kProteinBoundaryInf, -kProteinBoundaryInf};
    if (const auto* c = std::get_if<BoundaryCircle>(&g))
        return {c->center.x - c->radius, c->center.x + c->radius, c->center.y - c->radius, c->center.y + c->radius};
    if (const auto* poly = std::get_if<BoundaryPolygon>(&g)) {
        extend(b, poly->ring);
        return b;
    }
    if (const auto* cs = std::get_if<BoundaryComponents>(&g)) {
        for (const Ring& r : cs->components) extend(b, r);
        return b;
    }
    if (const auto* n = std::get_if<BoundaryNestedPolygon>(&g)) {
        if (n->outer.empty()) return {0.0f, 0.0f, 0.0f, 0.0f};
        extend(b, n->outer);
        // Holes lie inside the outer ring and cannot widen the rectangle. The buffer is not
        // applied either, so the rectangle covers at least the allowed area.
        return b;
    }
    for (const Ring& r : std::get<BoundaryNestedPolygonForest>(g).rings) extend(b, r);
    if (!std::isfinite(b.min_x)) return {0.0f, 0.0f, 0.0f, 0.0f};
    return b;
}

// ---- hull ordering keys -------------------------------------------------------------------------

float turning_angle_key(Point anchor, float reference_angle, Point p) {
    // The key is the clockwise angle from the reference direction to p. fmod keeps the sign of its
    // dividend, hence the correction below: with reference 0, a point straight below gives π/2 and
    // one straight above gives -π/2, which becomes 3π/2.
    float k = std::fmod(reference_angle - std::atan2(p.y - anchor.y, p.x - anchor.x), (2.0f * quor_core::kPi<float>));
    if (k < 0.0f) k += (2.0f * quor_core::kPi<float>);
    return k;
}

std::vector<std::size_t> turning_angle_order(Point anchor, float reference_angle, const std::vector<Point>& points,
                                             std::vector<std::size_t> indices) {
    // Sorting the indices first makes equal angles fall back to the lower index whatever order the
    // caller passed. Each index must be valid for points, as it is used unchecked.
    std::sort(indices.begin(), indices.end());
    std::vector<std::pair<float, std::size_t>> keyed;
    for (std::size_t i : indices) keyed.emplace_back(turning_angle_key(anchor, reference_angle, points[i]), i);
    // NaN keys compare as neither smaller nor larger and keep their index order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k) indices[k] = keyed[k].second;
    return indices;
}

// Largest area first, so a ring comes before the rings it encloses; equal areas keep their
// incoming order.
std::vector<Ring> forest_ring_order(std::vector<Ring> rings) {
    std::stable_sort(rings.begin(), rings.end(),
                     [](const Ring& a, const Ring& b) { return polygon_area(a) > polygon_area(b); });
    return rings;
}

std::vector<Ring> component_ring_order(std::vector<Ring> rings) {
    std::stable_sort(rings.begin(), rings.end(), [](const Ring& a, const Ring& b) {
        const float aa = polygon_area(a);
        const float ab = polygon_area(b);
        if (aa > ab) return true;
        if (aa < ab) return false;
        // On equal area the ring with more vertices goes first: of two rings of area 5 with 4 and
        // 7 vertices, the second leads.
        return a.size() > b.size();
    });
    return rings;
}

}  // namespace vorn_membrane
