#pragma once
// The record descriptions of the builder's contract (one per record, on the shared record layer)
// and the written forms built from them. Include where records are written or described.

#include "vorn_build/contract.hpp"
#include "vorn_common/record.hpp"

// The polymer module's report records, described for the documents that carry them.
namespace vorn_build::polymer {
using vorn_common::RecordDescription;
const RecordDescription<BondQcViolation>& describe_record(std::type_identity<BondQcViolation>);
const RecordDescription<ClashQcViolation>& describe_record(std::type_identity<ClashQcViolation>);
const RecordDescription<BuildQcReport>& describe_record(std::type_identity<BuildQcReport>);
const RecordDescription<BuildSolverReport>& describe_record(std::type_identity<BuildSolverReport>);
const RecordDescription<TrainingSourceMetrics>& describe_record(std::type_identity<TrainingSourceMetrics>);
const RecordDescription<TrainingSourceAssessment>& describe_record(std::type_identity<TrainingSourceAssessment>);
}  // namespace vorn_build::polymer

namespace vorn_build::contract {

using vorn_common::RecordDescription;

#define VORN_BUILD_DESCRIBED(Type) const RecordDescription<Type>& describe_record(std::type_identity<Type>)
VORN_BUILD_DESCRIBED(SourceRef);
VORN_BUILD_DESCRIBED(BlockSpec);
VORN_BUILD_DESCRIBED(BranchChild);
VORN_BUILD_DESCRIBED(BranchNode);
VORN_BUILD_DESCRIBED(GraphTargetNode);
VORN_BUILD_DESCRIBED(GraphTargetEdge);
VORN_BUILD_DESCRIBED(TerminiPolicy);
VORN_BUILD_DESCRIBED(StereoSpec);
VORN_BUILD_DESCRIBED(BuildTarget);
VORN_BUILD_DESCRIBED(RelaxSpec);
VORN_BUILD_DESCRIBED(Realization);
VORN_BUILD_DESCRIBED(EdgeConformerOverride);
VORN_BUILD_DESCRIBED(ConformerPolicy);
VORN_BUILD_DESCRIBED(PortCapOverride);
VORN_BUILD_DESCRIBED(ValidationSpec);
VORN_BUILD_DESCRIBED(ArtifactRequest);
VORN_BUILD_DESCRIBED(BuildRequest);
VORN_BUILD_DESCRIBED(TrainingContext);
VORN_BUILD_DESCRIBED(UnitEntry);
VORN_BUILD_DESCRIBED(MotifNodeEntry);
VORN_BUILD_DESCRIBED(MotifEdgeEntry);
VORN_BUILD_DESCRIBED(ExposedPortSpec);
VORN_BUILD_DESCRIBED(MotifEntry);
VORN_BUILD_DESCRIBED(JunctionSelector);
VORN_BUILD_DESCRIBED(JunctionEntry);
VORN_BUILD_DESCRIBED(SourceArtifacts);
VORN_BUILD_DESCRIBED(SequenceTokenSupport);
VORN_BUILD_DESCRIBED(SourceCapabilities);
VORN_BUILD_DESCRIBED(SourceBundle);
VORN_BUILD_DESCRIBED(TargetNormalizationSummary);
VORN_BUILD_DESCRIBED(RelaxReport);
VORN_BUILD_DESCRIBED(OverlapStatusSummary);
VORN_BUILD_DESCRIBED(BuildPhaseTimingsMs);
VORN_BUILD_DESCRIBED(AppliedJunctionSummary);
VORN_BUILD_DESCRIBED(NormalizedSourceRef);
VORN_BUILD_DESCRIBED(NormalizedRealization);
VORN_BUILD_DESCRIBED(ResolvedArtifactSummary);
VORN_BUILD_DESCRIBED(NormalizedBuildRequest);
VORN_BUILD_DESCRIBED(ValidationDepthSummary);
VORN_BUILD_DESCRIBED(ResolvedTerminiPolicy);
VORN_BUILD_DESCRIBED(ResolvedSourceArtifacts);
VORN_BUILD_DESCRIBED(TopologyTransferRequestedOutputs);
VORN_BUILD_DESCRIBED(TopologyTransferRequirements);
VORN_BUILD_DESCRIBED(TopologyTransferSummary);
VORN_BUILD_DESCRIBED(ResolvedInputsSummary);
VORN_BUILD_DESCRIBED(PreflightCacheSummary);
VORN_BUILD_DESCRIBED(PreflightSummary);
VORN_BUILD_DESCRIBED(ValidateEnvelope);
VORN_BUILD_DESCRIBED(RunSummary);
VORN_BUILD_DESCRIBED(FailureDiagnostics);
VORN_BUILD_DESCRIBED(SuccessEnvelope);
VORN_BUILD_DESCRIBED(ErrorEnvelope);
VORN_BUILD_DESCRIBED(BuildManifestSourceBundle);
VORN_BUILD_DESCRIBED(BuildManifestRealization);
VORN_BUILD_DESCRIBED(BuildManifestArtifacts);
VORN_BUILD_DESCRIBED(BuildArtifactDigests);
VORN_BUILD_DESCRIBED(HandoffCoordinates);
VORN_BUILD_DESCRIBED(HandoffChainInstanceMapping);
VORN_BUILD_DESCRIBED(MdReadyHandoff);
VORN_BUILD_DESCRIBED(AppliedTerminusSummary);
VORN_BUILD_DESCRIBED(AppliedTerminiSummary);
VORN_BUILD_DESCRIBED(AppliedCapSummary);
VORN_BUILD_DESCRIBED(BuildManifestSummary);
VORN_BUILD_DESCRIBED(BuildMetadataSummary);
VORN_BUILD_DESCRIBED(BuildManifestProvenance);
VORN_BUILD_DESCRIBED(BuildManifestSchema);
#undef VORN_BUILD_DESCRIBED

// Compact text: keys in declared order, no white space, 32-bit floats in their own digits.
template <class R>
std::string write_compact(const R& record) {
    return vorn_common::write_json_text(record, false, vorn_common::FloatText::PlainF32, 128);
}
// Pretty text in the same order (two blanks per level), without a final line feed.
template <class R>
std::string write_pretty(const R& record) {
    return vorn_common::write_json_text(record, true, vorn_common::FloatText::PlainF32, 128);
}
// The value tree: keys in byte order at every level, 32-bit floats widened to 64 bits.
template <class R>
nlohmann::json write_tree(const R& record) {
    return vorn_common::write_generic(record);
}

}  // namespace vorn_build::contract
