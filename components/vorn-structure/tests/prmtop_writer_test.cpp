/*
 * Pins down the text that the AMBER topology writer produces, down to column widths, and what the
 * reader recovers from it. The first group of tests drives the section functions directly through
 * a DirectFile and compares whole strings. The second group builds an AmberTopology in memory,
 * usually from small_record, writes it with write_minimal_prmtop, and then either splits the text
 * by flag or loads it again with read_prmtop_topology. Records use atom indices from 0 for bonds
 * and other terms, but numbers from 1 for residue pointers, type indices and exclusion lists, so
 * expected values mix both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "structure_test_files.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/prmtop_writer.hpp"

namespace prmtop_writer_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

// Fixture for single sections: each call to written rewrites the same scratch file and returns its
// full text, so a comparison covers header lines, padding and line ends at once.
class PrmtopSections : public structure_test::ScratchDir {
protected:
    template <class Fn>
    std::string written(Fn&& fn) {
        // The inner block destroys the DirectFile before slurp opens the path. Reading while the
        // object was still alive could miss whatever it writes out only on destruction.
        const auto p = path("s.prmtop");
        {
            DirectFile file(p.string());
            fn(file);
        }
        return slurp(p);
    }
};

// Integers are right-aligned in fields of eight, ten to a line. An empty list leaves just the two
// header lines, with no blank value line after them.
TEST_F(PrmtopSections, IntegerLayout) {
    EXPECT_EQ(written([](DirectFile& f) { write_int_section(f, "EMPTY", std::vector<std::uint64_t>{}); }),
              "%FLAG EMPTY\n%FORMAT(10I8)\n");
    // Eleven values are one more than a line holds, so the last one must start a second line,
    // which also ends in a line break.
    std::vector<std::uint64_t> eleven(11);
    for (std::size_t i = 0; i < eleven.size(); ++i) eleven[i] = i + 1;
    const std::string text = written([&](DirectFile& f) { write_int_section(f, "POINTERS", eleven); });
    EXPECT_EQ(text, "%FLAG POINTERS\n%FORMAT(10I8)\n"
                    "       1       2       3       4       5       6       7       8       9      10\n"
                    "      11\n");
    // A nine-digit value is wider than its field. It is written in full, so it touches the field
    // before it and shifts the columns: the 5 and 123456789 read as one number.
    EXPECT_EQ(written([](DirectFile& f) { write_int_section(f, "x", std::vector<std::uint64_t>{5, 123456789}); }),
              "%FLAG x\n%FORMAT(10I8)\n       5123456789\n");
    // The signed variant counts the minus sign as part of the eight columns. An empty flag name
    // still leaves the blank after %FLAG.
    EXPECT_EQ(written([](DirectFile& f) { write_isize_section(f, "", std::vector<std::int64_t>{-1, 30, -9}); }),
              "%FLAG \n%FORMAT(10I8)\n      -1      30      -9\n");
}

TEST_F(PrmtopSections, LabelLayout) {
    // Labels are cut or padded to four characters: HD211 loses its last digit and the empty label
    // becomes four blanks. The last label has two characters but four bytes in UTF-8, and still
    // gets two blanks, so width is counted in characters and not in bytes.
    const std::vector<std::string> labels{"CA", "HD21", "HD211", "", "Ωé"};
    EXPECT_EQ(written([&](DirectFile& f) { write_label_section(f, "ATOM_NAME", labels); }),
              "%FLAG ATOM_NAME\n%FORMAT(20a4)\nCA  HD21HD21    Ωé  \n");
    const std::vector<std::string> many(21, "C1");
    const std::string text = written([&](DirectFile& f) { write_label_section(f, "L", many); });
    std::istringstream lines(text);
    std::string line;
    std::vector<std::size_t> lengths;
    while (std::getline(lines, line)) lengths.push_back(line.size());
    // The lengths are those of the flag line, the format line, one full line of 20 labels times 4
    // columns, and the single label left over from 21. That last label, C1, is padded to 4 as
    // well.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{7, 13, 80, 4}));
}

TEST_F(PrmtopSections, RealLayout) {
    // Reals have eight decimals and an exponent without a plus sign or leading zeros. The digits
    // are those of the stored float, hence 8.00000012E-1 for 0.8f. The value 0.0001220703125 is
    // exact in binary and lies halfway between two results; it goes to the even digit, 1.22070312.
    // Negative zero keeps its sign, and the largest and the smallest positive float bound the
    // exponent.
    const std::vector<std::pair<float, std::string>> cases = {
        {1.5f, "1.50000000E0"},          {300.0f, "3.00000000E2"},      {0.5f, "5.00000000E-1"},
        {0.8f, "8.00000012E-1"},         {-0.834f, "-8.33999991E-1"},   {0.0f, "0.00000000E0"},
        {-0.0f, "-0.00000000E0"},        {0.0001220703125f, "1.22070312E-4"},
        {3.4028235e38f, "3.40282347E38"}, {1e-45f, "1.40129846E-45"},
    };
    for (const auto& [value, field] : cases) {
        const std::string text = written([&](DirectFile& f) { write_float_section(f, "R", std::vector<float>{value}); });
        // The field is right-aligned in 16 columns: 1.50000000E0 has 12 characters and so gets 4
        // blanks in front. The streamed value tells which case failed.
        EXPECT_EQ(text, "%FLAG R\n%FORMAT(5E16.8)\n" + std::string(16 - field.size(), ' ') + field + "\n") << value;
    }
    // Non-finite values take ordinary fields instead of raising an error, and NaN and inf differ
    // in letter case. Six values also show the break after five.
    const std::vector<float> special{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), 1.0f, 2.0f, 3.0f};
    EXPECT_EQ(written([&](DirectFile& f) { write_float_section(f, "R", special); }),
              "%FLAG R\n%FORMAT(5E16.8)\n"
              "             NaN             inf            -inf    1.00000000E0    2.00000000E0\n"
              "    3.00000000E0\n");
}

// ---- the minimal writer ----

// The sections of a written file, by flag, with their raw value lines.
struct WrittenPrmtop {
    // The version line is kept apart because it comes before any flag.
    std::string first_line;
    // Flags in file order, repeats included. The maps below sort by name, so section order can be
    // checked only here.
    std::vector<std::string> order;
    std::map<std::string, std::string> format;
    std::map<std::string, std::vector<std::string>> lines;

    // Splits value lines at white space. This suits numbers and labels that leave a blank between
    // fields; full-width fields that touch would come back as one token. A flag that was not
    // written makes at() throw, so a missing section does not pass for an empty one.
    std::vector<std::string> tokens(const std::string& flag) const {
        std::vector<std::string> out;
        for (const auto& l : lines.at(flag)) {
            std::istringstream in(l);
            std::string t;
            while (in >> t) out.push_back(t);
        }
        return out;
    }
    // Meant for integer sections: stoll throws on text, but it stops quietly at a decimal point,
    // so a real such as 1.5E0 would come back as 1.
    std::vector<long long> ints(const std::string& flag) const {
        std::vector<long long> out;
        for (const auto& t : tokens(flag)) out.push_back(std::stoll(t));
        return out;
    }
};

// Assigns each line to the most recent flag, so the parser relies on %FLAG coming before the
// format and the values of its section.
WrittenPrmtop split_sections(const std::string& text) {
    WrittenPrmtop out;
    std::istringstream in(text);
    std::string line, current;
    std::getline(in, out.first_line);
    while (std::getline(in, line)) {
        if (line.rfind("%FLAG ", 0) == 0) {
            current = line.substr(6);
            out.order.push_back(current);
            // The bare index creates an entry even when no value line follows. Without it, at()
            // would throw for sections that are present but empty.
            out.lines[current];
        } else if (line.rfind("%FORMAT", 0) == 0) {
            out.format[current] = line;
        } else {
            out.lines[current].push_back(line);
        }
    }
    return out;
}

// Atoms named A0, A1, ... with atomic numbers, charges, one residue.
AmberTopology small_record(std::size_t n, std::vector<std::int32_t> z = {}) {
    // The result is the least a write accepts: names, numbers and charges of equal length plus one
    // residue label and pointer. The optional lists stay empty so that each test adds just what it
    // studies. With no z given all atoms are carbon; a z of another length than n makes a record
    // that fails validation.
    AmberTopology t;
    for (std::size_t i = 0; i < n; ++i) t.atom_names.push_back(std::string("A").append(std::to_string(i)));
    t.residue_labels = {"MOL"};
    // Residue pointers count from 1, so this one residue starts at the first atom.
    t.residue_pointers = {1};
    t.atomic_numbers = z.empty() ? std::vector<std::int32_t>(n, 6) : z;
    t.charges.assign(n, 0.0f);
    return t;
}

// Fixture for whole files. Use write_record when the written text matters, and round_trip when the
// record recovered by the reader matters. They use different file names, so a test can call both.
class PrmtopWriter : public structure_test::ScratchDir {
protected:
    WrittenPrmtop write_record(const AmberTopology& t) {
        const auto p = path("out.prmtop");
        write_minimal_prmtop(p.string(), t);
        text_ = slurp(p);
        return split_sections(text_);
    }
    AmberTopology round_trip(const AmberTopology& t, const MinimalPrmtopOptions& options = {}) {
        const auto p = path("rt.prmtop");
        write_minimal_prmtop(p.string(), t, options);
        return read_prmtop_topology(p.string());
    }
    // Raw text of the latest write_record call; round_trip leaves it unchanged.
    std::string text_;
};

TEST_F(PrmtopWriter, ValidationComesFirstAndCreatesNoFile) {
    struct Case {
        AmberTopology record;
        std::string message;
    };
    // Each record below departs from a valid one in a single respect, so the message it provokes
    // identifies the check that fired.
    AmberTopology no_labels = small_record(2);
    no_labels.residue_labels.clear();
    AmberTopology no_pointers = small_record(2);
    no_pointers.residue_pointers.clear();
    AmberTopology short_charges = small_record(2);
    short_charges.charges.pop_back();
    AmberTopology long_numbers = small_record(2);
    long_numbers.atomic_numbers.push_back(1);
    // A type index far beyond the atoms, read from a damaged prmtop: the generated Lennard-Jones
    // tables would hold its square (4e12 entries) and the write would never end.
    AmberTopology far_type = small_record(2);
    far_type.atom_type_indices = {1, 2046263};
    // With the record's own type-pair table, SOLTY is still generated from the largest type index.
    AmberTopology wrapped_type = small_record(2);
    // This is the largest 64-bit unsigned value, 2^64 - 1. Adding one to it gives 0, so a bound
    // check has to compare the index itself.
    wrapped_type.atom_type_indices = {18446744073709551615u, 1};
    wrapped_type.nonbonded_parm_index = {1};
    // Likewise a term type index far past its terms and tables: a negative dihedral type read from a
    // damaged file wraps to 2^64 - 12, and a bond type of three billion. (Gaps in type numbers are
    // kept: see FlagsStayVisibleOnAtomZero.)
    AmberTopology wrapped_dihedral = small_record(4);
    wrapped_dihedral.dihedrals = {{0, 1, 2, 3}};
    wrapped_dihedral.dihedral_type_indices = {18446744073709551604u};
    AmberTopology far_bond = small_record(2);
    // The bond itself is valid, so the type index alone causes the error.
    far_bond.bonds = {{0, 1}};
    far_bond.bond_type_indices = {3000000000u};
    const std::vector<Case> cases = {
        {AmberTopology{}, "prmtop writer requires at least one atom"},
        {no_labels, "prmtop writer requires residue labels and pointers"},
        {no_pointers, "prmtop writer requires residue labels and pointers"},
        {short_charges, "prmtop writer requires atom_names, atomic_numbers, and charges lengths to match"},
        {long_numbers, "prmtop writer requires atom_names, atomic_numbers, and charges lengths to match"},
        {far_type, "prmtop writer atom type index 2046263 exceeds the atom count 2"},
        {wrapped_type, "prmtop writer atom type index 18446744073709551615 exceeds the atom count 2"},
        {wrapped_dihedral, "prmtop writer dihedral type index 18446744073709551604 is out of range"},
        {far_bond, "prmtop writer bond type index 3000000000 is out of range"},
    };
    const auto p = path("never.prmtop");
    for (const Case& c : cases) {
        const StructureError e = expect_error([&] { write_minimal_prmtop(p.string(), c.record); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
        EXPECT_EQ(e.message(), c.message);
        // All cases share one path, and the file must be absent after each of them. This holds
        // only if the checks run before the output is opened, since opening it would already leave
        // an empty file behind.
        EXPECT_FALSE(std::filesystem::exists(p));
    }
    // The record is valid here and the parent directory does not exist, so the failure comes from
    // opening the file and has the Io kind instead of Invalid.
    const StructureError io = expect_error([&] { write_minimal_prmtop((dir_ / "no" / "x.prmtop").string(), small_record(1)); });
    EXPECT_EQ(io.kind(), StructureError::Kind::Io);
}

TEST_F(PrmtopWriter, AtomsOnlyRecordGetsDefaults) {
    const WrittenPrmtop w = write_record(small_record(3));
    EXPECT_EQ(w.first_line, "%VERSION  VERSION_STAMP = V0001.000");
    const std::vector<std::string> expected_order = {
        "POINTERS", "ATOM_NAME", "RESIDUE_LABEL", "RESIDUE_POINTER", "ATOMIC_NUMBER", "MASS", "CHARGE",
        "ATOM_TYPE_INDEX", "AMBER_ATOM_TYPE", "BOND_FORCE_CONSTANT", "BOND_EQUIL_VALUE", "BONDS_INC_HYDROGEN",
        "BONDS_WITHOUT_HYDROGEN", "ANGLE_FORCE_CONSTANT", "ANGLE_EQUIL_VALUE", "ANGLES_INC_HYDROGEN",
        "ANGLES_WITHOUT_HYDROGEN", "DIHEDRAL_FORCE_CONSTANT", "DIHEDRAL_PERIODICITY", "DIHEDRAL_PHASE",
        "SCEE_SCALE_FACTOR", "SCNB_SCALE_FACTOR", "SOLTY", "DIHEDRALS_INC_HYDROGEN", "DIHEDRALS_WITHOUT_HYDROGEN",
        "NUMBER_EXCLUDED_ATOMS", "EXCLUDED_ATOMS_LIST", "NONBONDED_PARM_INDEX", "LENNARD_JONES_ACOEF",
        "LENNARD_JONES_BCOEF", "LENNARD_JONES_14_ACOEF", "LENNARD_JONES_14_BCOEF", "HBOND_ACOEF", "HBOND_BCOEF",
        "HBCUT", "TREE_CHAIN_CLASSIFICATION", "JOIN_ARRAY", "IROTAT", "RADIUS_SET", "RADII", "SCREEN", "IPOL"};
    EXPECT_EQ(w.order, expected_order);
    // Position 0 holds the atom count and position 1 the type count. Position 11 is the residue
    // count, position 18 matches the three SOLTY entries, and position 28 is the size of the
    // largest residue. The rest is zero because the record has no terms, no exclusions and no box.
    EXPECT_EQ(w.ints("POINTERS"), (std::vector<long long>{3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                                          0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}));
    // No masses were given, so they follow from the atomic number: 6 gives 12.0.
    EXPECT_EQ(w.tokens("MASS"), (std::vector<std::string>(3, "1.20000000E1")));
    // Without type indices each atom becomes a type of its own. Three types then need 3 x 3 = 9
    // entries in the pair index, numbered in sequence, and nine placeholder coefficients in each
    // Lennard-Jones table.
    EXPECT_EQ(w.ints("ATOM_TYPE_INDEX"), (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(w.tokens("AMBER_ATOM_TYPE"), (std::vector<std::string>{"A0", "A1", "A2"}));
    EXPECT_EQ(w.ints("NONBONDED_PARM_INDEX"), (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (const char* table : {"LENNARD_JONES_ACOEF", "LENNARD_JONES_BCOEF", "LENNARD_JONES_14_ACOEF", "LENNARD_JONES_14_BCOEF"}) {
        EXPECT_EQ(w.tokens(table), (std::vector<std::string>(9, "1.00000000E0"))) << table;
    }
    for (const char* empty : {"BONDS_INC_HYDROGEN", "ANGLES_WITHOUT_HYDROGEN", "DIHEDRALS_INC_HYDROGEN",
                              "EXCLUDED_ATOMS_LIST", "BOND_FORCE_CONSTANT", "DIHEDRAL_PHASE", "HBOND_ACOEF"}) {
        // The lookup throws if the section is missing, so this checks both that the flag is
        // written and that no value line follows it.
        EXPECT_TRUE(w.lines.at(empty).empty()) << empty;
    }
    EXPECT_EQ(w.ints("NUMBER_EXCLUDED_ATOMS"), (std::vector<long long>{0, 0, 0}));
    EXPECT_EQ(w.tokens("SOLTY"), (std::vector<std::string>(3, "0.00000000E0")));
    EXPECT_EQ(w.tokens("TREE_CHAIN_CLASSIFICATION"), (std::vector<std::string>(3, "M")));
    // The default name has 20 characters and is filled with blanks to the 80 columns its format
    // declares.
    EXPECT_EQ(w.lines.at("RADIUS_SET"), (std::vector<std::string>{"modified Bondi radii" + std::string(60, ' ')}));
    EXPECT_EQ(w.format.at("RADIUS_SET"), "%FORMAT(1a80)");
    EXPECT_EQ(w.tokens("RADII"), (std::vector<std::string>(3, "1.50000000E0")));
    EXPECT_EQ(w.tokens("SCREEN"), (std::vector<std::string>(3, "8.00000012E-1")));
    EXPECT_EQ(w.ints("IPOL"), (std::vector<long long>{0}));

    // Our reader accepts the file, POINTERS checks included.
    const AmberTopology back = round_trip(small_record(3));
    EXPECT_EQ(back.atom_names, small_record(3).atom_names);
    // Three atoms with zero exclusions must give three empty lists, not an empty outer list.
    EXPECT_EQ(back.excluded_atoms, (std::vector<std::vector<std::uint64_t>>(3)));
}

TEST_F(PrmtopWriter, ChargesAndBoxAndRadiusSet) {
    AmberTopology t = small_record(2);
    t.charges = {1.0f, 0.0f};
    // In AMBER order the box is one angle followed by three edge lengths. Having it sets IFBOX and
    // adds the three solvent and box sections checked below.
    t.box_dimensions = {90.0f, 30.0f, 30.0f, 30.0f};
    t.radius_set = std::string(90, 'r');
    t.ipol = 1;
    const WrittenPrmtop w = write_record(t);
    // Charges are held in electron units and written multiplied by 18.2223, AMBER's internal
    // scale. The reader divides again, and the round trip can lose a last digit, hence the float
    // comparison further down.
    EXPECT_EQ(w.tokens("CHARGE"), (std::vector<std::string>{"1.82222996E1", "0.00000000E0"}));
    EXPECT_EQ(w.ints("POINTERS")[27], 1);  // IFBOX
    const auto irotat = std::find(w.order.begin(), w.order.end(), "IROTAT");
    // Stops the test if the flag is missing, because the iterator arithmetic below must not start
    // from end().
    ASSERT_NE(irotat, w.order.end());
    EXPECT_EQ(std::vector<std::string>(irotat + 1, irotat + 5),
              (std::vector<std::string>{"SOLVENT_POINTERS", "ATOMS_PER_MOLECULE", "BOX_DIMENSIONS", "RADIUS_SET"}));
    // The last solute residue is 1, there is 1 molecule, and the first solvent molecule is 2, one
    // past the end, so there is none. Both atoms count as one molecule although no bond joins
    // them.
    EXPECT_EQ(w.ints("SOLVENT_POINTERS"), (std::vector<long long>{1, 1, 2}));
    EXPECT_EQ(w.ints("ATOMS_PER_MOLECULE"), (std::vector<long long>{2}));
    // A name longer than 80 characters is written whole: the field pads but does not cut.
    EXPECT_EQ(w.lines.at("RADIUS_SET"), (std::vector<std::string>{std::string(90, 'r')}));
    EXPECT_EQ(w.ints("IPOL"), (std::vector<long long>{1}));
    const AmberTopology back = round_trip(t);
    EXPECT_FLOAT_EQ(back.charges[0], 1.0f);
    EXPECT_EQ(back.box_dimensions, t.box_dimensions);
    EXPECT_EQ(back.ipol, 1u);
}

TEST_F(PrmtopWriter, TermsDerivedFromBonds) {
    // A chain 0-1-2-3 with a hydrogen (4) on atom 1.
    AmberTopology t = small_record(5, {6, 6, 6, 6, 1});
    // Atom 1 has the neighbours 0, 2 and 4, which give three angles and one improper. Atom 2 adds
    // the angle 1-2-3. The bond 1-2 is the only one with further neighbours at both ends, so the
    // dihedrals turn about it.
    t.bonds = {{0, 1}, {1, 2}, {2, 3}, {1, 4}};
    const AmberTopology back = round_trip(t);
    // Angles for each centre in ascending order, neighbours ascending; hydrogen terms come first.
    EXPECT_EQ(back.angles, (std::vector<AmberTopology::Triple>{{0, 1, 4}, {2, 1, 4}, {0, 1, 2}, {1, 2, 3}}));
    // Ends 0 and 4 on one side and 3 on the other give two dihedrals. The one containing hydrogen
    // 4 moves to the front, as with the angles.
    EXPECT_EQ(back.dihedrals, (std::vector<AmberTopology::Quad>{{4, 1, 2, 3}, {0, 1, 2, 3}}));
    // The centre stands second, after its lowest neighbour. Atom 1 is the only one with three
    // neighbours, so there is one improper.
    EXPECT_EQ(back.impropers, (std::vector<AmberTopology::Quad>{{0, 1, 2, 4}}));
    EXPECT_EQ(back.bond_type_indices, (std::vector<std::uint64_t>{1, 1, 1, 1}));
    EXPECT_EQ(back.bond_force_constants, (std::vector<float>{300.0f}));
    EXPECT_EQ(back.bond_equil_values, (std::vector<float>{1.5f}));
    EXPECT_EQ(back.angle_force_constants, (std::vector<float>{40.0f}));
    // The default angle is 109.5 degrees, held in radians.
    EXPECT_EQ(back.angle_equil_values, (std::vector<float>{1.91113555f}));
    EXPECT_EQ(back.dihedral_force_constants, (std::vector<float>{0.5f}));
    EXPECT_EQ(back.dihedral_periodicities, (std::vector<float>{3.0f}));
    EXPECT_EQ(back.scee_scale_factors, (std::vector<float>{1.2f}));
    // The exclusions below count partners from 1. Atom 0 lists 2, 3 and 5 for atoms 1, 2 and 4;
    // atom 3 is three bonds away and stays out. Each pair appears once, under its lower atom, so
    // the last two lists are empty.
    EXPECT_EQ(back.scnb_scale_factors, (std::vector<float>{2.0f}));
    // 1-2 and 1-3 partners above each atom.
    EXPECT_EQ(back.excluded_atoms,
              (std::vector<std::vector<std::uint64_t>>{{2, 3, 5}, {3, 4, 5}, {4, 5}, {}, {}}));
}

TEST_F(PrmtopWriter, BondTypesWithoutIndicesFallBackToOneType) {
    AmberTopology t = small_record(3);
    t.bonds = {{0, 1}, {1, 2}};
    // With no type indices both bonds take type 1, so a single type is written. Three force
    // constants do not fit that count and give way to the default of 300, while the single
    // equilibrium length fits and is kept.
    t.bond_force_constants = {100.0f, 200.0f, 300.0f};
    t.bond_equil_values = {1.0f};
    const WrittenPrmtop w = write_record(t);
    EXPECT_EQ(w.ints("POINTERS")[15], 1);
    EXPECT_EQ(w.tokens("BOND_FORCE_CONSTANT"), (std::vector<std::string>{"3.00000000E2"}));
    EXPECT_EQ(w.tokens("BOND_EQUIL_VALUE"), (std::vector<std::string>{"1.00000000E0"}));  // length matched
}

TEST_F(PrmtopWriter, CompleteTablesKeepEntriesNoTermUses) {
    // Terms that use only the first types of a complete table (a topology cut from a larger one)
    // keep every given parameter, not the defaults.
    AmberTopology t = small_record(3);
    t.bonds = {{0, 1}, {1, 2}};
    // The bonds use types 1 and 2 of three. Both parameter tables have three entries, so the type
    // count is 3 and not the highest index in use.
    t.bond_type_indices = {2, 1};
    t.bond_force_constants = {100.0f, 200.0f, 300.0f};
    t.bond_equil_values = {1.0f, 1.5f, 2.0f};
    const WrittenPrmtop w = write_record(t);
    EXPECT_EQ(w.ints("POINTERS")[15], 3);
    EXPECT_EQ(w.tokens("BOND_FORCE_CONSTANT"),
              (std::vector<std::string>{"1.00000000E2", "2.00000000E2", "3.00000000E2"}));
    EXPECT_EQ(w.tokens("BOND_EQUIL_VALUE"), (std::vector<std::string>{"1.00000000E0", "1.50000000E0", "2.00000000E0"}));
}

TEST_F(PrmtopWriter, RingDihedralsAreMarked) {
    // Six-membered ring: the end pair (0, 3) is reached along both sides.
    AmberTopology six = small_record(6);
    // The ring has six dihedrals, one about each bond, and three end pairs: 0-3, 1-4 and 2-5. Each
    // pair is thus reached twice, and counting both would double its 1-4 interaction.
    six.bonds = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 5}};
    const WrittenPrmtop w6 = write_record(six);
    const auto e6 = w6.ints("DIHEDRALS_WITHOUT_HYDROGEN");
    // A dihedral is five numbers, four atoms and a type. The loop below indexes whole groups, so
    // the length must divide evenly.
    ASSERT_EQ(e6.size() % 5, 0u);
    std::map<std::pair<long long, long long>, std::vector<bool>> marks;  // end pair -> marked flags in order
    for (std::size_t k = 0; k < e6.size(); k += 5) {
        // Atoms are written as three times their index, so 9 means atom 3. The fourth number may
        // carry a minus sign as the improper mark, so the sign is removed before dividing.
        // Ordering the two ends makes both directions of a dihedral share one key.
        const long long a = e6[k] / 3, d = std::abs(e6[k + 3]) / 3;
        marks[{std::min(a, d), std::max(a, d)}].push_back(e6[k + 2] < 0 || (e6[k + 2] == 0 && e6[k + 1] == 0));
    }
    for (const auto& [pair, flags] : marks) {
        // One dihedral along each side of the ring: the first in list order counts the 1-4 pair.
        EXPECT_EQ(flags, (std::vector<bool>{false, true})) << pair.first << "-" << pair.second;
    }

    // Four-membered ring: the end atoms of every dihedral are bonded.
    AmberTopology four = small_record(4);
    // The dihedral 0-1-2-3 has ends joined by the bond 0-3, so they are no 1-4 pair and the term
    // must be marked.
    four.bonds = {{0, 1}, {1, 2}, {2, 3}, {0, 3}};
    four.impropers = {{0, 1, 2, 3}};  // keep the derived impropers out of the way
    const auto e4 = write_record(four).ints("DIHEDRALS_WITHOUT_HYDROGEN");
    for (std::size_t k = 0; k + 5 < e4.size(); k += 5) {
        EXPECT_TRUE(e4[k + 2] < 0 || e4[k + 1] == 0) << k;
    }
}

TEST_F(PrmtopWriter, FlagsStayVisibleOnAtomZero) {
    AmberTopology t = small_record(4);
    t.bonds = {{0, 1}, {1, 2}, {2, 3}};
    // A marked proper torsion whose third atom is 0 is written reversed; an improper whose last atom
    // is 0 has its last two atoms exchanged.
    t.dihedrals = {{3, 2, 1, 0}, {2, 1, 0, 3}};
    // Atom 0 is written as 0, which cannot show a minus sign. The improper mark sits on the fourth
    // number, so atom 0 has to leave that place.
    t.impropers = {{1, 2, 3, 0}};
    t.dihedral_type_indices = {2, 3};
    t.improper_type_indices = {4};
    const auto e = write_record(t).ints("DIHEDRALS_WITHOUT_HYDROGEN");
    // The first term has a true 1-4 pair, 3 and 0, and stays as given. In the second the ends 2
    // and 3 are bonded, so it needs the mark; reversed to 3, 0, 1, 2 it can carry it as -3. The
    // improper becomes 1, 2, 0, 3 and shows its mark as -9. Type numbers follow their terms
    // unchanged.
    EXPECT_EQ(e, (std::vector<long long>{9, 6, 3, 0, 2, /* end pair (2, 3) is an angle's */ 9, 0, -3, 6, 3,
                                         3, 6, 0, -9, 4}));
    const AmberTopology back = round_trip(t);
    // The reader drops the signs and keeps the rearranged order, so these terms do not come back
    // as they were given.
    EXPECT_EQ(back.dihedrals, (std::vector<AmberTopology::Quad>{{3, 2, 1, 0}, {3, 0, 1, 2}}));
    EXPECT_EQ(back.impropers, (std::vector<AmberTopology::Quad>{{1, 2, 0, 3}}));
}

TEST_F(PrmtopWriter, FourNeighboursGiveFourImpropers) {
    AmberTopology t = small_record(5);
    // All bonds meet at atom 0. Choosing three of its four neighbours gives four impropers, and no
    // chain of three bonds exists, so there are no dihedrals.
    t.bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
    // These types apply in order to the derived impropers although the record lists none itself. A
    // type of 0 falls back to 1.
    t.improper_type_indices = {5, 6, 0, 7};
    // Seven constants fit the highest type in use, 7, so the table is kept in full.
    t.dihedral_force_constants = {1, 2, 3, 4, 5, 6, 7};
    const AmberTopology back = round_trip(t);
    EXPECT_EQ(back.impropers, (std::vector<AmberTopology::Quad>{{1, 0, 2, 3}, {1, 0, 2, 4}, {1, 0, 3, 4}, {2, 0, 3, 4}}));
    EXPECT_EQ(back.improper_type_indices, (std::vector<std::uint64_t>{5, 6, 1, 7}));
    EXPECT_EQ(back.dihedral_force_constants, t.dihedral_force_constants);  // NPTRA 7 matches the list
    EXPECT_TRUE(back.dihedrals.empty());
}

TEST_F(PrmtopWriter, TitleSectionFollowsTheVersionLineAndReadsBack) {
    const auto p = path("titled.prmtop");
    // The line break becomes a blank. The text "chain of " takes 9 of the 80 columns, which leaves
    // room for 71 of the 90 letters.
    write_minimal_prmtop(p.string(), small_record(2), {.derive_missing_terms = true, .title = "chain\nof " + std::string(90, 'x')});
    const std::string text = slurp(p);
    const WrittenPrmtop w = split_sections(text);
    ASSERT_FALSE(w.order.empty());
    EXPECT_EQ(w.order.front(), "TITLE");
    EXPECT_EQ(w.order[1], "POINTERS");
    EXPECT_EQ(w.format.at("TITLE"), "%FORMAT(20a4)");
    // One line of at most 80 characters: a line break in the title cannot start another line.
    ASSERT_EQ(w.lines.at("TITLE").size(), 1u);
    EXPECT_EQ(w.lines.at("TITLE")[0], ("chain of " + std::string(71, 'x')));
    EXPECT_EQ(read_prmtop_topology(p.string()).atom_names.size(), 2u);
    // Without a title the file keeps its plain layout.
    EXPECT_EQ(write_record(small_record(2)).order.front(), "POINTERS");
}

TEST_F(PrmtopWriter, CompleteRecordsGetNoDerivedTerms) {
    // Four neighbours of atom 0, no term lists: nothing but the bonds is written, while the
    // exclusions are still formed from the bond graph.
    AmberTopology t = small_record(5);
    t.bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
    // With derivation off, empty term lists are taken to mean that there are none, so they stay
    // empty in the file.
    const AmberTopology back = round_trip(t, {.derive_missing_terms = false, .title = {}});
    EXPECT_TRUE(back.angles.empty());
    EXPECT_TRUE(back.dihedrals.empty());
    EXPECT_TRUE(back.impropers.empty());
    EXPECT_EQ(back.excluded_atoms[0], (std::vector<std::uint64_t>{2, 3, 4, 5}));
    // Returns the lists that a write would use, without creating a file. Atom 1 reaches atoms 2, 3
    // and 4 through atom 0, which gives 3, 4 and 5 counted from 1.
    EXPECT_EQ(written_excluded_atoms(t)[1], (std::vector<std::uint64_t>{3, 4, 5}));
}

TEST_F(PrmtopWriter, RecordListsAreKeptOrFiltered) {
    AmberTopology t = small_record(3, {1, 8, 1});
    t.residue_labels = {"A", "B"};
    t.residue_pointers = {1, 2, 3, 9};  // NRES follows the labels, NMXRS the pointers
    t.bonds = {{0, 1}, {1, 2}};
    // For the first atom, 0 is no atom number, 1 is the atom itself, 7 is beyond the three atoms
    // and the second 3 is a repeat. What remains is sorted to 2, 3. The second atom ends up with
    // none despite its bond to the third, so given lists replace those formed from bonds.
    t.excluded_atoms = {{0, 1, 3, 2, 3, 7}, {0}, {}};
    // The highest index sets the type count to 2. The pair index then has 2 x 2 = 4 entries, and
    // each coefficient table has 2 x 3 / 2 = 3, one per unordered pair.
    t.atom_type_indices = {2, 2, 1};
    t.nonbonded_parm_index = {1, 2, 2, -1};
    t.lennard_jones_acoef = {1.0f, 2.0f, 3.0f};
    t.lennard_jones_bcoef = {4.0f, 5.0f, 6.0f};
    t.masses = {1.008f, 15.999f, 1.008f};
    t.atomic_numbers = {1, 8, 1};
    const WrittenPrmtop w = write_record(t);
    const auto p = w.ints("POINTERS");
    EXPECT_EQ(p[0], 3);   // NATOM
    EXPECT_EQ(p[1], 2);   // NTYPES
    EXPECT_EQ(p[2], 2);   // NBONH
    // The record lists no angles; this one, 0-1-2, is derived from the two bonds and counts as a
    // hydrogen angle.
    EXPECT_EQ(p[4], 1);   // NTHETH
    EXPECT_EQ(p[10], 2);  // NNB
    EXPECT_EQ(p[11], 2);  // NRES
    EXPECT_EQ(p[28], 6);  // NMXRS: sizes 1, 1, 6 and 0 for the last pointer's negative size
    EXPECT_EQ(w.ints("RESIDUE_POINTER"), (std::vector<long long>{1, 2, 3, 9}));
    EXPECT_EQ(w.ints("NUMBER_EXCLUDED_ATOMS"), (std::vector<long long>{2, 0, 0}));
    EXPECT_EQ(w.ints("EXCLUDED_ATOMS_LIST"), (std::vector<long long>{2, 3}));
    // The given pair index is written as it stands, negative entry included.
    EXPECT_EQ(w.ints("NONBONDED_PARM_INDEX"), (std::vector<long long>{1, 2, 2, -1}));
    // The record has no separate 1-4 coefficients, so the ordinary ones are repeated.
    EXPECT_EQ(w.tokens("LENNARD_JONES_14_ACOEF"), w.tokens("LENNARD_JONES_ACOEF"));
    EXPECT_EQ(std::count(w.order.begin(), w.order.end(), "SOLVENT_POINTERS"), 0);  // no box
}

TEST_F(PrmtopWriter, NegativeAtomicNumbersReadBack) {
    AmberTopology t = small_record(2);
    // The sign must survive both directions, so atomic numbers cannot pass through an unsigned
    // type.
    t.atomic_numbers = {-1, 6};
    EXPECT_EQ(round_trip(t).atomic_numbers, t.atomic_numbers);
}

}  // namespace

}  // namespace prmtop_writer_test
