#pragma once
// Graph-spring relaxation of a built polymer: whole residues are translated so that the
// inter-residue bonds of the residue graph keep their lengths while residues whose atoms clash
// push each other apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn_build/polymer/graph.hpp"
#include "vorn_build/polymer/steric.hpp"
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

// Moves whole residues so that each spring's atoms return to its target; the root stays put.
void restore_graph_edge_targets(std::vector<vorn_structure::AtomRecord>& atoms,
                                const std::vector<std::vector<std::size_t>>& residue_atoms,
                                const std::vector<GraphEdgeSpring>& springs, std::size_t root_residue,
                                std::uint64_t passes);

// Graph-spring mode without its targeted steric follow-up; reports in mode "graph_spring" (absent
// values take 64 steps, step scale 0.25, clash scale 0.9). Never fails.
contract::RelaxReport relax_graph_springs(vorn_structure::PackOutput& output, const GraphSpringPlan& plan,
                                          const contract::RelaxSpec& spec,
                                          const std::optional<std::string>& raw_coordinates, float centroid_step);

// The spec of the targeted steric follow-up of a graph-spring run.
contract::RelaxSpec graph_spring_followup_spec(const contract::RelaxSpec& spec);

}  // namespace vorn_build::polymer
