// One GROMACS run read through three formats (tests/data/make_npt_continuation.sh): a continuation
// (init-step 2500, tinit 5 ps) of 344 atoms in a triclinic box under pressure coupling, written as
// TNG and XTC (every 10 steps) and as TRR (positions every 20 steps, velocities every 40, no forces).
#include <gtest/gtest.h>
#include <tng/md5.h>
#include <tng/tng_io.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "binary_traj_fixtures.hpp"
#include "quor_io/tng.hpp"
#include "quor_io/trr.hpp"
#include "quor_io/xtc.hpp"

namespace quor_io::testing {
namespace gromacs_run_test {
namespace {

fs::path run_file(const std::string& name) {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    return fs::path(root ? root : ".") / "components" / "quor-io" / "tests" / "data" / name;
}

#define QUOR_REQUIRE_RUN_FILE(var, name)                                    \
    const fs::path var = run_file(name);                                    \
    if (!fs::exists(var)) GTEST_SKIP() << "test data " << var << " missing"

constexpr std::size_t kAtoms = 344;
constexpr std::size_t kFrames = 11;

// Every frame of a reader in one list of (coordinate rows, box, time), read in chunks of `chunk`.
struct Frame {
    std::vector<Row4> coords;
    FrameBox box;
    float time;
};

std::vector<Frame> frames_of(TrajReader& reader, std::size_t chunk) {
    std::vector<Frame> out;
    for (const FrameChunk& c : read_all(reader, chunk)) {
        for (std::size_t k = 0; k < c.n_frames; ++k) {
            const auto rows = c.frame(k);
            out.push_back({{rows.begin(), rows.end()}, c.box.at(k), c.time_ps ? c.time_ps->at(k) : NAN});
        }
    }
    return out;
}

void expect_same_frames(const std::vector<Frame>& got, const std::vector<Frame>& want, float tol,
                        const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t f = 0; f < got.size(); ++f) {
        EXPECT_NEAR(got[f].time, want[f].time, 1e-4f) << what << " frame " << f;
        ASSERT_EQ(got[f].box.kind, FrameBox::Kind::Triclinic) << what << " frame " << f;
        ASSERT_EQ(want[f].box.kind, FrameBox::Kind::Triclinic);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[f].box.matrix[r][c], want[f].box.matrix[r][c], 1e-4f);
        }
        ASSERT_EQ(got[f].coords.size(), want[f].coords.size());
        float worst = 0.0f;
        for (std::size_t a = 0; a < got[f].coords.size(); ++a) {
            for (int i = 0; i < 3; ++i) worst = std::max(worst, std::fabs(got[f].coords[a][i] - want[f].coords[a][i]));
        }
        EXPECT_LE(worst, tol) << what << " frame " << f;
    }
}

// GROMACS writes the TNG file of a run that starts at step 2500 with an empty frame set for frames 0
// to 999 ahead of the real ones (zero positions, boxes of uninitialised memory, no time). Only the
// 11 real frames come out, equal to the XTC of the same run, and the hint says so.
TEST(GromacsRun, TngContinuationDeliversTheRealFramesOnly) {
    QUOR_REQUIRE_RUN_FILE(tng_path, "npt_continuation.tng");
    QUOR_REQUIRE_RUN_FILE(xtc_path, "npt_continuation.xtc");
    auto xtc = XtcReader::open(xtc_path);
    const std::vector<Frame> want = frames_of(*xtc, 64);
    ASSERT_EQ(want.size(), kFrames);
    EXPECT_NEAR(want[0].time, 10.0f, 1e-5f);
    EXPECT_NEAR(want[10].time, 10.2f, 1e-4f);
    EXPECT_NE(want[0].box.matrix[0][0], want[10].box.matrix[0][0]);  // pressure coupling moves the box

    auto tng = TngReader::open(tng_path);
    EXPECT_EQ(tng->n_atoms(), kAtoms);
    EXPECT_EQ(tng->n_frames_hint(), std::optional<std::size_t>(kFrames));
    // Both files hold the positions at a precision of 0.001 nm.
    for (std::size_t chunk : {1u, 4u, 128u}) {
        tng->reset();
        expect_same_frames(frames_of(*tng, chunk), want, 0.0101f, "chunk " + std::to_string(chunk));
    }
    // Skipping passes over the real frames only.
    tng->reset();
    EXPECT_EQ(tng->skip_frames(7), 7u);
    const std::vector<Frame> tail = frames_of(*tng, 2);
    expect_same_frames(tail, {want.begin() + 7, want.end()}, 0.0101f, "after skip");
    tng->reset();
    EXPECT_EQ(tng->skip_frames(100), kFrames);
    FrameChunkBuilder b(kAtoms, 4);
    EXPECT_EQ(tng->read_chunk(4, b), 0u);
}

// The same file with the time of its last frame set set to the library's mark of none: such a frame
// set cannot be told from one that no frame was written into, and the file is refused rather than
// read with frames that may be garbage.
TEST(GromacsRun, TngFrameSetWithoutTimeAfterTimedOnesIsRefused) {
    QUOR_REQUIRE_RUN_FILE(tng_path, "npt_continuation.tng");
    std::vector<unsigned char> bytes = read_bytes(tng_path);
    auto i64 = [&](std::size_t at) {
        std::int64_t v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    std::vector<std::size_t> sets;
    for (std::size_t pos = 0; pos + 40 <= bytes.size(); pos += static_cast<std::size_t>(i64(pos) + i64(pos + 8))) {
        if (i64(pos + 16) == TNG_TRAJECTORY_FRAME_SET) sets.push_back(pos);
    }
    ASSERT_EQ(sets.size(), 3u);  // the empty one for frames 0 to 999, then the run's two
    const std::size_t at = sets[2], contents = at + static_cast<std::size_t>(i64(at));
    const auto unset = std::bit_cast<std::int64_t>(-1.0);
    std::memcpy(bytes.data() + contents + 64, &unset, 8);  // after first frame, count and six links
    md5_state_t md5;
    md5_init(&md5);
    md5_append(&md5, bytes.data() + contents, static_cast<int>(i64(at + 8)));
    md5_finish(&md5, bytes.data() + at + 24);
    ScratchDir dir;
    const fs::path bad = dir / "untimed_last_set.tng";
    write_bytes(bad, bytes);
    expect_error([&] { TngReader::open(bad); }, TrajError::Kind::Parse,
                 "TNG frame set at byte " + std::to_string(at) +
                     " has no frame time: its frames cannot be told from unwritten ones");
}

// Started at step 500, the run's first frame set holds frames 0 to 590 with positions stored from
// frame 500 on; the TNG library's writer placed frames 510 to 590 where the file does not keep them,
// and the file holds zeros in their stead. Frame 500 is read; the next read is refused, and the
// hint counts the frames that can be delivered.
TEST(GromacsRun, TngFramesLostToTheWriterAreRefused) {
    QUOR_REQUIRE_RUN_FILE(path, "npt_step500.tng");
    auto tng = TngReader::open(path);
    EXPECT_EQ(tng->n_frames_hint(), std::optional<std::size_t>(1));
    FrameChunkBuilder b(kAtoms, 4);
    ASSERT_EQ(tng->read_chunk(1, b), 1u);
    const FrameChunk first = b.finish_take();
    EXPECT_NEAR((*first.time_ps)[0], 6.0f, 1e-4f);
    EXPECT_EQ(first.box[0].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(first.coords[0][0], 4.0f, 0.011f);  // the sodium ion where it was placed
    expect_error([&] { tng->read_chunk(4, b); }, TrajError::Kind::Parse,
                 "TNG position data of frame 510 cannot be told from unwritten data: its frame set begins at "
                 "frame 0, a stride or more before its first stored frame 500");
}

// XTC holds no velocities, forces or lambda; asked for them, it answers like every other reader
// without them: the chunk carries none.
TEST(GromacsRun, XtcChunksCarryNoExtrasWhenAskedForThem) {
    QUOR_REQUIRE_RUN_FILE(xtc_path, "npt_continuation.xtc");
    auto xtc = XtcReader::open(xtc_path);
    const std::uint32_t sel[] = {3, 0};
    for (bool selected : {false, true}) {
        xtc->reset();
        FrameChunkBuilder b(kAtoms, 4);
        b.include_velocities = b.include_forces = b.include_lambda = true;
        ASSERT_EQ(selected ? xtc->read_chunk_selected(4, sel, b) : xtc->read_chunk(4, b), 4u);
        const FrameChunk c = b.finish_take();
        EXPECT_FALSE(c.velocities || c.forces || c.lambda_value) << selected;
        EXPECT_TRUE(c.time_ps.has_value());
    }
}

// TRR frames tell whether they store velocities and forces: frames without them deliver none, so
// that a consumer can tell absent from zero.
TEST(GromacsRun, TrrFramesWithoutVelocitiesOrForcesDeliverNone) {
    QUOR_REQUIRE_RUN_FILE(trr_path, "npt_continuation.trr");
    QUOR_REQUIRE_RUN_FILE(xtc_path, "npt_continuation.xtc");
    auto trr = TrrReader::open(trr_path);
    EXPECT_EQ(trr->n_frames_hint(), std::optional<std::size_t>(6u));

    // One frame per chunk: steps 2520, 2560 and 2600 store velocities; no frame stores forces.
    FrameChunkBuilder b(kAtoms, 1);
    b.include_velocities = b.include_forces = b.include_lambda = true;
    std::vector<bool> has_v;
    while (trr->read_chunk(1, b) > 0) {
        FrameChunk c = b.finish_take();
        has_v.push_back(c.velocities.has_value());
        EXPECT_FALSE(c.forces.has_value());
        if (c.velocities) {
            float speed = 0.0f;
            for (const Row3& v : *c.velocities) speed = std::max(speed, std::fabs(v[0]));
            EXPECT_GT(speed, 0.0f);
        }
        b.reclaim(std::move(c));
    }
    EXPECT_EQ(has_v, (std::vector<bool>{false, true, false, true, false, true}));

    // A chunk of frames with and without: velocities present, zero rows for the frames without.
    trr->reset();
    FrameChunkBuilder all(kAtoms, 6);
    all.include_velocities = all.include_forces = true;
    ASSERT_EQ(trr->read_chunk(6, all), 6u);
    const FrameChunk c = all.finish_take();
    ASSERT_TRUE(c.velocities.has_value());
    EXPECT_FALSE(c.forces.has_value());
    EXPECT_FALSE(c.has_velocities(2));  // NaN rows, never zeros
    EXPECT_NE((*c.velocities)[1 * kAtoms + 5], (Row3{0.0f, 0.0f, 0.0f}));

    // The collecting reads keep velocities per frame, and only where stored.
    trr->reset();
    const std::uint64_t picks[] = {5, 0, 3};
    const auto picked = trr->collect_selected_frames(picks, TrrWants{true, true, true, true, true});
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_TRUE(picked[0].velocities && picked[2].velocities);
    EXPECT_FALSE(picked[1].velocities);
    for (const auto& f : picked) EXPECT_FALSE(f.forces);

    // Positions, boxes and times equal the XTC of the same run at steps 2500, 2520, ... (the XTC's
    // precision, 0.001 nm).
    trr->reset();
    auto xtc = XtcReader::open(xtc_path);
    std::vector<Frame> every_other;
    const std::vector<Frame> xtc_frames = frames_of(*xtc, 16);
    for (std::size_t f = 0; f < xtc_frames.size(); f += 2) every_other.push_back(xtc_frames[f]);
    expect_same_frames(frames_of(*trr, 4), every_other, 0.0051f, "trr");
}

}  // namespace
}  // namespace gromacs_run_test
}  // namespace quor_io::testing

#undef QUOR_REQUIRE_RUN_FILE
