// The error payload, artefact and plot metadata, the plot manifest records and the run result
// envelopes.

#include "codecs.hpp"

#include <vorn_common/record_policies.hpp>

namespace quor_py::contract {

using vorn_common::JsonMap,
      vorn_common::RecordDescription,
      vorn_common::WriteWhen,
      vorn_common::array_record,
      vorn_common::compact_json_text,
      vorn_common::defaulted_field,
      vorn_common::kept_record,
      vorn_common::optional_field,
      vorn_common::read_json_document,
      vorn_common::required_field,
      vorn_common::write_declared_order,
      vorn_common::write_generic;

// The texts are taken from the enum's own description, so there is no second list to keep in step
// with the table below. The vector is built on the first call and lives until the program ends, so
// a caller may keep the reference; C++ makes that first initialisation safe across threads.
const std::vector<std::string>& error_code_texts() {
    static const std::vector<std::string> texts = describe_enum(std::type_identity<ErrorCode>{}).texts();
    return texts;
}

// Each row ties an enumerator to the text that stands for it in JSON, and error_code_texts lists
// the same texts, so a row changed here changes both. The status texts in the tables that follow
// have a further reader: result validation picks the envelope to read by the literal values ok,
// dry_run and error, so renaming one of them here needs the same change in its map of checks.
VORN_ENUM_DESCRIPTION(ErrorCode,
                      {ErrorCode::ConfigLoad, "E_CONFIG_LOAD"},
                      {ErrorCode::ConfigValidation, "E_CONFIG_VALIDATION"},
                      {ErrorCode::ConfigVersion, "E_CONFIG_VERSION"},
                      {ErrorCode::ConfigMissingField, "E_CONFIG_MISSING_FIELD"},
                      {ErrorCode::AnalysisUnknown, "E_ANALYSIS_UNKNOWN"},
                      {ErrorCode::AnalysisSpec, "E_ANALYSIS_SPEC"},
                      {ErrorCode::SelectionEmpty, "E_SELECTION_EMPTY"},
                      {ErrorCode::SelectionInvalid, "E_SELECTION_INVALID"},
                      {ErrorCode::SystemLoad, "E_SYSTEM_LOAD"},
                      {ErrorCode::TrajectoryLoad, "E_TRAJECTORY_LOAD"},
                      {ErrorCode::TrajectoryEof, "E_TRAJECTORY_EOF"},
                      {ErrorCode::RuntimeExec, "E_RUNTIME_EXEC"},
                      {ErrorCode::OutputDir, "E_OUTPUT_DIR"},
                      {ErrorCode::OutputWrite, "E_OUTPUT_WRITE"},
                      {ErrorCode::DeviceUnavailable, "E_DEVICE_UNAVAILABLE"},
                      {ErrorCode::AtlasFetch, "E_ATLAS_FETCH"},
                      {ErrorCode::InputMissing, "E_INPUT_MISSING"},
                      {ErrorCode::UnsupportedFormat, "E_UNSUPPORTED_FORMAT"},
                      {ErrorCode::TopologyTrajectoryMismatch, "E_TOPOLOGY_TRAJECTORY_MISMATCH"},
                      {ErrorCode::TopologyAtomMissing, "E_TOPOLOGY_ATOM_MISSING"},
                      {ErrorCode::NoFrames, "E_NO_FRAMES"},
                      {ErrorCode::ExternalTableLoad, "E_EXTERNAL_TABLE_LOAD"},
                      {ErrorCode::ExternalTableColumn, "E_EXTERNAL_TABLE_COLUMN"},
                      {ErrorCode::PlotRender, "E_PLOT_RENDER"},
                      {ErrorCode::BundlePartial, "E_BUNDLE_PARTIAL"},
                      {ErrorCode::Internal, "E_INTERNAL"})
VORN_ENUM_DESCRIPTION(ErrorStatus, {ErrorStatus::Error, "error"})
VORN_ENUM_DESCRIPTION(PlotManifestStatus, {PlotManifestStatus::Ok, "ok"}, {PlotManifestStatus::Error, "error"})
VORN_ENUM_DESCRIPTION(SuccessStatus, {SuccessStatus::Ok, "ok"}, {SuccessStatus::DryRun, "dry_run"})
VORN_ENUM_DESCRIPTION(RunResultStatus, {RunResultStatus::Ok, "ok"}, {RunResultStatus::DryRun, "dry_run"})

VORN_RECORD_DESCRIPTION(kept_record, RunErrorPayload, required_field("code", &R::code), required_field("message", &R::message),
                        defaulted_field("context", &R::context, [] { return JsonMap{}; }),
                        optional_field("details", &R::details), optional_field("traceback", &R::traceback))
VORN_RECORD_DESCRIPTION(array_record, PlotAxisSpec, required_field("field", &R::field), optional_field("units", &R::units),
                        optional_field("source", &R::source))
VORN_RECORD_DESCRIPTION(kept_record, PlotRecommendation, required_field("plot_type", &R::plot_type),
                        optional_field("x", &R::x), optional_field("y", &R::y), optional_field("z", &R::z),
                        required_field("title", &R::title), optional_field("artifact", &R::artifact),
                        optional_field("shape", &R::shape))
VORN_RECORD_DESCRIPTION(array_record, ArtifactCompanionMetadata, required_field("path", &R::path),
                        required_field("format", &R::format), required_field("role", &R::role),
                        optional_field("source_key", &R::source_key),
                        defaulted_field("columns", &R::columns, [] { return std::vector<std::string>{}; }, WriteWhen::NotEmpty))
VORN_RECORD_DESCRIPTION(kept_record, ArtifactMetadata, required_field("path", &R::path), required_field("format", &R::format),
                        required_field("bytes", &R::bytes), required_field("sha256", &R::sha256),
                        optional_field("kind", &R::kind), optional_field("fields", &R::fields),
                        optional_field("description", &R::description), optional_field("units", &R::units),
                        optional_field("preview_stats", &R::preview_stats),
                        optional_field("plot_recommendations", &R::plot_recommendations),
                        optional_field("companions", &R::companions))
VORN_RECORD_DESCRIPTION(kept_record, PlotArtifact, required_field("path", &R::path), required_field("format", &R::format),
                        defaulted_field("role", &R::role, [] { return std::string("plot"); }),
                        optional_field("plot_type", &R::plot_type), optional_field("title", &R::title),
                        optional_field("source_artifact", &R::source_artifact))
VORN_RECORD_DESCRIPTION(kept_record, PlotSkippedItem, required_field("reason", &R::reason),
                        optional_field("analysis", &R::analysis), optional_field("plot_type", &R::plot_type))
VORN_RECORD_DESCRIPTION(kept_record, PlotManifest,
                        defaulted_field("schema_version", &R::schema_version, default_run_request_version),
                        defaulted_field("status", &R::status, [] { return PlotManifestStatus::Ok; }),
                        required_field("plot_count", &R::plot_count),
                        defaulted_field("artifacts", &R::artifacts, [] { return std::vector<PlotArtifact>{}; }),
                        defaulted_field("skipped", &R::skipped, [] { return std::vector<PlotSkippedItem>{}; }))
VORN_RECORD_DESCRIPTION(kept_record, RunResultEntry, required_field("analysis", &R::analysis), required_field("out", &R::out),
                        required_field("status", &R::status), optional_field("artifact", &R::artifact))

namespace {

// Both run envelopes: unknown keys kept, opening with the fields they share, in declared order;
// the error envelope adds `error` after them.
template <class R>
RecordDescription<R> envelope_record(std::string name) {
    // The base description settles how unknown keys are treated before any field is named. The two
    // envelopes are separate types with equally named members, which is why one template over R
    // can serve both, even where a member such as status has a different enum type in each.
    RecordDescription<R> d = kept_record<R>(std::move(name));
    // This assignment replaces the whole list, so nothing may be added to the description before
    // it. The order of the entries is the declared order of the output. The counts and times are
    // required of a failed run as well as of a successful one, while run_id, output_dir, system
    // and trajectory may be absent. Missing warnings or results read as empty lists, so an error
    // envelope that stops before its first analysis need not carry either.
    d.fields = {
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
    return d;
}

}  // namespace

// The template takes the place that kept_record has in the records above, so it has to be defined
// before this line. The success envelope adds nothing to the shared fields; the error envelope
// makes its error payload required, so a document with status error and no error object is refused
// by its reader.
VORN_RECORD_DESCRIPTION(envelope_record, RunSuccessEnvelope)
VORN_RECORD_DESCRIPTION(envelope_record, RunErrorEnvelope, required_field("error", &R::error))

RunSuccessEnvelope read_run_success_envelope(std::string_view text) { return read_json_document<RunSuccessEnvelope>(text); }
// Both envelope readers take a string_view and return the record by value, the exact signature
// payload_check expects when result validation stores them in its map. Text that does not fit the
// record is reported by an exception, which validation turns into a report entry with the path of
// the failing field.
RunErrorEnvelope read_run_error_envelope(std::string_view text) { return read_json_document<RunErrorEnvelope>(text); }

// These overloads return nlohmann::json, whose objects keep their keys sorted by name, so the
// declared field order is not visible in what they return. Code that needs that order has to take
// the route of to_compact_text below.
nlohmann::json to_json(const RunErrorPayload& value) { return write_generic(value); }
// Path, format, bytes and sha256 are the required part of an artefact; the other members may be
// unset, so a consumer has to allow for their absence.
nlohmann::json to_json(const ArtifactMetadata& value) { return write_generic(value); }
// An empty columns list is left out of the output, as its WriteWhen::NotEmpty asks, and an absent
// one reads back as empty, so the two forms mean the same.
nlohmann::json to_json(const ArtifactCompanionMetadata& value) { return write_generic(value); }
nlohmann::json to_json(const PlotRecommendation& value) { return write_generic(value); }
nlohmann::json to_json(const PlotAxisSpec& value) { return write_generic(value); }
// An artefact read without a role takes the role plot from its description.
nlohmann::json to_json(const PlotArtifact& value) { return write_generic(value); }
nlohmann::json to_json(const PlotSkippedItem& value) { return write_generic(value); }
nlohmann::json to_json(const RunResultEntry& value) { return write_generic(value); }
// payload_check calls to_json on whatever its reader returned, so this overload and the next one
// must exist for result validation to compile.
nlohmann::json to_json(const RunSuccessEnvelope& value) { return write_generic(value); }
nlohmann::json to_json(const RunErrorEnvelope& value) { return write_generic(value); }

// The plot recommendation is written through write_declared_order rather than to_json, so
// plot_type comes first and the axes precede the title, instead of the alphabetical order a plain
// json object would give.
std::string to_compact_text(const PlotRecommendation& value) { return compact_json_text(write_declared_order(value)); }

}  // namespace quor_py::contract
