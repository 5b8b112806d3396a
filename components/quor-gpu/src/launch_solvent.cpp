// Solvent launchers: hydrogen-bond counts, voxel water counts and the GIST voxel binning and
// direct energies. The voxel and GIST operations read coordinates the plan keeps on the device.

#include <limits>

#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using detail::int_arg;
using quor_core::TrajError;

namespace {

// GIST counts reach the kernels as 32-bit signed integers; each has its own range message.
int i32_range(std::size_t n, const char* message) {
    // The comparison is made in size_t, before the narrowing cast, so a count of 2147483648 is
    // refused and can't turn negative on its way to a kernel.
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw TrajError::mismatch(message);
    }
    return static_cast<int>(n);
}

// The kernels read rows frame * n_atoms + index of a device chunk.
void check_device_frame(const GpuCoords& coords, std::size_t n_atoms, std::size_t frame) {
    // Dividing the buffer size avoids the overflow that frame * n_atoms could hit. With 1000 rows
    // and 300 atoms there are 3 whole frames, so frames 0 to 2 pass and frame 3 throws; the 100
    // rows left over don't count as a frame. Zero atoms skips the test, which also keeps the
    // division defined.
    if (n_atoms != 0 && frame >= coords.buffer.size() / n_atoms) {
        throw TrajError::mismatch("frame index beyond the device coordinates");
    }
}

// Common path of both hydrogen-bond counts. A non-null hydrogens selects the angle kernel, and
// that branch dereferences cos_cutoff, so the two pointers must be set together or both be null.
// Work is spread over donor-acceptor pairs in x and frames in y, and the result holds one count
// per frame.
std::vector<std::uint32_t> hbond(const GpuContext& ctx, std::span<const Float4> coords, std::size_t n_atoms,
                                 std::size_t n_frames, float dist2, const float* cos_cutoff,
                                 const GpuSelection& donors, const GpuSelection* hydrogens,
                                 const GpuSelection& acceptors) {
    // The result is empty here, not a row of zeros: with 10 frames and no donors the caller gets a
    // vector of size 0, so it must not index by frame without checking the size.
    if (n_frames == 0 || donors.n_sel == 0 || acceptors.n_sel == 0) {
        return {};
    }
    // The kernel is handed the donor count but no hydrogen count, so the hydrogen list has to
    // cover at least n_d entries. A longer list is accepted.
    if (hydrogens != nullptr && hydrogens->n_sel < donors.n_sel) {
        throw TrajError::mismatch("hydrogen list shorter than the donor list");
    }
    detail::check_coords(coords, n_atoms, n_frames);
    const int n_d = int_arg(donors.n_sel, "donor count");
    const int n_a = int_arg(acceptors.n_sel, "acceptor count");
    // The pair count sizes the grid. For example, 200 donors and 30 acceptors make 6000 pairs,
    // which take 24 blocks of 256 threads for each frame.
    const std::size_t n_pairs =
        static_cast<std::size_t>(detail::int_product(donors.n_sel, acceptors.n_sel, "donor-acceptor pair count"));
    const int atoms = int_arg(n_atoms, "n_atoms");
    const int frames = int_arg(n_frames, "n_frames");
    const auto d_coords = ctx.upload(coords);
    // Starts at zero, so a frame for which the kernel writes nothing still reads back as 0.
    const auto counts = ctx.alloc_zeroed<std::uint32_t>(n_frames);
    const Dim3 grid = grid_items_frames(n_pairs, n_frames, 1, true);
    // Both kernels share the grid and differ in their argument lists: the angle form adds the
    // hydrogen indices after the donors and the cosine cutoff after dist2. The order of the
    // arguments must follow the kernel's own parameters.
    if (hydrogens != nullptr) {
        ctx.launch(ctx.kernels().hbond_count_angle, grid, block_threads(), 0, d_coords, donors.indices,
                   hydrogens->indices, acceptors.indices, n_d, n_a, atoms, frames, dist2, *cos_cutoff, counts);
    } else {
        ctx.launch(ctx.kernels().hbond_count, grid, block_threads(), 0, d_coords, donors.indices, acceptors.indices,
                   n_d, n_a, atoms, frames, dist2, counts);
    }
    return ctx.download(counts, n_frames);
}

}  // namespace

// The cutoff is passed by address to mark it as present; the pointer refers to this call's own
// parameter and stays valid until hbond returns.
std::vector<std::uint32_t> GpuContext::hbond_counts_angle(std::span<const Float4> coords, std::size_t n_atoms,
                                                          std::size_t n_frames, float dist2, float cos_cutoff,
                                                          const GpuSelection& donors, const GpuSelection& hydrogens,
                                                          const GpuSelection& acceptors) const {
    return hbond(*this, coords, n_atoms, n_frames, dist2, &cos_cutoff, donors, &hydrogens, acceptors);
}

// The two null pointers choose the distance-only kernel, so no hydrogens and no cosine cutoff are
// needed.
std::vector<std::uint32_t> GpuContext::hbond_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                    std::size_t n_frames, float dist2, const GpuSelection& donors,
                                                    const GpuSelection& acceptors) const {
    return hbond(*this, coords, n_atoms, n_frames, dist2, nullptr, donors, nullptr, acceptors);
}

// Works on one frame of coordinates already on the device and leaves its result in the caller's
// counts buffer. Nothing is downloaded, and nothing here clears the buffer, so its starting values
// are the caller's concern.
void GpuContext::water_count_frame(const GpuCoords& coords, int n_atoms, int frame, const GpuSelection& selection,
                                   float scale, std::array<float, 3> corner, std::array<float, 3> voxel,
                                   std::array<float, 3> region, std::array<int, 3> dims,
                                   const DeviceBuffer<std::uint32_t>& counts) const {
    // Signs are tested before the casts to size_t below, where -1 would become the largest
    // possible value.
    if (n_atoms < 0 || frame < 0) {
        throw TrajError::mismatch("frame index beyond the device coordinates");
    }
    check_device_frame(coords, static_cast<std::size_t>(n_atoms), static_cast<std::size_t>(frame));
    std::size_t voxels = 1;
    for (const int d : dims) {
        // A dimension of zero or less sets the product to 0, and later dimensions keep it there:
        // 10, 0, 30 runs through 10, 0, 0. A valid 10, 20, 30 gives 6000. With a product of 0 a
        // counts buffer of whatever size passes the next check.
        voxels = d <= 0 ? 0 : voxels * static_cast<std::size_t>(d);
    }
    if (counts.size() < voxels) {
        throw TrajError::mismatch("voxel count buffer shorter than the grid");
    }
    // The count goes to the kernel along with the grid because the grid is rounded up: 300
    // selected atoms occupy 512 threads, and n_sel is what tells the last 212 apart from real
    // items.
    const int n_sel = int_arg(selection.n_sel, "selection size");
    launch(kernels().water_count, grid_items_frames(selection.n_sel, 1, 1, true), block_threads(), 0, coords.buffer,
           selection.indices, n_sel, n_atoms, frame, corner[0], corner[1], corner[2], voxel[0], voxel[1], voxel[2],
           region[0], region[1], region[2], dims[0], dims[1], dims[2], scale, counts);
}

// First GIST step for a frame: fills one cell entry and one bin entry per water. Both lists stay
// on the device and are returned as buffers, in the form gist_accumulate_hist takes as its first
// two arguments, so no round trip through host memory is needed between the steps.
std::pair<DeviceBuffer<std::uint32_t>, DeviceBuffer<std::uint32_t>> GpuContext::gist_counts_orient_frame_device(
    const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceBuffer<std::uint32_t>& oxy_idx,
    const DeviceBuffer<std::uint32_t>& h1_idx, const DeviceBuffer<std::uint32_t>& h2_idx,
    const DeviceBuffer<std::uint32_t>& orient_valid, std::size_t n_waters, std::array<float, 3> center,
    std::array<float, 3> origin, float spacing, std::array<std::size_t, 3> dims, std::size_t orientation_bins,
    float length_scale) const {
    // No launch is made for zero waters; the caller still gets two real buffers, each of length 0.
    if (n_waters == 0) {
        return {alloc<std::uint32_t>(0), alloc<std::uint32_t>(0)};
    }
    // Each conversion throws with its own message, and all of them run before the output buffers
    // are allocated, so a refused call has started no device work.
    const int atoms = i32_range(n_atoms, "n_atoms exceeds i32 range");
    const int frame_arg = i32_range(frame, "frame index exceeds i32 range");
    const int waters = i32_range(n_waters, "n_waters exceeds i32 range");
    const int dim_x = i32_range(dims[0], "gist dim_x exceeds i32 range");
    const int dim_y = i32_range(dims[1], "gist dim_y exceeds i32 range");
    const int dim_z = i32_range(dims[2], "gist dim_z exceeds i32 range");
    const int bins = i32_range(orientation_bins, "orientation_bins exceeds i32 range");
    check_device_frame(coords, n_atoms, frame);
    // The four lists are parallel, with one entry per water, and each must reach n_waters. Longer
    // lists are fine, which lets a caller reuse a larger buffer.
    if (oxy_idx.size() < n_waters || h1_idx.size() < n_waters || h2_idx.size() < n_waters ||
        orient_valid.size() < n_waters) {
        throw TrajError::mismatch("water index lists shorter than n_waters");
    }
    auto out_cell = alloc_zeroed<std::uint32_t>(n_waters);
    auto out_bin = alloc_zeroed<std::uint32_t>(n_waters);
    // n_waters is above zero at this point, so the grid has at least one block without asking for
    // the minimum.
    launch(kernels().gist_counts_orient, grid_items_frames(n_waters, 1), block_threads(), 0, coords.buffer, atoms,
           frame_arg, oxy_idx, h1_idx, h2_idx, orient_valid, waters, center[0], center[1], center[2], origin[0],
           origin[1], origin[2], spacing, dim_x, dim_y, dim_z, bins, length_scale, out_cell, out_bin);
    // The moves hand ownership of both buffers to the returned pair.
    return {std::move(out_cell), std::move(out_bin)};
}

// Second GIST step: takes the cell and bin lists made by gist_counts_orient_frame_device and
// passes them to the kernel with the caller's two count buffers. Use the same n_waters and
// orientation_bins in both steps, since the lists were built with them. The counts are neither
// cleared nor downloaded here.
void GpuContext::gist_accumulate_hist(const DeviceBuffer<std::uint32_t>& cell_idx,
                                      const DeviceBuffer<std::uint32_t>& bin_idx, std::size_t n_waters,
                                      std::size_t orientation_bins, const DeviceBuffer<std::uint32_t>& counts,
                                      const DeviceBuffer<std::uint32_t>& orient_counts) const {
    if (n_waters == 0) {
        return;
    }
    const int waters = i32_range(n_waters, "n_waters exceeds i32 range");
    const int bins = i32_range(orientation_bins, "orientation_bins exceeds i32 range");
    if (cell_idx.size() < n_waters || bin_idx.size() < n_waters) {
        throw TrajError::mismatch("water index lists shorter than n_waters");
    }
    launch(kernels().gist_accumulate_hist, grid_items_frames(n_waters, 1), block_threads(), 0, cell_idx, bin_idx,
           waters, bins, counts, orient_counts);
}

// Produces two floats per water, e_sw and e_ww, for one frame. Coordinates, index lists and
// parameters are read from device buffers; only the two energy lists travel back to the host.
GistEnergies GpuContext::gist_direct_energy_frame(
    const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceBuffer<std::uint32_t>& water_offsets,
    const DeviceBuffer<std::uint32_t>& water_atoms, std::size_t n_waters,
    const DeviceBuffer<std::uint32_t>& solute_atoms, std::size_t n_solute, const GpuBufferF32& charges,
    const GpuBufferF32& sigmas, const GpuBufferF32& epsilons, const DeviceBuffer<std::uint32_t>& ex_i,
    const DeviceBuffer<std::uint32_t>& ex_j, const GpuBufferF32& ex_qprod, const GpuBufferF32& ex_sigma,
    const GpuBufferF32& ex_epsilon, std::size_t n_ex, const GistPeriodic& periodic, float cutoff,
    float length_scale) const {
    if (n_waters == 0) {
        return {};
    }
    const int atoms = i32_range(n_atoms, "n_atoms exceeds i32 range");
    const int frame_arg = i32_range(frame, "frame index exceeds i32 range");
    const int waters = i32_range(n_waters, "n_waters exceeds i32 range");
    const int solute = i32_range(n_solute, "n_solute exceeds i32 range");
    const int exceptions = i32_range(n_ex, "n_exceptions exceeds i32 range");
    check_device_frame(coords, n_atoms, frame);
    // The offsets test is stricter than the others because the list needs one entry more than
    // there are waters: 3 waters need at least 4 offsets, while a solute or exception list may be
    // exactly as long as its count. The five exception lists are parallel and share n_ex.
    if (water_offsets.size() <= n_waters || solute_atoms.size() < n_solute || ex_i.size() < n_ex ||
        ex_j.size() < n_ex || ex_qprod.buffer.size() < n_ex || ex_sigma.buffer.size() < n_ex ||
        ex_epsilon.buffer.size() < n_ex) {
        throw TrajError::mismatch("gist energy input lists shorter than their counts");
    }
    // Short names for the argument list below. They are references into periodic, not copies.
    const auto& l = periodic.lengths;
    const auto& c = periodic.cell;
    const auto& r = periodic.inverse;
    const auto out_sw = alloc_zeroed<float>(n_waters);
    const auto out_ww = alloc_zeroed<float>(n_waters);
    // The cell and its inverse are flattened into nine scalars each, in stored order, after the
    // three lengths. Swapping two of these would still compile, since they are all passed as plain
    // scalars, so keep the sequence in step with the kernel.
    launch(kernels().gist_direct_energy, grid_items_frames(n_waters, 1), block_threads(), 0, coords.buffer, atoms,
           frame_arg, water_offsets, water_atoms, waters, solute_atoms, solute, charges.buffer, sigmas.buffer,
           epsilons.buffer, ex_i, ex_j, ex_qprod.buffer, ex_sigma.buffer, ex_epsilon.buffer, exceptions,
           periodic.mode, l[0], l[1], l[2], c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], r[0], r[1], r[2],
           r[3], r[4], r[5], r[6], r[7], r[8], cutoff, length_scale, out_sw, out_ww);
    GistEnergies e;
    e.e_sw = download(out_sw, n_waters);
    e.e_ww = download(out_ww, n_waters);
    return e;
}

}  // namespace quor_gpu
