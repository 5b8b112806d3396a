#pragma once
// What the time-correlation plans share: the lag-engine choice and its sizing, the lag and frame
// filters, the frame-spacing bookkeeping, and LagRuntime, which holds a plan's lag list, its
// per-lag accumulator rows and at most one streaming engine.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/correlators/multi_tau.hpp"
#include "quor_engine/correlators/ring.hpp"

namespace quor_engine::plans {

enum class LagMode : std::uint8_t { Auto = 0, MultiTau = 1, Ring = 2, Fft = 3 };

struct LagConfig {
    std::size_t max_lag = 100000;                  // largest ring lag, in accepted frames
    std::size_t memory_budget_bytes = 536870912;   // ring history bound and the Auto threshold
    std::size_t multi_tau_m = 16;                  // points per multi-tau level
    std::size_t multi_tau_levels = 20;             // most multi-tau levels
};

// Lag filter: above cut2 only multiples of stride2 are kept, else above cut1 only multiples of
// stride1, every other lag. A zero stride counts as 1.
struct DtDecimation {
    std::size_t cut1 = 0, stride1 = 1, cut2 = 0, stride2 = 1;
    bool keeps(std::size_t lag) const noexcept;
};

// Frame filter on the 1-based number of frames read: frame n is used when n <= start or n is a
// multiple of stride. A zero stride counts as 1.
struct FrameDecimation {
    std::size_t start = 0, stride = 1;
    bool uses(std::size_t n) const noexcept;
};

struct TimeBinning {
    double eps_num = 1e-5;  // time tolerance
    double eps_add = 1e-4;  // device rounding offset
};

// a * b * c, saturating at the largest size (memory estimates of the Auto rules).
std::size_t saturating_product(std::size_t a, std::size_t b, std::size_t c) noexcept;

// The lag filter as the device launchers take it (cut1, stride1, cut2, stride2).
std::optional<std::array<std::uint32_t, 4>> device_dt_filter(const std::optional<DtDecimation>& filter);

// Auto as the plans that may store a whole series resolve it: Fft when a frame-count hint is known
// and hint x bytes_per_frame (saturating) fits the budget, else MultiTau; other modes unchanged.
LagMode resolve_stored_series_mode(LagMode mode, std::optional<std::size_t> frames_hint, std::size_t bytes_per_frame,
                                   std::size_t memory_budget_bytes);

inline bool dt_keeps(const std::optional<DtDecimation>& f, std::size_t lag) noexcept { return !f || f->keeps(lag); }

// Time of frame f of a chunk: its time widened, or `ordinal` when the chunk carries no times.
double frame_time(const quor_core::FrameChunk& chunk, std::size_t f, double ordinal);

// Distance from |t| to the next larger single-precision value (0 for a non-finite t).
double f32_spacing(double t) noexcept;

// Spacing of accepted frames: the first positive step becomes dt; every later step must equal it
// within max(`tolerance`, 1e-6) plus twice the f32 spacing of the largest |time| seen, since frame
// times are stored in single precision (an XTC at 100, 200, 300 ps reads 100.0000076,
// 200.0000153, 300.0), or the spacing is uneven.
struct FrameSpacing {
    std::optional<double> dt;
    std::optional<double> prev_time;
    double largest_time = 0.0;  // largest finite |time| seen
    bool uniform = true;

    void observe(double t, double tolerance);
    double step() const noexcept { return dt.value_or(1.0); }
};

// Per-phase timing of the transport plans, on when VORN_MD_TRANSPORT_PROFILE is set and not "0".
struct TransportProfile {
    bool enabled = false;
    std::uint64_t chunks = 0, frames = 0, read_ns = 0, unwrap_ns = 0, accum_ns = 0, finalize_ns = 0;

    static TransportProfile from_environment();
    // Nanoseconds since `start`, added to `counter` (saturating) when enabled.
    void add(std::uint64_t& counter, std::chrono::steady_clock::time_point start) const;
    std::chrono::steady_clock::time_point now() const {
        return enabled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    }
    // The one line on standard error, "[transport-profile] plan=<plan> ...".
    void report(std::string_view plan) const;
};

// A plan's lags, accumulator rows (width values per lag, row k for lags[k]) and engine.
struct LagRuntime {
    std::vector<std::size_t> lags;
    std::vector<double> sums;
    std::size_t width = 0;
    std::optional<correlators::MultiTauBuffer> multi_tau;
    std::optional<correlators::RingBuffer> ring;

    // Feeds one sample to the engine (none: nothing happens). acc(row, current, older) receives
    // the accumulator row of each pair the lag filter keeps; declined pairs are still counted.
    template <class Acc>
    void feed(std::span<const float> sample, const std::optional<DtDecimation>& filter, Acc&& acc);

    // Appends the rows of multi-tau levels created since the last call.
    void sync_lags();
    // Pairs counted for each row (0 for a ring lag beyond its depth). With the plan's lag filter,
    // a row whose lag the filter declines counts 0 as well: none of its pairs reached the sums.
    std::vector<std::uint64_t> row_counts(const std::optional<DtDecimation>& filter = std::nullopt) const;
    std::span<double> row(std::size_t k) { return {sums.data() + k * width, width}; }
};

LagRuntime build_lag_runtime(const LagConfig& config, LagMode mode, std::size_t n_items, std::size_t n_dims,
                             std::size_t width, bool promote_by_copy = false);

// Dot product of two samples: products of f32 values summed in f64.
inline double sample_dot(std::span<const float> a, std::span<const float> b) noexcept {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i] * b[i]);
    return s;
}

// The lag machinery of the single-series correlation plans: one f32 sample per used frame, one
// accumulated value per lag, either streamed into an engine or stored for the device.
struct SeriesCorrelation {
    LagMode mode = LagMode::Auto;
    LagRuntime runtime;
    std::vector<float> series;  // Fft mode: every sample, frame after frame
    std::size_t values = 0;     // values per sample

    // Auto becomes MultiTau when samples are not empty; with empty samples nothing is built.
    void reset(LagMode requested, const LagConfig& config, std::size_t n_items, std::size_t n_dims,
               std::optional<std::size_t> frames_hint);
    // Stores the sample (Fft) or feeds the engine, adding product(current, older) per pair.
    template <class Product>
    void push(std::span<const float> sample, Product&& product) {
        if (mode == LagMode::Fft) {
            series.insert(series.end(), sample.begin(), sample.end());
            return;
        }
        runtime.feed(sample, std::nullopt,
                     [&](std::span<double> row, auto current, auto older) { row[0] += product(current, older); });
    }
    std::size_t stored_frames() const noexcept { return values ? series.size() / values : 0; }
    // One row per lag of the engine: time = lag in frames, value = sum / (count x divisor), NaN
    // for a lag no pair of frames reached.
    executor::TimeSeries streaming_rows(double divisor);
    // Rows for lags 1 .. frames - 1 from the device's per-lag sums and pair counts (NaN at a count of 0).
    static executor::TimeSeries device_rows(std::span<const float> sums, std::span<const std::uint32_t> n_diff,
                                            std::size_t frames, double divisor);
};

template <class Acc>
void LagRuntime::feed(std::span<const float> sample, const std::optional<DtDecimation>& filter, Acc&& acc) {
    auto pair = [&](std::size_t k, std::span<const float> current, std::span<const float> older) {
        if (k >= lags.size()) sync_lags();
        if (!dt_keeps(filter, lags[k])) return;
        acc(row(k), current, older);
    };
    if (multi_tau) {
        if (sample.size() == multi_tau->width()) multi_tau->update_level(0, sample, pair);
        sync_lags();
    } else if (ring) {
        ring->update(sample, pair);
    }
}

}  // namespace quor_engine::plans
