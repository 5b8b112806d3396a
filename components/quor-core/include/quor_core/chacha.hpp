#pragma once
// The one seeded random generator of the project: ChaCha with 12 rounds, a 256-bit key, a 64-bit
// block counter (state words 12-13) and a 64-bit stream number (words 14-15). Its output is the
// keystream's 32-bit words in order, block after block; a 64-bit draw is two consecutive words,
// the first as the low half. The packer, the polymer builder and the coarse-grained optimisers
// all draw from it, so the draw helpers below are part of their reproducible results.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

namespace quor_core {

// Position of the next output word, counted in 32-bit words from the start of the stream:
// block counter * 16 + index of the word within its block.
using ChaChaWordPos = unsigned __int128;

// A generator's full state: its key byte by byte (key word 0 first, each word little-endian),
// its stream number and the position of its next output word.
struct ChaChaState {
    std::array<std::uint8_t, 32> seed{};
    std::uint64_t stream = 0;
    ChaChaWordPos word_pos = 0;

    bool operator==(const ChaChaState&) const = default;
};

namespace detail {

// One ChaCha block: the 16 input words (constants, key, counter, stream) run through `rounds`
// rounds (an even number) and added back to the input.
void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds, std::array<std::uint32_t, 16>& out);

}  // namespace detail

class ChaChaRng {
public:
    using Key = std::array<std::uint8_t, 32>;

    // Keyed with `key`; stream 0, counter 0.
    explicit ChaChaRng(const Key& key);
    // Keyed by the PCG32 expansion of a 64-bit seed; stream 0, counter 0.
    static ChaChaRng seed_from_u64(std::uint64_t seed);
    // Continues exactly where the generator whose state this is would continue.
    static ChaChaRng from_state(const ChaChaState& state);

    ChaChaState state() const;
    const Key& key() const noexcept { return key_bytes_; }
    std::uint64_t stream() const noexcept { return stream_; }
    ChaChaWordPos word_pos() const noexcept;
    // Moves to block word_pos / 16, word word_pos % 16 (block counters beyond 64 bits wrap).
    void set_word_pos(ChaChaWordPos word_pos);

    std::uint32_t next_u32() {
        if (index_ == kBufferWords) refill(block_ + kBufferBlocks);
        return buffer_[index_++];
    }
    std::uint64_t next_u64() {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return (hi << 32) | lo;
    }

    // Uniform float in [lo, hi): u = 23 random bits in [0, 1), value u * (hi - lo) + lo, drawn
    // again while the value is not below hi. Requires finite lo < hi with a finite difference.
    float uniform_f32(float lo, float hi);
    // Uniform float in [lo, hi] from one word. Requires lo <= hi with a finite difference.
    float uniform_f32_inclusive(float lo, float hi);
    // Uniform double in [0, 1) from the top 53 bits of one 64-bit draw.
    double unit_f64();
    // Uniform double in [lo, hi] from one 64-bit draw. Requires lo <= hi with a finite difference.
    double uniform_f64_inclusive(double lo, double hi);

    // Fisher-Yates shuffle: for i = n .. 2, j uniform in [0, i) by widening multiplication with
    // rejection, then items i - 1 and j swap. At most 2^32 - 1 items.
    template <class T>
    void shuffle(std::span<T> items) {
        if (items.size() > 0xFFFFFFFFu) throw std::length_error("shuffle supports at most 2^32 - 1 items");
        for (std::size_t n = items.size(); n >= 2; --n) {
            using std::swap;
            swap(items[n - 1], items[bounded_index(static_cast<std::uint32_t>(n))]);
        }
    }

private:
    static constexpr int kRounds = 12;
    static constexpr std::size_t kBufferBlocks = 4;
    static constexpr std::size_t kBufferWords = 16 * kBufferBlocks;

    ChaChaRng(const Key& key, std::uint64_t stream, std::uint64_t block, std::size_t index);
    // Fills the buffer with the blocks starting at counter `block` and restarts at its first word.
    void refill(std::uint64_t block);
    // Uniform in [0, range) for range >= 1.
    std::uint32_t bounded_index(std::uint32_t range) {
        const std::uint32_t zone = (range << std::countl_zero(range)) - 1u;
        for (;;) {
            const std::uint64_t m = static_cast<std::uint64_t>(range) * next_u32();
            if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
        }
    }

    Key key_bytes_{};
    std::array<std::uint32_t, 8> key_{};
    std::uint64_t stream_ = 0;
    std::uint64_t block_ = 0;  // counter of the buffer's first block
    std::size_t index_ = 0;    // next word of the buffer
    std::array<std::uint32_t, kBufferWords> buffer_{};
};

}  // namespace quor_core
