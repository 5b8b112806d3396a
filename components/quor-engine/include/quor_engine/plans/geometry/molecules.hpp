#pragma once
// What a molecule is, for every plan that makes molecules whole or moves them as one piece.
//
// Atoms that a bond names belong to their bonded fragment. An atom that no bond names belongs to
// the atoms sharing its molecule id (when that id is shared at all: ids derived from bonds give
// such an atom an id of its own; and only where the ids tell at least as many molecules apart as
// there are residues, since ids of TER segments name chains), else to its residue. Consecutive residues of a
// polymer chain are joined where their backbone atoms meet (C to N, O3' to P, or coarse-grained BB
// beads), whether or not bonds name their atoms (bonds add to these joins), so that a protein
// without bonds, or with bonds for a few of its atoms only, is one molecule per chain. A system
// without residues (one residue for all atoms) has its unnamed atoms joined by bonds guessed from
// covalent radii. Every link joins two atoms that lie close together, so that a molecule made
// whole step by step along its links stays whole.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/system.hpp"

namespace quor_engine::plans {

using MoleculeLink = std::pair<std::uint32_t, std::uint32_t>;

// One frame's cell: nearest images of displacements (a true shortest image in triclinic cells).
// Orthorhombic axes whose length is not positive are left alone; no box leaves everything alone.
class FrameCell {
public:
    explicit FrameCell(const quor_core::FrameBox& box, double scale = 1.0);
    quor_core::Vec3d nearest(quor_core::Vec3d d) const;
    bool periodic() const noexcept { return kind_ != quor_core::FrameBox::Kind::None; }
    quor_core::FrameBox::Kind kind() const noexcept { return kind_; }
    const quor_core::CellPair& cell() const noexcept { return cell_; }
    const quor_core::Vec3d& lengths() const noexcept { return lengths_; }

private:
    quor_core::FrameBox::Kind kind_;
    quor_core::Vec3d lengths_{};
    quor_core::CellPair cell_{};
};

// How a plan that follows positions in time reads a trajectory's cells. NoJump: always across the
// faces (below). AsRead: positions as stored, the trajectory unwrapped by its writer (`trjconv -pbc
// nojump`, MDAnalysis's NoJump). Auto: across the faces, until a frame whose positions spread over
// more than one and a half cell lengths along a periodic axis (fractional coordinates of its own
// cell): a writer that wraps keeps them within one cell, and molecules made whole stick out of it by
// less than their own extent, so such a frame was never wrapped. From that frame on the positions are
// taken as read, each shifted by the whole cell vectors its track had gathered before.
enum class TimeUnwrap : std::uint8_t { Auto, NoJump, AsRead };

// Whether `positions` (lengths) spread over more than one and a half cell lengths along a periodic
// axis of `cell`, in its fractional coordinates: the frame TimeUnwrap::Auto takes as never wrapped.
bool spread_beyond_cell(std::span<const quor_core::Vec3d> positions, const FrameCell& cell);

// Positions followed across the periodic faces from frame to frame, also under a cell that changes
// (pressure coupling), as MDAnalysis's NoJump follows them: in the fractional coordinates of each
// frame's own cell a position is moved by whole cell vectors to within half a cell of its unwrapped
// fractional position of the frame before, and is that fractional position in this frame's cell.
// So the unwrapped positions do not depend on which image each frame stores, and a step through a
// face never picks up the change of the box. Axes without a positive length, and frames without a
// box, keep the positions as read.
class NoJumpTrack {
public:
    NoJumpTrack() = default;
    explicit NoJumpTrack(TimeUnwrap mode) : mode_(mode) {}

    // Starts (`first`) or continues the tracks of `now.size()` positions; writes the unwrapped ones.
    void step(std::span<const quor_core::Vec3d> now, const FrameCell& cell, bool first, std::span<quor_core::Vec3d> out);

    // Whether the positions have been taken as read since the tracks started (AsRead, or Auto past
    // a frame that was never wrapped).
    bool as_read() const noexcept { return as_read_; }

private:
    TimeUnwrap mode_ = TimeUnwrap::NoJump;
    bool as_read_ = false;
    std::vector<quor_core::Vec3d> fractional_;  // the last unwrapped positions in that frame's fractional coordinates
    std::vector<quor_core::Vec3d> unwrapped_;   // and in lengths
    std::vector<quor_core::Vec3d> read_;        // the last positions as read
    std::vector<quor_core::Vec3d> scratch_;     // this frame's positions in its fractional coordinates
    quor_core::FrameBox::Kind kind_ = quor_core::FrameBox::Kind::None;
    std::array<bool, 3> periodic_{};
};

// The links that hold the molecules of `atoms` (sorted atom indices) together, both ends members.
// `frame` (all atoms of one frame, may be empty) and its box serve the links that need positions:
// the backbone test between residues and guessed bonds; without a frame residues of a chain are
// joined wherever their backbone atoms exist, and no bonds are guessed.
std::vector<MoleculeLink> molecule_links(const quor_core::System& system, std::span<const std::uint32_t> atoms,
                                         std::span<const quor_core::Row4> frame, const quor_core::FrameBox& box);

// The molecules of every atom of a system by these links: each atom's partners along them
// (partners[offsets[a] .. offsets[a + 1]) for atom a) and its molecule (the smallest atom index of it).
struct SystemMolecules {
    SystemMolecules(std::size_t n_atoms, std::span<const MoleculeLink> links);
    std::vector<std::uint32_t> offsets, partners;
    std::vector<std::uint32_t> molecule;
};

// The system's molecules without positions, built once and kept with the system (until its bonds
// or molecule ids change).
std::shared_ptr<const SystemMolecules> system_molecules(const quor_core::System& system);
// The same in one frame (may be empty) and its box: the kept ones unless the frame moves a link
// (a backbone join too long in it, or bonds guessed from it).
std::shared_ptr<const SystemMolecules> system_molecules(const quor_core::System& system,
                                                        std::span<const quor_core::Row4> frame,
                                                        const quor_core::FrameBox& box);

// The molecule of every atom of the system by these links: the smallest atom index of its molecule.
std::vector<std::uint32_t> molecule_of_atoms(const quor_core::System& system, std::span<const quor_core::Row4> frame,
                                             const quor_core::FrameBox& box);

// Groups of atoms (each a list of atom indices) made whole frame by frame: every atom of a group
// placed at the nearest image of its step from the atom it is reached from, along the molecule
// links inside the group, atoms no link reaches from the one listed before them.
class WholeGroups {
public:
    WholeGroups() = default;
    WholeGroups(const quor_core::System& system, const std::vector<std::vector<std::size_t>>& groups,
                std::span<const quor_core::Row4> frame, const quor_core::FrameBox& box);

    bool empty() const noexcept { return offsets_.size() < 2; }
    std::size_t size() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }

    // Mass-weighted centres of the whole groups of one frame (`rows` all atoms), times `scale`;
    // the plain mean where a group has no mass.
    void centres(std::span<const quor_core::Row4> rows, const quor_core::FrameBox& box, double scale,
                 std::span<const double> masses, std::span<quor_core::Vec3d> out) const;

    // The whole positions of group `g` (times `scale`), in the group's own atom order.
    void positions(std::size_t g, std::span<const quor_core::Row4> rows, const FrameCell& cell, double scale,
                   std::vector<quor_core::Vec3d>& out) const;

private:
    std::vector<std::uint32_t> atoms_;   // group after group, each root first, in placement order
    std::vector<std::uint32_t> parent_;  // per entry: the entry it is placed from (itself for a root)
    std::vector<std::uint32_t> slot_;    // per entry: its position in the group as given
    std::vector<std::size_t> offsets_;
};

}  // namespace quor_engine::plans
