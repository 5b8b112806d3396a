#pragma once
// Principal axes of a symmetric 3x3 (inertia) tensor.

#include <array>

#include "quor_core/geometry.hpp"

namespace quor_core {

struct PrincipalAxes {
    std::array<Vec3d, 3> axes{};      // unit eigenvectors; axes[i] belongs to moments[i]
    std::array<float, 3> moments{};   // eigenvalues, ascending
};

// Eigen-decomposition of the tensor with rows (xx, xy, xz), (xy, yy, yz), (xz, yz, zz). The
// eigenpairs are sorted by ascending eigenvalue (stable); the eigenvectors' signs are the
// solver's, and the three axes need not form a right-handed set. A tensor with a non-finite
// entry (or one the solver cannot decompose) gives NaN moments and axes.
PrincipalAxes principal_axes_from_inertia(double xx, double yy, double zz, double xy, double xz, double yz);

// Principal axes of unit-mass points about a centre: the tensor of their offsets from `centre`,
// each offset taken in the points' own precision and summed in double precision.
template <class Points, class Centre>
PrincipalAxes principal_axes_of_points(const Points& points, const Centre& centre) {
    double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
    for (const auto& p : points) {
        const double dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
        xx += dy * dy + dz * dz;
        yy += dx * dx + dz * dz;
        zz += dx * dx + dy * dy;
        xy -= dx * dy;
        xz -= dx * dz;
        yz -= dy * dz;
    }
    return principal_axes_from_inertia(xx, yy, zz, xy, xz, yz);
}

}  // namespace quor_core
