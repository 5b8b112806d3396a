#pragma once
// What the executor feeds each plan type: whether it reads all atoms or only its own, whether its
// frames carry boxes and times, what it does with the reader's frame-count estimate, and whether it
// answers the preferred atom count. The answers are properties of the plan type (constants, or
// rules over its options, its device and what its init prepared); the table below holds them for
// every named plan type, and the resolve functions turn a rule and a plan's inputs into the answer
// the plan gives from io_selection and frame_requirements.
//
//   static constexpr const PlanTypeTraits& kTraits = plan_type_traits("VectorPlan");
//   FrameRequirements frame_requirements() const {
//       return resolve_frame_requirements(kTraits, {.pbc_orthorhombic = pbc_ == "orthorhombic"});
//   }

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quor_core/system.hpp"
#include "quor_engine/executor/plan.hpp"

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

// Whether each frame's box is kept.
enum class BoxRule : std::uint8_t {
    Always,
    Never,
    PbcOption,       // when the option `pbc` is "orthorhombic"
    AnyCommandPbc,   // when one of the vector commands has `pbc` "orthorhombic"
    DmeWithPbc,      // when `metric` is "dme" and `pbc` is "orthorhombic"
    VanHoveOptions,  // when `scale_to_average_box` or `remove_pbc_jumps` is set
};

// What set_frames_hint does with an estimate of n frames.
enum class FramesHintRule : std::uint8_t {
    Ignore,
    ReserveVectors,         // n x (vectors) x 3 output values
    ReserveCoords,          // n x (atoms written per frame, at least 1) x 3 coordinate values
    ReserveRunningAverage,  // n boxes, n times and n x (selected atoms) x 3 values
    Keep,                   // stores the estimate (present or absent) for the plan's later use
};

struct PlanTypeTraits {
    std::string_view name;
    bool accepts_frame_subset;  // has a run over caller-chosen frames
    AtomsRule atoms;
    BoxRule box;
    bool include_time;
    FramesHintRule frames_hint;
    bool preferred_n_atoms;  // answers preferred_n_atoms_hint
};

namespace detail {
using Atoms = AtomsRule;
using Box = BoxRule;
using Hint = FramesHintRule;

// Sorted by name.
inline constexpr std::array<PlanTypeTraits, 142> kPlanTypeTable{{
    {"AnalyzeModesPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"AnglePlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"AtomicAdpPlan", true, Atoms::AlwaysOwn, Box::Always, true, Hint::Ignore, false},
    {"AtomicCorrelationPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"AtomicFluctPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"AutoImageTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"AverageFramePlan", true, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, false},
    {"BfactorsPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"BondAngleDistributionPlan", false, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, false},
    {"BondLengthDistributionPlan", false, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, false},
    {"BondiFfvPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"BundlePlan", true, Atoms::OwnOnCpu, Box::Always, true, Hint::Ignore, false},
    {"CenterOfGeometryPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"CenterOfMassPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"CenterTrajectoryOutputPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"CenterTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"CheckChiralityPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"CheckStructurePlan", true, Atoms::SelectionNonEmpty, Box::Always, true, Hint::Ignore, false},
    {"ClosestAtomPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"ClosestCoordsPlan", true, Atoms::InitListNonEmpty, Box::Always, true, Hint::Ignore, false},
    {"ClosestPlan", true, Atoms::All, Box::PbcOption, false, Hint::Ignore, false},
    {"ConductivityPlan", false, Atoms::InitPrepared, Box::Always, true, Hint::Keep, false},
    {"ContourLengthPlan", false, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, false},
    {"CountInVoxelPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"CrossCorrelationPlan", false, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"CurrentPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"DensityMapPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DensityPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DielectricPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DihedralPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DihedralRmsPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DipoleMomentPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DistanceCenterToPointPlan", true, Atoms::AlwaysOwn, Box::Always, true, Hint::Ignore, false},
    {"DistanceCenterToReferencePlan", true, Atoms::AlwaysOwn, Box::Always, true, Hint::Ignore, false},
    {"DistancePlan", true, Atoms::OwnOnCpu, Box::Always, true, Hint::Ignore, false},
    {"DistanceRmsdPlan", false, Atoms::All, Box::PbcOption, false, Hint::Ignore, false},
    {"DistanceToPointPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DistanceVectorPlan", true, Atoms::AlwaysOwn, Box::Always, true, Hint::Ignore, false},
    {"DockingAnalysisPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"DridPlan", true, Atoms::AlwaysOwn, Box::Always, true, Hint::Ignore, false},
    {"DsspPlan", true, Atoms::BackboneResidues, Box::Always, true, Hint::Ignore, false},
    {"EndToEndPlan", false, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, true},
    {"FixImageBondsPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"FixImageBondsTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"GetVelocityPlan", true, Atoms::AlwaysOwn, Box::Never, true, Hint::Ignore, false},
    {"HausdorffPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"HbondPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"HelixOrientationPlan", true, Atoms::OwnOnCpu, Box::Always, true, Hint::Ignore, false},
    {"HelixPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"HydrationOrderPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"HydrophobicDefectPlan", true, Atoms::All, Box::Always, false, Hint::Ignore, false},
    {"ImagePlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"ImageTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"KabschSanderPlan", true, Atoms::BackboneResidues, Box::Always, true, Hint::Ignore, false},
    {"LinearDensityPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidAreaPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidCurvedLeafletPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidLargestClusterPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidLeafletPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidMembraneThicknessPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidMsdPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidNeighbourMatrixPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidNeighbourPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidRegistrationPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidSccPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidZAnglePlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidZPositionPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LipidZThicknessPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"LowestCurvePlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"MakeStructurePlan", true, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, false},
    {"MatrixPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"MdmatPlan", true, Atoms::InitListNonEmpty, Box::Always, false, Hint::Ignore, false},
    {"MeanStructurePlan", true, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, false},
    {"MindistPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"MolSurfPlan", true, Atoms::SurfOptions, Box::Always, true, Hint::Ignore, false},
    {"MsdPlan", true, Atoms::InitPrepared, Box::Always, true, Hint::Keep, false},
    {"MultiAnglePlan", true, Atoms::OwnAfterInit, Box::PbcOption, false, Hint::Ignore, false},
    {"MultiDihedralPlan", true, Atoms::OwnAfterInit, Box::PbcOption, false, Hint::Ignore, false},
    {"MultiDistancePlan", true, Atoms::OwnAfterInit, Box::Always, true, Hint::Ignore, false},
    {"MultiPuckerPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"MultiVectorPlan", true, Atoms::InitListNonEmpty, Box::AnyCommandPbc, false, Hint::ReserveVectors, false},
    {"NativeContactsPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"NematicOrderPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"NmrIredPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"PairDistDynamicPlan", true, Atoms::OwnOnCpu, Box::Always, true, Hint::Ignore, false},
    {"PairDistPlan", true, Atoms::OwnOnCpu, Box::Always, true, Hint::Ignore, false},
    {"PairDistanceExtremaPlan", true, Atoms::OwnOnCpu, Box::Always, true, Hint::Ignore, false},
    {"PairListDistancePlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"PairwiseRmsdPlan", true, Atoms::OwnOnCpu, Box::DmeWithPbc, false, Hint::Ignore, false},
    {"PcaPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"PermuteDihedralsPlan", false, Atoms::OwnAfterInit, Box::PbcOption, false, Hint::Ignore, false},
    {"PotentialPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"PrincipalAxesPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"ProjectionPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"PuckerPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"RadgyrPlan", true, Atoms::OwnAfterInit, Box::Always, true, Hint::Ignore, false},
    {"RadgyrTensorPlan", true, Atoms::OwnAfterInit, Box::Always, true, Hint::Ignore, false},
    {"RamaPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"RandomizeIonsPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"RandomizeIonsTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::ReserveCoords, false},
    {"RdfPlan", true, Atoms::RdfOptions, Box::Always, true, Hint::Ignore, false},
    {"ReplicateCellPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"RgPlan", true, Atoms::OwnAfterInit, Box::Never, false, Hint::Ignore, false},
    {"RmsdPerResPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"RmsdPlan", true, Atoms::OwnAfterInit, Box::Never, false, Hint::Ignore, false},
    {"RmsfPlan", true, Atoms::OwnFromConstruction, Box::Always, true, Hint::Ignore, false},
    {"RotAcfPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"RotateDihedralPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"RotateDihedralTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::ReserveCoords, false},
    {"RotatePlan", true, Atoms::All, Box::Never, false, Hint::Keep, false},
    {"RotationMatrixPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"RunningAveragePlan", true, Atoms::AlwaysOwn, Box::Never, false, Hint::Ignore, false},
    {"RunningAverageTrajectoryPlan", true, Atoms::AlwaysOwn, Box::Always, true, Hint::ReserveRunningAverage, false},
    {"SaltBridgePlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"ScalePlan", true, Atoms::All, Box::Never, false, Hint::Keep, false},
    {"SearchNeighborListPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"SearchNeighborsPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"SetDihedralPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"SetDihedralTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::ReserveCoords, false},
    {"SetVelocityPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"ShapeDescriptorsPlan", true, Atoms::OwnAfterInit, Box::Always, true, Hint::Ignore, false},
    {"SolventOrientationPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"SolventPolarizationPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"StripPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"StripTrajectoryPlan", true, Atoms::SelectionNonEmpty, Box::Always, true, Hint::Ignore, false},
    {"SuperposePlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"SuperposeTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"SurfPlan", true, Atoms::SurfOptions, Box::Always, true, Hint::Ignore, false},
    {"SymmRmsdPlan", true, Atoms::OwnAfterInit, Box::Never, false, Hint::Ignore, false},
    {"ToroidalDiffusionPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"TrajectoryClusterPlan", true, Atoms::OwnOnCpu, Box::Never, false, Hint::Ignore, false},
    {"TransformPlan", true, Atoms::All, Box::Never, false, Hint::Keep, false},
    {"TransformTrajectoryPlan", true, Atoms::All, Box::Always, true, Hint::Keep, false},
    {"TranslatePlan", true, Atoms::All, Box::Never, false, Hint::Keep, false},
    {"VanHovePlan", true, Atoms::AlwaysOwn, Box::VanHoveOptions, true, Hint::Ignore, false},
    {"VectorPlan", true, Atoms::InitListNonEmpty, Box::PbcOption, false, Hint::Ignore, false},
    {"VolmapPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"VolumePlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"WaterOrderPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"WatershellPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"WaveletPlan", false, Atoms::All, Box::Always, true, Hint::Ignore, false},
    {"XtalSymmPlan", true, Atoms::All, Box::Always, true, Hint::Ignore, false},
}};
}  // namespace detail

inline constexpr std::span<const PlanTypeTraits> plan_type_table() noexcept { return detail::kPlanTypeTable; }

namespace detail {
// Position of the named plan type in the table, or the table's size.
constexpr std::size_t plan_type_index(std::string_view name) noexcept {
    std::size_t lo = 0, hi = kPlanTypeTable.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (kPlanTypeTable[mid].name < name) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < kPlanTypeTable.size() && kPlanTypeTable[lo].name == name ? lo : kPlanTypeTable.size();
}
}  // namespace detail

// The traits of a named plan type, or nullptr.
constexpr const PlanTypeTraits* find_plan_type_traits(std::string_view name) noexcept {
    const std::size_t i = detail::plan_type_index(name);
    return i < detail::kPlanTypeTable.size() ? &detail::kPlanTypeTable[i] : nullptr;
}

// The traits of a named plan type; an unknown name is a compile error in constant evaluation.
constexpr const PlanTypeTraits& plan_type_traits(std::string_view name) {
    const std::size_t i = detail::plan_type_index(name);
    if (i == detail::kPlanTypeTable.size()) throw std::invalid_argument("unknown plan type");
    return detail::kPlanTypeTable[i];
}

// The plan options the box rules read.
struct PlanOptionFlags {
    bool pbc_orthorhombic = false;      // `pbc` is "orthorhombic"
    bool any_command_pbc = false;       // a vector command has `pbc` "orthorhombic"
    bool metric_dme = false;            // `metric` is "dme"
    bool scale_to_average_box = false;
    bool remove_pbc_jumps = false;
};

constexpr FrameRequirements resolve_frame_requirements(const PlanTypeTraits& traits, const PlanOptionFlags& options = {}) {
    bool box = true;
    switch (traits.box) {
        case BoxRule::Always: box = true; break;
        case BoxRule::Never: box = false; break;
        case BoxRule::PbcOption: box = options.pbc_orthorhombic; break;
        case BoxRule::AnyCommandPbc: box = options.any_command_pbc; break;
        case BoxRule::DmeWithPbc: box = options.metric_dme && options.pbc_orthorhombic; break;
        case BoxRule::VanHoveOptions: box = options.scale_to_average_box || options.remove_pbc_jumps; break;
    }
    return FrameRequirements{box, traits.include_time};
}

// What the atom rules read, as the plan knows it after init.
struct AtomChoiceInputs {
    bool cuda = false;              // the device is a CUDA device
    bool list_ready = false;        // init (or construction) left a non-empty own-atom list / turned the choice on
    bool rdf_options = false;       // RdfPlan: one of center1, center2, byres1, byres2, bymol1, bymol2, no_intramol
    bool surf_lcpo = false;         // SurfPlan, MolSurfPlan: the algorithm is "lcpo"
    bool solute_selection = false;  // SurfPlan, MolSurfPlan: a solute selection is given
};

// Whether the plan reads only its own atoms.
constexpr bool resolve_reads_own_atoms(const PlanTypeTraits& traits, const AtomChoiceInputs& in) {
    switch (traits.atoms) {
        case AtomsRule::All: return false;
        case AtomsRule::AlwaysOwn:
        case AtomsRule::OwnAfterInit:
        case AtomsRule::OwnFromConstruction: return true;
        case AtomsRule::OwnOnCpu: return !in.cuda;
        case AtomsRule::RdfOptions: return !in.cuda && !in.rdf_options;
        case AtomsRule::SurfOptions: return !in.cuda && !in.surf_lcpo && !in.solute_selection;
        case AtomsRule::InitListNonEmpty:
        case AtomsRule::BackboneResidues:
        case AtomsRule::InitPrepared:
        case AtomsRule::SelectionNonEmpty: return in.list_ready;
    }
    return false;
}

// Reserves room for `frames` x `per_frame` more elements of `out` for a frame-count estimate. An
// absent estimate, a size that overflows or exceeds what the vector can hold, and a reservation the
// allocator refuses all reserve nothing: an estimate only sizes buffers and must not fail a run.
template <class T>
void reserve_for_frames(std::vector<T>& out, std::optional<std::size_t> frames, std::size_t per_frame) noexcept {
    if (!frames || *frames == 0 || per_frame == 0) return;
    if (*frames > std::numeric_limits<std::size_t>::max() / per_frame) return;
    const std::size_t extra = *frames * per_frame;
    if (extra > out.max_size() - out.size()) return;
    try {
        out.reserve(out.size() + extra);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// The preferred atom count of a plan that reads its chains' end atoms: twice the number of distinct
// chain ids among `atoms` (atoms beyond the System's chain-id column are not counted), or the
// number of atoms when no chain id was found.
std::size_t chain_ends_atom_hint(const quor_core::System& system, std::span<const std::uint32_t> atoms);

}  // namespace quor_engine::executor
