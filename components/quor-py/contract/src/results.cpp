// The error payload, artefact and plot metadata, the plot manifest records and the run result
// envelopes.

#include "codecs.hpp"

namespace quor_py::contract {

using vorn_common::EnumDescription,
      vorn_common::JsonMap,
      vorn_common::RecordDescription,
      vorn_common::UnknownKeys,
      vorn_common::WriteWhen,
      vorn_common::compact_json_text,
      vorn_common::defaulted_field,
      vorn_common::optional_field,
      vorn_common::read_json_document,
      vorn_common::required_field,
      vorn_common::write_declared_order,
      vorn_common::write_generic;

const std::vector<std::string>& error_code_texts() {
    static const std::vector<std::string> texts = describe_enum(std::type_identity<ErrorCode>{}).texts();
    return texts;
}

const EnumDescription<ErrorCode>& describe_enum(std::type_identity<ErrorCode>) {
    using E = ErrorCode;
    static const EnumDescription<E> d{"ErrorCode",
                                      {
                                          {E::ConfigLoad, "E_CONFIG_LOAD"},
                                          {E::ConfigValidation, "E_CONFIG_VALIDATION"},
                                          {E::ConfigVersion, "E_CONFIG_VERSION"},
                                          {E::ConfigMissingField, "E_CONFIG_MISSING_FIELD"},
                                          {E::AnalysisUnknown, "E_ANALYSIS_UNKNOWN"},
                                          {E::AnalysisSpec, "E_ANALYSIS_SPEC"},
                                          {E::SelectionEmpty, "E_SELECTION_EMPTY"},
                                          {E::SelectionInvalid, "E_SELECTION_INVALID"},
                                          {E::SystemLoad, "E_SYSTEM_LOAD"},
                                          {E::TrajectoryLoad, "E_TRAJECTORY_LOAD"},
                                          {E::TrajectoryEof, "E_TRAJECTORY_EOF"},
                                          {E::RuntimeExec, "E_RUNTIME_EXEC"},
                                          {E::OutputDir, "E_OUTPUT_DIR"},
                                          {E::OutputWrite, "E_OUTPUT_WRITE"},
                                          {E::DeviceUnavailable, "E_DEVICE_UNAVAILABLE"},
                                          {E::AtlasFetch, "E_ATLAS_FETCH"},
                                          {E::InputMissing, "E_INPUT_MISSING"},
                                          {E::UnsupportedFormat, "E_UNSUPPORTED_FORMAT"},
                                          {E::TopologyTrajectoryMismatch, "E_TOPOLOGY_TRAJECTORY_MISMATCH"},
                                          {E::TopologyAtomMissing, "E_TOPOLOGY_ATOM_MISSING"},
                                          {E::NoFrames, "E_NO_FRAMES"},
                                          {E::ExternalTableLoad, "E_EXTERNAL_TABLE_LOAD"},
                                          {E::ExternalTableColumn, "E_EXTERNAL_TABLE_COLUMN"},
                                          {E::PlotRender, "E_PLOT_RENDER"},
                                          {E::BundlePartial, "E_BUNDLE_PARTIAL"},
                                          {E::Internal, "E_INTERNAL"},
                                      }};
    return d;
}

const EnumDescription<ErrorStatus>& describe_enum(std::type_identity<ErrorStatus>) {
    static const EnumDescription<ErrorStatus> d{"ErrorStatus", {{ErrorStatus::Error, "error"}}};
    return d;
}

const EnumDescription<PlotManifestStatus>& describe_enum(std::type_identity<PlotManifestStatus>) {
    static const EnumDescription<PlotManifestStatus> d{
        "PlotManifestStatus", {{PlotManifestStatus::Ok, "ok"}, {PlotManifestStatus::Error, "error"}}};
    return d;
}

const EnumDescription<SuccessStatus>& describe_enum(std::type_identity<SuccessStatus>) {
    static const EnumDescription<SuccessStatus> d{"SuccessStatus", {{SuccessStatus::Ok, "ok"}, {SuccessStatus::DryRun, "dry_run"}}};
    return d;
}

const EnumDescription<RunResultStatus>& describe_enum(std::type_identity<RunResultStatus>) {
    static const EnumDescription<RunResultStatus> d{
        "RunResultStatus", {{RunResultStatus::Ok, "ok"}, {RunResultStatus::DryRun, "dry_run"}}};
    return d;
}

const RecordDescription<RunErrorPayload>& describe_record(std::type_identity<RunErrorPayload>) {
    using R = RunErrorPayload;
    static const RecordDescription<R> d{"RunErrorPayload", UnknownKeys::Keep, false, &R::extra,
                                        {
                                            required_field("code", &R::code),
                                            required_field("message", &R::message),
                                            defaulted_field("context", &R::context, [] { return JsonMap{}; }),
                                            optional_field("details", &R::details),
                                            optional_field("traceback", &R::traceback),
                                        }};
    return d;
}

const RecordDescription<PlotAxisSpec>& describe_record(std::type_identity<PlotAxisSpec>) {
    using R = PlotAxisSpec;
    static const RecordDescription<R> d{"PlotAxisSpec", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("field", &R::field),
                                            optional_field("units", &R::units),
                                            optional_field("source", &R::source),
                                        }};
    return d;
}

const RecordDescription<PlotRecommendation>& describe_record(std::type_identity<PlotRecommendation>) {
    using R = PlotRecommendation;
    static const RecordDescription<R> d{"PlotRecommendation", UnknownKeys::Keep, false, &R::extra,
                                        {
                                            required_field("plot_type", &R::plot_type),
                                            optional_field("x", &R::x),
                                            optional_field("y", &R::y),
                                            optional_field("z", &R::z),
                                            required_field("title", &R::title),
                                            optional_field("artifact", &R::artifact),
                                            optional_field("shape", &R::shape),
                                        }};
    return d;
}

const RecordDescription<ArtifactCompanionMetadata>& describe_record(std::type_identity<ArtifactCompanionMetadata>) {
    using R = ArtifactCompanionMetadata;
    static const RecordDescription<R> d{
        "ArtifactCompanionMetadata", UnknownKeys::Skip, true, nullptr,
        {
            required_field("path", &R::path),
            required_field("format", &R::format),
            required_field("role", &R::role),
            optional_field("source_key", &R::source_key),
            defaulted_field("columns", &R::columns, [] { return std::vector<std::string>{}; }, WriteWhen::NotEmpty),
        }};
    return d;
}

const RecordDescription<ArtifactMetadata>& describe_record(std::type_identity<ArtifactMetadata>) {
    using R = ArtifactMetadata;
    static const RecordDescription<R> d{"ArtifactMetadata", UnknownKeys::Keep, false, &R::extra,
                                        {
                                            required_field("path", &R::path),
                                            required_field("format", &R::format),
                                            required_field("bytes", &R::bytes),
                                            required_field("sha256", &R::sha256),
                                            optional_field("kind", &R::kind),
                                            optional_field("fields", &R::fields),
                                            optional_field("description", &R::description),
                                            optional_field("units", &R::units),
                                            optional_field("preview_stats", &R::preview_stats),
                                            optional_field("plot_recommendations", &R::plot_recommendations),
                                            optional_field("companions", &R::companions),
                                        }};
    return d;
}

const RecordDescription<PlotArtifact>& describe_record(std::type_identity<PlotArtifact>) {
    using R = PlotArtifact;
    static const RecordDescription<R> d{"PlotArtifact", UnknownKeys::Keep, false, &R::extra,
                                        {
                                            required_field("path", &R::path),
                                            required_field("format", &R::format),
                                            defaulted_field("role", &R::role, [] { return std::string("plot"); }),
                                            optional_field("plot_type", &R::plot_type),
                                            optional_field("title", &R::title),
                                            optional_field("source_artifact", &R::source_artifact),
                                        }};
    return d;
}

const RecordDescription<PlotSkippedItem>& describe_record(std::type_identity<PlotSkippedItem>) {
    using R = PlotSkippedItem;
    static const RecordDescription<R> d{"PlotSkippedItem", UnknownKeys::Keep, false, &R::extra,
                                        {
                                            required_field("reason", &R::reason),
                                            optional_field("analysis", &R::analysis),
                                            optional_field("plot_type", &R::plot_type),
                                        }};
    return d;
}

const RecordDescription<PlotManifest>& describe_record(std::type_identity<PlotManifest>) {
    using R = PlotManifest;
    static const RecordDescription<R> d{
        "PlotManifest", UnknownKeys::Keep, false, &R::extra,
        {
            defaulted_field("schema_version", &R::schema_version, default_run_request_version),
            defaulted_field("status", &R::status, [] { return PlotManifestStatus::Ok; }),
            required_field("plot_count", &R::plot_count),
            defaulted_field("artifacts", &R::artifacts, [] { return std::vector<PlotArtifact>{}; }),
            defaulted_field("skipped", &R::skipped, [] { return std::vector<PlotSkippedItem>{}; }),
        }};
    return d;
}

const RecordDescription<RunResultEntry>& describe_record(std::type_identity<RunResultEntry>) {
    using R = RunResultEntry;
    static const RecordDescription<R> d{"RunResultEntry", UnknownKeys::Keep, false, &R::extra,
                                        {
                                            required_field("analysis", &R::analysis),
                                            required_field("out", &R::out),
                                            required_field("status", &R::status),
                                            optional_field("artifact", &R::artifact),
                                        }};
    return d;
}

namespace {

// The fields that both envelopes share, in declared order; the error envelope inserts `error`
// after them.
template <class R>
std::vector<vorn_common::RecordField<R>> envelope_fields() {
    return {
        required_field("schema_version", &R::schema_version),
        required_field("status", &R::status),
        required_field("exit_code", &R::exit_code),
        optional_field("run_id", &R::run_id),
        optional_field("output_dir", &R::output_dir),
        optional_field("system", &R::system),
        optional_field("trajectory", &R::trajectory),
        required_field("analysis_count", &R::analysis_count),
        required_field("started_at", &R::started_at),
        required_field("finished_at", &R::finished_at),
        required_field("elapsed_ms", &R::elapsed_ms),
        defaulted_field("warnings", &R::warnings, [] { return std::vector<std::string>{}; }),
        defaulted_field("results", &R::results, [] { return std::vector<RunResultEntry>{}; }),
    };
}

}  // namespace

const RecordDescription<RunSuccessEnvelope>& describe_record(std::type_identity<RunSuccessEnvelope>) {
    using R = RunSuccessEnvelope;
    static const RecordDescription<R> d{"RunSuccessEnvelope", UnknownKeys::Keep, false, &R::extra, envelope_fields<R>()};
    return d;
}

const RecordDescription<RunErrorEnvelope>& describe_record(std::type_identity<RunErrorEnvelope>) {
    using R = RunErrorEnvelope;
    static const RecordDescription<R> d = [] {
        RecordDescription<R> out{"RunErrorEnvelope", UnknownKeys::Keep, false, &R::extra, envelope_fields<R>()};
        out.fields.push_back(required_field("error", &R::error));
        return out;
    }();
    return d;
}

RunSuccessEnvelope read_run_success_envelope(std::string_view text) { return read_json_document<RunSuccessEnvelope>(text); }
RunErrorEnvelope read_run_error_envelope(std::string_view text) { return read_json_document<RunErrorEnvelope>(text); }

nlohmann::json to_json(const RunErrorPayload& value) { return write_generic(value); }
nlohmann::json to_json(const ArtifactMetadata& value) { return write_generic(value); }
nlohmann::json to_json(const ArtifactCompanionMetadata& value) { return write_generic(value); }
nlohmann::json to_json(const PlotRecommendation& value) { return write_generic(value); }
nlohmann::json to_json(const PlotAxisSpec& value) { return write_generic(value); }
nlohmann::json to_json(const PlotArtifact& value) { return write_generic(value); }
nlohmann::json to_json(const PlotSkippedItem& value) { return write_generic(value); }
nlohmann::json to_json(const RunResultEntry& value) { return write_generic(value); }
nlohmann::json to_json(const RunSuccessEnvelope& value) { return write_generic(value); }
nlohmann::json to_json(const RunErrorEnvelope& value) { return write_generic(value); }

std::string to_compact_text(const PlotRecommendation& value) { return compact_json_text(write_declared_order(value)); }

}  // namespace quor_py::contract
