#pragma once
// Closest solvent: the `n_solvents` probe atoms nearest to any target atom, per frame, as atom
// indices (ClosestPlan, Matrix frames x n, padded with -1) or as coordinates with each frame's box
// and time (ClosestCoordsPlan, Trajectory, padded with zeros). Ties rank by atom key.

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
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct ClosestGpuState;

class ClosestPlan {
public:
    ClosestPlan(quor_core::Selection target, quor_core::Selection probe, std::size_t n_solvents, bool pbc);
    ~ClosestPlan();
    ClosestPlan(ClosestPlan&&) noexcept;

    executor::FrameRequirements frame_requirements() const { return {pbc_, false}; }
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection target_, probe_;
    std::size_t n_solvents_;
    bool pbc_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<ClosestGpuState> gpu_state_;
};

class ClosestCoordsPlan {
public:
    ClosestCoordsPlan(quor_core::Selection target, quor_core::Selection probe, std::size_t n_solvents, bool pbc)
        : target_(std::move(target)), probe_(std::move(probe)), n_solvents_(n_solvents), pbc_(pbc) {}

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void process_coords_chunk(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> target,
                              std::span<const std::uint32_t> probe);

    quor_core::Selection target_, probe_;
    std::size_t n_solvents_;
    bool pbc_;
    std::vector<std::uint32_t> preferred_atoms_, local_target_, local_probe_;
    std::vector<float> values_;
    TrajectoryFrames frames_;
};

}  // namespace quor_engine::plans
