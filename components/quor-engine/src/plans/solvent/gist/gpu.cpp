// The GIST device histograms, the uploaded water lists and the per-frame device counting step.

#include "internal.hpp"
#include "quor_core/error.hpp"

namespace quor_engine::plans::gist {

using quor_core::FrameChunk;
using quor_core::TrajError;

// Keeps a run's voxel and orientation histograms on the device, so that each counted frame is
// binned there and added to the same two buffers. The water lists go up before the first frame;
// the counting step creates the zeroed buffers on first use and adds to them from then on. The
// totals are copied into the host grid by download_hist after the last frame. The grid must have
// its final shape before the first count, because later frames reuse buffers sized for it.
void ensure_gist_gpu_hist_buffers(const quor_gpu::GpuContext& ctx, GistHistBuffers& hist, std::size_t n_voxels,
                                  std::uint32_t bins) {
    // Without voxels the buffers are dropped, and device_count_frame then throws at its own check.
    if (n_voxels == 0) {
        hist = GistHistBuffers{};
        return;
    }
    // n_voxels stays 0 until buffers exist, so this concerns later frames only: sums gathered for
    // one voxel count cannot be continued with another.
    if (hist.n_voxels != 0 && hist.n_voxels != n_voxels)
        throw TrajError::mismatch("gist cuda histogram grid shape changed across frames");
    std::size_t n_orient = 0;
    if (!checked_mul(n_voxels, bins, n_orient))
        throw TrajError::mismatch("gist orientation histogram size overflow");
    // Zeros are uploaded only at creation, since later calls must keep the running sums. One host
    // vector serves both uploads: 1000 voxels with 36 bins need 36000 zeros, of which the first
    // 1000 also fill the counts.
    if (!hist.counts || !hist.orientation) {
        const std::vector<std::uint32_t> zeros(n_orient > n_voxels ? n_orient : n_voxels, 0);
        hist.counts = ctx.upload_u32(std::span<const std::uint32_t>(zeros.data(), n_voxels));
        hist.orientation = ctx.upload_u32(std::span<const std::uint32_t>(zeros.data(), n_orient));
    }
    hist.n_voxels = n_voxels;
}

std::vector<std::uint32_t> device_count_frame(const quor_gpu::GpuContext& ctx, GistHistBuffers& hist,
                                              const GistGrid& grid, const quor_gpu::GpuCoords& coords,
                                              const FrameChunk& chunk, std::size_t frame, const GpuWaters& waters,
                                              const Vec3d& centre, double length_scale, bool want_voxels) {
    ensure_gist_gpu_hist_buffers(ctx, hist, grid.counts.size(), grid.orientation_bins);
    if (!hist.counts || !hist.orientation) throw TrajError::mismatch("gist cuda histogram buffers not initialized");
    auto f32 = [](const Vec3d& v) {
        return std::array<float, 3>{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    };
    const auto [cell, bin] = ctx.gist_counts_orient_frame_device(
        coords, chunk.n_atoms, frame, waters.oxygen, waters.hydrogen1, waters.hydrogen2, waters.valid,
        waters.n_waters, f32(centre), f32(grid.origin), static_cast<float>(grid.spacing), grid.dims,
        grid.orientation_bins, static_cast<float>(length_scale));
    ctx.gist_accumulate_hist(cell, bin, waters.n_waters, grid.orientation_bins, *hist.counts, *hist.orientation);
    // The voxel of each water is copied back to the host only on request, which spares a transfer
    // per frame when just the histograms matter.
    if (!want_voxels || waters.n_waters == 0) return {};
    return ctx.download_u32(cell, waters.n_waters);
}

void download_hist(const quor_gpu::GpuContext& ctx, const GistHistBuffers& hist, GistGrid& grid) {
    const std::size_t n = grid.counts.size();
    // Missing buffers mean that no frame was counted on the device, so the host histograms stay as
    // they are.
    if (n == 0 || !hist.counts || !hist.orientation) return;
    std::size_t n_orient = 0;
    if (!checked_mul(n, grid.orientation_bins, n_orient))
        throw TrajError::mismatch("gist orientation histogram size overflow");
    grid.counts = ctx.download_u32(*hist.counts, n);
    grid.orientation = ctx.download_u32(*hist.orientation, n_orient);
}

GpuWaters upload_waters(const quor_gpu::GpuContext& ctx, const Waters& waters) {
    std::vector<std::uint32_t> valid(waters.size());
    // std::vector<bool> has no plain array of flags to upload, so each flag is widened to a u32.
    for (std::size_t w = 0; w < valid.size(); ++w) valid[w] = waters.orientation_valid[w] ? 1u : 0u;
    GpuWaters out;
    out.oxygen = ctx.upload_u32(waters.oxygen);
    out.hydrogen1 = ctx.upload_u32(waters.hydrogen1);
    out.hydrogen2 = ctx.upload_u32(waters.hydrogen2);
    out.valid = ctx.upload_u32(valid);
    out.n_waters = waters.size();
    return out;
}

}  // namespace quor_engine::plans::gist
