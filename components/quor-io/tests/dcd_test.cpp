#include "quor_io/dcd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "binary_traj_fixtures.hpp"

namespace quor_io {
namespace dcd_test {
namespace {

using namespace quor_io::testing;
using Kind = TrajError::Kind;

// Builds DCD files byte by byte, in either byte order and marker width.
class DcdBytes {
public:
    DcdBytes(int marker_width = 4, bool big_endian = false) : m_(marker_width), big_(big_endian) {}

    DcdBytes& raw(const void* p, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        b_.insert(b_.end(), c, c + n);
        return *this;
    }
    template <class T>
    DcdBytes& num(T v) {
        unsigned char tmp[sizeof(T)];
        std::memcpy(tmp, &v, sizeof v);
        if (big_) std::reverse(tmp, tmp + sizeof v);
        return raw(tmp, sizeof v);
    }
    DcdBytes& marker(std::uint64_t v) {
        return m_ == 8 ? num<std::uint64_t>(v) : num<std::uint32_t>(static_cast<std::uint32_t>(v));
    }
    // A record around `payload`; `open`/`close` override the markers.
    DcdBytes& record(const DcdBytes& payload, std::optional<std::uint64_t> open = std::nullopt,
                     std::optional<std::uint64_t> close = std::nullopt) {
        marker(open.value_or(payload.b_.size()));
        raw(payload.b_.data(), payload.b_.size());
        return marker(close.value_or(payload.b_.size()));
    }
    DcdBytes payload() const { return DcdBytes(m_, big_); }

    // Header (84 bytes), one-line title and atom count.
    DcdBytes& preamble(std::int32_t natoms, std::int32_t count = 0, const char* tag = "CORD",
                       std::int32_t version = 24, std::int32_t cells = 1) {
        DcdBytes h = payload();
        h.raw(tag, 4).num<std::int32_t>(count);
        for (int i = 2; i < 11; ++i) h.num<std::int32_t>(0);
        h.num<std::int32_t>(cells);
        for (int i = 12; i < 20; ++i) h.num<std::int32_t>(0);
        h.num<std::int32_t>(version);
        record(h);
        DcdBytes t = payload();
        t.num<std::int32_t>(1);
        char line[80];
        std::memset(line, ' ', 80);
        t.raw(line, 80);
        record(t);
        DcdBytes n = payload();
        n.num<std::int32_t>(natoms);
        return record(n);
    }
    DcdBytes& cell64(const double v[6]) {
        DcdBytes c = payload();
        for (int i = 0; i < 6; ++i) c.num<double>(v[i]);
        return record(c);
    }
    DcdBytes& cell32(const float v[6]) {
        DcdBytes c = payload();
        for (int i = 0; i < 6; ++i) c.num<float>(v[i]);
        return record(c);
    }
    DcdBytes& coords(const std::vector<Row3>& rows) {
        for (int k = 0; k < 3; ++k) {
            DcdBytes a = payload();
            for (const auto& r : rows) a.num<float>(r[static_cast<std::size_t>(k)]);
            record(a);
        }
        return *this;
    }
    const std::vector<unsigned char>& bytes() const { return b_; }

private:
    int m_;
    bool big_;
    std::vector<unsigned char> b_;
};

const std::vector<Row3> kThree = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {-7.5f, 8.25f, 9.0f}};

std::unique_ptr<DcdReader> open_bytes(const ScratchDir& dir, const DcdBytes& bytes, float scale = 1.0f) {
    const auto path = dir / "t.dcd";
    write_bytes(path, bytes.bytes());
    return DcdReader::open(path, scale);
}

TEST(DcdWriterReader, FramesWithoutBoxReadBackWithoutBoxAndWithoutHint) {
    ScratchDir dir;
    {
        auto w = DcdWriter::create(dir / "a.dcd", 3, 0);
        w->write_frame(kThree, FrameBox::none());
        w->write_frame(kThree, FrameBox::none());
    }
    auto r = DcdReader::open(dir / "a.dcd");
    EXPECT_EQ(r->n_atoms(), 3u);
    EXPECT_FALSE(r->n_frames_hint());
    auto chunks = read_all(*r, 8);
    ASSERT_EQ(frame_count(chunks), 2u);
    EXPECT_EQ(chunks[0].box, (std::vector<FrameBox>{FrameBox::none(), FrameBox::none()}));
    EXPECT_FALSE(chunks[0].time_ps);
    EXPECT_EQ(chunks[0].coords[2], (Row4{-7.5f, 8.25f, 9.0f, 1.0f}));
    // The title line carries the writer's mark.
    const auto bytes = read_bytes(dir / "a.dcd");
    EXPECT_EQ(std::string(bytes.begin() + 100, bytes.begin() + 111), "VORN_MD_DCD");
    // The save interval is 1, not 0: readers divide by it to number frames in time.
    std::int32_t nsavc = 0;
    std::memcpy(&nsavc, bytes.data() + 4 + 12, 4);
    EXPECT_EQ(nsavc, 1);
}

TEST(DcdWriterReader, BoxesRoundTripWithLengthScale) {
    ScratchDir dir;
    quor_core::Mat3f tric{};
    tric[0] = {20.0f, 0.0f, 0.0f};
    tric[1] = {5.0f, 18.0f, 0.0f};
    tric[2] = {-3.0f, 4.0f, 25.0f};
    {
        auto w = DcdWriter::create(dir / "b.dcd", 3, 2);
        w->write_frame(kThree, FrameBox::orthorhombic(10.0f, 20.0f, 30.0f));
        w->write_frame(kThree, FrameBox::triclinic(tric));
    }
    auto r = DcdReader::open(dir / "b.dcd");
    EXPECT_EQ(r->n_frames_hint(), 2u);
    auto c = read_all(*r, 2).at(0);
    EXPECT_EQ(c.box[0], FrameBox::orthorhombic(10.0f, 20.0f, 30.0f));
    ASSERT_EQ(c.box[1].kind, FrameBox::Kind::Triclinic);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(c.box[1].matrix[i][j], tric[i][j], 1e-4) << i << j;

    auto scaled = DcdReader::open(dir / "b.dcd", 0.1f);
    auto s = read_all(*scaled, 2).at(0);
    ASSERT_EQ(s.box[0].kind, FrameBox::Kind::Orthorhombic);
    EXPECT_NEAR(s.box[0].lengths[0], 1.0f, 1e-6);
    EXPECT_NEAR(s.box[0].lengths[2], 3.0f, 1e-6);
    EXPECT_FLOAT_EQ(s.coords[1][1], 5.0f * 0.1f);

    // Orthorhombic cells are written with the single-precision cosine of 90 degrees.
    const auto bytes = read_bytes(dir / "b.dcd");
    double cell[6];
    std::memcpy(cell, bytes.data() + (4 + 84 + 4) + (4 + 84 + 4) + 12 + 4, sizeof cell);
    EXPECT_EQ(cell[0], 10.0);
    EXPECT_EQ(cell[1], static_cast<double>(std::cos(90.0f * 0.017453292f)));
    EXPECT_EQ(cell[5], 30.0);
}

TEST(DcdWriterReader, TwelveAtomFramesKeepTheirCell) {
    // With 12 atoms the 48-byte cell record is as long as a coordinate record.
    ScratchDir dir;
    const auto coords = sample_coords(12);
    {
        auto w = DcdWriter::create(dir / "c.dcd", 12, 0);
        w->write_frame(coords, FrameBox::orthorhombic(40.0f, 41.0f, 42.0f));
    }
    auto r = DcdReader::open(dir / "c.dcd");
    auto c = read_all(*r, 4).at(0);
    ASSERT_EQ(c.n_frames, 1u);
    EXPECT_EQ(c.box[0], FrameBox::orthorhombic(40.0f, 41.0f, 42.0f));
    EXPECT_EQ(c.coords[11], (Row4{coords[11][0], coords[11][1], coords[11][2], 1.0f}));
}

TEST(DcdWriter, WrongRowCountWritesNothing) {
    ScratchDir dir;
    auto w = DcdWriter::create(dir / "w.dcd", 3, 0);
    w->flush();
    const auto before = std::filesystem::file_size(dir / "w.dcd");
    expect_error([&] { w->write_frame(std::vector<Row3>(2), FrameBox::none()); }, Kind::Mismatch,
                 "frame atom count 2 does not match writer atom count 3");
    w->flush();
    EXPECT_EQ(std::filesystem::file_size(dir / "w.dcd"), before);
}

TEST(DcdWriter, HeaderLimits) {
    ScratchDir dir;
    expect_error([&] { DcdWriter::create(dir / "x.dcd", 3, std::size_t{1} << 31); }, Kind::Invalid,
                 "too many frames for DCD header");
    expect_error([&] { DcdWriter::create(dir / "x.dcd", std::size_t{1} << 31, 0); }, Kind::Invalid,
                 "too many atoms for DCD header");
    expect_kind([&] { DcdWriter::create(dir / "missing" / "x.dcd", 3, 0); }, Kind::Io);
}

TEST(DcdReader, ByteOrdersAndMarkerWidthsReadAlike) {
    ScratchDir dir;
    const double cell[6] = {30.0, 0.0, 31.0, 0.0, 0.0, 32.0};  // CHARMM layout, cosines of 90 degrees
    for (int width : {4, 8}) {
        for (bool big : {false, true}) {
            DcdBytes f(width, big);
            f.preamble(3, 2).cell64(cell).coords(kThree).cell64(cell).coords(kThree);
            auto r = open_bytes(dir, f);
            EXPECT_EQ(r->n_frames_hint(), 2u);
            auto chunks = read_all(*r, 3);
            ASSERT_EQ(frame_count(chunks), 2u) << width << big;
            EXPECT_EQ(chunks[0].box[1], FrameBox::orthorhombic(30.0f, 31.0f, 32.0f));
            EXPECT_EQ(chunks[0].coords[5], (Row4{-7.5f, 8.25f, 9.0f, 1.0f}));
        }
    }
}

TEST(DcdReader, FrameCountHintNeedsCordTagAndPositiveCount) {
    ScratchDir dir;
    for (auto [tag, count] : {std::pair{"CORD", 0}, std::pair{"CORD", -4}, std::pair{"VELD", 5}}) {
        DcdBytes f;
        f.preamble(3, count, tag).coords(kThree);
        auto r = open_bytes(dir, f);
        EXPECT_FALSE(r->n_frames_hint()) << tag << count;
        EXPECT_EQ(frame_count(read_all(*r, 2)), 1u);
    }
}

TEST(DcdReader, FrameCountHintFollowsTheFileSize) {
    // Writers that stop early (CHARMM announcing 500 frames and holding 98) leave the header's count
    // standing: the hint is the number of whole frames the file holds.
    ScratchDir dir;
    const double cell[6] = {30.0, 0.0, 31.0, 0.0, 0.0, 32.0};
    struct Case {
        std::int32_t header_count;
        std::size_t frames;
        bool cells;
        std::size_t cut;  // bytes cut from the end
        std::optional<std::size_t> hint;
    };
    const std::vector<Case> cases = {
        {500, 3, false, 0, 3}, {500, 3, true, 0, 3}, {2, 3, true, 0, 3},  {3, 3, true, 0, 3},
        {3, 3, true, 20, 2},   {7, 0, true, 0, 0},   {0, 3, true, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        DcdBytes f;
        f.preamble(3, c.header_count, "CORD", 24, c.cells ? 1 : 0);
        for (std::size_t k = 0; k < c.frames; ++k) {
            if (c.cells) f.cell64(cell);
            f.coords(kThree);
        }
        std::vector<unsigned char> bytes = f.bytes();
        bytes.resize(bytes.size() - c.cut);
        write_bytes(dir / "h.dcd", bytes);
        auto r = DcdReader::open(dir / "h.dcd");
        EXPECT_EQ(r->n_frames_hint(), c.hint) << c.header_count << " " << c.frames << " " << c.cells;
        // The hint leaves the reader at the first frame.
        FrameChunkBuilder b(0, 1);
        if (c.frames > 0 && c.cut == 0) {
            EXPECT_EQ(r->read_chunk(c.frames + 1, b), c.frames);
            EXPECT_EQ(b.finish_take().box.at(0).kind,
                      c.cells ? FrameBox::Kind::Orthorhombic : FrameBox::Kind::None);
        }
    }
}

TEST(DcdReader, CharmmShapeMatrixCells) {
    // CHARMM c36 and later store the lower triangle of the symmetric shape matrix
    // (h11, h21, h22, h31, h32, h33) in place of lengths and angles.
    ScratchDir dir;
    const std::vector<double> c36 = {30.842, 14.579, 31.78, 9.626, -2.608, 32.67};
    const auto shape = [](const std::vector<double>& v) {
        quor_core::Mat3f m{};
        m[0] = {float(v[0]), float(v[1]), float(v[3])};
        m[1] = {float(v[1]), float(v[2]), float(v[4])};
        m[2] = {float(v[3]), float(v[4]), float(v[5])};
        return FrameBox::triclinic(m);
    };
    struct Case {
        std::vector<double> values;
        std::int32_t version;
        FrameBox expected;
    };
    const std::vector<Case> cases = {
        // A negative value in an angle position is no angle: a shape matrix, whatever the version.
        {c36, 36, shape(c36)},
        {c36, 24, shape(c36)},
        // Values no angle reading accepts: a shape matrix in c36 files only.
        {{10.0, 1.0, 10.0, 1.0, 1.0, 10.0}, 36, shape({10.0, 1.0, 10.0, 1.0, 1.0, 10.0})},
        {{10.0, 1.0, 10.0, 1.0, 1.0, 10.0}, 24, FrameBox::none()},
        // Cells the angle readings accept read as before, also in c36 files.
        {{30.0, 0.0, 31.0, 0.0, 0.0, 32.0}, 36, FrameBox::orthorhombic(30.0f, 31.0f, 32.0f)},
        {{10.0, 90.0, 11.0, 90.0, 90.0, 12.0}, 37, FrameBox::orthorhombic(10.0f, 11.0f, 12.0f)},
        // A matrix that is not positive definite is no cell.
        {{10.0, -20.0, 0.0, 0.0, 0.0, 10.0}, 36, FrameBox::none()},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        DcdBytes f;
        f.preamble(3, 1, "CORD", c.version).cell64(c.values.data()).coords(kThree);
        auto r = open_bytes(dir, f);
        const FrameBox box = read_all(*r, 1).at(0).box.at(0);
        ASSERT_EQ(box.kind, c.expected.kind) << i;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(box.matrix[a][b], c.expected.matrix[a][b], 1e-5) << i;
        EXPECT_EQ(box.lengths, c.expected.lengths) << i;
    }
    // The length scale applies to the matrix.
    DcdBytes f;
    f.preamble(3, 1, "CORD", 36).cell64(c36.data()).coords(kThree);
    auto r = open_bytes(dir, f, 0.1f);
    EXPECT_NEAR(read_all(*r, 1).at(0).box.at(0).matrix[1][1], 3.178f, 1e-5);
}

TEST(DcdReader, UnitCellLayouts) {
    ScratchDir dir;
    struct Case {
        std::vector<double> values;
        bool single;
        std::int32_t version;
        FrameBox expected;
    };
    const std::vector<Case> cases = {
        // 24-byte CHARMM cell with angles in degrees.
        {{10.0, 90.0, 11.0, 90.0, 90.0, 12.0}, true, 24, FrameBox::orthorhombic(10.0f, 11.0f, 12.0f)},
        // Zero length in the CHARMM positions: the plain reading stands.
        {{10.0, 11.0, 12.0, 90.0, 90.0, 0.0}, false, 24, FrameBox::orthorhombic(10.0f, 11.0f, 12.0f)},
        // Plain layout first (version 0).
        {{10.0, 11.0, 12.0, 90.0, 90.0, 90.0}, false, 0, FrameBox::orthorhombic(10.0f, 11.0f, 12.0f)},
        // Lengths that fail both layouts: no box.
        {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, false, 24, FrameBox::none()},
        // Angles whose cell has no volume: no box.
        {{10.0, 1.0, 10.0, 1.0, 1.0, 10.0}, false, 24, FrameBox::none()},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        DcdBytes f;
        f.preamble(3, 1, "CORD", c.version);
        if (c.single) {
            float v[6];
            for (int k = 0; k < 6; ++k) v[k] = static_cast<float>(c.values[static_cast<std::size_t>(k)]);
            f.cell32(v);
        } else {
            f.cell64(c.values.data());
        }
        f.coords(kThree);
        auto r = open_bytes(dir, f);
        EXPECT_EQ(read_all(*r, 1).at(0).box.at(0), c.expected) << i;
    }
    // A monoclinic cell (cos gamma = 0.5, i.e. 60 degrees) gives a triclinic box.
    DcdBytes f;
    const double tric[6] = {10.0, 0.5, 10.0, 0.0, 0.0, 10.0};
    f.preamble(3, 1).cell64(tric).coords(kThree);
    auto r = open_bytes(dir, f);
    const FrameBox box = read_all(*r, 1).at(0).box.at(0);
    ASSERT_EQ(box.kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(box.matrix[1][0], 5.0f, 1e-5);
    EXPECT_NEAR(box.matrix[1][1], 10.0f * std::sqrt(3.0f) / 2.0f, 1e-5);
    EXPECT_NEAR(box.matrix[2][2], 10.0f, 1e-5);
}

TEST(DcdReader, BoxNotWantedIsNotDelivered) {
    ScratchDir dir;
    const double bad_close[6] = {30.0, 0.0, 31.0, 0.0, 0.0, 32.0};
    DcdBytes f;
    f.preamble(3).cell64(bad_close).coords(kThree);
    auto r = open_bytes(dir, f);
    auto chunks = read_all(*r, 1, /*box=*/false);
    ASSERT_EQ(frame_count(chunks), 1u);
    EXPECT_TRUE(chunks[0].box.empty());
}

TEST(DcdReader, ChunksCarryNoExtrasWhenAskedForThem) {
    ScratchDir dir;
    DcdBytes f;
    f.preamble(3).coords(kThree).coords(kThree);
    auto r = open_bytes(dir, f);
    const std::uint32_t sel[] = {2};
    for (bool selected : {false, true}) {
        r->reset();
        FrameChunkBuilder b(3, 2);
        b.include_velocities = b.include_forces = b.include_lambda = true;
        ASSERT_EQ(selected ? r->read_chunk_selected(2, sel, b) : r->read_chunk(2, b), 2u);
        const FrameChunk c = b.finish_take();
        EXPECT_FALSE(c.velocities || c.forces || c.lambda_value) << selected;
    }
}

TEST(DcdReader, SelectedReadsOfEveryAtomMatchWholeFrames) {
    // Every atom in file order goes through the whole-frame decode, any other list through the
    // per-atom one: both give the rows of read_chunk, in either byte order and with a length scale.
    ScratchDir dir;
    const std::vector<Row3> other = {{0.5f, -1.0f, 2.0f}, {3.0f, 4.0f, -5.0f}, {6.0f, 7.0f, 8.5f}};
    for (bool big : {false, true}) {
        for (float scale : {1.0f, 0.1f}) {
            DcdBytes f(4, big);
            f.preamble(3).coords(kThree).coords(other);
            auto r = open_bytes(dir, f, scale);
            const std::vector<Row4> whole = all_rows(read_all(*r, 2));
            ASSERT_EQ(whole.size(), 6u);
            const std::vector<std::vector<std::uint32_t>> lists = {{0, 1, 2}, {0, 2}, {2, 1, 0}};
            for (const auto& sel : lists) {
                r->reset();
                FrameChunkBuilder b(sel.size(), 2);
                ASSERT_EQ(r->read_chunk_selected(2, sel, b), 2u);
                const FrameChunk c = b.finish_take();
                for (std::size_t fr = 0; fr < 2; ++fr)
                    for (std::size_t j = 0; j < sel.size(); ++j)
                        EXPECT_EQ(c.coords[fr * sel.size() + j], whole[fr * 3 + sel[j]])
                            << big << " " << scale << " " << sel.size() << " " << fr << " " << j;
            }
        }
    }
}

TEST(DcdReader, OpeningErrors) {
    ScratchDir dir;
    const auto open_raw = [&](const std::vector<unsigned char>& bytes) {
        write_bytes(dir / "e.dcd", bytes);
        return DcdReader::open(dir / "e.dcd");
    };
    expect_kind([&] { open_raw({}); }, Kind::Io);
    expect_kind([&] { DcdReader::open(dir / "missing.dcd"); }, Kind::Io);
    {
        DcdBytes f;
        DcdBytes p = f.payload();
        for (int i = 0; i < 25; ++i) p.num<std::int32_t>(0);
        f.record(p);  // a 100-byte first record
        expect_error([&] { open_raw(f.bytes()); }, Kind::Unsupported, "unsupported DCD record marker");
    }
    DcdBytes good;
    good.preamble(3);
    const auto base = good.bytes();
    struct Patch {
        std::size_t offset;
        std::int32_t value;
        Kind kind;
        const char* message;
    };
    // Offsets: header record 0..91, title 92..183, atom count 184..195.
    const std::vector<Patch> patches = {
        {88, 80, Kind::Parse, "DCD header record length mismatch"},
        {180, 83, Kind::Parse, "record length mismatch"},
        {184, 8, Kind::Parse, "unexpected natoms record length"},
        {192, 5, Kind::Parse, "natoms record length mismatch"},
        {188, 0, Kind::Parse, "invalid natoms"},
        {188, -3, Kind::Parse, "invalid natoms"},
    };
    for (const auto& p : patches) {
        auto bytes = base;
        std::memcpy(bytes.data() + p.offset, &p.value, 4);
        expect_error([&] { open_raw(bytes); }, p.kind, p.message);
    }
    // Cut short inside the header, the title and the atom-count record.
    for (std::size_t len : {10u, 60u, 100u, 150u, 190u}) {
        expect_kind([&] { open_raw(std::vector<unsigned char>(base.begin(), base.begin() + len)); }, Kind::Io);
    }
}

TEST(DcdReader, FrameErrors) {
    ScratchDir dir;
    const double cell[6] = {30.0, 0.0, 31.0, 0.0, 0.0, 32.0};
    DcdBytes good;
    good.preamble(3).cell64(cell).coords(kThree);
    const auto base = good.bytes();
    const std::size_t frame = 196;  // first frame's opening marker
    // Frame layout: cell 196..251 (4+48+4), x 252..271, y 272..291, z 292..311.
    struct Patch {
        std::size_t offset;
        std::int32_t value;
        const char* message;
    };
    const std::vector<Patch> patches = {
        {frame, 16, "unexpected DCD coordinate record length"},
        {frame + 52, 40, "unitcell record length mismatch"},
        {252, 16, "unexpected DCD coordinate record length"},
        {268, 16, "float record length mismatch"},
        {272, 16, "unexpected float record length"},
        {308, 13, "float record length mismatch"},
    };
    for (const auto& p : patches) {
        auto bytes = base;
        std::memcpy(bytes.data() + p.offset, &p.value, 4);
        write_bytes(dir / "f.dcd", bytes);
        auto r = DcdReader::open(dir / "f.dcd");
        FrameChunkBuilder b(3, 2);
        expect_error([&] { r->read_chunk(2, b); }, Kind::Parse, p.message);
        EXPECT_EQ(b.n_frames(), 0u);
    }
    // A file ending right after a cell, or inside the next marker, ends cleanly; inside x it fails.
    for (std::size_t len : {frame + 56, frame + 58}) {
        write_bytes(dir / "f.dcd", std::vector<unsigned char>(base.begin(), base.begin() + len));
        auto r = DcdReader::open(dir / "f.dcd");
        EXPECT_EQ(frame_count(read_all(*r, 2)), 0u);
    }
    write_bytes(dir / "f.dcd", std::vector<unsigned char>(base.begin(), base.begin() + 262));
    auto r = DcdReader::open(dir / "f.dcd");
    FrameChunkBuilder b(3, 2);
    expect_kind([&] { r->read_chunk(2, b); }, Kind::Io);
}

// Frames of a thousand atoms, one after another over far more than the reader buffers at once: each
// comes back with its own values, in every byte order and marker width, whole or selected; a damaged
// marker deep in the file fails the read of its frame after the frames before it were delivered.
TEST(DcdReader, ManySmallFramesReadExactlyAndTheirErrorsStayInPlace) {
    ScratchDir dir;
    constexpr std::size_t kAtoms = 1000, kFrames = 90;
    const auto rows_of = [](std::size_t f) {
        std::vector<Row3> rows(kAtoms);
        for (std::size_t j = 0; j < kAtoms; ++j)
            rows[j] = {static_cast<float>(f) + 0.001f * static_cast<float>(j), -static_cast<float>(j), 0.5f * static_cast<float>(f)};
        return rows;
    };
    for (const auto& [width, big] : {std::pair{4, false}, std::pair{8, true}}) {
        DcdBytes bytes(width, big);
        bytes.preamble(static_cast<std::int32_t>(kAtoms));
        const double cell[6] = {30.0, 0.0, 31.0, 0.0, 0.0, 32.0};
        for (std::size_t f = 0; f < kFrames; ++f) bytes.cell64(cell).coords(rows_of(f));
        auto r = open_bytes(dir, bytes);
        const std::vector<std::uint32_t> picks = {999, 0, 500, 500};
        for (std::size_t chunk : {1u, 7u, 64u}) {
            r->reset();
            FrameChunkBuilder b(kAtoms, chunk), sel(picks.size(), chunk);
            std::size_t f = 0;
            while (const std::size_t n = r->read_chunk(chunk, b)) {
                const FrameChunk c = b.finish_take();
                for (std::size_t k = 0; k < n; ++k, ++f) {
                    const auto want = rows_of(f);
                    for (std::size_t j = 0; j < kAtoms; ++j)
                        ASSERT_EQ((Row3{c.frame(k)[j][0], c.frame(k)[j][1], c.frame(k)[j][2]}), want[j]) << f << " " << j;
                }
            }
            EXPECT_EQ(f, kFrames);
            r->reset();
            f = 0;
            while (const std::size_t n = r->read_chunk_selected(chunk, picks, sel)) {
                const FrameChunk c = sel.finish_take();
                for (std::size_t k = 0; k < n; ++k, ++f)
                    for (std::size_t j = 0; j < picks.size(); ++j)
                        ASSERT_EQ(c.frame(k)[j][0], rows_of(f)[picks[j]][0]);
            }
            EXPECT_EQ(f, kFrames);
        }
    }
    DcdBytes bytes;
    bytes.preamble(static_cast<std::int32_t>(kAtoms));
    for (std::size_t f = 0; f < kFrames; ++f) bytes.coords(rows_of(f));
    const std::size_t first = bytes.bytes().size() - kFrames * (3 * (4 * kAtoms + 8));
    const std::size_t frame_bytes = 3 * (4 * kAtoms + 8);
    auto damaged = bytes.bytes();
    const std::int32_t bad = 12;
    std::memcpy(damaged.data() + first + 80 * frame_bytes + 4 + 4 * kAtoms, &bad, 4);  // frame 80's x closing marker
    write_bytes(dir / "d.dcd", damaged);
    auto r = DcdReader::open(dir / "d.dcd");
    FrameChunkBuilder b(kAtoms, 64);
    EXPECT_EQ(r->read_chunk(64, b), 64u);
    b.finish_take();
    EXPECT_EQ(r->read_chunk(16, b), 16u);
    b.finish_take();
    expect_error([&] { r->read_chunk(16, b); }, Kind::Parse, "float record length mismatch");
}

TEST(DcdReader, HugeAtomCountDoesNotAllocateBeyondTheFile) {
    ScratchDir dir;
    DcdBytes f;
    f.preamble(0x7fffffff).coords(kThree);
    auto r = open_bytes(dir, f);
    EXPECT_EQ(r->n_atoms(), 0x7fffffffu);
    FrameChunkBuilder b(1, 1);
    expect_kind([&] { r->read_chunk(1, b); }, Kind::Parse);  // 12-byte record is not 4N
    std::vector<float> flat(3);
    EXPECT_EQ(r->read_chunk_into_coords3(1, flat), 0u);
}

TEST(DcdRealFile, ReadPathsAgree) {
    QUOR_REQUIRE_DATA(path, "adk_dims.dcd");
    auto r = DcdReader::open(path);
    EXPECT_EQ(r->n_atoms(), 3341u);
    EXPECT_EQ(r->n_frames_hint(), 98u);  // the header announces 500
    const auto one = all_rows(read_all(*r, 1));
    ASSERT_EQ(one.size(), 98u * 3341u);
    r->reset();
    EXPECT_EQ(all_rows(read_all(*r, 7)), one);

    // skip, then read: the same frames.
    r->reset();
    EXPECT_EQ(r->skip_frames(90), 90u);
    auto tail = all_rows(read_all(*r, 64));
    ASSERT_EQ(tail.size(), 8u * 3341u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), one.begin() + 90 * 3341));

    // Flat bulk reads and selected reads.
    r->reset();
    std::vector<float> flat(3 * 3341 * 5 / 2);  // room for 2.5 frames
    EXPECT_EQ(r->read_chunk_into_coords3(10, flat), 2u);
    for (std::size_t i = 0; i < 2 * 3341; ++i)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(flat[3 * i + k], one[i][k]) << i << " " << k;
    EXPECT_EQ(r->read_chunk_into_coords3(0, flat), 0u);

    // Scaled, the rows and the flat values agree as well (3341 atoms: the last one has no group of four).
    auto scaled = DcdReader::open(path, 0.1f);
    const auto scaled_rows = all_rows(read_all(*scaled, 2));
    scaled->reset();
    EXPECT_EQ(scaled->read_chunk_into_coords3(10, flat), 2u);
    for (std::size_t i = 0; i < 2 * 3341; ++i)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(flat[3 * i + k], scaled_rows[i][k]) << i << " " << k;
    EXPECT_EQ(scaled_rows[3340][3], 1.0f);

    const std::uint32_t sel[] = {3340, 5, 5};
    std::vector<float> flat_sel(9 * 2);
    EXPECT_EQ(r->read_chunk_into_coords3_selected(4, sel, flat_sel), 2u);  // frames 2 and 3
    EXPECT_EQ(flat_sel[0], one[2 * 3341 + 3340][0]);
    EXPECT_EQ(flat_sel[9 + 7], one[3 * 3341 + 5][1]);

    FrameChunkBuilder b(3, 4);
    EXPECT_EQ(r->read_chunk_selected(4, sel, b), 4u);  // frames 4..7
    auto c = b.finish_take();
    EXPECT_EQ(c.n_atoms, 3u);
    EXPECT_EQ(c.coords[3 * 3 + 1], one[7 * 3341 + 5]);
    EXPECT_EQ(c.coords[3 * 3 + 2], one[7 * 3341 + 5]);
    EXPECT_EQ(r->read_chunk(0, b), 0u);
}

// Frames of many atoms are decoded into the flat array a block of atoms at a time, apart from the
// read buffer: the same values as the frame builder gets, in every byte order, marker width and scale,
// for an atom count that ends in a partial block and a partial group, and with the reader left at
// the next frame.
TEST(DcdReader, LargeFramesDecodeFlatAsRows) {
    ScratchDir dir;
    const std::size_t n = 2 * 16384 + 5;
    std::vector<Row3> rows(n);
    for (std::size_t j = 0; j < n; ++j)
        rows[j] = {0.5f * static_cast<float>(j), -0.25f * static_cast<float>(j % 977), static_cast<float>(j % 31) + 0.125f};
    std::vector<Row3> moved = rows;
    for (auto& r : moved) r[2] += 1.0f;
    const double cell[6] = {30.0, 0.0, 31.0, 0.0, 0.0, 32.0};
    for (int width : {4, 8}) {
        for (bool big : {false, true}) {
            for (float scale : {1.0f, 0.1f}) {
                DcdBytes f(width, big);
                f.preamble(static_cast<std::int32_t>(n), 3).cell64(cell).coords(rows).cell64(cell).coords(moved);
                f.cell64(cell).coords(rows);
                auto r = open_bytes(dir, f, scale);
                const auto want = all_rows(read_all(*r, 3));
                ASSERT_EQ(want.size(), 3 * n);
                r->reset();
                std::vector<float> flat(3 * n * 2, -1.0f);
                ASSERT_EQ(r->read_chunk_into_coords3(2, flat), 2u);
                for (std::size_t i = 0; i < 2 * n; ++i)
                    for (int k = 0; k < 3; ++k) ASSERT_EQ(flat[3 * i + k], want[i][k]) << width << big << scale << " " << i;
                // The third frame, through the builder: the flat read left the reader at its start.
                FrameChunkBuilder b(n, 1);
                ASSERT_EQ(r->read_chunk(1, b), 1u);
                EXPECT_EQ(b.finish_take().coords[n - 1], want[3 * n - 1]);
                EXPECT_EQ(r->read_chunk_into_coords3(2, flat), 0u);
            }
        }
    }
}

// Frames on both sides of the size from which they are decoded from the file's mapping, in files
// longer than the mapping's window: the flat read, a chunk at a time, gives every frame as written,
// where frames straddle the window's moves and where one ends 4 bytes short of the window's end
// (12,316 atoms without cells: the 228th frame's head lies past it); a read through the builder
// between flat reads (the next frame's head taken from the window with the frame before it) gives
// the frame's cell and coordinates and leaves the reader at the frame after.
TEST(DcdReader, FramesAcrossTheMappingsWindowReadAsWritten) {
    ScratchDir dir;
    const auto value = [](std::size_t k, std::size_t j) {
        return Row3{0.5f * static_cast<float>(j % 1000) + static_cast<float>(k), static_cast<float>(k) - 0.25f * static_cast<float>(j % 977),
                    static_cast<float>(j % 31) + 0.125f * static_cast<float>(k)};
    };
    struct Case {
        std::size_t atoms, frames;
        bool cells;
    };
    for (const Case& t : {Case{12287, 20, true}, Case{12288, 230, true}, Case{12316, 230, false}}) {
        const std::size_t n = t.atoms;
        SCOPED_TRACE(n);
        DcdBytes f;
        f.preamble(static_cast<std::int32_t>(n), static_cast<std::int32_t>(t.frames), "CORD", 24, t.cells ? 1 : 0);
        std::vector<Row3> rows(n);
        for (std::size_t k = 0; k < t.frames; ++k) {
            const double cell[6] = {30.0 + 0.5 * static_cast<double>(k), 0.0, 31.0, 0.0, 0.0, 32.0};
            for (std::size_t j = 0; j < n; ++j) rows[j] = value(k, j);
            if (t.cells) f.cell64(cell);
            f.coords(rows);
        }
        auto r = open_bytes(dir, f);
        std::vector<float> flat(3 * n * 7, -1.0f);
        std::size_t k = 0;
        while (k < t.frames) {
            const std::size_t got = r->read_chunk_into_coords3(7, flat);
            ASSERT_EQ(got, std::min<std::size_t>(7, t.frames - k)) << k;
            for (std::size_t i = 0; i < got; ++i, ++k)
                for (std::size_t j = 0; j < n; ++j)
                    for (int c = 0; c < 3; ++c) ASSERT_EQ(flat[3 * (i * n + j) + c], value(k, j)[c]) << k << " " << j;
            if (k % 3 == 0 && k < t.frames) {
                FrameChunkBuilder b(n, 1);
                b.include_box = true;
                ASSERT_EQ(r->read_chunk(1, b), 1u);
                const auto chunk = b.finish_take();
                if (t.cells)
                    EXPECT_FLOAT_EQ(chunk.box[0].lengths[0], 30.0f + 0.5f * static_cast<float>(k)) << k;
                else
                    EXPECT_EQ(chunk.box[0].kind, FrameBox::Kind::None) << k;
                for (int c = 0; c < 3; ++c) EXPECT_EQ(chunk.coords[n - 1][c], value(k, n - 1)[c]) << k;
                ++k;
            }
        }
        EXPECT_EQ(r->read_chunk_into_coords3(7, flat), 0u);
    }
}

// Selected reads of large frames take the selected atoms alone from each record: the rows of the
// whole read, in every byte order, marker width and scale, with cells and without, for atoms in any
// order (repeated, spread to both ends, or a span at the start), in the builder and the flat array,
// a chunk at a time, with the reader left at the next frame.
TEST(DcdReader, LargeFramesReadSelectedAsWhole) {
    ScratchDir dir;
    const std::size_t n = 16384 + 5;
    const auto first = sample_coords(n, 3), second = sample_coords(n, 4);
    const double cell[6] = {30.0, 0.0, 31.0, 0.0, 0.0, 32.0};
    std::vector<std::uint32_t> head(3341);
    for (std::uint32_t j = 0; j < head.size(); ++j) head[j] = j;
    const std::vector<std::vector<std::uint32_t>> picks = {
        {static_cast<std::uint32_t>(n - 1), 0, 17, 17, 12000}, {9000}, head};
    for (int width : {4, 8}) {
        for (bool big : {false, true}) {
            for (bool cells : {true, false}) {
                for (float scale : {1.0f, 0.1f}) {
                    DcdBytes f(width, big);
                    f.preamble(static_cast<std::int32_t>(n), 3, "CORD", 24, cells ? 1 : 0);
                    for (const auto* rows : {&first, &second, &first}) {
                        if (cells) f.cell64(cell);
                        f.coords(*rows);
                    }
                    auto r = open_bytes(dir, f, scale);
                    const auto want = all_rows(read_all(*r, 3));
                    for (const auto& sel : picks) {
                        SCOPED_TRACE(::testing::Message() << width << big << cells << scale << " " << sel.size());
                        r->reset();
                        FrameChunkBuilder b(sel.size(), 2);
                        b.include_box = true;
                        ASSERT_EQ(r->read_chunk_selected(2, sel, b), 2u);
                        auto c = b.finish_take();
                        for (std::size_t k = 0; k < 2; ++k)
                            for (std::size_t j = 0; j < sel.size(); ++j)
                                ASSERT_EQ(c.coords[k * sel.size() + j], want[k * n + sel[j]]) << k << " " << j;
                        EXPECT_EQ(c.box[1].kind, cells ? FrameBox::Kind::Orthorhombic : FrameBox::Kind::None);
                        std::vector<float> flat(3 * sel.size() * 2, -1.0f);
                        ASSERT_EQ(r->read_chunk_into_coords3_selected(2, sel, flat), 1u);
                        for (std::size_t j = 0; j < sel.size(); ++j)
                            for (int a = 0; a < 3; ++a) ASSERT_EQ(flat[3 * j + a], want[2 * n + sel[j]][a]) << j;
                        EXPECT_EQ(flat[3 * sel.size()], -1.0f);
                        EXPECT_EQ(r->read_chunk_into_coords3_selected(2, sel, flat), 0u);
                    }
                }
            }
        }
    }
}

// The block decode checks the frame's markers before it writes anything: a damaged frame fails with
// the message the buffered read gives and leaves its part of the array as it was; a file cut inside
// the z payload is an Io error.
TEST(DcdReader, LargeFrameErrorsLeaveTheArrayUntouched) {
    ScratchDir dir;
    const std::size_t n = 16384 + 3;
    std::vector<Row3> rows(n, Row3{1.0f, 2.0f, 3.0f});
    DcdBytes good;
    good.preamble(static_cast<std::int32_t>(n)).coords(rows).coords(rows);
    const auto base = good.bytes();
    const std::size_t frame1 = 196 + 3 * (4 * n + 8);  // second frame's x opening marker
    const std::size_t payload = 4 * n;
    struct Patch {
        std::size_t offset;
        const char* message;
    };
    const std::vector<Patch> patches = {
        {frame1 + 4 + payload, "float record length mismatch"},        // x closing marker
        {frame1 + 8 + payload, "unexpected float record length"},      // y opening marker
        {frame1 + 12 + 2 * payload, "float record length mismatch"},   // y closing marker
        {frame1 + 16 + 2 * payload, "unexpected float record length"}, // z opening marker
        {frame1 + 20 + 3 * payload, "float record length mismatch"},   // z closing marker
    };
    for (const auto& p : patches) {
        auto bytes = base;
        const std::int32_t bad = 12;
        std::memcpy(bytes.data() + p.offset, &bad, 4);
        write_bytes(dir / "f.dcd", bytes);
        auto r = DcdReader::open(dir / "f.dcd");
        std::vector<float> flat(3 * n * 2, -1.0f);
        expect_error([&] { r->read_chunk_into_coords3(2, flat); }, Kind::Parse, p.message);
        EXPECT_EQ(flat[0], 1.0f);
        EXPECT_TRUE(std::all_of(flat.begin() + 3 * n, flat.end(), [](float v) { return v == -1.0f; })) << p.message;
        // The buffered read of the same file fails alike.
        auto again = DcdReader::open(dir / "f.dcd");
        FrameChunkBuilder b(n, 2);
        expect_error([&] { again->read_chunk(2, b); }, Kind::Parse, p.message);
        // So do the selected reads, which take a few atoms of each record.
        const std::uint32_t sel[] = {5, 16000};
        auto picked = DcdReader::open(dir / "f.dcd");
        FrameChunkBuilder bs(2, 2);
        expect_error([&] { picked->read_chunk_selected(2, sel, bs); }, Kind::Parse, p.message);
        picked->reset();
        std::vector<float> flat_sel(12, -1.0f);
        expect_error([&] { picked->read_chunk_into_coords3_selected(2, sel, flat_sel); }, Kind::Parse, p.message);
        EXPECT_TRUE(std::all_of(flat_sel.begin() + 6, flat_sel.end(), [](float v) { return v == -1.0f; }));
    }
    write_bytes(dir / "f.dcd", std::vector<unsigned char>(base.begin(), base.end() - 12));
    auto r = DcdReader::open(dir / "f.dcd");
    std::vector<float> flat(3 * n * 2, -1.0f);
    expect_kind([&] { r->read_chunk_into_coords3(2, flat); }, Kind::Io);
    EXPECT_EQ(flat[3 * n], -1.0f);
    r->reset();
    const std::uint32_t sel[] = {0, static_cast<std::uint32_t>(n - 1)};
    FrameChunkBuilder b(2, 2);
    expect_kind([&] { r->read_chunk_selected(2, sel, b); }, Kind::Io);
}

// Large frames are read from a mapping of the file. A file cut short after it was mapped fails the
// frame it cuts into as a file that ends early, with that frame's part of the array untouched, and
// the same reader reads the whole file again once it is back.
TEST(DcdReader, FileCutShortUnderTheMappingIsAnIoError) {
    ScratchDir dir;
    const auto path = dir / "cut.dcd";
    const std::size_t n = 16384 + 3;
    std::vector<Row3> frames[3];
    for (int k = 0; k < 3; ++k) frames[k] = sample_coords(n, 11 + k);
    {
        auto w = DcdWriter::create(path, n, 3);
        for (const auto& f : frames) w->write_frame(f, FrameBox::orthorhombic(50.0f, 50.0f, 50.0f));
    }
    const auto bytes = read_bytes(path);
    const std::size_t frame_bytes = 56 + 3 * (4 * n + 8);
    const std::size_t third = bytes.size() - frame_bytes;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t cuts[] = {
        (third + 60 + page - 1) / page * page,  // inside the x payload, on a page boundary
        (bytes.size() - 9000) / page * page,  // inside the z payload, on a page boundary
        bytes.size() - 100,                   // inside the last page
        bytes.size() - 1,                     // the last marker's last byte
    };
    const auto expect_frame = [&](const std::vector<float>& flat, std::size_t slot, int k) {
        for (std::size_t j = 0; j < n; ++j)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(flat[3 * (slot * n + j) + c], frames[k][j][c]) << k << " " << j;
    };
    for (std::size_t cut : cuts) {
        write_bytes(path, bytes);
        auto r = DcdReader::open(path);
        std::vector<float> flat(3 * n * 2, -1.0f);
        ASSERT_EQ(r->read_chunk_into_coords3(1, flat), 1u);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        expect_error([&] { r->read_chunk_into_coords3(2, flat); }, Kind::Io, "unexpected end of file");
        SCOPED_TRACE(cut);
        expect_frame(flat, 0, 1);
        EXPECT_TRUE(std::all_of(flat.begin() + 3 * n, flat.end(), [](float v) { return v == -1.0f; })) << cut;
        write_bytes(path, bytes);
        r->reset();
        ASSERT_EQ(r->read_chunk_into_coords3(2, flat), 2u);
        expect_frame(flat, 0, 0);
        expect_frame(flat, 1, 1);
        ASSERT_EQ(r->read_chunk_into_coords3(2, flat), 1u);
        expect_frame(flat, 0, 2);
    }
}

// A file cut short and restored again and again while frames are read from its mapping: every read
// either gives the file's frames or fails as a file that ends early, and none takes the process down.
TEST(DcdReader, FileCutWhileItsFramesAreCopiedIsNeverACrash) {
    ScratchDir dir;
    const auto path = dir / "race.dcd";
    const std::size_t n = 16384 + 3;
    const std::size_t frames = 4;
    {
        auto w = DcdWriter::create(path, n, frames);
        for (std::size_t k = 0; k < frames; ++k) w->write_frame(sample_coords(n, 5 + static_cast<unsigned>(k)), FrameBox::none());
    }
    const auto bytes = read_bytes(path);
    auto reference = DcdReader::open(path);
    std::vector<float> want(3 * n * frames);
    ASSERT_EQ(reference->read_chunk_into_coords3(frames, want), frames);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t cut = (bytes.size() / 2) / page * page;  // page-aligned: the bytes left never change
    std::atomic<bool> stop{false};
    std::thread cutter([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        while (!stop.load()) {
            if (::ftruncate(fd, static_cast<off_t>(cut)) != 0) break;
            if (::pwrite(fd, bytes.data() + cut, bytes.size() - cut, static_cast<off_t>(cut)) !=
                static_cast<ssize_t>(bytes.size() - cut))
                break;
        }
        ::close(fd);
    });
    auto r = DcdReader::open(path);
    std::vector<float> flat(3 * n * frames);
    std::size_t whole = 0, short_reads = 0, failed = 0;
    for (int round = 0; round < 300; ++round) {
        r->reset();
        std::fill(flat.begin(), flat.end(), -1.0f);
        try {
            if (round % 2 == 1) {
                // A few atoms of each frame, from the mapping or (after a fault) through positioned reads.
                const std::uint32_t sel[] = {static_cast<std::uint32_t>(n - 1), 2, 9000};
                const std::size_t got = r->read_chunk_into_coords3_selected(frames, sel, flat);
                for (std::size_t k = 0; k < got; ++k)
                    for (std::size_t j = 0; j < 3; ++j)
                        for (int a = 0; a < 3; ++a)
                            ASSERT_EQ(flat[9 * k + 3 * j + a], want[3 * (k * n + sel[j]) + a]) << round << " " << k;
                (got == frames ? whole : short_reads) += 1;
                continue;
            }
            const std::size_t got = r->read_chunk_into_coords3(frames, flat);
            ASSERT_TRUE(std::equal(flat.begin(), flat.begin() + 3 * n * got, want.begin())) << round;
            (got == frames ? whole : short_reads) += 1;  // a file cut between frames holds fewer
        } catch (const TrajError& e) {
            ASSERT_EQ(e.kind(), Kind::Io) << e.what();
            ++failed;
        }
    }
    stop.store(true);
    cutter.join();
    EXPECT_EQ(whole + short_reads + failed, 300u);
}

TEST(DcdReader, SkipSelectionAndReset) {
    ScratchDir dir;
    {
        auto w = DcdWriter::create(dir / "s.dcd", 3, 3);
        for (int k = 0; k < 3; ++k) {
            auto c = kThree;
            c[0][0] = static_cast<float>(k);
            w->write_frame(c, FrameBox::orthorhombic(9.0f, 9.0f, 9.0f));
        }
    }
    auto r = DcdReader::open(dir / "s.dcd");
    EXPECT_EQ(r->skip_frames(0), 0u);
    EXPECT_EQ(r->skip_frames(5), 3u);
    FrameChunkBuilder b(3, 2);
    EXPECT_EQ(r->read_chunk(2, b), 0u);
    r->reset();

    const std::uint32_t bad[] = {0, 3};
    expect_error([&] { r->read_chunk_selected(2, bad, b); }, Kind::Mismatch,
                 "selection index 3 out of bounds for trajectory with 3 atoms");
    const std::uint32_t sel[] = {2, 0, 0};
    EXPECT_EQ(r->read_chunk_selected(2, sel, b), 2u);
    auto c = b.finish_take();
    EXPECT_EQ(c.coords[0], (Row4{-7.5f, 8.25f, 9.0f, 1.0f}));
    EXPECT_EQ(c.coords[3 + 1][0], 1.0f);
    EXPECT_EQ(c.box[1], FrameBox::orthorhombic(9.0f, 9.0f, 9.0f));
    b.reclaim(std::move(c));
    EXPECT_EQ(r->read_chunk_selected(2, sel, b), 1u);
    const std::uint32_t none[] = {0};
    EXPECT_EQ(r->read_chunk_selected(0, std::span<const std::uint32_t>(none, 0), b), 0u);
    r->reset();
    EXPECT_EQ(r->read_chunk(1, b), 1u);
    EXPECT_EQ(b.finish_take().coords[0][0], 0.0f);
}

TEST(DcdReader, DamagedFilesNeverCrash) {
    ScratchDir dir;
    const auto path = dir / "d.dcd";
    {
        auto w = DcdWriter::create(path, 7, 3);
        for (int k = 0; k < 3; ++k) w->write_frame(sample_coords(7, k), FrameBox::orthorhombic(5.0f, 6.0f, 7.0f));
    }
    const auto bytes = read_bytes(path);
    for (const auto& copy : damaged_copies(bytes, 3, 200)) {
        write_bytes(path, copy);
        read_everything_tolerantly([&] { return DcdReader::open(path); });
    }
}

}  // namespace
}  // namespace dcd_test
}  // namespace quor_io
