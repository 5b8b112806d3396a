/*
 * Checks how a training oligomer is cut into residue templates and what is measured on it.
 * group_residues sorts atoms into residues by number, name and chain, resets some of their fields,
 * renumbers bonds to local indices and falls back on distance-based bonds where a residue has
 * none. observed_attach_distance then reads the gap between two named atoms of neighbouring
 * templates. Most inputs lie on the x axis, so expected distances are plain differences.
 */
#include <gtest/gtest.h>

#include "vorn_build/polymer/templates.hpp"
#include "vorn_pack/error.hpp"

namespace polymer_templates_test {

namespace {

using vorn_build::polymer::covalent_radius_angstrom;
using vorn_build::polymer::group_residues;
using vorn_build::polymer::infer_local_bonds;
using vorn_build::polymer::observed_attach_distance;
using vorn_structure::AtomRecord;
using vorn_structure::MoleculeData;

// The charge of 0.4 and the mol_id of 7 differ from the 0 and 1 that group_residues must write, so
// a field left as it was shows up in the tests.
AtomRecord atom(std::string name, std::string element, std::string resname, int resid, float x,
                char32_t chain = U'A') {
    AtomRecord a;
    a.name = std::move(name);
    a.element = std::move(element);
    a.resname = std::move(resname);
    a.resid = resid;
    a.chain = chain;
    a.position = {x, 0.0f, 0.0f};
    a.charge = 0.4f;
    a.mol_id = 7;
    return a;
}

// Three two-carbon residues along x, 1.5 Å between neighbouring carbons.
MoleculeData ethylene_trimer() {
    MoleculeData m;
    for (int r = 0; r < 3; ++r) {
        const float x0 = 3.0f * static_cast<float>(r);
        // Carbons land at x = 0, 1.5, 3, 4.5, 6 and 7.5, so the gap between residues equals the
        // bond inside one. The names carry spaces, which later lookups by "C2" have to ignore.
        m.atoms.push_back(atom(" C1 ", "C", r == 0 ? "HEA" : (r == 1 ? "REP" : "TAI"), r + 1, x0));
        m.atoms.push_back(atom(" C2 ", "C", r == 0 ? "HEA" : (r == 1 ? "REP" : "TAI"), r + 1, x0 + 1.5f));
    }
    return m;
}

TEST(CovalentRadius, TableCaseAndDefault) {
    EXPECT_FLOAT_EQ(covalent_radius_angstrom("C"), 0.76f);
    EXPECT_FLOAT_EQ(covalent_radius_angstrom(" cl "), 1.02f);
    EXPECT_FLOAT_EQ(covalent_radius_angstrom("BR"), 1.20f);
    EXPECT_FLOAT_EQ(covalent_radius_angstrom("Si"), 1.11f);
    EXPECT_FLOAT_EQ(covalent_radius_angstrom("Fe"), 0.80f);
    EXPECT_FLOAT_EQ(covalent_radius_angstrom(""), 0.80f);
}

TEST(InferLocalBonds, DistanceWindowPerElementPair) {
    struct Case {
        const char* a;
        const char* b;
        float d;
        bool bonded;
    };
    // C-C pairs bond up to a limit between 1.96 and 1.99 Å, about 0.45 above their radius sum of
    // 1.52. I-I stops between 2.19 and 2.25 Å although iodine is much larger, so the limit does
    // not simply grow with the radii. There is a lower bound too: 0.3 Å is too close to be a bond
    // and 0.35 Å is not.
    const Case cases[] = {
        {"C", "C", 1.9f, true},   {"C", "C", 1.96f, true}, {"C", "C", 1.99f, false}, {"C", "H", 1.5f, true},
        {"C", "H", 1.55f, false}, {"H", "H", 1.05f, true}, {"H", "H", 1.1f, false},  {"I", "I", 2.19f, true},
        {"I", "I", 2.25f, false}, {"C", "C", 0.3f, false}, {"C", "C", 0.35f, true},
    };
    for (const Case& c : cases) {
        std::vector<AtomRecord> atoms{atom("A", c.a, "X", 1, 0.0f), atom("B", c.b, "X", 1, c.d)};
        EXPECT_EQ(infer_local_bonds(atoms).size(), c.bonded ? 1u : 0u) << c.a << "-" << c.b << " at " << c.d;
    }
    // Ascending order in i, then j.
    std::vector<AtomRecord> chain{atom("A", "C", "X", 1, 0.0f), atom("B", "C", "X", 1, 1.5f),
                                  atom("C", "C", "X", 1, 3.0f)};
    // Atoms 0 and 2 are 3.0 Å apart, past the carbon limit, so no {0, 2} appears.
    EXPECT_EQ(infer_local_bonds(chain), (std::vector<vorn_build::polymer::IndexPair>{{0, 1}, {1, 2}}));
}

TEST(GroupResidues, TemplatesInFirstOccurrenceOrderWithResetFields) {
    MoleculeData m = ethylene_trimer();
    // An atom of the first residue placed after the others still joins it, in file order.
    m.atoms.push_back(atom("H1", "H", " HEA ", 1, -1.0f, U' '));
    // File index 6 is the late hydrogen. Inside the first template it becomes local index 2, so
    // {0, 6} turns into {0, 2}; in the same way {2, 3} becomes {0, 1} of the second template.
    m.bonds = {{0, 1}, {1, 0}, {0, 1}, {2, 3}, {1, 2}, {4, 5}, {0, 6}, {0, 99}};
    const auto t = group_residues(std::move(m));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].name, "HEA");
    EXPECT_EQ(t[1].name, "REP");
    ASSERT_EQ(t[0].atoms.size(), 3u);
    EXPECT_EQ(t[0].atoms[2].name, "H1");
    EXPECT_EQ(t[0].atoms[2].resname, "HEA");
    EXPECT_EQ(t[0].atoms[2].chain, U'A');
    for (const auto& tmpl : t)
        for (const auto& a : tmpl.atoms) {
            EXPECT_EQ(a.charge, 0.0f);
            EXPECT_EQ(a.mol_id, 1);
        }
    // Duplicate and reversed bonds held once; the inter-residue bond (1, 2) and the out-of-range
    // bond are dropped.
    EXPECT_EQ(t[0].bonds, (std::vector<vorn_build::polymer::IndexPair>{{0, 1}, {0, 2}}));
    EXPECT_EQ(t[1].bonds, (std::vector<vorn_build::polymer::IndexPair>{{0, 1}}));
    EXPECT_FLOAT_EQ(t[0].centroid[0], (0.0f + 1.5f - 1.0f) / 3.0f);
    EXPECT_FLOAT_EQ(t[2].centroid[0], 6.75f);
}

TEST(GroupResidues, ResidueKeys) {
    {  // Names differing only by spaces, numbers 1..3: three templates with one trimmed name.
        MoleculeData m;
        m.atoms = {atom("C", "C", "ETH", 1, 0), atom("C", "C", " ETH", 2, 3), atom("C", "C", "ETH ", 3, 6)};
        const auto t = group_residues(std::move(m));
        ASSERT_EQ(t.size(), 3u);
        for (const auto& x : t) EXPECT_EQ(x.name, "ETH");
    }
    {  // Same number and name in two chains: two templates; a blank name is "MOL".
        MoleculeData m;
        m.atoms = {atom("C", "C", "", 1, 0, U'A'), atom("C", "C", "", 1, 3, U'B'), atom("C", "C", "  ", 2, 6)};
        const auto t = group_residues(std::move(m));
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0].name, "MOL");
        EXPECT_EQ(t[2].name, "MOL");
    }
    {  // Chain ' ' and 'A' merge, leaving two residues: refused.
        MoleculeData m;
        m.atoms = {atom("C", "C", "ETH", 1, 0, U'A'), atom("C", "C", "ETH", 1, 3, U' '), atom("C", "C", "ETH", 2, 6)};
        // EXPECT_THROW alone would not check the kind and the message. FAIL is reached when
        // nothing is thrown.
        try {
            group_residues(std::move(m));
            FAIL();
        } catch (const vorn_pack::PackError& e) {
            EXPECT_EQ(e.kind(), vorn_pack::PackError::Kind::InvalidConfig);
            EXPECT_EQ(e.message(), "training oligomer must contain at least 3 residues");
        }
    }
    EXPECT_THROW(group_residues(MoleculeData{}), vorn_pack::PackError);
}

TEST(GroupResidues, InferredBondsWhenFileGivesNoneInsideResidues) {
    // The first pass has no bonds at all, the second has bonds that all cross residues. Either way
    // no residue has a bond of its own, and the 1.5 Å spacing makes the distance rule supply {0,
    // 1}.
    for (bool inter_only : {false, true}) {
        MoleculeData m = ethylene_trimer();
        if (inter_only) m.bonds = {{1, 2}, {3, 4}};
        const auto t = group_residues(std::move(m));
        for (const auto& x : t) EXPECT_EQ(x.bonds, (std::vector<vorn_build::polymer::IndexPair>{{0, 1}}));
    }
}

TEST(ObservedAttachDistance, FirstQualifyingConsecutivePair) {
    const auto t = group_residues(ethylene_trimer());
    EXPECT_FLOAT_EQ(*observed_attach_distance(t, "HEA", "REP", "C2", " C1"), 1.5f);
    // REP C1 at 3.0 and TAI C1 at 6.0 give 3.0 Å, so the result is a measured gap, with no demand
    // that the two atoms be close enough to bond.
    EXPECT_FLOAT_EQ(*observed_attach_distance(t, "REP", "TAI", "C1", "C1"), 3.0f);
    EXPECT_FALSE(observed_attach_distance(t, "HEA", "TAI", "C2", "C1"));  // not consecutive
    EXPECT_FALSE(observed_attach_distance(t, "HEA", "REP", "C2", "c1"));  // case-sensitive
    EXPECT_FALSE(observed_attach_distance({}, "HEA", "REP", "C2", "C1"));
}

}  // namespace

}  // namespace polymer_templates_test
