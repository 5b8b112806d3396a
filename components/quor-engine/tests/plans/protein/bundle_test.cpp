// Helix bundle geometry per frame.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/protein/bundle.hpp"

namespace quor_engine::plans {
namespace plans_protein_bundle_test {
namespace {

using namespace plans::testing;

executor::BundleOutput bundle_of(const executor::PlanOutput& out) { return std::get<executor::BundleOutput>(out); }

// Two helices, atoms: top of helix 1 (0, 1), top of helix 2 (2, 3), bottom 1 (4, 5), bottom 2
// (6, 7), kink 1 (8), kink 2 (9). Helix 1 stands at x = -5, helix 2 at x = +5, both leaning
// outwards by `lean` at each end; both 20 high, the bundle axis z before the tilt about y.
Frame two_helices(double lean, double tilt_axis = 0.0, std::optional<float> time = std::nullopt) {
    const auto place = [&](double x, double y, double z) {
        // Rotate the whole arrangement about y by `tilt_axis`.
        const double c = std::cos(tilt_axis), s = std::sin(tilt_axis);
        return row(c * x + s * z, y, -s * x + c * z);
    };
    Frame f;
    f.rows = {place(-5 - lean - 0.5, 0, 10), place(-5 - lean + 0.5, 0, 10), place(5 + lean - 0.5, 0, 10),
              place(5 + lean + 0.5, 0, 10),     place(-5 + lean - 0.5, 0, -10), place(-5 + lean + 0.5, 0, -10),
              place(5 - lean - 0.5, 0, -10),    place(5 - lean + 0.5, 0, -10),  place(-5, 0, 0),
              place(5 + 2, 0, 0)};
    f.time = time;
    return f;
}

BundlePlan plan_of(bool z_reference, bool kink = false) {
    BundlePlan p(sel({0, 1, 2, 3}), sel({4, 5, 6, 7}), 2, z_reference, false);
    if (kink) p.with_kink_selection(sel({8, 9}));
    return p;
}

TEST(BundlePlan, GeometryInTheBundleFrameAndTheLaboratoryFrame) {
    const System s = make_system(10);
    auto lab = plan_of(true, true);
    auto own = plan_of(false, true);
    const auto a = bundle_of(run(lab, s, {two_helices(2.0)}));
    const auto b = bundle_of(run(own, s, {two_helices(2.0)}));
    EXPECT_EQ(a.labels, (std::vector<std::string>{"axis_1", "axis_2"}));
    EXPECT_TRUE(a.has_kink);
    for (std::size_t k = 0; k < a.tilt.size(); ++k) {
        EXPECT_NEAR(a.tilt[k], b.tilt[k], 1e-4);
        EXPECT_NEAR(a.length[k], b.length[k], 1e-4);
    }
    EXPECT_NEAR(a.reference_axis[2], 1.0f, 1e-6);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(a.length[k], std::hypot(20.0, 4.0), 1e-4);
        EXPECT_NEAR(a.distance[k], 5.0f, 1e-5);
        EXPECT_NEAR(a.tilt[k], std::atan2(4.0, 20.0) * 180 / M_PI, 1e-4);
        // Both lean away from the axis: all of their tilt is radial.
        EXPECT_NEAR(a.radial_tilt[k], a.tilt[k], 1e-4);
        EXPECT_NEAR(a.lateral_tilt[k], 0.0f, 1e-4);
    }
    EXPECT_NEAR(a.kink_angle[0], 0.0f, 1e-3);
    EXPECT_NEAR(a.kink_angle[1], std::atan2(4.0, 10.0) * 180 / M_PI, 1e-3);

    // A tilted bundle measured in its own frame is the upright one; lengths and distances do not
    // depend on the frame.
    auto lab_tilted = plan_of(true);
    auto own_tilted = plan_of(false);
    const auto t_lab = bundle_of(run(lab_tilted, s, {two_helices(2.0, 0.4)}));
    const auto t_own = bundle_of(run(own_tilted, s, {two_helices(2.0, 0.4)}));
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(t_own.tilt[k], a.tilt[k], 1e-3);
        EXPECT_NEAR(t_lab.length[k], t_own.length[k], 1e-4);
        EXPECT_NEAR(t_lab.distance[k], t_own.distance[k], 1e-4);
    }
    EXPECT_FALSE(t_lab.has_kink);
    EXPECT_TRUE(t_lab.kink.empty() && t_lab.kink_angle.empty());
    EXPECT_NEAR(t_lab.reference_axis[0], std::sin(0.4), 1e-5);
    EXPECT_NEAR(t_own.tilt[0], t_own.tilt[1], 1e-4);
}

TEST(BundlePlan, DegenerateHelicesBoxesMassesAndTimes) {
    // Helix 1 with top and bottom at the same point on the bundle axis.
    System s = make_system(4, {0, 0, 1, 1});
    BundlePlan p(sel({0, 1}), sel({2, 3}), 2, true, true);
    Frame f;
    f.rows = {row(0, 0, 0), row(8, 0, 10), row(0, 0, 0), row(8, 0, -10)};
    const auto d = bundle_of(run(p, s, {f, f, f}, 2));
    EXPECT_EQ(d.direction[0], 0.0f);
    EXPECT_NEAR(d.tilt[0], 90.0f, 1e-5);
    EXPECT_EQ(d.radial_tilt[0], 0.0f);
    EXPECT_EQ(d.time, (std::vector<float>{0, 1, 2}));

    // A group split over the boundary is made whole around its first atom; zero masses give the
    // geometric centre.
    const System one = make_system(4, {1, 1, 0, 0});
    BundlePlan split(sel({0, 1}), sel({2, 3}), 1, true, true);
    Frame g;
    g.rows = {row(9.5, 0, 5), row(0.5, 0, 5), row(3, 0, 0), row(4, 0, 0)};
    g.box = FrameBox::orthorhombic(10, 10, 10);
    const auto w = bundle_of(run(split, one, {g}));
    // Top centre (10, 0, 5), bottom (3.5, 0, 0): both relative to the centre (6.75, 0, 2.5).
    EXPECT_NEAR(w.top[0], 3.25f, 1e-5);
    EXPECT_NEAR(w.bottom[0], -3.25f, 1e-5);
    EXPECT_TRUE(w.used_box);

    Frame bad = g;
    bad.box = FrameBox::triclinic({{{1, 0, 0}, {2, 0, 0}, {0, 0, 1}}});
    BundlePlan singular(sel({0, 1}), sel({2, 3}), 1);
    expect_mismatch([&] { run(singular, one, {g, bad}, 1); }, "box matrix not invertible");
}

TEST(BundlePlan, OptionErrors) {
    const System s = make_system(10);
    const auto fails = [&](BundlePlan plan, TrajError::Kind kind, std::string_view message) {
        quor_test::expect_error<TrajError>([&] { plan.init(s, executor::Device()); }, kind, message);
    };
    fails(BundlePlan(sel({0}), sel({1}), 0), TrajError::Kind::Parse, "bundle n_axes must be > 0");
    fails(BundlePlan(sel({0}), sel({1}), 1, false, true, -1.0), TrajError::Kind::Parse,
          "bundle length_scale must be finite and > 0");
    fails(BundlePlan(sel({}), sel({1}), 1), TrajError::Kind::Mismatch,
          "bundle top and bottom selections must be non-empty");
    fails(BundlePlan(sel({0, 1, 2, 3, 4, 5, 6}), sel({7, 8}), 2), TrajError::Kind::Mismatch,
          "bundle selection sizes must be divisible by n_axes");
    fails(BundlePlan(sel({0, 1}), sel({7, 8}), 2).with_kink_selection(sel({})), TrajError::Kind::Mismatch,
          "bundle kink selection size must be divisible by n_axes");
    BundlePlan p(sel({0, 1}), sel({7, 8}), 2);
    p.init(s, executor::Device());
    ASSERT_TRUE(p.io_selection());
    EXPECT_EQ(std::vector<std::uint32_t>(p.io_selection()->begin(), p.io_selection()->end()),
              (std::vector<std::uint32_t>{0, 1, 7, 8}));
    const std::vector<std::uint32_t> wrong{0, 1, 8, 7};
    expect_mismatch([&] { p.process_chunk_selected(quor_core::FrameChunk{}, wrong, s, executor::Device()); },
                    "bundle selected chunk does not match expected IO selection");
}

}  // namespace
}  // namespace plans_protein_bundle_test
}  // namespace quor_engine::plans
