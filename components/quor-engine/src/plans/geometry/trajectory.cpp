// Averaged structures, and the storage of rewritten-coordinate lists.

#include <algorithm>
#include <limits>
#include <cstdint>
#include <utility>

#include "quor_core/huge_pages.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "plans/frame_kernels.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;

void reserve_coords(std::vector<float>& values, std::size_t capacity) { quor_core::reserve_advised(values, capacity); }

struct MeanStructureGpuState {
    quor_gpu::GpuSelection selection;
};

MeanStructurePlan::MeanStructurePlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
MeanStructurePlan::~MeanStructurePlan() = default;
MeanStructurePlan::MeanStructurePlan(MeanStructurePlan&&) noexcept = default;

// The sums are kept in double, one entry per selected atom, and must be sized before the first
// chunk because the chunk methods add into them by position.
void MeanStructurePlan::init(const System&, const executor::Device& device) {
    sums_.assign(selection_.size(), {});
    n_frames_ = 0;
    // Kept because io_selection is given no device, so its answer is right for a device only after
    // init has run with it.
    on_cpu_ = device.is_cpu();
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<MeanStructureGpuState>(MeanStructureGpuState{gpu->selection(selection_.view())});
}

// On the CPU only the selected atoms are asked for. Elsewhere whole frames are needed, because the
// uploaded selection holds indices into whole frames.
std::optional<std::span<const std::uint32_t>> MeanStructurePlan::io_selection() const {
    if (!on_cpu_) return std::nullopt;
    return selection_.view();
}

void MeanStructurePlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (gpu_state_ && device.gpu()) {
        const quor_gpu::MeanStructureAccum sums =
            device.gpu()->mean_structure_accum(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->selection);
        // Adds sums, not means, so chunks of unequal length weigh correctly: chunks of 3 frames
        // and 1 frame end up divided by 4 once, in finalize.
        for (std::size_t k = 0; k < sums.sum_x.size() && k < sums_.size(); ++k) {
            sums_[k][0] += sums.sum_x[k];
            sums_[k][1] += sums.sum_y[k];
            sums_[k][2] += sums.sum_z[k];
        }
        n_frames_ += chunk.n_frames;
        return;
    }
    const std::span<const std::uint32_t> sel = selection_.view();
    // An empty chunk has no frame 0 to point at. The pointer to that frame serves for the whole
    // chunk, with the atom and frame counts giving its extent.
    if (chunk.n_frames > 0)
        detail::add_positions(chunk.frame(0).data(), chunk.n_atoms, chunk.n_frames, sel.data(), sel.size(),
                              sums_.data());
    n_frames_ += chunk.n_frames;
}

void MeanStructurePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                               const executor::Device&) {
    // The null index list goes with rows that already are the selection in order: row k adds to
    // sum k. The count is capped so no sum beyond the list is touched.
    if (chunk.n_frames > 0)
        detail::add_positions(chunk.frame(0).data(), chunk.n_atoms, chunk.n_frames, nullptr,
                              std::min(chunk.n_atoms, sums_.size()), sums_.data());
    n_frames_ += chunk.n_frames;
}

executor::PlanOutput MeanStructurePlan::finalize() {
    // No frames: the structure's shape with no mean to give (NaN).
    const double inv = n_frames_ > 0 ? 1.0 / static_cast<double>(n_frames_) : std::numeric_limits<double>::quiet_NaN();
    std::vector<float> out;
    out.reserve(3 * sums_.size());
    // Only the first three of the four values in each sum are coordinates to give out. With no
    // frames the NaN factor turns even the zero sums into NaN.
    for (const std::array<double, 4>& s : sums_)
        for (int a = 0; a < 3; ++a) out.push_back(static_cast<float>(s[a] * inv));
    return executor::Series{std::move(out)};
}

void RunningAveragePlan::set_frames_hint(std::optional<std::size_t> hint) {
    reserve_frames(values_, hint, selection_.size());
}

// Empties the window as well as the output, since old sums without their ring slots could never be
// subtracted again. Clearing the values keeps their capacity, so room made earlier through
// set_frames_hint is not lost.
void RunningAveragePlan::init(const System&, const executor::Device&) {
    sums_.assign(3 * selection_.size(), 0.0);
    ring_.clear();
    ring_head_ = 0;
    in_window_ = 0;
    values_.clear();
    n_frames_ = 0;
}

void RunningAveragePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                                const System&, const executor::Device&) {
    // Counts floats, not atoms: three per selected atom, hence the n / 3 passed to the kernel
    // below.
    const std::size_t n = sums_.size();
    // The chunk's means go straight into the output, whose room is made once (not grown value by value).
    reserve_more(values_, chunk.n_frames * n);
    const std::size_t start = values_.size();
    values_.resize(start + chunk.n_frames * n);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // The frame enters the window's sums (the oldest leaving it once it is full) and its slot of
        // the ring, in one pass over its atoms.
        float* slot = nullptr;
        bool drop_old = false;
        std::size_t w;
        // A window of zero means the mean over all frames so far. Nothing ever leaves the sums, so
        // no ring slot is kept.
        if (window_ == 0) {
            w = n_frames_ + 1;
        } else if (in_window_ < window_) {
            // While the window fills, each frame gets a new slot and the divisor is the number of
            // frames held, so the first outputs average fewer frames.
            slot = ring_.emplace_back(n).data();
            w = ++in_window_;
        } else {
            // The head marks the oldest frame, whose slot the new one takes over. With a window of
            // 3, frames 0 to 2 fill slots 0 to 2 with divisors 1, 2, 3; frame 3 replaces slot 0,
            // frame 4 slot 1, frame 5 slot 2, and the head is back at 0.
            slot = ring_[ring_head_].data();
            drop_old = true;
            ring_head_ = (ring_head_ + 1) % window_;
            w = window_;
        }
        const double div = w == 0 ? 1.0 : static_cast<double>(w);
        detail::running_mean_step(chunk.frame(f).data(), n / 3, sums_.data(), slot, drop_old, div,
                                  values_.data() + start + f * n);
        ++n_frames_;
    }
}

executor::PlanOutput RunningAveragePlan::finalize() {
    return executor::Matrix{std::exchange(values_, {}), n_frames_, sums_.size()};
}

void RunningAverageTrajectoryPlan::set_frames_hint(std::optional<std::size_t> hint) {
    if (!hint) return;
    frames_.reserve(*hint);
    reserve_frames(inner_.values(), hint, inner_.n_atoms());
}

void RunningAverageTrajectoryPlan::init(const System& system, const executor::Device& device) {
    inner_.init(system, device);
    frames_.reset(inner_.n_atoms());
}

// Each chunk must pass through both calls: the inner plan makes the averaged coordinates and the
// records note the frames they belong to, and finalize joins the two by order.
void RunningAverageTrajectoryPlan::process_chunk_selected(const FrameChunk& chunk,
                                                          std::span<const std::uint32_t> atoms, const System& system,
                                                          const executor::Device& device) {
    inner_.process_chunk_selected(chunk, atoms, system, device);
    frames_.record(chunk);
}

// Takes the values straight from the inner plan, whose own finalize would wrap them as a matrix.
executor::PlanOutput RunningAverageTrajectoryPlan::finalize() {
    return frames_.take(std::exchange(inner_.values(), {}));
}

}  // namespace quor_engine::plans
