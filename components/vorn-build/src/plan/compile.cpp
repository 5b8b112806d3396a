#include "vorn_build/plan.hpp"
#include "vorn_build/validate.hpp"

#include "../text.hpp"

#include "vorn_pack/error.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::to_error;

namespace {

// Ends an operation with its error; caught where an `Outcome` is returned.
struct Failure {
    ErrorDetail error;
};

[[noreturn]] void fail(const std::string& code, std::optional<std::string> path, const std::string& message) {
    throw Failure{to_error(code, std::move(path), message)};
}

std::string edge_id_text(const std::string& parent, const std::string& parent_port, const std::string& child,
                         const std::string& child_port, std::size_t ordinal) {
    const std::string number = std::to_string(ordinal);
    std::string out;
    out.reserve(parent.size() + parent_port.size() + child.size() + child_port.size() + number.size() + 5);
    out.append(parent).append(":").append(parent_port).append("->").append(child).append(":").append(child_port);
    out.append("#").append(number);
    return out;
}

struct ResolvedTokenPort {
    std::string node_id;
    std::string junction;
    std::size_t node_index = 0;
};

struct TokenExpansion {
    std::string request_node_id;
    std::string token;
    std::size_t root_node_index = 0;
    // By port name, names unique; a token exposes a handful, so a list searched in order.
    std::vector<std::pair<std::string, ResolvedTokenPort>> ports;

    const ResolvedTokenPort* port(const std::string& name) const {
        for (const auto& [key, value] : ports)
            if (key == name) return &value;
        return nullptr;
    }
};

// The atom names of one junction, its selectors read once per compilation.
struct JunctionAtoms {
    std::string attach;
    std::vector<std::string> leaving;
};

// The growing plan and what every step of one compilation reads.
struct Compiler {
    const SourceBundle& bundle;
    const std::optional<ConformerPolicy>& policy;
    std::vector<CompiledBuildNode>& nodes;
    std::vector<CompiledBuildEdge>& edges;
    // Junctions whose selectors all name an atom; the others are read again where used, so that
    // their error comes out in its place.
    std::unordered_map<const JunctionEntry*, std::optional<JunctionAtoms>> junction_atoms{};

    const JunctionAtoms* atoms_of(const JunctionEntry* entry) {
        auto [it, added] = junction_atoms.try_emplace(entry);
        if (added) {
            try {
                JunctionAtoms atoms{selector_atom_name(entry->attach_atom), {}};
                for (const auto& s : entry->leaving_atoms) atoms.leaving.push_back(selector_atom_name(s));
                it->second = std::move(atoms);
            } catch (const vorn_pack::PackError&) {
            }
        }
        return it->second ? &*it->second : nullptr;
    }

    CompiledBuildNode compiled_node(std::string node_id, std::string request_node_id, const std::string& sequence_token,
                                    std::string token_kind, std::string source_token, std::optional<std::string> instance,
                                    std::optional<std::string> motif_token, std::string branch_path,
                                    const std::optional<std::string>& applied_resname) const {
        const auto unit = bundle.unit_library.find(sequence_token);
        if (unit == bundle.unit_library.end())
            fail("E_UNKNOWN_TOKEN", std::nullopt, "sequence token '" + sequence_token + "' not present in source unit_library");
        CompiledBuildNode node;
        node.node_id = std::move(node_id);
        node.request_node_id = std::move(request_node_id);
        node.sequence_token = sequence_token;
        node.token_kind = std::move(token_kind);
        node.source_token = std::move(source_token);
        node.motif_instance_id = std::move(instance);
        node.motif_token = std::move(motif_token);
        node.template_resname = unit->second.template_resname.value_or(sequence_token);
        node.resname = residue_name(applied_resname ? *applied_resname : std::string());
        node.resname_applied = !node.resname.empty();
        if (node.resname.empty()) node.resname = residue_name(sequence_token);
        node.initial_branch_path = std::move(branch_path);
        return node;
    }

    // The first three ASCII letters and digits of `text`, upper-cased.
    static std::string residue_name(const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (out.size() == 3) break;
            if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }

    std::pair<std::string, const JunctionEntry*> resolve_named_junction(const std::string& token, const std::string& name,
                                                                        const std::string& path) const {
        const UnitEntry& unit = bundle.unit_library.at(token);
        const auto bound = unit.junctions.find(name);
        if (bound == unit.junctions.end())
            fail("E_SOURCE_SCHEMA", path, "unit '" + token + "' missing required junction binding '" + name + "'");
        const auto entry = bundle.junction_library.find(bound->second);
        if (entry == bundle.junction_library.end())
            fail("E_SOURCE_SCHEMA", path, "junction '" + bound->second + "' missing from junction_library");
        return {bound->second, &entry->second};
    }

    static std::string atom_name(const JunctionSelector& selector, const std::string& path) {
        try {
            return selector_atom_name(selector);
        } catch (const vorn_pack::PackError& e) {
            fail("E_SOURCE_SCHEMA", path, e.what());
        }
    }

    // Appends the edge between two junctions and returns it.
    CompiledBuildEdge& add_connection(std::string edge_id, std::size_t parent_index, const std::string& parent_token,
                                      const std::string& parent_name, std::size_t child_index, const std::string& child_token,
                                      const std::string& child_name, const EdgeConformerOverride* override_,
                                      const std::string& path) {
        const auto [parent_key, parent_entry] = resolve_named_junction(parent_token, parent_name, path);
        const auto [child_key, child_entry] = resolve_named_junction(child_token, child_name, path);
        CompiledBuildEdge& edge = edges.emplace_back();
        edge.edge_id = std::move(edge_id);
        edge.parent_port = parent_name;
        edge.child_port = child_name;
        edge.parent_junction = parent_key;
        edge.child_junction = child_key;
        const JunctionAtoms* parent_atoms = atoms_of(parent_entry);
        const JunctionAtoms* child_atoms = atoms_of(child_entry);
        if (parent_atoms && child_atoms) {
            edge.parent_attach_atom = parent_atoms->attach;
            edge.child_attach_atom = child_atoms->attach;
            edge.parent_leaving_atoms = parent_atoms->leaving;
            edge.child_leaving_atoms = child_atoms->leaving;
        } else {
            // One of them fails: read in the order that names the first fault.
            edge.parent_attach_atom = atom_name(parent_entry->attach_atom, path);
            edge.child_attach_atom = atom_name(child_entry->attach_atom, path);
            for (const auto& s : parent_entry->leaving_atoms) edge.parent_leaving_atoms.push_back(atom_name(s, path));
            for (const auto& s : child_entry->leaving_atoms) edge.child_leaving_atoms.push_back(atom_name(s, path));
        }
        edge.layout_mode = policy ? policy->layout_mode : "auto";
        edge.branch_spread = policy ? policy->branch_spread : "even";
        edge.torsion_mode = override_ ? override_->torsion_mode : policy ? policy->default_torsion : "trans";
        edge.torsion_deg = override_ && override_->torsion_deg ? override_->torsion_deg
                           : policy                            ? policy->default_torsion_deg
                                                               : std::nullopt;
        edge.torsion_window_deg = override_ && override_->torsion_window_deg ? override_->torsion_window_deg
                                  : policy                                   ? policy->torsion_window_deg
                                                                             : std::nullopt;
        edge.ring_mode = override_ && override_->ring_mode ? override_->ring_mode
                         : policy                          ? std::optional<std::string>(policy->ring_mode)
                                                           : std::nullopt;
        edge.parent_index = parent_index;
        edge.child_index = child_index;
        edge.bond_order = std::max(parent_entry->bond_order, child_entry->bond_order);
        return edge;
    }

    TokenExpansion append_token_expansion(const std::string& token, const std::string& request_node_id,
                                          const std::string& node_id, const std::string& branch_path,
                                          const std::optional<std::string>& applied_resname) {
        const auto unit = bundle.unit_library.find(token);
        if (unit != bundle.unit_library.end()) {
            const std::size_t index = nodes.size();
            nodes.push_back(compiled_node(node_id, request_node_id, token, "unit", token, std::nullopt, std::nullopt,
                                          branch_path, applied_resname));
            TokenExpansion out{request_node_id, token, index, {}};
            out.ports.reserve(unit->second.junctions.size());
            for (const auto& [name, key] : unit->second.junctions) out.ports.push_back({name, {node_id, name, index}});
            return out;
        }
        const auto motif = bundle.motif_library.find(token);
        if (motif == bundle.motif_library.end())
            fail("E_UNKNOWN_TOKEN", std::nullopt, "sequence token '" + token + "' not present in source token libraries");
        return append_motif_token(token, motif->second, request_node_id, node_id, branch_path);
    }

    TokenExpansion append_motif_token(const std::string& token, const MotifEntry& motif, const std::string& request_node_id,
                                      const std::string& node_id, const std::string& branch_path) {
        const std::string base = "motif_library." + token;
        if (motif.nodes.empty()) fail("E_SOURCE_SCHEMA", base + ".nodes", "motif must declare at least one node");
        const std::string instance = "motif::" + request_node_id;
        std::map<std::string, std::pair<std::size_t, std::string>> members;
        for (const MotifNodeEntry& m : motif.nodes) {
            const std::size_t index = nodes.size();
            const std::string id = node_id + "::" + m.id;
            nodes.push_back(compiled_node(id, request_node_id, m.token, "motif", token, instance, token,
                                          branch_path + "::" + m.id, m.applied_resname));
            members[m.id] = {index, id};
        }
        for (std::size_t i = 0; i < motif.edges.size(); ++i) {
            const MotifEdgeEntry& e = motif.edges[i];
            const std::string at = base + ".edges[" + std::to_string(i) + "]";
            const auto from = members.find(e.from);
            if (from == members.end()) fail("E_SOURCE_SCHEMA", at + ".from", "motif edge references unknown node '" + e.from + "'");
            const auto to = members.find(e.to);
            if (to == members.end()) fail("E_SOURCE_SCHEMA", at + ".to", "motif edge references unknown node '" + e.to + "'");
            CompiledBuildEdge& edge = add_connection(
                edge_id_text(from->second.second, e.from_junction, to->second.second, e.to_junction, edges.size() + 1),
                from->second.first, nodes[from->second.first].sequence_token, e.from_junction, to->second.first,
                nodes[to->second.first].sequence_token, e.to_junction, nullptr, at);
            edge.bond_order = std::max(edge.bond_order, e.bond_order);
        }
        TokenExpansion out{request_node_id, token, 0, {}};
        for (const auto& [port, spec] : motif.exposed_ports) {
            const auto member = members.find(spec.node_id);
            if (member == members.end())
                fail("E_SOURCE_SCHEMA", base + ".exposed_ports." + port + ".node_id",
                     "motif exposed port references unknown node '" + spec.node_id + "'");
            out.ports.push_back({port, {member->second.second, spec.junction, member->second.first}});
        }
        const std::string root =
            motif.root_node_id && !trim(*motif.root_node_id).empty() ? *motif.root_node_id : motif.nodes.front().id;
        const auto root_member = members.find(root);
        if (root_member == members.end())
            fail("E_SOURCE_SCHEMA", base + ".root_node_id", "motif root_node_id '" + root + "' not present in motif nodes");
        out.root_node_index = root_member->second.first;
        return out;
    }

    void connect(const TokenExpansion& parent, const std::string& parent_port, const TokenExpansion& child,
                 const std::string& child_port, std::string edge_id, const EdgeConformerOverride* override_,
                 const std::string& path) {
        const ResolvedTokenPort* p = parent.port(parent_port);
        if (!p) fail("E_SOURCE_SCHEMA", path, "token '" + parent.token + "' does not expose required port '" + parent_port + "'");
        const ResolvedTokenPort* c = child.port(child_port);
        if (!c) fail("E_SOURCE_SCHEMA", path, "token '" + child.token + "' does not expose required port '" + child_port + "'");
        add_connection(std::move(edge_id), p->node_index, nodes[p->node_index].sequence_token, p->junction, c->node_index,
                       nodes[c->node_index].sequence_token, c->junction, override_, path);
    }

    void compile_branch_children(const TokenExpansion& parent, const std::vector<BranchChild>& children,
                                 const std::string& path) {
        std::set<std::string> used;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const BranchChild& child = children[i];
            const std::string c = path + ".children[" + std::to_string(i) + "]";
            if (trim(child.parent_junction).empty()) fail("E_INVALID_TARGET", c + ".parent_junction", "parent_junction is required");
            if (trim(child.child_junction).empty()) fail("E_INVALID_TARGET", c + ".child_junction", "child_junction is required");
            if (!used.insert(child.parent_junction).second)
                fail("E_INVALID_TARGET", c + ".parent_junction", "junction '" + child.parent_junction + "' reused on the same node");
            if (child.sequence.empty()) fail("E_INVALID_TARGET", c + ".sequence", "branch child sequence must be non-empty");
            if (child.repeat_count == 0) fail("E_INVALID_TARGET", c + ".repeat_count", "repeat_count must be >= 1");
            TokenExpansion prev = parent;
            std::size_t k = 0;
            for (std::uint64_t r = 0; r < child.repeat_count; ++r) {
                for (const std::string& token : child.sequence) {
                    ++k;
                    const std::string id = c + "." + std::to_string(k);
                    TokenExpansion next = append_token_expansion(token, id, id, id, std::nullopt);
                    const std::string& pp = k == 1 ? child.parent_junction : std::string("tail");
                    const std::string cp = k == 1 ? child.child_junction : std::string("head");
                    connect(prev, pp, next, cp, edge_id_text(prev.request_node_id, pp, id, cp, edges.size() + 1), nullptr, c);
                    prev = std::move(next);
                }
            }
            if (!child.child.empty()) {
                const BranchNode& node = child.child.front();
                const std::string bid = c + ".branch";
                TokenExpansion branch = append_token_expansion(node.token, bid, bid, bid, std::nullopt);
                connect(prev, "tail", branch, "head", edge_id_text(prev.request_node_id, "tail", bid, "head", edges.size() + 1),
                        nullptr, bid);
                compile_branch_children(branch, node.children, bid);
            }
        }
    }
};

template <class T>
T value_or_fail(Outcome<T> outcome) {
    if (auto* error = std::get_if<ErrorDetail>(&outcome)) throw Failure{*error};
    return std::move(std::get<T>(outcome));
}

std::string preferred_cap_binding(const std::map<std::string, UnitEntry>& units, const std::string& token,
                                  const std::string& first, const std::string& second, const std::string& path) {
    const UnitEntry& unit = units.at(token);
    if (unit.junctions.contains(first)) return first;
    if (unit.junctions.contains(second)) return second;
    fail("E_SOURCE_SCHEMA", path, "cap token '" + token + "' must expose '" + first + "' or '" + second + "' junction binding");
}

void apply_branched_caps(const BuildRequest& request, Compiler& c) {
    const auto head = value_or_fail(resolve_cap_token(c.bundle.unit_library, request.target.termini.head, "target.termini.head"));
    const auto tail = value_or_fail(resolve_cap_token(c.bundle.unit_library, request.target.termini.tail, "target.termini.tail"));
    if (!head && !tail) return;
    std::vector<std::set<std::string>> used(c.nodes.size());
    for (const auto& e : c.edges) {
        used[e.parent_index].insert(e.parent_port);
        used[e.child_index].insert(e.child_port);
    }
    const std::size_t count = c.nodes.size();
    auto add_cap = [&](std::size_t i, const std::string& token, const std::string& end, const std::string& other) {
        const std::string path = "target.termini." + end;
        const CompiledBuildNode& capped = c.nodes[i];
        const std::string id = capped.initial_branch_path + "." + end + "_cap";
        CompiledBuildNode cap = c.compiled_node(id, capped.request_node_id, token, "unit", token, std::nullopt, std::nullopt, id,
                                                std::nullopt);
        cap.branch_depth = capped.branch_depth + 1;
        const std::size_t cap_index = c.nodes.size();
        c.nodes.push_back(std::move(cap));
        const std::string edge_id = edge_id_text(c.nodes[i].node_id, end, id, other, c.edges.size() + 1);
        const std::string junction = preferred_cap_binding(c.bundle.unit_library, token, other, end, path);
        c.add_connection(edge_id, i, c.nodes[i].sequence_token, end, cap_index, token, junction, nullptr, path);
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (head && !used[i].contains("head")) add_cap(i, *head, "head", "tail");
        if (tail && !used[i].contains("tail")) add_cap(i, *tail, "tail", "head");
    }
}

void finalize_plan_metrics(CompiledBuildPlan& plan) {
    const auto root_it = std::find_if(plan.nodes.begin(), plan.nodes.end(),
                                      [&](const auto& n) { return n.node_id == plan.expanded_root_node_id; });
    if (root_it == plan.nodes.end())
        fail("E_RUNTIME_BUILD", std::nullopt, "compiled root '" + plan.expanded_root_node_id + "' not present in expanded node set");
    const std::size_t root = static_cast<std::size_t>(root_it - plan.nodes.begin());
    // Neighbours of every node in edge order, packed: node i's are at [start[i], start[i + 1]).
    const std::size_t n = plan.nodes.size();
    std::vector<std::size_t> start(n + 1, 0), neighbour(2 * plan.edges.size());
    for (const auto& e : plan.edges) {
        ++start[e.parent_index + 1];
        ++start[e.child_index + 1];
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (const auto& e : plan.edges) {
            neighbour[fill[e.parent_index]++] = e.child_index;
            neighbour[fill[e.child_index]++] = e.parent_index;
        }
    }
    std::vector<std::uint64_t> depth(plan.nodes.size(), 0);
    std::vector<bool> seen(plan.nodes.size(), false);
    std::vector<std::size_t> order{root};
    seen[root] = true;
    plan.nodes[root].branch_parent.reset();
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::size_t at = order[head];
        for (std::size_t k = start[at]; k < start[at + 1]; ++k) {
            const std::size_t next = neighbour[k];
            if (seen[next]) continue;
            seen[next] = true;
            depth[next] = depth[at] + 1;
            plan.nodes[next].branch_parent = at;
            order.push_back(next);
        }
    }
    if (order.size() < plan.nodes.size()) fail("E_INVALID_TARGET", "/target/graph_edges", "compiled build graph must be connected");
    plan.max_branch_depth = 0;
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        plan.nodes[i].branch_depth = depth[i];
        plan.max_branch_depth = std::max(plan.max_branch_depth, depth[i]);
    }
    plan.arm_count = start[root + 1] - start[root];
    plan.graph_has_cycle = plan.edges.size() >= plan.nodes.size();
}

void apply_motif_port_caps(const BuildRequest& request, Compiler& c, CompiledBuildPlan& plan) {
    // The bound ports of motif members (only theirs are asked about).
    std::vector<std::set<std::string>> bound(plan.nodes.size());
    for (const auto& e : plan.edges) {
        if (plan.nodes[e.parent_index].motif_token) bound[e.parent_index].insert(e.parent_port);
        if (plan.nodes[e.child_index].motif_token) bound[e.child_index].insert(e.child_port);
    }
    std::map<std::pair<std::string, std::string>, std::pair<CapBinding, std::string>> overrides;
    for (std::size_t i = 0; i < request.port_cap_overrides.size(); ++i) {
        const PortCapOverride& o = request.port_cap_overrides[i];
        const auto key = std::make_pair(o.node_id, o.port);
        if (overrides.contains(key))
            fail("E_INVALID_TARGET", "port_cap_overrides[" + std::to_string(i) + "]",
                 "duplicate port cap override for node '" + o.node_id + "' port '" + o.port + "'");
        overrides[key] = {o.cap, "port_cap_overrides[" + std::to_string(i) + "].cap"};
    }
    // The members of each motif instance (request id, motif token), by local motif node id.
    using Members = std::map<std::string, std::pair<std::size_t, std::string>>;
    std::map<std::pair<std::string, std::string>, Members> instances;
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        const auto& n = plan.nodes[i];
        if (!n.motif_token) continue;
        const auto cut = n.node_id.rfind("::");
        instances[{n.request_node_id, *n.motif_token}][cut == std::string::npos ? n.node_id : n.node_id.substr(cut + 2)] = {
            i, n.node_id};
    }
    for (const auto& [instance, members] : instances) {
        const auto& [rid, token] = instance;
        const auto motif = c.bundle.motif_library.find(token);
        if (motif == c.bundle.motif_library.end()) continue;
        for (const auto& [port, spec] : motif->second.exposed_ports) {
            const auto member = members.find(spec.node_id);
            if (member == members.end())
                fail("E_RUNTIME_BUILD", std::nullopt,
                     "compiled motif port '" + port + "' for node '" + spec.node_id + "' missing from expanded graph");
            const auto [k, member_id] = member->second;
            const auto chosen = overrides.find({rid, port});
            if (bound[k].contains(spec.junction)) {
                if (chosen != overrides.end())
                    fail("E_INVALID_TARGET", "port_cap_overrides." + rid + "." + port,
                         "port '" + port + "' on node '" + rid + "' is already bound by the graph");
                continue;
            }
            CapBinding cap;
            std::string source, path;
            if (chosen != overrides.end()) {
                cap = chosen->second.first;
                path = chosen->second.second;
                source = "request_override";
            } else if (spec.default_cap) {
                cap = *spec.default_cap;
                path = "motif_library." + token + ".exposed_ports." + port + ".default_cap";
                source = "bundle_default";
            } else {
                continue;
            }
            if (!cap_binding_allowed(cap, spec.allowed_caps))
                fail("E_INVALID_TARGET", path, "cap '" + cap.token + "' not allowed on motif '" + token + "' port '" + port + "'");
            const std::string cap_port = value_or_fail(resolve_cap_binding(c.bundle, cap, path));
            const std::string cap_id = rid + "::" + port + "::cap";
            TokenExpansion cap_expansion = c.append_token_expansion(cap.token, cap_id, cap_id, rid + ".cap." + port, std::nullopt);
            TokenExpansion member_expansion{rid, token, k, {{port, {member_id, spec.junction, k}}}};
            const std::string& cap_node_id = plan.nodes[cap_expansion.root_node_index].node_id;
            c.connect(member_expansion, port, cap_expansion, cap_port,
                      edge_id_text(member_id, port, cap_node_id, cap_port, plan.edges.size() + 1), nullptr, path);
            bound.resize(plan.nodes.size());
            bound[k].insert(spec.junction);
            plan.applied_caps.push_back({member_id, rid, port, spec.junction, cap, source, cap_node_id, k + 1,
                                         cap_expansion.root_node_index + 1});
        }
    }
}

void compile_graph_plan(const BuildRequest& request, Compiler& c, CompiledBuildPlan& plan) {
    const BuildTarget& t = request.target;
    if (!t.graph_nodes) fail("E_INVALID_TARGET", "/target/graph_nodes", "polymer_graph requires graph_nodes");
    if (t.graph_nodes->empty()) fail("E_INVALID_TARGET", "/target/graph_nodes", "graph_nodes must be non-empty");
    const auto& graph_nodes = *t.graph_nodes;
    const std::string root_id = t.graph_root && !trim(*t.graph_root).empty() ? *t.graph_root : graph_nodes.front().id;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < graph_nodes.size(); ++i) {
        const std::string at = "/target/graph_nodes/" + std::to_string(i) + "/id";
        if (trim(graph_nodes[i].id).empty()) fail("E_INVALID_TARGET", at, "graph node id must be non-empty");
        if (!ids.insert(graph_nodes[i].id).second) fail("E_INVALID_TARGET", at, "duplicate graph node id '" + graph_nodes[i].id + "'");
    }
    plan.nodes.reserve(graph_nodes.size());
    if (t.graph_edges) plan.edges.reserve(t.graph_edges->size());
    std::map<std::string, TokenExpansion> expansions;
    for (const auto& n : graph_nodes)
        expansions.emplace(n.id, c.append_token_expansion(n.token, n.id, "graph." + n.id, "graph." + n.id, n.applied_resname));
    std::map<std::string, std::set<std::string>> used;
    const std::vector<GraphTargetEdge> no_edges;
    const auto& graph_edges = t.graph_edges ? *t.graph_edges : no_edges;
    for (std::size_t i = 0; i < graph_edges.size(); ++i) {
        const GraphTargetEdge& e = graph_edges[i];
        const std::string at = "/target/graph_edges/" + std::to_string(i);
        if (e.from == e.to) fail("E_INVALID_TARGET", at, "graph edge may not connect a node to itself");
        if (!expansions.contains(e.from)) fail("E_INVALID_TARGET", at + "/from", "graph edge references unknown node '" + e.from + "'");
        if (!expansions.contains(e.to)) fail("E_INVALID_TARGET", at + "/to", "graph edge references unknown node '" + e.to + "'");
        if (!used[e.from].insert(e.from_junction).second)
            fail("E_INVALID_TARGET", at + "/from_junction", "junction '" + e.from_junction + "' reused on graph node '" + e.from + "'");
        if (!used[e.to].insert(e.to_junction).second)
            fail("E_INVALID_TARGET", at + "/to_junction", "junction '" + e.to_junction + "' reused on graph node '" + e.to + "'");
        const std::string id = e.id ? *e.id : edge_id_text(e.from, e.from_junction, e.to, e.to_junction, i + 1);
        const EdgeConformerOverride* override_ = nullptr;
        if (c.policy) {
            for (const auto& o : c.policy->edge_overrides) {
                if (o.edge_id == id) {
                    override_ = &o;
                    break;
                }
            }
        }
        c.connect(expansions.at(e.from), e.from_junction, expansions.at(e.to), e.to_junction, id, override_, at);
        c.edges.back().bond_order = std::max(c.edges.back().bond_order, e.bond_order);
    }
    const auto root = expansions.find(root_id);
    if (root == expansions.end())
        fail("E_INVALID_TARGET", "/target/graph_root", "graph_root '" + root_id + "' not present in graph_nodes");
    plan.request_root_node_id = root_id;
    plan.expanded_root_node_id = plan.nodes[root->second.root_node_index].node_id;
    for (const auto& n : graph_nodes) {
        if (n.id == root_id) {
            plan.root_token = n.token;
            break;
        }
    }
}

}  // namespace

std::string CompiledBuildPlan::branch_path(std::size_t index) const {
    std::vector<std::size_t> chain{index};
    while (nodes[chain.back()].branch_parent) chain.push_back(*nodes[chain.back()].branch_parent);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out += '>';
        out += nodes[*it].node_id;
    }
    return out;
}

const std::vector<std::string>& target_modes() {
    static const std::vector<std::string> modes = {"linear_homopolymer", "linear_sequence_polymer", "block_copolymer",
                                                   "random_copolymer",   "star_polymer",            "branched_polymer",
                                                   "polymer_graph"};
    return modes;
}

bool is_default_termini_policy(std::string_view text) {
    const std::string t = ascii_lower(trim(text));
    return t.empty() || t == "default" || t == "training" || t == "source_default";
}

Outcome<std::vector<std::string>> expand_sequence(const BuildTarget& t, std::uint64_t seed) {
    std::vector<std::string> out;
    if (t.mode == "linear_homopolymer") {
        const std::string unit = trim(t.repeat_unit.value_or(""));
        const std::uint64_t count = t.n_repeat ? *t.n_repeat : t.total_units.value_or(0);
        if (!unit.empty()) out.assign(count, unit);
        return out;
    }
    if (t.mode == "linear_sequence_polymer") {
        if (!t.sequence || t.sequence->empty()) return out;
        const std::uint64_t repeat = t.repeat_count.value_or(1);
        if (repeat == 0) return to_error("E_INVALID_TARGET", "/target/repeat_count", "repeat_count must be >= 1");
        for (std::uint64_t r = 0; r < repeat; ++r) out.insert(out.end(), t.sequence->begin(), t.sequence->end());
        return out;
    }
    if (t.mode == "block_copolymer") {
        if (!t.blocks) return to_error("E_INVALID_TARGET", "/target/blocks", "block_copolymer requires blocks");
        if (t.blocks->empty()) return to_error("E_INVALID_TARGET", "/target/blocks", "block_copolymer requires at least one block");
        for (std::size_t i = 0; i < t.blocks->size(); ++i) {
            const BlockSpec& b = (*t.blocks)[i];
            if (trim(b.token).empty() || b.count == 0)
                return to_error("E_INVALID_TARGET", "/target/blocks/" + std::to_string(i), "each block requires token and count >= 1");
            out.insert(out.end(), b.count, b.token);
        }
        return out;
    }
    if (t.mode == "random_copolymer") {
        if (!t.composition) return to_error("E_INVALID_TARGET", "/target/composition", "random_copolymer requires composition");
        if (t.total_units) {
            std::uint64_t sum = 0;
            for (const auto& [token, count] : *t.composition) sum += count;
            if (sum != *t.total_units)
                return to_error("E_INVALID_TARGET", "/target/total_units",
                                "target.total_units (" + std::to_string(*t.total_units) + ") must equal composition total (" +
                                    std::to_string(sum) + ")");
        }
        for (const auto& [token, count] : *t.composition) out.insert(out.end(), count, token);
        if (out.empty()) return to_error("E_INVALID_TARGET", "/target/composition", "random_copolymer requires a non-empty composition");
        std::uint64_t state = seed == 0 ? 1 : seed;
        for (std::size_t i = out.size(); i >= 2; --i) {
            state = state * 6364136223846793005ULL + 1;
            std::swap(out[i - 1], out[state % i]);
        }
        return out;
    }
    std::string joined;
    for (const auto& m : target_modes()) joined += (joined.empty() ? "" : ", ") + m;
    return to_error("E_UNSUPPORTED_TARGET", "/target/mode", "target mode '" + t.mode + "' unsupported; supported: " + joined);
}

std::string selector_atom_name(const JunctionSelector& selector) {
    if (trim(selector.scope) != "unit")
        throw vorn_pack::PackError::invalid("unsupported junction selector scope '" + selector.scope + "'; only 'unit' is executable");
    const std::string s = trim(selector.selector);
    if (s.size() > 4 && ascii_lower(s.substr(0, 5)) == "name ") return trim(s.substr(5));
    throw vorn_pack::PackError::invalid("unsupported junction selector '" + selector.selector + "'; only 'name <atom>' is executable");
}

Outcome<std::string> resolve_cap_binding(const SourceBundle& bundle, const CapBinding& cap, const std::string& path) {
    if (const auto unit = bundle.unit_library.find(cap.token); unit != bundle.unit_library.end()) {
        const auto& junctions = unit->second.junctions;
        if (cap.junction) {
            if (!junctions.contains(*cap.junction))
                return to_error("E_SOURCE_SCHEMA", path, "cap token '" + cap.token + "' does not expose requested junction '" + *cap.junction + "'");
            return *cap.junction;
        }
        if (junctions.size() == 1) return junctions.begin()->first;
        if (junctions.contains("head")) return std::string("head");
        if (junctions.contains("tail")) return std::string("tail");
        return to_error("E_SOURCE_SCHEMA", path, "cap token '" + cap.token + "' is ambiguous; provide cap.junction");
    }
    if (const auto motif = bundle.motif_library.find(cap.token); motif != bundle.motif_library.end()) {
        const auto& ports = motif->second.exposed_ports;
        if (cap.port) {
            if (!ports.contains(*cap.port))
                return to_error("E_SOURCE_SCHEMA", path, "cap motif '" + cap.token + "' does not expose requested port '" + *cap.port + "'");
            return *cap.port;
        }
        if (ports.size() == 1) return ports.begin()->first;
        return to_error("E_SOURCE_SCHEMA", path, "cap motif '" + cap.token + "' is ambiguous; provide cap.port");
    }
    return to_error("E_UNKNOWN_TOKEN", path, "cap token '" + cap.token + "' missing from source token libraries");
}

Outcome<std::string> resolve_terminus_token(const SourceBundle& bundle, const std::string& requested, const std::string& token,
                                            const std::string& path) {
    const std::string t = trim(requested);
    if (is_default_termini_policy(t)) return token;
    if (bundle.unit_library.contains(t)) return t;
    const auto motif = bundle.motif_library.find(t);
    if (motif != bundle.motif_library.end()) {
        if (!motif->second.exposed_ports.contains("head") || !motif->second.exposed_ports.contains("tail"))
            return to_error("E_UNSUPPORTED_TERMINI", path, "motif token '" + t + "' must expose head and tail ports for linear termini use");
        return t;
    }
    return to_error("E_UNSUPPORTED_TERMINI", path,
                    "unsupported termini policy '" + t + "' ; expected default/source_default or a token from unit_library/motif_library");
}

bool cap_binding_allowed(const CapBinding& cap, const std::vector<CapBinding>& allowed) {
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), cap) != allowed.end();
}

Outcome<std::optional<std::string>> resolve_cap_token(const std::map<std::string, UnitEntry>& unit_library,
                                                      const std::string& requested, const std::string& path) {
    const std::string t = trim(requested);
    if (is_default_termini_policy(t)) return std::optional<std::string>();
    if (unit_library.contains(t)) return std::optional<std::string>(t);
    return to_error("E_UNSUPPORTED_TERMINI", path,
                    "unsupported termini policy '" + t + "' ; expected default/source_default or a token from unit_library");
}

Outcome<std::optional<CompiledBuildPlan>> compile_build_plan(const BuildRequest& request, const SourceBundle& bundle,
                                                             std::uint64_t seed) {
    CompiledBuildPlan plan;
    Compiler c{bundle, request.conformer_policy, plan.nodes, plan.edges};
    const BuildTarget& t = request.target;
    try {
        if (t.mode == "branched_polymer") {
            const BranchNode* tree = t.branch_root();
            if (!tree) fail("E_INVALID_TARGET", "/target/branch_tree", "branched_polymer requires branch_tree");
            const TokenExpansion root = c.append_token_expansion(tree->token, "root", "root", "root", std::nullopt);
            c.compile_branch_children(root, tree->children, "target.branch_tree");
            plan.request_root_node_id = "root";
            plan.expanded_root_node_id = plan.nodes[root.root_node_index].node_id;
            plan.root_token = tree->token;
            apply_branched_caps(request, c);
        } else if (t.mode == "star_polymer") {
            const std::string core = trim(t.core_token.value_or(""));
            if (core.empty()) fail("E_INVALID_TARGET", "/target/core_token", "star_polymer requires core_token");
            const std::vector<std::string> none;
            const auto& junctions = t.core_junctions ? *t.core_junctions : none;
            std::set<std::string> seen;
            for (const auto& j : junctions)
                if (!seen.insert(j).second) fail("E_INVALID_TARGET", "/target/core_junctions", "duplicate core junction '" + j + "'");
            if (junctions.empty()) fail("E_INVALID_TARGET", "/target/core_junctions", "star_polymer requires core_junctions");
            const auto& arm = t.arm_sequence ? *t.arm_sequence : none;
            if (arm.empty()) fail("E_INVALID_TARGET", "/target/arm_sequence", "star_polymer requires arm_sequence");
            if (t.arm_repeat_count.value_or(0) == 0) fail("E_INVALID_TARGET", "/target/arm_repeat_count", "arm_repeat_count must be >= 1");
            const TokenExpansion root = c.append_token_expansion(core, "root", "root", "root", std::nullopt);
            for (std::size_t ci = 0; ci < junctions.size(); ++ci) {
                const std::string path = "/target/core_junctions/" + std::to_string(ci);
                TokenExpansion prev = root;
                std::size_t j = 0;
                for (std::uint64_t r = 0; r < *t.arm_repeat_count; ++r) {
                    for (const std::string& token : arm) {
                        ++j;
                        const std::string id = "arm" + std::to_string(ci + 1) + "." + std::to_string(j);
                        TokenExpansion next = c.append_token_expansion(token, id, id, id, std::nullopt);
                        const std::string port = j == 1 ? junctions[ci] : std::string("tail");
                        c.connect(prev, port, next, "head", edge_id_text(prev.request_node_id, port, id, "head", plan.edges.size() + 1),
                                  nullptr, path);
                        prev = std::move(next);
                    }
                }
            }
            plan.request_root_node_id = "root";
            plan.expanded_root_node_id = plan.nodes[root.root_node_index].node_id;
            plan.root_token = core;
            apply_branched_caps(request, c);
        } else if (t.mode == "polymer_graph") {
            compile_graph_plan(request, c, plan);
        } else {
            std::vector<std::string> tokens = value_or_fail(expand_sequence(t, seed));
            if (tokens.empty()) return std::optional<CompiledBuildPlan>();
            std::size_t node_count = 0, edge_count = tokens.size() - 1;
            for (const auto& token : tokens) {
                const auto motif = bundle.motif_library.find(token);
                node_count += motif == bundle.motif_library.end() ? 1 : motif->second.nodes.size();
                edge_count += motif == bundle.motif_library.end() ? 0 : motif->second.edges.size();
            }
            plan.nodes.reserve(node_count);
            plan.edges.reserve(edge_count);
            tokens.front() = value_or_fail(resolve_terminus_token(bundle, t.termini.head, tokens.front(), "target.termini.head"));
            tokens.back() = value_or_fail(resolve_terminus_token(bundle, t.termini.tail, tokens.back(), "target.termini.tail"));
            std::optional<TokenExpansion> prev, first;
            for (std::size_t i = 1; i <= tokens.size(); ++i) {
                const std::string id = "linear." + std::to_string(i);
                TokenExpansion next = c.append_token_expansion(tokens[i - 1], id, id, id, std::nullopt);
                if (prev)
                    c.connect(*prev, "tail", next, "head", edge_id_text(prev->request_node_id, "tail", id, "head", i - 1), nullptr,
                              "/target/sequence/" + std::to_string(i - 1));
                if (!first) first = next;
                prev = std::move(next);
            }
            plan.request_root_node_id = "linear.1";
            plan.expanded_root_node_id = plan.nodes[first->root_node_index].node_id;
            plan.root_token = tokens.front();
        }
        finalize_plan_metrics(plan);
        apply_motif_port_caps(request, c, plan);
        finalize_plan_metrics(plan);
        // The request's counts were measured before expansion; the caps the termini and the motif
        // ports add are counted here, on the residues the structure will have.
        if (plan.nodes.size() > kMaxTargetResidues)
            fail("E_INVALID_TARGET", "/target/termini",
                 "target expands to more than " + std::to_string(kMaxTargetResidues) + " residues with its caps (" +
                     std::to_string(plan.nodes.size()) + "); the builder builds at most " + std::to_string(kMaxTargetResidues) +
                     " residues per structure");
    } catch (const Failure& f) {
        return f.error;
    }
    return std::optional<CompiledBuildPlan>(std::move(plan));
}

}  // namespace vorn_build::contract
