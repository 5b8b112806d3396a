#pragma once
// Donor-acceptor pairs of two atom selections within a distance, and with hydrogens also within
// a D-H...A angle at the hydrogen, counted per frame (TimeSeries frames x 1). Purely geometric.
// In a frame with a cell each pair is measured at its shortest image (a cut-off beyond half the
// cell's smallest height, where a pair could count at two images, is refused); a frame without one
// takes the positions as they are. The named atoms and the cell of every frame are kept until
// finalize, which counts on the CPU, or in one launch on a CUDA device when no frame has a cell.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct HbondGpuState;

class HbondPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "HbondPlan", .area = "protein", .atoms = executor::AtomsRule::OwnAfterInit,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    HbondPlan(quor_core::Selection donors, quor_core::Selection acceptors, double dist_cutoff);
    ~HbondPlan();
    HbondPlan(HbondPlan&&) noexcept;
    HbondPlan& operator=(HbondPlan&&) noexcept;

    // Hydrogen k belongs to donor k; a pair counts when its angle at the hydrogen is at most
    // `angle_cutoff_deg`. Replaces any earlier hydrogens.
    HbondPlan& with_hydrogens(quor_core::Selection hydrogens, double angle_cutoff_deg) &;
    HbondPlan&& with_hydrogens(quor_core::Selection hydrogens, double angle_cutoff_deg) &&;

    // Throws TrajError (Mismatch) for a hydrogen list of another length than the donors'; device
    // upload errors pass through.
    void init(const quor_core::System& system, const executor::Device& device);
    // The atoms kept per frame, read alone once init has listed them.
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::vector<float> count_on_cpu(std::size_t n_frames) const;
    void keep_boxes_and_times(const quor_core::FrameChunk& chunk);

    quor_core::Selection donors_;
    quor_core::Selection acceptors_;
    double dist_cutoff_;
    std::optional<quor_core::Selection> hydrogens_;
    std::optional<double> angle_cutoff_;
    std::vector<std::uint32_t> stored_;  // the atoms kept per frame: the three lists' union, ascending
    std::vector<std::uint32_t> local_donors_, local_acceptors_, local_hydrogens_;  // positions in stored_
    std::vector<quor_core::Row4> coords_;
    std::vector<quor_core::FrameBox> boxes_;
    std::vector<double> times_;
    std::unique_ptr<HbondGpuState> gpu_;
};

}  // namespace quor_engine::plans
