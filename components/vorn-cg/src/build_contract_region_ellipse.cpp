// Ellipses: exact area of a (rotated) ellipse inside an axis-aligned rectangle by a slab sweep
// with closed-form boundary integrals, and the ellipse-only union routes.

#include <algorithm>
#include <cmath>

#include "vorn_cg/build_contract_region.hpp"

namespace vorn_cg {

namespace {
// Computes areas of ellipses cut by a rectangle, and of unions of ellipses. The sweep cuts the x
// range wherever the ellipse crosses a horizontal edge, so inside one strip the top and bottom are
// each a single arc or a single edge, and both integrate in closed form through Fp. The union
// routes return nullopt when their conditions do not hold, which is different from an area of 0.
// One maps similar ellipses to circles; the other adds up ellipses whose bounding boxes do not
// overlap.
constexpr float kDegToRad = 0.017453292f;
constexpr float kPi = 3.1415927f;

// Compares each value with the last one kept, not with its neighbour: with tol 1, the values 0,
// 0.6 and 1.2 become 0 and 1.2.
void sort_dedup(std::vector<float>& xs, float tol) {
    std::sort(xs.begin(), xs.end());
    std::vector<float> kept;
    for (float x : xs)
        if (kept.empty() || !(std::fabs(x - kept.back()) < tol)) kept.push_back(x);
    xs.swap(kept);
}

// Antiderivative of 2 * sqrt(1 - t * t), so Fp(1) - Fp(-1) is pi, the unit circle's area. The max
// protects only the root; asin still needs t within [-1, 1], which is why callers clamp first.
double Fp(double t) { return std::asin(t) + t * std::sqrt(std::max(1.0 - t * t, 0.0)); }

// An ellipse seen as vertical chords: at x the chord runs from mid(x) - half(x) to mid(x) +
// half(x). wx and wy are the half sizes of the bounding box, h is half the chord through the
// centre, and k is the slope of the line through the chord midpoints.
struct Profile {
    float cx, cy, wx, wy, h, k;
    float mid(float x) const { return cy + k * (x - cx); }
    float half(float x) const {
        const float t = (x - cx) / wx;
        return h * std::sqrt(fmax_num(1.0f - t * t, 0.0f));
    }
};

// Needs positive a and b. Because h is a * b / wx, the area pi * wx * h stays pi * a * b at any
// angle.
Profile make_profile(Point c, float a, float b, float rotate_degrees) {
    const float th = rotate_degrees * kDegToRad;
    const float s = std::sin(th);
    const float co = std::cos(th);
    Profile p{};
    p.cx = c.x;
    p.cy = c.y;
    p.wx = std::sqrt(a * a * co * co + b * b * s * s);
    p.wy = std::sqrt(a * a * s * s + b * b * co * co);
    p.h = a * b / p.wx;
    const float C = s * s / (a * a) + co * co / (b * b);
    // The midpoints lie on a sloped line once a tilted ellipse is not a circle. For a = 2, b = 1
    // at 45 degrees, C is 0.625 and k is 0.5 * 0.75 / 0.625 = 0.6; for a = b it is 0.
    p.k = co * s * (1.0f / (b * b) - 1.0f / (a * a)) / C;
    return p;
}

// What bounds a strip above or below: a horizontal edge of the rectangle, or the upper or lower
// arc of the ellipse.
enum class Piece { Line, Upper, Lower };

// Signed area between the x axis and one boundary from x0 to x1; y matters only for Line. For an
// arc, L integrates the midpoint line and f the half chord, so the two arcs differ only in the
// sign of f.
double profile_integral(Piece piece, const Profile& p, float y, float x0, float x1) {
    const double dx = static_cast<double>(x1 - x0);
    if (piece == Piece::Line) return dx * static_cast<double>(y);
    const double wx = p.wx;
    const double d0 = static_cast<double>(x0 - p.cx);
    const double d1 = static_cast<double>(x1 - p.cx);
    const double L = dx * p.cy + static_cast<double>(p.k) * (d1 * d1 - d0 * d0) / 2.0;
    const double W = wx * static_cast<double>(p.h) / 2.0;
    // Rounding can put an end slightly beyond wx, where asin would return NaN.
    const double t0 = std::clamp(d0, -wx, wx) / wx;
    const double t1 = std::clamp(d1, -wx, wx) / wx;
    const double f = W * (Fp(t1) - Fp(t0));
    return piece == Piece::Upper ? L + f : L - f;
}

// Finds where the ellipse meets the horizontal line y, by solving (dy - k * u)^2 = h^2 * (1 - u^2
// / wx^2) for u = x - cx. For a unit circle and dy = 0.6, qa is 1, qc is -0.64 and D is 2.56, so u
// is -0.8 and 0.8.
void add_horizontal_breakpoints(std::vector<float>& xs, const Profile& p, float y, float lo, float hi) {
    const float dy = y - p.cy;
    const float qa = p.k * p.k + p.h * p.h / (p.wx * p.wx);
    const float qb = -2.0f * dy * p.k;
    const float qc = dy * dy - p.h * p.h;
    float D = qb * qb - 4.0f * qa * qc;
    // A line that just touches the ellipse can give a slightly negative D through rounding; it is
    // treated as a double root, and sort_dedup later merges the two equal cuts.
    if (D < -1e-6f) return;
    D = fmax_num(D, 0.0f);
    const float u1 = (-qb - std::sqrt(D)) / (2.0f * qa);
    const float u2 = (-qb + std::sqrt(D)) / (2.0f * qa);
    // Cuts at or next to the ends are dropped, as they would only add strips of almost no width.
    for (float x : {p.cx + u1, p.cx + u2})
        if (lo + 1e-6f < x && x < hi - 1e-6f) xs.push_back(x);
}
}  // namespace

float ellipse_rectangle_intersection_area(Point c, float a, float b, const RegionBounds& rect, float rotate_degrees) {
    if (a <= 0.0f || b <= 0.0f) return 0.0f;
    // Without rotation the sweep works relative to the centre, where the arcs are symmetric about
    // y = 0 and no Profile is needed.
    if (normalized_rotation(rotate_degrees) <= 1e-6f) {
        const float lo = fmax_num(rect.min_x - c.x, -a);
        const float hi = fmin_num(rect.max_x - c.x, a);
        if (lo >= hi) return 0.0f;
        const float dy0 = rect.min_y - c.y;
        const float dy1 = rect.max_y - c.y;
        if (dy0 >= b || -b >= dy1) return 0.0f;
        std::vector<float> xs{lo, hi};
        for (float dy : {dy0, dy1}) {
            // An edge crosses the ellipse only below height b: with a = 2, b = 1 and dy = 0.6 the
            // crossings are at x = -1.6 and 1.6.
            if (std::fabs(dy) < b) {
                const float t = dy / b;
                const float x = a * std::sqrt(1.0f - t * t);
                for (float cand : {-x, x})
                    if (lo + 1e-6f < cand && cand < hi - 1e-6f) xs.push_back(cand);
            }
        }
        sort_dedup(xs, 1e-6f);
        const double ab2 = static_cast<double>(a) * b / 2.0;
        // Antiderivative of the upper arc b * sqrt(1 - x^2 / a^2), with x clamped to keep asin in
        // its range.
        auto E = [&](float x) { return ab2 * Fp(std::clamp(static_cast<double>(x), -static_cast<double>(a), static_cast<double>(a)) / a); };
        double sum = 0.0;
        for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
            const float x0 = xs[i];
            const float x1 = xs[i + 1];
            if (x0 >= x1) continue;
            // No crossing lies inside a strip, so its midpoint decides for the whole strip which
            // curve bounds it.
            const float mid = static_cast<float>((static_cast<double>(x0) + x1) / 2.0);
            const float t = mid / a;
            const float half = b * std::sqrt(fmax_num(1.0f - t * t, 0.0f));
            const float top = fmin_num(dy1, half);
            const float bot = fmax_num(dy0, -half);
            if (bot >= top) continue;
            const double arc = E(x1) - E(x0);
            const double w = static_cast<double>(x1 - x0);
            const double up = std::fabs(top - half) < 1e-5f ? arc : w * dy1;
            // The lower arc mirrors the upper one, so its integral is the negative of arc.
            const double down = std::fabs(bot + half) < 1e-5f ? -arc : w * dy0;
            sum += up - down;
        }
        return static_cast<float>(std::max(sum, 0.0));
    }
    const Profile p = make_profile(c, a, b, rotate_degrees);
    if (p.wx * p.wx == 0.0f || !(p.h > 0.0f)) return 0.0f;
    const float lo = fmax_num(rect.min_x, p.cx - p.wx);
    const float hi = fmin_num(rect.max_x, p.cx + p.wx);
    if (lo >= hi || rect.min_y >= p.cy + p.wy || p.cy - p.wy >= rect.max_y) return 0.0f;
    std::vector<float> xs{lo, hi};
    add_horizontal_breakpoints(xs, p, rect.min_y, lo, hi);
    add_horizontal_breakpoints(xs, p, rect.max_y, lo, hi);
    sort_dedup(xs, 1e-6f);
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const float x0 = xs[i];
        const float x1 = xs[i + 1];
        if (x0 + 1e-6f >= x1) continue;
        const float m = (x0 + x1) * 0.5f;
        const float up_v = p.mid(m) + p.half(m);
        const float lo_v = p.mid(m) - p.half(m);
        const Piece up = up_v <= rect.max_y ? Piece::Upper : Piece::Line;
        const Piece dn = lo_v >= rect.min_y ? Piece::Lower : Piece::Line;
        const float uv = up == Piece::Upper ? up_v : rect.max_y;
        const float dv = dn == Piece::Lower ? lo_v : rect.min_y;
        // The strip lies wholly above or below the rectangle. With arcs at 1 and 2 and a rectangle
        // from 5 to 6, uv is 2 and dv is 5, so nothing is added.
        if (uv <= dv) continue;
        sum += profile_integral(up, p, rect.max_y, x0, x1) - profile_integral(dn, p, rect.min_y, x0, x1);
    }
    return static_cast<float>(std::max(sum, 0.0));
}

// Ellipses with one common tilt and axis ratio become circles under a single rotation and x
// scaling, so the exact circle union applies. Regions with a non-positive radius are skipped, and
// nothing left gives 0. Every kept ellipse must lie inside the clip, because the circle union is
// not clipped.
std::optional<float> exact_similar_oriented_ellipse_region_union_area(const RegionRefs& regions,
                                                                      const RegionBounds& clip) {
    if (regions.size() > 64) return std::nullopt;
    std::vector<const RegionGeometry*> kept;
    for (const LeafletRegion* r : regions) {
        if (r->geometry.shape != RegionShape::Ellipse) return std::nullopt;
        if (r->geometry.radius[0] <= 0.0f || r->geometry.radius[1] <= 0.0f) continue;
        kept.push_back(&r->geometry);
    }
    if (kept.empty()) return 0.0f;
    const float rot0 = normalized_rotation(kept[0]->rotate_degrees);
    const float ratio0 = kept[0]->radius[0] / kept[0]->radius[1];
    for (const LeafletRegion* r : regions) {
        const RegionGeometry& g = r->geometry;
        if (g.radius[0] <= 0.0f || g.radius[1] <= 0.0f) continue;
        const RegionBounds b = *region_bounds(*r);
        if (!(clip.min_x <= b.min_x && b.max_x <= clip.max_x && clip.min_y <= b.min_y && b.max_y <= clip.max_y))
            return std::nullopt;
        float drot = std::fabs(normalized_rotation(g.rotate_degrees) - rot0);
        // Tilts repeat every 180 degrees, so 179 and 1 are 2 degrees apart, not 178.
        drot = fmin_num(drot, 180.0f - drot);
        if (drot > 1e-5f) return std::nullopt;
        // The ratio is compared in order: a 2 by 4 ellipse is refused beside a 4 by 2 one, even if
        // a quarter turn makes their shapes equal.
        if (std::fabs(g.radius[0] / g.radius[1] - ratio0) > 1e-6f) return std::nullopt;
    }
    const float th = kept[0]->rotate_degrees * kDegToRad;
    const float s = std::sin(th);
    const float co = std::cos(th);
    std::vector<Circle> circles;
    for (const RegionGeometry* g : kept) {
        // Turned back by the common rotation, x divided by the axis ratio.
        const float x = g->center.x * co + g->center.y * s;
        const float y = -g->center.x * s + g->center.y * co;
        circles.push_back({x / ratio0, y, g->radius[1]});
    }
    // Dividing x by the ratio shrank the area by the same factor. A 4 by 2 ellipse becomes a
    // circle of radius 2 with area 4 pi, and times 2 that is 8 pi.
    return exact_unclipped_circle_union_area(circles) * ratio0;
}

// Areas may simply be added when no two bounding boxes overlap. The test is stricter than needed:
// ellipses that are apart but whose boxes overlap also give nullopt. Boxes that merely touch pass,
// and an empty list gives 0.
std::optional<float> exact_disjoint_ellipse_region_union_area(const RegionRefs& regions, const RegionBounds& clip) {
    std::vector<RegionBounds> boxes;
    for (const LeafletRegion* r : regions) {
        if (r->geometry.shape != RegionShape::Ellipse) return std::nullopt;
        const auto b = region_bounds(*r);
        if (!b) return std::nullopt;
        for (const RegionBounds& o : boxes)
            if (b->min_x < o.max_x && o.min_x < b->max_x && b->min_y < o.max_y && o.min_y < b->max_y) return std::nullopt;
        boxes.push_back(*b);
    }
    // If every box lies inside the clip, the full pi * a * b is used for each ellipse; one box
    // outside sends all of them through the clipped sweep.
    bool all_inside = true;
    for (const RegionBounds& b : boxes)
        if (!(clip.min_x <= b.min_x && b.max_x <= clip.max_x && clip.min_y <= b.min_y && b.max_y <= clip.max_y))
            all_inside = false;
    float sum = 0.0f;
    for (const LeafletRegion* r : regions) {
        const RegionGeometry& g = r->geometry;
        if (all_inside) {
            sum += kPi * g.radius[0] * g.radius[1];
        } else {
            sum += ellipse_rectangle_intersection_area(g.center, g.radius[0], g.radius[1], clip, g.rotate_degrees);
        }
    }
    return sum;
}

}  // namespace vorn_cg
