// GROMOS96 trajectories: block parsing and frame boundaries, want flags, rewinding, malformed files
// and the writer's exact layout.
#include "quor_io/gromos96_traj.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>

#include "text_traj_fixtures.hpp"

namespace gromos96_traj_test {

using namespace quor_io;
using namespace traj_fixtures;
using Kind = TrajError::Kind;

namespace {

// The content goes to the same name, t.g96, on each call, so a second call in one directory
// replaces the file of the first. The result holds one entry per frame, which is why the tests
// look up times and boxes at index 0 of an entry.
std::vector<FrameChunk> read_file(const TempDir& dir, const std::string& content, bool velocities = false) {
    auto r = Gromos96TrajReader::open(dir.file("t.g96", content));
    return read_all(*r, 1, velocities);
}

}  // namespace

TEST(Gromos96Traj, OneTitleThenTimestepBlocksPerFrame) {
    TempDir dir;
    // The first frame uses the reduced blocks, the second the full ones with four label columns
    // before the numbers. Scattered through both are things the reader has to step over: an
    // unrecognised GENBOX block, a blank line inside the positions, a line of spaces between
    // frames and doubled carriage returns.
    const std::string content =
        "TITLE\n  a run t= 99\nsecond title line\nEND\n"
        "GENBOX\n    1\n    9 9 9\nEND\n"
        "TIMESTEP\n          10        0.500000\nEND\n"
        "POSITIONRED\n  0.1 0.2 0.3\n\n  0.4 0.5 0.6\nEND\n"
        "VELOCITYRED\n  1 2 3\n  4 5 6\nEND\n"
        "BOX\n  1 2 3\nEND\n"
        "   \n"
        "TIMESTEP\n          20        1.500000\r\r\nEND\n"
        "POSITION\n    1 SOL   OW      1  1.1 1.2 1.3\n    1 SOL   HW1     2  1.4 1.5 1.6\nEND\n"
        "BOX\n  1 2 3\n 1 2 3 0 0 0 0 0 0\nEND\n";
    const auto frames = read_file(dir, content, true);
    ASSERT_EQ(frames.size(), 2u);
    // The file is in nm and the chunk in Å, so the stored 0.4 0.5 0.6 comes back as 4 5 6. Being
    // row 1 also shows that the blank line in the block did not count as an atom.
    expect_row(frames[0].coords[1], 4.0f, 5.0f, 6.0f);
    EXPECT_EQ((*frames[0].time_ps)[0], 0.5f);  // TIMESTEP wins over the title
    ASSERT_TRUE(frames[0].velocities);
    // Velocities take the same factor of 10 as positions: 4 5 6 nm/ps reads as 40 50 60 Å/ps.
    EXPECT_EQ((*frames[0].velocities)[1], (Row3{40.0f, 50.0f, 60.0f}));
    EXPECT_EQ(frames[0].box[0], FrameBox::orthorhombic(10, 20, 30));

    // Row 0 comes from "1 SOL OW 1 1.1 1.2 1.3": the four labels are passed over and the last
    // three fields are scaled to 11 12 13.
    expect_row(frames[1].coords[0], 11.0f, 12.0f, 13.0f);
    EXPECT_EQ((*frames[1].time_ps)[0], 1.5f);
    // Velocities were asked for and the first frame had them, yet a frame without the block
    // reports none instead of repeating earlier ones.
    EXPECT_FALSE(frames[1].velocities.has_value());
    // The second BOX line replaces the first.
    EXPECT_EQ(frames[1].box[0], FrameBox::triclinic({{{10, 0, 0}, {0, 20, 0}, {0, 0, 30}}}));
}

TEST(Gromos96Traj, FrameBoundariesAndTitleTimes) {
    TempDir dir;
    // Consecutive POSITION blocks are separate frames; a VELOCITY block after the positions
    // belongs to the frame; titles give times.
    const std::string content =
        "TITLE\nx t=  12.5\nEND\nPOSITION\n1 2 3\nEND\nVELOCITY\n1 1 1\nEND\n"
        "POSITION\n4 5 6\nEND\n"
        "TITLE\nrestart=3 steps\nEND\nPOSITIONRED\n7 8 9\nEND\n"
        "TITLE\nt= later\nEND\nPOSITIONRED\n7 8 9\nEND\n"
        "BOX\n1 1 1\nEND\n";
    const auto frames = read_file(dir, content, true);
    ASSERT_EQ(frames.size(), 4u);
    // Blanks between "t=" and the number are allowed, so "x t=  12.5" gives 12.5.
    EXPECT_EQ((*frames[0].time_ps)[0], 12.5f);
    EXPECT_TRUE(frames[0].velocities.has_value());
    // The second frame has neither a title nor a time step of its own. The 12.5 of the frame
    // before must not carry over.
    EXPECT_FALSE(frames[1].time_ps.has_value());
    EXPECT_EQ(frames[1].box[0].kind, FrameBox::Kind::None);
    // The search for "t=" does not ask for a word boundary: "restart=3 steps" contains it and so
    // yields 3.
    EXPECT_EQ((*frames[2].time_ps)[0], 3.0f);
    // Text after "t=" that is not a number leaves the frame without a time. A TIMESTEP block is
    // stricter, and a bad value there is an error.
    EXPECT_FALSE(frames[3].time_ps.has_value());
    // The closing BOX follows the fourth set of positions, so it belongs to that frame alone; the
    // second frame above has none.
    EXPECT_EQ(frames[3].box[0], FrameBox::orthorhombic(10, 10, 10));
}

TEST(Gromos96Traj, TrailingBlocksWithoutPositions) {
    TempDir dir;
    const std::string frame = "POSITIONRED\n1 2 3\nEND\n";
    // An empty TITLE block, or only a BOX block, at the end ends the trajectory quietly.
    EXPECT_EQ(read_file(dir, frame + "TITLE\nEND\n").size(), 1u);
    EXPECT_EQ(read_file(dir, frame + "\nGENBOX\n1\nEND\n").size(), 1u);
    // A title line or a time step without positions fails when a read reaches it.
    // The refusal names the file and the line where reading stopped.
    for (const auto& [tail, line] : {std::pair<std::string, int>{"TITLE\nsome title\nEND\n", 6},
                                     {"TIMESTEP\n 1 2.0\nEND\n", 6},
                                     {"TIMESTEP\n 1 2.0\n", 5}}) {
        const auto p = dir.file("t.g96", frame + tail);
        // Opening succeeds because the first frame is complete. The faulty tail comes to light in
        // the read that gets to it.
        auto r = Gromos96TrajReader::open(p);
        FrameChunkBuilder b(1, 4);
        expect_traj_error([&] { r->read_chunk(4, b); }, Kind::Parse,
                          "Gromos96 frame missing POSITION/POSITIONRED section (" + p.string() + ", line " +
                              std::to_string(line) + ")");
        // The frame read before the failure stays in the builder, so a caller can still use what
        // came ahead of the error.
        EXPECT_EQ(b.n_frames(), 1u);
    }
}

TEST(Gromos96Traj, WantFlagsChunkingAndReset) {
    TempDir dir;
    const std::string one =
        "TIMESTEP\n1 0.5\nEND\nPOSITIONRED\n1 2 3\nEND\nVELOCITYRED\n1 1 1\nEND\nBOX\n1 1 1\nEND\n";
    const auto p = dir.file("t.g96", one + one + one);
    auto r = Gromos96TrajReader::open(p);
    EXPECT_FALSE(r->n_frames_hint().has_value());
    FrameChunkBuilder b(1, 1);
    b.include_box = false;
    b.include_time = false;
    // A request for 0 frames still reads one. A return of 0 can therefore stand for the end of the
    // trajectory and nothing else.
    ASSERT_EQ(r->read_chunk(0, b), 1u);
    FrameChunk c = b.finish_take();
    EXPECT_TRUE(c.box.empty());
    EXPECT_FALSE(c.time_ps.has_value());
    // Velocities are in the file but the builder was not told to include them, so they are parsed
    // and left out.
    EXPECT_FALSE(c.velocities.has_value());
    // The chunk goes back to the builder before the next read, so the reads below also check that
    // a builder works on after a take and a reclaim.
    b.reclaim(std::move(c));
    // Ten frames are requested and two of the three are left, so the read returns a short count,
    // not an error.
    ASSERT_EQ(r->read_chunk(10, b), 2u);
    EXPECT_EQ(r->read_chunk(10, b), 0u);
    // Reading on at the end keeps returning 0.
    EXPECT_EQ(r->read_chunk(10, b), 0u);

    r->reset();
    // Two of the three frames are passed over after the rewind, which leaves exactly one for the
    // final check of this test.
    EXPECT_EQ(r->skip_frames(2), 2u);
    // The rename puts a malformed file at the path while the reader still holds the old one open.
    // The reset goes by path and so meets the new content.
    std::filesystem::rename(dir.file("other.g96", "POSITION\n1 2\nEND\n"), p);
    // A reset that fails must leave the reader as it was, both its open file and its position.
    // Dropping the old file before the new one has been read successfully would break the check
    // that follows.
    expect_traj_error([&] { r->reset(); }, Kind::Parse,
                      "invalid Gromos96 POSITION line: 1 2 (" + p.string() + ", line 2)");
    EXPECT_EQ(read_all(*r).size(), 1u);  // still on the old file
}

TEST(Gromos96Traj, LaterFrameWithOtherAtomCountFails) {
    TempDir dir;
    auto r =
        Gromos96TrajReader::open(dir.file("t.g96", "POSITION\n1 2 3\n1 2 3\nEND\nPOSITION\n1 2 3\nEND\n"));
    FrameChunkBuilder b(2, 4);
    expect_traj_error([&] { r->read_chunk(4, b); }, Kind::Mismatch,
                      "Gromos96 frame atom count 1 does not match first frame 2 (" + (dir / "t.g96").string() +
                          ", line 7)");
    EXPECT_EQ(b.n_frames(), 1u);
}

TEST(Gromos96Traj, MalformedFilesFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::string content;
        const char* message;
        int line;  // where reading stopped
    };
    const Case cases[] = {
        {"empty", "", "no frames found in Gromos96 trajectory", 0},
        {"unrecognised only", "GENBOX\n1 2 3\nEND\n# note\nfree text\n", "no frames found in Gromos96 trajectory",
         5},
        {"lower-case keyword", "position\n1 2 3\nEND\n", "no frames found in Gromos96 trajectory", 3},
        {"short line", "POSITIONRED\n 1 2\nEND\n", "invalid Gromos96 POSITIONRED line: 1 2", 2},
        {"comment in block", "POSITION\n1 2 3\n# 10\nEND\n", "invalid Gromos96 POSITION line: # 10", 3},
        {"bad value", "POSITION\n1 SOL OW 1 0.1 x 0.3\nEND\n", "invalid Gromos96 POSITION value 'x'", 2},
        {"bad velocity", "POSITION\n1 2 3\nEND\nVELOCITYRED\n1 2 3e\nEND\n",
         "invalid Gromos96 VELOCITYRED value '3e'", 5},
        {"bad time", "TIMESTEP\n1 2.0ps\nEND\nPOSITION\n1 2 3\nEND\n", "invalid Gromos96 time '2.0ps'", 2},
        {"six box values", "POSITION\n1 2 3\nEND\nBOX\n1 2 3 4 5 6\nEND\n",
         "Gromos96 BOX section must contain 3 or 9 values", 5},
        {"bad box value", "BOX\n1 2 nm\nEND\nPOSITION\n1 2 3\nEND\n", "invalid Gromos96 box value 'nm'", 2},
        {"both velocity blocks", "POSITION\n1 2 3\nEND\nVELOCITY\n1 2 3\nEND\nVELOCITYRED\n1 2 3\nEND\n",
         "Gromos96 velocity count 2 does not match coordinate count 1", 9},
        {"empty velocity block", "POSITION\n1 2 3\nEND\nVELOCITY\nEND\n",
         "Gromos96 velocity count 0 does not match coordinate count 1", 5},
        {"title only", "TITLE\na title\nEND\n", "Gromos96 frame missing POSITION/POSITIONRED section", 3},
        {"not UTF-8", "POSITION\n1 2 \xfe\nEND\n", "Gromos96 line is not valid UTF-8", 2},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir.file("bad.g96", c.content);
        // No read is needed to get these errors, because opening already parses the first frame in
        // full, its velocities and box included.
        expect_traj_error([&] { Gromos96TrajReader::open(p); }, Kind::Parse,
                          std::string(c.message) + " (" + p.string() + ", line " + std::to_string(c.line) + ")");
    }
    // A title is free text in whatever encoding its writer used.
    EXPECT_EQ(read_file(dir, "TITLE\nprot\xe9ine \xe0 300 K\nEND\nPOSITION\n1 2 3\nEND\n").size(), 1u);
    // A file that cannot be opened is an Io error, kept apart from the Parse errors for bad
    // content.
    expect_traj_error_kind([&] { Gromos96TrajReader::open(dir / "missing.g96"); }, Kind::Io);
}

// ---------------------------------------------------------------------------------------------

TEST(Gromos96TrajWriterTest, ExactLayout) {
    TempDir dir;
    const auto p = dir / "w.g96";
    const std::vector<Row3> pos{{1.0f, -2.5f, 30000.0f}};
    const std::vector<Row3> vel{{0.5f, 0.0f, -1.0f}};
    {
        auto w = Gromos96TrajWriter::create(p, 1);
        // Without a box no BOX block is written, and without a time the step number stands in for
        // it: step 7 appears as 7.000000 in both the title and the time step.
        w->write_frame(pos, FrameBox::none(), 7, std::nullopt, std::nullopt);
        // The off-diagonals of 1e-7 and -1e-6 Å are small enough to be dropped, so this triclinic
        // box is written with three values.
        w->write_frame(pos, FrameBox::triclinic({{{10, 1e-7f, 0}, {0, 20, 0}, {-1e-6f, 0, 30}}}), 8, 0.25f,
                       vel);
        // Nine values are written as the three diagonal lengths followed by ay, az, bx, bz, cx,
        // cy. The rows (10,0,0), (1,20,0), (2,3,30) in Å thus end in 0 0 0.1 0 0.2 0.3 nm.
        w->write_frame(pos, FrameBox::triclinic({{{10, 0, 0}, {1, 20, 0}, {2, 3, 30}}}), 9, 1.0f,
                       std::nullopt);
        w->flush();
    }
    // Numbers are right-aligned in 15 columns, with nine decimals for coordinates, velocities and
    // boxes. The tails such as 0.100000001 are the nearest float to 0.1 printed to that many
    // digits, so changing the precision or the order of scaling alters this text.
    const std::string want =
        "TITLE\nGenerated by vorn_md t=   7.00000 step= 7\nEND\n"
        "TIMESTEP\n              7       7.000000\nEND\n"
        "POSITIONRED\n    0.100000001   -0.250000000 3000.000000000\nEND\n"
        "TITLE\nGenerated by vorn_md t=   0.25000 step= 8\nEND\n"
        "TIMESTEP\n              8       0.250000\nEND\n"
        "POSITIONRED\n    0.100000001   -0.250000000 3000.000000000\nEND\n"
        "VELOCITYRED\n    0.050000001    0.000000000   -0.100000001\nEND\n"
        "BOX\n    1.000000000    2.000000000    3.000000000\nEND\n"
        "TITLE\nGenerated by vorn_md t=   1.00000 step= 9\nEND\n"
        "TIMESTEP\n              9       1.000000\nEND\n"
        "POSITIONRED\n    0.100000001   -0.250000000 3000.000000000\nEND\n"
        "BOX\n    1.000000000    2.000000000    3.000000000    0.000000000    0.000000000"
        "    0.100000001    0.000000000    0.200000003    0.300000012\nEND\n";
    EXPECT_EQ(read_text(p), want);
}

TEST(Gromos96TrajWriterTest, RejectsBadCountsBeforeWriting) {
    TempDir dir;
    expect_traj_error([&] { Gromos96TrajWriter::create(dir / "z.g96", 0); }, Kind::Invalid,
                      "Gromos96 trajectory writer requires at least one atom");
    // The atom count is checked before the file is created, so a refused writer leaves nothing
    // behind on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "z.g96"));
    const auto p = dir / "w.g96";
    auto w = Gromos96TrajWriter::create(p, 2);
    const std::vector<Row3> one(1), two(2);
    expect_traj_error([&] { w->write_frame(one, FrameBox::none(), 0, std::nullopt, std::nullopt); },
                      Kind::Mismatch, "frame atom count 1 does not match writer atom count 2");
    expect_traj_error(
        [&] { w->write_frame(two, FrameBox::none(), 0, std::nullopt, std::span<const Row3>(one)); },
        Kind::Mismatch, "velocity atom count 1 does not match writer atom count 2");
    w->flush();
    // Creating the writer makes an empty file, and a title is written with each frame, not up
    // front. Both refusals must come before the first byte of the frame.
    EXPECT_EQ(read_text(p), "");
}

TEST(Gromos96TrajWriterTest, RefusesValuesItsColumnsCannotKeepApartBeforeWriting) {
    TempDir dir;
    const auto p = dir / "w.g96";
    auto w = Gromos96TrajWriter::create(p, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 9,999.99 nm and -999.999 nm leave a blank in 15 columns; 10,000 nm and -1,000 nm do not.
    const std::vector<Row3> widest{{99999.9f, -9999.99f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    w->write_frame(widest, FrameBox::orthorhombic(30, 30, 30), 0, std::nullopt, std::nullopt);
    w->flush();
    // This text is the baseline: after all refused frames the file must still equal it byte for
    // byte.
    const std::string written = read_text(p);
    // 99999.9 Å prints as 9999.990234375, which is 14 characters, so one blank is left in its
    // column. The leading blank in the searched text and the one between the two numbers are the
    // point of the check.
    EXPECT_NE(written.find(" 9999.990234375 -999.999023438"), std::string::npos) << written;
    // Messages count atoms from 1 and give the value in nm, so 100000 Å is reported as
    // 10000.000000. The faults sit in the positions, the box and the velocities in turn, because
    // all three have to be checked before any block is written.
    const struct {
        std::vector<Row3> pos;
        FrameBox box;
        bool velocities;
        const char* message;
    } cases[] = {
        {{{100000.0f, 0, 0}, {0, 0, 0}}, FrameBox::none(), false,
         "Gromos96 x coordinate '10000.000000' of atom 1 exceeds fixed-column width"},
        {{{0, 0, 0}, {0, -10000.0f, 0}}, FrameBox::none(), false,
         "Gromos96 y coordinate '-1000.000000' of atom 2 exceeds fixed-column width"},
        {{{0, 0, nan}, {0, 0, 0}}, FrameBox::none(), false, "Gromos96 z coordinate 'nan' of atom 1 is not a finite number"},
        {{{0, 0, 0}, {0, 0, 0}}, FrameBox::orthorhombic(30, nan, 30), false, "Gromos96 box value 'nan' is not a finite number"},
        {{{0, 0, 0}, {0, 0, 0}}, FrameBox::none(), true, "Gromos96 x velocity 'inf' of atom 2 is not a finite number"},
    };
    const std::vector<Row3> fast{{0, 0, 0}, {std::numeric_limits<float>::infinity(), 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_traj_error([&] {
            w->write_frame(c.pos, c.box, 1, std::nullopt,
                           c.velocities ? std::optional<std::span<const Row3>>(fast) : std::nullopt);
        }, Kind::Invalid, c.message);
    }
    // Flushing first makes sure that stray bytes held in the writer's buffer would show up in the
    // comparison.
    w->flush();
    EXPECT_EQ(read_text(p), written);  // nothing of a refused frame
}

TEST(Gromos96Traj, ValuesThatAreNoFiniteNumberAreRefusedNamingFileAndLine) {
    TempDir dir;
    const auto p = dir.file("nan.g96", "POSITIONRED\n1 2 3\n1 inf 3\nEND\nVELOCITYRED\n1 2 3\nNaN 0 0\nEND\n");
    expect_traj_error([&] { Gromos96TrajReader::open(p); }, Kind::Parse,
                      p.string() + " line 3: y 'inf' is not a finite number");
    const auto v = dir.file("v.g96", "POSITIONRED\n1 2 3\nEND\nVELOCITYRED\nNaN 0 0\nEND\nBOX\n1 1 1\nEND\n");
    expect_traj_error([&] { Gromos96TrajReader::open(v); }, Kind::Parse,
                      v.string() + " line 5: vx 'NaN' is not a finite number");
    // 1e38 nm is a float, but no float once in ångström.
    const auto b = dir.file("b.g96", "POSITIONRED\n1 2 3\nEND\nBOX\n1 1e38 1\nEND\n");
    expect_traj_error([&] { Gromos96TrajReader::open(b); }, Kind::Parse,
                      b.string() + " line 5: box '1e38' is not a finite number");
}

TEST(Gromos96TrajWriterTest, RoundTrip) {
    TempDir dir;
    const auto p = dir / "rt.g96";
    std::vector<Row3> pos, vel;
    // The sine and the offsets give positive and negative values of varying size, so sign, width
    // and rounding are exercised in each column.
    for (int i = 0; i < 30; ++i) {
        pos.push_back({0.123f * i, -3.21f + i, 7.777f * std::sin(float(i))});
        vel.push_back({0.0123f * i, -0.5f, 0.31f * std::cos(float(i))});
    }
    // The three off-diagonals 5, -2 and 3 all differ, so swapping any two of them in writing or
    // reading would be noticed.
    const FrameBox tric = FrameBox::triclinic({{{30, 0, 0}, {5, 30, 0}, {-2, 3, 30}}});
    {
        auto w = Gromos96TrajWriter::create(p, pos.size());
        // Frames 0 and 2 get the triclinic box and frame 1 the orthorhombic one. Frame 2 is
        // written without a time at step 200.
        for (std::uint64_t k = 0; k < 3; ++k) {
            w->write_frame(pos, k == 1 ? FrameBox::orthorhombic(30, 31, 32) : tric, 100 * k,
                           k == 2 ? std::nullopt : std::optional<float>(0.5f * k), vel);
        }
    }
    auto r = Gromos96TrajReader::open(p);
    const auto frames = read_all(*r, 2, true);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) {
        for (std::size_t i = 0; i < pos.size(); ++i) {
            // Values go from Å to nm, to nine decimals and back, so the last bits may differ and a
            // small tolerance is needed.
            expect_row(f.coords[i], pos[i][0], pos[i][1], pos[i][2], 1e-5f);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR((*f.velocities)[i][k], vel[i][k], 1e-6f);
        }
    }
    EXPECT_EQ((*frames[1].time_ps)[0], 0.5f);
    // The 200 is the step number, which the writer stored as the time because none was given.
    EXPECT_EQ((*frames[2].time_ps)[0], 200.0f);
    ASSERT_EQ(frames[1].box[0].kind, FrameBox::Kind::Orthorhombic);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(frames[1].box[0].lengths[k], 30.0f + k, 1e-5f);
    EXPECT_EQ(frames[0].box[0].kind, FrameBox::Kind::Triclinic);
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) EXPECT_NEAR(frames[2].box[0].matrix[a][b], tric.matrix[a][b], 1e-5f);
    }
}

}  // namespace gromos96_traj_test
