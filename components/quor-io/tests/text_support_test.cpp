// Times in text trajectory titles and the buffered text writer.
#include "text_support.hpp"

#include <gtest/gtest.h>

#include "text_traj_fixtures.hpp"

namespace text_support_test {

using namespace quor_io::text;
using namespace traj_fixtures;

TEST(TextWhitespace, TimeAfterTEquals) {
    EXPECT_EQ(time_after_t_equals("frame t=  12.5 step= 3"), 12.5f);
    EXPECT_EQ(time_after_t_equals("start=3"), 3.0f);
    EXPECT_FALSE(time_after_t_equals("t= abc").has_value());
    EXPECT_FALSE(time_after_t_equals("no time here").has_value());
    EXPECT_FALSE(time_after_t_equals("t=").has_value());
}

TEST(TextWriterTest, FixedPointFormatting) {
    TempDir dir;
    const auto p = dir / "w.txt";
    {
        TextWriter w(p);
        w.put_fixed(7.0f, 5, 10);
        w.put('|');
        w.put_fixed(-0.0005f, 3, 8);
        w.put('|');
        w.put_fixed(123456789.0f, 3, 8);
        w.put('|');
        w.put_uint(42, 5);
        w.put_right("abcdef", 3);
        w.flush();
    }
    EXPECT_EQ(read_text(p), "   7.00000|  -0.001|123456792.000|   42abcdef");
}

}  // namespace text_support_test
