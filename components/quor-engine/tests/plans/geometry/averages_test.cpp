// Principal axes, centring, fluctuations and averaged structures on hand-built frames.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/pucker.hpp"
#include "quor_engine/plans/geometry/rms.hpp"
#include "quor_engine/plans/geometry/transform.hpp"
#include "quor_core/inertia.hpp"

namespace quor_engine::plans {
namespace plans_geometry_averages_test {
namespace {

using namespace testing;
using quor_core::FrameBox;

// Three atoms on a line along x, moved along x by `x`.
Frame line(double x, FrameBox box = FrameBox::none()) {
    // Atom 1 and the unweighted centre both sit at x, so line(1) puts the atoms at x = 0, 1 and 2,
    // the positions most expected values below start from.
    return {{row(x - 1, 0, 0), row(x, 0, 0), row(x + 1, 0, 0)}, box, std::nullopt};
}

TEST(PrincipalAxes, AtomsOnALine) {
    const System s = make_system(3);
    PrincipalAxesPlan axes(sel({0, 1, 2}), false);
    // Each frame gives one row of 12 values: nine for the axes, then the three moments at offsets
    // 9 to 11. About the centre the atoms lie at -1, 0 and 1, so with unit weights the moment
    // along the line is 0 and the two across it are 1 + 0 + 1 = 2. The frame moved to x = 7 must
    // give the same numbers.
    const auto m = matrix(run(axes, s, {line(0), line(7)}));
    ASSERT_EQ(m.rows, 2u);
    for (std::size_t f = 0; f < 2; ++f) {
        EXPECT_NEAR(m.data[12 * f + 9], 0, 1e-6);
        EXPECT_NEAR(m.data[12 * f + 10], 2, 1e-6);
        EXPECT_NEAR(m.data[12 * f + 11], 2, 1e-6);
        // An axis may point either way along the line, so its sign is left open.
        EXPECT_NEAR(std::abs(m.data[12 * f + 0]), 1, 1e-6);  // first column is +-x
    }
    AlignPrincipalAxisPlan align(sel({0, 1, 2}), false);
    const auto a = matrix(run(align, s, {line(0)}));
    EXPECT_NEAR(std::abs(a.data[0]), 1, 1e-6);
    EXPECT_NEAR(a.data[9], 0, 1e-6);
    // The column count does not depend on having seen a frame.
    EXPECT_EQ(matrix(run(align, s, {})).cols, 12u);

    // With nothing selected the frame still gets its row, and its moments are zero rather than
    // NaN. Comparing everything from offset 9 to the end also pins the output to a single row.
    PrincipalAxesPlan empty(sel({}), true);
    const auto e = matrix(run(empty, s, {line(3)}));
    EXPECT_EQ(std::vector<float>(e.data.begin() + 9, e.data.end()), (std::vector<float>{0, 0, 0}));
}

// Seven weighted atoms (one past a multiple of four), every coordinate a multiple of 1/4 so that it
// stays exact in single precision a million angstroms out: the moments match a two-pass sum in long
// double, and moving the body that far changes none of them beyond rounding.
TEST(PrincipalAxes, MomentsOfAWeightedBodyFarFromTheOrigin) {
    const std::vector<float> masses = {12.011f, 1.008f, 15.999f, 14.007f, 1.008f, 32.06f, 12.011f};
    const double shape[7][3] = {{0, 0, 0},  {1.25, 0.5, -0.75}, {-2, 1.5, 0.25}, {0.75, -1.25, 2},
                                {3, 0.25, 1}, {-0.5, -2.25, -1.5}, {1.5, 2.75, -0.25}};
    // The shift enters y with the opposite sign, so the three coordinates do not all move alike.
    // Each call builds its own plan and system, and hands back just the moments, as the axes have
    // no fixed sign to compare.
    const auto moments = [&](double shift) {
        Frame f{{}, FrameBox::none(), std::nullopt};
        for (const auto& p : shape) f.rows.push_back(row(p[0] + shift, p[1] - shift, p[2] + shift));
        PrincipalAxesPlan plan(sel({0, 1, 2, 3, 4, 5, 6}), true);
        const auto m = matrix(run(plan, make_system(7, masses), {f}));
        return std::array<double, 3>{m.data[9], m.data[10], m.data[11]};
    };
    // The reference: centre first, then the tensor about it, in long double.
    long double total = 0, c[3] = {0, 0, 0};
    // Sums mass times position on the unshifted shape; the division by the total mass below turns
    // it into the centre of mass.
    for (int k = 0; k < 7; ++k) {
        total += masses[k];
        for (int a = 0; a < 3; ++a) c[a] += masses[k] * static_cast<long double>(shape[k][a]);
    }
    for (auto& v : c) v /= total;
    // Order of the six entries: xx, yy, zz, xy, xz, yz. The products off the diagonal are
    // subtracted, as the inertia tensor defines them, and the call below takes them in this same
    // order.
    long double t[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 7; ++k) {
        const long double d[3] = {shape[k][0] - c[0], shape[k][1] - c[1], shape[k][2] - c[2]};
        t[0] += masses[k] * (d[1] * d[1] + d[2] * d[2]);
        t[1] += masses[k] * (d[0] * d[0] + d[2] * d[2]);
        t[2] += masses[k] * (d[0] * d[0] + d[1] * d[1]);
        t[3] -= masses[k] * d[0] * d[1];
        t[4] -= masses[k] * d[0] * d[2];
        t[5] -= masses[k] * d[1] * d[2];
    }
    const auto expected = quor_core::principal_axes_from_inertia(
        static_cast<double>(t[0]), static_cast<double>(t[1]), static_cast<double>(t[2]), static_cast<double>(t[3]),
        static_cast<double>(t[4]), static_cast<double>(t[5]));
    // Shift 0 checks the formula, 1e6 the precision. Near 1e6 neighbouring floats are 1/16 apart,
    // so the quarters survive. Squares there reach 1e12, and a tensor summed about the origin in
    // double would lose more to cancellation than the tolerance allows. All three moments share
    // one tolerance, scaled by the last of them.
    for (const double shift : {0.0, 1e6}) {
        const auto got = moments(shift);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], expected.moments[a], 1e-5 * expected.moments[2]) << shift;
    }
}

TEST(Centring, TargetsAndModes) {
    // Unequal masses make the weighted and unweighted centres differ, and atom 1 weighs nothing.
    const System s = make_system(3, {1, 0, 3});
    auto centred = [&](CenterTarget t, bool mw, std::vector<std::uint32_t> atoms, Frame f) {
        CenterTrajectoryPlan plan(sel(atoms), t, mw);
        return series(run(plan, s, {f}));
    };
    const FrameBox box = FrameBox::orthorhombic(10, 20, 30);
    // The weighted centre is (1*0 + 0*1 + 3*2) / 4 = 1.5 and the box centre is (5, 10, 15), so
    // every x moves by 3.5, giving 3.5, 4.5 and 5.5.
    EXPECT_EQ(centred(center_target_from_text("BOX", std::nullopt), true, {0, 1, 2}, line(1, box)),
              (std::vector<float>{3.5, 10, 15, 4.5, 10, 15, 5.5, 10, 15}));
    // Empty selection: every atom moves by the target itself; origin mode then moves nothing.
    EXPECT_EQ(centred(center_target_from_text("box", Vec3d{1, 1, 1}), false, {}, line(1, box)),
              (std::vector<float>{5, 10, 15, 6, 10, 15, 7, 10, 15}));
    EXPECT_EQ(centred(center_target_from_text("origin", std::nullopt), false, {}, line(1)),
              (std::vector<float>{0, 0, 0, 1, 0, 0, 2, 0, 0}));
    // Atom 1 at (1, 0, 0) must land on (0, 1, 2), so all three atoms move by (-1, 1, 2), not just
    // the selected one. The centre has to be unweighted here, since the selection's total mass is
    // zero.
    EXPECT_EQ(centred(center_target_from_text("Point", Vec3d{0, 1, 2}), false, {1}, line(1)),
              (std::vector<float>{-1, 1, 2, 0, 1, 2, 1, 1, 2}));
    // The target itself parses; the missing box is found when the frame is run.
    expect_mismatch([&] { centred(center_target_from_text("box", std::nullopt), false, {0}, line(1)); },
                    "orthorhombic box required for PBC");
    // Names match in any letter case, as "BOX" and "Point" show above, but surrounding spaces are
    // not trimmed.
    quor_test::expect_error<TrajError>([] { center_target_from_text(" box", std::nullopt); }, TrajError::Kind::Invalid,
                                       "mode must be one of: 'box', 'origin', 'point'");
    quor_test::expect_error<TrajError>([] { center_target_from_text("point", std::nullopt); },
                                       TrajError::Kind::Invalid, "point required for mode=point");

    ScalePlan scale(10.0f);
    EXPECT_EQ(series(run(scale, s, {line(1)})), (std::vector<float>{0, 0, 0, 10, 0, 0, 20, 0, 0}));
    TranslatePlan zero({0, 0, 0});
    EXPECT_EQ(series(run(zero, s, {line(1)})), (std::vector<float>{0, 0, 0, 1, 0, 0, 2, 0, 0}));
    // The nine numbers are read row by row: x becomes 1 + 2*1 = 3, y stays 1 and z becomes 1 + 1 =
    // 2. Read by columns they would give x = 1 and y = 3.
    TransformPlan shear({1, 2, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 1});
    const Frame f{{row(1, 1, 1)}, FrameBox::none(), std::nullopt};
    EXPECT_EQ(series(run(shear, make_system(1), {f})), (std::vector<float>{3, 1, 2}));
}

TEST(Fluctuations, SmallRunsAndTheBFactorScale) {
    const System s = make_system(3);
    // Atom 1 alternates between x = 0 and x = 2 (RMSF 1); the others stand still.
    auto frame = [](double x) { return Frame{{row(5, 5, 5), row(x, 0, 0), row(1, 2, 3)}, FrameBox::none(), std::nullopt}; };
    const std::vector<Frame> frames{frame(0), frame(2), frame(0), frame(2)};
    RmsfPlan rmsf(sel({1, 2}));
    // Atom 1 has mean x = 1 and is off by 1 in each frame, so its mean square is 1 and so is the
    // root. Results follow the selection, with the still atom 2 second.
    EXPECT_EQ(series(run(rmsf, s, frames, 3)), (std::vector<float>{1, 0}));
    AtomicFluctPlan fluct(sel({1, 2}));
    EXPECT_EQ(series(run(fluct, s, frames, 3)), (std::vector<float>{1, 0}));
    BfactorsPlan b(sel({1}));
    // The factor is 8 * pi^2 / 3 times the mean square fluctuation, which is 1 here.
    EXPECT_FLOAT_EQ(series(run(b, s, frames))[0], 26.318945f);
    // No frames give a B-factor of 0, unlike the tensors below, which become NaN.
    EXPECT_EQ(series(run(b, s, {})), (std::vector<float>{0}));
    // A single frame equals its own mean. The plan has already run once, so this also shows that a
    // new run starts its sums afresh.
    EXPECT_EQ(series(run(rmsf, s, {frame(3)})), (std::vector<float>{0, 0}));

    AtomicAdpPlan adp(sel({1, 2}));
    const auto m = matrix(run(adp, s, frames));
    EXPECT_EQ(m.rows, 2u);
    // Each atom has six values. Atom 1 varies along x alone, with variance 1, so just its first
    // entry is non-zero.
    EXPECT_EQ(m.data, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // No frames: a row per atom, without a tensor to give.
    const auto none = matrix(run(adp, s, {}));
    EXPECT_EQ(none.rows, 2u);
    EXPECT_EQ(none.cols, 6u);
    for (const float v : none.data) EXPECT_TRUE(std::isnan(v));
}

TEST(PerResidueRmsd, ResiduesReferencesAndAlignment) {
    quor_core::AtomTable atoms;
    // Residue numbers 5, 2, 5, the last in another chain: three residues, three columns in atom
    // order, though two share a number.
    atoms.atom_name_ids.assign(3, 0);
    atoms.residue_name_ids.assign(3, 0);
    atoms.residue_numbers = {5, 2, 5};
    atoms.chain_ids = {0, 0, 1};
    atoms.element_ids.assign(3, 0);
    atoms.masses.assign(3, 1.0f);
    const System s = System::with_atoms(std::move(atoms), quor_core::StringInterner(), line(0).rows);
    RmsdPerResPlan plain(sel({0, 1, 2}), false, false);
    // line(0) is both the first frame and the topology's coordinates, so the first row is zero
    // against either. Each residue has one atom, so the move by 2 is the RMSD in every column.
    const auto m = matrix(run(plain, s, {line(0), line(2)}));
    EXPECT_EQ(plain.residue_numbers(), (std::vector<std::int32_t>{5, 2, 5}));
    EXPECT_EQ(m.cols, 3u);
    EXPECT_EQ(m.data, (std::vector<float>{0, 0, 0, 2, 2, 2}));
    // Both frames are pure shifts of the topology's coordinates, so superposing them leaves
    // nothing.
    RmsdPerResPlan fitted(sel({0, 1, 2}), true, true);
    for (const float v : matrix(run(fitted, s, {line(3), line(-4)})).data) EXPECT_NEAR(v, 0.0f, 1e-6);
    RmsdPerResPlan empty(sel({}), true, true);
    // An empty selection keeps a row per frame but has no columns.
    const auto e = matrix(run(empty, s, {line(0), line(1)}));
    EXPECT_EQ(e.rows, 2u);
    EXPECT_EQ(e.cols, 0u);
    EXPECT_EQ(matrix(run(plain, s, {})).cols, 3u);
    // The last flag asks for the topology's coordinates as reference, and this system was built
    // without them.
    RmsdPerResPlan no_ref(sel({0}), false, true);
    expect_mismatch([&] { run(no_ref, make_system(3), {line(0)}); }, "no topology reference coords");
}

TEST(AveragedStructures, MeansAndRunningWindows) {
    const System s = make_system(3);
    const std::vector<Frame> frames{line(0), line(3), line(6), line(9)};
    MeanStructurePlan mean(sel({1}));
    EXPECT_EQ(series(run(mean, s, frames, 3)), (std::vector<float>{4.5, 0, 0}));
    // No frames: the structure's three coordinates, without a mean.
    const std::vector<float> none = series(run(mean, s, {}));
    ASSERT_EQ(none.size(), 3u);
    for (const float v : none) EXPECT_TRUE(std::isnan(v));

    auto rows_x = [&](std::size_t window) {
        RunningAveragePlan plan(sel({1}), window);
        const auto m = matrix(run(plan, s, frames, 3));
        std::vector<float> x;
        for (std::size_t r = 0; r < m.rows; ++r) x.push_back(m.data[r * m.cols]);
        return x;
    };
    // The window trails the current frame and is shorter at the start: 0, (0 + 3) / 2 = 1.5, (0 +
    // 3 + 6) / 3 = 3, then (3 + 6 + 9) / 3 = 6.
    EXPECT_EQ(rows_x(3), (std::vector<float>{0, 1.5, 3, 6}));
    EXPECT_EQ(rows_x(1), (std::vector<float>{0, 3, 6, 9}));
    // A window longer than the run averages all frames so far, and 0 means the same.
    EXPECT_EQ(rows_x(10), rows_x(0));
    RunningAveragePlan empty(sel({}), 2);
    const auto e = matrix(run(empty, s, frames));
    EXPECT_EQ(e.rows, 4u);
    EXPECT_EQ(e.cols, 0u);
}

// A six-membered ring of radius 1.4 with atoms alternately `h` above and below its plane (a chair),
// tilted about x so that the plane is not a coordinate plane.
Frame chair(double h) {
    Frame f;
    const double tilt = 0.4;
    for (int j = 0; j < 6; ++j) {
        const double t = 2 * M_PI * j / 6;
        const double x = 1.4 * std::cos(t), y = 1.4 * std::sin(t), z = (j % 2 ? -h : h);
        // The offset of 3 in x keeps the ring's centre off the origin. The three raised and three
        // lowered atoms cancel, so that centre stays at (3, 0, 0) for any h.
        f.rows.push_back(row(x + 3, std::cos(tilt) * y - std::sin(tilt) * z, std::sin(tilt) * y + std::cos(tilt) * z));
    }
    return f;
}

TEST(Pucker, ChairsPlanarRingsAndSmallSets) {
    const System s = make_system(6);
    PuckerPlan amp(sel({0, 1, 2, 3, 4, 5}), PuckerPlan::metric_from_text("AMPLITUDE"), false);
    const auto a = series(run(amp, s, {chair(0.25), chair(0.0)}));
    // The amplitude equals the height of each atom, 0.25, and not the Cremer-Pople total, which
    // would be sqrt(6) * 0.25, about 0.61.
    EXPECT_NEAR(a[0], 0.25, 1e-6);
    EXPECT_NEAR(a[1], 0.0, 1e-6);
    PuckerPlan radius(sel({0, 1, 2, 3, 4, 5}), PuckerPlan::Metric::MaxRadius, true);
    const auto r = matrix(run(radius, s, {chair(0.25)}));
    EXPECT_EQ(r.cols, 2u);
    // The farthest atom is 1.4 out in the plane and 0.25 off it, about 1.422 from the centre.
    EXPECT_NEAR(r.data[0], std::hypot(1.4, 0.25), 1e-6);
    // The last constructor flag adds a second column, an angle in degrees kept in [0, 360).
    EXPECT_GE(r.data[1], 0.0f);
    EXPECT_LT(r.data[1], 360.0f);
    // Two atoms define no ring plane, so amplitude and angle are both expected as zero.
    PuckerPlan two(sel({0, 1}), PuckerPlan::Metric::Amplitude, true);
    const auto t = matrix(run(two, s, {chair(0.25)}));
    EXPECT_NEAR(t.data[0], 0.0, 1e-6);
    EXPECT_EQ(t.data[1], 0.0f);
    PuckerPlan empty(sel({}), PuckerPlan::Metric::Amplitude, true);
    EXPECT_EQ(matrix(run(empty, s, {chair(0.25)})).data, (std::vector<float>{0, 0}));
    // Without frames there are no rows, whereas a frame with an empty selection gives a row of
    // zeros.
    EXPECT_EQ(matrix(run(empty, s, {})).rows, 0u);
    quor_test::expect_error<TrajError>([] { PuckerPlan::metric_from_text("amplitude "); }, TrajError::Kind::Invalid,
                                       "metric must be 'max_radius' or 'amplitude'");
}

}  // namespace
}  // namespace plans_geometry_averages_test
}  // namespace quor_engine::plans
