#pragma once
// Targeted steric relaxation: removes the van der Waals overlaps left in a built polymer by moving
// only the atoms within a few bonds of them, in three stages of growing shells (descent with a
// backtracking line search, then push-apart), and a short escape phase for nearly gone overlaps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorn_build/polymer_overlap.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

using Point = std::array<float, 3>;

// The settings a relaxation spec gives; absent values take their defaults (64, 0.25, 0.9).
struct StericRelaxSettings {
    std::optional<std::uint64_t> steps;
    std::optional<float> step_scale;
    std::optional<float> clash_scale;
};

// What the relaxation did, in the terms of a relaxation report.
struct StericRelaxResult {
    std::uint64_t steps_requested = 0;
    std::uint64_t steps_executed = 0;
    float initial_max_clash = 0.0f;
    float final_max_clash = 0.0f;
    float rms_displacement = 0.0f;
    std::uint64_t initial_overlap_pairs = 0;
    std::uint64_t final_overlap_pairs = 0;
    std::uint64_t movable_atom_count = 0;  // largest shell of any stage
    float max_atom_displacement_angstrom = 0.0f;

    bool operator==(const StericRelaxResult&) const = default;
};

struct BondRestraint {
    std::size_t i = 0;
    std::size_t j = 0;
    float target_angstrom = 0.0f;

    bool operator==(const BondRestraint&) const = default;
};

using ShellDepths = std::vector<std::optional<std::uint64_t>>;

// Breadth-first bond distance from the seeds, not expanded beyond `max_depth`.
ShellDepths movable_overlap_shell_depths(std::size_t atom_count,
                                         const std::vector<std::vector<std::size_t>>& adjacency,
                                         const std::vector<std::size_t>& seeds, std::uint64_t max_depth);

// Deterministic unit direction for a pair of coinciding atoms.
Point overlap_fallback_direction(std::uint64_t i, std::uint64_t j) noexcept;

float targeted_steric_objective(const std::vector<OverlapPair>& pairs, const std::vector<Point>& positions,
                                const std::vector<Point>& anchors, float pair_weight, float anchor_weight,
                                const ShellDepths& depths, const std::vector<std::size_t>& movable,
                                const std::vector<BondRestraint>& restraints);

// Two passes moving movable bond ends toward their targets by at most `limit` per bond.
void restore_targeted_steric_bonds(std::vector<Point>& positions, const std::vector<BondRestraint>& restraints,
                                   const ShellDepths& depths, float limit);

// Relaxes the output's positions in place; never fails.
StericRelaxResult relax_targeted_steric(vorn_structure::PackOutput& output, const StericRelaxSettings& settings);

}  // namespace vorn_build::polymer
