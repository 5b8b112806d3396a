// Topology graph of a finished build.

#include "vorn_build/run/graph.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "vorn_topology/bonded_terms.hpp"

namespace vorn_build::run {

namespace tg = vorn_topology;
using contract::CompiledBuildPlan;

namespace {

std::string local_id(const std::string& node_id) {
    const auto at = node_id.rfind("::");
    return at == std::string::npos ? node_id : node_id.substr(at + 2);
}

std::size_t root_of(const CompiledBuildPlan& plan) {
    for (std::size_t i = 0; i < plan.nodes.size(); ++i)
        if (plan.nodes[i].node_id == plan.expanded_root_node_id) return i;
    return 0;
}

std::vector<std::vector<std::size_t>> node_neighbours(const CompiledBuildPlan& plan) {
    std::vector<std::vector<std::size_t>> nb(plan.nodes.size());
    for (const auto& e : plan.edges) {
        nb[e.parent_index].push_back(e.child_index);
        nb[e.child_index].push_back(e.parent_index);
    }
    return nb;
}

struct Search {
    std::vector<std::optional<std::size_t>> parent;
    std::vector<std::optional<std::size_t>> distance;
    std::size_t farthest = 0;
};

// Breadth first from `start`; among equally far nodes the highest index is the farthest.
Search breadth_first(const std::vector<std::vector<std::size_t>>& nb, std::size_t start) {
    Search s;
    s.parent.assign(nb.size(), std::nullopt);
    s.distance.assign(nb.size(), std::nullopt);
    s.distance[start] = 0;
    s.farthest = start;
    std::deque<std::size_t> queue{start};
    while (!queue.empty()) {
        const std::size_t u = queue.front();
        queue.pop_front();
        for (std::size_t v : nb[u]) {
            if (s.distance[v]) continue;
            s.distance[v] = *s.distance[u] + 1;
            s.parent[v] = u;
            queue.push_back(v);
        }
    }
    for (std::size_t i = 0; i < nb.size(); ++i)
        if (s.distance[i] && *s.distance[i] >= *s.distance[s.farthest]) s.farthest = i;
    return s;
}

bool linear_flag(const std::string& target_mode, const CompiledBuildPlan& plan) {
    if (target_mode == "linear_homopolymer" || target_mode == "linear_sequence_polymer" ||
        target_mode == "block_copolymer" || target_mode == "random_copolymer")
        return true;
    if (target_mode != "polymer_graph") return false;
    if (plan.graph_has_cycle || plan.nodes.empty() || plan.edges.size() + 1 != plan.nodes.size()) return false;
    std::optional<std::size_t> root;
    for (std::size_t i = 0; i < plan.nodes.size(); ++i)
        if (plan.nodes[i].node_id == plan.expanded_root_node_id) root = i;
    if (!root) return false;
    std::vector<std::size_t> degree(plan.nodes.size(), 0);
    for (const auto& e : plan.edges) {
        ++degree[e.parent_index];
        ++degree[e.child_index];
    }
    return degree[*root] <= 1 && std::all_of(degree.begin(), degree.end(), [](std::size_t d) { return d <= 2; });
}

std::vector<tg::CycleRecord> cycle_basis(const CompiledBuildPlan& plan) {
    std::vector<tg::CycleRecord> out;
    if (plan.edges.size() < plan.nodes.size() || plan.nodes.empty()) return out;
    const auto nb = node_neighbours(plan);
    const Search s = breadth_first(nb, root_of(plan));
    // Each tree link is carried by exactly one edge, the first that joins its two nodes; any further
    // edge between them (two residues joined both ways) closes a ring of its own.
    std::map<std::pair<std::size_t, std::size_t>, std::optional<std::size_t>> tree;
    for (std::size_t i = 0; i < s.parent.size(); ++i)
        if (s.parent[i]) tree[std::minmax(i, *s.parent[i])] = std::nullopt;
    std::vector<bool> is_tree_edge(plan.edges.size(), false);
    for (std::size_t k = 0; k < plan.edges.size(); ++k) {
        const auto it = tree.find(std::minmax(plan.edges[k].parent_index, plan.edges[k].child_index));
        if (it == tree.end() || it->second) continue;
        it->second = k;
        is_tree_edge[k] = true;
    }
    const auto chain = [&](std::size_t u) {
        std::vector<std::size_t> c{u};
        while (s.parent[c.back()]) c.push_back(*s.parent[c.back()]);
        return c;
    };
    for (std::size_t k = 0; k < plan.edges.size(); ++k) {
        const auto& e = plan.edges[k];
        const std::size_t u = e.parent_index, v = e.child_index;
        if (is_tree_edge[k] || u == v) continue;
        const auto cu = chain(u), cv = chain(v);
        std::size_t meet = root_of(plan);
        for (std::size_t x : cu)
            if (std::find(cv.begin(), cv.end(), x) != cv.end()) {
                meet = x;
                break;
            }
        std::vector<std::size_t> nodes;
        for (std::size_t x : cu) {
            nodes.push_back(x);
            if (x == meet) break;
        }
        const auto at = std::find(cv.begin(), cv.end(), meet);
        for (auto it = std::make_reverse_iterator(at); it != cv.rend(); ++it) nodes.push_back(*it);
        tg::CycleRecord r;
        r.cycle_id = "cycle." + std::to_string(k + 1);
        for (std::size_t x : nodes) {
            r.node_ids.push_back(plan.nodes[x].node_id);
            r.residue_ids.push_back(x + 1);
        }
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
            const auto it = tree.find(std::minmax(nodes[i], nodes[i + 1]));
            if (it != tree.end() && it->second) r.edge_ids.push_back(plan.edges[*it->second].edge_id);
        }
        r.edge_ids.push_back(e.edge_id);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<tg::MotifInstance> motif_instances(const CompiledBuildPlan& plan,
                                               const std::map<std::string, contract::MotifEntry>& motifs) {
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < plan.nodes.size(); ++i)
        if (plan.nodes[i].motif_instance_id) groups[*plan.nodes[i].motif_instance_id].push_back(i);
    std::vector<tg::MotifInstance> out;
    for (const auto& [id, members] : groups) {
        const auto& first = plan.nodes[members.front()];
        if (!first.motif_token) continue;
        const auto motif = motifs.find(*first.motif_token);
        if (motif == motifs.end()) continue;
        tg::MotifInstance m;
        m.motif_instance_id = id;
        m.motif_token = *first.motif_token;
        m.request_node_id = first.request_node_id;
        std::map<std::string, std::size_t> by_local;
        for (std::size_t i : members) {
            m.expanded_node_ids.push_back(plan.nodes[i].node_id);
            m.expanded_resids.push_back(i + 1);
            by_local[local_id(plan.nodes[i].node_id)] = i;
        }
        for (const auto& [port, spec] : motif->second.exposed_ports) {
            const auto member = by_local.find(spec.node_id);
            if (member == by_local.end()) continue;
            m.exposed_ports.push_back({port, plan.nodes[member->second].node_id, spec.junction});
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<tg::AlignmentPath> alignment_paths(const CompiledBuildPlan& plan) {
    if (plan.nodes.size() <= 1) return {};
    const auto nb = node_neighbours(plan);
    const std::size_t a = breadth_first(nb, root_of(plan)).farthest;
    const Search from_a = breadth_first(nb, a);
    std::vector<std::size_t> path{from_a.farthest};
    while (from_a.parent[path.back()]) path.push_back(*from_a.parent[path.back()]);
    std::reverse(path.begin(), path.end());
    if (path.size() <= 1) return {};
    tg::AlignmentPath p;
    p.kind = plan.graph_has_cycle ? tg::KnownAlignmentPathKind::LongestResiduePath : tg::KnownAlignmentPathKind::TerminalPath;
    for (std::size_t x : path) {
        p.residue_ids.push_back(x + 1);
        p.node_ids.push_back(plan.nodes[x].node_id);
    }
    return {std::move(p)};
}

}  // namespace

std::vector<tg::PortPolicy> port_policies_from_plan(const CompiledBuildPlan& plan,
                                                    const std::map<std::string, contract::MotifEntry>& motifs) {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& n : plan.nodes)
        if (n.motif_token) pairs.insert({n.request_node_id, *n.motif_token});
    std::vector<tg::PortPolicy> out;
    for (const auto& [request_node, token] : pairs) {
        const auto motif = motifs.find(token);
        if (motif == motifs.end()) continue;
        std::map<std::string, std::size_t> by_local;
        for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
            const auto& n = plan.nodes[i];
            if (n.request_node_id == request_node && n.motif_token == token) by_local[local_id(n.node_id)] = i;
        }
        for (const auto& [port, spec] : motif->second.exposed_ports) {
            const auto member = by_local.find(spec.node_id);
            if (member == by_local.end()) continue;
            tg::PortPolicy p;
            p.node_id = plan.nodes[member->second].node_id;
            p.request_node_id = request_node;
            p.resid = member->second + 1;
            p.port_name = port;
            p.junction = spec.junction;
            p.port_class = spec.port_class;
            p.default_cap = spec.default_cap;
            p.allowed_caps = spec.allowed_caps;
            out.push_back(std::move(p));
        }
    }
    return out;
}

tg::RelaxMetadata relax_metadata_of(const contract::RelaxReport& r) {
    tg::RelaxMetadata m;
    m.mode = tg::RelaxMode(r.mode);
    m.steps_requested = r.steps_requested;
    m.steps_executed = r.steps_executed;
    m.initial_max_clash = r.initial_max_clash;
    m.final_max_clash = r.final_max_clash;
    m.initial_overlap_pairs = r.initial_overlap_pairs;
    m.final_overlap_pairs = r.final_overlap_pairs;
    m.overlap_metric = tg::RelaxOverlapMetric(std::string(contract::kOverlapMetric));
    m.rms_displacement = r.rms_displacement;
    m.raw_coordinates = r.raw_coordinates;
    return m;
}

tg::TopologyGraph topology_graph_of(const GraphInputs& in) {
    const auto& polymer = *in.polymer;
    const auto& plan = *in.plan;
    const auto& atoms = polymer.output.atoms;
    const bool linear = linear_flag(in.target_mode, plan);

    tg::TopologyGraph g;
    g.request_id = in.request_id;
    g.bundle_id = in.bundle->bundle_id;

    tg::BuildPlan& b = g.build_plan;
    b.target_mode = tg::TargetMode(in.target_mode);
    b.realization_mode = tg::RealizationMode(in.realization_mode);
    b.resolved_sequence = in.resolved_sequence;
    b.request_root_node_id = plan.request_root_node_id;
    b.expanded_root_node_id = plan.expanded_root_node_id;
    b.root_token = plan.root_token;
    b.arm_count = linear ? 0 : plan.arm_count;
    b.max_branch_depth = linear ? 0 : plan.max_branch_depth;
    b.graph_has_cycle = plan.graph_has_cycle;
    b.requested_termini = {in.requested_termini.first, in.requested_termini.second};

    g.atoms.reserve(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        tg::Atom a;
        a.index = i + 1;
        a.name = atoms[i].name;
        a.element = atoms[i].element;
        a.resid = atoms[i].resid;
        a.resname = atoms[i].resname;
        a.charge_e = atoms[i].charge;
        a.position = atoms[i].position;
        g.atoms.push_back(std::move(a));
    }
    g.bonds.reserve(polymer.output.bonds.size());
    const auto& types = polymer.output.bond_types;
    for (std::size_t k = 0; k < polymer.output.bonds.size(); ++k) {
        const auto [p, q] = polymer.output.bonds[k];
        const std::uint8_t order = k < types.size() ? vorn_structure::bond_type_order(types[k]) : std::uint8_t{1};
        g.bonds.push_back({p + 1, q + 1, order});
    }
    // Masses, typing, neighbours, angles, torsions, exclusions, branch points and residue links.
    tg::derive_atom_terms(g);

    std::vector<std::vector<std::uint64_t>> by_resid;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const auto r = atoms[i].resid;
        if (r < 1) continue;
        if (static_cast<std::size_t>(r) > by_resid.size()) by_resid.resize(static_cast<std::size_t>(r));
        by_resid[static_cast<std::size_t>(r) - 1].push_back(i + 1);
    }
    for (std::size_t t = 0; t < polymer.residue_names.size(); ++t) {
        tg::Residue r;
        r.resid = t + 1;
        r.resname = polymer.residue_names[t];
        if (t < plan.nodes.size()) {
            const auto& n = plan.nodes[t];
            r.node_id = n.node_id;
            r.request_node_id = n.request_node_id;
            r.source_token = n.source_token;
            r.motif_instance_id = n.motif_instance_id;
            r.motif_token = n.motif_token;
            r.token_kind = tg::TokenKind(n.token_kind);
            r.branch_depth = linear ? 0 : n.branch_depth;
            r.branch_path = linear ? n.node_id : plan.branch_path(t);
        }
        if (t < in.resolved_sequence.size()) {
            r.sequence_token = in.resolved_sequence[t];
            const auto j = in.applied_junctions.find(in.resolved_sequence[t]);
            if (j != in.applied_junctions.end()) {
                r.ports.push_back({"head", j->second.head_attach_atom, j->second.head_leaving_atoms});
                r.ports.push_back({"tail", j->second.tail_attach_atom, j->second.tail_leaving_atoms});
            }
        }
        if (t < by_resid.size()) r.atom_indices = by_resid[t];
        g.residues.push_back(std::move(r));
    }
    g.sequence = in.resolved_sequence;
    g.template_sequence_resnames = polymer.residue_templates;
    g.applied_residue_resnames = polymer.residue_names;

    for (const auto& e : plan.edges) {
        tg::ConnectionDefinition c;
        c.edge_id = e.edge_id;
        c.parent_resid = e.parent_index + 1;
        c.child_resid = e.child_index + 1;
        c.parent_port = e.parent_port;
        c.child_port = e.child_port;
        c.parent_junction = e.parent_junction;
        c.child_junction = e.child_junction;
        c.parent_attach_atom = e.parent_attach_atom;
        c.child_attach_atom = e.child_attach_atom;
        c.parent_leaving_atoms = e.parent_leaving_atoms;
        c.child_leaving_atoms = e.child_leaving_atoms;
        c.bond_order = e.bond_order;
        g.connection_definitions.push_back(std::move(c));

        tg::ConformerEdge ce;
        ce.edge_id = e.edge_id;
        ce.layout_mode = tg::ConformerLayoutMode(e.layout_mode);
        ce.torsion_mode = tg::ConformerTorsionMode(e.torsion_mode);
        ce.torsion_deg = e.torsion_deg;
        ce.torsion_window_deg = e.torsion_window_deg;
        if (e.ring_mode) ce.ring_mode = tg::ConformerRingMode(*e.ring_mode);
        g.conformer_edges.push_back(std::move(ce));
    }
    g.motif_instances = motif_instances(plan, in.bundle->motif_library);
    g.cycle_basis = cycle_basis(plan);
    g.port_policies = port_policies_from_plan(plan, in.bundle->motif_library);
    for (const auto& p : g.port_policies) {
        const std::size_t node = p.resid - 1;
        bool bound = false;
        for (const auto& e : plan.edges)
            bound = bound || (e.parent_index == node && e.parent_port == p.junction) ||
                    (e.child_index == node && e.child_port == p.junction);
        const bool capped = std::any_of(plan.applied_caps.begin(), plan.applied_caps.end(), [&](const auto& c) {
            return c.node_id == p.node_id && c.port_name == p.port_name;
        });
        if (!bound && !capped)
            g.open_ports.push_back({p.node_id, p.request_node_id, p.resid, p.port_name, p.junction, p.port_class});
    }
    for (const auto& c : plan.applied_caps)
        g.applied_caps.push_back({c.node_id, c.request_node_id, c.resid, c.port_name, c.junction, c.cap,
                                  c.application_source, c.cap_node_id, c.cap_resid});
    g.alignment_paths = alignment_paths(plan);
    g.relax_metadata = in.relax;
    g.metadata = {{"motif_library_size", in.bundle->motif_library.size()},
                  {"token_junction_count", in.applied_junctions.size()}};
    return g;
}

}  // namespace vorn_build::run
