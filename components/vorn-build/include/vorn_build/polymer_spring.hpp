#pragma once
// Graph-spring relaxation of a built polymer: whole residues are translated so that the
// inter-residue bonds of the residue graph keep their lengths while residues whose atoms clash
// push each other apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorn_build/polymer_graph.hpp"
#include "vorn_build/polymer_steric.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

struct GraphEdgeSpring {
    std::size_t residue_a = 0;
    std::size_t residue_b = 0;
    std::size_t atom_a = 0;
    std::size_t atom_b = 0;
    float target_angstrom = 0.0f;

    bool operator==(const GraphEdgeSpring&) const = default;
};

// The residue graph as the relaxation reads it: edges (parent, child, attach-atom names), the
// root node and whether the graph closes a cycle (at least as many edges as nodes).
struct GraphSpringPlan {
    std::vector<GraphEdgeSpec> edges;
    std::size_t root = 0;
    bool has_cycle = false;
};

struct GraphSpringResult {
    std::uint64_t steps_requested = 0;
    std::uint64_t steps_executed = 0;
    float initial_max_clash = 0.0f;
    float final_max_clash = 0.0f;
    float rms_displacement = 0.0f;
    std::uint64_t initial_overlap_pairs = 0;
    std::uint64_t final_overlap_pairs = 0;
    float max_atom_displacement_angstrom = 0.0f;

    bool operator==(const GraphSpringResult&) const = default;
};

// Moves whole residues so that each spring's atoms return to its target; the root stays put.
void restore_graph_edge_targets(std::vector<vorn_structure::AtomRecord>& atoms,
                                const std::vector<std::vector<std::size_t>>& residue_atoms,
                                const std::vector<GraphEdgeSpring>& springs, std::size_t root_residue,
                                std::uint64_t passes);

// Graph-spring mode without its targeted steric follow-up. Never fails.
GraphSpringResult relax_graph_springs(vorn_structure::PackOutput& output, const GraphSpringPlan& plan,
                                      const StericRelaxSettings& settings, float centroid_step);

// The settings of the targeted steric follow-up of a graph-spring run.
StericRelaxSettings graph_spring_followup_settings(const StericRelaxSettings& settings);

}  // namespace vorn_build::polymer
