// Placement of one point from three reference points and internal coordinates.

#include <algorithm>
#include <cmath>

#include "quor_core/math.hpp"
#include "vorn_pep/geometry.hpp"

namespace vorn_pep {

namespace {

// Degrees are converted by dividing by this factor.
constexpr double kDeg = quor_core::kDegToRad<double>;

using quor_core::add, quor_core::cross, quor_core::dot, quor_core::norm, quor_core::scale, quor_core::sub;

// Dihedral in degrees in (−180, 180]; the unit axis is taken as zero for a degenerate B–C.
double dihedral_raw(const Vec3d& a, const Vec3d& b, const Vec3d& c, const Vec3d& d) {
    const Vec3d b1 = sub(b, a);
    const Vec3d b2 = sub(c, b);
    const Vec3d b3 = sub(d, c);
    const Vec3d n1 = cross(b1, b2);
    const Vec3d n2 = cross(b2, b3);
    return std::atan2(norm(b2) * dot(b1, n2), dot(n1, n2)) / kDeg;
}

}  // namespace

double dihedral_deg(const Vec3d& a, const Vec3d& b, const Vec3d& c, const Vec3d& d) {
    return dihedral_raw(a, b, c, d);
}

double distance(const Vec3d& a, const Vec3d& b) { return norm(sub(a, b)); }

double angle_deg(const Vec3d& a, const Vec3d& b, const Vec3d& c) {
    const Vec3d u = sub(a, b);
    const Vec3d v = sub(c, b);
    const double nu = norm(u);
    const double nv = norm(v);
    if (nu == 0.0 || nv == 0.0) return 0.0;
    const double cosine = std::clamp(dot(u, v) / (nu * nv), -1.0, 1.0);
    return std::acos(cosine) / kDeg;
}

Vec3d calculate_coordinates(const Vec3d& a_pt, const Vec3d& b_pt, const Vec3d& c_pt, double length, double angle,
                            double dihedral) {
    // Stage 1: a point D0 in the plane of A, B, C with |D0 − C| = L and angle B–C–D0 = θ.
    const Vec3d a = sub(a_pt, c_pt);
    const Vec3d b = sub(b_pt, c_pt);
    const double ax = a[0], ay = a[1], az = a[2];
    const double bx = b[0], by = b[1], bz = b[2];
    const double nx = ay * bz - az * by;
    const double ny = az * bx - ax * bz;
    const double nz = ax * by - ay * bx;
    const double L = length;
    const double F = norm(b) * L * std::cos(angle * kDeg);
    const double den = (bx * bx + by * by) * nz * nz + (by * by + bz * bz) * nx * nx + (bx * bx + bz * bz) * ny * ny -
                       2 * nx * nz * bx * bz - 2 * ny * by * (nx * bx + nz * bz);
    const double J = ny * bz - nz * by;
    const double n2 = nx * nx + ny * ny + nz * nz;
    const double K = std::sqrt(std::fabs((L * L * den - n2 * F * F) * J * J));
    const double x = (F * (bx * ny * ny - nx * ny * by + nz * (bx * nz - bz * nx)) + K) / den;
    double y = 0.0;
    double z = 0.0;
    if (bz * ny != 0.0 || by * nz != 0.0) {
        y = (nz * (bx * K - F * J * J) + F * J * by * nx * nx -
             nx * (F * bx * bz * ny * ny - F * bx * by * ny * nz + bz * K)) /
            (den * J);
        z = (K * (by * nx - bx * ny) + F * bx * nx * nz * (by * nz - bz * ny) + F * J * (ny * J + bz * nx * nx)) /
            (den * J);
    } else {
        const double H = ny * ny + nz * nz;
        const double K1 = std::sqrt(std::fabs(nz * nz * ((L * L - x * x) * H - nx * nx * x * x)));
        y = (K1 - nx * ny * x) / H;
        z = -(nx * nz * nz * x + ny * K1) / (nz * H);
    }
    Vec3d d0 = add(c_pt, Vec3d{x, y, z});
    if (!std::isfinite(d0[0]) || !std::isfinite(d0[1]) || !std::isfinite(d0[2])) {
        // The closed forms have no solution for this frame (the plane normal lies in the xy
        // plane): construct the in-plane point in the frame of B→C instead.
        const Vec3d bc = sub(c_pt, b_pt);
        const double bc_len = norm(bc);
        const Vec3d e1 = bc_len > 0.0 ? scale(bc, 1.0 / bc_len) : Vec3d{1.0, 0.0, 0.0};
        Vec3d n = cross(sub(b_pt, a_pt), e1);
        const double n_len = norm(n);
        n = n_len > 0.0 ? scale(n, 1.0 / n_len) : Vec3d{0.0, 0.0, 1.0};
        const Vec3d m = cross(n, e1);
        const double theta = angle * kDeg;
        d0 = add(c_pt, add(scale(e1, -L * std::cos(theta)), scale(m, L * std::sin(theta))));
    }

    // Stage 2: rotate D0 about the axis B→C onto the requested dihedral (Rodrigues).
    double measured = dihedral_raw(a_pt, b_pt, c_pt, d0);
    if (measured < 0.0) measured += 360.0;
    const double alpha = (dihedral - measured) * kDeg;
    const Vec3d axis = sub(c_pt, b_pt);
    const double axis_len = norm(axis);
    const Vec3d u = axis_len < 1e-15 ? Vec3d{0.0, 0.0, 0.0} : scale(axis, 1.0 / axis_len);
    const Vec3d v = sub(d0, b_pt);
    const double ca = std::cos(alpha);
    const double sa = std::sin(alpha);
    const Vec3d rotated = add(add(scale(v, ca), scale(cross(u, v), sa)), scale(u, dot(u, v) * (1.0 - ca)));
    return add(b_pt, rotated);
}

}  // namespace vorn_pep
