#pragma once
// Helpers for the tests of every component: scratch directories, whole-file reads and writes, the
// MDAnalysisTests data files of the project's virtual environment, and catching an expected
// exception. Header-only; on the include path of every component's test executable.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quor_test {

namespace fs = std::filesystem;

// A fresh directory in the system's temporary directory, removed with its contents when the
// object goes away.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quor_test") {
        std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `content` to `name` (folders created as needed) and returns the path.
    fs::path file(std::string_view name, std::string_view content) const {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

private:
    fs::path path_;
};

// A path in a scratch directory of this test program, which goes when the program ends.
inline fs::path scratch_file(std::string_view name) {
    static const TempDir dir("quor_scratch");
    return dir / name;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<unsigned char> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The MDAnalysisTests data directory of the project's virtual environment (found through the
// QUOR_SOURCE_DIR environment variable), or nothing when the package is not installed.
inline std::optional<fs::path> mdanalysis_data_dir() {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    if (!root) return std::nullopt;
    const fs::path lib = fs::path(root) / ".venv" / "lib";
    std::error_code ec;
    if (!fs::is_directory(lib, ec)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(lib, ec)) {
        if (entry.path().filename().string().rfind("python3", 0) != 0) continue;
        const fs::path data = entry.path() / "site-packages" / "MDAnalysisTests" / "data";
        if (fs::is_directory(data, ec)) return data;
    }
    return std::nullopt;
}

// A file of the MDAnalysisTests data set, or nothing when it is not installed.
inline std::optional<fs::path> mdanalysis_data_file(std::string_view name) {
    const auto dir = mdanalysis_data_dir();
    if (!dir) return std::nullopt;
    const fs::path p = *dir / name;
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

// Runs `fn` and returns the `Error` it throws; when it throws nothing, the test fails and the
// result is empty. Other exceptions pass through.
template <class Error, class Fn>
std::optional<Error> caught(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no exception of the expected type was thrown";
    return std::nullopt;
}

// Whether `got` is `message`, or `message` after the name of the file it is about ("{path}: "),
// as the trajectory readers put it in front of what their formats say.
inline bool message_naming_file(std::string_view got, std::string_view message) {
    if (got == message) return true;
    if (got.size() <= message.size() + 2 || got.substr(got.size() - message.size()) != message) return false;
    const std::string_view prefix = got.substr(0, got.size() - message.size());
    return prefix.size() > 2 && prefix.substr(prefix.size() - 2) == ": " &&
           prefix.substr(0, prefix.size() - 2).find(": ") == std::string_view::npos;
}

// Runs `fn`, which must throw an `Error` (TrajError, StructureError, ...) of `kind` whose message
// without prefix is `message` (or `message` naming the file first, see `message_naming_file`).
template <class Error, class Fn>
void expect_error(Fn&& fn, typename Error::Kind kind, std::string_view message) {
    if (const auto e = caught<Error>(fn)) {
        EXPECT_EQ(e->kind(), kind) << e->what();
        EXPECT_TRUE(message_naming_file(e->message(), message)) << e->message() << "\n  expected: " << message;
    }
}

// Runs `fn`, which must throw an `Error` of `kind` (any message).
template <class Error, class Fn>
void expect_error_kind(Fn&& fn, typename Error::Kind kind) {
    if (const auto e = caught<Error>(fn)) {
        EXPECT_EQ(e->kind(), kind) << e->what();
    }
}

}  // namespace quor_test
