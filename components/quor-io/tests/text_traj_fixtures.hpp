#pragma once
// Small fixtures shared by the text trajectory tests (GRO, GROMOS96, PDB, XYZ) and the TNG tests:
// temporary files, the MDAnalysisTests data directory, reading a reader to the end, and checking
// a thrown TrajError's kind and message.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"

namespace traj_fixtures {

namespace fs = std::filesystem;
using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_core::Row4;
using quor_core::TrajError;

// A directory removed with its contents when the fixture goes away.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quor_io_text_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path file(std::string_view name, std::string_view content) const {
        const fs::path p = path_ / name;
        std::ofstream(p, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The MDAnalysisTests data directory of the project's virtual environment, if installed.
inline std::optional<fs::path> mdanalysis_data_dir() {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    if (!root) return std::nullopt;
    const fs::path lib = fs::path(root) / ".venv" / "lib";
    std::error_code ec;
    if (!fs::is_directory(lib, ec)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(lib, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("python3", 0) != 0) continue;
        const fs::path data = entry.path() / "site-packages" / "MDAnalysisTests" / "data";
        if (fs::is_directory(data, ec)) return data;
    }
    return std::nullopt;
}

// Every remaining frame of `reader`, read `chunk` frames at a time, as one chunk per frame.
inline std::vector<FrameChunk> read_all(quor_io::TrajReader& reader, std::size_t chunk = 3,
                                        bool velocities = false, bool forces = false) {
    std::vector<FrameChunk> frames;
    FrameChunkBuilder b(reader.n_atoms(), chunk);
    b.include_velocities = velocities;
    b.include_forces = forces;
    for (;;) {
        const std::size_t got = reader.read_chunk(chunk, b);
        if (got == 0) break;
        FrameChunk c = b.finish_take();
        for (std::size_t f = 0; f < c.n_frames; ++f) {
            FrameChunk one;
            one.n_atoms = c.n_atoms;
            one.n_frames = 1;
            const auto rows = c.frame(f);
            one.coords.assign(rows.begin(), rows.end());
            if (!c.box.empty()) one.box.push_back(c.box[f]);
            if (c.time_ps) one.time_ps = std::vector<float>{(*c.time_ps)[f]};
            if (c.velocities) {
                one.velocities.emplace(c.velocities->begin() + f * c.n_atoms,
                                       c.velocities->begin() + (f + 1) * c.n_atoms);
            }
            if (c.forces) {
                one.forces.emplace(c.forces->begin() + f * c.n_atoms,
                                   c.forces->begin() + (f + 1) * c.n_atoms);
            }
            frames.push_back(std::move(one));
        }
        b.reclaim(std::move(c));
    }
    return frames;
}

// Runs `fn`, which must throw a TrajError of `kind` whose message is `message`.
template <class F>
void expect_traj_error(F&& fn, TrajError::Kind kind, std::string_view message) {
    try {
        fn();
        ADD_FAILURE() << "no TrajError thrown; expected " << message;
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), kind) << e.debug_string();
        EXPECT_EQ(e.message(), message);
    }
}

// Runs `fn`, which must throw a TrajError of `kind` (any message).
template <class F>
void expect_traj_error_kind(F&& fn, TrajError::Kind kind) {
    try {
        fn();
        ADD_FAILURE() << "no TrajError thrown";
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), kind) << e.debug_string();
    }
}

inline void expect_row(const Row4& r, float x, float y, float z, float tol = 1e-5f) {
    EXPECT_NEAR(r[0], x, tol);
    EXPECT_NEAR(r[1], y, tol);
    EXPECT_NEAR(r[2], z, tol);
    EXPECT_EQ(r[3], 1.0f);
}

}  // namespace traj_fixtures
