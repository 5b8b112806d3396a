// The rotational autocorrelation plan: orientation anchors, every lag method against a direct
// sum over origins, the device path, and the spacing and filter edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "host_backend.hpp"
#include "quor_engine/plans/transport/rotational_autocorrelation.hpp"
#include "transport_support.hpp"

namespace quor_engine::plans {
namespace plans_transport_rotacf_test {
namespace {

using namespace plans::testing;

// Residues of three atoms (residue numbers 1 .. n_res).
System residues(std::size_t n_res) {
    // Three consecutive atoms share each residue number, so n_res = 2 gives 1, 1, 1, 2, 2, 2. The
    // reference code below depends on this layout when it finds residue r at rows 3r to 3r + 2.
    std::vector<std::int32_t> resids;
    for (std::size_t r = 0; r < n_res; ++r) resids.insert(resids.end(), 3, int(r + 1));
    return residue_system(resids, std::vector<float>(resids.size(), 1.0f));
}

// Selects atoms 0 to n - 1, so callers pass three times the residue count to cover whole residues.
Selection all_of(std::size_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
    return sel(v);
}

// Unit vectors of each residue per frame: a -> b (vector) or the normal (a - b) x (a - c).
std::vector<std::vector<Vec3d>> orientations(const std::vector<Frame>& frames, std::size_t n_res, bool vector) {
    // Indexed as out[frame][residue], the order in which direct() reads it.
    std::vector<std::vector<Vec3d>> out;
    for (const auto& f : frames) {
        std::vector<Vec3d> u;
        for (std::size_t r = 0; r < n_res; ++r) {
            const auto& a = f.rows[3 * r];
            const auto& b = f.rows[3 * r + 1];
            const auto& c = f.rows[3 * r + 2];
            Vec3d v;
            if (vector) {
                // One operand is widened first, so the subtraction runs in double and the
                // reference adds no single-precision rounding of its own.
                v = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
            } else {
                // Swapping the order of the anchors would flip the normal in every frame alike,
                // and the product u(t).u(t + lag) would stay the same.
                const Vec3d p{double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
                const Vec3d q{double(a[0]) - c[0], double(a[1]) - c[1], double(a[2]) - c[2]};
                v = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
            }
            // The length must not be zero, so the anchors have to be distinct, and for the normal
            // also not collinear. The coinciding-anchor case in EdgeCases therefore uses
            // hand-computed values instead of this helper.
            const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            u.push_back({v[0] / n, v[1] / n, v[2] / n});
        }
        out.push_back(u);
    }
    return out;
}

// <x> and <P2(x)> over origins and the listed residues at `lag`, x = u(t).u(t + lag).
std::pair<double, double> direct(const std::vector<std::vector<Vec3d>>& u, std::size_t lag,
                                 const std::vector<std::size_t>& res) {
    // Every (origin, residue) pair weighs the same in one pooled mean. With 30 frames, lag 29 and
    // four residues there is one origin and n ends at 4. The lag must be below the frame count and
    // the residue list not empty, or n stays 0.
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    for (std::size_t t = 0; t + lag < u.size(); ++t)
        for (const std::size_t r : res) {
            const auto& a = u[t][r];
            const auto& b = u[t + lag][r];
            const double x = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
            s1 += x;
            // Second Legendre polynomial: x = 1 gives 1, x = 0 gives -0.5.
            s2 += 1.5 * x * x - 0.5;
            ++n;
        }
    return {s1 / double(n), s2 / double(n)};
}

// Every atom walks on its own, so the residue vectors change both direction and length. Frames are
// 0.25 apart in time, the step the tests divide by to turn a time back into a lag.
std::vector<Frame> tumbling(std::size_t n_res, std::size_t n_frames) {
    const Walk w = random_walk(3 * n_res, n_frames, 0.3, 0.0, 0.25, 21);
    return w.frames;
}

RotAcfPlan plan_of(std::size_t n_res, LagMode mode, bool vector, std::size_t max_lag = 100000) {
    RotAcfOptions o;
    o.lag_mode = mode;
    o.lag.max_lag = max_lag;
    // The indices are 1-based positions within a residue, so {1, 2} is a -> b and {1, 2, 3} the
    // plane normal, the same anchors orientations() uses.
    OrientationSpec spec = vector ? OrientationSpec(VectorIndices{1, 2}) : OrientationSpec(PlaneIndices{1, 2, 3});
    return RotAcfPlan(all_of(3 * n_res), GroupBy::Resid, spec, o);
}

TEST(RotAcf, EveryModeMatchesTheDirectSum) {
    const std::size_t n_res = 4, n_frames = 30;
    const auto frames = tumbling(n_res, n_frames);
    const System s = residues(n_res);
    // One entry per output column of a block: type 0, type 1, then all residues together. It has
    // to agree with the types 0, 1, 0, 1 given to the plan below.
    const std::vector<std::vector<std::size_t>> members{{0, 2}, {1, 3}, {0, 1, 2, 3}};
    for (const bool vector : {true, false}) {
        const auto u = orientations(frames, n_res, vector);
        for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
            auto plan = plan_of(n_res, mode, vector).with_group_types({0, 1, 0, 1});
            // Thirty frames in chunks of 4 leave a last chunk of 2, so pairs have to be formed
            // across chunk borders as well as in a short chunk.
            const auto ts = time_series(run(plan, s, frames, 4));
            ASSERT_EQ(ts.cols, 6u);
            // Row 0 is lag 0, where x = 1 and P2(1) = 1 in all six columns. The comparison below
            // therefore starts at row 1.
            EXPECT_EQ(std::vector<float>(ts.data.begin(), ts.data.begin() + 6), std::vector<float>(6, 1.0f));
            std::size_t checked = 0;
            for (std::size_t r = 1; r < ts.rows; ++r) {
                const auto lag = static_cast<std::size_t>(std::lround(ts.time[r] / 0.25));
                // The ring also keeps rows past the run, which have no reference value. From lag
                // 16 on multi-tau works with averaged samples, which the direct sum does not
                // reproduce.
                if (lag >= n_frames || (mode == LagMode::MultiTau && lag >= 16)) continue;
                for (std::size_t t = 0; t < 3; ++t) {
                    const auto [c1, c2] = direct(u, lag, members[t]);
                    // Each row holds the three <x> columns first and the three <P2> columns after
                    // them, hence the offset of 3 in the second check.
                    EXPECT_NEAR(ts.data[r * 6 + t], c1, 2e-5) << int(mode) << " lag " << lag;
                    EXPECT_NEAR(ts.data[r * 6 + 3 + t], c2, 2e-5) << int(mode) << " lag " << lag;
                }
                ++checked;
            }
            // Without this count the test would still pass if rows were missing or all skipped.
            // Multi-tau has lags 1 to 15 to compare, the other modes 1 to 29.
            EXPECT_EQ(checked, mode == LagMode::MultiTau ? 15u : n_frames - 1);
        }
    }
}

TEST(RotAcf, LagsTheFilterDeclinesReadNaN) {
    // Above lag 2 only multiples of 3 are kept. The streaming engines keep a row for every lag and
    // the declined ones read NaN in every column; the FFT table leaves them out and the kept lags
    // agree across the three modes.
    const std::size_t n_res = 2, n_frames = 12;
    const auto frames = tumbling(n_res, n_frames);
    const System s = residues(n_res);
    // Filled by the Fft pass and read by the other two, so Fft has to stay first in the list of
    // modes.
    std::map<std::size_t, float> fft_c1;
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        RotAcfOptions o;
        o.lag_mode = mode;
        o.lag.max_lag = 20;
        o.dt_decimation = DtDecimation{2, 3, 100, 3};
        RotAcfPlan plan(all_of(3 * n_res), GroupBy::Resid, VectorIndices{1, 2}, o);
        const auto ts = time_series(run(plan, s, frames, 5));
        std::size_t kept = 0;
        for (std::size_t r = 1; r < ts.rows; ++r) {
            const auto lag = static_cast<std::size_t>(std::lround(ts.time[r] / 0.25));
            // With 12 frames this marks lags 4, 5, 7, 8, 10 and 11.
            const bool declined = lag > 2 && lag % 3 != 0;
            if (mode == LagMode::Fft) {
                EXPECT_FALSE(declined) << "lag " << lag;
                fft_c1[lag] = ts.data[r * ts.cols];
                continue;
            }
            // Rows up to the maximum lag of 20 can exist here, while 12 frames reach only lag 11.
            // Both kinds of row without a pair must be NaN rather than 0.
            if (declined || lag >= n_frames) {
                for (std::size_t c = 0; c < ts.cols; ++c) {
                    EXPECT_TRUE(std::isnan(ts.data[r * ts.cols + c])) << int(mode) << " lag " << lag;
                }
                continue;
            }
            if (mode == LagMode::MultiTau && lag >= 16) continue;
            // Lookup with at() throws for a lag the FFT table lacks, so a lag kept by a streaming
            // engine alone cannot slip through.
            EXPECT_NEAR(ts.data[r * ts.cols], fft_c1.at(lag), 2e-5) << int(mode) << " lag " << lag;
            ++kept;
        }
        if (mode != LagMode::Fft) {
            // Equal counts cover the other direction: each lag of the FFT table was also found as
            // a number in the streaming output.
            EXPECT_EQ(kept, fft_c1.size()) << int(mode);
        }
    }
    EXPECT_EQ(fft_c1.size(), 5u);  // lags 1, 2, 3, 6, 9
}

TEST(RotAcf, DevicePathsMatchTheCpu) {
    auto host = quor_gpu::testing::open_host_device();
    const std::size_t n_res = 5;
    const auto frames = tumbling(n_res, 20);
    const System s = residues(n_res);
    for (const bool vector : {true, false})
        for (const LagMode mode : {LagMode::Fft, LagMode::MultiTau}) {
            auto cpu_plan = plan_of(n_res, mode, vector).with_group_types({1, 0, 1, 1, 0});
            auto gpu_plan = plan_of(n_res, mode, vector).with_group_types({1, 0, 1, 1, 0});
            const auto cpu = time_series(run(cpu_plan, s, frames, 3));
            // Cleared after the CPU run and before the device run, so the log total below counts
            // device work only. Without that check a silent fall back to the CPU would pass every
            // comparison.
            host.backend->clear_log();
            const auto gpu = time_series(run(gpu_plan, s, frames, 3, executor::Device::cuda(host.context)));
            EXPECT_GT(host.backend->log().total(), 0u);
            ASSERT_EQ(cpu.rows, gpu.rows);
            EXPECT_EQ(cpu.time, gpu.time);
            for (std::size_t i = 0; i < cpu.data.size(); ++i) {
                // NaN fails any EXPECT_NEAR, even against another NaN, so these entries need their
                // own branch.
                if (std::isnan(cpu.data[i]))  // a lag no pair reached, on both paths
                    EXPECT_TRUE(std::isnan(gpu.data[i])) << i;
                else
                    EXPECT_NEAR(cpu.data[i], gpu.data[i], 2e-5) << i;
            }
        }
}

TEST(RotAcf, AnchorsAndTheirFailures) {
    const std::vector<std::vector<std::size_t>> groups{{4, 7, 9}, {10, 12, 15}};
    using A = std::vector<std::array<std::size_t, 3>>;
    // Indices pick by position in each group: {3, 1, 2} on {4, 7, 9} gives 9, 4, 7. A vector has
    // only two anchors, and its third slot repeats the second, as in {4, 9, 9}.
    EXPECT_EQ(resolve_orientation(PlaneIndices{3, 1, 2}, groups), (A{{9, 4, 7}, {15, 10, 12}}));
    EXPECT_EQ(resolve_orientation(VectorIndices{1, 3}, groups), (A{{4, 9, 9}, {10, 15, 15}}));
    // Selections pick the group's member that they contain. The second group holds both 10 and 15
    // of the second selection, and 10 is taken, the first in the group although 15 is listed
    // earlier.
    EXPECT_EQ(resolve_orientation(VectorSelections{sel({7, 12}), sel({4, 15, 10})}, groups), (A{{7, 4, 4}, {12, 10, 10}}));
    // The group list is empty, so the lower bound is checked even when there is no group to
    // resolve.
    expect_mismatch([&] { resolve_orientation(VectorIndices{0, 1}, {}); },
                    "orientation indices are 1-based and must be >= 1");
    expect_mismatch([&] { resolve_orientation(VectorIndices{1, 3}, {{1, 2}}); }, "orientation index out of range");
    // The first group resolves fully; the failure comes from the second, which contains none of 4,
    // 7 and 9.
    expect_mismatch([&] { resolve_orientation(PlaneSelections{sel({4}), sel({7}), sel({9})}, groups); },
                    "orientation selection missing atom in group");
}

TEST(RotAcf, EdgeCases) {
    const System s = residues(2);
    auto at = [](std::vector<std::optional<float>> times) {
        std::vector<Frame> out;
        for (std::size_t f = 0; f < times.size(); ++f) {
            // Residue 1's vector turns by 0.3 rad per frame in the xy plane, so its x at lag k is
            // cos(0.3 k).
            const double a = 0.3 * double(f);
            out.push_back({{row(0, 0, 0), row(std::cos(a), std::sin(a), 0), row(0, 0, 1), row(5, 5, 5),
                            row(5, 5, 5), row(5, 6, 5)},
                           FrameBox::none(),
                           times[f]});
        }
        return out;
    };
    // Residue 2's vector anchors coincide: (0, 0, 0), which still counts in the averages.
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        auto one = plan_of(2, mode, true);
        // A single frame gives no rows at all, not even the lag-0 row.
        EXPECT_EQ(time_series(run(one, s, at({0.0f}))).rows, 0u);
        auto two = plan_of(2, mode, true, 4);
        const auto ts = time_series(run(two, s, at({0.0f, 1.0f})));
        EXPECT_EQ(ts.time[1], 1.0f);
        // One type holding both residues; residue 2's zero vector pulls the mean to half.
        EXPECT_NEAR(ts.data[4 + 0], std::cos(0.3) / 2, 1e-6);
        EXPECT_NEAR(ts.data[4 + 1], std::cos(0.3) / 2, 1e-6);
        // The streaming engines keep rows for lags the two frames never reached: NaN, not 0.
        if (mode != LagMode::Fft) {
            // Makes sure the loop below has entries to look at; it starts at row 2, the first lag
            // two frames cannot reach.
            ASSERT_GT(ts.rows, 2u);
            for (std::size_t k = 2 * 4; k < ts.data.size(); ++k) EXPECT_TRUE(std::isnan(ts.data[k])) << k;
        }
        auto uneven = plan_of(2, mode, true);
        expect_mismatch([&] { run(uneven, s, at({0.0f, 1.0f, 2.0f, 4.0f})); },
                        "rotacf requires uniform frame spacing for lag-time output");
        auto stored = plan_of(2, mode, true, 2);  // an XTC's 100, 200, 300 ps
        // The stored steps differ slightly from 100, yet count as uniform. Row 0 is lag 0, so row
        // 2 is two steps, 200.
        EXPECT_NEAR(time_series(run(stored, s, at({100.0000076f, 200.0000153f, 300.0f}))).time[2], 200.0, 1e-3);
        auto equal = plan_of(2, mode, true, 2);
        // Identical times give a step of zero, and the lag axis then counts frames: 0, 1, 2. Only
        // three entries are compared because the row count depends on the mode.
        const auto same_time = time_series(run(equal, s, at({3.0f, 3.0f, 3.0f}))).time;
        EXPECT_EQ(std::vector<float>(same_time.begin(), same_time.begin() + 3), (std::vector<float>{0.0f, 1.0f, 2.0f}));
    }
    // Without times and every second frame used: dt = 2.
    RotAcfOptions o;
    o.lag_mode = LagMode::Fft;
    o.frame_decimation = FrameDecimation{0, 2};
    o.p2_legendre = false;
    RotAcfPlan every2(all_of(6), GroupBy::Resid, VectorIndices{1, 2}, o);
    const auto ts = time_series(run(every2, s, at({std::nullopt, std::nullopt, std::nullopt, std::nullopt})));
    EXPECT_EQ(ts.time, (std::vector<float>{0.0f, 2.0f}));
    // Frames 0 and 2 are used, so the vector has turned by 0.6 rad. Column 2 opens the second
    // block, which holds x^2 instead of P2 here, halved again by residue 2's zero vector.
    EXPECT_NEAR(ts.data[4 + 2], std::cos(0.6) * std::cos(0.6) / 2, 1e-6);  // plain <x^2>, type 0
    // Lag 0 reads 1 even though residue 2's zero vector would pull an average over both residues
    // down to 0.5.
    EXPECT_EQ(ts.data[2], 1.0f);
    // A filter rejecting every lag leaves the lag-0 row.
    o.frame_decimation.reset();
    o.dt_decimation = DtDecimation{0, 50, 0, 50};
    RotAcfPlan none(all_of(6), GroupBy::Resid, VectorIndices{1, 2}, o);
    EXPECT_EQ(time_series(run(none, s, at({0.0f, 1.0f, 2.0f}))).rows, 1u);
    // Position 4 does not exist in a three-atom residue. Construction accepts it, and the error
    // appears once the plan runs on a system.
    RotAcfPlan short_res(all_of(6), GroupBy::Resid, VectorIndices{1, 4});
    expect_mismatch([&] { run(short_res, s, at({0.0f})); }, "orientation index out of range");
}

}  // namespace
}  // namespace plans_transport_rotacf_test
}  // namespace quor_engine::plans
