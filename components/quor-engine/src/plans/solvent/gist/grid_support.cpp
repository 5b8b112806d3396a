// Grid placement around a solute, voxel and orientation assignment of a water, and the frame
// selection both GIST plans share.

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal.hpp"
#include "quor_engine/executor/frame_indices.hpp"
#include "quor_core/error.hpp"
#include "quor_core/memory_room.hpp"

namespace quor_engine::plans::gist {

using quor_core::FrameChunk;
using quor_core::TrajError;

namespace {

// Where the memory this process may use is not known, histograms beyond this many bytes are
// refused before they are allocated.
constexpr std::size_t kMaxGridBytes = std::size_t{1} << 31;

// floor or ceil result as an unsigned count, saturating past the range; NaN gives `nan_value`.
std::size_t saturating_count(double v, std::size_t nan_value) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v)) return nan_value;
    if (v <= 0.0) return 0;
    // The bound is 2^64 as a double. Converting a value that does not fit the integer type is
    // undefined, so such values saturate.
    if (v >= 1.8446744073709552e19) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

}  // namespace

namespace grid_support {

// Maps the cosine of the angle between two vectors from [-1, 1] onto equal bins. With 36 bins, a
// cosine of 0 gives 36 x 0.5 = bin 18. Needs bins >= 1.
std::optional<std::uint32_t> orientation_bin(const Vec3d& a, const Vec3d& b, std::uint32_t bins) {
    const double aa = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    const double bb = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    // A vector of zero length has no direction, and dividing by its length would give NaN.
    if (aa == 0.0 || bb == 0.0) return std::nullopt;
    // Rounding can push the quotient of parallel vectors slightly past 1, hence the clamp.
    const double cos = std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (std::sqrt(aa) * std::sqrt(bb)), -1.0, 1.0);
    const std::size_t bin = saturating_count(std::floor(bins * ((cos + 1.0) * 0.5)), 0);
    // A cosine of exactly 1 gives bin 36 of 36, one past the end, so it joins the last bin, 35.
    return static_cast<std::uint32_t>(std::min<std::size_t>(bin, bins - 1));
}

Vec3d mean_center_all_atoms(const FrameChunk& chunk, std::size_t frame, double length_scale) {
    if (chunk.n_atoms == 0) throw TrajError::mismatch("gist requires at least one atom");
    Vec3d c{0, 0, 0};
    for (const auto& r : chunk.frame(frame))
        for (int k = 0; k < 3; ++k) c[k] += static_cast<double>(r[k]) * length_scale;
    for (double& v : c) v /= static_cast<double>(chunk.n_atoms);
    return c;
}

// An unweighted mean in scaled units. An empty selection stands for all atoms, and an index listed
// twice counts twice.
Vec3d mean_center_indices(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> indices,
                          double length_scale) {
    if (indices.empty()) return mean_center_all_atoms(chunk, frame, length_scale);
    const auto rows = chunk.frame(frame);
    Vec3d c{0, 0, 0};
    for (const std::uint32_t i : indices) {
        if (i >= chunk.n_atoms) throw TrajError::mismatch("gist solute selection index out of bounds");
        for (int k = 0; k < 3; ++k) c[k] += static_cast<double>(rows[i][k]) * length_scale;
    }
    for (double& v : c) v /= static_cast<double>(indices.size());
    return c;
}

std::vector<std::uint64_t> sorted_unique_indices(std::vector<std::uint64_t> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

}  // namespace grid_support

std::size_t GistGrid::n_voxels() const {
    std::size_t n = 0, entries = 0, bytes = 0;
    // The check covers the voxels times one count plus all bins, at 4 bytes each, so allocate can
    // later multiply n by orientation_bins without overflow.
    if (!checked_mul(dims[0], dims[1], n) || !checked_mul(n, dims[2], n) ||
        !checked_mul(n, std::size_t{orientation_bins} + 1, entries) || !checked_mul(entries, 4, bytes))
        throw TrajError::mismatch("gist grid is too large");
    return n;
}

void GistGrid::check_memory(std::size_t extra_per_voxel) const {
    const std::size_t n = n_voxels();
    // Each voxel takes 4 bytes for its count, 4 for each bin and whatever the caller adds. With 36
    // bins and no extra that is 148 bytes, so a grid of 100 x 100 x 100 needs 148,000,000.
    std::size_t per_voxel = 4 * (std::size_t{orientation_bins} + 1) + extra_per_voxel, bytes = 0;
    // Histograms larger than the memory this process may use cannot be held (where that is not known,
    // 2 GiB is the bound).
    const quor_core::MemoryRoom room = quor_core::memory_room();
    const std::size_t limit = room.bytes > 0 ? static_cast<std::size_t>(room.bytes) : kMaxGridBytes;
    if (!checked_mul(n, per_voxel, bytes) || bytes > limit) throw TrajError::mismatch("gist grid is too large");
}

void GistGrid::allocate(std::size_t extra_per_voxel) {
    // Must come before the assigns, so that an oversized grid throws while the old histograms are
    // still untouched.
    check_memory(extra_per_voxel);
    const std::size_t n = n_voxels();
    counts.assign(n, 0);
    orientation.assign(n * orientation_bins, 0);
}

void GistGrid::place(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> solute,
                     double length_scale, std::size_t extra_per_voxel) {
    if (chunk.n_atoms == 0) throw TrajError::mismatch("gist grid requires at least one atom");
    const auto rows = chunk.frame(frame);
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Starting from infinities lets the first atom set both bounds. A NaN coordinate fails both
    // comparisons and leaves them alone.
    Vec3d lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    auto take = [&](std::uint32_t a) {
        for (int k = 0; k < 3; ++k) {
            const double v = static_cast<double>(rows[a][k]) * length_scale;
            if (v < lo[k]) lo[k] = v;
            if (v > hi[k]) hi[k] = v;
        }
    };
    if (solute.empty()) {
        for (std::uint32_t a = 0; a < chunk.n_atoms; ++a) take(a);
    } else {
        for (const std::uint32_t a : solute) {
            if (a >= chunk.n_atoms) throw TrajError::mismatch("gist solute selection index out of bounds");
            take(a);
        }
    }
    for (int k = 0; k < 3; ++k) {
        origin[k] = lo[k] - padding;
        // The padding applies on both sides, and a partial cell is rounded up. A solute from 2.0
        // to 9.3 with padding 3 and spacing 0.5 gives 13.3 / 0.5 = 26.6, so 27 cells from origin
        // -1.
        const double cells = std::ceil((hi[k] - lo[k] + 2.0 * padding) / spacing);
        // A single atom without padding has no extent and would give 0 cells, so every axis keeps
        // at least one.
        dims[k] = std::max<std::size_t>(saturating_count(cells, 1), 1);
    }
    allocate(extra_per_voxel);
}

// Cells include their lower edge and exclude their upper one. With origin -1 and spacing 0.5, a
// coordinate of 1.3 gives 4.6 and falls in cell 4; with 27 cells, a quotient of exactly 27 is
// outside.
std::optional<std::size_t> GistGrid::voxel_of(const Vec3d& p) const {
    std::array<std::size_t, 3> i{};
    for (int k = 0; k < 3; ++k) {
        const double f = (p[k] - origin[k]) / spacing;
        if (!(f >= 0.0)) return std::nullopt;  // below the grid, or NaN
        i[k] = saturating_count(std::floor(f), 0);
        if (i[k] >= dims[k]) return std::nullopt;
    }
    // The two layouts number the same voxel differently, so readers of the histograms must know
    // which is in use. For dims 4, 5, 6, cell (1, 2, 3) is (1 x 5 + 2) x 6 + 3 = 45 here and 1 + 4
    // x (2 + 5 x 3) = 69 with x fastest.
    if (z_fastest) return (i[0] * dims[1] + i[1]) * dims[2] + i[2];
    return i[0] + dims[0] * (i[1] + dims[1] * i[2]);
}

// Compares the histogram lengths with the dims, which guards against counting after the histograms
// were taken. An automatic grid not yet placed passes, with zero voxels and empty vectors.
bool GistGrid::shape_ok() const {
    std::size_t n = 0, n_orient = 0;
    return checked_mul(dims[0], dims[1], n) && checked_mul(n, dims[2], n) &&
           checked_mul(n, orientation_bins, n_orient) && counts.size() == n && orientation.size() == n_orient;
}

void GistGrid::count_host(const FrameChunk& chunk, std::size_t frame, const Waters& waters, const Vec3d& centre,
                          double length_scale, std::vector<std::optional<std::size_t>>* found) {
    const auto rows = chunk.frame(frame);
    auto pos = [&](std::uint32_t a) {
        return Vec3d{static_cast<double>(rows[a][0]) * length_scale, static_cast<double>(rows[a][1]) * length_scale,
                     static_cast<double>(rows[a][2]) * length_scale};
    };
    for (std::size_t w = 0; w < waters.size(); ++w) {
        const std::uint32_t o = waters.oxygen[w];
        // A bad oxygen index is an error, since the water could not be placed at all. A bad
        // hydrogen index further down only costs the water its orientation.
        if (o >= chunk.n_atoms) throw TrajError::mismatch("gist oxygen index out of bounds");
        const Vec3d po = pos(o);
        const std::optional<std::size_t> v = voxel_of(po);
        if (!v) continue;
        // Written only for waters inside the grid; the others keep what the caller put there. The
        // vector must already hold an entry for each water.
        if (found != nullptr) (*found)[w] = v;
        saturating_add(counts[*v]);
        // The water is counted before its orientation is considered, so a voxel's orientation bins
        // can sum to less than its count.
        if (!waters.orientation_valid[w]) continue;
        const std::uint32_t h1 = waters.hydrogen1[w], h2 = waters.hydrogen2[w];
        if (h1 >= chunk.n_atoms || h2 >= chunk.n_atoms) continue;
        const Vec3d p1 = pos(h1), p2 = pos(h2);
        Vec3d d, r;
        for (int k = 0; k < 3; ++k) {
            // d points from the oxygen to the midpoint of the hydrogens and r from the centre to
            // the oxygen. A cosine near 1 therefore means hydrogens facing away from the centre,
            // and near -1 hydrogens facing it.
            d[k] = 0.5 * (p1[k] + p2[k]) - po[k];
            r[k] = po[k] - centre[k];
        }
        // No bin comes back when the oxygen sits exactly on the centre or on the hydrogens'
        // midpoint. Otherwise the bins of a voxel lie side by side: voxel 69, bin 18 of 36 is
        // entry 69 x 36 + 18 = 2502.
        if (const auto bin = grid_support::orientation_bin(d, r, orientation_bins))
            saturating_add(orientation[*v * orientation_bins + *bin]);
    }
}

// Without a list every frame is eligible, while an empty list selects none. Sorting and removing
// duplicates is what allows use() to walk the list with a single cursor.
void FrameSelection::select(std::optional<std::vector<std::uint64_t>> indices) {
    frame_indices.reset();
    if (indices) frame_indices = grid_support::sorted_unique_indices(std::move(*indices));
}

bool FrameSelection::use(std::size_t frame_in_chunk) {
    // The limit is on frames already counted, so the caller must raise n_frames after each frame
    // it uses.
    if (max_frames && n_frames >= *max_frames) return false;
    if (!frame_indices) return true;
    // The frame's number in the whole trajectory: after 4 earlier frames, frame 1 of this chunk is
    // number 5 and matches a list of {2, 5}. The cursor never goes back, so frames must be asked
    // about in ascending order.
    const std::uint64_t g = frames_seen + frame_in_chunk;
    const auto& list = *frame_indices;
    while (frame_cursor < list.size() && list[frame_cursor] < g) ++frame_cursor;
    if (frame_cursor >= list.size() || list[frame_cursor] != g) return false;
    ++frame_cursor;
    return true;
}

void FrameSelection::check_listed_frames_seen() const {
    // The list is sorted, so checking its last entry is enough. Indices start at 0: after 5 frames
    // the highest valid one is 4, and a listed 5 throws.
    if (frame_indices && !frame_indices->empty() && frame_indices->back() >= frames_seen)
        executor::throw_frame_out_of_range(static_cast<std::int64_t>(frame_indices->back()), frames_seen);
}

void check_water_lengths(const Waters& w) {
    // The lists are read in parallel by water number, so a shorter one would be read past its end.
    if (w.hydrogen1.size() != w.size() || w.hydrogen2.size() != w.size() || w.orientation_valid.size() != w.size())
        throw TrajError::mismatch("gist water index vectors must have identical length");
}

}  // namespace quor_engine::plans::gist
