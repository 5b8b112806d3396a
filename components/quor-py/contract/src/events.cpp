// The run events: the run-level events, the analysis progress events and the checkpoint event,
// each with a kind enumeration that admits only its own `event` text.

#include "codecs.hpp"

namespace quor_py::contract {

using vorn_common::EnumDescription,
      vorn_common::RecordDescription,
      vorn_common::UnknownKeys,
      vorn_common::optional_field,
      vorn_common::read_json_document,
      vorn_common::required_field,
      vorn_common::write_generic;

namespace {

template <class E>
EnumDescription<E> single_kind(std::string name, E member, std::string text) {
    return EnumDescription<E>{std::move(name), {{member, std::move(text)}}};
}

}  // namespace

const EnumDescription<RunStartedEventKind>& describe_enum(std::type_identity<RunStartedEventKind>) {
    static const auto d = single_kind("RunStartedEventKind", RunStartedEventKind::RunStarted, "run_started");
    return d;
}
const EnumDescription<RunCompletedEventKind>& describe_enum(std::type_identity<RunCompletedEventKind>) {
    static const auto d = single_kind("RunCompletedEventKind", RunCompletedEventKind::RunCompleted, "run_completed");
    return d;
}
const EnumDescription<RunFailedEventKind>& describe_enum(std::type_identity<RunFailedEventKind>) {
    static const auto d = single_kind("RunFailedEventKind", RunFailedEventKind::RunFailed, "run_failed");
    return d;
}
const EnumDescription<AnalysisStartedEventKind>& describe_enum(std::type_identity<AnalysisStartedEventKind>) {
    static const auto d =
        single_kind("AnalysisStartedEventKind", AnalysisStartedEventKind::AnalysisStarted, "analysis_started");
    return d;
}
const EnumDescription<AnalysisCompletedEventKind>& describe_enum(std::type_identity<AnalysisCompletedEventKind>) {
    static const auto d =
        single_kind("AnalysisCompletedEventKind", AnalysisCompletedEventKind::AnalysisCompleted, "analysis_completed");
    return d;
}
const EnumDescription<AnalysisFailedEventKind>& describe_enum(std::type_identity<AnalysisFailedEventKind>) {
    static const auto d = single_kind("AnalysisFailedEventKind", AnalysisFailedEventKind::AnalysisFailed, "analysis_failed");
    return d;
}
const EnumDescription<CheckpointEventKind>& describe_enum(std::type_identity<CheckpointEventKind>) {
    static const auto d = single_kind("CheckpointEventKind", CheckpointEventKind::Checkpoint, "checkpoint");
    return d;
}

const RecordDescription<RunStartedEvent>& describe_record(std::type_identity<RunStartedEvent>) {
    using R = RunStartedEvent;
    static const RecordDescription<R> d{"RunStartedEvent", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("event", &R::event),
                                            optional_field("run_id", &R::run_id),
                                            required_field("config_path", &R::config_path),
                                            required_field("dry_run", &R::dry_run),
                                            required_field("analysis_count", &R::analysis_count),
                                            required_field("completed", &R::completed),
                                            required_field("total", &R::total),
                                            required_field("progress_pct", &R::progress_pct),
                                            optional_field("eta_ms", &R::eta_ms),
                                        }};
    return d;
}

const RecordDescription<RunCompletedEvent>& describe_record(std::type_identity<RunCompletedEvent>) {
    using R = RunCompletedEvent;
    static const RecordDescription<R> d{"RunCompletedEvent", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("event", &R::event),
                                            required_field("final_envelope", &R::final_envelope),
                                        }};
    return d;
}

const RecordDescription<RunFailedEvent>& describe_record(std::type_identity<RunFailedEvent>) {
    using R = RunFailedEvent;
    static const RecordDescription<R> d{"RunFailedEvent", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("event", &R::event),
                                            required_field("final_envelope", &R::final_envelope),
                                        }};
    return d;
}

const RecordDescription<AnalysisStartedEvent>& describe_record(std::type_identity<AnalysisStartedEvent>) {
    using R = AnalysisStartedEvent;
    static const RecordDescription<R> d{"AnalysisStartedEvent", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("event", &R::event),
                                            required_field("index", &R::index),
                                            required_field("analysis", &R::analysis),
                                            required_field("out", &R::out),
                                            required_field("completed", &R::completed),
                                            required_field("total", &R::total),
                                            required_field("progress_pct", &R::progress_pct),
                                            optional_field("eta_ms", &R::eta_ms),
                                        }};
    return d;
}

const RecordDescription<AnalysisCompletedEvent>& describe_record(std::type_identity<AnalysisCompletedEvent>) {
    using R = AnalysisCompletedEvent;
    static const RecordDescription<R> d{"AnalysisCompletedEvent", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("event", &R::event),
                                            required_field("index", &R::index),
                                            required_field("analysis", &R::analysis),
                                            required_field("status", &R::status),
                                            required_field("out", &R::out),
                                            optional_field("timing_ms", &R::timing_ms),
                                            required_field("completed", &R::completed),
                                            required_field("total", &R::total),
                                            required_field("progress_pct", &R::progress_pct),
                                            optional_field("eta_ms", &R::eta_ms),
                                        }};
    return d;
}

const RecordDescription<AnalysisFailedEvent>& describe_record(std::type_identity<AnalysisFailedEvent>) {
    using R = AnalysisFailedEvent;
    static const RecordDescription<R> d{"AnalysisFailedEvent", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("event", &R::event),
                                            optional_field("index", &R::index),
                                            optional_field("analysis", &R::analysis),
                                            required_field("error", &R::error),
                                            required_field("completed", &R::completed),
                                            required_field("total", &R::total),
                                            required_field("progress_pct", &R::progress_pct),
                                            optional_field("eta_ms", &R::eta_ms),
                                        }};
    return d;
}

const RecordDescription<CheckpointEvent>& describe_record(std::type_identity<CheckpointEvent>) {
    using R = CheckpointEvent;
    static const RecordDescription<R> d{"CheckpointEvent", UnknownKeys::Skip, true, nullptr,
                                        {
                                            required_field("event", &R::event),
                                            required_field("analysis_index", &R::analysis_index),
                                            required_field("analysis_name", &R::analysis_name),
                                            required_field("frames_processed", &R::frames_processed),
                                            optional_field("frames_total", &R::frames_total),
                                            optional_field("progress_pct", &R::progress_pct),
                                            optional_field("eta_ms", &R::eta_ms),
                                        }};
    return d;
}

RunStartedEvent read_run_started_event(std::string_view text) { return read_json_document<RunStartedEvent>(text); }
RunCompletedEvent read_run_completed_event(std::string_view text) { return read_json_document<RunCompletedEvent>(text); }
RunFailedEvent read_run_failed_event(std::string_view text) { return read_json_document<RunFailedEvent>(text); }
AnalysisStartedEvent read_analysis_started_event(std::string_view text) {
    return read_json_document<AnalysisStartedEvent>(text);
}
AnalysisCompletedEvent read_analysis_completed_event(std::string_view text) {
    return read_json_document<AnalysisCompletedEvent>(text);
}
AnalysisFailedEvent read_analysis_failed_event(std::string_view text) { return read_json_document<AnalysisFailedEvent>(text); }
CheckpointEvent read_checkpoint_event(std::string_view text) { return read_json_document<CheckpointEvent>(text); }

nlohmann::json to_json(const RunStartedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const RunCompletedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const RunFailedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const AnalysisStartedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const AnalysisCompletedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const AnalysisFailedEvent& value) { return write_generic(value); }
nlohmann::json to_json(const CheckpointEvent& value) { return write_generic(value); }

}  // namespace quor_py::contract
