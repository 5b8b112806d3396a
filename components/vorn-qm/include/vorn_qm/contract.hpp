#pragma once
// The QM agent contract: reading and checking requests, the run dispatch with its result envelope
// and run events, the capabilities document, the environment report, example requests and the
// JSON Schemas of every QM document. Operations that can fail in the contract's sense answer with
// an exit code and a JSON document; failures that produce no document throw `QmFailure`.

#include "vorn_qm/records.hpp"

#include <nlohmann/json.hpp>
#include <vorn_common/agent/field_rules.hpp>
#include <vorn_common/json_reader.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_qm {

// A failure that produces no document: the message is the whole report.
class QmFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An exit code and the document that goes with it.
using CodedDocument = std::pair<std::int32_t, nlohmann::json>;

// The whole file as UTF-8 text. Throws QmFailure with the system's text and " (os error N)",
// "<path> is not a regular file" for a device, a FIFO or a socket (never opened), or "stream did
// not contain valid UTF-8".
std::string read_text_file(const std::string& path);
// Creates or replaces the file with `text`; on failure throws QmFailure "<path>: " and the
// system's text with " (os error N)", and leaves no partial file behind.
void write_text_file(const std::string& path, const std::string& text);
// Writes all of `text` to the file descriptor (1: standard output, 2: standard error); throws
// QmFailure with the system's text when the write fails.
void write_stream(int fd, std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

namespace contract {

// ---- request reading and validation ----------------------------------------------------------

// The request, or the one error record ("E_CONFIG_PARSE") of its first reading fault.
// `texts`, when given, keeps the texts of the numbers in its open settings written as floats.
std::variant<QmRequest, nlohmann::json> parse_request(std::string_view text, vorn_common::NumberTexts* texts = nullptr);
// Every fault of a read request, in rule order; empty when it passes. Integers in the settings are
// whole as written where `texts` kept their text.
std::vector<nlohmann::json> validate_request(const QmRequest& request, const vorn_common::NumberTexts& texts = {});
CodedDocument validation_error(std::vector<nlohmann::json> errors);
CodedDocument validate_request_json(std::string_view text);
// The request's fields that name files or are written into an engine's input, with the rule each
// obeys; `validate_request` refuses a value that breaks its rule.
std::span<const vorn_common::agent::RuledField> ruled_fields();
// The request text with `validation.depth` set to `depth`, as compact JSON; throws QmFailure.
std::string with_validation_depth(std::string_view text, const std::string& depth);

nlohmann::json executable_check(const std::string& name, const std::optional<std::string>& path,
                                const std::string& found_text, const std::string& missing_text);

// The request written back as a generic value, every default filled in.
nlohmann::json write_request(const QmRequest& request);

// The 21 task kinds, in their published order.
const std::vector<std::string>& task_kinds();

// ---- results and run events --------------------------------------------------------------------

nlohmann::json error(std::string_view code, std::string_view path, std::string_view message);
QmResultEnvelope error_result(std::optional<std::string> request_id, const std::string& engine_name, const QmTaskSpec* task,
                              std::vector<nlohmann::json> errors, std::uint64_t elapsed_ms);
nlohmann::json envelope_json(const QmResultEnvelope& envelope);

struct QmRunEvent {
    enum class Kind { Started, EngineCommand, Heartbeat, Stdout, Stderr, Artifact, Warning, Completed, Failed };
    Kind kind = Kind::Started;
    std::optional<std::string> request_id;
    std::string engine;                 // EngineCommand, Heartbeat
    std::uint64_t elapsed_ms = 0;       // Heartbeat: since the engine's run began
    std::vector<std::string> command;   // EngineCommand
    std::string text;                   // Stdout / Stderr line, Warning message
    QmArtifact artifact;                // Artifact
    QmResultEnvelope result;            // Completed / Failed
};

// The event as one compact line of JSON, members in declared order (no line feed).
std::string event_line(const QmRunEvent& event);
// Writes the event line and a line feed on standard output, flushed.
void emit(const QmRunEvent& event);

// ---- engine adapters ---------------------------------------------------------------------------

// The outcome of one engine adapter.
struct AdapterRun {
    std::optional<double> energy_hartree;
    std::optional<std::uint64_t> n_atoms;
    std::optional<bool> converged;
    std::string status = "ok";
    std::vector<QmArtifact> artifacts;
    std::vector<std::string> warnings;
    std::optional<std::vector<std::string>> command;
    std::optional<std::string> engine_version;  // as the engine's output gives it
    JsonMap properties;
    std::int32_t exit_code = 0;

    static AdapterRun error(std::string message, std::int32_t exit_code);
    static AdapterRun error_code(const std::string& code, std::string message, std::int32_t exit_code);
};

// One produced file: the path as text (invalid UTF-8 replaced), format and kind copied.
QmArtifact artifact(const std::string& path, const std::string& format, const std::string& kind);

using EngineAdapter = std::function<AdapterRun(const QmRequest&)>;
// Output inspection by engine name: the inspection document, or a failure message.
using OutputParser = std::function<std::variant<nlohmann::json, std::string>(const std::string& text, const std::string& path)>;

// The engine adapters and output parsers that the run dispatch and `inspect-output` reach, by
// engine name ("orca", "psi4", "multiwfn", "workflow"; parsers "orca", "psi4", "xtb"). A name
// without an adapter runs to a coded failure instead.
void register_engine_adapter(const std::string& engine, EngineAdapter adapter);
void register_output_parser(const std::string& engine, OutputParser parser);

// Reads, checks and runs one request; with `stream` set, writes run events on standard output.
CodedDocument run_request_json(std::string_view text, bool stream);
CodedDocument inspect_output_json(const std::string& path, const std::string& engine);

// ---- documents -----------------------------------------------------------------------------

struct QmDoctorConfig {
    std::optional<std::string> orca_executable;
    std::optional<std::string> orca_2mkl_executable;
    std::optional<std::string> orca_directory;
    std::optional<std::string> multiwfn_executable;
    std::optional<std::string> multiwfn_lib_dir;
    std::optional<std::uint32_t> threads;
};

CodedDocument doctor_json(QmDoctorConfig config);
nlohmann::json capabilities();
nlohmann::json capabilities_with_config(QmDoctorConfig config);
nlohmann::json example_request(const std::string& engine, const std::string& task);

// The JSON Schema document of one target as indented text; throws QmFailure for an unknown one.
std::string schema_json(const std::string& kind);
nlohmann::json schema_document(const std::string& kind);
const std::vector<std::string>& schema_targets();

}  // namespace contract
}  // namespace vorn_qm
