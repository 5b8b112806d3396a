// Counting frames and collecting strided or listed frames into memory.

#include <gtest/gtest.h>

#include "quor_engine/executor/frame_collection.hpp"
#include "test_support.hpp"

namespace quor_engine::executor::testing {
namespace executor_frame_collection_test {
namespace {

// Column 2 of a MemTraj row holds the source frame number, so reading it from atom 0 shows which
// frames were really delivered. Each frame needs at least one row.
std::vector<long> tags(const std::vector<SelectedFrame>& frames) {
    std::vector<long> out;
    for (const auto& f : frames) out.push_back(static_cast<long>(f.coords[0][2]));
    return out;
}

TEST(CountFrames, ReadsUntilAnEmptyRead) {
    MemTraj reader(3, 10);
    EXPECT_EQ(count_frames(reader, 4), 10u);
    // The reads deliver 4, 4, 2 and 0 frames. The short read of 2 does not stop the loop, which is
    // why a fourth request follows.
    EXPECT_EQ(reader.requests, (std::vector<std::size_t>{4, 4, 4, 4}));

    MemTraj one(3, 3);
    EXPECT_EQ(count_frames(one, 0), 3u);  // 0 counts like 1
    EXPECT_EQ(one.requests, (std::vector<std::size_t>{1, 1, 1, 1}));

    MemTraj shortish(3, 5);
    shortish.max_per_read = 2;  // short reads do not end the count
    EXPECT_EQ(count_frames(shortish, 4), 5u);

    MemTraj failing(3, 10);
    // The first read has already delivered 4 frames, yet the error comes through and no partial
    // count is returned.
    failing.fail_on_read = 2;
    expect_error([&] { count_frames(failing, 4); }, TrajError::Kind::Parse, "injected read failure");
}

TEST(StridedCollection, PicksFramesAndNumbers) {
    // The range is half-open: begin is included, end is not. A range that starts past the last
    // frame yields nothing instead of an error, a step wider than the range yields just its first
    // frame, and a chunk of 0 still works.
    struct Case {
        std::uint64_t begin, end, step, chunk;
        std::vector<long> frames;
    };
    for (const Case& c : std::vector<Case>{{1, 10, 3, 4, {1, 4, 7}},
                                           {0, 100, 1, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           {2, 5, 1, 0, {2, 3, 4}},
                                           {0, 10, 4, 2, {0, 4, 8}},
                                           {12, 20, 1, 4, {}},
                                           {3, 4, 5, 4, {3}}}) {
        MemTraj reader(2, 10);
        const StridedFrames got = collect_strided_frames_with_requirements(reader, c.begin, c.end, c.step, c.chunk, true, true);
        EXPECT_EQ(tags(got.frames), c.frames) << c.begin << " " << c.end << " " << c.step;
        // Fatal, since the loop below indexes both lists with one counter.
        ASSERT_EQ(got.frame_numbers.size(), got.frames.size());
        for (std::size_t i = 0; i < got.frames.size(); ++i) EXPECT_EQ(got.frame_numbers[i], static_cast<std::uint64_t>(c.frames[i]));
    }
    // Step 3 from 1 below 10: the last gap is skipped up to the end, so all 10 frames are consumed.
    MemTraj reader(2, 10);
    collect_strided_frames_with_requirements(reader, 1, 10, 3, 4, true, true);
    EXPECT_EQ(reader.cursor(), 10u);
    // Contiguous reads come in pieces of the chunk size: 4, 4, 2, then an empty read.
    MemTraj contiguous(2, 10);
    collect_strided_frames_with_requirements(contiguous, 0, 100, 1, 4, true, true);
    EXPECT_EQ(contiguous.requests, (std::vector<std::size_t>{4, 4, 4, 4}));
}

TEST(StridedCollection, EmptyRangesAndZeroStep) {
    MemTraj reader(2, 10);
    // The empty range is recognised before the step is checked, so step 0 raises no error here. A
    // begin above the end counts as empty too; it must not become a huge unsigned length.
    for (auto [b, e] : {std::pair<std::uint64_t, std::uint64_t>{3, 3}, {5, 2}}) {
        const StridedFrames got = collect_strided_frames_with_requirements(reader, b, e, 0, 4, true, true);
        EXPECT_TRUE(got.frames.empty());
        EXPECT_TRUE(got.frame_numbers.empty());
    }
    EXPECT_TRUE(reader.requests.empty());
    // With a non-empty range step 0 is refused, and this happens before the reader is read or
    // advanced.
    expect_error([&] { collect_strided_frames_with_requirements(reader, 0, 5, 0, 4, true, true); },
                 TrajError::Kind::Parse, "step must be >= 1");
    EXPECT_TRUE(reader.requests.empty());
    EXPECT_TRUE(reader.skips.empty());
}

TEST(SelectedCollection, RequestOrderRepeatsAndEnd) {
    MemTraj reader(3, 10);
    // Frame 100 does not exist and is left out silently, so the result can be shorter than the
    // request and positions need not match beyond such a gap.
    const std::vector<std::uint64_t> want{5, 2, 5, 100};
    std::vector<SelectedFrame> got = collect_selected_frames_with_requirements(reader, want, 128, true, true);
    EXPECT_EQ(tags(got), (std::vector<long>{5, 2, 5}));
    // The two frame-5 records are independent copies.
    EXPECT_NE(got[0].coords.data(), got[2].coords.data());
    got[0].coords[0][0] = -1.0f;
    EXPECT_EQ(got[2].coords[0], tagged_row(5, 0));
    // MemTraj derives both values from the frame number: for frame 2 the time is 2 * 2.5 and the
    // box edge 10 + 2.
    EXPECT_EQ(got[1].time, std::optional<float>(5.0f));
    EXPECT_EQ(got[1].box, FrameBox::orthorhombic(12.0f, 12.0f, 12.0f));
}

TEST(SelectedCollection, SkipsGapsAndReadsRunsInPieces) {
    MemTraj reader(3, 10);
    // The reader moves forward in ascending order and the results are put back in request order.
    // Here it skips 0-2, reads 3 and 4, reads 5, skips 6-8 and reads 9, which gives the skips and
    // requests checked below.
    const std::vector<std::uint64_t> want{9, 3, 4, 5};
    const auto got = collect_selected_frames_with_requirements(reader, want, 2, true, true);
    EXPECT_EQ(tags(got), (std::vector<long>{9, 3, 4, 5}));
    EXPECT_EQ(reader.skips, (std::vector<std::size_t>{3, 3}));
    EXPECT_EQ(reader.requests, (std::vector<std::size_t>{2, 1, 1}));

    // A read that delivers fewer frames than asked does not end the collection.
    MemTraj trickle(3, 10);
    // The run of four must be asked for again after each single frame.
    trickle.max_per_read = 1;
    const std::vector<std::uint64_t> run{2, 3, 4, 5};
    EXPECT_EQ(tags(collect_selected_frames_with_requirements(trickle, run, 4, true, true)), (std::vector<long>{2, 3, 4, 5}));
}

TEST(SelectedCollection, FlagsEmptyListsAndErrors) {
    MemTraj reader(3, 10);
    EXPECT_TRUE(collect_selected_frames_with_requirements(reader, {}, 4, true, true).empty());
    EXPECT_TRUE(reader.requests.empty() && reader.skips.empty());

    MemTraj bare(3, 4);
    const std::vector<std::uint64_t> want{1, 0};
    // With both flags off the frames still come back, but with a box of kind none and no time.
    for (const auto& f : collect_selected_frames_with_requirements(bare, want, 4, false, false)) {
        EXPECT_EQ(f.box.kind, FrameBox::Kind::None);
        EXPECT_FALSE(f.time.has_value());
    }
    // This reader has no times to give, so asking for them leaves the field empty instead of
    // filling in a number.
    MemTraj untimed(3, 4, false);
    for (const auto& f : collect_selected_frames_with_requirements(untimed, want, 4, true, true))
        EXPECT_FALSE(f.time.has_value());

    MemTraj failing(3, 10);
    failing.fail_on_read = 2;
    // The first read takes frames 0 and 1; the second, for frame 2, fails and the collected frames
    // are not returned.
    const std::vector<std::uint64_t> many{0, 1, 2, 7};
    expect_error([&] { collect_selected_frames_with_requirements(failing, many, 2, true, true); },
                 TrajError::Kind::Parse, "injected read failure");
}

}  // namespace
}  // namespace executor_frame_collection_test
}  // namespace quor_engine::executor::testing
