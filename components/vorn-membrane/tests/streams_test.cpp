// Seeded streams: start values, counter draws, unit values and the chained shuffle.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/streams.hpp"

namespace streams_test {

namespace {
using namespace vorn_membrane;

// SplitMix64 reference values: the generator seeded with 0 draws these first three values.
TEST(BuildStreams, CounterDrawsAreTheSplitMix64Sequence) {
    SeededStream s(0);
    EXPECT_EQ(s.next(), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(s.next(), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(s.next(), 0x06c45d188009454fULL);
}

TEST(BuildStreams, StartValueHashesLabelThenKeyBytesAndCount) {
    // Worked by hand from the definition for a one-byte label and an empty key.
    std::uint64_t h = 7ULL ^ 0x9e3779b97f4a7c15ULL;
    h = (h ^ 'a') * 0x100000001b3ULL;
    h ^= 3ULL * 0xbf58476d1ce4e5b9ULL;
    EXPECT_EQ(stream_seed(7, "a", "", 3), h);
    // Bytes are concatenated with nothing between label and key.
    EXPECT_EQ(stream_seed(7, "ab", "c", 1), stream_seed(7, "a", "bc", 1));
    // Same inputs, same sequence; only the count changed, every draw changes.
    SeededStream a(42, "solvent", "candidate_queue", 10), b(42, "solvent", "candidate_queue", 10),
        c(42, "solvent", "candidate_queue", 11);
    for (int i = 0; i < 50; ++i) {
        const auto va = a.next();
        EXPECT_EQ(va, b.next());
        EXPECT_NE(va, c.next());
    }
}

TEST(BuildStreams, UnitValuesLieInTheHalfOpenInterval) {
    EXPECT_EQ(stream_unit(0), 0.0);
    EXPECT_LT(stream_unit(~0ULL), 1.0);
    EXPECT_EQ(stream_unit(~0ULL), 1.0 - 0x1.0p-53);
    SeededStream s(1, "x", "y", 2);
    for (int i = 0; i < 1000; ++i) {
        const double u = s.unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(BuildStreams, ChainedShuffle) {
    // One entry: untouched. Two entries: exactly one draw decides the swap.
    std::vector<int> one{5};
    chained_shuffle(one, 99);
    EXPECT_EQ(one, std::vector<int>{5});
    for (std::uint64_t start : {1ULL, 2ULL, 3ULL, 12345ULL}) {
        std::vector<int> two{0, 1};
        chained_shuffle(two, start);
        const bool swapped = stream_mix(start + kSplitMixIncrement) % 2 == 0;
        EXPECT_EQ(two, swapped ? std::vector<int>({1, 0}) : std::vector<int>({0, 1}));
    }
    // Start 0 behaves as start 1.
    std::vector<int> a(20), b(20);
    std::iota(a.begin(), a.end(), 0);
    std::iota(b.begin(), b.end(), 0);
    chained_shuffle(a, 0);
    chained_shuffle(b, 1);
    EXPECT_EQ(a, b);
    // A permutation, reproducible, and the state is carried forward (not a counter sequence).
    std::vector<int> c(20);
    std::iota(c.begin(), c.end(), 0);
    chained_shuffle(c, 1);
    EXPECT_EQ(a, c);
    std::vector<int> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> expect(20);
    std::iota(expect.begin(), expect.end(), 0);
    EXPECT_EQ(sorted, expect);
    std::vector<int> manual(20);
    std::iota(manual.begin(), manual.end(), 0);
    std::uint64_t s = 1;
    for (std::size_t i = 19; i >= 1; --i) {
        s = stream_mix(s + kSplitMixIncrement);
        std::swap(manual[i], manual[s % (i + 1)]);
    }
    EXPECT_EQ(a, manual);
}

}  // namespace

}  // namespace streams_test
