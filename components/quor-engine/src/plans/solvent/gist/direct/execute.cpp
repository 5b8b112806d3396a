// GistDirectPlan run state: init clears it, finalize checks the per-frame records and builds the
// result.

#include "quor_core/error.hpp"
#include "state.hpp"

namespace quor_engine::plans::gist {

using quor_core::System;
using quor_core::TrajError;

// Empty counts are the signal for process_chunk to place the grid at the first frame it uses. The
// energy arrays must be emptied along with them, since each chunk starts by comparing their sizes
// with the counts. Spacing, padding and the pair parameters are kept for the next run.
void GistDirectPlan::init(const System&, const executor::Device& device) {
    grid_.counts.clear();
    grid_.orientation.clear();
    grid_.origin = {0, 0, 0};
    grid_.dims = {0, 0, 0};
    energy_sw_.clear();
    energy_ww_.clear();
    sw_total_ = ww_total_ = 0.0;
    for (auto* v : {&sw_frame_, &ww_frame_, &frame_sw_, &frame_ww_, &native_sw_frame_, &native_ww_frame_}) v->clear();
    frame_cells_.clear();
    frame_offsets_.clear();
    // process_chunk appends only the end of each frame's entries, so the first start has to be
    // here: frames with 3 and 2 occupied voxels give {0, 3, 5}.
    if (record_frame_energies) frame_offsets_.push_back(0);
    frames_.reset();
    // Device state from an earlier run is dropped before any is made for this device; finalize and
    // process_chunk test gpu_ to choose their path.
    gpu_.reset();
    init_gpu_state(device);
}

// The per-frame records are checked against the number of frames used before anything is returned.
// The output is built from counts and orientation alone; the energies stay in the plan's members.
executor::PlanOutput GistDirectPlan::finalize() {
    frames_.check_listed_frames_seen();
    // On the device path counting goes into gpu_->hist, so it has to reach grid_ before the result
    // is built from grid_.
    if (gpu_) download_hist(gpu_->ctx, gpu_->hist, grid_);
    const std::size_t n = frames_.n_frames;
    if (record_frame_energies) {
        // One more than the frames because of the leading 0; a run without frames passes with just
        // {0}.
        if (frame_offsets_.size() != n + 1)
            throw TrajError::mismatch("gist frame_offsets length must equal n_frames + 1");
        if (frame_offsets_[0] != 0) throw TrajError::mismatch("gist frame_offsets must start at 0");
        for (std::size_t k = 1; k < frame_offsets_.size(); ++k)
            if (frame_offsets_[k] < frame_offsets_[k - 1])
                throw TrajError::mismatch("gist frame_offsets must be non-decreasing");
        if (sw_frame_.size() != n || ww_frame_.size() != n)
            throw TrajError::mismatch("gist frame direct totals length must equal n_frames");
        // Cells and their two energies are parallel arrays, one entry per occupied voxel and
        // frame, so they must grow together.
        if (frame_sw_.size() != frame_cells_.size() || frame_ww_.size() != frame_cells_.size())
            throw TrajError::mismatch("gist sparse frame vectors must have identical length");
        if (frame_offsets_.back() != frame_cells_.size())
            throw TrajError::mismatch("gist frame_offsets end must equal sparse vector length");
    } else if (!frame_offsets_.empty() || !sw_frame_.empty() || !ww_frame_.empty() || !frame_cells_.empty() ||
               !frame_sw_.empty() || !frame_ww_.empty()) {
        throw TrajError::mismatch("gist frame vectors present but frame energy tracking disabled");
    }
    // These totals sum over all waters, while sw_frame_ and ww_frame_ take only those inside the
    // grid, so the two sets can differ for the same frame.
    if (record_pme_frame_totals) {
        if (native_sw_frame_.size() != n || native_ww_frame_.size() != n)
            throw TrajError::mismatch("gist native PME frame totals length must equal n_frames");
    } else if (!native_sw_frame_.empty() || !native_ww_frame_.empty()) {
        throw TrajError::mismatch("gist PME frame totals present but PME tracking disabled");
    }
    return scaling::finalize_counts_orientation(grid_.counts, grid_.orientation, grid_.dims, grid_.orientation_bins);
}

}  // namespace quor_engine::plans::gist
