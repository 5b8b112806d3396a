#pragma once
// The compiled residue graph handed to the chain builder, its breadth-first spanning tree, and
// the ideal length of every inter-residue bond.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_build/polymer/templates.hpp"

namespace vorn_build::polymer {

// One residue of the compiled graph.
struct GraphNodeSpec {
    std::string token;
    std::string template_name;  // training residue name serving as the node's template
    std::string resname;
    bool resname_applied = false;  // `resname` was given by the request, not taken from the token

    bool operator==(const GraphNodeSpec&) const = default;
};

// One inter-residue bond of the compiled graph.
struct GraphEdgeSpec {
    std::string edge_id;
    std::string parent_attach_atom;
    std::vector<std::string> parent_leaving_atoms;
    std::string child_attach_atom;
    std::vector<std::string> child_leaving_atoms;
    std::string branch_spread;
    std::string torsion_mode;
    std::optional<float> torsion_deg;
    std::size_t parent = 0;
    std::size_t child = 0;
    std::optional<std::pair<float, float>> torsion_window_deg;
    std::uint8_t bond_order = 1;

    bool operator==(const GraphEdgeSpec&) const = default;
};

struct GraphTree {
    std::vector<std::optional<std::size_t>> parent;
    std::vector<std::optional<std::size_t>> parent_edge;
    std::vector<std::size_t> order;  // visit order, root first

    bool operator==(const GraphTree&) const = default;
};

using TemplateMap = std::map<std::string, ResidueTemplate>;

// Breadth-first spanning tree from `root` (< n). Throws PackError (invalid config) for an edge
// naming a node not below n and for a graph not connected.
GraphTree graph_tree(std::size_t n, const std::vector<GraphEdgeSpec>& edges, std::size_t root);

// True when `node` is `ancestor` or lies below it.
bool is_descendant(const std::vector<std::optional<std::size_t>>& parent, std::size_t node,
                   std::size_t ancestor) noexcept;

// The first template atom whose trimmed name equals the trimmed `name`.
const vorn_structure::AtomRecord& template_atom_by_name(const ResidueTemplate& tmpl, std::string_view name);

// The template serving `node`: its map entry, or the fallback.
const ResidueTemplate& template_for_node(const GraphNodeSpec& node, const TemplateMap& templates,
                                         const ResidueTemplate& fallback);

// Ideal length (ångström) of the bond an edge creates: covalent radii corrected by bond order,
// clamped to [0.9, 2.2], replaced by the training distance when that lies within ±25 %.
float graph_edge_ideal_distance(const GraphEdgeSpec& edge, const std::vector<ResidueTemplate>& training,
                                const std::vector<GraphNodeSpec>& nodes, const TemplateMap& templates,
                                const ResidueTemplate& fallback);

// graph_edge_ideal_distance for every edge, in order; the first failure ends the walk.
std::vector<float> graph_edge_ideal_distances(const std::vector<GraphEdgeSpec>& edges,
                                              const std::vector<ResidueTemplate>& training,
                                              const std::vector<GraphNodeSpec>& nodes,
                                              const TemplateMap& templates, const ResidueTemplate& fallback);

}  // namespace vorn_build::polymer
