#pragma once
// Targeted steric relaxation: removes the van der Waals overlaps left in a built polymer by moving
// only the atoms within a few bonds of them, in three stages of growing shells (descent with a
// backtracking line search, then push-apart), and a short escape phase for nearly gone overlaps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn_build/contract.hpp"
#include "vorn_build/polymer/overlap.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

using Point = std::array<float, 3>;

struct BondRestraint {
    std::size_t i = 0;
    std::size_t j = 0;
    float target_angstrom = 0.0f;

    bool operator==(const BondRestraint&) const = default;
};

using ShellDepths = std::vector<std::optional<std::uint64_t>>;

// An atom that is straight by its bonds (`is_linear_by_bonds`: nitrile, alkyne, allene, azide) and
// its two bonded neighbours.
struct LinearGroup {
    std::size_t end_a = 0;
    std::size_t centre = 0;
    std::size_t end_b = 0;

    bool operator==(const LinearGroup&) const = default;
};

// Every linear group of the output, in atom order.
std::vector<LinearGroup> linear_groups_of(const vorn_structure::PackOutput& output);

// Moves each linear group with a movable atom toward its straight line by at most `limit`: the
// centre toward the line through its ends (its bond lengths are left to the bond restoration), or,
// when the centre is held, a movable end turned about the centre toward the extension of the other
// bond.
void straighten_linear_groups(std::vector<Point>& positions, const std::vector<LinearGroup>& groups,
                              const ShellDepths& depths, float limit);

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

// Brings every linear group of the output back to its straight line, every atom free to move, the
// bond lengths held at their values on entry; returns how many groups there are.
std::size_t straighten_output_linear_groups(vorn_structure::PackOutput& output);

// Relaxes the output's positions in place and reports in mode "targeted_steric" (the spec's mode is
// not looked at; absent values take 64 steps, step scale 0.25, clash scale 0.9). Never fails.
contract::RelaxReport relax_targeted_steric(vorn_structure::PackOutput& output, const contract::RelaxSpec& spec,
                                            const std::optional<std::string>& raw_coordinates = std::nullopt);

}  // namespace vorn_build::polymer
