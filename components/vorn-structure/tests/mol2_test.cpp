/*
 * Writes short MOL2 texts to disk, parses them with read_mol2 and compares the atoms, bonds and
 * cell that come back. The error cases pin down both the kind of StructureError and its wording.
 * In the other direction write_mol2 is checked against exact text and by reading its output back,
 * so the writer and reader have to agree on names, elements, residues, charges and types. Bond ids
 * count from 1 in the files and from 0 in memory, and the expected values in these tests rely on
 * that shift.
 */
#include <gtest/gtest.h>

#include <string>

#include "structure_test_files.hpp"
#include "vorn_structure/mol2.hpp"

namespace mol2_test {

namespace {

using namespace vorn_structure;
using structure_test::expect_error;

class Mol2Test : public structure_test::ScratchDir {};

TEST_F(Mol2Test, ReadsAtomAndBondSectionsOnly) {
    // The input mixes forms the reader must accept: blanks around a section header, a tab before
    // an id, a Windows line end, extra trailing fields and a comment before the first section. The
    // SUBSTRUCTURE row must not be taken for an atom or a bond.
    const auto path = write("m.mol2",
                            "# comment before any section\n"
                            "@<TRIPOS>MOLECULE\nname 9 9 0 0 0\nSMALL\n\n"
                            "  @<TRIPOS>ATOM  \n"
                            "1 C1 0 0 0 C.3\n"
                            "2 C2 1.5 -2 3e1 C.ar 7\n"
                            "3 N1 0 0 0 N.am 2 LIG1 -0.5 DICT extra\n"
                            "4 O1 0 0 0 O.co2 3 LIG1 abc\n"
                            "5 skipped 0 0 0\n"
                            "\t6 CL1 0 0 0 Cl 1 LIG1 +0.25\r\n"
                            "7 DU 0 0 0 Du\n"
                            "8 HB1 0 0 0 1\n"
                            "9 123 0 0 0 9\n"
                            "@<TRIPOS>BOND\n"
                            "1 1 2 1\n"
                            "2 2 3 ar extra\n"
                            "3 1 2\n"
                            "4 6 8 1\n"
                            "@<TRIPOS>SUBSTRUCTURE\n"
                            "1 LIG1 1 TEMP 0 **** **** 0 ROOT\n");
    const MoleculeData m = read_mol2(path);
    // Nine rows stand in the atom section, but the row named "skipped" ends before the type field
    // and is dropped without an error, which leaves eight.
    ASSERT_EQ(m.atoms.size(), 8u);
    struct Expect {
        const char* name;
        const char* element;
        const char* resname;
        int resid;
        float charge;
    };
    // Fields a row leaves out get defaults: residue MOL, residue id 1, charge 0. The charge "abc"
    // on O1 also becomes 0 instead of failing the read. The types "1" and "9" name no element, so
    // HB1 takes H from its name, while the name 123 offers none and ends as X.
    const Expect expect[] = {{"C1", "C", "MOL", 1, 0.0f},      {"C2", "C", "MOL", 7, 0.0f},
                             {"N1", "N", "LIG1", 2, -0.5f},    {"O1", "O", "LIG1", 3, 0.0f},
                             {"CL1", "Cl", "LIG1", 1, 0.25f},  {"DU", "Du", "MOL", 1, 0.0f},
                             {"HB1", "H", "MOL", 1, 0.0f},     {"123", "X", "MOL", 1, 0.0f}};
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const AtomRecord& a = m.atoms[i];
        EXPECT_EQ(a.name, expect[i].name);
        EXPECT_EQ(a.element, expect[i].element);
        EXPECT_EQ(a.resname, expect[i].resname);
        EXPECT_EQ(a.resid, expect[i].resid);
        EXPECT_EQ(a.charge, expect[i].charge);
        EXPECT_EQ(a.chain, U'A');
        EXPECT_EQ(a.segid, "");
        EXPECT_EQ(a.mol_id, 1);
        EXPECT_EQ(a.record_kind, RecordKind::Atom);
        EXPECT_FALSE(a.details);
    }
    // Coordinates may use an exponent: 3e1 is read as 30. For the bonds checked next, the row "3 1
    // 2" has no type and is dropped, and "4 6 8 1" joins the sixth and eighth accepted atoms, DU
    // and 123, giving {5, 7}.
    EXPECT_EQ(m.atoms[1].position, (Vec3{1.5f, -2.0f, 30.0f}));
    // Bond ids count accepted atom lines: id 6 is CL1 (index 4), id 8 is the atom named 123.
    EXPECT_EQ(m.bonds, (std::vector<BondPair>{{0, 1}, {1, 2}, {5, 7}}));
    EXPECT_TRUE(m.ter_after.empty());
    EXPECT_FALSE(m.box);
}

TEST_F(Mol2Test, ForceFieldTypeNamesAreNotElements) {
    // OPLS, GAFF and AMBER type names stand in the type column of files written from force-field
    // topologies; the element then comes from the atom and residue names.
    const MoleculeData m = read_mol2(write("ff.mol2",
                                           "@<TRIPOS>ATOM\n"
                                           "1 N 0 0 0 opls_287 1 LYS 0.0\n"
                                           "2 CA 0 0 0 opls_293 1 LYS 0.0\n"
                                           "3 HE1 0 0 0 opls_140 1 LYS 0.0\n"
                                           "4 OW 0 0 0 opls_116 2 SOL -0.82\n"
                                           "5 NA 0 0 0 opls_407 3 NA 1.0\n"
                                           "6 C1 0 0 0 ca 4 LIG 0.0\n"
                                           "7 N2 0 0 0 na 4 LIG 0.0\n"
                                           "8 O3 0 0 0 os 4 LIG 0.0\n"
                                           "9 CB 0 0 0 CA 5 PHE 0.0\n"
                                           "10 Ca 0 0 0 Ca 6 CA 2.0\n"));
    std::vector<std::string> elements;
    for (const AtomRecord& a : m.atoms) elements.push_back(a.element);
    // The residue decides between look-alike names: CA in LYS is carbon, but NA in residue NA is
    // sodium and Ca in residue CA is calcium. The lower-case types ca and na must not turn C1 and
    // N2 into metals.
    EXPECT_EQ(elements, (std::vector<std::string>{"N", "C", "H", "O", "Na", "C", "N", "O", "C", "Ca"}));
}

TEST_F(Mol2Test, BondIdsAreCheckedAgainstTheWholeFile) {
    // A bond section before the atoms is fine. A file of several molecules is read as its first
    // molecule, with that molecule's bonds and cell; the second molecule's ids name its own atoms.
    const auto path = write("two.mol2",
                            "@<TRIPOS>MOLECULE\nfirst\n@<TRIPOS>BOND\n1 1 2 1\n"
                            "@<TRIPOS>ATOM\n1 A 0 0 0 C\n2 B 0 0 0 C\n"
                            "@<TRIPOS>CRYSIN\n   30.0   40.0   50.0   90.0   90.0   90.0 1 1\n"
                            "@<TRIPOS>MOLECULE\nsecond\n@<TRIPOS>ATOM\n1 C 0 0 0 C\n2 D 0 0 0 C\n3 E 0 0 0 C\n"
                            "@<TRIPOS>BOND\n1 1 3 1\n");
    const MoleculeData m = read_mol2(path);
    EXPECT_EQ(m.atoms.size(), 2u);
    // Only the first molecule's bond 1-2 remains, as {0, 1}. The second molecule's bond 1-3 would
    // point past the two atoms kept here.
    EXPECT_EQ(m.bonds, (std::vector<BondPair>{{0, 1}}));
    ASSERT_TRUE(m.box);
    // Three right angles give a diagonal matrix with the edge lengths 30, 40 and 50.
    EXPECT_EQ(*m.box, (Mat3{{{30, 0, 0}, {0, 40, 0}, {0, 0, 50}}}));
    // One atom and a bond to id 2: the id is a valid number but has no atom.
    const auto bad = write("bad.mol2", "@<TRIPOS>ATOM\n1 A 0 0 0 C\n@<TRIPOS>BOND\n1 1 2 1\n");
    EXPECT_THROW(read_mol2(bad), StructureError);
}

TEST_F(Mol2Test, Errors) {
    // Three atoms, so bond ids 1 to 3 are valid in the cases that start with this text.
    const std::string atoms = "@<TRIPOS>ATOM\n1 A 0 0 0 C\n2 B 0 0 0 C\n3 C 0 0 0 C\n";
    struct Case {
        std::string text;
        const char* message;
    };
    // The bond cases fix which check speaks first. "0 x" reports a bad id, so both ids are parsed
    // before the test for >= 1. 18446744073709551616 is 2^64 and does not fit 64 bits, so it is a
    // bad id; one less still parses and fails against the atom table instead. An atom row outside
    // an ATOM section, or one without a type, counts as no atom.
    const Case cases[] = {
        {"@<TRIPOS>ATOM\n1 A x 0 0 C\n", "bad mol2 x"},
        {"@<TRIPOS>ATOM\n1 A 0 abc 0 C\n", "bad mol2 y"},
        {"@<TRIPOS>ATOM\n1 A 0 0 1.0.0 C\n", "bad mol2 z"},
        {atoms + "@<TRIPOS>BOND\n1 0 2 1\n", "mol2 bond atom ids must be >= 1"},
        {atoms + "@<TRIPOS>BOND\n1 0 x 1\n", "bad mol2 bond atom id"},
        {atoms + "@<TRIPOS>BOND\n1 1 x 1\n", "bad mol2 bond atom id"},
        {atoms + "@<TRIPOS>BOND\n1 -1 2 1\n", "bad mol2 bond atom id"},
        {atoms + "@<TRIPOS>BOND\n1 + 2 1\n", "bad mol2 bond atom id"},
        {atoms + "@<TRIPOS>BOND\n1 1 18446744073709551616 1\n", "bad mol2 bond atom id"},
        {atoms + "@<TRIPOS>BOND\n1 1 99 1\n", "mol2 bond references atom outside atom table"},
        {atoms + "@<TRIPOS>BOND\n1 1 18446744073709551615 1\n", "mol2 bond references atom outside atom table"},
        {"@<TRIPOS>MOLECULE\nm\n1 A 0 0 0 C\n", "no atoms found in mol2"},
        {"@<TRIPOS>ATOM\n1 A 0 0 0\n", "no atoms found in mol2"},
        {"", "no atoms found in mol2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = write("bad.mol2", c.text);
        const StructureError e = expect_error([&] { read_mol2(path); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
        EXPECT_EQ(std::string(e.what()), std::string("parse error: ") + c.message);
    }
    // A lone 0xC9 byte followed by a blank is not valid UTF-8, and this is reported as Io, not
    // Parse, like a missing file or a folder.
    const auto latin1 = write("latin1.mol2", "@<TRIPOS>ATOM\n1 \xC9 0 0 0 C\n");
    EXPECT_EQ(expect_error([&] { read_mol2(latin1); }).kind(), StructureError::Kind::Io);
    EXPECT_EQ(expect_error([&] { read_mol2(path("missing.mol2")); }).kind(), StructureError::Kind::Io);
    EXPECT_EQ(expect_error([&] { read_mol2(dir_); }).kind(), StructureError::Kind::Io);
}

TEST_F(Mol2Test, WritesTheFixedLayout) {
    PackOutput record;
    AtomRecord a;
    a.name = "C1";
    a.element = "C";
    a.resname = "MOL";
    a.charge = -0.1234f;
    a.position = {1.0f, -2.5f, 3.25f};
    AtomRecord b = a;
    b.name = "LONGNAME";
    b.element = "Cl";
    b.resid = 12345;
    b.resname = "RESIDUE";
    b.charge = 1.0f;
    // These values test the edges of the number format: the first is wider than its column, and
    // the float nearest 0.00005 lies just below it, so four decimals give 0.0000.
    b.position = {-1000000.0f, 0.0f, 0.00005f};
    record.atoms = {a, b};
    record.bonds = {{0, 1}};
    write_mol2(record, path("out.mol2"), 1.0f);
    // An overlong name or coordinate widens its row instead of being cut, and a blank still
    // separates the fields. Without a stored type, carbon is written as C.3 and chlorine as plain
    // Cl.
    EXPECT_EQ(slurp(path("out.mol2")),
              "@<TRIPOS>MOLECULE\nvorn_pack\n2 1 0 0 0\nSMALL\nUSER_CHARGES\n@<TRIPOS>ATOM\n"
              "      1 C1       1.0000    -2.5000     3.2500 C.3       1 MOL    -0.1234\n"
              "      2 LONGNAME -1000000.0000     0.0000     0.0000 Cl     12345 RESIDUE  1.0000\n"
              "@<TRIPOS>BOND\n     1      1      2 1\n");
    // Read back: same names, elements, residues and charges.
    const MoleculeData back = read_mol2(path("out.mol2"));
    ASSERT_EQ(back.atoms.size(), 2u);
    EXPECT_EQ(back.atoms[1].name, "LONGNAME");
    EXPECT_EQ(back.atoms[1].element, "Cl");
    EXPECT_EQ(back.atoms[1].resname, "RESIDUE");
    EXPECT_EQ(back.atoms[1].resid, 12345);
    // Exact equality holds because -0.1234 needs no more than the four decimals written; a finer
    // charge would come back rounded.
    EXPECT_EQ(back.atoms[0].charge, -0.1234f);
    EXPECT_EQ(back.bonds, record.bonds);

    // No bonds: no BOND section; scale applies to coordinates only.
    record.atoms.push_back(a);
    record.bonds.clear();
    write_mol2(record, path("scaled.mol2"), 0.1f);
    const std::string text = slurp(path("scaled.mol2"));
    // The line breaks on both sides tie the match to the whole counts line: three atoms, no bonds.
    EXPECT_NE(text.find("\n3 0 0 0 0\n"), std::string::npos);
    EXPECT_EQ(text.find("@<TRIPOS>BOND"), std::string::npos);
    EXPECT_NE(text.find("      1 C1       0.1000    -0.2500     0.3250 C.3       1 MOL    -0.1234\n"),
              std::string::npos);

    // SYBYL types and bond types as read are written back; force-field types give way to the element.
    record.atoms[0].type = "C.ar";
    record.atoms[1].type = "opls_287";
    record.bonds = {{0, 1}, {0, 2}};
    // Bond types run parallel to the bonds: "ar" belongs to {0, 1} and "2" to {0, 2}.
    record.bond_types = {"ar", "2"};
    write_mol2(record, path("typed.mol2"), 1.0f);
    const MoleculeData typed = read_mol2(path("typed.mol2"));
    EXPECT_EQ(typed.atoms[0].type, "C.ar");
    EXPECT_EQ(typed.atoms[1].type, "Cl");
    // The third atom was added without a type, so it falls back to the default for carbon.
    EXPECT_EQ(typed.atoms[2].type, "C.3");
    EXPECT_EQ(typed.bond_types, (std::vector<std::string>{"ar", "2"}));

    // The writer does not create missing parent folders; it fails with Io.
    const StructureError e = expect_error([&] { write_mol2(record, path("no/such/dir.mol2"), 1.0f); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Io);
}

}  // namespace

}  // namespace mol2_test
