// Distance launchers: pair, reference and point distances, minimum distance, closest atom,
// neighbour counts and the Hausdorff distance.

#include <algorithm>
#include <tuple>

#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using detail::Chunk;
using detail::chunk_args;
using detail::int_arg;

std::vector<float> GpuContext::pairwise_distance(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& sel_a,
                                                 const GpuSelection& sel_b, std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    // Both the pair count and, further down, its product with the frames must fit an int. A
    // nonzero product within that range also bounds each factor, so the launch can cast the two
    // selection sizes without further checks. Three atoms against four give 12 pairs, and over 10
    // frames 120 distances.
    const std::size_t n_pairs = static_cast<std::size_t>(detail::int_product(sel_a.n_sel, sel_b.n_sel, "pair count"));
    if (n_pairs == 0) {
        return {};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const std::size_t n_out = static_cast<std::size_t>(detail::int_product(n_frames, n_pairs, "output length"));
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_out);
    launch(kernels().pairwise_distance, grid_items_frames(n_pairs, n_frames), block_threads(), 0, d_coords,
           sel_a.indices, sel_b.indices, static_cast<int>(sel_a.n_sel), static_cast<int>(sel_b.n_sel), c.n_atoms,
           c.n_frames, d_boxes, out);
    return download(out, n_out);
}

std::vector<float> GpuContext::distance_to_reference(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, const GpuSelection& selection,
                                                     const GpuReference& reference,
                                                     std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    if (selection.n_sel == 0) {
        // Nothing to measure: the empty result without device work.
        return {};
    }
    // The reference is already on the device and has no frame count. It is measured against the
    // size of the selection, not n_atoms, and extra records are accepted.
    if (reference.n_atoms < selection.n_sel) {
        throw quor_core::TrajError::mismatch("reference holds fewer records than the selection");
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const std::size_t n_out = static_cast<std::size_t>(detail::int_product(n_frames, selection.n_sel, "output length"));
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_out);
    launch(kernels().distance_to_reference, grid_items_frames(selection.n_sel, n_frames, 1, true), block_threads(), 0,
           d_coords, reference.coords, selection.indices, n_sel, c.n_atoms, c.n_frames, d_boxes, out);
    return download(out, n_out);
}

std::vector<float> GpuContext::min_distance_points(std::span<const Float4> coords, std::size_t n_atoms,
                                                   std::size_t n_frames, const GpuSelection& selection,
                                                   std::span<const Float4> points, std::span<const Float4> cell,
                                                   std::span<const Float4> inv, bool image) const {
    if (n_frames == 0) {
        return {};
    }
    // The number of points per frame is not an argument but is derived from the buffer, so the
    // division must be even: 30 points over 10 frames are 3 each, while 31 throw. The early return
    // above keeps n_frames from being zero here.
    if (points.size() % n_frames != 0) {
        throw quor_core::TrajError::mismatch("points length buffer mismatch");
    }
    detail::require_cell(cell, inv, n_frames);
    const std::size_t n_points = points.size() / n_frames;
    if (selection.n_sel == 0) {
        return std::vector<float>(n_frames * n_points, 0.0f);
    }
    if (n_points == 0) {
        return {};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const int points_arg = int_arg(n_points, "points per frame");
    const std::size_t n_out = static_cast<std::size_t>(detail::int_product(n_frames, n_points, "output length"));
    const auto d_coords = upload(coords);
    const auto d_points = upload(points);
    const auto d_cell = upload(cell);
    const auto d_inv = upload(inv);
    const auto out = alloc_zeroed<float>(n_out);
    // The grid runs over points, and the selection is handed to the kernel to be searched for the
    // nearest atom. Cell and inverse are uploaded and passed even when image is false, so callers
    // must supply matrices of the right length in both cases.
    launch(kernels().min_dist_points, grid_items_frames(n_points, n_frames, 1, true), block_threads(), 0, d_coords,
           selection.indices, n_sel, d_points, points_arg, c.n_atoms, c.n_frames, d_cell, d_inv, detail::flag(image),
           out);
    return download(out, n_out);
}

std::vector<float> GpuContext::mindist_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                             std::size_t n_frames, const GpuSelection& sel_a,
                                             const GpuSelection& sel_b, std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    if (sel_a.n_sel == 0 || sel_b.n_sel == 0) {
        return std::vector<float>(n_frames, 0.0f);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    // Only the throw matters here. Both sizes are nonzero at this point, so a product within the
    // int range means that each size fits as well, which the two casts in the launch rely on.
    detail::int_product(sel_a.n_sel, sel_b.n_sel, "pair count");
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_frames);
    // The grid has one block per frame, and kSharedMinMaxBytes asks for shared memory for that
    // block's intermediate values, where launches without such a need pass 0. The reduction in
    // hausdorff asks for the same amount.
    launch(kernels().mindist_pairs, grid_block_per_frame(n_frames), block_threads(), kSharedMinMaxBytes, d_coords,
           sel_a.indices, sel_b.indices, static_cast<int>(sel_a.n_sel), static_cast<int>(sel_b.n_sel), c.n_atoms,
           c.n_frames, d_boxes, out);
    return download(out, n_frames);
}

std::vector<float> GpuContext::closest_atom(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                            const GpuSelection& selection, std::array<float, 3> point,
                                            std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    // Minus one tells an empty selection apart from a real distance. mindist_pairs answers the
    // same case with 0, so callers cannot treat the two results alike.
    if (selection.n_sel == 0) {
        return std::vector<float>(n_frames, -1.0f);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_frames);
    // The point is the same for all frames and travels as a kernel argument by value, not as an
    // uploaded buffer; its fourth component is set to zero.
    launch(kernels().closest_atom_point, grid_block_per_frame(n_frames), block_threads(), kSharedMinIndexBytes,
           d_coords, selection.indices, n_sel, c.n_atoms, c.n_frames, Float4{point[0], point[1], point[2], 0.0f},
           d_boxes, out);
    return download(out, n_frames);
}

std::vector<std::uint32_t> GpuContext::search_neighbors(std::span<const Float4> coords, std::size_t n_atoms,
                                                        std::size_t n_frames, float cutoff, const GpuSelection& sel_a,
                                                        const GpuSelection& sel_b,
                                                        std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    if (sel_a.n_sel == 0 || sel_b.n_sel == 0) {
        return std::vector<std::uint32_t>(n_frames, 0u);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_a = int_arg(sel_a.n_sel, "selection size");
    const int n_b = int_arg(sel_b.n_sel, "selection size");
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto counts = alloc_zeroed<std::uint32_t>(n_frames);
    // The grid is laid over sel_b, and sel_a is left for the kernel to go through, so the two
    // selections are not interchangeable in this launch. counts has one slot per frame, shared by
    // the work items of that frame.
    launch(kernels().search_neighbors_count, grid_items_frames(sel_b.n_sel, n_frames), block_threads(), 0, d_coords,
           sel_a.indices, sel_b.indices, n_a, n_b, c.n_atoms, c.n_frames, d_boxes, cutoff, counts);
    return download(counts, n_frames);
}

// ---- Hausdorff -----------------------------------------------------------------------------------

namespace {

// The two nearest-distance passes and the per-frame maximum; `geometry` are the minimum-image
// buffers the pass kernels take after n_frames (boxes, or cell and inverse cell).
template <class... Geometry>
std::vector<float> hausdorff(const GpuContext& ctx, const KernelHandle& pass_a, const KernelHandle& pass_b,
                             std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                             const GpuSelection& sel_a, const GpuSelection& sel_b,
                             const Geometry&... geometry_host) {
    if (sel_a.n_sel == 0 || sel_b.n_sel == 0) {
        return std::vector<float>(n_frames, 0.0f);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_a = int_arg(sel_a.n_sel, "selection size");
    const int n_b = int_arg(sel_b.n_sel, "selection size");
    // Checks both buffers at once: if the larger selection times the frames fits an int, the
    // smaller does too. The unchecked products in the two allocations below depend on it.
    detail::int_product(n_frames, std::max(sel_a.n_sel, sel_b.n_sel), "n_frames * selection size");
    const auto d_coords = ctx.upload(coords);
    // Each host span becomes a device buffer, and the tuple holds them until the function returns,
    // so they outlive the launches that read them. Their order in the pack becomes their order in
    // the kernel's argument list.
    const auto geometry = std::make_tuple(ctx.upload(geometry_host)...);
    const auto min_a = ctx.alloc_zeroed<float>(n_frames * sel_a.n_sel);
    const auto min_b = ctx.alloc_zeroed<float>(n_frames * sel_b.n_sel);
    const auto out = ctx.alloc_zeroed<float>(n_frames);
    // Both passes take the selections in the same order, a before b; the direction is fixed by the
    // kernel, and the grid and output buffer have to match it. min_a gets the distance from each
    // atom of sel_a to its nearest in sel_b, min_b the reverse.
    std::apply(
        [&](const auto&... g) {
            ctx.launch(pass_a, grid_items_frames(sel_a.n_sel, n_frames), block_threads(), 0, d_coords, sel_a.indices,
                       sel_b.indices, n_a, n_b, c.n_atoms, c.n_frames, g..., min_a);
            ctx.launch(pass_b, grid_items_frames(sel_b.n_sel, n_frames), block_threads(), 0, d_coords, sel_a.indices,
                       sel_b.indices, n_a, n_b, c.n_atoms, c.n_frames, g..., min_b);
        },
        geometry);
    // Runs after both passes because it reads both results. The Hausdorff distance is the largest
    // of the nearest distances in either direction: with 1 and 4 in min_a and 2 and 3 in min_b,
    // the frame's value is 4.
    ctx.launch(ctx.kernels().hausdorff_reduce, grid_block_per_frame(n_frames), block_threads(), kSharedMinMaxBytes,
               min_a, min_b, n_a, n_b, c.n_frames, out);
    return ctx.download(out, n_frames);
}

}  // namespace

std::vector<float> GpuContext::hausdorff_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, const GpuSelection& sel_a,
                                               const GpuSelection& sel_b, std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    // The helper does not check the geometry buffers it uploads, so their length has to be settled
    // before the call.
    detail::require_boxes(boxes, n_frames);
    return hausdorff(*this, kernels().min_dist_a, kernels().min_dist_b, coords, n_atoms, n_frames, sel_a, sel_b,
                     boxes);
}

std::vector<float> GpuContext::hausdorff_pairs_triclinic(std::span<const Float4> coords, std::size_t n_atoms,
                                                         std::size_t n_frames, const GpuSelection& sel_a,
                                                         const GpuSelection& sel_b, std::span<const Float4> cell,
                                                         std::span<const Float4> inv) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_cell(cell, inv, n_frames);
    // The kernel pair and the geometry belong together: the triclinic kernels take two buffers,
    // cell then inverse, where the others take the boxes alone. Swapping cell and inv would still
    // compile, as both have the same type.
    return hausdorff(*this, kernels().min_dist_a_triclinic, kernels().min_dist_b_triclinic, coords, n_atoms, n_frames,
                     sel_a, sel_b, cell, inv);
}

}  // namespace quor_gpu
