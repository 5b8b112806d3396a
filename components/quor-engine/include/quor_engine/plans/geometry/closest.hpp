#pragma once
// Closest solvent: the `n_solvents` probe atoms nearest to any target atom, per frame, as atom
// indices (ClosestPlan, Matrix frames x n, padded with -1) or as coordinates with each frame's box
// and time (ClosestCoordsPlan, Trajectory, padded with zeros). Ties rank by atom key. On the CPU
// the ranking looks only at the probes a cell list finds within a limit of the target, widened
// until it holds n_solvents of them; the answer is the ranking of every probe's.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/neighbors.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct ClosestGpuState;

// The probes nearest to the target in one frame, ranked; the state kept between frames.
struct ClosestSearch {
    struct Candidate {
        double score;
        std::uint32_t key;
    };
    // The first min(k, probes) of every probe ranked by nearest distance to the target, ascending,
    // ties (and NaN) by key.
    const std::vector<Candidate>& top(std::span<const quor_core::Row4> rows, std::span<const std::uint32_t> target,
                                      std::span<const std::uint32_t> probe, const quor_core::MinimumImage& image,
                                      std::size_t k);
    void reset() {
        cells.reset();
        last_kth = -1.0;
    }

    std::unique_ptr<NearestSearch> cells;
    std::pair<const std::uint32_t*, const std::uint32_t*> lists{};  // the lists `cells` was built for
    double last_kth = -1.0;  // the last frame's k-th distance, where the next frame's search starts
    std::vector<double> best;
    std::vector<Candidate> out;
};

class ClosestPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ClosestPlan", .area = "solvent", .box = executor::BoxRule::PbcOption, .time = false,
        .whole = executor::WholeRule::OwnAtomsWithoutImages, .merge = executor::MergeRule::Rows};

    ClosestPlan(quor_core::Selection target, quor_core::Selection probe, std::size_t n_solvents, bool pbc);
    ~ClosestPlan();
    ClosestPlan(ClosestPlan&&) noexcept;

    executor::FrameRequirements frame_requirements() const { return {pbc_, false}; }
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }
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
    ClosestSearch search_;
};

class ClosestCoordsPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ClosestCoordsPlan", .area = "solvent", .atoms = executor::AtomsRule::InitListNonEmpty,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtomsWithoutImages,
        .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    ClosestCoordsPlan(quor_core::Selection target, quor_core::Selection probe, std::size_t n_solvents, bool pbc)
        : target_(std::move(target)), probe_(std::move(probe)), n_solvents_(n_solvents), pbc_(pbc) {}
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }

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
    ClosestSearch search_;
};

}  // namespace quor_engine::plans
