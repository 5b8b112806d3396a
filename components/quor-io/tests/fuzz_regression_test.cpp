// Regression tests for faults found by fuzzing the trajectory readers (see fuzz/README.md). Each
// test holds the smallest input that showed the fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "binary_traj_fixtures.hpp"
#include "quor_io/dcd.hpp"
#include "quor_io/h5md.hpp"
#include "quor_io/trr.hpp"

namespace quor_io {
namespace fuzz_regression_test {
namespace {

using namespace quor_io::testing;
using Kind = TrajError::Kind;

// ---- DCD ----

// A file that ends right after a frame's x record marker left the frame buffer empty, and the
// reader copied zero bytes into its null data pointer (undefined behaviour, reported by the
// sanitizer build). The frame is an unexpected end of the file on every read path.
TEST(FuzzRegressionDcd, FileEndingAfterCoordinateMarker) {
    ScratchDir dir;
    const auto path = dir / "cut.dcd";
    {
        auto w = DcdWriter::create(path, 5, 1);
        w->write_frame(std::vector<Row3>(5, Row3{1.0f, 2.0f, 3.0f}), FrameBox::orthorhombic(30.0f, 30.0f, 30.0f));
    }
    auto bytes = read_bytes(path);
    // Keep everything up to and including the x record's opening marker (three records of
    // 4 + 5 * 4 + 4 bytes make up the coordinates).
    bytes.resize(bytes.size() - 3 * 28 + 4);
    write_bytes(path, bytes);

    const std::string eof = "unexpected end of file";
    FrameChunkBuilder b(5, 2);
    expect_error([&] { DcdReader::open(path)->read_chunk(2, b); }, Kind::Io, eof);
    const std::uint32_t sel[] = {4, 0};
    expect_error([&] { DcdReader::open(path)->read_chunk_selected(2, sel, b); }, Kind::Io, eof);
    std::vector<float> flat(15);
    expect_error([&] { DcdReader::open(path)->read_chunk_into_coords3(1, flat); }, Kind::Io, eof);
}

// ---- H5MD ----

// Little-endian bytes of a version 1 B-tree key of a chunked dataset of rank 3: the chunk's stored
// size, its filter mask and its four 64-bit offsets (the last one is the element offset, 0).
std::vector<unsigned char> chunk_key(std::uint32_t size, std::uint64_t row) {
    std::vector<unsigned char> key(40, 0);
    for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size >> (8 * i));
    for (int i = 0; i < 8; ++i) key[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(row >> (8 * i));
    return key;
}

// Through its chunk cache, HDF5 read an unfiltered chunk whose index record claims 8 bytes instead
// of 36 into an 8-byte buffer and copied 36 bytes out of it: a heap over-read (reported by the
// sanitizer build; garbage box values without it). The reader reads unfiltered chunks without the
// cache, straight from the file, and gets the stored box.
TEST(FuzzRegressionH5md, ShortChunkRecordReadsTheStoredValues) {
    ScratchDir dir;
    const auto path = dir / "good.h5md";
    {
        auto w = H5mdWriter::create(path, 5);
        for (std::uint64_t k = 0; k < 3; ++k)
            w->write_frame(std::vector<Row3>(5, Row3{1.0f, 2.0f, 3.0f}),
                           FrameBox::orthorhombic(30.0f + static_cast<float>(k), 31.0f, 32.0f), k, std::nullopt,
                           std::nullopt, std::nullopt);
        w->flush();
    }
    auto bytes = read_bytes(path);
    // The box dataset's first chunk record: the key of row 0 (36 bytes: a 3 x 3 float matrix), the
    // chunk's address, then the key of row 1.
    const auto key0 = chunk_key(36, 0), key1 = chunk_key(36, 1);
    std::size_t at = bytes.size();
    for (std::size_t i = 0; i + 88 <= bytes.size(); ++i) {
        if (std::equal(key0.begin(), key0.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i)) &&
            std::equal(key1.begin(), key1.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i + 48))) {
            at = i;
            break;
        }
    }
    if (at == bytes.size()) GTEST_SKIP() << "this HDF5 build indexes chunks differently";
    bytes[at] = 8;
    write_bytes(dir / "short.h5md", bytes);

    const auto boxes = [](const std::filesystem::path& p) {
        auto r = H5mdReader::open(p);
        FrameChunkBuilder b(5, 3);
        EXPECT_EQ(r->read_chunk(3, b), 3u);
        return b.finish_take().box;
    };
    const auto stored = boxes(path);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_NE(stored[0], stored[1]);
    EXPECT_EQ(boxes(dir / "short.h5md"), stored);
}

// ---- TRR ----

// XDR (big-endian) TRR frames in single precision, written block by block.
class TrrBytes {
public:
    // One frame of n atoms: a box and whichever of x, v, f are given (nm, nm/ps, kJ/mol/nm).
    void frame(int step, float time, const std::vector<Row3>* x, const std::vector<Row3>* v,
               const std::vector<Row3>* f, std::size_t n) {
        const auto block = [&](const std::vector<Row3>* rows) { return rows ? static_cast<int>(12 * n) : 0; };
        put_int(1993);
        put_int(13);
        put_int(12);
        for (char c : std::string("GMX_trn_file")) bytes_.push_back(static_cast<unsigned char>(c));
        // ir, e, box, vir, pres, top, sym, x, v, f sizes, then the atom count.
        for (int size : {0, 0, 36, 0, 0, 0, 0, block(x), block(v), block(f), static_cast<int>(n)}) put_int(size);
        put_int(step);
        put_int(0);  // nre
        put_float(time);
        put_float(0.0f);  // lambda
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) put_float(r == c ? 3.0f : 0.0f);
        for (const auto* rows : {x, v, f})
            if (rows)
                for (const Row3& row : *rows)
                    for (float value : row) put_float(value);
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    void put_int(std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<unsigned char>(u >> shift));
    }
    void put_float(float v) {
        std::int32_t i;
        std::memcpy(&i, &v, 4);
        put_int(i);
    }
    std::vector<unsigned char> bytes_;
};

// Coordinates of every frame from the reader's position on, read in chunks of `chunk` frames.
std::vector<std::vector<Row4>> read_frames(TrajReader& r, std::size_t chunk, bool forces) {
    std::vector<std::vector<Row4>> frames;
    FrameChunkBuilder b(r.n_atoms(), chunk);
    b.include_forces = forces;
    while (const std::size_t n = r.read_chunk(chunk, b)) {
        FrameChunk c = b.finish_take();
        for (std::size_t k = 0; k < n; ++k) frames.emplace_back(c.frame(k).begin(), c.frame(k).end());
        b.reclaim(std::move(c));
    }
    return frames;
}

// A frame that stores forces but no coordinates (GROMACS writes these when forces are saved more
// often than positions) used to deliver the coordinates of the last frame decoded before it, or
// zero rows. It is passed over by reads, skips and the frame count alike, as GROMACS's tools pass
// over it; a file whose frames store no coordinates at all is refused by name.
TEST(FuzzRegressionTrr, FramesWithoutCoordinatesArePassedOver) {
    ScratchDir dir;
    const std::vector<Row3> x = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};
    const std::vector<Row3> x2 = {{2.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 7.0f}};
    const std::vector<Row3> f = {{7.0f, 8.0f, 9.0f}, {-1.0f, -2.0f, -3.0f}};
    TrrBytes trr;
    trr.frame(0, 0.0f, &x, nullptr, nullptr, 2);
    trr.frame(1, 1.0f, nullptr, nullptr, &f, 2);
    trr.frame(2, 2.0f, &x2, nullptr, &f, 2);
    trr.frame(3, 3.0f, nullptr, nullptr, &f, 2);
    const auto path = dir / "force_only.trr";
    write_bytes(path, trr.bytes());

    const std::vector<Row4> first = {{10.0f, 20.0f, 30.0f, 1.0f}, {40.0f, 50.0f, 60.0f, 1.0f}};
    const std::vector<Row4> third = {{20.0f, 20.0f, 30.0f, 1.0f}, {40.0f, 50.0f, 70.0f, 1.0f}};
    for (std::size_t chunk : {1u, 3u}) {
        auto r = TrrReader::open(path);
        EXPECT_EQ(r->n_frames_hint(), 2u);
        const auto frames = read_frames(*r, chunk, true);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], first);
        EXPECT_EQ(frames[1], third);
    }
    auto r = TrrReader::open(path);
    ASSERT_EQ(r->skip_frames(1), 1u);
    const auto rest = read_frames(*r, 2, false);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], third);
    r->reset();
    EXPECT_EQ(r->skip_frames(5), 2u);

    // The forces of a frame that has coordinates still arrive, unscaled; the frame time is its own.
    r->reset();
    FrameChunkBuilder b(2, 2);
    b.include_forces = true;
    ASSERT_EQ(r->read_chunk(2, b), 2u);
    const FrameChunk c = b.finish_take();
    ASSERT_TRUE(c.forces);
    EXPECT_EQ((*c.forces)[2], f[0]);
    EXPECT_EQ((*c.forces)[3], f[1]);
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 2.0f}));

    TrrBytes none;
    none.frame(0, 0.0f, nullptr, nullptr, &f, 2);
    none.frame(1, 1.0f, nullptr, nullptr, &f, 2);
    const auto bare = dir / "forces.trr";
    write_bytes(bare, none.bytes());
    expect_error([&] { TrrReader::open(bare); }, Kind::Parse, "TRR file stores no coordinates: " + bare.string());
}

}  // namespace
}  // namespace fuzz_regression_test
}  // namespace quor_io
