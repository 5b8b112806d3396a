#pragma once
// Seeded streams of the membrane builder: SplitMix64 sequences whose start value is keyed by the
// request's seed and an FNV-1a hash of a purpose label and an item key, plus a count. A stream
// depends only on those four values, so what one stage draws never shifts another stage's draws.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_membrane {

inline constexpr std::uint64_t kSplitMixIncrement = 0x9e3779b97f4a7c15ULL;

// Seed of the orders a build mixes in every mode (lipid sequence, solvent queue) when the request
// gives none: taken in their natural order, species would fill one band of a leaflet and solvent
// the lowest planes of a zone. A fixed seed spreads them and keeps the build reproducible.
inline constexpr std::uint64_t kFixedOrderSeed = 0x9e3779b97f4a7c15ULL;

// The request's seed in "seeded" mode when it gives one, else the fixed seed.
inline std::uint64_t order_seed(std::string_view mode, const std::optional<std::uint64_t>& random_seed) {
    return mode == "seeded" && random_seed ? *random_seed : kFixedOrderSeed;
}

// The SplitMix64 finaliser.
constexpr std::uint64_t stream_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Start state of the stream (seed, label, key, count): FNV-1a over the label's then the key's bytes.
constexpr std::uint64_t stream_seed(std::uint64_t seed, std::string_view label, std::string_view key,
                                    std::uint64_t count) {
    std::uint64_t h = seed ^ kSplitMixIncrement;
    for (const char c : label) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h ^ (count * 0xbf58476d1ce4e5b9ULL);
}

// A real in [0, 1) from one draw (53 bits).
constexpr double stream_unit(std::uint64_t draw) {
    return static_cast<double>(draw >> 11) * 0x1.0p-53;
}

// Counter draws: the i-th draw from start state h is mix(h + i * increment), i = 1, 2, ...
class SeededStream {
public:
    constexpr explicit SeededStream(std::uint64_t start) : state_(start) {}
    constexpr SeededStream(std::uint64_t seed, std::string_view label, std::string_view key, std::uint64_t count)
        : state_(stream_seed(seed, label, key, count)) {}

    constexpr std::uint64_t next() {
        state_ += kSplitMixIncrement;
        return stream_mix(state_);
    }
    constexpr double unit() { return stream_unit(next()); }
    constexpr std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

// Fisher-Yates from the end, carrying each mixed value forward as the new state; a start of 0
// counts as 1. Lists of fewer than two entries draw nothing.
template <typename T>
void chained_shuffle(std::vector<T>& items, std::uint64_t start) {
    if (items.size() < 2) return;
    std::uint64_t s = start == 0 ? 1 : start;
    for (std::size_t i = items.size() - 1; i >= 1; --i) {
        s = stream_mix(s + kSplitMixIncrement);
        const std::size_t j = static_cast<std::size_t>(s % (static_cast<std::uint64_t>(i) + 1));
        using std::swap;
        swap(items[i], items[j]);
    }
}

}  // namespace vorn_membrane
