// A plan's declaration against what the executor feeds it: the frame rule of a declared plan without
// frame_requirements() decides the boxes and times of its chunks, on whole and selected frames, and
// the trajectory form of a plan is named and fed from the plan's own declaration.

#include <gtest/gtest.h>

#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/geometry/transform.hpp"
#include "quor_engine/plans/stats/rg.hpp"
#include "test_support.hpp"

namespace quor_engine::executor::testing {
namespace executor_plan_declaration_test {
namespace {

// Counts the boxes and times of the chunks it is fed, and the frames.
template <BoxRule Box, bool Time>
struct FedPlan {
    static constexpr PlanDeclaration declaration{.name = "FedPlan", .area = "geometry", .box = Box, .time = Time};
    std::size_t frames = 0, boxes = 0, times = 0;

    void init(const System&, const Device&) { frames = boxes = times = 0; }
    void process_chunk(const FrameChunk& c, const System&, const Device&) {
        frames += c.n_frames;
        boxes += c.box.size();
        times += c.time_ps ? c.time_ps->size() : 0;
    }
    PlanOutput finalize() { return Series{}; }
};

TEST(PlanDeclaration, TheFrameRuleDecidesBoxesAndTimes) {
    static_assert(check_declaration<FedPlan<BoxRule::Never, false>>());
    const Executor ex = Executor(make_system(3)).with_chunk_frames(2);
    const auto fed = [&](auto plan, bool selected) {
        MemTraj reader(3, 5, true, 5);
        if (selected)
            ex.run_plan_on_selected_frames(plan, reader, std::vector<std::uint64_t>{4, 0, 2});
        else
            ex.run_plan(plan, reader);
        return std::array<std::size_t, 3>{plan.frames, plan.boxes, plan.times};
    };
    for (const bool selected : {false, true}) {
        const std::size_t n = selected ? 3 : 5;
        EXPECT_EQ(fed(FedPlan<BoxRule::Always, true>{}, selected), (std::array<std::size_t, 3>{n, n, n})) << selected;
        EXPECT_EQ(fed(FedPlan<BoxRule::Never, false>{}, selected), (std::array<std::size_t, 3>{n, 0, 0})) << selected;
        EXPECT_EQ(fed(FedPlan<BoxRule::Always, false>{}, selected), (std::array<std::size_t, 3>{n, n, 0})) << selected;
        EXPECT_EQ(fed(FedPlan<BoxRule::Never, true>{}, selected), (std::array<std::size_t, 3>{n, 0, n})) << selected;
    }
    EXPECT_EQ(plan_frame_requirements(plans::RgPlan(quor_core::Selection{})), (FrameRequirements{false, false}));
}

constexpr std::array<float, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(PlanDeclaration, TheTrajectoryFormOfAPlan) {
    using Form = plans::TransformTrajectoryPlan;
    static_assert(Form::declaration.name == "TransformTrajectoryPlan");
    static_assert(Form::declaration.area == plans::TransformPlan::declaration.area);
    static_assert(check_declaration<Form>());
    // A derived plan names itself, and so does its trajectory form.
    static_assert(plans::AutoImageTrajectoryPlan::declaration.name == "AutoImageTrajectoryPlan");
    static_assert(plans::FixImageBondsTrajectoryPlan::declaration.name == "FixImageBondsTrajectoryPlan");
    // A trajectory form writes one file from every frame: its blocks do not merge, though the plan
    // it runs gives rows; a renamed plan may merge by a rule of its own.
    static_assert(plans::TransformPlan::declaration.merge == MergeRule::Rows);
    static_assert(Form::declaration.merge == MergeRule::Whole);
    static_assert(plans::FixImageBondsPlan::declaration.merge == MergeRule::Rows);
    // A trajectory form hands each frame's cell back, so it works by the cell at any options where
    // the plan it runs does not; the form of an imaging plan images as that plan does.
    static_assert(plans::TransformPlan::declaration.cell == CellRule::Options);
    static_assert(Form::declaration.cell == CellRule::AnyOptions);
    static_assert(plans::FixImageBondsPlan::declaration.cell == CellRule::Images);
    static_assert(plans::AutoImageTrajectoryPlan::declaration.cell == CellRule::Images);
    // The rewritten frames keep their boxes and times, whatever the rewriting plan reads.
    EXPECT_EQ(plan_frame_requirements(plans::TransformPlan(kIdentity, {})), (FrameRequirements{false, false}));
    EXPECT_EQ(plan_frame_requirements(Form(kIdentity, std::array<float, 3>{})), (FrameRequirements{true, true}));
}

}  // namespace
}  // namespace executor_plan_declaration_test
}  // namespace quor_engine::executor::testing
