#pragma once
// RingBuffer: the exact lag engine. It keeps the last depth + 1 samples and correlates every new
// sample with each of the depth older ones, so every pair of samples at most depth apart is seen
// exactly once. Pair counts are indexed by the lag itself (entry 0 never counts).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quor_engine::correlators {

class RingBuffer {
public:
    // A depth of 0 is raised to 1.
    RingBuffer(std::size_t n_items, std::size_t n_dims, std::size_t depth);

    // Stores one sample of width() values (others are ignored) and calls acc(lag - 1, current,
    // older) for lag = 1 .. min(samples before, depth).
    template <class Acc>
    void update(std::span<const float> sample, Acc&& acc);

    std::size_t depth() const noexcept { return depth_; }
    std::size_t width() const noexcept { return width_; }
    std::size_t pushed() const noexcept { return pushed_; }
    const std::vector<std::uint64_t>& lag_counts() const noexcept { return lag_counts_; }

private:
    std::size_t width_;
    std::size_t depth_;
    std::vector<float> data_;
    std::vector<std::uint64_t> lag_counts_;
    std::size_t write_slot_ = 0;
    std::size_t pushed_ = 0;
};

template <class Acc>
void RingBuffer::update(std::span<const float> sample, Acc&& acc) {
    if (sample.size() != width_) return;
    const std::size_t slots = depth_ + 1;
    write_slot_ = (write_slot_ + 1) % slots;
    std::copy(sample.begin(), sample.end(), data_.begin() + static_cast<std::ptrdiff_t>(write_slot_ * width_));
    const std::size_t g = pushed_++;
    const std::span<const float> current(data_.data() + write_slot_ * width_, width_);
    const std::size_t top = std::min(g, depth_);
    for (std::size_t lag = 1; lag <= top; ++lag) {
        const std::size_t slot = (write_slot_ + slots - lag) % slots;
        acc(lag - 1, current, std::span<const float>(data_.data() + slot * width_, width_));
        ++lag_counts_[lag];
    }
}

}  // namespace quor_engine::correlators
