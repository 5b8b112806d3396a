#include "vorn_qm/contract.hpp"

#include "quor_core/cancel.hpp"
#include "vorn_common/json_text.hpp"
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

std::map<std::string, EngineAdapter>& adapters() {
    static std::map<std::string, EngineAdapter> table;
    return table;
}

std::map<std::string, OutputParser>& parsers() {
    static std::map<std::string, OutputParser> table;
    return table;
}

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
    return "failed";
}

// Whole milliseconds since `start`, rounded down.
std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

QmRunEvent event_of(QmRunEvent::Kind kind, const std::optional<std::string>& request_id) {
    QmRunEvent e;
    e.kind = kind;
    e.request_id = request_id;
    return e;
}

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

nlohmann::json error(std::string_view code, std::string_view path, std::string_view message) {
    return {{"code", std::string(code)}, {"path", std::string(path)}, {"message", std::string(message)}};
}

QmResultEnvelope error_result(std::optional<std::string> request_id, const std::string& engine_name, const QmTaskSpec* task,
                              std::vector<nlohmann::json> errors, std::uint64_t elapsed_ms) {
    QmResultEnvelope e;
    e.status = "error";
    e.exit_code = 2;
    e.request_id = std::move(request_id);
    e.engine.name = engine_name;
    if (task) e.task = {task->kind, task->method, task->basis};
    e.summary.wall_time_ms = elapsed_ms;
    e.properties["errors"] = nlohmann::json(std::move(errors));
    e.elapsed_ms = elapsed_ms;
    return e;
}

nlohmann::json envelope_json(const QmResultEnvelope& envelope) { return vorn_common::write_generic(envelope); }

std::string event_line(const QmRunEvent& event) {
    OrderedJson line = OrderedJson::object();
    line["event"] = event_name(event.kind);
    line["schema_version"] = kAgentSchema;
    line["request_id"] = event.request_id ? OrderedJson(*event.request_id) : OrderedJson(nullptr);
    switch (event.kind) {
    case QmRunEvent::Kind::Started: break;
    case QmRunEvent::Kind::EngineCommand:
        line["engine"] = event.engine;
        line["command"] = event.command;
        break;
    case QmRunEvent::Kind::Heartbeat:
        line["engine"] = event.engine;
        line["elapsed_ms"] = event.elapsed_ms;
        break;
    case QmRunEvent::Kind::Stdout:
    case QmRunEvent::Kind::Stderr: line["line"] = event.text; break;
    case QmRunEvent::Kind::Artifact: line["artifact"] = write_declared_order(event.artifact); break;
    case QmRunEvent::Kind::Warning: line["message"] = event.text; break;
    case QmRunEvent::Kind::Completed:
    case QmRunEvent::Kind::Failed: line["result"] = write_declared_order(event.result); break;
    }
    try {
        return vorn_common::compact_json_text(line);
    } catch (const std::exception&) {
        return "{}";
    }
}

void emit(const QmRunEvent& event) {
    std::string text;
    text.reserve(128);
    text += event_line(event);
    text += '\n';
    // One write per event, unbuffered; a closed standard output does not change the run's outcome.
    try {
        write_stream(1, text);
    } catch (const QmFailure&) {
    }
}

AdapterRun AdapterRun::error(std::string message, std::int32_t exit_code) {
    AdapterRun run;
    run.status = "error";
    run.exit_code = exit_code;
    run.warnings.push_back(std::move(message));
    return run;
}

AdapterRun AdapterRun::error_code(const std::string& code, std::string message, std::int32_t exit_code) {
    AdapterRun run = error(message, exit_code);
    run.properties["errors"] = nlohmann::json::array({{{"code", code}, {"message", std::move(message)}}});
    return run;
}

QmArtifact artifact(const std::string& path, const std::string& format, const std::string& kind) {
    return {lossy_utf8(path), format, kind};
}

void register_engine_adapter(const std::string& engine, EngineAdapter adapter) { adapters()[engine] = std::move(adapter); }
void register_output_parser(const std::string& engine, OutputParser parser) { parsers()[engine] = std::move(parser); }

CodedDocument run_request_json(std::string_view text, bool stream) {
    using Kind = QmRunEvent::Kind;
    const auto start = std::chrono::steady_clock::now();
    vorn_common::NumberTexts texts;
    auto parsed = parse_request(text, &texts);
    if (auto* fault = std::get_if<nlohmann::json>(&parsed)) {
        QmResultEnvelope envelope = error_result(std::nullopt, "unknown", nullptr, {std::move(*fault)}, elapsed_since(start));
        if (stream) {
            QmRunEvent failed = event_of(Kind::Failed, std::nullopt);
            failed.result = envelope;
            emit(failed);
        }
        return {2, envelope_json(envelope)};
    }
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
        cleanup.remove_added();
        throw;
    }
    heartbeat.reset();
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
    envelope.properties = std::move(outcome.properties);
    envelope.artifacts = std::move(outcome.artifacts);
    envelope.warnings = std::move(outcome.warnings);
    envelope.elapsed_ms = std::max(elapsed_since(start), *envelope.summary.wall_time_ms);
    if (stream) {
        QmRunEvent last = event_of(envelope.status == "ok" ? Kind::Completed : Kind::Failed, id);
        last.result = envelope;
        emit(last);
    }
    return {code, envelope_json(envelope)};
}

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
        return failure(message.find(path) == std::string::npos ? path + ": " + message : message);
    }
    const auto it = parsers().find(engine);
    if (it == parsers().end()) return failure("unsupported engine for inspect-output: " + engine);
    auto result = it->second(text, path);
    if (auto* message = std::get_if<std::string>(&result)) return failure(*message);
    return {0, std::move(std::get<nlohmann::json>(result))};
}

}  // namespace vorn_qm::contract
