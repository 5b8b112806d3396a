#pragma once
// Small fixtures shared by the text trajectory tests (GRO, GROMOS96, PDB, XYZ) and the TNG tests:
// temporary files, the MDAnalysisTests data directory, reading a reader to the end, and checking
// a thrown TrajError's kind and message.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "quor_test_support.hpp"

namespace traj_fixtures {

namespace fs = std::filesystem;
using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_core::Row4;
using quor_core::TrajError;

using quor_test::mdanalysis_data_dir;
using quor_test::read_text;
using quor_test::TempDir;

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
    quor_test::expect_error<TrajError>(fn, kind, message);
}

// Runs `fn`, which must throw a TrajError of `kind` (any message).
template <class F>
void expect_traj_error_kind(F&& fn, TrajError::Kind kind) {
    quor_test::expect_error_kind<TrajError>(fn, kind);
}

inline void expect_row(const Row4& r, float x, float y, float z, float tol = 1e-5f) {
    EXPECT_NEAR(r[0], x, tol);
    EXPECT_NEAR(r[1], y, tol);
    EXPECT_NEAR(r[2], z, tol);
    EXPECT_EQ(r[3], 1.0f);
}

}  // namespace traj_fixtures
