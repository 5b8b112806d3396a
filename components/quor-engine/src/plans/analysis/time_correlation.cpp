// Lag-engine choice and the bookkeeping shared by the time-correlation plans.
#include "quor_engine/plans/analysis/time_correlation.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace quor_engine::plans::analysis {

// Thins the lags in two steps, testing the higher threshold first because a lag above cut2 may
// also be above cut1. With cut1 = 10, stride1 = 5, cut2 = 100 and stride2 = 20, lag 7 is kept, 12
// dropped, 15 kept, 110 dropped and 120 kept. A stride of 0 acts as 1, which avoids a modulo by
// zero.
bool DtDecimation::keeps(std::size_t lag) const noexcept {
    if (lag > cut2) return lag % (stride2 == 0 ? 1 : stride2) == 0;
    if (lag > cut1) return lag % (stride1 == 0 ? 1 : stride1) == 0;
    return true;
}

bool FrameDecimation::uses(std::size_t n) const noexcept {
    // Multiples are counted from 0 and not from start: with start = 10 and stride = 4, frame 12 is
    // used and 14 is not.
    return n <= start || n % (stride == 0 ? 1 : stride) == 0;
}

// Each product is checked by division before it is made, since an unsigned product would wrap to a
// small number without notice. A result that does not fit becomes the largest size_t.
std::size_t saturating_product(std::size_t a, std::size_t b, std::size_t c) noexcept {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (a != 0 && b > kMax / a) return kMax;
    const std::size_t ab = a * b;
    if (ab != 0 && c > kMax / ab) return kMax;
    return ab * c;
}

double frame_time(const quor_core::FrameChunk& chunk, std::size_t f, double ordinal) {
    if (chunk.time_ps && f < chunk.time_ps->size()) return static_cast<double>((*chunk.time_ps)[f]);
    return ordinal;
}

// Takes the first positive step as the reference and compares each later step with it. Before a
// reference exists, steps of zero or less are passed over; afterwards they are compared like the
// others. uniform is cleared here and never set again.
void FrameSpacing::observe(double t, double tolerance) {
    if (prev_time) {
        const double d = t - *prev_time;
        if (dt) {
            // The floor of 1e-6 keeps rounding in the times from counting as uneven spacing when
            // the given tolerance is zero.
            if (std::abs(d - *dt) > std::max(tolerance, 1e-6)) uniform = false;
        } else if (d > 0.0) {
            dt = d;
        }
    }
    prev_time = t;
}

TransportProfile TransportProfile::from_environment() {
    TransportProfile p;
    const char* v = std::getenv("VORN_MD_TRANSPORT_PROFILE");
    // Any value other than exactly "0" turns profiling on, an empty one included.
    p.enabled = v != nullptr && std::strcmp(v, "0") != 0;
    return p;
}

void TransportProfile::add(std::uint64_t& counter, std::chrono::steady_clock::time_point start) const {
    if (!enabled) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    const auto add = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
    // The room left is tested before adding, so a full counter stays at its maximum instead of
    // wrapping.
    counter = counter > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + add;
}

void TransportProfile::report(std::string_view plan) const {
    if (!enabled) return;
    std::fprintf(stderr,
                 "[transport-profile] plan=%.*s chunks=%llu frames=%llu read_ms=%.3f unwrap_ms=%.3f accum_ms=%.3f "
                 "finalize_ms=%.3f\n",
                 static_cast<int>(plan.size()), plan.data(), static_cast<unsigned long long>(chunks),
                 static_cast<unsigned long long>(frames), static_cast<double>(read_ns) / 1e6,
                 static_cast<double>(unwrap_ns) / 1e6, static_cast<double>(accum_ns) / 1e6,
                 static_cast<double>(finalize_ns) / 1e6);
}

// Takes over the lags that the multi-tau engine has added since the last call, with a zeroed row
// of width sums for each. Existing rows keep their place, so sums stays lags.size() * width long.
void LagRuntime::sync_lags() {
    if (!multi_tau) return;
    const auto& engine_lags = multi_tau->lags();
    for (std::size_t k = lags.size(); k < engine_lags.size(); ++k) {
        lags.push_back(engine_lags[k]);
        sums.resize(sums.size() + width, 0.0);
    }
}

std::vector<std::uint64_t> LagRuntime::row_counts() const {
    std::vector<std::uint64_t> counts(lags.size(), 0);
    if (multi_tau) {
        // The engine's counts run parallel to its lag list, so row k reads entry k; the ring's
        // counts below are indexed by the lag itself.
        const auto& c = multi_tau->lag_counts();
        for (std::size_t k = 0; k < counts.size() && k < c.size(); ++k) counts[k] = c[k];
    } else if (ring) {
        const auto& c = ring->lag_counts();
        for (std::size_t k = 0; k < counts.size(); ++k)
            if (lags[k] < c.size()) counts[k] = c[lags[k]];
    }
    return counts;
}

LagRuntime build_lag_runtime(const LagConfig& config, LagMode mode, std::size_t n_items, std::size_t n_dims,
                             std::size_t width, bool promote_by_copy) {
    LagRuntime rt;
    rt.width = width;
    if (mode == LagMode::MultiTau) {
        rt.multi_tau.emplace(config.multi_tau_m, config.multi_tau_levels, n_items, n_dims, promote_by_copy);
        rt.sync_lags();
    } else if (mode == LagMode::Ring) {
        // The depth is the number of frames of 4-byte values that the budget holds, capped by
        // max_lag. With 1000 items of 3 dimensions a frame takes 12000 bytes, so 1200000 bytes
        // give 100, and a max_lag of 50 makes it 50.
        std::size_t depth_by_budget = 0;
        if (n_items != 0 && n_dims != 0) {
            constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
            // A frame size that does not fit in size_t stays at the maximum, so the division gives
            // a tiny depth rather than one from a wrapped product.
            std::size_t per_frame = kMax;
            const bool overflow = n_items > kMax / n_dims;
            const std::size_t values = overflow ? 0 : n_items * n_dims;
            if (!overflow && values < (std::size_t{1} << 62)) per_frame = values * 4;
            depth_by_budget = config.memory_budget_bytes / per_frame;
        }
        // At least one lag is kept, even when the budget does not hold a single frame.
        const std::size_t depth = std::max<std::size_t>(1, std::min(depth_by_budget, config.max_lag));
        rt.ring.emplace(n_items, n_dims, depth);
        rt.lags.resize(depth);
        for (std::size_t k = 0; k < depth; ++k) rt.lags[k] = k + 1;
        rt.sums.assign(depth * width, 0.0);
    }
    return rt;
}

}  // namespace quor_engine::plans::analysis
