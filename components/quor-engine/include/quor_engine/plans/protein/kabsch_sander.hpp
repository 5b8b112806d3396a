#pragma once
// The Kabsch-Sander backbone hydrogen-bond energy matrix of every frame (Matrix frames x n^2, each
// row the frame's n x n matrix, acceptor rows, donor columns, kcal/mol), from the backbone atoms
// only. CPU under every device.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans::analysis {

class KabschSanderPlan {
public:
    explicit KabschSanderPlan(quor_core::Selection selection)
        : run_(std::move(selection), "kabsch_sander", BackboneDetail::AllEnergies,
               {BackboneResidues::All, true, AmideHydrogens::Carbonyl}) {}

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const { return run_.io_selection(); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const BackboneModel& model() const noexcept { return run_.model(); }

private:
    void append(const BackboneFrame& frame);

    BackboneRun run_;
    std::vector<float> energies_;
    std::size_t n_frames_ = 0;
};

}  // namespace quor_engine::plans::analysis
