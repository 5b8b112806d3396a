#pragma once
// Scratch directories and the MDAnalysisTests data directory for the vorn-common tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

namespace common_fixtures {

namespace fs = std::filesystem;

// A directory removed with its contents when the fixture goes away.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vorn_common_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `content` to `name` (folders created as needed) and returns the path.
    fs::path file(std::string_view name, std::string_view content) const {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }
    fs::path operator/(std::string_view name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The MDAnalysisTests data directory of the project's virtual environment, if installed.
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

}  // namespace common_fixtures

// Expects `statement` to throw vorn_common::ChargeError with exactly `text` as what().
#define EXPECT_CHARGE_ERROR(statement, text)                                   \
    do {                                                                       \
        try {                                                                  \
            statement;                                                         \
            ADD_FAILURE() << "no error thrown, expected: " << (text);          \
        } catch (const vorn_common::ChargeError& e) {                          \
            EXPECT_EQ(std::string(e.what()), std::string(text));               \
        }                                                                      \
    } while (0)
