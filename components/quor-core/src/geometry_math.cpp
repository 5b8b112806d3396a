/*
 * Measures the angle between two vectors and the signed dihedral about a middle vector, working in
 * double and narrowing to float only on return. The dihedral asks dihedral_is_degenerate first, so
 * it divides by the middle vector's length only when that is positive.
 */
#include "quor_core/geometry_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quor_core {

namespace {

// Squared sine of the arm-to-axis angle below which an arm counts as lying on the axis.
constexpr double kCollinearSinSq = 1e-10;

// Squared length of the part of `a` off the unit axis `n`.
double off_axis_sq(const Vec3d& a, const Vec3d& n) noexcept {
    const double an = dot(a, n);
    const Vec3d v{a[0] - an * n[0], a[1] - an * n[1], a[2] - an * n[2]};
    return dot(v, v);
}

}  // namespace

float angle_from_vectors(const Vec3d& u, const Vec3d& v, bool degrees) noexcept {
    const double uu = dot(u, u);
    const double vv = dot(v, v);
    if (uu == 0.0 || vv == 0.0) return 0.0f;
    // Rounding can push the quotient just past 1, where acos would give NaN.
    const double c = std::clamp(dot(u, v) / (std::sqrt(vv) * std::sqrt(uu)), -1.0, 1.0);
    double angle = std::acos(c);
    if (degrees) angle = deg(angle);
    return static_cast<float>(angle);
}

bool dihedral_is_degenerate(const Vec3d& a, const Vec3d& b, const Vec3d& c) noexcept {
    const double bb = dot(b, b);
    if (!(bb > 0.0)) return true;
    const double nb = std::sqrt(bb);
    const Vec3d n{b[0] / nb, b[1] / nb, b[2] / nb};
    const double va = off_axis_sq(a, n);
    const double vc = off_axis_sq(c, n);
    // The threshold scales with each arm's own squared length, so units do not matter; a zero arm
    // or a NaN fails the comparison and counts as degenerate.
    return !(va > kCollinearSinSq * dot(a, a)) || !(vc > kCollinearSinSq * dot(c, c));
}

float dihedral_from_vectors(const Vec3d& a, const Vec3d& b, const Vec3d& c, bool degrees, bool range360) noexcept {
    if (dihedral_is_degenerate(a, b, c)) return std::numeric_limits<float>::quiet_NaN();
    const double bb = dot(b, b);
    const double nb = std::sqrt(bb);
    const Vec3d n{b[0] / nb, b[1] / nb, b[2] / nb};
    const double an = dot(a, n);
    const double cn = dot(c, n);
    const Vec3d v{a[0] - an * n[0], a[1] - an * n[1], a[2] - an * n[2]};
    const Vec3d w{c[0] - cn * n[0], c[1] - cn * n[1], c[2] - cn * n[2]};
    const double x = dot(v, w);
    // n x v is v turned a quarter about the axis, so x and y share the factor |v||w| and atan2
    // needs no normalising: a = (1,0,0), b = (0,0,1), c = (0,1,0) give x = 0, y = 1, hence 90
    // degrees.
    const double y = dot(cross(n, v), w);
    double angle = std::atan2(y, x);
    if (degrees) {
        angle = deg(angle);
        if (range360 && angle < 0.0) angle += 360.0;
    } else if (range360 && angle < 0.0) {
        angle += 2.0 * kPi<double>;
    }
    return static_cast<float>(angle);
}

}  // namespace quor_core
