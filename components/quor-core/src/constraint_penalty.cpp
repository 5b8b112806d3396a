/*
 * Turns a violated geometric constraint into a penalty value, its gradient and a violation size.
 * penalty_and_grad chooses the routine by mode and shape: closed shapes have an inside and an
 * outside term, while planes and xygauss surfaces have an upper and a lower side. A point that
 * already satisfies the constraint gets the default result. Gradients point uphill, so a step
 * against them reduces the penalty.
 */
#include "quor_core/constraint_penalty.hpp"

#include <cmath>

#include "quor_core/math.hpp"

namespace quor_core {

namespace {

// Box and cube inside: quadratic in the distance outside each face, weight 1.
ConstraintPenalty box_inside(const Row3& p, const Row3& lo, const Row3& hi) {
    ConstraintPenalty r;
    for (int k = 0; k < 3; ++k) {
        // With lo 0 and p -2, a is -2: value grows by 4, the gradient is -4 and the violation is
        // 2.
        const float a = p[k] - lo[k];
        if (a < 0.0f) {
            r.value += a * a;
            r.grad[k] += 2.0f * a;
            if (-a > r.violation) r.violation = -a;
        }
        const float b = p[k] - hi[k];
        if (b > 0.0f) {
            r.value += b * b;
            r.grad[k] += 2.0f * b;
            if (b > r.violation) r.violation = b;
        }
    }
    return r;
}

// Box and cube outside: linear in the distance to the nearer face on each axis, only strictly inside.
ConstraintPenalty box_outside(const Row3& p, const Row3& lo, const Row3& hi) {
    ConstraintPenalty r;
    for (int k = 0; k < 3; ++k) {
        if (!(lo[k] < p[k] && p[k] < hi[k])) return r;
    }
    for (int k = 0; k < 3; ++k) {
        const float mid = (lo[k] + hi[k]) * 0.5f;
        float d;
        // In a box from 0 to 10 the point (2, 5, 9) has distances 2, 5 and 1, so value is 8 and
        // the gradient is (1, 1, -1). The midpoint itself goes to the lower face.
        if (p[k] <= mid) {
            d = p[k] - lo[k];
            r.grad[k] = 1.0f;
        } else {
            d = hi[k] - p[k];
            r.grad[k] = -1.0f;
        }
        r.value += d;
        // Keeps the smallest of the three distances, the shortest way out; the first axis has to
        // set it, whatever it held before.
        if (k == 0 || d > r.violation) r.violation = d;
    }
    return r;
}

void cube_bounds(const shape::Cube& c, Row3& lo, Row3& hi) {
    const float h = c.side * 0.5f;
    for (int k = 0; k < 3; ++k) {
        lo[k] = c.center[k] - h;
        hi[k] = c.center[k] + h;
    }
}

ConstraintPenalty sphere_term(const Row3& p, const shape::Sphere& s, bool inside) {
    ConstraintPenalty r;
    const Row3 d{p[0] - s.center[0], p[1] - s.center[1], p[2] - s.center[2]};
    // q is a difference of squares, not a distance. Radius 3 with the point at distance 5 gives q
    // = 25 - 9 = 16, value 2.56 and violation 4. The gradient factor 0.04 is 2 * 0.01 * 2, from
    // differentiating q * q and then dot(d, d).
    const float q = dot(d, d) - s.radius * s.radius;
    if (inside ? q <= 0.0f : q >= 0.0f) return r;
    r.value = 0.01f * q * q;
    for (int k = 0; k < 3; ++k) r.grad[k] = 0.04f * q * d[k];
    r.violation = std::sqrt(inside ? q : -q);
    return r;
}

ConstraintPenalty ellipsoid_term(const Row3& p, const shape::Ellipsoid& s, bool inside) {
    ConstraintPenalty r;
    Row3 e;
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        e[k] = (p[k] - s.center[k]) / s.radii[k];
        sum += e[k] * e[k];
    }
    // sum is 1 on the surface whatever the radii, so q and the violation are plain ratios here and
    // not lengths. The radii must not be zero, which ConstraintSpec::validate checks.
    const float q = inside ? sum - 1.0f : 1.0f - sum;
    if (q <= 0.0f) return r;
    const float sign = inside ? 1.0f : -1.0f;
    r.value = 0.01f * q * q;
    for (int k = 0; k < 3; ++k) r.grad[k] = sign * 0.04f * q * e[k] / s.radii[k];
    r.violation = q;
    return r;
}

ConstraintPenalty cylinder_term(const Row3& p, const shape::Cylinder& c, bool inside) {
    ConstraintPenalty r;
    const float n = std::sqrt(dot(c.axis, c.axis));
    // An axis too short to give a direction yields no penalty.
    if (n <= 1e-6f) return r;
    const float inv = 1.0f / n;
    const Row3 u{c.axis[0] * inv, c.axis[1] * inv, c.axis[2] * inv};
    const Row3 v{p[0] - c.base[0], p[1] - c.base[1], p[2] - c.base[2]};
    const float t = dot(v, u);
    const Row3 radial{v[0] - t * u[0], v[1] - t * u[1], v[2] - t * u[2]};
    const float rho = std::sqrt(dot(radial, radial));

    if (!inside) {
        // A point within the cylinder is driven out through the side wall; its distance to the
        // caps does not count.
        if (t < 0.0f || t > c.height || rho >= c.radius) return r;
        const float g = c.radius - rho;
        r.value = 0.01f * g * g;
        // On the axis radial has no direction and rho would be a zero divisor, so the value stays
        // and the gradient is left alone.
        if (rho > 1e-6f) {
            for (int k = 0; k < 3; ++k) r.grad[k] = -(0.02f * g / rho) * radial[k];
        }
        r.violation = g;
        return r;
    }

    if (t < 0.0f) {
        r.value = 0.01f * t * t;
        for (int k = 0; k < 3; ++k) r.grad[k] = 0.02f * t * u[k];
        r.violation = -t;
    } else if (t > c.height) {
        const float e = t - c.height;
        r.value = 0.01f * e * e;
        for (int k = 0; k < 3; ++k) r.grad[k] = 0.02f * e * u[k];
        r.violation = e;
    }
    // Cap and wall terms add up. Height 10 and radius 2 with t = 13 and rho = 4 give 0.09 + 0.04 =
    // 0.13, while violation keeps the larger excess, 3.
    if (rho > c.radius) {
        const float g = rho - c.radius;
        r.value += 0.01f * g * g;
        if (rho > 1e-6f) {
            for (int k = 0; k < 3; ++k) r.grad[k] += (0.02f * g / rho) * radial[k];
        }
        if (g > r.violation) r.violation = g;
    }
    return r;
}

ConstraintPenalty closed_shape_term(const Row3& p, const ShapeSpec& shape, bool inside) {
    // The case numbers are positions of the alternatives in ShapeSpec. If the two get out of step,
    // std::get throws, and that ends the program because penalty_and_grad is noexcept.
    switch (shape.index()) {
        case 0: {
            const auto& b = std::get<shape::Box>(shape);
            return inside ? box_inside(p, b.min, b.max) : box_outside(p, b.min, b.max);
        }
        case 1: {
            Row3 lo, hi;
            cube_bounds(std::get<shape::Cube>(shape), lo, hi);
            return inside ? box_inside(p, lo, hi) : box_outside(p, lo, hi);
        }
        case 2: return sphere_term(p, std::get<shape::Sphere>(shape), inside);
        case 3: return ellipsoid_term(p, std::get<shape::Ellipsoid>(shape), inside);
        case 4: return cylinder_term(p, std::get<shape::Cylinder>(shape), inside);
        default: return {};
    }
}

// The normal is not normalised here, so the result is the distance times its length: normal (0, 0,
// 2) and a point 3 above the plane give 6.
inline float plane_distance(const Row3& p, const shape::Plane& pl) {
    return (p[0] - pl.point[0]) * pl.normal[0] + (p[1] - pl.point[1]) * pl.normal[1] +
           (p[2] - pl.point[2]) * pl.normal[2];
}

}  // namespace

ConstraintPenalty penalty_above(const Row3& p, const ConstraintSpec& constraint) noexcept {
    ConstraintPenalty r;
    if (const auto* pl = std::get_if<shape::Plane>(&constraint.shape)) {
        const float d = plane_distance(p, *pl);
        if (d >= 0.0f) return r;
        r.value = d * d;
        for (int k = 0; k < 3; ++k) r.grad[k] = 2.0f * d * pl->normal[k];
        r.violation = -d;
    } else if (const auto* g = std::get_if<shape::XyGauss>(&constraint.shape)) {
        // h is how far the surface lies above the point. The gradient has only a z part, so it
        // drives the point straight up.
        const float h = xygauss_height(*g, p[0], p[1]) - p[2];
        if (h <= 0.0f) return r;
        r.value = h * h;
        r.grad[2] = -2.0f * h;
        r.violation = h;
    }
    return r;
}

ConstraintPenalty penalty_below(const Row3& p, const ConstraintSpec& constraint) noexcept {
    ConstraintPenalty r;
    if (const auto* pl = std::get_if<shape::Plane>(&constraint.shape)) {
        const float d = plane_distance(p, *pl);
        if (d <= 0.0f) return r;
        r.value = d * d;
        for (int k = 0; k < 3; ++k) r.grad[k] = 2.0f * d * pl->normal[k];
        r.violation = d;
    } else if (const auto* g = std::get_if<shape::XyGauss>(&constraint.shape)) {
        const float h = xygauss_height(*g, p[0], p[1]) - p[2];
        if (h >= 0.0f) return r;
        r.value = h * h;
        r.grad[2] = -2.0f * h;
        r.violation = -h;
    }
    return r;
}

ConstraintPenalty penalty_and_grad(const Row3& p, const ConstraintSpec& constraint) noexcept {
    const bool side_shape = std::holds_alternative<shape::Plane>(constraint.shape) ||
                            std::holds_alternative<shape::XyGauss>(constraint.shape);
    switch (constraint.mode) {
        case ConstraintMode::Inside:
            // For a plane or an xygauss surface, inside means the upper side and outside the
            // lower, in line with contains.
            return side_shape ? penalty_above(p, constraint) : closed_shape_term(p, constraint.shape, true);
        case ConstraintMode::Outside:
            return side_shape ? penalty_below(p, constraint) : closed_shape_term(p, constraint.shape, false);
        case ConstraintMode::Above:
        case ConstraintMode::Over: return penalty_above(p, constraint);
        case ConstraintMode::Below: return penalty_below(p, constraint);
    }
    return {};
}

}  // namespace quor_core
