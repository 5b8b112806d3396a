// Solvent orientation and polarisation around a one-atom solute with waters placed so that every
// angle and dipole is known exactly: bisector towards and away from the solute, cancelling bonds,
// a plane facing the solute, the distance window, the reference points and the option errors.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/solvent_orientation.hpp"
#include "quor_engine/plans/solvent/solvent_polarization.hpp"

namespace quor_engine::plans {
namespace plans_solvent_solvent_orientation_test {
namespace {

using namespace testing;

constexpr double kDebyePerEA = 4.802689838129496;  // e x Å to debye

// Atom 0: the solute at the origin. Then four waters (O, H, H):
//  1. O (3,0,0), bisector +x, away from the solute: cos1 = 1, plane normal along z: cos2 = 0;
//  2. O (0,3,0), bisector -y, towards the solute: cos1 = -1, cos2 = 0;
//  3. O (0,0,3), bonds cancel: cos1 = 0 and cos2 = 0;
//  4. O (0,0,3.5), bisector +y, plane normal along z = r: cos1 = 0, |cos2| = 1.
std::vector<Row4> solvated() {
    return {row(0, 0, 0),
            row(3, 0, 0),   row(3.6, 0.8, 0),  row(3.6, -0.8, 0),
            row(0, 3, 0),   row(0.8, 2.4, 0),  row(-0.8, 2.4, 0),
            row(0, 0, 3),   row(0, 0.8, 3),    row(0, -0.8, 3),
            row(0, 0, 3.5), row(0.8, 0.6, 3.5), row(-0.8, 0.6, 3.5)};
}

const std::vector<std::uint32_t> kO{1, 4, 7, 10}, kH1{2, 5, 8, 11}, kH2{3, 6, 9, 12};

TEST(SolventOrientation, KnownAnglesProfilesAndWindow) {
    const System sys = make_system(13);
    SolventOrientationOptions opt;
    opt.r_max = 3.2;
    opt.cbin = 0.5;
    opt.rbin = 1.0;
    opt.r_profile_max = 4.5;
    SolventOrientationPlan plan(sel({0}), kO, kH1, kH2, opt);
    const auto out = std::get<executor::SOrientOutput>(run(plan, sys, {{solvated()}}));
    ASSERT_EQ(out.r.size(), 5u);
    EXPECT_FLOAT_EQ(out.r_profile_max, 5.0f);
    EXPECT_EQ(out.counts, (std::vector<std::uint64_t>{0, 0, 0, 4, 0}));
    EXPECT_NEAR(out.mean_cos_theta1[3], 0.0, 1e-6);
    EXPECT_NEAR(out.mean_p2_theta2[3], (-1.0 - 1.0 - 1.0 + 2.0) / 4.0, 1e-6);
    EXPECT_NEAR(out.cumulative_p2_theta2[4], -1.0, 1e-6);
    EXPECT_FLOAT_EQ(out.count_density[3], 4.0f);
    EXPECT_FLOAT_EQ(out.cumulative_r[0], 1.0f);
    // Window: the three waters at 3 Å; cos1 = 1 in the last bin, -1 in the first, 0 in bin 2.
    EXPECT_EQ(out.window_count, 3u);
    EXPECT_EQ(out.cos_theta1, (std::vector<float>{-0.75f, -0.25f, 0.25f, 0.75f}));
    const float third = static_cast<float>(1.0 / 1.5);
    EXPECT_EQ(out.cos_theta1_distribution, (std::vector<float>{third, 0.0f, third, third}));
    EXPECT_EQ(out.abs_cos_theta2_distribution, (std::vector<float>{2.0f, 0.0f}));
    EXPECT_NEAR(out.window_mean_cos_theta1, 0.0, 1e-6);
    EXPECT_NEAR(out.window_mean_p2_theta2, -1.0, 1e-6);
    EXPECT_FLOAT_EQ(out.average_shell_size, 3.0f);
    EXPECT_FALSE(out.used_box);

    // The vector from atom 2 to atom 3: water 1 (along -y) and water 4 (along -x) are perpendicular
    // to r; the window keeps water 4 out, and a wider window takes it in with |cos2| = 0.
    opt.use_vector23 = true;
    opt.r_max = 4.0;
    SolventOrientationPlan v23(sel({0}), kO, kH1, kH2, opt);
    const auto vo = std::get<executor::SOrientOutput>(run(v23, sys, {{solvated()}}));
    EXPECT_EQ(vo.window_count, 4u);
    EXPECT_NEAR(vo.mean_p2_theta2[3], -1.0, 1e-6);
}

TEST(SolventOrientation, ReferencePointsAndDefaultsFromTheBox) {
    // Two solute atoms across the x face of a 10 Å box: their centre, made whole, sits at x = 0.
    const std::vector<Row4> frame{row(0.5, 5, 5), row(9.5, 5, 5)};
    const FrameBox box = FrameBox::orthorhombic(10, 10, 10);
    const std::vector<std::uint32_t> both{0, 1};
    const std::vector<float> masses{1.0f, -2.0f};  // non-positive mass weighs 1
    auto refs = reference_positions(frame, both, masses, 1.0, box, true);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_NEAR(refs[0][0], 0.0, 1e-6);
    refs = reference_positions(frame, both, masses, 0.1, box, false);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_NEAR(refs[1][0], 0.95, 1e-6);

    // Without use_com each solute atom is a reference: a water between two solute atoms counts
    // twice and the cumulative sums are per reference point and frame. The profile reaches
    // 0.495 x the smallest box edge, rounded up to whole bins.
    std::vector<Row4> rows = solvated();
    rows.push_back(row(6, 0, 0));
    const System sys = make_system(rows.size());
    SolventOrientationOptions opt;
    opt.rbin = 1.0;
    SolventOrientationPlan plan(sel({0, 13}), {1}, {2}, {3}, opt);
    const auto out = std::get<executor::SOrientOutput>(
        run(plan, sys, {{rows, FrameBox::orthorhombic(20, 9, 30)}, {rows, FrameBox::orthorhombic(20, 9, 30)}}));
    EXPECT_TRUE(out.used_box);
    EXPECT_EQ(out.n_reference_positions, 2u);
    EXPECT_FLOAT_EQ(out.r_profile_max, 5.0f);  // ceil(4.455)
    EXPECT_EQ(out.counts[3], 4u);               // 2 references x 2 frames
    EXPECT_NEAR(out.cumulative_cos_theta1[3], (1.0 - 1.0 + 1.0 - 1.0) / 4.0, 1e-6);

    // Zero frames: the empty result with the options echoed.
    SolventOrientationPlan none(sel({0}), kO, kH1, kH2, opt);
    const auto empty = std::get<executor::SOrientOutput>(run(none, sys, {}));
    EXPECT_EQ(empty.n_frames, 0u);
    EXPECT_TRUE(empty.r.empty());
    EXPECT_FLOAT_EQ(empty.rbin, 1.0f);
}

TEST(SolventOrientation, OptionErrors) {
    const System sys = make_system(13);
    const Frame f{solvated()};
    const auto parse = [&](SolventOrientationOptions o, std::string_view msg) {
        SolventOrientationPlan p(sel({0}), kO, kH1, kH2, o);
        quor_test::expect_error<TrajError>([&] { run(p, sys, {f}); }, TrajError::Kind::Parse, msg);
    };
    const auto with = [](auto change) {
        SolventOrientationOptions o;
        change(o);
        return o;
    };
    parse(with([](auto& o) { o.r_min = -1; }), "sorient r_min must be finite and >= 0");
    parse(with([](auto& o) { o.r_max = 0; }), "sorient r_max must be finite and > r_min");
    parse(with([](auto& o) { o.cbin = 0; }), "sorient cbin must be finite and > 0");
    parse(with([](auto& o) { o.rbin = NAN; }), "sorient rbin must be finite and > 0");
    parse(with([](auto& o) { o.r_profile_max = -2.0; }), "sorient r_profile_max must be finite and > 0");
    parse(with([](auto& o) { o.length_scale = 0; }), "sorient length_scale must be finite and > 0");
    SolventOrientationPlan no_solute(sel({}), kO, kH1, kH2);
    expect_mismatch([&] { run(no_solute, sys, {f}); }, "sorient requires a non-empty solute selection");
    SolventOrientationPlan uneven(sel({0}), kO, kH1, {3});
    expect_mismatch([&] { run(uneven, sys, {f}); }, "sorient solvent triplet index vectors must have identical length");
    SolventOrientationPlan outside(sel({0, 40}), kO, kH1, kH2);
    expect_mismatch([&] { run(outside, sys, {f}); }, "sorient atom index out of bounds");
    SolventOrientationPlan fine(sel({0}), kO, kH1, kH2, with([](auto& o) { o.rbin = 1e-12; }));
    expect_mismatch([&] { run(fine, sys, {f}); }, "sorient bin count is too large");
}

// Three copies of a charged water (-0.7, +0.4, +0.4), hydrogens along +x of the oxygen, at
// distances 3 (on x), 2 (on -y) and 5 (on z) from the solute at the origin.
std::vector<Row4> polar_frame() {
    std::vector<Row4> rows{row(0, 0, 0)};
    for (const auto& o : {std::array<double, 3>{3, 0, 0}, {0, -2, 0}, {0, 0, 5}})
        rows.insert(rows.end(), {row(o[0], o[1], o[2]), row(o[0] + 0.6, o[1] + 0.8, o[2]),
                                 row(o[0] + 0.6, o[1] - 0.8, o[2])});
    return rows;
}

TEST(SolventPolarization, ShellsWindowAndDipoles) {
    const System sys = make_system(10);
    const std::vector<double> q{0.0, -0.7, 0.4, 0.4, -0.7, 0.4, 0.4, -0.7, 0.4, 0.4};
    SolventPolarizationPlan plan(sel({0}), {1, 4, 7}, {2, 5, 8}, {3, 6, 9}, q, 0.0, 6.0, 1.0);
    plan.r_hist_max = 4.0;
    plan.refdip = 1.0;
    const auto out = std::get<executor::SpolOutput>(run(plan, sys, {{polar_frame()}, {polar_frame()}}));
    // Shells: 2 and 3; the molecule at 5 lies beyond the histogram but inside the window.
    EXPECT_EQ(out.shell_count, (std::vector<std::uint64_t>{0, 0, 2, 2}));
    EXPECT_EQ(out.shell_count_per_frame, (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(out.cumulative_count, (std::vector<float>{0, 0, 1, 2}));
    EXPECT_EQ(out.r, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(out.window_count, 6u);
    EXPECT_FLOAT_EQ(out.average_shell_size, 3.0f);
    // The dipole about the mean charge (0.1 / 3), so the net charge does not shift it:
    // 2 x (0.4 - 0.1 / 3) x 0.6 along +x wherever the molecule sits.
    const double mu = 2.0 * (0.4 - 0.1 / 3.0) * 0.6 * kDebyePerEA;
    EXPECT_NEAR(out.average_dipole, mu, 1e-5);
    EXPECT_NEAR(out.dipole_std, 0.0, 1e-2);
    // Only the molecule on the x axis has a radial dipole; its own axis (O to the H midpoint) is +x.
    EXPECT_NEAR(out.average_radial_dipole, mu / 3.0, 1e-4);
    EXPECT_NEAR(out.average_radial_polarization, (mu - 1.0) / 3.0, 1e-5);
    EXPECT_EQ(out.dipole_unit, "debye");
    // In nanometres (window and shells scaled with it) the dipole is the same number of debye.
    SolventPolarizationPlan in_nm(sel({0}), {1, 4, 7}, {2, 5, 8}, {3, 6, 9}, q, 0.0, 0.6, 0.1);
    in_nm.length_scale = 0.1;
    const auto nm = std::get<executor::SpolOutput>(run(in_nm, sys, {{polar_frame()}}));
    EXPECT_EQ(nm.window_count, 3u);
    EXPECT_NEAR(nm.average_dipole, mu, 1e-5);

    // A molecule exactly at r_max is histogrammed but not in the window; one at r_min is in it.
    SolventPolarizationPlan edge(sel({0}), {1, 4, 7}, {2, 5, 8}, {3, 6, 9}, q, 2.0, 3.0, 1.0);
    const auto e = std::get<executor::SpolOutput>(run(edge, sys, {{polar_frame()}}));
    EXPECT_EQ(e.window_count, 1u);
    EXPECT_NEAR(e.average_radial_dipole, 0.0, 1e-5);  // the one on -y
    EXPECT_NEAR(e.average_radial_polarization, e.average_radial_dipole, 1e-6);  // refdip 0

    // General molecules: the same waters as offsets, the axis from the first hydrogen to the
    // midpoint of the oxygen and the second hydrogen (along -y for the molecule on the x axis).
    SolventPolarizationPlan general =
        SolventPolarizationPlan(sel({0}), {}, {}, {}, q, 0.0, 3.5, 1.0)
            .with_molecules({1, 2, 3, 4, 5, 6}, {0, 3, 6}, {1, 0, 2});
    general.refdip = 2.0;
    const auto g = std::get<executor::SpolOutput>(run(general, sys, {{polar_frame()}}));
    EXPECT_EQ(g.window_count, 2u);
    // e = (O + H2)/2 - H1 relative to the oxygen: (-0.3, -1.2). On x: (mu - 2 e) . x; on -y:
    // (0 - 2 e) . (-y).
    const double ex = -0.3, ey = -1.2;
    const double en = std::sqrt(ex * ex + ey * ey);
    const double expected = ((mu - 2.0 * ex / en) + 2.0 * ey / en) / 2.0;
    EXPECT_NEAR(g.average_radial_polarization, expected, 1e-4);
}

TEST(SolventPolarization, Errors) {
    const System sys = make_system(10);
    const std::vector<double> q(10, 0.0);
    const Frame f{polar_frame()};
    const auto fails = [&](SolventPolarizationPlan& p, TrajError::Kind kind, std::string_view msg) {
        quor_test::expect_error<TrajError>([&] { run(p, sys, {f}); }, kind, msg);
    };
    const auto triplets = [&](double r_min = 0.0, double r_max = 0.32, double bin = 0.01) {
        return SolventPolarizationPlan(sel({0}), {1, 4, 7}, {2, 5, 8}, {3, 6, 9}, q, r_min, r_max, bin);
    };
    using K = TrajError::Kind;
    auto p = triplets(-1.0);
    fails(p, K::Parse, "spol r_min must be finite and >= 0");
    p = triplets(1.0, 1.0);
    fails(p, K::Parse, "spol r_max must be finite and > r_min");
    p = triplets(0.0, 1.0, 0.0);
    fails(p, K::Parse, "spol bin must be finite and > 0");
    p = triplets();
    p.refdip = INFINITY;
    fails(p, K::Parse, "spol refdip must be finite");
    p = triplets();
    p.r_hist_max = 0.0;
    fails(p, K::Parse, "spol r_hist_max must be finite and > 0");
    p = triplets();
    p.reference_atom = 3;
    fails(p, K::Mismatch, "spol reference_atom/direction_atom exceeds molecule size");
    SolventPolarizationPlan nan_q(sel({0}), {1}, {2}, {3}, std::vector<double>(10, NAN));
    fails(nan_q, K::Parse, "spol charges must contain only finite values");
    SolventPolarizationPlan uneven(sel({0}), {1, 4}, {2}, {3}, q);
    fails(uneven, K::Mismatch, "spol solvent triplet index vectors must have identical length");
    const std::vector<std::pair<std::vector<std::size_t>, std::string_view>> offsets{
        {{}, "spol molecule_offsets must start at 0"},
        {{1, 6}, "spol molecule_offsets must start at 0"},
        {{0, 5}, "spol molecule_offsets must end at molecule_atoms length"},
        {{0, 4, 3, 6}, "spol molecule_offsets must be non-decreasing"},
        {{0, 3, 3, 6}, "spol molecule_offsets may not contain empty molecules"},
        {{0, 2, 6}, "spol reference_atom/direction_atom exceeds molecule size"},
    };
    for (const auto& [off, msg] : offsets) {
        auto g = triplets().with_molecules({1, 2, 3, 4, 5, 6}, off, {0, 1, 2});
        fails(g, K::Mismatch, msg);
    }
    auto none = triplets().with_molecules({}, {0}, {0, 0, 0});
    fails(none, K::Mismatch, "spol requires at least one solvent molecule");
    auto outside = triplets().with_molecules({1, 2, 30}, {0, 3}, {0, 1, 2});
    fails(outside, K::Mismatch, "spol atom index out of bounds");
}

}  // namespace
}  // namespace plans_solvent_solvent_orientation_test
}  // namespace quor_engine::plans
