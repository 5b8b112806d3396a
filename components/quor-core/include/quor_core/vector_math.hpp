#pragma once
// Rotations of single-precision 3-vectors; all arithmetic is single precision.

#include "quor_core/frame.hpp"

namespace quor_core {

// v rotated right-handedly about `axis` by `angle` radians (Rodrigues). |angle| <= 1e-8 returns
// v unchanged; an axis of length <= 1e-12 is replaced by (1, 0, 0).
Row3 rotate_about_axis_vec3(const Row3& v, const Row3& axis, float angle) noexcept;

// v turned by the rotation taking direction `from` onto direction `to`. Zero-length directions
// are taken as (1, 0, 0); opposite directions give a half-turn about an axis normal to `from`.
Row3 rotate_from_to_vec3(const Row3& v, const Row3& from, const Row3& to) noexcept;

}  // namespace quor_core
