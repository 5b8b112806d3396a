/*
 * Declares plain value structs that own all their text and JSON, so a record stays usable after
 * the text it was read from is gone. Run data nests by value: a completed or failed run event
 * holds a whole envelope, the envelope holds result entries, and an entry may hold artefact
 * metadata with its companions and plot recommendations. The error payload is shared by the error
 * envelope and the failed-analysis event. Across the records, std::optional tells an absent value
 * from an empty or zero one, and the `extra` maps carry free-form JSON beside the named fields.
 * The header keeps no mutable state, and the structs check nothing themselves, so code that fills
 * one by hand must keep the noted ranges.
 */
#pragma once
// The typed records of the analysis agent contract, schema "vorn-md.agent.v1": the run request,
// the result envelopes with their result entries, artefact and plot metadata, the error payload
// and the run events. Each document record is read from JSON text with one path-aware
// `vorn_common::RecordReadError` and written back as a generic JSON value (keys sorted); the four
// schema documents describe them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quor_py::contract {

// The catalog builder copies this text into the catalog's own schema_version, so changing it
// relabels the catalog as well as the records.
inline constexpr std::string_view kSchemaVersion = "vorn-md.agent.v1";

using JsonMap = std::map<std::string, nlohmann::json>;

// ---- Run request ---------------------------------------------------------------------------

// An input file: a path text, or an object whose keys the request validation interprets.
struct IoSpec {
    // The text alternative comes first, so a default-constructed IoSpec holds an empty path text,
    // not an empty object.
    std::variant<std::string, JsonMap> value;
};

enum class StreamMode { None, Ndjson };

// Checkpointing stays off unless `enabled` is set, even though the interval already has a usable
// value. Code that sets the interval directly must keep it above 0, as the integer type itself
// accepts 0.
struct CheckpointConfig {
    bool enabled = false;
    std::uint64_t interval_frames = 1000;  // never 0
};

// `device` and `chunk_frames` also exist on the run request. Here both are optional, so an
// analysis that leaves them out can be told from one that sets them.
struct AnalysisRequest {
    std::string name;
    std::optional<std::string> out;
    std::optional<std::string> device;
    std::optional<std::uint64_t> chunk_frames;  // never 0
    JsonMap extra;                              // the analysis's own fields
};

// Alternative input keys keep separate members: `trajectory` and `traj` can both be filled, and
// nothing in the struct merges them or ranks one above the other. Code that uses the record
// directly has to look at both.
struct RunRequest {
    std::string version;
    std::optional<std::string> run_id;
    std::optional<IoSpec> system;
    std::optional<IoSpec> topology;
    std::optional<IoSpec> trajectory;
    std::optional<IoSpec> traj;
    std::optional<std::map<std::string, IoSpec>> inputs;
    // Like `version` and `output_dir`, this has no initialiser, so a RunRequest built in code
    // starts with an empty text here, not with the result of default_device_auto().
    std::string device;
    StreamMode stream = StreamMode::None;
    std::optional<std::uint64_t> chunk_frames;  // never 0
    std::string output_dir;
    std::optional<CheckpointConfig> checkpoint;
    // A default-constructed request has fail_fast on; turning it off takes an explicit false.
    bool fail_fast = true;
    std::vector<AnalysisRequest> analyses;
};

std::string default_run_request_version();
std::string default_device_auto();
std::string default_output_dir();

// ---- Error payload -------------------------------------------------------------------------

enum class ErrorCode {
    // The order is part of the contract with error_code_texts(), which lists the texts in the same
    // order. ConfigLoad has value 0 and AnalysisSpec value 5, so a code inserted in the middle
    // shifts all later values and needs its text at the same position.
    ConfigLoad,
    ConfigValidation,
    ConfigVersion,
    ConfigMissingField,
    AnalysisUnknown,
    AnalysisSpec,
    SelectionEmpty,
    SelectionInvalid,
    SystemLoad,
    TrajectoryLoad,
    TrajectoryEof,
    RuntimeExec,
    OutputDir,
    OutputWrite,
    DeviceUnavailable,
    AtlasFetch,
    InputMissing,
    UnsupportedFormat,
    TopologyTrajectoryMismatch,
    TopologyAtomMissing,
    NoFrames,
    ExternalTableLoad,
    ExternalTableColumn,
    PlotRender,
    BundlePartial,
    Internal,
};

// "E_CONFIG_LOAD" ... "E_INTERNAL", in declared order.
const std::vector<std::string>& error_code_texts();

enum class ErrorStatus { Error };

// A payload whose code is not set reports Internal, so code that knows a more specific cause must
// assign it.
struct RunErrorPayload {
    ErrorCode code = ErrorCode::Internal;
    std::string message;
    JsonMap context;
    // Three states are possible: no value, a JSON null, and any other JSON value. Test has_value()
    // before looking at the JSON inside.
    std::optional<nlohmann::json> details;
    std::optional<std::string> traceback;
    JsonMap extra;
};

// ---- Plot and artefact metadata ------------------------------------------------------------

struct PlotAxisSpec {
    std::string field;
    std::optional<std::string> units;
    std::optional<std::string> source;
};

// The two writers order keys differently. Among the declared members, to_json puts `artifact`
// before `plot_type`, while to_compact_text starts from `plot_type`, so their texts should not be
// compared byte for byte.
struct PlotRecommendation {
    std::string plot_type;
    std::optional<PlotAxisSpec> x;
    std::optional<PlotAxisSpec> y;
    std::optional<PlotAxisSpec> z;
    std::string title;
    std::optional<std::string> artifact;
    std::optional<std::vector<std::uint64_t>> shape;
    JsonMap extra;
};

struct ArtifactCompanionMetadata {
    std::string path;
    std::string format;
    std::string role;
    std::optional<std::string> source_key;
    std::vector<std::string> columns;
};

// For the optional lists and maps, an empty container is not the same as no container: `fields`
// may be absent, or present with no names in it. Keep that difference when copying or merging
// metadata.
struct ArtifactMetadata {
    std::string path;
    std::string format;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> fields;
    std::optional<std::string> description;
    std::optional<std::map<std::string, std::string>> units;
    std::optional<JsonMap> preview_stats;
    std::optional<std::vector<PlotRecommendation>> plot_recommendations;
    std::optional<std::vector<ArtifactCompanionMetadata>> companions;
    JsonMap extra;
};

enum class PlotManifestStatus { Ok, Error };

struct PlotArtifact {
    std::string path;
    std::string format;
    std::string role = "plot";
    std::optional<std::string> plot_type;
    std::optional<std::string> title;
    std::optional<std::string> source_artifact;
    JsonMap extra;
};

struct PlotSkippedItem {
    std::string reason;
    std::optional<std::string> analysis;
    std::optional<std::string> plot_type;
    JsonMap extra;
};

// Described by the plot-manifest schema only.
struct PlotManifest {
    std::string schema_version;
    PlotManifestStatus status = PlotManifestStatus::Ok;
    // Stored apart from `artifacts`, so whoever adds or removes an artefact must update this count
    // as well.
    std::uint64_t plot_count = 0;
    std::vector<PlotArtifact> artifacts;
    std::vector<PlotSkippedItem> skipped;
    JsonMap extra;
};

// ---- Envelopes and result entries ----------------------------------------------------------

enum class SuccessStatus { Ok, DryRun };
// Has the same enumerators as SuccessStatus but is a separate scoped type, so neither converts to
// the other. The status of an envelope and that of each entry are set independently.
enum class RunResultStatus { Ok, DryRun };

struct RunResultEntry {
    std::string analysis;
    std::string out;
    RunResultStatus status = RunResultStatus::Ok;
    std::optional<ArtifactMetadata> artifact;
    JsonMap extra;
};

struct RunSuccessEnvelope {
    std::string schema_version;
    SuccessStatus status = SuccessStatus::Ok;
    // Eight bits wide, unlike the 64-bit exit_code of RunErrorEnvelope. Values run from 0 to 255,
    // and a wider unsigned value is reduced modulo 256 on conversion, so 256 would arrive as 0.
    std::uint8_t exit_code = 0;
    std::optional<std::string> run_id;
    std::optional<std::string> output_dir;
    std::optional<JsonMap> system;
    std::optional<JsonMap> trajectory;
    std::uint64_t analysis_count = 0;
    std::string started_at;
    std::string finished_at;
    std::uint64_t elapsed_ms = 0;
    std::vector<std::string> warnings;
    std::vector<RunResultEntry> results;
    JsonMap extra;
};

// Carries `results` as well as `error`, so entries from analyses that finished before a failure
// can be reported with it. The error is not optional: a default-constructed envelope already holds
// an Internal error with an empty message.
struct RunErrorEnvelope {
    std::string schema_version;
    ErrorStatus status = ErrorStatus::Error;
    std::uint64_t exit_code = 0;
    std::optional<std::string> run_id;
    std::optional<std::string> output_dir;
    std::optional<JsonMap> system;
    std::optional<JsonMap> trajectory;
    std::uint64_t analysis_count = 0;
    std::string started_at;
    std::string finished_at;
    std::uint64_t elapsed_ms = 0;
    std::vector<std::string> warnings;
    std::vector<RunResultEntry> results;
    RunErrorPayload error;
    JsonMap extra;
};

// ---- Run events ----------------------------------------------------------------------------

enum class RunStartedEventKind { RunStarted };
// Each event kind is an enum with a single enumerator, so the struct type fixes the kind and a
// record cannot be labelled as another event.
enum class RunCompletedEventKind { RunCompleted };
enum class RunFailedEventKind { RunFailed };
enum class AnalysisStartedEventKind { AnalysisStarted };
enum class AnalysisCompletedEventKind { AnalysisCompleted };
enum class AnalysisFailedEventKind { AnalysisFailed };
enum class CheckpointEventKind { Checkpoint };

struct RunStartedEvent {
    RunStartedEventKind event = RunStartedEventKind::RunStarted;
    std::optional<std::string> run_id;
    std::string config_path;
    bool dry_run = false;
    std::uint64_t analysis_count = 0;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    double progress_pct = 0.0;
    std::optional<std::uint64_t> eta_ms;
};

struct RunCompletedEvent {
    RunCompletedEventKind event = RunCompletedEventKind::RunCompleted;
    RunSuccessEnvelope final_envelope;
};

struct RunFailedEvent {
    RunFailedEventKind event = RunFailedEventKind::RunFailed;
    RunErrorEnvelope final_envelope;
};

struct AnalysisStartedEvent {
    AnalysisStartedEventKind event = AnalysisStartedEventKind::AnalysisStarted;
    std::uint64_t index = 0;
    std::string analysis;
    std::string out;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    double progress_pct = 0.0;
    std::optional<std::uint64_t> eta_ms;
};

struct AnalysisCompletedEvent {
    AnalysisCompletedEventKind event = AnalysisCompletedEventKind::AnalysisCompleted;
    std::uint64_t index = 0;
    std::string analysis;
    RunResultStatus status = RunResultStatus::Ok;
    std::string out;
    std::optional<std::uint64_t> timing_ms;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    double progress_pct = 0.0;
    std::optional<std::uint64_t> eta_ms;
};

// Index and analysis name are optional here, unlike in the started and completed events, so a
// consumer must handle a failure that is tied to no particular analysis.
struct AnalysisFailedEvent {
    AnalysisFailedEventKind event = AnalysisFailedEventKind::AnalysisFailed;
    std::optional<std::uint64_t> index;
    std::optional<std::string> analysis;
    RunErrorPayload error;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    double progress_pct = 0.0;
    std::optional<std::uint64_t> eta_ms;
};

// Progress is counted in frames, not in completed analyses. With `frames_total` absent there is no
// total to divide by, and `progress_pct` may be absent too, which differs from a reported 0.0.
struct CheckpointEvent {
    CheckpointEventKind event = CheckpointEventKind::Checkpoint;
    std::uint64_t analysis_index = 0;
    std::string analysis_name;
    std::uint64_t frames_processed = 0;
    std::optional<std::uint64_t> frames_total;
    std::optional<double> progress_pct;
    std::optional<std::uint64_t> eta_ms;
};

// ---- Reading, writing, schemas -------------------------------------------------------------

// Document readers: one value of JSON text, or `vorn_common::RecordReadError` naming the path of
// the offending value.
RunRequest read_run_request(std::string_view text);
// There is no common reader for both envelope types, so the caller must choose success or error
// before reading the text.
RunSuccessEnvelope read_run_success_envelope(std::string_view text);
RunErrorEnvelope read_run_error_envelope(std::string_view text);
RunStartedEvent read_run_started_event(std::string_view text);
RunCompletedEvent read_run_completed_event(std::string_view text);
RunFailedEvent read_run_failed_event(std::string_view text);
AnalysisStartedEvent read_analysis_started_event(std::string_view text);
AnalysisCompletedEvent read_analysis_completed_event(std::string_view text);
AnalysisFailedEvent read_analysis_failed_event(std::string_view text);
CheckpointEvent read_checkpoint_event(std::string_view text);

// Writers into generic JSON values (every object's keys in ascending byte order).
nlohmann::json to_json(const RunErrorPayload& value);
// The static type of the argument picks the overload. These take one argument and return the
// value, unlike the two-argument to_json hook that nlohmann::json looks up for its own
// conversions, so call them explicitly instead of assigning a record to a json.
nlohmann::json to_json(const ArtifactMetadata& value);
nlohmann::json to_json(const ArtifactCompanionMetadata& value);
nlohmann::json to_json(const PlotRecommendation& value);
nlohmann::json to_json(const PlotAxisSpec& value);
nlohmann::json to_json(const PlotArtifact& value);
nlohmann::json to_json(const PlotSkippedItem& value);
nlohmann::json to_json(const RunResultEntry& value);
nlohmann::json to_json(const RunSuccessEnvelope& value);
nlohmann::json to_json(const RunErrorEnvelope& value);
nlohmann::json to_json(const RunStartedEvent& value);
nlohmann::json to_json(const RunCompletedEvent& value);
nlohmann::json to_json(const RunFailedEvent& value);
nlohmann::json to_json(const AnalysisStartedEvent& value);
nlohmann::json to_json(const AnalysisCompletedEvent& value);
nlohmann::json to_json(const AnalysisFailedEvent& value);
nlohmann::json to_json(const CheckpointEvent& value);

// A plot recommendation as compact JSON text, keys in declared order.
std::string to_compact_text(const PlotRecommendation& value);

// The four schema documents (draft 07), each built afresh.
nlohmann::json run_request_schema();   // root RunRequest
// RunEnvelope and RunEventSchema are names inside the schemas; the C++ side has separate structs
// for the two envelopes and for each event.
nlohmann::json run_result_schema();    // root RunEnvelope
nlohmann::json run_event_schema();     // root RunEventSchema
nlohmann::json plot_manifest_schema(); // root PlotManifest

}  // namespace quor_py::contract
