/*
 * Pins down what callers can read from a TrajError: what() text built from a per-kind prefix and
 * the message, the errno value kept by I/O errors, and the numbers and debug form of the kinds.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "quor_core/error.hpp"

namespace error_test {

using quor_core::TrajError;

TEST(TrajError, DisplayTextIsPrefixAndMessage) {
    struct Case {
        TrajError err;
        const char* text;
    } cases[] = {
        {TrajError::mismatch("trajectory atom count does not match system"),
         "mismatch: trajectory atom count does not match system"},
        {TrajError::parse("frame chunk buffer size mismatch"), "parse error: frame chunk buffer size mismatch"},
        {TrajError::unsupported("x"), "unsupported: x"},
        {TrajError::invalid_selection("expected ')'"), "invalid selection: expected ')'"},
        {TrajError::invalid(""), "invalid: "},
    };
    // STREQ compares characters; EXPECT_EQ on two char pointers would compare addresses.
    for (const auto& c : cases) EXPECT_STREQ(c.err.what(), c.text);
}

TEST(TrajError, IoCarriesOperatingSystemText) {
    TrajError e = TrajError::io_errno(ENOENT);
    EXPECT_EQ(e.kind(), TrajError::Kind::Io);
    // The wording of strerror varies by platform, so the expected text is built at run time.
    EXPECT_EQ(std::string(e.what()), std::string("io error: ") + std::strerror(ENOENT));
    EXPECT_EQ(e.io_code().value(), ENOENT);
}

TEST(TrajError, KindTagsAndDebugForm) {
    EXPECT_EQ(static_cast<int>(TrajError::Kind::Io), 0);
    EXPECT_EQ(static_cast<int>(TrajError::Kind::Invalid), 5);
    // Inner quotes come out escaped: bad "x" prints as Parse("bad \"x\"").
    EXPECT_EQ(TrajError::parse("bad \"x\"").debug_string(), "Parse(\"bad \\\"x\\\"\")");
}

}  // namespace error_test
