// Device texts and the executor's settings steps. No CUDA driver is needed: where one opens, the
// "auto" and "cuda" expectations follow what GpuContext::open itself does on this machine.

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace quor_engine::executor::testing {
namespace executor_device_test {
namespace {

using Kind = DeviceSpec::Kind;

// Parsing trims the ends, ignores case and takes a bare "cuda" as ordinal 0. An ordinal may carry
// a plus sign and leading zeros.
TEST(DeviceSpecText, AcceptedTexts) {
    struct Case {
        std::string text;
        DeviceSpec spec;
    };
    // The largest 64-bit unsigned value. It has 20 digits, as many as the row of zeros tested
    // below, so it is the value and not the length of the text that decides whether an ordinal
    // fits.
    const std::string max = "18446744073709551615";
    for (const Case& c : std::vector<Case>{
             {"auto", {Kind::Auto, 0}},
             {"AUTO", {Kind::Auto, 0}},
             {" \t Auto\r\n", {Kind::Auto, 0}},
             {"\u3000auto\u00a0\u2029", {Kind::Auto, 0}},  // Unicode white space is trimmed too
             {"cpu", {Kind::Cpu, 0}},
             {"CPU", {Kind::Cpu, 0}},
             {"cuda", {Kind::Cuda, 0}},
             {"CUDA", {Kind::Cuda, 0}},
             {"cuda:1", {Kind::Cuda, 1}},
             {"CUDA:1", {Kind::Cuda, 1}},
             {"cuda:+1", {Kind::Cuda, 1}},
             {"cuda:0001", {Kind::Cuda, 1}},
             {"cuda:" + std::string(20, '0'), {Kind::Cuda, 0}},
             {"cuda:" + max, {Kind::Cuda, 18446744073709551615ull}},
         }) {
        EXPECT_EQ(parse_device_spec(c.text), c.spec) << c.text;
    }
}

TEST(DeviceSpecText, RejectedTexts) {
    // The message quotes the trimmed text with its case kept, then lists the accepted texts.
    const std::string accepted = "; accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'";
    // Case is folded but character width is not, so the full-width letters are refused. An ordinal
    // is accepted after "cuda" alone, hence "cpu:0" is an unknown spec, and a mere prefix such as
    // "cu" does not count.
    for (const std::string text : {"gpu", "cpu:0", "autox", "cu", "c", "ａｕｔｏ"}) {
        expect_error([&] { parse_device_spec(text); }, TrajError::Kind::Unsupported,
                     "unknown device spec '" + text + "'" + accepted);
    }
    // Blank text is an error, not a request for the default, and the message then quotes nothing.
    for (const std::string text : {"", "   ", "\t\n"})
        expect_error([&] { parse_device_spec(text); }, TrajError::Kind::Unsupported, "unknown device spec ''" + accepted);
    expect_error([&] { parse_device_spec("  Gpu \t"); }, TrajError::Kind::Unsupported,
                 "unknown device spec 'Gpu'" + accepted);

    // Text that starts with "cuda" in any case but does not parse gets the Parse kind and a
    // message of its own. White space inside the text is not trimmed, a minus sign is refused even
    // before 0, and one above the 64-bit maximum fails instead of wrapping to 0.
    for (const std::string text : {"cuda0", "cudax", "cudas:1", "cuda:", "cuda:+", "cuda:-1", "cuda:-0", "cuda: 1",
                                   "cuda :1", "cuda:1:2", "cuda:1x", "cuda:++1", "cuda:18446744073709551616",
                                   "Cuda:99999999999999999999999"}) {
        expect_error([&] { parse_device_spec(text); }, TrajError::Kind::Parse,
                     "invalid cuda device spec '" + text + "'");
    }
}

// What opening CUDA device 0 gives on this machine: nothing when a device opens, else its error.
std::optional<TrajError> cuda_open_error() {
    try {
        // The context is dropped at once; what counts is whether opening throws.
        quor_gpu::GpuContext::open(0);
        return std::nullopt;
    } catch (const TrajError& e) {
        return e;
    }
}

TEST(DeviceFromSpec, AutoFallsBackToTheCpuAndCudaReportsTheDriver) {
    const std::optional<TrajError> open_error = cuda_open_error();
    EXPECT_TRUE(Device::from_spec("cpu").is_cpu());
    // "auto" must end on the CPU exactly when opening device 0 fails, so the same line holds on
    // machines with and without a usable device.
    EXPECT_EQ(Device::from_spec(" auto ").is_cpu(), open_error.has_value());
    // GTEST_SKIP returns from the test, so the checks below run just where opening failed.
    if (!open_error) GTEST_SKIP() << "a CUDA device opens here";

    EXPECT_EQ(open_error->kind(), TrajError::Kind::Unsupported);
    // An explicit "cuda" does not fall back to the CPU, whatever its ordinal.
    for (const std::string text : {"cuda", "CUDA:0", "cuda:7", "cuda:18446744073709551615"}) {
        try {
            Device::from_spec(text);
            // Non-fatal, so the remaining texts are still tried.
            ADD_FAILURE() << text;
        } catch (const TrajError& e) {
            EXPECT_EQ(e.kind(), TrajError::Kind::Unsupported);
            // rfind at position 0 is a prefix test; the rest of the message depends on the driver.
            EXPECT_EQ(e.message().rfind("cuda driver error: ", 0), 0u) << e.message();
            // what() puts the error kind in front of message().
            EXPECT_EQ(std::string(e.what()).rfind("unsupported: cuda driver error: ", 0), 0u);
        }
    }
    // A CPU device holds no context.
    EXPECT_EQ(Device::from_spec("cpu").gpu(), nullptr);
}

TEST(ExecutorSettings, DefaultsAndSteps) {
    const Executor plain(make_system(3));
    EXPECT_EQ(plain.chunk_frames(), 128u);
    EXPECT_TRUE(plain.device().is_cpu());
    EXPECT_EQ(plain.system().n_atoms(), 3u);

    // A chunk of 0 frames is raised to 1.
    EXPECT_EQ(Executor(make_system(1)).with_chunk_frames(0).chunk_frames(), 1u);
    EXPECT_EQ(Executor(make_system(1)).with_chunk_frames(1).chunk_frames(), 1u);
    EXPECT_EQ(Executor(make_system(1)).with_chunk_frames(77).chunk_frames(), 77u);

    // The second step must keep the device set by the first.
    const Executor chained = Executor(make_system(2)).with_device_spec("CPU").with_chunk_frames(5);
    EXPECT_TRUE(chained.device().is_cpu());
    EXPECT_EQ(chained.chunk_frames(), 5u);

    expect_error([] { Executor(make_system(2)).with_device_spec("tpu"); }, TrajError::Kind::Unsupported,
                 "unknown device spec 'tpu'; accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'");
}

}  // namespace
}  // namespace executor_device_test
}  // namespace quor_engine::executor::testing
