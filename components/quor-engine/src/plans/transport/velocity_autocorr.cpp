// VelocityAutoCorrPlan: finite-difference velocities correlated over lags.
#include "quor_engine/plans/transport/velocity_autocorr.hpp"

#include <cmath>

#include "quor_core/error.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

// Correlates atomic velocities over time lags, taking each velocity as the position change between
// consecutive frames divided by the time step. init has to run first, as it sizes the buffers and
// resets the correlator. process_chunk carries the last positions and time across chunk borders
// and pushes one velocity sample per frame after the first. finalize turns the accumulated sums
// into rows, on the GPU in Fft mode and from the streaming correlator otherwise.
VelocityAutoCorrPlan::VelocityAutoCorrPlan(Selection selection, bool normalize, bool include_zero,
                                           SeriesCorrelationOptions options)
    : selection_(std::move(selection)), normalize_(normalize), include_zero_(include_zero), opt_(options) {}


void VelocityAutoCorrPlan::init(const System&, const Device& device) {
    n_sel_ = selection_.size();
    prev_positions_.assign(n_sel_, quor_core::Row3{0, 0, 0});
    have_prev_ = false;
    prev_time_.reset();
    velocities_.assign(3 * n_sel_, 0.0f);
    sum_v2_ = 0.0;
    n_velocity_frames_ = 0;
    corr_.reset(opt_.lag_mode, opt_.lag, n_sel_, 3, frames_hint_);
    gpu_.reset();
    // The context is kept because finalize receives no device.
    if (const auto* ctx = device.gpu()) gpu_ = *ctx;
}

void VelocityAutoCorrPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
    if (n_sel_ == 0) return;
    const auto atoms = selection_.view();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::optional<double> t;
        if (chunk.time_ps && f < chunk.time_ps->size()) t = static_cast<double>((*chunk.time_ps)[f]);
        double dt = time_step_factor_;
        // Only a time that advances sets the step; otherwise time_step_factor_ alone is used.
        // Times 0 and 2 with a factor of 1 turn a move from 1.0 to 1.5 into 0.25.
        if (t && prev_time_ && *t > *prev_time_) dt = (*t - *prev_time_) * time_step_factor_;
        if (dt == 0.0 || !std::isfinite(dt)) dt = time_step_factor_;
        const float dtf = static_cast<float>(dt);
        const bool computed = have_prev_;
        for (std::size_t k = 0; k < n_sel_; ++k) {
            const auto& r = chunk.coords[f * chunk.n_atoms + atoms[k]];
            if (computed)
                for (int c = 0; c < 3; ++c) velocities_[3 * k + c] = (r[c] - prev_positions_[k][c]) / dtf;
            prev_positions_[k] = {r[0], r[1], r[2]};
        }
        if (t) prev_time_ = t;
        have_prev_ = true;
        // The first frame only provides positions, so N frames yield N - 1 velocity samples.
        if (!computed) continue;
        for (const float v : velocities_) sum_v2_ += static_cast<double>(v) * static_cast<double>(v);
        ++n_velocity_frames_;
        corr_.push(velocities_, [](auto cur, auto old) { return sample_dot(cur, old); });
    }
}

PlanOutput VelocityAutoCorrPlan::finalize() {
    executor::TimeSeries empty;
    empty.cols = 1;
    if (n_sel_ == 0) return empty;
    // sum_v2_ runs over atoms and components, so this is the mean squared speed per atom, the
    // zero-lag value of the correlation.
    const double mean_v2 =
        n_velocity_frames_ ? sum_v2_ / static_cast<double>(n_velocity_frames_) / static_cast<double>(n_sel_) : 0.0;
    const double norm = normalize_ && mean_v2 > 0.0 ? mean_v2 : 1.0;
    const double divisor = static_cast<double>(n_sel_) * norm;
    executor::TimeSeries rows;
    if (corr_.mode == LagMode::Fft) {
        const std::size_t frames = corr_.stored_frames();
        if (frames < 2) return empty;
        if (!gpu_) throw TrajError::unsupported("velocity autocorr fft requires cuda");
        const auto sums = gpu_->timecorr_series_lag(corr_.series, corr_.series, frames, n_sel_, frames - 1);
        rows = SeriesCorrelation::device_rows(sums.out, sums.n_diff, frames, divisor);
    } else {
        rows = corr_.streaming_rows(divisor);
    }
    // The correlator's rows get a zero-lag row in front: 1 when normalized by a positive mean,
    // otherwise the mean squared speed itself.
    if (include_zero_) {
        rows.time.insert(rows.time.begin(), 0.0f);
        rows.data.insert(rows.data.begin(), static_cast<float>(mean_v2 / norm));
        ++rows.rows;
    }
    return rows;
}

}  // namespace quor_engine::plans
