#pragma once
// Averaged structures, without fitting, imaging or weighting: the mean position of each selected
// atom over the run (MeanStructurePlan, AverageFramePlan), and per frame over a trailing window of
// frames or over all frames so far (RunningAveragePlan, and its trajectory form).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct MeanStructureGpuState;

// Mean (x, y, z) of each selected atom: Series of 3 x atoms values, empty without frames.
class MeanStructurePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MeanStructurePlan", .area = "geometry", .atoms = executor::AtomsRule::OwnOnCpu,
        .box = executor::BoxRule::Never, .time = false, .chunk_atoms = executor::ChunkAtoms::IoSelection,
        .merge = executor::MergeRule::FrameMean};

    explicit MeanStructurePlan(quor_core::Selection selection);
    ~MeanStructurePlan();
    MeanStructurePlan(MeanStructurePlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::vector<std::array<double, 4>> sums_;  // per atom x, y, z and a lane unused
    std::size_t n_frames_ = 0;
    bool on_cpu_ = false;  // set by init on the CPU: only the selected atoms are read
    std::unique_ptr<MeanStructureGpuState> gpu_state_;
};

using AverageFramePlan = MeanStructurePlan;

// Per frame, the mean of each selected atom over the last `window` frames (all frames so far for
// window 0): Matrix frames x (3 x atoms).
class RunningAveragePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RunningAveragePlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn,
        .box = executor::BoxRule::Never, .time = false, .frames_hint = executor::FramesHintRule::ReserveCoords,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms};

    RunningAveragePlan(quor_core::Selection selection, std::size_t window)
        : selection_(std::move(selection)), window_(window) {}

    // Room for the run's means at once (frames x selected atoms x 3), so that they are not copied
    // as they grow.
    void set_frames_hint(std::optional<std::size_t> hint);

    void init(const quor_core::System& system, const executor::Device& device);
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }
    std::size_t n_atoms() const noexcept { return selection_.size(); }

private:
    quor_core::Selection selection_;
    std::size_t window_;
    std::vector<double> sums_;
    std::vector<std::vector<float>> ring_;
    std::size_t ring_head_ = 0;
    std::size_t in_window_ = 0;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// RunningAveragePlan with each frame's box and time (Trajectory of the selected atoms).
class RunningAverageTrajectoryPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RunningAverageTrajectoryPlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn,
        .frames_hint = executor::FramesHintRule::ReserveRunningAverage, .frames_room = true,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .cell = executor::CellRule::AnyOptions};

    RunningAverageTrajectoryPlan(quor_core::Selection selection, std::size_t window)
        : inner_(std::move(selection), window) {}

    void set_frames_hint(std::optional<std::size_t> hint);
    // The reader's guess where it has no count: room only, as the count's.
    void set_frames_room(std::optional<std::size_t> frames) {
        if (frames) set_frames_hint(frames);
    }
    void init(const quor_core::System& system, const executor::Device& device);
    std::span<const std::uint32_t> io_selection() const { return inner_.io_selection(); }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    RunningAveragePlan inner_;
    TrajectoryFrames frames_;
};

}  // namespace quor_engine::plans
