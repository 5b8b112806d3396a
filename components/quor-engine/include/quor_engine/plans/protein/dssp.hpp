#pragma once
// DSSP secondary-structure classes of every amino acid of a selection in every frame (Matrix frames
// x residues of class codes 0-7), from the backbone atoms only; caps bonded to the chain ends take
// part but get no column. CPU under every device.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans {

class DsspPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DsspPlan", .area = "protein", .atoms = executor::AtomsRule::BackboneResidues,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .merge = executor::MergeRule::FrameMean};

    explicit DsspPlan(quor_core::Selection selection)
        : run_(std::move(selection), "dssp", BackboneDetail::ClassesOnly,
               {BackboneResidues::AminoAcids, false, AmideHydrogens::Carbonyl}) {}

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const { return run_.io_selection(); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const BackboneModel& model() const noexcept { return run_.model(); }
    // The output's residues: the model's without its caps, in order.
    const std::vector<std::string>& labels() const noexcept { return labels_; }

private:
    void append(const BackboneFrame& frame);

    BackboneRun run_;
    std::vector<std::size_t> columns_;  // model residues reported (every one but the caps)
    std::vector<std::string> labels_;
    std::vector<std::uint8_t> codes_;
    std::size_t n_frames_ = 0;
};

// Per residue, the fraction of frames in each of the eight classes: 8 x n values, row c for class
// index c (indices above 7 count as 7). `classes` holds n_frames x n entries, frame-major.
std::vector<float> dssp_output_average_fractions(std::span<const std::uint8_t> classes, std::size_t n_frames,
                                                 std::size_t n_residues);

}  // namespace quor_engine::plans
