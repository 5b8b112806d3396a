#pragma once
// Post-build relaxation entry, report merging, the overlap status summary, and the two cleanup
// stages that run between building a polymer and writing it out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn_build/contract.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_build/polymer/spring.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::contract {

// Folds a follow-up relaxation into the earlier report; displacements are recomputed from the
// positions before the base step and after the follow-up. Never fails.
RelaxReport merge_relax_report_with_followup_stage(RelaxReport base, RelaxReport follow,
                                                   const std::vector<std::array<float, 3>>& initial,
                                                   const std::vector<std::array<float, 3>>& final_positions);

// From a relax report, else a solver-cleanup report, else the structure itself (scale 0.9), else
// "not_evaluated".
OverlapStatusSummary overlap_status_summary(const vorn_structure::PackOutput* structure,
                                            const std::optional<RelaxReport>& solver_cleanup,
                                            const std::optional<RelaxReport>& relax);

}  // namespace vorn_build::contract

namespace vorn_build::polymer {

// "targeted_steric" (or "targeted_stearic") runs the targeted steric relaxation; every other mode
// the graph-spring mode with a targeted steric follow-up when overlaps remain. Never fails.
contract::RelaxReport relax_built_output(vorn_structure::PackOutput& output, const GraphSpringPlan& plan,
                                         const contract::RelaxSpec& spec,
                                         const std::optional<std::string>& raw_coordinates, float centroid_step);

// The residue graph of a build as the relaxation reads it.
GraphSpringPlan graph_spring_plan(const std::vector<GraphEdgeSpec>& edges, std::size_t root, std::size_t node_count);

struct SolverCleanupOutcome {
    std::optional<contract::RelaxReport> report;
    std::uint64_t elapsed_ms = 0;
};

struct SyntheticCleanupOutcome {
    std::optional<contract::RelaxReport> report;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> skip_warning;
};

// Graph-spring cleanup (64 steps, 0.25, 0.9) for "random_walk" and "ensemble" builds only; the
// artifact's QC report is recomputed after it.
// Bonded angles (two bonds sharing an atom) of about 180 degrees in `output`, leaving out those
// at atoms that are straight by their bonds (`is_linear_by_bonds`), which belong there.
std::size_t count_straight_bond_angles(const vorn_structure::PackOutput& output);

// Moves the middle atom of every straight bonded angle `amplitude` off the line, alternating sides
// by atom index; returns how many atoms moved. Atoms straight by their bonds are left as they are.
std::size_t bend_straight_bond_angles(vorn_structure::PackOutput& output, float amplitude);

SolverCleanupOutcome run_internal_cleanup_pipeline(PolymerBuiltArtifact& artifact, const GraphSpringPlan& plan,
                                                   const std::string& conformation_mode);

// Minimisation over the synthetic topology, with a targeted steric follow-up when clashes
// remain; skipped with a warning text when the topology cannot be built.
SyntheticCleanupOutcome run_synthetic_topology_cleanup_stage(PolymerBuiltArtifact& artifact,
                                                            const std::string& training_path,
                                                            const std::optional<std::string>& charge_manifest);

}  // namespace vorn_build::polymer
