// Coordinates against the fixed columns of the files the tools write: the line of the atom that
// does not fit, and the GRO writer refusing such a value before it makes the file.

#include <gtest/gtest.h>

#include <cmath>

#include "structure_test_files.hpp"
#include "vorn_structure/coordinate_columns.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/gro.hpp"

namespace coordinate_columns_test {

using namespace vorn_structure;

namespace {

class CoordinateColumnsTest : public structure_test::ScratchDir {};

}  // namespace

TEST_F(CoordinateColumnsTest, TheAtomThatDoesNotFitIsNamedWithItsLine) {
    // The second atom of the first model lies at x = -1500 A: beyond a PDB line, within a GRO one.
    const auto pdb = write("far.pdb",
                           "REMARK   far\n"
                           "MODEL        1\n"
                           "ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n"
                           "HETATM    2  C1  LIG A   2    -1500.00   2.000   3.000  1.00  0.00           C\n"
                           "ENDMDL\n"
                           "MODEL        2\n"
                           "ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n"
                           "ATOM      2  C1  LIG A   2       2.000   2.000   3.000  1.00  0.00           C\n"
                           "ENDMDL\n");
    const MoleculeData molecule = read_molecule(pdb, std::nullopt, true, false, std::nullopt);
    ASSERT_EQ(molecule.atoms.size(), 2u);
    const auto fault = coordinate_beyond_columns(pdb, std::nullopt, molecule, kPdbColumns);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->message("far.pdb"),
              "far.pdb line 4: atom 2 (C1) has x coordinate -1500 A, which the PDB columns cannot hold (-999.999 to 9999.999 A)");
    // The limits are applied in the unit of the format: -1500 A is -150 nm, which a GRO field
    // holds.
    EXPECT_FALSE(coordinate_beyond_columns(pdb, std::nullopt, molecule, kGroColumns));

    // A format whose lines are not counted names the atom alone.
    const auto xyz = write("far.xyz", "1\ncomment\nC 0 20000 0\n");
    // The molecule is read as XYZ, but the lookup is told mol2, a format for which no line is
    // given, so the message goes from the file name straight to the atom.
    const auto unlined = coordinate_beyond_columns(xyz, std::string("mol2"), read_molecule(xyz, std::nullopt, true, false, std::nullopt),
                                                   kPdbColumns);
    ASSERT_TRUE(unlined);
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(unlined->message("far.xyz").rfind("far.xyz: atom 1 (C) has y coordinate 20000 A", 0), 0u) << unlined->message("far.xyz");
    EXPECT_EQ(atom_line(xyz, std::nullopt, 0), 3u);
}

TEST_F(CoordinateColumnsTest, TheGroWriterRefusesAValueItsColumnsCannotHoldBeforeMakingTheFile) {
    PackOutput record;
    AtomRecord atom;
    atom.name = "W";
    atom.resname = "W";
    atom.position = {0.0f, 3e5f, 0.0f};  // 30000 nm
    record.atoms.push_back(atom);
    record.box_lengths = {10, 10, 10};
    // The scale 0.1 turns 3e5 A into 30000 nm. With three decimals that is 30000.000, nine
    // characters for a field of eight.
    const auto e = structure_test::expect_error([&] { write_gro(record, path("far.gro"), 0.1f, 0.0f); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
    EXPECT_NE(e.message().find("gro y coordinate '30000' of atom 1 exceeds fixed-column width"), std::string::npos) << e.message();
    EXPECT_FALSE(std::filesystem::exists(path("far.gro")));
    record.atoms[0].position = {-9999.99f, 99999.99f, 0.0f};  // -999.999 and 9999.999 nm: the widest that fit
    write_gro(record, path("edge.gro"), 0.1f, 0.0f);
    // Both values fill their eight columns, so they stand next to each other without a blank.
    EXPECT_NE(slurp(path("edge.gro")).find("-999.9999999.999"), std::string::npos) << slurp(path("edge.gro"));
}

TEST_F(CoordinateColumnsTest, TheGromos96WriterKeepsABlankBeforeEveryValue) {
    PackOutput record;
    AtomRecord atom;
    atom.name = "W";
    atom.resname = "W";
    // A field here is 15 columns with nine decimals. 9999.990234375 takes 14 of them and leaves
    // one blank, while 10000.000000000 takes all 15 and is refused.
    atom.position = {99999.9f, -9999.99f, 0.0f};  // 9,999.99 and -999.999 nm: the widest that keep apart
    record.atoms.push_back(atom);
    record.box_lengths = {10, 10, 10};
    write_output(record, {path("edge.g96").string(), "", std::nullopt}, false, false, false, 0.0f);
    EXPECT_NE(slurp(path("edge.g96")).find(" 9999.990234375 -999.999023438"), std::string::npos) << slurp(path("edge.g96"));
    record.atoms[0].position = {0.0f, 0.0f, 100000.0f};  // 10,000 nm would touch the field before it
    const auto e = structure_test::expect_error(
        [&] { write_output(record, {path("far.g96").string(), "", std::nullopt}, false, false, false, 0.0f); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
    EXPECT_EQ(e.message(), "gromos96 z coordinate '10000' of atom 1 exceeds fixed-column width");
    EXPECT_FALSE(std::filesystem::exists(path("far.g96")));
}

TEST_F(CoordinateColumnsTest, NoFormatIsWrittenWithAValueThatIsNoFiniteNumber) {
    PackOutput record;
    AtomRecord atom;
    atom.name = "W";
    atom.resname = "W";
    atom.element = "O";
    record.atoms.push_back(atom);
    record.atoms.push_back(atom);
    record.box_lengths = {10, 10, 10};
    // Looping over output_formats() brings a newly added format under this check without a change
    // here.
    for (const std::string_view name : output_formats()) {
        const std::string format(name);
        SCOPED_TRACE(format);
        PackOutput far = record;
        // The bad value sits in the second atom, so the message must say atom 2, counted from 1. A
        // writer that checked the first atom alone would fail here.
        far.atoms[1].position = {0.0f, std::nanf(""), 0.0f};
        const std::string out = path("nan." + format).string();
        auto e = structure_test::expect_error([&] { write_output(far, {out, format, std::nullopt}, false, false, false, 0.0f); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
        EXPECT_NE(e.message().find("y coordinate 'NaN' of atom 2 is not a finite number"), std::string::npos) << e.message();
        // The refusal has to come before the file is created, otherwise a partial file would be
        // left behind.
        EXPECT_FALSE(std::filesystem::exists(out));
        // A cell of infinity, where the format holds a cell.
        PackOutput open = record;
        open.box_lengths = {10.0f, INFINITY, 10.0f};
        if (format == "xyz" || format == "crd") continue;
        e = structure_test::expect_error([&] { write_output(open, {out, format, std::nullopt}, false, false, false, 0.0f); });
        EXPECT_NE(e.message().find("box value 'inf' is not a finite number"), std::string::npos) << e.message();
    }
}

TEST(CoordinateFault, AValueIsHeldToTheColumnsAsTheWriterRoundsIt) {
    // Three decimals: 9999.9996 is written as 10000.000, one character wider than the columns.
    EXPECT_FALSE(coordinate_fault(0, "CA", 0, 9999.9994, kPdbColumns, 3));
    EXPECT_FALSE(coordinate_fault(0, "CA", 0, -999.9994, kPdbColumns, 3));
    // The index counts from 0 and the message from 1, so index 4 is atom 5. The name loses its
    // padding, and the value is shown as rounded: 9999.9996 becomes 10000.
    EXPECT_EQ(coordinate_fault(4, " CA ", 1, 9999.9996, kPdbColumns, 3),
              "atom 5 (CA) has y coordinate 10000 A, which the PDB columns cannot hold (-999.999 to 9999.999 A)");
    // Rounded to three decimals this is -1000.000, nine characters, whereas -999.9994 above stays
    // at -999.999 and fits.
    EXPECT_TRUE(coordinate_fault(0, "CA", 2, -999.9996, kPdbColumns, 3));
    // The value is taken in the unit of the columns, here nm, so -1000.5 is out of range although
    // coordinate_beyond_columns accepts an atom at -1500 A.
    EXPECT_TRUE(coordinate_fault(0, "W", 0, -1000.5, kGroColumns));
    // NaN is not reported as a column fault. The writers refuse it with a message of their own.
    EXPECT_FALSE(coordinate_fault(0, "W", 0, std::nan(""), kGroColumns, 3));
}

}  // namespace coordinate_columns_test
