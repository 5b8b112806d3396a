/*
 * Checks the arithmetic on charges: matching a sum against a target, spreading a total over beads,
 * adding up components, and summing a molecule's atoms from GROMACS topology text or files. The
 * float cases pin exact results, down to the sign of zero, so a change in the order or width of
 * the additions shows up. An unusable number gives false or an empty optional, while an unusable
 * topology throws ChargeError with a message that names the molecule, line or path concerned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common_fixtures.hpp"
#include "vorn_common/charge.hpp"

namespace charge_test {

namespace {

using namespace vorn_common;
using common_fixtures::TempDir;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(Charges, MatchSumAndSpread) {
    const std::vector<float> halves{0.5f, 0.5f};
    EXPECT_TRUE(charges_match(halves, 1.0f, 0.0f));
    // The sum is exact here, so only the negative tolerance can make this false.
    EXPECT_FALSE(charges_match(halves, 1.0f, -0.001f));
    // A target, tolerance or charge that is not finite must never match, however wide the
    // tolerance is.
    EXPECT_FALSE(charges_match(halves, kInf, 1.0f));
    EXPECT_FALSE(charges_match(halves, 1.0f, kNan));
    EXPECT_FALSE(charges_match(std::vector<float>{0.5f, kNan}, 1.0f, 10.0f));
    EXPECT_TRUE(charges_match({}, 0.0f, 0.0f));
    // The sum is 0.75, which is 0.25 away from the target and so outside the tolerance of 0.2.
    EXPECT_FALSE(charges_match(std::vector<float>{0.5f, 0.25f}, 1.0f, 0.2f));

    // An empty sum is -0.0, the value that changes nothing when added to a float: starting from
    // +0.0 would turn a lone -0.0 into +0.0.
    EXPECT_TRUE(std::signbit(sum_bead_charges({})));
    EXPECT_EQ(sum_bead_charges(std::vector<float>{1.0f, -0.25f}), 0.75f);
    // One addition at a time in float: 1e8 + 1 + 1 stays 1e8 where a wider sum would not.
    EXPECT_EQ(sum_bead_charges(std::vector<float>{1e8f, 1.0f, 1.0f}), 1e8f);

    const auto thirds = spread_total_charge(3, 1.0f);
    ASSERT_TRUE(thirds);
    // Each bead gets the same rounded quotient. No bead is adjusted to make the parts add up to
    // the total exactly.
    EXPECT_EQ(*thirds, std::vector<float>(3, 1.0f / 3.0f));
    EXPECT_FALSE(spread_total_charge(0, 1.0f));
    EXPECT_FALSE(spread_total_charge(2, kNan));
    const auto zeros = spread_total_charge(2, -0.0f);
    ASSERT_TRUE(zeros);
    // Minus zero compares equal to zero, so only the sign bit shows that the sign of the total was
    // kept.
    EXPECT_TRUE(std::signbit((*zeros)[0]) && std::signbit((*zeros)[1]));
}

TEST(Charges, ComponentsAndManifestNetCharge) {
    EXPECT_EQ(sum_component_charges({}), 0.0f);
    const std::vector<ComponentCharge> ions{{"NA", -1.0f, 10}, {"CA", 2.0f, 5}};
    // Each charge is weighted by its count: -1 times 10 plus 2 times 5 is 0.
    EXPECT_EQ(sum_component_charges(ions), 0.0f);
    // A component without a known charge makes the whole total unknown, even with a count of 0.
    const std::vector<ComponentCharge> unknown{{"NA", -1.0f, 2}, {"X", std::nullopt, 0}, {"CL", 1.0f, 2}};
    EXPECT_FALSE(sum_component_charges(unknown));

    ChargeManifest m;
    m.atom_charges = std::vector<ChargeAtom>{{0, 0.5f}, {1, 0.5f}};
    // The atom charges add up to 1.0 but are not used as a fallback: without `net_charge_e` the
    // result stays the default one.
    EXPECT_EQ(compute_solute_net_charge(m), ResolvedNetCharge{});
    m.net_charge_e = -2.0f;
    EXPECT_EQ(compute_solute_net_charge(m), (ResolvedNetCharge{"charge_manifest.net_charge_e", -2.0f}));
}

TEST(Charges, GromacsAtomChargeSums) {
    // Two molecules share the text, so a sum that ran on past its own block would mix 9.0 into B.
    // The section name in capitals, the trailing comment and the [ bonds ] line must not disturb
    // the sum either.
    const char* text =
        "[ moleculetype ]\nA 1\n[ atoms ]\n1 X 1 R N 1 9.0\n"
        "[ moleculetype ]\nB 1\n[ ATOMS ]\n1 X 1 R N 1 0.5 ; q\n2 X 1 R N 1 -0.5\n"
        "[ bonds ]\n1 gb_2 macro parameters\n";
    EXPECT_EQ(sum_gromacs_molecule_atom_charges(text, "B"), 0.0f);
    EXPECT_EQ(sum_gromacs_molecule_atom_charges(text, "A"), 9.0f);
    EXPECT_CHARGE_ERROR(sum_gromacs_molecule_atom_charges(text, "C"), "molecule type 'C' was not found in topology");
    EXPECT_CHARGE_ERROR(sum_gromacs_molecule_atom_charges("[ moleculetype ]\nC 1\n", "C"),
                        "molecule type 'C' has no [ atoms ] charges in topology");
    EXPECT_CHARGE_ERROR(sum_gromacs_molecule_atom_charges("[ moleculetype ]\nC 1\n\n[ atoms ]\n1 X 1 R N 1 abc\n", "C"),
                        "topology atoms line 5 for molecule 'C' has invalid charge 'abc': invalid float literal");
    EXPECT_CHARGE_ERROR(sum_gromacs_molecule_atom_charges("[ moleculetype ]\nC 1\n[ atoms ]\n1 X 1 R N\n", "C"),
                        "topology atoms line 4 for molecule 'C' has fewer than 6 fields");
    // A line without a charge column takes its atom type's charge, as grompp does.
    const std::string typed = "[ atomtypes ]\nX 12.0 0.25 A 0 0\nY 1 1.0 A 0 0\n[ moleculetype ]\nC 1\n[ atoms ]\n"
                              "1 X 1 R N 1\n2 X 1 R N 1 -1.0\n3 Y 1 R N 1\n";
    // The first atom takes 0.25 from type X, the second keeps its own -1.0 over that type's
    // charge, and the third takes 1.0 from type Y: 0.25 in all.
    EXPECT_EQ(sum_gromacs_molecule_atom_charges(typed, "C"), 0.25f);
    EXPECT_CHARGE_ERROR(sum_gromacs_molecule_atom_charges(typed + "4 Z 1 R N 1\n", "C"),
                        "topology atoms line 10 for molecule 'C' has no charge column and atom type 'Z' has no "
                        "charge in [ atomtypes ]");

    // The lines grompp reads: one branch of a conditional block, a defined charge, no atoms of a
    // second block of the name and none after the system sections.
    const std::string lig = "#define QN -0.5\n[ moleculetype ]\nL 1\n[ atoms ]\n1 X 1 L A 1 0.5\n2 X 1 L B 1 QN\n"
                            "#ifdef CHARGED_LIG\n3 X 1 L C 1 -1.0\n#endif\n[ molecules ]\nL 1\n[ atoms ]\n9 X 1 L Z 1 7\n";
    // QN is replaced by -0.5 and cancels the first atom's 0.5. The third atom counts only when
    // CHARGED_LIG is defined, as in the next check, which gives -1.0.
    EXPECT_EQ(sum_gromacs_molecule_atom_charges(lig, "L"), 0.0f);
    EXPECT_EQ(sum_gromacs_molecule_atom_charges("#define CHARGED_LIG\n" + lig, "L"), -1.0f);
    EXPECT_CHARGE_ERROR(sum_gromacs_molecule_atom_charges(std::string(text) + "[ moleculetype ]\nA 1\n", "A"),
                        "molecule type 'A' is redefined at line 13; grompp refuses a second [ moleculetype ] of one name");
}

TEST(Charges, GromacsNetChargeFromFileWithIncludes) {
    TempDir dir;
    dir.file("top/lipid.itp", "[ moleculetype ]\nDPPC 1\n[ atoms ]\n1 Q0 1 DPPC NC3 1 1.0\n2 Qa 1 DPPC PO4 2 -1.0\n"
                              "#include \"extra.itp\"\n");
    // The included file has no section header: its line continues the [ atoms ] section that is
    // open at the include, giving 1.0 - 1.0 - 0.25 = -0.25.
    dir.file("top/extra.itp", "3 Na 1 DPPC GL1 3 -0.25\n");
    const std::filesystem::path cwd = std::filesystem::current_path();
    // The label in the result repeats the path as given, so a relative path needs the scratch
    // directory as working directory. The include is still found in `top`, beside the file that
    // names it.
    std::filesystem::current_path(dir.path());
    const ResolvedNetCharge q = compute_gromacs_molecule_net_charge("top/lipid.itp", "DPPC");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(q, (ResolvedNetCharge{"gromacs_topology:top/lipid.itp:DPPC", -0.25f}));

    const auto missing = dir / "top/none.itp";
    // The path is shown as it was passed, followed by the system's own words for the error.
    EXPECT_CHARGE_ERROR(compute_gromacs_molecule_net_charge(missing, "DPPC"),
                        "failed to resolve topology '" + missing.string() + "': No such file or directory");
    EXPECT_CHARGE_ERROR(compute_gromacs_molecule_net_charge(dir / "top/lipid.itp", "POPC"),
                        "molecule type 'POPC' was not found in topology");
}

}  // namespace

}  // namespace charge_test
