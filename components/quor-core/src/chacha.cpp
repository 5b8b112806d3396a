/*
 * Generates a repeatable stream of 32-bit words by running the ChaCha block function over a key, a
 * stream number and a block counter, and turns the words into floats and doubles. refill computes
 * four consecutive blocks into the buffer; block_ is the first of them and index_ a word offset
 * from its start. Together they give the word position, so a saved state is restored by
 * recomputing a buffer. Code that moves the position calls refill first and sets index_
 * afterwards, because refill resets it to 0.
 */
#include "quor_core/chacha.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quor_core {

namespace {

// "expand 32-byte k"
constexpr std::array<std::uint32_t, 4> kSigma{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

// Words 0 to 3 hold the constant, 4 to 11 the key, 12 and 13 the counter, 14 and 15 the stream,
// low half first. Counter 0x100000002 gives in[12] = 2 and in[13] = 1.
std::array<std::uint32_t, 16> block_input(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                          std::uint64_t stream) {
    std::array<std::uint32_t, 16> in{};
    for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    in[14] = static_cast<std::uint32_t>(stream);
    in[15] = static_cast<std::uint32_t>(stream >> 32);
    return in;
}

void require_range(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
}

}  // namespace

void detail::chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                          std::array<std::uint32_t, 16>& out) {
    std::array<std::uint32_t, 16> x = input;
    // Each pass is two rounds, one down the columns and one along the diagonals, so an odd count
    // rounds up: 7 would run 8.
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

ChaChaRng::ChaChaRng(const Key& key) : ChaChaRng(key, 0, 0, 0) {}

ChaChaRng::ChaChaRng(const Key& key, std::uint64_t stream, std::uint64_t block, std::size_t index)
    : key_bytes_(key), stream_(stream) {
    for (int i = 0; i < 8; ++i) {
        key_[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
                  static_cast<std::uint32_t>(key[4 * i + 2]) << 16 |
                  static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
    }
    refill(block);
    index_ = index;
}

ChaChaRng ChaChaRng::seed_from_u64(std::uint64_t seed) {
    // PCG32 (XSH-RR output) run eight times; each output is one little-endian key word.
    Key key{};
    std::uint64_t s = seed;
    for (int i = 0; i < 8; ++i) {
        // The state moves before each output, so the first word does not come from the bare seed.
        // The top five bits, s >> 59, choose a rotation of 0 to 31.
        s = s * 6364136223846793005ull + 11634580027462260723ull;
        const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        const std::uint32_t word = std::rotr(xorshifted, static_cast<int>(s >> 59));
        for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return ChaChaRng(key);
}

// Splits the position into a block and a word within it: word_pos 37 gives block 2, word 5.
ChaChaRng ChaChaRng::from_state(const ChaChaState& state) {
    return ChaChaRng(state.seed, state.stream, static_cast<std::uint64_t>(state.word_pos >> 4),
                     static_cast<std::size_t>(state.word_pos & 15));
}

ChaChaState ChaChaRng::state() const { return ChaChaState{key_bytes_, stream_, word_pos()}; }

// index_ may lie beyond the buffer's first block: block_ 2 with index_ 37 gives 69. The cast comes
// first so that the product is formed in ChaChaWordPos.
ChaChaWordPos ChaChaRng::word_pos() const noexcept {
    return static_cast<ChaChaWordPos>(block_) * 16 + index_;
}

void ChaChaRng::set_word_pos(ChaChaWordPos word_pos) {
    refill(static_cast<std::uint64_t>(word_pos >> 4));
    index_ = static_cast<std::size_t>(word_pos & 15);
}

namespace {

// Four consecutive blocks at once, word-major (x[word][lane]) so that the compiler can run the
// four lanes in one vector register.
constexpr std::size_t kLanes = 4;
using Lanes = std::uint32_t[kLanes];

inline void quarter_round_lanes(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    for (std::size_t l = 0; l < kLanes; ++l) {
        a[l] += b[l]; d[l] ^= a[l]; d[l] = (d[l] << 16) | (d[l] >> 16);
        c[l] += d[l]; b[l] ^= c[l]; b[l] = (b[l] << 12) | (b[l] >> 20);
        a[l] += b[l]; d[l] ^= a[l]; d[l] = (d[l] << 8) | (d[l] >> 24);
        c[l] += d[l]; b[l] ^= c[l]; b[l] = (b[l] << 7) | (b[l] >> 25);
    }
}

// Lane l computes block + l, which wraps to 0 past the largest counter. The result goes from
// word-major back to block order, so word 3 of the second block lands in out[19].
void four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t block, std::uint64_t stream, int rounds,
                 std::uint32_t* out) {
    Lanes in[16];
    for (std::size_t l = 0; l < kLanes; ++l) {
        const auto words = block_input(key, block + l, stream);
        for (std::size_t i = 0; i < 16; ++i) in[i][l] = words[i];
    }
    Lanes x[16];
    std::memcpy(x, in, sizeof x);
    for (int r = 0; r < rounds; r += 2) {
        quarter_round_lanes(x[0], x[4], x[8], x[12]);
        quarter_round_lanes(x[1], x[5], x[9], x[13]);
        quarter_round_lanes(x[2], x[6], x[10], x[14]);
        quarter_round_lanes(x[3], x[7], x[11], x[15]);
        quarter_round_lanes(x[0], x[5], x[10], x[15]);
        quarter_round_lanes(x[1], x[6], x[11], x[12]);
        quarter_round_lanes(x[2], x[7], x[8], x[13]);
        quarter_round_lanes(x[3], x[4], x[9], x[14]);
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
        for (std::size_t i = 0; i < 16; ++i) out[16 * l + i] = x[i][l] + in[i][l];
    }
}

}  // namespace

void ChaChaRng::refill(std::uint64_t block) {
    // four_blocks writes a fixed 64 words, so the buffer has to be exactly that many blocks long.
    static_assert(kBufferBlocks == kLanes);
    four_blocks(key_, block, stream_, kRounds, buffer_.data());
    block_ = block;
    index_ = 0;
}

namespace {

// 23 random bits as a float in [0, 1): the word's top bits as the mantissa of a number in [1, 2).
inline float unit_f32_from(std::uint32_t w) { return std::bit_cast<float>((w >> 9) | 0x3F800000u) - 1.0f; }

// 52 random bits as a double in [0, 1), likewise.
inline double unit_f64_from(std::uint64_t w) {
    return std::bit_cast<double>((w >> 12) | 0x3FF0000000000000ull) - 1.0;
}

}  // namespace

float ChaChaRng::uniform_f32(float lo, float hi) {
    const float scale = hi - lo;
    require_range(lo < hi && std::isfinite(lo) && std::isfinite(hi) && std::isfinite(scale),
                  "uniform_f32 requires finite lo < hi");
    // Rounding can land exactly on hi, which the range excludes; such a draw is dropped and
    // another word used. A word of 0x80000000 gives 0.5, so lo 2 and hi 6 return 4.
    for (;;) {
        const float value = unit_f32_from(next_u32()) * scale + lo;
        if (value < hi) return value;
    }
}

float ChaChaRng::uniform_f32_inclusive(float lo, float hi) {
    constexpr float kMaxUnit = 1.0f - std::numeric_limits<float>::epsilon();  // 0.99999988
    // The largest unit value is 1 - 2^-23, so the width is divided by it to bring hi within reach.
    // If rounding then takes the top result above hi, the loop lowers scale by one representable
    // step at a time. With lo equal to hi, scale is 0 and lo is returned, though a word is still
    // used.
    float scale = (hi - lo) / kMaxUnit;
    require_range(lo <= hi && std::isfinite(scale), "uniform_f32_inclusive requires lo <= hi, finite");
    while (scale * kMaxUnit + lo > hi) scale = std::bit_cast<float>(std::bit_cast<std::uint32_t>(scale) - 1u);
    return unit_f32_from(next_u32()) * scale + lo;
}

// Keeps 53 bits, as many as a double's significand holds, so results are multiples of 2^-53, finer
// than unit_f64_from's 52 bits.
double ChaChaRng::unit_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

double ChaChaRng::uniform_f64_inclusive(double lo, double hi) {
    constexpr double kMaxUnit = 1.0 - std::numeric_limits<double>::epsilon();  // 1 - 2^-52
    double scale = (hi - lo) / kMaxUnit;
    require_range(lo <= hi && std::isfinite(scale), "uniform_f64_inclusive requires lo <= hi, finite");
    while (scale * kMaxUnit + lo > hi) scale = std::bit_cast<double>(std::bit_cast<std::uint64_t>(scale) - 1u);
    return unit_f64_from(next_u64()) * scale + lo;
}

}  // namespace quor_core
