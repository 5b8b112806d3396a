#pragma once
// What a plan offers to the chunk-size choice of a run that is not on a CUDA device: the number of
// atoms it reads per frame when it reads only its own atoms, and a copy of those atoms for the
// timed reads of long DCD files. Plans that read whole frames offer neither.
//
// The answers are rules per plan type over the plan's options and over what its constructor or its
// previous run left in it: the runners ask before the executor calls init. The plan types below
// have rules of their own, matched by exact type (a derived plan type answers by its own rule, or
// by the default); every other type answers with the executor's preferred atom count, which only
// the end-to-end plan gives, and no list.
#include <cstdint>
#include <optional>
#include <vector>

#include "quor_core/system.hpp"
#include "quor_engine/executor/plan.hpp"

namespace quor_engine::plans {
class AtomicAdpPlan;
class BondAngleDistributionPlan;
class BondLengthDistributionPlan;
class ChainRgPlan;
class CheckStructurePlan;
class ClosestCoordsPlan;
class ContourLengthPlan;
class DistanceCenterToPointPlan;
class DistanceCenterToReferencePlan;
class DistancePlan;
class DistanceVectorPlan;
class DridPlan;
class GetVelocityPlan;
class MdmatPlan;
class MeanStructurePlan;
class MultiAnglePlan;
class MultiDihedralPlan;
class MultiDistancePlan;
class MultiVectorPlan;
class PairDistDynamicPlan;
class PairDistPlan;
class PairDistanceExtremaPlan;
class PairwiseDistancePlan;
class PairwiseRmsdPlan;
class RadgyrPlan;
class RadgyrTensorPlan;
class RdfPlan;
class RgPlan;
class RmsdPlan;
class RmsfPlan;
class RunningAveragePlan;
class RunningAverageTrajectoryPlan;
class ShapeDescriptorsPlan;
class StripTrajectoryPlan;
class SymmRmsdPlan;
class TrajectoryClusterPlan;
class VectorPlan;
}  // namespace quor_engine::plans

namespace quor_engine::plans::analysis {
class BundlePlan;
class ConductivityPlan;
class DsspPlan;
class HelixOrientationPlan;
class KabschSanderPlan;
class MolSurfPlan;
class MsdPlan;
class SurfPlan;
class VanHovePlan;
}  // namespace quor_engine::plans::analysis

namespace quor_py {

struct ChunkSizing {
    std::optional<std::uint64_t> atom_hint;
    std::optional<std::vector<std::uint32_t>> atoms;
};

template <class P>
ChunkSizing chunk_sizing(const P& plan, const quor_core::System& system) {
    ChunkSizing out;
    if (auto hint = quor_engine::executor::plan_preferred_n_atoms_hint(plan, system))
        out.atom_hint = *hint;
    return out;
}

#define QUOR_PY_CHUNK_SIZING(Type) \
    template <>                    \
    ChunkSizing chunk_sizing<Type>(const Type& plan, const quor_core::System& system)

// Plans without frame subsets.
QUOR_PY_CHUNK_SIZING(quor_engine::plans::BondAngleDistributionPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::BondLengthDistributionPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::ChainRgPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::ContourLengthPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::PairwiseDistancePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::ConductivityPlan);

// Plans with frame subsets (and the permute-dihedrals plan, which is a multi-dihedral plan).
QUOR_PY_CHUNK_SIZING(quor_engine::plans::AtomicAdpPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::CheckStructurePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::ClosestCoordsPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::DistanceCenterToPointPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::DistanceCenterToReferencePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::DistancePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::DistanceVectorPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::DridPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::GetVelocityPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::MdmatPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::MeanStructurePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::MultiAnglePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::MultiDihedralPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::MultiDistancePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::MultiVectorPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::PairDistDynamicPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::PairDistPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::PairDistanceExtremaPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::PairwiseRmsdPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RadgyrPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RadgyrTensorPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RdfPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RgPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RmsdPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RmsfPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RunningAveragePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::RunningAverageTrajectoryPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::ShapeDescriptorsPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::StripTrajectoryPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::SymmRmsdPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::TrajectoryClusterPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::VectorPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::BundlePlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::DsspPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::HelixOrientationPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::KabschSanderPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::MolSurfPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::MsdPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::SurfPlan);
QUOR_PY_CHUNK_SIZING(quor_engine::plans::analysis::VanHovePlan);

#undef QUOR_PY_CHUNK_SIZING

}  // namespace quor_py
