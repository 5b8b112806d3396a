#pragma once
// The smooth penalty the packer's optimiser minimises for one atom and one packing constraint:
// zero where the constraint holds, with its gradient and a measure of how far it is broken.

#include "quor_core/constraints.hpp"

namespace quor_core {

struct ConstraintPenalty {
    float value = 0.0f;    // >= 0
    Row3 grad{};           // d value / d position
    float violation = 0.0f;  // >= 0; the unit depends on the shape
};

// Dispatches on mode and shape: inside/outside terms for closed shapes, the side terms for planes
// and Gaussian surfaces (inside acts as above, outside as below).
ConstraintPenalty penalty_and_grad(const Row3& p, const ConstraintSpec& constraint) noexcept;
// Wants p on the positive side of a plane or on/above a Gaussian surface; zero for other shapes.
ConstraintPenalty penalty_above(const Row3& p, const ConstraintSpec& constraint) noexcept;
// Wants p on the negative side of a plane or on/below a Gaussian surface; zero for other shapes.
ConstraintPenalty penalty_below(const Row3& p, const ConstraintSpec& constraint) noexcept;

}  // namespace quor_core
