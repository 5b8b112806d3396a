#pragma once
// The protein backbone shared by the secondary-structure plans: a per-residue table of backbone
// atoms linked into unbroken chain runs (built once per run from the topology), and the per-frame
// engine on it: whole backbones across periodic boundaries, placed amide hydrogens, dihedrals,
// Kabsch-Sander hydrogen-bond energies, turns and one DSSP class per residue.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_core/cancel.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"

namespace quor_engine::plans {

// Secondary-structure class codes of BackboneFrame::codes.
enum SecondaryStructureCode : std::uint8_t {
    kSsNone = 0,
    kSsAlpha = 1,
    kSsBridge = 2,
    kSsStrand = 3,
    kSsHelix310 = 4,
    kSsPi = 5,
    kSsTurn = 6,
    kSsBend = 7,
};

struct BackboneResidue {
    std::optional<std::size_t> n;
    std::optional<std::size_t> h;
    std::optional<std::size_t> ca;
    std::optional<std::size_t> c;
    std::optional<std::size_t> o;
    std::optional<std::size_t> prev;  // always this index - 1 when present
    std::optional<std::size_t> next;  // always this index + 1 when present
    std::size_t segment = 0;          // unbroken run number, incremented at every break
    std::int32_t resid = 0;
    char32_t insertion_code = U' ';
    std::uint32_t chain = 0;
    bool is_proline = false;
    // An end group of a chain that is no amino acid (an acyl cap such as ACE before the first
    // residue, an amine cap such as NME after the last): it takes part in the bonds and chain
    // links of its neighbour but is no residue of the plans' output (AminoAcids models only).
    bool cap = false;
    // A residue was left out just before this one (an amino acid without its carbonyl O, in
    // AminoAcids models): the chain breaks here whatever the numbering says.
    bool break_before = false;
};

struct BackboneModel {
    std::vector<BackboneResidue> residues;
    std::vector<std::string> labels;  // "NAME:resid"
};

// Which residues a model holds: every residue touched by the selection, or only the amino acids
// among them (residues with backbone atoms N, CA and C) and the caps bonded to their chain ends:
// a residue with C and O but no N just before an amino acid (its CH3 as CA), or one with N but no
// CA and no O just after one (its methyl carbon, named C or CH3, as CA). An amino acid without its
// carbonyl O (O or OT1; at a chain's end also OC1 or O1, the names MDTraj reads as O) is left out
// of an AminoAcids model and the chain breaks there, as MDTraj's compute_dssp leaves it ("NA").
enum class BackboneResidues : std::uint8_t { All, AminoAcids };

// Residues of the topology having an atom in the selection (every residue for an empty selection),
// their backbone atoms by name (for AminoAcids models only those the selection holds) and their
// chain links. Never fails.
BackboneModel build_backbone_model(const quor_core::System& system, const quor_core::Selection& selection,
                                   BackboneResidues which = BackboneResidues::All);
// Every backbone atom of the model once, residue by residue in the slot order N, CA, C, O, H.
std::vector<std::uint32_t> build_backbone_io_selection(const BackboneModel& model);
// The model with every atom index replaced by its position in `atoms` (absent when not listed).
BackboneModel remap_backbone_model(const BackboneModel& model, std::span<const std::uint32_t> atoms);

using OptPoint = std::optional<quor_core::Vec3d>;

// One frame of the backbone engine; reused frame after frame. Per-residue arrays have one entry per
// residue; `energy` and `hbond` are n x n, row = acceptor (C=O), column = donor (N-H).
struct BackboneFrame {
    std::vector<OptPoint> n, h, ca, c, o;
    std::vector<std::optional<double>> phi, psi;
    std::vector<std::optional<double>> alpha_distance_sq;
    std::vector<std::optional<double>> o_to_n3, o_to_n4, o_to_n5;
    std::vector<double> energy;       // kcal/mol, NaN where not evaluated
    std::vector<std::uint8_t> hbond;  // energy below -0.5
    std::vector<std::uint8_t> turn3, turn4, turn5;
    std::vector<std::uint8_t> codes;
    // 1 where residue k does not continue residue k - 1 through a peptide bond (another chain, a
    // missing C or N, or C(k - 1)-N(k) longer than 2.5 A); entry 0 is 0.
    std::vector<std::uint8_t> chain_break;
    // The hydrogen bonds the classes are built on, per donor N-H: the acceptors (residue indices,
    // kNoResidue when fewer) of its two lowest energies below -0.5 kcal/mol, as DSSP counts them.
    static constexpr std::size_t kNoResidue = static_cast<std::size_t>(-1);
    std::vector<std::array<std::size_t, 2>> accepted;
    std::vector<double> accepted_energy;  // their energies, two per donor (ClassesOnly)
    // BondPairs only: every pair of residues at least two apart whose energy is below -0.5
    // kcal/mol, in (acceptor, donor) order.
    struct BondPair {
        std::uint32_t acceptor = 0, donor = 0;
        double energy = 0.0;
    };
    std::vector<BondPair> bond_pairs;

    // Engine workspace kept between frames so that a frame allocates nothing: the `energy` and
    // `hbond` entries the last frame set (valid when `energy_sparse`, so that only those are
    // cleared for the next), and the donor cell lists of the energy step (for ClassesOnly, N, H
    // and CA per donor in `cell_n`).
    std::vector<std::size_t> evaluated;
    bool energy_sparse = false;
    std::vector<std::size_t> donors, cell_start, cell_fill, cell_items, cell_hits, cell_home;
    std::vector<std::uint32_t> cell_picks;    // slots within reach of one acceptor (ClassesOnly, BondPairs)
    std::vector<std::uint32_t> cell_slot_of;  // per residue, the slot of its N-H
    struct CellPair {
        std::uint32_t acceptor = 0, slot = 0;
        double energy = 0.0, ca_distance = 0.0;
    };
    std::vector<CellPair> cell_pairs;  // the pairs of a frame scored exactly
    // The class assignment's workspace: the unbroken run of each residue, and the ladders: each
    // consecutive bridges of one kind, residues i (ascending) on one strand and their partners j
    // on the other (ascending too: an antiparallel ladder grows at the front of j); only the ends
    // of each strand and the number of bridges matter.
    struct Ladder {
        bool parallel = false;
        std::size_t i_first = 0, i_last = 0, j_first = 0, j_last = 0, bridges = 1;
    };
    std::vector<std::size_t> run_workspace;
    std::vector<Ladder> ladders;
    std::vector<double> cell_n, cell_h;  // x, y, z per donor in cell order
    std::vector<float> cell_f;           // single-precision copies for the ClassesOnly filters
    std::vector<std::uint8_t> cell_acceptors;  // 1 per residue with a finite C=O and CA (ClassesOnly)
    std::vector<std::uint8_t> pair_marks;  // n x n, all zero between frames
};

// What a frame computation must deliver: every evaluable energy, or only the bonds (energies of
// pairs too far apart to bond are then left NaN; `hbond` and everything else are the same), or
// only the classes (`codes`, `turn3..5`, `accepted`, `chain_break` and the positions as with
// BondsOnly; `energy` and `hbond` left empty, so that memory grows with the residues, and `phi`,
// `psi`, `alpha_distance_sq` and `o_to_n3..5` left absent), or only the bonding pairs
// (`bond_pairs`, the positions and `chain_break`; no residue-pair matrix, no angles and no
// classes: every other array as after a reset).
enum class BackboneDetail : std::uint8_t { AllEnergies, BondsOnly, ClassesOnly, BondPairs };

// Where the amide hydrogen of a residue without a topology H is placed, 1 A from N: on the
// bisector of the C(previous)-N-CA angle, or along the previous residue's O->C direction (as the
// DSSP program places it, across a peptide bond only). Prolines get none.
enum class AmideHydrogens : std::uint8_t { Bisector, Carbonyl };

void reset_backbone_frame(BackboneFrame& frame, std::size_t n);
// Fills `frame` for frame `index` of the chunk, which must hold every atom index of the model.
void compute_backbone_frame_into(const BackboneModel& model, const quor_core::FrameChunk& chunk, std::size_t index,
                                 BackboneFrame& frame, BackboneDetail detail = BackboneDetail::AllEnergies,
                                 AmideHydrogens hydrogens = AmideHydrogens::Bisector);
// DSSP's bond list (`accepted`) from the energies of a frame whose positions are set: per donor,
// energies floored at -9.9 kcal/mol, pairs whose CA atoms lie 9 A or more apart left out, the pair
// (donor i, acceptor i + 1) included, the two lowest below -0.5 kept (the lower acceptor index
// first among equal energies).
void select_dssp_bonds(std::span<const BackboneResidue> residues, BackboneFrame& frame);
// DSSP's classes from `accepted`, `chain_break` and the CA positions of a frame: n-turns, bridges
// and bulge-linked ladders (E, B), then alpha helices (over everything), 3-10 helices (where
// all three residues are free), pi helices (where all five are free or alpha), turns and bends.
void assign_secondary_structure(std::span<const BackboneResidue> residues, BackboneFrame& frame);
BackboneFrame compute_backbone_frame(const BackboneModel& model, const quor_core::FrameChunk& chunk,
                                     std::size_t index, BackboneDetail detail = BackboneDetail::AllEnergies,
                                     AmideHydrogens hydrogens = AmideHydrogens::Bisector);

// Residues in a continuing alpha-helical run: helix (phi, psi) region and either an O(i)-N(i+4)
// contact or a flagged, linked predecessor.
std::vector<bool> helix_flags(std::span<const BackboneResidue> residues, const BackboneFrame& frame);
// Weight of a helical (phi, psi) point: that of the nearest of twelve reference points lying
// strictly within 8 degrees, absent when none does.
std::optional<double> average_phi_psi_weights(double phi, double psi);
// Torsion angle in degrees in (-180, 180], IUPAC sign; absent when the axis or an arm projected
// off it is not longer than `degenerate`.
std::optional<double> torsion_angle(const quor_core::Vec3d& p0, const quor_core::Vec3d& p1, const quor_core::Vec3d& p2,
                                    const quor_core::Vec3d& p3, double degenerate);
// torsion_angle with lengths up to 1e-12 counted as degenerate.
std::optional<double> dihedral(const quor_core::Vec3d& p0, const quor_core::Vec3d& p1, const quor_core::Vec3d& p2,
                               const quor_core::Vec3d& p3);

// Minimum-image wrap of difference vectors in one frame's box: per axis with a positive length for
// an orthorhombic box, one rounding in fractional coordinates for a triclinic one. A box that
// cannot be inverted, and no box, leave differences as they are.
class FrameWrap {
public:
    explicit FrameWrap(const quor_core::FrameBox& box);
    quor_core::Vec3d operator()(quor_core::Vec3d d) const;

private:
    quor_core::FrameBox::Kind kind_ = quor_core::FrameBox::Kind::None;
    quor_core::Vec3d lengths_{};
    quor_core::CellPair cell_{};
};

// Inline: it runs for every backbone atom of every frame.
inline quor_core::Vec3d FrameWrap::operator()(quor_core::Vec3d d) const {
    using Kind = quor_core::FrameBox::Kind;
    if (kind_ == Kind::Orthorhombic) {
        for (int k = 0; k < 3; ++k)
            if (lengths_[k] > 0.0) d[k] -= lengths_[k] * std::round(d[k] / lengths_[k]);
    } else if (kind_ == Kind::Triclinic) {
        d = quor_core::nearest_image(d, cell_);
    }
    return d;
}

// Name of a residue-name (or other) id as the interner holds it, or `fallback` for an unknown id.
std::string interned_text_or(const quor_core::System& system, std::uint32_t id, std::string_view fallback);
// The residues of a topology: maximal runs of consecutive atoms with one chain, residue number,
// insertion code and residue name, as [first, end) atom ranges.
std::vector<std::pair<std::size_t, std::size_t>> topology_residue_ranges(const quor_core::System& system);
// The insertion code of an atom's residue, U' ' when it has none.
char32_t insertion_code_of(const quor_core::System& system, std::size_t atom);
// "NAME:number", with the residue's insertion code after the number when it has one ("ASN:163H").
std::string residue_label(const quor_core::System& system, std::size_t atom);

}  // namespace quor_engine::plans

namespace quor_engine::plans {

// The run state that the per-residue backbone plans share: the model built in init, its backbone
// atom list (read as selected input whenever the model has residues), the model re-indexed into
// that list, and the frame engine's state. `each_frame` receives every frame in reading order.
// How a plan reads the backbone: which residues, whether topology amide hydrogens are used, and
// where the missing ones are placed.
struct BackboneReading {
    BackboneResidues residues = BackboneResidues::All;
    bool topology_hydrogens = true;
    AmideHydrogens placed = AmideHydrogens::Bisector;
};

class BackboneRun {
public:
    BackboneRun(quor_core::Selection selection, std::string tag, BackboneDetail detail, BackboneReading reading = {})
        : selection_(std::move(selection)), tag_(std::move(tag)), detail_(detail), reading_(reading) {}

    // Throws TrajError (Mismatch) "{tag} selection '{text}' holds no amino acid (...)" when the
    // model has no residue besides caps.
    void init(const quor_core::System& system);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    std::size_t n_residues() const noexcept { return model_.residues.size(); }
    const BackboneModel& model() const noexcept { return model_; }

    // Throws TrajError (Mismatch) when `atoms` is not the backbone atom list or the chunk does
    // not hold exactly those atoms; nothing of the chunk is used then.
    template <class Fn>
    void process_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms, Fn&& each_frame) {
        if (model_.residues.empty()) return;
        check_selected(chunk, atoms);
        run(remapped_, chunk, each_frame);
    }
    template <class Fn>
    void process(const quor_core::FrameChunk& chunk, Fn&& each_frame) {
        if (model_.residues.empty()) return;
        run(model_, chunk, each_frame);
    }

private:
    void check_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms) const;
    template <class Fn>
    void run(const BackboneModel& model, const quor_core::FrameChunk& chunk, Fn& each_frame) {
        if (model.residues.empty()) return;
        for (std::size_t k = 0; k < chunk.n_frames; ++k) {
            quor_core::poll_cancel();
            compute_backbone_frame_into(model, chunk, k, frame_, detail_, reading_.placed);
            each_frame(static_cast<const BackboneFrame&>(frame_));
        }
    }

    quor_core::Selection selection_;
    std::string tag_;
    BackboneDetail detail_;
    BackboneReading reading_;
    BackboneModel model_;
    BackboneModel remapped_;
    std::vector<std::uint32_t> io_selection_;
    BackboneFrame frame_;
};

}  // namespace quor_engine::plans
