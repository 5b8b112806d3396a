#pragma once
// The potential-energy model of the builder's minimiser: weighted bonded terms of a synthetic
// AMBER topology plus Lennard-Jones and Coulomb over a precomputed pair list, in single precision.

#include <array>
#include <cstddef>
#include <cstdint>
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

// The non-bonded pairs of larger systems (see NonbondedModel).
inline constexpr std::size_t kDirectSumAtoms = 1024;
inline constexpr float kPairCutoff = 8.0f;
inline constexpr float kPairSkin = 1.5f;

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

// The pair list of `build_nonbonded_pairs` in compact form: the Lennard-Jones coefficients of an
// ordinary pair by the first atom's type and the second atom, and per atom the few partners that
// differ from that rule (left out, or 1-4 scaled). Up to kDirectSumAtoms atoms, evaluating with it
// gives exactly what the list gives: the same terms, summed in the same order, at a memory cost
// that grows with the atom count instead of its square. Beyond that, so that an evaluation costs
// time in proportion to the atoms, only pairs closer than kPairCutoff count, each pair's energy
// taken less its value at the cutoff so that the sum does not jump as pairs come and go; they are
// met through a list of the pairs within kPairCutoff + kPairSkin, made again from neighbouring
// cells once an atom has moved more than half the skin. It keeps its work buffers between
// evaluations, so a model serves one evaluation at a time. Topologies with very many distinct
// atom types keep the plain list.
class NonbondedModel {
public:
    explicit NonbondedModel(const vorn_structure::AmberTopology& topology);

    struct Partner {  // a pair (i, j), i < j, that the type rule does not give
        std::size_t j = 0;
        float lj_a = 0.0f;
        float lj_b = 0.0f;
        float coulomb_scale = 1.0f;
        std::uint32_t lj_on = 0;    // all ones when the pair carries a Lennard-Jones term
        std::uint32_t pair_on = 0;  // all ones when the pair is in the list
    };

private:
    friend EnergyEvaluation evaluate_energy_weighted(const std::vector<Vec3>&, const vorn_structure::AmberTopology&,
                                                     NonbondedModel&, const EnergyWeights&);
    friend void add_model_pair_terms(const std::vector<Vec3>&, NonbondedModel&, const EnergyWeights&, bool, float&,
                                     std::vector<Vec3>&);

    // Lists the pairs within kPairCutoff + kPairSkin of the first `count` positions.
    void list_near_pairs(const std::vector<Vec3>& positions, std::size_t count);

    std::size_t atom_count_ = 0;
    bool plain_list_ = false;
    bool cutoff_ = false;                  // beyond kDirectSumAtoms atoms
    std::vector<NonbondedPair> near_;      // with cutoff_: the pairs listed, ascending (i, j)
    std::vector<Vec3> listed_at_;          // the positions they were listed at
    std::vector<NonbondedPair> pairs_;  // used instead when plain_list_
    std::vector<std::size_t> class_of_;  // atom -> type class
    // Per type class c and atom j, at c * atom_count_ + j: the ordinary pair's coefficients and masks.
    std::vector<float> lj_a_, lj_b_;
    std::vector<std::uint32_t> lj_on_, pair_on_;
    std::vector<std::size_t> partner_start_;  // atom i: partners [partner_start_[i], partner_start_[i + 1])
    std::vector<Partner> partners_;            // ascending j per atom
    std::vector<float> charge_;                // per atom, 0 beyond the charge list
    std::vector<std::uint32_t> charge_on_;     // all ones when |charge| > 1e-8
    // Work buffers: positions and gradient as arrays, the terms of one row of pairs.
    std::vector<float> x_, y_, z_, gx_, gy_, gz_;
    std::vector<float> lj_e_, lj_vx_, lj_vy_, lj_vz_, c_e_, c_vx_, c_vy_, c_vz_;
};

// The same evaluation as with the pair list that `model` stands for.
EnergyEvaluation evaluate_energy_weighted(const std::vector<Vec3>& positions,
                                          const vorn_structure::AmberTopology& topology, NonbondedModel& model,
                                          const EnergyWeights& weights);

}  // namespace vorn_build::minimize
