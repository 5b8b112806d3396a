#pragma once
// Imaging into the primary cell. ImagePlan wraps every selected atom on its own into the cell
// spanned by its frame's box from the origin (orthorhombic per axis, triclinic through fractional
// coordinates); other atoms are copied. FixImageBondsPlan makes each molecule of the selection
// whole along its bonds and moves it as a whole so that its centre of mass lies in that cell.
// AutoImagePlan makes every molecule of the System whole, places each at the image whose centre
// of mass lies nearest the centre of the selection (the anchor), and moves the frame so that the
// anchor sits at the centre of the cell. The output holds all atoms of the System.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/math.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct ImageGpuState;

// What the plan moves as one piece.
enum class ImageMode : std::uint8_t {
    Atoms,      // every selected atom on its own
    Molecules,  // every molecule of the selection, whole, its centre into the cell
    Anchor,     // every molecule of the System, whole, at its image nearest the selection
};

// The molecules to image, each listed root first and every other atom after the atom it is reached
// from. Molecules are those of molecules.hpp: bonded fragments where bonds name the atoms, else
// molecule ids, else residues joined along polymer chains, else bonds guessed from distances.
struct MoleculeLayout {
    std::vector<std::uint32_t> atoms;    // molecule after molecule
    std::vector<std::size_t> parent;     // per entry of `atoms`: the entry it is placed from (itself for a root)
    std::vector<std::size_t> offsets;    // molecule m is atoms[offsets[m] .. offsets[m + 1])
    std::vector<double> masses;          // per entry of `atoms`: the weight of its centre
    std::vector<std::uint8_t> anchored;  // per molecule: 1 when it holds an anchor atom
};

class ImagePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ImagePlan", .area = "geometry", .frames_room = true, .cell = executor::CellRule::Images};

    explicit ImagePlan(quor_core::Selection selection, ImageMode mode = ImageMode::Atoms);
    ~ImagePlan();
    ImagePlan(ImagePlan&&) noexcept;

    // The frames the run will read: the output's room is made for them at once.
    void set_frames_room(std::optional<std::size_t> frames) { frames_room_ = frames; }
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }

    // The same rewrite applied to the chunk's own rows (on the CPU), nothing kept: the frames of a
    // trajectory's transforms. The values equal those process_chunk appends.
    void rewrite_in_place(quor_core::FrameChunk& chunk, const quor_core::System& system);

private:
    void image_molecules(const quor_core::FrameChunk& chunk, const quor_core::System& system);
    // Every frame of the chunk imaged (by molecule or by atom) straight into the flat output.
    void append_frames(const quor_core::FrameChunk& chunk, bool by_molecule);
    // One frame's rewritten positions written to out[stride * i ..] for atom i (stride 3 into the
    // flat list, 4 over the frame's own rows, which `rows` may be).
    void image_atoms_frame(std::span<const quor_core::Row4> rows, const quor_core::FrameBox& box, float* out,
                           std::size_t stride) const;
    void image_molecules_frame(std::span<const quor_core::Row4> rows, const quor_core::FrameBox& box, float* out,
                               std::size_t stride);
    void ensure_layout(const quor_core::FrameChunk& chunk, const quor_core::System& system);

    quor_core::Selection selection_;
    ImageMode mode_;
    MoleculeLayout layout_;
    std::vector<std::uint32_t> layout_atoms_;   // the atoms whose molecules are imaged
    std::vector<std::uint32_t> layout_anchor_;  // the anchor's atoms
    bool layout_ready_ = false;                 // the layout is built at the run's first frame
    std::size_t layout_system_atoms_ = 0;       // the System's atom count when the layout was built
    std::vector<std::uint8_t> mask_;
    std::vector<float> values_;
    std::optional<std::size_t> frames_room_;
    // Per-frame work space of the molecule modes, kept across frames.
    std::vector<quor_core::Vec3d> whole_, centres_, shift_;
    std::vector<quor_core::Vec3d> scratch_;  // the centres' offsets from the anchor that need the search
    std::vector<std::size_t> far_;
    std::vector<std::uint8_t> four_alike_;  // per molecule: 1 when it and the next three share one shape
    std::vector<std::uint8_t> then_next_;   // per layout entry: 1 when the next entry is the atom after it
    std::vector<std::size_t> anchored_;     // the molecules that hold anchor atoms, in order
    std::vector<std::uint8_t> as_read_;     // per molecule, this frame: whole as read, positions not kept
    std::unique_ptr<ImageGpuState> gpu_state_;
};

// The molecules of `atoms` (sorted atom indices) in `system`, with `anchor` (sorted) marking the
// molecules that hold one of its atoms; `frame` (all atoms) and `box` serve the links that need
// positions.
MoleculeLayout build_molecule_layout(const quor_core::System& system, std::span<const std::uint32_t> atoms,
                                     std::span<const std::uint32_t> anchor,
                                     std::span<const quor_core::Row4> frame, const quor_core::FrameBox& box);

class AutoImagePlan : public ImagePlan {
public:
    static constexpr executor::PlanDeclaration declaration = executor::renamed(ImagePlan::declaration, "AutoImagePlan");

    explicit AutoImagePlan(quor_core::Selection selection) : ImagePlan(std::move(selection), ImageMode::Anchor) {}
};

class FixImageBondsPlan : public ImagePlan {
public:
    static constexpr executor::PlanDeclaration declaration =
        executor::renamed(ImagePlan::declaration, "FixImageBondsPlan", executor::MergeRule::Rows);

    explicit FixImageBondsPlan(quor_core::Selection selection)
        : ImagePlan(std::move(selection), ImageMode::Molecules) {}
};

using ImageTrajectoryPlan = TrajectoryPlan<ImagePlan>;
using AutoImageTrajectoryPlan = TrajectoryPlan<AutoImagePlan>;
using FixImageBondsTrajectoryPlan = TrajectoryPlan<FixImageBondsPlan>;

}  // namespace quor_engine::plans
