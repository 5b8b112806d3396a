// The single-series correlation plans (velocity, atomic positional and cross correlation): direct
// sums, the device whole-series path against the exact ring, and the edge cases of their runs.

#include <gtest/gtest.h>

#include <cmath>

#include "host_backend.hpp"
#include "quor_engine/plans/transport/cross_correlation.hpp"
#include "quor_engine/plans/transport/velocity_autocorr.hpp"
#include "transport_support.hpp"

namespace quor_engine::plans {
namespace plans_transport_series_correlation_test {
namespace {

using namespace plans::testing;

SeriesCorrelationOptions mode_of(LagMode m, std::size_t max_lag = 100000) {
    SeriesCorrelationOptions o;
    o.lag_mode = m;
    o.lag.max_lag = max_lag;
    return o;
}

// Frames of one atom at the given x positions, times 0, 1, 2, ...
std::vector<Frame> line(std::vector<double> xs, bool times = true) {
    std::vector<Frame> out;
    for (std::size_t f = 0; f < xs.size(); ++f)
        out.push_back({{row(xs[f], 0, 0)}, FrameBox::none(), times ? std::optional<float>(float(f)) : std::nullopt});
    return out;
}

TEST(VelocityAutoCorr, DirectSumAndRows) {
    const Walk w = random_walk(5, 25, 0.5, 0.0, 0.5, 4);
    const System s = make_system(5);
    // v(t) = (r(t+1) - r(t)) / 0.5 for atoms 1, 3, 4.
    const std::vector<std::size_t> atoms{1, 3, 4};
    auto velocity = [&](std::size_t t, std::size_t a, int c) {
        return (float(w.positions[t + 1][a][c]) - float(w.positions[t][a][c])) / 0.5;
    };
    for (const LagMode mode : {LagMode::Ring, LagMode::MultiTau}) {
        VelocityAutoCorrPlan plan(sel({1, 3, 4}), false, true, mode_of(mode, 30));
        const auto ts = time_series(run(plan, s, w.frames, 4));
        ASSERT_EQ(ts.cols, 1u);
        EXPECT_EQ(ts.time[0], 0.0f);
        for (std::size_t r = 1; r < ts.rows; ++r) {
            const auto lag = static_cast<std::size_t>(ts.time[r]);
            if (lag >= 24 || (mode == LagMode::MultiTau && lag >= 16)) continue;
            double sum = 0.0;
            for (std::size_t t = 0; t + lag < 24; ++t)
                for (const std::size_t a : atoms)
                    for (int c = 0; c < 3; ++c) sum += velocity(t, a, c) * velocity(t + lag, a, c);
            const double want = sum / double((24 - lag) * atoms.size());
            EXPECT_NEAR(ts.data[r], want, 1e-4 * std::abs(want) + 1e-6) << int(mode) << " lag " << lag;
        }
    }
}

TEST(VelocityAutoCorr, EdgeCases) {
    const System s = make_system(1);
    // One frame: no velocity; the multi-tau rows of the first level have no pair and read NaN,
    // after a 0 row.
    VelocityAutoCorrPlan one(sel({0}), false, true);
    const auto r1 = time_series(run(one, s, line({3})));
    EXPECT_EQ(r1.rows, 16u);
    EXPECT_EQ(r1.data[0], 0.0f);
    for (std::size_t r = 1; r < r1.rows; ++r) EXPECT_TRUE(std::isnan(r1.data[r])) << r;
    // Three frames at 0, 1, 2 ps: lag 1 holds v(1).v(2); lags 2 and 3 have no pair of velocities.
    VelocityAutoCorrPlan three(sel({0}), false, false, mode_of(LagMode::Ring, 3));
    const auto r3 = time_series(run(three, s, line({0, 2, 5})));
    ASSERT_EQ(r3.rows, 3u);
    EXPECT_EQ(r3.data[0], 6.0f);
    EXPECT_TRUE(std::isnan(r3.data[1]) && std::isnan(r3.data[2]));
    // Repeating times and missing times use a step of 1.
    auto repeated = line({0, 2, 5});
    repeated[2].time = 1.0f;
    VelocityAutoCorrPlan rep(sel({0}), false, false, mode_of(LagMode::Ring, 1));
    EXPECT_EQ(time_series(run(rep, s, repeated)).data, (std::vector<float>{6.0f}));
    VelocityAutoCorrPlan untimed(sel({0}), false, false, mode_of(LagMode::Ring, 1));
    EXPECT_EQ(time_series(run(untimed, s, line({0, 2, 5}, false))).data, (std::vector<float>{6.0f}));
    // Normalised: the zero row reads 1; at rest nothing is divided and everything is 0.
    VelocityAutoCorrPlan norm(sel({0}), true, true, mode_of(LagMode::Ring, 1));
    const auto rn = time_series(run(norm, s, line({0, 2, 5})));
    EXPECT_EQ(rn.data[0], 1.0f);
    EXPECT_NEAR(rn.data[1], 6.0 / 6.5, 1e-6);
    VelocityAutoCorrPlan rest(sel({0}), true, true, mode_of(LagMode::Ring, 1));
    EXPECT_EQ(time_series(run(rest, s, line({1, 1, 1}))).data, (std::vector<float>{0.0f, 0.0f}));
    // Fft on the CPU: two frames give the empty output, three the error.
    VelocityAutoCorrPlan fft2(sel({0}), false, false, mode_of(LagMode::Fft));
    EXPECT_EQ(time_series(run(fft2, s, line({0, 1}))).rows, 0u);
    VelocityAutoCorrPlan fft3(sel({0}), false, false, mode_of(LagMode::Fft));
    quor_test::expect_error<TrajError>([&] { run(fft3, s, line({0, 1, 2})); }, TrajError::Kind::Unsupported,
                                       "velocity autocorr fft requires cuda");
    VelocityAutoCorrPlan none(sel({}));
    const auto e = time_series(run(none, s, line({0, 1, 2})));
    EXPECT_EQ(e.rows, 0u);
    EXPECT_EQ(e.cols, 1u);
}

TEST(AtomicCorrelation, ReferencesAndRows) {
    const System s = make_system(1);
    // frame0, one atom at x = 1, 3, 6: lag 1 = ((3-1)(6-1) + 0) / 2, lag 2 = 0.
    AtomicCorrelationPlan f0(sel({0}), CorrelationReference::Frame0, mode_of(LagMode::Ring, 2));
    EXPECT_EQ(time_series(run(f0, s, line({1, 3, 6}))).data, (std::vector<float>{5.0f, 0.0f}));
    AtomicCorrelationPlan single(sel({0}), CorrelationReference::Frame0, mode_of(LagMode::Ring, 2));
    for (const float v : time_series(run(single, s, line({1}))).data) EXPECT_TRUE(std::isnan(v));
    // Topology reference at x = 0.
    const System with_ref = make_system(1, {}, std::vector<Row4>{row(0, 0, 0)});
    AtomicCorrelationPlan topo(sel({0}), CorrelationReference::Topology, mode_of(LagMode::Ring, 1));
    EXPECT_EQ(time_series(run(topo, with_ref, line({1, 3, 6}))).data, (std::vector<float>{(3.0f + 18.0f) / 2}));
    AtomicCorrelationPlan missing(sel({0}));
    expect_mismatch([&] { run(missing, s, line({1})); }, "no topology reference coords");
    AtomicCorrelationPlan fft(sel({0}), CorrelationReference::Frame0, mode_of(LagMode::Fft));
    quor_test::expect_error<TrajError>([&] { run(fft, s, line({0, 1})); }, TrajError::Kind::Unsupported,
                                       "atomiccorr fft requires cuda");
    AtomicCorrelationPlan empty(sel({}), CorrelationReference::Frame0);
    EXPECT_EQ(time_series(run(empty, s, line({0, 1}))).cols, 1u);
}

TEST(CrossCorrelation, LaterAAgainstEarlierB) {
    // A = atom 0, B = atom 1; frame0 references. d_A = (0, 1, 3), d_B = (0, 2, 2) along x.
    const System s = make_system(2);
    std::vector<Frame> frames;
    const double ax[3] = {1, 2, 4}, bx[3] = {5, 7, 7};
    for (int f = 0; f < 3; ++f) frames.push_back({{row(ax[f], 0, 0), row(bx[f], 0, 0)}, FrameBox::none(), float(f)});
    CrossCorrelationPlan plan(sel({0}), sel({1}), CorrelationReference::Frame0, false, mode_of(LagMode::Ring, 2));
    // lag 1: (d_A(1) d_B(0) + d_A(2) d_B(1)) / 2 = (0 + 6) / 2; lag 2: d_A(2) d_B(0) = 0.
    EXPECT_EQ(time_series(run(plan, s, frames)).data, (std::vector<float>{3.0f, 0.0f}));
    CrossCorrelationPlan empty(sel({}), sel({1}), CorrelationReference::Frame0, false, mode_of(LagMode::Ring, 2));
    // An empty selection gives no sample to correlate: the lag rows have no pair.
    for (const float v : time_series(run(empty, s, frames)).data) EXPECT_TRUE(std::isnan(v));
    CrossCorrelationPlan empty_fft(sel({}), sel({1}), CorrelationReference::Frame0, false, mode_of(LagMode::Fft));
    EXPECT_EQ(time_series(run(empty_fft, s, frames)).rows, 0u);
    CrossCorrelationPlan cpu_fft(sel({0}), sel({1}), CorrelationReference::Frame0, false, mode_of(LagMode::Fft));
    quor_test::expect_error<TrajError>([&] { run(cpu_fft, s, frames); }, TrajError::Kind::Unsupported,
                                       "xcorr fft requires cuda");
    CrossCorrelationPlan topo(sel({0}), sel({1}), CorrelationReference::Topology, false);
    expect_mismatch([&] { run(topo, s, frames); }, "no topology reference coords");
}

TEST(SeriesCorrelationGpu, WholeSeriesMatchesTheExactRing) {
    auto host = quor_gpu::testing::open_host_device();
    const Walk w = random_walk(6, 18, 0.5, 0.0, 1.0, 8);
    std::vector<float> masses{1, 2, 3, 4, 5, 6};
    const System s = make_system(6, masses, w.frames[0].rows);
    auto agree = [&](auto make) {
        auto ring = make(LagMode::Ring);
        auto fft = make(LagMode::Fft);
        const auto cpu = time_series(run(ring, s, w.frames, 5));
        const auto gpu = time_series(run(fft, s, w.frames, 5, executor::Device::cuda(host.context)));
        ASSERT_GE(gpu.rows, 16u);  // frames - 1 lags (velocities: one sample fewer)
        ASSERT_EQ(cpu.rows, 17u);
        for (std::size_t r = 0; r < gpu.rows; ++r) {
            EXPECT_EQ(cpu.time[r], gpu.time[r]);
            EXPECT_NEAR(cpu.data[r], gpu.data[r], 1e-4 * std::abs(cpu.data[r]) + 1e-5) << r;
        }
    };
    agree([](LagMode m) { return VelocityAutoCorrPlan(sel({0, 2, 5}), true, false, mode_of(m, 17)); });
    agree([](LagMode m) { return AtomicCorrelationPlan(sel({1, 2, 3}), CorrelationReference::Topology, mode_of(m, 17)); });
    for (const bool mw : {false, true})
        agree([&](LagMode m) {
            return CrossCorrelationPlan(sel({0, 1}), sel({3, 4, 5}), CorrelationReference::Frame0, mw, mode_of(m, 17));
        });
}

}  // namespace
}  // namespace plans_transport_series_correlation_test
}  // namespace quor_engine::plans
