// The core's text scanning: number rules, Unicode white space, UTF-8 checks and line input.
#include "quor_core/text_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quor_core/ascii_text.hpp"
#include "quor_core/error.hpp"
#include "quor_test_support.hpp"

namespace text_scan_test {

using namespace quor_core;

namespace {

// Passes the callable on to the shared helper with the error kind fixed to Io, so the tests below
// name only the action that has to throw a TrajError of that kind.
template <class F>
void expect_io_error(F&& fn) {
    quor_test::expect_error_kind<TrajError>(fn, TrajError::Kind::Io);
}

}  // namespace

// A nullopt in the table means the text must be refused. A number out of range is still accepted:
// 1e39 becomes infinity and 1e-50 becomes zero. A zero mantissa stays zero however large its
// exponent, as in 0e999999999999.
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
        // ASSERT ends the test on a mismatch, so the dereference of c.want below is reached only
        // when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    // NaN compares unequal to itself, so these texts cannot sit in the table, which checks with
    // ==.
    EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
    EXPECT_TRUE(std::isnan(*parse_f32("-nan")));
    // Correctly rounded to single precision.
    EXPECT_EQ(*parse_f32("0.1"), 0.1f);
    // The largest finite float must survive parsing; overflow to infinity starts above it, as 1e39
    // in the table shows.
    EXPECT_EQ(*parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
}

TEST(TextNumbers, Counts) {
    EXPECT_EQ(parse_u64("+3"), 3u);
    EXPECT_EQ(parse_u64("0"), 0u);
    // 2^64 - 1 is the last value that fits. The list below holds the next one, which must be
    // refused and not wrap to 0.
    EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    // A minus sign is refused even before zero, while a single plus is allowed.
    for (const char* bad : {"", "+", "-3", "-0", "3a", "1.0", "18446744073709551616", "++3", " 3"}) {
        EXPECT_FALSE(parse_u64(bad).has_value()) << bad;
    }
    // The minimum has a magnitude one above the maximum, so the same digits are valid with the
    // minus sign and out of range without it.
    EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(parse_i64("9223372036854775808").has_value());
}

TEST(TextWhitespace, UnicodeWhiteSpaceSplitsAndTrims) {
    // NBSP, ideographic space, en quad and a line separator all count as white space.
    const std::string s = "\u00a0 a\u3000b\tc\u2000\u2028d\u00a0";
    WordCursor f(s);
    std::string_view piece;
    std::vector<std::string> got;
    while (f.next(piece)) got.emplace_back(piece);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
    std::vector<std::string_view> words;
    split_words(s, words);
    EXPECT_EQ(words, (std::vector<std::string_view>{"a", "b", "c", "d"}));
    // Only the ends are trimmed: the mixed run of no-break and plain space in front goes, the
    // white space between the words stays.
    EXPECT_EQ(trim_white_space(s), "a\u3000b\tc\u2000\u2028d");
    EXPECT_EQ(trim_white_space_start(s), "a\u3000b\tc\u2000\u2028d\u00a0");
    // Characters that only look alike are not white space.
    EXPECT_EQ(trim_white_space("\u00e9x\u00e9"), "\u00e9x\u00e9");
    // U+200B, the zero width space, lacks the Unicode White_Space property, so it stops the
    // trimming from both sides.
    EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");
}

TEST(TextUtf8, ChecksAndLossyText) {
    // The last entry encodes U+10FFFF, the highest code point; F4 90 80 80 in the list below is
    // the first one past it.
    for (const char* good : {"", "plain", "\u00e9\u3000\U0001F600", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_TRUE(valid_utf8(good)) << good;
    }
    // Cut short, stray continuation, overlong, surrogate, above U+10FFFF.
    for (const char* bad : {"\xc3", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    }
    // One replacement character per maximal ill-formed part.
    EXPECT_EQ(utf8_lossy("a\xe2\x82" "b\xff" "c\u00e9"), "a\ufffdb\ufffdc\u00e9");
    // C0 can never begin a valid sequence, so each of the two bytes is replaced on its own. E2 82
    // above is the start of a valid three-byte sequence and yields a single replacement.
    EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\ufffd\ufffd");
}

TEST(TextLines, ReaderRejectsInvalidUtf8AndHandlesLongLines) {
    quor_test::TempDir dir;
    std::string long_line(20000, 'x');
    const auto p = dir.file("a.txt", "one\r\n" + long_line + "\nlast");
    // A buffer smaller than the long line, so that it has to grow.
    LineReader in(p, 4096);
    std::string_view line;
    ASSERT_TRUE(in.next_raw(line));
    EXPECT_EQ(line, "one\r\n");
    ASSERT_TRUE(in.next_raw(line));
    // 20000 characters plus the line feed, which next_raw keeps, give 20001.
    EXPECT_EQ(line.size(), long_line.size() + 1);
    ASSERT_TRUE(in.next_raw(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(in.next_raw(line));
    // Asking again after the end must keep returning false.
    EXPECT_FALSE(in.next_raw(line));

    // next removes one LF or CR LF per line: "two\r\r\n" keeps its first CR, and the final
    // "last\r" keeps its CR because no LF follows.
    LineReader stripped(dir.file("b.txt", "one\r\ntwo\r\r\n\nlast\r"));
    std::vector<std::string> lines;
    while (stripped.next(line)) lines.emplace_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "", "last\r"}));

    for (const char* bad : {"\xff\n", "ok\xc3\n", "\xed\xa0\x80\n", "\xc0\xaf\n"}) {
        LineReader r(dir.file("bad.txt", bad));
        expect_io_error([&] { r.next(line); });
    }
    expect_io_error([&] { LineReader r(dir / "missing.txt"); });
    // The path is the directory itself. The constructor and the first read share one lambda, so
    // the Io error may come from either.
    expect_io_error([&] {
        LineReader r(dir / "");
        r.next(line);
    });
}

TEST(TextLines, StreamLinesKeepTheirLineEnd) {
    std::istringstream in("one\r\ntwo\nlast");
    std::string line;
    ASSERT_TRUE(read_line(in, line));
    EXPECT_EQ(line, "one\r\n");
    ASSERT_TRUE(read_line(in, line));
    EXPECT_EQ(line, "two\n");
    // A last line without a line feed still counts as a line; only the call after it reports the
    // end.
    ASSERT_TRUE(read_line(in, line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(read_line(in, line));
    std::istringstream bad("ok\n\xff\n");
    // Text is checked as it is read: the good first line is delivered before the bad second one
    // throws.
    ASSERT_TRUE(read_line(bad, line));
    expect_io_error([&] { read_line(bad, line); });
}

TEST(TextLines, EndOfLineStripping) {
    EXPECT_EQ(strip_line_ends("x\r\r\n\n"), "x");
    // The singular form takes off one line end, the plural one above the whole run. Given a
    // string_view it returns the shortened text; given a std::string, as below, it edits it in
    // place.
    EXPECT_EQ(strip_line_end(std::string_view("x\r\r\n")), "x\r");
    EXPECT_EQ(strip_line_end(std::string_view("x\r")), "x\r");
    std::string s = "x\r\n";
    strip_line_end(s);
    EXPECT_EQ(s, "x");
}

// ASCII case and white space leave every other byte alone: UTF-8 letters keep their case and a
// no-break space (C2 A0) is not trimmed.
TEST(TextWhitespace, AsciiCaseAndTrimTouchOnlyAscii) {
    EXPECT_EQ(quor_core::ascii_upper("cl\xc3\xa9 1a"), "CL\xc3\xa9 1A");
    EXPECT_EQ(quor_core::ascii_lower("NA+ \xc3\x89"), "na+ \xc3\x89");
    EXPECT_TRUE(quor_core::iequals_ascii("CUDA", "cuDa"));
    EXPECT_FALSE(quor_core::iequals_ascii("cuda", "cud"));
    // These are the two cases of one accented letter; they differ in a non-ASCII byte and so must
    // not match.
    EXPECT_FALSE(quor_core::iequals_ascii("\xc3\xa9", "\xc3\x89"));
    EXPECT_TRUE(quor_core::istarts_with_ascii("CUDA:1", "cuda"));
    EXPECT_TRUE(quor_core::istarts_with_ascii("x", ""));
    // A text shorter than the prefix is no match, even though its characters agree as far as they
    // go.
    EXPECT_FALSE(quor_core::istarts_with_ascii("cud", "cuda"));
    EXPECT_FALSE(quor_core::istarts_with_ascii("acuda", "cuda"));
    EXPECT_EQ(quor_core::trim_ascii(" \t\v\f\r\nab c\n "), "ab c");
    EXPECT_EQ(quor_core::trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
    EXPECT_EQ(quor_core::trim_ascii_start("  x  "), "x  ");
    EXPECT_EQ(quor_core::trim_ascii_end("  x  "), "  x");
}

}  // namespace text_scan_test
