// CrossCorrelationPlan: the later displacement of one centre against the earlier one of another.
#include "quor_engine/plans/transport/cross_correlation.hpp"

#include "quor_core/centers.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/transport/grouping.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

// Follows the centres of two selections as displacements from a fixed reference and correlates the
// later displacement of the first with the earlier one of the second. init clears the previous run
// and uploads the groups, process_chunk turns frames into displacements, and finalize builds the
// rows. In FFT mode the displacements pile up in series_a_ and series_b_ until finalize; in the
// other modes they go straight into corr_ frame by frame. The references must be set before the
// first displacement is taken and then stay fixed for the run.
struct CrossCorrelationGpuState {
    quor_gpu::GpuContext context;
    quor_gpu::GpuGroups groups;
    quor_gpu::GpuBufferF32 weights;
};

CrossCorrelationPlan::CrossCorrelationPlan(Selection sel_a, Selection sel_b, CorrelationReference reference,
                                           bool mass_weighted, SeriesCorrelationOptions options)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), reference_(reference), mass_weighted_(mass_weighted),
      opt_(options) {}
// The destructor and moves are defaulted here, below the definition of CrossCorrelationGpuState,
// because the owning pointer gpu_ needs the complete type to delete it.
CrossCorrelationPlan::~CrossCorrelationPlan() = default;
CrossCorrelationPlan::CrossCorrelationPlan(CrossCorrelationPlan&&) noexcept = default;
CrossCorrelationPlan& CrossCorrelationPlan::operator=(CrossCorrelationPlan&&) noexcept = default;


void CrossCorrelationPlan::init(const System& system, const Device& device) {
    ref_a_.reset();
    ref_b_.reset();
    std::fill(sample_.begin(), sample_.end(), 0.0f);
    series_a_.clear();
    series_b_.clear();
    const auto& masses = system.atoms().masses;
    if (reference_ == CorrelationReference::Topology) {
        const auto& ref = system.positions0();
        if (!ref) throw TrajError::mismatch("no topology reference coords");
        ref_a_ = quor_core::center_of_coords(*ref, sel_a_.view(), masses, mass_weighted_);
        ref_b_ = quor_core::center_of_coords(*ref, sel_b_.view(), masses, mass_weighted_);
    }
    corr_.reset(opt_.lag_mode, opt_.lag, 1, 6, std::nullopt);
    if (corr_.mode == LagMode::Fft && frames_hint_) {
        series_a_.reserve(saturating_product(*frames_hint_, 3, 1));
        series_b_.reserve(saturating_product(*frames_hint_, 3, 1));
    }
    gpu_.reset();
    if (const auto* ctx = device.gpu()) {
        // The order of the two groups fixes the layout of the device result: the first selection's
        // centre, then the second's, for each frame.
        std::vector<std::vector<std::size_t>> groups(2);
        groups[0].assign(sel_a_.view().begin(), sel_a_.view().end());
        groups[1].assign(sel_b_.view().begin(), sel_b_.view().end());
        const auto csr = groups_to_csr(groups);
        // Equal weights turn the weighted centre into the plain geometric one, so the device needs
        // no second code path.
        std::vector<float> weights = mass_weighted_ ? masses : std::vector<float>(system.n_atoms(), 1.0f);
        gpu_ = std::make_unique<CrossCorrelationGpuState>(CrossCorrelationGpuState{
            *ctx, ctx->groups(csr.offsets, csr.indices, static_cast<std::uint32_t>(csr.max_len)),
            ctx->upload_f32(weights)});
    }
}

void CrossCorrelationPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    if (sel_a_.size() == 0 || sel_b_.size() == 0) return;
    const auto& masses = system.atoms().masses;
    // The first frame of the run serves as reference. Later chunks find ref_a_ set and keep it; an
    // empty chunk has no frame to offer, so the choice waits for the next one.
    if (reference_ == CorrelationReference::Frame0 && !ref_a_) {
        if (chunk.n_frames == 0) return;
        ref_a_ = quor_core::center_of_selection(chunk, 0, sel_a_.view(), masses, mass_weighted_);
        ref_b_ = quor_core::center_of_selection(chunk, 0, sel_b_.view(), masses, mass_weighted_);
    }
    if (!ref_a_ || !ref_b_) throw TrajError::mismatch("reference not initialized");
    const bool store = corr_.mode == LagMode::Fft;
    std::vector<quor_gpu::Float4> device;
    // The device computes centres in FFT mode alone; the streaming modes take the host path below
    // even when gpu_ is set.
    if (store && gpu_ && chunk.n_frames > 0) {
        const auto coords = quor_gpu::convert_coords(chunk.coords);
        device = gpu_->context.group_com(coords, chunk.coords.size() / chunk.n_frames, chunk.n_frames, 1.0f,
                                         gpu_->groups, gpu_->weights);
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (store && gpu_) {
            // Two centres per frame: frame 3 has the first selection at 6 and the second at 7.
            const auto& a = device[2 * f];
            const auto& b = device[2 * f + 1];
            const float ca[3] = {a.x, a.y, a.z}, cb[3] = {b.x, b.y, b.z};
            for (int k = 0; k < 3; ++k) {
                series_a_.push_back(ca[k] - static_cast<float>((*ref_a_)[k]));
                series_b_.push_back(cb[k] - static_cast<float>((*ref_b_)[k]));
            }
            continue;
        }
        const auto ca = quor_core::center_of_selection(chunk, f, sel_a_.view(), masses, mass_weighted_);
        const auto cb = quor_core::center_of_selection(chunk, f, sel_b_.view(), masses, mass_weighted_);
        for (int k = 0; k < 3; ++k) {
            // One sample holds both displacements, the first selection's in elements 0 to 2 and
            // the second's in 3 to 5. The slices taken below depend on this split.
            sample_[k] = static_cast<float>(ca[k] - (*ref_a_)[k]);
            sample_[3 + k] = static_cast<float>(cb[k] - (*ref_b_)[k]);
        }
        if (store) {
            series_a_.insert(series_a_.end(), sample_.begin(), sample_.begin() + 3);
            series_b_.insert(series_b_.end(), sample_.begin() + 3, sample_.end());
        } else {
            // The current sample supplies the first selection and the older sample the second. The
            // product is not symmetric, so swapping the halves would correlate the opposite time
            // order.
            corr_.push(sample_, [](auto cur, auto old) { return sample_dot(cur.first(3), old.last(3)); });
        }
    }
}

PlanOutput CrossCorrelationPlan::finalize() {
    if (corr_.mode != LagMode::Fft) return corr_.streaming_rows(1.0);
    const std::size_t frames = series_a_.size() / 3;
    // A single frame forms no pair at a positive lag, so the result is an empty one-column table,
    // returned before the device is asked for.
    if (frames < 2) return executor::TimeSeries{{}, {}, 0, 1};
    if (!gpu_) throw TrajError::unsupported("xcorr fft requires cuda");
    const auto sums = gpu_->context.xcorr_time_lag(series_a_, series_b_, frames, frames - 1);
    return SeriesCorrelation::device_rows(sums.out, sums.n_diff, frames, 1.0);
}

}  // namespace quor_engine::plans
