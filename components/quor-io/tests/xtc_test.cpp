/*
 * Writes small XTC files into a scratch directory, reads them back and compares counts,
 * coordinates, boxes, times and error texts with what went in. The usual path is that write_frames
 * or an XtcWriter makes the file, XtcReader opens it, and a FrameChunkBuilder or read_all collects
 * chunks of frames. A reader keeps a cursor that reads and skips move forward and reset puts back
 * at the first frame, so the calls inside a test depend on their order. Further tests change bytes
 * of a written file before reading it, or compare several ways of reading the same real
 * trajectory.
 */
#include "quor_io/xtc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "binary_traj_fixtures.hpp"

namespace quor_io {
namespace xtc_test {
namespace {

using namespace quor_io::testing;
using Kind = TrajError::Kind;

// Three atoms stay below the limit of 9 up to which XTC stores plain floats, so tests built on
// these rows do not go through coordinate compression.
const std::vector<Row3> kThree = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {-7.5f, 8.25f, 9.0f}};

std::string xtc_call_error(const char* task, const char* code) {
    return std::string("xtc error: Error while ") + task + ": C API returned error code " + code;
}

// Frame k is `coords` with the x of atom 0 moved by k, step k and time 0.5 * k ps. That shift is
// what tells frames apart: with kThree, atom 0 has x = 1, 2, 3 in frames 0, 1, 2. The writer is
// destroyed on return, before a caller opens the file.
void write_frames(const std::filesystem::path& path, const std::vector<Row3>& coords, int frames,
                  const FrameBox& box = FrameBox::orthorhombic(30.0f, 40.0f, 50.0f)) {
    auto w = XtcWriter::create(path, coords.size());
    for (int k = 0; k < frames; ++k) {
        auto c = coords;
        c[0][0] += static_cast<float>(k);
        w->write_frame(c, box, static_cast<std::size_t>(k), 0.5f * static_cast<float>(k));
    }
}

TEST(XtcReader, OpeningErrors) {
    ScratchDir dir;
    // The library's text, then the file: a file that is not XTC says so.
    const auto quoted = [&](const char* name) {
        std::string text(1, '"');
        text += (dir / name).string();
        text += '"';
        return text;
    };
    write_bytes(dir / "empty.xtc", {});
    expect_error([&] { XtcReader::open(dir / "empty.xtc"); }, Kind::Parse,
                 xtc_call_error("reading atom number from trajectory", "ExdrEndOfFile") + " in " + quoted("empty.xtc"));
    const auto missing = dir / "missing.xtc";
    expect_error([&] { XtcReader::open(missing); }, Kind::Parse,
                 "xtc error: Could not open file at \"" + missing.string() + "\" in mode Read");
    // 64 bytes of 0x11 are long enough for a header, so the wrong magic number is what fails here
    // and not the end of the file.
    write_bytes(dir / "magic.xtc", std::vector<unsigned char>(64, 0x11));
    expect_error([&] { XtcReader::open(dir / "magic.xtc"); }, Kind::Parse,
                 xtc_call_error("reading atom number from trajectory", "ExdrMagic") + ": " + quoted("magic.xtc") +
                     " is not an XTC file");
    // A header announcing far more atoms than the file could hold is refused before allocating.
    write_bytes(dir / "huge.xtc", {0, 0, 0x07, 0xcb, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0});
    expect_error([&] { XtcReader::open(dir / "huge.xtc"); }, Kind::Parse,
                 xtc_call_error("reading atom number from trajectory", "ExdrHeader") + " in " + quoted("huge.xtc"));
    // The explicit length 12 keeps the NUL inside the name; built from the literal alone, the
    // string would stop at "bad". A C API would cut the path at the same place, so opening has to
    // refuse it.
    expect_kind([&] { XtcReader::open(std::string("bad\0name.xtc", 12)); }, Kind::Parse);
}

TEST(XtcWriterReader, ChunksBoxesAndTimes) {
    ScratchDir dir;
    write_frames(dir / "a.xtc", kThree, 3);
    auto r = XtcReader::open(dir / "a.xtc");
    EXPECT_EQ(r->n_atoms(), 3u);
    EXPECT_FALSE(r->n_frames_hint());
    // Room for 3 atoms and 2 frames per chunk, so the three frames arrive as chunks of 2 and 1,
    // then 0 at the end.
    FrameChunkBuilder b(3, 2);
    EXPECT_EQ(r->read_chunk(2, b), 2u);
    auto c = b.finish_take();
    EXPECT_EQ(c.box[1], FrameBox::orthorhombic(30.0f, 40.0f, 50.0f));
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 0.5f}));
    // Rows of a chunk lie frame after frame: row 3 is atom 0 of frame 1 (x = 1 + 1), row 5 is atom
    // 2 of the same frame. The fourth component of a row is 1.
    EXPECT_NEAR(c.coords[3][0], 2.0f, 1e-5);
    EXPECT_NEAR(c.coords[5][1], 8.25f, 1e-5);
    EXPECT_EQ(c.coords[5][3], 1.0f);
    // Gives the taken chunk back to the builder, which is then filled again by the next reads.
    b.reclaim(std::move(c));
    EXPECT_EQ(r->read_chunk(2, b), 1u);
    EXPECT_EQ(r->read_chunk(2, b), 0u);
    EXPECT_EQ(r->read_chunk(0, b), 0u);
}

TEST(XtcWriterReader, BoxKindsAndDefaultTime) {
    ScratchDir dir;
    quor_core::Mat3f tric{};
    tric[0] = {30.0f, 0.0f, 0.0f};
    tric[1] = {0.5f, 30.0f, 0.0f};
    tric[2] = {0.0f, 0.0f, 30.0f};
    {
        // The inner block ends the writer's life before the file is opened for reading.
        auto w = XtcWriter::create(dir / "b.xtc", 3);
        // Without a time the step number is stored as the time, hence 7.0 below for step 7, while
        // step 8 keeps its own 1.5.
        w->write_frame(kThree, FrameBox::none(), 7, std::nullopt);
        w->write_frame(kThree, FrameBox::triclinic(tric), 8, 1.5f);
        w->flush();
    }
    auto r = XtcReader::open(dir / "b.xtc");
    auto c = read_all(*r, 4).at(0);
    EXPECT_EQ(c.box[0], FrameBox::none());  // written as a zero matrix, read as no box
    ASSERT_EQ(c.box[1].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(c.box[1].matrix[1][0], 0.5f, 1e-6);
    EXPECT_EQ(*c.time_ps, (std::vector<float>{7.0f, 1.5f}));
    r->reset();
    // With box and time switched off the chunk has no time array and an empty box list, rather
    // than entries filled with defaults.
    auto no_time = read_all(*r, 4, /*box=*/false, /*time=*/false).at(0);
    EXPECT_FALSE(no_time.time_ps);
    EXPECT_TRUE(no_time.box.empty());
}

TEST(XtcWriterReader, CompressedCoordinatesKeepTheirPrecision) {
    ScratchDir dir;
    // Enough atoms for compression, with water-like neighbours (small-delta runs) and a few far
    // outliers (large jumps).
    auto coords = sample_coords(3000);
    coords[100] = {-900.0f, 1200.0f, 3.0f};
    coords[2000] = {5000.0f, -4000.0f, 77.0f};
    write_frames(dir / "c.xtc", coords, 2);
    auto r = XtcReader::open(dir / "c.xtc");
    const auto rows = all_rows(read_all(*r, 2));
    ASSERT_EQ(rows.size(), 6000u);
    float worst = 0.0f;
    for (std::size_t j = 0; j < coords.size(); ++j)
        for (int k = 0; k < 3; ++k) {
            // Rows from 3000 on belong to frame 1, in which write_frames moved the x of atom 0 by
            // 1; every other value equals the input.
            const float want = coords[j][static_cast<std::size_t>(k)] + (j == 0 && k == 0 ? 1.0f : 0.0f);
            worst = std::max(worst, std::abs(rows[3000 + j][static_cast<std::size_t>(k)] - want));
        }
    // Rounding to the nearest step costs up to 0.005 Å; the remaining 0.0001 is room for float
    // arithmetic.
    EXPECT_LT(worst, 0.0051f);  // precision 1000 per nm = 0.01 Å steps
}

TEST(XtcReader, SkipSelectionBulkAndReset) {
    ScratchDir dir;
    const auto coords = sample_coords(40);
    write_frames(dir / "s.xtc", coords, 4);
    auto r = XtcReader::open(dir / "s.xtc");
    const auto all = all_rows(read_all(*r, 3));
    r->reset();
    EXPECT_EQ(r->skip_frames(0), 0u);
    // A skip returns the frames it really passed, here 4 of the 10 asked for, and leaves the
    // cursor at the end, so the read after it delivers nothing.
    EXPECT_EQ(r->skip_frames(10), 4u);
    FrameChunkBuilder b(40, 2);
    EXPECT_EQ(r->read_chunk(2, b), 0u);
    r->reset();
    EXPECT_EQ(r->skip_frames(1), 1u);

    // With 40 atoms the valid indices are 0 to 39, so 40 is the first one out of range. The
    // refused call must not move the cursor: the next read still starts at frame 1.
    const std::uint32_t bad[] = {1, 40};
    expect_error([&] { r->read_chunk_selected(2, bad, b); }, Kind::Mismatch,
                 "selection index 40 out of bounds for trajectory with 40 atoms");
    // Out of order and with a repeat: rows follow the selection, not the file, and a repeated
    // index gives a repeated row.
    const std::uint32_t sel[] = {39, 2, 2};
    EXPECT_EQ(r->read_chunk_selected(2, sel, b), 2u);  // frames 1 and 2
    auto c = b.finish_take();
    EXPECT_EQ(c.coords[0], all[40 + 39]);
    // Three rows per frame, so row 3 + 2 is the third selected atom (2) of the second frame read,
    // which is file frame 2 and starts at row 80 of the whole read.
    EXPECT_EQ(c.coords[3 + 2], all[80 + 2]);
    EXPECT_EQ(c.coords[3 + 1], c.coords[3 + 2]);

    // One float short of a 40-atom frame. A frame is delivered whole or not at all, so the count
    // is 0 and the cursor stays where it was.
    std::vector<float> flat(3 * 40 - 1);
    EXPECT_EQ(r->read_chunk_into_coords3(5, flat), 0u);
    flat.resize(3 * 40 * 2);
    EXPECT_EQ(r->read_chunk_into_coords3(0, flat), 0u);
    // Five frames are asked for and the array holds two, but only one is left in the file.
    EXPECT_EQ(r->read_chunk_into_coords3(5, flat), 1u);  // frame 3, the last
    EXPECT_EQ(flat[3 * 7 + 1], all[120 + 7][1]);
    r->reset();
    // Three selected atoms of three coordinates make 9 floats per frame, so frame 3 starts at 27
    // with the x of atom 39.
    std::vector<float> flat_sel(9 * 4);
    EXPECT_EQ(r->read_chunk_into_coords3_selected(4, sel, flat_sel), 4u);
    EXPECT_EQ(flat_sel[9 * 3], all[120 + 39][0]);
}

// The refused frames must leave no bytes behind, not even a header, which is why the file is still
// empty after the flush at the end.
TEST(XtcWriter, RejectsWhatItCannotStore) {
    ScratchDir dir;
    auto w = XtcWriter::create(dir / "w.xtc", 12);
    // The atom count is compared with the one given to create, so a frame of 4 rows fails before
    // its values matter.
    expect_error([&] { w->write_frame(std::vector<Row3>(4), FrameBox::none(), 0, std::nullopt); }, Kind::Mismatch,
                 "frame atom count 4 does not match writer atom count 12");
    auto coords = sample_coords(12);
    // Row 3 is atom 4 in the message, which counts from one. Twelve atoms are needed here, as the
    // refusal applies to frames that are compressed, those of more than 9 atoms.
    coords[3][1] = std::numeric_limits<float>::quiet_NaN();
    expect_error([&] { w->write_frame(coords, FrameBox::none(), 0, std::nullopt); }, Kind::Invalid,
                 "xtc y coordinate 'nan' of atom 4 cannot be compressed: XTC keeps the positions of more than 9 "
                 "atoms as integers of 0.001 nm");
    // Finite but too large: 1e12 Å is 1e11 nm, or 1e14 steps of 0.001 nm, far beyond a 32-bit
    // integer.
    coords[3][1] = 1e12f;
    expect_kind([&] { w->write_frame(coords, FrameBox::none(), 0, std::nullopt); }, Kind::Invalid);
    // The step is a signed 32-bit word in the file, so 2^31 is the first value that does not fit.
    expect_kind([&] { w->write_frame(sample_coords(12), FrameBox::none(), std::size_t{1} << 31, std::nullopt); },
                Kind::Parse);
    w->flush();
    EXPECT_EQ(std::filesystem::file_size(dir / "w.xtc"), 0u);
    const auto missing = dir / "no" / "w.xtc";
    expect_error([&] { XtcWriter::create(missing, 3); }, Kind::Parse,
                 "xtc error: Could not open file at \"" + missing.string() + "\" in mode Write");
}

TEST(XtcReader, NegativeStepIsAnError) {
    ScratchDir dir;
    write_frames(dir / "n.xtc", kThree, 1);
    auto bytes = read_bytes(dir / "n.xtc");
    // Step 0 becomes 0xff000000, which is -16777216 as a signed word. The atom count before it is
    // untouched, so opening still succeeds and the error comes from the read.
    bytes[8] = 0xff;  // step word (big-endian) at bytes 8..11
    write_bytes(dir / "n.xtc", bytes);
    auto r = XtcReader::open(dir / "n.xtc");
    FrameChunkBuilder b(3, 1);
    // Caught by hand because only parts of the message are checked, not its whole text.
    try {
        r->read_chunk(1, b);
        ADD_FAILURE() << "negative step accepted";
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), Kind::Parse);
        EXPECT_NE(e.message().find("step"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("reading trajectory"), std::string::npos) << e.message();
    }
    // The failed frame must not stay behind half added in the builder.
    EXPECT_EQ(b.n_frames(), 0u);
}

TEST(XtcReader, DamagedFilesNeverCrash) {
    ScratchDir dir;
    const auto path = dir / "d.xtc";
    // Sixty atoms are enough for compressed coordinates, so damage can also reach the packed data.
    write_frames(path, sample_coords(60), 3);
    const auto bytes = read_bytes(path);
    // Each copy is made from the intact bytes kept in memory, so damage does not add up from one
    // round to the next.
    for (const auto& copy : damaged_copies(bytes, 5, 400)) {
        write_bytes(path, copy);
        read_everything_tolerantly([&] { return XtcReader::open(path); });
    }
}

TEST(XtcRealFile, ReadPathsAgree) {
    QUOR_REQUIRE_DATA(path, "adk_oplsaa.xtc");
    auto r = XtcReader::open(path);
    EXPECT_EQ(r->n_atoms(), 47681u);
    const auto one = all_rows(read_all(*r, 1));
    ASSERT_EQ(one.size(), 10u * 47681u);
    r->reset();
    EXPECT_EQ(all_rows(read_all(*r, 3)), one);
    r->reset();
    // Passing over 8 of the 10 frames must land exactly where reading them would, so the rest
    // equals the whole read from row 8 * 47681 on.
    EXPECT_EQ(r->skip_frames(8), 8u);
    const auto tail = all_rows(read_all(*r, 64));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), one.begin() + 8 * 47681));
}

// Selected reads give the whole read's values bit for bit, into rows and into flat arrays: every
// atom in order (read as a whole frame), a prefix, and scattered atoms out of order with repeats
// and the last atom (whose row ends the decoded values).
TEST(XtcRealFile, SelectedReadsMatchTheWholeRead) {
    for (const char* name : {"cobrotoxin.xtc", "adk_oplsaa.xtc"}) {
        SCOPED_TRACE(name);
        const auto path = ::quor_io::testing::mdanalysis_data(name);
        if (!path) GTEST_SKIP() << "MDAnalysisTests data file " << name << " missing";
        auto r = XtcReader::open(*path);
        const std::size_t n = r->n_atoms();
        const auto whole = all_rows(read_all(*r, 4));
        const std::size_t frames = whole.size() / n;
        std::vector<std::uint32_t> every(n), prefix(n - 1);
        for (std::size_t j = 0; j < n; ++j) every[j] = static_cast<std::uint32_t>(j);
        std::copy(every.begin(), every.end() - 1, prefix.begin());
        const auto last = static_cast<std::uint32_t>(n - 1);
        std::vector<std::uint32_t> scattered = {last, 0, 7, 7, last / 2, last, 1};
        for (const auto* sel : {&every, &prefix, &scattered}) {
            SCOPED_TRACE(sel->size());
            r->reset();
            // Sized by the number of selected atoms, not by the atoms in the file.
            FrameChunkBuilder b(sel->size(), 4);
            std::vector<Row4> rows;
            while (r->read_chunk_selected(4, *sel, b) > 0) {
                const auto c = b.finish_take();
                rows.insert(rows.end(), c.coords.begin(), c.coords.end());
            }
            r->reset();
            std::vector<float> flat(3 * sel->size() * frames);
            ASSERT_EQ(r->read_chunk_into_coords3_selected(frames, *sel, flat), frames);
            ASSERT_EQ(rows.size(), sel->size() * frames);
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t j = 0; j < sel->size(); ++j) {
                    // Row j of frame f in a selected read belongs to atom sel[j], found in the
                    // whole read at f * n + sel[j].
                    const Row4& want = whole[f * n + (*sel)[j]];
                    const std::size_t at = f * sel->size() + j;
                    // Comparing bytes is stricter than ==, which would take 0.0 and -0.0 as equal.
                    ASSERT_EQ(std::memcmp(rows[at].data(), want.data(), sizeof(Row4)), 0) << f << " " << j;
                    ASSERT_EQ(std::memcmp(&flat[3 * at], want.data(), 3 * sizeof(float)), 0) << f << " " << j;
                }
            }
        }
    }
}

// The frames left are counted exactly on files GROMACS and MDAnalysis wrote, at the start and part
// way through, whatever their frames' sizes (those of the random walk grow as it spreads, 476 to 604
// bytes), and the reader goes on from where it stood.
TEST(XtcRealFile, FrameEstimateCountsTheFramesLeft) {
    for (const char* name : {"adk_oplsaa.xtc", "cobrotoxin.xtc", "xtc_test_only_10_frame_10_atoms.xtc",
                             "xyz_random_walk.xtc"}) {
        SCOPED_TRACE(name);
        const auto path = ::quor_io::testing::mdanalysis_data(name);
        if (!path) GTEST_SKIP() << "MDAnalysisTests data file " << name << " missing";
        auto r = XtcReader::open(*path);
        const auto at_start = r->n_frames_estimate();
        // Skipping without a limit counts the frames by walking to the end, which gives the number
        // the estimate is held against.
        const std::size_t frames = r->skip_frames(std::numeric_limits<std::size_t>::max());
        EXPECT_EQ(at_start, std::optional<std::size_t>(frames));
        // At the end the estimate is a known 0, not an empty value.
        EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(0));
        r->reset();
        ASSERT_EQ(r->skip_frames(frames / 2), frames / 2);
        // Written as a difference so that it also holds for odd counts: of 11 frames 5 are skipped
        // and 6 remain.
        EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(frames - frames / 2));
        EXPECT_EQ(r->skip_frames(std::numeric_limits<std::size_t>::max()), frames - frames / 2);
        EXPECT_FALSE(r->n_frames_hint());
    }
}

// A first frame that compresses far worse than the rest (atoms spread over a loose box, then packed
// close) is counted as any other; a frame cut short at the end of the file is not counted, as a read
// does not deliver it. Three atoms store plain floats and are counted the same way.
TEST(XtcReader, FrameEstimateIsExactWhenTheFirstFrameIsTheLargest) {
    ScratchDir dir;
    const std::size_t n = 500;
    const auto path = dir / "loose.xtc";
    {
        auto w = XtcWriter::create(path, n);
        for (std::size_t k = 0; k < 40; ++k) {
            std::vector<Row3> c(n);
            // Frame 0 scatters the atoms over 0 to 20000 Å by a multiplicative hash, which gives
            // long packed data. Later frames keep each axis within 0.04 Å, which packs into very
            // few bytes.
            for (std::size_t j = 0; j < n; ++j)
                for (int d = 0; d < 3; ++d)
                    c[j][d] = k == 0 ? 0.2f * static_cast<float>((j * 2654435761u + d * 40503u) % 100000u)
                                     : 0.01f * static_cast<float>((j * 7 + k) % 5) + 0.3f * static_cast<float>(d);
            w->write_frame(c, FrameBox::orthorhombic(40.0f, 40.0f, 40.0f), k, std::nullopt);
        }
    }
    auto bytes = read_bytes(path);
    auto r = XtcReader::open(path);
    EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(40));
    // The file's size over the first frame's (from its packed byte count) falls well short.
    const std::size_t packed = std::size_t{bytes[88]} << 24 | std::size_t{bytes[89]} << 16 |
                               std::size_t{bytes[90]} << 8 | std::size_t{bytes[91]};
    // Shows that the case is a hard one: dividing the file size by the first frame's gives less
    // than 20 for 40 frames. The 92 bytes are the header up to and including the packed byte count
    // at 88 to 91.
    EXPECT_LT(bytes.size() / (92 + packed), 20u);
    // Three missing bytes are enough to make the last frame incomplete.
    bytes.resize(bytes.size() - 3);
    write_bytes(path, bytes);
    r = XtcReader::open(path);
    EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(39));

    const auto plain = dir / "plain.xtc";
    write_frames(plain, kThree, 5);
    // Small frames have no packed byte count: 16 bytes of header, 36 of box, 4 of atom count and
    // 36 of floats make 92 bytes each, 460 for the five.
    EXPECT_EQ(XtcReader::open(plain)->n_frames_estimate(), std::optional<std::size_t>(5));
}

// A damaged header ends the count at its frame, never beyond what the file holds.
TEST(XtcReader, FrameEstimateOfADamagedHeaderStaysWithinTheFile) {
    ScratchDir dir;
    const auto path = dir / "d.xtc";
    write_frames(path, sample_coords(60), 3);
    auto bytes = read_bytes(path);
    for (std::size_t k = 88; k < 92; ++k) bytes[k] = 0;  // the packed coordinates' byte count
    write_bytes(path, bytes);
    auto r = XtcReader::open(path);
    // With a length of zero the first frame seems to end at byte 92, where packed coordinates
    // stand instead of a header. One frame is expected, not the three written.
    EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace xtc_test
}  // namespace quor_io
