#pragma once
// The Kabsch-Sander backbone hydrogen bonds of every frame: per frame the residue pairs (acceptor
// C=O, donor N-H, at least two residues apart) whose energy is below -0.5 kcal/mol, found by a
// celled pass, so that time and memory grow with the residues and the bonds, not with their
// square. The residues are those of the DSSP plan (amino acids of the selection and the caps
// bonded to their chain ends, from the selected atoms only); the amide hydrogens are the
// topology's where it has them. CPU under every device.
//
// Output: a Matrix of one column holding the pair energies (kcal/mol) frame after frame; which
// pair each row is, and where each frame's rows start, is `layout()`, kept from `finalize` to the
// next `init`.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans {

struct KabschSanderLayout {
    std::size_t frames = 0;    // frames processed
    std::size_t residues = 0;  // the model's residues
    std::vector<std::uint64_t> offsets{0};  // frames + 1: rows offsets[f] .. offsets[f + 1] are frame f's
    std::vector<std::uint32_t> acceptor;    // per row, the residue whose C=O accepts
    std::vector<std::uint32_t> donor;       // per row, the residue whose N-H donates
};

class KabschSanderPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "KabschSanderPlan", .area = "protein", .atoms = executor::AtomsRule::BackboneResidues,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .merge = executor::MergeRule::Rows};

    explicit KabschSanderPlan(quor_core::Selection selection)
        : run_(std::move(selection), "kabsch_sander", BackboneDetail::BondPairs,
               {BackboneResidues::AminoAcids, true, AmideHydrogens::Carbonyl}) {}

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const { return run_.io_selection(); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const BackboneModel& model() const noexcept { return run_.model(); }
    const KabschSanderLayout& layout() const noexcept { return layout_; }

private:
    void append(const BackboneFrame& frame);

    BackboneRun run_;
    KabschSanderLayout layout_;
    std::vector<float> energies_;
};

}  // namespace quor_engine::plans
