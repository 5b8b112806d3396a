// The ring engine's storage.
#include "quor_engine/correlators/ring.hpp"

namespace quor_engine::correlators {

RingBuffer::RingBuffer(std::size_t n_items, std::size_t n_dims, std::size_t depth)
    : width_(n_items * n_dims), depth_(std::max<std::size_t>(depth, 1)) {
    // A depth of 0 is raised to 1 above, so the storage spans at least two rows of width_ floats.
    data_.assign((depth_ + 1) * width_, 0.0f);
    lag_counts_.assign(depth_ + 1, 0);
}

}  // namespace quor_engine::correlators
