// Receptor-ligand interactions: typing, perception and the event table.

#include <cmath>

#include "protein_test_support.hpp"
#include "quor_engine/plans/protein/docking.hpp"

namespace quor_engine::plans {
namespace plans_protein_docking_test {
namespace {

using namespace plans::testing;
using quor_core::Vec3d;

// The range is half-open and comes out empty when first >= end: range(23, 37) gives the fourteen
// indices 23 to 36.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t end) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t a = first; a < end; ++a) out.push_back(a);
    return out;
}

// Every atom sits at the origin, so typing has only residue names, atom names and elements to go
// by. Indices run through the residues in order: HEM 0-3, HIS 4-9, LYS 10-11, ASP 12-14, TRP 5
// 15-23, TRP 6 24-30, PHE 31-33, GLY 34-36. An atom added in the middle shifts the later indices
// used in the checks.
TEST(DockingTyping, ElementsRingsAndChargeCentres) {
    const Vec3d o{};
    const Protein p = make_protein({
        {"HEM", 1, "A", {{"FE", o, "Fe"}, {"CL", o, "Cl"}, {"CA", o, " "}, {"CL1", o, " "}}},
        {"HIS", 2, "A", {{"N", o}, {"CG", o}, {"ND1", o}, {"CD2", o}, {"CE1", o}, {"NE2", o}}},
        {"LYS", 3, "A", {{"CE", o}, {"NZ", o}}},
        {"ASP", 4, "A", {{"CG", o}, {"OD1", o}, {"OD2", o}}},
        {"TRP", 5, "A", {{"CG", o}, {"CD1", o}, {"CD2", o}, {"NE1", o}, {"CE2", o}, {"CE3", o}, {"CZ2", o},
                         {"CZ3", o}, {"CH2", o}}},
        {"TRP", 6, "A", {{"CG", o}, {"CD1", o}, {"CD2", o}, {"NE1", o}, {"CE2", o}, {"CE3", o}, {"CZ2", o}}},
        {"PHE", 7, "A", {{"CG", o}, {"CD1", o}, {"CZ", o}}},
        {"GLY", 8, "A", {{"C", o}, {"O", o}, {"OXT", o}}},
    });
    const auto flags = build_atom_flags(p.system);
    EXPECT_TRUE(flags[0].metal && flags[0].positive);
    EXPECT_TRUE(flags[1].halogen);
    // Atoms 2 and 3 have a blank element, so the name decides: CA must read as carbon, not as the
    // metal calcium, and CL1 as a halogen.
    EXPECT_TRUE(flags[2].carbon && !flags[2].metal);
    EXPECT_TRUE(flags[3].halogen);
    EXPECT_TRUE(flags[6].positive && flags[6].aromatic);  // HIS ND1

    // The split falls inside TRP 5, whose CH2 is atom 23 and so belongs to the ligand. Its
    // six-ring is still expected with all six atoms, so a ring is not cut down to the atoms of one
    // side.
    std::vector<std::uint32_t> receptor = range(0, 23), ligand = range(23, 37);
    for (std::uint32_t a : ligand) ASSERT_LT(a, p.system.n_atoms());
    const auto [rings, centres] = build_rings_and_charge_centers(p.system, flags, receptor, ligand);
    std::vector<std::size_t> ring_sizes;
    for (const auto& r : rings) ring_sizes.push_back(r.atoms.size());
    // HIS (5), TRP 5 (5 + 6), TRP 6 without CH2 (5), PHE with three atoms (3).
    EXPECT_EQ(ring_sizes, (std::vector<std::size_t>{5, 5, 6, 5, 3}));
    EXPECT_TRUE(rings[0].receptor);
    EXPECT_FALSE(rings[3].receptor);
    std::vector<std::vector<std::size_t>> members;
    std::vector<bool> positive;
    for (const auto& c : centres) {
        members.push_back(c.atoms);
        positive.push_back(c.positive);
    }
    // HIS gives two separate centres, ND1 (6) and NE2 (9), while the oxygens of ASP (13, 14) and
    // of the chain end (35, 36) share one centre per pair. Fe (0) and LYS NZ (11) stand alone. The
    // comparison is ordered, so the order of the centres is checked too.
    EXPECT_EQ(members, (std::vector<std::vector<std::size_t>>{{0}, {6}, {9}, {11}, {13, 14}, {35, 36}}));
    EXPECT_EQ(positive, (std::vector<bool>{true, true, true, true, false, false}));
}

// One receptor atom and one ligand atom (each its own residue), `d` apart along x.
Protein pair(const std::string& rres, const std::string& rname, const std::string& lres, const std::string& lname,
             double d, std::string lelement = "") {
    // Atom 0 is the receptor and atom 1 the ligand; the selections {0} and {1} in the tests rely
    // on this order.
    return make_protein({{rres, 1, "A", {{rname, {0, 0, 0}}}}, {lres, 2, "L", {{lname, {d, 0, 0}, lelement}}}});
}

// Flattens the event table of a single frame, six floats per row. Within a row, offset 1 is the
// receptor atom, 2 the ligand atom, 3 the interaction code, 4 the distance and 5 a score, so e[9]
// is the code of the second row.
std::vector<float> events(DockingAnalysisPlan& plan, const Protein& p) {
    return matrix(run(plan, p.system, {p.frame})).data;
}

// The four numbers are the close-contact, hydrophobic, hydrogen-bond and clash cut-offs, in that
// order. Tests change the remaining options on the returned plan before it is initialised.
DockingAnalysisPlan defaults(std::vector<std::uint32_t> receptor, std::vector<std::uint32_t> ligand) {
    return DockingAnalysisPlan(sel(std::move(receptor)), sel(std::move(ligand)), 4.0, 4.0, 3.5, 2.5);
}

TEST(DockingEvents, AtomPairRules) {
    struct Case {
        std::string rres, rname, lres, lname, lelement;
        double d;
        float code;  // 0: no row
    };
    // Codes here: 2 hydrophobic, 3 close contact, 4 clash, 5 salt bridge, 6 halogen bond, 7 metal
    // coordination. A clash outranks the specific types: OG to Zn is 7 at 2.8 A but 4 at 2.1 A,
    // below the 2.5 A clash cut-off. CB to N1 at 3.8 A is only a close contact because the pair is
    // not carbon with carbon.
    const std::vector<Case> cases{
        {"ALA", "CB", "LIG", "C1", "", 2.0, 4}, {"ALA", "CB", "LIG", "C1", "", 3.0, 2},
        {"ALA", "CB", "LIG", "N1", "", 3.8, 3}, {"SER", "OG", "ZN", "ZN", "Zn", 2.8, 7},
        {"SER", "OG", "ZN", "ZN", "Zn", 2.1, 4}, {"SER", "OG", "LIG", "CL1", " ", 3.2, 6},
        {"ALA", "HB1", "LIG", "C1", "", 3.0, 0}, {"ALA", "CB", "LIG", "C1", "", 9.0, 0},
        {"LYS", "NZ", "ASP", "OD1", "", 3.0, 5},  // through the charge centres, not the atom pair
    };
    for (const auto& c : cases) {
        const Protein p = pair(c.rres, c.rname, c.lres, c.lname, c.d, c.lelement);
        auto plan = defaults({0}, {1});
        const auto e = events(plan, p);
        // An expected miss must skip the rest of the loop body, which would index into an empty
        // table.
        if (c.code == 0) {
            EXPECT_TRUE(e.empty()) << c.rname << " " << c.lname << " " << c.d;
            continue;
        }
        // Six floats mean exactly one row, so this also rules out a second, weaker event for the
        // same pair. The assertion stops the test before a short table is indexed.
        ASSERT_EQ(e.size(), 6u) << c.rname << " " << c.lname << " " << c.d;
        EXPECT_EQ(e[3], c.code) << c.rname << " " << c.lname << " " << c.d;
        EXPECT_NEAR(e[4], c.d, 1e-6);
    }
    // A hydrogen 2 A from a ligand atom clashes unless clashes are off.
    const Protein h = pair("ALA", "HB1", "LIG", "C1", 2.0);
    auto with = defaults({0}, {1});
    EXPECT_EQ(events(with, h)[3], 4.0f);
    // A clash cut-off of 0 turns clashes off. The hydrogen then leaves no row at all, not even a
    // close contact, although 2 A is well inside 4 A.
    DockingAnalysisPlan without(sel({0}), sel({1}), 4.0, 4.0, 3.5, 0.0);
    EXPECT_TRUE(events(without, h).empty());
}

TEST(DockingEvents, HydrogenBondsSaltBridgesAndLimits) {
    // N-H along x, the acceptor O 2.9 A from N at 170 degrees at the hydrogen.
    const double a = (180.0 - 170.0) * M_PI / 180.0;
    const Vec3d n{0, 0, 0}, hpos{1.0, 0, 0};
    // O at H + t (cos a, sin a) with |O - N| = 2.9: t^2 + 2 t cos a + 1 = 8.41.
    const double t = -std::cos(a) + std::sqrt(std::cos(a) * std::cos(a) + 7.41);
    // The positive root is t = -0.985 + 2.895 = 1.91, which is also the H...O distance. That puts
    // O near (2.88, 0.33, 0), 2.9 A from N.
    const Vec3d opos{1.0 + t * std::cos(a), t * std::sin(a), 0};
    const Protein hb = make_protein({{"GLY", 1, "A", {{"N", n}, {"H", hpos}}}, {"LIG", 2, "L", {{"O1", opos}}}});
    auto plan = defaults({0, 1}, {2});
    const auto e = events(plan, hb);
    ASSERT_EQ(e.size(), 12u);  // N...O, then the hydrogen 1.9 A from O: a clash
    EXPECT_EQ(e[3], 1.0f);
    // The score follows the angle: 170 degrees gives 50/60, as on a ramp from 0 at 120 degrees to
    // 1 at 180.
    EXPECT_NEAR(e[5], 50.0 / 60.0, 1e-4);
    EXPECT_EQ(e[9], 4.0f);

    const Protein bare = make_protein({{"GLY", 1, "A", {{"N", n}}}, {"LIG", 2, "L", {{"O1", {2.9, 0, 0}}}}});
    auto strict = defaults({0}, {1});
    // With no hydrogen there is no angle to test. The strict plan falls back to a close contact;
    // the lenient one, which keeps the default setting, reports a hydrogen bond with the fixed
    // score 0.5.
    strict.allow_missing_hydrogen = false;
    EXPECT_EQ(events(strict, bare)[3], 3.0f);
    auto lenient = defaults({0}, {1});
    EXPECT_EQ(events(lenient, bare)[3], 1.0f);
    EXPECT_EQ(events(lenient, bare)[5], 0.5f);

    // LYS NZ and ASP OD1 / OD2: no atom-pair row, one salt-bridge row at the OD1-OD2 midpoint.
    const Protein sb = make_protein({{"LYS", 1, "A", {{"NZ", {0, 0, 0}}}},
                                     {"ASP", 2, "L", {{"OD1", {3, 1, 0}}, {"OD2", {3, -1, 0}}}}});
    // Both oxygens are sqrt(10) = 3.16 A from NZ, inside the hydrogen-bond and contact cut-offs,
    // so a single row shows that the charged pairs are left to the charge centres. Offset 2 names
    // the first atom of the ligand centre, and the distance is to the midpoint (3, 0, 0).
    auto salt = defaults({0}, {1, 2});
    const auto s = events(salt, sb);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[3], 5.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[2], 1.0f);
    EXPECT_NEAR(s[4], 3.0f, 1e-6);
    // Nanometres: every distance and cut-off scaled.
    auto nm = DockingAnalysisPlan(sel({0}), sel({1, 2}), 0.4, 0.4, 0.35, 0.25);
    // The constructor takes only four cut-offs. The others are separate fields and have to be
    // converted by hand along with length_scale; the 3.0 A distance then reads 0.3.
    nm.length_scale = 0.1;
    nm.salt_bridge_cutoff = 0.55;
    nm.halogen_bond_cutoff = nm.metal_coordination_cutoff = 0.35;
    nm.cation_pi_cutoff = 0.6;
    nm.pi_pi_cutoff = 0.75;
    nm.donor_hydrogen_cutoff = 0.125;
    const auto snm = events(nm, sb);
    ASSERT_EQ(snm.size(), 6u);
    EXPECT_NEAR(snm[4], 0.3f, 1e-6);

    // Two atom-pair rows with a limit of one.
    const Protein two = make_protein({{"ALA", 1, "A", {{"CB", {0, 0, 0}}}},
                                      {"LIG", 2, "L", {{"C1", {3, 0, 0}}, {"C2", {0, 3, 0}}}}});
    auto limited = defaults({0}, {1, 2});
    // Both carbons are 3 A from CB and give one row each. Going over the limit is an error, not a
    // silently shortened table.
    limited.max_events_per_frame = 1;
    expect_mismatch([&] { events(limited, two); }, "docking event count exceeded max_events_per_frame");
    auto none = defaults({0}, {1, 2});
    // A run without frames still returns a table with six columns, so callers can rely on its
    // shape.
    const auto zero = matrix(run(none, two.system, {}));
    EXPECT_EQ(zero.rows, 0u);
    EXPECT_EQ(zero.cols, 6u);
}

TEST(DockingEvents, RingsAndCations) {
    // A PHE ring in the receptor, a ligand ammonium 3.5 A below its centre and a ligand PHE ring
    // 3.8 A above it.
    std::vector<NamedAtom> phe;
    std::vector<NamedAtom> lig;
    const char* names[] = {"CG", "CD1", "CE1", "CZ", "CE2", "CD2"};
    for (int k = 0; k < 6; ++k) {
        // Sixty-degree steps, with the names listed in bonding order, give flat hexagons centred
        // on the z axis.
        const double a = k * M_PI / 3;
        phe.push_back({names[k], {1.4 * std::cos(a), 1.4 * std::sin(a), 0}});
        lig.push_back({names[k], {1.4 * std::cos(a), 1.4 * std::sin(a), 3.8}});
    }
    const Protein p =
        make_protein({{"PHE", 1, "A", phe}, {"PHE", 2, "L", lig}, {"NH4", 3, "L", {{"N+", {0, 0, -3.5}}}}});
    // Atoms 0-5 are the receptor ring, 6-11 the ligand ring and 12 the cation.
    auto plan = defaults(range(0, 6), range(6, 13));
    const auto e = events(plan, p);
    std::vector<float> codes;
    for (std::size_t k = 0; k < e.size(); k += 6) codes.push_back(e[k + 3]);
    ASSERT_GE(codes.size(), 2u);
    // Facing ring carbons are 3.8 A apart, inside the 4 A contact limit, so atom-pair rows come
    // first and their number is left open. The ring events close the table: 8 is cation-pi, then 9
    // is pi-pi.
    EXPECT_EQ(codes[codes.size() - 2], 8.0f);
    EXPECT_EQ(codes.back(), 9.0f);
    // The second-to-last float is the distance of the last row, here between the two ring centres.
    EXPECT_NEAR(e[e.size() - 2], 3.8f, 1e-5);
}

TEST(DockingEvents, OptionErrors) {
    const auto parse = [](auto&& make, std::string_view message) {
        quor_test::expect_error<TrajError>(make, TrajError::Kind::Parse, message);
    };
    // Selections and the four constructor cut-offs are checked on construction, without a system.
    // An empty selection is a Mismatch, a bad number a Parse error.
    expect_mismatch([] { DockingAnalysisPlan(sel({}), sel({1}), 4, 4, 3.5, 2.5); },
                    "docking receptor selection must be non-empty");
    expect_mismatch([] { DockingAnalysisPlan(sel({0}), sel({}), 4, 4, 3.5, 2.5); },
                    "docking ligand selection must be non-empty");
    parse([] { DockingAnalysisPlan(sel({0}), sel({1}), 0, 4, 3.5, 2.5); },
          "docking close_contact_cutoff must be finite and > 0");
    parse([] { DockingAnalysisPlan(sel({0}), sel({1}), 4, -1, 3.5, 2.5); },
          "docking hydrophobic_cutoff must be finite and > 0");
    parse([] { DockingAnalysisPlan(sel({0}), sel({1}), 4, 4, NAN, 2.5); },
          "docking hydrogen_bond_cutoff must be finite and > 0");
    parse([] { DockingAnalysisPlan(sel({0}), sel({1}), 4, 4, 3.5, -0.1); },
          "docking clash_cutoff must be finite and >= 0");
    parse([] { DockingAnalysisPlan(sel({0}), sel({1}), 4, 5, 3.5, 2.5); },
          "docking hydrophobic_cutoff must be <= close_contact_cutoff");
    parse([] { DockingAnalysisPlan(sel({0}), sel({1}), 4, 4, 4.5, 2.5); },
          "docking hydrogen_bond_cutoff must be <= close_contact_cutoff");
    parse([] { DockingAnalysisPlan(sel({0}), sel({1}), 4, 4, 3.5, 5); },
          "docking clash_cutoff must be <= close_contact_cutoff");
    // Zero is valid for the clash cut-off alone; the other three must be positive.
    EXPECT_NO_THROW(DockingAnalysisPlan(sel({0}), sel({1}), 4, 4, 3.5, 0));

    const System s = make_system(2);
    // Options set as fields can only be checked in init, so each case edits a constructed plan
    // first.
    const auto init_fails = [&](auto&& edit, TrajError::Kind kind, std::string_view message) {
        auto plan = defaults({0}, {1});
        edit(plan);
        quor_test::expect_error<TrajError>([&] { plan.init(s, executor::Device()); }, kind, message);
    };
    using K = TrajError::Kind;
    init_fails([](auto& p) { p.length_scale = 0; }, K::Parse, "docking length_scale must be finite and > 0");
    init_fails([](auto& p) { p.max_events_per_frame = 0; }, K::Parse, "docking max_events_per_frame must be >= 1");
    // Both cut-offs are bad, and the message shows that cation_pi_cutoff is checked before
    // pi_pi_cutoff.
    init_fails([](auto& p) { p.cation_pi_cutoff = 0; p.pi_pi_cutoff = 0; }, K::Parse,
               "docking cation_pi_cutoff must be finite and > 0");
    init_fails([](auto& p) { p.donor_hydrogen_cutoff = INFINITY; }, K::Parse,
               "docking donor_hydrogen_cutoff must be finite and > 0");
    init_fails([](auto& p) { p.hbond_min_angle_deg = 181; }, K::Parse,
               "docking hbond_min_angle_deg must be finite and in (0, 180]");
    init_fails([](auto& p) { p.hbond_min_angle_deg = 0; }, K::Parse,
               "docking hbond_min_angle_deg must be finite and in (0, 180]");
    // Construction accepts index 5 because the atom count is known only in init, where the system
    // has two atoms.
    auto far = defaults({0}, {5});
    expect_mismatch([&] { far.init(s, executor::Device()); }, "docking selection index out of system bounds");
    auto ok = defaults({0}, {1});
    // The upper end of the angle range is inclusive: 180 passes where 181 failed.
    ok.hbond_min_angle_deg = 180;
    EXPECT_NO_THROW(ok.init(s, executor::Device()));
}

}  // namespace
}  // namespace plans_protein_docking_test
}  // namespace quor_engine::plans
