// Record descriptions of the simulate contract and request reading.

#include "vorn_cg/simulate/contract.hpp"

namespace vorn_cg::simulate_contract {

namespace {

using vorn_common::defaulted_field;
using vorn_common::JsonCodec;
using vorn_common::nullable_field;
using vorn_common::optional_field;
using vorn_common::RecordDescription;
using vorn_common::required_field;
using vorn_common::UnknownKeys;
using vorn_common::WriteWhen;

// The list of field descriptions for one record type `R`, the form in which the makers below take
// them.
template <class R>
using Fields = std::vector<vorn_common::RecordField<R>>;

// Request records: closed, readable from the array form, optional values shown with "default": null.
template <class R>
RecordDescription<R> request_record(std::string name, Fields<R> fields = {}, bool optional_default_null = true) {
    // Sets how strictly a request is read. The schema that schema_json publishes for
    // SimulateRequest is made from the same record type, so a change here can alter both reading
    // and schema.
    RecordDescription<R> d;
    d.name = std::move(name);
    // A misspelled key, such as "coordnates", is reported instead of being dropped without a word,
    // which matters most for optional fields, where nothing else would show the mistake.
    d.unknown_keys = UnknownKeys::Refuse;
    d.array_form = true;
    d.optional_default_null = optional_default_null;
    // `fields` is a by-value parameter, so it can be moved into the description instead of copied.
    d.fields = std::move(fields);
    return d;
}
// The request itself: a request record whose optional values publish no default.
template <class R>
RecordDescription<R> top_request_record(std::string name) {
    // This maker accepts a name and nothing else, so it passes an empty list; the fields written
    // for SimulateRequest below do not come through here. The false is the one difference from the
    // other request records, so strictness and the array form stay the same.
    return request_record<R>(std::move(name), {}, false);
}

// Output records: unknown keys skipped.
template <class R>
RecordDescription<R> output_record(std::string name, Fields<R> fields = {}) {
    // A reader of a plan or status passes over keys it does not know, so a document with an extra
    // key can still be read. The array form and the default setting are not touched and keep the
    // initial values of RecordDescription.
    RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = UnknownKeys::Skip;
    d.fields = std::move(fields);
    return d;
}

// An optional text defaulting to nothing, written as null when absent.
template <class R>
auto null_default(const char* key, std::optional<std::string> R::*member) {
    // The codec is the one for a plain text, since the field description itself deals with
    // absence. A stage without an ensemble is therefore written with "ensemble": null, not without
    // the key.
    return optional_field<JsonCodec<std::string>, R>(key, member, WriteWhen::NullIfAbsent);
}

// An optional value without default that is always written (null when absent).
template <class R, class T>
auto nullable(const char* key, std::optional<T> R::*member) {
    // Here the codec handles the optional as a whole, null included. `T` is deduced from the
    // member, so one helper serves "run_id" as well as "exists".
    return nullable_field<JsonCodec<std::optional<T>>, R>(key, member);
}

}  // namespace

// In the field lists `R` stands for the record named in the second argument. Inner records are
// described before those that hold them: system, stage and protocol before the request, artifact
// and command before the plan. The quoted keys are what documents contain, so a member can be
// renamed freely but a key cannot. A required field has to be present, yet may be blank;
// validate_request refuses blank coordinates and topology. Defaults are functions, so each use
// gets a fresh value.
VORN_RECORD_DESCRIPTION(request_record, SimulationSystem,
            required_field("coordinates", &R::coordinates), required_field("topology", &R::topology), null_default("index", &R::index),
            defaulted_field("parameters", &R::parameters, [] { return std::vector<std::string>{}; }),
            null_default("build_manifest", &R::build_manifest), null_default("fitting_report", &R::fitting_report))

VORN_RECORD_DESCRIPTION(request_record, SimulationStage,
            required_field("name", &R::name), required_field("type", &R::type), null_default("ensemble", &R::ensemble),
            defaulted_field("files", &R::files, [] { return TextMap{}; }),
            defaulted_field("parameters", &R::parameters, [] { return ValueMap{}; }))

VORN_RECORD_DESCRIPTION(request_record, SimulationProtocol,
            required_field("stages", &R::stages))

VORN_RECORD_DESCRIPTION(request_record, SimulationExecution,
            defaulted_field("mode", &R::mode, [] { return std::string("external"); }),
            null_default("work_dir", &R::work_dir),
            defaulted_field("resources", &R::resources, [] { return ValueMap{}; }))

VORN_RECORD_DESCRIPTION(request_record, SimulationOutputs,
            defaulted_field("manifest", &R::manifest, [] { return std::string("simulation_manifest.json"); }),
            defaulted_field("plan", &R::plan, [] { return std::string("simulation_plan.json"); }))

VORN_RECORD_DESCRIPTION(top_request_record, SimulateRequest,
            defaulted_field("schema_version", &R::schema_version, [] { return std::string(kSchemaVersion); }),
            nullable("run_id", &R::run_id), required_field("engine", &R::engine), required_field("system", &R::system),
            required_field("protocol", &R::protocol),
            defaulted_field("execution", &R::execution, [] { return SimulationExecution{}; }),
            defaulted_field("outputs", &R::outputs, [] { return SimulationOutputs{}; }))

VORN_RECORD_DESCRIPTION(output_record, SimulationArtifact,
            required_field("role", &R::role), required_field("path", &R::path),
            required_field("required", &R::required), nullable("exists", &R::exists))

VORN_RECORD_DESCRIPTION(output_record, SimulationCommand,
            required_field("stage", &R::stage), required_field("label", &R::label),
            required_field("program", &R::program), required_field("args", &R::args), nullable("cwd", &R::cwd),
            required_field("produces", &R::produces))

VORN_RECORD_DESCRIPTION(vorn_common::agent::problem_description, SimulationIssue)

VORN_RECORD_DESCRIPTION(output_record, SimulationEnvironment,
            required_field("engine", &R::engine), required_field("required_programs", &R::required_programs),
            required_field("gpu", &R::gpu), required_field("cpu", &R::cpu), required_field("notes", &R::notes))

VORN_RECORD_DESCRIPTION(output_record, SimulationPlan,
            required_field("schema_version", &R::schema_version), required_field("status", &R::status), nullable("run_id", &R::run_id),
            required_field("engine", &R::engine), required_field("execution_mode", &R::execution_mode),
            nullable("work_dir", &R::work_dir), required_field("required_inputs", &R::required_inputs),
            required_field("commands", &R::commands), required_field("expected_outputs", &R::expected_outputs),
            required_field("checkpoints", &R::checkpoints), required_field("environment", &R::environment),
            required_field("warnings", &R::warnings))

VORN_RECORD_DESCRIPTION(output_record, SimulationStatus,
            required_field("schema_version", &R::schema_version), required_field("status", &R::status),
            required_field("run_dir", &R::run_dir), required_field("detected_files", &R::detected_files),
            required_field("completed_stages", &R::completed_stages), required_field("failed_stages", &R::failed_stages),
            required_field("stopped_stages", &R::stopped_stages), required_field("running_stages", &R::running_stages),
            required_field("interrupted_stages", &R::interrupted_stages),
            nullable("last_checkpoint", &R::last_checkpoint), nullable("next_command", &R::next_command),
            required_field("restart_capable", &R::restart_capable), required_field("warnings", &R::warnings))

SimulateRequest read_request(std::string_view text) { return vorn_common::read_json_document<SimulateRequest>(text); }
// Also fills `texts` with the numbers as they were written, which validate_request needs to judge
// counts such as 50000.0. Both JSON entry points use this overload and pass a new `texts` for each
// request, as the entries belong to one document. A request that cannot be read ends in a
// RecordReadError, which they turn into an issue.
SimulateRequest read_request(std::string_view text, vorn_common::NumberTexts& texts) {
    // The empty braces leave the middle argument at its default value; it has to be written out
    // because `texts` comes after it.
    return vorn_common::read_json_document<SimulateRequest>(text, {}, texts);
}

}  // namespace vorn_cg::simulate_contract
