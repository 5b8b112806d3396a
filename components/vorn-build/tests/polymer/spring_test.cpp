/*
 * Exercises the graph-spring relaxation, first on hand-placed coordinates and then on a chain
 * built from a training PDB. The small cases pair a six-atom PackOutput with a plan of edges
 * between residues, relax the atoms in place and compare both report and coordinates. Residues are
 * expected to move as rigid bodies, so shape is checked by distances inside a residue and
 * junctions by distances between residues. The last test builds a graph, relaxes its output and
 * recomputes the quality report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "vorn_build/polymer/build.hpp"
#include "vorn_build/polymer/relax.hpp"
#include "vorn_build/polymer/spring.hpp"

namespace polymer_spring_test {

namespace {

using namespace vorn_build::polymer;
using vorn_structure::PackOutput;

// Three two-carbon residues: 1 and 2 joined along x, 3 hanging off 2 but folded back onto 1.
PackOutput folded(float fold_y = 1.0f) {
    PackOutput out;
    vorn_structure::AtomRecord carbon;
    carbon.element.push_back('C');
    const auto add = [&](int resid, std::string_view name, float x, float y) {
        out.atoms.push_back(carbon);
        out.atoms.back().resid = resid;
        out.atoms.back().name = std::string(name);
        out.atoms.back().position = {x, y, 0.0f};
    };
    add(1, "C1", 0.0f, 0.0f);
    add(1, "C2", 1.5f, 0.0f);
    add(2, "C1", 3.0f, 0.0f);
    add(2, "C2", 4.5f, 0.0f);
    add(3, "C1", 0.0f, fold_y);
    add(3, "C2", 1.5f, fold_y);
    // Atom indices follow the add calls, two per residue, so {1, 2} and {3, 4} are the junctions.
    // With the default fold_y the second one spans (4.5, 0) to (0, 1), about 4.61 Å, the stretched
    // length that relaxation has to close.
    out.bonds = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
    return out;
}

GraphSpringPlan chain_plan() {
    GraphSpringPlan plan;
    for (std::size_t i = 0; i < 2; ++i) {
        GraphEdgeSpec e;
        e.parent = i;
        e.child = i + 1;
        // The atoms are named C2 and C1 without spaces, so the junction distances checked below
        // are reached only if attach names are compared with their padding trimmed.
        e.parent_attach_atom = " C2";
        e.child_attach_atom = "C1 ";
        plan.edges.push_back(e);
    }
    return plan;
}

float dist(const PackOutput& o, std::size_t a, std::size_t b) {
    const auto& p = o.atoms[a].position;
    const auto& q = o.atoms[b].position;
    return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

TEST(GraphSpring, PushesFoldedResidueAwayAndKeepsResiduesRigid) {
    auto out = folded();
    const auto r = relax_graph_springs(out, chain_plan(), {}, std::nullopt, 1.5f);
    EXPECT_EQ(r.steps_requested, 64u);
    EXPECT_GT(r.steps_executed, 0u);
    EXPECT_GT(r.initial_overlap_pairs, 0u);
    EXPECT_LT(r.final_max_clash, r.initial_max_clash);
    EXPECT_GT(r.rms_displacement, 0.0f);
    // Rigid residues: intra-residue distances unchanged.
    EXPECT_NEAR(dist(out, 0, 1), 1.5f, 1e-4f);
    EXPECT_NEAR(dist(out, 4, 5), 1.5f, 1e-4f);
    // The junctions end at their targets: 1.5 and min(max(4.61, 0.9), 1.5) = 1.5.
    EXPECT_NEAR(dist(out, 1, 2), 1.5f, 2e-3f);
    EXPECT_NEAR(dist(out, 3, 4), 1.5f, 2e-3f);
}

TEST(GraphSpring, ZeroStepsAndCleanStructures) {
    auto out = folded();
    const auto start = out;
    // The braces give mode, steps, step scale and clash scale. Zero steps must still yield a
    // filled report, with equal overlap counts before and after.
    auto r = relax_graph_springs(out, chain_plan(), {"graph_spring", 0, std::nullopt, std::nullopt}, std::nullopt, 1.5f);
    EXPECT_EQ(r.steps_executed, 0u);
    EXPECT_EQ(r.final_overlap_pairs, r.initial_overlap_pairs);
    EXPECT_EQ(out, start);

    // Nothing clashes: one iteration even with 64 steps. (Across a junction the 1-3 pairs count
    // in the stopping test, so the residues sit apart here.)
    auto clean = folded(40.0f);
    for (std::size_t i = 2; i < 4; ++i) clean.atoms[i].position[0] += 20.0f;
    clean.bonds = {{0, 1}, {2, 3}, {4, 5}};
    r = relax_graph_springs(clean, GraphSpringPlan{}, {}, std::nullopt, 1.5f);
    EXPECT_EQ(r.steps_executed, 1u);
    EXPECT_EQ(r.final_overlap_pairs, 0u);
}

TEST(GraphSpring, EdgeRestorationKeepsTheRootInPlace) {
    auto out = folded();
    std::vector<std::vector<std::size_t>> residues = {{0, 1}, {2, 3}, {4, 5}};
    // The spring joins residues 0 and 1 through atoms 1 and 2 with a target of 1.0 Å. They start
    // 1.5 Å apart, so 0.5 Å must go. With residue 0 as root, residue 1 takes it all as one body:
    // 3.0 becomes 2.5 and 4.5 becomes 4.0.
    const std::vector<GraphEdgeSpring> springs = {{0, 1, 1, 2, 1.0f}};
    restore_graph_edge_targets(out.atoms, residues, springs, 0, 1);
    EXPECT_EQ(out.atoms[1].position[0], 1.5f);
    EXPECT_NEAR(out.atoms[2].position[0], 2.5f, 1e-6f);
    EXPECT_NEAR(out.atoms[3].position[0], 4.0f, 1e-6f);
    // Neither end the root: both move half way.
    out = folded();
    // Root 2 is not on this spring, so the 0.5 Å is shared: atom 1 goes from 1.5 to 1.75 and atom
    // 2 from 3.0 to 2.75.
    restore_graph_edge_targets(out.atoms, residues, springs, 2, 1);
    EXPECT_NEAR(out.atoms[1].position[0], 1.75f, 1e-6f);
    EXPECT_NEAR(out.atoms[2].position[0], 2.75f, 1e-6f);
}

TEST(GraphSpring, FollowUpSettings) {
    // The follow-up keeps its settings within bounds: 500 steps come out as 128, 0 as 24, and the
    // default 64 passes through. A step scale of 0.05 is raised to 0.2, a missing one becomes
    // 0.25, and a missing clash scale becomes 0.9.
    auto f = graph_spring_followup_spec({"graph_spring", 500, 0.05f, std::nullopt});
    EXPECT_EQ(f.mode, "targeted_steric");
    EXPECT_EQ(f.steps, 128u);
    EXPECT_EQ(f.step_scale, 0.2f);
    EXPECT_EQ(f.clash_scale, 0.9f);
    f = graph_spring_followup_spec({"graph_spring", 0, std::nullopt, 0.8f});
    EXPECT_EQ(f.steps, 24u);
    EXPECT_EQ(f.step_scale, 0.25f);
    EXPECT_EQ(f.clash_scale, 0.8f);
    EXPECT_EQ(graph_spring_followup_spec({}).steps, 64u);
}

}  // namespace

namespace {

// A random-walk polyethylene from the RDKit trimer, through the graph springs and the targeted
// steric relaxation: residues stay rigid and the severe clashes are gone.
TEST(GraphSpring, RelaxesARandomWalkChain) {
    namespace fs = std::filesystem;
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    const auto pdb = fs::path(root ? root : ".") / "components/vorn-build/tests/data/polyethylene_trimer.pdb";
    const auto dir = fs::temp_directory_path() / "vorn_build_chain_spring";
    std::vector<GraphNodeSpec> nodes;
    GraphSpringPlan plan;
    for (std::size_t i = 0; i < 30; ++i) {
        const std::string name = i == 0 ? "HEA" : (i + 1 == 30 ? "TAI" : "REP");
        nodes.push_back({"t", name, name});
        if (i + 1 < 30) {
            GraphEdgeSpec e;
            e.edge_id = "e" + std::to_string(i);
            e.parent_attach_atom = "C2";
            e.child_attach_atom = "C1";
            e.torsion_mode = "trans";
            e.parent = i;
            e.child = i + 1;
            plan.edges.push_back(e);
        }
    }
    auto art = build_polymer_graph(pdb.string(), 3, nodes, plan.edges, 0, "random_walk", "training", 4, false,
                                   (dir / "walk.pdb").string());
    const auto report = relax_built_output(art.output, plan, {"graph_spring", 64, 0.25f, 0.9f}, std::nullopt,
                                           art.centroid_step);
    EXPECT_EQ(report.mode, "graph_spring");
    EXPECT_LE(report.final_overlap_pairs, report.initial_overlap_pairs);
    // relax_built_output is handed art.output and not the whole artifact, so the quality figures
    // are worked out afresh from the moved coordinates; those made at build time describe the
    // chain before relaxation.
    const auto qc = recompute_build_qc_report(art.output, art.qc_context);
    EXPECT_EQ(qc.severe_nonbonded_clash_count, 0u);
    EXPECT_TRUE(qc.severe_bond_violations.empty());
    ASSERT_TRUE(qc.min_nonbonded_distance_angstrom);
    EXPECT_GT(*qc.min_nonbonded_distance_angstrom, 1.2f);
}

}  // namespace

}  // namespace polymer_spring_test
