// Positions followed in time: how TimeUnwrap::Auto tells a trajectory its writer unwrapped.

#include <gtest/gtest.h>

#include <vector>

#include "quor_engine/plans/geometry/molecules.hpp"

namespace quor_engine::plans {
namespace plans_geometry_time_unwrap_test {
namespace {

using quor_core::FrameBox;
using quor_core::Vec3d;

// Two atoms in a 10 Å cube, 16 Å apart along x in the first frame (1.6 cell lengths: never
// wrapped), 9 Å apart in the second after the second atom stepped 7 Å back. A writer that wraps
// keeps both within one cell, so the first frame alone marks the trajectory as unwrapped: the step
// is read as stored, not moved by a cell to within half a cell of the last position.
TEST(TimeUnwrapAuto, AFirstFrameSpreadOverACellAndAHalfTakesTheRunAsRead) {
    const FrameCell cell(FrameBox::orthorhombic(10.0f, 10.0f, 10.0f));
    const std::vector<std::vector<Vec3d>> frames = {{{1.0, 1.0, 1.0}, {17.0, 1.0, 1.0}},
                                                    {{1.0, 1.0, 1.0}, {10.0, 1.0, 1.0}}};
    for (const TimeUnwrap mode : {TimeUnwrap::Auto, TimeUnwrap::NoJump}) {
        NoJumpTrack track(mode);
        std::vector<Vec3d> out(2);
        track.step(frames[0], cell, true, out);
        EXPECT_EQ(track.as_read(), mode == TimeUnwrap::Auto);
        track.step(frames[1], cell, false, out);
        EXPECT_EQ(track.as_read(), mode == TimeUnwrap::Auto);
        EXPECT_DOUBLE_EQ(out[1][0], mode == TimeUnwrap::Auto ? 10.0 : 20.0);
        EXPECT_DOUBLE_EQ(out[0][0], 1.0);
    }
}

}  // namespace
}  // namespace plans_geometry_time_unwrap_test
}  // namespace quor_engine::plans
