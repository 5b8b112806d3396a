#pragma once
// The one description of every contract record and enumeration, from which the readers, writers
// and schemas of the contract are driven (see vorn_common/record.hpp).

#include "quor_py/contract/records.hpp"

#include <vorn_common/record.hpp>

#include <type_traits>

namespace quor_py::contract {

using vorn_common::EnumDescription;
using vorn_common::RecordDescription;

#define QUOR_CONTRACT_ENUM(E) const EnumDescription<E>& describe_enum(std::type_identity<E>)
#define QUOR_CONTRACT_RECORD(R) const RecordDescription<R>& describe_record(std::type_identity<R>)

QUOR_CONTRACT_ENUM(StreamMode);
QUOR_CONTRACT_ENUM(ErrorCode);
QUOR_CONTRACT_ENUM(ErrorStatus);
QUOR_CONTRACT_ENUM(PlotManifestStatus);
QUOR_CONTRACT_ENUM(SuccessStatus);
QUOR_CONTRACT_ENUM(RunResultStatus);
QUOR_CONTRACT_ENUM(RunStartedEventKind);
QUOR_CONTRACT_ENUM(RunCompletedEventKind);
QUOR_CONTRACT_ENUM(RunFailedEventKind);
QUOR_CONTRACT_ENUM(AnalysisStartedEventKind);
QUOR_CONTRACT_ENUM(AnalysisCompletedEventKind);
QUOR_CONTRACT_ENUM(AnalysisFailedEventKind);
QUOR_CONTRACT_ENUM(CheckpointEventKind);

QUOR_CONTRACT_RECORD(CheckpointConfig);
QUOR_CONTRACT_RECORD(AnalysisRequest);
QUOR_CONTRACT_RECORD(RunRequest);
QUOR_CONTRACT_RECORD(RunErrorPayload);
QUOR_CONTRACT_RECORD(PlotAxisSpec);
QUOR_CONTRACT_RECORD(PlotRecommendation);
QUOR_CONTRACT_RECORD(ArtifactCompanionMetadata);
QUOR_CONTRACT_RECORD(ArtifactMetadata);
QUOR_CONTRACT_RECORD(PlotArtifact);
QUOR_CONTRACT_RECORD(PlotSkippedItem);
QUOR_CONTRACT_RECORD(PlotManifest);
QUOR_CONTRACT_RECORD(RunResultEntry);
QUOR_CONTRACT_RECORD(RunSuccessEnvelope);
QUOR_CONTRACT_RECORD(RunErrorEnvelope);
QUOR_CONTRACT_RECORD(RunStartedEvent);
QUOR_CONTRACT_RECORD(RunCompletedEvent);
QUOR_CONTRACT_RECORD(RunFailedEvent);
QUOR_CONTRACT_RECORD(AnalysisStartedEvent);
QUOR_CONTRACT_RECORD(AnalysisCompletedEvent);
QUOR_CONTRACT_RECORD(AnalysisFailedEvent);
QUOR_CONTRACT_RECORD(CheckpointEvent);

#undef QUOR_CONTRACT_ENUM
#undef QUOR_CONTRACT_RECORD

}  // namespace quor_py::contract

// An input file reference: untagged alternatives, a path text or an object.
template <>
struct vorn_common::JsonCodec<quor_py::contract::IoSpec> {
    using value_type = quor_py::contract::IoSpec;
    static quor_py::contract::IoSpec read(JsonReader& r);
    static OrderedJson write(const quor_py::contract::IoSpec& value);
    static OrderedJson schema(SchemaGenerator& g);
};
