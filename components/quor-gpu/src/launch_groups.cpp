// Launchers over atom groups and centres: count buffers, group centres, dipoles and kinetic
// energies, geometry from group centres and orientation vectors.

#include <limits>

#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using detail::flag;
using detail::int_arg;

// ---- Count buffers -------------------------------------------------------------------------------

GpuCounts GpuContext::alloc_counts(std::size_t n) const { return GpuCounts{alloc_zeroed<std::uint64_t>(n)}; }

void GpuContext::reset_counts(const GpuCounts& counts) const { memset_bytes(counts.counts.alloc(), 0); }

std::vector<std::uint64_t> GpuContext::read_counts(const GpuCounts& counts) const {
    return download(counts.counts, counts.size());
}

DeviceBuffer<std::uint32_t> GpuContext::alloc_counts_u32(std::size_t n) const {
    return alloc_zeroed<std::uint32_t>(n);
}

void GpuContext::reset_counts_u32(const DeviceBuffer<std::uint32_t>& counts) const {
    memset_bytes(counts.alloc(), 0);
}

std::vector<std::uint32_t> GpuContext::read_counts_u32(const DeviceBuffer<std::uint32_t>& counts) const {
    return download(counts, counts.size());
}

// ---- Group reductions ----------------------------------------------------------------------------

namespace {

struct GroupArgs {
    int n_groups;
    int n_atoms;
    int n_frames;
    int max_len;
    Dim3 grid;
    std::size_t n_out;
};

GroupArgs group_args(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                     const GpuGroups& groups) {
    detail::check_coords(coords, n_atoms, n_frames);
    GroupArgs a{int_arg(groups.n_groups, "group count"), int_arg(n_atoms, "n_atoms"), int_arg(n_frames, "n_frames"),
                int_arg(groups.max_len, "max_len"), grid_items_frames(groups.max_len, n_frames, groups.n_groups, true),
                n_frames * groups.n_groups};
    detail::int_product(n_frames, groups.n_groups, "n_frames * n_groups");
    return a;
}

}  // namespace

namespace {

// Centres and dipoles: per-(frame, group) weighted sums, then one finalize thread per entry.
std::vector<Float4> group_vectors(const GpuContext& ctx, bool centre, std::span<const Float4> coords,
                                  std::size_t n_atoms, std::size_t n_frames, float scale, const GpuGroups& groups,
                                  const GpuBufferF32& weights) {
    if (n_frames == 0 || groups.n_groups == 0) {
        return {};
    }
    const GroupArgs a = group_args(coords, n_atoms, n_frames, groups);
    const Kernels& k = ctx.kernels();
    const auto d_coords = ctx.upload(coords);
    const auto sum_x = ctx.alloc_zeroed<float>(a.n_out);
    const auto sum_y = ctx.alloc_zeroed<float>(a.n_out);
    const auto sum_z = ctx.alloc_zeroed<float>(a.n_out);
    const auto mass_sum = ctx.alloc_zeroed<float>(centre ? a.n_out : 0);
    const auto out = ctx.alloc_zeroed<Float4>(a.n_out);
    const Dim3 per_entry = grid_per_frame(a.n_out);
    if (centre) {
        ctx.launch(k.group_com_accum, a.grid, block_threads(), 0, d_coords, groups.offsets, groups.indices,
                   weights.buffer, a.n_groups, a.n_atoms, a.n_frames, a.max_len, sum_x, sum_y, sum_z, mass_sum);
        ctx.launch(k.group_com_finalize, per_entry, block_threads(), 0, sum_x, sum_y, sum_z, mass_sum, a.n_groups,
                   a.n_frames, scale, out);
    } else {
        ctx.launch(k.group_dipole_accum, a.grid, block_threads(), 0, d_coords, groups.offsets, groups.indices,
                   weights.buffer, a.n_groups, a.n_atoms, a.n_frames, a.max_len, sum_x, sum_y, sum_z);
        ctx.launch(k.group_dipole_finalize, per_entry, block_threads(), 0, sum_x, sum_y, sum_z, a.n_groups,
                   a.n_frames, scale, out);
    }
    return ctx.download(out, a.n_out);
}

}  // namespace

std::vector<Float4> GpuContext::group_com(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          float scale, const GpuGroups& groups, const GpuBufferF32& masses) const {
    return group_vectors(*this, true, coords, n_atoms, n_frames, scale, groups, masses);
}

std::vector<Float4> GpuContext::group_dipole(std::span<const Float4> coords, std::size_t n_atoms,
                                             std::size_t n_frames, float scale, const GpuGroups& groups,
                                             const GpuBufferF32& charges) const {
    return group_vectors(*this, false, coords, n_atoms, n_frames, scale, groups, charges);
}

std::vector<float> GpuContext::group_ke(std::span<const Float4> velocities, std::size_t n_atoms,
                                        std::size_t n_frames, float vel_scale, const GpuGroups& groups,
                                        const GpuBufferF32& masses) const {
    if (n_frames == 0 || groups.n_groups == 0) {
        return {};
    }
    const GroupArgs a = group_args(velocities, n_atoms, n_frames, groups);
    const auto d_vel = upload(velocities);
    const auto sum_ke = alloc_zeroed<float>(a.n_out);
    launch(kernels().group_ke_accum, a.grid, block_threads(), 0, d_vel, groups.offsets, groups.indices,
           masses.buffer, a.n_groups, a.n_atoms, a.n_frames, a.max_len, vel_scale, sum_ke);
    return download(sum_ke, a.n_out);
}

// ---- Geometry from centres -----------------------------------------------------------------------

namespace {

// The centres of k groups per frame, checked against the frame count the kernels walk.
void check_coms(std::span<const Float4> coms, std::size_t n_frames, std::size_t k) {
    if (coms.size() / k < n_frames) {
        throw quor_core::TrajError::mismatch("centre buffer shorter than n_frames * centres per frame");
    }
}

}  // namespace

std::vector<float> GpuContext::distance_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                  std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    check_coms(coms, n_frames, 2);
    const int frames = int_arg(n_frames, "n_frames");
    const auto d_coms = upload(coms);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_frames);
    launch(kernels().distance_from_com, grid_per_frame(n_frames), block_threads(), 0, d_coms, frames, d_boxes, out);
    return download(out, n_frames);
}

float GpuContext::distance_from_coms_min(std::span<const Float4> coms, std::size_t n_frames,
                                         std::span<const Float4> boxes) const {
    const float inf = std::numeric_limits<float>::infinity();
    if (n_frames == 0) {
        return inf;
    }
    detail::require_boxes(boxes, n_frames);
    check_coms(coms, n_frames, 2);
    const int frames = int_arg(n_frames, "n_frames");
    const auto d_coms = upload(coms);
    const auto d_boxes = upload(boxes);
    const float start[1] = {inf};
    const auto out = upload(std::span<const float>(start));
    launch(kernels().distance_from_com_min, grid_per_frame(n_frames), block_threads(), 0, d_coms, frames, d_boxes,
           out);
    return download(out, 1).front();
}

std::vector<float> GpuContext::angle_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                               std::span<const Float4> boxes, bool degrees) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    check_coms(coms, n_frames, 3);
    const int frames = int_arg(n_frames, "n_frames");
    const auto d_coms = upload(coms);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_frames);
    launch(kernels().angle_from_com, grid_per_frame(n_frames), block_threads(), 0, d_coms, frames, d_boxes,
           flag(degrees), out);
    return download(out, n_frames);
}

std::vector<float> GpuContext::dihedral_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                  std::span<const Float4> boxes, bool degrees, bool range360) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    check_coms(coms, n_frames, 4);
    const int frames = int_arg(n_frames, "n_frames");
    const auto d_coms = upload(coms);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_frames);
    launch(kernels().dihedral_from_com, grid_per_frame(n_frames), block_threads(), 0, d_coms, frames, d_boxes,
           flag(degrees), flag(range360), out);
    return download(out, n_frames);
}

// ---- Orientation vectors -------------------------------------------------------------------------

namespace {

enum class Orientation { Vector, VectorPbc, Plane };

std::vector<Float4> orientation(const GpuContext& ctx, Orientation kind, std::span<const Float4> coords,
                                std::size_t n_atoms, std::size_t n_frames, float scale, const GpuAnchors& anchors,
                                std::span<const Float4> boxes) {
    if (n_frames == 0 || anchors.n_anchors == 0) {
        return {};
    }
    if (kind == Orientation::VectorPbc) {
        detail::require_boxes(boxes, n_frames);
    }
    detail::check_coords(coords, n_atoms, n_frames);
    const int groups = int_arg(anchors.n_anchors, "anchor group count");
    const int atoms = int_arg(n_atoms, "n_atoms");
    const int frames = int_arg(n_frames, "n_frames");
    const std::size_t n_out = n_frames * anchors.n_anchors;
    detail::int_arg(n_out, "n_frames * n_groups");
    const Kernels& k = ctx.kernels();
    const Dim3 grid = grid_items_frames(anchors.n_anchors, n_frames);
    const auto d_coords = ctx.upload(coords);
    if (kind == Orientation::VectorPbc) {
        const auto d_boxes = ctx.upload(boxes);
        const auto out = ctx.alloc_zeroed<Float4>(n_out);
        ctx.launch(k.orientation_vector_pbc, grid, block_threads(), 0, d_coords, anchors.anchors, groups, atoms,
                   frames, d_boxes, scale, out);
        return ctx.download(out, n_out);
    }
    const auto out = ctx.alloc_zeroed<Float4>(n_out);
    ctx.launch(kind == Orientation::Plane ? k.orientation_plane : k.orientation_vector, grid, block_threads(), 0,
               d_coords, anchors.anchors, groups, atoms, frames, scale, out);
    return ctx.download(out, n_out);
}

}  // namespace

std::vector<Float4> GpuContext::orientation_vector(std::span<const Float4> coords, std::size_t n_atoms,
                                                   std::size_t n_frames, float scale,
                                                   const GpuAnchors& anchors) const {
    return orientation(*this, Orientation::Vector, coords, n_atoms, n_frames, scale, anchors, {});
}

std::vector<Float4> GpuContext::orientation_vector_pbc(std::span<const Float4> coords, std::size_t n_atoms,
                                                       std::size_t n_frames, float scale, const GpuAnchors& anchors,
                                                       std::span<const Float4> boxes) const {
    return orientation(*this, Orientation::VectorPbc, coords, n_atoms, n_frames, scale, anchors, boxes);
}

std::vector<Float4> GpuContext::orientation_plane(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, float scale,
                                                  const GpuAnchors& anchors) const {
    return orientation(*this, Orientation::Plane, coords, n_atoms, n_frames, scale, anchors, {});
}

}  // namespace quor_gpu
