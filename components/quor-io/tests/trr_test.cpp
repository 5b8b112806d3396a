/*
 * Tests writing TRR trajectories and reading them back through chunked, selected, strided and
 * picked reads, and pins down the exact errors for bad arguments and damaged bytes. Most tests
 * write a small file into a scratch directory, reopen it and compare values; the error tests then
 * patch or cut the bytes of a good file. A reader keeps a position that reads and skips advance,
 * so a test calls reset before going over the same frames again. Chunk data is flat: atom j of
 * frame k sits at row k * n_atoms + j.
 */
#include <cmath>
#include "quor_io/trr.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "binary_traj_fixtures.hpp"

namespace quor_io {
namespace trr_test {
namespace {

using namespace quor_io::testing;
using Kind = TrajError::Kind;

const std::vector<Row3> kThree = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {-7.5f, 8.25f, 9.0f}};

// Builds the expected text of a failed read; task "reading trajectory" and code "ExdrMagic" give
// "trr error: Error while reading trajectory: C API returned error code ExdrMagic".
std::string trr_call_error(const char* task, const char* code) {
    return std::string("trr error: Error while ") + task + ": C API returned error code " + code;
}

// `frames` frames of three atoms whose first x is the frame number.
void write_numbered(const std::filesystem::path& path, int frames) {
    // Three is the atom count of kThree, which write_frame checks against.
    auto w = TrrWriter::create(path, 3);
    for (int k = 0; k < frames; ++k) {
        auto c = kThree;
        // Only this x differs between frames, so frame_number can tell which frame a read
        // returned.
        c[0][0] = static_cast<float>(k);
        // The step is the frame number and no time is given; CollectingReads relies on the time
        // read back then being the step.
        w->write_frame(c, FrameBox::orthorhombic(20.0f, 20.0f, 20.0f), static_cast<std::size_t>(k), std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt);
    }
}

float frame_number(const TrrFrameData& f) { return f.coords[0][0]; }

// Round trip of two deliberately unlike frames: the first has a triclinic box, velocities and
// forces but no time or lambda, the second the reverse.
TEST(TrrWriterReader, VelocitiesForcesTimeAndLambda) {
    ScratchDir dir;
    const std::vector<Row3> vel(3, Row3{1.0f, 2.0f, 3.0f}), frc(3, Row3{4.0f, 5.0f, 6.0f});
    quor_core::Mat3f tric{};
    tric[0] = {20.0f, 0.0f, 0.0f};
    tric[1] = {2.0f, 20.0f, 0.0f};
    tric[2] = {0.0f, 3.0f, 20.0f};
    {
        // The inner scope destroys the writer before the file is opened for reading.
        auto w = TrrWriter::create(dir / "a.trr", 3);
        w->write_frame(kThree, FrameBox::triclinic(tric), 12, std::nullopt, std::nullopt, vel, frc);
        w->write_frame(kThree, FrameBox::none(), 13, 2.5f, 0.25f, std::nullopt, std::nullopt);
        w->flush();
    }
    auto r = TrrReader::open(dir / "a.trr");
    EXPECT_EQ(r->n_atoms(), 3u);
    EXPECT_EQ(r->n_frames_hint(), 2u);
    FrameChunkBuilder b(3, 2);
    // Lambda, velocities and forces have to be asked for; box and time arrive without being set
    // here.
    b.include_velocities = b.include_forces = b.include_lambda = true;
    ASSERT_EQ(r->read_chunk(2, b), 2u);
    auto c = b.finish_take();
    EXPECT_NEAR(c.coords[2][1], 8.25f, 1e-5);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR((*c.velocities)[1][static_cast<std::size_t>(k)], 1.0f + static_cast<float>(k), 1e-6);
        EXPECT_EQ((*c.forces)[1][static_cast<std::size_t>(k)], 4.0f + static_cast<float>(k));
    }
    // The second frame stores neither: NaN rows, not zeros nor the first frame's values.
    EXPECT_FALSE(c.has_velocities(1) || c.has_forces(1));
    // With three atoms per frame, row 3 is atom 0 of the second frame and row 5 its atom 2.
    EXPECT_TRUE(std::isnan((*c.velocities)[3][0]) && std::isnan((*c.forces)[5][2]));
    // The first frame had no time, so its step 12 comes back as 12.0; the explicit 2.5 wins over
    // step 13.
    EXPECT_EQ(*c.time_ps, (std::vector<float>{12.0f, 2.5f}));
    // A lambda that was not given reads back as 0, not NaN.
    EXPECT_EQ(*c.lambda_value, (std::vector<float>{0.0f, 0.25f}));
    ASSERT_EQ(c.box[0].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(c.box[0].matrix[2][1], 3.0f, 1e-5);
    EXPECT_EQ(c.box[1], FrameBox::none());  // stored as a zero matrix

    // Velocities not wanted are not delivered; frames that store none deliver none when wanted, so
    // that a chunk of them says so.
    r->reset();
    FrameChunkBuilder plain(3, 2);
    r->read_chunk(2, plain);
    EXPECT_FALSE(plain.finish_take().velocities);
    r->reset();
    FrameChunkBuilder second(3, 1);
    second.include_velocities = second.include_forces = true;
    EXPECT_EQ(r->skip_frames(1), 1u);
    ASSERT_EQ(r->read_chunk(1, second), 1u);
    const auto bare = second.finish_take();
    // Unlike the mixed chunk above, which fills NaN rows, a chunk where no frame has the data
    // leaves the whole optional empty.
    EXPECT_FALSE(bare.velocities || bare.forces);
    write_numbered(dir / "b.trr", 2);
    auto rb = TrrReader::open(dir / "b.trr");
    FrameChunkBuilder wv(3, 2);
    wv.include_velocities = true;
    rb->read_chunk(2, wv);
    EXPECT_FALSE(wv.finish_take().velocities);
}

TEST(TrrReader, CollectingReads) {
    ScratchDir dir;
    write_numbered(dir / "20.trr", 20);
    write_numbered(dir / "5.trr", 5);
    write_numbered(dir / "10.trr", 10);
    const TrrWants wants;

    auto r20 = TrrReader::open(dir / "20.trr");
    // Start 1, stop 10, step 3 gives 1, 4, 7; the stop is exclusive, so 10 is left out although
    // the file has 20 frames.
    auto [frames, positions] = r20->collect_strided_frames(1, 10, 3, wants);
    EXPECT_EQ(positions, (std::vector<std::size_t>{1, 4, 7}));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_number(frames[2]), 7.0f);
    EXPECT_EQ(frames[0].box, FrameBox::orthorhombic(20.0f, 20.0f, 20.0f));
    EXPECT_EQ(frames[0].time, 1.0f);
    EXPECT_FALSE(frames[0].velocities);
    expect_error([&] { r20->collect_strided_frames(0, 5, 0, wants); }, Kind::Parse, "step must be >= 1");
    EXPECT_TRUE(r20->collect_strided_frames(5, 5, 1, wants).first.empty());

    auto r5 = TrrReader::open(dir / "5.trr");
    // The same range on five frames ends at 4: running past the end of the file shortens the
    // result and is no error.
    EXPECT_EQ(r5->collect_strided_frames(1, 10, 3, wants).second, (std::vector<std::size_t>{1, 4}));

    auto r10 = TrrReader::open(dir / "10.trr");
    // Order and duplicates are kept and an index past the end is dropped, so these four picks give
    // frames 5, 2, 5.
    const std::uint64_t picks[] = {5, 2, 5, 99};
    const auto picked = r10->collect_selected_frames(picks, wants);
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(frame_number(picked[0]), 5.0f);
    EXPECT_EQ(frame_number(picked[1]), 2.0f);
    EXPECT_EQ(picked[2].coords, picked[0].coords);

    auto r2 = TrrReader::open(dir / "5.trr");
    EXPECT_EQ(r2->skip_frames(3), 3u);
    // Two of the five frames are left after the first skip, and the count returned is what was
    // really skipped.
    EXPECT_EQ(r2->skip_frames(3), 2u);
    EXPECT_FALSE(r2->read_next_frame(wants));
    r2->reset();
    EXPECT_EQ(frame_number(*r2->read_next_frame(wants)), 0.0f);
}

TEST(TrrReader, SelectedReadUsesTheDefault) {
    ScratchDir dir;
    write_numbered(dir / "s.trr", 3);
    auto r = TrrReader::open(dir / "s.trr");
    const std::uint32_t sel[] = {2, 0};
    // The builder is sized for the two selected atoms, not the three in the file.
    FrameChunkBuilder b(2, 4);
    EXPECT_EQ(r->read_chunk_selected(4, sel, b), 3u);
    auto c = b.finish_take();
    // Rows follow the order of the selection: the third frame fills rows 4 and 5, row 4 being atom
    // 2 and row 5 atom 0, whose x is the frame number 2.
    EXPECT_EQ(c.coords[5][0], 2.0f);
    EXPECT_NEAR(c.coords[4][1], 8.25f, 1e-5);
}

TEST(TrrWriter, Checks) {
    ScratchDir dir;
    auto w = TrrWriter::create(dir / "w.trr", 3);
    const std::vector<Row3> two(2);
    expect_error([&] { w->write_frame(kThree, FrameBox::none(), 0, std::nullopt, std::nullopt, two, std::nullopt); },
                 Kind::Mismatch, "velocity atom count 2 does not match writer atom count 3");
    expect_error([&] { w->write_frame(kThree, FrameBox::none(), 0, std::nullopt, std::nullopt, std::nullopt, two); },
                 Kind::Mismatch, "force atom count 2 does not match writer atom count 3");
    // Both coordinates and forces are too short here; the coordinate count is reported first.
    expect_error([&] { w->write_frame(two, FrameBox::none(), 0, std::nullopt, std::nullopt, std::nullopt, two); },
                 Kind::Mismatch, "frame atom count 2 does not match writer atom count 3");
    w->flush();
    // The rejected frames left no bytes behind, so the counts must be checked before anything is
    // written.
    EXPECT_EQ(std::filesystem::file_size(dir / "w.trr"), 0u);
    // The explicit length 7 keeps the NUL inside the string; without it the path would end after
    // "a".
    expect_error([&] { TrrWriter::create(std::string("a\0b.trr", 7), 3); }, Kind::Invalid,
                 "TRR path contains interior NUL");
    expect_error([&] { TrrWriter::create(std::string("bad\xff.trr"), 3); }, Kind::Invalid,
                 "TRR path is not valid UTF-8");
    // The parent directory "no" is never created, so opening for write fails.
    const auto missing = dir / "no" / "w.trr";
    expect_error([&] { TrrWriter::create(missing, 3); }, Kind::Io, "failed to open TRR for write: " + missing.string());
}

TEST(TrrReader, OpeningAndReadingErrors) {
    ScratchDir dir;
    const auto missing = dir / "missing.trr";
    expect_error([&] { TrrReader::open(missing); }, Kind::Io, "failed to open TRR for read: " + missing.string());
    expect_error([&] { TrrReader::open(std::string("bad\xff.trr")); }, Kind::Invalid, "TRR path is not valid UTF-8");
    write_bytes(dir / "empty.trr", {});
    // Opening already reads from the file, so empty or foreign content fails here and not at the
    // first read.
    expect_error([&] { TrrReader::open(dir / "empty.trr"); }, Kind::Parse,
                 trr_call_error("reading trajectory", "ExdrEndOfFile"));
    write_bytes(dir / "magic.trr", std::vector<unsigned char>(200, 0x11));
    expect_error([&] { TrrReader::open(dir / "magic.trr"); }, Kind::Parse,
                 trr_call_error("reading trajectory", "ExdrMagic"));

    // Header word offsets (big-endian ints): magic 0, version length 4, string 8..23, then ir, e,
    // box, vir, pres, top, sym, x, v, f sizes at 24..60 and the atom count at 64.
    write_numbered(dir / "ok.trr", 2);
    const auto base = read_bytes(dir / "ok.trr");
    // Overwrites one big-endian word in a fresh copy of base, so patches do not add up; value 7
    // becomes bytes 0, 0, 0, 7. Each call reuses p.trr.
    const auto patched = [&](std::size_t at, std::uint32_t value) {
        auto bytes = base;
        for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
        write_bytes(dir / "p.trr", bytes);
        return dir / "p.trr";
    };
    expect_error([&] { TrrReader::open(patched(64, 0)); }, Kind::Parse, trr_call_error("reading trajectory", "ExdrHeader"));
    expect_error([&] { TrrReader::open(patched(64, 0x7fffffff)); }, Kind::Parse,
                 trr_call_error("reading trajectory", "ExdrHeader"));
    // Offset 52 is the size of x, and 7 bytes cannot be split into nine coordinates.
    expect_error([&] { TrrReader::open(patched(52, 7)); }, Kind::Parse,
                 trr_call_error("reading trajectory", "ExdrHeader"));

    // A frame with another atom count, and a truncated last frame: errors, and no frame-count hint.
    const std::size_t second = base.size() / 2;
    {
        // Both frames have the same size, so half the file is where the second header starts.
        // Opening succeeds because the first frame is intact.
        auto r = TrrReader::open(patched(second + 64, 4));
        FrameChunkBuilder b(3, 2);
        expect_error([&] { r->read_chunk(2, b); }, Kind::Parse, trr_call_error("reading trajectory", "ExdrHeader"));
        // The good frame read before the error stays in the builder.
        EXPECT_EQ(b.n_frames(), 1u);
    }
    // Five bytes less cuts into the last frame's float data while its header stays whole.
    write_bytes(dir / "cut.trr", std::vector<unsigned char>(base.begin(), base.end() - 5));
    auto r = TrrReader::open(dir / "cut.trr");
    EXPECT_FALSE(r->n_frames_hint());
    FrameChunkBuilder b(3, 2);
    expect_error([&] { r->read_chunk(2, b); }, Kind::Parse, trr_call_error("reading trajectory", "ExdrFloat"));
    r->reset();
    // Skipping over the cut frame has to fail too, rather than return a short count as at a normal
    // end.
    expect_kind([&] { r->skip_frames(5); }, Kind::Parse);
}

TEST(TrrReader, DamagedFilesNeverCrash) {
    ScratchDir dir;
    const auto path = dir / "d.trr";
    {
        auto w = TrrWriter::create(path, 5);
        const std::vector<Row3> v(5, Row3{1.0f, 1.0f, 1.0f});
        // Only the middle frame gets forces, so the frames differ in size and the damage meets
        // more than one layout.
        for (int k = 0; k < 3; ++k)
            w->write_frame(sample_coords(5, k), FrameBox::orthorhombic(5.0f, 6.0f, 7.0f), k, std::nullopt, 0.5f, v,
                           k == 1 ? std::optional<std::span<const Row3>>(v) : std::nullopt);
    }
    // The good bytes are held in memory because the loop overwrites the same path with each
    // damaged copy.
    const auto bytes = read_bytes(path);
    for (const auto& copy : damaged_copies(bytes, 3, 300)) {
        write_bytes(path, copy);
        // The open is inside the callable, so a copy that already fails there is handled along
        // with read failures.
        read_everything_tolerantly([&] { return TrrReader::open(path); });
    }
}

TEST(TrrRealFile, ReadsWithHint) {
    QUOR_REQUIRE_DATA(path, "adk_oplsaa.trr");
    auto r = TrrReader::open(path);
    EXPECT_EQ(r->n_atoms(), 47681u);
    EXPECT_EQ(r->n_frames_hint(), 10u);
    FrameChunkBuilder b(47681, 4);
    b.include_velocities = b.include_forces = true;
    std::size_t total = 0;
    // Ten frames in chunks of four arrive as 4, 4 and 2; the following 0 ends the loop.
    while (std::size_t got = r->read_chunk(4, b)) {
        auto c = b.finish_take();
        EXPECT_TRUE(c.velocities);
        total += got;
        // Hands the chunk back to the builder for the next read; c must not be used after the
        // move.
        b.reclaim(std::move(c));
    }
    EXPECT_EQ(total, 10u);
    r->reset();
    EXPECT_EQ(r->skip_frames(100), 10u);
}

}  // namespace
}  // namespace trr_test
}  // namespace quor_io
