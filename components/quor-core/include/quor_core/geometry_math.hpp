#pragma once
// Angles between vectors and dihedral angles of three bond vectors.

#include "quor_core/geometry.hpp"

namespace quor_core {

// Angle between u and v in [0, pi] (or [0, 180] with `degrees`); 0 when either vector is zero.
float angle_from_vectors(const Vec3d& u, const Vec3d& v, bool degrees) noexcept;

// Dihedral angle of the points p0..p3 given as a = p0 - p1, b = p2 - p1, c = p3 - p2, in
// [-pi, pi] (or [-180, 180]); with `range360` negative angles are moved up by one full turn.
// Positive when, looking from p1 towards p2, the near bond turns clockwise onto the far one.
// 0 when b is the zero vector.
float dihedral_from_vectors(const Vec3d& a, const Vec3d& b, const Vec3d& c, bool degrees, bool range360) noexcept;

}  // namespace quor_core
