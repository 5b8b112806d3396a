#pragma once
// Device-side pieces the two GIST plans share: the uploaded water lists, the device histograms and
// the per-frame device counting step.

#include <limits>
#include <optional>

#include "quor_engine/plans/solvent/gist.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans::gist {

inline void saturating_add(std::uint32_t& v) {
    if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}

// a * b into out; false on overflow.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

void check_water_lengths(const Waters& waters);

// The water lists on the device (orientation flags as 0/1).
struct GpuWaters {
    quor_gpu::DeviceBuffer<std::uint32_t> oxygen, hydrogen1, hydrogen2, valid;
    std::size_t n_waters = 0;
};

GpuWaters upload_waters(const quor_gpu::GpuContext& ctx, const Waters& waters);

// Device counts and orientation counts, and the voxel count they were made for (0 when none).
struct GistHistBuffers {
    std::optional<quor_gpu::DeviceBuffer<std::uint32_t>> counts, orientation;
    std::size_t n_voxels = 0;
};

// Counts and bins the waters of one frame of the device coordinates into the device histograms;
// returns each water's voxel (0xFFFFFFFF outside) when `want_voxels`.
std::vector<std::uint32_t> device_count_frame(const quor_gpu::GpuContext& ctx, GistHistBuffers& hist,
                                              const GistGrid& grid, const quor_gpu::GpuCoords& coords,
                                              const quor_core::FrameChunk& chunk, std::size_t frame,
                                              const GpuWaters& waters, const Vec3d& centre, double length_scale,
                                              bool want_voxels);

// Replaces the host accumulators with the device histograms, when there are any.
void download_hist(const quor_gpu::GpuContext& ctx, const GistHistBuffers& hist, GistGrid& grid);

struct GistGridGpuState {
    quor_gpu::GpuContext ctx;
    GpuWaters waters;
    GistHistBuffers hist;
};

}  // namespace quor_engine::plans::gist
