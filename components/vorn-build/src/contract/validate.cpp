#include "vorn_build/validate.hpp"

#include "../text.hpp"

#include "vorn_common/relative_path.hpp"
#include "vorn_pack/error.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::to_error;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

bool is_branching_mode(const std::string& mode) {
    return mode == "star_polymer" || mode == "polymer_graph" || mode == "branched_polymer";
}

const std::vector<std::string> kTorsionModes = {"trans", "cis", "gauche_plus", "gauche_minus", "fixed_deg", "sample_window"};

// The findings of one validation, in the order they are met.
class Findings {
public:
    void add(const std::string& code, std::optional<std::string> path, const std::string& message) {
        push(to_error(code, std::move(path), message));
    }
    template <class T>
    bool keep(const Outcome<T>& outcome) {
        if (const auto* e = std::get_if<ErrorDetail>(&outcome)) {
            push(*e);
            return false;
        }
        return true;
    }
    bool full() const noexcept { return out_.size() >= kMaxReportedErrors; }
    std::vector<ErrorDetail> take() {
        if (left_out_ > 0)
            out_.push_back(to_error(first_left_out_, std::nullopt,
                                    std::to_string(left_out_) + " further problems were found and not listed"));
        return std::move(out_);
    }

private:
    void push(ErrorDetail e) {
        if (!full()) {
            out_.push_back(std::move(e));
            return;
        }
        if (left_out_++ == 0) first_left_out_ = e.code;
    }
    std::vector<ErrorDetail> out_;
    std::size_t left_out_ = 0;
    std::string first_left_out_;
};

void check_motif_library(const SourceBundle& bundle, Findings& f) {
    for (const auto& [token, motif] : bundle.motif_library)
        if (bundle.unit_library.contains(token))
            f.add("E_SOURCE_SCHEMA", "motif_library." + token, "token '" + token + "' collides across unit_library and motif_library");
    for (const auto& [token, motif] : bundle.motif_library) {
        const std::string base = "motif_library." + token;
        if (motif.nodes.empty()) {
            f.add("E_SOURCE_SCHEMA", base + ".nodes", "motif must contain at least one node");
            continue;
        }
        std::map<std::string, std::size_t> table;
        for (std::size_t i = 0; i < motif.nodes.size(); ++i) {
            const MotifNodeEntry& n = motif.nodes[i];
            const std::string at = base + ".nodes[" + std::to_string(i) + "]";
            if (trim(n.id).empty()) f.add("E_SOURCE_SCHEMA", at + ".id", "motif node id must be non-empty");
            if (table.contains(n.id)) f.add("E_SOURCE_SCHEMA", at + ".id", "duplicate motif node id '" + n.id + "'");
            table[n.id] = i;
            if (bundle.motif_library.contains(n.token))
                f.add("E_SOURCE_SCHEMA", at + ".token", "motif nodes may reference unit_library tokens only");
            if (!bundle.unit_library.contains(n.token))
                f.add("E_SOURCE_SCHEMA", at + ".token", "motif node token '" + n.token + "' missing from unit_library");
        }
        const std::string root_id = !blank(motif.root_node_id) ? *motif.root_node_id : motif.nodes.front().id;
        const auto root = table.find(root_id);
        if (root == table.end())
            f.add("E_SOURCE_SCHEMA", base + ".root_node_id", "motif root_node_id '" + root_id + "' missing from motif nodes");
        std::vector<std::vector<std::size_t>> adjacent(motif.nodes.size());
        for (std::size_t j = 0; j < motif.edges.size(); ++j) {
            const MotifEdgeEntry& e = motif.edges[j];
            const std::string at = base + ".edges[" + std::to_string(j) + "]";
            const auto from = table.find(e.from);
            if (from == table.end()) {
                f.add("E_SOURCE_SCHEMA", at + ".from", "motif edge references unknown node '" + e.from + "'");
                continue;
            }
            const auto to = table.find(e.to);
            if (to == table.end()) {
                f.add("E_SOURCE_SCHEMA", at + ".to", "motif edge references unknown node '" + e.to + "'");
                continue;
            }
            adjacent[from->second].push_back(to->second);
            adjacent[to->second].push_back(from->second);
        }
        if (root != table.end()) {
            std::vector<bool> seen(motif.nodes.size(), false);
            std::deque<std::size_t> queue{root->second};
            seen[root->second] = true;
            std::size_t count = 1;
            while (!queue.empty()) {
                const std::size_t at = queue.front();
                queue.pop_front();
                for (const std::size_t next : adjacent[at]) {
                    if (seen[next]) continue;
                    seen[next] = true;
                    ++count;
                    queue.push_back(next);
                }
            }
            if (count != motif.nodes.size()) f.add("E_SOURCE_SCHEMA", base + ".edges", "motif graph must be connected");
        }
        for (const auto& [port, spec] : motif.exposed_ports) {
            const std::string at = base + ".exposed_ports." + port;
            const auto node = table.find(spec.node_id);
            if (node == table.end()) {
                f.add("E_SOURCE_SCHEMA", at + ".node_id", "motif exposed port references unknown node '" + spec.node_id + "'");
                continue;
            }
            const std::string& node_token = motif.nodes[node->second].token;
            const auto unit = bundle.unit_library.find(node_token);
            if (unit != bundle.unit_library.end() && !unit->second.junctions.contains(spec.junction))
                f.add("E_SOURCE_SCHEMA", at + ".junction",
                      "motif exposed port '" + port + "' references unknown junction binding '" + spec.junction + "' on token '" +
                          node_token + "'");
            if (spec.default_cap) {
                f.keep(resolve_cap_binding(bundle, *spec.default_cap, at + ".default_cap"));
                if (!cap_binding_allowed(*spec.default_cap, spec.allowed_caps))
                    f.add("E_SOURCE_SCHEMA", at + ".default_cap",
                          "default_cap must also be present in allowed_caps when allowed_caps is non-empty");
            }
            for (std::size_t k = 0; k < spec.allowed_caps.size(); ++k)
                f.keep(resolve_cap_binding(bundle, spec.allowed_caps[k], at + ".allowed_caps[" + std::to_string(k) + "]"));
        }
    }
}

void check_unit_library(const SourceBundle& bundle, Findings& f) {
    for (const auto& [token, unit] : bundle.unit_library) {
        if (blank(unit.template_resname))
            f.add("E_SOURCE_SCHEMA", "unit_library." + token + ".template_resname",
                  "sequence-capable unit definitions must declare template_resname");
        for (const auto& [name, key] : unit.junctions)
            if (!bundle.junction_library.contains(key))
                f.add("E_SOURCE_SCHEMA", "unit_library." + token + ".junctions", "junction '" + key + "' missing from junction_library");
    }
}

void check_relax(const BuildRequest& r, Findings& f) {
    const auto& relax = r.realization.relax;
    if (!relax && r.artifacts.raw_coordinates)
        f.add("E_INVALID_TARGET", "/artifacts/raw_coordinates", "raw_coordinates is only valid when realization.relax is set");
    if (!relax) return;
    if (relax->mode != "graph_spring" && relax->mode != "targeted_steric" && relax->mode != "targeted_stearic")
        f.add("E_INVALID_TARGET", "/realization/relax/mode", "unsupported relax mode '" + relax->mode + "'");
    if (relax->steps && *relax->steps == 0) f.add("E_INVALID_TARGET", "/realization/relax/steps", "relax.steps must be >= 1");
    // Every step recounts the chain's overlaps: the count is budgeted before any is taken.
    if (relax->steps && *relax->steps > kMaxRelaxSteps)
        f.add("E_INVALID_TARGET", "/realization/relax/steps",
              "relax.steps " + std::to_string(*relax->steps) + " exceeds the budget of " + std::to_string(kMaxRelaxSteps) +
                  " steps");
    // A NaN scale passes: only a value not greater than 0 is refused.
    if (relax->step_scale && *relax->step_scale <= 0.0f)
        f.add("E_INVALID_TARGET", "/realization/relax/step_scale", "relax.step_scale must be > 0");
    if (relax->clash_scale && *relax->clash_scale <= 0.0f)
        f.add("E_INVALID_TARGET", "/realization/relax/clash_scale", "relax.clash_scale must be > 0");
}

void check_port_cap_overrides(const BuildRequest& r, const SourceBundle& bundle, Findings& f) {
    if (r.port_cap_overrides.empty()) return;
    if (r.target.mode != "polymer_graph") {
        f.add("E_INVALID_TARGET", "port_cap_overrides", "port_cap_overrides are only supported for polymer_graph requests");
        return;
    }
    std::map<std::string, const GraphTargetNode*> nodes;
    if (r.target.graph_nodes)
        for (const auto& n : *r.target.graph_nodes) nodes[n.id] = &n;
    std::set<std::pair<std::string, std::string>> used;
    if (r.target.graph_edges) {
        for (const auto& e : *r.target.graph_edges) {
            used.insert({e.from, e.from_junction});
            used.insert({e.to, e.to_junction});
        }
    }
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < r.port_cap_overrides.size(); ++i) {
        const PortCapOverride& o = r.port_cap_overrides[i];
        const std::string at = "port_cap_overrides[" + std::to_string(i) + "]";
        if (!seen.insert({o.node_id, o.port}).second) {
            f.add("E_INVALID_TARGET", at, "duplicate port cap override for node '" + o.node_id + "' port '" + o.port + "'");
            continue;
        }
        const auto node = nodes.find(o.node_id);
        if (node == nodes.end()) {
            f.add("E_INVALID_TARGET", at + ".node_id", "override node '" + o.node_id + "' not present in graph_nodes");
            continue;
        }
        const std::string& token = node->second->token;
        const auto motif = bundle.motif_library.find(token);
        if (motif == bundle.motif_library.end()) {
            f.add("E_INVALID_TARGET", at + ".node_id", "graph node '" + o.node_id + "' does not reference a motif token");
            continue;
        }
        const auto port = motif->second.exposed_ports.find(o.port);
        if (port == motif->second.exposed_ports.end()) {
            f.add("E_INVALID_TARGET", at + ".port", "motif token '" + token + "' does not expose port '" + o.port + "'");
            continue;
        }
        if (used.contains({o.node_id, o.port}) || used.contains({o.node_id, port->second.junction}))
            f.add("E_INVALID_TARGET", at, "port '" + o.port + "' on node '" + o.node_id + "' is already consumed by graph_edges");
        f.keep(resolve_cap_binding(bundle, o.cap, at + ".cap"));
        if (!cap_binding_allowed(o.cap, port->second.allowed_caps))
            f.add("E_INVALID_TARGET", at + ".cap",
                  "cap '" + o.cap.token + "' not allowed on node '" + o.node_id + "' port '" + o.port + "'");
    }
}

void check_header(const BuildRequest& r, const SourceBundle& bundle, Findings& f) {
    if (r.schema_version != kAgentSchema)
        f.add("E_CONFIG_VERSION", "schema_version", "unsupported schema '" + r.schema_version + "'; expected " + kAgentSchema);
    if (r.source_ref.bundle_id != bundle.bundle_id)
        f.add("E_SOURCE_ID", "/source_ref/bundle_id", "source_ref.bundle_id does not match bundle_id");
    if (r.source_ref.bundle_digest) {
        try {
            const std::string digest = sha256_file(r.source_ref.bundle_path);
            if (digest != *r.source_ref.bundle_digest)
                f.add("E_SOURCE_DIGEST", "/source_ref/bundle_digest",
                      "bundle digest mismatch: expected " + *r.source_ref.bundle_digest + ", got " + digest);
        } catch (const vorn_pack::PackError& e) {
            f.add("E_SOURCE_LOAD", "/source_ref/bundle_path", e.what());
        }
    }
}

void check_target_mode(const BuildRequest& r, const SourceBundle& bundle, Findings& f) {
    const BuildTarget& t = r.target;
    if (!contains(target_modes(), t.mode)) {
        std::string joined;
        for (const auto& m : target_modes()) joined += (joined.empty() ? "" : ", ") + m;
        f.add("E_UNSUPPORTED_TARGET", "/target/mode", "target mode '" + t.mode + "' unsupported; supported: " + joined);
    }
    if (!contains(bundle.capabilities.supported_target_modes, t.mode))
        f.add("E_UNSUPPORTED_TARGET", "/target/mode", "source bundle does not advertise requested target mode");
    auto empty_list = [](const auto& list) { return !list || list->empty(); };
    if (t.mode == "star_polymer") {
        if (blank(t.core_token)) f.add("E_INVALID_TARGET", "/target/core_token", "star_polymer requires core_token");
        if (empty_list(t.core_junctions)) f.add("E_INVALID_TARGET", "/target/core_junctions", "star_polymer requires core_junctions");
        if (empty_list(t.arm_sequence)) f.add("E_INVALID_TARGET", "/target/arm_sequence", "star_polymer requires arm_sequence");
        if (t.arm_repeat_count.value_or(0) == 0) f.add("E_INVALID_TARGET", "/target/arm_repeat_count", "arm_repeat_count must be >= 1");
        // The arms are grown one per core junction, each arm_sequence repeated arm_repeat_count
        // times; the optional arm_count and arm_length must describe that star, not another one.
        const std::uint64_t arms = t.core_junctions ? t.core_junctions->size() : 0;
        if (t.arm_count && *t.arm_count != arms)
            f.add("E_INVALID_TARGET", "/target/arm_count",
                  "arm_count (" + std::to_string(*t.arm_count) + ") must equal the number of core_junctions (" +
                      std::to_string(arms) + ")");
        const std::uint64_t per_arm = t.arm_sequence ? t.arm_sequence->size() : 0;
        const std::uint64_t repeats = t.arm_repeat_count.value_or(0);
        const bool overflow = per_arm != 0 && repeats > std::numeric_limits<std::uint64_t>::max() / per_arm;
        if (t.arm_length && (overflow || *t.arm_length != per_arm * repeats))
            f.add("E_INVALID_TARGET", "/target/arm_length",
                  "arm_length (" + std::to_string(*t.arm_length) +
                      ") must equal the residues of one arm: arm_sequence length times arm_repeat_count");
    } else if (t.mode == "polymer_graph") {
        if (empty_list(t.graph_nodes)) f.add("E_INVALID_TARGET", "/target/graph_nodes", "polymer_graph requires graph_nodes");
    } else if (t.mode == "block_copolymer") {
        if (empty_list(t.blocks)) f.add("E_INVALID_TARGET", "/target/blocks", "block_copolymer requires blocks");
    } else if (t.mode == "random_copolymer") {
        if (empty_list(t.composition)) f.add("E_INVALID_TARGET", "/target/composition", "random_copolymer requires composition");
    } else if (t.mode == "branched_polymer") {
        if (!t.branch_root()) f.add("E_INVALID_TARGET", "/target/branch_tree", "branched_polymer requires branch_tree");
    } else if (t.mode == "linear_homopolymer") {
        if (blank(t.repeat_unit)) f.add("E_INVALID_TARGET", "/target/repeat_unit", "linear_homopolymer requires repeat_unit");
        const std::uint64_t count = t.n_repeat ? *t.n_repeat : t.total_units.value_or(0);
        if (count == 0) f.add("E_INVALID_TARGET", "/target/n_repeat", "n_repeat or total_units must be >= 1");
    } else if (t.mode == "linear_sequence_polymer") {
        if (empty_list(t.sequence)) f.add("E_INVALID_TARGET", "/target/sequence", "linear_sequence_polymer requires sequence");
        if (!bundle.capabilities.sequence_token_support)
            f.add("E_UNSUPPORTED_TARGET", "/target/sequence", "source bundle does not advertise sequence token support");
    }
}

void check_conformer_policy(const BuildRequest& r, const std::optional<CompiledBuildPlan>& plan, Findings& f) {
    if (!r.conformer_policy) return;
    const ConformerPolicy& p = *r.conformer_policy;
    if (!contains({"auto", "mixed", "tree_radial", "cycle_planar"}, p.layout_mode))
        f.add("E_INVALID_TARGET", "/conformer_policy/layout_mode", "unsupported layout_mode '" + p.layout_mode + "'");
    if (!contains(kTorsionModes, p.default_torsion))
        f.add("E_INVALID_TARGET", "/conformer_policy/default_torsion", "unsupported default_torsion '" + p.default_torsion + "'");
    if (!contains({"even", "staggered"}, p.branch_spread))
        f.add("E_INVALID_TARGET", "/conformer_policy/branch_spread", "unsupported branch_spread '" + p.branch_spread + "'");
    if (!contains({"auto", "planar", "puckered"}, p.ring_mode))
        f.add("E_INVALID_TARGET", "/conformer_policy/ring_mode", "unsupported ring_mode '" + p.ring_mode + "'");
    if (p.default_torsion == "fixed_deg" && !p.default_torsion_deg)
        f.add("E_INVALID_TARGET", "/conformer_policy/default_torsion_deg", "fixed_deg default_torsion requires default_torsion_deg");
    if (p.default_torsion == "sample_window" && !p.torsion_window_deg)
        f.add("E_INVALID_TARGET", "/conformer_policy/torsion_window_deg", "sample_window default_torsion requires torsion_window_deg");
    if (!p.edge_overrides.empty() && r.target.mode != "polymer_graph")
        f.add("E_INVALID_TARGET", "/conformer_policy/edge_overrides", "edge_overrides are only supported for polymer_graph requests");
    std::set<std::string> edge_ids;
    if (plan)
        for (const auto& e : plan->edges) edge_ids.insert(e.edge_id);
    for (std::size_t i = 0; i < p.edge_overrides.size(); ++i) {
        const EdgeConformerOverride& o = p.edge_overrides[i];
        const std::string at = "conformer_policy.edge_overrides[" + std::to_string(i) + "]";
        if (!contains(kTorsionModes, o.torsion_mode))
            f.add("E_INVALID_TARGET", at + ".torsion_mode", "unsupported torsion_mode '" + o.torsion_mode + "'");
        if (o.torsion_mode == "fixed_deg" && !o.torsion_deg)
            f.add("E_INVALID_TARGET", at + ".torsion_deg", "fixed_deg edge override requires torsion_deg");
        if (o.torsion_mode == "sample_window" && !o.torsion_window_deg)
            f.add("E_INVALID_TARGET", at + ".torsion_window_deg", "sample_window edge override requires torsion_window_deg");
        if (!edge_ids.empty() && !edge_ids.contains(o.edge_id))
            f.add("E_INVALID_TARGET", "/conformer_policy/edge_overrides/" + std::to_string(i) + "/edge_id",
                  "edge_id '" + o.edge_id + "' not present in compiled graph");
    }
}

void check_resolved_tokens(const SourceBundle& bundle, const std::vector<std::string>& tokens,
                           const std::optional<CompiledBuildPlan>& plan, Findings& f) {
    if (tokens.empty()) f.add("E_INVALID_TARGET", "target", "target expands to an empty sequence");
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (!bundle.unit_library.contains(tokens[i]))
            f.add("E_UNKNOWN_TOKEN", "/target/sequence/" + std::to_string(i),
                  "sequence token '" + tokens[i] + "' not present in source unit_library");
    const auto& support = bundle.capabilities.sequence_token_support;
    if (!support) return;
    if (!support->tokens.empty()) {
        const std::set<std::string_view> listed(support->tokens.begin(), support->tokens.end());
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (!listed.contains(tokens[i]))
                f.add("E_UNKNOWN_TOKEN", "/target/sequence/" + std::to_string(i),
                      "sequence token '" + tokens[i] + "' not present in sequence_token_support");
    }
    if (support->allowed_adjacencies.empty()) return;
    using Pair = std::pair<std::string_view, std::string_view>;
    std::set<Pair> allowed;
    for (const TextPair& p : support->allowed_adjacencies) allowed.emplace(p[0], p[1]);
    auto adjacency = [&](const std::string& a, const std::string& b) {
        f.add("E_INVALID_TARGET", "/target/sequence", "unsupported token adjacency '" + a + "-" + b + "'");
    };
    if (plan && !plan->edges.empty()) {
        for (const auto& e : plan->edges) {
            const std::string& a = plan->nodes[e.parent_index].sequence_token;
            const std::string& b = plan->nodes[e.child_index].sequence_token;
            if (!allowed.contains(Pair(a, b)) && !allowed.contains(Pair(b, a))) adjacency(a, b);
        }
    } else {
        for (std::size_t k = 0; k + 1 < tokens.size(); ++k)
            if (!allowed.contains(Pair(tokens[k], tokens[k + 1]))) adjacency(tokens[k], tokens[k + 1]);
    }
}

void check_requested_tokens(const BuildRequest& r, const SourceBundle& bundle, Findings& f) {
    auto known = [&](const std::string& t) { return bundle.unit_library.contains(t) || bundle.motif_library.contains(t); };
    if (r.target.sequence)
        for (std::size_t i = 0; i < r.target.sequence->size(); ++i)
            if (!known((*r.target.sequence)[i]))
                f.add("E_UNKNOWN_TOKEN", "/target/sequence/" + std::to_string(i),
                      "sequence token '" + (*r.target.sequence)[i] + "' not present in source token libraries");
    if (r.target.graph_nodes)
        for (std::size_t i = 0; i < r.target.graph_nodes->size(); ++i)
            if (!known((*r.target.graph_nodes)[i].token))
                f.add("E_UNKNOWN_TOKEN", "/target/graph_nodes/" + std::to_string(i) + "/token",
                      "graph token '" + (*r.target.graph_nodes)[i].token + "' not present in source token libraries");
}

void check_conformation(const BuildRequest& r, const SourceBundle& bundle, Findings& f) {
    const Realization& z = r.realization;
    const auto base = base_conformation_mode(z.conformation_mode);
    const std::string base_mode = f.keep(base) ? std::get<std::string>(base) : std::string("extended");
    if (!contains(bundle.capabilities.supported_conformation_modes, base_mode))
        f.add("E_UNSUPPORTED_REALIZATION", "/realization/conformation_mode",
              "source bundle does not advertise requested conformation mode");
    if (z.conformation_mode == "ensemble" && z.ensemble_size.value_or(0) == 0)
        f.add("E_INVALID_TARGET", "/realization/ensemble_size", "ensemble realization requires ensemble_size >= 1");
    if (z.conformation_mode == "aligned" && blank(z.alignment_axis))
        f.add("E_INVALID_TARGET", "/realization/alignment_axis", "aligned realization requires alignment_axis");
}

void check_stereochemistry(const BuildRequest& r, const SourceBundle& bundle, Findings& f) {
    const std::string& mode = r.target.stereochemistry.mode;
    if (!contains(bundle.capabilities.supported_tacticity_modes, mode))
        f.add("E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode",
              "source bundle does not advertise requested stereochemistry mode");
    if (!contains({"inherit", "training", "isotactic", "syndiotactic", "atactic"}, mode))
        f.add("E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode", "unsupported stereochemistry mode '" + mode + "'");
}

void check_termini(const BuildRequest& r, const SourceBundle& bundle, const std::vector<std::string>& resolved,
                   const std::vector<std::string>& expanded, Findings& f) {
    const TerminiPolicy& termini = r.target.termini;
    if (is_branching_mode(r.target.mode)) {
        f.keep(resolve_cap_token(bundle.unit_library, termini.head, "target.termini.head"));
        f.keep(resolve_cap_token(bundle.unit_library, termini.tail, "target.termini.tail"));
        return;
    }
    const std::vector<std::string>& ends = !resolved.empty() ? resolved : expanded;
    auto check_end = [&](const std::string& policy, const std::string& end, bool first) {
        const std::string path = "target.termini." + end;
        const bool accepted = contains(bundle.capabilities.supported_termini_policies, policy) || policy == "source_default" ||
                              policy == "default" || bundle.unit_library.contains(policy);
        if (!accepted) {
            f.add("E_UNSUPPORTED_TERMINI", path, "unsupported termini policy '" + policy + "'");
            return;
        }
        if (!ends.empty()) f.keep(resolve_terminus_token(bundle, policy, first ? ends.front() : ends.back(), path));
    };
    check_end(termini.head, "head", true);
    check_end(termini.tail, "tail", false);
}

void check_artifacts(const BuildRequest& r, const SourceBundle& bundle, Findings& f) {
    const ArtifactRequest& a = r.artifacts;
    std::vector<std::string> paths = {a.coordinates, a.build_manifest, a.charge_manifest};
    for (const auto* p : {&a.raw_coordinates, &a.inpcrd, &a.topology, &a.topology_graph, &a.ensemble_manifest, &a.forcefield_ref})
        if (*p) paths.push_back(**p);
    std::set<std::string> distinct(paths.begin(), paths.end());
    if (distinct.size() != paths.size()) f.add("E_OUTPUT_COLLISION", "artifacts", "output artifact paths must differ");
    if (!a.forcefield_ref) return;
    if (!bundle.artifacts.forcefield_ref) {
        f.add("E_UNSUPPORTED_TARGET", "/artifacts/forcefield_ref",
              "artifacts.forcefield_ref requires bundle.artifacts.forcefield_ref to point to a transferable .ffxml");
        return;
    }
    const std::string file = vorn_common::resolve_relative_path(r.source_ref.bundle_path, *bundle.artifacts.forcefield_ref);
    if (const auto reason = forcefield_ref_placeholder_reason(file))
        f.add("E_UNSUPPORTED_TARGET", "/artifacts/forcefield_ref", "artifacts.forcefield_ref requires a non-placeholder .ffxml: " + *reason);
}

}  // namespace

std::vector<ErrorDetail> validate_request(const BuildRequest& r, const SourceBundle& bundle) {
    Findings f;
    if (!bundle.motif_library.empty()) check_motif_library(bundle, f);                                // 1
    check_relax(r, f);                                                                                 // 2
    check_port_cap_overrides(r, bundle, f);                                                            // 3
    f.keep(validation_depth(r.validation.depth));                                                      // 4
    if (r.validation.cache_mode != "off") {
        f.keep(validation_cache_mode(r.validation.cache_mode));
        if (!r.validation.cache_dir)
            f.add("E_INVALID_REQUEST", "/validation/cache_dir", "validation.cache_dir is required when validation.cache_mode is not 'off'");
    }
    f.keep(qc_policy(r.realization.qc_policy));                                                         // 5
    check_header(r, bundle, f);                                                                        // 6, 7
    check_target_mode(r, bundle, f);                                                                   // 8
    const auto seed = resolve_seed(r);                                                                 // 9
    const std::uint64_t seed_value = f.keep(seed) ? std::get<0>(seed).first : 1234567;
    std::vector<std::string> expanded;                                                                 // 10
    const auto expansion = expand_sequence(r.target, seed_value);
    if (const auto* e = std::get_if<ErrorDetail>(&expansion)) {
        if (!is_branching_mode(r.target.mode)) f.keep(expansion);
        (void)e;
    } else {
        expanded = std::get<0>(expansion);
    }
    std::optional<CompiledBuildPlan> plan;
    auto compiled = compile_build_plan(r, bundle, seed_value);
    if (f.keep(compiled)) plan = std::move(std::get<0>(compiled));
    std::vector<std::string> resolved;
    if (plan) {
        resolved.reserve(plan->nodes.size());
        for (const auto& n : plan->nodes) resolved.push_back(n.sequence_token);
    } else {
        resolved = expanded;
    }
    check_conformer_policy(r, plan, f);                                                                // 11
    check_resolved_tokens(bundle, resolved, plan, f);                                                  // 12
    if (!bundle.unit_library.empty()) check_unit_library(bundle, f);                                   // 13
    check_requested_tokens(r, bundle, f);                                                              // 14
    check_conformation(r, bundle, f);                                                                  // 15
    check_stereochemistry(r, bundle, f);                                                               // 16
    check_termini(r, bundle, resolved, expanded, f);                                                   // 17
    check_artifacts(r, bundle, f);                                                                     // 18
    return f.take();
}

}  // namespace vorn_build::contract
