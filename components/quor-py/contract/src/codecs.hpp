/*
 * Declares the describe_enum and describe_record overload sets and the JsonCodec specialisation
 * for IoSpec; no function body stands here. A new contract enumeration or record needs its
 * describer declared here and defined in a source file, as events.cpp does for the event kinds and
 * event records. Generic code then reaches a type's texts or fields through its describer, while
 * IoSpec goes through its own read, write and schema functions.
 */
#pragma once
// The one description of every contract record and enumeration, from which the readers, writers
// and schemas of the contract are driven (see vorn_common/record.hpp).

#include "quor_py/contract/records.hpp"

#include <vorn_common/record.hpp>

#include <type_traits>

namespace quor_py::contract {

using vorn_common::EnumDescription;
using vorn_common::RecordDescription;

// The same name is declared again and again with different types, which C++ allows only for
// functions, so each of these lines declares an overload of describe_enum, not a variable.
vorn_common::EnumDescriber<StreamMode> describe_enum;
vorn_common::EnumDescriber<ErrorCode> describe_enum;
vorn_common::EnumDescriber<ErrorStatus> describe_enum;
vorn_common::EnumDescriber<PlotManifestStatus> describe_enum;
vorn_common::EnumDescriber<SuccessStatus> describe_enum;
vorn_common::EnumDescriber<RunResultStatus> describe_enum;
vorn_common::EnumDescriber<RunStartedEventKind> describe_enum;
vorn_common::EnumDescriber<RunCompletedEventKind> describe_enum;
vorn_common::EnumDescriber<RunFailedEventKind> describe_enum;
vorn_common::EnumDescriber<AnalysisStartedEventKind> describe_enum;
vorn_common::EnumDescriber<AnalysisCompletedEventKind> describe_enum;
vorn_common::EnumDescriber<AnalysisFailedEventKind> describe_enum;
vorn_common::EnumDescriber<CheckpointEventKind> describe_enum;

vorn_common::RecordDescriber<CheckpointConfig> describe_record;
vorn_common::RecordDescriber<AnalysisRequest> describe_record;
vorn_common::RecordDescriber<RunRequest> describe_record;
vorn_common::RecordDescriber<RunErrorPayload> describe_record;
vorn_common::RecordDescriber<PlotAxisSpec> describe_record;
vorn_common::RecordDescriber<PlotRecommendation> describe_record;
vorn_common::RecordDescriber<ArtifactCompanionMetadata> describe_record;
vorn_common::RecordDescriber<ArtifactMetadata> describe_record;
vorn_common::RecordDescriber<PlotArtifact> describe_record;
vorn_common::RecordDescriber<PlotSkippedItem> describe_record;
vorn_common::RecordDescriber<PlotManifest> describe_record;
vorn_common::RecordDescriber<RunResultEntry> describe_record;
vorn_common::RecordDescriber<RunSuccessEnvelope> describe_record;
vorn_common::RecordDescriber<RunErrorEnvelope> describe_record;
vorn_common::RecordDescriber<RunStartedEvent> describe_record;
vorn_common::RecordDescriber<RunCompletedEvent> describe_record;
vorn_common::RecordDescriber<RunFailedEvent> describe_record;
vorn_common::RecordDescriber<AnalysisStartedEvent> describe_record;
vorn_common::RecordDescriber<AnalysisCompletedEvent> describe_record;
vorn_common::RecordDescriber<AnalysisFailedEvent> describe_record;
vorn_common::RecordDescriber<CheckpointEvent> describe_record;

}  // namespace quor_py::contract

// An input file reference: untagged alternatives, a path text or an object.
template <>
struct vorn_common::JsonCodec<quor_py::contract::IoSpec> {
    using value_type = quor_py::contract::IoSpec;
    // The specialisation must be declared before the first use that would instantiate JsonCodec
    // for IoSpec. Code that reads or writes a record holding an IoSpec therefore needs this header
    // above that use; otherwise the program is ill-formed, and the compiler need not say so.
    static quor_py::contract::IoSpec read(JsonReader& r);
    static OrderedJson write(const quor_py::contract::IoSpec& value);
    static OrderedJson schema(SchemaGenerator& g);
};
