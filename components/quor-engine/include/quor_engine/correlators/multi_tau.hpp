#pragma once
// MultiTauBuffer: the streaming lag engine with logarithmically spaced lags and a fixed memory.
//
// Level 0 holds the last m raw samples; every second sample pushed into a level is promoted to the
// next level (as the mean of the last two, or as the newest one), whose lags are twice as long.
// Level 0 covers lags 1 .. m-1, level L >= 1 the lags floor(m/2) * 2^L .. (m-1) * 2^L in steps of
// 2^L. Each new sample is paired with every stored older sample of its level whose distance is
// mapped to a lag; the pair goes to the caller's accumulator together with the lag index, and the
// engine counts the pair for that index. Levels are created lazily, up to max_levels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quor_engine::correlators {

class MultiTauBuffer {
public:
    // m is raised to 2 and max_levels to 1; level 0 is created at once.
    MultiTauBuffer(std::size_t m, std::size_t max_levels, std::size_t n_items, std::size_t n_dims,
                   bool promote_by_copy);

    // Creates the next level and appends its lags, unless max_levels levels exist.
    void add_level();

    // Pushes one sample of width() values into `level`, calling acc(lag_index, current, older) for
    // every mapped pair; promotes into the next level on every second sample.
    template <class Acc>
    void update_level(std::size_t level, std::span<const float> sample, Acc&& acc);

    std::size_t m() const noexcept { return m_; }
    std::size_t max_levels() const noexcept { return max_levels_; }
    std::size_t n_levels() const noexcept { return levels_.size(); }
    std::size_t width() const noexcept { return width_; }
    // Lag in raw samples of each lag index, in creation order, and the pairs counted per index.
    const std::vector<std::size_t>& lags() const noexcept { return lags_; }
    const std::vector<std::uint64_t>& lag_counts() const noexcept { return lag_counts_; }
    // Samples pushed into a level so far, and the sample `back` pushes before the newest one.
    std::size_t level_samples(std::size_t level) const { return levels_.at(level).samples; }
    std::span<const float> level_sample(std::size_t level, std::size_t back) const;

private:
    struct Level {
        std::vector<float> history;  // m slots of width values
        std::vector<float> scratch;  // the sample being promoted out of the level
        std::vector<std::optional<std::size_t>> lag_map;  // distance -> lag index
        std::size_t position = 0;   // slot of the newest sample
        std::size_t samples = 0;    // samples pushed
    };

    std::size_t m_;
    std::size_t max_levels_;
    std::size_t width_;
    bool promote_by_copy_;
    std::vector<Level> levels_;
    std::vector<std::size_t> lags_;
    std::vector<std::uint64_t> lag_counts_;
};

template <class Acc>
void MultiTauBuffer::update_level(std::size_t level, std::span<const float> sample, Acc&& acc) {
    if (level >= levels_.size()) return;
    const std::size_t w = width_;
    std::size_t s, g;
    {
        Level& lv = levels_[level];
        lv.position = (lv.position + 1) % m_;
        s = lv.position;
        g = lv.samples++;
        std::copy(sample.begin(), sample.end(), lv.history.begin() + static_cast<std::ptrdiff_t>(s * w));
        const std::span<const float> current(lv.history.data() + s * w, w);
        const std::size_t d_max = g < m_ - 1 ? g : m_ - 1;
        for (std::size_t d = 1; d <= d_max; ++d) {
            const auto& k = lv.lag_map[d];
            if (!k) continue;
            const std::size_t slot = (s + m_ - d) % m_;
            acc(*k, current, std::span<const float>(lv.history.data() + slot * w, w));
            ++lag_counts_[*k];
        }
    }
    if (level + 1 >= max_levels_ || (g + 1) % 2 != 0) return;
    {
        Level& lv = levels_[level];
        const float* cur = lv.history.data() + s * w;
        if (promote_by_copy_) {
            std::copy(cur, cur + w, lv.scratch.begin());
        } else {
            const float* prev = lv.history.data() + ((s + m_ - 1) % m_) * w;
            for (std::size_t i = 0; i < w; ++i) lv.scratch[i] = (cur[i] + prev[i]) * 0.5f;
        }
    }
    if (level + 1 == levels_.size()) add_level();
    // add_level may have moved the level records; read the scratch through the index again.
    update_level(level + 1, std::span<const float>(levels_[level].scratch), acc);
}

}  // namespace quor_engine::correlators
