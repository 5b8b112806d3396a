#pragma once
// Backbone phi and psi of every residue of a selection in every frame (Matrix frames x 2 residues,
// phi then psi per residue, degrees, NaN where undefined). A residue's neighbours are those of its
// chain in the system, whether selected or not: the residues just before and after it in the
// topology with the same chain id. An angle across a neighbour is measured only where the C-N pair
// is a peptide bond in that frame (no longer than kPeptideBondMax at its nearest image), so a gap in
// the chain or the start of another molecule with the same chain id gives NaN. Each bond of a
// torsion is taken at its nearest image in the frame's box, so a backbone stored wrapped into its
// cell gives the angles of the whole chain. CPU only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"

namespace quor_engine::plans {

// Longest C-N distance (Angstrom) still taken as a peptide bond between neighbouring residues.
inline constexpr double kPeptideBondMax = 2.5;

class RamaPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RamaPlan", .area = "protein", .atoms = executor::AtomsRule::InitListNonEmpty,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .merge = executor::MergeRule::Rows,
        .cell = executor::CellRule::AnyOptions};

    RamaPlan(quor_core::Selection selection, bool range360) : selection_(std::move(selection)), range360_(range360) {}

    void init(const quor_core::System& system, const executor::Device& device);
    // The backbone atoms the angles read (N, CA, C of each residue and the neighbours' C and N),
    // each once; none before init or without a residue.
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const std::vector<std::string>& labels() const noexcept { return labels_; }

private:
    struct Residue {
        std::optional<std::size_t> n, ca, c;
        std::optional<std::size_t> prev_c;  // C of the chain's residue before, if any
        std::optional<std::size_t> next_n;  // N of the chain's residue after, if any
    };

    void measure(const quor_core::FrameChunk& chunk, const std::vector<Residue>& residues);

    quor_core::Selection selection_;
    bool range360_;
    std::vector<Residue> residues_;
    std::vector<Residue> local_residues_;  // residues_ with places in read_atoms_ for atom indices
    std::vector<std::uint32_t> read_atoms_;
    std::vector<std::string> labels_;
    std::vector<float> angles_;
    std::size_t n_frames_ = 0;
};

// Torsion angle of four atoms of one frame of a chunk, degrees (IUPAC sign); absent when an axis or
// a projected arm has zero length.
std::optional<double> dihedral(const quor_core::FrameChunk& chunk, std::size_t frame, std::size_t a, std::size_t b,
                               std::size_t c, std::size_t d);

}  // namespace quor_engine::plans
