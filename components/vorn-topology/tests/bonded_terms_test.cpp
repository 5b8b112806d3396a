// The atom-level content derived from the bonds of a graph.

#include <gtest/gtest.h>

#include "vorn_topology/bonded_terms.hpp"

namespace bonded_terms_test {

namespace {

using namespace vorn_topology;

// Checks the angles, torsions, exclusions, neighbours, branch points and typing that
// derive_atom_terms fills in from atoms and bonds. graph_of turns (element, resid) pairs into
// atoms numbered from 1 and named A1, A2 and so on, and sets the bonds before deriving, since the
// terms come from them. The tests then compare the derived lists exactly, order included.
TopologyGraph graph_of(std::vector<std::pair<const char*, int>> atoms, std::vector<Bond> bonds) {
    TopologyGraph g;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        Atom a;
        a.index = i + 1;
        a.name = "A";
        a.name += std::to_string(i + 1);
        a.element = atoms[i].first;
        a.resid = atoms[i].second;
        g.atoms.push_back(a);
    }
    g.bonds = std::move(bonds);
    derive_atom_terms(g);
    return g;
}

TEST(BondedTerms, ChainOfFour) {
    const TopologyGraph g = graph_of({{"C", 1}, {"C", 1}, {"C", 1}, {"C", 1}}, {{1, 2}, {2, 3}, {3, 4}});
    EXPECT_EQ(g.angles, (std::vector<Angle>{{1, 2, 3}, {2, 3, 4}}));
    EXPECT_EQ(g.dihedrals, (std::vector<Torsion>{{1, 2, 3, 4}}));
    EXPECT_TRUE(g.impropers.empty());
    // Slot 0 belongs to atom 1. Its list reaches three bonds along the chain, so atom 4 is in it.
    EXPECT_EQ(g.exclusions[0].excluded_atoms, (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(g.atoms[1].neighbors, (std::vector<std::uint64_t>{1, 3}));
}

TEST(BondedTerms, TwoAtomsOneBond) {
    const TopologyGraph g = graph_of({{"O", 1}, {"H", 1}}, {{1, 2}});
    EXPECT_TRUE(g.angles.empty());
    EXPECT_TRUE(g.dihedrals.empty());
    EXPECT_TRUE(g.branch_points.empty());
    ASSERT_EQ(g.exclusions.size(), 2u);
    EXPECT_EQ(g.exclusions[1].excluded_atoms, (std::vector<std::uint64_t>{1}));
}

TEST(BondedTerms, CarbonWithFourNeighboursAndTyping) {
    // The last bond is given as 5 to 1 so that the order of its ends can be followed below.
    const TopologyGraph g = graph_of({{"C", 1}, {"H", 1}, {"cl", 1}, {" Br ", 1}, {"Xx", 2}}, {{1, 2}, {1, 3}, {1, 4}, {5, 1}});
    // Four neighbours taken three at a time give four impropers, each with the centre, atom 1, in
    // second place.
    EXPECT_EQ(g.impropers, (std::vector<Torsion>{{2, 1, 3, 4}, {2, 1, 3, 5}, {2, 1, 4, 5}, {3, 1, 4, 5}}));
    ASSERT_EQ(g.branch_points.size(), 1u);
    EXPECT_EQ(g.branch_points[0].degree, 4u);
    EXPECT_EQ(g.branch_points[0].atom_name, "A1");
    EXPECT_EQ(g.atoms[2].amber_atom_type, "Cl");
    EXPECT_EQ(g.atoms[2].atom_type_index, 17);
    EXPECT_FLOAT_EQ(g.atoms[3].mass, 79.904f);
    EXPECT_FLOAT_EQ(graph_of({{"Si", 1}}, {}).atoms[0].mass, 28.085f);
    EXPECT_FLOAT_EQ(graph_of({{"SE", 1}}, {}).atoms[0].mass, 78.971f);
    // An unknown element falls back to type index 0 and mass 12 but keeps its own text as class.
    EXPECT_EQ(g.atoms[4].atom_type_index, 0);
    EXPECT_EQ(g.atoms[4].mass, 12.0f);
    EXPECT_EQ(g.atoms[4].lj_class, "Xx");
    EXPECT_EQ(g.nonbonded_typing.lj_classes.size(), 5u);
    ASSERT_EQ(g.inter_residue_bonds.size(), 1u);
    // The bond keeps its given direction, atoms 5 and 1 in residues 2 and 1, while the residue
    // pair below is listed as 1, 2.
    EXPECT_EQ(g.inter_residue_bonds[0], (InterResidueBond{5, 1, 2, 1}));
    EXPECT_EQ(g.residue_connections, (std::vector<Pair>{{1, 2}}));
}

TEST(BondedTerms, ElementSymbols) {
    EXPECT_EQ(normalize_element_symbol("CL"), "Cl");
    // Characters that are not letters are dropped before the case is set; with no letter left
    // there is no symbol.
    EXPECT_EQ(normalize_element_symbol(" c1l"), "Cl");
    EXPECT_EQ(normalize_element_symbol("12"), std::nullopt);
}

}  // namespace

}  // namespace bonded_terms_test
