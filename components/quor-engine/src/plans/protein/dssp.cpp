// DSSP classes per residue and frame.

#include "quor_engine/plans/protein/dssp.hpp"

#include <algorithm>

namespace quor_engine::plans {

// Gathers one class code per frame for each residue that is not a cap, and returns them as a
// matrix of frames by residues. init picks the residue columns and must run before chunks arrive;
// both chunk paths then end in append, which adds one row. finalize hands the rows over and resets
// the frame count, but keeps the columns and labels.
void DsspPlan::init(const quor_core::System& system, const executor::Device&) {
    codes_.clear();
    n_frames_ = 0;
    run_.init(system);
    columns_.clear();
    labels_.clear();
    const auto& model = run_.model();
    for (std::size_t r = 0; r < model.residues.size(); ++r)
        if (!model.residues[r].cap) {
            // Columns and labels grow together, so labels_[i] names matrix column i.
            columns_.push_back(r);
            labels_.push_back(model.labels[r]);
        }
}

void DsspPlan::append(const BackboneFrame& f) {
    for (std::size_t r : columns_) codes_.push_back(f.codes[r]);
    ++n_frames_;
}

void DsspPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const executor::Device&) {
    run_.process(chunk, [&](const BackboneFrame& f) { append(f); });
}

void DsspPlan::process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                      const quor_core::System&, const executor::Device&) {
    run_.process_selected(chunk, atoms, [&](const BackboneFrame& f) { append(f); });
}

executor::PlanOutput DsspPlan::finalize() {
    executor::Matrix out;
    out.cols = columns_.size();
    out.rows = n_frames_;
    out.data.assign(codes_.begin(), codes_.end());
    codes_.clear();
    codes_.shrink_to_fit();
    n_frames_ = 0;
    return out;
}

// The result is grouped by class: entry c * n_residues + r is the share of frames residue r spends
// in class c. With 2 residues and 4 frames, residue 1 in class 3 for 3 frames gives out[7] = 0.75.
// classes must hold n_frames * n_residues codes, frame by frame.
std::vector<float> dssp_output_average_fractions(std::span<const std::uint8_t> classes, std::size_t n_frames,
                                                 std::size_t n_residues) {
    std::vector<float> out(8 * n_residues, 0.0f);
    // No frames gives all zeros rather than a division by zero.
    if (n_frames == 0 || n_residues == 0) return out;
    std::vector<std::uint64_t> counts(8 * n_residues, 0);
    for (std::size_t f = 0; f < n_frames; ++f)
        for (std::size_t r = 0; r < n_residues; ++r) {
            // A code above 7 counts as class 7, which keeps the index inside counts.
            const std::size_t c = std::min<std::size_t>(classes[f * n_residues + r], 7);
            ++counts[c * n_residues + r];
        }
    const float frames = static_cast<float>(n_frames);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<float>(counts[k]) / frames;
    return out;
}

}  // namespace quor_engine::plans
