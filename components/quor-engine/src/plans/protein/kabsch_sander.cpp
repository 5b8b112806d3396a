// Kabsch-Sander energy matrices per frame.

#include "quor_engine/plans/protein/kabsch_sander.hpp"

namespace quor_engine::plans::analysis {

void KabschSanderPlan::init(const quor_core::System& system, const executor::Device&) {
    energies_.clear();
    n_frames_ = 0;
    run_.init(system);
}

void KabschSanderPlan::append(const BackboneFrame& frame) {
    energies_.reserve(energies_.size() + frame.energy.size());
    for (double e : frame.energy) energies_.push_back(static_cast<float>(e));
    ++n_frames_;
}

void KabschSanderPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&,
                                     const executor::Device&) {
    run_.process(chunk, [&](const BackboneFrame& f) { append(f); });
}

void KabschSanderPlan::process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                              const quor_core::System&, const executor::Device&) {
    run_.process_selected(chunk, atoms, [&](const BackboneFrame& f) { append(f); });
}

executor::PlanOutput KabschSanderPlan::finalize() {
    executor::Matrix out;
    const std::size_t n = run_.n_residues();
    out.cols = n * n;
    out.rows = n == 0 ? 0 : n_frames_;
    out.data = std::move(energies_);
    energies_ = {};
    n_frames_ = 0;
    return out;
}

}  // namespace quor_engine::plans::analysis
