// The charge-current plan: its two parts run side by side equal the two plans run alone.

#include <gtest/gtest.h>

#include <cmath>

#include "quor_engine/plans/transport/current.hpp"
#include "transport_support.hpp"

namespace quor_engine::plans {
namespace plans_transport_current_test {
namespace {

using namespace plans::testing;

// Indexed by atom number, not by place in the selection: sel({3, 7, 9}) takes 1.0, -1.0 and -1.0.
const std::vector<double> kCharges{0.5, -0.5, 1.0, 1.0, -0.3, 0.3, 0.0, -1.0, 0.2, -1.0};

// Three separate plans read the same walk, and the parts are compared exactly, so the selection,
// charges, temperature of 310, lag mode and lag limit have to be kept the same in all of them.
TEST(Current, PartsMatchTheirOwnPlans) {
    const Walk w = random_walk(10, 12, 0.4, 10.0, 0.5, 6);
    const System s = make_system(10);
    CurrentOptions o;
    o.lag_mode = LagMode::Ring;
    // Longer than the 12 frames on purpose, so that the output also has rows without a value. Row
    // r holds lag r + 1.
    o.lag.max_lag = 20;
    CurrentPlan current(sel({3, 7, 9}), GroupBy::Atom, kCharges, 310.0, o);
    const auto out = std::get<executor::CurrentOutput>(run(current, s, w.frames, 5));

    ConductivityOptions co;
    co.group_by = GroupBy::Atom;
    co.lag_mode = LagMode::Ring;
    co.lag.max_lag = 20;
    ConductivityPlan alone(sel({3, 7, 9}), kCharges, 310.0, co);
    const auto cond = time_series(run(alone, s, w.frames, 5));
    ASSERT_EQ(out.conductivity.size(), cond.data.size());
    // NaN never equals itself, so rows 11 to 19 need the second condition to pass.
    for (std::size_t k = 0; k < cond.data.size(); ++k)
        EXPECT_TRUE(out.conductivity[k] == cond.data[k] || (std::isnan(out.conductivity[k]) && std::isnan(cond.data[k])));
    EXPECT_EQ(out.conductivity_time, cond.time);
    EXPECT_EQ(out.conductivity_rows, 20u);
    EXPECT_EQ(out.conductivity_cols, 1u);
    // Lags 12 to 20 are beyond the 12 frames: no value. The static value is that of lag 11.
    for (std::size_t r = 0; r < 20; ++r) EXPECT_EQ(std::isnan(out.conductivity[r]), r >= 11) << r;
    ASSERT_TRUE(out.conductivity_static);
    // Row 10 is lag 11, the last one reached, and rests on a single pair: frames 0 and 11.
    EXPECT_EQ(*out.conductivity_static, out.conductivity[10]);
    EXPECT_GT(out.conductivity[0], 0.0f);

    DielectricPlan diel(DielectricConfig{sel({3, 7, 9}), kCharges, 310.0, GroupBy::Atom, 1.0, std::nullopt, true});
    const auto d = std::get<executor::DielectricOutput>(run(diel, s, w.frames, 5));
    EXPECT_EQ(out.time, d.time);
    // The two outputs name the same quantities differently: md here is rot there, and mj is trans.
    EXPECT_EQ(out.md_sq, d.rot_sq);
    EXPECT_EQ(out.mj_sq, d.trans_sq);
    EXPECT_EQ(out.md_mj, d.rot_trans);
    EXPECT_EQ(out.dielectric_total, d.dielectric_total);
    EXPECT_EQ(out.mu_avg, d.mu_avg);
    EXPECT_EQ(out.time.size(), 12u);  // per frame, while conductivity_time is per lag
}

TEST(Current, OneFrameAndMissingBoxes) {
    const Walk w = random_walk(10, 3, 0.4, 10.0);
    const System s = make_system(10);
    CurrentPlan one(sel({0, 1, 2, 3}), GroupBy::Atom, kCharges, 300.0);
    // One frame forms no pair, so the lag part is empty, but the per-frame part still has its
    // entry. A single sample has no fluctuation, which leaves the dielectric total at exactly 1.
    const auto o1 = std::get<executor::CurrentOutput>(run(one, s, {w.frames[0]}));
    EXPECT_TRUE(o1.conductivity.empty() && o1.conductivity_time.empty());
    EXPECT_EQ(o1.conductivity_rows, 0u);  // no lags; the one column of the form stays
    EXPECT_EQ(o1.conductivity_cols, 1u);
    EXPECT_FALSE(o1.conductivity_static);
    EXPECT_EQ(o1.time.size(), 1u);
    EXPECT_EQ(o1.dielectric_total, 1.0f);

    auto tri = w.frames;
    // The same 10 x 10 x 10 cell written as box vectors, so both forms must give identical
    // numbers. The plain vector comparison below would also fail on any NaN.
    for (auto& f : tri) f.box = FrameBox::triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
    auto square = w.frames;
    for (auto& f : square) f.box = FrameBox::orthorhombic(10, 10, 10);
    CurrentPlan cell(sel({0, 1, 2, 3}), GroupBy::Atom, kCharges, 300.0), box(sel({0, 1, 2, 3}), GroupBy::Atom, kCharges, 300.0);
    EXPECT_EQ(std::get<executor::CurrentOutput>(run(cell, s, tri)).conductivity,
              std::get<executor::CurrentOutput>(run(box, s, square)).conductivity);
}

}  // namespace
}  // namespace plans_transport_current_test
}  // namespace quor_engine::plans
