/*
 * Checks the ChaCha block function and the generator built on it against a plain second
 * implementation, published vectors and draws worked out by hand. reference_block() makes one
 * block of 16 words and reference_words() strings blocks into a keystream, with which the
 * generator's output is compared. Where a draw may reject words, a copy of the generator is
 * stepped through the same rule, so the expected result comes from the same words.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "quor_core/chacha.hpp"

namespace chacha_test {

using quor_core::ChaChaRng;
using quor_core::ChaChaState;

namespace {

// A deliberately plain ChaCha block, written from the cipher's description: rounds alternate
// between columns and diagonals, then the input is added back.
std::array<std::uint32_t, 16> reference_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                              std::uint64_t stream, int rounds) {
    // Words 0 to 3 are the cipher's constants, 4 to 11 the key, 12 and 13 the block counter, 14
    // and 15 the stream number, each pair with its low word first.
    std::uint32_t s[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
    s[12] = static_cast<std::uint32_t>(counter & 0xffffffffu);
    s[13] = static_cast<std::uint32_t>(counter >> 32);
    s[14] = static_cast<std::uint32_t>(stream & 0xffffffffu);
    s[15] = static_cast<std::uint32_t>(stream >> 32);
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = s[i];
    // n is 16, 12, 8 or 7 here, so neither shift reaches 32, which would be undefined.
    auto rot = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    static const int quads[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
                                    {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13}, {3, 4, 9, 14}};
    // `rounds` counts single rounds: 12 means six over columns and six over diagonals.
    for (int r = 0; r < rounds; ++r) {
        const int first = (r % 2) * 4;  // odd rounds are the diagonal ones
        for (int q = first; q < first + 4; ++q) {
            std::uint32_t &a = x[quads[q][0]], &b = x[quads[q][1]], &c = x[quads[q][2]], &d = x[quads[q][3]];
            a = a + b; d = rot(d ^ a, 16);
            c = c + d; b = rot(b ^ c, 12);
            a = a + b; d = rot(d ^ a, 8);
            c = c + d; b = rot(b ^ c, 7);
        }
    }
    std::array<std::uint32_t, 16> out;
    // Without this addition the rounds could be run backwards from the output to the key.
    for (int i = 0; i < 16; ++i) out[i] = x[i] + s[i];
    return out;
}

std::array<std::uint32_t, 8> key_words(const ChaChaRng::Key& k) {
    std::array<std::uint32_t, 8> w{};
    for (int i = 0; i < 8; ++i) {
        // The lowest byte comes first. Bytes are promoted to int, so only the top one needs the
        // cast: a byte of 0x80 or more shifted by 24 would run into the sign bit.
        w[i] = k[4 * i] | k[4 * i + 1] << 8 | k[4 * i + 2] << 16 | static_cast<std::uint32_t>(k[4 * i + 3]) << 24;
    }
    return w;
}

// Keystream words from the reference, starting at a word position.
std::vector<std::uint32_t> reference_words(const ChaChaRng::Key& key, std::uint64_t stream, std::uint64_t block,
                                           unsigned word, std::size_t count) {
    std::vector<std::uint32_t> out;
    while (out.size() < count) {
        // The round count is fixed at 12, the number the generator tests expect of ChaChaRng.
        const auto b = reference_block(key_words(key), block++, stream, 12);
        for (unsigned i = word; i < 16 && out.size() < count; ++i) out.push_back(b[i]);
        // The offset applies to the first block only. Starting at word 5, that block gives 11
        // words and the next one starts at word 0.
        word = 0;
    }
    return out;
}

ChaChaRng::Key test_key() {
    ChaChaRng::Key k;
    // The bytes all differ, so a swapped byte or word changes the result. The largest is 31 * 7 +
    // 3 = 220, which still fits.
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return k;
}

std::array<std::uint8_t, 64> serialize(const std::array<std::uint32_t, 16>& words) {
    std::array<std::uint8_t, 64> bytes;
    for (int i = 0; i < 16; ++i) {
        // Writes each word with its low byte first, the order in which ChaCha defines its byte
        // stream.
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    return bytes;
}

}  // namespace

TEST(ChaChaBlock, MatchesPublishedTwentyRoundVectors) {
    // RFC 7539 section 2.3.2: key 00..1f, counter 1, nonce 00000009 0000004a 00000000.
    std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) {
        // Packs the key bytes 00 to 1f with the lowest first: i = 1 takes 04 05 06 07 and gives
        // 0x07060504.
        in[4 + i] = static_cast<std::uint32_t>(4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
    }
    // The RFC layout has a 32-bit counter in word 12 and the nonce in words 13 to 15, whereas the
    // generator tests use words 12 and 13 as one 64-bit counter. The nonce bytes are read as
    // little-endian words, so 00 00 00 09 becomes 0x09000000.
    in[12] = 1;
    in[13] = 0x09000000u;
    in[14] = 0x4a000000u;
    in[15] = 0;
    std::array<std::uint32_t, 16> out;
    quor_core::detail::chacha_block(in, 20, out);
    const std::array<std::uint32_t, 16> expected{
        0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
        0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u, 0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
    EXPECT_EQ(out, expected);

    // All-zero key, counter and nonce: the first keystream block.
    std::array<std::uint32_t, 16> zero{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    quor_core::detail::chacha_block(zero, 20, out);
    const std::array<std::uint8_t, 64> zero_stream{
        0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
        0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
        0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
        0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};
    EXPECT_EQ(serialize(out), zero_stream);
}

TEST(ChaChaBlock, TwelveRoundsMatchReference) {
    const ChaChaRng::Key key = test_key();
    // 0xffffffff fills the low counter word alone, and the last value reaches into the high one,
    // so swapped or dropped halves would show.
    for (std::uint64_t counter : {0ull, 1ull, 0xffffffffull, 0x123456789abcdefull}) {
        std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        const auto kw = key_words(key);
        for (int i = 0; i < 8; ++i) in[4 + i] = kw[i];
        in[12] = static_cast<std::uint32_t>(counter);
        in[13] = static_cast<std::uint32_t>(counter >> 32);
        // Words 14 and 15 together are the stream number 0x7deadbeef given to the reference below.
        in[14] = 0xdeadbeefu;
        in[15] = 7;
        std::array<std::uint32_t, 16> out;
        quor_core::detail::chacha_block(in, 12, out);
        EXPECT_EQ(out, reference_block(kw, counter, 0x7deadbeefull, 12)) << counter;
    }
    // Zero key and nonce, 12 rounds: the keystream published for reduced-round ChaCha.
    const auto zero = reference_block({}, 0, 0, 12);
    const std::array<std::uint8_t, 16> head{0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53,
                                            0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), serialize(zero).begin()));
}

TEST(ChaChaRng, OutputIsKeystreamWordsInOrder) {
    ChaChaRng rng(test_key());
    // 200 words are twelve and a half blocks, so the block counter has to advance correctly as
    // well.
    const auto expected = reference_words(test_key(), 0, 0, 0, 200);  // spans several refills
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(rng.next_u32(), expected[i]) << i;
}

TEST(ChaChaRng, SixtyFourBitDrawIsLowWordFirst) {
    ChaChaRng rng(test_key());
    const auto words = reference_words(test_key(), 0, 0, 0, 66);
    // 31 double draws and one single one use up 63 words, so the next 64-bit value takes word 63
    // as its low half and word 64 as its high half.
    for (int i = 0; i < 31; ++i) rng.next_u64();
    rng.next_u32();  // word 63 is next: the draw straddles the buffer end
    EXPECT_EQ(rng.next_u64(), static_cast<std::uint64_t>(words[64]) << 32 | words[63]);
    EXPECT_EQ(rng.next_u32(), words[65]);
}

TEST(ChaChaRng, SeedsByPcg32Expansion) {
    for (std::uint64_t seed : {0ull, 42ull, 0xffffffffffffffffull}) {
        ChaChaRng::Key key{};
        std::uint64_t s = seed;
        for (int i = 0; i < 8; ++i) {
            // A PCG32 step written out: the state is advanced first, and the output is then taken
            // from the new state.
            s = s * 6364136223846793005ull + 11634580027462260723ull;
            // Equal to ((s >> 18) ^ s) >> 27 cut to 32 bits, with the shift carried into both
            // terms.
            const std::uint32_t x = static_cast<std::uint32_t>((s >> 45) ^ (s >> 27));
            const unsigned r = static_cast<unsigned>(s >> 59);
            // A rotation by 0 is handled apart, because x << 32 would be undefined.
            const std::uint32_t word = r == 0 ? x : (x >> r) | (x << (32 - r));
            for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        ChaChaRng rng = ChaChaRng::seed_from_u64(seed);
        EXPECT_EQ(rng.key(), key);
        EXPECT_EQ(rng.stream(), 0u);
        EXPECT_EQ(rng.next_u32(), reference_words(key, 0, 0, 0, 1)[0]);
    }
}

TEST(ChaChaRng, StateRestoresIdenticalContinuation) {
    ChaChaRng rng = ChaChaRng::seed_from_u64(2024);
    // 77 is 4 * 16 + 13, so the saved position lies inside a block and the restored generator has
    // to resume at its word 13.
    for (int i = 0; i < 77; ++i) rng.next_u32();
    const ChaChaState saved = rng.state();
    EXPECT_EQ(saved.word_pos, 77u);
    EXPECT_EQ(saved.seed, rng.key());
    EXPECT_EQ(saved.stream, 0u);

    ChaChaRng restored = ChaChaRng::from_state(saved);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(restored.next_u32(), rng.next_u32()) << i;
    EXPECT_EQ(restored.state(), rng.state());

    // At a buffer boundary the position counts the consumed words, not the buffered ones.
    ChaChaRng edge(test_key());
    for (int i = 0; i < 64; ++i) edge.next_u32();
    EXPECT_EQ(edge.word_pos(), 64u);
    ChaChaRng resumed = ChaChaRng::from_state(edge.state());
    EXPECT_EQ(resumed.next_u32(), edge.next_u32());
}

TEST(ChaChaRng, WordPositionAndStreamSelectTheKeystream) {
    // Block counter beyond 32 bits (words 12 and 13) and a 64-bit stream number (words 14 and 15).
    const std::uint64_t block = 0x1ffffffffull;
    const std::uint64_t stream = 0x0123456789abcdefull;
    // A position counts words, so block * 16 + 5 is word 5 of that block. The 40 words compared
    // run into the next block, where the low counter word wraps from 0xffffffff to 0 and must
    // carry into the high one.
    ChaChaState st{test_key(), stream, static_cast<quor_core::ChaChaWordPos>(block) * 16 + 5};
    ChaChaRng rng = ChaChaRng::from_state(st);
    const auto expected = reference_words(test_key(), stream, block, 5, 40);
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(rng.next_u32(), expected[i]) << i;

    // Going back must discard what was generated for the old position but keep the stream number.
    rng.set_word_pos(3);
    EXPECT_EQ(rng.next_u32(), reference_words(test_key(), stream, 0, 3, 1)[0]);
}

TEST(ChaChaRng, UnitAndInclusiveDoubleDraws) {
    ChaChaRng rng = ChaChaRng::seed_from_u64(7);
    ChaChaRng copy = rng;
    // The top 53 bits divided by 2^53: each such value is exact in a double and the largest stays
    // below 1.
    EXPECT_EQ(rng.unit_f64(), static_cast<double>(copy.next_u64() >> 11) / 9007199254740992.0);

    for (int i = 0; i < 2000; ++i) {
        const double u = rng.unit_f64();
        ASSERT_TRUE(u >= 0.0 && u < 1.0);
        const double v = rng.uniform_f64_inclusive(-2.5, 0.125);
        ASSERT_TRUE(v >= -2.5 && v <= 0.125) << v;
    }
    // One 64-bit draw per inclusive value; equal bounds give the bound.
    const auto before = rng.word_pos();
    EXPECT_EQ(rng.uniform_f64_inclusive(3.0, 3.0), 3.0);
    // Two words of 32 bits are used even though the result was certain, so the position does not
    // depend on the bounds.
    EXPECT_EQ(rng.word_pos() - before, 2u);
}

TEST(ChaChaRng, FloatDraws) {
    ChaChaRng rng = ChaChaRng::seed_from_u64(11);
    for (int i = 0; i < 2000; ++i) {
        const float a = rng.uniform_f32(-1.0f, 4.0f);
        ASSERT_TRUE(a >= -1.0f && a < 4.0f);
        const float b = rng.uniform_f32_inclusive(-3.1415927f, 3.1415927f);
        ASSERT_TRUE(b >= -3.1415927f && b <= 3.1415927f);
    }
    // A value that rounds up to hi is drawn again: with hi one ulp above lo about half the words
    // are rejected, and every result is lo.
    const float lo = 1.0f, hi = std::nextafter(1.0f, 2.0f);
    // The copy replays the draws below word by word. It is made before the loop, so both start at
    // the same position.
    ChaChaRng copy = rng;
    std::size_t words = 0;
    for (int i = 0; i < 50; ++i) {
        for (;;) {
            ++words;
            // The top 23 bits become a multiple of 2^-23 in [0, 1).
            const float u = static_cast<float>(copy.next_u32() >> 9) * 0x1.0p-23f;
            // With hi - lo = 2^-23 the sum can only round to lo or to hi. A u above one half
            // rounds to hi, and the word is dropped.
            if (u * (hi - lo) + lo < hi) break;
        }
        ASSERT_EQ(rng.uniform_f32(lo, hi), lo);
    }
    // With about half the words rejected, 50 results take about 100 words; more than 60 shows that
    // rejection really took place.
    EXPECT_GT(words, 60u);
    EXPECT_EQ(rng.word_pos(), copy.word_pos());
    EXPECT_EQ(rng.uniform_f32_inclusive(2.0f, 2.0f), 2.0f);
}

TEST(ChaChaRng, RejectsUnusableRanges) {
    ChaChaRng rng(test_key());
    const float inf = INFINITY;
    EXPECT_THROW(rng.uniform_f32(1.0f, 1.0f), std::invalid_argument);
    EXPECT_THROW(rng.uniform_f32(2.0f, 1.0f), std::invalid_argument);
    EXPECT_THROW(rng.uniform_f32(0.0f, inf), std::invalid_argument);
    // Both bounds are finite, but their distance of 6e38 exceeds the float maximum and becomes
    // infinite.
    EXPECT_THROW(rng.uniform_f32(-3e38f, 3e38f), std::invalid_argument);
    EXPECT_THROW(rng.uniform_f32_inclusive(2.0f, 1.0f), std::invalid_argument);
    // NaN compares false with everything, so a plain test for lo > hi would let it through.
    EXPECT_THROW(rng.uniform_f32_inclusive(NAN, 1.0f), std::invalid_argument);
    EXPECT_THROW(rng.uniform_f64_inclusive(0.0, INFINITY), std::invalid_argument);
    // A refused range must not use up any words, or later draws would shift.
    EXPECT_EQ(rng.word_pos(), 0u);
}

TEST(ChaChaRng, ShuffleDrawsIndicesByWideningMultiply) {
    ChaChaRng rng = ChaChaRng::seed_from_u64(5);
    // Taken before the shuffle, so it still stands at the first word that seed 5 yields.
    ChaChaRng copy = rng;
    std::vector<int> items(100);
    std::iota(items.begin(), items.end(), 0);
    rng.shuffle(std::span<int>(items));
    // Sorting must bring back 0 to 99, which shows that the shuffle neither lost nor doubled an
    // item.
    std::vector<int> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(sorted[i], i);
    EXPECT_NE(items, sorted);

    // Two items: the single draw for i = 2 accepts words whose doubled low half is at most
    // 2^31 - 1, and j is the top bit of the accepted word.
    std::array<int, 2> pair{10, 20};
    // The 64-bit product 2 * w holds j in its high half and the value tested for acceptance in its
    // low half. For w = 0x80000001 it is 0x100000002: the low half 2 is accepted and j is 1. For w
    // = 0x40000000 the low half is 0x80000000, and another word is drawn.
    std::uint32_t w = copy.next_u32();
    while (static_cast<std::uint32_t>(2ull * w) > 0x7fffffffu) w = copy.next_u32();
    ChaChaRng again = ChaChaRng::seed_from_u64(5);
    again.shuffle(std::span<int>(pair));
    // j = 1 swaps the last item with itself and leaves 10 in front; j = 0 brings 20 to the front.
    EXPECT_EQ(pair[0], (w >> 31) ? 10 : 20);
}

}  // namespace chacha_test
