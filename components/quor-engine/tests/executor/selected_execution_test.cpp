// Running a plan over a caller-chosen list of frames: the prefix road streams through a
// frame-limited reader, every other list is collected once and replayed.

#include <gtest/gtest.h>

#include <tuple>

#include "test_support.hpp"

namespace quor_engine::executor::testing {
namespace executor_selected_execution_test {
namespace {

using Frames = std::vector<std::uint64_t>;

struct RunRecord {
    std::vector<long> tags;
    std::vector<std::string> log;
    std::optional<std::size_t> hint;
    std::size_t reads = 0;
    std::size_t skips = 0;
    std::size_t reader_cursor = 0;
};

RunRecord run_on(const Frames& frames, std::size_t n_frames = 10, std::size_t chunk = 128, RecordingPlan plan = {}) {
    const Executor ex = Executor(make_system(3)).with_chunk_frames(chunk);
    MemTraj reader(3, n_frames);
    ex.run_plan_on_selected_frames(plan, reader, frames);
    return {plan.tags(), plan.log, plan.hint, reader.requests.size(), reader.skips.size(), reader.cursor()};
}

TEST(SelectedFrames, PrefixRoadStreamsTheFirstFrames) {
    const RunRecord empty = run_on({});
    EXPECT_EQ(empty.log, (std::vector<std::string>{"hint", "init", "finalize"}));
    EXPECT_EQ(empty.hint, std::optional<std::size_t>(0));
    EXPECT_EQ(empty.reads, 0u);

    const RunRecord three = run_on({0, 1, 2});
    EXPECT_EQ(three.tags, (std::vector<long>{0, 1, 2}));
    EXPECT_EQ(three.hint, std::optional<std::size_t>(3));
    EXPECT_EQ(three.reader_cursor, 3u);  // the rest of the file is not read
    EXPECT_EQ(three.skips, 0u);

    // A list running past the end of a short trajectory is refused once the run has found the end.
    expect_error([&] { run_on({0, 1, 2}, 2); }, TrajError::Kind::Invalid,
                 "frame index 2 is out of range: the trajectory has 2 frames");
    // The whole trajectory listed gives what a plain run gives.
    EXPECT_EQ(run_on({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 4).tags, (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(SelectedFrames, CollectionRoadReplaysInListOrder) {
    struct Case {
        Frames frames;
        std::size_t n_frames;
        std::vector<long> tags;
    };
    for (const Case& c : std::vector<Case>{{{5}, 10, {5}},
                                           {{0, 1, 3}, 10, {0, 1, 3}},
                                           {{1, 2, 3}, 10, {1, 2, 3}},
                                           {{2, 1, 0}, 10, {2, 1, 0}},
                                           {{0, 0, 1}, 10, {0, 0, 1}},
                                           {{5, 2, 9}, 10, {5, 2, 9}},
                                           {{9, 0}, 10, {9, 0}}}) {
        const RunRecord run = run_on(c.frames, c.n_frames);
        EXPECT_EQ(run.tags, c.tags);
        EXPECT_EQ(run.hint, std::optional<std::size_t>(c.tags.size()));
    }
    // A frame the trajectory does not have is refused before the plan starts, naming it.
    for (const auto& [frames, n_frames, named] : std::vector<std::tuple<Frames, std::size_t, const char*>>{
             {{0, 1, 99}, 10, "frame index 99 is out of range: the trajectory has 10 frames"},
             {{99, 0}, 10, "frame index 99 is out of range: the trajectory has 10 frames"},
             {{3, 0}, 2, "frame index 3 is out of range: the trajectory has 2 frames"}})
        expect_error([&] { run_on(frames, n_frames); }, TrajError::Kind::Invalid, named);
}

TEST(SelectedFrames, FramesKeepTheirOwnTimeAndBoxAsThePlanAsks) {
    const Executor ex(make_system(3));
    {
        MemTraj reader(3, 10);
        RecordingPlan plan;
        ex.run_plan_on_selected_frames(plan, reader, Frames{2, 1, 0});
        ASSERT_EQ(plan.frames.size(), 3u);
        EXPECT_EQ(plan.frames[0].time, std::optional<float>(5.0f));
        EXPECT_EQ(plan.frames[0].box, std::optional<FrameBox>(FrameBox::orthorhombic(12.0f, 12.0f, 12.0f)));
        EXPECT_EQ(plan.frames[2].time, std::optional<float>(0.0f));
    }
    {
        MemTraj reader(3, 10);
        RecordingPlan plan;
        plan.requirements = {false, false};
        ex.run_plan_on_selected_frames(plan, reader, Frames{4, 4});
        for (const auto& f : plan.frames) {
            EXPECT_FALSE(f.box.has_value());
            EXPECT_FALSE(f.time.has_value());
        }
    }
}

TEST(SelectedFrames, PlansReadingTheirOwnAtomsOnBothRoads) {
    const Executor ex(make_system(4));
    for (const Frames& frames : {Frames{0, 1}, Frames{3, 1}}) {
        MemTraj reader(4, 5);
        RecordingPlan plan;
        plan.selection = std::vector<std::uint32_t>{3, 0};
        ex.run_plan_on_selected_frames(plan, reader, frames);
        ASSERT_EQ(plan.frames.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t f = frames[i];
            EXPECT_EQ(plan.frames[i].rows, (std::vector<Row4>{tagged_row(f, 3), tagged_row(f, 0)}));
        }
    }
}

TEST(SelectedFrames, ErrorsOnBothRoads) {
    const Executor ex(make_system(3));
    {  // atom counts differ: the prefix road fails before reading
        MemTraj reader(4, 10);
        RecordingPlan plan;
        expect_error([&] { ex.run_plan_on_selected_frames(plan, reader, Frames{0, 1}); }, TrajError::Kind::Mismatch,
                     "trajectory atom count does not match system (trajectory 4 atoms, system 3 atoms)");
        EXPECT_TRUE(reader.requests.empty());
    }
    {  // ... and so does the collection road: a header's atom count never sizes the collection
        MemTraj reader(4, 10);
        RecordingPlan plan;
        expect_error([&] { ex.run_plan_on_selected_frames(plan, reader, Frames{1}); }, TrajError::Kind::Mismatch,
                     "trajectory atom count does not match system (trajectory 4 atoms, system 3 atoms)");
        EXPECT_TRUE(reader.requests.empty());
        EXPECT_TRUE(plan.log.empty());
    }
    {  // a read error while collecting: the plan is never initialised
        MemTraj reader(3, 10);
        reader.fail_on_read = 1;
        RecordingPlan plan;
        expect_error([&] { ex.run_plan_on_selected_frames(plan, reader, Frames{5, 2}); }, TrajError::Kind::Parse,
                     "injected read failure");
        EXPECT_TRUE(plan.log.empty());
    }
    {  // a plan failing on replayed frames: its error, no finalize
        MemTraj reader(3, 10);
        RecordingPlan plan;
        plan.fail_on_chunk = 1;
        expect_error([&] { ex.run_plan_on_selected_frames(plan, reader, Frames{5, 2}); }, TrajError::Kind::Mismatch,
                     "injected chunk failure");
        EXPECT_EQ(plan.log.back(), "chunk");
    }
}

}  // namespace
}  // namespace executor_selected_execution_test
}  // namespace quor_engine::executor::testing
