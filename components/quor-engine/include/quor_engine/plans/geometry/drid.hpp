#pragma once
// The DRID descriptor: for every selected atom as centroid, the mean, standard deviation and
// cube-rooted third moment of the reciprocal distances (1/Å) to the other selected atoms, bonded
// partners optionally left out: Matrix frames x (3 x atoms). CPU only; no periodic image.

#include <cstdint>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

class DridPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DridPlan", .area = "stats", .atoms = executor::AtomsRule::AlwaysOwn,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    DridPlan(quor_core::Selection selection, bool exclude_bonds)
        : selection_(std::move(selection)), exclude_bonds_(exclude_bonds) {}

    void init(const quor_core::System& system, const executor::Device& device);
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    bool exclude_bonds_;
    std::vector<std::vector<std::uint32_t>> partners_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

}  // namespace quor_engine::plans
