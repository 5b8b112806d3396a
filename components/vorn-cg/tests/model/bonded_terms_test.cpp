/*
 * Covers the bonded terms of a coarse-grained model: reading them as labelled groups from GROMACS
 * topologies, deriving them from a list of connections, reducing measured values to statistics,
 * and reading bead mappings from NDX files. Topology cases append sections to one shared header
 * with a single molecule of five atoms, whose fixed length sets the line numbers in the expected
 * messages. Atom numbers count from 1 in the files and from 0 in the resulting members, so most
 * expected indices are one lower than in the text. Error messages are compared in full, so
 * changing their wording means changing these cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quor_test_support.hpp"
#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/model/gromacs_ndx.hpp"
#include "vorn_cg/model/parameters.hpp"
#include "vorn_common/gromacs_topology.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace model_bonded_terms_test {

namespace {

using namespace vorn_cg;

// A failure of another type is not caught and fails the test, so the expected text also stands for
// the error type.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CgError& e) {
        return e.what();
    }
    return "<no error>";
}

std::vector<std::string> labels(const auto& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.label.value_or("<none>"));
    return out;
}

const char* kHeader = R"([ moleculetype ]
; name nrexcl
MOL 1

[ atoms ]
1 C1 1 MOL A 1 0
2 C1 1 MOL B 2 0
3 C1 1 MOL C 3 0
4 C1 1 MOL D 4 0
5 C1 1 MOL E 5 0
)";

TEST(CgBondedTerms, RunsOfTermLinesFormLabelledGroups) {
    const std::string text = std::string(kHeader) + R"(
[ bonds ]
; backbone
1 2 1 0.3 1000
2 3 1 0.3 1000
3 4 1 0.3 1000

4 5 1 0.3 1000 ; trailing comments label nothing
+1 5 1 0.3 1000
[ angles ]
; side chain

1 2 3 2 120 25
[ dihedrals ]
1 2 3 4 1 0 10 1
[ constraints ]
; rigid
2 4 1 0.4
)";
    const BondedTermSet set = BondedTermSet::from_gromacs_topology_str(text, "MOL");
    // The blank line ends the first run. The second has no comment line before it and is named by
    // its place among the groups, hence 2 and not 1. The comment after the values in its first
    // line is not taken as a label.
    EXPECT_EQ(labels(set.bonds), (std::vector<std::string>{"backbone", "bond_group_2"}));
    EXPECT_EQ(set.bonds[0].members.size(), 3u);
    // The sign in "+1" is accepted, and the atom pairs 4-5 and 1-5 are stored as 3-4 and 0-4.
    EXPECT_EQ(set.bonds[1].members, (std::vector<std::array<std::size_t, 2>>{{3, 4}, {0, 4}}));
    // A blank line between the comment and the run keeps the label.
    EXPECT_EQ(labels(set.angles), std::vector<std::string>{"side chain"});
    EXPECT_EQ(set.angles[0].members[0], (std::array<std::size_t, 3>{0, 1, 2}));
    EXPECT_EQ(labels(set.dihedrals), std::vector<std::string>{"dihedral_group_1"});
    EXPECT_EQ(labels(set.constraints), std::vector<std::string>{"rigid"});
}

TEST(CgBondedTerms, HeadersAndOtherMoleculeTypes) {
    const std::string text = std::string(kHeader) + R"(
; label dropped by the header below
[[ BONDS ]]
1 2 1 0.3 1000
[ ]
1 2
[ moleculetype ]
OTHER 1
[ atoms ]
1 C1 1 X A 1 0
[ bonds ]
1 nonsense
)";
    const BondedTermSet set = BondedTermSet::from_gromacs_topology_str(text, "MOL");
    // Doubled brackets and capitals still open the bonds section, and the header discards the
    // comment before it. The line under the empty header belongs to no section, and the bad line
    // of the other molecule is not read as a term, so neither adds a group nor raises an error.
    EXPECT_EQ(labels(set.bonds), std::vector<std::string>{"bond_group_1"});
}

TEST(CgBondedTerms, ParsedTopologyPathAndVirtualSites) {
    // No grouped terms in the scan: virtual sites only, from the parsed record; lengths in Å.
    const std::string text = std::string(kHeader) + R"(
[ virtual_sites2 ]
5 1 2 2 0.05
[ virtual_sites3 ]
4 1 2 3 4 0.1 0.2 3.0
[ virtual_sitesn ]
3 1 1 2
)";
    const BondedTermSet set = BondedTermSet::from_gromacs_topology_str(text, "MOL");
    EXPECT_TRUE(set.bonds.empty());
    ASSERT_EQ(set.virtual_sites.size(), 3u);
    EXPECT_EQ(set.virtual_sites[0].kind, "2");
    EXPECT_EQ(set.virtual_sites[0].site, 4u);
    EXPECT_EQ(set.virtual_sites[0].defining_beads, (std::vector<std::size_t>{0, 1}));
    // Function 2 gives a distance, so 0.05 nm becomes 0.5 Å.
    EXPECT_NEAR(set.virtual_sites[0].parameters[0], 0.5, 1e-6);
    EXPECT_EQ(set.virtual_sites[1].function, 4u);
    // The first two parameters of this site are plain factors and stay as they are. The third is
    // an inverse length and shrinks where a distance grows: 3.0 per nm is 0.3 per Å.
    EXPECT_NEAR(set.virtual_sites[1].parameters[0], 0.1, 1e-7);
    EXPECT_NEAR(set.virtual_sites[1].parameters[2], 0.3, 1e-6);
    EXPECT_EQ(set.virtual_sites[2].kind, "n");

    vorn_common::GromacsMoleculeTopology top;
    top.bonds.push_back({1, 2, 1, std::nullopt, std::nullopt});
    top.angles.push_back({1, 2, 3, 2, std::nullopt, std::nullopt});
    top.constraints.push_back({0, 3, 1, std::nullopt});
    // Going from the parsed record, each term forms its own group. Its label keeps the atom
    // numbers as given plus the function type, while the members count from 0: atoms 1 and 2
    // become 0 and 1.
    const BondedTermSet parsed = BondedTermSet::from_gromacs_molecule_topology(top);
    EXPECT_EQ(parsed.bonds[0], (BondTermGroup{"bond_1_2_f1", {{0, 1}}}));
    EXPECT_EQ(parsed.angles[0], (AngleTermGroup{"angle_1_2_3_f2", {{0, 1, 2}}}));
    EXPECT_EQ(parsed.constraints[0], (BondTermGroup{"constraint_0_3_f1", {{0, 2}}}));
}

TEST(CgBondedTerms, ConditionalBlocksAreResolvedAsGromppResolvesThem) {
    // The tail pdb2gmx writes after the dihedrals of each molecule, and a conditional block inside
    // a bonds run, which does not split the run: FLEXIBLE is not defined, so its bond is not a
    // term; defined by the topology, it is.
    const std::string text = std::string(kHeader) + R"(
[ bonds ]
; backbone
1 2 1
#ifdef FLEXIBLE
2 3 1
#endif
[ dihedrals ]
1 2 3 4 9

; Include Position restraint file
#ifdef POSRES
#include "posre.itp"
#endif
)";
    const BondedTermSet set = BondedTermSet::from_gromacs_topology_str(text, "MOL");
    ASSERT_EQ(set.bonds.size(), 1u);
    EXPECT_EQ(set.bonds[0].label, "backbone");
    EXPECT_EQ(set.bonds[0].members.size(), 1u);
    // No posre.itp exists here. That the dihedral is read at all shows that an include in an
    // inactive branch is not opened.
    EXPECT_EQ(set.dihedrals.size(), 1u);
    // Both bonds land in one group, so the directive lines between them do not end the run as a
    // blank line would.
    const BondedTermSet flexible = BondedTermSet::from_gromacs_topology_str("#define FLEXIBLE\n" + text, "MOL");
    ASSERT_EQ(flexible.bonds.size(), 1u);
    EXPECT_EQ(flexible.bonds[0].members.size(), 2u);
}

TEST(CgBondedTerms, FileReadWithItsIncludesTakesTheForceFieldsMacros) {
    // A reference topology whose bonds carry a macro its included force field defines, as
    // pdb2gmx writes them; a macro defined nowhere is refused at its line of the file.
    quor_test::TempDir dir;
    // The macro stands for two fields, length and force constant, so it has to be expanded before
    // the bond line is split into values.
    dir.file("ff/forcefield.itp", "#define gb_9 0.35 5000\n");
    const auto top = dir.file("mol.top", "#include \"ff/forcefield.itp\"\n" + std::string(kHeader) +
                                             "[ bonds ]\n1 2 2 gb_9\n2 3 2 gb_8\n");
    const auto pre = vorn_common::preprocess_gromacs_topology(top);
    // The line number counts the file itself and not the text pulled in: one include line, ten
    // header lines, the section header at 12, gb_9 at 13 and gb_8 at 14.
    EXPECT_EQ(error_of([&] { BondedTermSet::from_gromacs_topology(pre, "MOL"); }),
              "topology line 14 of '" + top.string() +
                  "' for molecule 'MOL' has invalid bond length 'gb_8': invalid float literal");
    const auto fine = dir.file("fine.top", "#include \"ff/forcefield.itp\"\n" + std::string(kHeader) + "[ bonds ]\n1 2 2 gb_9\n");
    const BondedTermSet set = BondedTermSet::from_gromacs_topology(vorn_common::preprocess_gromacs_topology(fine), "MOL");
    ASSERT_EQ(set.bonds.size(), 1u);
    EXPECT_EQ(set.bonds[0].members, (std::vector<std::array<std::size_t, 2>>{{0, 1}}));
}

TEST(CgBondedTerms, IntermolecularTermsBelongToNoMoleculeType) {
    // A restraint between global atoms 1 and 5 after [ molecules ] is no bond of MOL.
    const std::string text = std::string(kHeader) + R"(
[ bonds ]
1 2 1 0.3 1000
[ system ]
two
[ molecules ]
MOL 2
[ intermolecular_interactions ]
[ bonds ]
1 5 6 0.89 500
)";
    // The second section has the same header name as the molecule's own. Read as part of MOL it
    // would add the member 0-4.
    const BondedTermSet set = BondedTermSet::from_gromacs_topology_str(text, "MOL");
    ASSERT_EQ(set.bonds.size(), 1u);
    EXPECT_EQ(set.bonds[0].members, (std::vector<std::array<std::size_t, 2>>{{0, 1}}));
}

TEST(CgBondedTerms, Messages) {
    const std::string head = std::string(kHeader);
    struct Case {
        std::string body;
        std::string molecule;
        std::string message;
    };
    // The molecule-type parser runs first, so malformed lines that it reads fail with its
    // messages; what it accepts (atom number 0, preprocessor lines) fails in the group scan.
    const std::vector<Case> cases = {
        {"[ bonds ]\n0 2 1\n", "MOL", "bond_group bead indices must start from 1"},
        {"[ angles ]\n1 0 3 2\n", "MOL", "angle_group bead indices must start from 1"},
        {"[ bonds ]\n-1 2 1\n", "MOL",
         "topology line 12 for molecule 'MOL' has invalid bond atom i '-1': invalid digit found in string"},
        {"[ angles ]\n1 2\n", "MOL", "topology angles line 12 for molecule 'MOL' has fewer than 3 fields"},
        {"", "NOPE", "molecule type 'NOPE' was not found in topology"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { BondedTermSet::from_gromacs_topology_str(head + c.body, c.molecule); }), c.message)
            << c.body;
    // A field that is absent and a field that is empty are told apart: the first is "missing", the
    // second, further down, is an invalid index.
    EXPECT_EQ(error_of([] { parse_one_based_index(std::nullopt, "bond_group"); }), "bond_group is missing bead index");
    // A number too large for the index type is reported as invalid and does not wrap round to some
    // other bead.
    EXPECT_EQ(error_of([] { parse_one_based_index("99999999999999999999999", "x"); }),
              "x has invalid bead index '99999999999999999999999'");
    EXPECT_EQ(parse_one_based_index("+4", "x"), 3u);
    EXPECT_EQ(error_of([] { parse_one_based_index("-1", "bond_group"); }), "bond_group has invalid bead index '-1'");
    EXPECT_EQ(error_of([] { parse_one_based_index("1.5", "bond_group"); }), "bond_group has invalid bead index '1.5'");
    EXPECT_EQ(error_of([] { parse_one_based_index("", "angle_group"); }), "angle_group has invalid bead index ''");
    // Both indices are parsed before the list is touched, so the missing second one leaves no
    // half-built group behind.
    std::vector<BondTermGroup> groups;
    EXPECT_EQ(error_of([&] { push_bond_group_member(groups, {"1"}, false, std::nullopt, "constraint_group"); }),
              "constraint_group is missing bead index");
    EXPECT_TRUE(groups.empty());
}

TEST(CgBondedTerms, FromConnections) {
    // Labels made from connections use the bead indices counted from 0, unlike those made from a
    // parsed topology. The angle follows from bead 1 being shared by both bonds; a dihedral would
    // need a third bond.
    const BondedTermSet set = BondedTermSet::from_connections(3, {{0, 1}, {1, 2}});
    EXPECT_EQ(labels(set.bonds), (std::vector<std::string>{"bond_0_1", "bond_1_2"}));
    EXPECT_EQ(set.angles, (std::vector<AngleTermGroup>{{"angle_0_1_2", {{0, 1, 2}}}}));
    EXPECT_TRUE(set.dihedrals.empty());
    EXPECT_TRUE(set.constraints.empty());
}

TEST(CgTermDefinitions, ChainsStarsAndRanges) {
    using P = std::vector<std::pair<std::size_t, std::size_t>>;
    const auto chain = bonded_term_definitions(4, P{{0, 1}, {1, 2}, {2, 3}});
    EXPECT_EQ(chain.angles, (std::vector<AngleKey>{{0, 1, 2}, {1, 2, 3}}));
    EXPECT_EQ(chain.dihedrals, (std::vector<DihedralKey>{{0, 1, 2, 3}}));
    // Turning round every pair and the order of the list gives the same keys, so each term has one
    // fixed direction and cannot turn up twice, once from each end.
    const auto reversed = bonded_term_definitions(4, P{{3, 2}, {2, 1}, {1, 0}});
    EXPECT_EQ(reversed.angles, chain.angles);
    EXPECT_EQ(reversed.dihedrals, chain.dihedrals);
    // The shared bead stands in the middle and the outer two are in ascending order. No path of
    // three bonds exists in a star, so there are no dihedrals.
    const auto star = bonded_term_definitions(4, P{{0, 1}, {0, 2}, {0, 3}});
    EXPECT_EQ(star.angles, (std::vector<AngleKey>{{1, 0, 2}, {1, 0, 3}, {2, 0, 3}}));
    EXPECT_TRUE(star.dihedrals.empty());
    // The last pair repeats the first in reverse and must not double any angle. Following three
    // bonds round the ring leads back to the starting bead, which is not a dihedral.
    const auto triangle = bonded_term_definitions(3, P{{0, 1}, {1, 2}, {2, 0}, {1, 0}});
    EXPECT_TRUE(triangle.dihedrals.empty());
    EXPECT_EQ(triangle.angles.size(), 3u);
    // The connection to bead 9 is dropped and the rest still counts; kept, it would add the angle
    // 1-2-9.
    const auto out_of_range = bonded_term_definitions(3, P{{0, 1}, {1, 2}, {2, 9}});
    EXPECT_EQ(out_of_range.angles, (std::vector<AngleKey>{{0, 1, 2}}));
}

TEST(CgStatistics, PopulationAndCircular) {
    // The series without values vanishes from the result, so positions in the output need not
    // match the input. A single value has a deviation of 0, and the count is what is divided by:
    // 0.3 and 0.5 give 0.1.
    const auto bonds = stats_from_values({{{0, 1}, {0.3, 0.5}}, {{1, 2}, {}}, {{0, 2}, {7.0}}});
    ASSERT_EQ(bonds.size(), 2u);
    EXPECT_NEAR(bonds[0].mean, 0.4, 1e-12);
    EXPECT_NEAR(bonds[0].std, 0.1, 1e-12);
    EXPECT_EQ(bonds[1], (BondStats{0, 2, 7.0, 0.0, 1}));

    const BondedStats s = bonded_stats_from_values(
        {}, {{{0, 1, 2}, {100.0, 120.0}}},
        {{{0, 1, 2, 3}, {179.0, -179.0}}, {{1, 2, 3, 4}, {-180.0}}, {{2, 3, 4, 5}, {90.0, -90.0}}});
    EXPECT_NEAR(s.angles[0].mean_deg, 110.0, 1e-12);
    EXPECT_NEAR(s.angles[0].std_deg, 10.0, 1e-12);
    // The two angles lie 1° either side of the seam. The mean may carry either sign, and the
    // deviation is sqrt(-2 ln cos 1°), slightly more than 1°.
    EXPECT_NEAR(std::fabs(s.dihedrals[0].mean_deg), 180.0, 1e-9);
    EXPECT_NEAR(s.dihedrals[0].std_deg, 1.00003, 1e-4);
    // A lone value at the seam keeps its sign and does not turn into 180.
    EXPECT_DOUBLE_EQ(s.dihedrals[1].mean_deg, -180.0);
    EXPECT_NEAR(s.dihedrals[2].mean_deg, 0.0, 1e-9);
    // Opposite directions cancel, and the deviation matches a floor of 1e-12 on the length of the
    // mean vector, as with the reference targets.
    EXPECT_NEAR(s.dihedrals[2].std_deg, 425.93, 0.01);
}

TEST(CgStatistics, JsonRecordsKeepDeclaredOrderAndNullForNonFinite) {
    EXPECT_EQ(to_json_value(BondStats{0, 1, 0.4, 0.1, 2}).dump(),
              R"({"bead_i":0,"bead_j":1,"mean":0.4,"std":0.1,"samples":2})");
    EXPECT_EQ(to_json_value(AngleStats{0, 1, 2, 110.0, NAN, 2}).dump(),
              R"({"bead_i":0,"bead_j":1,"bead_k":2,"mean_deg":110.0,"std_deg":null,"samples":2})");
    const std::vector<DihedralStats> list{{0, 1, 2, 3, -180.0, 0.0, 1}, {1, 2, 3, 4, INFINITY, 1.5, 3}};
    EXPECT_EQ(to_json_text(list), R"([
  {
    "bead_i": 0,
    "bead_j": 1,
    "bead_k": 2,
    "bead_l": 3,
    "mean_deg": -180.0,
    "std_deg": 0.0,
    "samples": 1
  },
  {
    "bead_i": 1,
    "bead_j": 2,
    "bead_k": 3,
    "bead_l": 4,
    "mean_deg": null,
    "std_deg": 1.5,
    "samples": 3
  }
])");
    EXPECT_EQ(to_json_value(std::vector<BondStats>{}).dump(), "[]");

    // Records read back from their own text; a non-finite statistic comes back as NaN.
    const BondedStats stats{{{0, 1, 0.4, 0.1, 2}}, {{0, 1, 2, 110.0, 10.0, 2}}, {{0, 1, 2, 3, 179.5, NAN, 4}}};
    // This reader accepts null for a statistic and returns NaN, so records with undefined values
    // survive being saved. The dihedrals are not compared as a list, because NaN is never equal to
    // itself.
    const auto back = vorn_common::read_json_document<BondedStats>(to_json_text(stats));
    EXPECT_EQ(back.bonds, stats.bonds);
    EXPECT_EQ(back.angles, stats.angles);
    EXPECT_TRUE(std::isnan(back.dihedrals[0].std_deg));

    const BondValueSeries series{std::nullopt, 0, 1, {{0, 1}, {2, 3}}, {1.5, 2.5}};
    // A missing label is written as null and the key stays, so each record has the same fields.
    EXPECT_EQ(to_json_value(series).dump(), R"({"label":null,"bead_i":0,"bead_j":1,"members":[[0,1],[2,3]],"values":[1.5,2.5]})");
}

TEST(CgNdx, ParsesSections) {
    // A carriage return before the newline is ignored, and the no-break space separates numbers
    // like a blank. The string is split before the 6 because the escape \xA0 would otherwise take
    // that digit in as well.
    const GromacsNdxMapping m = parse_gromacs_ndx_mapping(
        "[ B1 ]\n1 2 3 ; comment\n; only a comment\n4\r\n[ [X] ]\n+4 9\n[ B1 ]\n5\xC2\xA0" "6\n");
    // Brackets inside a name are part of it. Two sections with the same name stay two beads and
    // are not merged.
    EXPECT_EQ(m.bead_names, (std::vector<std::string>{"B1", "[X]", "B1"}));
    EXPECT_EQ(m.atom_groups,
              (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3}, {3, 8}, {4, 5}}));
}

TEST(CgNdx, Messages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[   ]\n1\n", "empty NDX section name at line 1"},
        {"\n1 2\n[ A ]\n", "NDX atom index line appears before first section at line 2"},
        {"[ A ]\n1 -4\n", "invalid NDX atom id '-4' at line 2; expected integer"},
        {"[ A ]\n1 2.0\n", "invalid NDX atom id '2.0' at line 2; expected integer"},
        {"[ A ]\n+\n", "invalid NDX atom id '+' at line 2; expected integer"},
        {"[ A ]\n99999999999999999999999\n", "invalid NDX atom id '99999999999999999999999' at line 2; expected integer"},
        {"[ A ]\n3 0\n", "invalid NDX atom id 0 at line 2; Gromacs NDX ids are 1-based"},
        {"", "Gromacs NDX mapping contains no bead sections"},
        {"[ A ]\n[ B ]\n1\n[ C ]\n", "Gromacs NDX mapping section 'A' contains no atoms"},
    };
    // Blank lines count towards the line number, as the second case shows. Zero is a valid integer
    // and gets its own message, while a lone sign or an oversized number is reported as no
    // integer. An empty section is named even when later sections have atoms.
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of([&] { parse_gromacs_ndx_mapping(text); }), message) << text;
}

TEST(CgNdx, ReadingKeepsThePathAsContext) {
    quor_test::TempDir dir;
    const auto bad = dir.file("bad.ndx", "[ A ]\nx\n");
    try {
        read_gromacs_ndx_mapping(bad);
        FAIL();
    } catch (const CgError& e) {
        // The path is kept apart from the reason, so the parser's message stays the same whether
        // it reads text or a file.
        EXPECT_EQ(e.context(), "failed to parse Gromacs NDX mapping '" + bad.string() + "'");
        EXPECT_EQ(e.cause(), "invalid NDX atom id 'x' at line 2; expected integer");
    }
    const auto missing = dir / "missing.ndx";
    const std::string msg = error_of([&] { read_gromacs_ndx_mapping(missing); });
    // Compares just the start of the message, because the reason after the colon comes from the
    // system and can vary.
    EXPECT_EQ(msg.rfind("failed to read Gromacs NDX mapping '" + missing.string() + "': ", 0), 0u) << msg;
    EXPECT_EQ(read_gromacs_ndx_mapping(dir.file("ok.ndx", "[ A ]\n1 2\n")).atom_groups[0],
              (std::vector<std::size_t>{0, 1}));
}

}  // namespace

}  // namespace model_bonded_terms_test
