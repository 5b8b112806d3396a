#pragma once
// Minimisation of a built polymer against its synthetic topology: a bonded-only cleanup for large
// systems of small residues, a four-stage FIRE schedule that switches the non-bonded terms on
// gradually for smaller ones, and a mass-weighted steepest-descent line search when a residue
// holds five atoms or more.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn_build/minimize/fire.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::minimize {

struct SyntheticMinimizationReport {
    std::string termination_reason;
    std::uint64_t steps_executed = 0;
    std::uint64_t accepted_line_search_steps = 0;
    std::uint64_t rejected_line_search_steps = 0;
    std::uint64_t movable_atom_count = 0;
    float initial_energy_kcal_mol = 0.0f;
    float final_energy_kcal_mol = 0.0f;
    float initial_max_force = 0.0f;
    float final_max_force = 0.0f;

    bool operator==(const SyntheticMinimizationReport&) const = default;
};

inline constexpr EnergyWeights kBondsOnlyWeights{1, 0, 0, 0, 0, 0};
inline constexpr EnergyWeights kBondedWeights{1, 1, 1, 1, 0, 0};
inline constexpr EnergyWeights kQuarterNonbondedWeights{1, 1, 1, 1, 0.25f, 0.25f};
inline constexpr EnergyWeights kFullWeights{1, 1, 1, 1, 1, 1};
// The angle terms at the strength the written topology gives them: a prmtop's angle energy is
// K (theta - theta0)^2, where the minimiser's terms are 0.5 K (theta - theta0)^2.
inline constexpr EnergyWeights kTopologyAngleWeights{1, 2, 1, 1, 1, 1};

// Size of the largest group of atoms sharing (chain, residue number); 0 for no atoms.
std::size_t max_atoms_per_residue(const std::vector<vorn_structure::AtomRecord>& atoms);

// Per-atom masses: the topology's positive MASS entry, else the element's mass, else 12.0.
std::vector<float> minimization_masses(const std::vector<vorn_structure::AtomRecord>& atoms,
                                       const vorn_structure::AmberTopology& topology);

// The four FIRE budgets of the staged schedule for a budget of `max_steps`.
std::array<std::uint64_t, 4> staged_fire_budgets(std::uint64_t max_steps) noexcept;

// Relaxes the atoms' positions in place; never fails.
SyntheticMinimizationReport minimize_synthetic_topology(std::vector<vorn_structure::AtomRecord>& atoms,
                                                        const vorn_structure::AmberTopology& topology,
                                                        std::uint64_t max_steps, float step_scale);

// The line search over every term, the angle terms with kTopologyAngleWeights, whatever the
// residues' size: a pass that gives bent angles back their values where clashes pull against them
// (the minimiser's own angle terms are half as stiff as the written topology's). Never fails.
SyntheticMinimizationReport minimize_synthetic_topology_angles(std::vector<vorn_structure::AtomRecord>& atoms,
                                                               const vorn_structure::AmberTopology& topology,
                                                               std::uint64_t max_steps, float step_scale);

}  // namespace vorn_build::minimize
