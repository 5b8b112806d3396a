// The run loop: order of the plan's operations, chunking, selected reads, frame data switches,
// buffer reuse and every error path.

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quor_engine::executor::testing {
namespace executor_run_loop_test {
namespace {

using Log = std::vector<std::string>;

// A reader without a count but with a guess: the plan decides from the count (none) and makes
// room from the guess.
TEST(RunLoop, RoomComesFromTheGuessWhereTheReaderHasNoCount) {
    const Executor ex = Executor(make_system(3)).with_chunk_frames(4);
    MemTraj reader(3, 10);
    // The guess is one more than the ten frames there are. It may size buffers but must not decide
    // how many frames are served, so the plan still sees ten.
    reader.estimate = 11;
    RecordingPlan plan;
    ex.run_plan(plan, reader);
    EXPECT_EQ(plan.hint, std::nullopt);
    EXPECT_EQ(plan.room, std::optional<std::size_t>(11));
    EXPECT_EQ(plan.tags().size(), 10u);
}

// Ten frames in chunks of 4 arrive as 4, 4 and 2. The hint comes before init, so a plan's init
// must not throw away room it has just reserved.
TEST(RunLoop, FeedsChunksInOrderAndFinalizesOnce) {
    const Executor ex = Executor(make_system(3)).with_chunk_frames(4);
    MemTraj reader(3, 10, true, 10);
    RecordingPlan plan;
    const PlanOutput out = ex.run_plan(plan, reader);

    EXPECT_EQ(plan.log, (Log{"hint", "init", "chunk", "chunk", "chunk", "finalize"}));
    EXPECT_EQ(plan.hint, std::optional<std::size_t>(10));
    EXPECT_EQ(plan.room, std::optional<std::size_t>(10));
    EXPECT_EQ(plan.chunk_frames, (std::vector<std::size_t>{4, 4, 2}));
    // Every read asks for the full chunk size; the read after the last frame returns 0.
    EXPECT_EQ(reader.requests, (std::vector<std::size_t>{4, 4, 4, 4}));
    EXPECT_EQ(plan.tags(), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(output_kind(out), OutputKind::Series);
    EXPECT_EQ(std::get<Series>(out).values.size(), 10u);
    // Frame 9 is the second frame of the short last chunk, so these three checks show that rows,
    // time and box stay matched there as well.
    EXPECT_EQ(plan.frames[9].rows[2], tagged_row(9, 2));
    EXPECT_EQ(plan.frames[9].time, std::optional<float>(22.5f));
    EXPECT_EQ(plan.frames[9].box, std::optional<FrameBox>(FrameBox::orthorhombic(19.0f, 19.0f, 19.0f)));
}

TEST(RunLoop, ReusesOneSetOfChunkBuffers) {
    const Executor ex = Executor(make_system(50)).with_chunk_frames(8);
    MemTraj reader(50, 30);
    RecordingPlan plan;
    ex.run_plan(plan, reader);
    // Thirty frames in chunks of 8 make four chunks: 8, 8, 8 and 6. The recorded addresses are
    // only compared, and equal ones mean that the coordinates were not allocated anew, even for
    // the shorter last chunk.
    ASSERT_EQ(plan.chunk_data.size(), 4u);
    for (const Row4* p : plan.chunk_data) EXPECT_EQ(p, plan.chunk_data[0]);
}

TEST(RunLoop, ShortReadsDoNotEndTheRun) {
    const Executor ex = Executor(make_system(2)).with_chunk_frames(5);
    MemTraj reader(2, 4);
    // The reader hands out one frame per read although five are asked for. Only a read that
    // returns 0 ends the run, hence five requests for four frames; stopping at the first short
    // read would lose three.
    reader.max_per_read = 1;
    RecordingPlan plan;
    ex.run_plan(plan, reader);
    EXPECT_EQ(plan.chunk_frames, (std::vector<std::size_t>{1, 1, 1, 1}));
    EXPECT_EQ(reader.requests, (std::vector<std::size_t>{5, 5, 5, 5, 5}));
    EXPECT_EQ(plan.tags(), (std::vector<long>{0, 1, 2, 3}));
}

TEST(RunLoop, ChunkSizeOneAndZeroFrames) {
    {
        const Executor ex = Executor(make_system(2)).with_chunk_frames(1);
        MemTraj reader(2, 3);
        RecordingPlan plan;
        ex.run_plan(plan, reader);
        EXPECT_EQ(plan.chunk_frames, (std::vector<std::size_t>{1, 1, 1}));
    }
    {
        // A trajectory without frames is no error: init and finalize still run and the output is
        // an empty series. A plan's finalize must therefore cope with having seen no chunk.
        const Executor ex(make_system(2));
        MemTraj reader(2, 0);
        RecordingPlan plan;
        const PlanOutput out = ex.run_plan(plan, reader);
        EXPECT_EQ(plan.log, (Log{"hint", "init", "finalize"}));
        EXPECT_FALSE(plan.hint.has_value());
        EXPECT_TRUE(std::get<Series>(out).values.empty());
    }
}

TEST(RunLoop, FrameRequirementsSwitchBoxAndTime) {
    // The plan's wish and the reader's supply are set separately. In the last case times are
    // wanted but the reader has none; they are then absent and the run goes on.
    struct Case {
        FrameRequirements req;
        bool reader_times;
        bool expect_box;
        bool expect_time;
    };
    for (const Case& c : {Case{{true, true}, true, true, true}, Case{{false, true}, true, false, true},
                          Case{{true, false}, true, true, false}, Case{{true, true}, false, true, false}}) {
        const Executor ex(make_system(2));
        MemTraj reader(2, 3, c.reader_times);
        RecordingPlan plan;
        plan.requirements = c.req;
        ex.run_plan(plan, reader);
        ASSERT_EQ(plan.frames.size(), 3u);
        for (const auto& f : plan.frames) {
            EXPECT_EQ(f.box.has_value(), c.expect_box);
            EXPECT_EQ(f.time.has_value(), c.expect_time);
        }
    }
}

TEST(RunLoop, SelectedPathReadsOnlyTheListedAtomsInListOrder) {
    const Executor ex = Executor(make_system(10)).with_chunk_frames(2);
    MemTraj reader(10, 3);
    RecordingPlan plan;
    // The list is in descending order on purpose: the rows must come back as atom 5, then atom 2,
    // so a plan can rely on its own order.
    plan.selection = std::vector<std::uint32_t>{5, 2};
    ex.run_plan(plan, reader);

    EXPECT_EQ(plan.log, (Log{"hint", "init", "chunk_selected", "chunk_selected", "finalize"}));
    EXPECT_EQ(plan.chunk_atoms, (std::vector<std::size_t>{2, 2}));
    // The list given with every chunk is the one validated at the start, whatever the plan did
    // with its own list meanwhile.
    for (const auto& list : plan.lists) EXPECT_EQ(list, (std::vector<std::uint32_t>{5, 2}));
    ASSERT_EQ(plan.frames.size(), 3u);
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(plan.frames[f].rows, (std::vector<Row4>{tagged_row(f, 5), tagged_row(f, 2)}));
        EXPECT_TRUE(plan.frames[f].box.has_value());
    }
}

TEST(RunLoop, EmptySelectionReadsFramesWithoutAtoms) {
    const Executor ex(make_system(4));
    MemTraj reader(4, 2);
    RecordingPlan plan;
    // An empty list differs from no list: it selects nothing, where an unset selection means whole
    // frames. The chunk then has two frames and zero atoms, so a plan must take the frame count
    // from n_frames and not from the coordinates.
    plan.selection = std::vector<std::uint32_t>{};
    ex.run_plan(plan, reader);
    EXPECT_EQ(plan.chunk_atoms, (std::vector<std::size_t>{0}));
    EXPECT_EQ(plan.chunk_frames, (std::vector<std::size_t>{2}));
}

// A plan whose selected chunks go to its process_chunk, and one that always reads its own atoms
// and has no whole-frame operation at all.
struct DefaultSelectedPlan {
    // There is no process_chunk_selected here, so the narrowed chunks reach process_chunk, whose
    // coordinates then hold just atoms 3 and 1, in that order, for each frame.
    std::vector<std::uint32_t> atoms{3, 1};
    std::vector<Row4> seen;
    void init(const System&, const Device&) { seen.clear(); }
    std::optional<AtomList> io_selection() const { return AtomList(atoms); }
    void process_chunk(const FrameChunk& c, const System&, const Device&) {
        seen.insert(seen.end(), c.coords.begin(), c.coords.end());
    }
    PlanOutput finalize() { return Matrix{{}, seen.size(), 4}; }
};

struct OwnAtomsOnlyPlan {
    std::vector<std::uint32_t> atoms{0};
    std::size_t frames = 0;
    void init(const System&, const Device&) { frames = 0; }
    // The return type is a plain AtomList and not an optional, so the plan cannot ask for whole
    // frames and needs no process_chunk.
    AtomList io_selection() const { return atoms; }
    FrameRequirements frame_requirements() const { return {false, false}; }
    void process_chunk_selected(const FrameChunk& c, AtomList, const System&, const Device&) {
        // Both switches are off in frame_requirements, so boxes and times must be missing on the
        // selected road too.
        EXPECT_TRUE(c.box.empty());
        EXPECT_FALSE(c.time_ps.has_value());
        frames += c.n_frames;
    }
    PlanOutput finalize() { return Series{std::vector<float>(frames, 1.0f)}; }
};

TEST(RunLoop, DefaultSelectedOperationAndOwnAtomsOnlyPlans) {
    static_assert(Plan<DefaultSelectedPlan> && MaySelectAtoms<DefaultSelectedPlan>);
    static_assert(Plan<OwnAtomsOnlyPlan> && AlwaysSelectsAtoms<OwnAtomsOnlyPlan>);
    const Executor ex(make_system(4));
    {
        MemTraj reader(4, 2);
        DefaultSelectedPlan plan;
        ex.run_plan(plan, reader);
        // The rows lie frame after frame, and within a frame in the order of the list: atoms 3 and
        // 1 of frame 0, then atoms 3 and 1 of frame 1.
        EXPECT_EQ(plan.seen, (std::vector<Row4>{tagged_row(0, 3), tagged_row(0, 1), tagged_row(1, 3), tagged_row(1, 1)}));
    }
    {
        MemTraj reader(4, 5);
        OwnAtomsOnlyPlan plan;
        EXPECT_EQ(std::get<Series>(ex.run_plan(plan, reader)).values.size(), 5u);
    }
}

TEST(RunLoop, AtomCountMismatchStopsBeforeThePlanIsTouched) {
    // One atom too few and one too many are both refused: a trajectory with more atoms than the
    // system is not cut down to fit.
    for (std::size_t n : {4u, 6u}) {
        const Executor ex(make_system(5));
        MemTraj reader(n, 3);
        RecordingPlan plan;
        expect_error([&] { ex.run_plan(plan, reader); }, TrajError::Kind::Mismatch,
                     "trajectory atom count does not match system (trajectory " + std::to_string(n) +
                         " atoms, system 5 atoms)");
        EXPECT_TRUE(plan.log.empty());
        EXPECT_TRUE(reader.requests.empty());
    }
}

TEST(RunLoop, SelectionOutOfBoundsFailsAfterInitBeforeAnyRead) {
    const Executor ex(make_system(100));
    MemTraj reader(100, 3);
    RecordingPlan plan;
    // Index 100 is the first past the last valid atom, 99, and the error names it and not the
    // later 200.
    plan.selection = std::vector<std::uint32_t>{3, 100, 200};
    expect_error([&] { ex.run_plan(plan, reader); }, TrajError::Kind::Mismatch,
                 "selection index 100 out of bounds for trajectory with 100 atoms");
    // The list is checked after init, because a plan may build its list there, but before the
    // first read, so a bad list costs no reading.
    EXPECT_EQ(plan.log, (Log{"hint", "init"}));
    EXPECT_TRUE(reader.requests.empty());
}

TEST(RunLoop, ErrorsStopTheRunWithoutFinalize) {
    {  // the plan fails on its third chunk: no further read
        const Executor ex = Executor(make_system(2)).with_chunk_frames(2);
        MemTraj reader(2, 10);
        RecordingPlan plan;
        // The third chunk is logged and then fails. Three reads were made for three chunks, so
        // nothing is read ahead, and four of the ten frames are never asked for.
        plan.fail_on_chunk = 3;
        expect_error([&] { ex.run_plan(plan, reader); }, TrajError::Kind::Mismatch, "injected chunk failure");
        EXPECT_EQ(plan.log, (Log{"hint", "init", "chunk", "chunk", "chunk"}));
        EXPECT_EQ(reader.requests.size(), 3u);
    }
    {  // init fails: nothing is read
        const Executor ex(make_system(2));
        MemTraj reader(2, 10);
        RecordingPlan plan;
        // The error kind differs from that of the chunk failure, which shows that the plan's own
        // error comes through unchanged.
        plan.fail_init = true;
        expect_error([&] { ex.run_plan(plan, reader); }, TrajError::Kind::Invalid, "injected init failure");
        EXPECT_TRUE(reader.requests.empty());
    }
    {  // the reader fails on its second read, on the selected path too
        for (bool selected : {false, true}) {
            const Executor ex = Executor(make_system(2)).with_chunk_frames(3);
            MemTraj reader(2, 10);
            // The first read succeeds and its chunk is processed before the second one fails. The
            // plan keeps that partial state, but finalize is not called, so no partial result is
            // returned.
            reader.fail_on_read = 2;
            RecordingPlan plan;
            if (selected) plan.selection = std::vector<std::uint32_t>{1};
            expect_error([&] { ex.run_plan(plan, reader); }, TrajError::Kind::Parse, "injected read failure");
            EXPECT_EQ(plan.log.back(), selected ? "chunk_selected" : "chunk");
            EXPECT_EQ(plan.chunk_frames.size(), 1u);
        }
    }
    {  // finalize fails: its error is the result
        const Executor ex(make_system(2));
        MemTraj reader(2, 1);
        RecordingPlan plan;
        plan.fail_finalize = true;
        expect_error([&] { ex.run_plan(plan, reader); }, TrajError::Kind::Invalid, "injected finalize failure");
    }
}

TEST(RunLoop, APlanRunsAgainFromAClearedState) {
    const Executor ex(make_system(2));
    // One plan object serves both runs. The second result must hold two values, not five, so
    // whatever a plan gathers has to be cleared between runs.
    RecordingPlan plan;
    MemTraj first(2, 3);
    ex.run_plan(plan, first);
    MemTraj second(2, 2);
    const PlanOutput out = ex.run_plan(plan, second);
    EXPECT_EQ(std::get<Series>(out).values, (std::vector<float>{0.0f, 1.0f}));
}

}  // namespace
}  // namespace executor_run_loop_test
}  // namespace quor_engine::executor::testing
