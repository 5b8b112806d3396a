// The carried kernel source as a whole: its form, and a real NVRTC compilation (found the way the
// runtime finds it) whose PTX must define every kernel of the table under its plain name.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <string>

#include "cuda_api.hpp"
#include "quor_core/error.hpp"
#include "quor_gpu/kernels.hpp"

namespace kernel_source_compile_test {

namespace {

using quor_core::TrajError;

// The loaded compiler, or a skip with the reason when this machine has none.
#define REQUIRE_NVRTC()                                                                        \
    do {                                                                                       \
        try {                                                                                  \
            quor_gpu::detail::nvrtc();                                                         \
        } catch (const TrajError& e) {                                                         \
            GTEST_SKIP() << "NVRTC not available, kernel source not compiled: " << e.what();   \
        }                                                                                      \
    } while (0)

// Works on the text alone, so it runs without NVRTC. The opening match is exact: one newline, then
// the extern block, so a comment or an extra blank line ahead of it fails the test.
TEST(KernelSource, IsOneExternCBlockWithoutPreprocessorDirectives) {
    const std::string_view src = quor_gpu::kernel_source();
    EXPECT_TRUE(src.starts_with("\nextern \"C\" {\n"));
    EXPECT_TRUE(src.ends_with("\n}\n"));
    // No preprocessor lines and no templates: NVRTC compiles it without include paths or options.
    std::size_t line_no = 1;
    // Each pass handles one line, with pos at its start. A last line without a newline ends at
    // src.size(), and pos = end + 1 then ends the loop. When the text ends in a newline, pos lands
    // exactly on src.size(), so no empty extra line is visited.
    for (std::size_t pos = 0; pos < src.size(); ++line_no) {
        std::size_t end = src.find('\n', pos);
        if (end == std::string_view::npos) {
            end = src.size();
        }
        const std::string_view line = src.substr(pos, end - pos);
        const auto first = line.find_first_not_of(" \t");
        // Only the first character that is not a space or tab counts, so a '#' further along a
        // line is allowed. A blank line gives npos, and that test must come first because it
        // guards line[first].
        EXPECT_FALSE(first != std::string_view::npos && line[first] == '#') << "line " << line_no << ": " << line;
        pos = end + 1;
    }
    EXPECT_EQ(src.find("template <"), std::string_view::npos);
    EXPECT_EQ(src.find("template<"), std::string_view::npos);
}

TEST(KernelSource, TableNamesAreUniqueAndEachDefinedOnceAsGlobal) {
    const std::string_view src = quor_gpu::kernel_source();
    std::set<std::string_view> seen;
    for (std::string_view name : quor_gpu::kernel_names()) {
        EXPECT_TRUE(seen.insert(name).second) << "duplicate table entry " << name;
        // The closing parenthesis sign keeps a name that is a prefix of another from matching the
        // longer one. The spacing is matched literally, so a kernel declared with a line break or
        // a second space here counts as absent.
        const std::string decl = "__global__ void " + std::string(name) + "(";
        const auto first = src.find(decl);
        EXPECT_NE(first, std::string_view::npos) << name << " is not a kernel of the source";
        // When the first search fails, first + 1 wraps round to 0 and this search covers the whole
        // text again. It finds nothing either, so a missing kernel is reported once, as missing
        // and not as defined twice.
        EXPECT_EQ(src.find(decl, first + 1), std::string_view::npos) << name << " is defined twice";
    }
}

TEST(KernelSource, NvrtcCompilesWholeSourceAndPtxDefinesEveryTableKernel) {
    // The macro has to stand directly in the test body, because GTEST_SKIP returns from the
    // function it is expanded in.
    REQUIRE_NVRTC();
    const auto start = std::chrono::steady_clock::now();
    // The time is only printed and no limit is checked, so a slow machine cannot fail the test.
    const std::string ptx = quor_gpu::detail::compile_to_ptx(quor_gpu::kernel_source());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ info ] NVRTC (" << quor_gpu::detail::nvrtc().library << ") compiled "
              << quor_gpu::kernel_source().size() << " bytes of kernel source in " << seconds << " s\n";

    // ASSERT ends the test here, so empty output gives one failure instead of one for every kernel
    // name.
    ASSERT_FALSE(ptx.empty());
    std::size_t entries = 0;
    // Counts the entry points in the PTX. The count alone would not show which kernels are there,
    // and the name search alone would miss extra ones. Together with the uniqueness of the table
    // names, checked in the test above, they show that both sets are equal.
    for (std::size_t pos = ptx.find(".entry "); pos != std::string::npos; pos = ptx.find(".entry ", pos + 1)) {
        ++entries;
    }
    for (std::string_view name : quor_gpu::kernel_names()) {
        const std::string entry = ".entry " + std::string(name) + "(";
        EXPECT_NE(ptx.find(entry), std::string::npos) << "PTX lacks the entry " << name;
    }
    // Every kernel of the source is in the table, and the other way round.
    EXPECT_EQ(entries, quor_gpu::kernel_names().size());
}

TEST(KernelSource, CompileErrorCarriesTheCompilerLog) {
    REQUIRE_NVRTC();
    try {
        // FAIL returns from the test without throwing, so reaching it does not enter the handler
        // below.
        quor_gpu::detail::compile_to_ptx("extern \"C\" __global__ void broken(float* out) { out[0] = undefined_name; }");
        FAIL() << "a broken source compiled";
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::Unsupported);
        const std::string text = e.what();
        // The prefix names the error kind and the NVRTC call that failed. The two searches after
        // it check that the message also carries the option list, empty here, and the identifier
        // the compiler could not resolve.
        EXPECT_TRUE(text.starts_with("unsupported: cuda compile error: nvrtcCompileProgram failed: ")) << text;
        EXPECT_NE(text.find("options: []"), std::string::npos) << text;
        EXPECT_NE(text.find("undefined_name"), std::string::npos) << text;
    }
}

TEST(KernelSource, NvrtcSearchCoversToolkitLibraryDirectories) {
    const auto candidates = quor_gpu::detail::nvrtc_candidates();
    bool plain = false;
    for (const auto& c : candidates) {
        plain = plain || c == "libnvrtc.so";
        // The toolkit ships a companion library, libnvrtc-builtins, whose name also starts with
        // libnvrtc. It is not the compiler interface, so a search by loose name match must leave
        // it out.
        EXPECT_EQ(c.find("builtins"), std::string::npos) << c;
    }
    EXPECT_TRUE(plain);
}

}  // namespace

}  // namespace kernel_source_compile_test

#undef REQUIRE_NVRTC
