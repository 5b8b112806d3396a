// The multi-tau and ring lag engines and the lag runtime built on them.

#include <gtest/gtest.h>

#include <numeric>

#include "quor_engine/correlators/multi_tau.hpp"
#include "quor_engine/correlators/ring.hpp"
#include "quor_engine/plans/transport/time_correlation.hpp"

namespace quor_engine::plans {
namespace correlators_lag_engines_test {
namespace {

using correlators::MultiTauBuffer;
using correlators::RingBuffer;
using Lags = std::vector<std::size_t>;

// Pushes samples 1, 2, ..., n (one value each) and records (lag, current, older) per pair.
struct Pairs {
    std::vector<std::array<double, 3>> seen;
};
// With pairs left null the callback does nothing and just the buffer's own state changes.
// Otherwise it turns row k into a lag through lags(), so that row must be in lags() by the time
// the callback runs.
void push_counting(MultiTauBuffer& mt, std::size_t n, Pairs* pairs = nullptr) {
    for (std::size_t i = 1; i <= n; ++i) {
        const float v = static_cast<float>(i);
        mt.update_level(0, std::span<const float>(&v, 1), [&](std::size_t k, auto cur, auto old) {
            if (pairs) pairs->seen.push_back({double(mt.lags()[k]), cur[0], old[0]});
        });
    }
}

TEST(MultiTau, LagLayoutPerLevel) {
    // Level 0 gives lags 1 to m - 1, and a later level L gives m/2 to m - 1 times 2^L. For m = 16
    // that is 1..15, then 8..15 doubled to 16..30, then 8..15 times 4, which starts 32, 36.
    MultiTauBuffer m16(16, 20, 1, 1, false);
    push_counting(m16, 64);
    const Lags& l = m16.lags();
    // Fatal on purpose: with fewer than 31 lags the iterators and indices below would run past the
    // end.
    ASSERT_GE(l.size(), 15u + 8u + 8u);
    EXPECT_EQ(Lags(l.begin(), l.begin() + 15), [] { Lags v(15); std::iota(v.begin(), v.end(), 1); return v; }());
    EXPECT_EQ(Lags(l.begin() + 15, l.begin() + 23), (Lags{16, 18, 20, 22, 24, 26, 28, 30}));
    EXPECT_EQ(l[23], 32u);
    EXPECT_EQ(l[24], 36u);

    MultiTauBuffer m2(0, 20, 1, 1, false);  // m raised to 2: one lag per level
    push_counting(m2, 16);
    EXPECT_EQ(Lags(m2.lags().begin(), m2.lags().begin() + 4), (Lags{1, 2, 4, 8}));

    // Integer division makes m/2 = 2, so level 1 holds 2, 3, 4 doubled and level 2 the same times
    // 4. A lag is therefore not a unique key for a row.
    MultiTauBuffer m5(5, 3, 1, 1, false);  // odd m: lag 4 and 8 appear at two levels
    push_counting(m5, 64);
    EXPECT_EQ(m5.lags(), (Lags{1, 2, 3, 4, 4, 6, 8, 8, 12, 16}));

    MultiTauBuffer one(8, 0, 1, 1, false);  // one level: no promotion ever
    push_counting(one, 100);
    EXPECT_EQ(one.n_levels(), 1u);
    EXPECT_EQ(one.lags(), (Lags{1, 2, 3, 4, 5, 6, 7}));
}

TEST(MultiTau, CountsAndAveragedPromotion) {
    MultiTauBuffer mt(16, 20, 1, 1, false);
    Pairs pairs;
    // 18 is the smallest count that reaches lag 16: it is 8 steps at level 1, which takes 9
    // entries of two raw samples each.
    push_counting(mt, 18, &pairs);
    // Level 0: lag d has n - d pairs.
    for (std::size_t d = 1; d <= 15; ++d) EXPECT_EQ(mt.lag_counts()[d - 1], 18 - d) << d;
    // Level 1 holds means of raw samples 1-2, 3-4, ..., 17-18; its first pair (lag 16) once.
    EXPECT_EQ(mt.level_samples(1), 9u);
    // Index 0 is the newest entry, (17 + 18) / 2, and index 8 the oldest, (1 + 2) / 2.
    EXPECT_FLOAT_EQ(mt.level_sample(1, 0)[0], 17.5f);
    EXPECT_FLOAT_EQ(mt.level_sample(1, 8)[0], 1.5f);
    EXPECT_EQ(mt.lag_counts()[15], 1u);
    const auto& last = pairs.seen.back();
    EXPECT_EQ(last[0], 16.0);
    EXPECT_EQ(last[1], 17.5);
    EXPECT_EQ(last[2], 1.5);

    // With the last argument true, promotion keeps the second sample of two unchanged instead of
    // taking their mean.
    MultiTauBuffer copy(4, 4, 1, 1, true);
    push_counting(copy, 8);
    EXPECT_FLOAT_EQ(copy.level_sample(1, 0)[0], 8.0f);  // raw samples 2, 4, 6, 8
    EXPECT_FLOAT_EQ(copy.level_sample(1, 3)[0], 2.0f);
}

TEST(Ring, PairsUpToDepth) {
    RingBuffer ring(1, 1, 3);
    std::vector<std::array<float, 3>> seen;
    for (int i = 1; i <= 5; ++i) {
        const float v = static_cast<float>(i);
        ring.update(std::span<const float>(&v, 1),
                    [&](std::size_t k, auto cur, auto old) { seen.push_back({float(k), cur[0], old[0]}); });
    }
    // Here the index is the lag itself, so slot 0 stays 0 and lag d has 5 - d pairs; the
    // callback's row is lag - 1 instead.
    EXPECT_EQ(ring.lag_counts(), (std::vector<std::uint64_t>{0, 4, 3, 2}));
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen.back(), (std::array<float, 3>{2, 5, 2}));  // row lag - 1, newest, three back
    const float two[2] = {1, 2};
    ring.update(std::span<const float>(two, 2), [](auto...) { FAIL(); });  // wrong width ignored
    EXPECT_EQ(ring.pushed(), 5u);
    EXPECT_EQ(RingBuffer(1, 1, 0).depth(), 1u);
}

TEST(LagRuntime, BuildsPerMode) {
    const LagConfig defaults;
    // Only the third argument differs from the next build: at 1000 there are 44739 lags, at 100
    // the depth reaches 100000.
    EXPECT_EQ(build_lag_runtime(defaults, LagMode::Ring, 1000, 3, 4).lags.size(), 44739u);
    const auto r100 = build_lag_runtime(defaults, LagMode::Ring, 100, 3, 4);
    EXPECT_EQ(r100.ring->depth(), 100000u);
    // One sum per lag and per unit of the last argument: 100000 * 4.
    EXPECT_EQ(r100.sums.size(), 400000u);
    EXPECT_EQ(build_lag_runtime(LagConfig{0, 1 << 20, 16, 20}, LagMode::Ring, 1, 3, 1).lags, (Lags{1}));
    EXPECT_EQ(build_lag_runtime(defaults, LagMode::Ring, 0, 3, 1).lags, (Lags{1}));
    // The third and fourth config values are m and the level count; 1 and 0 are raised to 2 and 1,
    // which leaves lag 1 alone.
    const auto mt = build_lag_runtime(LagConfig{100, 100, 1, 0}, LagMode::MultiTau, 2, 3, 5);
    EXPECT_EQ(mt.multi_tau->m(), 2u);
    EXPECT_EQ(mt.multi_tau->max_levels(), 1u);
    EXPECT_EQ(mt.lags, (Lags{1}));
    EXPECT_EQ(mt.sums.size(), 5u);
    for (const LagMode m : {LagMode::Auto, LagMode::Fft}) {
        const auto rt = build_lag_runtime(defaults, m, 10, 3, 4);
        EXPECT_TRUE(rt.lags.empty() && rt.sums.empty() && !rt.multi_tau && !rt.ring);
    }
}

TEST(LagRuntime, RowsFollowLevelsAndDtFilterDeclines) {
    auto rt = build_lag_runtime(LagConfig{100, 1 << 20, 4, 10}, LagMode::MultiTau, 1, 1, 1);
    const DtDecimation evens{1, 2, 100, 10};
    for (int i = 0; i < 40; ++i) {
        const float v = static_cast<float>(i);
        rt.feed(std::span<const float>(&v, 1), evens, [](std::span<double> row, auto, auto) { row[0] += 1.0; });
        // Compared after each sample, because lags and sums must stay in step whenever the
        // buffer's lag list changes.
        EXPECT_EQ(rt.lags, rt.multi_tau->lags());
        EXPECT_EQ(rt.sums.size(), rt.lags.size());
    }
    const auto counts = rt.row_counts();
    for (std::size_t k = 0; k < rt.lags.size(); ++k) {
        // Odd lags above 1 are declined but still counted.
        EXPECT_EQ(rt.sums[k], evens.keeps(rt.lags[k]) ? double(counts[k]) : 0.0) << rt.lags[k];
    }
    // Lag 3 is odd and above 1, so its sum stays 0 although 40 - 3 = 37 pairs were counted.
    EXPECT_EQ(rt.lags[2], 3u);
    EXPECT_EQ(counts[2], 37u);
}

TEST(Filters, DtAndFrameDecimation) {
    // Lags below 10 pass, then multiples of 2 up to 100, then multiples of 10. So 9 passes but 11
    // does not, and 102 fails although it is even.
    const DtDecimation dt{10, 2, 100, 10};
    for (std::size_t lag : {1, 2, 9, 10, 12, 100, 110, 200}) EXPECT_TRUE(dt.keeps(lag)) << lag;
    for (std::size_t lag : {11, 99, 102, 105}) EXPECT_FALSE(dt.keeps(lag)) << lag;
    const FrameDecimation every5{0, 5};
    const FrameDecimation late{100, 10};
    std::vector<std::size_t> used5, used_late;
    for (std::size_t n = 1; n <= 130; ++n) {
        if (every5.uses(n)) used5.push_back(n);
        if (late.uses(n)) used_late.push_back(n);
    }
    EXPECT_EQ(Lags(used5.begin(), used5.begin() + 3), (Lags{5, 10, 15}));
    // Frames 1 to 100 are all used, then 110, 120 and 130: 100 + 3.
    EXPECT_EQ(used_late.size(), 103u);
    EXPECT_EQ(Lags(used_late.end() - 3, used_late.end()), (Lags{110, 120, 130}));
    EXPECT_TRUE((DtDecimation{0, 0, 0, 0}.keeps(7)));  // a zero stride counts as 1
    EXPECT_TRUE((FrameDecimation{0, 0}.uses(7)));
}

}  // namespace
}  // namespace correlators_lag_engines_test
}  // namespace quor_engine::plans
