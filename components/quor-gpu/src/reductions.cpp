// Per-frame structural reductions on the device: superposition sums for RMSD, RMSD without
// superposition, radius of gyration and distances from a point. Each call uploads the chunk, runs
// its kernels on the stream, downloads the result and frees its buffers on every path.

#include <limits>

#include "quor_core/error.hpp"
#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

namespace {

using quor_core::TrajError;
using detail::int_arg;

// Compares with the number of selected atoms, not the chunk's atom count, so a reference cut down
// to the selection passes. A larger reference passes as well.
void check_reference(const GpuSelection& selection, const GpuReference& reference) {
    if (reference.n_atoms < selection.n_sel) {
        throw TrajError::mismatch("reference holds fewer records than the selection");
    }
}

// Runs three kernels in sequence: sums and mass per frame, then the squared sum that builds on
// them, then one final value per frame. It is a template so that Float4 and Row4 chunks share the
// same steps without a conversion on the host.
template <class Coord>
std::vector<float> rg_on_device(const GpuContext& ctx, std::span<const Coord> coords, std::size_t n_atoms,
                                std::size_t n_frames, const GpuSelection& sel, bool mass_weighted) {
    if (n_frames == 0) {
        return {};
    }
    detail::check_coords(coords, n_atoms, n_frames);
    const int n_sel = int_arg(sel.n_sel, "selection size");
    const int atoms = int_arg(n_atoms, "n_atoms");
    const int frames = int_arg(n_frames, "n_frames");
    // The kernels take the flag as an int. The selection's weights are passed either way, and the
    // flag tells the kernel whether mass weighting was asked for.
    const int weighted = mass_weighted ? 1 : 0;
    const Kernels& k = ctx.kernels();

    const auto d_coords = ctx.upload(coords);
    const auto sum_x = ctx.alloc_zeroed<float>(n_frames);
    const auto sum_y = ctx.alloc_zeroed<float>(n_frames);
    const auto sum_z = ctx.alloc_zeroed<float>(n_frames);
    const auto mass_sum = ctx.alloc_zeroed<float>(n_frames);
    const auto sum_sq = ctx.alloc_zeroed<float>(n_frames);
    const auto out = ctx.alloc_zeroed<float>(n_frames);

    // The minimum of one block keeps x above zero for an empty selection, so all three stages
    // still run and the result still has n_frames entries.
    const Dim3 per_atom = grid_items_frames(sel.n_sel, n_frames, 1, true);
    ctx.launch(k.rg_accum, per_atom, block_threads(), 0, d_coords, sel.indices, sel.weights, n_sel, atoms, frames,
               weighted, sum_x, sum_y, sum_z, mass_sum);
    // Reads the four sums left by rg_accum, so the two launches can't be swapped or merged without
    // changing the kernels.
    ctx.launch(k.rg_sumsq, per_atom, block_threads(), 0, d_coords, sel.indices, sel.weights, n_sel, atoms, frames,
               weighted, sum_x, sum_y, sum_z, mass_sum, sum_sq);
    // The atoms are already summed up, so the grid changes to one thread per frame: 300 frames
    // need 2 blocks, and the frame count lets the kernel tell real frames from the 212 spare
    // threads.
    ctx.launch(k.rg_finalize, grid_per_frame(n_frames), block_threads(), 0, mass_sum, sum_sq, frames, out);
    return ctx.download(out, n_frames);
}

}  // namespace

// Stops short of an RMSD: it returns the nine covariance values and the two squared sums of each
// frame, and the caller finishes the calculation from them. Unlike align_covariance, its kernels
// are given no selection weights.
RmsdCovariance GpuContext::rmsd_covariance(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           const GpuSelection& selection, const GpuReference& reference) const {
    RmsdCovariance result;
    if (n_frames == 0) {
        return result;
    }
    detail::check_coords(coords, n_atoms, n_frames);
    check_reference(selection, reference);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const int atoms = int_arg(n_atoms, "n_atoms");
    const int frames = int_arg(n_frames, "n_frames");
    const Kernels& k = kernels();

    const auto d_coords = upload(coords);
    const auto sum_x = alloc_zeroed<float>(3 * n_frames);
    const auto sum_y = alloc_zeroed<float>(3 * n_frames);
    const auto cov = alloc_zeroed<float>(9 * n_frames);
    const auto sum_x2 = alloc_zeroed<float>(n_frames);
    const auto sum_y2 = alloc_zeroed<float>(n_frames);

    const Dim3 per_atom = grid_items_frames(selection.n_sel, n_frames, 1, true);
    // Fills sum_x and sum_y, which the covariance kernel below takes as inputs, so this launch has
    // to come first.
    launch(k.rmsd_centroid, per_atom, block_threads(), 0, d_coords, reference.coords, selection.indices, n_sel, atoms,
           frames, sum_x, sum_y);
    launch(k.rmsd_cov, per_atom, block_threads(), 0, d_coords, reference.coords, selection.indices, n_sel, atoms,
           frames, sum_x, sum_y, cov, sum_x2, sum_y2);

    const std::vector<float> flat = download(cov, 9 * n_frames);
    result.sum_x2 = download(sum_x2, n_frames);
    result.sum_y2 = download(sum_y2, n_frames);
    result.cov.resize(n_frames);
    // Unpacks the flat download in steps of nine; frame 3 starts at flat[27]. The resize above
    // creates the rows this loop writes to.
    for (std::size_t f = 0; f < n_frames; ++f) {
        for (std::size_t e = 0; e < 9; ++e) {
            result.cov[f][e] = flat[f * 9 + e];
        }
    }
    return result;
}

// Uses the coordinates as given, with no centroid or rotation step, so it needs just one sum per
// frame followed by a finishing kernel.
std::vector<float> GpuContext::rmsd_raw(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                        const GpuSelection& selection, const GpuReference& reference) const {
    if (n_frames == 0) {
        return {};
    }
    detail::check_coords(coords, n_atoms, n_frames);
    check_reference(selection, reference);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const int atoms = int_arg(n_atoms, "n_atoms");
    const int frames = int_arg(n_frames, "n_frames");
    const Kernels& k = kernels();

    const auto d_coords = upload(coords);
    const auto sum_sq = alloc_zeroed<float>(n_frames);
    const auto out = alloc_zeroed<float>(n_frames);
    launch(k.rmsd_raw_accum, grid_items_frames(selection.n_sel, n_frames, 1, true), block_threads(), 0, d_coords,
           reference.coords, selection.indices, n_sel, atoms, frames, sum_sq);
    // Runs after the accumulation because it turns sum_sq into the output. It has one thread per
    // frame and no access to the selection, so n_sel is passed in as a number.
    launch(k.rmsd_finalize, grid_per_frame(n_frames), block_threads(), 0, sum_sq, frames, n_sel, out);
    return download(out, n_frames);
}

std::vector<float> GpuContext::rg(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                  const GpuSelection& selection, bool mass_weighted) const {
    return rg_on_device(*this, coords, n_atoms, n_frames, selection, mass_weighted);
}

std::vector<float> GpuContext::rg_f32x4(std::span<const quor_core::Row4> coords, std::size_t n_atoms,
                                        std::size_t n_frames, const GpuSelection& selection, bool mass_weighted) const {
    // The rows have the Float4 layout and are uploaded as they are.
    static_assert(sizeof(quor_core::Row4) == sizeof(Float4));
    return rg_on_device(*this, coords, n_atoms, n_frames, selection, mass_weighted);
}

// Returns one value for each selected atom in each frame, so 10 frames with 50 selected atoms give
// 500 floats.
std::vector<float> GpuContext::distance_to_point(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& selection,
                                                 std::array<float, 3> point, std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    // One box row per frame, matched exactly. It is required on every call with frames, as there
    // is no flag to turn the box off.
    if (boxes.size() != n_frames) {
        throw TrajError::mismatch("box length buffer mismatch");
    }
    detail::check_coords(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const int atoms = int_arg(n_atoms, "n_atoms");
    const int frames = int_arg(n_frames, "n_frames");
    const std::size_t n_out = n_frames * selection.n_sel;
    // Only the range check matters and the result is dropped. The n_atoms and n_frames checks
    // don't cover this, since two counts that each fit an int can have a product that doesn't.
    int_arg(n_out, "n_frames * selection size");
    const Kernels& k = kernels();

    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_out);
    // The point is packed as a Float4 to match the coordinate rows; the fourth component is filled
    // with zero.
    const Float4 p{point[0], point[1], point[2], 0.0f};
    launch(k.distance_to_point, grid_items_frames(selection.n_sel, n_frames, 1, true), block_threads(), 0, d_coords,
           selection.indices, n_sel, atoms, frames, p, d_boxes, out);
    return download(out, n_out);
}

}  // namespace quor_gpu
