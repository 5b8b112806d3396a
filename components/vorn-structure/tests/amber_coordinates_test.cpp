/*
 * Passes AMBER coordinate text through real files to check the reader and the writer. The fixture
 * turns a string into a file and reads it, or writes bare positions and returns the file's text,
 * so the tests compare values, messages and exact layouts. Reading is covered with and without a
 * topology, whose atom count has to agree with the coordinates. The round trip hands the writer's
 * own output to the reader, which ties both to the same columns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structure_test_files.hpp"
#include "vorn_structure/amber_coordinates.hpp"
#include "vorn_structure/error.hpp"

namespace amber_coordinates_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

// The helpers reuse fixed names, c.inpcrd for reading and w.inpcrd for writing, so a test that
// needs a second file at the same time, such as a topology, writes it under its own name.
class AmberCoordinates : public structure_test::ScratchDir {
protected:
    MoleculeData read(const std::string& text, const std::optional<std::string>& topology = std::nullopt) {
        return read_amber_inpcrd(write("c.inpcrd", text).string(), topology);
    }
    // Returns the message for an exact comparison and checks on the way that the kind is Parse.
    // Failures of another kind, Io or Invalid, have to go through expect_error directly.
    std::string read_error(const std::string& text, const std::optional<std::string>& topology = std::nullopt) {
        const auto p = write("c.inpcrd", text).string();
        const StructureError e = expect_error([&] { read_amber_inpcrd(p, topology); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << e.what();
        return e.message();
    }
    std::string written(const std::vector<Vec3>& positions, float scale) {
        PackOutput record;
        for (const Vec3& p : positions) {
            AtomRecord atom;
            atom.position = p;
            record.atoms.push_back(atom);
        }
        const auto p = path("w.inpcrd");
        write_amber_inpcrd(record, p.string(), scale);
        return slurp(p);
    }
};

TEST_F(AmberCoordinates, ReadsCountedAndUncountedFiles) {
    const MoleculeData two = read("title\n2\n1.0 2.0 3.0 4.0 5.0 6.0\n");
    ASSERT_EQ(two.atoms.size(), 2u);
    const AtomRecord& a = two.atoms[0];
    // The format stores numbers and no names, so without a topology the atoms carry these
    // placeholders.
    EXPECT_EQ(a.name, "X");
    EXPECT_EQ(a.element, "X");
    EXPECT_EQ(a.resname, "MOL");
    EXPECT_EQ(a.resid, 1);
    EXPECT_EQ(a.chain, U'A');
    EXPECT_EQ(a.charge, 0.0f);
    EXPECT_EQ(a.mol_id, 1);
    EXPECT_EQ(a.segid, "");
    EXPECT_FALSE(a.details);
    EXPECT_EQ(a.position, (Vec3{1, 2, 3}));
    EXPECT_EQ(two.atoms[1].position, (Vec3{4, 5, 6}));
    EXPECT_TRUE(two.bonds.empty());
    EXPECT_FALSE(two.box);

    // A restart: time on the count line, velocities and a box after the coordinates; the box is
    // the cell. Six values after the coordinates of two atoms are velocities, not a box.
    MoleculeData restart = two;
    restart.box = Mat3{{{20, 0, 0}, {0, 20, 0}, {0, 0, 20}}};
    EXPECT_EQ(read("t\xff\xfe not utf-8\n    2  0.3000000E+02\n1 2 3 4 5 6\n7 8 9 10 11 12\n20 20 20 90 90 90\r\n"),
              restart);
    EXPECT_EQ(read("t\n    2\n1 2 3 4 5 6\n7 8 9 10 11 12\n"), two);
    // One atom needs three coordinates and would need three velocities. Six values are left, so
    // they are the box: edges 30, 40, 50 with right angles. For two atoms the same six would be
    // velocities.
    EXPECT_EQ(read("t\n    1\n1 2 3\n30 40 50 90 90 90\n").box, (Mat3{{{30, 0, 0}, {0, 40, 0}, {0, 0, 50}}}));
    // Without a count line the number of atoms follows from the values: three values make one
    // atom.
    const MoleculeData one = read("title\n1.0 2.0 3.0\n");
    ASSERT_EQ(one.atoms.size(), 1u);
    EXPECT_EQ(one.atoms[0].position, (Vec3{1, 2, 3}));
    EXPECT_EQ(read("title\n-1 2 3\n").atoms[0].position, (Vec3{-1, 2, 3}));  // a signed first token is a value
}

TEST_F(AmberCoordinates, ReadErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A bad token is refused even past the coordinates that are needed: two atoms take six values,
    // yet the x in ninth place is reported. Eight values fall short of the nine for three atoms,
    // and seven uncounted values do not divide by 3. A Fortran D exponent is not accepted as a
    // number.
    const std::vector<Case> cases = {
        {"", "amber inpcrd missing atom count"},
        {"only a title\n", "amber inpcrd missing atom count"},
        {"t\n2\n1 2 3 4 5 6 0.1 0.2 x 0.4\n", "invalid coordinate value: x"},
        {"t\n3\n1 2 3 4 5 6 7 8\n", "amber inpcrd does not contain enough coordinates"},
        {"t\n1.0 2 3 4\n5 6 7\n", "amber inpcrd coordinate count is not divisible by 3"},
        {"t\n0\n", "no atoms found in amber inpcrd"},
        {"t\n\n", "no atoms found in amber inpcrd"},
        {"t\n1\n1.0D+00 2 3\n", "invalid coordinate value: 1.0D+00"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

    // The byte 0xC3 starts a two-byte UTF-8 character that the newline cuts off. Among the
    // coordinates this is an Io error, whereas stray bytes in the title are tolerated.
    const auto p = write("bad.inpcrd", "title\n1\n1 2 \xc3\n").string();
    EXPECT_EQ(expect_error([&] { read_amber_inpcrd(p); }).kind(), StructureError::Kind::Io);
    EXPECT_EQ(expect_error([&] { read_amber_inpcrd(path("none").string()); }).kind(), StructureError::Kind::Io);
}

TEST_F(AmberCoordinates, TopologyNamesTheAtoms) {
    // Seven atoms are named, but there are four atomic numbers and one charge, so the later atoms
    // show what fills the gaps. Names sit in fields of four characters, which is why "N   1HB "
    // gives two names. 1HB has atomic number 0 and takes its element from its name.
    const std::string top = write("t.prmtop",
                                  "%FLAG ATOM_NAME\n%FORMAT(20a4)\nN   1HB CA  O   X1  Y1  Z1  \n"
                                  "%FLAG ATOMIC_NUMBER\n%FORMAT(10I8)\n       7       0       6       8\n"
                                  "%FLAG CHARGE\n%FORMAT(5E16.8)\n  1.82223000E+01\n"
                                  "%FLAG RESIDUE_LABEL\n%FORMAT(20a4)\nALA GLY WAT \n"
                                  "%FLAG RESIDUE_POINTER\n%FORMAT(10I8)\n       1       4       7\n"
                                  "%FLAG BONDS_WITHOUT_HYDROGEN\n%FORMAT(10I8)\n       6       0       1\n")
                                .string();
    std::string coordinates = "t\n7\n";
    for (int i = 0; i < 21; ++i) coordinates += "1.5 ";
    const MoleculeData m = read(coordinates + "\n", top);
    ASSERT_EQ(m.atoms.size(), 7u);
    std::vector<std::string> names, elements, resnames;
    std::vector<int> resids;
    for (const AtomRecord& a : m.atoms) {
        names.push_back(a.name);
        elements.push_back(a.element);
        resnames.push_back(a.resname);
        resids.push_back(a.resid);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"N", "1HB", "CA", "O", "X1", "Y1", "Z1"}));
    // Atomic number first; otherwise the name's first character, whatever it is.
    EXPECT_EQ(elements, (std::vector<std::string>{"N", "1", "C", "O", "X", "Y", "Z"}));
    // The pointers 1, 4 and 7 are the 1-based first atoms of the residues: atoms 1 to 3, 4 to 6,
    // and 7.
    EXPECT_EQ(resids, (std::vector<int>{1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(resnames, (std::vector<std::string>{"ALA", "ALA", "ALA", "GLY", "GLY", "GLY", "WAT"}));
    // AMBER stores charges multiplied by 18.2223, so 18.2223 in the file is one elementary charge.
    EXPECT_FLOAT_EQ(m.atoms[0].charge, 1.0f);
    EXPECT_EQ(m.atoms[1].charge, 0.0f);
    // Bond entries are offsets into the coordinate array, three per atom: 6 and 0 are atoms 2 and
    // 0, handed out with the lower index first. The third number is the bond type, not an atom.
    EXPECT_EQ(m.bonds, (std::vector<BondPair>{{0, 2}}));

    // The topology is read (and checked) before an empty coordinate file is rejected.
    const std::string broken = write("b.prmtop", "%FLAG POINTERS\n%FORMAT(10I8)\n       4\n").string();
    EXPECT_EQ(read_error("t\n0\n", broken), "amber prmtop NATOM length mismatch: got 0, expected 4");
}

TEST_F(AmberCoordinates, WriteLayout) {
    EXPECT_EQ(written({{1.5f, -2.25f, 0.0f}}, 1.0f), "TITLE vorn-pack\n     1\n   1.5000000  -2.2500000   0.0000000\n");
    EXPECT_EQ(written({}, 1.0f), "TITLE vorn-pack\n     0\n");
    EXPECT_EQ(written({{1.0f, 0.1f, -0.25f}}, 10.0f), "TITLE vorn-pack\n     1\n  10.0000000   1.0000000  -2.5000000\n");

    // Seven atoms give 21 values, six to a line of 12 columns each: three lines of 72 characters
    // and a last one of 36. The title takes 15 and the count 6.
    const std::string seven = written(std::vector<Vec3>(7, Vec3{1, 2, 3}), 1.0f);
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    for (std::size_t nl; (nl = seven.find('\n', start)) != std::string::npos; start = nl + 1) lengths.push_back(nl - start);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{15, 6, 72, 72, 72, 36}));
}

TEST_F(AmberCoordinates, RoundTripAndWideFields) {
    const std::vector<Vec3> positions{{12.3456789f, -0.0000001f, 99.5f}, {-7.25f, 3.0f, 1e-3f}, {0.1f, 0.2f, 0.3f}};
    const MoleculeData back = read(written(positions, 1.0f));
    ASSERT_EQ(back.atoms.size(), 3u);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Seven decimals round by at most 5e-8. The tolerance of 5e-5 also covers the spacing of
        // floats, about 8e-6 near 99.5.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back.atoms[i].position[k], positions[i][k], 5e-8f * 1000);
    }
    // -100 and 1000 fill all twelve columns and touch the field before them; the fields are
    // read by their columns.
    const std::string wide = written({{1.0f, -100.0f, 1000.0f}, {-150.0f, -999.5f, 3.0f}}, 1.0f);
    EXPECT_NE(wide.find("   1.0000000-100.00000001000.0000000-150.0000000-999.5000000   3.0000000\n"),
              std::string::npos)
        << wide;
    // Splitting at blanks would find two tokens in this line instead of six values.
    const MoleculeData wide_back = read(wide);
    ASSERT_EQ(wide_back.atoms.size(), 2u);
    EXPECT_EQ(wide_back.atoms[0].position, (Vec3{1.0f, -100.0f, 1000.0f}));
    EXPECT_EQ(wide_back.atoms[1].position, (Vec3{-150.0f, -999.5f, 3.0f}));
    // A restart file: the count line carries the time; velocities and the box follow in columns.
    const MoleculeData restart = read("t\n    1  0.1000000E+01\n   3.0000000-150.0000000   2.0000000\n"
                                      "  -0.1000000   0.2000000  -0.3000000\n"
                                      "  30.0000000  30.0000000  30.0000000  90.0000000  90.0000000  90.0000000\n");
    ASSERT_EQ(restart.atoms.size(), 1u);
    EXPECT_EQ(restart.atoms[0].position, (Vec3{3.0f, -150.0f, 2.0f}));
    // A field that is no number is still named.
    EXPECT_EQ(read_error("t\n1\n   3.0000000-150.00x0000   2.0000000\n"),
              "invalid coordinate value: 3.0000000-150.00x0000");
}

TEST_F(AmberCoordinates, TopologyOfAnotherAtomCountIsRefused) {
    std::string names = "%FLAG ATOM_NAME\n%FORMAT(20a4)\n";
    for (int i = 0; i < 22; ++i) names += "C   ";
    // The bond offset 63 is atom 21, the last of 22. It is valid for this topology but would point
    // past the end of five atoms, so the counts have to be compared before the bonds are handed
    // out.
    const std::string top22 = write("t22.prmtop", names + "\n%FLAG BONDS_WITHOUT_HYDROGEN\n%FORMAT(10I8)\n"
                                                          "       0      63       1\n")
                                  .string();
    std::string five = "t\n5\n";
    for (int i = 0; i < 15; ++i) five += " 1.0";
    const std::string c5 = write("c5.inpcrd", five + "\n").string();
    StructureError e = expect_error([&] { read_amber_inpcrd(c5, top22); });
    // Both files are readable on their own and merely disagree, so the kind is Invalid and not
    // Parse.
    EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
    EXPECT_EQ(e.message(), "amber prmtop has 22 atoms but the coordinates have 5");

    // The opposite mismatch: a topology smaller than the coordinates is refused as well, rather
    // than leaving two atoms unnamed.
    const std::string top3 = write("t3.prmtop", "%FLAG ATOM_NAME\n%FORMAT(20a4)\nN   CA  C   \n").string();
    e = expect_error([&] { read_amber_inpcrd(c5, top3); });
    EXPECT_EQ(e.message(), "amber prmtop has 3 atoms but the coordinates have 5");
}

}  // namespace

}  // namespace amber_coordinates_test
