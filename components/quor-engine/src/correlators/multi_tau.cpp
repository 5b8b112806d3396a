// The multi-tau engine's levels.
#include "quor_engine/correlators/multi_tau.hpp"

#include <algorithm>

namespace quor_engine::correlators {

// At least two points keep the modulo in level_sample defined and give level 0 a lag; at least one
// level lets add_level create level 0 here.
MultiTauBuffer::MultiTauBuffer(std::size_t m, std::size_t max_levels, std::size_t n_items, std::size_t n_dims,
                               bool promote_by_copy)
    : m_(std::max<std::size_t>(m, 2)),
      max_levels_(std::max<std::size_t>(max_levels, 1)),
      width_(n_items * n_dims),
      promote_by_copy_(promote_by_copy) {
    add_level();
}

void MultiTauBuffer::add_level() {
    if (levels_.size() >= max_levels_) return;
    const std::size_t level = levels_.size();
    Level lv;
    lv.history.assign(m_ * width_, 0.0f);
    lv.scratch.assign(width_, 0.0f);
    lv.lag_map.assign(m_, std::nullopt);
    // Higher levels skip the lower half, whose lags finer levels cover. With m = 16, level 0 gives
    // 1 to 15 and level 1 gives 16, 18, up to 30.
    const std::size_t first = level == 0 ? 1 : m_ / 2;
    for (std::size_t i = first; i < m_; ++i) {
        lv.lag_map[i] = lags_.size();
        lags_.push_back(i << level);
        lag_counts_.push_back(0);
    }
    levels_.push_back(std::move(lv));
}

std::span<const float> MultiTauBuffer::level_sample(std::size_t level, std::size_t back) const {
    const Level& lv = levels_.at(level);
    // Adding m_ before subtracting avoids unsigned wrap: position 2, back 5, m 16 gives slot 13.
    const std::size_t slot = (lv.position + m_ - back % m_) % m_;
    return {lv.history.data() + slot * width_, width_};
}

}  // namespace quor_engine::correlators
