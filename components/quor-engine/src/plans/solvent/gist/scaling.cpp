// The count-and-orientation matrix both GIST plans return.

#include "internal.hpp"
#include "quor_core/error.hpp"

namespace quor_engine::plans::gist {

using quor_core::TrajError;

namespace scaling {

// Flattens per-voxel counts and orientation histograms into one float matrix, with a row per
// voxel, the count in column 0 and the orientation bins after it. The grid size is worked out with
// overflow-checked products, and both inputs must match it before anything is allocated.
executor::PlanOutput finalize_counts_orientation(const std::vector<std::uint32_t>& counts,
                                                 const std::vector<std::uint32_t>& orientation,
                                                 const std::array<std::size_t, 3>& dims, std::uint32_t bins) {
    executor::Matrix m;
    m.cols = static_cast<std::size_t>(bins) + 1;
    // With no counts the result has zero rows but still reports bins + 1 columns.
    if (counts.empty()) return m;
    std::size_t n = 0, n_orient = 0;
    const bool fits = checked_mul(dims[0], dims[1], n) && checked_mul(n, dims[2], n) && checked_mul(n, bins, n_orient);
    if (!fits || counts.size() != n || orientation.size() != n_orient)
        throw TrajError::mismatch("gist output buffer shape mismatch");
    m.rows = n;
    m.data.resize(n * m.cols);
    for (std::size_t v = 0; v < n; ++v) {
        float* row = m.data.data() + v * m.cols;
        row[0] = static_cast<float>(counts[v]);
        // With 4 bins, voxel 2's bin 3 is read from orientation[11] and lands in row 2, column 4.
        for (std::uint32_t b = 0; b < bins; ++b) row[1 + b] = static_cast<float>(orientation[v * bins + b]);
    }
    return m;
}

}  // namespace scaling

}  // namespace quor_engine::plans::gist
