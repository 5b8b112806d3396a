#pragma once
// The potential-energy model of the builder's minimiser: weighted bonded terms of a synthetic
// AMBER topology plus Lennard-Jones and Coulomb over a precomputed pair list, in single precision.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "vorn_structure/amber_topology.hpp"

namespace vorn_build::minimize {

using Vec3 = std::array<float, 3>;

// A term is evaluated only when its weight is greater than zero.
struct EnergyWeights {
    float bond = 0.0f;
    float angle = 0.0f;
    float torsion = 0.0f;
    float improper = 0.0f;
    float lj = 0.0f;
    float coulomb = 0.0f;

    bool operator==(const EnergyWeights&) const = default;
};

struct NonbondedPair {
    std::size_t i = 0;  // i < j
    std::size_t j = 0;
    float lj_a = 0.0f;  // A / r^12 - B / r^6
    float lj_b = 0.0f;
    float coulomb_scale = 1.0f;  // 1 / SCEE for a 1-4 pair

    bool operator==(const NonbondedPair&) const = default;
};

struct EnergyEvaluation {
    std::vector<Vec3> gradient;  // dE/dx per atom; the force is its negative
    float energy = 0.0f;         // kcal/mol
    float max_gradient_norm = 0.0f;  // non-finite per-atom norms count as 0

    bool operator==(const EnergyEvaluation&) const = default;
};

inline constexpr float kCoulombConstant = 332.0637f;

// Weighted energy and gradient. Terms naming an atom beyond the positions are skipped.
EnergyEvaluation evaluate_energy_weighted(const std::vector<Vec3>& positions,
                                          const vorn_structure::AmberTopology& topology,
                                          const std::vector<NonbondedPair>& pairs, const EnergyWeights& weights);

// Dihedral angle (radians) with the sign atan2((N1 x b2^) . N2^, N1^ . N2^); absent for degenerate
// geometry.
std::optional<float> dihedral_angle(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3);

// Forces -dE/dphi * dphi/dx on the four atoms of a dihedral; absent for degenerate geometry.
std::optional<std::array<Vec3, 4>> torsion_gradient_forces(const Vec3& p0, const Vec3& p1, const Vec3& p2,
                                                           const Vec3& p3, float de_dphi);

// Every non-excluded pair (1-4 pairs always, scaled), ascending (i, j), no cutoff.
std::vector<NonbondedPair> build_nonbonded_pairs(const vorn_structure::AmberTopology& topology);

}  // namespace vorn_build::minimize
