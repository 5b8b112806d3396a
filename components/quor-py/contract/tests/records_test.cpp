// Reading, writing and schemas of the contract records: tables of documents that read (and what
// they write back) and of broken documents with the path and message each must give.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "quor_py/contract/records.hpp"
#include "quor_test_support.hpp"
#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"

namespace records_test {

namespace {

using namespace quor_py::contract;
using nlohmann::json;
using vorn_common::RecordReadError;

using Reader = std::function<json(std::string_view)>;

// Adapts a typed reader to the common Reader form: the text is read into a record R, which is then
// written back as generic JSON. One table can so compare records of different types, and a reading
// error passes through unchanged for the caller to inspect.
template <class R>
Reader reader(R (*read)(std::string_view)) {
    // The lambda copies the function pointer, so the returned Reader stays valid after this call.
    // Which to_json runs is settled at compile time from R.
    return [read](std::string_view text) { return to_json(read(text)); };
}

// Maps a document kind to its reader. Callers look kinds up with at(), so a misspelt kind throws
// std::out_of_range and is not mistaken for a RecordReadError. The request entry drops its record
// and returns true, which makes it useful for success or failure only; the fields of a request are
// checked in a test of their own.
const std::map<std::string, Reader>& readers() {
    // Built on first use and shared by the tests after that. The entries hold no changing state,
    // so one document cannot influence the next.
    static const std::map<std::string, Reader> map = {
        {"request", [](std::string_view t) { read_run_request(t); return json(true); }},
        {"success", reader(read_run_success_envelope)},
        {"error", reader(read_run_error_envelope)},
        {"run_started", reader(read_run_started_event)},
        {"run_completed", reader(read_run_completed_event)},
        {"run_failed", reader(read_run_failed_event)},
        {"analysis_started", reader(read_analysis_started_event)},
        {"analysis_completed", reader(read_analysis_completed_event)},
        {"analysis_failed", reader(read_analysis_failed_event)},
        {"checkpoint", reader(read_checkpoint_event)},
    };
    return map;
}

// The members both envelopes share, without braces or a trailing comma, so whatever follows must
// begin with a comma. Some cases use it directly to build an envelope that lacks status or error.
const char* const kEnvelope =
    R"("schema_version":"vorn-md.agent.v1","analysis_count":1,"started_at":"a","finished_at":"b","elapsed_ms":5)";
// An error payload with just its two required fields. with_payload searches for this exact text,
// so failure() has to insert it unaltered.
const char* const kPayload = R"({"code":"E_INTERNAL","message":"boom"})";

// Puts extra members before the closing brace, so a non-empty "more" must start with a comma. The
// exit code is passed as text so that cases can write values outside the range, such as 256, which
// this envelope refuses because it reads a u8.
std::string success(const std::string& more = "", const std::string& exit_code = "0") {
    return std::string("{") + kEnvelope + R"(,"exit_code":)" + exit_code + R"(,"status":"ok")" + more + "}";
}
// The failing counterpart. Its exit code is read as a u64, so 256 is accepted here and only a
// negative number is refused. The default of 0 together with status error also reads: the reader
// does not compare the two.
std::string failure(const std::string& more = "", const std::string& exit_code = "0") {
    return std::string("{") + kEnvelope + R"(,"exit_code":)" + exit_code + R"(,"status":"error","error":)" + kPayload + more + "}";
}
// An error envelope with another error payload.
std::string with_payload(std::string envelope, const std::string& payload) {
    // Works on its own copy of the envelope and needs kPayload to be in it. If the search found
    // nothing, replace() would throw std::out_of_range instead of returning the text unchanged.
    return envelope.replace(envelope.find(kPayload), std::string(kPayload).size(), payload);
}

// A complete event, with "more" added at the end under the same leading comma rule. Two cases cut
// into this text by position, replacing the 4 characters of "ok" with its quotes or removing the
// 14 characters of the status member with its comma, so those lengths must follow any change to
// the status here.
std::string completed(const std::string& more = "") {
    return R"({"event":"analysis_completed","index":0,"analysis":"rg","status":"ok","out":"rg.npz","completed":1,"total":2,"progress_pct":50)" +
           more + "}";
}

// The path names the place at fault: a dot for the root, otherwise names and indices such as
// results[0].artifact.bytes. A missing or duplicate field is reported at the object that holds it,
// while an unknown field, a wrong type or a bad value is reported at the field itself. So
// {"name":"rg","name":"x"} inside analyses gives analyses[0], but a zero chunk_frames there gives
// analyses[0].chunk_frames.
TEST(ContractRecords, BrokenDocumentsFailWithTheirPathAndMessage) {
    // A text may lack many required fields besides its intended fault. Members are judged in the
    // order they are written and missing ones only once the object ends, so {"status":"failed"}
    // reports the status and nothing about the fields it leaves out. When several are missing, the
    // first in declared order is named.
    struct Case {
        // Key into readers(); it must match an entry there exactly.
        const char* kind;
        std::string text;
        const char* path;
        // Only the beginning of the message has to be given, since the check compares no more
        // characters than stand here. The E_NOPE row uses this to stop after the first listed
        // code. An empty text would match every message.
        std::string message;
    };
    // Some records may also be written as arrays, taken by position. If one is too short, the
    // number reported is the index of the first required element that is absent, not the length
    // found: ["v",null,null] gives 13 because elements 3 to 12 have defaults and analyses, at 13,
    // has none. Likewise ["run_started"] gives 2, since run_id at 1 is optional. One element too
    // many gives "trailing characters". Analysis requests, error payloads, envelopes and artifacts
    // refuse the array form altogether.
    const Case cases[] = {
        // Run request.
        {"request", "{}", ".", "missing field `analyses`"},
        {"request", R"({"analyses":[],"threads":4})", "threads",
         "unknown field `threads`, expected one of `version`, `run_id`, `system`, `topology`, `trajectory`, `traj`, "
         "`inputs`, `device`, `stream`, `chunk_frames`, `output_dir`, `checkpoint`, `fail_fast`, `analyses`"},
        {"request", R"({"Version":"x","analyses":[]})", "Version", "unknown field `Version`, expected one of `version`, "
         "`run_id`, `system`, `topology`, `trajectory`, `traj`, `inputs`, `device`, `stream`, `chunk_frames`, "
         "`output_dir`, `checkpoint`, `fail_fast`, `analyses`"},
        {"request", R"({"system":5,"analyses":[]})", "system", "data did not match any variant of untagged enum IoSpec"},
        {"request", R"({"system":[],"analyses":[]})", "system", "data did not match any variant of untagged enum IoSpec"},
        {"request", R"({"inputs":{"a":"x","b":null},"analyses":[]})", "inputs.b",
         "data did not match any variant of untagged enum IoSpec"},
        {"request", R"({"inputs":[],"analyses":[]})", "inputs", "invalid type: sequence, expected a map"},
        {"request", R"({"device":null,"analyses":[]})", "device", "invalid type: null, expected a string"},
        {"request", R"({"stream":"NDJSON","analyses":[]})", "stream", "unknown variant `NDJSON`, expected `none` or `ndjson`"},
        {"request", R"({"stream":null,"analyses":[]})", "stream", "expected value"},
        {"request", R"({"fail_fast":"no","analyses":[]})", "fail_fast", "invalid type: string \"no\", expected a boolean"},
        {"request", R"({"chunk_frames":0,"analyses":[]})", "chunk_frames", "invalid value: integer `0`, expected a nonzero u64"},
        {"request", R"({"chunk_frames":-4,"analyses":[]})", "chunk_frames", "invalid value: integer `-4`, expected a nonzero u64"},
        {"request", R"({"chunk_frames":2.5,"analyses":[]})", "chunk_frames",
         "invalid type: floating point `2.5`, expected a nonzero u64"},
        {"request", R"({"checkpoint":{"interval_frames":0},"analyses":[]})", "checkpoint.interval_frames",
         "invalid value: integer `0`, expected a nonzero u64"},
        {"request", R"({"checkpoint":{"interval":5},"analyses":[]})", "checkpoint.interval",
         "unknown field `interval`, expected `enabled` or `interval_frames`"},
        {"request", R"({"checkpoint":5,"analyses":[]})", "checkpoint", "invalid type: integer `5`, expected struct CheckpointConfig"},
        {"request", R"({"run_id":null,"run_id":"r1","analyses":[]})", ".", "duplicate field `run_id`"},
        {"request", R"({"analyses":[{"name":"rg"},{}]})", "analyses[1]", "missing field `name`"},
        {"request", R"({"analyses":[{"Name":"rg"}]})", "analyses[0]", "missing field `name`"},
        {"request", R"({"analyses":[{"name":"rg","name":"x"}]})", "analyses[0]", "duplicate field `name`"},
        {"request", R"({"analyses":[[]]})", "analyses[0]", "invalid type: sequence, expected struct AnalysisRequest"},
        {"request", R"({"analyses":[{"name":"rg","chunk_frames":0}]})", "analyses[0].chunk_frames",
         "invalid value: integer `0`, expected a nonzero u64"},
        {"request", R"(["v",null,null,null,null,null,null,"auto","none",null,".",null,true])", ".",
         "invalid length 13, expected struct RunRequest with 14 elements"},
        {"request", R"(["v",null,null])", ".", "invalid length 13, expected struct RunRequest with 14 elements"},
        {"request", R"(["v",null,null,null,null,null,null,"auto","none",null,".",null,true,[],1])", ".", "trailing characters"},
        // Error payload, through the error envelope.
        {"error", with_payload(failure(), R"({"message":"m"})"), "error",
         "missing field `code`"},
        {"error", with_payload(failure(), "{}"), "error",
         "missing field `code`"},
        {"error", with_payload(failure(), R"({"code":"e_internal","message":"m"})"),
         "error.code", "unknown variant `e_internal`, expected one of `E_CONFIG_LOAD`, `E_CONFIG_VALIDATION`, "
         "`E_CONFIG_VERSION`, `E_CONFIG_MISSING_FIELD`, `E_ANALYSIS_UNKNOWN`, `E_ANALYSIS_SPEC`, `E_SELECTION_EMPTY`, "
         "`E_SELECTION_INVALID`, `E_SYSTEM_LOAD`, `E_TRAJECTORY_LOAD`, `E_TRAJECTORY_EOF`, `E_RUNTIME_EXEC`, "
         "`E_OUTPUT_DIR`, `E_OUTPUT_WRITE`, `E_DEVICE_UNAVAILABLE`, `E_ATLAS_FETCH`, `E_INPUT_MISSING`, "
         "`E_UNSUPPORTED_FORMAT`, `E_TOPOLOGY_TRAJECTORY_MISMATCH`, `E_TOPOLOGY_ATOM_MISSING`, `E_NO_FRAMES`, "
         "`E_EXTERNAL_TABLE_LOAD`, `E_EXTERNAL_TABLE_COLUMN`, `E_PLOT_RENDER`, `E_BUNDLE_PARTIAL`, `E_INTERNAL`"},
        {"error", with_payload(failure(), R"({"code":"E_INTERNAL","message":"m","context":null})"),
         "error.context", "invalid type: null, expected a map"},
        {"error", with_payload(failure(), "[]"), "error",
         "invalid type: sequence, expected struct RunErrorPayload"},
        {"error", R"({"status":"failed"})", "status", "unknown variant `failed`, expected `error`"},
        // Envelopes, entries and artefacts.
        {"success", R"({"schema_version":"v","status":"ok","analysis_count":1,"finished_at":"b","elapsed_ms":5})", ".",
         "missing field `exit_code`"},
        {"success", success("", "256"), "exit_code", "invalid value: integer `256`, expected u8"},
        {"error", failure("", "-1"), "exit_code", "invalid value: integer `-1`, expected u64"},
        {"success", R"({"status":"error"})", "status", "unknown variant `error`, expected `ok` or `dry_run`"},
        {"success", R"({"status":"OK"})", "status", "unknown variant `OK`, expected `ok` or `dry_run`"},
        {"success", R"({"status":1})", "status", "expected value"},
        {"error", std::string("{") + kEnvelope + R"(,"exit_code":1})", ".", "missing field `status`"},
        {"error", std::string("{") + kEnvelope + R"(,"exit_code":1,"status":"error"})", ".", "missing field `error`"},
        {"success", "[]", ".", "invalid type: sequence, expected struct RunSuccessEnvelope"},
        {"success", success(R"(,"results":[{"analysis":"rg","out":"o"}])"), "results[0]", "missing field `status`"},
        {"success", success(R"(,"results":[{"analysis":"rg","out":"o","status":"failed"}])"), "results[0].status",
         "unknown variant `failed`, expected `ok` or `dry_run`"},
        {"success", success(R"(,"results":[{"analysis":"rg","out":"o","status":"ok","artifact":{"path":"p","format":"f"}}])"),
         "results[0].artifact", "missing field `bytes`"},
        {"success", success(R"(,"results":[{"analysis":"rg","out":"o","status":"ok","artifact":{"sha256":"s","bytes":1}}])"),
         "results[0].artifact", "missing field `path`"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":-1,"sha256":"s"}}])"),
         "results[0].artifact.bytes", "invalid value: integer `-1`, expected u64"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","path":"q"}}])"),
         "results[0].artifact", "duplicate field `path`"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":[]}])"),
         "results[0].artifact", "invalid type: sequence, expected struct ArtifactMetadata"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","companions":[["c.csv","csv"]]}}])"),
         "results[0].artifact.companions[0]", "invalid length 2, expected struct ArtifactCompanionMetadata with 5 elements"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","companions":[{"path":"c","format":"csv","role":"r","columns":null}]}}])"),
         "results[0].artifact.companions[0].columns", "invalid type: null, expected a sequence"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","plot_recommendations":[{"plot_type":"line"}]}}])"),
         "results[0].artifact.plot_recommendations[0]", "missing field `title`"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","plot_recommendations":[{"plot_type":"l","title":"t","x":{"units":"nm"}}]}}])"),
         "results[0].artifact.plot_recommendations[0].x", "missing field `field`"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","plot_recommendations":[{"plot_type":"l","title":"t","x":{"field":"a","units":"nm","units":"ps"}}]}}])"),
         "results[0].artifact.plot_recommendations[0].x", "duplicate field `units`"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","plot_recommendations":[{"plot_type":"l","title":"t","x":[]}]}}])"),
         "results[0].artifact.plot_recommendations[0].x", "invalid length 0, expected struct PlotAxisSpec with 3 elements"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","plot_recommendations":[{"plot_type":"l","title":"t","x":["a","b","c","d"]}]}}])"),
         "results[0].artifact.plot_recommendations[0].x", "trailing characters"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","plot_recommendations":[{"plot_type":"l","title":"t","y":"time"}]}}])"),
         "results[0].artifact.plot_recommendations[0].y", "invalid type: string \"time\", expected struct PlotAxisSpec"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s","plot_recommendations":[{"plot_type":"l","title":"t","z":nul}]}}])"),
         "results[0].artifact.plot_recommendations[0].z", "expected ident"},
        // Events.
        {"run_started", R"({"event":"run_started","dry_run":false})", ".", "missing field `config_path`"},
        {"run_started", R"({"dry_run":false})", ".", "missing field `event`"},
        {"run_started", R"({"Event":"run_started"})", ".", "missing field `event`"},
        {"run_started", R"({"total":1,"total":2})", ".", "duplicate field `total`"},
        {"run_started", R"({"run_id":null,"run_id":"r"})", ".", "duplicate field `run_id`"},
        {"run_started", R"({"event":"run_completed"})", "event", "unknown variant `run_completed`, expected `run_started`"},
        {"run_started", R"({"completed":1.5})", "completed", "invalid type: floating point `1.5`, expected u64"},
        {"run_started", R"({"completed":-1})", "completed", "invalid value: integer `-1`, expected u64"},
        {"run_started", R"({"progress_pct":"40"})", "progress_pct", "invalid type: string \"40\", expected f64"},
        {"run_started", R"({"config_path":null})", "config_path", "invalid type: null, expected a string"},
        {"run_started", R"(["run_started"])", ".", "invalid length 2, expected struct RunStartedEvent with 9 elements"},
        {"run_started", R"(["run_started",null,"c",true,1,1,1])", ".",
         "invalid length 7, expected struct RunStartedEvent with 9 elements"},
        {"run_completed", R"({"event":"run_completed","final_envelope":{"status":"error"}})", "final_envelope.status",
         "unknown variant `error`, expected `ok` or `dry_run`"},
        {"run_failed", R"({"event":"run_failed"})", ".", "missing field `final_envelope`"},
        {"run_failed", R"({"event":"run_failed","final_envelope":null})", "final_envelope",
         "invalid type: null, expected struct RunErrorEnvelope"},
        {"analysis_started", R"({"event":"analysis_started","analysis":"rg","completed":0,"total":1,"progress_pct":0})", ".",
         "missing field `index`"},
        {"analysis_started", R"({"Index":1,"event":"analysis_started"})", ".", "missing field `index`"},
        {"analysis_started", R"({"event":"analysis_completed"})", "event",
         "unknown variant `analysis_completed`, expected `analysis_started`"},
        {"analysis_started", R"({"index":2.5})", "index", "invalid type: floating point `2.5`, expected u64"},
        {"analysis_started", R"({"index":2.0})", ".", "missing field `event`"},
        {"analysis_started", R"({"index":"2"})", "index", "invalid type: string \"2\", expected u64"},
        {"analysis_completed", R"({"event":"analysis_completed","index":0,"analysis":"rg","completed":1})", ".",
         "missing field `status`"},
        {"analysis_completed", completed().replace(completed().find(R"("ok")"), 4, R"("DRY_RUN")"), "status",
         "unknown variant `DRY_RUN`, expected `ok` or `dry_run`"},
        {"analysis_failed", R"({"event":"analysis_failed","error":{"code":"E_NOPE","message":"m"}})", "error.code",
         std::string("unknown variant `E_NOPE`, expected one of `E_CONFIG_LOAD`")},
        {"checkpoint", R"({"event":"checkpoint","analysis_index":0})", ".", "missing field `analysis_name`"},
        {"checkpoint", R"({})", ".", "missing field `event`"},
        {"checkpoint", R"({"event":"Checkpoint"})", "event", "unknown variant `Checkpoint`, expected `checkpoint`"},
        {"checkpoint", R"({"frames_total":null,"frames_total":5})", ".", "duplicate field `frames_total`"},
        {"checkpoint", R"(["checkpoint",0,"rdf"])", ".", "invalid length 3, expected struct CheckpointEvent with 7 elements"},
        {"checkpoint", R"([])", ".", "invalid length 0, expected struct CheckpointEvent with 7 elements"},
        {"checkpoint", R"(["checkpoint",0,"rdf",1,null,null,null,8])", ".", "trailing characters"},
        {"checkpoint", R"(5)", ".", "invalid type: integer `5`, expected struct CheckpointEvent"},
    };
    for (const auto& c : cases) {
        // The value the reader returns is of no interest here; the lambda only has to throw. An
        // empty result means that the document was read.
        const auto e = quor_test::caught<RecordReadError>([&] { readers().at(c.kind)(c.text); });
        if (!e) {
            // Records the failure and moves on, so the remaining rows still run and the empty
            // result is not dereferenced below.
            ADD_FAILURE() << c.kind << ": " << c.text;
            continue;
        }
        EXPECT_EQ(e->path_text(), c.path) << c.kind << ": " << c.text;
        // Cuts the actual message to the length of the expected one, which makes this a prefix
        // comparison.
        EXPECT_EQ(e->message().substr(0, c.message.size()), c.message) << c.text;
        EXPECT_NE(std::string(e->what()).find(" at line 1 column "), std::string::npos);
    }
}

// Writing back settles the form of a document: keys are sorted, null optional fields disappear,
// and results, warnings and context appear even when they were left out. Unknown members survive
// in the success envelope, its entries, artifacts, plot recommendations and error payloads.
// Events, companions and plot axes drop them, as with eta_ms, colour and color.
TEST(ContractRecords, ValidDocumentsWriteBackNormalised) {
    struct Case {
        const char* kind;
        std::string text;
        std::string written;  // compact text of the written generic value
    };
    // The repeated key aaa is not declared, so it is no duplicate error and its last value, 2,
    // wins. The byte count is the largest 64-bit value, which would change if it passed through a
    // double. The first companion and the x axis are written by position and stop before their
    // optional elements.
    const std::string artifact_in =
        R"({"sha256":"s","zz":[1,{"b":null,"a":2}],"path":"p","format":"npz","bytes":18446744073709551615,"kind":null,)"
        R"("fields":[],"preview_stats":{},"aaa":1,"aaa":2,"companions":[["c.csv","csv","array_table"],)"
        R"({"path":"m.json","format":"json","role":"r","columns":[],"colour":"red"}],)"
        R"("plot_recommendations":[{"plot_type":"line","title":"T","x":["time_ps"],"y":{"field":"rg_nm","units":null,"color":1},)"
        R"("z":null,"shape":[],"extra":true}]})";
    // Null members that are declared (kind, z, units) are gone, while the null inside the
    // undeclared zz is kept. Empty values stay for fields, preview_stats and shape, so empty and
    // absent remain distinct there; the empty columns list of a companion is not written.
    const std::string artifact_out =
        R"({"aaa":2,"bytes":18446744073709551615,"companions":[{"format":"csv","path":"c.csv","role":"array_table"},)"
        R"({"format":"json","path":"m.json","role":"r"}],"fields":[],"format":"npz","path":"p",)"
        R"("plot_recommendations":[{"extra":true,"plot_type":"line","shape":[],"title":"T","x":{"field":"time_ps"},)"
        R"("y":{"field":"rg_nm"}}],"preview_stats":{},"sha256":"s","zz":[1,{"a":2,"b":null}]})";
    // An enum may be written as an object with one null member, and a whole number as 0.0 or
    // 1.28e2, which come back as 0 and 128. Counts are not compared with each other: 7 completed
    // of 3, 180 percent and -5 percent all read. The analysis_completed row appends a second
    // status and then cuts out the first, because two would be a duplicate; the offset found in a
    // plain completed() still fits, since additions go at the end.
    const Case cases[] = {
        {"success", success(), std::string(R"({"analysis_count":1,"elapsed_ms":5,"exit_code":0,"finished_at":"b",)") +
                                   R"("results":[],"schema_version":"vorn-md.agent.v1","started_at":"a","status":"ok","warnings":[]})"},
        {"success",
         success(R"(,"run_id":null,"error":{"x":1},"aaa":[],"results":[{"analysis":"rg","out":"o","status":"dry_run","artifact":null,"note":"n"},)"
                 R"({"analysis":"x","out":"o","status":{"ok":null},"artifact":)" + artifact_in + "}]"),
         std::string(R"({"aaa":[],"analysis_count":1,"elapsed_ms":5,"error":{"x":1},"exit_code":0,"finished_at":"b",)") +
             R"("results":[{"analysis":"rg","note":"n","out":"o","status":"dry_run"},{"analysis":"x","artifact":)" + artifact_out +
             R"(,"out":"o","status":"ok"}],"schema_version":"vorn-md.agent.v1","started_at":"a","status":"ok","warnings":[]})"},
        {"error",
         with_payload(failure("", "256"),
                                                R"({"code":{"E_INTERNAL":null},"message":"boom","details":null,"traceback":null,"hint":{"retry":true},"aaa":0})"),
         std::string(R"({"analysis_count":1,"elapsed_ms":5,"error":{"aaa":0,"code":"E_INTERNAL","context":{},"hint":{"retry":true},)") +
             R"("message":"boom"},"exit_code":256,"finished_at":"b","results":[],"schema_version":"vorn-md.agent.v1",)" +
             R"("started_at":"a","status":"error","warnings":[]})"},
        {"run_started",
         R"({"event":"run_started","config_path":"c","dry_run":false,"analysis_count":3,"completed":7,"total":3,"progress_pct":40,"eta_ms":null,"elapsed_ms":1})",
         R"({"analysis_count":3,"completed":7,"config_path":"c","dry_run":false,"event":"run_started","progress_pct":40.0,"total":3})"},
        {"run_started", R"(["run_started",null,"c",true,1,2,3,4.5])",
         R"({"analysis_count":1,"completed":2,"config_path":"c","dry_run":true,"event":"run_started","progress_pct":4.5,"total":3})"},
        {"run_failed", R"({"final_envelope":)" + failure() + R"(,"event":"run_failed"})",
         R"({"event":"run_failed","final_envelope":{"analysis_count":1,"elapsed_ms":5,"error":{"code":"E_INTERNAL","context":{},"message":"boom"},)"
         R"("exit_code":0,"finished_at":"b","results":[],"schema_version":"vorn-md.agent.v1","started_at":"a","status":"error","warnings":[]}})"},
        {"analysis_completed", completed(R"(,"status":"dry_run","timing_ms":3)").replace(completed().find(R"("status":"ok",)"), 14, ""),
         R"({"analysis":"rg","completed":1,"event":"analysis_completed","index":0,"out":"rg.npz","progress_pct":50.0,"status":"dry_run","timing_ms":3,"total":2})"},
        {"analysis_failed", R"({"event":"analysis_failed","error":{"code":"E_NO_FRAMES","message":"m"},"completed":0,"total":1,"progress_pct":-5,"schema_version":"x"})",
         R"({"completed":0,"error":{"code":"E_NO_FRAMES","context":{},"message":"m"},"event":"analysis_failed","progress_pct":-5.0,"total":1})"},
        {"checkpoint", R"({"event":"checkpoint","analysis_index":0,"analysis_name":"rdf","frames_processed":900,"frames_total":500,"progress_pct":180,"eta_ms":null})",
         R"({"analysis_index":0,"analysis_name":"rdf","event":"checkpoint","frames_processed":900,"frames_total":500,"progress_pct":180.0})"},
        {"checkpoint", R"(["checkpoint",0,"rdf",128])",
         R"({"analysis_index":0,"analysis_name":"rdf","event":"checkpoint","frames_processed":128})"},
        {"checkpoint", R"(["checkpoint",0.0,"rdf",1.28e2])",
         R"({"analysis_index":0,"analysis_name":"rdf","event":"checkpoint","frames_processed":128})"},
    };
    for (const auto& c : cases) {
        try {
            // Compares text and not JSON values, because nlohmann treats 40 and 40.0 as equal and
            // would hide whether progress_pct is written as a floating point number.
            EXPECT_EQ(vorn_common::compact_json_text(readers().at(c.kind)(c.text)), c.written) << c.text;
        } catch (const RecordReadError& e) {
            // Reports the path of an unexpected refusal and lets the loop continue with the next
            // row.
            ADD_FAILURE() << c.text << ": " << e.path_text() << ": " << e.what();
        }
    }
}

// Looks at the record itself, since the request entry in readers() writes nothing back.
TEST(ContractRecords, RunRequestTakesItsDefaultsAndAnyInputCombination) {
    // The list of analyses is the one required field, and it may be empty.
    const RunRequest empty = read_run_request(R"({"analyses":[]})");
    EXPECT_EQ(empty.version, "vorn-md.agent.v1");
    EXPECT_EQ(empty.device, "auto");
    EXPECT_EQ(empty.output_dir, ".");
    EXPECT_EQ(empty.stream, StreamMode::None);
    EXPECT_TRUE(empty.fail_fast);
    // None of the input fields is needed for a request to read; those left out stay unset rather
    // than becoming empty values.
    EXPECT_FALSE(empty.checkpoint || empty.chunk_frames || empty.run_id || empty.inputs || empty.system || empty.traj);

    // All four input fields and the inputs map stand side by side, so none excludes another. An
    // empty text, an empty object and an empty input name are accepted as well. Keys inside inputs
    // and inside an analysis may repeat, provided they are not declared fields, and the later
    // value counts: "a" becomes y and stride becomes 5.
    const RunRequest full = read_run_request(
        R"({"version":"v0","system":"","topology":{},"trajectory":"t.xtc","traj":"u.xtc","inputs":{"":"x","a":{"k":1},"a":"y"},)"
        R"("stream":{"ndjson":null},"checkpoint":[],"fail_fast":false,"chunk_frames":18446744073709551615,)"
        R"("analyses":[{"name":"rg","selection":"protein","stride":2,"stride":5,"device":null,"out":"rg.npz"}]})");
    EXPECT_EQ(full.version, "v0");
    // std::get also checks the kind that was read: it throws if the text had been stored as a map,
    // and the next line does the same the other way round.
    EXPECT_EQ(std::get<std::string>(full.system->value), "");
    EXPECT_TRUE(std::get<JsonMap>(full.topology->value).empty());
    EXPECT_EQ(std::get<std::string>(full.inputs->at("a").value), "y");
    EXPECT_EQ(full.stream, StreamMode::Ndjson);
    // Must stop the test when unset, because the lines below dereference it.
    ASSERT_TRUE(full.checkpoint);
    // The checkpoint was given as an empty array, so both of its elements take their defaults:
    // disabled, with an interval of 1000 frames.
    EXPECT_FALSE(full.checkpoint->enabled);
    EXPECT_EQ(full.checkpoint->interval_frames, 1000u);
    // The top of the range survives exactly; at the bottom, 0 is refused in the table of broken
    // documents.
    EXPECT_EQ(*full.chunk_frames, UINT64_MAX);
    const AnalysisRequest& rg = full.analyses.at(0);
    // Members an analysis does not declare, such as stride and selection, are collected in extra
    // and not rejected, unlike unknown members of the request itself.
    EXPECT_EQ(rg.extra.at("stride"), 5);
    EXPECT_EQ(rg.extra.at("selection"), "protein");
    // Null means unset for the device of an analysis, whereas a null device at the top of the
    // request is an error.
    EXPECT_FALSE(rg.device);
    EXPECT_EQ(*rg.out, "rg.npz");

    // The position of each element follows the order in which the unknown field messages list the
    // names: run_id is second, device eighth and analyses last. The nested [true,5] is read the
    // same way, as enabled and then interval_frames.
    const RunRequest positional = read_run_request(R"(["v",null,null,null,null,null,null,"cpu","ndjson",2,"out",[true,5],false,[]])");
    EXPECT_EQ(positional.device, "cpu");
    EXPECT_EQ(positional.checkpoint->interval_frames, 5u);
    EXPECT_TRUE(positional.checkpoint->enabled);
}

// A recommendation has two written forms that differ in key order. The input is deliberately out
// of order, so neither expected text can come from simply copying it.
TEST(ContractRecords, PlotRecommendationTextKeepsDeclaredOrder) {
    const RunSuccessEnvelope envelope = read_run_success_envelope(success(
        R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f","bytes":1,"sha256":"s",)"
        R"("plot_recommendations":[{"b2":1,"shape":[2,3],"artifact":"p","title":"T","z":{"field":"f"},"a1":0,)"
        R"("y":{"source":"implicit_index","field":"index","units":"ps"},"x":{"field":"distance_nm","units":"nm"},"plot_type":"line"}]}}])"));
    // The reference points into envelope, which therefore has to stay a named variable for the
    // rest of the test. at() throws if the list is shorter than assumed.
    const PlotRecommendation& rec = envelope.results.at(0).artifact->plot_recommendations->at(0);
    // Declared fields come first in their fixed order, also inside the axes, where source follows
    // units. The undeclared a1 and b2 come last, sorted by name.
    EXPECT_EQ(to_compact_text(rec),
              R"({"plot_type":"line","x":{"field":"distance_nm","units":"nm"},"y":{"field":"index","units":"ps","source":"implicit_index"},)"
              R"("z":{"field":"f"},"title":"T","artifact":"p","shape":[2,3],"a1":0,"b2":1})");
    // The generic value sorts all keys together, so a1 now leads and source precedes units.
    EXPECT_EQ(vorn_common::compact_json_text(to_json(rec)),
              R"({"a1":0,"artifact":"p","b2":1,"plot_type":"line","shape":[2,3],"title":"T","x":{"field":"distance_nm","units":"nm"},)"
              R"("y":{"field":"index","source":"implicit_index","units":"ps"},"z":{"field":"f"}})");
}

TEST(ContractRecords, PlotArtifactsAndSkippedItemsWriteTheirDefaults) {
    // The role is not set here, yet "plot" is written because it is the default. The entry in
    // extra lands beside the declared keys and not in an object of its own.
    PlotArtifact artifact;
    artifact.path = "a.svg";
    artifact.format = "svg";
    artifact.extra["zoom"] = 2;
    EXPECT_EQ(vorn_common::compact_json_text(to_json(artifact)), R"({"format":"svg","path":"a.svg","role":"plot","zoom":2})");
    // Only the members that were set are written; the others leave no null behind.
    PlotSkippedItem skipped;
    skipped.reason = "plot series is empty";
    skipped.plot_type = "line";
    EXPECT_EQ(vorn_common::compact_json_text(to_json(skipped)), R"({"plot_type":"line","reason":"plot series is empty"})");
}

// The schemas are checked at selected places that should agree with what the readers accept, so a
// change to a record usually has to be made in both.
TEST(ContractSchemas, RootDocumentsHoldTheirDefinitions) {
    // Returns the definition names in alphabetical order, because the JSON object keeps its keys
    // sorted. The document is const, so definitions must be present: the index operator cannot add
    // it.
    auto names = [](const json& doc) {
        std::vector<std::string> out;
        for (const auto& [name, schema] : doc["definitions"].items()) out.push_back(name);
        return out;
    };
    const json request = run_request_schema();
    EXPECT_EQ(names(request), (std::vector<std::string>{"AnalysisRequest", "CheckpointConfig", "IoSpec", "StreamMode"}));
    EXPECT_EQ(request["title"], "RunRequest");
    // Matches the reader, which asks for analyses alone and fills in or leaves unset everything
    // else.
    EXPECT_EQ(request["required"], json::array({"analyses"}));
    // Matches the reader's refusal of unknown members such as threads.
    EXPECT_EQ(request["additionalProperties"], false);
    // The reference sits inside allOf because older JSON Schema drafts ignore keywords placed next
    // to a $ref, which would lose the default.
    EXPECT_EQ(request["properties"]["stream"], json::parse(R"({"allOf":[{"$ref":"#/definitions/StreamMode"}],"default":"none"})"));
    EXPECT_EQ(request["properties"]["inputs"],
              json::parse(R"({"type":["object","null"],"additionalProperties":{"$ref":"#/definitions/IoSpec"}})"));
    // A reference has no type list to which null could be added, so an optional record is written
    // as a choice of two. The inputs map above is a plain object and can simply list both types.
    EXPECT_EQ(request["properties"]["system"], json::parse(R"({"anyOf":[{"$ref":"#/definitions/IoSpec"},{"type":"null"}]})"));
    EXPECT_EQ(request["properties"]["version"], json::parse(R"({"type":"string","default":"vorn-md.agent.v1"})"));

    const json result = run_result_schema();
    EXPECT_EQ(names(result), (std::vector<std::string>{"ArtifactCompanionMetadata", "ArtifactMetadata", "ErrorCode", "ErrorStatus",
                                                       "PlotAxisSpec", "PlotRecommendation", "RunErrorEnvelope", "RunErrorPayload",
                                                       "RunResultEntry", "RunResultStatus", "RunSuccessEnvelope", "SuccessStatus"}));
    // Arrays compare in order, so the success envelope has to come first.
    EXPECT_EQ(result["anyOf"], json::parse(R"([{"$ref":"#/definitions/RunSuccessEnvelope"},{"$ref":"#/definitions/RunErrorEnvelope"}])"));
    // The schema true accepts any value at all, including null.
    EXPECT_EQ(result["definitions"]["RunErrorPayload"]["properties"]["details"], true);
    EXPECT_EQ(result["definitions"]["RunErrorPayload"]["properties"]["context"],
              json::parse(R"({"type":"object","additionalProperties":true,"default":{}})"));
    // Null is not among the types, in line with the reader, which refuses null columns in a
    // companion.
    EXPECT_EQ(result["definitions"]["ArtifactCompanionMetadata"]["properties"]["columns"],
              json::parse(R"({"type":"array","items":{"type":"string"}})"));
    // The reader skips unknown members of a companion, so the schema must not forbid them either.
    EXPECT_FALSE(result["definitions"]["ArtifactCompanionMetadata"].contains("additionalProperties"));
    EXPECT_EQ(result["definitions"]["RunSuccessEnvelope"]["properties"]["exit_code"]["format"], "uint8");
    // The list is sorted by name. The fields results and warnings are not in it, because the
    // reader supplies them when they are absent.
    EXPECT_EQ(result["definitions"]["RunErrorEnvelope"]["required"],
              json::parse(R"(["analysis_count","elapsed_ms","error","exit_code","finished_at","schema_version","started_at","status"])"));

    const json events = run_event_schema();
    // The count is well above the seven events because the run events contain whole envelopes,
    // whose definitions come along, and each event has a type for its tag.
    EXPECT_EQ(names(events).size(), 26u);
    // One alternative for each of the seven event kinds in readers().
    EXPECT_EQ(events["anyOf"].size(), 7u);
    EXPECT_EQ(events["anyOf"][2], json::parse(R"({"$ref":"#/definitions/CheckpointEvent"})"));
    // A plain number can be made optional by listing null as a second type, without anyOf.
    EXPECT_EQ(events["definitions"]["CheckpointEvent"]["properties"]["progress_pct"],
              json::parse(R"({"type":["number","null"],"format":"double"})"));
    // The tag of an event is an enum with a single value, which is what tells the alternatives
    // apart.
    EXPECT_EQ(events["definitions"]["AnalysisFailedEventKind"], json::parse(R"({"type":"string","enum":["analysis_failed"]})"));

    const json manifest = plot_manifest_schema();
    EXPECT_EQ(names(manifest), (std::vector<std::string>{"PlotArtifact", "PlotManifestStatus", "PlotSkippedItem"}));
    // The other manifest fields may be left out; status, for one, then defaults to ok.
    EXPECT_EQ(manifest["required"], json::array({"plot_count"}));
    EXPECT_EQ(manifest["properties"]["status"], json::parse(R"({"allOf":[{"$ref":"#/definitions/PlotManifestStatus"}],"default":"ok"})"));
    // The same default that the writer puts into a plot artifact whose role was never set.
    EXPECT_EQ(manifest["definitions"]["PlotArtifact"]["properties"]["role"], json::parse(R"({"type":"string","default":"plot"})"));
    // Compared as text, since a comparison of values would accept a minimum of 0 in place of 0.0.
    EXPECT_EQ(vorn_common::compact_json_text(manifest["properties"]["plot_count"]), R"({"format":"uint64","minimum":0.0,"type":"integer"})");
}

}  // namespace

namespace {

// Every prefix of a valid document, and the document with any one byte replaced, reads or fails
// with a reading error: nothing else escapes and nothing crashes.
TEST(ContractRecords, DamagedDocumentsOnlyEverFailWithReadingErrors) {
    // Together the documents hold nested objects, records written as arrays, enums written as
    // objects, an escape sequence, exponents and nulls, so the damage reaches many different
    // reading steps.
    const std::pair<const char*, std::string> documents[] = {
        {"request", R"({"version":"v","system":{"a":[1,2.5e3,"\u00c5"]},"inputs":{"x":"y"},"stream":{"ndjson":null},)"
                    R"("checkpoint":[true,5],"chunk_frames":3,"analyses":[{"name":"rg","k":[null,true,{"z":-1}]}]})"},
        {"success", success(R"(,"results":[{"analysis":"a","out":"o","status":"ok","artifact":{"path":"p","format":"f",)"
                            R"("bytes":1,"sha256":"s","companions":[["c","csv","r",null,["a"]]],"plot_recommendations":)"
                            R"([{"plot_type":"l","title":"t","x":["f","u"],"shape":[1]}]}}])")},
        {"analysis_failed", R"({"event":"analysis_failed","index":null,"error":{"code":{"E_INTERNAL":null},"message":"m",)"
                            R"("context":{"a":1}},"completed":0,"total":1,"progress_pct":1e-7})"},
        {"checkpoint", R"(["checkpoint",0,"rdf",128,500,12.5,null])"},
    };
    // Brackets, quotes and separators upset the structure; 0, - and n start or alter numbers and
    // null; the backslash starts an escape. A raw \x01 is not allowed inside JSON text, and \xff
    // never occurs in valid UTF-8.
    const char replacements[] = {'{', '}', '[', ']', '"', ',', ':', '0', '-', 'n', '\\', ' ', '\x01', '\xff'};
    std::size_t reads = 0;
    std::size_t failures = 0;
    // Catches RecordReadError alone. Any other exception leaves the lambda and makes the test
    // fail, which is the actual check here.
    auto attempt = [&](const std::string& kind, const std::string& text) {
        try {
            readers().at(kind)(text);
            ++reads;
        } catch (const RecordReadError&) {
            ++failures;
        }
    };
    for (const auto& [kind, text] : documents) {
        // The upper bound is included, so the lengths run from the empty text to the whole
        // document: a text of 50 bytes gives 51 attempts.
        for (std::size_t n = 0; n <= text.size(); ++n) attempt(kind, text.substr(0, n));
        for (std::size_t i = 0; i < text.size(); ++i) {
            for (const char c : replacements) {
                // Starts from the intact text each time, so only one byte is ever changed. With 14
                // replacements a text of 50 bytes gives 700 attempts, some of them undamaged
                // because the new byte equals the old one.
                std::string damaged = text;
                damaged[i] = c;
                attempt(kind, damaged);
            }
        }
    }
    // Shows that the loops did real work: a reader that refused everything, or one that accepted
    // everything, would leave one of the two counts at zero.
    EXPECT_GT(reads, 0u);
    EXPECT_GT(failures, 0u);
}

}  // namespace

}  // namespace records_test
