// Kabsch-Sander hydrogen bonds per frame.

#include "quor_engine/plans/protein/kabsch_sander.hpp"

namespace quor_engine::plans {

// Gathers the hydrogen bonds of each frame into one flat column of energies, with acceptor, donor
// and frame boundaries kept beside it in the layout. Both chunk routes go through run_ and end in
// append, which pushes to the parallel arrays together so that one index serves all three.
// finalize moves out the energies alone.
void KabschSanderPlan::init(const quor_core::System& system, const executor::Device&) {
    energies_.clear();
    layout_ = {};
    run_.init(system);
    layout_.residues = run_.n_residues();
}

void KabschSanderPlan::append(const BackboneFrame& frame) {
    for (const auto& p : frame.bond_pairs) {
        layout_.acceptor.push_back(p.acceptor);
        layout_.donor.push_back(p.donor);
        energies_.push_back(static_cast<float>(p.energy));
    }
    // The running total closes the frame: bond counts of 3, 0 and 2 push 3, 3 and 5.
    layout_.offsets.push_back(energies_.size());
    ++layout_.frames;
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
    out.rows = energies_.size();
    out.cols = 1;
    out.data = std::move(energies_);
    energies_ = {};
    return out;
}

}  // namespace quor_engine::plans
