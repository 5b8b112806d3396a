// Multi-frame XYZ trajectories: frames, cursor moves, selected reads and malformed files.
#include "quor_io/xyz_traj.hpp"

#include <gtest/gtest.h>

#include "text_traj_fixtures.hpp"

namespace xyz_traj_test {

using namespace quor_io;
using namespace traj_fixtures;
using Kind = TrajError::Kind;

namespace {

const char* const kTwoFrames =
    "3\ncomment one\nC 1 2 3\nO 4 5 6 -0.4\nH\u00a07\u30008 9\n"
    "\n   \n"
    " +3 \r\n\nC -1 -2 -3\r\nO 1e1 .5 25E-1\nH 0 0 0\n";

}  // namespace

TEST(XyzTraj, ReadsFramesWithoutBoxOrTime) {
    TempDir dir;
    auto r = XyzTrajReader::open(dir.file("a.xyz", kTwoFrames));
    EXPECT_EQ(r->n_atoms(), 3u);
    // The frame count is known right after opening, before a frame has been read.
    EXPECT_EQ(r->n_frames_hint(), 2u);
    FrameChunkBuilder b(3, 4);
    // Velocities and forces are asked for on purpose: a format without them must leave both empty
    // in the chunk, not fill them with zeros.
    b.include_velocities = true;
    b.include_forces = true;
    ASSERT_EQ(r->read_chunk(4, b), 2u);
    const FrameChunk c = b.finish_take();
    expect_row(c.coords[1], 4, 5, 6);
    expect_row(c.coords[2], 7, 8, 9);  // Unicode white space separates fields
    expect_row(c.coords[3], -1, -2, -3);
    // Row 4 is atom 1 of the second frame, whose fields 1e1, .5 and 25E-1 read as 10, 0.5 and 2.5.
    expect_row(c.coords[4], 10, 0.5f, 2.5f);
    EXPECT_EQ(c.box, (std::vector<FrameBox>{FrameBox::none(), FrameBox::none()}));
    EXPECT_FALSE(c.time_ps.has_value());
    EXPECT_FALSE(c.velocities.has_value());
    EXPECT_FALSE(c.forces.has_value());
    EXPECT_EQ(r->read_chunk(4, b), 0u);
}

TEST(XyzTraj, CursorSkipAndSelectedReads) {
    TempDir dir;
    auto r = XyzTrajReader::open(dir.file("a.xyz", kTwoFrames));
    FrameChunkBuilder b(3, 1);
    // Index 3 is the first one out of range for 3 atoms. The call fails without using up a frame,
    // as the read after it still gets the first one.
    const std::vector<std::uint32_t> bad{3};
    expect_traj_error([&] { r->read_chunk_selected(1, bad, b); }, Kind::Mismatch,
                      "selection index 3 out of bounds for trajectory with 3 atoms");
    const std::vector<std::uint32_t> sel{1, 1};
    // A request for 0 frames delivers one frame here, unlike XtcReader::read_chunk, which returns
    // 0 for it. The builder was made for 3 atoms, yet the chunk has the 2 selected rows.
    ASSERT_EQ(r->read_chunk_selected(0, sel, b), 1u);
    const FrameChunk c = b.finish_take();
    ASSERT_EQ(c.n_atoms, 2u);
    expect_row(c.coords[0], 4, 5, 6);
    expect_row(c.coords[1], 4, 5, 6);
    // One of the two frames has been read, so only one is left to pass over; a further skip at the
    // end returns 0.
    EXPECT_EQ(r->skip_frames(5), 1u);
    EXPECT_EQ(r->read_chunk(1, b), 0u);
    EXPECT_EQ(r->skip_frames(5), 0u);
}

// Every case must fail in open itself, including those whose fault lies in a later frame, so
// opening goes through the whole file. The huge count is 2^64 - 1: it has to end at the missing
// second atom line, not in an allocation of that size. A count of zero is reported as no atoms in
// the first frame but as a mismatch in a later one.
TEST(XyzTraj, MalformedFilesFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    // ": ..." follows the file's name; "N: ..." the file and line N.
    const Case cases[] = {
        {"empty", "", ": no atoms found in XYZ"},
        {"blank", "\n  \n", ": no atoms found in XYZ"},
        {"zero atoms first", "0\ncomment\n", ": no atoms found in XYZ"},
        {"negative count", "-3\nc\n", "1: invalid atom count in XYZ: -3"},
        {"letter count", "3a\nc\n", "1: invalid atom count in XYZ: 3a"},
        {"no comment", "1\nc\nC 1 2 3\n2", ": unexpected EOF reading XYZ comment line"},
        {"short frame", "3\nc\nC 1 2 3\nC 1 2 3\n", ": unexpected EOF reading atom coordinate line 3/3"},
        {"huge count", "18446744073709551615\nc\nC 1 2 3\n",
         ": unexpected EOF reading atom coordinate line 2/18446744073709551615"},
        {"blank atom line", "2\nc\nC 1 2 3\n \t\n", "4: missing atom element on coordinate line 2"},
        {"element only", "1\nc\nC\n", "3: missing x coordinate on line 1 of the frame's atoms"},
        {"no y", "1\nc\nC 1\n", "3: missing y coordinate on line 1 of the frame's atoms"},
        {"no z", "2\nc\nC 1 2 3\nC 1 2\n", "4: missing z coordinate on line 2 of the frame's atoms"},
        {"bad x", "1\nc\nC x 2 3\n", "3: invalid x coordinate 'x' on line 1 of the frame's atoms"},
        {"bad z before missing", "1\nc\nC 1 2 3,\n", "3: invalid z coordinate '3,' on line 1 of the frame's atoms"},
        // A first frame short of an atom line takes the next frame's count line as an atom.
        {"first frame short", "2\nf1\nC 1 2 3\n2\nf2\nC 1 2 3\nC 1 2 3\n",
         "4: missing x coordinate on line 2 of the frame's atoms"},
        {"later zero frame", "1\nc\nC 1 2 3\n0\nc\n",
         ": frame 1 atom count mismatch in XYZ (expected 1, found 0)"},
        {"later bigger frame", "1\nc\nC 1 2 3\n1\nc\nC 1 2 3\n2\nc\nC 1 2 3\nC 1 2 3\n",
         ": frame 2 atom count mismatch in XYZ (expected 1, found 2)"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir.file("bad.xyz", c.content);
        // The first character picks the form: ": no atoms found in XYZ" follows the path directly,
        // while "4: missing ..." becomes the path, " line " and then the text.
        const std::string message = p.string() + (c.message[0] == ':' ? "" : " line ") + c.message;
        expect_traj_error([&] { XyzTrajReader::open(p); }, Kind::Parse, message);
    }
    // A lone 0x80 byte is not valid UTF-8. Text that cannot be decoded counts as an Io error, as a
    // missing file does, and not as a Parse error.
    expect_traj_error_kind([&] { XyzTrajReader::open(dir.file("u.xyz", "1\n\x80\nC 1 2 3\n")); }, Kind::Io);
    expect_traj_error_kind([&] { XyzTrajReader::open(dir / "missing.xyz"); }, Kind::Io);
}

TEST(XyzTraj, ACoordinateThatIsNoFiniteNumberIsRefusedNamingFileAndLine) {
    TempDir dir;
    const auto p = dir.file("nan.xyz", "2\nwater\nO 0.0 0.0 0.0\nH 0.9 -inf 0.0\n");
    expect_traj_error([&] { XyzTrajReader::open(p); }, Kind::Parse, p.string() + " line 4: y '-inf' is not a finite number");
}

TEST(XyzTraj, RealFiles) {
    const auto data = mdanalysis_data_dir();
    if (!data) GTEST_SKIP() << "MDAnalysisTests data not installed";
    auto r = XyzTrajReader::open(*data / "coordinates" / "test.xyz");
    EXPECT_EQ(r->n_atoms(), 5u);
    const auto frames = read_all(*r, 4);
    // Dereferencing the hint needs it to hold a value, which the reader has to provide for this
    // file too.
    EXPECT_EQ(frames.size(), *r->n_frames_hint());
    auto big = XyzTrajReader::open(*data / "2r9r-1b.xyz");
    EXPECT_GT(big->n_atoms(), 1000u);
}

}  // namespace xyz_traj_test
