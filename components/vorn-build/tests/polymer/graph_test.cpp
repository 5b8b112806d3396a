#include <gtest/gtest.h>

#include "vorn_build/polymer/graph.hpp"
#include "vorn_pack/error.hpp"

namespace polymer_graph_test {

namespace {

using namespace vorn_build::polymer;

GraphEdgeSpec edge(std::size_t parent, std::size_t child, std::string pa = "C2", std::string ca = "C1",
                   std::uint8_t order = 1) {
    GraphEdgeSpec e;
    e.edge_id = std::to_string(parent);
    e.edge_id.append("_").append(std::to_string(child));
    e.parent = parent;
    e.child = child;
    e.parent_attach_atom = std::move(pa);
    e.child_attach_atom = std::move(ca);
    e.bond_order = order;
    return e;
}

std::string message_of(const auto& call) {
    try {
        call();
    } catch (const vorn_pack::PackError& e) {
        EXPECT_EQ(e.kind(), vorn_pack::PackError::Kind::InvalidConfig);
        return e.message();
    }
    return {};
}

using Opt = std::optional<std::size_t>;

TEST(GraphTree, BreadthFirstWithFirstEdgeWinning) {
    auto t = graph_tree(1, {}, 0);
    EXPECT_EQ(t.order, (std::vector<std::size_t>{0}));
    EXPECT_EQ(t.parent, (std::vector<Opt>{std::nullopt}));

    // Chain listed backwards.
    t = graph_tree(3, {edge(1, 2), edge(0, 1)}, 0);
    EXPECT_EQ(t.order, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(t.parent, (std::vector<Opt>{std::nullopt, 0, 1}));
    EXPECT_EQ(t.parent_edge, (std::vector<Opt>{std::nullopt, 1, 0}));

    // A repeated edge: the first wins. A self-edge is accepted and never used.
    t = graph_tree(2, {edge(1, 1), edge(0, 1), edge(1, 0)}, 0);
    EXPECT_EQ(t.parent_edge, (std::vector<Opt>{std::nullopt, 1}));

    // Ring 0-1-2-0: node 2 is reached from the root through the closing edge.
    t = graph_tree(3, {edge(0, 1), edge(1, 2), edge(2, 0)}, 0);
    EXPECT_EQ(t.parent_edge, (std::vector<Opt>{std::nullopt, 0, 2}));
    EXPECT_EQ(t.order, (std::vector<std::size_t>{0, 1, 2}));

    // Rooted elsewhere, direction comes from the root.
    t = graph_tree(3, {edge(0, 1), edge(1, 2)}, 2);
    EXPECT_EQ(t.order, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(t.parent, (std::vector<Opt>{1, 2, std::nullopt}));
}

TEST(GraphTree, Errors) {
    EXPECT_EQ(message_of([] { graph_tree(3, {edge(0, 1)}, 0); }), "polymer graph must be connected");
    EXPECT_EQ(message_of([] { graph_tree(2, {edge(0, 1), edge(0, 2)}, 0); }),
              "polymer graph edge references invalid node");
    EXPECT_EQ(message_of([] { graph_tree(2, {edge(0, 1)}, 2); }), "polymer graph root references invalid node");
}

TEST(GraphTree, IsDescendant) {
    const auto t = graph_tree(4, {edge(0, 1), edge(1, 2), edge(0, 3)}, 0);
    EXPECT_TRUE(is_descendant(t.parent, 2, 2));
    EXPECT_TRUE(is_descendant(t.parent, 2, 0));
    EXPECT_TRUE(is_descendant(t.parent, 2, 1));
    EXPECT_FALSE(is_descendant(t.parent, 3, 1));
    EXPECT_FALSE(is_descendant(t.parent, 0, 1));
}

ResidueTemplate residue(std::string name, std::vector<std::pair<std::string, std::string>> atoms, float x0) {
    ResidueTemplate t;
    t.name = std::move(name);
    float x = x0;
    for (auto& [n, el] : atoms) {
        vorn_structure::AtomRecord a;
        a.name = n;
        a.element = el;
        a.resname = t.name;
        a.position = {x, 0, 0};
        x += 1.0f;
        t.atoms.push_back(a);
    }
    return t;
}

TEST(TemplateAtomByName, TrimmedExactMatch) {
    const auto t = residue("REP", {{" C1 ", "C"}, {"", "C"}, {"N", "N"}}, 0);
    EXPECT_EQ(&template_atom_by_name(t, "C1"), &t.atoms[0]);
    EXPECT_EQ(&template_atom_by_name(t, "  N"), &t.atoms[2]);
    EXPECT_EQ(message_of([&] { template_atom_by_name(t, "c1 "); }),
              "attach atom 'c1 ' missing from template 'REP' (available atoms: [C1, N])");
}

TEST(IdealDistance, RadiiBondOrderClampAndObserved) {
    struct Case {
        const char* parent_element;
        const char* child_element;
        std::uint8_t order;
        float ideal;
    };
    const Case cases[] = {{"C", "C", 1, 1.52f}, {"C", "C", 0, 1.52f}, {"C", "C", 3, 1.32f}, {"C", "N", 1, 1.47f},
                          {"H", "H", 1, 0.9f},  {"I", "I", 1, 2.2f},  {"Xx", "C", 1, 1.56f}};
    for (const Case& c : cases) {
        // Training residues far apart, so the observed distance is never used.
        const std::vector<ResidueTemplate> training{residue("A", {{"P", c.parent_element}}, 0),
                                                    residue("B", {{"Q", c.child_element}}, 50),
                                                    residue("A", {{"P", c.parent_element}}, 100)};
        const TemplateMap map{{"A", training[2]}, {"B", training[1]}};
        const std::vector<GraphNodeSpec> nodes{{"a", "A", "A"}, {"b", "B", "B"}};
        EXPECT_FLOAT_EQ(graph_edge_ideal_distance(edge(0, 1, "P", "Q", c.order), training, nodes, map, training[1]),
                        c.ideal)
            << c.parent_element << c.child_element << int(c.order);
    }
    // Observed distances inside [0.75 L, 1.25 L] (bounds inclusive) replace L = 1.52.
    for (float observed : {1.54f, 0.75f * 1.52f, 1.25f * 1.52f, 2.0f, 1.1f}) {
        const std::vector<ResidueTemplate> training{residue("A", {{"P", "C"}}, 0),
                                                    residue("B", {{"Q", "C"}}, observed),
                                                    residue("C", {{"R", "C"}}, 40)};
        const TemplateMap map{{"A", training[0]}, {"B", training[1]}};
        const std::vector<GraphNodeSpec> nodes{{"a", "A", "A"}, {"b", "B", "B"}};
        const float d = graph_edge_ideal_distance(edge(0, 1, "P", "Q"), training, nodes, map, training[1]);
        const float measured = training[1].atoms[0].position[0];
        const bool used = measured >= 0.75f * 1.52f && measured <= 1.25f * 1.52f;
        EXPECT_FLOAT_EQ(d, used ? measured : 1.52f) << observed;
    }
}

TEST(IdealDistance, FallbackTemplateAndListErrors) {
    const std::vector<ResidueTemplate> training{residue("HEA", {{"C1", "C"}, {"C2", "C"}}, 0),
                                                residue("REP", {{"C1", "C"}, {"C2", "C"}}, 2.5f),
                                                residue("TAI", {{"C1", "C"}, {"C2", "C"}}, 5.0f)};
    // Empty map: every node uses the fallback (the middle residue); REP-REP is never observed.
    const std::vector<GraphNodeSpec> nodes{{"x", "NOPE", "X"}, {"y", "NOPE", "Y"}, {"z", "NOPE", "Z"}};
    const auto d = graph_edge_ideal_distances({edge(0, 1), edge(1, 2)}, training, nodes, {}, training[1]);
    EXPECT_EQ(d, (std::vector<float>{1.52f, 1.52f}));
    EXPECT_TRUE(graph_edge_ideal_distances({}, training, nodes, {}, training[1]).empty());
    // The parent side is tested first, and the first failing edge ends the list.
    EXPECT_EQ(message_of([&] {
                  graph_edge_ideal_distances({edge(0, 1), edge(1, 2, "X1", "X2")}, training, nodes, {}, training[1]);
              }),
              "attach atom 'X1' missing from template 'REP' (available atoms: [C1, C2])");
}

}  // namespace

}  // namespace polymer_graph_test
