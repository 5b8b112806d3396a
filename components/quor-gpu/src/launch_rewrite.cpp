// Launchers that rewrite a chunk's coordinates (scale, translate, shift, transform, gather,
// replicate) and that sum per-atom coordinates over its frames.

#include <tuple>
#include <type_traits>

#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using detail::Chunk;
using detail::chunk_args;
using detail::int_arg;

namespace {

template <class T>
struct is_span : std::false_type {};
template <class T, std::size_t N>
struct is_span<std::span<T, N>> : std::true_type {};

// A further kernel argument: host sequences are uploaded, scalars pass as they are.
template <class T>
auto device_arg(const GpuContext& ctx, const T& value) {
    if constexpr (is_span<T>::value) {
        return ctx.upload(std::span<const typename T::value_type>(value));
    } else {
        return value;
    }
}

// Every atom of every frame rewritten by one kernel taking (coords, n_atoms, n_frames, extra...,
// out): the coordinates are uploaded first, then the extra host sequences in order.
template <class... Extra>
std::vector<float> rewrite_atoms(const GpuContext& ctx, const KernelHandle& kernel, std::span<const Float4> coords,
                                 std::size_t n_atoms, std::size_t n_frames, const Extra&... extra) {
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const std::size_t n_out = detail::rewritten_floats(n_frames, n_atoms);
    const auto d_coords = ctx.upload(coords);
    const std::tuple<decltype(device_arg(ctx, extra))...> args{device_arg(ctx, extra)...};
    const auto out = ctx.alloc_zeroed<float>(n_out);
    std::apply(
        [&](const auto&... a) {
            ctx.launch(kernel, grid_items_frames(n_atoms, n_frames), block_threads(), 0, d_coords, c.n_atoms,
                       c.n_frames, a..., out);
        },
        args);
    return ctx.download(out, n_out);
}

}  // namespace

std::vector<float> GpuContext::scale_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                            float scale) const {
    if (n_atoms == 0 || n_frames == 0) {
        return {};
    }
    return rewrite_atoms(*this, kernels().scale_coords, coords, n_atoms, n_frames, scale);
}

std::vector<float> GpuContext::translate_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                std::size_t n_frames, std::array<float, 3> delta) const {
    if (n_atoms == 0 || n_frames == 0) {
        return {};
    }
    return rewrite_atoms(*this, kernels().translate_coords, coords, n_atoms, n_frames, delta[0], delta[1], delta[2]);
}

std::vector<float> GpuContext::shift_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                            std::span<const Float4> shifts) const {
    if (n_atoms == 0 || n_frames == 0) {
        return {};
    }
    detail::require_rows(shifts.size(), n_frames, "shift buffer length mismatch");
    return rewrite_atoms(*this, kernels().shift_coords, coords, n_atoms, n_frames, shifts);
}

std::vector<float> GpuContext::transform_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                                std::size_t n_frames, std::span<const float, 9> rot,
                                                std::span<const float, 3> trans) const {
    if (n_atoms == 0 || n_frames == 0) {
        return {};
    }
    return rewrite_atoms(*this, kernels().transform_coords, coords, n_atoms, n_frames, rot, trans);
}

std::vector<float> GpuContext::gather_selection(std::span<const Float4> coords, std::size_t n_atoms,
                                                std::size_t n_frames, const GpuSelection& selection) const {
    if (n_frames == 0 || selection.n_sel == 0) {
        return {};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const std::size_t n_out = detail::rewritten_floats(n_frames, selection.n_sel);
    const auto d_coords = upload(coords);
    const auto out = alloc_zeroed<float>(n_out);
    launch(kernels().gather_selection, grid_items_frames(selection.n_sel, n_frames), block_threads(), 0, d_coords,
           selection.indices, n_sel, c.n_atoms, c.n_frames, out);
    return download(out, n_out);
}

std::vector<float> GpuContext::replicate_cell(std::span<const Float4> coords, std::size_t n_atoms,
                                              std::size_t n_frames, const GpuSelection& selection,
                                              std::span<const Float4> cell, std::size_t rx, std::size_t ry,
                                              std::size_t rz) const {
    if (n_frames == 0 || selection.n_sel == 0) {
        return {};
    }
    detail::require_rows(cell.size(), 3 * n_frames, "cell vector buffer mismatch");
    if (rx == 0 || ry == 0 || rz == 0) {
        return {};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const int images = detail::int_product(static_cast<std::size_t>(detail::int_product(rx, ry, "replica count")), rz,
                                           "replica count");
    const std::size_t items = static_cast<std::size_t>(detail::int_product(selection.n_sel, images, "replica atoms"));
    const std::size_t n_out = detail::rewritten_floats(n_frames, items);
    const auto d_coords = upload(coords);
    const auto d_cell = upload(cell);
    const auto out = alloc_zeroed<float>(n_out);
    launch(kernels().replicate_cell, grid_items_frames(items, n_frames), block_threads(), 0, d_coords,
           selection.indices, n_sel, c.n_atoms, c.n_frames, d_cell, static_cast<int>(rx), static_cast<int>(ry),
           static_cast<int>(rz), out);
    return download(out, n_out);
}

// ---- Per-atom sums -------------------------------------------------------------------------------

namespace {

// Per-atom sums of x, y, z (and x^2 + y^2 + z^2 with `squares`) over the frames of one call.
RmsfAccum coordinate_sums(const GpuContext& ctx, bool squares, std::span<const Float4> coords, std::size_t n_atoms,
                          std::size_t n_frames, const GpuSelection& selection) {
    if (n_frames == 0 || selection.n_sel == 0) {
        return {};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const std::size_t n = selection.n_sel;
    const int n_sel = int_arg(n, "selection size");
    const Kernels& k = ctx.kernels();
    const auto d_coords = ctx.upload(coords);
    const auto sum_x = ctx.alloc_zeroed<float>(n);
    const auto sum_y = ctx.alloc_zeroed<float>(n);
    const auto sum_z = ctx.alloc_zeroed<float>(n);
    const auto sum_sq = ctx.alloc_zeroed<float>(squares ? n : 0);
    const Dim3 grid = grid_items_frames(n, n_frames);
    if (squares) {
        ctx.launch(k.rmsf_accum, grid, block_threads(), 0, d_coords, selection.indices, n_sel, c.n_atoms, c.n_frames,
                   sum_x, sum_y, sum_z, sum_sq);
    } else {
        ctx.launch(k.mean_structure_accum, grid, block_threads(), 0, d_coords, selection.indices, n_sel, c.n_atoms,
                   c.n_frames, sum_x, sum_y, sum_z);
    }
    RmsfAccum r{ctx.download(sum_x, n), ctx.download(sum_y, n), ctx.download(sum_z, n), {}};
    if (squares) {
        r.sum_sq = ctx.download(sum_sq, n);
    }
    return r;
}

}  // namespace

RmsfAccum GpuContext::rmsf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                 const GpuSelection& selection) const {
    return coordinate_sums(*this, true, coords, n_atoms, n_frames, selection);
}

MeanStructureAccum GpuContext::mean_structure_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                    std::size_t n_frames, const GpuSelection& selection) const {
    RmsfAccum sums = coordinate_sums(*this, false, coords, n_atoms, n_frames, selection);
    return {std::move(sums.sum_x), std::move(sums.sum_y), std::move(sums.sum_z)};
}

}  // namespace quor_gpu
