// The child-process helper: both outputs drained while standard input is fed, the captured bytes
// exact across the helper's internal block boundaries, and the exit status of a killed child.
#include "vorn_qm/engines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm_process_test {

namespace {

using vorn_qm::engines::ChildProcess;

vorn_qm::engines::ProcessResult run_shell(const std::string& script, std::string input = {}) {
    ChildProcess child({"/bin/sh", "-c", script}, {std::nullopt, std::move(input), {}});
    return child.communicate();
}

// Bytes that differ from one position to the next, so a lost, doubled or shifted block shows.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 2654435761u) >> 13);
    return text;
}

TEST(QmChildProcess, WritesMuchBeforeReadingWithoutBlocking) {
    // The child fills both output pipes long before it reads a byte of its megabyte of input.
    const std::string input = pattern(1 << 20);
    const auto result = run_shell("head -c 10000000 /dev/zero; head -c 300000 /dev/zero >&2; wc -c", input);
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_EQ(result.stdout_text.size(), 10000000u + 8u);
    EXPECT_EQ(result.stdout_text.substr(10000000), "1048576\n");
    EXPECT_EQ(result.stderr_text, std::string(300000, '\0'));
}

TEST(QmChildProcess, EchoedBytesAreExactAtEverySize) {
    // Sizes around the first blocks' edges and well past several of them.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                   std::size_t{196608}, std::size_t{5000001}}) {
        const std::string input = pattern(size);
        const auto result = run_shell("cat; cat /dev/null >&2", input);
        EXPECT_EQ(result.exit_status, 0) << size;
        EXPECT_TRUE(result.stdout_text == input) << size;
        EXPECT_TRUE(result.stderr_text.empty()) << size;
    }
}

TEST(QmChildProcess, DeathBySignalIsAFailedExit) {
    const auto result = run_shell("printf partial; kill -9 $$");
    EXPECT_EQ(result.exit_status, 128 + 9);
    EXPECT_EQ(result.stdout_text, "partial");
    // A child that exits without reading its input neither blocks nor ends this process.
    EXPECT_EQ(run_shell("exit 3", pattern(4 << 20)).exit_status, 3);
}

}  // namespace

}  // namespace qm_process_test
