/*
 * Builds small molecules from SMILES, element lists or generated coordinates and checks their
 * atoms, bonds, rings and aromaticity, then checks how map_molecule_with_options divides the heavy
 * atoms into beads with types, features, charges and connections. Atom numbers in the tables
 * follow the written order of the SMILES, with added hydrogens numbered after the written atoms.
 * Most mapping expectations compare whole vectors, so the order of beads and of atoms within a
 * bead is part of the result. A change to seeding, neighbour order or ring walking will therefore
 * show up here even if the grouping is otherwise equivalent.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <cmath>
#include <string>
#include <vector>

#include "vorn_cg/error.hpp"
#include "vorn_cg/model/mapping.hpp"
#include "vorn_cg/model/molecule.hpp"

namespace model_molecule_mapping_test {

namespace {

using namespace vorn_cg;
using Pos = std::array<float, 3>;

// Corners of a regular hexagon, whose side equals its radius, so neighbours lie bond apart when
// z_wobble is 0. The wobble moves alternate corners down and up: with 1.53 and 0.25, neighbours
// differ by 0.5 in z and are about 1.61 apart.
std::vector<Pos> hexagon(float bond, float z_wobble = 0.0f) {
    std::vector<Pos> p;
    for (int i = 0; i < 6; ++i) {
        const float t = static_cast<float>(i) * 3.14159265f / 3.0f;
        p.push_back({bond * std::cos(t), bond * std::sin(t), (i % 2 ? z_wobble : -z_wobble)});
    }
    return p;
}

// Closes the six-ring in index order; the last pair is written high to low, which the element-list
// constructor has to accept.
const std::vector<std::pair<std::size_t, std::size_t>> kRingBonds = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}};

std::size_t aromatic_bonds(const Molecule& m) {
    std::size_t n = 0;
    for (const Bond& b : m.bonds()) n += b.type == BondType::Aromatic;
    return n;
}

TEST(CgMolecule, SmilesAtomsOutsideTheTableAndCharges) {
    // A SMILES atom the symbol table does not know gets the symbol "X" but keeps its real atomic
    // number. Element lists behave the other way round: they keep the text "Si" and report number
    // 0.
    const Molecule si = Molecule::from_smiles("[Si]");
    ASSERT_EQ(si.atom_count(), 1u);
    EXPECT_EQ(si.atom(0).symbol, "X");
    EXPECT_EQ(si.atom(0).atomic_number, 14);
    const Molecule na = Molecule::from_smiles("[Na+]");
    EXPECT_EQ(na.atom(0).symbol, "X");
    EXPECT_EQ(na.atom(0).atomic_number, 11);
    EXPECT_EQ(na.atom(0).formal_charge, 1);

    const Molecule amm = Molecule::from_smiles("C[NH3+]");
    // Two written atoms plus six hydrogens, three on the carbon and three on the nitrogen.
    ASSERT_EQ(amm.atom_count(), 2u + 6u);
    // explicit_hydrogens counts what the bracket states, so it is 3 for the nitrogen and 0 for the
    // carbon, although the carbon's three implied hydrogens are added as atoms too.
    EXPECT_EQ(amm.atom(1).explicit_hydrogens, 3u);
    EXPECT_EQ(amm.atom(1).formal_charge, 1);
    EXPECT_EQ(amm.atom(0).explicit_hydrogens, 0u);
    // Written atoms first, then the added hydrogens, each bonded to its heavy atom.
    for (std::size_t i = 2; i < amm.atom_count(); ++i) EXPECT_EQ(amm.atom(i).symbol, "H");
    // Bond 1 joins the carbon to atom 2, the first added hydrogen, so the hydrogens of atom 0 come
    // before those of atom 1.
    EXPECT_EQ(amm.bonds()[1].first, 0u);
    EXPECT_EQ(amm.bonds()[1].second, 2u);

    // Only the largest dot-separated part is kept.
    const Molecule salt = Molecule::from_smiles("[Na+].CC(=O)[O-]");
    // The sodium is written first but dropped, and numbering starts at the kept part: four heavy
    // atoms of acetate and the three hydrogens of its methyl.
    EXPECT_EQ(salt.atom(0).symbol, "C");
    EXPECT_EQ(salt.atom_count(), 4u + 3u);
}

TEST(CgMolecule, SmilesParseErrorsCarryTheParserMessage) {
    // In order: a ring that is not closed, a branch that is not closed, an unknown symbol, and a
    // carbon whose bond orders add up to 7. The last one parses as text, so valence has to be
    // checked as well.
    for (const char* bad : {"C1CC", "C(C", "Q", "C(=O)(=O)(=O)C"}) {
        try {
            Molecule::from_smiles(bad);
            // Reached when no exception was thrown; without it a bad string that is accepted would
            // pass unnoticed.
            ADD_FAILURE() << bad;
        } catch (const CgError& e) {
            const std::string msg = e.what();
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // next check requires some parser text after the prefix.
            EXPECT_EQ(msg.rfind("SMILES parse error: ", 0), 0u) << msg;
            EXPECT_GT(msg.size(), std::string("SMILES parse error: ").size()) << msg;
        }
    }
}

TEST(CgMolecule, SmilesBondsComeAsAStructureFileGivesThem) {
    // Ascending pairs in ascending order, as CONECT records and inferred bonds arrive: the graph of
    // the same atoms built from element lists maps the fused rings onto the same beads.
    for (const char* smiles : {"c1ccc2ccccc2c1", "c1ccc2[nH]ccc2c1", "c1ccc2ncccc2c1"}) {
        const Molecule mol = Molecule::from_smiles(smiles);
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        std::vector<std::string> elements;
        for (const Bond& b : mol.bonds()) pairs.emplace_back(b.first, b.second);
        for (const Atom& a : mol.atoms()) elements.push_back(a.symbol);
        EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end())) << smiles;
        for (const auto& [i, j] : pairs) EXPECT_LT(i, j) << smiles;
        // The pairs carry no bond types and no positions are given, so this graph has no aromatic
        // bonds. For that reason the bead atoms are compared and not the bead types.
        const Molecule structure = Molecule::from_elements_bonds_and_positions(elements, pairs);
        EXPECT_EQ(map_molecule_with_options(mol, {}).bead_atoms, map_molecule_with_options(structure, {}).bead_atoms)
            << smiles;
    }
}

TEST(CgMapping, BeadsDoNotDependOnTheOrderOfTheBonds) {
    // The same atoms and bonds, the bonds listed backwards with each pair turned round: branched
    // chains, seeds, six-rings, a five-ring and fused systems map onto the same beads.
    for (const char* smiles : {"c1ccc2ccccc2c1", "c1ccc2[nH]ccc2c1", "Cn1cnc2n(C)c(=O)n(C)c(=O)c12", "CCCCCCc1ccsc1",
                               "CC(C)OC(=O)Nc1cc(Cl)ccc1", "N[C@@H]([C@@H](C)CC)C(=O)O", "CCN(CC)CC",
                               "CC(C)Cc1ccc(cc1)C(C)C(=O)O", "c1ccc2c(c1)CCCC2"}) {
        const Molecule mol = Molecule::from_smiles(smiles);
        Molecule turned;
        // Atoms are added in the same order, so their indices, and with them the bead lists, stay
        // comparable. They go in before the bonds that refer to them.
        for (const Atom& a : mol.atoms()) turned.add_atom(a);
        for (auto b = mol.bonds().rbegin(); b != mol.bonds().rend(); ++b) turned.add_bond(b->second, b->first, b->type);
        // Ring membership depends on the bonds, so it is worked out after the last one has been
        // added.
        turned.perceive_rings();
        // Runs the default bead size and a target of 2, since smaller beads split the molecule at
        // other places.
        for (const MappingOptions& options : {MappingOptions{}, MappingOptions{2, {}}}) {
            const MappingResult x = map_molecule_with_options(mol, options), y = map_molecule_with_options(turned, options);
            EXPECT_EQ(x.bead_atoms, y.bead_atoms) << smiles;
            EXPECT_EQ(x.connections, y.connections) << smiles;
        }
    }
}

TEST(CgMolecule, SymbolToAtomicNumber) {
    // Surrounding blanks and letter case are ignored, but the rest must match a known symbol
    // completely: " cl " gives 17, "Cl2" gives 0. "Na" gives 0 as well, although a SMILES sodium
    // reports 11.
    const std::vector<std::pair<std::string, int>> cases = {
        {"c", 6}, {" CL", 17}, {"br", 35}, {"Cl2", 0}, {"", 0}, {" cl ", 17}, {"Na", 0}, {"h", 1}, {"I", 53}, {"  ", 0}};
    for (const auto& [text, z] : cases) EXPECT_EQ(symbol_to_atomic_number(text), z) << "'" << text << "'";
}

TEST(CgMolecule, ElementListsKeepTextAndDropBadPairs) {
    // There are five atoms, so {0, 7} points outside the list and is dropped. The self-pair {2, 2}
    // is kept, which leaves two bonds. Symbols are stored as given, blanks included, while the
    // atomic number comes from the trimmed text.
    const Molecule m = Molecule::from_elements_bonds_and_positions({"Si", "C", "C", "O", " cl "}, {{0, 7}, {2, 2}, {1, 3}});
    EXPECT_EQ(m.atom(0).symbol, "Si");
    EXPECT_EQ(m.atom(0).atomic_number, 0);
    EXPECT_EQ(m.atom(4).symbol, " cl ");
    EXPECT_EQ(m.atom(4).atomic_number, 17);
    ASSERT_EQ(m.bonds().size(), 2u);
    EXPECT_EQ(m.bonds()[0], (Bond{2, 2, BondType::Single}));
    // A bond to itself appears once among the neighbours.
    EXPECT_EQ(m.neighbours(2).size(), 1u);
}

TEST(CgMolecule, NeighbourOrderIsMostRecentFirstThenSecondRole) {
    // Atom 0 is the first member of bonds 0 and 2 and the second member of bonds 1 and 3. The
    // first role comes first, newest bond leading, which gives 3, 1; then the second role in the
    // same way gives 4, 2.
    Molecule m = Molecule::from_elements_bonds_and_positions({"C", "C", "C", "C", "C"}, {{0, 1}, {2, 0}, {0, 3}, {4, 0}});
    std::vector<std::size_t> got;
    for (const Neighbour& n : m.neighbours(0)) got.push_back(n.atom);
    EXPECT_EQ(got, (std::vector<std::size_t>{3, 1, 4, 2}));
}

TEST(CgMolecule, RingPerceptionFiveAndSixOnly) {
    struct Case {
        const char* smiles;
        std::size_t ring_atoms;
    };
    // Rings of three, four and seven atoms leave in_ring unset. In the last molecule the
    // three-ring is ignored and the six-ring beside it is counted. Naphthalene shares two atoms
    // between its rings, so it has 10 ring atoms and not 12.
    for (const Case& c : {Case{"C1CC1", 0}, Case{"C1CCC1", 0}, Case{"C1CCCC1", 5}, Case{"C1CCCCC1", 6},
                          Case{"C1CCCCCC1", 0}, Case{"c1ccc2ccccc2c1", 10}, Case{"C1CC1CC2CCCCC2", 6}}) {
        const Molecule m = Molecule::from_smiles(c.smiles);
        std::size_t n = 0;
        for (const Atom& a : m.atoms()) n += a.in_ring;
        EXPECT_EQ(n, c.ring_atoms) << c.smiles;
    }
}

TEST(CgMolecule, SimpleCyclesStartAtLowestAtomOnce) {
    const Molecule m = Molecule::from_smiles("c1ccc2ccccc2c1");
    const auto cycles = m.simple_cycles_with_size(6);
    // Without a fixed start and a single direction each six-ring could be found 12 times, from six
    // starts in two directions. Here the rings are atoms 0, 1, 2, 3, 8, 9 and atoms 3 to 8.
    ASSERT_EQ(cycles.size(), 2u);  // the ten-ring is above the six-atom limit
    for (const auto& c : cycles) {
        EXPECT_EQ(c.size(), 6u);
        EXPECT_EQ(c.front(), *std::min_element(c.begin(), c.end()));
    }
    EXPECT_EQ(cycles[0].front(), 0u);
}

TEST(CgMolecule, AromaticityFromGeometry) {
    const std::vector<std::string> carbons(6, "C");
    struct Case {
        const char* name;
        std::vector<std::string> elements;
        std::optional<std::vector<Pos>> positions;
        std::size_t aromatic;
    };
    // Puckered as in cyclohexane, so the ring fails as not flat and its bonds, about 1.61 long,
    // exceed aromatic lengths too.
    std::vector<Pos> chair = hexagon(1.53f, 0.25f);
    // One position short of the six atoms; such a list must give the same result as no positions
    // and must not be read past its end.
    std::vector<Pos> five = hexagon(1.39f);
    five.pop_back();
    // First three positions collinear: the plane comes from a later triple.
    std::vector<Pos> collinear = hexagon(1.39f);
    collinear[2] = {collinear[0][0] + 2.0f * (collinear[1][0] - collinear[0][0]),
                    collinear[0][1] + 2.0f * (collinear[1][1] - collinear[0][1]), 0.0f};
    std::vector<std::string> with_oxygen = carbons;
    with_oxygen[3] = "O";
    // The same flat ring passes in either length unit, 1.39 or 0.139. An oxygen in the six-ring
    // rules it out even though the geometry is unchanged.
    const std::vector<Case> cases = {
        {"flat hexagon in angstrom", carbons, hexagon(1.39f), 6},
        {"flat hexagon in nanometre", carbons, hexagon(0.139f), 6},
        {"chair cyclohexane", carbons, chair, 0},
        {"oxygen in the ring", with_oxygen, hexagon(1.39f), 0},
        {"five positions for six atoms", carbons, five, 0},
        {"no positions", carbons, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const Molecule m = Molecule::from_elements_bonds_and_positions(c.elements, kRingBonds, c.positions);
        EXPECT_EQ(aromatic_bonds(m), c.aromatic) << c.name;
    }
    // Collinear first triple: bonds are no longer 1.39 everywhere, so only check that the later
    // triple is used by building a flat ring whose first three points lie on one line.
    std::vector<Pos> flat_line = {{0, 0, 0}, {1.4f, 0, 0}, {2.8f, 0, 0}, {2.8f, 1.4f, 0}, {1.4f, 1.4f, 0}, {0, 1.4f, 0}};
    const Molecule line = Molecule::from_elements_bonds_and_positions(carbons, kRingBonds, flat_line);
    EXPECT_EQ(aromatic_bonds(line), 6u);
    EXPECT_EQ(line.aromatic_ring_count(), 1u);
}

TEST(CgMolecule, AromaticRingCounts) {
    // Counted from SMILES without coordinates. Furan gives 0 although it is written in aromatic
    // letters, since a five-ring does not count; biphenyl gives 2, one for each of its joined
    // rings.
    const std::vector<std::pair<const char*, std::size_t>> cases = {
        {"Cc1ccccc1", 1}, {"c1ccncc1", 1}, {"c1ccc(cc1)-c1ccccc1", 2}, {"c1ccoc1", 0},
        {"C1CCCCC1", 0}, {"c1ccc2c(c1)CCCC2", 2}};
    for (const auto& [smiles, count] : cases)
        EXPECT_EQ(Molecule::from_smiles(smiles).aromatic_ring_count(), count) << smiles;
}

// One expected bead. Atoms and features are compared as vectors, so their order has to match the
// result; atoms lists heavy atoms by their index in the SMILES.
struct Bead {
    std::string type;
    std::vector<std::size_t> atoms;
    std::vector<std::string> features;
    int charge;
};

// One molecule with its expected beads. Connections are pairs of bead indices, not atom indices.
struct MapCase {
    const char* name;
    const char* smiles;
    std::vector<Bead> beads;
    std::vector<std::pair<std::size_t, std::size_t>> connections;
};

TEST(CgMapping, MartiniTableOfSmallMolecules) {
    using F = std::vector<std::string>;
    // Feature lists shared by many rows; longer combinations are written out in the row itself.
    const F hc = {"hydrocarbon"}, ar = {"aromatic_ring"}, al = {"aliphatic_ring"}, polar = {"polar"};
    const F ring = {"ring"};
    // In these rows a chain bead of one or two carbons is SC2 and one of three or four is C1, so
    // heptane's rest {4, 5, 6} is C1 and hexane's {4, 5} is SC2. Functional groups are placed
    // before plain carbons: in acetic acid the group {1, 2, 3} is bead 0 and the methyl, atom 0,
    // is bead 1. Polar beads with three atoms or fewer are SP1 and those with four or five P1, as
    // in ethanol and ethyl acetate.
    const std::vector<MapCase> cases = {
        {"methane", "C", {{"SC2", {0}, hc, 0}}, {}},
        {"ethanol", "CCO", {{"SP1", {0, 1, 2}, polar, 0}}, {}},
        {"pentane", "CCCCC", {{"C1", {0, 1, 2, 3}, hc, 0}, {"SC2", {4}, hc, 0}}, {{0, 1}}},
        {"hexane", "CCCCCC", {{"C1", {0, 1, 2, 3}, hc, 0}, {"SC2", {4, 5}, hc, 0}}, {{0, 1}}},
        {"heptane", "CCCCCCC", {{"C1", {0, 1, 2, 3}, hc, 0}, {"C1", {4, 5, 6}, hc, 0}}, {{0, 1}}},
        {"acetic acid", "CC(=O)O",
         {{"SP1", {1, 2, 3}, {"carboxylate_or_carboxylic_acid", "polar"}, 0}, {"SC2", {0}, hc, 0}}, {{0, 1}}},
        {"acetate", "CC(=O)[O-]",
         {{"SQ5n", {1, 2, 3}, {"carboxylate_or_carboxylic_acid", "charged", "polar"}, -1}, {"SC2", {0}, hc, 0}},
         {{0, 1}}},
        {"acetamide", "CC(=O)N", {{"SP1", {1, 2, 3}, {"amide", "polar"}, 0}, {"SC2", {0}, hc, 0}}, {{0, 1}}},
        {"benzene", "c1ccccc1", {{"TC5", {0, 1}, ar, 0}, {"TC5", {2, 3}, ar, 0}, {"TC5", {4, 5}, ar, 0}},
         {{0, 1}, {0, 2}, {1, 2}}},
        {"cyclohexane", "C1CCCCC1", {{"SC3", {0, 1, 5}, al, 0}, {"SC3", {2, 4, 3}, al, 0}}, {{0, 1}}},
        // The two methyls are bonded to the ester group, not to each other: each joins it.
        {"methyl acetate", "CC(=O)OC",
         {{"P1", {0, 1, 2, 3, 4}, {"carboxylate_or_carboxylic_acid", "ether", "polar"}, 0}}, {}},
        {"ethyl acetate", "CCOC(=O)C",
         {{"P1", {2, 3, 4, 5}, {"carboxylate_or_carboxylic_acid", "ether", "polar"}, 0}, {"SC2", {0, 1}, hc, 0}},
         {{0, 1}}},
        {"DMF", "CN(C)C=O", {{"P1", {0, 1, 2, 3, 4}, {"amide", "polar"}, 0}}, {}},
        // Methoxy and tert-butyl.
        {"MTBE", "COC(C)(C)C", {{"SP1", {0, 1}, {"ether", "polar"}, 0}, {"C1", {2, 3, 4, 5}, hc, 0}}, {{0, 1}}},
        {"triethylamine", "CCN(CC)CC", {{"SN1", {0, 1, 2, 5, 6}, polar, 0}, {"SC2", {3, 4}, hc, 0}}, {{0, 1}}},
    };
    for (const MapCase& c : cases) {
        const MappingResult r = map_molecule_with_options(Molecule::from_smiles(c.smiles), MappingOptions{});
        // Has to stop the test on a mismatch, because the loop indexes the result by the expected
        // bead count.
        ASSERT_EQ(r.bead_types.size(), c.beads.size()) << c.name;
        for (std::size_t b = 0; b < c.beads.size(); ++b) {
            EXPECT_EQ(r.bead_types[b], c.beads[b].type) << c.name << " bead " << b;
            EXPECT_EQ(r.bead_atoms[b], c.beads[b].atoms) << c.name << " bead " << b;
            EXPECT_EQ(r.bead_features[b], c.beads[b].features) << c.name << " bead " << b;
            EXPECT_EQ(r.bead_formal_charges[b], c.beads[b].charge) << c.name << " bead " << b;
        }
        EXPECT_EQ(r.connections, c.connections) << c.name;
    }
}

// Whether the atoms of every bead form one connected fragment of the molecule.
bool beads_are_connected(const Molecule& mol, const MappingResult& r) {
    for (const auto& atoms : r.bead_atoms) {
        // Grows a fragment from the bead's first atom, so a bead must hold at least one atom.
        std::vector<std::size_t> reached{atoms.front()};
        // The list grows while it is being walked, so the size is read again on each pass and an
        // index is used, as push_back can invalidate iterators. For the benzene bead {2, 3} it
        // starts with 2, adds 3 and ends.
        for (std::size_t k = 0; k < reached.size(); ++k)
            mol.for_each_neighbour(reached[k], [&](std::size_t n, BondType) {
                // Stepping only onto atoms of the same bead keeps a path through another bead from
                // counting as a connection; the second test stops atoms from being added twice.
                if (std::find(atoms.begin(), atoms.end(), n) != atoms.end() &&
                    std::find(reached.begin(), reached.end(), n) == reached.end())
                    reached.push_back(n);
            });
        // The reached atoms are distinct members of the bead, so equal sizes mean that none was
        // left out.
        if (reached.size() != atoms.size()) return false;
    }
    return true;
}

TEST(CgMapping, SixRingsPairBondedAtomsAroundTheRing) {
    // Benzene: three beads of two bonded atoms each, walked around the ring (from atom 0 towards
    // its lower-numbered neighbour, atom 1); a triangle.
    const Molecule benzene_mol = Molecule::from_smiles("c1ccccc1");
    const MappingResult benzene = map_molecule_with_options(benzene_mol, {});
    ASSERT_EQ(benzene.bead_atoms.size(), 3u);
    EXPECT_EQ(benzene.bead_atoms, (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}, {4, 5}}));
    EXPECT_EQ(benzene.connections, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}, {1, 2}}));
    // Every bead is a connected fragment, also in fused and joined ring systems and leftovers.
    for (const char* smiles : {"c1ccccc1", "Cc1ccc(C)cc1", "c1ccc2ccccc2c1", "c1ccc(cc1)-c1ccccc1", "CC(=O)OC",
                               "CC(=O)Nc1ccc(O)cc1", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CC(C)Cc1ccc(cc1)C(C)C(=O)O",
                               "OC1CCCCC1", "c1ccc2c(c1)CCCC2"}) {
        const Molecule mol = Molecule::from_smiles(smiles);
        EXPECT_TRUE(beads_are_connected(mol, map_molecule_with_options(mol, {}))) << smiles;
        // The same molecules again with small beads, which leave more leftover atoms to be placed.
        MappingOptions two;
        two.target_bead_size = 2;
        EXPECT_TRUE(beads_are_connected(mol, map_molecule_with_options(mol, two))) << smiles;
    }

    const MappingResult pyridinium = map_molecule_with_options(Molecule::from_smiles("c1cc[nH+]cc1"), {});
    ASSERT_EQ(pyridinium.bead_types.size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
        // The charge shows in the bead's charge and type but adds no "charged" word here, unlike
        // the carboxylate bead of acetate.
        EXPECT_EQ(pyridinium.bead_features[b], std::vector<std::string>{"aromatic_ring"});
        // The charge sits on the bead holding the nitrogen (atom 3), and only there; that bead
        // takes the tiny charged type.
        const auto& atoms = pyridinium.bead_atoms[b];
        const bool nitrogen = std::find(atoms.begin(), atoms.end(), std::size_t{3}) != atoms.end();
        EXPECT_EQ(pyridinium.bead_formal_charges[b], nitrogen ? 1 : 0) << "bead " << b;
        EXPECT_EQ(pyridinium.bead_types[b], nitrogen ? "TQ2p" : "TC5") << "bead " << b;
    }

    const MappingResult toluene = map_molecule_with_options(Molecule::from_smiles("Cc1ccccc1"), {});
    // The ring beads come first, so the methyl is bead 3 although it is atom 0. Phenol below has
    // the same layout, with its oxygen as a polar bead of one atom.
    EXPECT_EQ(toluene.bead_types, (std::vector<std::string>{"TC5", "TC5", "TC5", "SC2"}));
    EXPECT_EQ(toluene.bead_atoms[3], std::vector<std::size_t>{0});
    EXPECT_EQ(toluene.bead_features[3], std::vector<std::string>{"hydrocarbon"});
    const MappingResult phenol = map_molecule_with_options(Molecule::from_smiles("Oc1ccccc1"), {});
    EXPECT_EQ(phenol.bead_types, (std::vector<std::string>{"TC5", "TC5", "TC5", "SP1"}));
    EXPECT_EQ(phenol.bead_features[3], std::vector<std::string>{"polar"});
}

// Charged groups take Martini 3 charged types: the group picks level and label, the bead's size
// the prefix; neutral beads keep their types.
TEST(CgMapping, ChargedGroupsTakeChargedTypes) {
    struct Case {
        const char* smiles;
        std::vector<std::pair<std::string, std::int32_t>> beads;  // type and charge, bead order
    };
    // On the ammonium rows the type follows the hydrogens left on the nitrogen: three give SQ4p,
    // two SQ3p, one SQ2p. The prefix follows the bead: the lone phenolate oxygen takes T, the
    // three-atom carboxylate S, and the five-atom methylsulfonate none.
    const std::vector<Case> cases = {
        {"CC(=O)[O-]", {{"SQ5n", -1}, {"SC2", 0}}},
        {"CCCC(=O)[O-]", {{"SQ5n", -1}, {"C1", 0}}},
        {"C[NH3+]", {{"SQ4p", 1}}},
        {"C[NH2+]C", {{"SQ3p", 1}}},
        {"C[NH+](C)C", {{"SQ2p", 1}}},
        {"NC(N)=[NH2+]", {{"SQ3p", 1}}},
        {"CS(=O)(=O)[O-]", {{"Q4", -1}}},
        {"[NH3+]CC(=O)[O-]", {{"SQ5n", -1}, {"SQ4p", 1}}},
        {"C1CC[NH2+]CC1", {{"SC3", 0}, {"SQ3p", 1}}},
        {"[O-]c1ccccc1", {{"TC5", 0}, {"TC5", 0}, {"TC5", 0}, {"TQ5n", -1}}},
        {"[Cl-]", {{"TQ5", -1}}},
        {"[Na+]", {{"TQ5", 1}}},
        {"CCO", {{"SP1", 0}}},
    };
    for (const Case& c : cases) {
        const MappingResult r = map_molecule_with_options(Molecule::from_smiles(c.smiles), {});
        std::vector<std::pair<std::string, std::int32_t>> got;
        // Type and charge are compared together because the type alone can leave the sign open:
        // the chloride and sodium rows both give TQ5, with -1 and 1.
        for (std::size_t b = 0; b < r.bead_types.size(); ++b) got.emplace_back(r.bead_types[b], r.bead_formal_charges[b]);
        EXPECT_EQ(got, c.beads) << c.smiles;
    }
}

// Partial charges of a source: hydrogens hand theirs to the bead of their heavy atom, a bead keeps
// the units it reaches from three quarters on, and the molecule's rounded total is always met.
TEST(CgMapping, BeadChargesFromPartialCharges) {
    struct Case {
        std::vector<double> charges;  // of the carbons 0..3 of a chain, one bead each
        std::vector<std::int32_t> beads;
    };
    const Molecule chain = Molecule::from_elements_bonds_and_positions({"C", "C", "C", "C"}, {{0, 1}, {1, 2}, {2, 3}});
    // With one carbon in each bead, the bead shares are the listed charges themselves.
    const std::vector<std::vector<std::size_t>> singles = {{0}, {1}, {2}, {3}};
    // In the fourth row the total is 2. The first bead keeps one unit, as 1.3 is short of the 1.75
    // needed for two, and the open unit goes to 0.4, the largest share left. Four times -0.2 makes
    // -0.8, which rounds to -1, while four times 0.1 makes 0.4, which rounds to 0.
    for (const Case& c : {Case{{0.57, -0.57, 0.0, 0.0}, {0, 0, 0, 0}},  // a carbonyl split in two stays neutral
                          Case{{0.9, 0.1, -0.1, -0.9}, {1, 0, 0, -1}},  // zwitterion
                          Case{{0.6, 0.3, 0.05, 0.05}, {1, 0, 0, 0}},   // a spread unit goes to the largest share
                          Case{{1.3, 0.4, 0.3, 0.0}, {1, 1, 0, 0}},
                          Case{{-0.2, -0.2, -0.2, -0.2}, {-1, 0, 0, 0}},  // tie: the lower index
                          Case{{0.1, 0.1, 0.1, 0.1}, {0, 0, 0, 0}},
                          Case{{2.1, -0.05, 0.0, 0.0}, {2, 0, 0, 0}}}) {
        EXPECT_EQ(bead_charges_from_partial(chain, singles, c.charges), c.beads);
    }
    // Methylammonium with its hydrogens: one bead of C and N holding every hydrogen's share.
    const Molecule amine = Molecule::from_elements_bonds_and_positions(
        {"C", "N", "H", "H", "H", "H", "H", "H"}, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 5}, {1, 6}, {1, 7}});
    MappingOptions options;
    // One value for each atom, hydrogens included. They add up to 0.89, which rounds to 1, so the
    // molecule gets a charged type although its formal charges are 0.
    options.atom_charges = {-0.1, -0.3, 0.1, 0.1, 0.1, 0.33, 0.33, 0.33};
    const MappingResult r = map_molecule_with_options(amine, options);
    EXPECT_EQ(r.bead_formal_charges, std::vector<std::int32_t>{1});
    EXPECT_EQ(r.bead_types, std::vector<std::string>{"SQ4p"});
    // Heavy atoms alone (a PDB without hydrogens): the nitrogen's missing bonds count as hydrogens.
    const Molecule heavy = Molecule::from_elements_bonds_and_positions({"C", "C", "N"}, {{0, 1}, {1, 2}});
    // The total is 1.0. The nitrogen has one bond, so three are missing up to four, which gives
    // the same type as a written NH3 group.
    options.atom_charges = {0.1, 0.2, 0.7};
    EXPECT_EQ(map_molecule_with_options(heavy, options).bead_types, std::vector<std::string>{"SQ4p"});
    // A wrong count of charges is not used: formal charges stand.
    options.atom_charges = {1.0};
    EXPECT_EQ(map_molecule_with_options(heavy, options).bead_formal_charges, std::vector<std::int32_t>{0});
}

TEST(CgMapping, FusedAndFiveRingsAreGeneralGroups) {
    struct Case {
        const char* smiles;
        std::vector<std::size_t> sizes;
    };
    // Sizes add up to the heavy atoms: 12 for biphenyl, 10 for naphthalene, 5 for furan. These
    // rings are cut by the general bead size of four and carry the word "ring", where a single
    // six-ring of carbons is paired off and carries "aromatic_ring".
    for (const Case& c : {Case{"c1ccc(cc1)-c1ccccc1", {4, 4, 4}}, Case{"c1ccc2ccccc2c1", {3, 4, 3}},
                          Case{"c1ccoc1", {4, 1}}}) {
        const MappingResult r = map_molecule_with_options(Molecule::from_smiles(c.smiles), {});
        std::vector<std::size_t> sizes;
        for (const auto& b : r.bead_atoms) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.sizes) << c.smiles;
        for (const auto& f : r.bead_features)
            EXPECT_NE(std::find(f.begin(), f.end(), "ring"), f.end()) << c.smiles;
    }
}

TEST(CgMapping, TargetSizes) {
    const Molecule heptane = Molecule::from_smiles("CCCCCCC");
    // Returns the bead sizes in bead order for a given target size, without atom charges.
    auto sizes = [&](const Molecule& m, std::size_t target) {
        std::vector<std::size_t> s;
        for (const auto& b : map_molecule_with_options(m, MappingOptions{target, {}}).bead_atoms) s.push_back(b.size());
        return s;
    };
    // Single atoms are taken while four or more are left, then the last three go into one bead: 7,
    // 6, 5, 4 and then 3 together. A target of 0 behaves like 1.
    EXPECT_EQ(sizes(heptane, 1), (std::vector<std::size_t>{1, 1, 1, 1, 3}));
    EXPECT_EQ(sizes(heptane, 0), (std::vector<std::size_t>{1, 1, 1, 1, 3}));
    // After the first two atoms three are left, so they form one bead instead of being split into
    // 2 and 1.
    EXPECT_EQ(sizes(Molecule::from_smiles("CCCCC"), 2), (std::vector<std::size_t>{2, 3}));
    // A target above four takes all remaining atoms when fewer than the target are left.
    EXPECT_EQ(sizes(heptane, 6), (std::vector<std::size_t>{6, 1}));
    EXPECT_EQ(sizes(Molecule::from_smiles("CCCCC"), 8), (std::vector<std::size_t>{5}));
    // Twelve atoms give two full beads of five; the two that remain are fewer than the target and
    // are taken together.
    EXPECT_EQ(sizes(Molecule::from_smiles("CCCCCCCCCCCC"), 5), (std::vector<std::size_t>{5, 5, 2}));
    // No heavy atoms: empty result.
    EXPECT_TRUE(map_molecule_with_options(Molecule::from_smiles("[H][H]"), {}).bead_types.empty());
}

TEST(CgMapping, FeatureWords) {
    // A carbon with two oxygens and a nitrogen gets both carboxyl and amide words; sulfur and
    // phosphorus seeds, halogens.
    const Molecule carbamate = Molecule::from_smiles("NC(=O)O");
    // The words come back in alphabetical order, as they do in the other feature lists of these
    // tests, so expected lists have to be written sorted.
    EXPECT_EQ(group_features(carbamate, {0, 1, 2, 3}),
              (std::vector<std::string>{"amide", "carboxylate_or_carboxylic_acid", "polar"}));
    const Molecule dms = Molecule::from_smiles("CS(=O)(=O)C");
    const MappingResult r = map_molecule_with_options(dms, {});
    EXPECT_EQ(r.bead_atoms[0], (std::vector<std::size_t>{0, 1, 2, 3, 4}));  // the methyls join the sulfonyl
    EXPECT_EQ(r.bead_types[0], "P1");
    EXPECT_EQ(r.bead_features[0], (std::vector<std::string>{"polar", "sulfone_or_sulfonate"}));
    // Leaving the two methyls out of the group does not change its words; they come from the
    // sulfur and its oxygens.
    EXPECT_EQ(group_features(dms, {1, 2, 3}), (std::vector<std::string>{"polar", "sulfone_or_sulfonate"}));
    const Molecule phos = Molecule::from_smiles("OP(=O)(O)O");
    // Part of the group is enough: phosphorus with two of its four oxygens already gives the
    // phosphate word.
    EXPECT_EQ(group_features(phos, {0, 1, 2}), (std::vector<std::string>{"phosphate", "polar"}));
    EXPECT_EQ(group_features(Molecule::from_smiles("CCCl"), {0, 1, 2}), (std::vector<std::string>{"halogenated"}));
    // An empty group is accepted and falls back to the hydrocarbon word.
    EXPECT_EQ(group_features(Molecule::from_smiles("CC"), {}), (std::vector<std::string>{"hydrocarbon"}));
    // The type is chosen from the atoms and the group's indices, with no bonds passed in. Sulfur
    // and nitrogen lead to different types for the same size. The four atoms of CCCO give P1,
    // where the three of ethanol give SP1.
    EXPECT_EQ(bead_type_for_group(Molecule::from_smiles("CCS").atoms(), {0, 1, 2}), "SQ1");
    EXPECT_EQ(bead_type_for_group(Molecule::from_smiles("CCN").atoms(), {0, 1, 2}), "SN1");
    EXPECT_EQ(bead_type_for_group(Molecule::from_smiles("CCCO").atoms(), {0, 1, 2, 3}), "P1");
}

}  // namespace

}  // namespace model_molecule_mapping_test
