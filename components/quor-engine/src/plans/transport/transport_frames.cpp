// Group centres per frame for the transport plans.
#include "transport_frames.hpp"

#include <algorithm>

namespace quor_engine::plans {

// Supplies per-frame group centres to the transport plans, from the CPU or from the device. Groups
// and masses are uploaded once, then device_chunk_centres computes a whole chunk's centres in one
// call. load_frame_centres then fills one frame of f64 centres from whichever source the
// CentreSource holds, so callers need not know where they came from. prepare_whole_groups has to
// run before a frame is loaded through `whole`.
GroupGpuState upload_group_state(const quor_gpu::GpuContext& context, const Groups& groups,
                                 std::span<const float> masses) {
    const auto csr = groups_to_csr(groups);
    auto gpu_groups = context.groups(csr.offsets, csr.indices, static_cast<std::uint32_t>(csr.max_len));
    auto gpu_masses = context.upload_f32(masses);
    return {context, std::move(gpu_groups), std::move(gpu_masses)};
}

std::vector<quor_gpu::Float4> device_chunk_centres(const GroupGpuState& gpu, const quor_core::FrameChunk& chunk,
                                                   double scale) {
    const auto coords = quor_gpu::convert_coords(chunk.coords);
    return gpu.context.group_com(coords, chunk.n_atoms, chunk.n_frames, static_cast<float>(scale), gpu.groups,
                                 gpu.masses);
}

// Precedence matters: non-empty whole groups win over device records, except when the chunk rows
// already are the groups' single atoms. Device records come with the length scale applied, so that
// branch only widens them; the other branches scale here.
void load_frame_centres(const quor_core::FrameChunk& chunk, std::size_t f, const CentreSource& s,
                        std::span<Vec3d> out) {
    const std::size_t n = out.size();
    if (s.whole && !s.whole->empty() && !s.selected_full) {
        s.whole->centres(chunk.frame(f), chunk.box_of(f), s.length_scale, s.masses, out);
    } else if (s.device) {
        for (std::size_t g = 0; g < n; ++g) {
            const auto& r = (*s.device)[f * n + g];
            out[g] = {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.z)};
        }
    } else if (s.selected_full) {
        for (std::size_t g = 0; g < n; ++g) {
            const auto& r = chunk.coords[f * chunk.n_atoms + g];
            out[g] = {static_cast<double>(r[0]) * s.length_scale, static_cast<double>(r[1]) * s.length_scale,
                      static_cast<double>(r[2]) * s.length_scale};
        }
    } else {
        fill_frame_group_centers(chunk.coords, f * chunk.n_atoms, *s.groups, s.masses, s.length_scale,
                                 s.inv_group_masses, out);
    }
}

void prepare_whole_groups(plans::WholeGroups& whole, bool& ready, const quor_core::System& system,
                          const Groups* groups, const quor_core::FrameChunk& chunk) {
    if (ready) return;
    ready = true;
    whole = {};
    if (!groups || chunk.n_frames == 0 || chunk.n_atoms != system.n_atoms()) return;
    // Groups of fewer than two atoms cannot be split across a boundary, so `whole` stays empty and
    // load_frame_centres falls through to its other sources.
    const bool single = std::all_of(groups->begin(), groups->end(), [](const auto& g) { return g.size() < 2; });
    if (!single) whole = plans::WholeGroups(system, *groups, chunk.frame(0), chunk.box_of(0));
}

std::vector<double> system_masses(const quor_core::System& system) {
    const auto& m = system.atoms().masses;
    return std::vector<double>(m.begin(), m.end());
}

}  // namespace quor_engine::plans
