// TNG trajectories: the writer's frames read back, distance units and frame times of files written
// through the library directly, want flags, skipping, rewinding, real files and broken files.
#include "quor_io/tng.hpp"

#include <gtest/gtest.h>
#include <tng/md5.h>
#include <tng/tng_io.h>

#include <cmath>
#include <cstring>

#include "text_traj_fixtures.hpp"

using namespace quor_io;
using namespace traj_fixtures;
using Kind = TrajError::Kind;

namespace {

std::vector<Row3> ramp(std::size_t n, float offset) {
    std::vector<Row3> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = {offset + 0.5f * i, -1.25f * i, 3.0f + offset};
    return rows;
}

// A file written through the library itself, without the frame-time block: two atoms in units of
// 10^exponent m, frame f at f * time_per_frame seconds, optionally with a box.
void write_raw(const fs::path& path, std::int64_t exponent, int frames, double time_per_frame, bool box,
               std::int64_t n_atoms = 2) {
    tng_trajectory_t t = nullptr;
    ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'w', &t), TNG_SUCCESS);
    tng_implicit_num_particles_set(t, n_atoms);
    tng_distance_unit_exponential_set(t, exponent);
    tng_num_frames_per_frame_set_set(t, 1);
    tng_util_pos_write_interval_set(t, 1);
    if (box) tng_util_box_shape_write_interval_set(t, 1);
    tng_time_per_frame_set(t, time_per_frame);
    for (int f = 0; f < frames; ++f) {
        std::vector<float> pos(static_cast<std::size_t>(3 * n_atoms), 0.0f);
        pos[0] = 1.5f + f;
        ASSERT_EQ(tng_util_pos_with_time_write(t, f, f * time_per_frame, pos.data()), TNG_SUCCESS);
        if (box) {
            const float b[9] = {3.0f, 0.0f, 0.0f, 0.00001f, 4.0f, 0.0f, 0.0f, 0.0f, 5.0f};
            ASSERT_EQ(tng_util_box_shape_write(t, f, b), TNG_SUCCESS);
        }
    }
    tng_util_trajectory_close(&t);
}

}  // namespace

TEST(Tng, WriterFramesReadBack) {
    TempDir dir;
    const auto p = dir / "w.tng";
    const std::size_t n = 7;
    const FrameBox tric = FrameBox::triclinic({{{30, 0, 0}, {5, 31, 0}, {-2, 3, 32}}});
    {
        auto w = TngWriter::create(p, n);
        EXPECT_EQ(w->n_atoms(), n);
        const auto vel = ramp(n, 0.25f), frc = ramp(n, 100.0f);
        w->write_frame(ramp(n, 0), FrameBox::orthorhombic(30, 31, 32), 0, 0.0f, vel, frc);
        w->write_frame(ramp(n, 1), tric, 10, 2.0f, std::nullopt, std::nullopt);
        w->write_frame(ramp(n, 2), FrameBox::none(), 20, std::nullopt, vel, std::nullopt);
        w->flush();
        w->flush();  // a second flush does nothing
        expect_traj_error(
            [&] { w->write_frame(ramp(n, 3), FrameBox::none(), 0, 1.0f, std::nullopt, std::nullopt); },
            Kind::Invalid, "TNG writer is closed");
    }
    auto r = TngReader::open(p);
    EXPECT_EQ(r->n_atoms(), n);
    EXPECT_EQ(r->n_frames_hint(), 3u);
    const auto frames = read_all(*r, 1, true, true);
    ASSERT_EQ(frames.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        const auto want = ramp(n, float(f));
        for (std::size_t i = 0; i < n; ++i)
            expect_row(frames[f].coords[i], want[i][0], want[i][1], want[i][2], 2e-5f);
    }
    EXPECT_EQ((*frames[0].time_ps)[0], 0.0f);
    EXPECT_EQ((*frames[1].time_ps)[0], 2.0f);
    EXPECT_EQ((*frames[2].time_ps)[0], 20.0f);  // no time: the step
    EXPECT_EQ(frames[0].box[0].kind, FrameBox::Kind::Orthorhombic);
    EXPECT_NEAR(frames[0].box[0].lengths[2], 32.0f, 1e-5f);
    ASSERT_EQ(frames[1].box[0].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(frames[1].box[0].matrix[2][0], -2.0f, 1e-5f);
    EXPECT_NEAR(frames[1].box[0].matrix[1][0], 5.0f, 1e-5f);
    EXPECT_EQ(frames[2].box[0].kind, FrameBox::Kind::None);

    ASSERT_TRUE(frames[0].velocities && frames[0].forces);
    EXPECT_NEAR((*frames[0].velocities)[3][0], 0.25f + 1.5f, 1e-5f);
    EXPECT_NEAR((*frames[0].forces)[3][0], 101.5f, 1e-4f);  // forces are not scaled
    EXPECT_FALSE(frames[1].velocities.has_value());
    EXPECT_FALSE(frames[1].forces.has_value());
    EXPECT_TRUE(frames[2].velocities.has_value());
}

TEST(Tng, WantFlagsChunkLimitsSkipAndReset) {
    TempDir dir;
    const auto p = dir / "w.tng";
    {
        auto w = TngWriter::create(p, 3);
        for (int f = 0; f < 5; ++f) {
            w->write_frame(ramp(3, float(f)), FrameBox::orthorhombic(9, 9, 9), f, 0.5f * f, ramp(3, 1),
                           std::nullopt);
        }
    }  // closed when the writer goes away
    auto r = TngReader::open(p);
    FrameChunkBuilder b(3, 2);
    b.include_box = false;
    b.include_time = false;
    EXPECT_EQ(r->read_chunk(0, b), 0u);  // a frame limit of 0 reads nothing
    ASSERT_EQ(r->read_chunk(2, b), 2u);
    FrameChunk c = b.finish_take();
    EXPECT_TRUE(c.box.empty());
    EXPECT_FALSE(c.time_ps.has_value());
    EXPECT_FALSE(c.velocities.has_value());
    expect_row(c.coords[3], 1.0f, 0.0f, 4.0f, 1e-5f);
    b.reclaim(std::move(c));

    EXPECT_EQ(r->skip_frames(10), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r->read_chunk(2, b), 0u);
    EXPECT_EQ(r->skip_frames(1), 0u);

    r->reset();
    EXPECT_EQ(r->skip_frames(4), 4u);
    std::filesystem::rename(dir.file("broken.tng", "not a tng file at all"), p);
    expect_traj_error_kind([&] { r->reset(); }, Kind::Parse);
    // The old handle and position are kept.
    const auto rest = read_all(*r, 2);
    ASSERT_EQ(rest.size(), 1u);
    expect_row(rest[0].coords[0], 4.0f, 0.0f, 7.0f, 1e-5f);
    EXPECT_EQ((*rest[0].time_ps)[0], 2.0f);
}

TEST(Tng, DistanceUnitsAndLibraryFrameTimes) {
    TempDir dir;
    // Nanometres are multiplied by 10, ångström kept; without the frame-time block the library's
    // frame times (seconds) are used; a box with an off-diagonal of exactly 1e-5 is triclinic.
    write_raw(dir / "nm.tng", -9, 3, 2e-12, true);
    write_raw(dir / "a.tng", -10, 1, 1e-12, false);
    auto nm = TngReader::open(dir / "nm.tng");
    const auto f = read_all(*nm, 2);
    ASSERT_EQ(f.size(), 3u);
    expect_row(f[2].coords[0], 35.0f, 0.0f, 0.0f);
    EXPECT_NEAR((*f[1].time_ps)[0], 2.0f, 1e-5f);
    EXPECT_NEAR((*f[2].time_ps)[0], 4.0f, 1e-5f);
    ASSERT_EQ(f[0].box[0].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(f[0].box[0].matrix[1][1], 40.0f, 1e-4f);
    auto a = TngReader::open(dir / "a.tng");
    const auto fa = read_all(*a);
    ASSERT_EQ(fa.size(), 1u);
    expect_row(fa[0].coords[0], 1.5f, 0.0f, 0.0f);
    EXPECT_EQ(fa[0].box[0].kind, FrameBox::Kind::None);
}

TEST(Tng, WriterErrorsWriteNothing) {
    TempDir dir;
    expect_traj_error([&] { TngWriter::create(dir / "z.tng", 0); }, Kind::Invalid,
                      "TNG writer requires at least one atom");
    EXPECT_FALSE(std::filesystem::exists(dir / "z.tng"));
    const auto p = dir / "w.tng";
    {
        auto w = TngWriter::create(p, 2);
        const auto two = ramp(2, 0), three = ramp(3, 0);
        expect_traj_error(
            [&] { w->write_frame(three, FrameBox::none(), 0, 0.0f, std::nullopt, std::nullopt); },
            Kind::Mismatch, "frame atom count 3 does not match writer atom count 2");
        expect_traj_error([&] { w->write_frame(two, FrameBox::none(), 0, 0.0f, three, std::nullopt); },
                          Kind::Mismatch, "velocity atom count 3 does not match writer atom count 2");
        expect_traj_error([&] { w->write_frame(two, FrameBox::none(), 0, 0.0f, std::nullopt, three); },
                          Kind::Mismatch, "force atom count 3 does not match writer atom count 2");
        // The frame number did not advance: this is frame 0.
        w->write_frame(ramp(2, 5), FrameBox::none(), 3, 1.0f, std::nullopt, std::nullopt);
    }
    auto r = TngReader::open(p);
    const auto f = read_all(*r, 1, true, true);
    ASSERT_EQ(f.size(), 1u);
    expect_row(f[0].coords[0], 5.0f, 0.0f, 8.0f, 1e-5f);
    // Nothing but positions and the time was written: no box, velocities or forces come back.
    EXPECT_EQ(f[0].box[0].kind, FrameBox::Kind::None);
    EXPECT_FALSE(f[0].velocities.has_value());
    EXPECT_FALSE(f[0].forces.has_value());
    expect_traj_error_kind([&] { TngWriter::create(dir / "no" / "dir" / "w.tng", 1); }, Kind::Parse);
}

TEST(Tng, BrokenFilesAndPaths) {
    TempDir dir;
    const auto good = dir / "good.tng";
    {
        auto w = TngWriter::create(good, 4);
        for (int f = 0; f < 3; ++f)
            w->write_frame(ramp(4, 0), FrameBox::none(), f, std::nullopt, std::nullopt, std::nullopt);
    }
    const std::string bytes = read_text(good);
    // Every cut of the file either reads or fails with a TrajError; none crashes.
    for (std::size_t n = 0; n < bytes.size(); n += 7) {
        const auto p = dir.file("cut.tng", bytes.substr(0, n));
        try {
            auto r = TngReader::open(p);
            read_all(*r);
        } catch (const TrajError& e) {
            EXPECT_EQ(e.kind(), Kind::Parse) << n << ": " << e.what();
        }
    }
    // Altered contents fail their check before the library sees them.
    std::string flipped = bytes;
    flipped[bytes.size() - 1] ^= 0x40;  // inside the last block's contents
    expect_traj_error_kind([&] { TngReader::open(dir.file("flip.tng", flipped)); }, Kind::Parse);
    expect_traj_error([&] { TngReader::open(dir.file("text.tng", "hello, this is not TNG\n")); }, Kind::Parse,
                      "corrupt or truncated TNG block at byte 0");

    expect_traj_error([&] { TngReader::open(std::string("a\0b.tng", 7)); }, Kind::Invalid,
                      "TNG path contains interior NUL");
    expect_traj_error([&] { TngReader::open(dir / "bad\xff.tng"); }, Kind::Invalid,
                      "TNG path is not valid UTF-8");
    // The library would go on without a file: a missing file or a directory is an I/O error.
    expect_traj_error_kind([&] { TngReader::open(dir / "missing.tng"); }, Kind::Io);
    expect_traj_error_kind([&] { TngReader::open(dir / ""); }, Kind::Io);
}

// A well-formed file (block hashes in order) whose molecule block announces 10^12 atoms while its
// frames hold positions of 2: the count is checked against the file's size before the library
// sizes any buffer by it.
TEST(Tng, HugeAtomCountIsCheckedAgainstTheFileSize) {
    TempDir dir;
    const auto p = dir / "two.tng";
    {
        auto w = TngWriter::create(p, 2);
        w->write_frame(ramp(2, 0), FrameBox::none(), 0, 0.0f, std::nullopt, std::nullopt);
    }
    std::string bytes = read_text(p);
    auto i64 = [&](std::size_t at) {
        std::int64_t v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    bool patched = false;
    for (std::size_t pos = 0; pos + 40 <= bytes.size();) {
        const auto header = static_cast<std::size_t>(i64(pos)), contents = static_cast<std::size_t>(i64(pos + 8));
        if (i64(pos + 16) == TNG_MOLECULES) {
            // The molecule's count is the last 64-bit 2 in the block.
            const std::size_t c0 = pos + header;
            for (std::size_t k = contents - 8;; --k) {
                if (i64(c0 + k) == 2) {
                    const std::int64_t huge = 1'000'000'000'000;
                    std::memcpy(bytes.data() + c0 + k, &huge, 8);
                    patched = true;
                    break;
                }
                if (k == 0) break;
            }
            md5_state_t md5;
            md5_init(&md5);
            md5_append(&md5, reinterpret_cast<const md5_byte_t*>(bytes.data() + c0), static_cast<int>(contents));
            md5_finish(&md5, reinterpret_cast<md5_byte_t*>(bytes.data() + pos + 24));
        }
        pos += header + contents;
    }
    ASSERT_TRUE(patched);
    const auto bad = dir.file("huge.tng", bytes);
    expect_traj_error([&] { TngReader::open(bad); }, Kind::Parse, "TNG atom count is too large");
}

TEST(Tng, RealFiles) {
    const auto data = mdanalysis_data_dir();
    if (!data) GTEST_SKIP() << "MDAnalysisTests data not installed";
    // Positions stored every 5000 frames: one delivered frame per stored frame.
    auto argon = TngReader::open(*data / "argon_npt_compressed.tng");
    EXPECT_EQ(argon->n_atoms(), 1000u);
    EXPECT_EQ(argon->n_frames_hint(), 101u);
    const auto frames = read_all(*argon, 16);
    ASSERT_EQ(frames.size(), 101u);
    expect_row(frames[0].coords[0], 25.33f, 12.44f, 35.06f, 1e-4f);
    EXPECT_NEAR((*frames[1].time_ps)[0], 10.0f, 1e-4f);
    EXPECT_NEAR((*frames[100].time_ps)[0], 1000.0f, 1e-2f);
    EXPECT_EQ(frames[0].box[0].kind, FrameBox::Kind::Orthorhombic);
    EXPECT_NEAR(frames[0].box[0].lengths[0], 36.014f, 1e-4f);

    // Positions and boxes stored every 10 frames, velocities every 20, in two frame sets; the second
    // holds the box and velocities of frame 500 and the positions of frame 501. A frame between two
    // stored velocity frames has no velocities (not those of the frame before); frame 501 lies past
    // the last stored box and has none.
    auto uneven = TngReader::open(*data / "argon_npt_compressed_uneven.tng");
    const auto uf = read_all(*uneven, 1, true);
    ASSERT_EQ(uf.size(), 51u);
    for (std::size_t k = 0; k < 50; ++k) {
        EXPECT_NEAR((*uf[k].time_ps)[0], 0.02f * k, 1e-5f);
        EXPECT_EQ(uf[k].velocities.has_value(), k % 2 == 0) << k;
        EXPECT_EQ(uf[k].box[0].kind, FrameBox::Kind::Orthorhombic) << k;
    }
    EXPECT_NE((*uf[2].velocities)[0][0], (*uf[4].velocities)[0][0]);
    EXPECT_NEAR((*uf[50].time_ps)[0], 1.002f, 1e-5f);
    EXPECT_EQ(uf[50].box[0].kind, FrameBox::Kind::None);
    EXPECT_FALSE(uf[50].velocities.has_value());
    // Skipping lands on the same frames.
    uneven->reset();
    EXPECT_EQ(uneven->skip_frames(49), 49u);
    const auto tail = read_all(*uneven, 4, true);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_NEAR((*tail[0].time_ps)[0], 0.98f, 1e-5f);
    expect_row(tail[1].coords[0], uf[50].coords[0][0], uf[50].coords[0][1], uf[50].coords[0][2], 0.0f);

    auto small = TngReader::open(*data / "coordinates" / "test.tng");
    const auto sf = read_all(*small, 2, true, true);
    ASSERT_EQ(sf.size(), 5u);
    EXPECT_EQ(sf[0].box[0].kind, FrameBox::Kind::Triclinic);
    EXPECT_TRUE(sf[4].velocities.has_value());
    EXPECT_TRUE(sf[4].forces.has_value());
}
