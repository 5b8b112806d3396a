#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "quor_core/text_scan.hpp"
#include "quor_test_support.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_build/polymer/param_source.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/dispatch.hpp"

#include "../scratch_files.hpp"

namespace polymer_build_test {

namespace {

namespace fs = std::filesystem;
using namespace vorn_build::polymer;
using vorn_pack::PackError;

fs::path data_file(std::string_view name) {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    return fs::path(root ? root : ".") / "components/vorn-build/tests/data" / name;
}

fs::path scratch_dir(std::string_view name) { return fresh_scratch_dir("vorn_build_chain_", name); }

struct Graph {
    std::vector<GraphNodeSpec> nodes;
    std::vector<GraphEdgeSpec> edges;
};

// HEA - REP x (units - 2) - TAI, joined tail carbon C2 to head carbon C1.
Graph linear(std::size_t units, std::string torsion = "trans") {
    Graph g;
    for (std::size_t i = 0; i < units; ++i) {
        const std::string name = i == 0 ? "HEA" : (i + 1 == units ? "TAI" : "REP");
        g.nodes.push_back({"t" + std::to_string(i), name, name});
    }
    for (std::size_t i = 0; i + 1 < units; ++i) {
        GraphEdgeSpec e;
        e.edge_id = "e" + std::to_string(i);
        e.parent_attach_atom = "C2";
        e.child_attach_atom = " C1 ";
        e.torsion_mode = torsion;
        e.parent = i;
        e.child = i + 1;
        g.edges.push_back(e);
    }
    return g;
}

std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const PackError& e) {
        return e.what();
    }
    return {};
}

float dist(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

std::vector<ResidueTemplate> training_of(const fs::path& pdb) {
    return group_residues(vorn_structure::read_molecule(pdb, std::nullopt, false, false, std::nullopt));
}

TEST(ChainBuild, ExtendedPolyethyleneKeepsTemplateGeometry) {
    const auto dir = scratch_dir("pe_extended");
    const auto g = linear(10);
    const auto pdb = data_file("polyethylene_trimer.pdb");
    const auto out_path = (dir / "out" / "poly.pdb").string();
    const auto art = build_polymer_graph(pdb.string(), 3, g.nodes, g.edges, 0, "extended", "training", 7, true, out_path);

    EXPECT_EQ(art.staged_structure_path, dir / "out" / "poly_built_solute.pdb");
    EXPECT_TRUE(fs::exists(art.staged_structure_path));
    EXPECT_EQ(art.output.atoms.size(), 7u + 8u * 6u + 7u);
    EXPECT_FALSE(art.solver_report);
    EXPECT_EQ(art.qc_context.bonds.size(), 9u);
    EXPECT_EQ(art.qc_context.inter_residue_bond_count, 9u);
    EXPECT_TRUE(art.qc_context.terminal_connectivity_consistent);
    EXPECT_TRUE(art.qc_report.severe_bond_violations.empty());
    EXPECT_EQ(art.qc_report.severe_nonbonded_clash_count, 0u);
    EXPECT_EQ(art.residue_templates[4], "REP");
    EXPECT_GE(art.centroid_step, 1.5f);

    // Every junction at its ideal length; atoms labelled by node.
    for (const auto& b : art.qc_context.bonds) {
        EXPECT_NEAR(dist(art.output.atoms[b.parent_atom_index].position, art.output.atoms[b.child_atom_index].position),
                    b.expected_distance_angstrom, 1e-3f);
        EXPECT_EQ(b.child_resid, b.parent_resid + 1);
    }
    for (const auto& a : art.output.atoms) {
        EXPECT_EQ(a.chain, U'A');
        EXPECT_EQ(a.mol_id, 1);
    }
    EXPECT_EQ(art.output.atoms.back().resid, 10);
    EXPECT_EQ(art.output.atoms.back().resname, "TAI");

    // Each residue is a rigid copy of its training residue: same intra-residue bond lengths.
    const auto training = training_of(pdb);
    std::size_t offset = 0;
    for (std::size_t w = 0; w < g.nodes.size(); ++w) {
        const ResidueTemplate& t = w == 0 ? training[0] : (w + 1 == g.nodes.size() ? training[2] : training[1]);
        for (const auto& [i, j] : t.bonds)
            EXPECT_NEAR(dist(art.output.atoms[offset + i].position, art.output.atoms[offset + j].position),
                        dist(t.atoms[i].position, t.atoms[j].position), 2e-3f);
        offset += t.atoms.size();
    }

    // The staged PDB reads back with the same atoms and bonds.
    const auto back = vorn_structure::read_molecule(art.staged_structure_path, std::nullopt, false, false, std::nullopt);
    ASSERT_EQ(back.atoms.size(), art.output.atoms.size());
    EXPECT_EQ(back.bonds.size(), art.output.bonds.size());
    EXPECT_NEAR(back.atoms[20].position[1], art.output.atoms[20].position[1], 1e-3f);
}

float angle_deg(const std::array<float, 3>& a, const std::array<float, 3>& j, const std::array<float, 3>& b) {
    const std::array<float, 3> u{a[0] - j[0], a[1] - j[1], a[2] - j[2]}, v{b[0] - j[0], b[1] - j[1], b[2] - j[2]};
    const float c = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (std::hypot(u[0], u[1], u[2]) * std::hypot(v[0], v[1], v[2]));
    return std::acos(std::clamp(c, -1.0f, 1.0f)) * 180.0f / std::numbers::pi_v<float>;
}

// Long extended chains: interior residues sit between two neighbours at equal distance, far from
// the origin, where rounding of the centroid differences must not choose their orientation. Every
// junction is laid as in the training structure: the angles on both sides of each joining bond are
// the training trimer's.
TEST(ChainBuild, LongExtendedChainsPassTheQualityCheck) {
    const auto dir = scratch_dir("pe_long");
    const auto pdb = data_file("polyethylene_trimer.pdb").string();
    const auto training = training_of(pdb);
    // REP: C1 C2 H1..H4; the training angles C1-C2-C1' and C2-C1'-C2' across the REP-TAI junction.
    const float at_tail = angle_deg(training[1].atoms[0].position, training[1].atoms[1].position, training[2].atoms[0].position);
    const float at_head = angle_deg(training[1].atoms[1].position, training[2].atoms[0].position, training[2].atoms[1].position);
    for (std::size_t units : {13u, 50u, 100u}) {
        const auto g = linear(units);
        const auto art = build_polymer_graph(pdb, 3, g.nodes, g.edges, 0, "extended", "training", 7, true,
                                             (dir / ("pe" + std::to_string(units) + ".pdb")).string());
        EXPECT_EQ(art.qc_report.severe_nonbonded_clash_count, 0u) << units;
        EXPECT_TRUE(art.qc_report.severe_bond_violations.empty()) << units;
        const std::size_t rep = 6;
        const auto& atoms = art.output.atoms;
        for (std::size_t w = 2; w + 2 < units; ++w) {
            const std::size_t a = 7 + (w - 1) * rep, b = 7 + w * rep;  // C1 of residues w and w + 1
            // Every repeat unit is a rigid copy of the template.
            for (std::size_t i = 1; i < rep; ++i)
                EXPECT_NEAR(dist(atoms[b + i].position, atoms[b].position), dist(atoms[a + i].position, atoms[a].position), 2e-3f)
                    << units << " residue " << w + 1;
            EXPECT_NEAR(angle_deg(atoms[a].position, atoms[a + 1].position, atoms[b].position), at_tail, 0.5f) << units << " " << w;
            EXPECT_NEAR(angle_deg(atoms[a + 1].position, atoms[b].position, atoms[b + 1].position), at_head, 0.5f) << units << " " << w;
        }
        // Extended: the chain's ends lie far apart.
        EXPECT_GT(dist(atoms.front().position, atoms.back().position), 0.8f * static_cast<float>(units)) << units;
    }
}

TEST(ChainBuild, RandomWalkIsReproducibleFromTheSeed) {
    const auto dir = scratch_dir("pe_walk");
    const auto g = linear(40);
    const auto pdb = data_file("polyethylene_trimer.pdb").string();
    const auto a = build_polymer_graph(pdb, 3, g.nodes, g.edges, 0, "random_walk", "training", 11, false,
                                       (dir / "a.pdb").string());
    const auto b = build_polymer_graph(pdb, 3, g.nodes, g.edges, 0, "random_walk", "training", 11, false,
                                       (dir / "b.pdb").string());
    const auto c = build_polymer_graph(pdb, 3, g.nodes, g.edges, 0, "random_walk", "training", 12, false,
                                       (dir / "c.pdb").string());
    ASSERT_TRUE(a.solver_report);
    EXPECT_EQ(a.solver_report->seed, 11u);
    EXPECT_EQ(a.output, b.output);
    EXPECT_EQ(quor_test::read_bytes(dir / "a_built_solute.pdb"), quor_test::read_bytes(dir / "b_built_solute.pdb"));
    EXPECT_NE(a.output, c.output);
    EXPECT_TRUE(a.qc_report.severe_bond_violations.empty());
    EXPECT_EQ(a.qc_report, recompute_build_qc_report(a.output, a.qc_context));
    // Clashes the solver cannot turn away are left to the clean-up stages.
    EXPECT_LE(a.qc_report.severe_nonbonded_clash_count, 10u) << a.solver_report->termination_reason;
}

TEST(ChainBuild, TacticityGivesThePolystyreneCentresTheirSenses) {
    const auto dir = scratch_dir("ps");
    const auto g = linear(8);
    const auto pdb = data_file("polystyrene_trimer.pdb").string();
    // The sense of every backbone centre (REP's C2) on the built coordinates, in chain order.
    const auto senses = [&](std::string_view tacticity, std::uint64_t seed) {
        const auto art = build_polymer_graph(pdb, 3, g.nodes, g.edges, 0, "extended", tacticity, seed, false,
                                             (dir / "ps.pdb").string());
        std::vector<int> out;
        for (const StereoCentre& c : art.stereo_centres) {
            if (art.output.atoms[c.centre].resname != "REP") continue;
            EXPECT_EQ(stereo_sense(art.output, c), c.sense);
            out.push_back(stereo_sense(art.output, c));
        }
        EXPECT_EQ(out.size(), 6u);
        return out;
    };
    const auto iso = senses("isotactic", 1);
    for (std::size_t i = 1; i < iso.size(); ++i) EXPECT_EQ(iso[i], iso[0]);
    const auto syn = senses("syndiotactic", 1);
    for (std::size_t i = 1; i < syn.size(); ++i) EXPECT_EQ(syn[i], -syn[i - 1]);
    EXPECT_EQ(senses("atactic", 5), senses("atactic", 5));
    EXPECT_NE(senses("atactic", 5), senses("atactic", 7));
}

TEST(ChainBuild, TacticityPhases) {
    auto rng = quor_core::ChaChaRng::seed_from_u64(1 ^ kDriverSeedConstant);
    EXPECT_EQ(tacticity_phase("syndiotactic", 0, rng), 0.0f);
    EXPECT_EQ(tacticity_phase("syndiotactic", 1, rng), std::numbers::pi_v<float>);
    EXPECT_EQ(tacticity_phase("isotactic", 1, rng), 0.0f);
    auto fresh = quor_core::ChaChaRng::seed_from_u64(1 ^ kDriverSeedConstant);
    EXPECT_EQ(rng.next_u32(), fresh.next_u32());  // no draw so far
    const float p = tacticity_phase("atactic", 0, rng);
    EXPECT_GE(p, 0.0f);
    EXPECT_LT(p, 2 * std::numbers::pi_v<float>);
    EXPECT_EQ(message_of([&] { tacticity_phase("Atactic", 0, rng); }),
              "invalid config: unsupported polymer tacticity mode 'Atactic'");
}

TEST(ChainBuild, Failures) {
    const auto dir = scratch_dir("fail");
    const auto pdb = data_file("polyethylene_trimer.pdb").string();
    const auto out = (dir / "x.pdb").string();
    auto g = linear(4);
    const auto build = [&](std::string src, std::uint64_t nmer, const Graph& graph, std::string mode,
                           std::string tacticity = "training") {
        return message_of([&] {
            build_polymer_graph(src, nmer, graph.nodes, graph.edges, 0, mode, tacticity, 1, true, out);
        });
    };
    EXPECT_EQ(build(pdb, 2, g, "extended"), "invalid config: polymer param_source.nmer must be >= 3");
    EXPECT_EQ(build(pdb, 3, Graph{}, "extended"), "invalid config: polymer graph must contain at least one residue");
    EXPECT_EQ(build(pdb, 3, g, "aligned"), "invalid config: unsupported polymer conformation mode 'aligned'");
    EXPECT_EQ(build(pdb, 5, g, "extended"), "invalid config: training structure has 3 residues but param_source.nmer=5");
    EXPECT_EQ(build(pdb, 3, g, "extended", "inherit"), "invalid config: unsupported polymer tacticity mode 'inherit'");
    EXPECT_EQ(build((dir / "none.pdb").string(), 3, g, "extended"),
              "invalid config: polymer param artifact does not exist: " + (dir / "none.pdb").string());
    auto leaving = g;
    leaving.edges[1].parent_leaving_atoms = {"C2"};
    EXPECT_EQ(build(pdb, 3, leaving, "extended"), "invalid config: parent attach atom 'C2' was removed from template 'REP'");
    leaving = g;
    leaving.edges[2].child_leaving_atoms = {" C1"};
    EXPECT_EQ(build(pdb, 3, leaving, "extended"), "invalid config: child attach atom ' C1 ' was removed from template 'TAI'");
    EXPECT_FALSE(fs::exists(dir / "x_built_solute.pdb"));
}

TEST(ChainBuild, SingleNodeAndUnknownTemplate) {
    const auto dir = scratch_dir("single");
    const std::vector<GraphNodeSpec> nodes = {{"X", "XYZ", "XYZ"}};
    const auto art = build_polymer_graph(data_file("polyethylene_trimer.pdb").string(), 3, nodes, {}, 0, "random_walk",
                                         "training", 3, true, (dir / "one.pdb").string());
    EXPECT_EQ(art.output.atoms.size(), 6u);  // the middle training residue
    EXPECT_EQ(art.output.atoms[0].resname, "XYZ");
    EXPECT_TRUE(art.qc_context.terminal_connectivity_consistent);
    EXPECT_EQ(art.qc_context.inter_residue_bond_count, 0u);
    ASSERT_TRUE(art.solver_report);
    EXPECT_EQ(art.solver_report->termination_reason, "qc_already_passed");
    EXPECT_EQ(art.output.bonds.size(), 5u);
}

TEST(ChainBuild, Helpers) {
    EXPECT_EQ(stage_polymer_output_path("out/chain.pdb"), fs::path("out/chain_built_solute.pdb"));
    EXPECT_EQ(stage_polymer_output_path("chain.pdb"), fs::path("chain_built_solute.pdb"));

    ResidueTemplate t;
    EXPECT_EQ(template_collision_radius(t), 0.65f);
    vorn_structure::AtomRecord c, h;
    c.name = "C1";
    c.element = "C";
    c.position = {1, 0, 0};
    h.name = "H1";
    h.element = "H";
    h.position = {-9, 0, 0};
    t.atoms = {c, h};
    t.centroid = {0, 0, 0};
    EXPECT_EQ(template_collision_radius(t), 1.0f);  // hydrogens do not count
    t.atoms[0].position = {20, 0, 0};
    EXPECT_EQ(template_collision_radius(t), 4.0f);

    // Head only: from the head atom to the centroid; neither: the fallback, normalised.
    t.atoms[0].position = {0, 2, 0};
    EXPECT_EQ(graph_template_axis(t, {"C1"}, {}, {1, 0, 0}), (Vec3{0, -1, 0}));
    const Vec3 both = graph_template_axis(t, {"C1"}, {"H1"}, {1, 0, 0});
    EXPECT_NEAR(both[0], -9 / std::hypot(9.0f, 2.0f), 1e-6f);
    EXPECT_NEAR(both[1], -2 / std::hypot(9.0f, 2.0f), 1e-6f);
    EXPECT_EQ(graph_template_axis(t, {}, {}, {0, 0, 3}), (Vec3{0, 0, 1}));
    EXPECT_EQ(graph_template_axis(t, {"nope"}, {}, {0, 0, 0}), (Vec3{1, 0, 0}));
}

TEST(ParamSource, Resolution) {
    const auto dir = scratch_dir("param");
    const auto touch = [](const fs::path& p, std::string text = "") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    touch(dir / "OLIGO.PDB");
    EXPECT_EQ(resolve_polymer_param_source((dir / "OLIGO.PDB").string()), dir / "OLIGO.PDB");
    touch(dir / "params" / "b.Json", R"({"version":"vorn-pack.polymer-param.v1","training_structure":"train.pdb","topology_ref":null})");
    EXPECT_EQ(resolve_polymer_param_source((dir / "params" / "b.Json").string()), dir / "params" / "train.pdb");
    touch(dir / "abs.json", R"(["polymer-param-source.bundle.v1","/data/train.pdb"])");
    EXPECT_EQ(resolve_polymer_param_source((dir / "abs.json").string()), fs::path("/data/train.pdb"));

    const std::string ext = "invalid config: polymer param artifact must be a .json bundle or a .pdb/.cif/.mmcif/.pdbx training structure";
    touch(dir / "x.ent");
    touch(dir / "noext");
    EXPECT_EQ(message_of([&] { resolve_polymer_param_source((dir / "x.ent").string()); }), ext);
    EXPECT_EQ(message_of([&] { resolve_polymer_param_source((dir / "noext").string()); }), ext);
    touch(dir / "v.json", R"({"version":"v2","training_structure":"t.pdb"})");
    EXPECT_EQ(message_of([&] { resolve_polymer_param_source((dir / "v.json").string()); }),
              "invalid config: unsupported polymer param bundle version 'v2'");
    touch(dir / "bad.json", R"({"version":"vorn-pack.polymer-param.v1","training_structure":"t.pdb","topology_ref":3})");
    EXPECT_EQ(message_of([&] { resolve_polymer_param_source((dir / "bad.json").string()); }).rfind("parse error: ", 0), 0u);

    // Directory candidates in their fixed order; the first existing one decides.
    touch(dir / "d" / "source.pdb");
    touch(dir / "d" / "polymer_param.json", R"({"version":"polymer-param-source.bundle.v1","training_structure":"t.pdb"})");
    EXPECT_EQ(resolve_polymer_param_source((dir / "d").string()), dir / "d" / "t.pdb");
    touch(dir / "e" / "training_oligomer.pdb");
    touch(dir / "e" / "polymer_source.json", R"({"version":"nope","training_structure":"t.pdb"})");
    EXPECT_EQ(message_of([&] { resolve_polymer_param_source((dir / "e").string()); }),
              "invalid config: unsupported polymer param bundle version 'nope'");
    fs::create_directories(dir / "empty");
    EXPECT_EQ(message_of([&] { resolve_polymer_param_source((dir / "empty").string()); }),
              "invalid config: could not resolve polymer param artifact from directory '" + (dir / "empty").string() + "'");
    touch(dir / "f" / "source.pdb" / "oligomer.pdb");
    EXPECT_EQ(resolve_polymer_param_source((dir / "f").string()), dir / "f" / "source.pdb" / "oligomer.pdb");
}

TEST(ChainBuild, LongChainsAreWrittenWhereTheColumnsHoldThem) {
    const auto dir = scratch_dir("columns");
    const auto chain = [](float x0, float x1) {
        vorn_structure::PackOutput out;
        for (float x : {x0, x1}) {
            vorn_structure::AtomRecord a;
            a.name = "C1";
            a.element = "C";
            a.resname = "REP";
            a.position = {x, 5.0f, -3.0f};
            out.atoms.push_back(a);
        }
        return out;
    };
    // A chain reaching below -999.999 A is moved along x only, by the least shift, and written as PDB.
    auto moved = chain(-1500.0f, 200.0f);
    EXPECT_EQ(write_polymer_pdb(moved, (dir / "a.pdb").string()), (dir / "a.pdb").string());
    EXPECT_FLOAT_EQ(moved.atoms[0].position[0], -999.0f);
    EXPECT_FLOAT_EQ(moved.atoms[1].position[0], 701.0f);
    EXPECT_FLOAT_EQ(moved.atoms[0].position[1], 5.0f);
    // One that fits keeps its coordinates.
    auto kept = chain(-900.0f, 9000.0f);
    write_polymer_pdb(kept, (dir / "b.pdb").string());
    EXPECT_FLOAT_EQ(kept.atoms[0].position[0], -900.0f);
    // One longer than the columns is written as mmCIF, and the path written says so.
    auto longer = chain(-6000.0f, 6000.0f);
    EXPECT_EQ(write_polymer_pdb(longer, (dir / "c.pdb").string()), (dir / "c.cif").string());
    EXPECT_TRUE(fs::exists(dir / "c.cif"));
    EXPECT_FALSE(fs::exists(dir / "c.pdb"));
}

}  // namespace

}  // namespace polymer_build_test
