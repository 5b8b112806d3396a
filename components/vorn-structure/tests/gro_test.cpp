/*
 * Checks the GRO and GROMOS96 readers and writers by way of small files in a scratch directory.
 * Reader tests save literal text and inspect the parsed MoleculeData; writer tests fill a
 * PackOutput and compare the file text or read it back. Lengths are ten times smaller on disk than
 * in memory, so the readers scale up by ten and most writer calls pass 0.1 as their scale. The
 * writers' last argument is padding for box_lengths. Failures come back through expect_error as a
 * StructureError, whose kind and text are checked separately.
 */
#include <gtest/gtest.h>

#include "structure_test_files.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/gro.hpp"
#include "vorn_structure/gromos96.hpp"

namespace gro_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

class GroTest : public structure_test::ScratchDir {};

// Fills just the columns a coordinate line needs; element, charge and the rest keep their
// defaults, so the writers are exercised without them.
AtomRecord atom(std::string name, std::string resname, std::int32_t resid, Vec3 position) {
    AtomRecord a;
    a.name = std::move(name);
    a.resname = std::move(resname);
    a.resid = resid;
    a.position = position;
    return a;
}

}  // namespace

TEST_F(GroTest, ZeroBoxLineIsNoBox) {
    const std::string atom = "    1SOL     OW    1   0.126   1.624   1.679\n";
    // Zeros in either the three-value or the nine-value form mean no box, in strict and lenient
    // reads alike. The last file has the same atom line with a nonzero box, which shows that the
    // zeros make the difference.
    EXPECT_FALSE(read_gro_with_strict(write("z3.gro", "t\n1\n" + atom + "   0.00000   0.00000   0.00000\n"), true).box);
    EXPECT_FALSE(read_gro_with_strict(write("z9.gro", "t\n1\n" + atom + "0 0 0 0 0 0 0 0 0\n"), false).box);
    EXPECT_TRUE(read_gro_with_strict(write("b.gro", "t\n1\n" + atom + "3 3 3\n"), true).box);
}

TEST_F(GroTest, ReadsFixedAndFreeLinesInAngstrom) {
    // Four kinds of atom line share one file: full fixed columns, fixed columns with a blank
    // residue number and name, a free line split at spaces, and a name made of digits alone.
    // Strict mode must accept them together.
    const auto p = write("w.gro",
                         "title\n"
                         "    4\n"
                         "    1SOL     OW    1   0.126   1.000  -0.500\n"
                         "            HW1    2   0.000   0.000   0.000\n"
                         "2 ABC 1HB 3 0.1 0.2 0.3\n"
                         "    3SOL    123    4   1.000   2.000   3.000\n"
                         "   3.0 3.0 3.0\n");
    const MoleculeData m = read_gro_with_strict(p, true);
    ASSERT_EQ(m.atoms.size(), 4u);
    EXPECT_EQ(m.atoms[0].name, "OW");
    EXPECT_EQ(m.atoms[0].element, "O");
    // 0.126 in the file times ten gives 1.26.
    EXPECT_FLOAT_EQ(m.atoms[0].position[0], 1.26f);
    // The format has no chain column, so the reader supplies 'A'.
    EXPECT_EQ(m.atoms[0].chain, U'A');
    EXPECT_EQ(m.atoms[0].mol_id, 1);
    EXPECT_FALSE(m.atoms[0].details);
    EXPECT_EQ(m.atoms[1].resid, 1);
    // A blank residue name becomes MOL; it does not carry SOL over from the line above.
    EXPECT_EQ(m.atoms[1].resname, "MOL");
    // The leading digit of "1HB" is passed over when the element is derived, which leaves H. The
    // name "123" below has no letter to go by and yields X.
    EXPECT_EQ(m.atoms[2].element, "H");
    EXPECT_EQ(m.atoms[2].resid, 2);
    EXPECT_EQ(m.atoms[3].element, "X");
    ASSERT_TRUE(m.box);
    EXPECT_EQ((*m.box)[0][0], 30.0f);
    EXPECT_EQ((*m.box)[0][1], 0.0f);
    EXPECT_TRUE(m.bonds.empty());
    EXPECT_TRUE(m.ter_after.empty());
}

TEST_F(GroTest, StrictnessAndErrors) {
    // A file cut short inside its atom lines is refused in the lenient read too; the parser's
    // message is not prefixed twice.
    const auto cut = write("cut.gro", "t\n    3\n    1SOL     OW    1   0.126   1.000  -0.500\n");
    StructureError e = expect_error([&] { read_gro_with_strict(cut, false); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
    EXPECT_STREQ(e.what(), "parse error: GRO file ends after 1 of 3 atom lines");
    // Strict mode stops at the missing second line and calls it too short, where the lenient read
    // reports how many lines it got.
    e = expect_error([&] { read_gro_with_strict(cut, true); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
    EXPECT_STREQ(e.what(), "parse error: GRO atom line too short");

    const std::string one = "t\n1\n    1SOL     OW    1   0.126   1.000  -0.500\n";
    const auto two_values = write("b2.gro", one + "5 5\n");
    // A wrong number of box values costs the lenient read just the box, while strict mode refuses
    // the file. A value that is not a number, as in the next file, is an error even when lenient.
    EXPECT_FALSE(read_gro_with_strict(two_values, false).box);
    EXPECT_EQ(expect_error([&] { read_gro_with_strict(two_values, true); }).message(),
              "GRO box line must contain 3 or 9 values");
    const auto bad_box = write("bx.gro", one + "5 5 x\n");
    EXPECT_EQ(expect_error([&] { read_gro_with_strict(bad_box, false); }).message(),
              "invalid GRO box value 'x'");

    // Lenient reads still refuse these. A free line of six tokens takes its fourth as x, hence
    // "bad gro x" for "abc"; an empty file fails on its count, and a count of 0 is refused even
    // with a valid box line.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"t\nmany\n", "invalid atom count 'many'"},
        {"t\n1\n1 SOL OW abc 0.0 0.0\n\n", "bad gro x"},
        {"t\n1\n    1SOL     OW    1   0.126   1.0x0  -0.500\n1 1 1\n", "invalid y '1.0x0'"},
        {"", "invalid atom count ''"},
        {"t\n0\n1 1 1\n", "no atoms found in GRO"},
        {"t\n1\n    1SOL     O\xff    1   0.126   1.000  -0.500\n1 1 1\n",
         "io error: {path} line 3: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto p = write("case.gro", c.text);
        e = expect_error([&] { read_gro_with_strict(p, false); });
        // The row with a broken UTF-8 byte is also of kind Parse, although its message starts with
        // "io error:". Kind Io is what a file that does not exist gives, as checked after the
        // loop.
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.text;
        std::string want = c.message;
        // The scratch path is known only at run time, so the six characters of "{path}" are
        // swapped for it before comparing.
        if (const auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, p.string());
        EXPECT_EQ(e.message(), want) << c.text;
    }
    EXPECT_EQ(expect_error([&] { read_gro_with_strict(path("none.gro"), false); }).kind(), StructureError::Kind::Io);
}

// A GROMOS96 POSITION line and a GRO line keep a residue and an atom name to their five columns
// each, so the serial and the coordinates after them stay in place.
TEST_F(GroTest, Gromos96NamesKeepToTheirColumns) {
    PackOutput rec;
    rec.atoms.push_back(atom("CARBONYL", "ABCDEFG", 1, {10, 0, -1}));
    write_gromos96(rec, path("o.g96"), 0.1f, 0.0f);
    const std::string text = slurp(path("o.g96"));
    const auto at = text.find("ABCDE");
    ASSERT_NE(at, std::string::npos) << text;
    // Steps back six characters from the residue name, over the five-column residue number and one
    // space, to reach the start of the line.
    const std::string line = text.substr(at - 6, text.find('\n', at) - (at - 6));
    // The 24 columns are 5 for the residue number, a space, 5 for its name, a space, 5 for the
    // atom name and 7 for the serial.
    EXPECT_EQ(line.substr(0, 24), "    1 ABCDE CARBO      1") << line;
    const MoleculeData back = read_gromos96(path("o.g96"));
    ASSERT_EQ(back.atoms.size(), 1u);
    EXPECT_EQ(back.atoms[0].resname, "ABCDE");
    EXPECT_EQ(back.atoms[0].name, "CARBO");
    EXPECT_FLOAT_EQ(back.atoms[0].position[0], 10.0f);
    // And a GRO line likewise: "ABCDE" and "CARBO" in five columns each.
    write_gro(rec, path("o.gro"), 0.1f, 0.0f);
    // The leading newline in the pattern pins the match to the start of a line, so a shifted
    // column would be noticed.
    EXPECT_NE(slurp(path("o.gro")).find("\n    1ABCDECARBO    1   1.000"), std::string::npos) << slurp(path("o.gro"));
}

TEST_F(GroTest, WritesColumnsWrapsNumbersAndBoxes) {
    PackOutput rec;
    rec.atoms.push_back(atom("  CA ", "ABCDEFG", 100000, {10, 0, -1}));
    rec.atoms.push_back(atom("OW", "SOL", -73, {0, 0, 0}));
    rec.box_lengths = {10, 20, 30};
    write_gro(rec, path("o.gro"), 0.1f, 1.0f);
    // Residue number 100000 wraps to 0 to fit five columns, while -73 fits and stays. The padded "
    // CA " is trimmed and then right-aligned. Padding is added before scaling: (10 + 1) * 0.1 =
    // 1.1.
    EXPECT_EQ(slurp(path("o.gro")),
              "vorn_pack\n"
              "    2\n"
              "    0ABCDE   CA    1   1.000   0.000  -0.100\n"
              "  -73SOL     OW    2   0.000   0.000   0.000\n"
              "1.10000 2.10000 3.10000\n");

    // box_lengths is still set here, but the full matrix takes precedence and gets no padding: 10
    // becomes 1.00000, not 1.10000. The diagonal is written first, then the off-diagonal values
    // row by row, so the 5, 5 of the third vector come last.
    rec.box = Mat3{{{10, 0, 0}, {0, 10, 0}, {5, 5, 7}}};
    write_gro(rec, path("t.gro"), 0.1f, 1.0f);
    EXPECT_NE(slurp(path("t.gro")).find("\n1.00000 1.00000 0.70000 0.00000 0.00000 0.00000 0.00000 0.50000 0.50000\n"),
              std::string::npos);

    PackOutput empty;
    write_gro(empty, path("e.gro"), 1.0f, 0.0f);
    // An empty record still gives a complete file, with a count of 0 and a zero box line. The
    // reader would refuse it for having no atoms.
    EXPECT_EQ(slurp(path("e.gro")), "vorn_pack\n    0\n0.00000 0.00000 0.00000\n");

    PackOutput many;
    // One atom more than five digits can number: the last serial, 100000, must wrap to 0 and not
    // push the coordinates to the right.
    many.atoms.resize(100000, atom("C", "R", 1, {0, 0, 0}));
    write_gro(many, path("m.gro"), 1.0f, 0.0f);
    const std::string text = slurp(path("m.gro"));
    EXPECT_NE(text.find("\n    1R        C    0   0.000"), std::string::npos);
}

TEST_F(GroTest, RoundTripThroughBothGromacsFormats) {
    PackOutput rec;
    rec.atoms.push_back(atom("N", "ALA", 1, {12.345f, -6.5f, 0.25f}));
    rec.atoms.push_back(atom("CA", "ALA", 1, {13.0f, -7.0f, 1.0f}));
    // The tilt sits in the third row alone, so a reader and writer that disagreed on row and
    // column order would fail the box comparison.
    rec.box = Mat3{{{30, 0, 0}, {0, 40, 0}, {10, 10, 50}}};
    write_gro(rec, path("rt.gro"), 0.1f, 0.0f);
    write_gromos96(rec, path("rt.g96"), 0.1f, 0.0f);
    for (const MoleculeData& m : {read_gro_with_strict(path("rt.gro"), true), read_gromos96(path("rt.g96"))}) {
        ASSERT_EQ(m.atoms.size(), 2u);
        EXPECT_EQ(m.atoms[1].name, "CA");
        EXPECT_EQ(m.atoms[1].element, "C");  // the alpha carbon of ALA
        EXPECT_EQ(m.atoms[0].resname, "ALA");
        // GRO keeps three decimals, a step of 0.01 after scaling by ten, so 12.345 may come back
        // as 12.34 or 12.35.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(m.atoms[0].position[k], rec.atoms[0].position[k], 0.01f);
        ASSERT_TRUE(m.box);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) EXPECT_NEAR((*m.box)[r][c], (*rec.box)[r][c], 1e-4f);
        }
    }
}

TEST_F(GroTest, Gromos96Blocks) {
    // Atoms from POSITION and POSITIONRED are joined into one list, 3 + 1 = 4. The VELOCITY block
    // holds letters where numbers belong and must be skipped unparsed, and the BOX heading is
    // recognised despite the spaces around it.
    const auto p = write("x.g96",
                         "TITLE\nsomething\nEND\n"
                         "TIMESTEP\n 1 2.0\nEND\n"
                         "POSITION\n"
                         "    1 SOL   OW         1    0.126000000    1.000000000   -0.500000000\n"
                         "    1 SOL   HW1        2    0.000000000    0.000000000    0.000000000\n"
                         "    2 SOL   HW2        3    0.000000000    0.000000000    0.000000000\n"
                         "END\n"
                         "VELOCITY\n 1 SOL OW 1 x y z\nEND\n"
                         "POSITIONRED\n 0.1 0.2 0.3\nEND\n"
                         "  BOX  \n 3.0 3.0 3.0\nEND\n");
    const MoleculeData m = read_gromos96(p);
    ASSERT_EQ(m.atoms.size(), 4u);
    EXPECT_EQ(m.atoms[0].element, "O");
    EXPECT_FLOAT_EQ(m.atoms[0].position[0], 1.26f);
    EXPECT_EQ(m.atoms[2].resid, 2);
    // A POSITIONRED line has coordinates alone, so the name is built from the atom's place in the
    // whole list, here the fourth.
    EXPECT_EQ(m.atoms[3].name, "X4");
    EXPECT_EQ(m.atoms[3].element, "X");
    EXPECT_EQ(m.atoms[3].resname, "MOL");
    EXPECT_FLOAT_EQ(m.atoms[3].position[2], 3.0f);
    ASSERT_TRUE(m.box);
    EXPECT_EQ((*m.box)[1][1], 30.0f);

    // Lines starting with # get no special treatment: a short one fails the token count, while one
    // of seven tokens passes it and fails at the residue number. Headings are case-sensitive, so
    // "box" is taken for a coordinate line.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"POSITION\n# comment\nEND\n", "invalid gromos96 POSITION line: # comment"},
        {"POSITION\n# a comment of seven words here\nEND\n", "bad gromos96 residue id"},
        {"POSITION\n1 SOL OW 1 0.1 abc 0.3\n", "bad gromos96 y"},
        {"POSITIONRED\n0.1 0.2\n", "invalid gromos96 POSITIONRED line: 0.1 0.2"},
        {"POSITIONRED\n0.1 0.2 z\n", "bad gromos96 z"},
        {"POSITIONRED\n0 0 0\nEND\nBOX\n3.0 3.0\n", "gromos96 BOX section must have 3 or 9 values"},
        {"POSITIONRED\n0 0 0\nEND\nBOX\n3.0 3.0 a\n", "bad gromos96 box value"},
        {"POSITIONRED\n0 0 0\nbox\n", "invalid gromos96 POSITIONRED line: box"},
        {"TITLE\nx\nEND\n", "no atoms found in gromos96"},
    };
    for (const auto& c : cases) {
        const auto f = write("case.g96", c.text);
        const StructureError e = expect_error([&] { read_gromos96(f); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.text;
        EXPECT_EQ(e.message(), c.message) << c.text;
    }
}

TEST_F(GroTest, Gromos96Writer) {
    PackOutput rec;
    rec.atoms.push_back(atom("OW", "SOL", -1, {1, 2, 3}));
    rec.box_lengths = {10, 10, 10};
    write_gromos96(rec, path("o.g96"), 0.1f, 0.0f);
    // Nine decimals expose the single-precision product: 1 * 0.1f prints as 0.100000001. The
    // negative residue number is kept.
    EXPECT_EQ(slurp(path("o.g96")),
              "TITLE\nvorn_pack\nEND\nPOSITION\n"
              "   -1 SOL   OW         1    0.100000001    0.200000003    0.300000012\n"
              "END\nBOX\n"
              "    1.000000000    1.000000000    1.000000000\n"
              "END\n");
    rec.box = Mat3{{{10, 0, 0}, {0, 10, 0}, {5, 5, 7}}};
    std::string out;
    write_box_section(out, rec, 0.1f, 2.0f);
    // Skips the four characters of "BOX\n" and takes the one line after it. Nine values of 15
    // columns each make 135.
    const std::string line = out.substr(4, out.find('\n', 4) - 4);
    EXPECT_EQ(line.size(), 135u);
}

}  // namespace gro_test
