#pragma once
// Compilation of a build target into an explicit residue graph: one node per residue, one edge
// per residue-residue bond, the caps placed on open motif ports, the root and a few metrics.
// Everything downstream works from the plan, never from the target.

#include "vorn_build/contract.hpp"
#include "vorn_pack/agent/shared_contract.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::ErrorDetail;

struct CompiledBuildNode {
    std::string node_id;
    std::string request_node_id;
    std::string sequence_token;  // always a unit token
    std::string token_kind;      // "unit" or "motif"
    std::string source_token;    // the requested token (the motif token for motif members)
    std::optional<std::string> motif_instance_id;
    std::optional<std::string> motif_token;
    std::string template_resname;
    std::string resname;
    // The node (or its motif member) names its residue (`applied_resname`): the written
    // structure then carries that name rather than the template's.
    bool resname_applied = false;
    std::uint64_t branch_depth = 0;
    // The path given when the node was made ("linear.3", "root", ...); the path from the root is
    // `CompiledBuildPlan::branch_path`, through the breadth-first parents the metrics pass sets.
    std::string initial_branch_path;
    std::optional<std::size_t> branch_parent;
    bool operator==(const CompiledBuildNode&) const = default;
};

struct CompiledBuildEdge {
    std::string edge_id;
    std::string parent_port;
    std::string child_port;
    std::string parent_junction;
    std::string child_junction;
    std::string parent_attach_atom;
    std::vector<std::string> parent_leaving_atoms;
    std::string child_attach_atom;
    std::vector<std::string> child_leaving_atoms;
    std::string layout_mode;
    std::string branch_spread;
    std::string torsion_mode;
    std::optional<std::string> ring_mode;
    std::optional<float> torsion_deg;
    std::uint64_t parent_index = 0;
    std::uint64_t child_index = 0;
    std::optional<FloatPair> torsion_window_deg;
    std::uint8_t bond_order = 1;
    bool operator==(const CompiledBuildEdge&) const = default;
};

struct CompiledAppliedCap {
    std::string node_id;
    std::string request_node_id;
    std::string port_name;
    std::string junction;
    CapBinding cap;
    std::string application_source;  // "request_override" or "bundle_default"
    std::string cap_node_id;
    std::uint64_t resid = 0;
    std::uint64_t cap_resid = 0;
    bool operator==(const CompiledAppliedCap&) const = default;
};

struct CompiledBuildPlan {
    std::vector<CompiledBuildNode> nodes;  // resid = position + 1
    std::vector<CompiledBuildEdge> edges;
    std::vector<CompiledAppliedCap> applied_caps;
    std::string request_root_node_id;
    std::string expanded_root_node_id;
    std::string root_token;
    std::uint64_t arm_count = 0;
    std::uint64_t max_branch_depth = 0;
    bool graph_has_cycle = false;

    // The node ids from the root to node `index`, joined by ">" ("root>arm1.1>arm1.2"). Built on
    // demand: stored for every node, the paths of a long chain would grow with its square.
    std::string branch_path(std::size_t index) const;
};

// A value, or the one error that ended the operation.
template <class T>
using Outcome = std::variant<T, ErrorDetail>;

// The seven target modes, in the order messages list them.
const std::vector<std::string>& target_modes();
// A text that means the bundle's default terminus: empty after trimming, or "default",
// "training" or "source_default" in any ASCII letter case.
bool is_default_termini_policy(std::string_view text);

// The token list of a linear target mode (random copolymers shuffled from `seed`).
Outcome<std::vector<std::string>> expand_sequence(const BuildTarget& target, std::uint64_t seed);

// The atom name a junction selector names ("name C1" in scope "unit"); throws
// vorn_pack::PackError (invalid configuration) for any other selector.
std::string selector_atom_name(const JunctionSelector& selector);

// The junction name (unit token) or port name (motif token) a cap bonds through.
Outcome<std::string> resolve_cap_binding(const SourceBundle& bundle, const CapBinding& cap, const std::string& path);
bool cap_binding_allowed(const CapBinding& cap, const std::vector<CapBinding>& allowed);
// The token at a linear chain end: `token` itself for a default policy word, else the unit or
// motif (exposing head and tail) the text names.
Outcome<std::string> resolve_terminus_token(const SourceBundle& bundle, const std::string& requested, const std::string& token,
                                            const std::string& path);
// The cap unit a terminus text names, or none for a default policy word.
Outcome<std::optional<std::string>> resolve_cap_token(const std::map<std::string, UnitEntry>& unit_library,
                                                      const std::string& requested, const std::string& path);

// The residue graph of the request's target; no plan and no error when a linear target expands
// to nothing.
Outcome<std::optional<CompiledBuildPlan>> compile_build_plan(const BuildRequest& request, const SourceBundle& bundle,
                                                             std::uint64_t seed);

}  // namespace vorn_build::contract
