// Boolean-polygon backend on Clipper: intersection (even-odd), difference (non-zero), union,
// round-joined offsets drawn in 0.2 radian steps, and a topology-preserving Visvalingam–Whyatt
// simplification. Coordinates are scaled to integers for Clipper and read back in double.

#include <algorithm>
#include <cmath>
#include <limits>

#include <clipper.hpp>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {
namespace cl = ClipperLib;

// Computes areas of regions and nested polygons by converting rings to double-precision polygons,
// running Clipper on scaled integer copies and summing signed ring areas. The public area
// functions pass their rings through polygon_from_ring, which fixes the orientation, and give no
// value when a ring is rejected. Ring direction must survive from step to step, because a hole is
// known only by its negative area. Intersections and offsets are simplified on the way back;
// unions and differences are not.
constexpr double kScale = 1048576.0;  // 2^20: one unit is about 1e-6 Å
// Compared with triangle areas, so it is an area and not a length.
constexpr double kSimplifyTolerance = 1e-7;

using DRing = std::vector<std::pair<double, double>>;

// Rounds to the nearest grid step instead of truncating, which would pull coordinates toward zero;
// 1.5 becomes 1572864.
cl::Path to_path(const DRing& ring) {
    cl::Path p;
    p.reserve(ring.size());
    for (const auto& [x, y] : ring) p.emplace_back(static_cast<cl::cInt>(std::llround(x * kScale)),
                                                   static_cast<cl::cInt>(std::llround(y * kScale)));
    return p;
}

DRing from_path(const cl::Path& p) {
    DRing r;
    r.reserve(p.size());
    for (const cl::IntPoint& q : p) r.emplace_back(static_cast<double>(q.X) / kScale, static_cast<double>(q.Y) / kScale);
    return r;
}

// Positive for counter-clockwise rings and negative for clockwise ones: the unit square gives 1,
// and the same square reversed gives -1. The modulo supplies the closing edge, so the ring must
// not need a repeated first point.
double ring_signed_area(const DRing& r) {
    const std::size_t n = r.size();
    if (n < 3) return 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = r[i];
        const auto& b = r[(i + 1) % n];
        s += a.first * b.second - b.first * a.second;
    }
    return 0.5 * s;
}

// A polygon set: outer rings counter-clockwise, holes clockwise (Clipper's output convention), so
// the area is the sum of signed ring areas.
using PolySet = std::vector<DRing>;

// An outer ring of area 100 with a clockwise hole of 4 gives 96. An empty set gives 0, and the
// clamp keeps rounding from producing a negative area.
float set_area(const PolySet& set) {
    double outer = 0.0;
    double holes = 0.0;
    for (const DRing& r : set) {
        const double a = ring_signed_area(r);
        if (a >= 0.0) {
            outer += std::fabs(a);
        } else {
            holes += std::fabs(a);
        }
    }
    return static_cast<float>(std::max(outer - holes, 0.0));
}

cl::Paths to_paths(const PolySet& set) {
    cl::Paths out;
    for (const DRing& r : set) out.push_back(to_path(r));
    return out;
}

PolySet simplified(const cl::Paths& paths) {
    PolySet out;
    for (const cl::Path& p : paths) {
        DRing r = simplify_ring_visvalingam(from_path(p), kSimplifyTolerance);
        // A ring with fewer than three points encloses nothing and is dropped.
        if (r.size() >= 3) out.push_back(std::move(r));
    }
    return out;
}

// Polygon of a ring: counter-clockwise, in double precision. Rings here are held open; Clipper
// closes them itself.
std::optional<DRing> polygon_from_ring(const Ring& ring) {
    if (ring.size() < 3) return std::nullopt;
    // A ring with almost no area has no reliable orientation, so it is refused before the
    // direction is fixed.
    if (std::fabs(shoelace_signed_area(ring)) <= 1e-8f) return std::nullopt;
    Ring r = ring;
    ensure_ccw_polygon(r);
    DRing d;
    d.reserve(r.size());
    for (const Point& p : r) d.emplace_back(p.x, p.y);
    return d;
}

// Even-odd filling treats a ring inside another as a hole whatever its direction. It also means
// overlapping subject rings would cancel each other, so they have to be merged with union_of
// first.
PolySet clipped_multipolygon(const PolySet& set, const DRing& clip) {
    cl::Clipper c;
    c.AddPaths(to_paths(set), cl::ptSubject, true);
    c.AddPath(to_path(clip), cl::ptClip, true);
    cl::Paths sol;
    c.Execute(cl::ctIntersection, sol, cl::pftEvenOdd, cl::pftEvenOdd);
    return simplified(sol);
}

// All rings go in as subjects. Non-zero filling keeps the overlap of two counter-clockwise rings
// filled, so shared area is counted once, while clockwise holes still cancel their outer ring. No
// sets at all give an empty result.
PolySet union_of(const std::vector<PolySet>& sets) {
    cl::Clipper c;
    for (const PolySet& s : sets) c.AddPaths(to_paths(s), cl::ptSubject, true);
    cl::Paths sol;
    c.Execute(cl::ctUnion, sol, cl::pftNonZero, cl::pftNonZero);
    PolySet out;
    for (const cl::Path& p : sol) out.push_back(from_path(p));
    return out;
}

// A positive distance grows the set and a negative one shrinks it; holes move the opposite way
// because of their direction.
PolySet offset_round(const PolySet& set, double d) {
    const double delta = d * kScale;
    const double step = static_cast<double>(0.2f);
    // Clipper draws a round join with steps of 2·acos(1 − tolerance/|delta|) radian.
    const double arc_tolerance = std::fabs(delta) * (1.0 - std::cos(step * 0.5));
    cl::ClipperOffset off(2.0, arc_tolerance);
    off.AddPaths(to_paths(set), cl::jtRound, cl::etClosedPolygon);
    cl::Paths sol;
    off.Execute(sol, delta);
    return simplified(sol);
}

// Returns an open ring in patch coordinates. A radius that is not positive gives an empty ring,
// which polygon_from_ring then refuses, so the whole area request ends without a value.
Ring region_outline(const LeafletRegion& region) {
    const RegionGeometry& g = region.geometry;
    Ring out;
    switch (g.shape) {
        case RegionShape::Circle: {
            const float r = g.radius[0];
            if (r <= 0.0f) return out;
            for (int i = 0; i < 256; ++i) {
                // The last factor is 1/256, so i = 64 gives a quarter turn and i = 255 stops one
                // step short of the start. The inscribed 256-gon has about 0.01 percent less area
                // than the true circle.
                const float phi = static_cast<float>(i) * (2.0f * quor_core::kPi<float>) * 0.00390625f;
                out.push_back({g.center.x + r * std::cos(phi), g.center.y + r * std::sin(phi)});
            }
            return out;
        }
        case RegionShape::Ellipse: {
            if (g.radius[0] <= 0.0f || g.radius[1] <= 0.0f) return out;
            const float th = g.rotate_degrees * quor_core::kDegToRad<float>;
            const float s = std::sin(th);
            const float co = std::cos(th);
            for (int i = 0; i < 256; ++i) {
                const float phi = static_cast<float>(i) * (2.0f * quor_core::kPi<float>) * 0.00390625f;
                // The axes are scaled first and rotated afterwards; the other order would tie the
                // radii to x and y instead of to the turned ellipse.
                const float dx = g.radius[0] * std::cos(phi);
                const float dy = g.radius[1] * std::sin(phi);
                out.push_back({g.center.x + dx * co - dy * s, g.center.y + dx * s + dy * co});
            }
            return out;
        }
        case RegionShape::Rectangle: {
            const float th = g.rotate_degrees * quor_core::kDegToRad<float>;
            const float s = std::sin(th);
            const float co = std::cos(th);
            const float hw = g.size[0] / 2.0f;
            const float hh = g.size[1] / 2.0f;
            for (auto [dx, dy] : {std::pair{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}})
                out.push_back({g.center.x + dx * co - dy * s, g.center.y + dx * s + dy * co});
            return out;
        }
        case RegionShape::Polygon:
            return transformed_polygon_points(region);
    }
    return out;
}

double tri_area(const std::pair<double, double>& a, const std::pair<double, double>& b,
                const std::pair<double, double>& c) {
    return 0.5 * std::fabs((b.first - a.first) * (c.second - a.second) - (c.first - a.first) * (b.second - a.second));
}

// True only when each segment's ends lie strictly on opposite sides of the other. Touching ends
// and collinear overlaps give a zero and do not count.
bool dsegments_cross(const std::pair<double, double>& p, const std::pair<double, double>& q,
                     const std::pair<double, double>& r, const std::pair<double, double>& s) {
    auto orient = [](const std::pair<double, double>& a, const std::pair<double, double>& b,
                     const std::pair<double, double>& c) {
        return (b.first - a.first) * (c.second - a.second) - (b.second - a.second) * (c.first - a.first);
    };
    const double d1 = orient(p, q, r);
    const double d2 = orient(p, q, s);
    const double d3 = orient(r, s, p);
    const double d4 = orient(r, s, q);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}
}  // namespace

// Repeatedly removes the vertex whose triangle with its two neighbours is smallest and below the
// tolerance, never going under three points. A vertex on a straight edge has a zero triangle and
// goes first. On equal areas the lowest index wins, which keeps the result repeatable.
std::vector<std::pair<double, double>> simplify_ring_visvalingam(std::vector<std::pair<double, double>> ring,
                                                                 double tolerance) {
    // Neighbours are found by wrapping indices, so a repeated closing point would act as a
    // zero-length edge.
    if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
    std::vector<char> blocked(ring.size(), 0);
    while (ring.size() > 3) {
        const std::size_t n = ring.size();
        std::size_t best = n;
        double best_area = tolerance;
        for (std::size_t i = 0; i < n; ++i) {
            if (blocked[i]) continue;
            const double a = tri_area(ring[(i + n - 1) % n], ring[i], ring[(i + 1) % n]);
            if (a < best_area) {
                best_area = a;
                best = i;
            }
        }
        if (best == n) break;
        // Keep the topology: the shortcut must not cross any other edge of the ring.
        const auto& p = ring[(best + n - 1) % n];
        const auto& q = ring[(best + 1) % n];
        bool crosses = false;
        for (std::size_t e = 0; e < n && !crosses; ++e) {
            const std::size_t f = (e + 1) % n;
            // Skips the two edges that meet at the vertex being removed, since the shortcut
            // replaces them.
            if (e == best || f == best || e == (best + n - 1) % n || f == (best + 1) % n) continue;
            crosses = dsegments_cross(p, q, ring[e], ring[f]);
        }
        if (crosses) {
            // A refused vertex is only set aside, so the next pass tries the next smallest one.
            // Every pass thus blocks a vertex, removes one or ends the loop.
            blocked[best] = 1;
            continue;
        }
        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(best));
        blocked.erase(blocked.begin() + static_cast<std::ptrdiff_t>(best));
        // After a removal the neighbours and edges have changed, so earlier refusals no longer
        // hold and all vertices are tried again.
        std::fill(blocked.begin(), blocked.end(), 0);
    }
    return ring;
}

// Each region is cut to the patch before the union, so overlapping regions count once and parts
// outside do not count. Regions wholly outside are dropped, and if none remain the area is 0, not
// a missing value.
std::optional<float> geo_polygonized_region_union_area(const RegionRefs& regions, const RegionBounds& patch) {
    const std::optional<DRing> patch_poly = polygon_from_ring(bounds_ring(patch));
    if (!patch_poly) return std::nullopt;
    std::vector<PolySet> kept;
    for (const LeafletRegion* r : regions) {
        const std::optional<DRing> poly = polygon_from_ring(region_outline(*r));
        if (!poly) return std::nullopt;
        PolySet clipped = clipped_multipolygon({*poly}, *patch_poly);
        if (!clipped.empty()) kept.push_back(std::move(clipped));
    }
    return set_area(union_of(kept));
}

// Area left after keeping distance d from the outer ring and from the holes: the outer ring
// shrinks, the holes grow, and the second is subtracted from the first. A 10 x 10 square with a 2
// x 2 hole and d = 1 leaves 64 minus about 15.1, since the grown hole has rounded corners.
std::optional<float> geo_nested_polygon_inset_area(const Ring& outer, const std::vector<Ring>& holes, float d) {
    const std::optional<DRing> outer_poly = polygon_from_ring(outer);
    if (!outer_poly) return std::nullopt;
    PolySet shrunk{*outer_poly};
    if (d > 1e-6f) shrunk = offset_round(shrunk, -static_cast<double>(d));
    if (holes.empty()) return set_area(shrunk);
    std::vector<PolySet> hole_polys;
    for (const Ring& h : holes) {
        const std::optional<DRing> hp = polygon_from_ring(h);
        if (!hp) return std::nullopt;
        hole_polys.push_back({*hp});
    }
    // Merging the holes first lets overlapping ones grow as a single shape and gives the offset no
    // inner edges to work on.
    PolySet hole_set = union_of(hole_polys);
    if (d > 1e-6f) hole_set = offset_round(hole_set, static_cast<double>(d));
    cl::Clipper c;
    c.AddPaths(to_paths(shrunk), cl::ptSubject, true);
    c.AddPaths(to_paths(hole_set), cl::ptClip, true);
    cl::Paths sol;
    c.Execute(cl::ctDifference, sol, cl::pftNonZero, cl::pftNonZero);
    PolySet diff;
    for (const cl::Path& p : sol) diff.push_back(from_path(p));
    return set_area(diff);
}

}  // namespace vorn_membrane

namespace vorn_membrane {

std::optional<float> geo_union_clipped_area(const std::vector<Ring>& rings, const Ring& clip) {
    const std::optional<DRing> clip_poly = polygon_from_ring(clip);
    if (!clip_poly) return std::nullopt;
    std::vector<PolySet> polys;
    for (const Ring& r : rings) {
        const std::optional<DRing> p = polygon_from_ring(r);
        if (!p) return std::nullopt;
        polys.push_back({*p});
    }
    // The union must come first: the even-odd intersection would otherwise empty the places where
    // two rings overlap.
    return set_area(clipped_multipolygon(union_of(polys), *clip_poly));
}

// The rings are merged before the offset, so edges buried inside the union do not move and only
// its real outline does. A negative delta gives the area of the shrunken union.
std::optional<float> geo_union_offset_area(const std::vector<Ring>& rings, float delta) {
    std::vector<PolySet> polys;
    for (const Ring& r : rings) {
        const std::optional<DRing> p = polygon_from_ring(r);
        if (!p) return std::nullopt;
        polys.push_back({*p});
    }
    return set_area(offset_round(union_of(polys), static_cast<double>(delta)));
}

}  // namespace vorn_membrane
