// Launch-shape arithmetic shared by every launcher: blocks of 256 threads, one thread per item.

#include <limits>

#include "quor_core/error.hpp"
#include "quor_gpu/kernels.hpp"

namespace quor_gpu {

namespace {

// Narrows a 64-bit count to a grid dimension and throws instead of truncating: 4294967295 passes,
// while 4294967296 would otherwise wrap to 0.
unsigned grid_dim(std::uint64_t n) {
    if (n > std::numeric_limits<unsigned>::max()) {
        throw quor_core::TrajError::mismatch("launch grid dimension exceeds 32 bits");
    }
    return static_cast<unsigned>(n);
}

}  // namespace

// Rounds up, so 0 items give 0 blocks, 256 give 1 and 257 give 2.
unsigned blocks_for(std::size_t n) { return grid_dim((static_cast<std::uint64_t>(n) + kBlockSize - 1) / kBlockSize); }

Dim3 grid_items_frames(std::size_t n_items, std::size_t n_frames, std::size_t z, bool at_least_one) {
    unsigned x = blocks_for(n_items);
    // Only x is raised; zero frames still yield a zero dimension.
    if (x == 0 && at_least_one) {
        x = 1;
    }
    return {x, grid_dim(n_frames), grid_dim(z)};
}

Dim3 grid_per_frame(std::size_t n_frames) { return {blocks_for(n_frames), 1, 1}; }

// One block per frame, unlike grid_per_frame: 300 frames take 300 blocks here and 2 there.
Dim3 grid_block_per_frame(std::size_t n_frames) { return {grid_dim(n_frames), 1, 1}; }

Dim3 grid_stride(std::uint64_t work) { return {grid_dim((work + kBlockSize - 1) / kBlockSize), 1, 1}; }

}  // namespace quor_gpu
