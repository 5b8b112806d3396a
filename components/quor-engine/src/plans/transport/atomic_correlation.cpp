// AtomicCorrelationPlan: displacements from a reference structure correlated over lags.
#include "quor_engine/plans/transport/atomic_correlation.hpp"

#include "quor_core/error.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

// Correlates the displacements of the selected atoms from a reference structure over lags, as dot
// products averaged over the atoms. The reference comes from the topology in init or from the
// first frame process_chunk meets, so chunks must arrive in trajectory order. Each frame then
// pushes one displacement vector per atom into corr_, which finalize reads as streamed sums or, in
// Fft mode, as a stored series handed to the GPU.
AtomicCorrelationPlan::AtomicCorrelationPlan(Selection selection, CorrelationReference reference,
                                             SeriesCorrelationOptions options)
    : selection_(std::move(selection)), reference_(reference), opt_(options) {}


void AtomicCorrelationPlan::init(const System& system, const Device& device) {
    reference_coords_.reset();
    const auto atoms = selection_.view();
    // With any other reference the coordinates stay unset here, which is the sign process_chunk
    // uses to capture them.
    if (reference_ == CorrelationReference::Topology) {
        const auto& ref = system.positions0();
        if (!ref) throw TrajError::mismatch("no topology reference coords");
        reference_coords_.emplace();
        for (const std::uint32_t a : atoms) reference_coords_->push_back((*ref)[a]);
    }
    n_sel_ = atoms.size();
    displacements_.assign(3 * n_sel_, 0.0f);
    corr_.reset(opt_.lag_mode, opt_.lag, n_sel_, 3, frames_hint_);
    gpu_.reset();
    if (const auto* ctx = device.gpu()) gpu_ = *ctx;
}

void AtomicCorrelationPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
    if (n_sel_ == 0) return;
    const auto atoms = selection_.view();
    if (reference_ == CorrelationReference::Frame0 && !reference_coords_) {
        // An empty chunk holds no frame to copy, so the capture waits for the next one.
        if (chunk.n_frames == 0) return;
        reference_coords_.emplace();
        for (const std::uint32_t a : atoms) reference_coords_->push_back(chunk.coords[a]);
    }
    if (!reference_coords_) throw TrajError::mismatch("reference not initialized");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        for (std::size_t k = 0; k < n_sel_; ++k) {
            // Coordinates lie frame after frame: with 100 atoms, atom 7 of frame 2 is entry 207.
            const auto& r = chunk.coords[f * chunk.n_atoms + atoms[k]];
            for (int c = 0; c < 3; ++c) displacements_[3 * k + c] = r[c] - (*reference_coords_)[k][c];
        }
        corr_.push(displacements_, [](auto cur, auto old) { return sample_dot(cur, old); });
    }
}

PlanOutput AtomicCorrelationPlan::finalize() {
    executor::TimeSeries empty;
    empty.cols = 1;
    if (n_sel_ == 0) return empty;
    const double divisor = static_cast<double>(n_sel_);
    if (corr_.mode != LagMode::Fft) return corr_.streaming_rows(divisor);
    const std::size_t frames = corr_.stored_frames();
    // A single frame has no pair at a nonzero lag; the longest lag asked for below is frames - 1.
    if (frames < 2) return empty;
    if (!gpu_) throw TrajError::unsupported("atomiccorr fft requires cuda");
    const auto sums = gpu_->timecorr_series_lag(corr_.series, corr_.series, frames, n_sel_, frames - 1);
    return SeriesCorrelation::device_rows(sums.out, sums.n_diff, frames, divisor);
}

}  // namespace quor_engine::plans
