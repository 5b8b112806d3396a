// Build execution preparation: plan, junction atoms per token, builder node and edge lists.

#include <chrono>
#include <limits>

#include "vorn_build/run/run.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_build::run {

using contract::ErrorDetail;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds passed on the steady clock since the given point, cut down to a whole number: 1999
// microseconds give 1. The clamp keeps a negative count from wrapping to a huge value when cast to
// unsigned.
std::uint64_t elapsed_ms(Clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The attach atom and leaving atoms of one junction binding; throws PackError.
void resolve_side(const contract::SourceBundle& bundle, const std::string& binding, std::optional<std::string>& attach,
                  std::vector<std::string>& leaving) {
    const auto entry = bundle.junction_library.find(binding);
    if (entry == bundle.junction_library.end())
        throw vorn_pack::PackError::invalid("junction '" + binding + "' missing from junction_library");
    // Leaves both outputs untouched, and prepare_build_execution turns it into E_SOURCE_SCHEMA.
    attach = contract::selector_atom_name(entry->second.attach_atom);
    for (const auto& selector : entry->second.leaving_atoms) leaving.push_back(contract::selector_atom_name(selector));
}

}  // namespace

// Runs three timed stages in order, restarting the clock before each: compile the plan, resolve
// junctions per token, then flatten nodes and edges into builder specs. The first failure returns
// an error and drops the partial result.
contract::Outcome<PreparedBuildExecution> prepare_build_execution(const contract::BuildRequest& request,
                                                                  const contract::SourceBundle& bundle,
                                                                  std::uint64_t seed) {
    using vorn_pack::agent::shared_contract::to_error;
    PreparedBuildExecution out;
    auto clock = Clock::now();
    auto compiled = contract::compile_build_plan(request, bundle, seed);
    if (auto* e = std::get_if<ErrorDetail>(&compiled)) return *e;
    // Success can still hold no plan, so the optional needs its own check before it is moved out.
    auto& plan = std::get<std::optional<contract::CompiledBuildPlan>>(compiled);
    if (!plan) return to_error("E_INVALID_TARGET", "/target", "target expands to an empty sequence");
    out.plan = std::move(*plan);
    out.compile_plan_ms = elapsed_ms(clock);
    for (const auto& node : out.plan.nodes) out.resolved_sequence.push_back(node.sequence_token);

    clock = Clock::now();
    try {
        for (const auto& token : out.resolved_sequence) {
            // Junctions depend on the token alone, so the sequence A, B, A is resolved twice, not
            // three times.
            if (out.token_junctions.contains(token)) continue;
            const auto unit = bundle.unit_library.find(token);
            if (unit == bundle.unit_library.end())
                throw vorn_pack::PackError::invalid("sequence token '" + token + "' missing from unit_library");
            contract::AppliedJunctionSummary spec;
            // A unit may lack a head or a tail; that side then keeps no attach atom and an empty
            // leaving list, which is not an error.
            if (const auto head = unit->second.junctions.find("head"); head != unit->second.junctions.end())
                resolve_side(bundle, head->second, spec.head_attach_atom, spec.head_leaving_atoms);
            if (const auto tail = unit->second.junctions.find("tail"); tail != unit->second.junctions.end())
                resolve_side(bundle, tail->second, spec.tail_attach_atom, spec.tail_leaving_atoms);
            out.token_junctions.emplace(token, std::move(spec));
        }
    } catch (const vorn_pack::PackError& e) {
        return to_error("E_SOURCE_SCHEMA", std::nullopt, e.what());
    }
    out.resolve_junctions_ms = elapsed_ms(clock);

    clock = Clock::now();
    auto mode = contract::base_conformation_mode(request.realization.conformation_mode);
    if (auto* e = std::get_if<ErrorDetail>(&mode)) return *e;
    out.base_conformation_mode = std::get<std::string>(mode);
    // Specs keep the order of plan.nodes, because the root index found below in plan.nodes is
    // later used with node_specs.
    for (const auto& node : out.plan.nodes) out.node_specs.push_back({node.sequence_token, node.template_resname, node.resname, node.resname_applied});
    for (const auto& e : out.plan.edges) {
        polymer::GraphEdgeSpec s;
        s.edge_id = e.edge_id;
        s.parent_attach_atom = e.parent_attach_atom;
        s.parent_leaving_atoms = e.parent_leaving_atoms;
        s.child_attach_atom = e.child_attach_atom;
        s.child_leaving_atoms = e.child_leaving_atoms;
        s.branch_spread = e.branch_spread;
        s.torsion_mode = e.torsion_mode;
        s.torsion_deg = e.torsion_deg;
        s.parent = e.parent_index;
        s.child = e.child_index;
        // The window is optional; when set, its two values become a pair in the same order, so -30
        // and 30 give (-30, 30).
        if (e.torsion_window_deg) s.torsion_window_deg = std::make_pair((*e.torsion_window_deg)[0], (*e.torsion_window_deg)[1]);
        s.bond_order = e.bond_order;
        out.edge_specs.push_back(std::move(s));
    }
    // The builder takes the root as a position, so the node id is looked up once here; the first
    // match wins.
    for (std::size_t i = 0; i < out.plan.nodes.size(); ++i)
        if (out.plan.nodes[i].node_id == out.plan.expanded_root_node_id) {
            out.root_node_index = i;
            break;
        }
    out.prepare_graph_specs_ms = elapsed_ms(clock);
    return out;
}

// Flattens head and tail into one pair of lists per token. A token without junctions still gets an
// entry, with both lists empty.
std::map<std::string, polymer::TokenJunctionNames> token_junction_names(const contract::AppliedJunctions& junctions) {
    std::map<std::string, polymer::TokenJunctionNames> out;
    for (const auto& [token, j] : junctions) {
        auto& names = out[token];
        if (j.head_attach_atom) names.attach_atoms.push_back(*j.head_attach_atom);
        if (j.tail_attach_atom) names.attach_atoms.push_back(*j.tail_attach_atom);
        // The assignment must come before the insert, which appends the tail's atoms. Head atoms
        // H1 and tail atoms O1, H2 give H1, O1, H2; repeated names are kept.
        names.leaving_atoms = j.head_leaving_atoms;
        names.leaving_atoms.insert(names.leaving_atoms.end(), j.tail_leaving_atoms.begin(), j.tail_leaving_atoms.end());
    }
    return out;
}

}  // namespace vorn_build::run
