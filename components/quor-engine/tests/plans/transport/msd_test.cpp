// The MSD plan: every lag method against a direct all-origins sum, the row layout, spacing and
// filters, and the FFT series MSD.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "quor_engine/plans/transport/fft.hpp"
#include "quor_engine/plans/transport/msd.hpp"
#include "transport_support.hpp"

namespace quor_engine::plans {
namespace plans_transport_msd_test {
namespace {

using namespace plans::testing;

MsdPlan atom_msd(std::vector<std::uint32_t> atoms, LagMode mode, std::size_t max_lag = 100000) {
    MsdOptions o;
    o.group_by = GroupBy::Atom;
    o.lag_mode = mode;
    o.lag.max_lag = max_lag;
    return MsdPlan(sel(std::move(atoms)), o);
}

// Column of block b (0 x, 1 y, 2 z, 3 r^2 without axis) and type t (T = types, t == T all groups).
std::size_t col(std::size_t b, std::size_t t, std::size_t types) { return b * (types + 1) + t; }

TEST(Msd, EveryModeMatchesTheDirectSumAcrossBoundaries) {
    // Six walkers crossing a 10 Å box, typed 0, 1, 0, 1, 0, 1; chunks of 3 frames.
    const Walk w = random_walk(6, 40, 0.6, 10.0);
    const System s = make_system(6);
    const std::vector<std::size_t> types{0, 1, 0, 1, 0, 1};
    const std::vector<std::vector<std::size_t>> members{{0, 2, 4}, {1, 3, 5}, {0, 1, 2, 3, 4, 5}};
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        auto plan = atom_msd({0, 1, 2, 3, 4, 5}, mode).with_group_types(types);
        const auto ts = time_series(run(plan, s, w.frames, 3));
        ASSERT_EQ(ts.cols, 4u * 3u);
        std::size_t checked = 0;
        for (std::size_t r = 0; r < ts.rows; ++r) {
            const std::size_t lag = static_cast<std::size_t>(std::lround(ts.time[r] / 0.5));
            // Multi-tau levels above 0 average samples, so only its exact lags (1 .. m - 1) compare.
            if (lag >= 40 || (mode == LagMode::MultiTau && lag >= 16)) continue;
            EXPECT_NEAR(ts.time[r], 0.5 * double(lag), 1e-6);
            for (std::size_t b = 0; b < 4; ++b)
                for (std::size_t t = 0; t < 3; ++t) {
                    const double want = direct_msd(w, lag, int(b), members[t]);
                    EXPECT_NEAR(ts.data[r * ts.cols + col(b, t, 2)], want, 2e-4 * want + 1e-4)
                        << "mode " << int(mode) << " lag " << lag << " block " << b << " type " << t;
                }
            ++checked;
        }
        EXPECT_EQ(checked, mode == LagMode::MultiTau ? 15u : 39u) << int(mode);
        if (mode == LagMode::Ring) {
            EXPECT_EQ(ts.rows, 100000u);  // rows past the run read NaN
            EXPECT_TRUE(std::isnan(ts.data.back()));
        }
    }
}

TEST(Msd, MultiTauCoarseLagsFollowTheAveragedSeries) {
    // A constant drift of 1 Å per frame along x: averaging two consecutive samples keeps their
    // spacing, so the coarse levels still give lag^2 exactly.
    std::vector<Frame> frames;
    for (int f = 0; f < 200; ++f) frames.push_back({{row(f, 0, 0)}, FrameBox::none(), float(f)});
    auto plan = atom_msd({0}, LagMode::MultiTau);
    const auto ts = time_series(run(plan, make_system(1), frames, 7));
    for (std::size_t r = 0; r < ts.rows; ++r) {
        if (std::isnan(ts.data[r * ts.cols + 3 * 2 + 1])) continue;  // lag never reached
        EXPECT_NEAR(ts.data[r * ts.cols + 1], ts.time[r] * ts.time[r], 1e-3 * ts.time[r] * ts.time[r]);
    }
    EXPECT_GT(ts.time.back(), 199.0f);  // levels reach beyond the run and read NaN there
}

TEST(Msd, LagsNoPairReachedReadNaN) {
    // Ten frames: the ring keeps 50 rows and the multi-tau engine its level lags; rows whose lag no
    // pair reached are NaN in every column, reached ones are numbers. A lag the lag filter declines
    // adds no pair either and reads NaN, as in the FFT table, which leaves it out.
    std::vector<Frame> frames;
    for (int f = 0; f < 10; ++f) frames.push_back({{row(f, 0, 0)}, FrameBox::none(), float(f)});
    MsdOptions o;
    o.group_by = GroupBy::Atom;
    o.dt_decimation = DtDecimation{1, 2, 100, 1};  // above lag 1 only even lags
    for (const LagMode mode : {LagMode::Ring, LagMode::MultiTau}) {
        o.lag_mode = mode;
        o.lag.max_lag = 50;
        MsdPlan plan(sel({0}), o);
        const auto ts = time_series(run(plan, make_system(1), frames, 4));
        if (mode == LagMode::Ring) {
            EXPECT_EQ(ts.rows, 50u);
        }
        std::size_t reached = 0;
        for (std::size_t r = 0; r < ts.rows; ++r) {
            const auto lag = static_cast<std::size_t>(std::lround(ts.time[r]));
            for (std::size_t c = 0; c < ts.cols; ++c) {
                const float v = ts.data[r * ts.cols + c];
                if (lag >= 10 || (lag % 2 == 1 && lag > 1)) {
                    EXPECT_TRUE(std::isnan(v)) << int(mode) << " lag " << lag;
                } else if (c % 2 == 0 && c != 2 && c != 4) {  // x and r^2 columns
                    EXPECT_EQ(v, float(lag * lag)) << int(mode) << " lag " << lag;
                }
            }
            if (lag < 10 && (lag % 2 == 0 || lag == 1)) ++reached;
        }
        EXPECT_EQ(reached, 5u) << int(mode);
    }
}

TEST(Msd, TwoTypedGroupsLayout) {
    // Types 0 and 1 moving +1 and +3 Å along x between two frames.
    const std::vector<Frame> frames{{{row(0, 0, 0), row(5, 0, 0)}, FrameBox::none(), 0.0f},
                                    {{row(1, 0, 0), row(8, 0, 0)}, FrameBox::none(), 2.0f}};
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        auto plan = atom_msd({0, 1}, mode).with_group_types({0, 1});
        const auto ts = time_series(run(plan, make_system(2), frames));
        ASSERT_GE(ts.rows, 1u);
        EXPECT_EQ(ts.time[0], 2.0f);
        const std::vector<float> want{1, 9, 5, 0, 0, 0, 0, 0, 0, 1, 9, 5};
        for (std::size_t c = 0; c < 12; ++c) EXPECT_NEAR(ts.data[c], want[c], 1e-5) << c;
    }
    // With an axis along z the projection block is zero, x and r^2 are not.
    MsdOptions o;
    o.group_by = GroupBy::Atom;
    o.axis = std::array<double, 3>{0, 0, 2};
    o.lag_mode = LagMode::Fft;
    MsdPlan plan(sel({0, 1}), o);
    EXPECT_EQ((*plan.options().axis)[2], 1.0);
    const auto ts = time_series(run(plan, make_system(2), frames));
    ASSERT_EQ(ts.cols, 10u);
    EXPECT_NEAR(ts.data[1], 5.0f, 1e-5);  // x, all groups
    EXPECT_NEAR(ts.data[7], 0.0f, 1e-5);  // axis projection, all groups
    EXPECT_NEAR(ts.data[9], 5.0f, 1e-5);  // r^2
}

TEST(Msd, SpacingAndFrameCounts) {
    auto frames_at = [](std::vector<std::optional<float>> times) {
        std::vector<Frame> out;
        for (std::size_t f = 0; f < times.size(); ++f) out.push_back({{row(double(f), 0, 0)}, FrameBox::none(), times[f]});
        return out;
    };
    const System s = make_system(1);
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        auto one = atom_msd({0}, mode);
        const auto empty = time_series(run(one, s, frames_at({0.0f})));
        EXPECT_EQ(empty.rows, 0u);
        EXPECT_EQ(empty.cols, 8u);  // no lags; the columns of the form stay
        auto uneven = atom_msd({0}, mode);
        expect_mismatch([&] { run(uneven, s, frames_at({0.0f, 1.0f, 2.0f, 3.5f})); },
                        "msd requires uniform frame spacing for lag-time output");
        auto zero_step = atom_msd({0}, mode, 3);
        EXPECT_EQ(time_series(run(zero_step, s, frames_at({0.0f, 0.0f, 1.0f, 2.0f}))).time[0], 1.0f);
    }
    // Without times the lag counts frames; every second frame counts in steps of 2.
    MsdOptions o;
    o.group_by = GroupBy::Atom;
    o.lag_mode = LagMode::Fft;
    o.frame_decimation = FrameDecimation{0, 2};
    MsdPlan every2(sel({0}), o);
    const auto ts = time_series(run(every2, s, frames_at({std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt})));
    EXPECT_EQ(ts.time, (std::vector<float>{2.0f, 4.0f}));
    EXPECT_NEAR(ts.data[1], 4.0f, 1e-4);  // frames 2, 4, 6 sit at x = 1, 3, 5
    // A later start with a stride makes the spacing uneven.
    o.frame_decimation = FrameDecimation{2, 3};
    MsdPlan late(sel({0}), o);
    expect_mismatch([&] { run(late, s, frames_at({0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f})); },
                    "msd requires uniform frame spacing for lag-time output");
}

TEST(FrameSpacing, SinglePrecisionTimesKeepUniformSpacing) {
    // Times as a single-precision format stores them: what GROMACS writes for 100, 200, 300 ps, a
    // continuation run from 1000 ps in 0.2 ps steps and one from 1e5 ps in 2 ps steps pass; uneven
    // steps fail even when they differ by little more than the stored precision.
    auto continuation = [](double start, double step, std::size_t n, std::size_t odd_at, double odd_step) {
        std::vector<float> t;
        double now = start;
        for (std::size_t k = 0; k < n; ++k) {
            t.push_back(static_cast<float>(now));
            now += k + 1 == odd_at ? odd_step : step;
        }
        return t;
    };
    const std::size_t none = 0;
    const std::vector<std::pair<std::vector<float>, bool>> cases{
        {{100.0000076f, 200.0000153f, 300.0f}, true},
        {continuation(1000.0, 0.2, 5000, none, 0.0), true},
        {continuation(1e5, 2.0, 2000, none, 0.0), true},
        {{0.0f, 1.0f, 2.0f, 3.5f}, false},
        {continuation(1000.0, 0.2, 5000, 2500, 0.4), false},
        {continuation(1000.0, 0.2, 100, 50, 0.2005), false},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        FrameSpacing spacing;
        for (const float t : cases[c].first) spacing.observe(static_cast<double>(t), 1e-5);
        EXPECT_EQ(spacing.uniform, cases[c].second) << "case " << c;
    }
    // The plans that share the check take such a run: the MSD in every lag mode.
    std::vector<Frame> frames;
    const auto times = continuation(1000.0, 0.2, 40, none, 0.0);
    for (std::size_t f = 0; f < times.size(); ++f) frames.push_back({{row(0.5 * double(f), 0, 0)}, FrameBox::none(), times[f]});
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        auto plan = atom_msd({0}, mode, 10);
        const auto ts = time_series(run(plan, make_system(1), frames, 7));
        ASSERT_GE(ts.rows, 2u) << int(mode);
        EXPECT_NEAR(ts.time[0], 0.2, 1e-4);
        EXPECT_NEAR(ts.data[1], 0.25, 1e-4);
    }
}

TEST(Msd, LagModeChoiceAndSelectedReading) {
    const System s = make_system(4);
    auto plan = atom_msd({1, 3}, LagMode::Auto);
    plan.set_frames_hint(1000);
    plan.init(s, Device());
    EXPECT_EQ(plan.resolved_mode(), LagMode::Fft);
    ASSERT_TRUE(plan.io_selection());
    EXPECT_EQ(std::vector<std::uint32_t>(plan.io_selection()->begin(), plan.io_selection()->end()),
              (std::vector<std::uint32_t>{1, 3}));
    plan.set_frames_hint(std::nullopt);
    plan.init(s, Device());
    EXPECT_EQ(plan.resolved_mode(), LagMode::MultiTau);
    MsdOptions big;
    big.lag.memory_budget_bytes = 11999;
    MsdPlan over(sel({0}), big);
    over.set_frames_hint(1000);
    over.init(s, Device());
    EXPECT_EQ(over.resolved_mode(), LagMode::MultiTau);
    MsdPlan resid(sel({0, 1}));  // residue grouping reads whole frames
    resid.init(s, Device());
    EXPECT_FALSE(resid.io_selection());
}

TEST(Msd, ProfileLine) {
    const std::vector<Frame> frames{{{row(0, 0, 0)}, FrameBox::none(), 0.0f}, {{row(1, 0, 0)}, FrameBox::none(), 1.0f}};
    for (const auto& [value, lines] : std::vector<std::pair<const char*, int>>{{"0", 0}, {"", 1}, {"1", 1}}) {
        ::setenv("VORN_MD_TRANSPORT_PROFILE", value, 1);
        auto plan = atom_msd({0}, LagMode::Ring, 4);
        ::testing::internal::CaptureStderr();
        run(plan, make_system(1), frames);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[transport-profile] plan=msd chunks=1 frames=2 ") == 0, lines == 1) << err;
        if (lines) {
            EXPECT_NE(err.find("finalize_ms=0.000\n"), std::string::npos) << err;
        }
    }
    ::unsetenv("VORN_MD_TRANSPORT_PROFILE");
}

TEST(MsdFft, DoublePrecisionAtEveryLag) {
    // A 500-frame walk far from the origin (x near 50 Å, steps of 0.3 Å): against the direct sum
    // in long double the FFT series MSD is exact to 1e-9 relative at every lag, the short ones
    // included (single-precision transforms were off by percent at lag 1 on such series).
    std::mt19937 rng(7);
    std::normal_distribution<double> step(0.0, 0.3);
    std::vector<float> x{50.0f};
    for (int f = 1; f < 500; ++f) x.push_back(static_cast<float>(x.back() + step(rng)));
    const auto m = msd_from_series(x);
    ASSERT_EQ(m.size(), x.size() - 1);
    for (std::size_t k = 1; k < x.size(); ++k) {
        long double sum = 0.0L;
        for (std::size_t i = 0; i + k < x.size(); ++i) {
            const long double d = static_cast<long double>(x[i + k]) - static_cast<long double>(x[i]);
            sum += d * d;
        }
        const double want = static_cast<double>(sum / static_cast<long double>(x.size() - k));
        EXPECT_NEAR(m[k - 1], want, 1e-9 * want + 1e-12) << "lag " << k;
    }
}

TEST(MsdFft, SeriesAndCrossCorrelation) {
    const std::vector<float> ramp{0, 1, 2, 3};
    const auto m = msd_from_series(ramp);
    ASSERT_EQ(m.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(m[k], double((k + 1) * (k + 1)), 1e-5);
    for (const double v : msd_from_series(std::vector<float>(9, 7.0f))) EXPECT_NEAR(v, 0.0, 1e-4);
    EXPECT_TRUE(msd_from_series(std::vector<float>{5.0f}).empty());
    EXPECT_EQ(msd_from_series(std::vector<float>{1.0f, 4.0f}).size(), 1u);
    const std::vector<float> x{1, 2}, y{3, 4};
    const auto c = xcorr_real(x, y);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NEAR(c[0], 11.0f, 1e-5);
    EXPECT_NEAR(c[1], 4.0f, 1e-5);
}

}  // namespace
}  // namespace plans_transport_msd_test
}  // namespace quor_engine::plans
