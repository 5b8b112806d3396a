/*
 * Pins down how the plain XYZ and Tinker XYZ readers treat well-formed, odd and broken files, and
 * the exact text the XYZ writer produces. Each test writes a small file into a scratch directory,
 * reads it back and compares atoms, bonds and box, or the kind and full message of the error. The
 * broken inputs sit in tables of text and expected message, run by one loop per format. The
 * message strings are compared whole, so a reworded error in a reader needs the same change here.
 */
#include <gtest/gtest.h>

#include "structure_test_files.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/tinker_xyz.hpp"
#include "vorn_structure/xyz.hpp"

namespace xyz_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

// Adds nothing to its base, from which the tests take write, path and slurp; the separate name
// only groups them.
class XyzTest : public structure_test::ScratchDir {};

}  // namespace

TEST_F(XyzTest, ReadsAllAtomLinesBeyondTheCount) {
    // The header declares 2 atoms, yet three lines parse as atoms and all three are kept. The
    // blank line and "x y" are passed over, the fourth column of the last line is ignored, and the
    // byte that is not UTF-8 does no harm in the comment line.
    const auto p = write("w.xyz", "2\ncomment \xff not text\nO 0 0 0\n\nH 0 0 0.96\nx y\nC1 1.0 2.0 3.0 extra\n");
    const MoleculeData m = read_xyz(p);
    ASSERT_EQ(m.atoms.size(), 3u);
    EXPECT_EQ(m.atoms[2].name, "C1");
    EXPECT_EQ(m.atoms[2].element, "C1");
    EXPECT_EQ(m.atoms[2].resname, "MOL");
    EXPECT_EQ(m.atoms[2].resid, 1);
    EXPECT_EQ(m.atoms[2].chain, U'A');
    EXPECT_EQ(m.atoms[2].position, (Vec3{1, 2, 3}));
    EXPECT_FALSE(m.box);
    // A count with a leading plus sign is accepted, and the comment line may be empty.
    EXPECT_EQ(read_xyz(write("plus.xyz", "+1\n\nO 0 0 0\n")).atoms.size(), 1u);

    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", ": xyz missing atom count"},
        {"2.0\n\nO 0 0 0\n", "1: invalid xyz count '2.0'"},
        {"3 atoms\n\nO 0 0 0\n", "1: invalid xyz count '3 atoms'"},
        {"\n\nO 0 0 0\n", "1: invalid xyz count ''"},
        {"1\nc\nO 0 y 0\n", "3: invalid xyz y 'y'"},
        {"1\ncomment\n", ": no atoms found in xyz"},
        {"3\ncut short\nO 0 0 0\nH 0 0 0.96\n", ": xyz declares 3 atoms but holds 2"},
        // A first frame short of an atom line: the next frame's count line is not read as more atoms.
        {"3\nf1\nO 0 0 0\nH 0 0 1\n3\nf2\nO 0 0 0\nH 0 0 1\nH 0 1 0\n",
         "5: count line '3' after 2 of the 3 atoms the first frame declares"},
    };
    for (const auto& c : cases) {
        const auto f = write("case.xyz", c.text);
        // For the third-line case "O 0 y 0" the expected text is the path, then " line ", then "3:
        // invalid xyz y 'y'". Cases about the file as a whole begin with a colon and follow the
        // path directly.
        const StructureError e = expect_error([&] { read_xyz(f); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.text;
        // Each message names the file ("{path}: ..."), and the line where there is one ("N: ...").
        const std::string where = c.message[0] == ':' ? f.string() : f.string() + " line ";
        EXPECT_EQ(e.message(), where + c.message) << c.text;
    }
    // The same byte that is harmless in a comment is refused in an atom line, and with kind Io
    // rather than Parse, which is why this case stands outside the table.
    EXPECT_EQ(expect_error([&] { read_xyz(write("u.xyz", "1\n\nO\xff 0 0 0\n")); }).kind(), StructureError::Kind::Io);
}

TEST_F(XyzTest, Writes) {
    PackOutput rec;
    AtomRecord a;
    a.element = "O";
    a.position = {1, 2, 3};
    rec.atoms.push_back(a);
    // The record is reused with its element cleared, so the second expected line starts with the
    // separating blank. Coordinates have six decimals, and a scale of 1 leaves them unchanged.
    a.element = "";
    a.position = {1.1f, 0, -0.5f};
    rec.atoms.push_back(a);
    write_xyz(rec, path("o.xyz"), 1.0f);
    EXPECT_EQ(slurp(path("o.xyz")), "2\nvorn_pack\nO 1.000000 2.000000 3.000000\n 1.100000 0.000000 -0.500000\n");
}

TEST_F(XyzTest, TinkerReadsTheDeclaredAtoms) {
    // The header declares 3 atoms, and reading stops there: the fourth atom line cannot be parsed
    // and would raise an error if it were looked at. The blank line between atoms does not count
    // towards the three.
    const auto p = write("w.txyz",
                         "3 water\n"
                         "1 OW 0.000 0.000 0.117 1 2 3\n"
                         "\n"
                         "2 HW 0.000 0.757 -0.467 2 1\n"
                         "3 HW 0.000 -0.757 -0.467 2 1\n"
                         "4 XX not numbers at all\n");
    const MoleculeData m = read_tinker_xyz(p);
    ASSERT_EQ(m.atoms.size(), 3u);
    EXPECT_EQ(m.atoms[0].name, "OW");
    EXPECT_EQ(m.atoms[0].element, "OW");
    EXPECT_EQ(m.atoms[0].position, (Vec3{0, 0, 0.117f}));
    // The atom type, then the bonded atoms' serials.
    EXPECT_EQ(m.atoms[0].type, "1");
    // The file names each bond from both ends, as 1 lists 2 and 3 while 2 and 3 list 1. The result
    // holds each bond once, with serials turned into zero-based positions: 1-2 becomes {0, 1} and
    // 1-3 becomes {0, 2}.
    EXPECT_EQ(m.bonds, (std::vector<BondPair>{{0, 1}, {0, 2}}));
    EXPECT_FALSE(m.box);
    // A box line after the header is the cell, not an atom; a bonded serial the file lacks is refused.
    const MoleculeData boxed = read_tinker_xyz(write("b.arc", "2 pair\n  38.86 38.86 38.86 90.0 90.0 90.0\n"
                                                               "1 C 1.0 2.0 3.0 83 2\n2 C 1.5 2.0 3.0 83 1\n"));
    ASSERT_EQ(boxed.atoms.size(), 2u);
    EXPECT_EQ(boxed.atoms[0].position, (Vec3{1, 2, 3}));
    ASSERT_TRUE(boxed.box);
    // With three right angles the cell is rectangular, so the third length lands unchanged on the
    // diagonal.
    EXPECT_EQ((*boxed.box)[2][2], 38.86f);
    EXPECT_EQ(boxed.bonds, (std::vector<BondPair>{{0, 1}}));
    // The only atom lists serial 7 as a bonded partner, which the file does not contain.
    EXPECT_THROW(read_tinker_xyz(write("c.txyz", "1 x\n1 C 1.0 2.0 3.0 83 7\n")), StructureError);
    // A declared count of zero is valid and ends the reading, so the undecodable bytes on the next
    // line raise no error.
    EXPECT_TRUE(read_tinker_xyz(write("z.txyz", "0\n\xff\xff\n")).atoms.empty());

    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", ": tinker xyz missing header"},
        {"  \n", "1: tinker xyz missing atom count"},
        {"three atoms\n", "1: invalid tinker xyz count 'three'"},
        {"5\n1 C 0 0 0\n2 C 0 0 0\n3 C 0 0 0\n4 C 0 0 0\n", ": tinker xyz expected 5 atoms, found 4"},
        {"1\n1 C 0 0 z\n", "2: invalid tinker z 'z'"},
        {"1\n1 C 0 0 0 1 q\n", "2: invalid tinker bonded atom 'q'"},
        {"2\n1 O 0.0 0.0 0.117 1 2\n1 O 0.0 0.0\n2 H 0 0 1 1 1\n", "3: line '1 O 0.0 0.0' after 1 of the 2 atoms the header declares"},
        // An archive frame short of an atom line, without bond columns: the next frame's header and
        // box line are not atoms.
        {"3 w\n 39.8 39.8 39.8 90.0 90.0 90.0\n1 O 0 0 0 1\n2 H 0 0 1 2\n3 w\n",
         "5: line '3 w' after 2 of the 3 atoms the header declares"},
        {"3 w\n1 O 0 0 0 1\n2 H 0 0 1 2\n 39.8 39.8 39.8 90.0 90.0 90.0\n",
         "4: a number '39.8' in the atom name field after 2 of the 3 atoms the header declares"},
    };
    for (const auto& c : cases) {
        // The same file name is rewritten for each case, so the file holds only the current text
        // when it is read.
        const auto f = write("case.txyz", c.text);
        const StructureError e = expect_error([&] { read_tinker_xyz(f); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.text;
        const std::string where = c.message[0] == ':' ? f.string() : f.string() + " line ";
        EXPECT_EQ(e.message(), where + c.message) << c.text;
    }
}

}  // namespace xyz_test
