// Residue-graph tree and ideal inter-residue bond lengths.

#include "vorn_build/polymer/graph.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "quor_core/text_scan.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_build::polymer {

// Turns a residue graph into a breadth-first tree and works out how long the bond across each edge
// should be. The tree records, for each node but the root, its parent and the edge it was reached
// by, and its order puts a parent before its children. The ancestor test walks such a parent list
// upwards. The lengths do not use the tree: for an edge, the templates of its two nodes are looked
// up, the attach atoms found in them by name, and a radius-based estimate is replaced by a
// distance observed in the training residues when the two roughly agree.
GraphTree graph_tree(std::size_t n, const std::vector<GraphEdgeSpec>& edges, std::size_t root) {
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> neighbours(n);
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const GraphEdgeSpec& edge = edges[e];
        if (edge.parent >= n || edge.child >= n)
            throw vorn_pack::PackError::invalid("polymer graph edge references invalid node");
        // Each edge is entered on both sides, so the search can cross it from child to parent too:
        // a node's tree parent may be the child of the edge that joins them.
        neighbours[edge.parent].emplace_back(edge.child, e);
        neighbours[edge.child].emplace_back(edge.parent, e);
    }
    // This also refuses an empty graph, since no root is below n = 0.
    if (root >= n) throw vorn_pack::PackError::invalid("polymer graph root references invalid node");

    GraphTree tree;
    tree.parent.assign(n, std::nullopt);
    tree.parent_edge.assign(n, std::nullopt);
    tree.order.reserve(n);
    std::vector<bool> reached(n, false);
    std::deque<std::size_t> queue{root};
    reached[root] = true;
    std::size_t reached_count = 1;
    while (!queue.empty()) {
        const std::size_t node = queue.front();
        queue.pop_front();
        tree.order.push_back(node);
        for (const auto& [other, e] : neighbours[node]) {
            // An edge that closes a ring is dropped from the tree here. With edges 0-1, 1-2, 2-0
            // and root 0, nodes 1 and 2 are both reached from 0, and edge 1 becomes no node's
            // parent edge.
            if (reached[other]) continue;
            // Marked when queued, not when taken out, so that a node with two queued neighbours
            // enters the order once.
            reached[other] = true;
            ++reached_count;
            tree.parent[other] = node;
            tree.parent_edge[other] = e;
            queue.push_back(other);
        }
    }
    if (reached_count != n) throw vorn_pack::PackError::invalid("polymer graph must be connected");
    return tree;
}

// A node counts as its own descendant.
bool is_descendant(const std::vector<std::optional<std::size_t>>& parent, std::size_t node,
                   std::size_t ancestor) noexcept {
    std::size_t current = node;
    // A walk longer than the node count can only be a cycle in a malformed parent list.
    for (std::size_t steps = 0; steps <= parent.size(); ++steps) {
        if (current == ancestor) return true;
        if (current >= parent.size() || !parent[current]) return false;
        current = *parent[current];
    }
    return false;
}

// Names are compared without surrounding white space, and the first match wins. The result refers
// into `tmpl`, which must outlive it.
const vorn_structure::AtomRecord& template_atom_by_name(const ResidueTemplate& tmpl, std::string_view name) {
    const std::string_view wanted = quor_core::trim_white_space(name);
    for (const auto& atom : tmpl.atoms)
        if (quor_core::trim_white_space(atom.name) == wanted) return atom;
    std::string available;
    for (const auto& atom : tmpl.atoms) {
        const std::string_view t = quor_core::trim_white_space(atom.name);
        if (t.empty()) continue;
        if (!available.empty()) available += ", ";
        available += t;
    }
    throw vorn_pack::PackError::invalid("attach atom '" + std::string(name) + "' missing from template '" + tmpl.name +
                                        "' (available atoms: [" + available + "])");
}

const ResidueTemplate& template_for_node(const GraphNodeSpec& node, const TemplateMap& templates,
                                         const ResidueTemplate& fallback) {
    const auto it = templates.find(node.template_name);
    return it == templates.end() ? fallback : it->second;
}

// Node indices past the end of `nodes` take the fallback template instead of throwing; a missing
// attach atom does throw.
float graph_edge_ideal_distance(const GraphEdgeSpec& edge, const std::vector<ResidueTemplate>& training,
                                const std::vector<GraphNodeSpec>& nodes, const TemplateMap& templates,
                                const ResidueTemplate& fallback) {
    const ResidueTemplate& pt =
        edge.parent < nodes.size() ? template_for_node(nodes[edge.parent], templates, fallback) : fallback;
    const ResidueTemplate& ct =
        edge.child < nodes.size() ? template_for_node(nodes[edge.child], templates, fallback) : fallback;
    const auto& pa = template_atom_by_name(pt, edge.parent_attach_atom);
    const auto& ca = template_atom_by_name(ct, edge.child_attach_atom);

    float ideal = covalent_radius_angstrom(pa.element) + covalent_radius_angstrom(ca.element);
    // Each order above one shortens the estimate by 0.1: a triple bond loses 0.2.
    if (edge.bond_order > 1) ideal += -0.1f * static_cast<float>(edge.bond_order - 1);
    ideal = std::min(std::max(ideal, 0.9f), 2.2f);

    const auto observed =
        observed_attach_distance(training, pt.name, ct.name, edge.parent_attach_atom, edge.child_attach_atom);
    // An observed distance counts only within a quarter of the estimate: for 1.5, from 1.125 to
    // 1.875.
    if (observed && *observed >= 0.75f * ideal && *observed <= 1.25f * ideal) return std::max(*observed, 0.5f);
    return std::max(ideal, 0.5f);
}

// The result runs parallel to `edges`, so an edge index also finds its length.
std::vector<float> graph_edge_ideal_distances(const std::vector<GraphEdgeSpec>& edges,
                                              const std::vector<ResidueTemplate>& training,
                                              const std::vector<GraphNodeSpec>& nodes,
                                              const TemplateMap& templates, const ResidueTemplate& fallback) {
    std::vector<float> out;
    out.reserve(edges.size());
    for (const GraphEdgeSpec& edge : edges)
        out.push_back(graph_edge_ideal_distance(edge, training, nodes, templates, fallback));
    return out;
}

}  // namespace vorn_build::polymer
