#pragma once
// One bounded FIRE minimisation (damped velocity dynamics with an adaptive time step) over the
// builder's synthetic energy, with a mass-weighted bond-length projection after every step and
// the centroid pinned to an anchor.

#include <cstdint>
#include <string>
#include <vector>

#include "vorn_build/minimize/energy.hpp"

namespace vorn_build::minimize {

struct FireStageResult {
    EnergyEvaluation evaluation;  // at the final positions
    std::string termination_reason;
    std::uint64_t accepted_steps = 0;
    std::uint64_t rejected_steps = 0;
    std::uint64_t steps_executed = 0;  // equals accepted_steps

    bool operator==(const FireStageResult&) const = default;
};

struct FireStageSettings {
    float step_scale = 0.45f;
    float max_step = 0.1f;           // Å per atom per step
    float projection_factor = 0.1f;  // Å per bond per sweep
    std::uint64_t projection_passes = 0;
    Vec3 anchor{};
    EnergyWeights weights;
    std::uint64_t max_steps = 0;
};

// masses[i] raised to 1.0, or 12.0 beyond the list.
float effective_mass(const std::vector<float>& masses, std::size_t i) noexcept;

// Largest |r - r0| over the bonds with a parameter row and both atoms present; 0 when none.
float bond_deviation(const std::vector<Vec3>& positions, const vorn_structure::AmberTopology& topology);

// `passes` sweeps over the bonds, each moving a bond's two atoms (lighter one more) by at most
// `cap` Å toward its equilibrium length.
void project_bond_lengths(std::vector<Vec3>& positions, const vorn_structure::AmberTopology& topology,
                          const std::vector<float>& masses, std::uint64_t passes, float cap);

// Translates the positions so that their centroid is `anchor`.
void recentre(std::vector<Vec3>& positions, const Vec3& anchor) noexcept;
Vec3 centroid(const std::vector<Vec3>& positions) noexcept;

FireStageResult run_fire_stage(std::vector<Vec3>& positions, const vorn_structure::AmberTopology& topology,
                               const std::vector<NonbondedPair>& pairs, const std::vector<float>& masses,
                               const FireStageSettings& settings);

// The same stage over the pairs of a compact model.
FireStageResult run_fire_stage(std::vector<Vec3>& positions, const vorn_structure::AmberTopology& topology,
                               NonbondedModel& pairs, const std::vector<float>& masses,
                               const FireStageSettings& settings);

}  // namespace vorn_build::minimize
