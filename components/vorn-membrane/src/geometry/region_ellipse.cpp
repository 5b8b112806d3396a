// Ellipses: exact area of a (rotated) ellipse inside an axis-aligned rectangle by a slab sweep
// with closed-form boundary integrals, and the ellipse-only union routes.

#include <algorithm>
#include <cmath>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Computes areas of ellipses cut by a rectangle, of circle and ellipse pairs cut by one, and of
// unions in special cases. The sweeps see a shape as an upper and a lower curve over x. They
// collect the x values where the bounding curve may change, sort and merge them here, pick the
// curves at each slab's midpoint and add the difference of their integrals in double. One ellipse
// gets its breakpoints from quadratics; pairs use sampling and bisection. The union routes return
// nothing when their conditions fail.
void region_ellipse_sort_dedup(std::vector<float>& xs, float tol) {
    std::sort(xs.begin(), xs.end());
    std::vector<float> kept;
    // Compares with the last value kept, not the last one seen, so a chain of close values cannot
    // be swallowed whole. With tolerance 1, the values 0, 0.6 and 1.2 leave 0 and 1.2.
    for (float x : xs)
        if (kept.empty() || !(std::fabs(x - kept.back()) < tol)) kept.push_back(x);
    xs.swap(kept);
}

// Twice the antiderivative of sqrt(1 - t*t); callers supply the factor one half. Over -1 to 1 it
// grows by pi. The argument must lie in [-1, 1], or asin returns NaN, so callers clamp first.
double Fp(double t) { return std::asin(t) + t * std::sqrt(std::max(1.0 - t * t, 0.0)); }

// A rotated ellipse as a function of x: at each x it spans mid(x) - half(x) to mid(x) + half(x).
// The centre is cx, cy, the half extents of its box are wx and wy, h is the half height at the
// centre and k the slope of the line through the chord midpoints.
struct Profile {
    float cx, cy, wx, wy, h, k;
    float mid(float x) const { return cy + k * (x - cx); }
    float half(float x) const {
        const float t = (x - cx) / wx;
        // Clamping at zero absorbs rounding at the two ends and makes the curve collapse onto the
        // midline beyond them.
        return h * std::sqrt(fmax_num(1.0f - t * t, 0.0f));
    }
};

// Both semi-axes must be positive, since they are divided by. With a = 2, b = 1 and 45 degrees, wx
// is about 1.581, h = 2 / 1.581 or about 1.265, C = 0.625 and k = 0.5 * 0.75 / 0.625 = 0.6.
// Without rotation it reduces to wx = a, h = b and k = 0.
Profile make_profile(Point c, float a, float b, float rotate_degrees) {
    const float th = rotate_degrees * quor_core::kDegToRad<float>;
    const float s = std::sin(th);
    const float co = std::cos(th);
    Profile p{};
    p.cx = c.x;
    p.cy = c.y;
    p.wx = std::sqrt(a * a * co * co + b * b * s * s);
    p.wy = std::sqrt(a * a * s * s + b * b * co * co);
    p.h = a * b / p.wx;
    // The coefficient of dy squared in the ellipse equation. Completing the square in dy gives the
    // midline slope k, and 1 / sqrt(C) equals h.
    const float C = s * s / (a * a) + co * co / (b * b);
    p.k = co * s * (1.0f / (b * b) - 1.0f / (a * a)) / C;
    return p;
}

enum class Piece { Line, Upper, Lower };

// Integrates one boundary from x0 to x1 as a midline part plus or minus a half-height part. For an
// unrotated ellipse with a = 2 and b = 1 over its full width, W is 1 and f is pi, so upper minus
// lower gives 2 pi, the full area.
double profile_integral(Piece piece, const Profile& p, float y, float x0, float x1) {
    const double dx = static_cast<double>(x1 - x0);
    if (piece == Piece::Line) return dx * static_cast<double>(y);
    const double wx = p.wx;
    const double d0 = static_cast<double>(x0 - p.cx);
    const double d1 = static_cast<double>(x1 - p.cx);
    const double L = dx * p.cy + static_cast<double>(p.k) * (d1 * d1 - d0 * d0) / 2.0;
    const double W = wx * static_cast<double>(p.h) / 2.0;
    // The slab ends are rounded floats and can fall just past the ellipse's tip, where asin has no
    // value.
    const double t0 = std::clamp(d0, -wx, wx) / wx;
    const double t1 = std::clamp(d1, -wx, wx) / wx;
    const double f = W * (Fp(t1) - Fp(t0));
    return piece == Piece::Upper ? L + f : L - f;
}

void add_horizontal_breakpoints(std::vector<float>& xs, const Profile& p, float y, float lo, float hi) {
    const float dy = y - p.cy;
    const float qa = p.k * p.k + p.h * p.h / (p.wx * p.wx);
    const float qb = -2.0f * dy * p.k;
    const float qc = dy * dy - p.h * p.h;
    float D = qb * qb - 4.0f * qa * qc;
    // A slightly negative discriminant is taken as a line that touches the ellipse; anything lower
    // means no crossing.
    if (D < -1e-6f) return;
    D = fmax_num(D, 0.0f);
    const float u1 = (-qb - std::sqrt(D)) / (2.0f * qa);
    const float u2 = (-qb + std::sqrt(D)) / (2.0f * qa);
    for (float x : {p.cx + u1, p.cx + u2})
        if (lo + 1e-6f < x && x < hi - 1e-6f) xs.push_back(x);
}
}  // namespace

float ellipse_rectangle_intersection_area(Point c, float a, float b, const RegionBounds& rect, float rotate_degrees) {
    if (a <= 0.0f || b <= 0.0f) return 0.0f;
    // Half-turns land here too. This branch works relative to the centre in both x and y, whereas
    // the rotated branch below keeps absolute coordinates.
    if (normalized_rotation(rotate_degrees) <= 1e-6f) {
        const float lo = fmax_num(rect.min_x - c.x, -a);
        const float hi = fmin_num(rect.max_x - c.x, a);
        if (lo >= hi) return 0.0f;
        const float dy0 = rect.min_y - c.y;
        const float dy1 = rect.max_y - c.y;
        // Lines that just touch the ellipse enclose no area, hence the inclusive comparisons.
        if (dy0 >= b || -b >= dy1) return 0.0f;
        std::vector<float> xs{lo, hi};
        for (float dy : {dy0, dy1}) {
            // A rectangle side beyond the ellipse's top or bottom does not cross it, and the root
            // below would have a negative argument.
            if (std::fabs(dy) < b) {
                const float t = dy / b;
                const float x = a * std::sqrt(1.0f - t * t);
                for (float cand : {-x, x})
                    if (lo + 1e-6f < cand && cand < hi - 1e-6f) xs.push_back(cand);
            }
        }
        region_ellipse_sort_dedup(xs, 1e-6f);
        const double ab2 = static_cast<double>(a) * b / 2.0;
        // Antiderivative of the ellipse's half height. For a = 2, b = 1 and a rectangle covering
        // its upper right quarter, ab2 is 1 and the single slab gives E(2) - E(0) = pi / 2, a
        // quarter of 2 pi.
        auto E = [&](float x) { return ab2 * Fp(std::clamp(static_cast<double>(x), -static_cast<double>(a), static_cast<double>(a)) / a); };
        double sum = 0.0;
        for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
            const float x0 = xs[i];
            const float x1 = xs[i + 1];
            if (x0 >= x1) continue;
            // The breakpoints hold the places where arc and side swap, so the curve that bounds
            // the slab at its middle bounds all of it.
            const float mid = static_cast<float>((static_cast<double>(x0) + x1) / 2.0);
            const float t = mid / a;
            const float half = b * std::sqrt(fmax_num(1.0f - t * t, 0.0f));
            const float top = fmin_num(dy1, half);
            const float bot = fmax_num(dy0, -half);
            if (bot >= top) continue;
            const double arc = E(x1) - E(x0);
            const double w = static_cast<double>(x1 - x0);
            // If the top at the midpoint is the arc, its integral is used, otherwise the rectangle
            // side's height times the width. The lower arc mirrors the upper one, so its integral
            // is the same value negated.
            const double up = std::fabs(top - half) < 1e-5f ? arc : w * dy1;
            const double down = std::fabs(bot + half) < 1e-5f ? -arc : w * dy0;
            sum += up - down;
        }
        return static_cast<float>(std::max(sum, 0.0));
    }
    const Profile p = make_profile(c, a, b, rotate_degrees);
    // The breakpoint quadratic divides by wx squared, which can underflow to zero while wx does
    // not. The negated test on h also stops NaN.
    if (p.wx * p.wx == 0.0f || !(p.h > 0.0f)) return 0.0f;
    const float lo = fmax_num(rect.min_x, p.cx - p.wx);
    const float hi = fmin_num(rect.max_x, p.cx + p.wx);
    if (lo >= hi || rect.min_y >= p.cy + p.wy || p.cy - p.wy >= rect.max_y) return 0.0f;
    std::vector<float> xs{lo, hi};
    add_horizontal_breakpoints(xs, p, rect.min_y, lo, hi);
    add_horizontal_breakpoints(xs, p, rect.max_y, lo, hi);
    region_ellipse_sort_dedup(xs, 1e-6f);
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const float x0 = xs[i];
        const float x1 = xs[i + 1];
        if (x0 + 1e-6f >= x1) continue;
        const float m = (x0 + x1) * 0.5f;
        const float up_v = p.mid(m) + p.half(m);
        const float lo_v = p.mid(m) - p.half(m);
        // Decides at the midpoint whether the ellipse or the rectangle side bounds the slab; the
        // heights uv and dv then serve to drop slabs where nothing lies between them.
        const Piece up = up_v <= rect.max_y ? Piece::Upper : Piece::Line;
        const Piece dn = lo_v >= rect.min_y ? Piece::Lower : Piece::Line;
        const float uv = up == Piece::Upper ? up_v : rect.max_y;
        const float dv = dn == Piece::Lower ? lo_v : rect.min_y;
        if (uv <= dv) continue;
        sum += profile_integral(up, p, rect.max_y, x0, x1) - profile_integral(dn, p, rect.min_y, x0, x1);
    }
    // Rounding can leave a tiny negative sum, which must not come out as an area.
    return static_cast<float>(std::max(sum, 0.0));
}

// Handles ellipses of equal orientation and aspect ratio: one linear map turns them all into
// circles, whose union area is scaled back by the ratio. Radii 4 and 2 give ratio 2 and a circle
// of radius 2, and 2 * 4 pi is the ellipse's 8 pi. Any other input gives no value.
std::optional<float> exact_similar_oriented_ellipse_region_union_area(const RegionRefs& regions,
                                                                      const RegionBounds& clip) {
    if (regions.size() > 64) return std::nullopt;
    std::vector<Circle> circles;
    float ratio0 = 0.0f;
    float a0 = 0.0f;
    for (const LeafletRegion* r : regions) {
        const RegionGeometry& g = r->geometry;
        if (g.shape != RegionShape::Ellipse) return std::nullopt;
        // Degenerate ellipses add no area and are skipped before they can set the reference ratio
        // or be divided by.
        if (g.radius[0] <= 0.0f || g.radius[1] <= 0.0f) continue;
        const RegionBounds b = *region_bounds(*r);
        const float lx = fmax_num(b.min_x, clip.min_x);
        const float hx = fmin_num(b.max_x, clip.max_x);
        const float ly = fmax_num(b.min_y, clip.min_y);
        const float hy = fmin_num(b.max_y, clip.max_y);
        // The circle union knows no clip box, so each ellipse has to lie wholly inside it. The
        // comparison is exact because fmin and fmax return an operand unchanged.
        if (!(lx < hx && ly < hy) || lx != b.min_x || hx != b.max_x || ly != b.min_y || hy != b.max_y)
            return std::nullopt;
        const float ratio = g.radius[0] / g.radius[1];
        const float a = normalized_rotation(g.rotate_degrees);
        // The first ellipse kept sets the reference. The final area uses this one ratio for all,
        // which is why later ones must agree closely with it.
        if (circles.empty()) {
            ratio0 = ratio;
            a0 = a;
        } else {
            const float d = std::fabs(normalized_rotation(a - a0));
            if (fmin_num(d, 180.0f - d) > 1e-5f || std::fabs(ratio - ratio0) > 1e-6f) return std::nullopt;
        }
        const float th = -a * quor_core::kDegToRad<float>;
        const float s = std::sin(th);
        const float c = std::cos(th);
        // Rotates the centre into the common axes and divides x by the ratio, which shrinks the x
        // semi-axis to radius[1]; that value becomes the circle's radius.
        circles.push_back({(c * g.center.x - s * g.center.y) / ratio, s * g.center.x + c * g.center.y, g.radius[1]});
    }
    if (circles.empty()) return 0.0f;
    return ratio0 * exact_unclipped_circle_union_area(circles);
}

// Adds the single areas, which is right only if nothing overlaps. Disjointness is judged by
// bounding boxes, so ellipses that miss each other but whose boxes overlap are refused as well.
// Boxes that share just an edge are accepted, and an empty list gives 0.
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
    // One box outside the clip sends all ellipses through the clipped routine; those lying wholly
    // inside still get their full area there, up to rounding.
    bool all_inside = true;
    for (const RegionBounds& b : boxes)
        if (!(clip.min_x <= b.min_x && b.max_x <= clip.max_x && clip.min_y <= b.min_y && b.max_y <= clip.max_y))
            all_inside = false;
    float sum = 0.0f;
    for (const LeafletRegion* r : regions) {
        const RegionGeometry& g = r->geometry;
        if (all_inside) {
            sum += g.radius[0] * quor_core::kPi<float> * g.radius[1];
        } else {
            sum += ellipse_rectangle_intersection_area(g.center, g.radius[0], g.radius[1], clip, g.rotate_degrees);
        }
    }
    return sum;
}

}  // namespace vorn_membrane

// ---- clipped intersections of circles and ellipses -----------------------------------------------

namespace vorn_membrane {

namespace {

enum class CurveKind { Line, CircleUpper, CircleLower, EllipseUpper, EllipseLower };

// One boundary curve as a function of x. at() picks the bounding curve and integral() measures it,
// so both must describe the same curve for each kind. Circles use a as radius and leave b unused.
struct CurvePiece {
    CurveKind kind = CurveKind::Line;
    float cx = 0.0f;
    float cy = 0.0f;
    float a = 0.0f;  // radius, or semi-axis along x
    float b = 0.0f;  // semi-axis along y
    float y = 0.0f;  // line height

    // Left or right of the shape the root is clamped to zero, so the curve runs on at the centre's
    // height instead of giving NaN.
    float at(float x) const {
        switch (kind) {
            case CurveKind::Line:
                return y;
            case CurveKind::CircleUpper:
                return cy + std::sqrt(fmax_num(a * a - (x - cx) * (x - cx), 0.0f));
            case CurveKind::CircleLower:
                return cy - std::sqrt(fmax_num(a * a - (x - cx) * (x - cx), 0.0f));
            case CurveKind::EllipseUpper: {
                const float t = (x - cx) / a;
                return cy + b * std::sqrt(fmax_num(1.0f - t * t, 0.0f));
            }
            case CurveKind::EllipseLower: {
                const float t = (x - cx) / a;
                return cy - b * std::sqrt(fmax_num(1.0f - t * t, 0.0f));
            }
        }
        return y;
    }

    double integral(float x0, float x1) const {
        const double dx = static_cast<double>(x1 - x0);
        if (kind == CurveKind::Line) return dx * static_cast<double>(y);
        const double base = dx * static_cast<double>(cy);
        const double u0 = static_cast<double>(x0 - cx);
        const double u1 = static_cast<double>(x1 - cx);
        const double A = a;
        double f = 0.0;
        if (kind == CurveKind::CircleUpper || kind == CurveKind::CircleLower) {
            // Twice the antiderivative of sqrt(A*A - u*u), hence the 0.5 on the next line. Across
            // the full width the difference is pi * A * A, so f is half the disc.
            auto G = [&](double u) { return A * A * std::asin(u / A) + u * std::sqrt(std::max(A * A - u * u, 0.0)); };
            f = 0.5 * (G(std::clamp(u1, -A, A)) - G(std::clamp(u0, -A, A)));
            return kind == CurveKind::CircleUpper ? base + f : base - f;
        }
        f = (A * static_cast<double>(b) / 2.0) * (Fp(std::clamp(u1, -A, A) / A) - Fp(std::clamp(u0, -A, A) / A));
        return kind == CurveKind::EllipseUpper ? base + f : base - f;
    }
};

// The counterpart of CurvePiece for rotated ellipses. A line carries an empty Profile whose wx is
// zero, so the line kind has to return before the profile is used, as at() and profile_integral
// both do.
struct RotPiece {
    Piece kind = Piece::Line;
    Profile p{};
    float y = 0.0f;
    float at(float x) const {
        switch (kind) {
            case Piece::Line:
                return y;
            case Piece::Upper:
                return p.mid(x) + p.half(x);
            case Piece::Lower:
                return p.mid(x) - p.half(x);
        }
        return y;
    }
    double integral(float x0, float x1) const { return profile_integral(kind, p, y, x0, x1); }
};

// Zero matches neither sign, so a value of exactly zero counts as a sign change.
bool same_sign(float a, float b) { return (a > 0.0f && b > 0.0f) || (a < 0.0f && b < 0.0f); }

// Appends the x values where d vanishes between x0 and x1. Each step looks for a sample near zero,
// then for a sign change, which it narrows by bisection. The step width therefore limits how close
// two crossings can lie and still be told apart. Roots may be added twice, and callers merge them
// afterwards.
template <typename D>
void sampled_roots(std::vector<float>& xs, D d, float x0, float x1, int samples) {
    const float w = x1 - x0;
    float p = x0;
    for (int k = 1; k <= samples; ++k) {
        // 0.00390625 is exactly 1/256, so for 256 samples the division becomes a multiplication
        // without loss.
        const float xk = samples == 256 ? static_cast<float>(k) * w * 0.00390625f + x0
                                        : (static_cast<float>(k) * w) / static_cast<float>(samples) + x0;
        const float dk = d(xk);
        const float dp = d(p);
        std::optional<float> cand;
        if (std::fabs(dk) <= 1e-6f) {
            cand = xk;
        } else if (std::fabs(dp) <= 1e-6f) {
            cand = p;
        } else if (!same_sign(dk, dp)) {
            float l = p;
            float r = xk;
            float dl = dp;
            bool done = false;
            // At most 48 halvings; a small value or a narrow interval normally ends it sooner. The
            // sign at the left end travels with l so that the root stays between l and r.
            for (int it = 0; it < 48; ++it) {
                const float m = (l + r) / 2.0f;
                const float dm = d(m);
                if (std::fabs(dm) <= 1e-7f || std::fabs(r - l) <= 1e-6f) {
                    cand = m;
                    done = true;
                    break;
                }
                if (same_sign(dm, dl)) {
                    l = m;
                    dl = dm;
                } else {
                    r = m;
                }
            }
            if (!done) cand = (l + r) / 2.0f;
        }
        if (cand && x0 + 1e-6f < *cand && *cand < x1 - 1e-6f) xs.push_back(*cand);
        p = xk;
    }
}

// Returns a reference to one of its arguments, so these must outlive the result. On a tie the
// earlier argument wins, and in max_piece the later one.
const CurvePiece& min_piece(const CurvePiece& a, const CurvePiece& b, const CurvePiece& c, float x) {
    const CurvePiece* best = &a;
    if (b.at(x) < best->at(x)) best = &b;
    if (c.at(x) < best->at(x)) best = &c;
    return *best;
}

const CurvePiece& max_piece(const CurvePiece& a, const CurvePiece& b, const CurvePiece& c, float x) {
    const CurvePiece* best = &a;
    if (!(b.at(x) < best->at(x))) best = &b;
    if (!(c.at(x) < best->at(x))) best = &c;
    return *best;
}

// Slab integration of the region between the upper and lower envelopes of two axis-aligned curves
// and the clip lines.
float curve_pair_clipped(const CurvePiece& u1, const CurvePiece& l1, const CurvePiece& u2, const CurvePiece& l2,
                         float left1, float right1, float left2, float right2, const RegionBounds& clip) {
    // Outside this range one of the shapes or the clip box is absent, so the intersection is empty
    // there.
    const float lo = fmax_num(fmax_num(left1, left2), clip.min_x);
    const float hi = fmin_num(fmin_num(right1, right2), clip.max_x);
    if (lo >= hi) return 0.0f;
    const CurvePiece top{CurveKind::Line, 0, 0, 0, 0, clip.max_y};
    const CurvePiece bottom{CurveKind::Line, 0, 0, 0, 0, clip.min_y};
    std::vector<float> xs{lo, hi};
    // Two curves can swap order only where their difference is zero, so those x values become slab
    // edges. All calls append to the same list.
    auto roots = [&](const CurvePiece& a, const CurvePiece& b) {
        sampled_roots(xs, [&](float x) { return a.at(x) - b.at(x); }, lo, hi, 256);
    };
    roots(u1, u2);
    roots(u1, l2);
    roots(l1, u2);
    roots(l1, l2);
    roots(u1, top);
    roots(u2, top);
    roots(l1, bottom);
    roots(l2, bottom);
    region_ellipse_sort_dedup(xs, 1e-5f);
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const float x0 = xs[i];
        const float x1 = xs[i + 1];
        if (x0 + 1e-6f >= x1) continue;
        const float m = (x0 + x1) * 0.5f;
        const CurvePiece& up = min_piece(u1, u2, top, m);
        const CurvePiece& dn = max_piece(l1, l2, bottom, m);
        // The upper envelope lying at or below the lower one means the shapes do not meet in this
        // slab.
        if (up.at(m) <= dn.at(m)) continue;
        sum += up.integral(x0, x1) - dn.integral(x0, x1);
    }
    return static_cast<float>(std::max(sum, 0.0));
}
}  // namespace

// Builds upper and lower curves for both shapes and leaves the sweep to curve_pair_clipped. A unit
// circle centred in an ellipse with semi-axes 3 and 2 is swept from -1 to 1; the circle's curves
// win at each midpoint and the result is pi, if the clip box cuts nothing.
float circle_axis_aligned_ellipse_intersection_area_clipped(const Circle& c, Point ec, float a, float b,
                                                            const RegionBounds& clip) {
    if (c.r <= 0.0f || a <= 0.0f || b <= 0.0f) return 0.0f;
    const CurvePiece cu{CurveKind::CircleUpper, c.cx, c.cy, c.r, 0, 0};
    const CurvePiece cl{CurveKind::CircleLower, c.cx, c.cy, c.r, 0, 0};
    const CurvePiece eu{CurveKind::EllipseUpper, ec.x, ec.y, a, b, 0};
    const CurvePiece el{CurveKind::EllipseLower, ec.x, ec.y, a, b, 0};
    return curve_pair_clipped(cu, cl, eu, el, c.cx - c.r, c.cx + c.r, ec.x - a, ec.x + a, clip);
}

float axis_aligned_ellipse_pair_intersection_area_clipped(Point c1, float a1, float b1, Point c2, float a2, float b2,
                                                          const RegionBounds& clip) {
    if (a1 <= 0.0f || b1 <= 0.0f || a2 <= 0.0f || b2 <= 0.0f) return 0.0f;
    const CurvePiece u1{CurveKind::EllipseUpper, c1.x, c1.y, a1, b1, 0};
    const CurvePiece l1{CurveKind::EllipseLower, c1.x, c1.y, a1, b1, 0};
    const CurvePiece u2{CurveKind::EllipseUpper, c2.x, c2.y, a2, b2, 0};
    const CurvePiece l2{CurveKind::EllipseLower, c2.x, c2.y, a2, b2, 0};
    return curve_pair_clipped(u1, l1, u2, l2, c1.x - a1, c1.x + a1, c2.x - a2, c2.x + a2, clip);
}

// The same sweep for ellipses at any angle, with each reduced to a Profile first. The order of the
// pieces array matters: 0 and 1 are the first ellipse's upper and lower curves, 2 and 3 the
// second's, 4 the clip top and 5 the clip bottom.
float rotated_ellipse_pair_intersection_area_clipped(Point c1, float a1, float b1, Point c2, float a2, float b2,
                                                     float rot1, float rot2, const RegionBounds& clip) {
    if (a1 <= 0.0f || b1 <= 0.0f || a2 <= 0.0f || b2 <= 0.0f) return 0.0f;
    const Profile p1 = make_profile(c1, a1, b1, rot1);
    const Profile p2 = make_profile(c2, a2, b2, rot2);
    if (p1.wx * p1.wx == 0.0f || !(p1.h > 0.0f) || p2.wx * p2.wx == 0.0f || !(p2.h > 0.0f)) return 0.0f;
    const float lo = fmax_num(fmax_num(p1.cx - p1.wx, p2.cx - p2.wx), clip.min_x);
    const float hi = fmin_num(fmin_num(p1.cx + p1.wx, p2.cx + p2.wx), clip.max_x);
    if (lo >= hi) return 0.0f;
    std::vector<float> xs{lo, hi};
    // Crossings with the clip lines come from the quadratic, which does not depend on the sampling
    // step.
    add_horizontal_breakpoints(xs, p1, clip.min_y, lo, hi);
    add_horizontal_breakpoints(xs, p1, clip.max_y, lo, hi);
    add_horizontal_breakpoints(xs, p2, clip.min_y, lo, hi);
    add_horizontal_breakpoints(xs, p2, clip.max_y, lo, hi);
    const RotPiece pieces[6] = {{Piece::Upper, p1, 0}, {Piece::Lower, p1, 0},          {Piece::Upper, p2, 0},
                                {Piece::Lower, p2, 0}, {Piece::Line, {}, clip.max_y}, {Piece::Line, {}, clip.min_y}};
    // Samples all 15 pairs, the clip lines included, so crossings already found above can turn up
    // again; the merge below removes the copies.
    for (int i = 0; i < 6; ++i)
        for (int j = i + 1; j < 6; ++j)
            sampled_roots(xs, [&](float x) { return pieces[i].at(x) - pieces[j].at(x); }, lo, hi, 384);
    region_ellipse_sort_dedup(xs, 1e-5f);
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
        const float x0 = xs[k];
        const float x1 = xs[k + 1];
        if (x0 + 1e-6f >= x1) continue;
        const float m = (x0 + x1) * 0.5f;
        // Takes the lower of the two upper curves and falls back to the clip top where that curve
        // rises above it. The bottom is chosen the same way with the roles reversed.
        RotPiece up = pieces[2].at(m) < pieces[0].at(m) ? pieces[2] : pieces[0];
        if (!(up.at(m) <= clip.max_y)) up = pieces[4];
        RotPiece dn = pieces[1].at(m) > pieces[3].at(m) ? pieces[1] : pieces[3];
        if (!(dn.at(m) > clip.min_y)) dn = pieces[5];
        if (up.at(m) <= dn.at(m)) continue;
        sum += up.integral(x0, x1) - dn.integral(x0, x1);
    }
    return static_cast<float>(std::max(sum, 0.0));
}

// The box takes the overlap of the two shapes in x but their joint extent in y, so its horizontal
// sides cut nothing off. If they do not overlap in x, its min_x is not below its max_x and the
// sweep returns 0.
float circle_axis_aligned_ellipse_intersection_area(const Circle& c, Point ec, float a, float b) {
    const RegionBounds box{fmax_num(c.cx - c.r, ec.x - a), fmin_num(c.cx + c.r, ec.x + a), fmin_num(c.cy - c.r, ec.y - b),
                           fmax_num(c.cy + c.r, ec.y + b)};
    return circle_axis_aligned_ellipse_intersection_area_clipped(c, ec, a, b, box);
}

}  // namespace vorn_membrane
