// The run events: the run-level events, the analysis progress events and the checkpoint event,
// each with a kind enumeration that admits only its own `event` text.

#include "codecs.hpp"

#include <vorn_common/record_policies.hpp>

namespace quor_py::contract {

using vorn_common::RecordDescription,
      vorn_common::optional_field,
      vorn_common::read_json_document,
      vorn_common::required_field,
      vorn_common::write_generic;

namespace {

// Every run event: the object or the positional array form, unknown keys skipped, opening with
// its kind (`event`).
template <class R>
RecordDescription<R> run_event_record(std::string name) {
    // Only the field list is replaced below, so whatever else array_record sets on the description
    // stays in force for the events.
    RecordDescription<R> d = vorn_common::array_record<R>(std::move(name));
    // Assignment, not an append: it drops any fields the base description had, so the kind is at
    // index 0. The order of the fields matters because the array form is positional. For
    // RunStartedEvent, `event` is at 0, `run_id` at 1 and `config_path` at 2; a field inserted
    // between them would shift the later ones and change the meaning of arrays already written.
    d.fields = {required_field("event", &R::event)};
    return d;
}

}  // namespace

// The texts are part of the wire format. RunCompletedEvent and RunFailedEvent list the same two
// field names, `event` and `final_envelope`, so the field names alone cannot tell them apart; the
// kind text does.
VORN_ENUM_DESCRIPTION(RunStartedEventKind, {RunStartedEventKind::RunStarted, "run_started"})
VORN_ENUM_DESCRIPTION(RunCompletedEventKind, {RunCompletedEventKind::RunCompleted, "run_completed"})
VORN_ENUM_DESCRIPTION(RunFailedEventKind, {RunFailedEventKind::RunFailed, "run_failed"})
VORN_ENUM_DESCRIPTION(AnalysisStartedEventKind, {AnalysisStartedEventKind::AnalysisStarted, "analysis_started"})
VORN_ENUM_DESCRIPTION(AnalysisCompletedEventKind, {AnalysisCompletedEventKind::AnalysisCompleted, "analysis_completed"})
VORN_ENUM_DESCRIPTION(AnalysisFailedEventKind, {AnalysisFailedEventKind::AnalysisFailed, "analysis_failed"})
VORN_ENUM_DESCRIPTION(CheckpointEventKind, {CheckpointEventKind::Checkpoint, "checkpoint"})

VORN_RECORD_DESCRIPTION(run_event_record, RunStartedEvent, optional_field("run_id", &R::run_id),
                        required_field("config_path", &R::config_path), required_field("dry_run", &R::dry_run),
                        required_field("analysis_count", &R::analysis_count), required_field("completed", &R::completed),
                        required_field("total", &R::total), required_field("progress_pct", &R::progress_pct),
                        optional_field("eta_ms", &R::eta_ms))
VORN_RECORD_DESCRIPTION(run_event_record, RunCompletedEvent, required_field("final_envelope", &R::final_envelope))
VORN_RECORD_DESCRIPTION(run_event_record, RunFailedEvent, required_field("final_envelope", &R::final_envelope))
VORN_RECORD_DESCRIPTION(run_event_record, AnalysisStartedEvent, required_field("index", &R::index),
                        required_field("analysis", &R::analysis), required_field("out", &R::out),
                        required_field("completed", &R::completed), required_field("total", &R::total),
                        required_field("progress_pct", &R::progress_pct), optional_field("eta_ms", &R::eta_ms))
VORN_RECORD_DESCRIPTION(run_event_record, AnalysisCompletedEvent, required_field("index", &R::index),
                        required_field("analysis", &R::analysis), required_field("status", &R::status),
                        required_field("out", &R::out), optional_field("timing_ms", &R::timing_ms),
                        required_field("completed", &R::completed), required_field("total", &R::total),
                        required_field("progress_pct", &R::progress_pct), optional_field("eta_ms", &R::eta_ms))
VORN_RECORD_DESCRIPTION(run_event_record, AnalysisFailedEvent, optional_field("index", &R::index),
                        optional_field("analysis", &R::analysis), required_field("error", &R::error),
                        required_field("completed", &R::completed), required_field("total", &R::total),
                        required_field("progress_pct", &R::progress_pct), optional_field("eta_ms", &R::eta_ms))
VORN_RECORD_DESCRIPTION(run_event_record, CheckpointEvent, required_field("analysis_index", &R::analysis_index),
                        required_field("analysis_name", &R::analysis_name),
                        required_field("frames_processed", &R::frames_processed),
                        optional_field("frames_total", &R::frames_total), optional_field("progress_pct", &R::progress_pct),
                        optional_field("eta_ms", &R::eta_ms))

RunStartedEvent read_run_started_event(std::string_view text) { return read_json_document<RunStartedEvent>(text); }
// The caller picks the reader, so it has to know which event the text holds before calling; none
// of these functions chooses a type from `event`. The event itself is returned, not an optional,
// so the return value has no empty state for unreadable text.
RunCompletedEvent read_run_completed_event(std::string_view text) { return read_json_document<RunCompletedEvent>(text); }
RunFailedEvent read_run_failed_event(std::string_view text) { return read_json_document<RunFailedEvent>(text); }
// Here `index` and `analysis` are required, and `eta_ms` is the only field that may be absent.
AnalysisStartedEvent read_analysis_started_event(std::string_view text) {
    return read_json_document<AnalysisStartedEvent>(text);
}
AnalysisCompletedEvent read_analysis_completed_event(std::string_view text) {
    return read_json_document<AnalysisCompletedEvent>(text);
}
// Unlike the started and completed events, `index` and `analysis` are optional here, so a failure
// tied to no particular analysis can still be read. Code that matches failures to earlier events
// must handle both being absent.
AnalysisFailedEvent read_analysis_failed_event(std::string_view text) { return read_json_document<AnalysisFailedEvent>(text); }
// A checkpoint names its analysis with `analysis_index` and `analysis_name`, not `index` and
// `analysis`, and its `progress_pct` is optional, though the run-started and analysis events
// require theirs.
CheckpointEvent read_checkpoint_event(std::string_view text) { return read_json_document<CheckpointEvent>(text); }

// Writing uses the same description as reading, so a field renamed there changes in both
// directions. The result is a plain nlohmann::json, whose objects keep their keys sorted:
// `analysis_count` comes before `event`, whatever the order of the description.
nlohmann::json to_json(const RunStartedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const RunCompletedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const RunFailedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const AnalysisStartedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const AnalysisCompletedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const AnalysisFailedEvent& value) { return write_generic(value); }
// These overloads take the value and return the document. They are not the two-argument
// to_json(json&, const T&) hook that nlohmann's library looks for when a value is assigned to a
// json, so callers call them by name.
nlohmann::json to_json(const CheckpointEvent& value) { return write_generic(value); }

}  // namespace quor_py::contract
