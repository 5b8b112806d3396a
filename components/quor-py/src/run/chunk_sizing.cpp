// The chunk-sizing rules of the plan types that read only their own atoms. A count of 0 and an
// empty list are left out: they would size the chunks as if nothing were offered.
#include "run/chunk_sizing.hpp"

#include <span>

#include "quor_engine/plans/protein/bundle.hpp"
#include "quor_engine/plans/transport/conductivity.hpp"
#include "quor_engine/plans/protein/dssp.hpp"
#include "quor_engine/plans/protein/helix_orientation.hpp"
#include "quor_engine/plans/protein/kabsch_sander.hpp"
#include "quor_engine/plans/transport/msd.hpp"
#include "quor_engine/plans/solvent/surf.hpp"
#include "quor_engine/plans/transport/vanhove.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/closest.hpp"
#include "quor_engine/plans/stats/clustering.hpp"
#include "quor_engine/plans/geometry/distance.hpp"
#include "quor_engine/plans/geometry/drid.hpp"
#include "quor_engine/plans/stats/mdmat.hpp"
#include "quor_engine/plans/stats/polymer.hpp"
#include "quor_engine/plans/stats/rdf.hpp"
#include "quor_engine/plans/stats/rg.hpp"
#include "quor_engine/plans/geometry/rms.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"
#include "quor_engine/plans/geometry/structure.hpp"
#include "quor_engine/plans/geometry/vectors.hpp"

namespace quor_py {

namespace pl = quor_engine::plans;
namespace an = quor_engine::plans::analysis;
using quor_core::System;

namespace {

using Atoms = std::span<const std::uint32_t>;

// The count of the atoms, no list.
ChunkSizing count(Atoms atoms) {
    ChunkSizing out;
    if (!atoms.empty())
        out.atom_hint = atoms.size();
    return out;
}

ChunkSizing count(std::optional<Atoms> atoms) { return atoms ? count(*atoms) : ChunkSizing{}; }

// The count and a copy of the atoms.
ChunkSizing count_and_list(Atoms atoms) {
    ChunkSizing out;
    if (!atoms.empty()) {
        out.atom_hint = atoms.size();
        out.atoms.emplace(atoms.begin(), atoms.end());
    }
    return out;
}

ChunkSizing count_and_list(std::optional<Atoms> atoms) { return atoms ? count_and_list(*atoms) : ChunkSizing{}; }

}  // namespace

// ---- plans without frame subsets --------------------------------------------------------------------

// The selection, always: the polymer plans read only it on the CPU.
template <>
ChunkSizing chunk_sizing<pl::BondAngleDistributionPlan>(const pl::BondAngleDistributionPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::BondLengthDistributionPlan>(const pl::BondLengthDistributionPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::ChainRgPlan>(const pl::ChainRgPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::ContourLengthPlan>(const pl::ContourLengthPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}

// The distinct atoms of the two selections, built by the constructor.
template <>
ChunkSizing chunk_sizing<pl::PairwiseDistancePlan>(const pl::PairwiseDistancePlan& plan, const System&) {
    return count_and_list(plan.read_list());
}

// The count: the compact list the previous init prepared when it holds one, else the selection
// when grouping by atom. The list: the selection when grouping by atom.
template <>
ChunkSizing chunk_sizing<an::ConductivityPlan>(const an::ConductivityPlan& plan, const System&) {
    const bool by_atom = plan.options().group_by == an::GroupBy::Atom;
    ChunkSizing out = by_atom ? count_and_list(plan.selection().view()) : ChunkSizing{};
    if (const auto prepared = plan.io_selection())
        out.atom_hint = prepared->empty() ? std::nullopt : std::optional<std::uint64_t>(prepared->size());
    return out;
}

// ---- plans with frame subsets -----------------------------------------------------------------------

// The selection, count and list, always.
template <>
ChunkSizing chunk_sizing<pl::RmsdPlan>(const pl::RmsdPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::SymmRmsdPlan>(const pl::SymmRmsdPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::PairwiseRmsdPlan>(const pl::PairwiseRmsdPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::TrajectoryClusterPlan>(const pl::TrajectoryClusterPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<an::MolSurfPlan>(const an::MolSurfPlan& plan, const System&) {
    return count_and_list(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::RmsfPlan>(const pl::RmsfPlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::AtomicAdpPlan>(const pl::AtomicAdpPlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::DistanceCenterToPointPlan>(const pl::DistanceCenterToPointPlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::DistanceCenterToReferencePlan>(const pl::DistanceCenterToReferencePlan& plan,
                                                            const System&) {
    return count_and_list(plan.io_selection());
}

// The selection's count, always, no list.
template <>
ChunkSizing chunk_sizing<pl::RadgyrPlan>(const pl::RadgyrPlan& plan, const System&) {
    return count(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::RadgyrTensorPlan>(const pl::RadgyrTensorPlan& plan, const System&) {
    return count(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::ShapeDescriptorsPlan>(const pl::ShapeDescriptorsPlan& plan, const System&) {
    return count(plan.selection().view());
}
template <>
ChunkSizing chunk_sizing<pl::DridPlan>(const pl::DridPlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<an::VanHovePlan>(const an::VanHovePlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::GetVelocityPlan>(const pl::GetVelocityPlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::RunningAveragePlan>(const pl::RunningAveragePlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::RunningAverageTrajectoryPlan>(const pl::RunningAverageTrajectoryPlan& plan,
                                                           const System&) {
    return count(plan.io_selection());
}

// The selection's count while the plan reads only it: when the selection is not empty (structure
// check, strip), or while the flag that init sets is on (Rg: clear on a new plan; mean structure:
// clear on a new plan and after a run on a CUDA device).
template <>
ChunkSizing chunk_sizing<pl::CheckStructurePlan>(const pl::CheckStructurePlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::StripTrajectoryPlan>(const pl::StripTrajectoryPlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::RgPlan>(const pl::RgPlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::MeanStructurePlan>(const pl::MeanStructurePlan& plan, const System&) {
    return count(plan.io_selection());
}

// The read list the constructor built (sel_a, then the new atoms of sel_b), count and list.
template <>
ChunkSizing chunk_sizing<pl::DistancePlan>(const pl::DistancePlan& plan, const System&) {
    return count_and_list(plan.read_list());
}
template <>
ChunkSizing chunk_sizing<pl::DistanceVectorPlan>(const pl::DistanceVectorPlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::MultiDistancePlan>(const pl::MultiDistancePlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::PairDistPlan>(const pl::PairDistPlan& plan, const System&) {
    return count_and_list(plan.read_list());
}
template <>
ChunkSizing chunk_sizing<pl::PairDistDynamicPlan>(const pl::PairDistDynamicPlan& plan, const System&) {
    return count_and_list(plan.read_list());
}
template <>
ChunkSizing chunk_sizing<pl::PairDistanceExtremaPlan>(const pl::PairDistanceExtremaPlan& plan, const System&) {
    return count_and_list(plan.read_list());
}

// The read list the previous init built (empty on a new plan), count and list.
template <>
ChunkSizing chunk_sizing<an::BundlePlan>(const an::BundlePlan& plan, const System&) {
    return count_and_list(plan.read_list());
}
template <>
ChunkSizing chunk_sizing<an::HelixOrientationPlan>(const an::HelixOrientationPlan& plan, const System&) {
    return count_and_list(plan.read_list());
}
// ... while the previous init set the plan to read only its own atoms.
template <>
ChunkSizing chunk_sizing<pl::MdmatPlan>(const pl::MdmatPlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}
// ... while the backbone model of the previous init holds a residue.
template <>
ChunkSizing chunk_sizing<an::KabschSanderPlan>(const an::KabschSanderPlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<an::DsspPlan>(const an::DsspPlan& plan, const System&) {
    return count_and_list(plan.io_selection());
}

// The read list the previous init built, count only, when it is not empty (and, for the multi-site
// plans, once an init has laid it out).
template <>
ChunkSizing chunk_sizing<pl::VectorPlan>(const pl::VectorPlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::MultiVectorPlan>(const pl::MultiVectorPlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::MultiAnglePlan>(const pl::MultiAnglePlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::MultiDihedralPlan>(const pl::MultiDihedralPlan& plan, const System&) {
    return count(plan.io_selection());
}
template <>
ChunkSizing chunk_sizing<pl::ClosestCoordsPlan>(const pl::ClosestCoordsPlan& plan, const System&) {
    return count(plan.io_selection());
}

// The selection, count and list, when grouping by atom; nothing for any other grouping.
template <>
ChunkSizing chunk_sizing<an::MsdPlan>(const an::MsdPlan& plan, const System&) {
    if (plan.options().group_by != an::GroupBy::Atom)
        return {};
    return count_and_list(plan.selection().view());
}

// "bbox" and "sasa": the selection, count and list, in every run. "lcpo": the count while the
// selected-reads flag is on (on a new plan; init never sets it for "lcpo"), no list.
template <>
ChunkSizing chunk_sizing<an::SurfPlan>(const an::SurfPlan& plan, const System&) {
    if (plan.options().algorithm != an::SurfAlgorithm::Lcpo)
        return count_and_list(plan.selection().view());
    return count(plan.io_selection());
}

// Ungrouped: the read list the constructor built, count and list. Grouped (centres, residues,
// molecules or intramolecular exclusion): its count while the selected-reads flag is on, which it
// is only on a new plan; no list.
template <>
ChunkSizing chunk_sizing<pl::RdfPlan>(const pl::RdfPlan& plan, const System&) {
    if (plan.grouped())
        return count(plan.io_selection());
    return count_and_list(plan.read_list());
}

}  // namespace quor_py
