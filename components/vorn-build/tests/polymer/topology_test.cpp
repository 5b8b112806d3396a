/*
 * Covers the path from bare coordinates to a typed topology and the cleanup that relies on it.
 * Geometry and adjacency give atom labels and bond orders; bonds give torsions and impropers;
 * those terms take their type indices from a source topology, first by atom name and then by atom
 * type. Further tests pin charge maps, Lennard-Jones tables, the force-field XML reader and the
 * merging of relax reports. The closing tests build a polyethylene chain and run the solver
 * cleanup and then the synthetic-topology stage on the same artifact, which both change in place.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string_view>

#include "vorn_build/polymer/relax.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_pack/error.hpp"

namespace polymer_topology_test {

using namespace vorn_build::polymer;
using vorn_structure::AtomRecord;

namespace {

AtomRecord atom(std::string_view el, float x, float y, float z, int resid = 1) {
    AtomRecord a;
    a.element.assign(el.begin(), el.end());  // (assigning from a pointer trips a false -Wrestrict in GCC 12)
    a.name = a.element;
    a.position = {x, y, z};
    a.resid = resid;
    return a;
}

TEST(UffTyping, ParameterRowsAndDerivedBondTerms) {
    const UffParams c3 = uff_params_for_label("C_3"), h = uff_params_for_label("H_");
    EXPECT_EQ(uff_labels().size(), 18u);
    // Like atoms at order 1 get neither an order nor an electronegativity correction, so the
    // length is twice the carbon radius, 2 x 0.757 = 1.514 Å.
    EXPECT_NEAR(uff_bond_length(c3, c3, 1.0f), 1.514f, 1e-5f);
    EXPECT_NEAR(664.12f * c3.z1 * c3.z1 / std::pow(1.514f, 3.0f), 699.6f, 0.1f);
    const float ch = uff_bond_length(c3, h, 1.0f);
    EXPECT_NEAR(ch, 1.1094f, 1e-4f);
    EXPECT_NEAR(664.12f * c3.z1 * h.z1 / std::pow(ch, 3.0f), 662.1f, 0.2f);
    const UffParams c2 = uff_params_for_label("C_2");
    // Order 2 shortens the radius sum of 1.464 Å by 0.1332 x 1.464 x ln 2, about 0.135, which
    // leaves 1.3288.
    EXPECT_NEAR(uff_bond_length(c2, c2, 2.0f), 1.3288f, 1e-3f);
    // Unknown or lower-case labels fall back to the C_3 row, under its own label.
    EXPECT_EQ(uff_params_for_label("c_3"), c3);
    EXPECT_EQ(uff_params_for_label("O_1").label, "O_1");
    EXPECT_NEAR(uff_params_for_label("O_3").vi, 0.018f, 1e-7f);
}

TEST(UffTyping, LabelsFromGeometry) {
    // (element, neighbour offsets) -> label
    struct Case {
        const char* element;
        std::vector<std::array<float, 3>> neighbours;
        const char* label;
    };
    const float s = std::sin(std::numbers::pi_v<float> / 3), c = std::cos(std::numbers::pi_v<float> / 3);
    // The centre sits at the origin and the neighbours are offsets from it. The second and third
    // carbon have the same flat 120 degree arrangement and differ in bond length alone: 1.40 Å
    // gives C_2 and 1.50 Å gives C_3, so the angles by themselves do not settle the label.
    const std::vector<Case> cases = {
        {"C", {{1.5f, 0, 0}, {-0.5f, 1.41f, 0}, {-0.5f, -0.71f, 1.22f}, {-0.5f, -0.71f, -1.22f}}, "C_3"},
        {"C", {{1.40f, 0, 0}, {-1.40f * c, 1.40f * s, 0}, {-1.40f * c, -1.40f * s, 0}}, "C_2"},
        {"C", {{1.50f, 0, 0}, {-1.50f * c, 1.50f * s, 0}, {-1.50f * c, -1.50f * s, 0}}, "C_3"},
        {"C", {{1.20f, 0, 0}, {-1.20f, 0, 0}}, "C_1"},
        // Two cumulated double bonds (an allene's centre) are straight as well; two single bonds
        // in a line are no sp carbon.
        {"C", {{1.30f, 0, 0}, {-1.30f, 0, 0}}, "C_1"},
        {"C", {{1.45f, 0, 0}, {-1.45f, 0, 0}}, "C_3"},
        // Straight by its bonds whatever its angle: a nitrile or alkyne carbon bent to 150 degrees,
        // an azide's centre bent as far; a two-bonded carbon with single bonds there is trigonal.
        {"C", {{1.16f, 0, 0}, {-1.46f * 0.866f, 1.46f * 0.5f, 0}}, "C_1"},
        {"C", {{1.45f, 0, 0}, {-1.45f * 0.866f, 1.45f * 0.5f, 0}}, "C_2"},
        {"N", {{1.13f, 0, 0}, {-1.24f * 0.866f, 1.24f * 0.5f, 0}}, "N_1"},
        {"N", {{1.28f, 0, 0}, {-1.46f * 0.5f, 1.46f * 0.866f, 0}}, "N_2"},
        {"N", {{1.0f, 0, 0}}, "N_2"},
        {"N", {{1.0f, 0, 0}, {-0.985f, 0.174f, 0}}, "N_1"},
        {"O", {{1.2f, 0, 0}}, "O_2"},
        {"O", {{1.0f, 0, 0}, {-0.25f, 0.97f, 0}}, "O_3"},
        {"S", {{1.8f, 0, 0}, {0, 1.8f, 0}, {0, 0, 1.8f}, {-1.8f, 0, 0}}, "S_3+6"},
        {"S", {{1.8f, 0, 0}, {0, 1.8f, 0}}, "S_2"},
        {"Na", {}, "C_3"},
        {"Cl", {{1.8f, 0, 0}}, "Cl"},
    };
    for (const Case& k : cases) {
        std::vector<AtomRecord> atoms = {atom(k.element, 0, 0, 0)};
        std::vector<vorn_structure::BondPair> bonds;
        for (const auto& n : k.neighbours) {
            // atoms.size() is the index the neighbour is about to get, so the bond has to be added
            // before the push_back; the other way round it would point one past the atom. The
            // neighbours are all hydrogens, whatever the case imitates, so the label has to come
            // from the centre's element, the distances and the angles.
            bonds.emplace_back(0, atoms.size());
            atoms.push_back(atom("H", n[0], n[1], n[2]));
        }
        const Adjacency adj = rebuild_bond_adjacency(atoms.size(), bonds);
        EXPECT_EQ(infer_uff_like_typing(atoms, adj, 0).label, k.label) << k.element << " " << k.neighbours.size();
    }
}

// A ring of `size` atoms (element list, the first at the origin side) on a regular polygon with
// bonds of `bond` Å, bonded around.
std::pair<std::vector<AtomRecord>, Adjacency> ring(const std::vector<const char*>& elements, float bond) {
    const std::size_t size = elements.size();
    // A side of a regular polygon with n corners is 2R sin(pi/n), solved here for R. Six atoms at
    // 1.34 Å give R = 1.34, five give about 1.14.
    const float radius = bond / (2 * std::sin(std::numbers::pi_v<float> / static_cast<float>(size)));
    std::vector<AtomRecord> atoms;
    std::vector<vorn_structure::BondPair> bonds;
    for (std::size_t k = 0; k < size; ++k) {
        const float a = 2 * std::numbers::pi_v<float> * static_cast<float>(k) / static_cast<float>(size);
        atoms.push_back(atom(elements[k], radius * std::cos(a), radius * std::sin(a), 0));
        bonds.emplace_back(k, (k + 1) % size);
    }
    return {atoms, rebuild_bond_adjacency(atoms.size(), bonds)};
}

TEST(UffTyping, RingAtomsAreNeverStraight) {
    // The nitrogen of a pyridine (two bonds of 1.34 Å) and of an oxazole-like five-ring: trigonal.
    for (const auto& elements : {std::vector<const char*>{"N", "C", "C", "C", "C", "C"},
                                 std::vector<const char*>{"N", "C", "O", "C", "C"}}) {
        const auto [atoms, adj] = ring(elements, 1.34f);
        EXPECT_FALSE(is_linear_by_bonds(atoms, adj, 0)) << elements.size();
        EXPECT_EQ(infer_uff_like_typing(atoms, adj, 0).label, "N_2") << elements.size();
    }
    // A ring nitrogen a bad geometry pulled straight (C-N-C at 180 degrees) stays trigonal.
    auto [atoms, adj] = ring({"N", "C", "C", "C", "C", "C"}, 1.34f);
    // Atoms 1 and 5 are the nitrogen's ring neighbours. Moving it to their midpoint makes the
    // angle 180 degrees and shrinks both bonds from 1.34 to about 1.16 Å. Angle and lengths now
    // both suggest a straight centre, so being in a ring has to keep it trigonal.
    atoms[0].position = {0.5f * (atoms[1].position[0] + atoms[5].position[0]),
                         0.5f * (atoms[1].position[1] + atoms[5].position[1]), 0};
    EXPECT_EQ(hybridisation_class(atoms, adj, 0), Hybridisation::trigonal);
    EXPECT_EQ(infer_uff_like_typing(atoms, adj, 0).label, "N_2");
    // Beyond twelve ring atoms the search stops: a large ring's triple bond is straight again.
    const auto [big, big_adj] = ring(std::vector<const char*>(14, "C"), 1.2f);
    EXPECT_TRUE(is_linear_by_bonds(big, big_adj, 0));
}

TEST(BondPerception, GuessedOrders) {
    // Places two bonded atoms d apart on the x axis and returns the guessed order. The typing is
    // redone on each call because the labels depend on the length under test. ra and rb are
    // residue numbers.
    const auto order = [](const char* a, const char* b, float d, int ra = 1, int rb = 1) {
        std::vector<AtomRecord> atoms = {atom(a, 0, 0, 0, ra), atom(b, d, 0, 0, rb)};
        const Adjacency adj = rebuild_bond_adjacency(2, {{0, 1}});
        return guess_bond_order(atoms, adj, infer_uff_like_typing_all(atoms, adj), 0, 1);
    };
    EXPECT_EQ(order("C", "O", 1.23f), 2.0f);
    // The same 1.23 Å C-O pair drops from 2 to 1 once its atoms belong to different residues: this
    // junction bond counts as single in spite of its short length.
    EXPECT_EQ(order("C", "O", 1.23f, 1, 2), 1.0f);
    EXPECT_EQ(order("C", "C", 1.20f), 3.0f);
    EXPECT_EQ(order("C", "N", 1.30f), 2.0f);
    EXPECT_EQ(order("C", "H", 1.00f), 1.0f);
    // The repeated {1, 0} adds nothing. Partner 5 is kept in atom 0's list although there are
    // three rows, so code walking the lists must check an index before using it as a row.
    EXPECT_EQ(rebuild_bond_adjacency(3, {{0, 1}, {1, 0}, {1, 2}, {0, 5}}),
              (Adjacency{{1, 5}, {0, 2}, {1}}));
}

TEST(TermSignatures, CanonicalFormsAndEnumeration) {
    // A term read in either direction must give one key, so the ends of a pair or an angle are put
    // in ascending order while the middle atom of the angle stays put. For an improper the second
    // argument is the centre; it goes first and the other three are sorted behind it.
    EXPECT_EQ(canonical_pair_signature("C2:c3", "C1:c3"), (Sig2{"C1:c3", "C2:c3"}));
    EXPECT_EQ(canonical_angle_signature("H1:hc", "C1:c3", "C2:c3"), (Sig3{"C2:c3", "C1:c3", "H1:hc"}));
    EXPECT_EQ(canonical_improper_signature("z", "c", "a", "b"), (Sig4{"c", "a", "b", "z"}));
    // Four neighbours give four impropers, three give one, two none.
    EXPECT_EQ(rebuild_impropers({{1, 2, 3, 4}, {0}, {0}, {0}, {0}}).size(), 4u);
    EXPECT_EQ(rebuild_impropers({{1, 2, 3}, {0}, {0}, {0}}),
              (std::vector<AmberTopology::Quad>{{1, 0, 2, 3}}));
    // A three-ring yields no torsion whose ends coincide.
    const std::vector<vorn_structure::BondPair> ring = {{0, 1}, {1, 2}, {0, 2}};
    // Around bond 0-1 the one other neighbour on both sides is atom 2, which would give {2, 0, 1,
    // 2}, a torsion that starts and ends on the same atom.
    for (const auto& q : rebuild_dihedrals(rebuild_bond_adjacency(3, ring), ring)) EXPECT_NE(q[0], q[3]);
}

TEST(TermTransfer, ExactThenTypeLookupAndMessages) {
    AmberTopology src;
    src.atom_names = {"C1", "C2", "C3", "C4"};
    src.amber_atom_types = {"c3", "c3", "c3", "c3"};
    // Both source bonds have the type key c3 - c3 but the indices 3 and 5, so the key alone cannot
    // choose. The name match settles it for C1-C2; C9 is unknown to the source and has just the
    // ambiguous key to fall back on.
    src.bonds = {{0, 1}, {2, 3}};
    src.bond_type_indices = {3, 5};
    // Built bond C1-C2 resolves exactly (index 3); C1-C9 only by the ambiguous type key.
    const std::vector<std::string> names = {"C1", "C2", "C9"}, types = {"c3", "c3", "c3"};
    auto got = rebuild_transferred_term_assignments(src, names, types, {{0, 1}});
    EXPECT_EQ(got.bond_type_indices, std::vector<std::uint64_t>{3});
    try {
        rebuild_transferred_term_assignments(src, names, types, {{0, 2}});
        FAIL();
    } catch (const vorn_pack::PackError& e) {
        EXPECT_STREQ(e.what(), "invalid config: source topology does not provide bond typing for transferred term "
                               "C1:c3 - C9:c3");
    }
}

// A planar centre C (bonded to CA, N and O) and an sp3 centre CA (bonded to C and three H):
// the source restrains only C, with one improper listed as `stored`.
AmberTopology amide_source(const AmberTopology::Quad& stored) {
    // The caller picks the atom order of the single improper, type 9, so one and the same
    // restraint can be tried in different stored arrangements.
    AmberTopology src;
    src.atom_names = {"CA", "C", "O", "N", "HA1", "HA2", "HA3"};
    src.amber_atom_types = {"c3", "c", "o", "n", "hc", "hc", "hc"};
    src.bonds = {{0, 1}, {1, 2}, {1, 3}, {0, 4}, {0, 5}, {0, 6}};
    src.bond_type_indices = {1, 2, 3, 4, 4, 4};
    src.impropers = {stored};
    src.improper_type_indices = {9};
    return src;
}

TEST(TermTransfer, ImpropersOnlyAtRestrainedCentresInTheSourceArrangement) {
    // The built fragment lists its atoms in another order: O, N, C, CA, HA1, HA2, HA3.
    const std::vector<std::string> names = {"O", "N", "C", "CA", "HA1", "HA2", "HA3"};
    const std::vector<std::string> types = {"o", "n", "c", "c3", "hc", "hc", "hc"};
    const std::vector<vorn_structure::BondPair> bonds = {{2, 0}, {2, 1}, {2, 3}, {3, 4}, {3, 5}, {3, 6}};
    struct Case {
        const char* what;
        AmberTopology::Quad stored;  // source atoms: CA 0, C 1, O 2, N 3
        AmberTopology::Quad expected;
    };
    // Stored entries are source indices and expected ones are built indices, matched by atom place
    // by place. In the first case {0, 3, 1, 2} reads CA, N, C, O; those are built atoms 3, 1, 2
    // and 0, giving {3, 1, 2, 0}. The order must survive because the angle of an improper depends
    // on it.
    const std::vector<Case> cases = {
        {"centre third, as tleap and ParmEd write it", {0, 3, 1, 2}, {3, 1, 2, 0}},
        {"centre third, neighbours in another order", {2, 0, 1, 3}, {0, 3, 2, 1}},
        {"centre second, as this system writes it", {3, 1, 0, 2}, {1, 2, 3, 0}},
    };
    for (const Case& c : cases) {
        const auto got = rebuild_transferred_term_assignments(amide_source(c.stored), names, types, bonds);
        // CA has four neighbours but centres no source improper: it gets none.
        EXPECT_EQ(got.impropers, std::vector<AmberTopology::Quad>{c.expected}) << c.what;
        EXPECT_EQ(got.improper_type_indices, std::vector<std::uint64_t>{9}) << c.what;
    }

    // Found by types alone, two neighbours alike: the lower built index takes the earlier place.
    AmberTopology src = amide_source({0, 3, 1, 2});
    src.amber_atom_types[3] = "o";  // N of the source now typed like O, its bond like C-O
    // Both c - o bonds need one shared index. Left at 3, this one would give the type key the
    // indices 2 and 3, and a lookup by type would be ambiguous.
    src.bond_type_indices[2] = 2;
    const std::vector<std::string> other_names = {"OA", "OB", "CX", "CY", "H1", "H2", "H3"};
    const std::vector<std::string> other_types = {"o", "o", "c", "c3", "hc", "hc", "hc"};
    auto got = rebuild_transferred_term_assignments(src, other_names, other_types, bonds);
    // The stored entry reads c3, o, c, o. Built atoms 0 and 1 both fit the o places; 0 takes the
    // first and 1 the second, hence {3, 0, 2, 1}.
    EXPECT_EQ(got.impropers, (std::vector<AmberTopology::Quad>{{3, 0, 2, 1}}));

    // A centre the source restrains whose neighbours no source improper covers still fails.
    try {
        // The bonds can be resolved, C - N2 through the type key c - n, so the error comes from
        // the improper: C is a centre in the source, but no source improper has the neighbours o,
        // n and n.
        rebuild_transferred_term_assignments(amide_source({0, 3, 1, 2}), {"O", "N", "C", "N2"}, {"o", "n", "c", "n"},
                                             {{2, 0}, {2, 1}, {2, 3}});
        FAIL();
    } catch (const vorn_pack::PackError& e) {
        EXPECT_STREQ(e.what(), "invalid config: source topology does not provide improper typing for transferred "
                               "term O:o - C:c - N:n - N2:n");
    }
}

TEST(TermTransfer, RepeatedTorsionsOfTheTrainingOligomerCountOnce) {
    // Two copies of the chain A-B-C-D, each torsion with two periodicity terms (7 and 8).
    AmberTopology src;
    src.atom_names = {"A", "B", "C", "D", "A", "B", "C", "D"};
    src.amber_atom_types = {"x", "y", "y", "x", "x", "y", "y", "x"};
    src.bonds = {{0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}, {6, 7}};
    // The last quad is written backwards: 7, 6, 5, 4 is D, C, B, A, the same torsion as A, B, C,
    // D. The four entries are thus two terms seen twice, and carrying all of them over would
    // double the torsion energy of the built chain.
    src.dihedrals = {{0, 1, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7}, {7, 6, 5, 4}};
    src.dihedral_type_indices = {7, 8, 7, 8};
    const std::vector<vorn_structure::BondPair> bonds = {{0, 1}, {1, 2}, {2, 3}};
    const std::vector<std::string> types = {"x", "y", "y", "x"};
    // The first name list matches the source by name; the second shares no name with it and has to
    // be matched by type. Both routes must drop the repeats and yet keep 7 and 8, which are two
    // real terms on one quad.
    for (const auto& names : {std::vector<std::string>{"A", "B", "C", "D"}, {"P", "Q", "R", "S"}}) {
        const auto got = rebuild_transferred_term_assignments(src, names, types, bonds);
        EXPECT_EQ(got.dihedral_type_indices, (std::vector<std::uint64_t>{7, 8})) << names[0];
        EXPECT_EQ(got.dihedrals, (std::vector<AmberTopology::Quad>{{0, 1, 2, 3}, {0, 1, 2, 3}})) << names[0];
    }
}

TEST(ChargeMaps, TemplateTotalsAndPointers) {
    std::vector<ResidueTemplate> t(3);
    t[0].name = "REP";
    t[1].name = "REP";
    t[2].name = "TAI";
    t[0].atoms.resize(2);
    t[1].atoms.resize(2);
    t[2].atoms.resize(2);
    const auto map = template_charge_map(t, {0.1f, 0.1f, 0.2f, 0.2f, 0.5f});  // last atom missing -> 0
    // The two REP templates total 0.2 and 0.4, and the map holds their mean, 0.3. The fifth charge
    // belongs to TAI's first atom.
    EXPECT_FLOAT_EQ(map.at("REP"), 0.3f);
    EXPECT_FLOAT_EQ(map.at("TAI"), 0.5f);
    std::vector<AtomRecord> atoms = {atom("C", 0, 0, 0, 1), atom("C", 0, 0, 0, 1), atom("C", 0, 0, 0, 3),
                                     atom("C", 0, 0, 0, 3)};
    // Pointers are one-based first atoms. Residue 2 has no atoms and takes the start of the next
    // one, 3. A fourth residue, empty and at the end, points one past the last atom, at 5.
    EXPECT_EQ(residue_pointers_from_resids(atoms, 3), (std::vector<std::uint64_t>{1, 3, 3}));
    EXPECT_EQ(residue_pointers_from_resids(atoms, 4), (std::vector<std::uint64_t>{1, 3, 3, 5}));
}

TEST(LennardJonesTables, SymmetricTriangularLayout) {
    const auto t = build_nonbonded_tables_from_sigma_epsilon({{3.0f, 0.1f}, {2.5f, 0.05f}, {3.4f, 0.2f}});
    ASSERT_EQ(t.index.size(), 9u);
    EXPECT_EQ(t.a.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(t.index[i * 3 + j], t.index[j * 3 + i]);
    // Pair (0, 0): rmin = sigma 2^(1/6), A = eps rmin^12.
    const float rmin = 3.0f * 1.122462f;
    // Index entries are one-based, hence the -1. A is about 2.1e5 here, so the test compares a
    // ratio with 1; an absolute tolerance of 1e-5 would be far below float precision at that size.
    EXPECT_NEAR(t.a[t.index[0] - 1] / (0.1f * std::pow(rmin, 12.0f)), 1.0f, 1e-5f);
}

// Writes XML text to a temporary file, since the reader takes a path, and turns a refusal into its
// message so that tests can compare strings.
class FfxmlReader : public ::testing::Test {
protected:
    std::string write(const std::string& body) {
        const auto p = std::filesystem::temp_directory_path() / ("vorn_ffxml_" + std::to_string(::getpid()) + "_" +
                                                                   std::to_string(counter_++) + ".xml");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned and parsed.
        std::ofstream(p) << body;
        return p.string();
    }
    std::string error_of(const std::string& body) {
        try {
            parse_ffxml_forcefield(write(body));
        } catch (const vorn_pack::PackError& e) {
            return e.what();
        }
        return "";
    }
    int counter_ = 0;
};

TEST_F(FfxmlReader, AcceptedSubsetAndUnits) {
    const auto ff = parse_ffxml_forcefield(write(R"(<ForceField><Info/><AtomTypes>
      <Type name="CT" class="CT" element="C" mass="12.01"/><Type name="HC" element="H" mass="1.008"/></AtomTypes>
      <HarmonicBondForce><Bond type1=" CT " class2="HC" length="0.109" k="1000"/></HarmonicBondForce>
      <PeriodicTorsionForce><Proper type1="*" type2="" class3="CT" periodicity1="3" phase1="0" k1="1"
        periodicity3="1" phase3="3.14" k3="2"/></PeriodicTorsionForce>
      <NonbondedForce coulomb14scale="0.8333333" lj14scale="0"><UseAttributeFromResidue name="charge"/>
        <Atom type="CT" class="CT" sigma="0.34" epsilon="0.4"/></NonbondedForce></ForceField>)"));
    EXPECT_EQ(ff.atom_types.at("HC").class_name, "");
    ASSERT_EQ(ff.bond_params.size(), 1u);
    EXPECT_EQ(ff.bond_params[0].sel[0], (FfxmlSelector{FfxmlSelector::Kind::type, "CT"}));
    EXPECT_EQ(ff.bond_params[0].sel[1].kind, FfxmlSelector::Kind::class_);
    // Units are converted from kJ/mol and nm to kcal/mol and Å: 1000 / 4.184 / 100 = 2.39, and
    // 0.109 nm becomes 1.09 Å. The force constant is not halved on the way.
    EXPECT_NEAR(ff.bond_params[0].k, 2.39f, 1e-3f);
    EXPECT_NEAR(ff.bond_params[0].length, 1.09f, 1e-6f);
    // Terms 1 and 3 are present and 2 is missing: a gap in the numbering must not end the search.
    EXPECT_EQ(ff.proper_torsions[0].terms.size(), 2u);
    EXPECT_EQ(ff.proper_torsions[0].sel[0].kind, FfxmlSelector::Kind::any);
    EXPECT_EQ(ff.proper_torsions[0].sel[1].kind, FfxmlSelector::Kind::any);
    // scee is a divisor, so it is the reciprocal of the factor in the file, about 1.2. The
    // lj14scale of 0 has no finite reciprocal, and scnb is then expected to be 2.0.
    EXPECT_FLOAT_EQ(ff.scee, 1.0f / 0.8333333f);
    EXPECT_EQ(ff.scnb, 2.0f);
    EXPECT_TRUE(ff.charges_from_residues);
    EXPECT_EQ(ff.nonbonded_by_type.count("CT") + ff.nonbonded_by_class.count("CT"), 2u);
}

TEST_F(FfxmlReader, RefusedDocuments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<ForceField><CMAPTorsionForce/></ForceField>", "unsupported ffxml section 'CMAPTorsionForce'"},
        {"<Other/>", "ffxml root element must be <ForceField>"},
        {"<ForceField><Residues><Residue name='A'><VirtualSite/></Residue></Residues></ForceField>",
         "unsupported ffxml Residue entry 'VirtualSite'"},
        {"<ForceField><AtomTypes><Type name='X' mass='1'/></AtomTypes></ForceField>",
         "ffxml element 'Type' is missing required attribute 'element'"},
        {"<ForceField><PeriodicTorsionForce><Proper periodicity1='1' k1='1'/></PeriodicTorsionForce></ForceField>",
         "ffxml element 'Proper' is missing required attribute 'phase1'"},
        {"<ForceField><PeriodicTorsionForce><Proper periodicity7='1'/></PeriodicTorsionForce></ForceField>",
         "ffxml torsion entry must provide at least one periodicity/phase/k term"},
        {"<ForceField><HarmonicBondForce><Bond length='0.1' k=' 1'/></HarmonicBondForce></ForceField>",
         "ffxml attribute 'Bond.k' must be numeric"},
        {"<ForceField><NonbondedForce><UseAttributeFromResidue name='sigma'/></NonbondedForce></ForceField>",
         "unsupported ffxml UseAttributeFromResidue 'sigma'"},
    };
    for (const auto& [body, message] : cases) EXPECT_EQ(error_of(body), "invalid config: " + message) << body;
    // rfind with start 0 tests for a prefix; what follows the prefix is not pinned.
    EXPECT_EQ(error_of("<ForceField>").rfind("invalid config: failed to parse ffxml: ", 0), 0u);
    // A document type declaration is refused, with or without an internal subset of entities.
    for (const std::string body : {"<!DOCTYPE ForceField><ForceField/>",
                                   "<?xml version='1.0'?>\n<!DOCTYPE ForceField SYSTEM 'http://example.org/ff.dtd'>\n<ForceField/>",
                                   "<!DOCTYPE ForceField [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>]><ForceField><Info>&b;</Info></ForceField>"})
        EXPECT_EQ(error_of(body), "invalid config: failed to parse ffxml: document type declarations are not accepted") << body;
}

TEST(RelaxReports, MergeAndSummary) {
    using vorn_build::contract::RelaxReport;
    RelaxReport base;
    base.mode = "graph_spring";
    // The base is already at the largest count, so adding the follow-up's one step must stop there
    // and not wrap round to 0.
    base.steps_executed = std::numeric_limits<std::uint64_t>::max();
    base.final_overlap_pairs = 4;
    base.final_max_clash = 0.3f;
    RelaxReport follow;
    follow.mode = "targeted_steric";
    follow.steps_executed = 1;
    follow.movable_atom_count = 6;
    // The lists differ in length. The first 8 atoms each moved 1 Å, and the expected RMS of 1.0
    // means that the mean is taken over those 8; dividing by 10 would give about 0.89.
    std::vector<std::array<float, 3>> before(10, {0, 0, 0}), after(8, {1, 0, 0});
    const auto m = vorn_build::contract::merge_relax_report_with_followup_stage(base, follow, before, after);
    EXPECT_EQ(m.steps_executed, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FLOAT_EQ(m.rms_displacement, 1.0f);
    EXPECT_EQ(m.fallback_mode, "targeted_steric");
    EXPECT_EQ(m.pre_fallback_overlap_pairs, 4u);
    EXPECT_EQ(m.movable_atom_count, 6u);
    EXPECT_FALSE(m.initial_energy_kcal_mol);

    const auto none = vorn_build::contract::overlap_status_summary(nullptr, std::nullopt, std::nullopt);
    EXPECT_EQ(none.status, "not_evaluated");
    EXPECT_FALSE(none.report_source);
    RelaxReport clean;
    // base still reports 4 overlaps, but the relax report passed after it takes precedence, so the
    // summary is clear with 0 pairs.
    const auto s = vorn_build::contract::overlap_status_summary(nullptr, base, clean);
    EXPECT_EQ(s.status, "clear");
    EXPECT_EQ(s.report_source, "relax");
    EXPECT_EQ(s.overlap_pairs, 0u);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

std::string training_pdb() {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    return (fs::path(root ? root : ".") / "components/vorn-build/tests/data/polyethylene_trimer.pdb").string();
}

// Builds a chain of n residues and hands its edges back through the last parameter. They are
// appended, so the vector must come in empty; the callers then make the spring plan of the same
// chain from it.
PolymerBuiltArtifact walk(std::size_t n, const std::string& mode, std::vector<GraphEdgeSpec>& edges) {
    std::vector<GraphNodeSpec> nodes;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = i == 0 ? "HEA" : (i + 1 == n ? "TAI" : "REP");
        nodes.push_back({"t", name, name});
        if (i + 1 < n) {
            GraphEdgeSpec e;
            e.edge_id = "e" + std::to_string(i);
            e.parent_attach_atom = "C2";
            e.child_attach_atom = "C1";
            e.torsion_mode = "trans";
            e.parent = i;
            e.child = i + 1;
            edges.push_back(e);
        }
    }
    return build_polymer_graph(training_pdb(), 3, nodes, edges, 0, mode, "training", 11, false,
                               (fs::temp_directory_path() / "vorn_build_cleanup" / "walk.pdb").string());
}

// Solver cleanup, then the synthetic-topology stage on a random-walk polyethylene: the build QC
// passes and no non-bonded pair comes closer than 1.2 Å.
TEST(CleanupStages, RandomWalkChainComesOutClean) {
    std::vector<GraphEdgeSpec> edges;
    auto art = walk(20, "random_walk", edges);
    const auto plan = graph_spring_plan(edges, 0, 20);
    const auto solver = run_internal_cleanup_pipeline(art, plan, "random_walk");
    ASSERT_TRUE(solver.report);
    EXPECT_EQ(solver.report->mode, "graph_spring");
    // This stage starts from the coordinates the solver cleanup left in art, so the order of the
    // two calls matters.
    const auto synth = run_synthetic_topology_cleanup_stage(art, training_pdb(), std::nullopt);
    ASSERT_TRUE(synth.report);
    EXPECT_FALSE(synth.skip_warning);
    EXPECT_EQ(synth.report->mode, "synthetic_bonded");
    EXPECT_EQ(synth.report->steps_requested >= 720u, true);
    EXPECT_TRUE(synth.report->termination_reason);
    EXPECT_TRUE(synth.report->initial_energy_kcal_mol);
    // art.qc_report is read as the stages left it, with no recomputation here, so the test also
    // depends on them keeping that report in step with the coordinates.
    EXPECT_NO_THROW(ensure_build_qc_passes(art.qc_report));
    ASSERT_TRUE(art.qc_report.min_nonbonded_distance_angstrom);
    EXPECT_GT(*art.qc_report.min_nonbonded_distance_angstrom, 1.2f);
    const auto summary = vorn_build::contract::overlap_status_summary(&art.output, solver.report, std::nullopt);
    EXPECT_EQ(summary.report_source, "solver_cleanup");
}

TEST(CleanupStages, ExtendedSkipsSolverCleanupAndBadTrainingSkipsSynthetic) {
    std::vector<GraphEdgeSpec> edges;
    auto art = walk(5, "extended", edges);
    const auto before = art;
    const auto solver = run_internal_cleanup_pipeline(art, graph_spring_plan(edges, 0, 5), "extended");
    EXPECT_FALSE(solver.report);
    EXPECT_EQ(solver.elapsed_ms, 0u);
    EXPECT_EQ(art, before);
    // A training file that cannot be read ends in a warning on the result and not in an exception,
    // and the artifact must stay as it was.
    const auto synth = run_synthetic_topology_cleanup_stage(art, "/nonexistent/training.pdb", std::nullopt);
    EXPECT_FALSE(synth.report);
    ASSERT_TRUE(synth.skip_warning);
    EXPECT_EQ(synth.skip_warning->rfind(
                  "synthetic bonded cleanup skipped because synthetic topology could not be built: io error: ", 0),
              0u);
    EXPECT_EQ(art, before);
}

}  // namespace

}  // namespace polymer_topology_test
