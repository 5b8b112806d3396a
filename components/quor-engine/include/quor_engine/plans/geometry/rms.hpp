#pragma once
// Fluctuations of selected atoms about their mean positions over a run, read from the selected
// atoms alone: RMSF (RmsfPlan, and AtomicFluctPlan under its own name), B-factors 8 pi^2 / 3 RMSF^2, and the
// anisotropic displacement tensors (AtomicAdpPlan, six components per atom). Positions are taken
// as they come: no fitting, imaging or weighting.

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
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct RmsfGpuState;

// RMSF per selected atom (Series, selection order).
class RmsfPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RmsfPlan", .area = "stats", .atoms = executor::AtomsRule::OwnFromConstruction,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Fluctuations};

    explicit RmsfPlan(quor_core::Selection selection);
    ~RmsfPlan();
    RmsfPlan(RmsfPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void accumulate(const quor_core::FrameChunk& chunk, bool selected);
    bool accumulate_on_device(const quor_core::FrameChunk& chunk, const executor::Device& device);

    quor_core::Selection selection_;
    // Sums of the displacements from the first frame read, and of their squares: no division
    // per coordinate, and no loss to cancellation for atoms far from the origin.
    std::vector<std::array<double, 4>> shift_, sum_, sum_sq_;  // x, y, z and a lane unused
    std::vector<std::array<double, 3>> gpu_sum_;
    std::vector<double> gpu_sum_sq_;
    std::uint64_t n_frames_ = 0;
    std::unique_ptr<RmsfGpuState> gpu_state_;
    bool gpu_ = false;
};

// RmsfPlan under its own name.
class AtomicFluctPlan : public RmsfPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "AtomicFluctPlan", .area = "stats", .atoms = executor::AtomsRule::OwnFromConstruction,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Fluctuations};

    explicit AtomicFluctPlan(quor_core::Selection selection) : RmsfPlan(std::move(selection)) {}
};

// B-factors 8 pi^2 / 3 RMSF^2 per selected atom (Series, Å^2).
class BfactorsPlan : public RmsfPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "BfactorsPlan", .area = "stats", .atoms = executor::AtomsRule::OwnFromConstruction,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::BFactors};

    explicit BfactorsPlan(quor_core::Selection selection) : RmsfPlan(std::move(selection)) {}
    executor::PlanOutput finalize();
};

// Anisotropic displacement tensor per selected atom: Matrix atoms x 6 (U11, U22, U33, U12, U13,
// U23), or 0 x 6 without frames.
class AtomicAdpPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "AtomicAdpPlan", .area = "stats", .atoms = executor::AtomsRule::AlwaysOwn,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::DisplacementTensors};

    explicit AtomicAdpPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}

    void init(const quor_core::System& system, const executor::Device& device);
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::vector<std::array<double, 3>> sums_;
    std::vector<std::array<double, 6>> moments_;
    std::uint64_t n_frames_ = 0;
};

}  // namespace quor_engine::plans

namespace quor_engine::plans {

struct RmsdPerResGpuState;

// RMSD of every residue of a selection from the reference (the System's reference coordinates or
// the run's first frame), optionally after one unweighted fit of the whole selection per frame:
// Matrix frames x residues, residues by ascending residue number (chains are not told apart).
class RmsdPerResPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RmsdPerResPlan", .area = "stats", .whole = executor::WholeRule::OwnAtoms};

    RmsdPerResPlan(quor_core::Selection selection, bool reference_frame0, bool align);
    ~RmsdPerResPlan();
    RmsdPerResPlan(RmsdPerResPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    // The residue number of each column.
    const std::vector<std::int32_t>& residue_numbers() const noexcept { return residue_numbers_; }

private:
    void upload_reference(const executor::Device& device);

    quor_core::Selection selection_;
    std::vector<float> values_;
    std::vector<std::int32_t> residue_numbers_;
    std::vector<std::vector<std::uint32_t>> groups_;
    std::optional<std::vector<quor_core::Row4>> selected_reference_;
    std::optional<std::vector<quor_core::Row4>> full_reference_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<RmsdPerResGpuState> gpu_state_;
    bool align_;
    bool reference_frame0_;
};

}  // namespace quor_engine::plans
