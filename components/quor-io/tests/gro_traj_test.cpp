// GRO trajectories: frames, want flags, rewinding, malformed files and the writer's exact layout.
#include "quor_io/gro_traj.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "text_traj_fixtures.hpp"

namespace gro_traj_test {

using namespace quor_io;
using namespace traj_fixtures;
using Kind = TrajError::Kind;

namespace {

// Two frames of two atoms: blank lines around frames, velocities only on the second atom of the
// first frame, an orthorhombic then a triclinic box.
const char* const kTwoFrames =
    "\n  \n"
    "first t=  12.5 step= 3\n"
    "    2\n"
    "    1SOL     OW    1   0.100   0.200   0.300\n"
    "    1SOL    HW1    2   0.400   0.500   0.600  0.1000 -0.2000  0.3000\n"
    "   1.00000   2.00000   3.00000\n"
    "\n"
    "second start=3\n"
    "2\n"
    "    1SOL     OW    1   1.100   1.200   1.300\n"
    "    1SOL    HW1    2   1.400   1.500   1.600  9.9\n"
    "   1.0   2.0   3.0   0.0   0.0   0.0   0.0   0.0   0.0\n";

}  // namespace

TEST(GroTraj, ReadsFramesTimesBoxesAndVelocities) {
    TempDir dir;
    auto r = GroTrajReader::open(dir.file("a.gro", kTwoFrames));
    EXPECT_EQ(r->n_atoms(), 2u);
    // The format stores no frame count, so the reader offers no exact hint. The approximate count
    // is a separate call, tested further down.
    EXPECT_FALSE(r->n_frames_hint().has_value());
    // A chunk size of 1 makes frames[k] the k-th frame of the file, so each frame's optional parts
    // can be checked without the other frame's.
    const auto frames = read_all(*r, 1, /*velocities=*/true);
    ASSERT_EQ(frames.size(), 2u);

    const FrameChunk& f0 = frames[0];
    expect_row(f0.coords[0], 1.0f, 2.0f, 3.0f);
    expect_row(f0.coords[1], 4.0f, 5.0f, 6.0f);
    EXPECT_EQ(f0.box[0], FrameBox::orthorhombic(10.0f, 20.0f, 30.0f));
    EXPECT_EQ((*f0.time_ps)[0], 12.5f);
    ASSERT_TRUE(f0.velocities);
    // This atom's line ends after its position, but its neighbour has a velocity. The frame
    // therefore delivers velocities, and the gap is filled with a zero row.
    EXPECT_EQ((*f0.velocities)[0], (Row3{0.0f, 0.0f, 0.0f}));
    EXPECT_NEAR((*f0.velocities)[1][1], -2.0f, 1e-6f);

    const FrameChunk& f1 = frames[1];
    expect_row(f1.coords[1], 14.0f, 15.0f, 16.0f);
    // The number of values on the line decides the kind: nine values give a triclinic box even
    // though all six off-diagonal ones are zero here.
    EXPECT_EQ(f1.box[0], FrameBox::triclinic({{{10, 0, 0}, {0, 20, 0}, {0, 0, 30}}}));
    // The title says "start=3". The time is taken from the "t=" inside that word, so the marker
    // need not stand as a word of its own.
    EXPECT_EQ((*f1.time_ps)[0], 3.0f);
    // A line with four numbers carries no velocity: the frame has none.
    EXPECT_FALSE(f1.velocities.has_value());
}

TEST(GroTraj, ShortAtomLinesTitlesAndBoxLines) {
    TempDir dir;
    // An atom line may be three bare numbers without residue and atom columns. The blank line
    // after the first atom stands where the box line belongs and is consumed as that frame's box
    // line, not skipped like the blank lines between frames.
    auto r = GroTrajReader::open(
        dir.file("s.gro", "t=abc\n1\n1.0 2.0 3.0\n\nno time\n1\n 1 2 3\n 1 2 3 0 0 0 0 0.1 0\n"));
    FrameChunkBuilder b(1, 2);
    ASSERT_EQ(r->read_chunk(2, b), 2u);
    const FrameChunk c = b.finish_take();
    expect_row(c.coords[0], 10.0f, 20.0f, 30.0f);
    EXPECT_EQ(c.box[0].kind, FrameBox::Kind::None);
    // Neither title yields a time: "t=abc" has the marker but no number after it, and "no time"
    // has no marker. Neither is an error; the chunk just carries no times.
    EXPECT_FALSE(c.time_ps.has_value());
    EXPECT_EQ(c.box[1].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(c.box[1].matrix[2][0], 1.0f, 1e-6f);  // 8th value is c_x
}

TEST(GroTraj, ZeroBoxLineIsNoBox) {
    // GROMACS and our writer write "no box" as zeros.
    TempDir dir;
    auto r = GroTrajReader::open(dir.file("z.gro", "t\n1\n1.0 2.0 3.0\n0 0 0\nt\n1\n1.0 2.0 3.0\n0 0 0 0 0 0 0 0 0\n"
                                                   "t\n1\n1.0 2.0 3.0\n0 0 1\n"));
    FrameChunkBuilder b(1, 3);
    ASSERT_EQ(r->read_chunk(3, b), 3u);
    const FrameChunk c = b.finish_take();
    EXPECT_EQ(c.box[0].kind, FrameBox::Kind::None);
    EXPECT_EQ(c.box[1].kind, FrameBox::Kind::None);
    // One non-zero length is enough to make a box, so the zero test must look at all values
    // together and not stop at the first.
    EXPECT_EQ(c.box[2], FrameBox::orthorhombic(0.0f, 0.0f, 10.0f));
}

// Fixed columns leave no blank when a value fills its field, so splitting at blanks would glue
// neighbours together. In "   0.224-100.006" the decimal points lie 8 characters apart, which
// gives the width that separates 0.224 from -100.006.
TEST(GroTraj, TouchingFieldsAreReadByTheirColumns) {
    // The field width follows from the first atom line's decimal points: 8 columns for GROMACS'
    // default 3 decimals, 10 for 5 decimals (velocities carry one decimal more in the same width).
    struct Case {
        const char* name;
        std::string lines;
        // Expected values belong to the last atom in `lines` and are in ångström: -100.006 in the
        // file is -1000.06 here.
        Row3 pos;
        std::optional<Row3> vel;
    };
    // With five decimals a velocity such as -10.000000 has six decimals and fills all 10 columns.
    // The last case has a first line without touching fields, so the width found there has to
    // carry over to the second line.
    const Case cases[] = {
        {"x of -100 nm", "    1SOL     OW    1-100.006   0.224   0.300\n", {-1000.06f, 2.24f, 3.0f}, std::nullopt},
        {"y of -100 nm", "    1SOL     OW    1   0.100   0.224-100.006\n", {1.0f, 2.24f, -1000.06f}, std::nullopt},
        {"vx of -10 nm/ps",
         "    1SOL     OW    1   0.100   0.200   0.224-10.0065  0.1000 -0.2000\n",
         {1.0f, 2.0f, 2.24f},
         Row3{-100.065f, 1.0f, -2.0f}},
        {"5 decimals, first line touching",
         "    1SOL     OW    1   0.12345-100.00000   0.30000 -1.000000-10.000000  0.000000\n",
         {1.2345f, -1000.0f, 3.0f},
         Row3{-10.0f, -100.0f, 0.0f}},
        {"5 decimals, second line",
         "    1SOL     OW    1   0.12345   0.20000   0.30000\n    1SOL    HW1    2-200.00000   0.20000   0.30000\n",
         {-2000.0f, 2.0f, 3.0f},
         std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every atom line ends in a newline, so counting them gives the atom count for the file's
        // second line and n - 1 as the row to check.
        const std::size_t n = static_cast<std::size_t>(std::count(c.lines.begin(), c.lines.end(), '\n'));
        auto r = GroTrajReader::open(
            dir.file("t.gro", "touching\n" + std::to_string(n) + "\n" + c.lines + "   1.00000   1.00000   1.00000\n"));
        const auto frames = read_all(*r, 1, true);
        ASSERT_EQ(frames.size(), 1u);
        const Row4& row = frames[0].coords[n - 1];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(row[k], c.pos[k], 1e-3f);
        ASSERT_EQ(frames[0].velocities.has_value(), c.vel.has_value());
        if (c.vel) {
            for (int k = 0; k < 3; ++k) EXPECT_NEAR((*frames[0].velocities)[n - 1][k], (*c.vel)[k], 1e-3f);
        }
    }
    // Text that is no number is still refused, in columns as well.
    expect_traj_error(
        [&] {
            // The bad text "-10.0x65" is exactly 8 characters, so the columns line up and the
            // failure is due to the number itself. The message quotes the whole blank-separated
            // piece, not the single column.
            GroTrajReader::open(
                dir.file("x.gro", "t\n1\n    1SOL     OW    1   0.100-10.0x65   0.300\n1 1 1\n"));
        },
        Kind::Parse, "invalid GRO numeric field '0.100-10.0x65'");
}

TEST(GroTraj, WantFlagsAndChunking) {
    TempDir dir;
    auto r = GroTrajReader::open(dir.file("a.gro", kTwoFrames));
    FrameChunkBuilder b(2, 1);
    // Both frames in the file have a box and a time, so their absence below can come only from
    // these two flags.
    b.include_box = false;
    b.include_time = false;
    // A frame limit of 0 reads one frame.
    ASSERT_EQ(r->read_chunk(0, b), 1u);
    FrameChunk c = b.finish_take();
    EXPECT_TRUE(c.box.empty());
    EXPECT_FALSE(c.time_ps.has_value());
    // The first frame does store a velocity, but the builder was not asked for any. Velocities are
    // off unless requested, unlike box and time, which had to be switched off.
    EXPECT_FALSE(c.velocities.has_value());
    b.reclaim(std::move(c));
    ASSERT_EQ(r->read_chunk(4, b), 1u);
    // Reading past the end is not an error and can be repeated; callers may loop until they get 0.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r->read_chunk(4, b), 0u);
}

// The estimate is the unread bytes divided by the size of the first frame. Here that frame has 190
// bytes and the others 191, since "0.000000" is one character shorter than "12.500000". The file
// has 1336 bytes, and 1336 / 190 is about 7.03, so 7.
TEST(GroTraj, EstimatesTheFramesLeftFromTheFirstFramesBytes) {
    // Seven frames as GROMACS lays them out (times in the titles change their widths a little).
    std::string text;
    for (int f = 0; f < 7; ++f) {
        text += "water t= " + std::to_string(f * 12.5) + "\n    3\n";
        for (int a = 0; a < 3; ++a) text += "    1SOL     OW    1   0.100   0.200   0.300\n";
        text += "   1.00000   2.00000   3.00000\n";
    }
    TempDir dir;
    auto r = GroTrajReader::open(dir.file("seven.gro", text));
    EXPECT_EQ(r->n_frames_hint(), std::nullopt);
    // Opening has already parsed the first frame to learn the atom count, yet that frame still
    // counts as left because it has not been delivered.
    EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(7));
    FrameChunkBuilder b(3, 3);
    ASSERT_EQ(r->read_chunk(3, b), 3u);
    // Four frames of 191 bytes remain: 764 / 190 is about 4.02, so 4.
    EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(4));
    b.reclaim(b.finish_take());
    // The builder was made for 3 frames but takes 4 here: its second argument is no upper limit on
    // a chunk.
    ASSERT_EQ(r->read_chunk(8, b), 4u);
    EXPECT_EQ(r->n_frames_estimate(), std::optional<std::size_t>(0));
}

TEST(GroTraj, ResetRewindsAndKeepsStateWhenReopeningFails) {
    TempDir dir;
    const auto p = dir.file("a.gro", kTwoFrames);
    auto r = GroTrajReader::open(p);
    ASSERT_EQ(read_all(*r).size(), 2u);
    // The reader stands at the end of the file here, so this also shows that a finished reader can
    // be used again.
    r->reset();
    EXPECT_EQ(r->skip_frames(1), 1u);
    // An empty file takes over the path while the reader still holds the old one. reset() opens
    // the path anew, so it meets the empty file and fails; it must not give up the old file before
    // the new one has proved readable.
    std::filesystem::rename(dir.file("empty.gro", ""), p);
    expect_traj_error([&] { r->reset(); }, Kind::Parse, "no frames found in GRO trajectory");
    // The old file stays open at its position: the second frame is still there.
    const auto rest = read_all(*r);
    // One frame was skipped before the failed reset, so one is left. Two would mean that the
    // failure had rewound the old file.
    ASSERT_EQ(rest.size(), 1u);
    expect_row(rest[0].coords[0], 11.0f, 12.0f, 13.0f);
}

TEST(GroTraj, LaterFrameWithOtherAtomCountFails) {
    TempDir dir;
    const std::string one = "t\n2\n1 2 3\n4 5 6\n1 1 1\n";
    auto r = GroTrajReader::open(dir.file("m.gro", one + one + "t\n1\n1 2 3\n1 1 1\n"));
    FrameChunkBuilder b(2, 4);
    expect_traj_error([&] { r->read_chunk(4, b); }, Kind::Mismatch,
                      "GRO frame atom count 1 does not match first frame 2");
    // The two good frames read before the error stay in the builder, so a caller can still take
    // them after catching it.
    EXPECT_EQ(b.n_frames(), 2u);
    // After the error the reader reports the end instead of raising the same error again.
    EXPECT_EQ(r->read_chunk(4, b), 0u);
}

// open() parses the whole first frame, so each of these files fails there, before any read. The
// atom count and the units of the format are known to callers only once that has succeeded.
TEST(GroTraj, MalformedFilesFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::string content;
        Kind kind;
        const char* message;
    };
    const std::string atom = "    1SOL     OW    1   0.100   0.200   0.300\n";
    // The "huge count" is 2^64 - 1, which still parses as a count. The failure must come from the
    // missing second atom line, so storage cannot be reserved from the claimed count. In "cut
    // character" the two-byte letter straddles the end of the 20 leading columns; the line is then
    // read from its start, and '1SOL' is the first piece refused.
    const Case cases[] = {
        {"empty", "", Kind::Parse, "no frames found in GRO trajectory"},
        {"blank", "\n \r\n\t\n", Kind::Parse, "no frames found in GRO trajectory"},
        {"title only", "title\n", Kind::Parse, "truncated GRO frame while reading GRO atom count line"},
        {"bad count", "title\n  abc \n", Kind::Parse, "invalid GRO atom count 'abc'"},
        {"negative count", "title\n-1\n", Kind::Parse, "invalid GRO atom count '-1'"},
        {"overflowing count", "title\n99999999999999999999\n", Kind::Parse,
         "invalid GRO atom count '99999999999999999999'"},
        {"huge count", "title\n18446744073709551615\n" + atom, Kind::Parse,
         "truncated GRO frame while reading GRO atom line"},
        {"zero atoms", "title\n0\n1 1 1\n", Kind::Parse, "no atoms found in GRO trajectory"},
        {"missing box", "title\n1\n" + atom, Kind::Parse, "truncated GRO frame while reading GRO box line"},
        {"two numbers", "title\n1\n    1SOL     OW    1   0.100   0.200\n1 1 1\n", Kind::Parse,
         "invalid GRO atom line:     1SOL     OW    1   0.100   0.200"},
        {"bad number", "title\n1\n    1SOL     OW    1   0.100   0.200   0.3x0\n1 1 1\n", Kind::Parse,
         "invalid GRO numeric field '0.3x0'"},
        {"bad seventh number", "title\n1\n    1SOL     OW    1   1 2 3 4 5 6 x\n1 1 1\n", Kind::Parse,
         "invalid GRO numeric field 'x'"},
        {"six box values", "title\n1\n" + atom + "1 2 3 4 5 6\n", Kind::Parse,
         "GRO box line must contain 3 or 9 values"},
        {"bad box value", "title\n1\n" + atom + "1 2 y\n", Kind::Parse, "invalid GRO box value 'y'"},
        {"cut character", "title\n1\n    1SOL     OW    \xc3\xa9 1 2 3\n1 1 1\n", Kind::Parse,
         "invalid GRO numeric field '1SOL'"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir.file("bad.gro", c.content);
        expect_traj_error([&] { GroTrajReader::open(p); }, c.kind, c.message);
    }
    // A byte that is not valid UTF-8 is reported as an Io error, not as Parse, although the rest
    // of the file is well formed.
    expect_traj_error_kind([&] { GroTrajReader::open(dir.file("u.gro", "title\xff\n1\n1 2 3\n1 1 1\n")); },
                           Kind::Io);
    expect_traj_error_kind([&] { GroTrajReader::open(dir / "missing.gro"); }, Kind::Io);
}

TEST(GroTraj, ValuesThatAreNoFiniteNumberAreRefusedNamingFileAndLine) {
    TempDir dir;
    const std::string atom = "    1SOL     OW    1   0.100   0.200   0.300\n";
    // Velocities are checked even though nobody has asked for them: opening alone refuses this
    // file.
    const auto v = dir.file("v.gro", "t\n1\n    1SOL     OW    1   0.100   0.200   0.300     nan  0.0000  0.0000\n1 1 1\n");
    expect_traj_error([&] { GroTrajReader::open(v); }, Kind::Parse, v.string() + " line 3: vx 'nan' is not a finite number");
    // The second frame's line, counted from the top of the file.
    const auto z = dir.file("z.gro", "t\n1\n" + atom + "1 1 1\nt\n1\n    1SOL     OW    1   0.100   0.200     inf\n1 1 1\n");
    auto r = GroTrajReader::open(z);
    expect_traj_error([&] { read_all(*r, 2); }, Kind::Parse, z.string() + " line 7: z 'inf' is not a finite number");
}

TEST(GroTraj, RealMultiFrameFile) {
    const auto data = mdanalysis_data_dir();
    // The data comes from a separately installed package; without it the test is skipped, not
    // failed.
    if (!data) GTEST_SKIP() << "MDAnalysisTests data not installed";
    auto r = GroTrajReader::open(*data / "two_water_gro_multiframe.gro");
    ASSERT_EQ(r->n_atoms(), 6u);
    const auto frames = read_all(*r, 1);
    ASSERT_EQ(frames.size(), 2u);
    expect_row(frames[0].coords[0], 2.30f, 6.28f, 1.13f, 1e-5f);
    expect_row(frames[1].coords[0], 12.30f, 16.28f, 11.13f, 1e-5f);
    EXPECT_EQ(frames[0].box[0], FrameBox::orthorhombic(100.0f, 100.0f, 100.0f));
    EXPECT_FALSE(frames[0].time_ps.has_value());

    // Velocities on some atoms only: the others read as zero.
    auto v = GroTrajReader::open(*data / "coordinates" / "test_incomplete_vel.gro");
    const auto vf = read_all(*v, 1, true);
    ASSERT_EQ(vf.size(), 1u);
    ASSERT_TRUE(vf[0].velocities);
    EXPECT_NEAR((*vf[0].velocities)[2][1], 7.0f * 0.1f, 1e-6f);
}

// ---------------------------------------------------------------------------------------------

TEST(GroTrajWriterTest, ExactLayout) {
    TempDir dir;
    const auto p = dir / "w.gro";
    {
        auto w = GroTrajWriter::create(p, 2);
        // -10 ångström is written as -1.000 nm, and 12345 as 1234.500, which fills its 8 columns
        // and touches the 0.050 before it.
        const std::vector<Row3> pos{{1.0f, 2.0f, 3.0f}, {-10.0f, 0.5f, 12345.0f}};
        const std::vector<Row3> vel{{1.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 0.0f}};
        // Without a time the title shows the step number in its place, hence "t=   7.00000 step=
        // 7". A missing box is written as three zeros.
        w->write_frame(pos, FrameBox::none(), 7, std::nullopt, std::nullopt);
        w->write_frame(pos, FrameBox::orthorhombic(10, 20, 30), 8, 2.5f, vel);
        // These off-diagonal entries would all print as 0.00000, so the box is written with three
        // values like an orthorhombic one.
        quor_core::Mat3f near_diag{{{10, 1e-7f, 0}, {0, 20, -1e-6f}, {0, 0, 30}}};
        w->write_frame(pos, FrameBox::triclinic(near_diag), 9, 3.0f, std::nullopt);
        // 0.01 ångström is 0.00100 nm and still shows at five decimals, so nine values are
        // written: the diagonal first, then the off-diagonal entries row by row. The last row's 1
        // and 2 become the closing 0.10000 and 0.20000.
        quor_core::Mat3f tric{{{10, 0.01f, 0}, {0, 20, 0}, {1, 2, 30}}};
        w->write_frame(pos, FrameBox::triclinic(tric), 10, 4.0f, std::nullopt);
        w->flush();
    }
    const std::string atoms =
        "    1MOL     X1    1   0.100   0.200   0.300\n"
        "    1MOL     X2    2  -1.000   0.0501234.500\n";
    const std::string want =
        "Generated by vorn_md t=   7.00000 step= 7\n    2\n" + atoms + "   0.00000   0.00000   0.00000\n" +
        "Generated by vorn_md t=   2.50000 step= 8\n    2\n"
        "    1MOL     X1    1   0.100   0.200   0.300  0.1000  0.0000 -0.1000\n"
        "    1MOL     X2    2  -1.000   0.0501234.500  0.0000  0.0000  0.0000\n"
        "   1.00000   2.00000   3.00000\n"
        "Generated by vorn_md t=   3.00000 step= 9\n    2\n" +
        atoms + "   1.00000   2.00000   3.00000\n" + "Generated by vorn_md t=   4.00000 step= 10\n    2\n" +
        atoms +
        "   1.00000   2.00000   3.00000   0.00100   0.00000   0.00000   0.00000   0.10000   0.20000\n";
    EXPECT_EQ(read_text(p), want);
}

// Names and numbers have five columns each. The name is cut at its end, so X12345 becomes X1234,
// while the number keeps its last five digits, so 100000 becomes 0 and 100001 becomes 1.
TEST(GroTrajWriterTest, AtomNamesAndNumbersWrap) {
    TempDir dir;
    const auto p = dir / "big.gro";
    {
        auto w = GroTrajWriter::create(p, 100001);
        std::vector<Row3> pos(100001, Row3{0, 0, 0});
        w->write_frame(pos, FrameBox::none(), 0, 0.0f, std::nullopt);
    }
    const std::string text = read_text(p);
    EXPECT_NE(text.find("\n    1MOL  X123412345   0.000"), std::string::npos);  // atom 12345
    EXPECT_NE(text.find("\n    1MOL  X1000    0   0.000"), std::string::npos);  // atom 100000
    EXPECT_NE(text.find("\n    1MOL  X1000    1   0.000"), std::string::npos);  // atom 100001
    // The count line is not cut to five digits. The reader relies on it for the atom count, so the
    // wrapped atom numbers do no harm.
    EXPECT_NE(text.find("\n100001\n"), std::string::npos);
    auto r = GroTrajReader::open(p);
    EXPECT_EQ(r->n_atoms(), 100001u);
}

TEST(GroTrajWriterTest, RejectsBadCountsBeforeWriting) {
    TempDir dir;
    expect_traj_error([&] { GroTrajWriter::create(dir / "z.gro", 0); }, Kind::Invalid,
                      "GRO trajectory writer requires at least one atom");
    // The atom count is checked before the file is created, so a refused writer leaves nothing on
    // disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "z.gro"));
    const auto p = dir / "w.gro";
    auto w = GroTrajWriter::create(p, 4);
    const std::vector<Row3> three(3), four(4);
    expect_traj_error([&] { w->write_frame(three, FrameBox::none(), 0, std::nullopt, std::nullopt); },
                      Kind::Mismatch, "frame atom count 3 does not match writer atom count 4");
    expect_traj_error(
        [&] { w->write_frame(four, FrameBox::none(), 0, std::nullopt, std::span<const Row3>(three)); },
        Kind::Mismatch, "velocity atom count 3 does not match writer atom count 4");
    w->flush();
    // create() has made the file, but both refused frames failed before their title was written,
    // so it is still empty.
    EXPECT_EQ(read_text(p), "");
    // Missing parent directories are not created; the failure to open the file is reported as Io.
    expect_traj_error_kind([&] { GroTrajWriter::create(dir / "no" / "such" / "dir.gro", 1); }, Kind::Io);
}

TEST(GroTrajWriterTest, RefusesValuesWiderThanTheirColumnsBeforeWriting) {
    TempDir dir;
    const auto p = dir / "wide.gro";
    auto w = GroTrajWriter::create(p, 2);
    // 9999.999 nm and -999.999 nm are the widest coordinates, 999.9999 nm/ps the widest velocity.
    const std::vector<Row3> fits{{99999.99f, -9999.99f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    // 9999.99 ångström/ps is written as 999.9990, the full 8 columns with four decimals.
    const std::vector<Row3> slow{{9999.99f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    w->write_frame(fits, FrameBox::orthorhombic(10, 10, 10), 0, std::nullopt, std::span<const Row3>(slow));
    w->flush();
    // The file after its one good frame; the comparison at the end uses it to show that the
    // refused frames added nothing.
    const std::string first = read_text(p);
    // The value that is too wide belongs to the last atom, so a writer that sent lines out as it
    // went would already have written the title and the first atom. 10000.000 needs 9 columns.
    const std::vector<Row3> far{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 100000.0f}};
    expect_traj_error([&] { w->write_frame(far, FrameBox::none(), 1, std::nullopt, std::nullopt); }, Kind::Invalid,
                      "GRO z coordinate '10000.000000' of atom 2 exceeds fixed-column width");
    // The minus sign takes up a column, so the negative limit is ten times smaller: -1000.000
    // already needs 9.
    const std::vector<Row3> low{{-10000.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    expect_traj_error([&] { w->write_frame(low, FrameBox::none(), 1, std::nullopt, std::nullopt); }, Kind::Invalid,
                      "GRO x coordinate '-1000.000000' of atom 1 exceeds fixed-column width");
    const std::vector<Row3> fast{{0.0f, 10000.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    expect_traj_error([&] { w->write_frame(fits, FrameBox::none(), 1, std::nullopt, std::span<const Row3>(fast)); },
                      Kind::Invalid, "GRO y velocity '1000.000000' of atom 1 exceeds fixed-column width");
    // Box values have 10 columns with five decimals, and 100000.00000 needs 12.
    expect_traj_error([&] { w->write_frame(fits, FrameBox::orthorhombic(1e6f, 1, 1), 1, std::nullopt, std::nullopt); },
                      Kind::Invalid, "GRO box value '100000.000000' exceeds fixed-column width");
    // NaN and infinity: no reader takes them back.
    const std::vector<Row3> lost{{0.0f, 0.0f, 0.0f}, {std::nanf(""), 0.0f, 0.0f}};
    expect_traj_error([&] { w->write_frame(lost, FrameBox::none(), 1, std::nullopt, std::nullopt); }, Kind::Invalid,
                      "GRO x coordinate 'nan' of atom 2 is not a finite number");
    expect_traj_error([&] { w->write_frame(fits, FrameBox::orthorhombic(10, 10, -INFINITY), 1, std::nullopt,
                                           std::nullopt); },
                      Kind::Invalid, "GRO box value '-inf' is not a finite number");
    w->flush();
    EXPECT_EQ(read_text(p), first);  // nothing of a refused frame reaches the file
    auto r = GroTrajReader::open(p);
    const auto frames = read_all(*r, 1, true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NEAR(frames[0].coords[0][0], 99999.99f, 0.01f);
}

TEST(GroTrajWriterTest, RoundTripWithinFilePrecision) {
    TempDir dir;
    const auto p = dir / "rt.gro";
    std::vector<Row3> pos, vel;
    for (int i = 0; i < 50; ++i) {
        pos.push_back({0.123f * i, -3.21f + i, 7.777f * std::sin(float(i))});
        vel.push_back({0.0123f * i, -0.5f, 0.31f * std::cos(float(i))});
    }
    // Values of -100 nm and -10 nm/ps fill their fields: no blank is left before them.
    pos.push_back({-1500.5f, -999.99f, 3.0f});
    // -120 becomes -12.0000 and -100.5 becomes -10.0500, both 8 characters, so reading them back
    // depends on the column widths.
    vel.push_back({-120.0f, -100.5f, 1.0f});
    const FrameBox box = FrameBox::triclinic({{{30, 0, 0}, {5, 30, 0}, {-2, 3, 30}}});
    {
        auto w = GroTrajWriter::create(p, pos.size());
        w->write_frame(pos, box, 1, 0.5f, vel);
        w->write_frame(pos, FrameBox::orthorhombic(30, 31, 32), 2, std::nullopt, std::nullopt);
    }
    auto r = GroTrajReader::open(p);
    const auto frames = read_all(*r, 1, true);
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t i = 0; i < pos.size(); ++i) {
        // Three decimals in nm are steps of 0.01 ångström, so rounding moves a coordinate by at
        // most 0.005. Velocities have one decimal more, hence the tenfold smaller tolerance below.
        expect_row(frames[0].coords[i], pos[i][0], pos[i][1], pos[i][2], 0.005f + 1e-5f);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR((*frames[0].velocities)[i][k], vel[i][k], 0.0005f + 1e-6f);
    }
    EXPECT_EQ(frames[0].box[0].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(frames[0].box[0].matrix[2][1], 3.0f, 1e-5f);
    EXPECT_EQ((*frames[0].time_ps)[0], 0.5f);
    // The second frame was written without a time, so its step number 2 comes back as the time.
    EXPECT_EQ((*frames[1].time_ps)[0], 2.0f);
    // Velocities left out when writing come back as absent, not as zero rows.
    EXPECT_FALSE(frames[1].velocities.has_value());
    EXPECT_EQ(frames[1].box[0], FrameBox::orthorhombic(30, 31, 32));
}

}  // namespace gro_traj_test
