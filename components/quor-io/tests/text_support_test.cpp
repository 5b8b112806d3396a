// The number, count and white-space rules shared by the text trajectory formats, and the line reader.
#include "text_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text_traj_fixtures.hpp"

using namespace quor_io::text;
using namespace traj_fixtures;

TEST(TextNumbers, FloatGrammar) {
    struct Case {
        const char* text;
        std::optional<float> want;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"1.5", 1.5f},
        {"-2", -2.0f},
        {"+3.25", 3.25f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"1e3", 1000.0f},
        {"1E-2", 0.01f},
        {"2.5e+1", 25.0f},
        {"inf", inf},
        {"-Infinity", -inf},
        {"INF", inf},
        {"1e39", inf},
        {"-1e400", -inf},
        {"1e-50", 0.0f},
        {"0e999999999999", 0.0f},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1.2.3", std::nullopt},
        {"--1", std::nullopt},
        {"infin", std::nullopt},
        {"1,5", std::nullopt},
        {"nan(1)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_f32(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
    EXPECT_TRUE(std::isnan(*parse_f32("-nan")));
    // Correctly rounded to single precision.
    EXPECT_EQ(*parse_f32("0.1"), 0.1f);
    EXPECT_EQ(*parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
}

TEST(TextNumbers, Counts) {
    EXPECT_EQ(parse_count("+3"), 3u);
    EXPECT_EQ(parse_count("0"), 0u);
    EXPECT_EQ(parse_count("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    for (const char* bad : {"", "+", "-3", "-0", "3a", "1.0", "18446744073709551616", "++3", " 3"}) {
        EXPECT_FALSE(parse_count(bad).has_value()) << bad;
    }
}

TEST(TextWhitespace, UnicodeWhiteSpaceSplitsAndTrims) {
    // NBSP, ideographic space, en quad and a line separator all count as white space.
    const std::string s = "\u00a0 a\u3000b\tc\u2000\u2028d\u00a0";
    Fields f(s);
    std::string_view piece;
    std::vector<std::string> got;
    while (f.next(piece)) got.emplace_back(piece);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(trim(s), "a\u3000b\tc\u2000\u2028d");
    // Characters that only look alike are not white space.
    EXPECT_EQ(trim("\u00e9x\u00e9"), "\u00e9x\u00e9");
    EXPECT_EQ(trim(" \u200b "), "\u200b");
}

TEST(TextWhitespace, TimeAfterTEquals) {
    EXPECT_EQ(time_after_t_equals("frame t=  12.5 step= 3"), 12.5f);
    EXPECT_EQ(time_after_t_equals("start=3"), 3.0f);
    EXPECT_FALSE(time_after_t_equals("t= abc").has_value());
    EXPECT_FALSE(time_after_t_equals("no time here").has_value());
    EXPECT_FALSE(time_after_t_equals("t=").has_value());
}

TEST(TextLines, ReaderRejectsInvalidUtf8AndHandlesLongLines) {
    TempDir dir;
    std::string long_line(20000, 'x');
    const auto p = dir.file("a.txt", "one\r\n" + long_line + "\nlast");
    LineReader in(p);
    std::string line;
    ASSERT_TRUE(in.read_line(line));
    EXPECT_EQ(line, "one\r\n");
    ASSERT_TRUE(in.read_line(line));
    EXPECT_EQ(line.size(), long_line.size() + 1);
    ASSERT_TRUE(in.read_line(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(in.read_line(line));
    EXPECT_FALSE(in.read_line(line));

    for (const char* bad : {"\xff\n", "ok\xc3\n", "\xed\xa0\x80\n", "\xc0\xaf\n"}) {
        LineReader r(dir.file("bad.txt", bad));
        expect_traj_error_kind([&] { r.read_line(line); }, TrajError::Kind::Io);
    }
    expect_traj_error_kind([&] { LineReader r(dir / "missing.txt"); }, TrajError::Kind::Io);
    expect_traj_error_kind(
        [&] {
            LineReader r(dir / "");
            r.read_line(line);
        },
        TrajError::Kind::Io);
}

TEST(TextLines, EndOfLineStripping) {
    std::string a = "x\r\r\n\n", b = "x\r\r\n";
    strip_all_eol(a);
    strip_one_eol(b);
    EXPECT_EQ(a, "x");
    EXPECT_EQ(b, "x\r");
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
