// Nematic order of hand-placed vectors: perfect alignment, reversal, skipped pairs, the reference
// axis, periodic vectors and the option errors.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/membrane/nematic.hpp"

namespace quor_engine::plans {
namespace plans_membrane_nematic_test {
namespace {

using namespace testing;

executor::TimeSeries series_of(NematicOrderPlan& plan, const System& sys, std::vector<Frame> frames) {
    return std::get<executor::TimeSeries>(run(plan, sys, std::move(frames), 1));
}

TEST(NematicOrder, AlignmentReversalAndReference) {
    // Three vectors along z (tails 0, 2, 4 below heads 1, 3, 5), one coincident pair (6, 7).
    const System sys = make_system(8);
    const Frame f{{row(0, 0, 0), row(0, 0, 2), row(3, 0, 0), row(3, 0, 1), row(0, 3, 5), row(0, 3, 9), row(1, 1, 1),
                   row(1, 1, 1)},
                  FrameBox::none(),
                  std::nullopt};
    NematicOrderPlan plan({0, 2, 4, 6}, {1, 3, 5, 7});
    auto out = series_of(plan, sys, {f, f});
    ASSERT_EQ(out.cols, 12u);
    const std::vector<float> expect{1, 0, 0, 1, -0.5f, -0.5f, 1, 0, 0, 0};
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(out.data[i], expect[i], 1e-6) << i;
    EXPECT_TRUE(std::isnan(out.data[10]));
    EXPECT_EQ(out.data[11], 3.0f);
    EXPECT_EQ(out.time, (std::vector<float>{0, 1}));

    // Reversed vectors: the same row; a reference axis along -z flips the director, P2 = 1.
    NematicOrderPlan reversed({1, 3, 5, 7}, {0, 2, 4, 6});
    const auto back = series_of(reversed, sys, {f}).data;
    for (std::size_t i = 0; i < 12; ++i)
        if (i != 10) { EXPECT_EQ(back[i], out.data[i]) << i; }
    NematicOrderPlan ref = NematicOrderPlan({0, 2, 4}, {1, 3, 5}).with_reference_axis(std::array<double, 3>{0, 0, -3});
    out = series_of(ref, sys, {f});
    EXPECT_NEAR(out.data[3], -1.0, 1e-6);
    EXPECT_NEAR(out.data[10], 1.0, 1e-6);
    NematicOrderPlan zero = NematicOrderPlan({0}, {1}).with_reference_axis(std::array<double, 3>{0, 0, 0});
    EXPECT_TRUE(std::isnan(series_of(zero, sys, {f}).data[10]));

    // Isotropic: vectors along x, y and z give Q = 0 and S = 0.
    const Frame iso{{row(0, 0, 0), row(1, 0, 0), row(0, 0, 0), row(0, 1, 0), row(0, 0, 0), row(0, 0, 1), row(0, 0, 0),
                     row(0, 0, 0)},
                    FrameBox::none(),
                    std::nullopt};
    NematicOrderPlan none({0, 2, 4}, {1, 3, 5});
    out = series_of(none, sys, {iso});
    for (std::size_t i = 4; i < 10; ++i) EXPECT_NEAR(out.data[i], 0.0, 1e-6);
    EXPECT_NEAR(out.data[0], 0.0, 1e-6);

    // Periodic: a vector across the x boundary of a 10 Å box points along -x after imaging.
    const Frame across{{row(9.5, 0, 0), row(0.5, 0, 0), row(0, 0, 0), row(0, 0, 0), row(0, 0, 0), row(0, 0, 0),
                        row(0, 0, 0), row(0, 0, 0)},
                       FrameBox::orthorhombic(10, 10, 10),
                       std::nullopt};
    NematicOrderPlan periodic = NematicOrderPlan({0}, {1}, true).with_reference_axis(std::array<double, 3>{1, 0, 0});
    EXPECT_NEAR(series_of(periodic, sys, {across}).data[10], 1.0, 1e-6);
    NematicOrderPlan coincident({6}, {7});
    out = series_of(coincident, sys, {f});
    EXPECT_EQ(out.data[0], 0.0f);
    EXPECT_EQ(out.data[11], 0.0f);
}

TEST(NematicOrder, Errors) {
    const System sys = make_system(2);
    const Frame f{{row(0, 0, 0), row(0, 0, 1)}, FrameBox::none(), std::nullopt};
    NematicOrderPlan uneven({0, 1}, {1});
    expect_mismatch([&] { run(uneven, sys, {f}); }, "nematic_order tail/head index vectors must have identical length");
    NematicOrderPlan empty({}, {});
    expect_mismatch([&] { run(empty, sys, {f}); }, "nematic_order requires at least one vector pair");
    NematicOrderPlan outside({0}, {2});
    expect_mismatch([&] { run(outside, sys, {f}); }, "nematic_order atom index out of bounds");
    NematicOrderPlan scale({0}, {1});
    scale.length_scale = -1;
    quor_test::expect_error<TrajError>([&] { run(scale, sys, {f}); }, TrajError::Kind::Parse,
                                       "nematic_order length_scale must be finite and > 0");
}

}  // namespace
}  // namespace plans_membrane_nematic_test
}  // namespace quor_engine::plans
