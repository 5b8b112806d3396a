#pragma once
// What a plan type says of itself, beside its class: a constant member `declaration` that names it
// and states how the executor feeds it and how a runner sizes its chunks.
//
//   class RgPlan {
//   public:
//       static constexpr executor::PlanDeclaration declaration{
//           .name = "RgPlan", .area = "stats", .atoms = executor::AtomsRule::OwnAfterInit,
//           .box = executor::BoxRule::Never, .time = false, ..., .merge = executor::MergeRule::Rows};
//
// The executor reads the frame rule from it: a plan whose boxes and times are constant has no
// frame_requirements() of its own; a plan whose rule reads its options answers through that member.
// check_declaration<P>() holds each field to the operations the class has, so a declaration cannot
// say one thing while the class does another.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quor_engine::executor {

// Which atoms the run loop reads for the plan.
enum class AtomsRule : std::uint8_t {
    All,                  // every atom
    AlwaysOwn,            // always the plan's selection; the plan has no whole-frame read at all
    OwnAfterInit,         // its own atoms: init turns the choice on, on every device
    OwnFromConstruction,  // its own atoms: the choice is on from construction
    OwnOnCpu,             // its own atoms on the CPU, all atoms on a CUDA device
    RdfOptions,           // own atoms on the CPU unless center1/2, byres1/2, bymol1/2 or no_intramol is set
    SurfOptions,          // own atoms on the CPU unless the algorithm is "lcpo" or a solute selection is given
    InitListNonEmpty,     // the atom list init builds, when it is not empty
    BackboneResidues,     // the backbone atoms init lists, when its backbone model has a residue
    InitPrepared,         // the atom list init prepares, when it prepares one (never for MsdPlan on CUDA)
    SelectionNonEmpty,    // the plan's selection, when it is not empty
};

// Whether each frame's box is kept. Always and Never are constant; the others read the plan's
// options, and the plan answers them through frame_requirements().
enum class BoxRule : std::uint8_t {
    Always,
    Never,
    PbcOption,       // when the option `pbc` is "orthorhombic"
    AnyCommandPbc,   // when one of the vector commands has `pbc` "orthorhombic"
    DmeWithPbc,      // when `metric` is "dme" and `pbc` is "orthorhombic"
    VanHoveOptions,  // when `scale_to_average_box` or `remove_pbc_jumps` is set
};

// Whether each frame's velocities are read.
enum class VelocityRule : std::uint8_t {
    Never,
    UnlessFramesAreVelocities,  // unless the option says the frames' positions are velocities
};

// What set_frames_hint does with the reader's frame count.
enum class FramesHintRule : std::uint8_t {
    Ignore,                 // the plan has no set_frames_hint
    ReserveVectors,         // n x (vectors) x 3 output values
    ReserveCoords,          // n x (atoms written per frame, at least 1) x 3 coordinate values
    ReserveRunningAverage,  // n boxes, n times and n x (selected atoms) x 3 values
    Keep,                   // stores the count (present or absent) for the plan's later use
};

// Whether the plan's result needs the molecules of its atoms whole. Such a plan takes positions as
// read, and a run whose first frame cuts one of those molecules warns.
enum class WholeRule : std::uint8_t {
    NotNeeded,  // the result does not depend on where the cell cuts molecules
    OwnAtoms,   // the molecules of the plan's atoms, looked at through its atoms
    EveryAtom,  // the same, looked at through every atom of those molecules: the plan's atoms lie too
                // far apart along them for a cut between two of them to show
    OwnAtomsWithoutImages,  // OwnAtoms while the plan takes no periodic images (periodic() false): with
                            // them every step between two of its atoms is the shortest in the cell, and
                            // a cut does not show in its result
};

// How the plan works by each frame's cell, beyond what its box rule keeps.
enum class CellRule : std::uint8_t {
    Options,     // where an option asks for it (`pbc` other than "none" or False, `periodic` or
                 // `remove_pbc_jumps` True), and not at all without such an option
    AnyOptions,  // at any options: pairs and groups at their shortest image, the lateral period of a
                 // membrane, slabs and grids of the cell, cell-vector jumps followed in time, or each
                 // frame's cell handed back with the positions
    Images,      // the plan images the atoms by the cell, whatever its options
};

// The atoms a runner off a CUDA device may size chunks by, read before init.
enum class ChunkAtoms : std::uint8_t {
    None,         // none: whole frames (or the preferred atom count, where the plan gives one)
    Selection,    // the plan's selection, selection()
    IoSelection,  // the list io_selection() gives now (what the constructor or the previous init left)
    ReadList,     // the read list the constructor or the previous init built, read_list()
    Plan,         // the plan's own rule over its options: chunk_sizing()
};

// How the results of consecutive frame blocks of one trajectory combine into the result of the
// whole run, for a runner that splits a long trajectory over several processes.
enum class MergeRule : std::uint8_t {
    Whole,            // the result spans frames (time correlations, clustering, a reference or state
                      // taken from earlier frames, random moves): it runs on whole trajectories only
    Rows,             // per-frame rows, concatenated in frame order; every other part is the same in each block
    ReferenceOption,  // Rows, unless the option `reference` is "frame0" (the first frame read): Whole
    Sum,              // counts and histograms add; their axes are the same in each block
    FrameMean,        // averages over frames combine weighted by each block's frames; counts add, per-frame
                      // rows concatenate
    VoxelStats,       // a voxel grid's mean and spread combine by counts and moments; first, last, smallest
                      // and largest values as their names say; counts add
    RdfOptions,       // FrameMean, unless the option `volume` normalises by the mean box volume: Whole
    // Spreads about the mean over frames, per atom of the selection: they combine by each block's
    // frame count, its spread and its mean positions (which the runner takes from the same frames).
    Fluctuations,         // RMS fluctuations (Å)
    BFactors,             // 8 pi^2 / 3 times the squared RMS fluctuations (Å²)
    DisplacementTensors,  // anisotropic displacement tensors xx, yy, zz, xy, xz, yz (Å²)
    PairDistOptions,      // Sum, unless the option `output_distribution` adds per-bin spreads: Whole
};

struct PlanDeclaration {
    std::string_view name;  // the class name
    std::string_view area;  // the family it belongs to: geometry, stats, transport, protein, membrane, solvent
    AtomsRule atoms = AtomsRule::All;
    BoxRule box = BoxRule::Always;
    bool time = true;
    VelocityRule velocities = VelocityRule::Never;
    FramesHintRule frames_hint = FramesHintRule::Ignore;
    bool frames_room = false;  // has set_frames_room: makes room from the reader's guess of its frames
    ChunkAtoms chunk_atoms = ChunkAtoms::None;
    bool chunk_list = false;         // offers its chunk atoms as a list too, not only their count
    bool preferred_n_atoms = false;  // answers preferred_n_atoms_hint
    WholeRule whole = WholeRule::NotNeeded;
    MergeRule merge = MergeRule::Whole;
    CellRule cell = CellRule::Options;
};

// What a plan offers to the chunk-size choice of a run off a CUDA device: the atoms it reads per
// frame while it reads only its own, and a copy of them for the timed reads of long DCD files.
// A count of 0 and an empty list are left out: they would size the chunks as if nothing were offered.
struct ChunkSizing {
    std::optional<std::uint64_t> atom_hint;
    std::optional<std::vector<std::uint32_t>> atoms;

    static ChunkSizing count(std::span<const std::uint32_t> atoms) {
        ChunkSizing out;
        if (!atoms.empty()) out.atom_hint = atoms.size();
        return out;
    }
    static ChunkSizing count_and_list(std::span<const std::uint32_t> atoms) {
        ChunkSizing out = count(atoms);
        if (!atoms.empty()) out.atoms.emplace(atoms.begin(), atoms.end());
        return out;
    }
};

// The declaration of a plan type that runs as its base does: the base's, under its own name.
constexpr PlanDeclaration renamed(PlanDeclaration base, std::string_view name) noexcept {
    base.name = name;
    return base;
}

// The same, for a plan type whose frame blocks merge by a rule of their own.
constexpr PlanDeclaration renamed(PlanDeclaration base, std::string_view name, MergeRule merge) noexcept {
    base.name = name;
    base.merge = merge;
    return base;
}

// Box, times and velocities are fixed by the declaration, whatever the plan's options.
constexpr bool constant_frame_rule(const PlanDeclaration& d) noexcept {
    return (d.box == BoxRule::Always || d.box == BoxRule::Never) && d.velocities == VelocityRule::Never;
}

template <class P>
concept Declared = requires {
    { P::declaration } -> std::convertible_to<const PlanDeclaration&>;
};

}  // namespace quor_engine::executor
