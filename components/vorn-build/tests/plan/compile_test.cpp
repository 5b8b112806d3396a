// Compiling every target mode into its residue graph: node and edge ids, bond orders, caps,
// branch paths and metrics, and the first error of a broken target.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "vorn_build/contract.hpp"
#include "vorn_build/plan.hpp"

namespace plan_compile_test {

namespace {

using nlohmann::json;
namespace c = vorn_build::contract;

json selector(const std::string& atom) { return {{"scope", "unit"}, {"selector", "name " + atom}}; }

// Units: A and B (head, tail), R (head, tail, b), H and T caps with one junction each, X with
// only a "b" junction, S (star core: j1, j2), Y (head selector unusable, tail with an unusable
// leaving selector); motif M (two A members, ports head and tail, default tail cap T).
c::SourceBundle test_bundle() {
    json b = {
        {"schema_version", "polymer-param-source.bundle.v1"},
        {"bundle_id", "test"},
        {"training_context", {{"mode", "oligomer_training"}}},
        {"unit_library",
         {{"A", {{"junctions", {{"head", "jh"}, {"tail", "jt"}}}, {"template_resname", "RPT"}}},
          {"B", {{"junctions", {{"head", "jh"}, {"tail", "jt"}}}, {"template_resname", "RPT"}}},
          {"R", {{"junctions", {{"head", "jh"}, {"tail", "jt"}, {"b", "jb"}}}}},
          {"H", {{"junctions", {{"tail", "jcap"}}}, {"template_resname", "HDA"}}},
          {"T", {{"junctions", {{"head", "jcap"}}}, {"template_resname", "TLA"}}},
          {"X", {{"junctions", {{"b", "jb"}, {"c", "jb"}}}}},
          {"S", {{"junctions", {{"j1", "jt"}, {"j2", "jb"}}}}},
          {"Y", {{"junctions", {{"head", "jy_attach"}, {"tail", "jy_leave"}}}}}}},
        {"motif_library",
         {{"M",
           {{"nodes", json::array({{{"id", "m1"}, {"token", "A"}, {"applied_resname", "ab-c1"}}, {{"id", "m2"}, {"token", "A"}}})},
            {"edges", json::array({{{"from", "m1"}, {"to", "m2"}, {"from_junction", "tail"}, {"to_junction", "head"}, {"bond_order", 3}}})},
            {"exposed_ports",
             {{"head", {{"node_id", "m1"}, {"junction", "head"}}},
              {"tail", {{"node_id", "m2"}, {"junction", "tail"}, {"default_cap", {{"token", "T"}}}}}}}}}}},
        {"junction_library",
         {{"jh", {{"attach_atom", selector("C1")}, {"leaving_atoms", json::array({selector("H1"), selector("H2")})}, {"bond_order", 1}}},
          {"jt", {{"attach_atom", selector("C2")}, {"bond_order", 2}}},
          {"jb", {{"attach_atom", selector("C3")}, {"bond_order", 1}}},
          {"jcap", {{"attach_atom", {{"scope", " unit "}, {"selector", "NAME   C9 "}}}, {"bond_order", 1}}},
          {"jy_attach", {{"attach_atom", {{"scope", "unit"}, {"selector", "index 3"}}}, {"bond_order", 1}}},
          {"jy_leave", {{"attach_atom", selector("C2")}, {"leaving_atoms", json::array({{{"scope", "residue"}, {"selector", "name H"}}})},
                        {"bond_order", 1}}}}},
        {"capabilities", json::object()},
        {"artifacts", {{"source_coordinates", "training.pdb"}}}};
    return c::read_source_bundle(b.dump());
}

c::BuildRequest request_with(const json& target, const json& extra = json::object()) {
    json r = {{"request_id", "r"},
              {"source_ref", {{"bundle_id", "test"}, {"bundle_path", "b.json"}}},
              {"target", target},
              {"realization", {{"conformation_mode", "extended"}}},
              {"artifacts", {{"coordinates", "c.pdb"}, {"build_manifest", "m.json"}, {"charge_manifest", "q.json"}}}};
    r.update(extra);
    return c::read_build_request(r.dump());
}

c::CompiledBuildPlan compiled(const c::BuildRequest& r, std::uint64_t seed = 1) {
    auto out = c::compile_build_plan(r, test_bundle(), seed);
    if (auto* e = std::get_if<c::ErrorDetail>(&out)) {
        ADD_FAILURE() << e->code << " " << e->path.value_or("") << " " << e->message;
        return {};
    }
    EXPECT_TRUE(std::get<0>(out).has_value());
    return std::get<0>(out).value_or(c::CompiledBuildPlan{});
}

c::ErrorDetail error_of(const c::BuildRequest& r) {
    auto out = c::compile_build_plan(r, test_bundle(), 1);
    if (auto* e = std::get_if<c::ErrorDetail>(&out)) return *e;
    ADD_FAILURE() << "compiled";
    return {};
}

std::vector<std::string> node_ids(const c::CompiledBuildPlan& p) {
    std::vector<std::string> out;
    for (const auto& n : p.nodes) out.push_back(n.node_id);
    return out;
}
std::vector<std::string> edge_ids(const c::CompiledBuildPlan& p) {
    std::vector<std::string> out;
    for (const auto& e : p.edges) out.push_back(e.edge_id);
    return out;
}

TEST(PlanCompile, LinearHomopolymerAndTerminusTokens) {
    const auto p = compiled(request_with({{"mode", "linear_homopolymer"}, {"repeat_unit", " A "}, {"n_repeat", 3},
                                          {"termini", {{"head", " Default "}, {"tail", "T"}}}}));
    EXPECT_EQ(node_ids(p), (std::vector<std::string>{"linear.1", "linear.2", "linear.3"}));
    EXPECT_EQ(edge_ids(p), (std::vector<std::string>{"linear.1:tail->linear.2:head#1", "linear.2:tail->linear.3:head#2"}));
    EXPECT_EQ(p.nodes[2].sequence_token, "T");
    EXPECT_EQ(p.nodes[2].template_resname, "TLA");
    EXPECT_EQ(p.root_token, "A");
    EXPECT_EQ(p.arm_count, 1u);
    EXPECT_EQ(p.max_branch_depth, 2u);
    EXPECT_FALSE(p.graph_has_cycle);
    EXPECT_EQ(p.branch_path(2), "linear.1>linear.2>linear.3");
    // Junction atoms, leaving atoms in order, the larger bond order, selectors trimmed.
    const auto& e = p.edges[0];
    EXPECT_EQ(e.parent_junction, "jt");
    EXPECT_EQ(e.child_junction, "jh");
    EXPECT_EQ(e.parent_attach_atom, "C2");
    EXPECT_EQ(e.child_leaving_atoms, (std::vector<std::string>{"H1", "H2"}));
    EXPECT_EQ(e.bond_order, 2);
    EXPECT_EQ(p.edges[1].child_attach_atom, "C9");
    EXPECT_EQ(e.torsion_mode, "trans");
    EXPECT_EQ(e.layout_mode, "auto");
    EXPECT_FALSE(e.ring_mode.has_value());
}

TEST(PlanCompile, RandomCopolymerOrderFollowsTheSeed) {
    const json target = {{"mode", "random_copolymer"}, {"composition", {{"A", 1}, {"B", 1}}}};
    EXPECT_EQ(compiled(request_with(target), 0).nodes[0].sequence_token, "B");  // state 1 -> even -> swap
    auto tokens = [&](std::uint64_t seed) {
        json t = {{"mode", "random_copolymer"}, {"composition", {{"A", 5}, {"B", 5}}}};
        auto out = c::expand_sequence(request_with(t).target, seed);
        return std::get<0>(out);
    };
    EXPECT_EQ(tokens(42), tokens(42));
    EXPECT_NE(tokens(42), tokens(43));
    const auto shuffled = tokens(42);
    EXPECT_EQ(std::count(shuffled.begin(), shuffled.end(), "A"), 5);
}

TEST(PlanCompile, StarArmsAndCaps) {
    const auto p = compiled(request_with({{"mode", "star_polymer"}, {"core_token", "R"}, {"core_junctions", {"b", "tail"}},
                                          {"arm_sequence", {"A", "B"}}, {"arm_repeat_count", 2}}));
    EXPECT_EQ(node_ids(p), (std::vector<std::string>{"root", "arm1.1", "arm1.2", "arm1.3", "arm1.4", "arm2.1", "arm2.2",
                                                     "arm2.3", "arm2.4"}));
    EXPECT_EQ(p.edges[4].edge_id, "root:tail->arm2.1:head#5");
    EXPECT_EQ(p.arm_count, 2u);
    EXPECT_EQ(p.branch_path(8), "root>arm2.1>arm2.2>arm2.3>arm2.4");

    const auto capped = compiled(request_with({{"mode", "star_polymer"}, {"core_token", "R"}, {"core_junctions", {"b"}},
                                               {"arm_sequence", {"A"}}, {"arm_repeat_count", 1},
                                               {"termini", {{"head", "H"}, {"tail", "T"}}}}));
    // R gets a head and a tail cap, the arm only a tail cap; a one-junction cap serves either end.
    EXPECT_EQ(node_ids(capped), (std::vector<std::string>{"root", "arm1.1", "root.head_cap", "root.tail_cap", "arm1.1.tail_cap"}));
    EXPECT_EQ(capped.edges[1].edge_id, "root:head->root.head_cap:tail#2");
    EXPECT_EQ(capped.edges[2].edge_id, "root:tail->root.tail_cap:head#3");
    EXPECT_EQ(capped.branch_path(2), "root>root.head_cap");
}

TEST(PlanCompile, StarWithNamedCoreJunctions) {
    const auto p = compiled(request_with({{"mode", "star_polymer"}, {"core_token", "S"}, {"core_junctions", {"j1", "j2"}},
                                          {"arm_sequence", {"A", "B"}}, {"arm_repeat_count", 2}}));
    EXPECT_EQ(p.nodes.size(), 9u);
    EXPECT_EQ(p.edges[4].edge_id, "root:j2->arm2.1:head#5");
    EXPECT_EQ(p.edges[4].parent_junction, "jb");
    EXPECT_EQ(p.edges[4].bond_order, 1);
    EXPECT_EQ(p.edges[0].bond_order, 2);  // j1 is bound to jt
    // Every arm-2 edge blames the second core junction.
    const auto e = error_of(request_with({{"mode", "star_polymer"}, {"core_token", "S"}, {"core_junctions", {"j1", "j3"}},
                                          {"arm_sequence", {"A"}}, {"arm_repeat_count", 1}}));
    EXPECT_EQ(e.path, "/target/core_junctions/1");
    EXPECT_EQ(e.message, "token 'S' does not expose required port 'j3'");
}

TEST(PlanCompile, BranchTreesDepthFirst) {
    json child = {{"parent_junction", "b"}, {"child_junction", "head"}, {"sequence", {"A", "B"}}, {"repeat_count", 2},
                  {"child", {{"token", "R"}, {"children", json::array({{{"parent_junction", "b"}, {"child_junction", "head"},
                                                                         {"sequence", {"A"}}, {"repeat_count", 1}}})}}}};
    json second = {{"parent_junction", "tail"}, {"child_junction", "head"}, {"sequence", {"M"}}, {"repeat_count", 1}};
    const auto p = compiled(request_with({{"mode", "branched_polymer"}, {"branch_tree", {{"token", "R"}, {"children", {child, second}}}}}));
    const std::string c0 = "target.branch_tree.children[0]";
    EXPECT_EQ(node_ids(p), (std::vector<std::string>{"root", c0 + ".1", c0 + ".2", c0 + ".3", c0 + ".4", c0 + ".branch",
                                                     c0 + ".branch.children[0].1", "target.branch_tree.children[1].1::m1",
                                                     "target.branch_tree.children[1].1::m2", "target.branch_tree.children[1].1::tail::cap"}));
    EXPECT_EQ(p.edges[0].edge_id, "root:b->" + c0 + ".1:head#1");
    EXPECT_EQ(p.edges[4].edge_id, c0 + ".4:tail->" + c0 + ".branch:head#5");
    // The motif's internal edge takes the larger of its own and the junctions' bond orders.
    EXPECT_EQ(p.edges[6].edge_id, "target.branch_tree.children[1].1::m1:tail->target.branch_tree.children[1].1::m2:head#7");
    EXPECT_EQ(p.edges[6].bond_order, 3);
    EXPECT_EQ(p.nodes[7].resname, "ABC");
    EXPECT_EQ(p.nodes[7].motif_instance_id, "motif::target.branch_tree.children[1].1");
    // The open tail port of the motif takes its default cap.
    ASSERT_EQ(p.applied_caps.size(), 1u);
    EXPECT_EQ(p.applied_caps[0].application_source, "bundle_default");
    EXPECT_EQ(p.applied_caps[0].resid, 9u);
    EXPECT_EQ(p.applied_caps[0].cap_resid, 10u);
    EXPECT_EQ(p.edges.back().edge_id,
              "target.branch_tree.children[1].1::m2:tail->target.branch_tree.children[1].1::tail::cap:head#9");
    EXPECT_EQ(p.max_branch_depth, 6u);
}

TEST(PlanCompile, GraphWithACycleOverridesAndPortCaps) {
    json target = {{"mode", "polymer_graph"},
                   {"graph_nodes", json::array({{{"id", "n1"}, {"token", "R"}}, {{"id", "n2"}, {"token", "A"}, {"applied_resname", "--"}},
                                                {{"id", "m"}, {"token", "M"}}})},
                   {"graph_edges", json::array({{{"from", "n1"}, {"to", "n2"}, {"from_junction", "tail"}, {"to_junction", "head"}},
                                                {{"id", "back"}, {"from", "n2"}, {"to", "n1"}, {"from_junction", "tail"},
                                                 {"to_junction", "head"}, {"bond_order", 4}},
                                                {{"from", "n1"}, {"to", "m"}, {"from_junction", "b"}, {"to_junction", "head"}}})}};
    json extra = {{"conformer_policy", {{"default_torsion", "cis"}, {"default_torsion_deg", 120},
                                        {"edge_overrides", json::array({{{"edge_id", "back"}, {"ring_mode", "planar"}}})}}},
                  {"port_cap_overrides", json::array({{{"node_id", "m"}, {"port", "tail"}, {"cap", {{"token", "H"}}}}})}};
    const auto p = compiled(request_with(target, extra));
    // The motif node's internal edge comes first, then the graph edges in order.
    EXPECT_EQ(edge_ids(p), (std::vector<std::string>{"graph.m::m1:tail->graph.m::m2:head#1", "n1:tail->n2:head#1", "back",
                                                     "n1:b->m:head#3", "graph.m::m2:tail->m::tail::cap:tail#5"}));
    EXPECT_EQ(p.nodes[1].resname, "A");
    EXPECT_EQ(p.edges[2].bond_order, 4);
    EXPECT_EQ(p.edges[1].torsion_mode, "cis");
    EXPECT_EQ(p.edges[2].torsion_mode, "trans");  // an override imposes its own default torsion mode
    EXPECT_EQ(p.edges[2].torsion_deg, 120.0f);
    EXPECT_EQ(p.edges[2].ring_mode, "planar");
    EXPECT_EQ(p.edges[1].ring_mode, "auto");
    EXPECT_TRUE(p.graph_has_cycle);
    EXPECT_EQ(p.edges.size() - p.nodes.size() + 1, 1u);
    ASSERT_EQ(p.applied_caps.size(), 1u);
    EXPECT_EQ(p.applied_caps[0].application_source, "request_override");
    EXPECT_EQ(p.applied_caps[0].cap_node_id, "m::tail::cap");
}

TEST(PlanCompile, FirstErrorOfABrokenTarget) {
    struct Case {
        json target;
        json extra;
        std::string code, path, message;
    };
    const json edge_nn = {{"from", "n"}, {"to", "n"}, {"from_junction", "tail"}, {"to_junction", "head"}};
    const json nodes = json::array({{{"id", "n1"}, {"token", "A"}}, {{"id", "n2"}, {"token", "A"}}});
    const Case cases[] = {
        {{{"mode", "star_polymer"}, {"core_token", "R"}, {"core_junctions", {"b", "b"}}}, json::object(), "E_INVALID_TARGET",
         "/target/core_junctions", "duplicate core junction 'b'"},
        {{{"mode", "star_polymer"}, {"core_token", "R"}, {"core_junctions", {"b"}}, {"arm_sequence", {"A"}}}, json::object(),
         "E_INVALID_TARGET", "/target/arm_repeat_count", "arm_repeat_count must be >= 1"},
        {{{"mode", "polymer_graph"}, {"graph_nodes", nodes}, {"graph_edges", {edge_nn}}, {"graph_root", "zz"}}, json::object(),
         "E_INVALID_TARGET", "/target/graph_edges/0", "graph edge may not connect a node to itself"},
        {{{"mode", "polymer_graph"}, {"graph_nodes", nodes}}, json::object(), "E_INVALID_TARGET", "/target/graph_edges",
         "compiled build graph must be connected"},
        {{{"mode", "polymer_graph"}, {"graph_nodes", nodes}, {"graph_root", " n1"},
          {"graph_edges", json::array({{{"from", "n1"}, {"to", "n2"}, {"from_junction", "tail"}, {"to_junction", "head"}}})}},
         json::object(), "E_INVALID_TARGET", "/target/graph_root", "graph_root ' n1' not present in graph_nodes"},
        {{{"mode", "Linear_homopolymer"}}, json::object(), "E_UNSUPPORTED_TARGET", "/target/mode",
         "target mode 'Linear_homopolymer' unsupported; supported: linear_homopolymer, linear_sequence_polymer, block_copolymer, "
         "random_copolymer, star_polymer, branched_polymer, polymer_graph"},
        {{{"mode", "linear_sequence_polymer"}, {"sequence", {"A", "Q"}}}, json::object(), "E_UNKNOWN_TOKEN", "",
         "sequence token 'Q' not present in source token libraries"},
        {{{"mode", "linear_sequence_polymer"}, {"sequence", {"A", "X"}}}, json::object(), "E_SOURCE_SCHEMA", "/target/sequence/1",
         "token 'X' does not expose required port 'head'"},
        // Both junctions of a Y-Y edge hold an unusable selector: the child's attach atom is read
        // before the parent's leaving atoms. A junction met before in good edges changes nothing.
        {{{"mode", "linear_sequence_polymer"}, {"sequence", {"Y", "Y"}}}, json::object(), "E_SOURCE_SCHEMA", "/target/sequence/1",
         "invalid config: unsupported junction selector 'index 3'; only 'name <atom>' is executable"},
        {{{"mode", "linear_sequence_polymer"}, {"sequence", {"A", "A", "Y"}}}, json::object(), "E_SOURCE_SCHEMA", "/target/sequence/2",
         "invalid config: unsupported junction selector 'index 3'; only 'name <atom>' is executable"},
        {{{"mode", "linear_sequence_polymer"}, {"sequence", {"Y", "A"}}}, json::object(), "E_SOURCE_SCHEMA", "/target/sequence/1",
         "invalid config: unsupported junction selector scope 'residue'; only 'unit' is executable"},
        {{{"mode", "linear_sequence_polymer"}, {"sequence", {"A", "A"}}, {"termini", {{"tail", "M2"}}}}, json::object(),
         "E_UNSUPPORTED_TERMINI", "/target/termini/tail",
         "unsupported termini policy 'M2' ; expected default/source_default or a token from unit_library/motif_library"},
        {{{"mode", "branched_polymer"}, {"branch_tree", {{"token", "R"}, {"children", json::array({{{"parent_junction", "b"}, {"child_junction", "head"}, {"repeat_count", 0}}})}}}},
         json::object(), "E_INVALID_TARGET", "/target/branch_tree/children/0/sequence", "branch child sequence must be non-empty"},
        {{{"mode", "branched_polymer"}, {"branch_tree", {{"token", "R"}}}, {"termini", {{"head", "M"}}}}, json::object(),
         "E_UNSUPPORTED_TERMINI", "/target/termini/head",
         "unsupported termini policy 'M' ; expected default/source_default or a token from unit_library"},
        {{{"mode", "linear_homopolymer"}, {"repeat_unit", "M"}, {"n_repeat", 1}}, {{"port_cap_overrides", json::array({{{"node_id", "linear.1"}, {"port", "tail"}, {"cap", {{"token", "B"}}}}, {{"node_id", "linear.1"}, {"port", "tail"}, {"cap", {{"token", "B"}}}}})}},
         "E_INVALID_TARGET", "/port_cap_overrides/1", "duplicate port cap override for node 'linear.1' port 'tail'"},
        {{{"mode", "linear_homopolymer"}, {"repeat_unit", "M"}, {"n_repeat", 1}}, {{"port_cap_overrides", json::array({{{"node_id", "linear.1"}, {"port", "tail"}, {"cap", {{"token", "X"}}}}})}},
         "E_SOURCE_SCHEMA", "/port_cap_overrides/0/cap", "cap token 'X' is ambiguous; provide cap.junction"},
    };
    for (const Case& tc : cases) {
        const c::ErrorDetail e = error_of(request_with(tc.target, tc.extra));
        EXPECT_EQ(e.code, tc.code) << tc.message;
        EXPECT_EQ(e.path.value_or(""), tc.path) << tc.message;
        EXPECT_EQ(e.message, tc.message);
        EXPECT_EQ(e.severity, "error");
    }
    // A linear target that expands to nothing gives no plan and no error.
    auto empty = c::compile_build_plan(request_with({{"mode", "linear_homopolymer"}, {"n_repeat", 0}}), test_bundle(), 1);
    ASSERT_EQ(empty.index(), 0u);
    EXPECT_FALSE(std::get<0>(empty).has_value());
}

}  // namespace

}  // namespace plan_compile_test
