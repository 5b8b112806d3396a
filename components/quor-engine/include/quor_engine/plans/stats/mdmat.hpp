#pragma once
// Residue distance matrix: for every pair of residues of a selection, the shortest minimum-image
// distance between their atoms, averaged over frames (Mdmat); optionally every frame's matrix and
// per-residue contact statistics within a cut-off. CPU only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// One residue of the selection: a maximal run of consecutive atoms with one chain, residue number
// and residue name, restricted to its selected atoms.
struct ResidueGroup {
    std::string label;                   // NAME:number ("RES" without a name)
    std::vector<std::size_t> atoms;      // System atom indices
    std::vector<std::size_t> positions;  // positions within the selection (contact-table columns)
};

class MdmatPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MdmatPlan", .area = "stats", .atoms = executor::AtomsRule::InitListNonEmpty, .time = false,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .merge = executor::MergeRule::FrameMean,
        .cell = executor::CellRule::AnyOptions};

    // `truncate` is the contact cut-off in output units; `length_scale` converts ångström to them.
    MdmatPlan(quor_core::Selection selection, double truncate, bool include_contacts, bool include_frames,
              std::optional<double> length_scale);

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void accumulate(const quor_core::FrameChunk& chunk, bool selected);

    quor_core::Selection selection_;
    std::vector<ResidueGroup> groups_;
    std::vector<std::uint32_t> selected_;
    std::vector<double> sum_;
    std::vector<float> frame_matrices_, frame_times_;
    std::vector<std::uint32_t> contacts_;
    double truncate_, length_scale_;
    std::uint64_t frames_ = 0;
    bool include_contacts_, include_frames_;
    bool use_selected_io_ = false;
    bool used_box_ = false;
};

}  // namespace quor_engine::plans
