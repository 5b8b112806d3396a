/*
 * Rotates vectors by an angle in radians about an axis, or by the turn that carries one direction
 * onto another. Apart from the no-turn and half-turn cases, both end in rodrigues(), which needs a
 * unit axis, so axes go through unit_or_x() first.
 */
#include "quor_core/vector_math.hpp"

#include "quor_core/math.hpp"

#include <algorithm>
#include <cmath>

namespace quor_core {

namespace {

// Unit vector along v, or (1, 0, 0) when v is (nearly) zero.
inline Row3 unit_or_x(const Row3& v) noexcept {
    const float len = std::sqrt(dot(v, v));
    // The negated test also catches a NaN length.
    if (!(len > 1e-12f)) return {1.0f, 0.0f, 0.0f};
    return {v[0] / len, v[1] / len, v[2] / len};
}

// Computes v cos + (k x v) sin + k (k . v)(1 - cos); k must have length 1.
inline Row3 rodrigues(const Row3& v, const Row3& k, float angle) noexcept {
    const float s = std::sin(angle);
    const float c = std::cos(angle);
    const Row3 kv = cross(k, v);
    const float kd = dot(k, v) * (1.0f - c);
    return {v[0] * c + kv[0] * s + k[0] * kd, v[1] * c + kv[1] * s + k[1] * kd, v[2] * c + kv[2] * s + k[2] * kd};
}

}  // namespace

Row3 rotate_about_axis_vec3(const Row3& v, const Row3& axis, float angle) noexcept {
    if (std::fabs(angle) <= 1e-8f) return v;
    return rodrigues(v, unit_or_x(axis), angle);
}

Row3 rotate_from_to_vec3(const Row3& v, const Row3& from, const Row3& to) noexcept {
    const Row3 f = unit_or_x(from);
    const Row3 t = unit_or_x(to);
    // Rounding can push the product slightly past 1, where acos returns NaN.
    const float c = std::clamp(dot(f, t), -1.0f, 1.0f);
    if (c > 0.999999f) return v;
    // Opposite directions have a vanishing cross product and so give no axis. Any k perpendicular
    // to f serves, and a half turn about it is 2 (k . v) k - v. `aux` is chosen well away from f
    // to keep the cross product usable.
    if (c < -0.999999f) {
        const Row3 aux = std::fabs(f[0]) < 0.9f ? Row3{1.0f, 0.0f, 0.0f} : Row3{0.0f, 1.0f, 0.0f};
        const Row3 k = unit_or_x(cross(f, aux));
        const float kd = 2.0f * dot(k, v);
        return {kd * k[0] - v[0], kd * k[1] - v[1], kd * k[2] - v[2]};
    }
    return rodrigues(v, unit_or_x(cross(f, t)), std::acos(c));
}

}  // namespace quor_core
