/*
 * Pins down how read_pdbx and write_pdbx treat PDBx/mmCIF text, from the splitting of values to
 * the atoms that come out. Reader tests hand literal text to read_text or parse_error, which put
 * it in a scratch file and return the molecule or the error message. Writer tests fill a
 * PackOutput, call write_pdbx and look at the text through slurp, and some then read the file back
 * and compare atoms. The expected strings are exact, so a change to a column, a decimal or a
 * message has to be made here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "structure_test_files.hpp"
#include "vorn_structure/pdbx.hpp"

namespace pdbx_test {

namespace {

using namespace vorn_structure;
using structure_test::expect_error;

class PdbxTest : public structure_test::ScratchDir {
protected:
    // Overwrites the same t.cif on each call, so a test can read several texts in turn and the
    // file holds only the latest.
    MoleculeData read_text(const std::string& text) { return read_pdbx(write("t.cif", text)); }

    // Returns what(), which has "parse error: " in front of the message. The kind is checked with
    // EXPECT, so a wrong kind is reported and the caller still compares the text. Only parse
    // failures fit here; tests of I/O failures call expect_error themselves.
    std::string parse_error(const std::string& text) {
        const auto path = write("e.cif", text);
        const StructureError e = expect_error([&] { read_pdbx(path); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
        return e.what();
    }
};

// Rows are counted by values, not by lines: with 13 columns, atom 2 runs over two lines and atoms
// 3 and 4 share one. Atom 3 has ? for Cartn_x. Atom 5 has a lower-case record name and no
// label_seq_id, atom 6 a text field for its name and a signed residue number. The last loop shares
// the _atom_site prefix and must add no atoms.
constexpr const char* kFile = R"(data_TEST
_cell.length_a 10.0
_struct.title 'not read'
#
loop_
_entity.id
_entity.type
1 polymer
2 water
#
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
_atom_site.auth_seq_id
_atom_site.auth_atom_id
_atom_site.pdbx_PDB_model_num
ATOM 1 N N ALA A 1 1.0 2.0 3.0 1 NX 1
ATOM 2 C CA ALA A 1
  1.5 2.5 3.5 1 CAX 1
ATOM 3 C C ALA A 1 ? 0 0 1 C 1 ATOM 4 O "O5'" 'two words' B 2 -1 -2 -3 2 O 1
hetatm 5 O O HOH C . 9 9 9 301 O 1
HETATM 6 N
;N
 text
;
LIG D +7 4 5 6 7 N 1
ATOM 7 N N ALA A 1 1.1 2.1 3.1 1 N 2
#
loop_
_atom_site_anisotrop.id
_atom_site_anisotrop.type_symbol
1 N
)";

TEST_F(PdbxTest, ReadsAtomSiteRows) {
    const MoleculeData m = read_text(kFile);
    // Atom 3 has an unreadable y and is dropped; atom 7 belongs to model 2, and an NMR entry's
    // structure is its first model.
    ASSERT_EQ(m.atoms.size(), 5u);
    struct Expect {
        const char* name;
        const char* element;
        const char* resname;
        char32_t chain;
        int resid;
        RecordKind kind;
        Vec3 position;
    };
    // Where both name columns exist the label one is used: atom 1 is N, not the NX of
    // auth_atom_id. Residue 301 can only come from auth_seq_id, and +7 reads as 7.
    const Expect expect[] = {
        {"N", "N", "ALA", U'A', 1, RecordKind::Atom, {1.0f, 2.0f, 3.0f}},
        {"CA", "C", "ALA", U'A', 1, RecordKind::Atom, {1.5f, 2.5f, 3.5f}},
        {"O5'", "O", "two words", U'B', 2, RecordKind::Atom, {-1.0f, -2.0f, -3.0f}},
        {"O", "O", "HOH", U'C', 301, RecordKind::Hetatm, {9.0f, 9.0f, 9.0f}},  // label_seq_id "."
        {" text", "N", "LIG", U'D', 7, RecordKind::Hetatm, {4.0f, 5.0f, 6.0f}},
    };
    // The ASSERT_EQ above ends the test on any other count, so the indices 0 to 4 stay in range.
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const AtomRecord& a = m.atoms[i];
        EXPECT_EQ(a.name, expect[i].name);
        EXPECT_EQ(a.element, expect[i].element);
        EXPECT_EQ(a.resname, expect[i].resname);
        EXPECT_EQ(a.chain, expect[i].chain);
        EXPECT_EQ(a.resid, expect[i].resid);
        EXPECT_EQ(a.record_kind, expect[i].kind);
        // Compared exactly, which holds because values such as 1.5 and 2.5 have an exact binary
        // form.
        EXPECT_EQ(a.position, expect[i].position);
        // No column gives a charge or a segid, so both keep their defaults.
        EXPECT_EQ(a.charge, 0.0f);
        EXPECT_EQ(a.segid, "");
        EXPECT_FALSE(a.details);
    }
    EXPECT_TRUE(m.bonds.empty());
    EXPECT_TRUE(m.ter_after.empty());
    // The text does hold _cell.length_a, but one edge without the other edges and the angles makes
    // no box.
    EXPECT_FALSE(m.box);
}

TEST_F(PdbxTest, ColumnFallbacksAndLateColumns) {
    // Only auth columns; without names or type symbol both are "X"; an empty chain is 'A'.
    const MoleculeData auth = read_text(
        "loop_\n_atom_site.auth_atom_id\n_atom_site.auth_comp_id\n_atom_site.auth_asym_id\n_atom_site.auth_seq_id\n"
        "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\nCB SER Q 42 1 2 3\n");
    ASSERT_EQ(auth.atoms.size(), 1u);
    EXPECT_EQ(auth.atoms[0].name, "CB");
    // Without a type_symbol column the element is the whole atom name, CB, not reduced to C.
    EXPECT_EQ(auth.atoms[0].element, "CB");
    EXPECT_EQ(auth.atoms[0].resname, "SER");
    EXPECT_EQ(auth.atoms[0].chain, U'Q');
    EXPECT_EQ(auth.atoms[0].resid, 42);

    // The two semicolon lines are an empty text field. It fills the fourth column and so completes
    // the row begun by 1 2 3.
    const MoleculeData bare = read_text(
        "loop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.label_asym_id\n1 2 3\n;\n;\n");
    ASSERT_EQ(bare.atoms.size(), 1u);
    EXPECT_EQ(bare.atoms[0].name, "X");
    EXPECT_EQ(bare.atoms[0].element, "X");
    // Columns that are absent altogether give the residue name MOL and the number 1.
    EXPECT_EQ(bare.atoms[0].resname, "MOL");
    EXPECT_EQ(bare.atoms[0].chain, U'A');
    EXPECT_EQ(bare.atoms[0].resid, 1);

    // Empty quoted values ('' and "") are values: they keep the following columns in place.
    const MoleculeData empty = read_text(
        "loop_\n_atom_site.label_asym_id\n_atom_site.type_symbol\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
        "_atom_site.Cartn_z\n'' \"\" 1 2 3\nB C 4 5 6\n");
    ASSERT_EQ(empty.atoms.size(), 2u);
    EXPECT_EQ(empty.atoms[0].chain, U'A');
    // An element that is given but empty stays empty; the "X" above is for a file without the
    // column.
    EXPECT_EQ(empty.atoms[0].element, "");
    EXPECT_EQ(empty.atoms[0].position, (Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(empty.atoms[1].chain, U'B');

    // A tag after the rows begins an item outside the loop: its values are not rows.
    const MoleculeData late = read_text(
        "loop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n1 1 1\n#\n_atom_sites.entry_id 1ABC\n"
        "_struct.title\n;A title\n;\n_struct.pdbx_descriptor\n'2 2 2'\n");
    // The values after the tags, 1ABC, the text field and '2 2 2', would fill exactly one more row
    // of three columns if the loop were still open. A count of 1 therefore shows that it had
    // ended.
    ASSERT_EQ(late.atoms.size(), 1u);

    // Quotes open a quoted value only at its start, and close only before white space.
    const MoleculeData primes = read_text(
        "loop_\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
        "_atom_site.Cartn_z\nO5' DA 1 2 3\n\"H5''\" 'it's' 4 5 6\n");
    ASSERT_EQ(primes.atoms.size(), 2u);
    EXPECT_EQ(primes.atoms[0].name, "O5'");
    EXPECT_EQ(primes.atoms[1].name, "H5''");
    // The quote inside 'it's' has an s after it, so it belongs to the value and the next one ends
    // it.
    EXPECT_EQ(primes.atoms[1].resname, "it's");

    // A text field left open takes the rest of the file as one value.
    const MoleculeData open = read_text(
        "loop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.label_atom_id\n1 2 3\n;A\nB\n");
    // The unclosed field still counts as the fourth value, so the row is complete and not refused
    // as cut short.
    ASSERT_EQ(open.atoms.size(), 1u);
    EXPECT_EQ(open.atoms[0].name, "B");
}

TEST_F(PdbxTest, ErrorsAndUnreadableFiles) {
    // A single _atom_site item outside a loop gives no atom.
    EXPECT_EQ(parse_error("data_X\n_cell.length_a 10.0\n_atom_site.Cartn_x 1\n"), "parse error: no atoms found in pdbx");
    // The category name has to match up to the dot: _atom_site_anisotrop.U11 is not a column of
    // _atom_site.
    EXPECT_EQ(parse_error("loop_\n_entity.id\n_atom_site_anisotrop.U11\n1 2\n"), "parse error: no atoms found in pdbx");
    // Rows without y and z columns cannot give a position.
    EXPECT_EQ(parse_error("loop_\n_atom_site.id\n_atom_site.Cartn_x\n1 2\n"), "parse error: no atoms found in pdbx");
    // A ? or . as a coordinate drops its row without an error of its own. Here both rows go, and
    // the file then fails for having no atoms.
    EXPECT_EQ(parse_error("loop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n1 ? 3\n. 1 1\n"),
              "parse error: no atoms found in pdbx");
    EXPECT_EQ(parse_error(""), "parse error: no atoms found in pdbx");
    // A stray line inside the rows puts every later row out of step: refused, not dropped.
    const std::string head = "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.label_atom_id\n"
                             "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
    // With six columns, the second row becomes garbage, ATOM, 2, CA, 1, 2. Its x is CA, which is
    // neither a number nor a ? or a dot, so reading stops there.
    EXPECT_EQ(parse_error(head + "ATOM 1 N 1 2 3\ngarbage\nATOM 2 CA 1 2 3\nATOM 3 C 1 2 3\n"),
              "parse error: bad pdbx x");
    // The second row lacks its z and takes the next word, ATOM, in its place.
    EXPECT_EQ(parse_error(head + "ATOM 1 N 1 2 3\nATOM 2 CA 1 2\nATOM 3 C 1 2 3\n"), "parse error: bad pdbx z");
    // The extra ? starts a third row, and loop_ ends the loop with one value of six in it.
    EXPECT_EQ(parse_error(head + "ATOM 1 N 1 2 3\nATOM 2 CA 1 2 3 ?\nloop_\n_x.y\n1\n"),
              "parse error: pdbx _atom_site loop ends inside a row (1 of 6 values)");
    // The end of the file is checked in the same way as the start of another loop: ATOM and 3 are
    // two values of six.
    EXPECT_EQ(parse_error(head + "ATOM 1 N 1 2 3\nATOM 2 CA 1 2 3\nATOM 3\n"),
              "parse error: pdbx _atom_site loop ends inside a row (2 of 6 values)");
    // The byte 0xff can never occur in UTF-8. The file is refused as unreadable, with kind Io,
    // before its z could be reported as a bad number.
    const auto bad = write("bad.cif", "loop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n1 2 \xff\n");
    EXPECT_EQ(expect_error([&] { read_pdbx(bad); }).kind(), StructureError::Kind::Io);
    EXPECT_EQ(expect_error([&] { read_pdbx(path("missing.cif")); }).kind(), StructureError::Kind::Io);
}

// Leaves record_kind, charge, segid and details at their defaults. That is how atoms come back
// from a written file, so the round trips below can compare against atoms built here.
AtomRecord atom(std::string name, std::string element, std::string resname, char32_t chain, int resid, Vec3 p) {
    AtomRecord a;
    a.name = std::move(name);
    a.element = std::move(element);
    a.resname = std::move(resname);
    a.chain = chain;
    a.resid = resid;
    a.position = p;
    return a;
}

TEST_F(PdbxTest, WritesMinimalFileAndReadsItBack) {
    PackOutput record;
    record.atoms = {atom("C1", "C", "MOL", U'A', 1, {1.0f, 2.0f, 3.0f})};
    // The kind and the charge are set to show that neither reaches the file: the row expected
    // below begins with ATOM and has no charge column.
    record.atoms[0].record_kind = RecordKind::Hetatm;
    record.atoms[0].charge = 0.5f;
    record.box_lengths = {10.0f, 20.0f, 30.0f};
    // The last two numbers are the scale and the margin. The margin is added once to each length,
    // so 10, 20 and 30 become 12, 22 and 32.
    write_pdbx(record, path("a.cif"), 1.0f, 2.0f);
    EXPECT_EQ(slurp(path("a.cif")),
              "data_vorn_pack\n_cell.length_a 12.000\n_cell.length_b 22.000\n_cell.length_c 32.000\n"
              "_cell.angle_alpha 90.00\n_cell.angle_beta 90.00\n_cell.angle_gamma 90.00\n"
              "_symmetry.space_group_name_H-M 'P 1'\nloop_\n"
              "_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n_atom_site.label_atom_id\n"
              "_atom_site.label_comp_id\n_atom_site.label_asym_id\n_atom_site.label_seq_id\n"
              "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
              "_atom_site.label_alt_id\n_atom_site.pdbx_PDB_ins_code\n_atom_site.occupancy\n"
              "_atom_site.B_iso_or_equiv\n_atom_site.auth_seq_id\n_atom_site.auth_comp_id\n"
              "_atom_site.auth_asym_id\n_atom_site.auth_atom_id\n_atom_site.pdbx_PDB_model_num\n"
              "ATOM 1 C C1 MOL A 1 1.000 2.000 3.000 . ? 1.00 0.00 1 MOL A C1 1\n");

    // Zero lengths and margin are no cell: none is written (a reader would divide by its volume);
    // scale 0.1 scales the coordinates.
    record.box_lengths = {};
    write_pdbx(record, path("z.cif"), 0.1f, 0.0f);
    const std::string z = slurp(path("z.cif"));
    EXPECT_EQ(z.find("_cell"), std::string::npos) << z;
    EXPECT_EQ(z.find("_symmetry"), std::string::npos) << z;
    // Searching backwards from position 0 can match only at the very start, so loop_ has to follow
    // the data line directly.
    EXPECT_EQ(z.rfind("data_vorn_pack\nloop_\n_atom_site.group_PDB\n", 0), 0u) << z;
    EXPECT_NE(z.find("ATOM 1 C C1 MOL A 1 0.100 0.200 0.300 . ?"), std::string::npos);

    // A cell matrix wins over box lengths and margin.
    record.box = Mat3{{{10.0f, 0.0f, 0.0f}, {5.0f, 8.660254f, 0.0f}, {0.0f, 0.0f, 7.0f}}};
    // The rows of the matrix are the cell vectors. The second has length sqrt(25 + 75) = 10, which
    // scale 2 makes 20, and its angle to the first has cosine 5 / 10, so gamma is 60. The margin
    // of 5 shows up nowhere.
    write_pdbx(record, path("tri.cif"), 2.0f, 5.0f);
    const std::string tri = slurp(path("tri.cif"));
    EXPECT_NE(tri.find("_cell.length_a 20.000\n_cell.length_b 20.000\n_cell.length_c 14.000\n"
                       "_cell.angle_alpha 90.00\n_cell.angle_beta 90.00\n_cell.angle_gamma 60.00\n"),
              std::string::npos);

    // Read back: names, elements, residues, chains and coordinates kept; ATOM, charge 0, no cell.
    record.box.reset();
    // Coordinates are written with three decimals, so -1.2345 comes back as -1.235. The negative
    // residue number and the large z have to survive too.
    record.atoms.push_back(atom("N", "N", "ALA", U'B', -4, {-1.2345f, 0.0f, 1e4f}));
    write_pdbx(record, path("rt.cif"), 1.0f, 0.0f);
    const MoleculeData back = read_pdbx(path("rt.cif"));
    ASSERT_EQ(back.atoms.size(), 2u);
    EXPECT_EQ(back.atoms[0], atom("C1", "C", "MOL", U'A', 1, {1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(back.atoms[1], atom("N", "N", "ALA", U'B', -4, {-1.235f, 0.0f, 1e4f}));
    EXPECT_FALSE(back.box);
}

TEST_F(PdbxTest, BondsBetweenResiduesBecomeStructConnRows) {
    PackOutput record;
    // The positions are chosen for the distances that end the rows: SG to SG is 3.84 - 1.8 = 2.04,
    // and SG to C1 is 1.5 along y.
    record.atoms = {atom("CB", "C", "CYS", U'A', 3, {0.0f, 0.0f, 0.0f}), atom("SG", "S", "CYS", U'A', 3, {1.8f, 0.0f, 0.0f}),
                    atom("SG", "S", "CYX", U'B', 17, {3.84f, 0.0f, 0.0f}), atom("C1", "C", "LIG", U'B', 18, {3.84f, 1.5f, 0.0f})};
    // Bonds are pairs of 0-based indices into atoms; the first one stays within residue 3.
    record.bonds = {{0, 1}, {1, 2}, {2, 3}};
    write_pdbx(record, path("ss.cif"), 1.0f, 0.0f, true);
    const std::string text = slurp(path("ss.cif"));
    // The bond within residue 3 is its chemistry: two rows, the S-S one a disulfide.
    EXPECT_NE(text.find("\ndisulf1 disulf A CYS 3 SG A CYS 3 SG 1_555 B CYX 17 SG B CYX 17 SG 1_555 2.040\n"),
              std::string::npos) << text;
    // Each kind of link is numbered on its own, so the second row is covale1. Both atoms appear
    // under their label and auth names.
    EXPECT_NE(text.find("\ncovale1 covale B CYX 17 SG B CYX 17 SG 1_555 B LIG 18 C1 B LIG 18 C1 1_555 1.500\n"),
              std::string::npos) << text;
    // If the CB-SG bond were written as well, there would be two covale rows, one of them called
    // covale2.
    EXPECT_EQ(text.find("covale2"), std::string::npos);
    // The last argument switches the rows on; with false the bonds leave no trace in the file.
    write_pdbx(record, path("plain.cif"), 1.0f, 0.0f, false);
    EXPECT_EQ(slurp(path("plain.cif")).find("_struct_conn"), std::string::npos);
}

TEST_F(PdbxTest, WrittenValuesThatNeedQuotingReadBackWhole) {
    PackOutput record;
    // The values break the rules for bare words in different ways: a prime, an empty string,
    // blanks, a leading underscore, a #, a loop_ prefix and both kinds of quote in one name. The
    // fourth atom is plain, to show that quotes are added only where they are needed.
    record.atoms = {atom("O5'", "", "A B", U' ', 1, {1.0f, 1.0f, 1.0f}),
                    atom("_x", "#", "loop_1", U'\u00e9', 2, {2.0f, 2.0f, 2.0f}),
                    atom("a'b\"c", "C", "RES\"", U'"', 3, {3.0f, 3.0f, 3.0f}),
                    atom("C9", "C", "MOL", U'A', 4, {4.0f, 4.0f, 4.0f})};
    write_pdbx(record, path("q.cif"), 1.0f, 0.0f);
    const std::string text = slurp(path("q.cif"));
    // The empty element has to be written as a pair of quotes. Left out, it would move every later
    // value of the row one column to the left.
    EXPECT_NE(text.find("ATOM 1 \"\" \"O5'\" \"A B\" \" \" 1 1.000 1.000 1.000 . ? 1.00 0.00 1 \"A B\" \" \" "
                        "\"O5'\" 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ATOM 4 C C9 MOL A 4 4.000 4.000 4.000 . ? 1.00 0.00 4 MOL A C9 1\n"), std::string::npos)
        << text;
    const MoleculeData back = read_pdbx(path("q.cif"));
    ASSERT_EQ(back.atoms.size(), 4u);
    // A blank chain comes back as a blank; it is an empty one that turns into 'A'.
    EXPECT_EQ(back.atoms[0], atom("O5'", "", "A B", U' ', 1, {1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(back.atoms[1], atom("_x", "#", "loop_1", U'\u00e9', 2, {2.0f, 2.0f, 2.0f}));
    EXPECT_EQ(back.atoms[2], atom("a'b\"c", "C", "RES\"", U'"', 3, {3.0f, 3.0f, 3.0f}));
    EXPECT_EQ(back.atoms[3], atom("C9", "C", "MOL", U'A', 4, {4.0f, 4.0f, 4.0f}));
}

}  // namespace

TEST_F(PdbxTest, KeepsEachResiduesFirstAlternateLocation) {
    // Residue 1 has conformers A and B of CB; residue 2 comes as SER (A) or THR (B); residue 3
    // has conformers B and C only, and keeps B. Insertion codes make residues of their own.
    const MoleculeData m = read_text(R"(data_ALT
loop_
_atom_site.group_PDB
_atom_site.label_atom_id
_atom_site.label_alt_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.pdbx_PDB_ins_code
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
ATOM CA . ALA A 1 ? 0 0 0
ATOM CB A ALA A 1 ? 1 0 0
ATOM CB B ALA A 1 ? 1.1 0 0
ATOM CB A SER A 2 ? 2 0 0
ATOM OG A SER A 2 ? 3 0 0
ATOM CB B THR A 2 ? 2.1 0 0
ATOM OG1 B THR A 2 ? 3.1 0 0
ATOM CG2 B THR A 2 ? 3.2 0 0
ATOM CB B VAL A 3 ? 4 0 0
ATOM CB C VAL A 3 ? 4.1 0 0
ATOM CB B GLY A 3 X 5 0 0
)");
    // Of eleven rows, five go: CB B of residue 1, the three THR rows, and CB C of residue 3.
    ASSERT_EQ(m.atoms.size(), 6u);
    // Four of the names are CB, so x tells which conformer was kept: 1 and not 1.1, 4 and not 4.1.
    const std::vector<std::pair<std::string, float>> kept = {{"CA", 0}, {"CB", 1}, {"CB", 2}, {"OG", 3}, {"CB", 4}, {"CB", 5}};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(m.atoms[i].name, kept[i].first) << i;
        EXPECT_EQ(m.atoms[i].position[0], kept[i].second) << i;
    }
    // A dot for the alternate location and a ? for the insertion code leave details unset.
    EXPECT_FALSE(m.atoms[0].details);
    EXPECT_EQ(m.atoms[1].details->alt_loc, U'A');
    // Residue 3X is not residue 3, so its conformer B is the first one of its own and is kept.
    EXPECT_EQ(m.atoms[5].details->insertion_code, U'X');
    EXPECT_EQ(m.atoms[5].resname, "GLY");
}

}  // namespace pdbx_test
