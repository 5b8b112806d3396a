#pragma once
// Helpers shared by the DCD, XTC and TRR tests: scratch files, the MDAnalysisTests data set,
// error-text checks and reading whole trajectories.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "quor_test_support.hpp"

namespace quor_io::testing {

namespace fs = std::filesystem;
using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_core::Row4;
using quor_core::TrajError;

using ScratchDir = quor_test::TempDir;
using quor_test::read_bytes;
using quor_test::write_bytes;

// A file of the MDAnalysisTests data set, or nothing when the package is not installed.
inline std::optional<fs::path> mdanalysis_data(const std::string& name) { return quor_test::mdanalysis_data_file(name); }

#define QUOR_REQUIRE_DATA(var, name)                                                  \
    const auto var##_opt = ::quor_io::testing::mdanalysis_data(name);                \
    if (!var##_opt) GTEST_SKIP() << "MDAnalysisTests data file " << name << " missing"; \
    const std::filesystem::path var = *var##_opt

// Runs `f` and checks that it throws a TrajError of `kind` whose message is `message`.
template <class F>
void expect_error(F&& f, TrajError::Kind kind, const std::string& message) {
    quor_test::expect_error<TrajError>(f, kind, message);
}

template <class F>
void expect_kind(F&& f, TrajError::Kind kind) {
    quor_test::expect_error_kind<TrajError>(f, kind);
}

// Every frame of `reader` from its position on, read in chunks of `chunk` frames.
inline std::vector<FrameChunk> read_all(TrajReader& reader, std::size_t chunk, bool box = true, bool time = true) {
    std::vector<FrameChunk> out;
    FrameChunkBuilder b(reader.n_atoms(), chunk);
    b.include_box = box;
    b.include_time = time;
    while (reader.read_chunk(chunk, b) > 0) out.push_back(b.finish_take());
    return out;
}

// All coordinate rows of a list of chunks, frame after frame.
inline std::vector<Row4> all_rows(const std::vector<FrameChunk>& chunks) {
    std::vector<Row4> rows;
    for (const auto& c : chunks) rows.insert(rows.end(), c.coords.begin(), c.coords.end());
    return rows;
}

inline std::size_t frame_count(const std::vector<FrameChunk>& chunks) {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.n_frames;
    return n;
}

// Water-like coordinates (triplets within about 1 Å) in a 50 Å box, deterministic.
inline std::vector<Row3> sample_coords(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 50.0f), near(-1.0f, 1.0f);
    std::vector<Row3> c(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j % 3 == 0) {
            c[j] = {pos(rng), pos(rng), pos(rng)};
        } else {
            const Row3& o = c[j - j % 3];
            c[j] = {o[0] + near(rng), o[1] + near(rng), o[2] + near(rng)};
        }
    }
    return c;
}

// Reads a (possibly damaged) file to its end or first error through every read path; the point is
// that nothing crashes, hangs or reads out of bounds.
template <class Open>
void read_everything_tolerantly(Open&& open) {
    try {
        auto reader = open();
        FrameChunkBuilder b(reader->n_atoms(), 4);
        for (int i = 0; i < 1000 && reader->read_chunk(4, b) > 0; ++i) {
        }
    } catch (const TrajError&) {
    }
    try {
        auto reader = open();
        reader->skip_frames(1000);
    } catch (const TrajError&) {
    }
    try {
        auto reader = open();
        if (reader->n_atoms() > 0) {
            const std::uint32_t sel[] = {0, static_cast<std::uint32_t>(reader->n_atoms() - 1)};
            FrameChunkBuilder b(2, 3);
            for (int i = 0; i < 1000 && reader->read_chunk_selected(3, sel, b) > 0; ++i) {
            }
        }
    } catch (const TrajError&) {
    }
}

// Damaged copies of `bytes`: every truncation at `step` byte intervals and `flips` copies with a
// few random bytes changed (deterministic).
inline std::vector<std::vector<unsigned char>> damaged_copies(const std::vector<unsigned char>& bytes,
                                                              std::size_t step, int flips) {
    std::vector<std::vector<unsigned char>> out;
    for (std::size_t len = 0; len < bytes.size(); len += step) out.emplace_back(bytes.begin(), bytes.begin() + len);
    std::mt19937 rng(12345);
    for (int i = 0; i < flips && !bytes.empty(); ++i) {
        auto copy = bytes;
        std::uniform_int_distribution<std::size_t> at(0, copy.size() - 1);
        std::uniform_int_distribution<int> val(0, 255);
        for (int k = 0; k < 3; ++k) copy[at(rng)] = static_cast<unsigned char>(val(rng));
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace quor_io::testing
