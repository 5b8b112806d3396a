// Launchers over cells, surfaces and per-frame centres: surface area, bounding box, cell volumes,
// nearest-atom searches, imaging and dihedral rotation, distances to centres and their
// histograms, torsion states, chirality volumes and native contacts.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using detail::Chunk;
using detail::chunk_args;
using detail::int_arg;
using quor_core::TrajError;

namespace {

// Multiplies through int_product, so the result is known to fit a kernel's signed 32-bit index
// before a buffer of that length is allocated, then widens it back to size_t. For example 50,000
// frames of 50,000 values make 2.5 billion, above 2,147,483,647, and throw a mismatch; a zero
// factor passes and gives zero.
std::size_t out_length(std::size_t n_frames, std::size_t per_frame) {
    return static_cast<std::size_t>(detail::int_product(n_frames, per_frame, "output length"));
}

// A per-atom mask must cover every atom of a frame.
void check_mask(const DeviceBuffer<std::uint32_t>& mask, std::size_t n_atoms) {
    if (mask.size() < n_atoms) {
        throw TrajError::mismatch("atom mask shorter than n_atoms");
    }
}

void check_range_max(float range_max) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values:
    // an ordered comparison with NaN is false, so a test for range_max <= 0.0f would let it
    // through.
    if (!(range_max > 0.0f)) {
        throw TrajError::parse("multipucker histogram range_max must be > 0");
    }
}

}  // namespace

// ---- Surface, bounding box and volume ------------------------------------------------------------

std::vector<float> GpuContext::sasa_approx(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           const GpuSelection& selection, std::span<const float> radii,
                                           std::span<const Float4> sphere_points) const {
    if (n_frames == 0) {
        return {};
    }
    // An empty selection has zero area in each frame and returns before the radii and sphere
    // points are looked at, so their lengths do not matter in that case.
    if (selection.n_sel == 0) {
        return std::vector<float>(n_frames, 0.0f);
    }
    detail::require_rows(radii.size(), selection.n_sel, "radii length buffer mismatch");
    if (sphere_points.empty()) {
        throw TrajError::mismatch("sphere_points must be non-empty");
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const int n_points = int_arg(sphere_points.size(), "sphere point count");
    // The kernel strides over n_frames * n_sel * n_points items with 64-bit counters, so any grid
    // covers them; at least one block, at most what one grid dimension takes.
    const std::uint64_t total = static_cast<std::uint64_t>(n_frames) * selection.n_sel * sphere_points.size();
    // Rounds the item count up to whole blocks so that a last partial block is still counted: if
    // the block size were 256, 1,000 items would give (1,000 + 255) / 256 = 4 blocks.
    const std::uint64_t blocks = std::clamp<std::uint64_t>((total + kBlockSize - 1) / kBlockSize, 1,
                                                           std::numeric_limits<int>::max());
    const auto d_coords = upload(coords);
    const auto d_radii = upload(radii);
    const auto d_points = upload(sphere_points);
    const auto out = alloc_zeroed<float>(n_frames);
    launch(kernels().sasa_approx, grid_stride(blocks * kBlockSize), block_threads(), 0, d_coords, selection.indices,
           d_radii, d_points, n_sel, n_points, c.n_atoms, c.n_frames, out);
    return download(out, n_frames);
}

std::vector<float> GpuContext::bbox_area(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                         const GpuSelection& selection) const {
    if (n_frames == 0) {
        return {};
    }
    // This return is needed for more than speed: without an atom the extremes set up below would
    // stay at plus and minus infinity, and the area would be computed from them.
    if (selection.n_sel == 0) {
        return std::vector<float>(n_frames, 0.0f);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    // The extremes start at the neutral values for minimum and maximum, so the first atom replaces
    // them. Zeroed buffers would pull the origin into the box: atoms with x from 5 to 9 would get
    // a minimum of 0 and an extent of 9 in place of 4.
    const std::vector<float> lo(n_frames, std::numeric_limits<float>::infinity());
    const std::vector<float> hi(n_frames, -std::numeric_limits<float>::infinity());
    const auto d_coords = upload(coords);
    const auto min_x = upload(std::span<const float>(lo));
    const auto min_y = upload(std::span<const float>(lo));
    const auto min_z = upload(std::span<const float>(lo));
    const auto max_x = upload(std::span<const float>(hi));
    const auto max_y = upload(std::span<const float>(hi));
    const auto max_z = upload(std::span<const float>(hi));
    const auto out = alloc_zeroed<float>(n_frames);
    const Kernels& k = kernels();
    // First pass: the selected atoms of a frame are folded into that frame's slot of the six
    // extreme buffers, which stay on the device. The area pass takes the same buffers as its
    // input, so it has to be launched second.
    launch(k.bbox_minmax, grid_items_frames(selection.n_sel, n_frames), block_threads(), 0, d_coords,
           selection.indices, n_sel, c.n_atoms, c.n_frames, min_x, min_y, min_z, max_x, max_y, max_z);
    launch(k.bbox_area, grid_per_frame(n_frames), block_threads(), 0, min_x, min_y, min_z, max_x, max_y, max_z,
           c.n_frames, out);
    return download(out, n_frames);
}

std::vector<float> GpuContext::volume_orthorhombic(std::span<const Float4> boxes, std::size_t n_frames) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    const int frames = int_arg(n_frames, "n_frames");
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_frames);
    launch(kernels().volume_orthorhombic, grid_per_frame(n_frames), block_threads(), 0, d_boxes, frames, out);
    return download(out, n_frames);
}

std::vector<float> GpuContext::volume_cell(std::span<const Float4> cell, std::size_t n_frames) const {
    if (n_frames == 0) {
        return {};
    }
    // A cell takes three Float4 rows per frame, so 10 frames need exactly 30 rows; a longer buffer
    // is refused as well as a shorter one.
    detail::require_rows(cell.size(), 3 * n_frames, "cell matrix buffer mismatch");
    const int frames = int_arg(n_frames, "n_frames");
    const auto d_cell = upload(cell);
    const auto out = alloc_zeroed<float>(n_frames);
    launch(kernels().volume_cell, grid_per_frame(n_frames), block_threads(), 0, d_cell, frames, out);
    return download(out, n_frames);
}

// ---- Nearest-atom searches -----------------------------------------------------------------------

std::vector<float> GpuContext::closest_topk(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                            const GpuSelection& target, const GpuSelection& candidates,
                                            std::span<const Float4> boxes, std::size_t k) const {
    if (n_frames == 0 || k == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    // Minus one cannot be a distance, so it marks slots with no atom to report. Two frames with k
    // = 3 give six of them, which keeps the n_frames * k length of a normal result. The boxes are
    // checked before this, so a wrong box count throws even for empty selections.
    if (target.n_sel == 0 || candidates.n_sel == 0) {
        return std::vector<float>(n_frames * k, -1.0f);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_a = int_arg(target.n_sel, "selection size");
    const int n_b = int_arg(candidates.n_sel, "selection size");
    const int k_arg = int_arg(k, "k");
    // The scratch buffer holds a distance for each candidate in each frame and is bounded
    // separately from the output, which it can exceed by far: 1,000 frames of 3 million candidates
    // throw here even when k is 1.
    const std::size_t n_min = out_length(n_frames, candidates.n_sel);
    const std::size_t n_out = out_length(n_frames, k);
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto min_dists = alloc_zeroed<float>(n_min);
    const auto out = alloc_zeroed<float>(n_out);
    const Kernels& kt = kernels();
    // Reduces over the target first: each candidate gets its smallest distance to the target
    // atoms, written to min_dists. The ranking pass then needs just that row of n_b values per
    // frame and not the coordinates, and it must come after this one.
    launch(kt.closest_min_dist, grid_items_frames(candidates.n_sel, n_frames), block_threads(), 0, d_coords,
           target.indices, candidates.indices, n_a, n_b, c.n_atoms, c.n_frames, d_boxes, min_dists);
    launch(kt.closest_topk, grid_block_per_frame(n_frames), block_single(), 0, min_dists, candidates.indices, n_b,
           c.n_frames, k_arg, out);
    return download(out, n_out);
}

std::vector<float> GpuContext::atom_map_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                              std::size_t n_frames, const GpuSelection& sel_a,
                                              const GpuSelection& sel_b, std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    // The output has a slot per atom of sel_a in each frame, so an empty sel_a leaves nothing to
    // return. An empty sel_b does not change the length and is passed on to the kernel as n_b = 0.
    if (sel_a.n_sel == 0) {
        return {};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_a = int_arg(sel_a.n_sel, "selection size");
    const int n_b = int_arg(sel_b.n_sel, "selection size");
    const std::size_t n_out = out_length(n_frames, sel_a.n_sel);
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto out = alloc_zeroed<float>(n_out);
    launch(kernels().atom_map_pairs, grid_items_frames(sel_a.n_sel, n_frames), block_threads(), 0, d_coords,
           sel_a.indices, sel_b.indices, n_a, n_b, c.n_atoms, c.n_frames, d_boxes, out);
    return download(out, n_out);
}

// ---- Imaging and dihedral rotation ---------------------------------------------------------------

std::vector<float> GpuContext::image_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                            std::span<const Float4> cell, std::span<const Float4> inverse,
                                            const DeviceBuffer<std::uint32_t>& mask) const {
    if (n_atoms == 0 || n_frames == 0) {
        return {};
    }
    detail::require_cell(cell, inverse, n_frames);
    check_mask(mask, n_atoms);
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    // The input has four floats per atom and the output three, for all n_atoms and not just the
    // masked ones. Ten frames of 100 atoms return 3,000 floats, and it is this tripled count that
    // must fit the kernel index range.
    const std::size_t n_out = detail::rewritten_floats(n_frames, n_atoms);
    const auto d_coords = upload(coords);
    const auto d_cell = upload(cell);
    const auto d_inv = upload(inverse);
    const auto out = alloc_zeroed<float>(n_out);
    // The mask is already a device buffer and is passed without an upload. It comes after the
    // matrices here but directly after the coordinates in rotate_dihedral, so the two argument
    // lists are not interchangeable.
    launch(kernels().image_coords, grid_items_frames(n_atoms, n_frames), block_threads(), 0, d_coords, c.n_atoms,
           c.n_frames, d_cell, d_inv, mask, out);
    return download(out, n_out);
}

std::vector<float> GpuContext::rotate_dihedral(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, const DeviceBuffer<std::uint32_t>& mask,
                                               std::span<const Float4> pivots, std::span<const Float4> axes,
                                               std::span<const float> angles) const {
    if (n_atoms == 0 || n_frames == 0) {
        return {};
    }
    // One pivot, one axis and one angle describe the rotation of a whole frame, and the mask picks
    // the atoms. The lengths must match n_frames exactly, since the kernel gets a single frame
    // count for all three arrays.
    if (pivots.size() != n_frames || axes.size() != n_frames || angles.size() != n_frames) {
        throw TrajError::mismatch("rotate_dihedral input length mismatch");
    }
    check_mask(mask, n_atoms);
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const std::size_t n_out = detail::rewritten_floats(n_frames, n_atoms);
    const auto d_coords = upload(coords);
    const auto d_pivots = upload(pivots);
    const auto d_axes = upload(axes);
    const auto d_angles = upload(angles);
    const auto out = alloc_zeroed<float>(n_out);
    launch(kernels().rotate_dihedral_apply, grid_items_frames(n_atoms, n_frames), block_threads(), 0, d_coords, mask,
           c.n_atoms, c.n_frames, d_pivots, d_axes, d_angles, out);
    return download(out, n_out);
}

// ---- Distances to per-frame centres --------------------------------------------------------------

std::vector<float> GpuContext::max_dist_points(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, const GpuSelection& selection,
                                               std::span<const Float4> points) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_rows(points.size(), n_frames, "points length buffer mismatch");
    if (selection.n_sel == 0) {
        return std::vector<float>(n_frames, 0.0f);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const auto d_coords = upload(coords);
    const auto d_points = upload(points);
    const auto out = alloc_zeroed<float>(n_frames);
    // The grid is sized by selected atoms times frames while out has one slot per frame, so the
    // work items of a frame share a slot. The zeros it is allocated with suit a maximum, because
    // no distance is smaller.
    launch(kernels().max_dist_points, grid_items_frames(selection.n_sel, n_frames), block_threads(), 0, d_coords,
           selection.indices, n_sel, d_points, c.n_atoms, c.n_frames, out);
    return download(out, n_frames);
}

CentreDistances GpuContext::multipucker_distances(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, const GpuSelection& selection,
                                                  std::span<const Float4> centers) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_rows(centers.size(), n_frames, "centers length buffer mismatch");
    if (selection.n_sel == 0) {
        // The first member stays empty because there are no atoms to list, while frame_max keeps
        // one entry per frame, so callers can index it by frame with or without a selection.
        return {{}, std::vector<float>(n_frames, 0.0f)};
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const std::size_t n_out = out_length(n_frames, selection.n_sel);
    const auto d_coords = upload(coords);
    const auto d_centers = upload(centers);
    const auto distances = alloc_zeroed<float>(n_out);
    const auto frame_max = alloc_zeroed<float>(n_frames);
    // One launch fills both buffers. The distances come back with n_frames * n_sel entries, the
    // length that multipucker_histogram_from_distances demands, so they can be binned later
    // without sending the coordinates again.
    launch(kernels().multipucker_distances, grid_items_frames(selection.n_sel, n_frames), block_threads(), 0,
           d_coords, selection.indices, n_sel, d_centers, c.n_atoms, c.n_frames, distances, frame_max);
    CentreDistances r;
    r.distances = download(distances, n_out);
    r.frame_max = download(frame_max, n_frames);
    return r;
}

std::vector<float> GpuContext::multipucker_histogram(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, float range_max,
                                                     const GpuSelection& selection, std::span<const Float4> centers,
                                                     std::size_t bins, bool normalize) const {
    if (n_frames == 0 || bins == 0) {
        return {};
    }
    detail::require_rows(centers.size(), n_frames, "centers length buffer mismatch");
    const std::size_t n_out = out_length(n_frames, bins);
    // Rows of zeros are returned whether or not normalize is set, and before range_max is checked,
    // so a range of 0 is accepted when nothing is selected.
    if (selection.n_sel == 0) {
        return std::vector<float>(n_out, 0.0f);
    }
    check_range_max(range_max);
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_sel = int_arg(selection.n_sel, "selection size");
    const int bins_arg = int_arg(bins, "bin count");
    const auto d_coords = upload(coords);
    const auto d_centers = upload(centers);
    const auto out = alloc_zeroed<float>(n_out);
    const Kernels& k = kernels();
    launch(k.multipucker_histogram, grid_items_frames(selection.n_sel, n_frames), block_threads(), 0, d_coords,
           selection.indices, n_sel, d_centers, c.n_atoms, c.n_frames, bins_arg, range_max, out);
    // Normalising works in place on the device buffer the histogram pass has just filled, so it
    // must follow that pass and precede the download. The rows of bins are handled frame by frame,
    // which is why the launch has a block per frame.
    if (normalize) {
        launch(k.multipucker_normalize_rows, grid_block_per_frame(n_frames), block_single(), 0, out, c.n_frames,
               bins_arg);
    }
    return download(out, n_out);
}

std::vector<float> GpuContext::multipucker_histogram_from_distances(std::span<const float> distances,
                                                                    std::size_t n_sel, std::size_t n_frames,
                                                                    float range_max, std::size_t bins,
                                                                    bool normalize) const {
    if (n_frames == 0 || bins == 0) {
        return {};
    }
    const std::size_t n_out = out_length(n_frames, bins);
    if (n_sel == 0) {
        return std::vector<float>(n_out, 0.0f);
    }
    // The division comes first so that the product on the right cannot wrap to a small number that
    // happens to match; n_frames is nonzero here because of the early return. Five atoms over 4
    // frames need exactly 20 distances.
    if (n_sel > SIZE_MAX / n_frames || distances.size() != n_sel * n_frames) {
        throw TrajError::mismatch("distances length buffer mismatch");
    }
    check_range_max(range_max);
    const int sel_arg = int_arg(n_sel, "selection size");
    const int frames = int_arg(n_frames, "n_frames");
    const int bins_arg = int_arg(bins, "bin count");
    // Called for its throw alone. There is no coordinate chunk to check in this method, so this is
    // what keeps the distance index, up to n_frames * n_sel, within the 32-bit range.
    int_arg(distances.size(), "distance count");
    const auto d_distances = upload(distances);
    const auto out = alloc_zeroed<float>(n_out);
    const Kernels& k = kernels();
    launch(k.multipucker_histogram_from_distances, grid_items_frames(n_sel, n_frames), block_threads(), 0,
           d_distances, sel_arg, frames, bins_arg, range_max, out);
    if (normalize) {
        launch(k.multipucker_normalize_rows, grid_block_per_frame(n_frames), block_single(), 0, out, frames,
               bins_arg);
    }
    return download(out, n_out);
}

// ---- Torsion states, chirality, native contacts --------------------------------------------------

std::vector<std::uint32_t> GpuContext::torsion_diffusion_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                                std::size_t n_frames,
                                                                const DeviceBuffer<std::uint32_t>& torsions,
                                                                std::size_t n_torsions) const {
    if (n_frames == 0 || n_torsions == 0) {
        return {};
    }
    // Dividing the buffer size avoids an overflow in 4 * n_torsions and rounds down, so an
    // incomplete last torsion does not count: 11 entries make 2 torsions. A longer list is
    // accepted.
    if (torsions.size() / 4 < n_torsions) {
        throw TrajError::mismatch("torsion list shorter than 4 * n_torsions");
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_t = int_arg(n_torsions, "torsion count");
    // Each frame has four counters. out_length first bounds the frame count itself, and the next
    // line bounds the quadrupled value: 600 million frames fit an int but their 2.4 billion
    // counters do not, and throw.
    const std::size_t n_out = 4 * out_length(n_frames, 1);
    int_arg(n_out, "output length");
    const auto d_coords = upload(coords);
    const auto counts = alloc_zeroed<std::uint32_t>(n_out);
    launch(kernels().torsion_diffusion_counts, grid_items_frames(n_torsions, n_frames), block_threads(), 0, d_coords,
           torsions, n_t, c.n_atoms, c.n_frames, counts);
    return download(counts, n_out);
}

std::vector<float> GpuContext::chirality_volume(std::span<const Float4> coms, std::size_t n_frames,
                                                std::size_t n_centers) const {
    if (n_frames == 0 || n_centers == 0) {
        return {};
    }
    const std::size_t n_out = out_length(n_frames, n_centers);
    // Each centre takes four points, so 2 frames of 3 centres need 24 rows for 6 volumes. The
    // first half of the test keeps 4 * n_out from wrapping.
    if (n_out > SIZE_MAX / 4 || coms.size() != 4 * n_out) {
        throw TrajError::mismatch("com buffer length mismatch");
    }
    int_arg(coms.size(), "centre point count");
    const int frames = int_arg(n_frames, "n_frames");
    const int centers = int_arg(n_centers, "centre count");
    const auto d_coms = upload(coms);
    const auto out = alloc_zeroed<float>(n_out);
    launch(kernels().chirality_volume, grid_items_frames(n_centers, n_frames), block_threads(), 0, d_coms, frames,
           centers, out);
    return download(out, n_out);
}

std::vector<std::uint32_t> GpuContext::native_contacts_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                              std::size_t n_frames, float cutoff,
                                                              const GpuPairs& pairs,
                                                              std::span<const Float4> boxes) const {
    if (n_frames == 0) {
        return {};
    }
    detail::require_boxes(boxes, n_frames);
    if (pairs.n_pairs == 0) {
        return std::vector<std::uint32_t>(n_frames, 0u);
    }
    const Chunk c = chunk_args(coords, n_atoms, n_frames);
    const int n_pairs = int_arg(pairs.n_pairs, "pair count");
    const auto d_coords = upload(coords);
    const auto d_boxes = upload(boxes);
    const auto counts = alloc_zeroed<std::uint32_t>(n_frames);
    // Returns plain counts, not divided by n_pairs. The pair list is fixed for the call, and only
    // the coordinates and box change from frame to frame.
    launch(kernels().native_contacts_count, grid_items_frames(pairs.n_pairs, n_frames), block_threads(), 0, d_coords,
           pairs.pairs, n_pairs, c.n_atoms, c.n_frames, d_boxes, cutoff, counts);
    return download(counts, n_frames);
}

}  // namespace quor_gpu
