// Exact circle unions (slab sweep and Green's theorem over uncovered arcs) and the exact
// intersections of a circle with a polygon and with an axis-aligned rectangle.

#include <algorithm>
#include <cmath>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Computes areas bounded by circular arcs by integrating along the boundary. Circles that all lie
// inside the clip are summed over their uncovered arcs; otherwise the plane is cut into vertical
// slabs in which the order of the arcs is fixed, and the curves above and below each covered span
// are integrated. The two intersection routines work relative to the circle's centre, one going
// edge by edge round a polygon and the other slab by slab across a rectangle. They share one
// pattern: collect the places where the boundary changes, sort them and drop near duplicates, then
// let the midpoint of each piece decide for the whole piece.
void sort_dedup(std::vector<float>& xs, float tol) {
    std::sort(xs.begin(), xs.end());
    std::vector<float> kept;
    kept.reserve(xs.size());
    // The comparison is with the last value kept, not the last one seen, so a chain of close
    // values is not swallowed whole. With tolerance 1e-5, the values 0, 0.6e-5 and 1.2e-5 leave 0
    // and 1.2e-5.
    for (float x : xs)
        if (kept.empty() || !(std::fabs(x - kept.back()) < tol)) kept.push_back(x);
    xs.swap(kept);
}

// Antiderivative of sqrt(c^2 - u^2), the height of a half circle of radius c. Taken from -c to c
// it gives pi c^2 / 2, half the disk. It needs c > 0 and u within -c..c, as asin returns NaN
// outside that range, so callers clamp u first.
double arc_primitive(double c, double u) {
    return 0.5 * (c * c * std::asin(u / c) + u * std::sqrt(std::max(c * c - u * u, 0.0)));
}

// The fields change meaning with the kind: for a line, a is its height, while for an arc a and b
// are the centre and c the radius. Clamping at zero keeps the root real when rounding puts x just
// past the rim.
float segment_height(const BoundarySegment& s, float x) {
    switch (s.kind) {
        case BoundaryKind::Line:
            return s.a;
        case BoundaryKind::UpperArc:
            return s.b + std::sqrt(fmax_num(s.c * s.c - (x - s.a) * (x - s.a), 0.0f));
        case BoundaryKind::LowerArc:
            return s.b - std::sqrt(fmax_num(s.c * s.c - (x - s.a) * (x - s.a), 0.0f));
    }
    return 0.0f;
}

// A covered vertical span within one slab. After merging, its lower and upper curves may belong to
// different circles.
struct SlabInterval {
    BoundarySegment lower;
    BoundarySegment upper;
};
}  // namespace

// Signed area between the x axis and the curve from x0 to x1, so a span's area is its upper
// integral minus its lower one. For a unit circle centred at (0, 2), taken from -1 to 1, the two
// are 4 + pi/2 and 4 - pi/2, and they differ by pi.
double circle_boundary_integral(const BoundarySegment& seg, float x0, float x1) {
    const double delta = static_cast<double>(x1 - x0);
    if (seg.kind == BoundaryKind::Line) return delta * static_cast<double>(seg.a);
    const double c = seg.c;
    if (c <= 0.0) return delta * static_cast<double>(seg.b);
    // The float subtraction can land slightly beyond the radius, which would turn the arcsine into
    // NaN.
    const double u0 = std::clamp(static_cast<double>(x0 - seg.a), -c, c);
    const double u1 = std::clamp(static_cast<double>(x1 - seg.a), -c, c);
    const double f = arc_primitive(c, u1) - arc_primitive(c, u0);
    const double base = static_cast<double>(seg.b) * delta;
    return seg.kind == BoundaryKind::UpperArc ? base + f : base - f;
}

// Cuts the clip at each x where the picture can change: a circle's left or right end, its
// crossings with the clip's top and bottom, and the crossings between circles. The clip must have
// min_x below max_x, because both limits are sorted in among the other cuts.
float exact_clipped_circle_union_area(const std::vector<Circle>& circles, const RegionBounds& clip) {
    std::vector<float> xs{clip.min_x, clip.max_x};
    auto add = [&](float x) {
        // Cuts outside the clip, or within 1e-6 of its sides, are left out; the sides themselves
        // are already in the list.
        if (clip.min_x + 1e-6f < x && x < clip.max_x - 1e-6f) xs.push_back(x);
    };
    for (const Circle& c : circles) {
        add(c.cx - c.r);
        add(c.cx + c.r);
        for (float y : {clip.min_y, clip.max_y}) {
            if (std::fabs(y - c.cy) < c.r) {
                // For a circle of radius 5 at the origin and a clip top at y = 3, w is 4. Between
                // -4 and 4 the clip line bounds the region, and beyond that the arc does.
                const float w = std::sqrt(c.r * c.r - (y - c.cy) * (y - c.cy));
                add(c.cx - w);
                add(c.cx + w);
            }
        }
    }
    for (std::size_t i = 0; i < circles.size(); ++i) {
        for (std::size_t j = i + 1; j < circles.size(); ++j) {
            const Circle& a = circles[i];
            const Circle& b = circles[j];
            const float dx = b.cx - a.cx;
            const float dy = b.cy - a.cy;
            const float d2 = dx * dx + dy * dy;
            // Nearly concentric circles have no usable crossing, and the divisions by d below
            // would break down.
            if (d2 <= 1e-12f) continue;
            const float d = std::sqrt(d2);
            // Circles that are apart, touching or nested do not cross, so they add no cut.
            if (d >= a.r + b.r - 1e-6f || std::fabs(a.r - b.r) + 1e-6f >= d) continue;
            // Distance from the centre of a to the chord through both crossings, measured along
            // the line of centres. Two circles of radius 5 centred at (0, 0) and (0, 6) give aa =
            // 3, h = 4 and cuts at x = -4 and 4. Slabs are vertical, so the y values are not
            // needed.
            const float aa = (d2 + a.r * a.r - b.r * b.r) / (2.0f * d);
            const float h2 = a.r * a.r - aa * aa;
            if (h2 <= 1e-12f) continue;
            const float h = std::sqrt(h2);
            const float xm = a.cx + aa * dx / d;
            const float off = h * dy / d;
            add(xm - off);
            add(xm + off);
        }
    }
    sort_dedup(xs, 1e-5f);
    double total = 0.0;
    std::vector<SlabInterval> iv;
    std::vector<SlabInterval> merged;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
        const float x0 = xs[k];
        const float x1 = xs[k + 1];
        if (x0 >= x1) continue;
        const float m = (x0 + x1) * 0.5f;
        iv.clear();
        for (const Circle& c : circles) {
            // Both ends of a circle are cuts, so one that misses the midpoint misses the slab,
            // apart from the small tolerances.
            if (std::fabs(m - c.cx) >= c.r) continue;
            const float h = std::sqrt(c.r * c.r - (m - c.cx) * (m - c.cx));
            const float top = c.cy + h;
            const float bottom = c.cy - h;
            if (clip.min_y >= top || bottom >= clip.max_y) continue;
            SlabInterval s;
            // Where the clip edge cuts into the circle, the edge replaces the arc as the boundary.
            // One test at the midpoint is enough because the crossings are already cuts.
            s.lower = clip.min_y > bottom ? BoundarySegment{BoundaryKind::Line, clip.min_y, 0.0f, 0.0f}
                                          : BoundarySegment{BoundaryKind::LowerArc, c.cx, c.cy, c.r};
            s.upper = top > clip.max_y ? BoundarySegment{BoundaryKind::Line, clip.max_y, 0.0f, 0.0f}
                                       : BoundarySegment{BoundaryKind::UpperArc, c.cx, c.cy, c.r};
            if (segment_height(s.upper, m) > segment_height(s.lower, m)) iv.push_back(s);
        }
        // With spans ordered by their lower height, the merge below has to compare each one with
        // the last merged span alone.
        std::stable_sort(iv.begin(), iv.end(), [&](const SlabInterval& p, const SlabInterval& q) {
            return segment_height(p.lower, m) < segment_height(q.lower, m);
        });
        merged.clear();
        for (const SlabInterval& s : iv) {
            if (merged.empty()) {
                merged.push_back(s);
                continue;
            }
            SlabInterval& last = merged.back();
            // The small slack joins spans that rounding has left just apart. Spans 0..5, 1..3 and
            // 4..8 become 0..8: the second lies inside the first and leaves its upper curve alone,
            // while the third replaces it.
            if (segment_height(last.upper, m) + 1e-5f >= segment_height(s.lower, m)) {
                if (segment_height(s.upper, m) > segment_height(last.upper, m)) last.upper = s.upper;
            } else {
                merged.push_back(s);
            }
        }
        for (const SlabInterval& s : merged)
            total += circle_boundary_integral(s.upper, x0, x1) - circle_boundary_integral(s.lower, x0, x1);
    }
    return static_cast<float>(std::max(total, 0.0));
}

// Applies Green's theorem to the arcs that no other circle covers, since these form the outline of
// the union. There is no clipping, so the caller must first make sure the circles lie inside the
// clip.
float exact_unclipped_circle_union_area(const std::vector<Circle>& circles) {
    float total = 0.0f;
    const std::size_t n = circles.size();
    std::vector<float> angles;
    for (std::size_t i = 0; i < n; ++i) {
        const Circle& ci = circles[i];
        angles.assign({0.0f, (2.0f * quor_core::kPi<float>)});
        bool inside = false;
        for (std::size_t j = 0; j < n && !inside; ++j) {
            if (j == i) continue;
            const Circle& cj = circles[j];
            const float dx = cj.cx - ci.cx;
            const float dy = cj.cy - ci.cy;
            const float d = std::sqrt(dx * dx + dy * dy);
            if (cj.r + 1e-5f >= ci.r + d) {
                // Mutual containment (coincident within tolerance): the smaller radius counts as
                // inside, and of equal radii the later one.
                const bool mutual = ci.r + 1e-5f >= cj.r + d;
                // Exactly one of two coinciding circles has to survive: dropping both would lose
                // the area and keeping both would count it twice. For two equal circles, index 0
                // passes over index 1, and index 1 is then marked as inside.
                if (!mutual || ci.r < cj.r || (ci.r == cj.r && i > j)) {
                    inside = true;
                    break;
                }
                continue;
            }
            if (d >= ci.r + cj.r - 1e-5f || d <= std::fabs(ci.r - cj.r) + 1e-5f) continue;
            const float phi = std::atan2(dy, dx);
            // By the law of cosines, the other circle covers the angles within alpha of the
            // direction phi. Two circles of radius 5 at distance 6 give a cosine of 36 / 60 = 0.6
            // and an alpha of about 0.927.
            float ca = (d * d + ci.r * ci.r - cj.r * cj.r) / (2.0f * ci.r * d);
            ca = std::clamp(ca, -1.0f, 1.0f);
            const float alpha = std::acos(ca);
            for (float a : {phi - alpha, phi + alpha}) {
                float r = std::fmod(a, (2.0f * quor_core::kPi<float>));
                // fmod keeps the sign of its input, so an angle of -1 has to be shifted up to
                // about 5.283 to sort among the others.
                if (r < 0.0f) r += (2.0f * quor_core::kPi<float>);
                angles.push_back(r);
            }
        }
        if (inside) continue;
        sort_dedup(angles, 1e-6f);
        auto arc = [&](float a0, float a1) {
            if (a0 >= a1) return;
            // No crossing lies strictly between neighbouring angles, so the midpoint tells whether
            // the whole arc is covered.
            const float t = (a0 + a1) * 0.5f;
            const float px = ci.cx + ci.r * std::cos(t);
            const float py = ci.cy + ci.r * std::sin(t);
            for (std::size_t k = 0; k < n; ++k) {
                if (k == i) continue;
                const float ex = px - circles[k].cx;
                const float ey = py - circles[k].cy;
                if (circles[k].r * circles[k].r - 1e-5f > ex * ex + ey * ey) return;
            }
            // Closed form of half the integral of x dy - y dx along the arc. For a lone circle the
            // arc runs from 0 to 2 pi, the sine and cosine differences vanish, and pi r^2 remains.
            total += 0.5f * ((a1 - a0) * ci.r * ci.r + ci.cx * ci.r * (std::sin(a1) - std::sin(a0)) -
                             ci.cy * ci.r * (std::cos(a1) - std::cos(a0)));
        };
        for (std::size_t k = 0; k + 1 < angles.size(); ++k) arc(angles[k], angles[k + 1]);
        // The first angle stays 0, so this arc is empty when the list ends in 2 pi. It matters
        // when deduplication kept a cut just below 2 pi and dropped 2 pi itself.
        arc(angles.back(), angles.front() + (2.0f * quor_core::kPi<float>));
    }
    return std::fabs(total);
}

std::optional<float> exact_circle_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    if (regions.size() > 64) return std::nullopt;
    std::vector<Circle> circles;
    bool all_inside = true;
    for (const LeafletRegion* r : regions) {
        if (r->geometry.shape != RegionShape::Circle) return std::nullopt;
        const float rad = r->geometry.radius[0];
        // A circle without a positive radius adds nothing and does not make the route decline; if
        // no circle is left, the area is 0.
        if (rad <= 0.0f) continue;
        const Circle c{r->geometry.center.x, r->geometry.center.y, rad};
        if (!(clip.min_x <= c.cx - c.r && c.cx + c.r <= clip.max_x && clip.min_y <= c.cy - c.r &&
              c.cy + c.r <= clip.max_y))
            all_inside = false;
        circles.push_back(c);
    }
    if (circles.empty()) return 0.0f;
    // One circle reaching past the clip sends the whole set to the slab sweep, because the arc
    // method cannot clip.
    if (all_inside) return exact_unclipped_circle_union_area(circles);
    return exact_clipped_circle_union_area(circles, clip);
}

// Adds up, edge by edge, the signed part of the triangle between centre and edge that lies in the
// disk. The signs cancel what is swept outside the polygon, so concave rings and centres outside
// the ring work too, and the final fabs allows either winding. The ring must not cross itself.
float circle_polygon_intersection_area(const Circle& circle, const Ring& polygon) {
    const std::size_t n = polygon.size();
    if (n < 3 || circle.r <= 0.0f) return 0.0f;
    const double R = circle.r;
    const double R2 = R * R;
    double sum = 0.0;
    std::vector<double> params;
    for (std::size_t k = 0; k < n; ++k) {
        const Point p0 = polygon[k];
        const Point p1 = polygon[(k + 1) % n];
        const double tx = static_cast<double>(p0.x) - circle.cx;
        const double ty = static_cast<double>(p0.y) - circle.cy;
        const double ux = static_cast<double>(p1.x) - p0.x;
        const double uy = static_cast<double>(p1.y) - p0.y;
        const double uu = ux * ux + uy * uy;
        if (uu <= 1e-20) continue;
        params.assign({0.0, 1.0});
        const double tu = tx * ux + ty * uy;
        const double tt = tx * tx + ty * ty;
        // Discriminant of |t + s u|^2 = R^2, whose roots are the fractions along the edge where it
        // meets the circle. An edge from (-10, 3) to (10, 3) with R = 5 gives s = 0.3 and 0.7, at
        // x = -4 and 4.
        const double disc = (2.0 * tu) * (2.0 * tu) - 4.0 * uu * (tt - R2);
        if (disc > 1e-12) {
            const double sq = std::sqrt(disc);
            for (double s : {(-2.0 * tu - sq) / (2.0 * uu), (-2.0 * tu + sq) / (2.0 * uu)})
                if (1e-10 < s && s < 0.9999999999) params.push_back(s);
        }
        std::sort(params.begin(), params.end());
        std::vector<double> kept;
        for (double s : params)
            if (kept.empty() || !(std::fabs(s - kept.back()) < 1e-10)) kept.push_back(s);
        for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
            const double gx = tx + kept[i] * ux;
            const double gy = ty + kept[i] * uy;
            const double hx = tx + kept[i + 1] * ux;
            const double hy = ty + kept[i + 1] * uy;
            const double cr = gx * hy - gy * hx;
            const double mx = 0.5 * (gx + hx);
            const double my = 0.5 * (gy + hy);
            // Inside the circle the piece adds a plain triangle; outside, the disk limits it, so
            // it adds the sector of the same signed angle.
            if (mx * mx + my * my <= R2 + 1e-9) {
                sum += cr / 2.0;
            } else {
                sum += (R2 / 2.0) * std::atan2(cr, gx * hx + gy * hy);
            }
        }
    }
    double area = std::fabs(sum);
    const double disk = quor_core::kPi<double> * R2;
    area = std::fmin(area, disk);
    // Rounding must not push the result above either shape's own area, so it is capped by the disk
    // and by the polygon.
    area = std::fmin(area, static_cast<double>(std::fabs(shoelace_signed_area(polygon))));
    return static_cast<float>(area);
}

float circle_rectangle_intersection_area(const Circle& c, const RegionBounds& rect) {
    const float r = c.r;
    // From here on, coordinates are relative to the circle's centre, and the x range is cut to the
    // circle's width.
    const float x0 = fmax_num(rect.min_x - c.cx, -r);
    const float x1 = fmin_num(rect.max_x - c.cx, r);
    if (x0 >= x1) return 0.0f;
    const float ylo = rect.min_y - c.cy;
    const float yhi = rect.max_y - c.cy;
    if (ylo >= r || -r >= yhi) return 0.0f;
    std::vector<float> xs{x0, x1};
    for (float y : {ylo, yhi}) {
        if (std::fabs(y) < r) {
            const float w = std::sqrt(r * r - y * y);
            for (float cand : {-w, w})
                if (x0 + 1e-6f < cand && cand < x1 - 1e-6f) xs.push_back(cand);
        }
    }
    sort_dedup(xs, 1e-6f);
    const double rd = r;
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
        const float a = xs[k];
        const float b = xs[k + 1];
        if (!(a < b)) continue;
        const float m = static_cast<float>((static_cast<double>(a) + b) / 2.0);
        const float h = std::sqrt(fmax_num(r * r - m * m, 0.0f));
        const float lo = fmax_num(ylo, -h);
        const float hi = fmin_num(yhi, h);
        if (lo >= hi) continue;
        // Finds out whether the circle or the rectangle set each limit at the midpoint; that
        // choice holds for the whole slab.
        const bool lower_circle = std::fabs(lo + h) < 1e-5f;
        const bool upper_circle = std::fabs(hi - h) < 1e-5f;
        const double A = arc_primitive(rd, std::clamp(static_cast<double>(b), -rd, rd)) -
                         arc_primitive(rd, std::clamp(static_cast<double>(a), -rd, rd));
        const double w = static_cast<double>(b) - a;
        // A is the area under the upper arc across this slab, and by symmetry -A belongs to the
        // lower one. For r = 5 and a rectangle with x from -10 to 10 and y from 3 to 10, the slab
        // -4..4 gives about 35.18 - 24 = 11.18, and the two outer slabs are skipped.
        const double up = upper_circle ? A : w * yhi;
        const double down = lower_circle ? -A : w * ylo;
        sum += up - down;
    }
    return static_cast<float>(std::max(sum, 0.0));
}

}  // namespace vorn_membrane
