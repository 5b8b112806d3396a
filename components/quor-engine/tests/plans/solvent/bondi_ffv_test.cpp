// Bondi free volume on hand-built lattices whose occupied volume is known, and its options.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/bondi_ffv.hpp"

namespace quor_engine::plans {
namespace plans_solvent_bondi_ffv_test {
namespace {

using namespace testing;

TEST(BondiFfv, LatticeOfSpheresAndColumns) {
    // Eight carbons (gb radius 1.7, probe 0.3: spheres of radius 2) on a simple cubic lattice of
    // spacing 5 in a periodic 10 Å box, one straddling the boundary: occupied fraction
    // 8 (4/3) π 2^3 / 1000, sampled with 10^6 points.
    quor_core::StringInterner interner;
    quor_core::AtomTable atoms;
    const std::uint32_t c = interner.intern("C");
    atoms.element_ids.assign(8, c);
    atoms.atom_name_ids.assign(8, c);
    atoms.residue_name_ids.assign(8, c);
    atoms.residue_numbers.assign(8, 1);
    atoms.chain_ids.assign(8, c);
    atoms.masses.assign(8, 12.011f);
    const System sys = System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
    std::vector<Row4> rows;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) rows.push_back(row(i * 5.0 + 0.5, j * 5.0 + 2.5, k * 5.0 - 0.2));
    const Frame f{rows, FrameBox::orthorhombic(10, 10, 10), std::nullopt};
    std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5, 6, 7};
    BondiFfvPlan plan = BondiFfvPlan(sel(all)).with_ninsert_per_nm3(1'000'000);
    plan.probe_radius = 0.3;
    plan.seed = 42;
    auto out = std::get<executor::TimeSeries>(run(plan, sys, {f, f}, 1));
    ASSERT_EQ(out.rows, 2u);
    ASSERT_EQ(out.cols, 6u);
    const double occupied = 8 * 4.0 / 3.0 * M_PI * 8.0 / 1000.0;
    const float* r = out.data.data();
    EXPECT_FLOAT_EQ(r[0], 1000.0f);
    EXPECT_NEAR(r[3], 1.0 - occupied, 2e-3);
    EXPECT_NEAR(r[1], 1000.0 * occupied, 2.0);
    EXPECT_NEAR(r[2] + r[1], 1000.0, 1e-3);
    EXPECT_NEAR(r[4], 1.0 - 1.3 * (1.0 - r[3]), 1e-6);
    EXPECT_NEAR(r[5], 8 * 12.011 * 1.6605390666 / 1000.0, 1e-5);
    EXPECT_EQ(out.time, (std::vector<float>{0, 1}));  // no times in the frames: positions
    EXPECT_NE(r[3], r[9]);                            // each frame draws its own points

    // The same seed gives the same rows whatever the chunking.
    BondiFfvPlan again = BondiFfvPlan(sel(all)).with_ninsert_per_nm3(1'000'000);
    again.probe_radius = 0.3;
    again.seed = 42;
    EXPECT_EQ(std::get<executor::TimeSeries>(run(again, sys, {f, f}, 2)).data, out.data);

    // The same lattice in a sheared cell of the same volume (b leans by 3 Å along x, which the
    // lattice repeats as it stands): the atoms meet the sample points at their nearest images.
    const Frame sheared{rows, FrameBox::triclinic({{{10, 0, 0}, {3, 10, 0}, {0, 0, 10}}}), std::nullopt};
    BondiFfvPlan lean = BondiFfvPlan(sel(all)).with_ninsert_per_nm3(1'000'000);
    lean.probe_radius = 0.3;
    const auto tilted = std::get<executor::TimeSeries>(run(lean, sys, {sheared}));
    EXPECT_FLOAT_EQ(tilted.data[0], 1000.0f);
    EXPECT_NEAR(tilted.data[3], 1.0 - occupied, 2e-3);

    // Nothing selected: all free; bondi_scale 1 makes the free volume the raw fraction.
    BondiFfvPlan none(sel({}));
    none.bondi_scale = 1.0;
    out = std::get<executor::TimeSeries>(run(none, sys, {f}));
    EXPECT_EQ(out.data[3], 1.0f);
    EXPECT_EQ(out.data[4], 1.0f);
    EXPECT_EQ(out.data[1], 0.0f);
    EXPECT_EQ(out.data[5], 0.0f);
}

TEST(BondiFfv, OptionAndBoxErrors) {
    const System sys = make_system(1);
    const Frame boxed{{row(0, 0, 0)}, FrameBox::orthorhombic(5, 5, 5), 0.0f};
    auto fails = [&](BondiFfvPlan plan, std::string_view message, Frame f) {
        expect_mismatch([&] { run(plan, sys, {f}); }, message);
    };
    BondiFfvPlan p(sel({0}));
    p.length_scale = 0;
    fails(std::move(p), "bondi_ffv requires a positive length_scale", boxed);
    p = BondiFfvPlan(sel({0}));
    p.bondi_scale = NAN;
    fails(std::move(p), "bondi_ffv requires a positive bondi_scale", boxed);
    p = BondiFfvPlan(sel({0}));
    p.probe_radius = -1;
    fails(std::move(p), "bondi_ffv requires a non-negative probe_radius", boxed);
    fails(BondiFfvPlan(sel({0})), "bondi_ffv requires box metadata", Frame{{row(0, 0, 0)}, FrameBox::none(), 0.0f});
    fails(BondiFfvPlan(sel({0})), "bondi_ffv requires box metadata",
          Frame{{row(0, 0, 0)}, FrameBox::triclinic({{{5, 0, 0}, {10, 0, 0}, {0, 0, 5}}}), 0.0f});
}

}  // namespace
}  // namespace plans_solvent_bondi_ffv_test
}  // namespace quor_engine::plans
