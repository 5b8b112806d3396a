/*
 * Runs a quantum chemistry request given as JSON text and hands back an exit code with a result
 * document, optionally writing progress to standard output as one JSON object per line. A request
 * is parsed, validated, passed to the adapter registered for its engine, and the adapter's outcome
 * is then folded into an envelope. Failures before the adapter starts use the same envelope, so
 * callers read one shape in both cases. Adapters and output parsers live in two process-wide
 * tables that have to be filled before a run or an inspection looks an engine up. Inspection of an
 * existing output file is a separate path that uses the parser table alone.
 */
#include "vorn_qm/contract.hpp"

#include "quor_core/cancel.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_common/record.hpp"
#include "vorn_common/process.hpp"
#include "vorn_qm/engines.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace vorn_qm::contract {

using vorn_common::write_declared_order;

namespace {

// How often a streamed run reports that its engine still runs.
constexpr std::chrono::milliseconds kHeartbeatPeriod{5000};

// The table is a function-local static, built on first use, so a registration made during static
// initialisation finds it ready. The map has no lock of its own: finish registering before other
// threads start runs.
std::map<std::string, EngineAdapter>& adapters() {
    static std::map<std::string, EngineAdapter> table;
    return table;
}

// Built on first use for the same reason as the adapter table.
std::map<std::string, OutputParser>& parsers() {
    static std::map<std::string, OutputParser> table;
    return table;
}

// These names are the tags readers see, and event_document in schemas.cpp lists the same strings
// by hand, so a new or renamed kind has to be changed in both places.
const char* event_name(QmRunEvent::Kind kind) {
    switch (kind) {
    case QmRunEvent::Kind::Started: return "started";
    case QmRunEvent::Kind::EngineCommand: return "engine_command";
    case QmRunEvent::Kind::Heartbeat: return "heartbeat";
    case QmRunEvent::Kind::Stdout: return "stdout";
    case QmRunEvent::Kind::Stderr: return "stderr";
    case QmRunEvent::Kind::Artifact: return "artifact";
    case QmRunEvent::Kind::Warning: return "warning";
    case QmRunEvent::Kind::Completed: return "completed";
    case QmRunEvent::Kind::Failed: return "failed";
    }
    // Reached only when the value matches no enumerator. The switch has no default, which lets a
    // compiler warn when a new kind is left out.
    return "failed";
}

// Whole milliseconds since `start`, rounded down.
std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
    // The steady clock does not go backwards, so the difference is not negative and the cast to
    // unsigned cannot wrap, provided start was taken earlier.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Fills in what all kinds share; the caller sets the members its kind needs, and event_line reads
// just those.
QmRunEvent event_of(QmRunEvent::Kind kind, const std::optional<std::string>& request_id) {
    QmRunEvent e;
    e.kind = kind;
    e.request_id = request_id;
    return e;
}

// Exit code 4 means a known engine that has no adapter here, 2 an unknown name. An adapter
// registered as "xtb" or "gaussian" is not reached, because those names are answered before the
// table is consulted.
AdapterRun run_adapter(const QmRequest& request) {
    const std::string& name = request.engine.name;
    if (name == "xtb") return AdapterRun::error("xTB execution adapter is not implemented yet", 4);
    if (name == "gaussian") return AdapterRun::error("Gaussian execution adapter is not implemented yet", 4);
    if (name == "orca" || name == "psi4" || name == "multiwfn" || name == "workflow") {
        const auto it = adapters().find(name);
        if (it != adapters().end()) return it->second(request);
        return AdapterRun::error("engine adapter for " + name + " is not available in this build", 4);
    }
    return AdapterRun::error("unknown engine", 2);
}

}  // namespace

// The views are copied into strings, so the returned object does not depend on the caller's
// buffers.
nlohmann::json error(std::string_view code, std::string_view path, std::string_view message) {
    return {{"code", std::string(code)}, {"path", std::string(path)}, {"message", std::string(message)}};
}

// Builds the envelope for a request that never reached an engine. The task is null when parsing
// failed and there is nothing to describe; the envelope's task then keeps its defaults. The exit
// code matches the 2 that run_request_json returns beside it.
QmResultEnvelope error_result(std::optional<std::string> request_id, const std::string& engine_name, const QmTaskSpec* task,
                              std::vector<nlohmann::json> errors, std::uint64_t elapsed_ms) {
    QmResultEnvelope e;
    e.status = "error";
    e.exit_code = 2;
    e.request_id = std::move(request_id);
    e.engine.name = engine_name;
    if (task) e.task = {task->kind, task->method, task->basis};
    e.summary.wall_time_ms = elapsed_ms;
    // The errors travel under properties, the same key AdapterRun::error_code uses, so a reader
    // finds both kinds of failure in one place.
    e.properties["errors"] = nlohmann::json(std::move(errors));
    e.elapsed_ms = elapsed_ms;
    return e;
}

nlohmann::json envelope_json(const QmResultEnvelope& envelope) { return vorn_common::write_generic(envelope); }

namespace {

namespace vc = vorn_common;

// The line of each kind of event: its kind, the schema version and the request, then the kind's
// own keys. A result or artefact is carried as its declared-order value (a NaN there is null).
struct StartedLine {
    std::string event;
    std::optional<std::string> request_id;
};
struct EngineCommandLine {
    std::string event;
    std::optional<std::string> request_id;
    std::string engine;
    std::vector<std::string> command;
};
struct HeartbeatLine {
    std::string event;
    std::optional<std::string> request_id;
    std::string engine;
    std::uint64_t elapsed_ms = 0;
};
struct OutputLine {
    std::string event;
    std::optional<std::string> request_id;
    // Holds output of either stream; the event tag alone tells stdout from stderr.
    std::string line;
};
struct ArtifactLine {
    std::string event;
    std::optional<std::string> request_id;
    QmArtifact artifact;
};
struct WarningLine {
    std::string event;
    std::optional<std::string> request_id;
    std::string message;
};
struct ResultLine {
    std::string event;
    std::optional<std::string> request_id;
    QmResultEnvelope result;
};

// Inherits the rest of the type's codec and replaces only how the value is written.
template <class T>
struct AsTree : vc::JsonCodec<T> {
    template <class W>
    static void emit(W& w, const T& v) {
        w.value(write_declared_order(v));
    }
};

// Every line opens with its kind, the schema version and the request.
template <class R>
vc::RecordDescription<R> line_record(std::string name) {
    vc::RecordDescription<R> d;
    d.name = std::move(name);
    return d;
}
// Computed when the line is written, so the line structs need no member for it and cannot disagree
// about the version.
template <class R>
vc::RecordField<R> schema_version() {
    return vc::computed_field<R, std::string>("schema_version", [](const R&) { return std::string(kAgentSchema); });
}
// An absent id is written as null and not left out, so the key is present even on the failed line
// of a request that could not be parsed.
template <class R>
vc::RecordField<R> request_id() {
    return vc::optional_field("request_id", &R::request_id, vc::WriteWhen::NullIfAbsent);
}

using vc::required_field;

// Each description has to name the members its struct declares, and the keys have to agree with
// the variants in schemas.cpp. R stands for the struct being described.
VORN_RECORD_DESCRIPTION(line_record, StartedLine, required_field("event", &R::event), schema_version<R>(), request_id<R>())
VORN_RECORD_DESCRIPTION(line_record, EngineCommandLine, required_field("event", &R::event), schema_version<R>(), request_id<R>(),
                        required_field("engine", &R::engine), required_field("command", &R::command))
VORN_RECORD_DESCRIPTION(line_record, HeartbeatLine, required_field("event", &R::event), schema_version<R>(), request_id<R>(),
                        required_field("engine", &R::engine), required_field("elapsed_ms", &R::elapsed_ms))
VORN_RECORD_DESCRIPTION(line_record, OutputLine, required_field("event", &R::event), schema_version<R>(), request_id<R>(),
                        required_field("line", &R::line))
VORN_RECORD_DESCRIPTION(line_record, ArtifactLine, required_field("event", &R::event), schema_version<R>(), request_id<R>(),
                        required_field<AsTree<QmArtifact>>("artifact", &R::artifact))
VORN_RECORD_DESCRIPTION(line_record, WarningLine, required_field("event", &R::event), schema_version<R>(), request_id<R>(),
                        required_field("message", &R::message))
VORN_RECORD_DESCRIPTION(line_record, ResultLine, required_field("event", &R::event), schema_version<R>(), request_id<R>(),
                        required_field<AsTree<QmResultEnvelope>>("result", &R::result))

template <class R>
std::string line_text(const R& line) {
    // The text must contain no line break, because emit ends each event with one newline and
    // readers split the stream there.
    return vc::write_json_text(line, false, vc::FloatText::Plain);
}

}  // namespace

// Turns an event into its line without letting a standard exception escape: if writing the JSON
// fails, the result is an empty object, so the stream still gets a parseable line.
std::string event_line(const QmRunEvent& event) {
    const std::string kind = event_name(event.kind);
    const auto& id = event.request_id;
    try {
        switch (event.kind) {
        case QmRunEvent::Kind::Started: return line_text(StartedLine{kind, id});
        case QmRunEvent::Kind::EngineCommand: return line_text(EngineCommandLine{kind, id, event.engine, event.command});
        case QmRunEvent::Kind::Heartbeat: return line_text(HeartbeatLine{kind, id, event.engine, event.elapsed_ms});
        case QmRunEvent::Kind::Stdout:
        // Both streams share one layout and differ in the tag taken from event_name.
        case QmRunEvent::Kind::Stderr: return line_text(OutputLine{kind, id, event.text});
        case QmRunEvent::Kind::Artifact: return line_text(ArtifactLine{kind, id, event.artifact});
        case QmRunEvent::Kind::Warning: return line_text(WarningLine{kind, id, event.text});
        case QmRunEvent::Kind::Completed:
        case QmRunEvent::Kind::Failed: return line_text(ResultLine{kind, id, event.result});
        }
    } catch (const std::exception&) {
    }
    return "{}";
}

void emit(const QmRunEvent& event) {
    std::string text;
    text.reserve(128);
    text += event_line(event);
    text += '\n';
    // One write per event, unbuffered; a closed standard output does not change the run's outcome.
    try {
        // Descriptor 1 is standard output. The newline is already in the text, so line and
        // terminator go out in the same call.
        write_stream(1, text);
    } catch (const QmFailure&) {
    }
}

// The message is stored as a warning, which means a streamed run reports it as a warning event
// before the final failed line, and the envelope lists it too.
AdapterRun AdapterRun::error(std::string message, std::int32_t exit_code) {
    AdapterRun run;
    run.status = "error";
    run.exit_code = exit_code;
    run.warnings.push_back(std::move(message));
    return run;
}

AdapterRun AdapterRun::error_code(const std::string& code, std::string message, std::int32_t exit_code) {
    // The message is copied here and moved on the next line; moving it first would leave the
    // warning without its text.
    AdapterRun run = error(message, exit_code);
    run.properties["errors"] = nlohmann::json::array({{{"code", code}, {"message", std::move(message)}}});
    return run;
}

QmArtifact artifact(const std::string& path, const std::string& format, const std::string& kind) {
    // JSON text has to be UTF-8 while a file path may hold other bytes, so the path is converted
    // before it enters a record.
    return {lossy_utf8(path), format, kind};
}

// A second registration for the same engine replaces the first.
void register_engine_adapter(const std::string& engine, EngineAdapter adapter) { adapters()[engine] = std::move(adapter); }
// Unlike adapters, parsers have no fixed list of names: inspect_output_json accepts whatever name
// is registered here.
void register_output_parser(const std::string& engine, OutputParser parser) { parsers()[engine] = std::move(parser); }

// The returned document is the same whether or not the run is streamed; streaming adds lines on
// standard output. Text that cannot be parsed gives a lone failed line, an invalid request gives
// started and then failed. A cancelled run returns nothing and leaves by exception.
CodedDocument run_request_json(std::string_view text, bool stream) {
    using Kind = QmRunEvent::Kind;
    // Taken before parsing, so the reported times include parsing and validation as well as the
    // engine.
    const auto start = std::chrono::steady_clock::now();
    // Handed to parse_request and then to validate_request, which needs the one that belongs to
    // this text.
    vorn_common::NumberTexts texts;
    auto parsed = parse_request(text, &texts);
    if (auto* fault = std::get_if<nlohmann::json>(&parsed)) {
        // Without a parsed request neither its id nor its engine is known, hence the empty id and
        // the name "unknown".
        QmResultEnvelope envelope = error_result(std::nullopt, "unknown", nullptr, {std::move(*fault)}, elapsed_since(start));
        if (stream) {
            QmRunEvent failed = event_of(Kind::Failed, std::nullopt);
            failed.result = envelope;
            emit(failed);
        }
        return {2, envelope_json(envelope)};
    }
    // Both references point into parsed, which must stay alive and unchanged until the function
    // returns; the heartbeat callback uses them too.
    const QmRequest& request = std::get<QmRequest>(parsed);
    const auto& id = request.request_id;
    if (stream) emit(event_of(Kind::Started, id));

    auto errors = validate_request(request, texts);
    if (!errors.empty()) {
        QmResultEnvelope envelope = error_result(id, request.engine.name, &request.task, std::move(errors), elapsed_since(start));
        if (stream) {
            QmRunEvent failed = event_of(Kind::Failed, id);
            failed.result = envelope;
            emit(failed);
        }
        return {2, envelope_json(envelope)};
    }

    // An engine run that the caller stops ends its child process on the way (see ChildProcess) and
    // takes back what it added to the work folder: the stop is no outcome of the engine's, so no
    // result is reported for it.
    const engines::CancelledRunCleanup cleanup(request.runtime.work_dir);
    AdapterRun outcome;
    // While the engine runs, a streamed run says every few seconds that it goes on.
    std::optional<vorn_common::process::WaitHeartbeat> heartbeat;
    // The callback captures by reference, so the heartbeat must not outlive the request and id.
    if (stream)
        heartbeat.emplace(kHeartbeatPeriod, [&](std::chrono::milliseconds elapsed) {
            QmRunEvent beat = event_of(Kind::Heartbeat, id);
            beat.engine = request.engine.name;
            beat.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
            emit(beat);
        });
    try {
        outcome = run_adapter(request);
    } catch (const quor_core::Cancelled&) {
        // Only a cancellation removes files. An outcome returned with an error status does not
        // pass here, so what the engine left in the work folder stays.
        cleanup.remove_added();
        throw;
    }
    // Ended before the outcome is reported, so that no heartbeat lands among or after the closing
    // events.
    heartbeat.reset();
    // These events have to be written before the artifacts and warnings are moved into the
    // envelope below. The command comes after the run because it is known only from the adapter's
    // outcome.
    if (stream) {
        if (outcome.command) {
            QmRunEvent e = event_of(Kind::EngineCommand, id);
            e.engine = request.engine.name;
            e.command = *outcome.command;
            emit(e);
        }
        for (const auto& artifact : outcome.artifacts) {
            QmRunEvent e = event_of(Kind::Artifact, id);
            e.artifact = artifact;
            emit(e);
        }
        for (const auto& warning : outcome.warnings) {
            QmRunEvent e = event_of(Kind::Warning, id);
            e.text = warning;
            emit(e);
        }
    }
    // A run that did not succeed must not return zero: an error status with exit code 0 becomes 1,
    // with -1 also becomes 1, and with 4 stays 4. A status of "ok" keeps the adapter's code as it
    // is.
    const std::int32_t code = outcome.status == "ok" ? outcome.exit_code : std::max<std::int32_t>(outcome.exit_code, 1);

    QmResultEnvelope envelope;
    envelope.status = outcome.status;
    envelope.exit_code = code;
    envelope.request_id = id;
    envelope.engine.name = request.engine.name;
    envelope.engine.command = outcome.command;
    envelope.engine.version = outcome.engine_version;
    envelope.task = {request.task.kind, request.task.method, request.task.basis};
    // A failed run has no final energy: what an engine printed before failing is intermediate.
    if (outcome.status == "ok") envelope.summary.energy_hartree = outcome.energy_hartree;
    envelope.summary.n_atoms = outcome.n_atoms;
    envelope.summary.converged = outcome.converged;
    envelope.summary.wall_time_ms = elapsed_since(start);
    // From here on the outcome's properties, artifacts and warnings are moved out and must not be
    // read again.
    envelope.properties = std::move(outcome.properties);
    envelope.artifacts = std::move(outcome.artifacts);
    envelope.warnings = std::move(outcome.warnings);
    // The clock is read a second time, and the maximum keeps the total from falling below the wall
    // time. The dereference relies on wall_time_ms having been set above.
    envelope.elapsed_ms = std::max(elapsed_since(start), *envelope.summary.wall_time_ms);
    if (stream) {
        // Every status other than "ok" closes the stream as failed.
        QmRunEvent last = event_of(envelope.status == "ok" ? Kind::Completed : Kind::Failed, id);
        last.result = envelope;
        emit(last);
    }
    return {code, envelope_json(envelope)};
}

// Reads the file first and looks for the parser second, so a bad path is reported even when the
// engine name is wrong as well. Success gives code 0 with the parser's document, and each handled
// failure gives code 2 with the error document.
CodedDocument inspect_output_json(const std::string& path, const std::string& engine) {
    auto failure = [](std::string message) -> CodedDocument {
        nlohmann::json doc = {{"errors", nlohmann::json::array({{{"code", "E_INSPECT_OUTPUT"}, {"message", std::move(message)}}})},
                              {"schema_version", kAgentSchema},
                              {"status", "error"},
                              {"valid", false},
                              {"warnings", nlohmann::json::array()}};
        return {2, std::move(doc)};
    };
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const QmFailure& e) {
        // The output that could not be read is named (a missing file, a folder, a binary file).
        const std::string message = e.what();
        // The path is put in front only when the message lacks it: for "a.out", "cannot read
        // a.out" stays as it is, while "not a text file" becomes "a.out: not a text file".
        return failure(message.find(path) == std::string::npos ? path + ": " + message : message);
    }
    const auto it = parsers().find(engine);
    if (it == parsers().end()) return failure("unsupported engine for inspect-output: " + engine);
    auto result = it->second(text, path);
    // A parser answers with either a string, taken as its failure message, or the finished
    // document.
    if (auto* message = std::get_if<std::string>(&result)) return failure(*message);
    return {0, std::move(std::get<nlohmann::json>(result))};
}

}  // namespace vorn_qm::contract
