// Potential profile of hand-placed charges whose field and potential follow in closed form: a
// parallel-plate pair, a centred mirror pair, box-less bounds, the discards, the correction and the
// option and frame errors.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/membrane/potential.hpp"
#include "quor_engine/plans/charges.hpp"

namespace quor_engine::plans {
namespace plans_membrane_potential_test {
namespace {

using namespace testing;

// e / (eps0 * 1 Å) in volts, and e / (eps0 * 1 Å^2) in volts per nanometre: the integrals over
// ångström coordinates (length scale 1) in volts and V/nm.
constexpr double kPotential = 180.95128179727826;
constexpr double kField = 1809.5128179727826;

executor::PotentialOutput profile(PotentialPlan& plan, const System& sys, std::vector<Frame> frames) {
    return std::get<executor::PotentialOutput>(run(plan, sys, std::move(frames), 2));
}

// +1 e at z = 2.5 and -1 e at z = 6.5 in a 10 Å cube (plus a neutral atom), 1 Å slices.
Frame plates(double shift = 0.0, FrameBox box = FrameBox::orthorhombic(10, 10, 10)) {
    return {{row(1, 1, 2.5 + shift), row(4, 6, 6.5 + shift), row(5, 5, 9.0)}, box, std::nullopt};
}

TEST(Potential, ParallelPlatesInABox) {
    const System sys = make_system(3);
    PotentialOptions opt;
    opt.bin = 1.0;
    PotentialPlan plan(sel({0, 1, 2}), {1.0, -1.0, 0.0}, opt);
    // The second frame is shifted by a whole box length: the same slices after wrapping.
    const auto out = profile(plan, sys, {plates(), plates(10.0), plates()});
    ASSERT_EQ(out.charge_density.size(), 10u);
    EXPECT_TRUE(out.used_box);
    EXPECT_FALSE(out.centered);
    EXPECT_EQ(out.n_frames, 3u);
    EXPECT_EQ(out.bounds, (std::array<float, 2>{0.0f, 10.0f}));
    EXPECT_FLOAT_EQ(out.slice_width, 1.0f);
    EXPECT_FLOAT_EQ(out.coordinate[0], 0.5f);
    EXPECT_FLOAT_EQ(out.coordinate[9], 9.5f);
    // Density: charge over the 100 Å^3 slice volume.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_NEAR(out.charge_density[i], i == 2 ? 0.01 : i == 6 ? -0.01 : 0.0, 1e-7) << i;
    // Between the plates the field is sigma/eps0 (trapezoid: half a step at each plate); outside 0.
    const std::vector<double> e1{0, 0, 0.005, 0.01, 0.01, 0.01, 0.005, 0, 0, 0};
    std::vector<double> e2(10, 0.0);
    for (std::size_t j = 1; j < 10; ++j) e2[j] = e2[j - 1] + (e1[j - 1] + e1[j]) / 2.0;
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(out.field[i], kField * e1[i], 1e-4) << i;
        EXPECT_NEAR(out.potential[i], -kPotential * e2[i], 1e-5) << i;
    }
    // The drop across the capacitor is E * d: 0.01 * 4 slices, flat outside.
    EXPECT_NEAR(out.potential[9] - out.potential[0], -kPotential * 0.04, 1e-5);
    EXPECT_NEAR(out.potential[9], out.potential[7], 1e-9);
}

TEST(Potential, UniformSlabGivesALinearFieldAndParabolicPotential) {
    // One unit charge per 1 Å slice in the middle four slices of a 2 x 5 x 8 box (axis x).
    const System sys = make_system(4);
    PotentialOptions opt;
    opt.axis = 0;
    opt.n_slices = 8;
    Frame f{{row(2.5, 1, 1), row(3.5, 1, 1), row(4.5, 1, 1), row(5.5, 1, 1)}, FrameBox::orthorhombic(8, 2, 5),
            std::nullopt};
    PotentialPlan plan(sel({0, 1, 2, 3}), {1, 1, 1, 1}, opt);
    const auto out = profile(plan, sys, {f});
    const double rho = 0.1;
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(out.charge_density[i], (i >= 2 && i <= 5) ? rho : 0.0, 1e-7);
    // Inside the slab the field grows by rho per slice.
    for (std::size_t i = 3; i <= 5; ++i) EXPECT_NEAR(out.field[i] - out.field[i - 1], kField * rho, 1e-3) << i;
    // Beyond the slab it is constant at the slab's total charge per area, rho * 4.
    EXPECT_NEAR(out.field[6], kField * rho * 4.0, 1e-3);
    EXPECT_NEAR(out.field[7], out.field[6], 1e-4);
    // The potential's second difference inside the slab is -rho.
    for (std::size_t i = 3; i <= 4; ++i)
        EXPECT_NEAR(out.potential[i + 1] - 2.0 * out.potential[i] + out.potential[i - 1], -kPotential * rho, 1e-4) << i;
}

TEST(Potential, SymmetrizeCentresOnTheSelectionAndCancelsAnOddField) {
    // A neutral pair placed mirror-symmetrically about its own centre: the field is antisymmetric
    // about the centre and the mirror average removes it.
    const System sys = make_system(2);
    PotentialOptions opt;
    opt.bin = 1.0;
    opt.symmetrize = true;
    PotentialPlan plan(sel({0, 1}), {1.0, -1.0}, opt);
    const Frame f{{row(0, 0, 6.5), row(0, 0, 3.5)}, FrameBox::orthorhombic(10, 10, 10), std::nullopt};
    const auto out = profile(plan, sys, {f});
    EXPECT_TRUE(out.centered);
    EXPECT_TRUE(out.symmetrized);
    EXPECT_EQ(out.bounds, (std::array<float, 2>{-5.0f, 5.0f}));
    // Centre at 5: charges land at +1.5 and -1.5, slices 6 and 3.
    EXPECT_NEAR(out.charge_density[6], 0.0, 1e-9);  // (+0.01 + -0.01)/2 after mirroring
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(out.charge_density[i], out.charge_density[9 - i], 1e-9);
        EXPECT_NEAR(out.field[i], out.field[9 - i], 1e-5);
    }
}

TEST(Potential, BoxlessBoundsDiscardsAndCorrection) {
    const System sys = make_system(3);
    // All selected atoms at one height, not centred: the profile spans exactly one bin.
    PotentialOptions opt;
    opt.bin = 0.5;
    PotentialPlan flat(sel({0, 1}), {1.0, 1.0, 0.0}, opt);
    const Frame same{{row(0, 0, 3), row(2, 1, 3), row(0, 0, 0)}, FrameBox::none(), std::nullopt};
    auto out = profile(flat, sys, {same});
    EXPECT_FALSE(out.used_box);
    EXPECT_EQ(out.bounds, (std::array<float, 2>{3.0f, 3.5f}));
    ASSERT_EQ(out.charge_density.size(), 1u);
    // Area: perpendicular spans 1 (y) and 2 (x); volume 0.5 * 2 = 1.
    EXPECT_NEAR(out.charge_density[0], 2.0, 1e-6);

    // Box-less: the atom at the upper bound lands in the last slice; an atom outside the first
    // frame's bounds is skipped later; a later box is ignored.
    opt.bin = 1.0;
    PotentialPlan bounded(sel({0, 1}), {1.0, -1.0, 0.0}, opt);
    const Frame first{{row(0, 0, 0), row(1, 1, 4), row(0, 0, 0)}, FrameBox::none(), std::nullopt};
    const Frame later{{row(0, 0, -3), row(1, 1, 4), row(0, 0, 0)}, FrameBox::orthorhombic(9, 9, 9), std::nullopt};
    out = profile(bounded, sys, {first, later});
    ASSERT_EQ(out.charge_density.size(), 4u);
    EXPECT_NEAR(out.charge_density[0], 0.5, 1e-7);  // one of two frames
    EXPECT_NEAR(out.charge_density[3], -1.0, 1e-7);

    // Discards: the first two and the last field and potential entries are 0.
    PotentialOptions d;
    d.n_slices = 10;
    d.discard_start = 2;
    d.discard_end = 1;
    PotentialPlan discard(sel({0, 1, 2}), {1.0, -1.0, 0.0}, d);
    out = profile(discard, sys, {plates()});
    for (const std::size_t i : {0u, 1u, 2u, 9u}) {
        EXPECT_EQ(out.field[i], 0.0f) << i;
        EXPECT_EQ(out.potential[i], 0.0f) << i;
    }
    EXPECT_NEAR(out.field[3], kField * 0.005, 1e-4);

    // Correction: empty slices keep density 0 and their field value.
    d.discard_start = d.discard_end = 0;
    d.correct = true;
    PotentialPlan corrected(sel({0, 1, 2}), {1.5, -0.5, 0.0}, d);
    out = profile(corrected, sys, {plates()});
    EXPECT_TRUE(out.corrected);
    EXPECT_NEAR(out.charge_density[2], 0.01, 1e-7);
    EXPECT_NEAR(out.charge_density[6], -0.01, 1e-7);
    EXPECT_EQ(out.charge_density[0], 0.0f);
    EXPECT_EQ(out.field[0], 0.0f);
}

TEST(Potential, EmptySelectionAndErrors) {
    const System sys = make_system(3);
    PotentialPlan empty(sel({}), {0, 0, 0});
    const auto out = profile(empty, sys, {plates(), plates()});
    EXPECT_EQ(out.n_frames, 2u);
    EXPECT_TRUE(out.potential.empty());
    EXPECT_EQ(out.bounds, (std::array<float, 2>{0.0f, 0.0f}));

    const auto with = [](auto change) {
        PotentialOptions o;
        change(o);
        return o;
    };
    const auto expect_parse = [&](PotentialOptions o, std::vector<double> q, std::string_view msg) {
        PotentialPlan p(sel({0, 1}), std::move(q), o);
        quor_test::expect_error<TrajError>([&] { run(p, sys, {plates()}); }, TrajError::Kind::Parse, msg);
    };
    const std::vector<double> q{1, -1, 0};
    expect_parse(with([](auto& o) { o.axis = 3; }), q, "potential axis must be 0, 1, or 2");
    expect_parse(with([](auto& o) { o.bin = std::nan(""); }), q, "potential bin must be finite and > 0");
    expect_parse(with([](auto& o) { o.length_scale = 0; }), q, "potential length_scale must be finite and > 0");
    expect_parse({}, {1, std::nan(""), 0}, "potential charges must contain only finite values");
    expect_parse(with([](auto& o) { o.n_slices = 0; }), q, "potential n_slices must be > 0");
    expect_parse(with([](auto& o) {
                     o.n_slices = 3;
                     o.discard_start = 2;
                     o.discard_end = 1;
                 }),
                 q, "potential discard_start + discard_end must be smaller than n_slices");
    expect_parse(with([](auto& o) {
                     o.bin = 5;
                     o.discard_start = 2;
                 }),
                 q, "potential discard_start + discard_end must be smaller than the number of slices");

    PotentialPlan short_charges(sel({0}), {1.0});
    expect_mismatch([&] { run(short_charges, sys, {plates()}); },
                    charges_refusal("potential charges length must match system atom count", 1, sys.n_atoms()));
    PotentialPlan outside(sel({0, 7}), q);
    expect_mismatch([&] { run(outside, sys, {plates()}); }, "potential selection index out of bounds");
    PotentialPlan box_lost(sel({0, 1}), q);
    expect_mismatch([&] { run(box_lost, sys, {plates(), plates(0.0, FrameBox::none())}); },
                    "potential currently requires orthorhombic boxes when box metadata is present");
    PotentialOptions fine;
    fine.bin = 1e-9;
    PotentialPlan huge(sel({0, 1}), q, fine);
    expect_mismatch([&] { run(huge, sys, {plates()}); }, "potential slice count is too large");
    PotentialPlan flat_box(sel({0, 1}), q);
    expect_mismatch([&] { run(flat_box, sys, {plates(0.0, FrameBox::orthorhombic(10, 0, 10))}); },
                    "potential requires positive cross-sectional area");
}

}  // namespace
}  // namespace plans_membrane_potential_test
}  // namespace quor_engine::plans
