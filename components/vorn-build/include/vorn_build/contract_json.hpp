#pragma once
// The record descriptions of the builder's contract (one per record, on the shared record layer)
// and the written forms built from them. Include where records are written or described.

#include "vorn_build/contract.hpp"
#include "vorn_common/agent/problem.hpp"
#include "vorn_common/record.hpp"

// The polymer module's report records, described for the documents that carry them.
namespace vorn_build::polymer {
using vorn_common::RecordDescription;
vorn_common::RecordDescriber<BondQcViolation> describe_record;
vorn_common::RecordDescriber<ClashQcViolation> describe_record;
vorn_common::RecordDescriber<BuildQcReport> describe_record;
vorn_common::RecordDescriber<BuildSolverReport> describe_record;
vorn_common::RecordDescriber<TrainingSourceMetrics> describe_record;
vorn_common::RecordDescriber<TrainingSourceAssessment> describe_record;
}  // namespace vorn_build::polymer

namespace vorn_build::contract {

using vorn_common::RecordDescription;

vorn_common::RecordDescriber<SourceRef> describe_record;
vorn_common::RecordDescriber<BlockSpec> describe_record;
vorn_common::RecordDescriber<BranchChild> describe_record;
vorn_common::RecordDescriber<BranchNode> describe_record;
vorn_common::RecordDescriber<GraphTargetNode> describe_record;
vorn_common::RecordDescriber<GraphTargetEdge> describe_record;
vorn_common::RecordDescriber<TerminiPolicy> describe_record;
vorn_common::RecordDescriber<StereoSpec> describe_record;
vorn_common::RecordDescriber<BuildTarget> describe_record;
vorn_common::RecordDescriber<RelaxSpec> describe_record;
vorn_common::RecordDescriber<Realization> describe_record;
vorn_common::RecordDescriber<EdgeConformerOverride> describe_record;
vorn_common::RecordDescriber<ConformerPolicy> describe_record;
vorn_common::RecordDescriber<PortCapOverride> describe_record;
vorn_common::RecordDescriber<ValidationSpec> describe_record;
vorn_common::RecordDescriber<ArtifactRequest> describe_record;
vorn_common::RecordDescriber<BuildRequest> describe_record;
vorn_common::RecordDescriber<TrainingContext> describe_record;
vorn_common::RecordDescriber<UnitEntry> describe_record;
vorn_common::RecordDescriber<MotifNodeEntry> describe_record;
vorn_common::RecordDescriber<MotifEdgeEntry> describe_record;
vorn_common::RecordDescriber<ExposedPortSpec> describe_record;
vorn_common::RecordDescriber<MotifEntry> describe_record;
vorn_common::RecordDescriber<JunctionSelector> describe_record;
vorn_common::RecordDescriber<JunctionEntry> describe_record;
vorn_common::RecordDescriber<SourceArtifacts> describe_record;
vorn_common::RecordDescriber<SequenceTokenSupport> describe_record;
vorn_common::RecordDescriber<SourceCapabilities> describe_record;
vorn_common::RecordDescriber<SourceBundle> describe_record;
vorn_common::RecordDescriber<TargetNormalizationSummary> describe_record;
vorn_common::RecordDescriber<RelaxReport> describe_record;
vorn_common::RecordDescriber<OverlapStatusSummary> describe_record;
vorn_common::RecordDescriber<BuildPhaseTimingsMs> describe_record;
vorn_common::RecordDescriber<AppliedJunctionSummary> describe_record;
vorn_common::RecordDescriber<NormalizedSourceRef> describe_record;
vorn_common::RecordDescriber<NormalizedRealization> describe_record;
vorn_common::RecordDescriber<ResolvedArtifactSummary> describe_record;
vorn_common::RecordDescriber<NormalizedBuildRequest> describe_record;
vorn_common::RecordDescriber<ValidationDepthSummary> describe_record;
vorn_common::RecordDescriber<ResolvedTerminiPolicy> describe_record;
vorn_common::RecordDescriber<ResolvedSourceArtifacts> describe_record;
vorn_common::RecordDescriber<TopologyTransferRequestedOutputs> describe_record;
vorn_common::RecordDescriber<TopologyTransferRequirements> describe_record;
vorn_common::RecordDescriber<TopologyTransferSummary> describe_record;
vorn_common::RecordDescriber<ResolvedInputsSummary> describe_record;
vorn_common::RecordDescriber<PreflightCacheSummary> describe_record;
vorn_common::RecordDescriber<PreflightSummary> describe_record;
vorn_common::RecordDescriber<ValidateEnvelope> describe_record;
vorn_common::RecordDescriber<RunSummary> describe_record;
vorn_common::RecordDescriber<FailureDiagnostics> describe_record;
vorn_common::RecordDescriber<SuccessEnvelope> describe_record;
vorn_common::RecordDescriber<ErrorEnvelope> describe_record;
vorn_common::RecordDescriber<BuildManifestSourceBundle> describe_record;
vorn_common::RecordDescriber<BuildManifestRealization> describe_record;
vorn_common::RecordDescriber<BuildManifestArtifacts> describe_record;
vorn_common::RecordDescriber<BuildArtifactDigests> describe_record;
vorn_common::RecordDescriber<HandoffCoordinates> describe_record;
vorn_common::RecordDescriber<HandoffChainInstanceMapping> describe_record;
vorn_common::RecordDescriber<MdReadyHandoff> describe_record;
vorn_common::RecordDescriber<AppliedTerminusSummary> describe_record;
vorn_common::RecordDescriber<AppliedTerminiSummary> describe_record;
vorn_common::RecordDescriber<AppliedCapSummary> describe_record;
vorn_common::RecordDescriber<BuildManifestSummary> describe_record;
vorn_common::RecordDescriber<BuildMetadataSummary> describe_record;
vorn_common::RecordDescriber<BuildManifestProvenance> describe_record;
vorn_common::RecordDescriber<BuildManifestSchema> describe_record;

// Compact text: keys in declared order, no white space, 32-bit floats in their own digits.
template <class R>
std::string write_compact(const R& record) {
    return vorn_common::agent::to_compact_text(record);
}
// Pretty text in the same order (two blanks per level), without a final line feed.
template <class R>
std::string write_pretty(const R& record) {
    return vorn_common::agent::to_pretty_text(record);
}
// The value tree: keys in byte order at every level, 32-bit floats widened to 64 bits.
template <class R>
nlohmann::json write_tree(const R& record) {
    return vorn_common::agent::to_generic(record);
}

}  // namespace vorn_build::contract
