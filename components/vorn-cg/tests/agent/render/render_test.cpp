/*
 * Checks the text and JSON that describe a coarse-grained molecule for GROMACS: names, bonded
 * parameters, topology sections, exclusions, the split into molecule types, the parameter map and
 * the mapping document. Parameters start from measured statistics or grouped reference targets,
 * may be overridden by an optimization report, and then go into topology rows and the map. Beads
 * are zero-based in the inputs and one-based in the written rows. The tests build a topology by
 * appending to one string, header and atoms first, then bonded sections, then exclusions, and only
 * then split it. Many expectations compare exact text, so a change of column width or blank line
 * shows up here.
 */
#include "vorn_cg/agent/render/render.hpp"
#include "vorn_cg/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace agent_render_render_test {

namespace {

using namespace vorn_cg;
using namespace vorn_cg::agent;
using reference::ReferenceTermKind;

// Builds a target from its member list; fields not set here keep their defaults. An empty list is
// allowed and gives a target with no beads.
ReferenceDistributionTarget target(ReferenceTermKind kind, std::optional<std::string> label,
                                   std::vector<reference::BeadList> members, std::string units, double mean, double std) {
    ReferenceDistributionTarget t;
    t.kind = kind;
    t.label = std::move(label);
    // The first member stands for the whole class and supplies the beads used in unlabelled names.
    // It must be copied before the next line moves the list away.
    t.beads = members.empty() ? reference::BeadList{} : members.front();
    t.members = std::move(members);
    t.units = std::move(units);
    t.mean = mean;
    t.std = std;
    return t;
}

// The molecule type "box" and its six beads of `types`, before any bonded section.
std::string six_bead_box(const std::array<const char*, 6>& types, std::string_view exclusion_mode) {
    std::string itp;
    push_moleculetype(itp, "box", exclusion_mode);
    push_atoms_header(itp);
    // Atom numbers start at 1. Residue, atom name and charge are the same in each row, so the bead
    // type alone can make two molecules of the box differ.
    for (std::size_t i = 0; i < 6; ++i) push_atom_row(itp, i + 1, types[i], 1, "MOL", "B", 0.0);
    return itp;
}

// Keeps the pairs in the order given, duplicates included, which the override test relies on.
OptimizationReport report_of(std::vector<std::pair<std::string, double>> best) {
    OptimizationReport r;
    r.best_parameters = std::move(best);
    return r;
}

TEST(AgentRender, NamesOfMoleculesBeadsAndLabels) {
    // Letters are raised to upper case, a hyphen becomes an underscore, and dots, spaces and
    // non-ASCII bytes are dropped. The result is cut to 12 characters, and MOL stands in when
    // nothing is left.
    const std::pair<const char*, const char*> molecules[] = {
        {"my-polymer.v2", "MY_POLYMERV2"}, {"ethanol", "ETHANOL"}, {"***", "MOL"},
        {"abcdefghijklmnopqrst", "ABCDEFGHIJKL"}, {"my mol", "MYMOL"}, {"\xc3\xa9t_1", "T_1"}};
    for (const auto& [in, out] : molecules) EXPECT_EQ(topology_molecule_name(in), out) << in;

    // The second argument is the zero-based bead index, and the name ends in the last digit of
    // index + 1: index 9 gives 0, and so does 19, so names can repeat in a long molecule. Signs
    // are dropped from the bead type, and an empty type becomes B.
    EXPECT_EQ(pdb_atom_name("SC1", 0), "SC11");
    EXPECT_EQ(pdb_atom_name("TC5", 9), "TC50");
    EXPECT_EQ(pdb_atom_name("TC5", 19), "TC50");
    EXPECT_EQ(pdb_atom_name("Q-a", 2), "Qa3");
    EXPECT_EQ(pdb_atom_name("", 4), "B5");
    EXPECT_EQ(pdb_atom_name("NA+", 1), "NA2");

    // A run of unsuitable bytes becomes a single underscore, so the four bytes of two accented
    // letters give x_y. Outer blanks go, and a label with nothing but underscores left falls back
    // to bonded_class.
    const std::pair<const char*, const char*> labels[] = {
        {"bond.group_1", "bond.group_1"}, {"  a b/c ", "a_b_c"}, {"__", "bonded_class"}, {"+++", "bonded_class"},
        {"x\xc3\xa9\xc3\xa9y", "x_y"}};
    for (const auto& [in, out] : labels) EXPECT_EQ(parameter_safe_label(in), out) << in;
}

TEST(AgentRender, PerTermValuesClampsAndOverrides) {
    // Defaults without statistics: 4.7 Å in nm as the double division gives it.
    const auto [len, force] = bonded_pair_parameters(3, 1, {}, nullptr);
    // Compared exactly, because this value is the double next to 0.47 and a tolerance would hide
    // the difference.
    EXPECT_EQ(len, 0.47000000000000003);
    EXPECT_EQ(force, 1250.0);
    // The lower index comes first in a bond's name, so a bond asked for as (3, 1) shares its
    // parameters with (1, 3).
    EXPECT_EQ(bond_value_name(1, 3), "bond_1_3_length_angstrom");

    // A record stored (3, 1) never matches; (1, 3) does.
    EXPECT_EQ(bonded_pair_parameters(3, 1, {BondStats{3, 1, 5.0, 0.1, 4}}, nullptr).second, 1250.0);
    // The mean of 5.0 Å comes back as 0.5 nm.
    EXPECT_DOUBLE_EQ(bonded_pair_parameters(3, 1, {BondStats{1, 3, 5.0, 0.1, 4}}, nullptr).first, 0.5);

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The values follow 1/std² held between 1 and 2500: 0.1 gives 100, 0.01 would give 10000 and
    // is capped, and an infinite spread is raised to 1. A zero or NaN spread yields the cap, so no
    // infinite or NaN force reaches a topology row.
    const std::pair<double, double> bond_forces[] = {{0.0, 2500.0}, {0.01, 2500.0}, {1.0, 1.0}, {nan, 2500.0}, {inf, 1.0},
                                                     {0.1, 100.0}};
    for (const auto& [std, expected] : bond_forces)
        EXPECT_DOUBLE_EQ(bonded_pair_parameters(0, 1, {BondStats{0, 1, 4.0, std, 2}}, nullptr).second, expected) << std;
    // Angles follow 10000/std² held between 1 and 500: 10 gives 100, 2 would give 2500 and is
    // capped, and 200 would give 0.25 and is raised to 1.
    const std::pair<double, double> angle_forces[] = {{2.0, 500.0}, {10.0, 100.0}, {200.0, 1.0}, {nan, 500.0}};
    for (const auto& [std, expected] : angle_forces)
        EXPECT_DOUBLE_EQ(bonded_angle_parameters(AngleStats{0, 1, 2, 120.0, std, 3}, nullptr).second, expected) << std;
    // Dihedrals follow 1000/std² held between 0.1 and 100: 10 gives 10, 1 would give 1000 and is
    // capped, and 200 would give 0.025 and is raised to 0.1.
    const std::pair<double, double> dihedral_forces[] = {{1.0, 100.0}, {10.0, 10.0}, {200.0, 0.1}};
    for (const auto& [std, expected] : dihedral_forces)
        EXPECT_DOUBLE_EQ(bonded_dihedral_parameters(DihedralStats{0, 1, 2, 3, 60.0, std, 3}, nullptr).second, expected);

    // Overrides in report order, the later pair winning; lengths in Å.
    const auto r = report_of({{"bond_1_3_force", 10.0}, {"bond_1_3_length_angstrom", 5.2}, {"bond_1_3_force", 20.0},
                              {"angle_2_1_0_force", 7.0}});
    // There are no statistics here, so both numbers come from the report alone, found under the
    // name with the lower bead first. 5.2 Å becomes 0.52 nm.
    const auto [l2, f2] = bonded_pair_parameters(3, 1, {}, &r);
    EXPECT_DOUBLE_EQ(l2, 0.52);
    EXPECT_EQ(f2, 20.0);
    EXPECT_EQ(bonded_angle_parameters(AngleStats{2, 1, 0, 100.0, 5.0, 3}, &r).second, 7.0);
    // Unlike a bond, an angle is not reordered for its name: angle_0_1_2_force is not in the
    // report, so the force comes from the spread, 10000/5² = 400.
    EXPECT_EQ(bonded_angle_parameters(AngleStats{0, 1, 2, 100.0, 5.0, 3}, &r).second, 400.0);  // stored order matters
}

TEST(AgentRender, GroupedNamesUnitsAndValues) {
    // An empty optional means that the term has no such parameter name, which is different from an
    // empty name.
    struct Case {
        ReferenceDistributionTarget t;
        std::optional<std::string> value, force;
        double value_out, force_out;
    };
    // A label, once made safe, replaces the kind and bead indices in a name. Without one, the
    // first member's beads are used in stored order, so the constraint {2, 1} stays 2_1. The
    // length suffix follows the unit after trimming. Values stay in the target's own unit, so the
    // Angstrom bond returns 5.0 and not 0.5.
    const Case cases[] = {
        {target(ReferenceTermKind::Bond, "bond.group_1", {{0, 1}}, "nm", 0.47, 0.0), "bond.group_1_length_nm",
         "bond.group_1_force", 0.47, 2500.0},
        {target(ReferenceTermKind::Bond, std::nullopt, {{0, 1}}, "Angstrom", 5.0, 1.0), "bond_0_1_length_angstrom",
         "bond_0_1_force", 5.0, 1.0},
        {target(ReferenceTermKind::Bond, "+++", {{0, 1}}, " nm ", 0.3, 0.1), "bonded_class_length_nm", "bonded_class_force",
         0.3, 100.0},
        {target(ReferenceTermKind::Constraint, std::nullopt, {{2, 1}}, "nm", 0.3, 0.1), "constraint_2_1_length_nm",
         std::nullopt, 0.3, 0.0},
        {target(ReferenceTermKind::Angle, std::nullopt, {{2, 1, 0}}, "deg", 120.0, 10.0), "angle_2_1_0_angle_deg",
         "angle_2_1_0_force", 120.0, 100.0},
        {target(ReferenceTermKind::Dihedral, "d", {{0, 1, 2, 3}}, "deg", 180.0, 10.0), "d_phase_deg", "d_force", 180.0,
         10.0},
        // Unlabelled and too short to be named: no names, so no override either.
        {target(ReferenceTermKind::Angle, std::nullopt, {{0, 1}}, "deg", 90.0, 10.0), std::nullopt, std::nullopt, 90.0,
         100.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grouped_value_name(c.t), c.value);
        EXPECT_EQ(grouped_force_name(c.t), c.force);
        // With no report, the value is the target's mean and the force comes from its spread by
        // the same limits as the per-term functions: an angle spread of 10 gives 100.
        const auto [v, f] = grouped_target_parameters(c.t, nullptr);
        EXPECT_DOUBLE_EQ(v, c.value_out);
        EXPECT_DOUBLE_EQ(f, c.force_out);
    }
    EXPECT_EQ(grouped_length_parameter_key("Angstrom"), "length_angstrom");
    EXPECT_DOUBLE_EQ(grouped_length_nm("Angstrom", 5.0), 0.5);
    // Units are matched after trimming and without regard to case, and a length already in
    // nanometres passes through unchanged.
    EXPECT_EQ(grouped_length_nm(" NANOMETERS", 5.0), 5.0);

    // A constraint's force stays 0 even when a report names "<label>_force".
    const auto r = report_of({{"c_length_nm", 0.25}, {"c_force", 99.0}});
    // The length override does reach a constraint: 0.25 from the report replaces the mean of 0.3.
    const auto [cv, cf] = grouped_target_parameters(target(ReferenceTermKind::Constraint, "c", {{0, 1}}, "nm", 0.3, 0.1), &r);
    EXPECT_EQ(cv, 0.25);
    EXPECT_EQ(cf, 0.0);
}

TEST(AgentRender, MoleculeTopologyLineForLine) {
    ReferenceTargetSet set;
    set.constraints.push_back(target(ReferenceTermKind::Constraint, "ring", {{0, 1}}, "nm", 0.29, 0.0));
    // The third member has one bead, too few for a bond, so the expected text has two rows for
    // this class. Its 4.7 Å is written as 0.47000 nm.
    set.bonds.push_back(target(ReferenceTermKind::Bond, "bond.group_1", {{1, 2}, {2, 3}, {4}}, "Angstrom", 4.7, 0.1));
    // A class without members leaves nothing in the text, not even a class comment.
    set.bonds.push_back(target(ReferenceTermKind::Bond, std::nullopt, {}, "NM", 0.5, 0.1));
    // Has more decimals than the column holds, so the expected 123.4568 also checks the rounding.
    set.angles.push_back(target(ReferenceTermKind::Angle, "a", {{0, 1, 2}}, "deg", 123.45678, 10.0));
    set.dihedrals.push_back(target(ReferenceTermKind::Dihedral, "d", {{0, 1, 2, 3}}, "deg", 180.0, 10.0));
    // Overrides the angle force only. The spread of 10 would give 100, but the row must show
    // 33.333, while the angle itself stays at the mean.
    const auto report = report_of({{"a_force", 33.3333}});

    std::string out;
    push_moleculetype(out, "ethanol", "explicit_nhop");
    push_atoms_header(out);
    push_atom_row(out, 1, "SP2", 1, "ETHANOL", "SP21", 0.0);
    push_atom_row(out, 2, "TC5", 1, "ETHANOL", "TC52", -1.0);
    // The last argument switches dihedrals off, so the set's dihedral class leaves neither rows
    // nor a section header in the expected text.
    render_grouped_bonded_sections(out, set, &report, false);
    // The pair {7, 1} names a bead outside the four of this molecule and is left out of the rows.
    render_exclusions(out, 4, {{0, 1}, {1, 2}, {2, 3}, {7, 1}}, "explicit_nhop", 1);
    const std::string expected =
        "; Generated by vorn-cg\n"
        "[ moleculetype ]\n"
        "; name  nrexcl\n"
        "ETHANOL          1\n"
        "\n"
        "[ atoms ]\n"
        "; nr  type  resnr  residue  atom  cgnr  charge\n"
        "    1 SP2        1 ETHANOL  SP21       1    0.000\n"
        "    2 TC5        1 ETHANOL  TC52       2   -1.000\n"
        "\n"
        "[ constraints ]\n"
        "; i  j  funct  length(nm)\n"
        "; class: ring\n"
        "    1     2     1    0.29000\n"
        "\n"
        "[ bonds ]\n"
        "; i  j  funct  length(nm)  force\n"
        "; class: bond.group_1\n"
        "    2     3     1    0.47000    100.000\n"
        "    3     4     1    0.47000    100.000\n"
        "\n"
        "[ angles ]\n"
        "; i  j  k  funct  angle(deg)  force\n"
        "; class: a\n"
        "    1     2     3     2   123.4568     33.333\n"
        "\n"
        "[ exclusions ]\n"
        "; i  j\n"
        "    1     2\n"
        "    2     3\n"
        "    3     4\n";
    // The text is compared as a whole, which also fixes the order of sections: constraints, bonds,
    // angles, exclusions.
    EXPECT_EQ(out, expected);
}

TEST(AgentRender, DihedralsAreWrittenWithTheirMinimumOnTheReference) {
    // GROMACS's funct 1, k(1 + cos(φ − phase)), is lowest at phase + 180°: the row's phase is the
    // measured or tuned angle turned half a turn, and the map says what the row holds.
    const std::pair<double, double> phases[] = {{175.9, -4.1}, {0.0, -180.0}, {-60.0, 120.0}, {90.0, -90.0}, {-180.0, 0.0}};
    // Results lie from -180 up to but not including 180: 175.9 + 180 = 355.9 wraps to -4.1, and 0
    // gives -180 rather than 180. The tolerance allows for rounding in the wrap.
    for (const auto& [minimum, phase] : phases) EXPECT_NEAR(funct1_phase_deg(minimum), phase, 1e-9) << minimum;
    std::string row;
    // The row writer takes the angle of the minimum and turns it itself, so a caller must not pass
    // an angle that is already turned. Atoms are one-based here, and the closing 1 is the
    // multiplicity.
    push_dihedral_row(row, 1, 2, 3, 4, 175.9, 10.0);
    EXPECT_EQ(row, "    1     2     3     4     1    -4.1000     10.000     1\n");

    ReferenceTargetSet set;
    set.angles.push_back(target(ReferenceTermKind::Angle, "a", {{0, 1, 2}}, "deg", 140.0, 10.0));
    set.dihedrals.push_back(target(ReferenceTermKind::Dihedral, "d", {{0, 1, 2, 3}}, "deg", 175.9, 10.0));
    vorn_cg::BondedStats stats;
    // The measured minimum differs from the one in the reference set, so the phase in the map
    // tells which source was used.
    stats.dihedrals = {DihedralStats{0, 1, 2, 3, -60.0, 10.0, 3}};
    MappingResult m;
    m.bead_types.assign(4, "C1");
    RequestIdentity id{"mol", std::nullopt, std::nullopt, nullptr, std::nullopt};
    // Both ways of filling the map are tried: grouped by reference class, then term by term from
    // the statistics.
    for (const bool grouped : {true, false}) {
        const auto doc = bonded_parameter_map_json(id, m, stats, grouped ? &set : nullptr, nullptr, nullptr, true);
        EXPECT_EQ(doc["units"]["angle_force"], "kJ mol^-1");  // funct 2: ½k(cos θ − cos θ0)²
        // The grouped map turns 175.9 into -4.1, and the per-term map turns -60 into 120. These
        // are the phases in the topology row, not the measured angles.
        EXPECT_NEAR(doc["dihedrals"][0]["itp_values"]["phase_deg"].get<double>(), grouped ? -4.1 : 120.0, 1e-9);
        // Dihedrals off: the topology holds none, and neither does the map.
        const auto off = bonded_parameter_map_json(id, m, stats, grouped ? &set : nullptr, nullptr, nullptr, false);
        EXPECT_TRUE(off["dihedrals"].empty());
        // Only the grouped map reports class counts, and only the reference set holds an angle.
        // Switching dihedrals off must not remove that angle.
        if (grouped) {
            EXPECT_EQ(off["bonded_parameter_classing"]["class_counts"]["dihedrals"], 0);
            EXPECT_EQ(off["angles"].size(), 1u);
        }
    }
}

TEST(AgentRender, ExclusionModes) {
    const BeadPairs chain{{0, 1}, {1, 2}};
    // Starts from an empty string on each call, so an empty result means that not even the section
    // header was written.
    const auto rows = [&](std::size_t beads, std::string_view mode, std::size_t hops) {
        std::string out;
        render_exclusions(out, beads, chain, mode, hops);
        return out;
    };
    EXPECT_EQ(rows(3, "none", 1), "");
    EXPECT_EQ(rows(3, "nrexcl", 1), "");
    // A single bead has no pair to exclude, so this mode writes no header either.
    EXPECT_EQ(rows(1, "explicit_all_intra", 1), "");
    EXPECT_EQ(rows(3, "explicit_nhop", 1), "\n[ exclusions ]\n; i  j\n    1     2\n    2     3\n");
    // Two hops add the pair of beads 0 and 2, written as 1 and 3. In a chain of three no pair is
    // further apart, so the mode for all pairs gives the same text.
    EXPECT_EQ(rows(3, "explicit_nhop", 2), "\n[ exclusions ]\n; i  j\n    1     2\n    1     3\n    2     3\n");
    EXPECT_EQ(rows(3, "explicit_all_intra", 1), rows(3, "explicit_nhop", 2));
    // Only pairs inside one connected part: beads 3 and 4 form a second molecule.
    std::string two;
    render_exclusions(two, 5, {{0, 1}, {1, 2}, {3, 4}}, "explicit_all_intra", 1);
    EXPECT_EQ(two, "\n[ exclusions ]\n; i  j\n    1     2\n    1     3\n    2     3\n    4     5\n");
    // A molecule too large for its rows is refused before anything is written.
    BeadPairs long_chain;
    // 3999 links make one connected chain of 4000 beads, which needs 4000 · 3999 / 2 = 7998000
    // rows. The hop count of 1 does not limit this mode.
    for (std::size_t i = 0; i + 1 < 4000; ++i) long_chain.emplace_back(i, i + 1);
    // Text already present before the call, so that the check after the catch can show that a
    // refused call appended nothing.
    std::string big = "kept";
    try {
        render_exclusions(big, 4000, long_chain, "explicit_all_intra", 1);
        // Reached only if no error was thrown; without it the test would pass when the budget is
        // not enforced.
        ADD_FAILURE() << "expected a refusal";
    } catch (const CgError& e) {
        EXPECT_NE(std::string(e.what()).find("would write 7998000 exclusion rows, more than the budget of 5000000"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(big, "kept");

    std::string none, nrexcl;
    push_moleculetype(none, "x", "none");
    push_moleculetype(nrexcl, "x", "nrexcl");
    // The last column is GROMACS's nrexcl, the number of bonds across which it excludes neighbours
    // by itself. Mode none must write 0, or bonded neighbours would still be excluded.
    EXPECT_NE(none.find("X                0\n"), std::string::npos);
    EXPECT_NE(nrexcl.find("X                1\n"), std::string::npos);
}

TEST(AgentRender, SystemTopology) {
    // The molecule name is cleaned and raised to upper case, while the include keeps the file name
    // as given. With no force-field files, a comment tells the user to include one.
    EXPECT_EQ(render_martini_top("ethanol", "ethanol_martini.itp", {}),
              "; Generated by vorn-cg\n"
              "; Include the Martini force-field file used by your simulation engine before this molecule include.\n"
              "#include \"ethanol_martini.itp\"\n\n"
              "[ system ]\nETHANOL coarse-grained system\n\n"
              "[ molecules ]\n; molecule  count\nETHANOL          1\n");
    // Force-field includes come before the molecule's own, since GROMACS needs the atom types
    // defined before a molecule uses them. The name falls back to MOL, but the include path is
    // left as it is.
    const auto top = render_martini_top("***", "***_martini.itp", {"ff/a.itp", "ff/b.itp"});
    EXPECT_EQ(top,
              "; Generated by vorn-cg\n"
              "; Martini force-field includes resolved by vorn-cg\n"
              "#include \"ff/a.itp\"\n#include \"ff/b.itp\"\n"
              "#include \"***_martini.itp\"\n\n"
              "[ system ]\nMOL coarse-grained system\n\n"
              "[ molecules ]\n; molecule  count\nMOL              1\n");
}

TEST(AgentRender, MoleculeTypesFollowTheBeadGraph) {
    // Three copies of a two-bead molecule, the last one with another bead type.
    std::string itp = six_bead_box({"C1", "C1", "C1", "C1", "P1", "C1"}, "explicit_all_intra");
    // Three separate pairs, so the bead graph has three connected parts. The bead of type P1 is in
    // the last one.
    const BeadPairs bonds{{0, 1}, {2, 3}, {4, 5}};
    push_bonds_header(itp);
    itp += "; class: b\n";
    for (const auto& [i, j] : bonds) push_bond_row(itp, i + 1, j + 1, 0.47, 1250.0);
    render_exclusions(itp, 6, bonds, "explicit_all_intra", 1);
    const auto split = split_molecule_types(itp, "box", 6, bonds);
    // The two equal neighbours share one entry with count 2, and the differing pair gets its own
    // type, so there are two entries for three molecules.
    ASSERT_EQ(split.molecules.size(), 2u);
    EXPECT_EQ(split.molecules[0].name, "BOX_1");
    EXPECT_EQ(split.molecules[0].count, 2u);
    EXPECT_EQ(split.molecules[1].name, "BOX_2");
    EXPECT_EQ(split.molecules[1].count, 1u);
    // What the first type must hold after its header, with atoms numbered from 1 and the section
    // and class comments carried over.
    const std::string one_type =
        "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n"
        "    1 C1         1 MOL      B          1    0.000\n"
        "    2 C1         1 MOL      B          2    0.000\n"
        "\n[ bonds ]\n; i  j  funct  length(nm)  force\n; class: b\n";
    // The first header starts at offset 23, so searching from 30 finds the second one, and the
    // substring is the first type alone. Position 0 means that the generated-by line opens the
    // text.
    EXPECT_EQ(split.itp.substr(0, split.itp.find("[ moleculetype ]", 30)).find("; Generated by vorn-cg\n[ moleculetype ]\n"), 0u);
    EXPECT_NE(split.itp.find("BOX_1            1\n\n" + one_type), std::string::npos) << split.itp;
    EXPECT_NE(split.itp.find("\n[ exclusions ]\n; i  j\n    1     2\n"), std::string::npos) << split.itp;
    // Each type has two atoms, so a row for 3 and 4 would mean that the numbers of the whole box
    // had been kept.
    EXPECT_EQ(split.itp.find("    3     4"), std::string::npos) << split.itp;
    // Given the split, the system file lists each entry with its count in place of the single box
    // molecule.
    EXPECT_NE(render_martini_top("box", "box_martini.itp", {}, split.molecules).find("BOX_1            2\nBOX_2            1\n"),
              std::string::npos);

    // One molecule, or parts that interleave: the text stays whole.
    EXPECT_EQ(split_molecule_types(itp, "box", 6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}).itp, itp);
    // Beads 0 and 2 form one molecule and 1 and 3 another, so neither is a contiguous block.
    // GROMACS expects the atoms of a molecule to follow one another, so the text cannot be cut
    // without reordering beads.
    const auto interleaved = split_molecule_types(itp, "box", 6, {{0, 2}, {1, 3}, {4, 5}});
    EXPECT_EQ(interleaved.itp, itp);
    EXPECT_EQ(interleaved.molecules.size(), 1u);
}

TEST(AgentRender, MoleculeTypesHoldEveryBondedRow) {
    // Three two-bead chains; a reference bond row joins chains 1 and 2 (beads 2 and 3).
    std::string itp = six_bead_box({"C1", "C1", "C1", "C1", "C1", "C1"}, "explicit_all_intra");
    const BeadPairs connections{{0, 1}, {2, 3}, {4, 5}};
    ReferenceTargetSet set;
    set.bonds.push_back(target(ReferenceTermKind::Bond, "chain", {{0, 1}, {2, 3}, {4, 5}}, "nm", 0.47, 0.02));
    set.bonds.push_back(target(ReferenceTermKind::Bond, "link", {{1, 2}}, "nm", 0.5, 0.02));
    render_grouped_bonded_sections(itp, set, nullptr, false);
    // Joins the mapping's connections with the pairs in the bonded rows. The exclusions and the
    // split below must use the same links, or a row could refer to an atom of another molecule
    // type.
    const auto links = molecule_links(connections, &set, {}, false);
    render_exclusions(itp, 6, links, "explicit_all_intra", 1);

    // Split by the connections alone, the link row would not fit a type: the text stays whole.
    const auto by_connections = split_molecule_types(itp, "box", 6, connections);
    EXPECT_EQ(by_connections.itp, itp);
    // Places are filled even when nothing is split, and then they number the beads straight
    // through: bead 5 is atom 6.
    ASSERT_EQ(by_connections.places.size(), 6u);
    EXPECT_EQ(by_connections.places[5].atom, 6u);

    // By every row: chains 1 and 2 are one molecule type of four beads, chain 3 another.
    const auto split = split_molecule_types(itp, "box", 6, links);
    ASSERT_EQ(split.molecules.size(), 2u);
    EXPECT_EQ(split.molecules[0].name, "BOX_1");
    EXPECT_EQ(split.molecules[1].name, "BOX_2");
    EXPECT_NE(split.itp.find("    2     3     1    0.50000"), std::string::npos) << split.itp;
    // Exclusions cover the joined molecule (1-4) and never cross into the other type.
    EXPECT_NE(split.itp.find("    1     4\n"), std::string::npos) << split.itp;
    EXPECT_EQ(split.places[3].molecule_type, "BOX_1");
    EXPECT_EQ(split.places[3].atom, 4u);
    // Bead 4 opens the second molecule, so its atom number restarts at 1. The molecule number is
    // one-based and counts along the coordinates.
    EXPECT_EQ(split.places[4].molecule_type, "BOX_2");
    EXPECT_EQ(split.places[4].molecule, 2u);
    EXPECT_EQ(split.places[4].atom, 1u);

    // The map names, for each member, the molecule type and the numbering within it.
    MappingResult m;
    m.bead_types.assign(6, "C1");
    m.connections = connections;
    RequestIdentity id{"box", std::nullopt, std::nullopt, nullptr, std::nullopt};
    // With the places given, members carry numbers local to their type: beads {2, 3} become atoms
    // 3 and 4 of BOX_1, while {4, 5} become atoms 1 and 2 of BOX_2.
    const auto doc = bonded_parameter_map_json(id, m, {}, &set, nullptr, &split.places);
    const auto& members = doc["bonds"][0]["itp_members"];
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[1]["molecule_type"], "BOX_1");
    EXPECT_EQ(members[1]["itp_atoms_one_based"], nlohmann::json::array({3, 4}));
    EXPECT_EQ(members[2]["molecule_type"], "BOX_2");
    EXPECT_EQ(members[2]["molecule"], 2);
    EXPECT_EQ(members[2]["itp_atoms_one_based"], nlohmann::json::array({1, 2}));
    // The joining row {1, 2} lies wholly inside BOX_1, as atoms 2 and 3.
    EXPECT_EQ(doc["bonds"][1]["itp_members"][0]["itp_atoms_one_based"], nlohmann::json::array({2, 3}));
}

TEST(AgentRender, IdenticalMoleculesShareOneTypeWhereverTheyStand) {
    // Chains A, B, A: two types; the [ molecules ] rows follow the order of the coordinates.
    std::string itp = six_bead_box({"C1", "C1", "P1", "P1", "C1", "C1"}, "none");
    const BeadPairs bonds{{0, 1}, {2, 3}, {4, 5}};
    render_per_term_bonded_sections(itp, bonds, {}, nullptr, false);
    const auto split = split_molecule_types(itp, "box", 6, bonds);
    // The two equal chains are not merged into one count, because the other type stands between
    // them and the list must match the coordinate order. The type name repeats instead.
    ASSERT_EQ(split.molecules.size(), 3u);
    EXPECT_EQ(split.molecules[0].name, "BOX_1");
    EXPECT_EQ(split.molecules[1].name, "BOX_2");
    EXPECT_EQ(split.molecules[2].name, "BOX_1");
    // Each type has a moleculetype, an atoms and a bonds section; mode none adds no exclusions. A
    // count of 9 would mean that the repeated chain had been written out again.
    EXPECT_EQ(std::count(split.itp.begin(), split.itp.end(), '['), 6);  // two types, three sections each
    MappingResult m;
    m.bead_types.assign(6, "C1");
    m.connections = bonds;
    RequestIdentity id{"box", std::nullopt, std::nullopt, nullptr, std::nullopt};
    const auto doc = bonded_parameter_map_json(id, m, {}, nullptr, nullptr, &split.places);
    EXPECT_EQ(doc["bonds"][2]["molecule_type"], "BOX_1");
    // The third molecule has type BOX_1 but number 3: the type says which rows apply, and the
    // number says which copy is meant. The zero-based beads still refer to the whole box.
    EXPECT_EQ(doc["bonds"][2]["molecule"], 3);
    EXPECT_EQ(doc["bonds"][2]["itp_atoms_one_based"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(doc["bonds"][2]["beads_zero_based"], nlohmann::json::array({4, 5}));
}

TEST(AgentRender, FixedPointText) {
    // Values that are not finite have fixed spellings whatever the number of decimals, and they
    // are padded like other text.
    EXPECT_EQ(fixed(std::numeric_limits<double>::quiet_NaN(), 3), "NaN");
    EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 3), "-inf");
    EXPECT_EQ(pad_left(fixed(std::numeric_limits<double>::infinity(), 3), 10), "       inf");
    EXPECT_EQ(fixed(0.47000000000000003, 5), "0.47000");
    // Padding sets a minimum width and never cuts, so an overlong value widens its column instead
    // of losing characters.
    EXPECT_EQ(pad_left("toolongvalue", 5), "toolongvalue");
    // The count is in characters, not bytes: the two-byte accented letter counts as one, and a cut
    // cannot fall inside it. The literal is split because the hex escape would otherwise take in
    // the letters a to d as digits.
    EXPECT_EQ(first_chars("\xc3\xa9" "abcd", 3), "\xc3\xa9" "ab");
}

TEST(AgentRender, ParameterMapPerTermAndGrouped) {
    MappingResult m;
    m.bead_types = {"A", "B", "C", "D"};
    m.bead_atoms = {{0}, {1}, {2}, {3}};
    // The first connection is stored with the higher bead first and has no statistics, unlike the
    // second. The map must keep this order of connections and of the beads in each.
    m.connections = {{3, 1}, {0, 1}};
    BondedStats stats;
    stats.bonds = {BondStats{0, 1, 4.0, std::numeric_limits<double>::quiet_NaN(), 2}};
    // A NaN mean shows how a value that JSON cannot hold is written: the library prints it as
    // null.
    stats.angles = {AngleStats{0, 1, 3, std::numeric_limits<double>::quiet_NaN(), 10.0, 2}};
    RequestIdentity id{"mol", std::string("CCO"), std::nullopt, nullptr, std::nullopt};
    const auto report = report_of({{"bond_1_3_length_angstrom", 5.2}});

    // No reference set is given, so the map is built per term and lacks the keys that belong to
    // grouped output.
    const auto doc = bonded_parameter_map_json(id, m, stats, nullptr, &report);
    EXPECT_EQ(doc["mapping_mode"], "small_molecule_auto");
    EXPECT_FALSE(doc.contains("constraints") || doc.contains("bonded_parameter_classing") || doc.contains("bead_count"));
    const auto& b0 = doc["bonds"][0];
    EXPECT_EQ(b0["beads_zero_based"], nlohmann::json::array({3, 1}));
    EXPECT_EQ(b0["itp_atoms_one_based"], nlohmann::json::array({4, 2}));
    // The name puts the lower bead first, although the bead list above keeps the stored order 3,
    // 1. This is how the report's bond_1_3 entry reaches the bond.
    EXPECT_EQ(b0["parameter_names"]["length_angstrom"], "bond_1_3_length_angstrom");
    EXPECT_TRUE(b0["source_stat"].is_null());
    EXPECT_EQ(b0["itp_values"]["length_nm"].get<double>(), 0.52);
    EXPECT_EQ(doc["bonds"][1]["source_stat"]["mean"], 4.0);
    // The second bond has statistics but no override, so its mean of 4.0 Å is written as 0.4 nm.
    EXPECT_NE(doc.dump(2).find("\"length_nm\": 0.4"), std::string::npos);
    EXPECT_NE(doc["angles"][0].dump().find("\"angle_deg\":null"), std::string::npos);  // NaN mean
    // Ascending key order in the written text.
    const auto text = doc["bonds"][0].dump();
    EXPECT_LT(text.find("itp_atoms_one_based"), text.find("itp_section"));
    EXPECT_LT(text.find("itp_values"), text.find("parameter_names"));

    ReferenceTargetSet set;
    set.constraints.push_back(target(ReferenceTermKind::Constraint, std::nullopt, {{0, 1}}, "nm", 0.3, 0.0));
    set.bonds.push_back(target(ReferenceTermKind::Bond, "b", {{1, 2}, {2, 3}}, "Angstrom", 5.0, 0.1));
    const auto grouped = bonded_parameter_map_json(id, m, stats, &set, nullptr);
    EXPECT_EQ(grouped["bead_count"], 4);
    // Raw counts are of members and class counts are of classes: the single bond class b
    // contributes 2 here.
    EXPECT_EQ(grouped["bonded_parameter_classing"]["raw_instance_counts"]["bonds"], 2);
    EXPECT_EQ(grouped["bonded_parameter_classing"]["class_counts"]["dihedrals"], 0);
    // A constraint has a length name but no force name, since its force is fixed at 0 and cannot
    // be tuned.
    EXPECT_EQ(grouped["constraints"][0]["parameter_names"].size(), 1u);
    EXPECT_EQ(grouped["constraints"][0]["itp_values"]["force"], 0.0);
    EXPECT_EQ(grouped["bonds"][0]["parameter_names"]["length_angstrom"], "b_length_angstrom");
    EXPECT_EQ(grouped["bonds"][0]["itp_values"]["length_nm"], 0.5);
    EXPECT_EQ(grouped["bonds"][0]["class_label"], "b");

    // An empty set is not the same as a null pointer. It still selects grouped output, and the
    // mapping's connections do not fill the bonds.
    const ReferenceTargetSet none;
    const auto empty = bonded_parameter_map_json(id, m, {}, &none, nullptr);
    EXPECT_EQ(empty["bonded_parameter_classing"]["enabled"], true);
    EXPECT_TRUE(empty["bonds"].empty() && empty["constraints"].empty());
}

TEST(AgentRender, MappingDocumentAndBeads) {
    MappingResult m;
    m.bead_types = {"A", "B", "C"};
    m.bead_atoms = {{0}, {1, 2}, {3}};
    // Features cover two of the three beads and no charges are set, so the third record must fall
    // back to an empty list and charge 0 rather than read past the end.
    m.bead_features = {{"x"}, {"y"}};
    const auto beads = bead_records(m);
    ASSERT_EQ(beads.size(), 3u);
    EXPECT_TRUE(beads[2].features.empty());
    EXPECT_EQ(beads[2].formal_charge, 0);
    const auto doc = mapping_json(RequestIdentity{"m", std::nullopt, "CC", nullptr, "ndx"}, m);
    // Keys come out in ascending order, and absent optional values are written as null rather than
    // left out, so the set of keys does not depend on the request.
    EXPECT_EQ(doc.dump(),
              R"({"bead_count":3,"beads":[{"atom_indices":[0],"features":["x"],"formal_charge":0,"index":0,"name":"A"},)"
              R"({"atom_indices":[1,2],"features":["y"],"formal_charge":0,"index":1,"name":"B"},)"
              R"({"atom_indices":[3],"features":[],"formal_charge":0,"index":2,"name":"C"}],"connections":[],)"
              R"("kind":"martini_mapping","mapping_mode":"ndx","name":"m","repeat_smiles":"CC",)"
              R"("schema_version":"vorn-cg.agent.v1","smiles":null,"source":null})");
}

TEST(AgentRender, GeometryAndSourceTargets) {
    using V = std::array<double, 3>;
    // The angle is taken at the middle point and does not depend on the length of the arms.
    EXPECT_DOUBLE_EQ(angle_deg(V{1, 0, 0}, V{0, 0, 0}, V{-1, 0, 0}), 180.0);
    EXPECT_DOUBLE_EQ(angle_deg(V{1, 0, 0}, V{0, 0, 0}, V{2, 0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(angle_deg(V{1, 0, 0}, V{0, 0, 0}, V{0, 3, 0}), 90.0);
    // An arm of zero length has no direction; the result is then 180 rather than NaN.
    EXPECT_DOUBLE_EQ(angle_deg(V{0, 0, 0}, V{0, 0, 0}, V{0, 3, 0}), 180.0);
    const V p0{1, 0, 0}, p1{0, 0, 0}, p2{0, 0, 1};
    // A half turn may come out as 180 or -180, which are the same angle, so the sign is dropped.
    EXPECT_DOUBLE_EQ(std::abs(dihedral_deg(p0, p1, p2, V{-1, 0, 1})), 180.0);
    EXPECT_DOUBLE_EQ(dihedral_deg(p0, p1, p2, V{1, 0, 1}), 0.0);
    // This row and the next pin the sign convention with mirrored last points. Swapping the sign
    // would turn a measured dihedral into its mirror image.
    EXPECT_DOUBLE_EQ(dihedral_deg(p0, p1, p2, V{0, 1, 1}), 90.0);
    EXPECT_DOUBLE_EQ(dihedral_deg(p0, p1, p2, V{0, -1, 1}), -90.0);
    // The two middle points coincide, so there is no axis to turn about, and 180 is returned as
    // for the degenerate angle.
    EXPECT_DOUBLE_EQ(dihedral_deg(p0, p1, p1, V{0, -1, 1}), 180.0);

    BondedTermSet terms;
    terms.bonds.push_back(BondTermGroup{"bond.group_1", {{0, 1}, {1, 2}, {1, 7}}});
    // A group with neither label nor members still yields a target, with no beads and zero
    // samples, so the groups keep their places in the result.
    terms.angles.push_back(AngleTermGroup{std::nullopt, {}});
    // Positions are in Å and the targets in nm: the two valid pairs are 3.5 Å and 5.0 Å apart,
    // which gives a mean of (0.35 + 0.5) / 2 = 0.425.
    const std::vector<std::array<float, 3>> positions{{0, 0, 0}, {3.5f, 0, 0}, {8.5f, 0, 0}};
    const auto set = reference_targets_from_source_terms(positions, terms);
    EXPECT_EQ(set.version, 1u);
    EXPECT_EQ(set.bin_config, (reference::ReferenceBinConfig{0.01, 1.0, 1.0, 3.0}));
    ASSERT_EQ(set.bonds.size(), 1u);
    const auto& b = set.bonds[0];
    EXPECT_EQ(b.units, "nm");
    EXPECT_FALSE(b.periodic);
    EXPECT_EQ(b.samples, 2u);  // the member naming bead 7 adds nothing
    EXPECT_NEAR(b.mean, 0.425, 1e-9);
    EXPECT_EQ(b.beads, (reference::BeadList{0, 1}));
    ASSERT_EQ(set.angles.size(), 1u);
    EXPECT_TRUE(set.angles[0].beads.empty());
    EXPECT_EQ(set.angles[0].samples, 0u);
}

}  // namespace

}  // namespace agent_render_render_test
