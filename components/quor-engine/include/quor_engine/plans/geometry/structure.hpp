#pragma once
// Small per-frame plans over selected atoms: the nearest atom of one set for every atom of another
// (AtomMapPlan), signed chirality volumes of four-site centres (CheckChiralityPlan), counts of atoms
// with non-finite coordinates (CheckStructurePlan), and the coordinates of the selected atoms only
// (StripPlan, StripTrajectoryPlan).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct StructureGpuState;

// Index of the nearest `sel_b` atom (first of equals) for each `sel_a` atom: Matrix frames x |a|.
class AtomMapPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "AtomMapPlan", .area = "geometry",
                                                           .whole = executor::WholeRule::OwnAtomsWithoutImages};

    AtomMapPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool pbc);
    ~AtomMapPlan();
    AtomMapPlan(AtomMapPlan&&) noexcept;
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection sel_a_, sel_b_;
    bool pbc_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<StructureGpuState> gpu_state_;
};

// V = ((b - a) x (c - a)) . (d - a) of the centres of four groups per centre: Matrix frames x centres.
class CheckChiralityPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "CheckChiralityPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    CheckChiralityPlan(std::vector<std::array<quor_core::Selection, 4>> centers, bool mass_weighted);
    ~CheckChiralityPlan();
    CheckChiralityPlan(CheckChiralityPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::vector<std::array<quor_core::Selection, 4>> centers_;
    bool mass_weighted_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<StructureGpuState> gpu_state_;
};

// Selected atoms with a non-finite coordinate, per frame (Series).
class CheckStructurePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "CheckStructurePlan", .area = "geometry", .atoms = executor::AtomsRule::SelectionNonEmpty,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .merge = executor::MergeRule::Rows};

    explicit CheckStructurePlan(quor_core::Selection selection) : selection_(std::move(selection)) {}

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::vector<float> values_;
};

// The selected atoms' coordinates, frames x atoms x 3 (Series), reading whole frames.
class StripPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "StripPlan", .area = "geometry"};

    explicit StripPlan(quor_core::Selection selection);
    ~StripPlan();
    StripPlan(StripPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::vector<float> values_;
    std::unique_ptr<StructureGpuState> gpu_state_;
};

// The selected atoms with every frame's box and time (Trajectory), reading only those atoms.
class StripTrajectoryPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "StripTrajectoryPlan", .area = "geometry", .atoms = executor::AtomsRule::SelectionNonEmpty,
        .frames_room = true, .chunk_atoms = executor::ChunkAtoms::IoSelection, .cell = executor::CellRule::AnyOptions};

    explicit StripTrajectoryPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}

    // The frames the run will read: the output's room is made for them at once.
    void set_frames_room(std::optional<std::size_t> frames) { frames_room_ = frames; }
    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::vector<float> values_;
    std::optional<std::size_t> frames_room_;
    TrajectoryFrames frames_;
};

}  // namespace quor_engine::plans
