/*
 * Feeds small GROMACS topology texts to the parser and compares what comes back, either as structs
 * compared by value or as exact error messages. The larger cases follow one path: directives and
 * macros decide which lines stand, the sections of the requested molecule type become lists of
 * atoms, bonds and virtual sites, and a bad field raises an error naming its line. Line numbers in
 * those errors count lines of the input text, so adding or removing a line in a test text shifts
 * the expected messages. The last test reads a topology from an optional data package and is
 * skipped when that is not installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "common_fixtures.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace gromacs_topology_test {

namespace {

using namespace vorn_common;

// One molecule type with every section the parser reads, defaults exercised, and a second
// molecule type whose broken lines must never be looked at.
constexpr const char* kTopology = R"([ defaults ]
1 1 no 1.0 1.0

[ moleculetype ]
; name nrexcl
OTHER 1

[ atoms ]
1 X 1 OTH A
[ bonds ]
x y z

[ moleculetype ]
LIG 3

[Atoms] ; charges
1 P5 1 POPC PO4 1 -1.0 72.0 ; head
+2 c1 1 POPC C1A 2 0.5
3 C1 2 popc c2a 2 .25 12.0 0 0.0 0.0

[ bonds ]
1 2
2 3 1 0.47 1250.0 extra
[ constraints ]
1 3
[ angles ]
1 2 3
1 2 3 1 180 25
[ dihedrals ]
1 2 3 4
1 2 3 4 9 180.0
1 2 3 4 1 180 5.0 3
1 2 3 4 3 9.89307 -4.71746 3.67774 -8.85335 0.00000 0.00000
#ifdef FLEXIBLE
[ bonds ]
3 4 1 0.3 5000
#else
[ constraints ]
3 4 1 0.3
#endif
[ virtual_sites2 ]
4 1 2 1 0.5
[ virtual_sites3 ]
5 1 2 3 1 0.3 0.3
[ virtual_sites4 ]
6 1 2 3 4 2
[ virtual_sitesn ]
7 3 1 0.5 2 0.5
8 1 1 2 3
[ exclusions ]
1 2 bad fields here are never read
[ moleculetype ]
OTHER 1
[ atoms ]
not even numbers
)";

// LIG stands between two blocks named OTHER, so reading has to start and stop at the right [
// moleculetype ]. OTHER appears twice and the call for LIG still succeeds; the refusal of a
// redefined type is tested further down with the requested type itself.
TEST(GromacsTopology, ReadsEverySectionOfTheRequestedMoleculeType) {
    const GromacsMoleculeTopology mol = parse_gromacs_molecule_topology(kTopology, "LIG");
    EXPECT_EQ(mol.name, "LIG");

    // The mass column where there is one; B-state columns not read; text columns keep their case.
    ASSERT_EQ(mol.atoms.size(), 3u);
    // The size check before this uses ASSERT because indexing a shorter vector would be undefined
    // behaviour. The rows sit under "[Atoms] ; charges", so the header must match without regard
    // to case, inner blanks or a trailing comment.
    EXPECT_EQ(mol.atoms[0], (GromacsAtomTopology{1, "P5", 1, "POPC", "PO4", 1, -1.0f, 72.0f}));
    // "+2" reads as 2. The row ends at the charge and this text has no [ atomtypes ] to supply a
    // mass, so the mass stays empty instead of becoming 0.
    EXPECT_EQ(mol.atoms[1], (GromacsAtomTopology{2, "c1", 1, "POPC", "C1A", 2, 0.5f, std::nullopt}));
    EXPECT_EQ(mol.atoms[2], (GromacsAtomTopology{3, "C1", 2, "popc", "c2a", 2, 0.25f, 12.0f}));

    // FLEXIBLE is not defined: the #else branch is read; fields beyond the last read one are ignored.
    ASSERT_EQ(mol.bonds.size(), 2u);
    // "1 2" gives only the atoms: the function falls back to 1, and length and force stay empty,
    // which keeps an omitted value distinct from a written 0.
    EXPECT_EQ(mol.bonds[0], (GromacsBondTopology{1, 2, 1, std::nullopt, std::nullopt}));
    EXPECT_EQ(mol.bonds[1], (GromacsBondTopology{2, 3, 1, 0.47f, 1250.0f}));
    // The two entries come from separate [ constraints ] sections, "1 3" from the first and "3 4 1
    // 0.3" from the #else branch, so a repeated section adds to the list and does not replace it.
    ASSERT_EQ(mol.constraints.size(), 2u);
    EXPECT_EQ(mol.constraints[0], (GromacsConstraintTopology{1, 3, 1, std::nullopt}));
    EXPECT_EQ(mol.constraints[1], (GromacsConstraintTopology{3, 4, 1, 0.3f}));

    ASSERT_EQ(mol.angles.size(), 2u);
    // An angle line without a function gets 2, while bonds, constraints and dihedrals default to
    // 1.
    EXPECT_EQ(mol.angles[0], (GromacsAngleTopology{1, 2, 3, 2, std::nullopt, std::nullopt}));
    EXPECT_EQ(mol.angles[1], (GromacsAngleTopology{1, 2, 3, 1, 180.0f, 25.0f}));

    // The four rows differ in how many parameters they carry. In the function 3 row the column
    // after the two stored values is 3.67774, which would be rejected as an integer if it were
    // parsed as a multiplicity.
    ASSERT_EQ(mol.dihedrals.size(), 4u);
    // A Ryckaert-Bellemans line: its eighth column is a coefficient, not a multiplicity.
    EXPECT_EQ(mol.dihedrals[3], (GromacsDihedralTopology{1, 2, 3, 4, 3, 9.89307f, -4.71746f, std::nullopt}));
    EXPECT_EQ(mol.dihedrals[0], (GromacsDihedralTopology{1, 2, 3, 4, 1, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(mol.dihedrals[1], (GromacsDihedralTopology{1, 2, 3, 4, 9, 180.0f, std::nullopt, std::nullopt}));
    // Here the eighth column is a multiplicity: "1 2 3 4 1 180 5.0 3" gives angle 180, force 5 and
    // multiplicity 3.
    EXPECT_EQ(mol.dihedrals[2], (GromacsDihedralTopology{1, 2, 3, 4, 1, 180.0f, 5.0f, 3u}));

    ASSERT_EQ(mol.virtual_sites.size(), 5u);
    // The first member is the suffix of the section name. In "4 1 2 1 0.5" the site comes first,
    // then its two defining atoms, then the function, and what remains is the parameter list.
    EXPECT_EQ(mol.virtual_sites[0], (GromacsVirtualSiteTopology{"2", 4, 1, {1, 2}, {0.5f}}));
    EXPECT_EQ(mol.virtual_sites[1], (GromacsVirtualSiteTopology{"3", 5, 1, {1, 2, 3}, {0.3f, 0.3f}}));
    EXPECT_EQ(mol.virtual_sites[2], (GromacsVirtualSiteTopology{"4", 6, 2, {1, 2, 3, 4}, {}}));
    // virtual_sitesn puts the function right after the site. With function 3 the rest alternates
    // atom and weight, so "7 3 1 0.5 2 0.5" yields atoms 1, 2 and weights 0.5, 0.5.
    EXPECT_EQ(mol.virtual_sites[3], (GromacsVirtualSiteTopology{"n", 7, 3, {1, 2}, {0.5f, 0.5f}}));
    // With function 1 the rest is a plain atom list: "8 1 1 2 3" gives atoms 1, 2, 3 and no
    // weights.
    EXPECT_EQ(mol.virtual_sites[4], (GromacsVirtualSiteTopology{"n", 8, 1, {1, 2, 3}, {}}));
}

// Conditional blocks, defines and macros as grompp evaluates them without -D: only the defines
// the topology makes itself count, and a defined name on a data line is replaced by its text.
TEST(GromacsTopology, PreprocessorDecidesWhichLinesAreRead) {
    const std::string ligand = "[ moleculetype ]\nLIG 3\n[ atoms ]\n"
                               "1 C 1 LIG C1 1 0.5\n2 C 1 LIG C2 1 -0.5\n3 O 1 LIG O1 1 0.25\n4 N 1 LIG N1 1 -0.25\n"
                               "#ifdef CHARGED_LIG\n5 C 1 LIG C5 1 -1.0\n#else\n#endif\n";
    // Atom count and charge sum together show which branch was read. The charges are multiples of
    // 0.25, which a float holds exactly, so comparing the sums with == is sound: 0.5 - 0.5 + 0.25
    // - 0.25 is 0, and the conditional fifth atom brings it to -1.
    const auto charge_of = [](const std::string& text) {
        const GromacsMoleculeTopology mol = parse_gromacs_molecule_topology(text, "LIG");
        float sum = 0.0f;
        for (const auto& a : mol.atoms) sum += a.charge;
        return std::pair<std::size_t, float>{mol.atoms.size(), sum};
    };
    EXPECT_EQ(charge_of(ligand), (std::pair<std::size_t, float>{4, 0.0f}));
    EXPECT_EQ(charge_of("#define CHARGED_LIG\n" + ligand), (std::pair<std::size_t, float>{5, -1.0f}));
    // #undef must take the name away again, which gives the same four atoms as the text that never
    // defined it.
    EXPECT_EQ(charge_of("#define CHARGED_LIG\n#undef CHARGED_LIG\n" + ligand), (std::pair<std::size_t, float>{4, 0.0f}));

    // Nested blocks inside an inactive branch stay inactive whatever they test; #ifndef is the
    // opposite test; macros are replaced as whole words only, comments kept out of it.
    const std::string nested = R"(#define gb_2 0.1000 1.5700e+07
#define torsion_X 180.0 4.6 2
[ moleculetype ]
M 1
[ atoms ]
1 C 1 R A 1 0.0
2 C 1 R B 1 0.0
#ifdef NOT_SET
#ifndef NOT_SET
3 C 1 R C 1 9.0
#else
3 C 1 R C 1 8.0
#endif
#else
#ifndef NOT_SET
3 C 1 R C 1 0.0 ; gb_2 in a comment
#endif
#endif
[ bonds ]
1 2 2 gb_2 ; gb_2
2 3 2 gb_21
[ dihedrals ]
1 2 3 1 9 torsion_X
)";
    // gb_21 begins with the defined name gb_2. A replacement that ignored word boundaries would
    // put the macro's text in front of the 1; the message proves the field reached the float
    // parser as written.
    const std::string bad_bond = "topology line 21 for molecule 'M' has invalid bond length 'gb_21': invalid float literal";
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology(nested, "M"), bad_bond);
    std::string fixed = nested;
    // Only the second bond line contains "gb_21", so find lands there. The replacement is also
    // five characters long, turning the field into the defined macro plus a blank.
    fixed.replace(fixed.find("gb_21"), 5, "gb_2 ");
    const GromacsMoleculeTopology mol = parse_gromacs_molecule_topology(fixed, "M");
    ASSERT_EQ(mol.atoms.size(), 3u);
    // Three lines could supply atom 3, with charges 9.0, 8.0 and 0.0. The first two sit inside the
    // inactive #ifdef NOT_SET, where even the inner #else must stay off, so 0.0 identifies the
    // right one.
    EXPECT_EQ(mol.atoms[2].charge, 0.0f);
    // One macro fills two fields: gb_2 becomes "0.1000 1.5700e+07", that is length 0.1 and force
    // 1.57e7. Replacement therefore has to happen before the line is split into fields.
    EXPECT_EQ(mol.bonds[0], (GromacsBondTopology{1, 2, 2, 0.1f, 1.57e7f}));
    EXPECT_EQ(mol.dihedrals[0], (GromacsDihedralTopology{1, 2, 3, 1, 9, 180.0f, 4.6f, 2u}));

    // The text form keeps one line for each input line: directives as written, inactive lines
    // as a lone "#".
    const PreprocessedTopology pre = preprocess_gromacs_topology_text("#ifdef A\nx\n#else\ny\n#endif\n");
    // A is not defined, so x becomes "#" while y stays. Five lines go in and five come out.
    EXPECT_EQ(pre.text, "#ifdef A\n#\n#else\ny\n#endif\n");
    // A line continued past directives stands joined at its first line; the directives met
    // meanwhile follow it, each later line of it a "#". A second #else turns back to the first
    // branch; a conditional left open ends with the text.
    const PreprocessedTopology joined =
        preprocess_gromacs_topology_text("a \\\n#ifdef A\nb\n#else\nc \\\n#else\nd\n#endif\ne\nf\n#ifndef A\n");
    // "a \" stays open across the #ifdef; b is inactive, "c \" after the first #else joins and
    // keeps the line open, the second #else switches d off, and after #endif e completes it. Each
    // join leaves two blanks, one from before the backslash and one from the join.
    EXPECT_EQ(joined.text, "a  c  e\n#ifdef A\n#\n#else\n#\n#else\n#\n#endif\n#\nf\n#ifndef A\n");
    ASSERT_EQ(joined.origins.size(), 11u);
    // There is one origin per output line, counted from 1. Index 9 is the line f, the tenth of the
    // input, although the joined line took its text from several lines above.
    EXPECT_EQ(joined.origins[0].line, 1u);
    EXPECT_EQ(joined.origins[9].line, 10u);

    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& b : {Bad{"[ a ]\n#else\n", "topology line 2: #else without #ifdef or #ifndef"},
                         Bad{"#endif\n", "topology line 1: #endif without #ifdef or #ifndef"},
                         Bad{"#define\n", "topology line 1: #define without a name"}}) {
        // The trace adds the input text to a failure, since the cases share one assertion.
        SCOPED_TRACE(b.text);
        EXPECT_CHARGE_ERROR(preprocess_gromacs_topology_text(b.text), b.message);
    }
}

// grompp puts the terms of [ intermolecular_interactions ] between global atoms and refuses a
// molecule type defined twice; neither may change a molecule type read here.
TEST(GromacsTopology, SystemSectionsAndRedefinedTypes) {
    // The [ bonds ] and [ atoms ] at the end follow [ intermolecular_interactions ], not a
    // molecule type. If they were credited to A, the last type opened, it would gain a fourth atom
    // and a second bond.
    const std::string top = R"([ moleculetype ]
A 1
[ atoms ]
1 C 1 A C1 1 0.1
2 C 1 A C2 1 0.2
3 C 1 A C3 1 0.3
[ bonds ]
1 2
[ system ]
s
[ molecules ]
A 2
[ intermolecular_interactions ]
[ bonds ]
1 5 6 0.89 1000
[ atoms ]
1 C 1 A C9 1 5.0
)";
    const GromacsMoleculeTopology a = parse_gromacs_molecule_topology(top, "A");
    EXPECT_EQ(a.atoms.size(), 3u);
    ASSERT_EQ(a.bonds.size(), 1u);
    EXPECT_EQ(a.bonds[0].atom_j, 2u);
    const PreprocessedTopology pre = preprocess_gromacs_topology_text(top);
    EXPECT_EQ(gromacs_system_molecules(pre), (std::vector<std::pair<std::string, std::uint64_t>>{{"A", 2}}));
    const GromacsMoleculeTypeText copy = gromacs_molecule_type_text(pre, "A");
    // The name row is split off: nrexcl is kept as text and is absent from the lines, which start
    // at [ atoms ] and end before [ system ].
    EXPECT_EQ(copy.nrexcl, "1");
    EXPECT_EQ(copy.lines, (std::vector<std::string>{"[ atoms ]", "1 C 1 A C1 1 0.1", "2 C 1 A C2 1 0.2", "3 C 1 A C3 1 0.3",
                                                   "[ bonds ]", "1 2"}));

    const std::string twice = "[ moleculetype ]\nA 1\n[ atoms ]\n1 C 1 A C1 1 0.1\n[ moleculetype ]\n; again\nA 1\n";
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology(twice, "A"),
                        "molecule type 'A' is redefined at line 7; grompp refuses a second [ moleculetype ] of one name");
}

// What grompp reads beyond the plain line rules: directives with blanks after '#', lines
// continued with a backslash, macros naming macros defined after them, [ settles ], atoms lines
// that leave charge and mass to their atom type, residue numbers with insertion codes or signs,
// mirrored virtual sites, and [ molecules ] names that differ from their type in case.
TEST(GromacsTopology, ReadsWhatGromppReads) {
    const std::string top = R"(#  define   CHARGED
#define QA QB
#define MA MB
#define QB -0.5
#define MB 14.0
[ atomtypes ]
 OW        15.9994  -0.834  A  0.315 0.636
 HW  1      1.008    0.417  A  0 0
 CT  CT  6 12.011    0.0    A  0.34 0.45
 CT        13.0      0.1    A  0.3 0.4
[ moleculetype ]
M 1
[ atoms ]
#    ifndef   CHARGED
1 CT 1 R C1 1 9.0
#  else
1 OW -3 R O1 1
#   endif
2 HW 59A R H1 1 0.25 \
 2.0
3 CT +60 R C3 1 QA MA
4 CT 60 R C4 1 0.0
[ settles ]
1 1 0.1 0.1633
[ bonds ]
1 \
2 1 0.1 1000
[ virtual_sites3 ]
5 1 2 3 -3 30.0 0.1
6 1 2 3 -4 0.1 0.2 3.0
7 1 2 3 4 0.1 0.2 3.0
[ moleculetype ]
m 1
[ atoms ]
1 CT 1 R C1 1 0.0
[ moleculetype ]
Other 1
[ atoms ]
1 CT 1 R C1 1 0.0
[ system ]
s
[ molecules ]
M 1
OTHER 3
)";
    // The text also defines a one-atom type "m", so the four atoms below show that the requested
    // name is matched exactly, case included.
    const GromacsMoleculeTopology mol = parse_gromacs_molecule_topology(top, "M");
    // Written columns win over the atom type: HW offers charge 0.417 and mass 1.008, but atom 2
    // keeps its own 0.25 and 2.0. The "59A" residue splits into number 59 and code 'A', and the
    // trailing 1 is the atomic number from the HW row. Atom 4 takes 13.0 because the second CT row
    // replaces the 12.011 of the first.
    ASSERT_EQ(mol.atoms.size(), 4u);
    // The #else branch of an #ifndef with blanks, charge and mass from the atom type (OW).
    EXPECT_EQ(mol.atoms[0], (GromacsAtomTopology{1, "OW", -3, "R", "O1", 1, -0.834f, 15.9994f}));
    // An insertion code; the mass on the continued line; the atom type's atomic number.
    EXPECT_EQ(mol.atoms[1], (GromacsAtomTopology{2, "HW", 59, "R", "H1", 1, 0.25f, 2.0f, 'A', 1}));
    // Macros naming macros written after them.
    EXPECT_EQ(mol.atoms[2], (GromacsAtomTopology{3, "CT", 60, "R", "C3", 1, -0.5f, 14.0f}));
    // Mass from the atom type's last definition.
    EXPECT_EQ(mol.atoms[3].mass, 13.0f);
    EXPECT_EQ(mol.settles, (std::vector<GromacsSettleTopology>{{1, 1, 0.1f, 0.1633f}}));
    // The line breaks after the first atom, so this bond exists only if "1 \" and the following
    // line are joined before the fields are counted.
    EXPECT_EQ(mol.bonds, (std::vector<GromacsBondTopology>{{1, 2, 1, 0.1f, 1000.0f}}));
    // Function -3 and -4: the mirror images of types 3 and 4.
    ASSERT_EQ(mol.virtual_sites.size(), 3u);
    // For function -3 the angle is mirrored as 360 - 30 = 330 and the function is stored as 3; the
    // distance 0.1 is unchanged.
    EXPECT_EQ(mol.virtual_sites[0], (GromacsVirtualSiteTopology{"3", 5, 3, {1, 2, 3}, {330.0f, 0.1f}}));
    // For function -4 only the third parameter changes sign, 3.0 to -3.0. The next site has the
    // same numbers with function 4 and must keep +3.0.
    EXPECT_EQ(mol.virtual_sites[1], (GromacsVirtualSiteTopology{"3", 6, 4, {1, 2, 3}, {0.1f, 0.2f, -3.0f}}));
    EXPECT_EQ(mol.virtual_sites[2], (GromacsVirtualSiteTopology{"3", 7, 4, {1, 2, 3}, {0.1f, 0.2f, 3.0f}}));

    // The text form keeps one line per input line, so later line numbers stay those written.
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology("[ moleculetype ]\nM 1\n[ atoms ]\n1 C 1 R A 1 \\\n0.0\n2 C 1 R B 1 q\n", "M"),
                        "topology line 6 for molecule 'M' has invalid charge 'q': invalid float literal");
    // A macro that names itself stands for its text once.
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology("#define SELF SELF 1\n[ moleculetype ]\nM 1\n[ atoms ]\n"
                                                        "1 C 1 R A 1 0\n[ bonds ]\n1 2 1 SELF\n", "M"),
                        "topology line 7 for molecule 'M' has invalid bond length 'SELF': invalid float literal");

    // Each define applies once, in order: a chain of any length ends in the last value.
    std::string chain;
    // The loop writes M0 as M1 up to M99 as M100, and a last define gives M100 the value 0.5.
    // Resolving M0 takes 101 replacements, so a smaller fixed depth limit would leave a name in
    // the charge field.
    for (int k = 0; k < 100; ++k) chain += "#define M" + std::to_string(k) + " M" + std::to_string(k + 1) + "\n";
    EXPECT_EQ(parse_gromacs_molecule_topology(chain + "#define M100 0.5\n[ moleculetype ]\nM 1\n[ atoms ]\n1 C 1 R A 1 M0\n", "M")
                  .atoms[0]
                  .charge,
              0.5f);

    // [ molecules ] names: the exact type, else the one type that matches ignoring case.
    const PreprocessedTopology pre = preprocess_gromacs_topology_text(top);
    const auto lines = gromacs_system_molecule_lines(pre);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "M");
    // The row says "OTHER 3", and the result carries the spelling of the type definition. For "M"
    // the exact match wins, although "m" would also match when case is ignored.
    EXPECT_EQ(lines[1].name, "Other");
    EXPECT_EQ(lines[1].count, 3u);
    EXPECT_EQ(lines[1].line, 44u);
    // Ab and aB both match AB once case is ignored and neither matches exactly, so the lookup has
    // to fail instead of picking the first.
    EXPECT_CHARGE_ERROR(gromacs_system_molecules(preprocess_gromacs_topology_text(
                            "[ moleculetype ]\nAb 1\n[ moleculetype ]\naB 1\n[ molecules ]\nAB 1\n")),
                        "topology molecules line 6 names molecule type 'AB', which 2 molecule types match when letter "
                        "case is ignored and none exactly");
}

TEST(GromacsTopology, CrlfTextParsesLikeLfText) {
    std::string crlf;
    for (const char* p = kTopology; *p; ++p) {
        // A carriage return goes in before each newline. One left on a line would cling to its
        // last field or section header, so the whole parsed structs are compared.
        if (*p == '\n') crlf += '\r';
        crlf += *p;
    }
    EXPECT_EQ(parse_gromacs_molecule_topology(crlf, "LIG"), parse_gromacs_molecule_topology(kTopology, "LIG"));
    // Line numbers count every line, blank and comment lines included.
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology("; c\r\n\r\n[ moleculetype ]\r\nM 1\r\n[ atoms ]\r\n1 A 1 R N 1 q\r\n",
                                                        "M"),
                        "topology line 6 for molecule 'M' has invalid charge 'q': invalid float literal");
}

TEST(GromacsTopology, MoleculeTypeMissingOrWithoutAtoms) {
    // These atoms precede any [ moleculetype ], so they belong to no type and cannot stand in for
    // the requested one.
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology("[ atoms ]\n1 A 1 R N 1 0\n", "SOL"),
                        "molecule type 'SOL' was not found in topology");
    // Asking for "lig" does not find LIG: the tolerance for case applies to the names in [
    // molecules ], not to this argument.
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology(kTopology, "lig"), "molecule type 'lig' was not found in topology");
    // A bare [ atoms ] header without rows counts as having no atoms, and this error is distinct
    // from the type not being found.
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology("[ moleculetype ]\nSOL 2\n[ bonds ]\n1 2\n[ atoms ]\n", "SOL"),
                        "molecule type 'SOL' has no [ atoms ] topology");
    EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology("", "SOL"), "molecule type 'SOL' was not found in topology");
}

TEST(GromacsTopology, LineErrorsNameLineMoleculeAndFirstBadField) {
    struct Case {
        const char* section;
        const char* line;
        const char* message;
    };
    // Each case has one line and the exact message. Where two fields are bad, as in residue x and
    // charge group y, the leftmost is reported. A residue number may end in one letter, so 59AB
    // and A59 fail, and 2147483648 is one above the largest 32-bit signed value. A negative
    // function is refused for virtual_sites2, while virtual_sites3 reads -3 and -4 as mirrored.
    const Case cases[] = {
        {"atoms", "1 OW 1 SOL OW 1 0.5q", "topology line 6 for molecule 'SOL' has invalid charge '0.5q': invalid float literal"},
        {"atoms", "-1 OW 1 SOL OW 1 0.5", "topology line 6 for molecule 'SOL' has invalid atom nr '-1': invalid digit found in string"},
        {"atoms", "1 OW x SOL OW y 0.5", "topology line 6 for molecule 'SOL' has invalid residue nr 'x': invalid digit found in string"},
        {"atoms", "1 OW 1 SOL OW", "topology atoms line 6 for molecule 'SOL' has fewer than 6 fields"},
        {"atoms", "1 OW 59AB SOL OW 1 0", "topology line 6 for molecule 'SOL' has invalid residue nr '59AB': invalid digit found in string"},
        {"atoms", "1 OW A59 SOL OW 1 0", "topology line 6 for molecule 'SOL' has invalid residue nr 'A59': invalid digit found in string"},
        {"atoms", "1 OW 2147483648 SOL OW 1 0", "topology line 6 for molecule 'SOL' has invalid residue nr '2147483648': number too large to fit in target type"},
        {"atoms", "1 OW 1 SOL OW 1 0 m", "topology line 6 for molecule 'SOL' has invalid mass 'm': invalid float literal"},
        {"atoms", "1 OW 1 SOL OW 1", "topology atoms line 6 for molecule 'SOL' has no charge column and atom type 'OW' has no charge in [ atomtypes ]"},
        {"settles", "1", "topology settles line 6 for molecule 'SOL' has fewer than 2 fields"},
        {"virtual_sites2", "4 1 2 -1", "topology line 6 for molecule 'SOL' has invalid virtual site function '-1': invalid digit found in string"},
        {"bonds", "1", "topology bonds line 6 for molecule 'SOL' has fewer than 2 fields"},
        {"bonds", "1 18446744073709551616", "topology line 6 for molecule 'SOL' has invalid bond atom j '18446744073709551616': number too large to fit in target type"},
        {"bonds", "1 2 1 abc", "topology line 6 for molecule 'SOL' has invalid bond length 'abc': invalid float literal"},
        {"constraints", "1", "topology constraints line 6 for molecule 'SOL' has fewer than 2 fields"},
        {"constraints", "1 2 f", "topology line 6 for molecule 'SOL' has invalid constraint function 'f': invalid digit found in string"},
        {"angles", "1 2", "topology angles line 6 for molecule 'SOL' has fewer than 3 fields"},
        {"angles", "1 2 3 1 90 k", "topology line 6 for molecule 'SOL' has invalid angle force 'k': invalid float literal"},
        {"dihedrals", "1 2 3", "topology dihedrals line 6 for molecule 'SOL' has fewer than 4 fields"},
        {"dihedrals", "1 2 3 4 9 180 5 2.5", "topology line 6 for molecule 'SOL' has invalid dihedral multiplicity '2.5': invalid digit found in string"},
        {"virtual_sites2", "4 1 2", "topology virtual_sites2 line 6 for molecule 'SOL' has too few fields"},
        {"virtual_sites3", "4 1 2 3", "topology virtual_sites3 line 6 for molecule 'SOL' has too few fields"},
        {"virtual_sites4", "4 1 2 3 4", "topology virtual_sites4 line 6 for molecule 'SOL' has too few fields"},
        {"virtual_sites3", "4 1 2 3 1 0.5 p", "topology line 6 for molecule 'SOL' has invalid virtual site parameter 'p': invalid float literal"},
        {"virtual_sitesn", "5 3", "topology virtual_sitesn line 6 for molecule 'SOL' has fewer than 3 fields"},
        {"virtual_sitesn", "5 3 1 0.5 2", "topology virtual_sitesn line 6 for molecule 'SOL' has unmatched atom/weight pairs"},
        {"virtual_sitesn", "5 3 1 w 2 0.5", "topology line 6 for molecule 'SOL' has invalid virtual site weight 'w': invalid float literal"},
        {"virtual_sitesn", "5 1 1 x", "topology line 6 for molecule 'SOL' has invalid virtual site defining atom 'x': invalid digit found in string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string text = "[ moleculetype ]\nSOL 2\n[ atoms ]\n1 OW 1 SOL OW 1 0\n[ " + std::string(c.section) +
                                 " ]\n" + c.line + " ; comment\n";
        EXPECT_CHARGE_ERROR(parse_gromacs_molecule_topology(text, "SOL"), c.message);
    }
}

TEST(GromacsTopology, LineFunctionsAndFieldSyntax) {
    EXPECT_EQ(parse_gromacs_bond_topology_line("3 4", 1, "M"), (GromacsBondTopology{3, 4, 1, std::nullopt, std::nullopt}));
    // Of "5 1 2 3 4 9", 5 is the site, 1 2 3 are its atoms, 4 is the function and 9 is the single
    // parameter left over.
    EXPECT_EQ(parse_gromacs_virtual_site_topology_line("5 1 2 3 4 9", 2, "M", "3", 3, 4),
              (GromacsVirtualSiteTopology{"3", 5, 4, {1, 2, 3}, {9.0f}}));
    // The line functions see one line only, so the line number and molecule name in the message
    // are the ones the caller passes in.
    EXPECT_CHARGE_ERROR(parse_gromacs_bond_topology_line("3", 12, "M"),
                        "topology bonds line 12 for molecule 'M' has fewer than 2 fields");

    struct U {
        const char* text;
        // Empty means the text must be rejected; only then is the reason compared.
        std::optional<std::uint64_t> value;
        const char* reason;
    };
    // The upper limit is tested from both sides: 18446744073709551615 is the largest 64-bit value
    // and passes, one more is too large. A leading plus is allowed, but a minus is not, even in
    // "-0".
    for (const U& u : {U{"+3", 3u, ""}, U{"0", 0u, ""}, U{"18446744073709551615", UINT64_MAX, ""},
                       U{"18446744073709551616", {}, "number too large to fit in target type"},
                       U{"-0", {}, "invalid digit found in string"}, U{"+", {}, "invalid digit found in string"},
                       U{"1.0", {}, "invalid digit found in string"}, U{"1e3", {}, "invalid digit found in string"}}) {
        SCOPED_TRACE(u.text);
        if (u.value) {
            EXPECT_EQ(parse_gromacs_field<std::uint64_t>(u.text, "l", 1, "M"), *u.value);
        } else {
            EXPECT_CHARGE_ERROR(parse_gromacs_field<std::uint64_t>(u.text, "l", 1, "M"),
                                "topology line 1 for molecule 'M' has invalid l '" + std::string(u.text) + "': " + u.reason);
        }
    }

    struct F {
        const char* text;
        float value;
    };
    // Values outside the float range are not errors: 1e50 becomes infinity and 1e-50 becomes 0.
    // 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to the even neighbour
    // 16777216.
    for (const F& f : {F{"5.", 5.0f}, F{".5", 0.5f}, F{"+.5", 0.5f}, F{"-1.25e-3", -1.25e-3f}, F{"1E+2", 100.0f},
                       F{"0.1", 0.1f}, F{"1e50", INFINITY}, F{"-1e50", -INFINITY}, F{"INF", INFINITY},
                       F{"-infinity", -INFINITY}, F{"1e-50", 0.0f}, F{"16777217", 16777216.0f}}) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(parse_gromacs_field<float>(f.text, "l", 1, "M"), f.value);
    }
    // NaN never compares equal, not even to itself, so it cannot go in the table above.
    EXPECT_TRUE(std::isnan(parse_gromacs_field<float>("nAn", "l", 1, "M")));
    // Several of these would get through a strtof-style parser: it reads 0x1p3 as hexadecimal and
    // stops early in "1.5f" and "infinite" after a valid prefix. The field has to be a complete
    // decimal number, with a point and not a comma.
    for (const char* bad : {".", "e5", "1e", "1e+", "0x1p3", "1.5f", "--1", "+-1", "1..2", "infinite", "1,5"}) {
        EXPECT_CHARGE_ERROR(parse_gromacs_field<float>(bad, "charge", 14, "SOL"),
                            "topology line 14 for molecule 'SOL' has invalid charge '" + std::string(bad) +
                                "': invalid float literal");
    }
}

// A real topology written to exercise every bonded and virtual-site interaction type.
TEST(GromacsTopology, ReadsMdanalysisVirtualSiteTestTopology) {
    const auto data = common_fixtures::mdanalysis_data_dir();
    // GTEST_SKIP returns from the test, so the optional path is dereferenced below only when it
    // holds a value.
    if (!data) GTEST_SKIP() << "MDAnalysisTests not installed";
    const GromacsMoleculeTopology mol =
        read_gromacs_molecule_topology(*data / "tprs" / "virtual_sites" / "dummy.top", "TEST");
    ASSERT_EQ(mol.atoms.size(), 17u);
    EXPECT_EQ(mol.atoms[16], (GromacsAtomTopology{17, "TA", 1, "T", "T17", 1, 0.0f, 0.0f}));
    EXPECT_EQ(mol.bonds.size(), 10u);
    // Function 5 comes without parameters here, and they stay empty just as they do for a short
    // line in the hand-written texts.
    EXPECT_EQ(mol.bonds[4], (GromacsBondTopology{5, 6, 5, std::nullopt, std::nullopt}));
    EXPECT_EQ(mol.bonds[7], (GromacsBondTopology{8, 9, 10, 1.0f, 2.0f}));
    EXPECT_EQ(mol.constraints.size(), 2u);
    EXPECT_EQ(mol.angles.size(), 9u);
    EXPECT_EQ(mol.dihedrals.size(), 11u);
    EXPECT_EQ(mol.dihedrals[4], (GromacsDihedralTopology{8, 9, 10, 11, 9, 1.0f, 1.0f, 1u}));
    // The list is not sorted by site number: entries 0, 4, 5 and 6 are sites 14, 10, 16 and 15, so
    // code that needs a given site must search for it.
    ASSERT_EQ(mol.virtual_sites.size(), 7u);
    EXPECT_EQ(mol.virtual_sites[0], (GromacsVirtualSiteTopology{"2", 14, 1, {1, 2}, {0.7439756f}}));
    EXPECT_EQ(mol.virtual_sites[4], (GromacsVirtualSiteTopology{"3", 10, 4, {4, 5, 6}, {-0.4f, -0.4f, 6.9281f}}));
    EXPECT_EQ(mol.virtual_sites[5], (GromacsVirtualSiteTopology{"4", 16, 2, {1, 2, 3, 4}, {1.0f, 0.9f, 0.105f}}));
    EXPECT_EQ(mol.virtual_sites[6], (GromacsVirtualSiteTopology{"n", 15, 1, {1, 2, 3, 4}, {}}));
}

}  // namespace

}  // namespace gromacs_topology_test
