// The executor's two reader wrappers (frame-limited and replay), the copy of one frame out of a
// chunk, and frame-index normalisation.

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quor_engine::executor::testing {
namespace executor_frame_readers_test {
namespace {

// Reads until a read delivers nothing and keeps that final 0 in the list, so the expected sizes
// below end in 0. A reader that never returned 0 would loop here for ever.
std::vector<std::size_t> read_sizes(quor_io::TrajReader& reader, std::size_t request) {
    FrameChunkBuilder b(reader.n_atoms(), request);
    std::vector<std::size_t> sizes;
    while (true) {
        const std::size_t n = reader.read_chunk(request, b);
        sizes.push_back(n);
        if (n == 0) return sizes;
    }
}

TEST(FrameLimitReader, LetsThroughAtMostTheLimit) {
    struct Case {
        std::size_t limit, frames, chunk;
        std::vector<std::size_t> sizes;
        std::uint64_t remaining_after;
    };
    // With limit 300 two full chunks use up 256, so the third request is cut to 44. In the last
    // case the inner reader ends first, and the unused part of the limit, 5 - 2 = 3, stays on the
    // counter.
    for (const Case& c : std::vector<Case>{{0, 10, 128, {0}, 0},
                                           {3, 10, 128, {3, 0}, 0},
                                           {300, 1000, 128, {128, 128, 44, 0}, 0},
                                           {5, 2, 128, {2, 0}, 3}}) {
        MemTraj inner(2, c.frames);
        // The wrapper drives this very reader and not a copy, as the cursor check below relies on,
        // so inner must outlive it.
        FrameLimitReader<MemTraj> limited(inner, c.limit);
        EXPECT_EQ(read_sizes(limited, c.chunk), c.sizes) << c.limit;
        EXPECT_EQ(limited.remaining(), c.remaining_after);
        // The inner reader must not be advanced past the limit; its cursor stops at the smaller of
        // the two counts.
        EXPECT_EQ(inner.cursor(), std::min(c.limit, c.frames));
    }
    // Once the limit is used up the inner reader is no longer called.
    MemTraj inner(2, 10);
    FrameLimitReader<MemTraj> limited(inner, 2);
    FrameChunkBuilder b(2, 4);
    EXPECT_EQ(limited.read_chunk(4, b), 2u);
    // Taken before the two further calls, so that any request reaching the inner reader would show
    // as a difference.
    const std::size_t calls = inner.requests.size();
    EXPECT_EQ(limited.read_chunk(4, b), 0u);
    EXPECT_EQ(limited.skip_frames(4), 0u);
    EXPECT_EQ(inner.requests.size(), calls);
    EXPECT_TRUE(inner.skips.empty());
}

TEST(FrameLimitReader, RequestsSkipsAndHints) {
    MemTraj inner(3, 10, true, 100);
    FrameLimitReader<MemTraj> limited(inner, 4);
    FrameChunkBuilder b(3, 4);
    EXPECT_EQ(limited.read_chunk(0, b), 1u);  // a request of 0 asks for 1
    EXPECT_EQ(inner.requests.back(), 1u);
    EXPECT_EQ(limited.skip_frames(0), 0u);  // a skip of 0 is passed on as 0
    EXPECT_EQ(inner.skips.back(), 0u);
    // The read above left 3 of the limit of 4, so a skip of 10 is lowered to 3 before it is passed
    // on.
    EXPECT_EQ(limited.skip_frames(10), 3u);  // skipped frames use up the limit
    EXPECT_EQ(inner.skips.back(), 3u);
    EXPECT_EQ(limited.remaining(), 0u);

    // The hint: the remaining count, lowered to the inner reader's hint when it has one.
    MemTraj no_hint(1, 10);
    MemTraj big_hint(1, 100, true, 100);
    // The inner hint of 2 is below the limit of 5 and therefore wins; a hint of 100 would not
    // raise the result.
    MemTraj small_hint(1, 2, true, 2);
    EXPECT_EQ(FrameLimitReader<MemTraj>(no_hint, 5).n_frames_hint(), std::optional<std::size_t>(5));
    EXPECT_EQ(FrameLimitReader<MemTraj>(big_hint, 5).n_frames_hint(), std::optional<std::size_t>(5));
    EXPECT_EQ(FrameLimitReader<MemTraj>(small_hint, 5).n_frames_hint(), std::optional<std::size_t>(2));
    EXPECT_EQ(FrameLimitReader<MemTraj>(no_hint, 5).n_atoms(), 1u);
    // The guess likewise, lowered to the inner reader's.
    MemTraj small_guess(1, 10);
    small_guess.estimate = 3;
    EXPECT_EQ(FrameLimitReader<MemTraj>(small_guess, 5).n_frames_estimate(), std::optional<std::size_t>(3));
    EXPECT_EQ(FrameLimitReader<MemTraj>(big_hint, 5).n_frames_estimate(), std::optional<std::size_t>(5));
}

TEST(FrameLimitReader, SelectedReadsAndErrorsPassThrough) {
    MemTraj inner(4, 10);
    FrameLimitReader<MemTraj> limited(inner, 3);
    const std::uint32_t sel[] = {3, 0};
    // The builder is sized for the two selected atoms, not for the reader's four.
    FrameChunkBuilder b(2, 8);
    EXPECT_EQ(limited.read_chunk_selected(8, sel, b), 3u);
    const FrameChunk chunk = b.finish_take();
    // Rows are stored frame after frame, two to a frame, so row 4 is the first selected atom, 3,
    // of frame 2.
    EXPECT_EQ(chunk.coords[4], tagged_row(2, 3));
    EXPECT_EQ(limited.remaining(), 0u);

    MemTraj failing(2, 10);
    failing.fail_on_read = 2;
    FrameLimitReader<MemTraj> guarded(failing, 8);
    FrameChunkBuilder g(2, 3);
    EXPECT_EQ(guarded.read_chunk(3, g), 3u);
    expect_error([&] { guarded.read_chunk(3, g); }, TrajError::Kind::Parse, "injected read failure");
    // Only delivered frames are charged: 8 - 3 = 5, and the failed read costs nothing.
    EXPECT_EQ(guarded.remaining(), 5u);
}

// Builds frames with the values MemTraj would give: time 2.5 * t and box edge 10 + t. Tags may
// repeat and come in any order, which lets a test tell stored order from frame order.
std::vector<SelectedFrame> tagged_frames(std::initializer_list<std::size_t> tags, std::size_t n_atoms,
                                         bool with_times = true) {
    std::vector<SelectedFrame> out;
    for (std::size_t t : tags) {
        SelectedFrame f;
        for (std::size_t a = 0; a < n_atoms; ++a) f.coords.push_back(tagged_row(t, a));
        // Without times the optional stays empty, which differs from a time of 0.
        if (with_times) f.time = 2.5f * t;
        f.box = FrameBox::orthorhombic(10.0f + t, 10.0f + t, 10.0f + t);
        out.push_back(std::move(f));
    }
    return out;
}

TEST(SelectedFramesReader, ReplaysInStoredOrder) {
    SelectedFramesReader replay(tagged_frames({5, 2, 5}, 3), 3);
    EXPECT_EQ(replay.n_frames_hint(), std::optional<std::size_t>(3));
    FrameChunkBuilder b(3, 128);
    EXPECT_EQ(replay.read_chunk(128, b), 3u);
    const FrameChunk chunk = b.finish_take();
    EXPECT_EQ(chunk.coords[0], tagged_row(5, 0));
    // With three atoms a frame starts at row 3 * position: row 3 is atom 0 of the second stored
    // frame, and row 8 is atom 2 of the third.
    EXPECT_EQ(chunk.coords[3], tagged_row(2, 0));
    EXPECT_EQ(chunk.coords[8], tagged_row(5, 2));
    // The times travel with their frames, so they need not ascend: 5 * 2.5, 2 * 2.5, 5 * 2.5.
    EXPECT_EQ(*chunk.time_ps, (std::vector<float>{12.5f, 5.0f, 12.5f}));
    EXPECT_EQ(chunk.box[1], FrameBox::orthorhombic(12.0f, 12.0f, 12.0f));
    EXPECT_EQ(replay.read_chunk(128, b), 0u);
    EXPECT_EQ(replay.n_frames_hint(), std::optional<std::size_t>(3));  // whatever the cursor

    std::vector<SelectedFrame> many;
    for (std::size_t i = 0; i < 300; ++i) many.push_back(tagged_frames({i}, 1)[0]);
    SelectedFramesReader big(std::move(many), 1);
    EXPECT_EQ(read_sizes(big, 128), (std::vector<std::size_t>{128, 128, 44, 0}));

    SelectedFramesReader one(tagged_frames({1, 2}, 1), 1);
    EXPECT_EQ(one.read_chunk(0, b), 1u);  // a request of 0 replays one frame
}

TEST(SelectedFramesReader, BoxAndTimeFollowTheBuilder) {
    // Frames without times replay without times even into a builder that wants them.
    SelectedFramesReader untimed(tagged_frames({0, 1}, 2, false), 2);
    FrameChunkBuilder b(2, 4);
    untimed.read_chunk(4, b);
    EXPECT_FALSE(b.finish_take().time_ps.has_value());

    // A box-less frame replayed into a builder that wants boxes gives a box of kind none.
    auto frames = tagged_frames({0}, 2);
    frames[0].box = FrameBox::none();
    SelectedFramesReader boxless(std::move(frames), 2);
    // The builder is used again after finish_take, which has emptied it: the single box checked
    // below belongs to this replay and not to the two frames before.
    boxless.read_chunk(4, b);
    const FrameChunk chunk = b.finish_take();
    ASSERT_EQ(chunk.box.size(), 1u);
    EXPECT_EQ(chunk.box[0].kind, FrameBox::Kind::None);

    // A builder that wants neither gets neither.
    SelectedFramesReader plain(tagged_frames({0}, 2), 2);
    FrameChunkBuilder none(2, 4);
    // Set before the read, since the builder's flags decide what is stored. With boxes switched
    // off the chunk has no box entries at all, unlike the box-less frame above, which still takes
    // one entry of kind none.
    none.include_box = none.include_time = false;
    plain.read_chunk(4, none);
    const FrameChunk bare = none.finish_take();
    EXPECT_TRUE(bare.box.empty());
    EXPECT_FALSE(bare.time_ps.has_value());

    // Collected frames hold no velocities, forces or lambda: a builder that wants them gets none,
    // in plain and selected replays alike.
    for (bool selected : {false, true}) {
        SelectedFramesReader replay(tagged_frames({0, 1}, 2), 2);
        FrameChunkBuilder extras(2, 4);
        extras.include_velocities = extras.include_forces = extras.include_lambda = true;
        const std::uint32_t sel[] = {1};
        EXPECT_EQ(selected ? replay.read_chunk_selected(4, sel, extras) : replay.read_chunk(4, extras), 2u);
        const FrameChunk got = extras.finish_take();
        // Fields that the frames cannot supply stay unset instead of being filled with zeros.
        EXPECT_FALSE(got.velocities || got.forces || got.lambda_value) << selected;
    }
}

TEST(SelectedFramesReader, SelectedReadsCheckIndicesAndCopyListedRows) {
    SelectedFramesReader replay(tagged_frames({7, 8}, 4), 4);
    FrameChunkBuilder b(2, 4);
    // With 4 atoms the valid indices are 0 to 3. The 1 is fine, but a single bad index refuses the
    // whole read.
    const std::uint32_t bad[] = {1, 4};
    expect_error([&] { replay.read_chunk_selected(4, bad, b); }, TrajError::Kind::Mismatch,
                 "selection index 4 out of bounds for trajectory with 4 atoms");
    // The selection is checked before any frame is consumed, so the next read still gets both
    // frames.
    EXPECT_EQ(replay.cursor(), 0u);

    const std::uint32_t sel[] = {3, 1};
    EXPECT_EQ(replay.read_chunk_selected(4, sel, b), 2u);
    const FrameChunk chunk = b.finish_take();
    EXPECT_EQ(chunk.n_atoms, 2u);
    // Rows follow the order of the selection, 3 before 1, and are not sorted by atom.
    EXPECT_EQ(chunk.coords, (std::vector<Row4>{tagged_row(7, 3), tagged_row(7, 1), tagged_row(8, 3), tagged_row(8, 1)}));
    EXPECT_EQ(*chunk.time_ps, (std::vector<float>{17.5f, 20.0f}));
    EXPECT_EQ(replay.read_chunk_selected(4, sel, b), 0u);

    // A frame of another atom count is refused with the engine's error.
    expect_error([] { SelectedFramesReader(tagged_frames({0, 1}, 3), 4); }, TrajError::Kind::Mismatch,
                 "selected frame 0 holds 3 rows for 4 atoms");
}

TEST(ExtractChunkFrame, CopiesOneFrame) {
    MemTraj reader(10, 4);
    FrameChunkBuilder b(10, 4);
    reader.read_chunk(4, b);
    const FrameChunk chunk = b.finish_take();
    // Position 3 in a chunk of 10 atoms covers rows 3 * 10 = 30 to 39.
    const SelectedFrame last = extract_chunk_frame(chunk, 3);
    ASSERT_EQ(last.coords.size(), 10u);
    EXPECT_EQ(last.coords.front(), chunk.coords[30]);
    EXPECT_EQ(last.coords.back(), chunk.coords[39]);
    EXPECT_EQ(last.time, std::optional<float>(7.5f));
    EXPECT_EQ(last.box, FrameBox::orthorhombic(13.0f, 13.0f, 13.0f));

    FrameChunkBuilder bare(10, 4);
    bare.include_box = bare.include_time = false;
    MemTraj again(10, 4);
    again.read_chunk(4, bare);
    // The chunk is a temporary that ends with this statement, so the extracted frame has to own
    // its data.
    const SelectedFrame plain = extract_chunk_frame(bare.finish_take(), 0);
    EXPECT_EQ(plain.box.kind, FrameBox::Kind::None);
    EXPECT_FALSE(plain.time.has_value());
    // The chunk holds positions 0 to 3, so the position equal to the frame count is already an
    // error.
    expect_error([&] { extract_chunk_frame(chunk, 4); }, TrajError::Kind::Invalid,
                 "frame position 4 is beyond the chunk's 4 frames");
}

TEST(FrameIndices, Normalize) {
    struct Case {
        std::vector<std::int64_t> in;
        std::uint64_t n;
        std::vector<std::uint64_t> out;
    };
    // The lowest 64-bit value has no positive counterpart, so code that negates it would overflow.
    // It has to be dropped like any other index out of range.
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // A negative index counts back from the end: -1 becomes 10 - 1 = 9 and -10 becomes 0, while
    // -11 and 10 are out of range and dropped without an error. Order and repeats are kept, so 9,
    // -1, 9 gives 9 three times. With no frames nothing is in range.
    for (const Case& c : std::vector<Case>{{{-1}, 10, {9}},
                                           {{-10}, 10, {0}},
                                           {{-11}, 10, {}},
                                           {{10}, 10, {}},
                                           {{9, -1, 9}, 10, {9, 9, 9}},
                                           {{5, 1, -2}, 10, {5, 1, 8}},
                                           {{}, 10, {}},
                                           {{0, -1, 3}, 0, {}},
                                           {{lowest, std::numeric_limits<std::int64_t>::max(), -1}, 10, {9}}}) {
        EXPECT_EQ(normalize_frame_indices(c.in, c.n), c.out);
    }
}

TEST(FrameIndices, ContiguousPrefix) {
    using V = std::vector<std::uint64_t>;
    // A prefix is 0, 1, 2, ... without gaps or repeats, and the empty list counts as one.
    for (const V& yes : {V{}, V{0}, V{0, 1, 2}}) EXPECT_TRUE(is_contiguous_prefix(yes));
    for (const V& no : {V{1}, V{0, 2}, V{0, 0}, V{0, 1, 1}, V{1, 0}}) EXPECT_FALSE(is_contiguous_prefix(no));
    // A run may start anywhere but must rise by exactly 1. Unlike a prefix it must not be empty,
    // so the two checks give opposite answers for an empty list.
    for (const V& yes : {V{0}, V{7}, V{3, 4, 5}}) EXPECT_TRUE(is_contiguous_run(yes));
    for (const V& no : {V{}, V{3, 5}, V{3, 3}, V{4, 3}}) EXPECT_FALSE(is_contiguous_run(no));
}

}  // namespace
}  // namespace executor_frame_readers_test
}  // namespace quor_engine::executor::testing
