#pragma once
// Angles between vectors and dihedral angles of three bond vectors.

#include "quor_core/geometry.hpp"

namespace quor_core {

// Angle between u and v in [0, pi] (or [0, 180] with `degrees`); 0 when either vector is zero.
float angle_from_vectors(const Vec3d& u, const Vec3d& v, bool degrees) noexcept;

// Dihedral angle of the points p0..p3 given as a = p0 - p1, b = p2 - p1, c = p3 - p2, in
// [-pi, pi] (or [-180, 180]); with `range360` negative angles are moved up by one full turn.
// Positive when, looking from p1 towards p2, the near bond turns clockwise onto the far one.
// NaN when the dihedral is undefined (see dihedral_is_degenerate).
float dihedral_from_vectors(const Vec3d& a, const Vec3d& b, const Vec3d& c, bool degrees, bool range360) noexcept;

// True when the dihedral of the bond vectors a, b, c (as above) is undefined: b is the zero vector,
// or a or c has no part off the line of b (coincident or collinear points). An arm whose angle to b
// has a sine below 1e-5 counts as on the line: single-precision coordinates resolve no finer, and
// the GPU kernels apply the same bound.
bool dihedral_is_degenerate(const Vec3d& a, const Vec3d& b, const Vec3d& c) noexcept;

}  // namespace quor_core
