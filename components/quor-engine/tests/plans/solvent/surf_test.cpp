// Surface plans on hand-placed atoms: isolated and buried spheres, radii rules and symbols, the
// solute context, detail outputs, LCPO against the published parameters, the option errors, and
// the device paths against the CPU through the host backend.

#include <cmath>
#include <random>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/surf.hpp"

namespace quor_engine::plans {
namespace plans_solvent_surf_test {
namespace {

using namespace testing;
using executor::SurfaceOutput;

constexpr double kFourPi = 12.566370614359172;

// Atoms with names and element texts (residue numbers 1, 2, ... unless given), and reference
// coordinates when given.
System named(std::vector<std::string> names, std::vector<std::string> elements, std::vector<std::int32_t> resids = {},
             std::optional<std::vector<Row4>> positions0 = std::nullopt) {
    quor_core::StringInterner interner;
    quor_core::AtomTable atoms;
    const std::size_t n = names.size();
    for (std::size_t a = 0; a < n; ++a) {
        atoms.atom_name_ids.push_back(interner.intern(names[a]));
        atoms.element_ids.push_back(interner.intern(elements[a]));
    }
    atoms.residue_name_ids.assign(n, interner.intern("RES"));
    if (resids.empty())
        for (std::size_t a = 0; a < n; ++a) resids.push_back(static_cast<std::int32_t>(a + 1));
    atoms.residue_numbers = resids;
    atoms.chain_ids.assign(n, interner.intern("A"));
    atoms.masses.assign(n, 1.0f);
    return System::with_atoms(std::move(atoms), std::move(interner), std::move(positions0));
}

Frame at(std::vector<Row4> rows) { return Frame{std::move(rows), FrameBox::none(), 0.0f}; }

SurfOptions sasa(std::size_t points = 64) {
    SurfOptions o;
    o.algorithm = SurfAlgorithm::Sasa;
    o.n_sphere_points = points;
    return o;
}

TEST(Surface, IsolatedBuriedAndDetailOutputs) {
    // A carbon far from the rest (R = 1.7 + 1.4), and a hydrogen deep inside an oxygen.
    const System sys = named({"C1", "O1", "H1"}, {"C", "O", "H"}, {5, 6, 6});
    const Frame f = at({row(0, 0, 0), row(50, 0, 0), row(50.1, 0, 0)});
    SurfOptions o = sasa(200);
    o.probe_radius = 1.4f;
    o.atom_area = o.volume = o.residue_area = true;
    SurfPlan plan(sel({0, 1, 2}), o);
    auto out = std::get<SurfaceOutput>(run(plan, sys, {f, f}));
    const double r = 3.1;
    ASSERT_EQ(out.n_frames, 2u);
    ASSERT_EQ(out.atom_area.size(), 6u);
    EXPECT_NEAR(out.atom_area[0], kFourPi * r * r, 1e-3);
    EXPECT_EQ(out.atom_area[2], 0.0f);  // every test point of the hydrogen lies inside the oxygen
    EXPECT_EQ(out.residue_ids, (std::vector<std::int32_t>{5, 6}));
    ASSERT_EQ(out.residue_area.size(), 4u);
    EXPECT_FLOAT_EQ(out.residue_area[1], out.atom_area[1]);

    // Alone, the carbon's enclosed volume is the sphere's.
    SurfPlan single(sel({0}), o);
    out = std::get<SurfaceOutput>(run(single, sys, {f}));
    EXPECT_NEAR(out.volume[0], kFourPi * r * r * r / 3.0, 1e-3);
    EXPECT_NEAR(out.total_area[0], kFourPi * r * r, 1e-3);

    // Fewer than 8 points behave as 8; a negative probe as none; a radius offset below -r as 0.
    SurfOptions few = sasa(3);
    few.probe_radius = -2.0f;
    SurfPlan eight(sel({0}), few), built = SurfPlan(sel({0}), sasa()).with_n_sphere_points(0);
    EXPECT_NEAR(series(run(eight, sys, {f}))[0], kFourPi * 1.7 * 1.7, 1e-4);
    EXPECT_NEAR(series(run(built, sys, {f}))[0], kFourPi * 3.1 * 3.1, 1e-3);
    SurfOptions shrunk = sasa();
    shrunk.offset = -5.0f;
    shrunk.probe_radius = 0.0f;
    SurfPlan zero(sel({0, 1, 2}), shrunk);
    EXPECT_EQ(series(run(zero, sys, {f}))[0], 0.0f);

    // The oxygen of the solute buries part of the selected hydrogen but gets no area of its own.
    SurfOptions ctx = sasa(400);
    ctx.solute_selection = sel({1, 2});
    ctx.atom_area = true;
    const Frame apart = at({row(0, 0, 0), row(50, 0, 0), row(52, 0, 0)});
    SurfPlan with_solute(sel({2}), ctx);
    out = std::get<SurfaceOutput>(run(with_solute, sys, {apart}));
    ASSERT_EQ(out.atom_area.size(), 1u);
    EXPECT_GT(out.atom_area[0], 0.3 * kFourPi * 2.6 * 2.6);
    EXPECT_LT(out.atom_area[0], 0.95 * kFourPi * 2.6 * 2.6);
    SurfPlan outside(sel({0}), ctx);
    expect_mismatch([&] { run(outside, sys, {apart}); }, "surface selection must be contained in solutemask");

    // Empty runs and selections.
    SurfPlan none(sel({}), sasa());
    EXPECT_EQ(series(run(none, sys, {f, f})), (std::vector<float>{0, 0}));
    SurfOptions box;
    box.algorithm = SurfAlgorithm::Bbox;
    SurfPlan one(sel({0}), box), three(sel({0, 1, 2}), box);
    EXPECT_EQ(series(run(one, sys, {f})), (std::vector<float>{0}));
    const Frame cube = at({row(0, 0, 0), row(1, 2, 3), row(0.5, 0.5, 0.5)});
    EXPECT_NEAR(series(run(three, sys, {cube}))[0], 2.0 * (2 + 6 + 3), 1e-6);
}

TEST(Surface, SymbolsRadiiAndErrors) {
    const System sys = named({"NA", "NA", "ZN", "CL1", " mg"}, {"NA", "CL", "ZN", "", ""});
    EXPECT_EQ(surf::atom_symbol(sys, 0), "N");
    EXPECT_EQ(surf::atom_symbol(sys, 1), "CL");
    EXPECT_EQ(surf::atom_symbol(sys, 2), "Z");
    EXPECT_EQ(surf::atom_symbol(sys, 3), "CL");
    EXPECT_EQ(surf::atom_symbol(sys, 4), "MG");
    const std::vector<std::uint32_t> all{0, 1, 2, 3, 4};
    EXPECT_EQ(surf::resolve_radii_with_offset(sys, all, std::nullopt, RadiiMode::Gb, 0.0),
              (std::vector<double>{1.7, 1.75, 1.7, 1.75, 1.18}));
    EXPECT_EQ(surf::resolve_radii_with_offset(sys, all, std::nullopt, RadiiMode::Parse, 0.1),
              (std::vector<double>{1.6, 0.1, 0.1, 0.1, 0.1}));
    EXPECT_EQ(surf::resolve_radii_with_offset(sys, {}, std::vector<float>{}, RadiiMode::Vdw, 0.0), std::vector<double>{});

    const Frame f = at(std::vector<Row4>(5, row(0, 0, 0)));
    auto parse_error = [&](SurfOptions o, std::string_view message) {
        SurfPlan p(sel(all), o);
        quor_test::expect_error<TrajError>([&] { run(p, sys, {f}); }, TrajError::Kind::Parse, message);
    };
    SurfOptions o;
    o.algorithm = SurfAlgorithm::Bbox;
    o.volume = true;
    parse_error(o, "surface detail output requires the sasa algorithm");
    o = {};
    o.radii = std::vector<float>(5, 1.0f);
    parse_error(o, "lcpo surface uses LCPO atom parameters; custom radii are only supported for sasa");
    o = sasa();
    o.radii = std::vector<float>(4, 1.0f);
    parse_error(o, "surf radii length must match selected atom count");
    // With a solute, one radius per solute atom: one per selected atom is refused.
    o = sasa();
    o.radii = std::vector<float>(2, 1.0f);
    o.solute_selection = sel(all);
    SurfPlan within(sel({0, 1}), o);
    quor_test::expect_error<TrajError>([&] { run(within, sys, {f}); }, TrajError::Kind::Parse,
                                       "surf radii length must match solute_selection atom count");
    o = sasa();
    o.radii_mode = RadiiMode::Vdw;
    parse_error(o, "vdw radii requested but system does not carry nonbonded vdW radii");
    SurfPlan beyond(sel({0, 9}), sasa());
    expect_mismatch([&] { run(beyond, sys, {f}); }, "surf selection contains atom index outside system");
    EXPECT_THROW(MolSurfPlan(sel(all), SurfOptions{}), TrajError);
}

// LCPO area of atoms with published parameters (r0 + probe, P1..P4), computed directly from the
// pairwise-overlap formula, for comparison with the plan.
double lcpo_reference(const std::vector<std::array<double, 3>>& x, const std::vector<std::array<double, 5>>& type,
                      double probe) {
    const double pi = 3.141592653589793;
    const std::size_t n = x.size();
    auto d = [&](std::size_t i, std::size_t j) {
        return std::sqrt(std::pow(x[i][0] - x[j][0], 2) + std::pow(x[i][1] - x[j][1], 2) + std::pow(x[i][2] - x[j][2], 2));
    };
    auto r = [&](std::size_t i) { return type[i][0] + probe; };
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> nb;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && d(i, j) < r(i) + r(j)) nb.push_back(j);
        double s2 = 0, s3 = 0, s4 = 0;
        for (const std::size_t j : nb) {
            const double aij = 2 * pi * r(i) * (r(i) - d(i, j) / 2 - (r(i) * r(i) - r(j) * r(j)) / (2 * d(i, j)));
            double bj = 0;
            for (const std::size_t k : nb)
                if (k != j && d(j, k) < r(j) + r(k))
                    bj += pi * r(j) * (2 * r(j) - d(j, k) - (r(j) * r(j) - r(k) * r(k)) / d(j, k));
            s2 += aij;
            s3 += bj;
            s4 += aij * bj;
        }
        total += type[i][1] * 4 * pi * r(i) * r(i) + type[i][2] * s2 + type[i][3] * s3 + type[i][4] * s4;
    }
    return total;
}

// Every row of the generalised-Born and PARSE radius tables, and their fallbacks: an element the
// tables do not list ("XX": 1.7 Å and no PARSE radius), and PARSE's elements without a radius.
TEST(Surface, RadiusTablesOfEveryListedElement) {
    const System sys = named({"C1", "H1", "N1", "O1", "F1", "P1", "S1", "CL1", "MG1", "XX"},
                             {"C", "H", "N", "O", "F", "P", "S", "CL", "MG", "XX"});
    const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(surf::resolve_radii_with_offset(sys, all, std::nullopt, RadiiMode::Gb, 0.0),
              (std::vector<double>{1.7, 1.2, 1.55, 1.52, 1.47, 1.8, 1.8, 1.75, 1.18, 1.7}));
    EXPECT_EQ(surf::resolve_radii_with_offset(sys, all, std::nullopt, RadiiMode::Parse, 0.0),
              (std::vector<double>{1.7, 1.0, 1.5, 1.4, 0.0, 2.0, 1.85, 0.0, 0.0, 0.0}));
}

TEST(Surface, LcpoMatchesThePublishedParameters) {
    // Ethanol: CH3-CH2-OH with hydrogens; the hydrogens stay below the threshold and add nothing.
    const std::vector<std::array<double, 3>> heavy{{0, 0, 0}, {1.52, 0, 0}, {2.0, 1.35, 0}};
    std::vector<Row4> rows;
    for (const auto& p : heavy) rows.push_back(row(p[0], p[1], p[2]));
    rows.insert(rows.end(), {row(-0.4, 1.0, 0), row(-0.4, -0.5, 0.9), row(-0.4, -0.5, -0.9), row(1.9, -0.5, 0.9),
                             row(1.9, -0.5, -0.9), row(2.9, 1.4, 0)});
    System sys = named({"C1", "C2", "OH", "H11", "H12", "H13", "H21", "H22", "HO"},
                       {"C", "C", "O", "H", "H", "H", "H", "H", "H"}, std::vector<std::int32_t>(9, 1));
    sys.set_topology_metadata({{0, 1}, {1, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 6}, {1, 7}, {2, 8}}, {});
    // Methyl carbon: four bonds, one heavy; methylene carbon: four bonds, two heavy; hydroxyl oxygen.
    const std::vector<std::array<double, 5>> types{{1.7, 0.77887, -0.28063, -0.0012968, 0.00039328},
                                                   {1.7, 0.56482, -0.19608, -0.0010219, 0.0002658},
                                                   {1.6, 0.77914, -0.25262, -0.0016056, 0.00035071}};
    const double expect = lcpo_reference(heavy, types, 1.4);
    SurfPlan plan(sel({0, 1, 2, 3, 4, 5, 6, 7, 8}), SurfOptions{});
    const auto out = series(run(plan, sys, {at(rows)}));
    EXPECT_NEAR(out[0], expect, 1e-3 * std::fabs(expect));
    // Only the hydroxyl selected: alone it is a free sphere (P1 4 pi r^2); with the molecule as
    // solute the carbons bury part of it.
    SurfPlan oxygen(sel({2, 8}), SurfOptions{});
    const double free_oxygen = 0.77914 * kFourPi * 3.0 * 3.0;
    EXPECT_NEAR(series(run(oxygen, sys, {at(rows)}))[0], free_oxygen, 1e-3);
    SurfOptions within;
    within.solute_selection = sel({0, 1, 2, 3, 4, 5, 6, 7, 8});
    SurfPlan buried(sel({2, 8}), within);
    const auto o_area = series(run(buried, sys, {at(rows)}))[0];
    EXPECT_GT(o_area, 0.0f);
    EXPECT_LT(o_area, free_oxygen - 1.0);

    // Without bonds or reference coordinates the covalent distances of the first frame give the
    // bonds: the area is that of the same atoms with their bonds listed.
    const System bare = named({"C1", "C2", "OH"}, {"C", "C", "O"});
    System listed = named({"C1", "C2", "OH"}, {"C", "C", "O"});
    listed.set_topology_metadata({{0, 1}, {1, 2}}, {});
    SurfPlan unbonded(sel({0, 1, 2}), SurfOptions{});
    SurfPlan bonded(sel({0, 1, 2}), SurfOptions{});
    const std::vector<Row4> heavy_rows{rows[0], rows[1], rows[2]};
    EXPECT_NEAR(series(run(unbonded, bare, {at(heavy_rows)}))[0], series(run(bonded, listed, {at(heavy_rows)}))[0], 1e-4);
    // Hydrogens alone: radius 1.4 at the threshold 2.5 never takes part, P1 0.
    SurfPlan hydrogens(sel({3, 4}), SurfOptions{});
    EXPECT_EQ(series(run(hydrogens, sys, {at(rows)}))[0], 0.0f);
    SurfPlan empty(sel({}), SurfOptions{});
    EXPECT_EQ(series(run(empty, sys, {at(rows), at(rows)})), (std::vector<float>{0, 0}));
}

TEST(Surface, LcpoCellSearchMatchesTheDirectSum) {
    // Enough atoms for the neighbour cells (loose and dense clouds of unbonded carbons and
    // oxygens, one atom far off; reference coordinates far apart, so that no distance makes a
    // bond): the plan's total is the direct sum over every pair.
    std::mt19937 rng(11);
    for (const double edge : {22.0, 7.0}) {
        std::uniform_real_distribution<double> at_random(0.0, edge);
        std::vector<std::array<double, 3>> x;
        std::vector<Row4> rows;
        std::vector<std::string> names, elements;
        std::vector<std::array<double, 5>> types;
        for (int a = 0; a < 150; ++a) {
            x.push_back({at_random(rng), at_random(rng), a == 149 ? 200.0 : at_random(rng)});
            rows.push_back(row(static_cast<float>(x.back()[0]), static_cast<float>(x.back()[1]),
                               static_cast<float>(x.back()[2])));
            const bool carbon = a % 3 != 0;
            names.push_back(carbon ? "C" : "OX");
            elements.push_back(carbon ? "C" : "O");
            types.push_back(carbon ? std::array<double, 5>{1.7, 0.77887, -0.28063, -0.0012968, 0.00039328}
                                   : std::array<double, 5>{1.6, 0.77914, -0.25262, -0.0016056, 0.00035071});
        }
        // The reference from the coordinates as the frame holds them (32-bit floats).
        for (std::size_t a = 0; a < x.size(); ++a)
            for (int k = 0; k < 3; ++k) x[a][k] = static_cast<double>(rows[a][k]);
        std::vector<Row4> apart;
        for (int a = 0; a < 150; ++a) apart.push_back(row(100.0f * static_cast<float>(a), 0.0f, 0.0f));
        const System sys = named(names, elements, std::vector<std::int32_t>(150, 1), apart);
        std::vector<std::uint32_t> all(150);
        for (std::uint32_t a = 0; a < 150; ++a) all[a] = a;
        SurfPlan plan(sel(all), SurfOptions{});
        const double expect = lcpo_reference(x, types, 1.4);
        const float area = series(run(plan, sys, {at(rows)}))[0];
        ASSERT_GT(expect, 0.0);
        EXPECT_NEAR(area, expect, 1e-5 * expect) << edge;
    }
}

TEST(Surface, LcpoBondsFromAPartialListAgreeWithTheFullOne) {
    // Ethanol with reference coordinates: a bond list naming only the hydroxyl (as CONECT records
    // name only a ligand or the disulfides) types every atom as the full list does, and as the
    // distances alone do.
    std::vector<Row4> rows{row(0, 0, 0), row(1.52, 0, 0), row(2.0, 1.35, 0), row(-0.4, 1.0, 0), row(-0.4, -0.5, 0.9),
                           row(-0.4, -0.5, -0.9), row(1.9, -0.5, 0.9), row(1.9, -0.5, -0.9), row(2.9, 1.4, 0)};
    const auto with = [&](std::vector<std::pair<std::size_t, std::size_t>> bonds) {
        System base = named({"C1", "C2", "OH", "H11", "H12", "H13", "H21", "H22", "HO"},
                            {"C", "C", "O", "H", "H", "H", "H", "H", "H"}, std::vector<std::int32_t>(9, 1));
        System sys = System::with_atoms(base.atoms(), base.interner(), rows);
        if (!bonds.empty()) sys.set_topology_metadata(std::move(bonds), {});
        return sys;
    };
    const System full = with({{0, 1}, {1, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 6}, {1, 7}, {2, 8}});
    const System partial = with({{2, 8}});
    const System none = with({});
    for (std::size_t a = 0; a < 9; ++a) {
        for (const bool heavy : {false, true}) {
            EXPECT_EQ(surf::inferred_bond_count(partial, a, heavy), surf::inferred_bond_count(full, a, heavy)) << a;
            EXPECT_EQ(surf::inferred_bond_count(none, a, heavy), surf::inferred_bond_count(full, a, heavy)) << a;
        }
    }
    EXPECT_EQ(surf::inferred_bond_count(partial, 0, false), 4u);
    EXPECT_EQ(surf::inferred_bond_count(partial, 2, true), 1u);
    SurfPlan a(sel({0, 1, 2, 3, 4, 5, 6, 7, 8}), SurfOptions{}), b(sel({0, 1, 2, 3, 4, 5, 6, 7, 8}), SurfOptions{});
    const float area_full = series(run(a, full, {at(rows)}))[0];
    EXPECT_GT(area_full, 0.0f);
    EXPECT_EQ(series(run(b, partial, {at(rows)}))[0], area_full);
}

TEST(Surface, DevicePathsAgreeWithTheCpu) {
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    std::vector<std::string> names, elements;
    const char* el[] = {"C", "N", "O", "S", "H"};
    for (int a = 0; a < 30; ++a) {
        names.push_back(std::string(el[a % 5]) + std::to_string(a));
        elements.push_back(el[a % 5]);
    }
    const System sys = named(names, elements);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 9.0f);
    std::vector<Frame> frames;
    for (int f = 0; f < 3; ++f) {
        Frame fr = at({});
        for (int a = 0; a < 30; ++a) fr.rows.push_back({u(rng), u(rng), u(rng), 1.0f});
        frames.push_back(std::move(fr));
    }
    std::vector<std::uint32_t> some;
    for (std::uint32_t a = 0; a < 30; a += 2) some.push_back(a);
    for (const SurfAlgorithm algo : {SurfAlgorithm::Sasa, SurfAlgorithm::Bbox}) {
        for (const auto& s : {some, std::vector<std::uint32_t>{}}) {
            SurfOptions o = sasa(96);
            o.algorithm = algo;
            SurfPlan cpu_plan(sel(s), o), gpu_plan(sel(s), o);
            const auto cpu = series(run(cpu_plan, sys, frames));
            host.backend->clear_log();
            const auto gpu = series(run(gpu_plan, sys, frames, 2, executor::Device::cuda(host.context)));
            if (!s.empty()) { EXPECT_GT(host.backend->log().total(), 0u); }
            ASSERT_EQ(cpu.size(), gpu.size());
            for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(cpu[i], gpu[i], 1e-3 * std::max(1.0f, cpu[i]));
        }
    }
}

TEST(Surface, AWaterTakesItsDistanceBondsWithinItselfOnly) {
    // A water (one oxygen, two hydrogens) 1.04 Å from a carbon of the next residue: its oxygen
    // is bonded to its own hydrogens by distance, and neither to the carbon.
    const System sys = named({"OW", "HW1", "HW2", "C1"}, {"O", "H", "H", "C"}, {1, 1, 1, 2},
                             std::vector<Row4>{row(0, 0, 0), row(0.957, 0, 0), row(-0.24, 0.927, 0), row(2.0, 0, 0)});
    EXPECT_EQ(surf::inferred_bond_count(sys, 0, false), 2u);
    EXPECT_EQ(surf::inferred_bond_count(sys, 1, false), 1u);
    EXPECT_EQ(surf::inferred_bond_count(sys, 2, false), 1u);
    EXPECT_EQ(surf::inferred_bond_count(sys, 3, false), 0u);
}

}  // namespace
}  // namespace plans_solvent_surf_test
}  // namespace quor_engine::plans
