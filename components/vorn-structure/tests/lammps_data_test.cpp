/*
 * Checks the LAMMPS data writer and reader against literal file text. Writer tests compare the
 * saved file and often read it back; reader tests pass text through the fixture's two helpers, one
 * for success and one for the expected parse message. Bonds are zero-based index pairs in memory
 * but refer to atom ids in the file, so both directions need a translation. Several tests are
 * tables of cases in which one section or line varies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structure_test_files.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/lammps_data.hpp"

namespace lammps_data_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

class LammpsData : public structure_test::ScratchDir {
protected:
    // Both helpers save to the same d.data, so the loops below rely on every call replacing the
    // previous text and finishing its read before the next.
    MoleculeData read(const std::string& text) { return read_lammps_data(write("d.data", text).string()); }
    // Asserts the Parse kind here, so callers compare the message alone, without the "parse
    // error:" prefix that what() carries.
    std::string read_error(const std::string& text) {
        const auto p = write("d.data", text).string();
        const StructureError e = expect_error([&] { read_lammps_data(p); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << e.what();
        return e.message();
    }
};

AtomRecord atom(std::string element, int mol_id, float charge, Vec3 position) {
    AtomRecord a;
    // Copy the name before the next line moves element away; swapped, the name would be taken from
    // a moved-from string.
    a.name = element;
    a.element = std::move(element);
    a.mol_id = mol_id;
    a.resid = mol_id;
    a.charge = charge;
    a.position = position;
    return a;
}

TEST_F(LammpsData, WriteLayout) {
    PackOutput record;
    // Types are numbered by first appearance, so the second O reuses type 1. Elements are compared
    // by case: "c" is a type apart from "C" and, being unknown, gets mass 1.0. The molecule number
    // -5 is written as 0.
    record.atoms = {atom("O", 1, -0.8476f, {1, 2.5f, -3}), atom("C", 0, 0.0f, {0, 0, 0}), atom("c", -5, 1.23456f, {1, 1, 1}),
                    atom("O", 7, 0.4238f, {0.1234567f, 0, 0})};
    record.box_lengths = {10, 20, 30};
    const auto p = path("w.data");
    write_lammps(record, p.string(), 1.0f, 2.0f);
    // The padding of 2 is added to the box lengths, 10 + 2 = 12, and leaves the positions alone.
    // Charges are rounded to four decimals, 1.23456 to 1.2346.
    EXPECT_EQ(slurp(p),
              "vorn_pack lammps data\n\n4 atoms\n3 atom types\n\n"
              "0.0 12.000000 xlo xhi\n0.0 22.000000 ylo yhi\n0.0 32.000000 zlo zhi\n\n"
              "Masses\n\n1 15.999 # O\n2 12.011 # C\n3 1.0 # c\n\n"
              "Atoms # full\n\n"
              "1 1 1 -0.8476 1.000000 2.500000 -3.000000\n"
              "2 0 2 0.0000 0.000000 0.000000 0.000000\n"
              "3 0 3 1.2346 1.000000 1.000000 1.000000\n"
              "4 7 1 0.4238 0.123457 0.000000 0.000000\n");

    // The second write replaces the file with everything spatial halved; charges and masses must
    // come back unscaled.
    write_lammps(record, p.string(), 0.5f, 0.0f);
    const MoleculeData back = read_lammps_data(p.string());
    ASSERT_EQ(back.atoms.size(), 4u);
    EXPECT_EQ(back.atoms[0].name, "O");
    // The lower-case "c" survives because the reader takes the element from the comment on the
    // Masses line; its mass of 1.0 could not give it.
    EXPECT_EQ(back.atoms[2].element, "c");
    // The format stores no residue names, so each atom gets MOL, and the molecule number also
    // serves as the residue number.
    EXPECT_EQ(back.atoms[3].resname, "MOL");
    EXPECT_EQ(back.atoms[3].resid, 7);
    EXPECT_EQ(back.atoms[3].mol_id, 7);
    EXPECT_EQ(back.atoms[1].mol_id, 0);
    EXPECT_EQ(back.atoms[0].type, "1");
    EXPECT_EQ(back.atoms[0].mass, 15.999f);
    EXPECT_FLOAT_EQ(back.atoms[0].charge, -0.8476f);
    EXPECT_EQ(back.atoms[0].position, (Vec3{0.5f, 1.25f, -1.5f}));
    EXPECT_TRUE(back.bonds.empty());
    EXPECT_EQ(back.box, (Mat3{{{5, 0, 0}, {0, 10, 0}, {0, 0, 15}}}));  // the header's cell

    // The directory "no" does not exist; the writer reports that as Io and does not create it.
    EXPECT_EQ(expect_error([&] { write_lammps(record, (dir_ / "no" / "x.data").string(), 1, 0); }).kind(),
              StructureError::Kind::Io);
}

// A molecule read from a GRO file holds elements, bonds and a cell but no box lengths: all of it
// must reach the data file.
TEST_F(LammpsData, WritesMassesBondsAndTheCell) {
    PackOutput record;
    record.atoms = {atom("O", 1, -0.8f, {1, 1, 1}), atom("H", 1, 0.4f, {1, 1, 2}), atom("H", 1, 0.4f, {1, 2, 1})};
    // Index pairs become one-based ids on disk: {0, 2} is written as "2 1 1 3", that is bond 2,
    // type 1, atoms 1 and 3. Both bonds share the single bond type.
    record.bonds = {{0, 1}, {0, 2}};
    record.box = Mat3{{{30, 0, 0}, {0, 30, 0}, {0, 0, 30}}};
    const auto p = path("water.data");
    write_lammps(record, p.string(), 1.0f, 0.0f);
    EXPECT_EQ(slurp(p),
              "vorn_pack lammps data\n\n3 atoms\n2 bonds\n2 atom types\n1 bond types\n\n"
              "0.0 30.000000 xlo xhi\n0.0 30.000000 ylo yhi\n0.0 30.000000 zlo zhi\n\n"
              "Masses\n\n1 15.999 # O\n2 1.008 # H\n\n"
              "Atoms # full\n\n"
              "1 1 1 -0.8000 1.000000 1.000000 1.000000\n"
              "2 1 2 0.4000 1.000000 1.000000 2.000000\n"
              "3 1 2 0.4000 1.000000 2.000000 1.000000\n\n"
              "Bonds\n\n1 1 1 2\n2 1 1 3\n");
    const MoleculeData back = read_lammps_data(p.string());
    EXPECT_EQ(back.bonds, (std::vector<BondPair>{{0, 1}, {0, 2}}));
    EXPECT_EQ(back.atoms[1].element, "H");

    // A triclinic cell in the GROMACS orientation (a along x, b in the xy plane) gets tilt factors.
    record.box = Mat3{{{30, 0, 0}, {10, 28, 0}, {-5, 4, 25}}};
    write_lammps(record, p.string(), 0.5f, 3.0f);
    const std::string text = slurp(p);
    EXPECT_NE(text.find("0.0 15.000000 xlo xhi\n0.0 14.000000 ylo yhi\n0.0 12.500000 zlo zhi\n"
                        "5.000000 -2.500000 2.000000 xy xz yz\n\nMasses"),
              std::string::npos)
        << text;

    // Cells LAMMPS cannot take as they are, and bonds to missing atoms, are refused before the file is made.
    record.box = Mat3{{{30, 5, 0}, {0, 30, 0}, {0, 0, 30}}};
    const auto refused = path("refused.data");
    StructureError e = expect_error([&] { write_lammps(record, refused.string(), 1.0f, 0.0f); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
    EXPECT_STREQ(e.what(), "invalid structure data: lammps data needs a cell whose first vector lies along x and second in the xy plane");
    // Without the reset the cell would be refused again and the bond check would not be seen.
    // Index 3 is one past the last of the three atoms.
    record.box.reset();
    record.bonds.push_back({2, 3});
    e = expect_error([&] { write_lammps(record, refused.string(), 1.0f, 0.0f); });
    EXPECT_STREQ(e.what(), "invalid structure data: lammps bond references atom outside atom table");
    EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST_F(LammpsData, MassesNameTheTypes) {
    // A type's name is the first word of its comment, so "C extra" gives C, and CA wins over what
    // the mass 12.0 would suggest. Without a comment the mass decides, 15.999 giving O, and a mass
    // that matches no element gives T and the type number.
    const MoleculeData m = read(
        "header line\n5 atoms\n1 1 1 0.0 9 9 9\n\nMasses\n\n1 12.011 # C extra # words\n2 15.999\n3 50.0\n4 12.0 # CA\n"
        "\nAtoms\n\n1 1 1 0.0 0 0 0\n2 1 2 0.0 0 0 0\n3 1 3 0.0 0 0 0\n4 1 4 0.0 0 0 0\n5 1 9 0.0 0 0 0\n"
        "\nMasses\n\n9 1.008\n");
    std::vector<std::string> names;
    for (const AtomRecord& a : m.atoms) names.push_back(a.name);
    // Type 9's Masses line comes after the atoms and changes nothing; the header's line is no atom.
    EXPECT_EQ(names, (std::vector<std::string>{"C", "O", "T3", "CA", "T9"}));
    EXPECT_EQ(m.atoms[4].element, "T9");
}

TEST_F(LammpsData, CoefficientSectionsAreNotMasses) {
    // The Pair Coeffs heading has to end the Masses section. Otherwise "1 0.1553 3.166" could be
    // taken as a new mass for type 1, and the O would be lost.
    const MoleculeData m = read("t\n\nMasses\n\n1 15.999 # O\n\nPair Coeffs # lj/cut\n\n1 0.1553 3.166\n\nAtoms\n\n1 1 1 0 0 0 0\n");
    EXPECT_EQ(m.atoms[0].element, "O");
}

// Every count of the header is met by its section, and a line that does not parse is an error.
TEST_F(LammpsData, HeaderCountsAndUnreadableLines) {
    // Shared start of most cases below: it declares 3 atoms, 2 bonds and 2 atom types and supplies
    // the atoms and masses, so that what follows decides the outcome.
    const std::string head = "t\n\n3 atoms\n2 bonds\n2 atom types\n\nMasses\n\n1 15.9994\n2 1.008\n\nAtoms\n\n"
                             "1 1 1 0 0 0 0\n2 1 2 0 0 0 1\n3 1 2 0 0 1 0\n\n";
    const MoleculeData m = read(head + "Bonds\n\n1 1 1 2\n2 1 1 3\n\nVelocities\n\n1 0.001 0 0\n2 0 0 0\n3 0 0 0\n");
    EXPECT_EQ(m.bonds.size(), 2u);
    EXPECT_EQ(m.atoms[0].mass, 15.9994f);
    EXPECT_EQ(m.atoms[2].type, "2");
    EXPECT_EQ(m.atoms[0].velocity, (Vec3{1.0f, 0.0f, 0.0f}));  // ångström per femtosecond to per picosecond
    // A velocity of zero that was read is still a value, distinct from an atom with no velocity at
    // all.
    EXPECT_FALSE(m.atoms[1].velocity == std::nullopt);
    // A section with too many lines is refused just like one with too few or none. An unreadable
    // line is reported by its text, ahead of a count mismatch. Velocities have no header count of
    // their own and are measured against the 3 atoms. A count the header leaves out is not
    // checked, which lets the "x 1.0" row reach its own error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "Bonds\n\n1 1 1 2\n", "lammps data declares 2 bonds but its Bonds section holds 1"},
        {head, "lammps data declares 2 bonds but its Bonds section holds 0"},
        {head + "Bonds\n\n1 1 1 2\n2 1 1 3\n3 1 2 3\n", "lammps data declares 2 bonds but its Bonds section holds 3"},
        {head + "Bonds\n\n1 1 1 2\ngarbage\n2 1 1 3\n", "bad lammps bond line 'garbage'"},
        {head + "Bonds\n\n1 1 1 2\n2 1 1\n", "bad lammps bond line '2 1 1'"},
        {head + "Bonds\n\n1 1 1 2\n2 1 1 3\n\nVelocities\n\n1 0 0 0\n", "lammps data declares 3 velocities but its Velocities section holds 1"},
        {head + "Bonds\n\n1 1 1 2\n2 1 1 3\n\nVelocities\n\n1 0 0 x\n2 0 0 0\n3 0 0 0\n", "bad lammps velocity line '1 0 0 x'"},
        {"t\n\n1 atoms\n2 atom types\n\nMasses\n\n1 1.0\n\nAtoms\n\n1 1 1 0 0 0 0\n", "lammps data declares 2 atom types but its Masses section holds 1"},
        {"t\n\nMasses\n\n1 1.0\nx 1.0\n\nAtoms\n\n1 1 1 0 0 0 0\n", "bad lammps mass line 'x 1.0'"},
        {"t\n\nAtoms\n\n1 1 1 0 0 0 0\n2 1 1 0\n", "bad lammps atom line '2 1 1 0'"},
        {"t\n\n1 atoms\n1 angles\n\nAtoms\n\n1 1 1 0 0 0 0\n", "lammps data declares 1 angles but its Angles section holds 0"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST_F(LammpsData, AtomStyleFromHintOrTokenCount) {
    struct Case {
        std::string atoms_line;
        std::string line;
        int resid;
        std::string element;
        float charge;
        Vec3 position;
    };
    // The three types have different element names, so the element of the parsed atom shows which
    // column was taken as the type.
    const std::string masses = "t\n\nMasses\n\n1 1.0 # A\n2 1.0 # B\n3 1.0 # C\n\n";
    // With no usable hint the token count picks the style: seven or eight tokens are full and five
    // are atomic. Six are molecular if the third token is an integer, otherwise charge. The same
    // eight-token line thus gives type 1 and charge 2.0 when read as full, but type 2 at 1, 2, 3
    // under "# atomic", which ignores the trailing zeros. Hints ignore case, and "sphere" falls
    // back to counting.
    const std::vector<Case> cases = {
        {"Atoms", "1 3 2 -0.5 1.0 2.0 3.0", 3, "B", -0.5f, {1, 2, 3}},               // full
        {"Atoms", "1 3 2 1.0 2.0 3.0", 3, "B", 0.0f, {1, 2, 3}},                     // molecular
        {"Atoms", "1 2 0.5 1.0 2.0 3.0", 1, "B", 0.5f, {1, 2, 3}},                   // charge
        {"Atoms", "1 2 1.0 2.0 3.0", 1, "B", 0.0f, {1, 2, 3}},                       // atomic
        {"Atoms", "1 2 1.0 2.0 3.0 0 0 0", 2, "A", 2.0f, {3, 0, 0}},                 // 8 tokens: full
        {"Atoms # atomic", "1 2 1.0 2.0 3.0 0 0 0", 1, "B", 0.0f, {1, 2, 3}},
        {"Atoms # Full", "1 3 2 -0.5 1.0 2.0 3.0 # comment", 3, "B", -0.5f, {1, 2, 3}},
        {"Atoms # sphere # x", "1 2 1.0 2.0 3.0", 1, "B", 0.0f, {1, 2, 3}},
        {"Atoms # charge", "1 2 0.5 1.0 2.0 3.0 0 0 0", 1, "B", 0.5f, {1, 2, 3}},
        {"Atoms # molecular", "1 3 2 1.0 2.0 3.0", 3, "B", 0.0f, {1, 2, 3}},
        {"Atoms", "1 3 1.0 0.0 1.0 2.0 3.0", 3, "A", 0.0f, {1, 2, 3}},  // type 1.0 does not parse: type 1
        {"Atoms # full", "1 1 1 0.0", 0, "", 0.0f, {}},                 // under five tokens: an error
    };
    for (const Case& c : cases) {
        const std::string text = masses + c.atoms_line + "\n\n" + c.line + "\n";
        // An empty element marks a row that must fail, so its other expected values are unused.
        if (c.element.empty()) {
            EXPECT_EQ(read_error(text), "bad lammps atom line '" + c.line + "'") << c.line;
            continue;
        }
        const MoleculeData m = read(text);
        ASSERT_FALSE(m.atoms.empty()) << c.line;
        const AtomRecord& a = m.atoms[0];
        EXPECT_EQ(a.resid, c.resid) << c.atoms_line << " | " << c.line;
        // Styles without a molecule column put the atom in molecule 1, and residue and molecule
        // number agree in every style.
        EXPECT_EQ(a.mol_id, c.resid) << c.line;
        EXPECT_EQ(a.element, c.element) << c.line;
        EXPECT_EQ(a.charge, c.charge) << c.line;
        EXPECT_EQ(a.position, c.position) << c.line;
    }
}

TEST_F(LammpsData, AtomLineErrors) {
    struct Case {
        std::string atoms_line;
        std::string line;
        std::string message;
    };
    // Fields are checked from left to right, so "q abc" is reported as a bad x and the y is not
    // mentioned. A hinted style needs its full number of columns, seven for full and six for
    // molecular or charge; one fewer gives an error naming the style.
    const std::vector<Case> cases = {
        {"Atoms", "x 1 1 0.0 1.0 2.0 3.0", "bad atom id"},
        {"Atoms", "1 1 1 0.0 1.0 abc 3.0", "bad lammps y"},
        {"Atoms", "1 1 1 0.0 q abc 3.0", "bad lammps x"},
        {"Atoms", "1 1 1.0 2.0 z", "bad lammps z"},
        {"Atoms # full", "1 1 1 1.0 2.0 3.0", "bad lammps full atom line"},
        {"Atoms # molecular", "1 1 1.0 2.0 3.0", "bad lammps molecular atom line"},
        {"Atoms # charge", "1 1 1.0 2.0 3.0", "bad lammps charge atom line"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error("t\n\n" + c.atoms_line + "\n\n" + c.line + "\n"), c.message) << c.line;
    }
    // A comment line does not count as an atom, and the missing atoms are reported although a
    // Bonds section refers to them.
    EXPECT_EQ(read_error("t\n\nAtoms\n\n# only a comment\n\nBonds\n\n1 1 1 2\n"), "no atoms found in lammps data");
    EXPECT_EQ(read_error(""), "no atoms found in lammps data");
    EXPECT_EQ(expect_error([&] { read_lammps_data(path("none").string()); }).kind(), StructureError::Kind::Io);
    // The two bytes begin a three-byte UTF-8 character that is cut off by the newline. Being
    // inside a comment does not excuse it, and the kind is Io, whereas the GRO reader gives Parse
    // for bad UTF-8.
    const auto bad = write("bad.data", "t\n\nAtoms\n\n1 1 1 0.0 1.0 2.0 3.0 # \xe2\x82\n").string();
    EXPECT_EQ(expect_error([&] { read_lammps_data(bad); }).kind(), StructureError::Kind::Io);

    // The line parsers are called directly on tokens here; five are one short of what charge
    // needs.
    const std::vector<std::string_view> short_charge{"1", "2", "0.5", "1.0", "2.0"};
    EXPECT_EQ(expect_error([&] { parse_charge(short_charge); }).message(), "bad lammps charge atom line");
    const std::vector<std::string_view> charge{"7", "2", "0.5", "1.0", "2.0", "3.0"};
    // The charge style has no molecule column, so molecule 1 is filled in before type 2; molecular
    // has no charge column and gets 0.
    EXPECT_EQ(parse_charge(charge), (LammpsAtomLine{7, 1, 2, 0.5f, 1.0f, 2.0f, 3.0f}));
    const std::vector<std::string_view> molecular{"7", "4", "2", "1.0", "2.0", "3.0"};
    EXPECT_EQ(parse_molecular(molecular), (LammpsAtomLine{7, 4, 2, 0.0f, 1.0f, 2.0f, 3.0f}));
}

TEST_F(LammpsData, BondsFollowAtomIds) {
    // The header declares no counts, so neither the dropped bond nor the unused Angles section
    // conflicts with one.
    const MoleculeData m = read(
        "t\n\nAtoms # full\n\n10 1 1 0 0 0 0\n20 1 1 0 1 0 0\n30 1 1 0 2 0 0\n20 1 1 0 3 0 0\n\n"
        "Bonds\n\n1 1 10 20\n2 1 30 99\n5 1 30 10\n\nAngles\n\n1 1 10 20 30\n");
    ASSERT_EQ(m.atoms.size(), 4u);
    // Id 20 names the later of its two atoms; bonds to unknown ids are dropped.
    EXPECT_EQ(m.bonds, (std::vector<BondPair>{{0, 3}, {2, 0}}));
}

}  // namespace

}  // namespace lammps_data_test
