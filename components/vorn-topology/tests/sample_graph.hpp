/*
 * Builds one fixed TopologyGraph in memory and returns it by value, so each caller gets its own
 * copy to change. Five atoms in two residues come first, then the bonds, then the terms derived
 * from them, and last the records that refer back to those atoms and residues by number or by text
 * id. The cross-references are written by hand, so a change to an atom, a residue or an id such as
 * linear.2 has to be carried through the later records.
 */
#pragma once
// A small topology graph with every record and every optional value filled, for round trips.

#include <cmath>

#include "vorn_topology/bonded_terms.hpp"
#include "vorn_topology/graph.hpp"

namespace topology_test {

inline vorn_topology::TopologyGraph sample_graph() {
    using namespace vorn_topology;
    TopologyGraph g;
    g.request_id = "req-1";
    // The embedded quotes and trailing newline must be escaped in JSON text, so a round trip
    // exercises string escaping too.
    g.bundle_id = "bundle-\"A\"\n";
    g.build_plan.target_mode = TargetMode("linear_sequence_polymer");
    g.build_plan.realization_mode = RealizationMode("Extended");  // other text
    g.build_plan.resolved_sequence = {"EO", "PO"};
    g.build_plan.request_root_node_id = "linear.1";
    g.build_plan.expanded_root_node_id = "linear.1";
    g.build_plan.root_token = "EO";
    g.build_plan.arm_count = 0;
    g.build_plan.max_branch_depth = 0;
    g.build_plan.graph_has_cycle = false;
    g.build_plan.requested_termini = {"default", "source_default"};
    const char* names[] = {"C1", "O1", "C2", "C3", "cl"};
    const int resids[] = {1, 1, 2, 2, 2};
    for (int i = 0; i < 5; ++i) {
        Atom a;
        // Atom indices start at 1 while i starts at 0. The bonds and the residues' atom_indices
        // below use the 1-based numbers.
        a.index = static_cast<std::uint64_t>(i + 1);
        a.name = names[i];
        a.element = i == 4 ? "CL" : (i == 1 ? "O" : "C");
        a.resid = resids[i];
        a.resname = resids[i] == 1 ? "EO" : "PO";
        // Charges run from -0.2 to 0.2 in steps of 0.1, so they cancel to about zero; x runs from
        // 0 to 6 in steps of 1.5.
        a.charge_e = 0.1f * static_cast<float>(i) - 0.2f;
        a.position = {1.5f * static_cast<float>(i), 0.25f, -3.0f};
        g.atoms.push_back(a);
    }
    // Atom 3 bonds to 2, 4 and 5, which gives the chain a fork.
    g.bonds = {{1, 2}, {2, 3}, {3, 4}, {3, 5}};
    // Receives nothing but the graph, so atoms and bonds are filled in before this call.
    derive_atom_terms(g);
    // Values are matched to members by position, so reordering the struct's members would shift
    // them. The two entries differ on purpose in shape: one has an id and a first leaving list,
    // the other has neither but fills the second list.
    g.connection_definitions.push_back({std::string("edge.1"), 1, 2, "tail", "head", "j_tail", "j_head", "O1", "C2",
                                        {"H9"}, {}, 1});
    g.connection_definitions.push_back({std::nullopt, 2, 1, "x", "y", "jx", "jy", "C3", "C1", {}, {"A", "B"}, 2});
    Residue r1;
    r1.resid = 1;
    r1.resname = "EO";
    r1.node_id = "linear.1";
    r1.request_node_id = "linear.1";
    r1.sequence_token = "EO";
    r1.token_kind = TokenKind("unit");
    r1.source_token = "EO";
    r1.branch_depth = 0;
    r1.branch_path = "linear.1";
    // Must agree with resids above: atoms 1 and 2 carry resid 1, atoms 3 to 5 carry resid 2.
    r1.atom_indices = {1, 2};
    r1.ports = {{"head", std::string("C1"), {"H1"}}, {"tail", std::nullopt, {}}};
    Residue r2;
    r2.resid = 2;
    r2.resname = "PO";
    r2.token_kind = TokenKind("motif");
    r2.motif_instance_id = "motif::linear.2";
    r2.motif_token = "PO";
    r2.atom_indices = {3, 4, 5};
    g.residues = {r1, r2};
    g.sequence = {"EO", "PO"};
    g.template_sequence_resnames = {"EO", "PO"};
    g.applied_residue_resnames = {"EO", "PO"};
    g.motif_instances.push_back({"motif::linear.2", "PO", "linear.2", {"linear.2::a"}, {2}, {{"p", "linear.2::a", "j"}}});
    g.cycle_basis.push_back({"cycle.2", {"a", "b", "c"}, {1, 2}, {"e1", "e2"}});
    g.open_ports.push_back({"linear.2", std::nullopt, 2, "p", "j", std::string("acid")});
    PortPolicy policy{"linear.2", std::string("linear.2"), 2, "p", "j", std::nullopt,
                      CapBinding{"ME", std::nullopt, std::string("head")}, {{"ME", std::nullopt, std::nullopt}}};
    g.port_policies.push_back(policy);
    g.applied_caps.push_back({"linear.1", std::string("linear.1"), 1, "head", "j_head", {"ME", std::string("p"),
                              std::nullopt}, "request", "cap.1", 3});
    g.conformer_edges.push_back({"edge.1", ConformerLayoutMode("auto"), ConformerTorsionMode("fixed_deg"), 60.5f,
                                 std::array<float, 2>{-60.0f, 60.0f}, ConformerRingMode("planar")});
    // Counterpart to edge.1: the three trailing optionals are empty here, so both states of each
    // pass through a round trip.
    g.conformer_edges.push_back({"edge.2", ConformerLayoutMode(""), ConformerTorsionMode("auto"), std::nullopt,
                                 std::nullopt, std::nullopt});
    g.alignment_paths.push_back({AlignmentPathKind("terminal_path"), {1, 2}, {"linear.1", "linear.2"}});
    g.relax_metadata = RelaxMetadata{RelaxMode("graph_spring"), 64, 12, 2.5f, 0.75f, 3, 0,
                                     default_relax_overlap_metric(), 0.1f, std::string("raw.xyz")};
    // Pairs that start with a string become object members, while the inner list starts with a
    // number and so becomes an array of mixed types.
    g.metadata = {{"motif_library_size", 1}, {"token_junction_count", 4}, {"nested", {1.5, nullptr, "x"}}};
    return g;
}

}  // namespace topology_test
