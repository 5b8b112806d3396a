/*
 * Builds small polymers from the example bundle and checks the topology graph derived from them. A
 * request is parsed, prepared into node and edge specs, grown into atoms, and the pieces are then
 * handed to the graph function through a set of inputs that point back into the built data. Plans
 * with rings are made by editing a copy of a compiled plan, so there the graph's plan and its
 * atoms come from different sources. Graphs are also written to disk and read back, and must
 * compare equal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn_build/discovery.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_build/run/run.hpp"
#include "vorn_build/run/graph.hpp"
#include "vorn_build/validate.hpp"

#include "../scratch_files.hpp"

namespace run_graph_test {

namespace {

namespace fs = std::filesystem;
namespace c = vorn_build::contract;
using namespace vorn_build::run;
using c::ErrorDetail;

fs::path scratch_dir(std::string_view name) { return fresh_scratch_dir("vorn_build_graph_", name); }

// Owns the data that the graph inputs point into, so a Built has to outlive any inputs made from
// it.
struct Built {
    c::BuildRequest request;
    c::SourceBundle bundle;
    PreparedBuildExecution prepared;
    vorn_build::polymer::PolymerBuiltArtifact polymer;
};

// Runs the steps from request to atoms without the run layer's own file output. The bundle is
// written again on each call, so several modes can share one directory.
Built build_example(const fs::path& dir, const std::string& mode) {
    const std::string bundle_path = (dir / "bundle.json").string();
    c::write_example_bundle(bundle_path);
    auto doc = c::example_request_for_bundle(mode, bundle_path);
    doc["artifacts"]["coordinates"] = (dir / "out" / (mode + ".pdb")).string();
    // Dumping and parsing again sends the edited document through the contract's parser, as a
    // request from outside would be.
    auto parsed = c::parse_json(doc.dump());
    // Fatal assertions need a function returning void, so this one records a failure and goes on.
    // If parsing did fail, the std::get below throws and the test ends there.
    EXPECT_TRUE(std::holds_alternative<c::BuildRequest>(parsed)) << doc.dump();
    Built b{std::get<c::BuildRequest>(parsed), std::get<c::SourceBundle>(c::load_bundle(bundle_path)), {}, {}};
    // One seed, 0 if the request has none, goes to both preparation and building.
    const std::uint64_t seed = b.request.realization.seed.value_or(0);
    auto prepared = prepare_build_execution(b.request, b.bundle, seed);
    // Puts the error's message in the test log before the std::get on the next line throws.
    if (auto* e = std::get_if<ErrorDetail>(&prepared)) ADD_FAILURE() << e->message;
    b.prepared = std::get<PreparedBuildExecution>(std::move(prepared));
    b.polymer = vorn_build::polymer::build_polymer_graph(
        (dir / "training.pdb").string(), b.bundle.training_context.training_oligomer_n, b.prepared.node_specs,
        b.prepared.edge_specs, b.prepared.root_node_index, b.prepared.base_conformation_mode, "training", seed, false,
        b.request.artifacts.coordinates);
    return b;
}

// The polymer, bundle and plan are passed as pointers into b, not as copies. The parameter would
// also bind to a temporary, whose pointers would dangle once the full expression ends, so callers
// keep a named Built. A test may redirect the plan pointer afterwards to try an altered plan.
GraphInputs inputs_of(const Built& b) {
    return {b.request.request_id, &b.polymer,  b.prepared.resolved_sequence, &b.bundle, b.request.target.mode,
            b.request.realization.conformation_mode, b.prepared.token_junctions, {"default", "default"},
            &b.prepared.plan, std::nullopt};
}

TEST(RunPrepare, ExampleRequestsBecomeBuilderInputs) {
    const auto dir = scratch_dir("prepare");
    for (const std::string mode : {"extended", "random_walk", "star", "branched", "graph", "block", "random"}) {
        const Built b = build_example(dir, mode);
        EXPECT_EQ(b.prepared.node_specs.size(), b.prepared.plan.nodes.size()) << mode;
        EXPECT_EQ(b.prepared.edge_specs.size(), b.prepared.plan.edges.size()) << mode;
        EXPECT_EQ(b.prepared.resolved_sequence.size(), b.prepared.plan.nodes.size()) << mode;
        // Each token of the resolved sequence needs an entry here, since the graph inputs carry
        // both the sequence and this map.
        for (const auto& token : b.prepared.resolved_sequence) EXPECT_TRUE(b.prepared.token_junctions.contains(token));
        EXPECT_EQ(b.polymer.qc_report.severe_bond_violations.size(), 0u) << mode;
    }
    Built b = build_example(dir, "extended");
    // The mode is changed after parsing, so preparation itself has to refuse it. Mode names are
    // case-sensitive: "extended" is accepted and "Extended" is not.
    b.request.realization.conformation_mode = "Extended";
    const auto bad = prepare_build_execution(b.request, b.bundle, 0);
    ASSERT_TRUE(std::holds_alternative<ErrorDetail>(bad));
    EXPECT_EQ(std::get<ErrorDetail>(bad).code, "E_UNSUPPORTED_REALIZATION");
}

TEST(RunGraph, BuiltGraphsReadBackUnchanged) {
    const auto dir = scratch_dir("readback");
    for (const std::string mode : {"extended", "star", "branched", "graph"}) {
        const Built b = build_example(dir, mode);
        const auto graph = topology_graph_of(inputs_of(b));
        const std::string path = (dir / (mode + ".topology.json")).string();
        vorn_topology::write_topology_graph_file(graph, path);
        // Compares whole graphs by value, so a field lost or altered on its way through the file
        // shows up here.
        EXPECT_EQ(vorn_topology::read_topology_graph(slurp(path)), graph) << mode;

        EXPECT_EQ(graph.atoms.size(), b.polymer.output.atoms.size());
        EXPECT_EQ(graph.bonds.size(), b.polymer.output.bonds.size());
        EXPECT_EQ(graph.residues.size(), b.prepared.plan.nodes.size());
        EXPECT_EQ(graph.connection_definitions.size(), b.prepared.plan.edges.size());
        std::size_t atoms_in_residues = 0;
        // Adding up the atoms per residue catches an atom left out or listed twice, either of
        // which would move the sum away from the atom count.
        for (const auto& r : graph.residues) atoms_in_residues += r.atom_indices.size();
        EXPECT_EQ(atoms_in_residues, graph.atoms.size()) << mode;
        EXPECT_EQ(graph.metadata["token_junction_count"], b.prepared.token_junctions.size());
    }
}

TEST(RunGraph, LinearChainSections) {
    const auto dir = scratch_dir("linear");
    const Built b = build_example(dir, "extended");
    const auto g = topology_graph_of(inputs_of(b));
    const std::size_t n = b.prepared.plan.nodes.size();
    // With a single residue the path would have one end and there would be no connection, so the
    // checks below need at least two.
    ASSERT_GE(n, 2u);
    EXPECT_EQ(g.build_plan.arm_count, 0u);
    EXPECT_EQ(g.build_plan.max_branch_depth, 0u);
    for (const auto& r : g.residues) {
        EXPECT_EQ(r.branch_depth, 0u);
        // On an unbranched chain the branch path is just the residue's own node id.
        EXPECT_EQ(r.branch_path, r.node_id);
        ASSERT_EQ(r.ports.size(), 2u);
        EXPECT_EQ(r.ports[0].name, "head");
    }
    EXPECT_TRUE(g.cycle_basis.empty());
    ASSERT_EQ(g.alignment_paths.size(), 1u);
    EXPECT_EQ(g.alignment_paths[0].kind.text(), "terminal_path");
    // The terminal path runs from the last residue to the first: with n residues it starts at n
    // and ends at 1.
    EXPECT_EQ(g.alignment_paths[0].residue_ids.front(), n);
    EXPECT_EQ(g.alignment_paths[0].residue_ids.back(), 1u);
    EXPECT_EQ(g.residue_connections.size(), n - 1);
}

TEST(RunGraph, RingAndMotifSections) {
    const auto dir = scratch_dir("ring");
    const Built b = build_example(dir, "graph");
    ASSERT_EQ(b.prepared.plan.nodes.size(), 3u);
    ASSERT_EQ(b.prepared.plan.edges.size(), 2u);
    // Close the path 1-2-3 into a ring with a third edge 3 -> 1, and make residues 1 and 2 one
    // instance of the bundle's dimer motif.
    c::CompiledBuildPlan plan = b.prepared.plan;
    // Copying edge 1 keeps its ports and bond details, and only the id and the ends are replaced.
    // The indexes count from 0, so 2 to 0 joins residue 3 to residue 1.
    auto ring = plan.edges[1];
    ring.edge_id = "ring";
    ring.parent_index = 2;
    ring.child_index = 0;
    plan.edges.push_back(ring);
    // The flag belonged to the open path, so it is set by hand to agree with the added edge.
    plan.graph_has_cycle = true;
    const std::string motif = b.bundle.motif_library.begin()->first;
    for (std::size_t i : {0u, 1u}) {
        plan.nodes[i].motif_instance_id = "mi1";
        plan.nodes[i].motif_token = motif;
        // Node ids inside a motif take the form instance::member. The members m1 and m2 come back
        // below as the nodes of the exposed ports.
        plan.nodes[i].node_id = "mi1::" + std::string(i == 0 ? "m1" : "m2");
    }
    // Node 0 has just been renamed, and the root id has to follow or it would name a node that is
    // no longer in the plan.
    plan.expanded_root_node_id = plan.nodes[0].node_id;
    auto in = inputs_of(b);
    in.plan = &plan;
    const auto g = topology_graph_of(in);

    // The breadth-first tree from residue 1 takes edges e1 (1-2) and ring (3-1); edge 2 closes.
    ASSERT_EQ(g.cycle_basis.size(), 1u);
    const auto& cycle = g.cycle_basis[0];
    // A cycle is numbered by the edge that closes it, counted from 1: edge index 1 gives cycle.2.
    EXPECT_EQ(cycle.cycle_id, "cycle.2");
    // The walk starts at one end of the closing edge, residue 2, goes up the tree to residue 1 and
    // down to residue 3. The edges follow the same walk, with the closing edge last.
    EXPECT_EQ(cycle.residue_ids, (std::vector<std::uint64_t>{2, 1, 3}));
    EXPECT_EQ(cycle.edge_ids, (std::vector<std::string>{plan.edges[0].edge_id, "ring", plan.edges[1].edge_id}));
    ASSERT_EQ(g.alignment_paths.size(), 1u);
    EXPECT_EQ(g.alignment_paths[0].kind.text(), "longest_residue_path");
    // In a ring of three, any two residues are directly joined, so even the longest path holds two
    // residues.
    EXPECT_EQ(g.alignment_paths[0].residue_ids, (std::vector<std::uint64_t>{3, 2}));

    ASSERT_EQ(g.motif_instances.size(), 1u);
    // Nodes 0 and 1 of the plan appear as residues 1 and 2.
    EXPECT_EQ(g.motif_instances[0].expanded_resids, (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(g.motif_instances[0].exposed_ports.size(), 2u);
    EXPECT_EQ(g.motif_instances[0].exposed_ports[0].node_id, "mi1::m1");
    ASSERT_EQ(g.port_policies.size(), 2u);
    // A policy is open unless an edge uses its junction on its node or a cap covers it.
    for (const auto& p : g.port_policies) {
        // Residue numbers start at 1 and plan indexes at 0.
        const std::size_t node = p.resid - 1;
        bool bound = false;
        for (const auto& e : plan.edges)
            bound = bound || (e.parent_index == node && e.parent_port == p.junction) ||
                    (e.child_index == node && e.child_port == p.junction);
        // Matches on node and port name together, as the same port name can occur on more than one
        // node.
        const bool open = std::any_of(g.open_ports.begin(), g.open_ports.end(),
                                      [&](const auto& o) { return o.node_id == p.node_id && o.port_name == p.port_name; });
        EXPECT_EQ(open, !bound) << p.port_name;
    }
    const std::string path = (dir / "ring.topology.json").string();
    vorn_topology::write_topology_graph_file(g, path);
    EXPECT_EQ(vorn_topology::read_topology_graph(slurp(path)), g);
}

TEST(RunGraph, TwoResiduesJoinedBothWaysAreOneRing) {
    const auto dir = scratch_dir("ring_of_two");
    const Built b = build_example(dir, "graph");
    c::CompiledBuildPlan plan = b.prepared.plan;
    ASSERT_EQ(plan.edges.size(), 2u);
    // A second edge between residues 1 and 2, the other way round, closes a ring of two.
    auto back = plan.edges[0];
    back.edge_id = "back";
    // Only the ends are swapped; the ports stay as copied. The two edges now join the same pair of
    // residues, so a search has to tell them apart as edges: one that skipped an edge because its
    // residue was already the parent would miss this ring.
    std::swap(back.parent_index, back.child_index);
    plan.edges.push_back(back);
    plan.graph_has_cycle = true;
    auto in = inputs_of(b);
    in.plan = &plan;
    const auto g = topology_graph_of(in);
    ASSERT_EQ(g.cycle_basis.size(), 1u);
    // The added edge is the third in the plan, hence cycle.3. Its parent is now residue 2, so the
    // walk runs from 2 to 1 and takes the first edge before the closing one.
    EXPECT_EQ(g.cycle_basis[0].cycle_id, "cycle.3");
    EXPECT_EQ(g.cycle_basis[0].residue_ids, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(g.cycle_basis[0].edge_ids, (std::vector<std::string>{plan.edges[0].edge_id, "back"}));
}

}  // namespace

}  // namespace run_graph_test
