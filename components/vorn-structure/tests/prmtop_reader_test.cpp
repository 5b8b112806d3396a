/*
 * Checks parse_prmtop and the functions that derive radii, charges and pairs from an
 * AmberTopology. The reader tests build a file out of %FLAG sections with the helper section, send
 * it through read or read_error and compare the parsed lists or the exact message. What happens to
 * a short list depends on the inputs: a POINTERS section makes it an error, an expected atom count
 * pads it, and with neither it stays as it is. The PrmtopDerived tests need no file and set the
 * fields of a topology by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "structure_test_files.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/error.hpp"

namespace prmtop_reader_test {

using namespace vorn_structure;
using structure_test::expect_error;
using Kind = StructureError::Kind;

namespace {

// Adds no line end after the body, so a body has to bring its own or the next %FLAG would land on
// its last line.
std::string section(const std::string& name, const std::string& format, const std::string& body) {
    return "%FLAG " + name + "\n%FORMAT(" + format + ")\n" + body;
}

class PrmtopReader : public structure_test::ScratchDir {
protected:
    // n is the number of atoms that the coordinates hold. The default 0 stands for no expectation.
    AmberTopology read(const std::string& text, std::uint64_t n = 0) {
        return parse_prmtop(write("t.prmtop", text).string(), n);
    }
    // Writes to the same t.prmtop as read, which lets a test predict messages that contain the
    // path.
    StructureError read_error(const std::string& text, std::uint64_t n = 0) {
        const auto p = write("t.prmtop", text).string();
        return expect_error([&] { parse_prmtop(p, n); });
    }
};

TEST_F(PrmtopReader, FilesWithoutAtomsOrCutShortAreRefused) {
    // Empty, cut before the atom names, or given for coordinates that expect atoms: no topology.
    const std::string no_names = "%VERSION nothing else\n" + section("POINTERS", "10I8", "       3\n");
    const std::string none = "parse error: " + path("t.prmtop").string() + ": no atoms found in amber prmtop";
    // An empty file has the same message whether or not atoms are expected.
    for (const std::uint64_t n : {0u, 3u}) EXPECT_EQ(read_error("", n).what(), none);
    EXPECT_EQ(read_error(no_names, 3).what(), none);
    // The same text as above, but with no atoms expected the parser goes on to the POINTERS check
    // and reports that one.
    EXPECT_STREQ(read_error(no_names, 0).what(), "parse error: amber prmtop NATOM length mismatch: got 0, expected 3");
    // Cut inside a per-atom section: fewer values than NATOM.
    const std::string head = section("POINTERS", "10I8", "       3\n") + section("ATOM_NAME", "20a4", "N   CA  C   \n");
    // CHARGE holds two values for the three atoms that POINTERS declares.
    StructureError e = read_error(head + section("CHARGE", "5E16.8", "  1.82223000E+01 -9.11115000E+00\n"));
    EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
    EXPECT_STREQ(e.what(), "parse error: amber prmtop CHARGE length mismatch: got 2, expected 3");
    EXPECT_STREQ(read_error(head + section("MASS", "5E16.8", "14.0\n")).what(),
                 "parse error: amber prmtop MASS length mismatch: got 1, expected 3");
    // Sections that are missing altogether keep their defaults.
    const AmberTopology t = read(head);
    EXPECT_EQ(t.atom_names.size(), 3u);
    EXPECT_TRUE(t.masses.empty());
    EXPECT_EQ(t.residue_labels, std::vector<std::string>{"MOL"});
    EXPECT_EQ(t.residue_pointers, std::vector<std::uint64_t>{1});
    EXPECT_FALSE(t.radius_set);
    EXPECT_EQ(t.ipol, 0u);

    // Names for fewer atoms than the coordinates hold describe another molecule: refused, not padded.
    EXPECT_STREQ(read_error("%VERSION\n" + section("ATOM_NAME", "20a4", "N\n"), 3).what(),
                 "invalid structure data: amber prmtop has 1 atoms but the coordinates have 3");
}

TEST_F(PrmtopReader, ShortListsArePaddedToTheExpectedCount) {
    const AmberTopology t = read(section("ATOM_NAME", "20a4", "N   CA  C   \n") +
                                 section("ATOM_TYPE_INDEX", "10I8", "       7\n") +
                                 section("MASS", "5E16.8", "  1.40000000E+01\n"), 3);
    EXPECT_EQ(t.atom_names, (std::vector<std::string>{"N", "CA", "C"}));
    // A missing type index is filled with the atom's own place counted from 1, so only the first
    // entry, 7, comes from the file.
    EXPECT_EQ(t.atom_type_indices, (std::vector<std::uint64_t>{7, 2, 3}));
    // The file gives the first mass only, and the padding value is 12.
    EXPECT_EQ(t.masses, (std::vector<float>{14.0f, 12.0f, 12.0f}));
    // Without a section for the atom types, the atom names are used.
    EXPECT_EQ(t.amber_atom_types, (std::vector<std::string>{"N", "CA", "C"}));
    // Names of another count than the expected one are refused rather than padded or cut.
    for (std::uint64_t n : {2, 4}) {
        const StructureError e = read_error(section("ATOM_NAME", "20a4", "N   CA  C   \n"), n);
        EXPECT_EQ(e.kind(), Kind::Invalid);
        EXPECT_EQ(e.message(), "amber prmtop has 3 atoms but the coordinates have " + std::to_string(n));
    }
}

TEST_F(PrmtopReader, TokensThatDoNotConvertAreDropped) {
    // The second CHARGE section is appended to the first. Of the first one's four words, 1.0D+00
    // and **** do not convert, which leaves two charges, and 0.0 from the second makes three.
    const AmberTopology t = read(
        "%VERSION  VERSION_STAMP = V0001.000\n" + section("ATOM_NAME", "20a4", "C\n") + section("CHARGE", "5E16.8", "  1.82223000E+01 -18.2223 1.0D+00 ****\n") +
        section("CHARGE", "5E16.8", "0.0\n") + section("JOIN_ARRAY", "10I8", "       1      -1      +3\n") +
        section("NONBONDED_PARM_INDEX", "10I8", "       1      -1      +3\n") +
        section("ATOMIC_NUMBER", "10I8", "  -1  +6 99999999999\n") + section("MASS", "5E16.8", "inf -nan 1e60 .5 5.\n"));
    ASSERT_EQ(t.charges.size(), 3u);
    // Charges are divided by 18.2223, the factor Amber stores them with, so 18.2223 in the file is
    // a charge of 1.
    EXPECT_FLOAT_EQ(t.charges[0], 1.0f);
    EXPECT_FLOAT_EQ(t.charges[1], -1.0f);
    EXPECT_EQ(t.charges[2], 0.0f);
    // The list is unsigned, so -1 does not convert and is dropped; a plus sign is accepted.
    EXPECT_EQ(t.join_array, (std::vector<std::uint64_t>{1, 3}));
    // Negative type-pair entries (10-12 pairs) keep their places.
    EXPECT_EQ(t.nonbonded_parm_index, (std::vector<std::int64_t>{1, -1, 3}));
    // 99999999999 does not fit 32 bits and is dropped, while -1 is kept because this list is
    // signed.
    EXPECT_EQ(t.atomic_numbers, (std::vector<std::int32_t>{-1, 6}));
    ASSERT_EQ(t.masses.size(), 5u);
    // Infinity and NaN are accepted as words, and 1e60 turns into infinity instead of being
    // dropped as the integer above was. There are five masses for one atom, which passes because
    // no POINTERS section asks for a count.
    EXPECT_TRUE(std::isinf(t.masses[0]));
    EXPECT_TRUE(std::isnan(t.masses[1]));
    EXPECT_TRUE(std::isinf(t.masses[2]));  // beyond single precision
    EXPECT_EQ(t.masses[3], 0.5f);
    EXPECT_EQ(t.masses[4], 5.0f);
}

TEST_F(PrmtopReader, HeadersLabelsAndSpecialSections) {
    // Data before the first header, data under a %FLAG without a name and the TITLE section must
    // all leave the lists alone. In particular IGNORED and the X and Y of the title must not turn
    // up as atom names.
    const AmberTopology t = read(
        "ATOM_NAME stray data before any header\n" + section("ATOM_NAME", "20a4", "HD11HD12CA  N\n") +
        "%FLAG\n%FORMAT(20a4)\nIGNORED\n" + section("TITLE", "20a4", "X   Y\n") +
        section("RADIUS_SET", "1a80", "modified   Bondi \t radii\n\n") + section("IPOL", "1I8", "       1 bad       0\n") +
        section("RESIDUE_LABEL", "20a4", "WAT WAT \n"));
    // (20a4) fields: names that fill their four columns are still separate names.
    EXPECT_EQ(t.atom_names, (std::vector<std::string>{"HD11", "HD12", "CA", "N"}));
    // Runs of blanks and tabs shrink to one blank, and the empty line at the end adds nothing.
    EXPECT_EQ(t.radius_set, "modified Bondi radii");
    EXPECT_EQ(t.ipol, 0u);  // the last good token wins
    EXPECT_EQ(t.residue_labels, (std::vector<std::string>{"WAT", "WAT"}));
    // There is one exclusion list for each atom even without the sections for them, so callers can
    // index by atom.
    EXPECT_EQ(t.excluded_atoms.size(), 4u);
}

TEST_F(PrmtopReader, CrLfReadsLikeLf) {
    const std::string text = section("POINTERS", "10I8", "       2\n") + section("ATOM_NAME", "20a4", "C1  O2  \n") +
                             section("CHARGE", "5E16.8", "  1.82223000E+01 -9.11115000E+00\n") +
                             section("RADIUS_SET", "1a80", "mbondi\n");
    std::string crlf;
    for (char c : text) {
        // Puts a carriage return in front of each line end and changes nothing else, so any
        // difference between the two results comes from the line ends.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(read(text), read(crlf));
    // The label is the last word on its line, where a carriage return left in place would become
    // part of it.
    EXPECT_EQ(read(crlf).radius_set, "mbondi");
}

TEST_F(PrmtopReader, BondedTermsAreFiledByTheirFlags) {
    // The file stores three times the 0-based atom index, then a type index that counts from 1. So
    // 30 6 1 is atoms 10 and 2 with type 1. In 3 5 2 both numbers divide down to atom 1, which
    // leaves no bond.
    const AmberTopology t = read(
        section("ATOM_NAME", "20a4", "A   B   C   D   E   F   G   H   I   J   K   \n") +
        section("BONDS_INC_HYDROGEN", "10I8", "      30       6       1       3       5       2\n") +
        section("BONDS_WITHOUT_HYDROGEN", "10I8", "       0       3       4\n") +
        section("ANGLES_WITHOUT_HYDROGEN", "10I8", "       0       3       6       2\n") +
        section("DIHEDRALS_INC_HYDROGEN", "10I8", "       0       3      -6       9       4\n") +
        section("DIHEDRALS_WITHOUT_HYDROGEN", "10I8", "       0       3       6      -9       5      -3       6      -9     -12       6\n"));
    // (30, 6) becomes (2, 10) smaller first; (3, 5) is one atom and is dropped; hydrogen bonds first.
    EXPECT_EQ(t.bonds, (std::vector<AmberTopology::Pair>{{2, 10}, {0, 1}}));
    // The type goes with its bond: type 2 belonged to the dropped one and is missing here too, so
    // the two lists stay in step.
    EXPECT_EQ(t.bond_type_indices, (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(t.angles, (std::vector<AmberTopology::Triple>{{0, 1, 2}}));
    EXPECT_EQ(t.angle_type_indices, (std::vector<std::uint64_t>{2}));
    // A negative third index only switches the 1-4 interaction off; a negative fourth one marks an
    // improper torsion.
    EXPECT_EQ(t.dihedrals, (std::vector<AmberTopology::Quad>{{0, 1, 2, 3}}));
    EXPECT_EQ(t.dihedral_type_indices, (std::vector<std::uint64_t>{4}));
    // Signs are removed before dividing: 3 6 -9 -12 becomes 1, 2, 3, 4. With both the third and
    // the fourth index negative it is still an improper.
    EXPECT_EQ(t.impropers, (std::vector<AmberTopology::Quad>{{0, 1, 2, 3}, {1, 2, 3, 4}}));
    EXPECT_EQ(t.improper_type_indices, (std::vector<std::uint64_t>{5, 6}));
}

TEST_F(PrmtopReader, TermsNamingAtomsPastTheLastAreRefused) {
    const std::string names = section("ATOM_NAME", "20a4", "A   B   C   \n");
    // The messages count atoms from 1: an entry of 9 is index 3 and so atom 4, and -15 is index 5
    // and so atom 6. In the second case the first bond is good, which shows that later entries are
    // checked too.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {section("BONDS_WITHOUT_HYDROGEN", "10I8", "       0       9       1\n"),
         "amber prmtop bond names atom 4 beyond atom count 3"},
        {section("BONDS_INC_HYDROGEN", "10I8", "       0       3       1     300       3       1\n"),
         "amber prmtop bond names atom 101 beyond atom count 3"},
        {section("ANGLES_INC_HYDROGEN", "10I8", "       0       3      12       1\n"),
         "amber prmtop angle names atom 5 beyond atom count 3"},
        {section("DIHEDRALS_WITHOUT_HYDROGEN", "10I8", "       0       3       6     -15       1\n"),
         "amber prmtop dihedral names atom 6 beyond atom count 3"},
    };
    for (const auto& c : cases) {
        const StructureError e = read_error(names + c.body);
        EXPECT_EQ(e.kind(), Kind::Parse);
        EXPECT_EQ(e.message(), c.message);
    }
    // The declared atom count is checked first, so a file cut short says so.
    EXPECT_EQ(read_error(section("POINTERS", "10I8", "       5\n") + names + cases[0].body).message(),
              "amber prmtop NATOM length mismatch: got 3, expected 5");
    // An entry of 6 is index 2, the last of three atoms, and still valid.
    EXPECT_EQ(read(names + section("BONDS_WITHOUT_HYDROGEN", "10I8", "       0       6       1\n")).bonds.size(), 1u);
}

TEST_F(PrmtopReader, ExclusionListsFollowTheCounts) {
    // The third atom has no count and gets an empty list. The 0 in the list is kept as an entry,
    // and position 10 of POINTERS asks for exactly these three entries.
    const AmberTopology t = read(section("POINTERS", "10I8", "       3       0       0       0       0       0       0       0       0       0\n       3\n") +
                                 section("ATOM_NAME", "20a4", "A   B   C   \n") +
                                 section("NUMBER_EXCLUDED_ATOMS", "10I8", "       2       1\n") +
                                 section("EXCLUDED_ATOMS_LIST", "10I8", "       2       3       0\n"));
    EXPECT_EQ(t.excluded_atoms, (std::vector<std::vector<std::uint64_t>>{{2, 3}, {0}, {}}));

    // The second atom claims five entries, but only 6 is left after the first has taken 4 and 5.
    // The lists end with the data, and the third atom gets nothing.
    const AmberTopology cut = read(section("ATOM_NAME", "20a4", "A   B   C\n") + section("NUMBER_EXCLUDED_ATOMS", "10I8", "2 5 1\n") +
                                   section("EXCLUDED_ATOMS_LIST", "10I8", "4 5 6\n"));
    EXPECT_EQ(cut.excluded_atoms, (std::vector<std::vector<std::uint64_t>>{{4, 5}, {6}, {}}));
}

TEST_F(PrmtopReader, BondedListErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // None of these texts has atom names, so the divisibility check must come before the one for a
    // file without atoms. Bond messages name their section, while those for angles and dihedrals
    // name only the kind of term.
    const std::vector<Case> cases = {
        {section("BONDS_INC_HYDROGEN", "10I8", "0 3\n"), "amber prmtop BONDS_INC_HYDROGEN entry count is not divisible by 3"},
        {section("BONDS_WITHOUT_HYDROGEN", "10I8", "0 3 1 6\n"),
         "amber prmtop BONDS_WITHOUT_HYDROGEN entry count is not divisible by 3"},
        {section("ANGLES_INC_HYDROGEN", "10I8", "0 3 6\n"), "amber prmtop angle entry count is not divisible by 4"},
        {section("DIHEDRALS_WITHOUT_HYDROGEN", "10I8", "0 3 6 9\n"),
         "amber prmtop dihedral entry count is not divisible by 5"},
        // A dropped token shifts the rest and breaks the count.
        {section("BONDS_INC_HYDROGEN", "10I8", "0 -3 1\n"), "amber prmtop BONDS_INC_HYDROGEN entry count is not divisible by 3"},
    };
    for (const Case& c : cases) {
        const StructureError e = read_error(c.text);
        EXPECT_EQ(e.kind(), Kind::Parse);
        EXPECT_EQ(e.message(), c.message);
        // what() is message() with the prefix for the kind in front.
        EXPECT_EQ(std::string(e.what()), "parse error: " + c.message);
    }
}

TEST_F(PrmtopReader, PointerChecks) {
    const std::string atoms = section("ATOM_NAME", "20a4", "A   B   \n");
    // Positions: 0 NATOM, 1 NTYPES, 2 NBONH, 3 MBONA, 10 NEXT, 11 NRES, 15 NUMBND, 16 NUMANG, 17 NPTRA,
    // 18 NATYP, 19 NPHB.
    auto pointers = [](std::vector<int> v) {
        std::string body;
        // Ten numbers to a line, as the format 10I8 says; a list of exactly ten gets an empty line
        // after it, which is harmless.
        for (std::size_t i = 0; i < v.size(); ++i) body += std::to_string(v[i]) + (i % 10 == 9 ? "\n" : " ");
        return section("POINTERS", "10I8", body + "\n");
    };
    struct Case {
        std::vector<int> pointers;
        std::string extra;
        // A case with no message is one that has to be read without an error.
        std::string message;  // empty: passes
    };
    // Counts are compared with what was kept, not with what was written: in the MBONA case the
    // bond 0 0 joins an atom to itself and is dropped, so the file has one bond and the message
    // says 0. NRES is compared with the default single residue, which is why 1 passes without a
    // residue section and 2 does not.
    const std::vector<Case> cases = {
        {{3}, "", "amber prmtop NATOM length mismatch: got 2, expected 3"},
        // Types no atom has are kept (ParmEd's strip of a solvated topology); an atom's type may not
        // pass NTYPES, and the pair index is NTYPES x NTYPES.
        {{2, 5}, section("ATOM_TYPE_INDEX", "10I8", "1 2\n"), ""},
        {{2, 1}, section("ATOM_TYPE_INDEX", "10I8", "1 2\n"), "amber prmtop ATOM_TYPE_INDEX names type 2, past NTYPES 1"},
        {{2, 2}, section("ATOM_TYPE_INDEX", "10I8", "1 2\n") + section("NONBONDED_PARM_INDEX", "10I8", "1 2 3\n"),
         "amber prmtop NONBONDED_PARM_INDEX length mismatch: got 3, expected 4 (NTYPES 2 squared)"},
        {{2, 0, 1}, "", "amber prmtop NBONH length mismatch: got 0, expected 1"},
        {{2, 0, 0, 1}, section("BONDS_WITHOUT_HYDROGEN", "10I8", "0 0 1\n"),
         "amber prmtop MBONA length mismatch: got 0, expected 1"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "", "amber prmtop NRES length mismatch: got 1, expected 2"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1}, "", "amber prmtop NEXT length mismatch: got 0, expected 5"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "", "amber prmtop NUMBND length mismatch: got 0, expected 2"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", "amber prmtop NUMANG length mismatch: got 0, expected 1"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", "amber prmtop NPTRA length mismatch: got 0, expected 1"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "", "amber prmtop NATYP length mismatch: got 1, expected 2"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", "amber prmtop NPHB length mismatch: got 0, expected 1"},
        // NATYP 1 passes without SOLTY; zeros are never compared; 12 values check only the first ones.
        {{2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0}, "", ""},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", ""},
        // NATOM is checked before NTYPES.
        {{1, 9}, "", "amber prmtop NATOM length mismatch: got 2, expected 1"},
    };
    for (const Case& c : cases) {
        // The atom names give two atoms, so a case about a later pointer has to start with 2 or it
        // would stop at NATOM.
        const std::string text = pointers(c.pointers) + atoms + c.extra;
        if (c.message.empty()) {
            EXPECT_NO_THROW(read(text));
        } else {
            EXPECT_EQ(read_error(text).message(), c.message);
        }
    }
}

TEST_F(PrmtopReader, IoErrors) {
    const StructureError missing = expect_error([&] { read_prmtop_topology(path("absent.prmtop").string()); });
    EXPECT_EQ(missing.kind(), Kind::Io);
    // The lower-level error behind the failure is kept and can be asked for.
    EXPECT_TRUE(missing.cause());
    // The two bytes after C cannot occur in UTF-8, so a file that exists can fail as Io as well.
    const StructureError bad = read_error(section("ATOM_NAME", "20a4", "C\xff\xfe\n"));
    EXPECT_EQ(bad.kind(), Kind::Io);
}

// ---- values derived from a topology ----

TEST(PrmtopDerived, VanDerWaalsRadiiFromTheLennardJonesDiagonal) {
    // The radius is half of (2A / B)^(1/6), with A and B from the pair of a type with itself. Type
    // 1 finds entry 1 in the pair index, so A = 1 and B = 2 give 0.5. Type 2 finds the last of the
    // four, entry 3, so A = 4 and B = 1 give half of 8^(1/6).
    AmberTopology t;
    t.atom_names = {"A", "B", "C", "D"};
    t.atom_type_indices = {1, 2, 0, 1};
    t.nonbonded_parm_index = {1, 2, 2, 3};  // 2 x 2 types
    t.lennard_jones_acoef = {1.0f, 0.0f, 4.0f};
    t.lennard_jones_bcoef = {2.0f, 0.0f, 1.0f};
    std::vector<float> r = vdw_radii_for_topology(t);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_FLOAT_EQ(r[0], 0.5f);
    EXPECT_FLOAT_EQ(r[1], 0.5f * static_cast<float>(std::pow(8.0, 1.0 / 6.0)));
    EXPECT_EQ(r[2], 0.0f);  // type index 0
    EXPECT_FLOAT_EQ(r[3], 0.5f);

    AmberTopology zero_diag = t;
    // Changes only the diagonal entry of type 2. Entries count from 1, so 0 points at no
    // coefficients and the radius is 0.
    zero_diag.nonbonded_parm_index = {1, 2, 2, 0};
    EXPECT_EQ(vdw_radii_for_topology(zero_diag)[1], 0.0f);
    // A negative entry gives 0 as well, and the atoms of type 1 keep their 0.5.
    zero_diag.nonbonded_parm_index = {1, 2, 2, -1};
    EXPECT_EQ(vdw_radii_for_topology(zero_diag), (std::vector<float>{0.5f, 0.0f, 0.0f, 0.5f}));
    AmberTopology bad_b = t;
    // A negative or NaN coefficient must not reach the root: atoms of both types get 0, not NaN.
    bad_b.lennard_jones_bcoef = {-2.0f, 0.0f, std::nanf("")};
    EXPECT_EQ(vdw_radii_for_topology(bad_b), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));

    AmberTopology short_index = t;
    // Three entries cannot be the square of two types. The whole result is then empty, unlike a
    // radius of 0, which concerns a single atom.
    short_index.nonbonded_parm_index = {1, 2, 2};
    EXPECT_TRUE(vdw_radii_for_topology(short_index).empty());
    AmberTopology no_b = t;
    no_b.lennard_jones_bcoef.clear();
    EXPECT_TRUE(vdw_radii_for_topology(no_b).empty());
}

TEST(PrmtopDerived, ParseRadiiByElement) {
    AmberTopology t;
    // The atomic number decides where it is usable: the first X gets carbon's 1.7, and 17 gives 0.
    // For 0, for 200 and for OW, which has no number at all, the name is used: 1HB is read as H,
    // s1 after its blank as sulfur, and 123 has no letter and gives 0.
    t.atom_names = {"X", "X", "1HB", "CA", "123", " s1", "OW"};
    t.atomic_numbers = {6, 17, 0, 0, 0, 200};
    EXPECT_EQ(parse_radii_for_topology(t), (std::vector<float>{1.7f, 0.0f, 1.0f, 1.7f, 0.0f, 1.85f, 1.4f}));
}

TEST(PrmtopDerived, TypeIndicesAndExceptionPairs) {
    // A single 0 is replaced by 1. It is not the atom's place, which would be 2 here.
    EXPECT_EQ(type_indices_or_default({3, 0, 2}, 3), (std::vector<std::uint64_t>{3, 1, 2}));
    // A list of the wrong length is not used at all, so the 3 is lost and each atom gets type 1.
    EXPECT_EQ(type_indices_or_default({3, 0}, 3), (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_TRUE(type_indices_or_default({3}, 0).empty());

    // Takes bonds, then angles. Each pair is stored smaller first, so 5 2 and 2 5 are one entry.
    // An angle adds only its two ends: 7 5 2 gives 2 and 7, and the 5 in the middle plays no part.
    const auto pairs = base_nonbonded_exception_pairs({{5, 2}, {2, 5}, {4, 4}}, {{7, 5, 2}});
    EXPECT_EQ(pairs, (std::set<std::pair<std::uint64_t, std::uint64_t>>{{2, 5}, {2, 7}, {4, 4}}));
}

TEST(PrmtopDerived, ResidueNumbersAndElementSymbols) {
    // Pointers hold the first atom of each residue counted from 1, while the atom argument counts
    // from 0. Atom 3 is thus the fourth atom and opens residue 2, and an index past the last
    // pointer falls in the last residue.
    const std::vector<std::uint64_t> pointers{1, 4, 7};
    EXPECT_EQ(residue_number_for_atom(pointers, 0), 1u);
    EXPECT_EQ(residue_number_for_atom(pointers, 3), 2u);
    EXPECT_EQ(residue_number_for_atom(pointers, 100), 3u);
    EXPECT_EQ(residue_number_for_atom({5, 1}, 0), 1u);  // the scan stops at the first larger pointer
    // With no pointers the number is 1, so a residue number is never 0.
    EXPECT_EQ(residue_number_for_atom({}, 9), 1u);
    EXPECT_EQ(element_symbol_for_atomic_number(1), "H");
    EXPECT_EQ(element_symbol_for_atomic_number(17), "Cl");
    EXPECT_EQ(element_symbol_for_atomic_number(118), "Og");
    EXPECT_EQ(element_symbol_for_atomic_number(0), "");
    EXPECT_EQ(element_symbol_for_atomic_number(119), "");
}

TEST_F(PrmtopReader, ChargesAndTotalCharge) {
    // After the division by 18.2223 the charges are 0.5, -0.25 and -0.25, which add up to exactly
    // 0 in floating point.
    const auto p = write("q.prmtop", section("ATOM_NAME", "20a4", "A   B   C\n") +
                                         section("CHARGE", "5E16.8", "9.11115 -4.555575 -4.555575\n")).string();
    EXPECT_EQ(read_prmtop_atom_charges(p).size(), 3u);
    const float total = read_prmtop_total_charge(p);
    EXPECT_EQ(total, 0.0f);
    // Zero compares equal to negative zero, so the sign needs a check of its own; otherwise the
    // total could be printed as -0.
    EXPECT_FALSE(std::signbit(total));
    const auto empty = write("e.prmtop", "").string();
    EXPECT_EQ(expect_error([&] { read_prmtop_total_charge(empty); }).message(), empty + ": no atoms found in amber prmtop");
    const auto broken = write("b.prmtop", section("POINTERS", "10I8", "5\n")).string();
    // Errors of the parser come through unchanged: a file with nothing but POINTERS fails on
    // NATOM, as it does in parse_prmtop.
    EXPECT_EQ(expect_error([&] { read_prmtop_total_charge(broken); }).message(),
              "amber prmtop NATOM length mismatch: got 0, expected 5");
}

}  // namespace

}  // namespace prmtop_reader_test
