#pragma once
// Angle units and the small operations on 3-vectors (double `Vec3d`, single `Row3`), and the
// cross product of plane vectors, that the geometry code of every component shares. Each function spells out its arithmetic, so that a
// caller that switches to it from a hand-written loop gets the same bits: a sum is taken x, y, z
// in that order, and the two unit-vector forms (divide by the length, or multiply by its
// reciprocal) round differently and are kept apart.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <numbers>
#include <type_traits>
#include "quor_core/math.hpp"

namespace quor_core {

// Visits k = 0 .. n - 1 in order, each with its lane k mod 4 as a compile-time constant: the loop of
// a kernel that keeps four running sums, one per lane, which it joins as (0 + 1) + (2 + 3). The
// order of the additions into each lane's sums is that of the plain loop over k.
template <class Visit>
[[gnu::always_inline]] inline void visit_in_four_lanes(std::size_t n, Visit&& visit) {
    using L0 = std::integral_constant<int, 0>;
    using L1 = std::integral_constant<int, 1>;
    using L2 = std::integral_constant<int, 2>;
    using L3 = std::integral_constant<int, 3>;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        visit(k, L0{});
        visit(k + 1, L1{});
        visit(k + 2, L2{});
        visit(k + 3, L3{});
    }
    if (k < n) visit(k++, L0{});
    if (k < n) visit(k++, L1{});
    if (k < n) visit(k++, L2{});
}

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;

// pi and the degree/radian factors in T. The factors are worked out in double and then rounded
// to T: for float that gives 0.017453292f and 57.29578f, the single-precision values written out
// in the sources (180.0f / pi_v<float> would be one unit in the last place off).
template <std::floating_point T>
inline constexpr T kPi = std::numbers::pi_v<T>;
template <std::floating_point T>
inline constexpr T kDegToRad = static_cast<T>(std::numbers::pi / 180.0);
template <std::floating_point T>
inline constexpr T kRadToDeg = static_cast<T>(180.0 / std::numbers::pi);

// Degrees to radians and back: one multiplication by the factor above.
template <std::floating_point T>
constexpr T rad(T degrees) noexcept {
    return degrees * kDegToRad<T>;
}
template <std::floating_point T>
constexpr T deg(T radians) noexcept {
    return radians * kRadToDeg<T>;
}

// Component-wise sum and difference, a times s, dot and cross products.
inline Vec3d add(const Vec3d& a, const Vec3d& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3f add(const Vec3f& a, const Vec3f& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3d sub(const Vec3d& a, const Vec3d& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3f sub(const Vec3f& a, const Vec3f& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3d scale(const Vec3d& a, double s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
inline Vec3f scale(const Vec3f& a, float s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec3d& a, const Vec3d& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float dot(const Vec3f& a, const Vec3f& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3d cross(const Vec3d& a, const Vec3d& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec3f cross(const Vec3f& a, const Vec3f& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The cross product of two plane vectors, u.x v.y - u.y v.x (the z-component of their 3-D cross
// product): positive when v turns counter-clockwise from u. For any point type with members x and y;
// the arithmetic is that of the coordinates' type.
template <class P>
    requires requires(const P& p) { p.x; p.y; }
constexpr auto cross_2d(const P& u, const P& v) noexcept {
    return u.x * v.y - u.y * v.x;
}

// Euclidean length, sqrt(dot(a, a)); the squared distance dot(a - b, a - b) and the distance.
inline double norm(const Vec3d& a) noexcept { return std::sqrt(dot(a, a)); }
inline float norm(const Vec3f& a) noexcept { return std::sqrt(dot(a, a)); }
inline double squared_distance(const Vec3d& a, const Vec3d& b) noexcept {
    const Vec3d d = sub(a, b);
    return dot(d, d);
}
inline float squared_distance(const Vec3f& a, const Vec3f& b) noexcept {
    const Vec3f d = sub(a, b);
    return dot(d, d);
}
inline double distance(const Vec3d& a, const Vec3d& b) noexcept { return norm(sub(a, b)); }
inline float distance(const Vec3f& a, const Vec3f& b) noexcept { return norm(sub(a, b)); }

// v divided by its length when that length exceeds `min_length`, else the zero vector.
inline Vec3d unit_or_zero(const Vec3d& v, double min_length) noexcept {
    const double l = norm(v);
    return l > min_length ? Vec3d{v[0] / l, v[1] / l, v[2] / l} : Vec3d{0.0, 0.0, 0.0};
}
inline Vec3f unit_or_zero(const Vec3f& v, float min_length) noexcept {
    const float l = norm(v);
    return l > min_length ? Vec3f{v[0] / l, v[1] / l, v[2] / l} : Vec3f{0.0f, 0.0f, 0.0f};
}

// v times the reciprocal of its length when that length exceeds `min_length`, else the zero
// vector. One division and three multiplications: not always the same bits as unit_or_zero.
inline Vec3d unit_by_reciprocal_or_zero(const Vec3d& v, double min_length) noexcept {
    const double l = norm(v);
    return l > min_length ? scale(v, 1.0 / l) : Vec3d{0.0, 0.0, 0.0};
}

}  // namespace quor_core
