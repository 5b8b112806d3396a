// Lag-engine choice and the bookkeeping shared by the time-correlation plans.
#include "quor_engine/plans/transport/time_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace quor_engine::plans {

// Decides which lags and frames count, which lag engine runs, and how accumulated sums become
// rows. A LagRuntime keeps the lag list, the sums and at most one streaming engine together; row k
// of the sums belongs to lags[k], and the pair counts are fetched from the engine when rows are
// built. SeriesCorrelation wraps such a runtime for one value per lag and also holds the stored
// series used in FFT mode. Small helpers judge frame spacing and record timings. In the decimation
// rules a stride of zero acts as 1.
bool DtDecimation::keeps(std::size_t lag) const noexcept {
    if (lag > cut2) return lag % (stride2 == 0 ? 1 : stride2) == 0;
    if (lag > cut1) return lag % (stride1 == 0 ? 1 : stride1) == 0;
    return true;
}

// Past start, the stride applies to the frame number itself, not to the distance from start: with
// start 10 and stride 4, frame 12 is used and frame 14 is not.
bool FrameDecimation::uses(std::size_t n) const noexcept {
    return n <= start || n % (stride == 0 ? 1 : stride) == 0;
}

std::size_t saturating_product(std::size_t a, std::size_t b, std::size_t c) noexcept {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Dividing the maximum by a tests for overflow without performing it. The a != 0 test must
    // come first to avoid dividing by zero.
    if (a != 0 && b > kMax / a) return kMax;
    const std::size_t ab = a * b;
    if (ab != 0 && c > kMax / ab) return kMax;
    return ab * c;
}

std::optional<std::array<std::uint32_t, 4>> device_dt_filter(const std::optional<DtDecimation>& filter) {
    if (!filter) return std::nullopt;
    // The order is cut1, stride1, cut2, stride2. Strides are passed as they are, so a zero stride
    // reaches the receiver as zero.
    return std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(filter->cut1), static_cast<std::uint32_t>(filter->stride1),
                                        static_cast<std::uint32_t>(filter->cut2), static_cast<std::uint32_t>(filter->stride2)};
}

LagMode resolve_stored_series_mode(LagMode mode, std::optional<std::size_t> frames_hint, std::size_t bytes_per_frame,
                                   std::size_t memory_budget_bytes) {
    if (mode != LagMode::Auto) return mode;
    // FFT needs the whole series in memory, so Auto picks it only when the frame count is known
    // and the product fits. 1000 frames of 1200 bytes need 1,200,000 bytes, and a budget of
    // exactly that still fits. The product saturates, so a huge request cannot wrap round to a
    // small number and pass.
    const bool fits = frames_hint && *frames_hint > 0 && bytes_per_frame > 0 &&
                      saturating_product(*frames_hint, bytes_per_frame, 1) <= memory_budget_bytes;
    return fits ? LagMode::Fft : LagMode::MultiTau;
}

double frame_time(const quor_core::FrameChunk& chunk, std::size_t f, double ordinal) {
    // The fallback is decided per frame: a chunk whose time list is too short uses the ordinal for
    // the frames beyond it.
    if (chunk.time_ps && f < chunk.time_ps->size()) return static_cast<double>((*chunk.time_ps)[f]);
    return ordinal;
}

double f32_spacing(double t) noexcept {
    const float f = static_cast<float>(std::abs(t));
    if (!std::isfinite(f)) return 0.0;
    // The gap to the next float grows with the value: about 1.2e-7 at 1, but 0.0078125 at 100000.
    return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity())) - static_cast<double>(f);
}

void FrameSpacing::observe(double t, double tolerance) {
    // The current time is included before the check below, so the tolerance already covers its own
    // rounding.
    if (std::isfinite(t)) largest_time = std::max(largest_time, std::abs(t));
    if (prev_time) {
        const double d = t - *prev_time;
        if (dt) {
            // Each stored time is off by up to half its f32 spacing, so a step and dt may each be
            // off by one spacing of the largest time seen.
            const double allowed = std::max(tolerance, 1e-6) + 2.0 * f32_spacing(largest_time);
            if (std::abs(d - *dt) > allowed) uniform = false;
        } else if (d > 0.0) {
            // The first positive step becomes the reference, and later steps are compared with it.
            dt = d;
        }
    }
    prev_time = t;
}

TransportProfile TransportProfile::from_environment() {
    TransportProfile p;
    const char* v = std::getenv("VORN_MD_TRANSPORT_PROFILE");
    // An unset variable or exactly "0" turns profiling off; other text, even "false", turns it on.
    p.enabled = v != nullptr && std::strcmp(v, "0") != 0;
    return p;
}

void TransportProfile::add(std::uint64_t& counter, std::chrono::steady_clock::time_point start) const {
    if (!enabled) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    const auto add = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
    // The counter stops at its maximum instead of wrapping. The test subtracts from the maximum
    // because counter + add could itself overflow.
    counter = counter > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + add;
}

void TransportProfile::report(std::string_view plan) const {
    if (!enabled) return;
    // A string_view need not end in a null byte, so its length is passed through %.*s.
    std::fprintf(stderr,
                 "[transport-profile] plan=%.*s chunks=%llu frames=%llu read_ms=%.3f unwrap_ms=%.3f accum_ms=%.3f "
                 "finalize_ms=%.3f\n",
                 static_cast<int>(plan.size()), plan.data(), static_cast<unsigned long long>(chunks),
                 static_cast<unsigned long long>(frames), static_cast<double>(read_ns) / 1e6,
                 static_cast<double>(unwrap_ns) / 1e6, static_cast<double>(accum_ns) / 1e6,
                 static_cast<double>(finalize_ns) / 1e6);
}

void LagRuntime::sync_lags() {
    if (!multi_tau) return;
    const auto& engine_lags = multi_tau->lags();
    // Copying starts at the first lag not yet known, so existing sums keep their rows. Each new
    // lag gets width zeros, which keeps sums.size() equal to lags.size() * width.
    for (std::size_t k = lags.size(); k < engine_lags.size(); ++k) {
        lags.push_back(engine_lags[k]);
        sums.resize(sums.size() + width, 0.0);
    }
}

std::vector<std::uint64_t> LagRuntime::row_counts(const std::optional<DtDecimation>& filter) const {
    std::vector<std::uint64_t> counts(lags.size(), 0);
    if (multi_tau) {
        const auto& c = multi_tau->lag_counts();
        for (std::size_t k = 0; k < counts.size() && k < c.size(); ++k) counts[k] = c[k];
    } else if (ring) {
        const auto& c = ring->lag_counts();
        // Ring counts are indexed by the lag itself, whereas the multi-tau counts above are
        // indexed by row.
        for (std::size_t k = 0; k < counts.size(); ++k)
            if (lags[k] < c.size()) counts[k] = c[lags[k]];
    }
    // A declined lag keeps its row but gets a count of zero, which the row builders turn into NaN.
    for (std::size_t k = 0; k < counts.size(); ++k)
        if (!dt_keeps(filter, lags[k])) counts[k] = 0;
    return counts;
}

LagRuntime build_lag_runtime(const LagConfig& config, LagMode mode, std::size_t n_items, std::size_t n_dims,
                             std::size_t width, bool promote_by_copy) {
    LagRuntime rt;
    // The width must be set before sync_lags, which uses it to size the sums.
    rt.width = width;
    if (mode == LagMode::MultiTau) {
        rt.multi_tau.emplace(config.multi_tau_m, config.multi_tau_levels, n_items, n_dims, promote_by_copy);
        rt.sync_lags();
    } else if (mode == LagMode::Ring) {
        std::size_t depth_by_budget = 0;
        if (n_items != 0 && n_dims != 0) {
            constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
            std::size_t per_frame = kMax;
            const bool overflow = n_items > kMax / n_dims;
            const std::size_t values = overflow ? 0 : n_items * n_dims;
            // Four bytes per value: 1000 items of 3 dimensions take 12,000 bytes a frame, so a
            // budget of 1,200,000 allows a depth of 100. The 2^62 bound keeps the multiplication
            // by 4 from wrapping; larger frames keep the maximum size.
            if (!overflow && values < (std::size_t{1} << 62)) per_frame = values * 4;
            depth_by_budget = config.memory_budget_bytes / per_frame;
        }
        // The depth is at least 1, even when the budget cannot hold one frame or max_lag is zero.
        const std::size_t depth = std::max<std::size_t>(1, std::min(depth_by_budget, config.max_lag));
        rt.ring.emplace(n_items, n_dims, depth);
        rt.lags.resize(depth);
        for (std::size_t k = 0; k < depth; ++k) rt.lags[k] = k + 1;
        rt.sums.assign(depth * width, 0.0);
    }
    return rt;
}

void SeriesCorrelation::reset(LagMode requested, const LagConfig& config, std::size_t n_items, std::size_t n_dims,
                              std::optional<std::size_t> frames_hint) {
    values = n_items * n_dims;
    series.clear();
    runtime = LagRuntime{};
    mode = requested;
    if (values == 0) return;
    // Auto means multi-tau here, with no look at memory. A caller that wants FFT considered has to
    // settle the mode beforehand, as resolve_stored_series_mode does.
    if (mode == LagMode::Auto) mode = LagMode::MultiTau;
    runtime = build_lag_runtime(config, mode, n_items, n_dims, 1);
    if (mode == LagMode::Fft && frames_hint) series.reserve(saturating_product(*frames_hint, values, 1));
}

// A lag that no pair of frames reached (ring lags past the run, multi-tau levels that never
// filled) has no value: it reads NaN, not a correlation of 0.
constexpr float kNoPairs = std::numeric_limits<float>::quiet_NaN();

executor::TimeSeries SeriesCorrelation::streaming_rows(double divisor) {
    // Lags the engine has added must get their rows before the counts are taken, so that lags,
    // sums and counts have equal length.
    runtime.sync_lags();
    const auto counts = runtime.row_counts();
    executor::TimeSeries out;
    out.cols = 1;
    out.rows = runtime.lags.size();
    for (std::size_t i = 0; i < out.rows; ++i) {
        out.time.push_back(static_cast<float>(runtime.lags[i]));
        // The time column holds lags in frames. The divisor scales the pair count: a sum of 600
        // over 20 pairs with divisor 3 gives 10.
        const double d = static_cast<double>(counts[i]) * divisor;
        out.data.push_back(counts[i] > 0 ? static_cast<float>(runtime.sums[i] / d) : kNoPairs);
    }
    return out;
}

executor::TimeSeries SeriesCorrelation::device_rows(std::span<const float> sums, std::span<const std::uint32_t> n_diff,
                                                    std::size_t frames, double divisor) {
    executor::TimeSeries out;
    out.cols = 1;
    for (std::size_t l = 1; l < frames; ++l) {
        out.time.push_back(static_cast<float>(l));
        // Both device arrays are indexed by lag, so entry 0 is not read. A lag past the end of
        // n_diff counts as having no pairs.
        const std::uint32_t n = l < n_diff.size() ? n_diff[l] : 0;
        const double s = l < sums.size() ? static_cast<double>(sums[l]) : 0.0;
        out.data.push_back(n > 0 ? static_cast<float>(s / (static_cast<double>(n) * divisor)) : kNoPairs);
        ++out.rows;
    }
    return out;
}

}  // namespace quor_engine::plans
