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

}  // namespace quor_core
