#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "quor_core/growth.hpp"

namespace growth_test {

// A list filled one element a chunk moves a number of times that grows with the log of its
// length, where an exact reservation per chunk would move it at every chunk.
TEST(ReserveMoreOf, ChunkByChunkFillsMoveTheListLogarithmicallyOften) {
    std::vector<float> values;
    std::size_t moves = 0;
    for (std::size_t chunk = 0; chunk < 100000; ++chunk) {
        const std::size_t before = values.capacity();
        quor_core::reserve_more_of(values, 1);
        moves += values.capacity() != before;
        values.push_back(static_cast<float>(chunk));
    }
    EXPECT_LE(moves, 18u);
    EXPECT_EQ(values.size(), 100000u);
    EXPECT_EQ(values[99999], 99999.0f);
}

// A reservation that fits moves nothing; one larger than twice the capacity takes what it needs.
TEST(ReserveMoreOf, TakesTheLargerOfTheNeedAndTwiceTheCapacity) {
    std::vector<int> values(10);
    values.reserve(16);
    quor_core::reserve_more_of(values, 6);
    EXPECT_EQ(values.capacity(), 16u);
    quor_core::reserve_more_of(values, 7);
    EXPECT_GE(values.capacity(), 32u);
    quor_core::reserve_more_of(values, 1000);
    EXPECT_GE(values.capacity(), 1010u);
    EXPECT_EQ(values.size(), 10u);
}

}  // namespace growth_test
