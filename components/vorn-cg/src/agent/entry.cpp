// The run and validate entry points: read, check, then run or pre-flight, and answer every outcome
// as an exit code with a document.
#include "vorn_cg/agent/entry.hpp"

#include <cstdio>
#include <exception>

#include "vorn_cg/agent/contract/result.hpp"
#include "vorn_cg/agent/validation/source.hpp"
#include "vorn_cg/agent/validation/validation.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_common/ndjson_emitter.hpp"
#include "vorn_common/text_util.hpp"

namespace vorn_cg::agent {

using nlohmann::json;

namespace {

json error_object(std::string_view code, std::string_view message) { return {{"code", code}, {"message", message}}; }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The cast drops fractions of a millisecond, so 1.9 ms counts as 1. The steady clock does not
    // run backwards, which keeps the conversion to an unsigned number valid.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Text with invalid UTF-8 replaced, so that any failure message can be carried in a document.
std::string valid_text(std::string_view text) {
    // The JSON library's dump throws on invalid UTF-8 by default, so a raw byte in an exception
    // text would otherwise turn the report of one failure into a second failure.
    return vorn_common::text::lossy_utf8(text);
}

// Reads and checks; throws CgError with the message of the first fault. The SMILES that
// validation parses is kept in `parsed` for the run.
CgRequest checked_request(std::string_view text, std::optional<SmilesMolecule>* parsed = nullptr) {
    // The three steps depend on each other: validation needs a parsed request, and the files are
    // looked at last, once the request's content has been accepted.
    CgRequest request = parse_request(text);
    if (auto failure = request_validation_error(request, parsed)) throw CgError(*failure);
    if (auto failure = request_files_error(request)) throw CgError(*failure);
    return request;
}

}  // namespace

// Faults found by the field rules are thrown with their own message, and the first one is
// reported. Failures of the reader itself get the prefix "invalid JSON request: ", so the two
// sources can be told apart in the answer.
CgRequest parse_request(std::string_view text) {
    // A value its field's rule refuses is refused as given, before a reader shows it.
    if (const auto faults = vorn_common::agent::ruled_field_problems_in_text(text, ruled_fields()); !faults.empty())
        throw CgError(faults.front().message);
    try {
        return read_request(text);
    } catch (const std::exception& e) {
        throw CgError("invalid JSON request: " + std::string(e.what()));
    }
}

void emit_event(bool stream_ndjson, std::string_view event, std::string_view message, std::string_view name) {
    // With streaming off nothing is built or written, so callers can report events without testing
    // the flag themselves.
    if (!stream_ndjson) return;
    CgEvent record;
    record.event = std::string(event);
    record.message = valid_text(message);
    record.name = valid_text(name);
    vorn_common::NdjsonEmitter{true}.emit_record(record);
}

std::pair<std::int32_t, json> run_request_json(std::string_view text, bool stream_ndjson) {
    // The clock starts before parsing, so the reported time includes reading and checking the
    // request, not just the mapping.
    const auto started = std::chrono::steady_clock::now();
    CgRequest request;
    std::optional<SmilesMolecule> parsed;
    try {
        request = checked_request(text, &parsed);
    } catch (const std::exception& e) {
        // A refused request answers with exit code 2 and no name, since the request may not have
        // been read at all. No event has been sent at this point.
        return {2, json{{"schema_version", kAgentSchemaVersion},
                        {"status", "error"},
                        {"exit_code", 2},
                        {"error", error_object("vorn_cg.invalid_request", valid_text(e.what()))}}};
    }
    // Sent once the checks have passed; after it the stream ends with either "error" or
    // "operation_complete".
    emit_event(stream_ndjson, "operation_started", "mapping molecule", request.name);
    json result;
    try {
        // The molecule parsed during validation is handed on by pointer, null when there was none.
        // `parsed` lives in this function and so outlasts the call.
        result = execute_request(request, started, parsed ? &*parsed : nullptr);
    } catch (const std::exception& e) {
        // Cleaned once and used for both the event and the document, so the two carry the same
        // text.
        const auto message = valid_text(e.what());
        emit_event(stream_ndjson, "error", message, request.name);
        // Exit code 1 marks a run that failed after its request was accepted, as opposed to 2 for
        // a refused request. The name is known by now and is included.
        return {1, json{{"schema_version", kAgentSchemaVersion},
                        {"status", "error"},
                        {"exit_code", 1},
                        {"name", request.name},
                        {"error", error_object("vorn_cg.run_failed", message)},
                        {"elapsed_ms", elapsed_ms(started)}}};
    }
    emit_event(stream_ndjson, "operation_complete", "mapping complete", request.name);
    return {0, std::move(result)};
}

std::pair<std::int32_t, json> validate_request_json(std::string_view text) {
    CgRequest request;
    try {
        request = checked_request(text);
    } catch (const std::exception& e) {
        return {2, json{{"schema_version", kAgentSchemaVersion},
                        {"valid", false},
                        {"status", "error"},
                        {"error", error_object("vorn_cg.invalid_request", valid_text(e.what()))}}};
    }
    const json report = validation_report(request);
    // A key missing from the report becomes null in the answer, where a plain at() would throw.
    const auto member = [&](const char* key) { return report.contains(key) ? report.at(key) : json(nullptr); };
    const json errors = member("errors");
    // Just a non-empty "errors" array makes the request invalid; a missing key, which member turns
    // into null, and an empty array both count as valid.
    const bool valid = !(errors.is_array() && !errors.empty());
    // Exit code 2 is shared with the refusal above, but this document also carries the summary,
    // checks and warnings, so a caller can show the findings in full.
    return {valid ? 0 : 2, json{{"schema_version", kAgentSchemaVersion},
                                {"valid", valid},
                                {"status", valid ? "ok" : "error"},
                                {"name", request.name},
                                {"summary", member("summary")},
                                {"checks", member("checks")},
                                {"warnings", member("warnings")},
                                {"errors", errors}}};
}

}  // namespace vorn_cg::agent
