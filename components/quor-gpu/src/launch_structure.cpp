// Structural launchers: superposition covariance, inertia tensors, per-residue RMSD sums, polymer
// chain metrics and the bond, angle and RDF histograms that add into plan-owned counts.

#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using detail::Chunk;
using detail::chunk_args;
using detail::int_arg;

namespace {

// Splits a flat download into one fixed-size array per frame. Element e of row i sits at i * N +
// e, so with N = 9 element 4 of row 2 comes from flat[22]. The input must hold at least n * N
// values, as no bounds are checked in the loop.
template <std::size_t N>
std::vector<std::array<float, N>> regroup(const std::vector<float>& flat, std::size_t n) {
    std::vector<std::array<float, N>> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t e = 0; e < N; ++e) {
            out[i][e] = flat[i * N + e];
        }
    }
    return out;
}

}  // namespace

// Runs two kernels over the same atoms: the first fills the per-frame sums, the second reads them
// to build nine covariance values per frame. The sums are returned too, so the caller gets
// everything the second pass was based on.
AlignCovariance GpuContext::align_covariance(std::span<const Float4> coords, std::size_t n_atoms,
                                             std::size_t n_frames, const GpuSelection& selection,
                                             const GpuReference& reference) const {
    AlignCovariance result;
    if (n_frames == 0) {
        return result;
    }
    // The reference is measured against the selection, not against n_atoms, so a reference that
    // holds just the selected atoms is enough.
    if (reference.n_atoms < selection.n_sel) {
        throw quor_core::TrajError::mismatch("reference holds fewer records than the selection");
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    // The product is discarded; the call is made for its check alone. Nine values per frame is the
    // largest output here, so it covers the smaller buffers of three and one values per frame as
    // well.
    detail::int_product(n_frames, 9, "n_frames * 9");
    const Kernels& k = kernels();
    const auto d_coords = upload(coords);
    const auto sum_x = alloc_zeroed<float>(3 * n_frames);
    const auto sum_y = alloc_zeroed<float>(3 * n_frames);
    const auto sum_w = alloc_zeroed<float>(n_frames);
    const auto cov = alloc_zeroed<float>(9 * n_frames);
    // With an empty selection x is raised to one block, so both kernels still run for each frame
    // and receive n_sel = 0.
    const Dim3 grid = grid_items_frames(selection.n_sel, n_frames, 1, true);
    // Must come before align_cov, which takes sum_x, sum_y and sum_w as inputs and would otherwise
    // see the zeros they were allocated with.
    launch(k.align_centroid, grid, block_threads(), 0, d_coords, reference.coords, selection.indices,
           selection.weights, n_sel, c.n_atoms, c.n_frames, sum_x, sum_y, sum_w);
    launch(k.align_cov, grid, block_threads(), 0, d_coords, reference.coords, selection.indices, selection.weights,
           n_sel, c.n_atoms, c.n_frames, sum_x, sum_y, sum_w, cov);
    // Each download length matches its allocation, and regroup depends on that: 10 frames bring
    // back 90 covariance values and 30 for each vector sum.
    result.cov = regroup<9>(download(cov, 9 * n_frames), n_frames);
    result.sum_x = regroup<3>(download(sum_x, 3 * n_frames), n_frames);
    result.sum_y = regroup<3>(download(sum_y, 3 * n_frames), n_frames);
    result.sum_w = download(sum_w, n_frames);
    return result;
}

// Takes the centers from the caller, one per frame, so a single pass is enough where
// align_covariance needs a centroid pass first. Each frame yields six values.
std::vector<std::array<float, 6>> GpuContext::inertia_tensor(std::span<const Float4> coords, std::size_t n_atoms,
                                                             std::size_t n_frames, const GpuSelection& selection,
                                                             std::span<const Float4> centers) const {
    if (n_frames == 0) {
        return {};
    }
    // Checked before any upload, because the kernel receives no separate length for the centers
    // and relies on there being n_frames of them.
    detail::require_rows(centers.size(), n_frames, "center buffer mismatch");
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    detail::int_product(n_frames, 6, "n_frames * 6");
    const auto d_coords = upload(coords);
    const auto d_centers = upload(centers);
    const auto out = alloc_zeroed<float>(6 * n_frames);
    launch(kernels().inertia_tensor, grid_items_frames(selection.n_sel, n_frames, 1, true), block_threads(), 0,
           d_coords, selection.indices, selection.weights, n_sel, c.n_atoms, c.n_frames, d_centers, out);
    return regroup<6>(download(out, 6 * n_frames), n_frames);
}

// Returns one sum for each pair of frame and group. The rotations and centroids are inputs worked
// out beforehand: nine floats per frame for the rotation and three for each centroid.
std::vector<float> GpuContext::rmsd_per_res_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, const GpuGroups& groups,
                                                  const GpuReference& reference, std::span<const float> rotations,
                                                  std::span<const float> cx, std::span<const float> cy) const {
    // A max_len of zero means that no group has a member, and it would also give a grid with no
    // blocks in x, so it returns an empty vector like the other two cases.
    if (n_frames == 0 || groups.n_groups == 0 || groups.max_len == 0) {
        return {};
    }
    // Sizes must match exactly, so leftovers from a longer chunk are refused too: 10 frames need
    // 90 rotation values and 30 in each of cx and cy.
    if (rotations.size() != 9 * n_frames || cy.size() != 3 * n_frames || cx.size() != 3 * n_frames) {
        throw quor_core::TrajError::mismatch("rotation/centroid buffer mismatch");
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_groups = int_arg(groups.n_groups, "group count");
    const int max_len = int_arg(groups.max_len, "max_len");
    const std::size_t n_out =
        static_cast<std::size_t>(detail::int_product(n_frames, groups.n_groups, "n_frames * n_groups"));
    const auto d_coords = upload(coords);
    const auto d_rot = upload(rotations);
    const auto d_cx = upload(cx);
    const auto d_cy = upload(cy);
    const auto out = alloc_zeroed<float>(n_out);
    // Groups take the z dimension, and x is sized for the longest group. With max_len 300, 10
    // frames and 50 groups the grid is 2 by 10 by 50. Shorter groups get the same number of
    // threads, so the kernel is given the offsets to find where each one ends.
    launch(kernels().rmsd_per_res_accum, grid_items_frames(groups.max_len, n_frames, groups.n_groups),
           block_threads(), 0, d_coords, reference.coords, groups.offsets, groups.indices, n_groups, c.n_atoms,
           c.n_frames, max_len, d_rot, d_cx, d_cy, out);
    return download(out, n_out);
}

// ---- Polymer metrics -----------------------------------------------------------------------------

namespace {

// Shared body of the three per-chain metrics, which differ only in the kernel handle. A kernel
// passed here must therefore take exactly the argument list used below and write one float per
// chain and frame.
std::vector<float> per_chain(const GpuContext& ctx, const KernelHandle& kernel, std::span<const Float4> coords,
                             std::size_t n_atoms, std::size_t n_frames, const GpuPolymer& polymer) {
    if (n_frames == 0 || polymer.n_chains == 0) {
        return {};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_chains = int_arg(polymer.n_chains, "chain count");
    // The product serves as both the allocation and the download length: 20 chains over 100 frames
    // make 2000 floats.
    const std::size_t n_out =
        static_cast<std::size_t>(detail::int_product(n_frames, polymer.n_chains, "n_frames * n_chains"));
    const auto d_coords = ctx.upload(coords);
    const auto out = ctx.alloc_zeroed<float>(n_out);
    ctx.launch(kernel, grid_items_frames(polymer.n_chains, n_frames), block_threads(), 0, d_coords,
               polymer.chain_offsets, polymer.chain_indices, n_chains, c.n_atoms, c.n_frames, out);
    return ctx.download(out, n_out);
}

// Histogram bins as the kernels take them: within the range of an int and of the counts buffer.
int histogram_bins(std::size_t bins, const GpuCounts& counts) {
    // Keeps the kernel from being told of more bins than the buffer has room for. A buffer longer
    // than the bin count is accepted.
    if (counts.size() < bins) {
        throw quor_core::TrajError::mismatch("histogram counts shorter than the bin count");
    }
    return int_arg(bins, "bin count");
}

}  // namespace

std::vector<float> GpuContext::polymer_chain_rg(std::span<const Float4> coords, std::size_t n_atoms,
                                                std::size_t n_frames, const GpuPolymer& polymer) const {
    return per_chain(*this, kernels().polymer_chain_rg, coords, n_atoms, n_frames, polymer);
}

std::vector<float> GpuContext::polymer_end_to_end(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, const GpuPolymer& polymer) const {
    return per_chain(*this, kernels().polymer_end_to_end, coords, n_atoms, n_frames, polymer);
}

std::vector<float> GpuContext::polymer_contour_length(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, const GpuPolymer& polymer) const {
    return per_chain(*this, kernels().polymer_contour_length, coords, n_atoms, n_frames, polymer);
}

// Adds one chunk to counts that outlive the call, so a trajectory can be fed in pieces. All the
// pieces need the same r_max and bins, because the bin width is derived from them on each call and
// a change would mix different scales in one histogram.
void GpuContext::polymer_bond_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                   float r_max, const GpuPolymer& polymer, std::size_t bins,
                                   const GpuCounts& counts) const {
    if (n_frames == 0 || bins == 0 || polymer.n_bonds == 0) {
        return;
    }
    // The pair list is optional and is dereferenced in the launch below. Because zero bonds has
    // already returned, a polymer without bonds may leave it unset.
    if (!polymer.bonds) {
        throw quor_core::TrajError::mismatch("missing bond pairs on GPU");
    }
    const int n_bins = histogram_bins(bins, counts);
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_bonds = int_arg(polymer.n_bonds, "bond count");
    const auto d_coords = upload(coords);
    // For example, an r_max of 10 over 200 bins gives a width of 0.05. Bins can't be zero here
    // because of the early return.
    const float bin_width = r_max / static_cast<float>(bins);
    launch(kernels().polymer_bond_hist, grid_items_frames(polymer.n_bonds, n_frames), block_threads(), 0, d_coords,
           *polymer.bonds, n_bonds, c.n_atoms, c.n_frames, r_max, bin_width, n_bins, counts.counts);
}

// Follows the same course as polymer_bond_hist, with angle triplets in place of bond pairs. The
// degrees flag only goes through to the kernel; max_angle isn't converted here, and 180 over 90
// bins gives a width of 2 whatever the flag says.
void GpuContext::polymer_angle_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                    float max_angle, const GpuPolymer& polymer, std::size_t bins, bool degrees,
                                    const GpuCounts& counts) const {
    if (n_frames == 0 || bins == 0 || polymer.n_angles == 0) {
        return;
    }
    // Guards the dereference of the optional triplet list in the launch; a count of zero never
    // reaches this point.
    if (!polymer.angles) {
        throw quor_core::TrajError::mismatch("missing angle triplets on GPU");
    }
    const int n_bins = histogram_bins(bins, counts);
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_angles = int_arg(polymer.n_angles, "angle count");
    const auto d_coords = upload(coords);
    const float bin_width = max_angle / static_cast<float>(bins);
    launch(kernels().polymer_angle_hist, grid_items_frames(polymer.n_angles, n_frames), block_threads(), 0, d_coords,
           *polymer.angles, n_angles, c.n_atoms, c.n_frames, max_angle, bin_width, n_bins, detail::flag(degrees),
           counts.counts);
}

// ---- RDF -----------------------------------------------------------------------------------------

void GpuContext::rdf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, float r_max,
                           const GpuSelection& sel_a, const GpuSelection& sel_b, std::size_t n_bins, bool pbc,
                           std::optional<std::span<const float>> box_l, bool same_sel,
                           const GpuCounts& counts) const {
    // Leaves the counts as they were. A zero bin count must also stop here because the bin width
    // divides by it.
    if (n_frames == 0 || n_bins == 0) {
        return;
    }
    // This test has to precede the next one, which dereferences the optional box lengths.
    if (pbc && !box_l) {
        throw quor_core::TrajError::mismatch("missing box lengths");
    }
    // Three lengths are needed per frame, and the division drops an incomplete set: 29 floats
    // cover 9 frames, so a chunk of 10 is refused. Extra entries are allowed, and without pbc the
    // box isn't looked at.
    if (pbc && box_l->size() / 3 < n_frames) {
        throw quor_core::TrajError::mismatch("box length buffer mismatch");
    }
    // Called for its checks only. This kernel is given r_max and the bin width but no bin count,
    // so the returned int has no use.
    histogram_bins(n_bins, counts);
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_a = int_arg(sel_a.n_sel, "selection size");
    const int n_b = int_arg(sel_b.n_sel, "selection size");
    // The full product is used even when both selections are the same: 100 atoms against
    // themselves make 10000 pairs and 40 blocks per frame. The kernel learns of that case through
    // the same_sel flag.
    const std::size_t n_pairs = static_cast<std::size_t>(detail::int_product(sel_a.n_sel, sel_b.n_sel, "pair count"));
    const auto d_coords = upload(coords);
    const float bin_width = r_max / static_cast<float>(n_bins);
    const float no_box[1] = {0.0f};
    // Without pbc a single zero is uploaded, so the kernel's box argument still has a buffer
    // behind it. The optional is dereferenced only when pbc is set, which the checks above have
    // covered.
    const auto d_box = upload(pbc ? *box_l : std::span<const float>(no_box));
    launch(kernels().rdf_hist, grid_items_frames(n_pairs, n_frames, 1, true), block_threads(), 0, d_coords,
           sel_a.indices, sel_b.indices, n_a, n_b, c.n_atoms, c.n_frames, r_max, bin_width, detail::flag(pbc), d_box,
           counts.counts, detail::flag(same_sel));
}

}  // namespace quor_gpu
