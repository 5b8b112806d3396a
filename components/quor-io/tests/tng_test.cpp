// TNG trajectories: the writer's frames read back, distance units and frame times of files written
// through the library directly, want flags, skipping, rewinding, real files and broken files.
#include "quor_io/tng.hpp"

#include <gtest/gtest.h>
#include <tng/md5.h>
#include <tng/tng_io.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "text_traj_fixtures.hpp"

namespace tng_test {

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
// With `charges`, the file's header also holds a raw per-atom block (partial charges).
void write_raw(const fs::path& path, std::int64_t exponent, int frames, double time_per_frame, bool box,
               std::int64_t n_atoms = 2, bool charges = false) {
    tng_trajectory_t t = nullptr;
    ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'w', &t), TNG_SUCCESS);
    tng_implicit_num_particles_set(t, n_atoms);
    if (charges) {
        std::vector<float> q(static_cast<std::size_t>(n_atoms), -0.5f);
        ASSERT_EQ(tng_particle_data_block_add(t, TNG_TRAJ_PARTIAL_CHARGES, "PARTIAL CHARGES", TNG_FLOAT_DATA,
                                              TNG_NON_TRAJECTORY_BLOCK, 1, 1, 1, 0, n_atoms, TNG_UNCOMPRESSED,
                                              q.data()),
                  TNG_SUCCESS);
    }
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

// A TNG file's bytes with its blocks located (little-endian, as written here), for altering fields
// of a block's contents; the block's hash is set again after each change, so the file passes its
// hash check and only the altered meaning is left to be caught.
struct TngBytes {
    struct Block {
        std::size_t pos, header, contents;
        std::int64_t id;
    };
    std::string bytes;
    std::vector<Block> blocks;

    explicit TngBytes(std::string b) : bytes(std::move(b)) {
        for (std::size_t pos = 0; pos + 40 <= bytes.size();) {
            const Block k{pos, static_cast<std::size_t>(i64(pos)), static_cast<std::size_t>(i64(pos + 8)),
                          i64(pos + 16)};
            blocks.push_back(k);
            pos += k.header + k.contents;
        }
    }
    std::int64_t i64(std::size_t at) const {
        std::int64_t v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    }
    // The k-th block with this ID.
    const Block& nth(std::int64_t id, int k = 0) const {
        for (const Block& b : blocks) {
            if (b.id == id && k-- == 0) return b;
        }
        throw std::runtime_error("no such TNG block");
    }
    // The contents offset just past the NUL-terminated string at `offset`.
    std::size_t past_string(const Block& b, std::size_t offset) const {
        return bytes.find('\0', b.pos + b.header + offset) + 1 - (b.pos + b.header);
    }
    void set_i64(const Block& b, std::size_t offset, std::int64_t v) {
        std::memcpy(bytes.data() + b.pos + b.header + offset, &v, 8);
        rehash(b);
    }
    void set_byte(const Block& b, std::size_t offset, char v) {
        bytes[b.pos + b.header + offset] = v;
        rehash(b);
    }
    void rehash(const Block& b) {
        md5_state_t md5;
        md5_init(&md5);
        md5_append(&md5, reinterpret_cast<const md5_byte_t*>(bytes.data() + b.pos + b.header),
                   static_cast<int>(b.contents));
        md5_finish(&md5, reinterpret_cast<md5_byte_t*>(bytes.data() + b.pos + 24));
    }
    // Offsets in the contents of the molecule block's fields for its first molecule.
    std::size_t molecule_count() const {
        const Block& m = nth(TNG_MOLECULES);
        return past_string(m, 16) + 8;  // molecule count, id, name, quaternary structure
    }
};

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
        w->flush();  // a second flush adds nothing
        // What was flushed is a complete file while the writer stays open.
        auto early = TngReader::open(p);
        EXPECT_EQ(early->n_frames_hint(), 3u);
        EXPECT_EQ(read_all(*early, 8).size(), 3u);
        w->write_frame(ramp(n, 3), FrameBox::orthorhombic(30, 31, 32), 30, 3.5f, std::nullopt, std::nullopt);
        w->flush();
        w->write_frame(ramp(n, 4), FrameBox::none(), 40, 4.25f, std::nullopt, std::nullopt);
    }
    auto r = TngReader::open(p);
    EXPECT_EQ(r->n_atoms(), n);
    EXPECT_EQ(r->n_frames_hint(), 5u);
    const auto frames = read_all(*r, 1, true, true);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ((*frames[3].time_ps)[0], 3.5f);
    EXPECT_EQ((*frames[4].time_ps)[0], 4.25f);
    EXPECT_NEAR(frames[3].box[0].lengths[1], 31.0f, 1e-5f);
    expect_row(frames[4].coords[6], 4.0f + 3.0f, -7.5f, 7.0f, 2e-5f);
    for (int f = 0; f < 5; ++f) {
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

// A frame of few atoms far apart: the library's position coder tries a coding whose output buffer
// the released sources size too small for it, which overran the heap (chemfiles' example.tng holds
// these 15 positions). The frames come back at the coder's precision; an address-sanitizer build
// reports any overrun.
TEST(Tng, FewAtomsFarApartAreWrittenWithinTheCodersBuffers) {
    const std::vector<Row3> sparse = {{10, 10, 10},    {20, 20, 20},    {30, 30, 30},   {110, 110, 110},
                                      {120, 120, 120}, {130, 130, 130}, {210, 210, 210}, {220, 220, 220},
                                      {230, 230, 230}, {82.5f, 330, 330}, {82.5f, 340, 330}, {85, 330, 340},
                                      {500, 500, 500}, {510, 510, 510}, {1000, 1000, 1000}};
    TempDir dir;
    const auto p = dir / "sparse.tng";
    for (int copy = 0; copy < 3; ++copy) {
        auto w = TngWriter::create(p, sparse.size());
        for (int f = 0; f < 10; ++f)
            w->write_frame(sparse, FrameBox::orthorhombic(500, 500, 500), static_cast<std::uint64_t>(f), 0.0f,
                           std::nullopt, std::nullopt);
        w->flush();
    }
    auto r = TngReader::open(p);
    const auto frames = read_all(*r, 1);
    ASSERT_EQ(frames.size(), 10u);
    for (const auto& fr : frames)
        for (std::size_t i = 0; i < sparse.size(); ++i)
            expect_row(fr.coords[i], sparse[i][0], sparse[i][1], sparse[i][2], 0.011f);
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

TEST(Tng, WriterKeepsNoBlockOfItsOwnAndTimesComeBackExactly) {
    // Peers refuse files with block IDs they do not know; times are kept as frame-set times.
    TempDir dir;
    const auto p = dir / "t.tng";
    const std::vector<float> times = {0.0f, 0.002f, 0.1f, 1234.5677f, 1e-3f * 7, 50.0f};
    {
        auto w = TngWriter::create(p, 2);
        for (std::size_t f = 0; f < times.size(); ++f)
            w->write_frame(ramp(2, float(f)), FrameBox::none(), f, times[f], std::nullopt, std::nullopt);
    }
    const std::string bytes = read_text(p);
    const std::int64_t own = 0x56524E0000000001LL;
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(&own), 8)), std::string::npos);
    EXPECT_EQ(bytes.find("VORN_FRAME_TIME_PS"), std::string::npos);
    auto r = TngReader::open(p);
    std::vector<float> got;
    for (const auto& c : read_all(*r, 4, true, true)) got.insert(got.end(), c.time_ps->begin(), c.time_ps->end());
    EXPECT_EQ(got, times);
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

// Frames written without times leave every frame set's time at the library's mark of none (-1 s),
// from which the library, given a time per frame, would count times of about -1e12 ps: every frame
// is read, with 0 ps.
TEST(Tng, FramesWrittenWithoutTimesReadWithZeroTime) {
    TempDir dir;
    const auto p = dir / "untimed.tng";
    {
        tng_trajectory_t t = nullptr;
        ASSERT_EQ(tng_util_trajectory_open(p.c_str(), 'w', &t), TNG_SUCCESS);
        tng_implicit_num_particles_set(t, 2);
        tng_num_frames_per_frame_set_set(t, 2);
        tng_util_pos_write_interval_set(t, 1);
        tng_time_per_frame_set(t, 2e-12);
        for (int f = 0; f < 5; ++f) {
            const float pos[6] = {1.0f * f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f};
            ASSERT_EQ(tng_util_pos_write(t, f, pos), TNG_SUCCESS);
        }
        tng_util_trajectory_close(&t);
    }
    auto r = TngReader::open(p);
    EXPECT_EQ(r->n_frames_hint(), std::optional<std::size_t>(5));
    const auto f = read_all(*r, 2);
    ASSERT_EQ(f.size(), 5u);
    std::vector<float> times, xs;
    for (const auto& c : f) {
        times.push_back(c.time_ps ? (*c.time_ps)[0] : NAN);
        xs.push_back(c.coords[0][0]);
    }
    EXPECT_EQ(times, std::vector<float>(5, 0.0f));
    for (std::size_t k = 0; k < xs.size(); ++k) EXPECT_NEAR(xs[k], 10.0f * static_cast<float>(k), 1e-4f);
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
    // the last stored box and takes it, as GROMACS reads the file (a box holds until the next).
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
    EXPECT_EQ(uf[50].box[0].kind, FrameBox::Kind::Orthorhombic);
    EXPECT_NEAR(uf[50].box[0].lengths[2], 36.014f, 1e-4f);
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

// Files whose blocks chain and hash correctly but whose fields mislead the library: each is refused
// before the library reads it (under AddressSanitizer the library would otherwise read or write out
// of bounds, hand out memory it never filled, or allocate by absurd counts).
TEST(Tng, MisleadingBlockFieldsAreRefused) {
    TempDir dir;
    const auto p = dir / "six.tng";
    {
        auto w = TngWriter::create(p, 6);
        for (int f = 0; f < 3; ++f) {
            w->write_frame(ramp(6, float(f)), FrameBox::orthorhombic(9, 9, 9), f, 0.5f * f, ramp(6, 1),
                           std::nullopt);
        }
    }
    const TngBytes good(read_text(p));
    auto at = [](const TngBytes::Block& b) { return " at byte " + std::to_string(b.pos); };
    const auto& pos0 = good.nth(TNG_TRAJ_POSITIONS);
    const auto& box0 = good.nth(TNG_TRAJ_BOX_SHAPE);
    const auto& set0 = good.nth(TNG_TRAJECTORY_FRAME_SET), &set1 = good.nth(TNG_TRAJECTORY_FRAME_SET, 1);
    ASSERT_GE(good.blocks.size(), 8u);
    // Contents offsets of a position block written here: type, flags, sparse flag, values per frame,
    // codec, multiplier, the first frame and the stride (frames one step apart are declared with a
    // stride past every step), the first particle and the particle count; then the coded data,
    // which name their atom count and frame count (32-bit) after a 4-byte tag.
    constexpr std::size_t kFirstParticle = 43, kParticles = 51, kCodedFrames = 67;
    const std::string mismatch = "TNG block" + at(pos0) + " does not match the atom count";
    struct Case {
        const char* what;
        std::function<void(TngBytes&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Fewer atoms than a position block holds: the library would copy it past its buffer.
        {"fewer atoms", [](TngBytes& t) { t.set_i64(t.nth(TNG_MOLECULES), t.molecule_count(), 3); },
         mismatch},
        // More atoms than the blocks hold: the rest of the buffer would be handed out unfilled.
        {"more atoms", [](TngBytes& t) { t.set_i64(t.nth(TNG_MOLECULES), t.molecule_count(), 9); }, mismatch},
        {"particles past the count",
         [&](TngBytes& t) { t.set_i64(t.nth(TNG_TRAJ_POSITIONS), kFirstParticle, 1); }, mismatch},
        {"particle count", [&](TngBytes& t) { t.set_i64(t.nth(TNG_TRAJ_POSITIONS), kParticles, 0); },
         mismatch},
        // Coded positions of two frames in a one-frame block: the decoder would write past its buffer.
        {"coded frame count", [&](TngBytes& t) { t.set_byte(t.nth(TNG_TRAJ_POSITIONS), kCodedFrames, 2); },
         "TNG block" + at(pos0) + " does not fit its frame set"},
        // A frame set of 10^15 frames: its per-frame blocks cannot hold them.
        {"absurd frame count",
         [](TngBytes& t) { t.set_i64(t.nth(TNG_TRAJECTORY_FRAME_SET), 8, 1'000'000'000'000'000); },
         "TNG block" + at(box0) + " claims more values than it holds"},
        {"no frames", [](TngBytes& t) { t.set_i64(t.nth(TNG_TRAJECTORY_FRAME_SET), 8, 0); },
         "TNG block" + at(box0) + " does not fit its frame set"},
        // Frame sets out of order, and links that lead backward or into a block's middle.
        {"overlapping frame sets", [](TngBytes& t) { t.set_i64(t.nth(TNG_TRAJECTORY_FRAME_SET, 1), 0, 0); },
         "corrupt or truncated TNG block" + at(set1)},
        {"next link backward",
         [&](TngBytes& t) { t.set_i64(t.nth(TNG_TRAJECTORY_FRAME_SET, 1), 16, std::int64_t(set0.pos)); },
         "corrupt or truncated TNG block" + at(set1)},
        {"link into a block",
         [&](TngBytes& t) { t.set_i64(t.nth(TNG_TRAJECTORY_FRAME_SET), 16, std::int64_t(set1.pos + 8)); },
         "corrupt or truncated TNG block" + at(set0)},
        // Atoms of the molecule that do not add up to its atom count.
        {"molecule atoms",
         [](TngBytes& t) { t.set_i64(t.nth(TNG_MOLECULES), t.molecule_count() + 24, 2); },
         "corrupt or truncated TNG block" + at(good.nth(TNG_MOLECULES))},
        {"varying atom count",
         [](TngBytes& t) {
             const auto& g = t.nth(TNG_GENERAL_INFO);
             std::size_t off = 0;
             for (int i = 0; i < 9; ++i) off = t.past_string(g, off);
             t.set_byte(g, off + 8, 1);
         },
         "TNG files with a varying atom count are not supported"},
    };
    {
        auto r = TngReader::open(p);  // the undamaged file reads
        EXPECT_EQ(read_all(*r).size(), 3u);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TngBytes t = good;
        c.damage(t);
        const auto bad = dir.file("bad.tng", t.bytes);
        expect_traj_error([&] { TngReader::open(bad); }, Kind::Parse, c.message);
    }
}

// Per-atom blocks in the file's header are read by the library as it opens the file: they are
// checked against the atom count before that. Raw (uncompressed) blocks must hold exactly their
// values.
TEST(Tng, HeaderParticleBlocksAreCheckedBeforeOpening) {
    TempDir dir;
    const auto p = dir / "charges.tng";
    write_raw(p, -9, 2, 1e-12, false, 6, true);
    {
        auto r = TngReader::open(p);
        EXPECT_EQ(r->n_atoms(), 6u);
        EXPECT_EQ(read_all(*r).size(), 2u);
    }
    const TngBytes good(read_text(p));
    const auto& charges = good.nth(TNG_TRAJ_PARTIAL_CHARGES);
    const std::string where = " at byte " + std::to_string(charges.pos);
    TngBytes few = good;
    few.set_i64(few.nth(TNG_MOLECULES), few.molecule_count(), 3);
    expect_traj_error([&] { TngReader::open(dir.file("few.tng", few.bytes)); }, Kind::Parse,
                      "TNG block" + where + " does not match the atom count");
    // Raw values: type, flags, values per frame, codec, first particle, particle count (offset 26).
    TngBytes fewer_values = good;
    fewer_values.set_i64(fewer_values.nth(TNG_TRAJ_PARTIAL_CHARGES), 2, 2);  // two values per atom
    expect_traj_error([&] { TngReader::open(dir.file("values.tng", fewer_values.bytes)); }, Kind::Parse,
                      "TNG block" + where + " claims more values than it holds");
}

}  // namespace tng_test
