/*
 * Maps the request, settings, result, charge and engine records to and from JSON, one table of
 * fields per record. Each table names the policy for the whole record and then says, per field,
 * whether it must be present, may be absent or has a default. Records nest through their fields,
 * so reading a request also applies the tables of its engine, molecule and task. Required members
 * have no fallback, while defaults come from small callables. Some integer fields name a codec
 * explicitly, which has to suit the C++ type of the member.
 */
#include "vorn_qm/records.hpp"

#include "vorn_common/record_policies.hpp"

namespace vorn_qm {

using vorn_common::defaulted_field;
using vorn_common::JsonCodec;
using vorn_common::ListCodec;
using vorn_common::optional_field;
using vorn_common::required_field;
using vorn_common::U128Codec;
using vorn_common::UnknownKeys;
using vorn_common::UsizeCodec;
using vorn_common::WriteWhen;

namespace {

// Optional fields given this setting are written as null when they hold no value, so the key stays
// visible in the output: a task without a basis still shows "basis": null. The atom_labels and
// projection fields of ChargeManifest do not pass it and take the default of optional_field
// instead. Dropping the argument from a field can therefore change the written document even
// though reading stays the same.
constexpr WriteWhen kNull = WriteWhen::NullIfAbsent;

// Request-side records refuse undeclared and repeated members, read the positional array form,
// and publish "default": null for their optional members.
template <class R>
RecordDescription<R> closed(std::string name) {
    // Holds only the policy for the record as a whole; the fields come from the list at each use.
    // The request, its nested parts and the engine settings all go through here, so changing one
    // flag changes how all of them are read or published. The smallest request these tables accept
    // names just engine, molecule and task. Its runtime then gets the work folder
    // "results/qm/work" and keep_raw true, while threads and memory_mb stay absent.
    RecordDescription<R> d;
    // The name arrives by value and is moved in, so the description owns its text and does not
    // depend on the caller's string.
    d.name = std::move(name);
    // A misspelt member is an error instead of a silent default: "memory" in place of "memory_mb"
    // would otherwise leave the limit unset without a word. The check covers the members of the
    // record itself. Free-form maps such as the engine's settings and the ORCA blocks are single
    // fields here, so the keys inside them are not compared with this table. A new request member
    // must be listed in its table before any input may use it.
    d.unknown_keys = UnknownKeys::Refuse;
    // With the positional form, the order of the fields in a table is part of the input format. A
    // molecule is read as source, charge, multiplicity, units, so an array with 0 and 1 after the
    // source means charge 0 and multiplicity 1. Swapping those two lines would read the same array
    // as charge 1 and multiplicity 0, with no error from the types. Inserting a field in the
    // middle shifts the later ones in the same way, so the end is the place that leaves existing
    // positions alone.
    d.array_form = true;
    // This concerns the fields declared optional. Those declared with a default have a value of
    // their own: in a task the basis is optional and so gets null, while properties defaults to an
    // empty list and convergence to an empty specification. Moving a field from one kind to the
    // other therefore changes the published default as well as what the code finds when the member
    // is missing.
    d.optional_default_null = true;
    return d;
}

// Output records (written, never read back; no defaults and no "additionalProperties" published)
// are vorn_common's plain records; the charge documents' are plain records that publish "default":
// null for their optional members (plain_nulls_record) or are also read from the positional array
// form (array_record).

using vorn_common::field_defaults::value;

}  // namespace

namespace contract {

using U64List = ListCodec<UsizeCodec>;

// No member is required here, so an empty object is accepted and gives kind "file", no path and an
// empty frame list. The table does not tie the members together: a file source without a path
// passes this stage, and so does a trajectory without a topology. Frames are read through the list
// codec, which applies the index codec to each element. Their default is a callable that builds a
// new empty vector per call, so records do not share one list. The same pattern serves the list
// and map defaults in the tables below.
VORN_RECORD_DESCRIPTION(closed, MoleculeSource,
            defaulted_field("kind", &R::kind, value<std::string>("file")),
            optional_field("path", &R::path, kNull),
            optional_field("format", &R::format, kNull),
            optional_field("topology", &R::topology, kNull),
            optional_field("trajectory", &R::trajectory, kNull),
            optional_field("selection", &R::selection, kNull),
            optional_field("environment_selection", &R::environment_selection, kNull),
            defaulted_field<U64List>("frames", &R::frames, [] { return std::vector<std::uint64_t>{}; }))

VORN_RECORD_DESCRIPTION(closed, QmMoleculeSpec,
            required_field("source", &R::source),
            required_field("charge", &R::charge),
            required_field("multiplicity", &R::multiplicity),
            defaulted_field("units", &R::units, value<std::string>("angstrom")))

VORN_RECORD_DESCRIPTION(closed, QmEngineSpec,
            required_field("name", &R::name),
            defaulted_field("mode", &R::mode, value<std::string>("cli")),
            optional_field("executable", &R::executable, kNull),
            defaulted_field("version_policy", &R::version_policy, value<std::string>("record")),
            defaulted_field("settings", &R::settings, [] { return JsonMap{}; }))

VORN_RECORD_DESCRIPTION(closed, QmConvergenceSpec,
            optional_field("energy_tol", &R::energy_tol, kNull),
            optional_field("gradient_tol", &R::gradient_tol, kNull),
            optional_field("max_iterations", &R::max_iterations, kNull))

VORN_RECORD_DESCRIPTION(closed, QmTaskSpec,
            required_field("kind", &R::kind),
            required_field("method", &R::method),
            optional_field("basis", &R::basis, kNull),
            optional_field("charge_model", &R::charge_model, kNull),
            defaulted_field("properties", &R::properties, [] { return std::vector<std::string>{}; }),
            defaulted_field("convergence", &R::convergence, [] { return QmConvergenceSpec{}; }))

VORN_RECORD_DESCRIPTION(closed, QmRuntimeSpec,
            defaulted_field("work_dir", &R::work_dir, value<std::string>("results/qm/work")),
            optional_field("threads", &R::threads, kNull),
            optional_field("memory_mb", &R::memory_mb, kNull),
            optional_field("scratch_dir", &R::scratch_dir, kNull),
            defaulted_field("keep_raw", &R::keep_raw, value(true)))

VORN_RECORD_DESCRIPTION(closed, QmOutputSpec,
            defaulted_field("out_dir", &R::out_dir, value<std::string>("results/qm")),
            defaulted_field("write_json", &R::write_json, value(true)),
            defaulted_field("write_npz", &R::write_npz, value(false)),
            defaulted_field("write_xyz", &R::write_xyz, value(false)))

VORN_RECORD_DESCRIPTION(closed, QmValidationSpec,
            defaulted_field("depth", &R::depth, value<std::string>("shallow")))

VORN_RECORD_DESCRIPTION(closed, QmRequest,
            defaulted_field("schema_version", &R::schema_version, value<std::string>(kAgentSchema)),
            optional_field("request_id", &R::request_id, kNull),
            required_field("engine", &R::engine),
            required_field("molecule", &R::molecule),
            required_field("task", &R::task),
            defaulted_field("runtime", &R::runtime, [] { return QmRuntimeSpec{}; }),
            defaulted_field("output", &R::output, [] { return QmOutputSpec{}; }),
            defaulted_field("validation", &R::validation, [] { return QmValidationSpec{}; }))

VORN_RECORD_DESCRIPTION(closed, OrcaSettings,
            defaulted_field("keywords", &R::keywords, [] { return std::vector<std::string>{}; }),
            defaulted_field("blocks", &R::blocks, [] { return JsonMap{}; }),
            defaulted_field("export_molden", &R::export_molden, value(false)),
            optional_field("basename", &R::basename, kNull),
            optional_field("moinp", &R::moinp, kNull),
            optional_field("orca_2mkl_executable", &R::orca_2mkl_executable, kNull),
            optional_field("orca_directory", &R::orca_directory, kNull))

VORN_RECORD_DESCRIPTION(closed, ChargeProjectionRuleInput,
            required_field<UsizeCodec>("source_atom", &R::source_atom),
            required_field<U64List>("target_atoms", &R::target_atoms),
            defaulted_field("weights", &R::weights, [] { return std::vector<double>{}; }))

VORN_RECORD_DESCRIPTION(closed, ChargeDeployableSetInput,
            required_field("name", &R::name),
            required_field<U64List>("atom_indices", &R::atom_indices),
            optional_field("role", &R::role, kNull))

VORN_RECORD_DESCRIPTION(closed, ChargeProjectionSettings,
            required_field("policy", &R::policy),
            optional_field("retained_source_policy", &R::retained_source_policy, kNull),
            defaulted_field("redistribution", &R::redistribution, [] { return std::vector<ChargeProjectionRuleInput>{}; }),
            defaulted_field("deployable_sets", &R::deployable_sets, [] { return std::vector<ChargeDeployableSetInput>{}; }))

VORN_RECORD_DESCRIPTION(closed, MultiwfnSettings,
            optional_field("input_file", &R::input_file, kNull),
            optional_field("gas_input_file", &R::gas_input_file, kNull),
            optional_field("solvent_input_file", &R::solvent_input_file, kNull),
            optional_field("delta", &R::delta, kNull),
            optional_field("charge_projection", &R::charge_projection, kNull),
            optional_field("lib_dir", &R::lib_dir, kNull),
            optional_field("multiwfn_path", &R::multiwfn_path, kNull),
            optional_field("grid_quality", &R::grid_quality, kNull),
            optional_field("menu_script", &R::menu_script, kNull),
            optional_field("menu_script_file", &R::menu_script_file, kNull),
            defaulted_field("expected_outputs", &R::expected_outputs, [] { return std::vector<std::string>{}; }))

VORN_RECORD_DESCRIPTION(closed, Resp2Settings,
            defaulted_field("delta", &R::delta, value(0.5)))

VORN_RECORD_DESCRIPTION(closed, Resp2WorkflowSettings,
            defaulted_field("qm_engine", &R::qm_engine, value<std::string>("orca")),
            defaulted_field("fit_engine", &R::fit_engine, value<std::string>("multiwfn")),
            optional_field("orca_executable", &R::orca_executable, kNull),
            optional_field("orca_2mkl_executable", &R::orca_2mkl_executable, kNull),
            optional_field("orca_directory", &R::orca_directory, kNull),
            optional_field("multiwfn_executable", &R::multiwfn_executable, kNull),
            required_field("gas", &R::gas),
            required_field("solution", &R::solution),
            defaulted_field("resp2", &R::resp2, [] { return Resp2Settings{}; }),
            optional_field("charge_projection", &R::charge_projection, kNull))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, QmArtifact,
            required_field("path", &R::path), required_field("format", &R::format), required_field("kind", &R::kind))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, QmEngineSummary,
            required_field("name", &R::name), optional_field("version", &R::version, kNull),
            optional_field("command", &R::command, kNull))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, QmTaskSummary,
            required_field("kind", &R::kind), required_field("method", &R::method),
            optional_field("basis", &R::basis, kNull))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, QmResultSummary,
            optional_field("energy_hartree", &R::energy_hartree, kNull),
            optional_field("converged", &R::converged, kNull),
            optional_field<UsizeCodec>("n_atoms", &R::n_atoms, kNull),
            optional_field<U128Codec>("wall_time_ms", &R::wall_time_ms, kNull))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, QmResultEnvelope,
            required_field("schema_version", &R::schema_version),
            required_field("status", &R::status),
            required_field("exit_code", &R::exit_code),
            optional_field("request_id", &R::request_id, kNull),
            required_field("engine", &R::engine),
            required_field("task", &R::task),
            required_field("summary", &R::summary),
            required_field("properties", &R::properties),
            required_field("artifacts", &R::artifacts),
            required_field("warnings", &R::warnings),
            required_field<U128Codec>("elapsed_ms", &R::elapsed_ms))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, JobManifest,
            required_field("schema_version", &R::schema_version),
            optional_field("request_id", &R::request_id, kNull),
            required_field("engine", &R::engine),
            required_field("task", &R::task),
            required_field("molecule", &R::molecule),
            required_field("artifacts", &R::artifacts),
            required_field("provenance", &R::provenance))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, EspManifest,
            required_field("schema_version", &R::schema_version),
            optional_field("grid_path", &R::grid_path, kNull),
            optional_field("grid_format", &R::grid_format, kNull),
            required_field("potential_unit", &R::potential_unit),
            required_field("coordinate_unit", &R::coordinate_unit),
            optional_field<UsizeCodec>("point_count", &R::point_count, kNull),
            required_field("provenance", &R::provenance))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, CubeManifest,
            required_field("schema_version", &R::schema_version),
            required_field("property", &R::property),
            required_field("grid_path", &R::grid_path),
            required_field("grid_format", &R::grid_format),
            required_field("coordinate_unit", &R::coordinate_unit),
            optional_field("value_unit", &R::value_unit, kNull),
            optional_field<UsizeCodec>("point_count", &R::point_count, kNull),
            required_field("provenance", &R::provenance))

VORN_RECORD_DESCRIPTION(vorn_common::plain_nulls_record, ChargeDeployableSet,
            required_field("name", &R::name),
            required_field<U64List>("atom_indices", &R::atom_indices),
            required_field("charges_e", &R::charges_e),
            optional_field("role", &R::role, kNull))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, ChargeRedistributionRule,
            required_field<UsizeCodec>("source_atom", &R::source_atom),
            required_field<U64List>("target_atoms", &R::target_atoms),
            required_field("weights", &R::weights),
            required_field("source_charge_e", &R::source_charge_e))

VORN_RECORD_DESCRIPTION(vorn_common::array_record, ChargeProjectionManifest,
            required_field("policy", &R::policy),
            defaulted_field("projected_charges_e", &R::projected_charges_e, [] { return std::vector<double>{}; }),
            defaulted_field("deployable_sets", &R::deployable_sets, [] { return std::vector<ChargeDeployableSet>{}; }),
            defaulted_field("redistribution", &R::redistribution, [] { return std::vector<ChargeRedistributionRule>{}; }),
            defaulted_field("provenance", &R::provenance, [] { return JsonMap{}; }))

VORN_RECORD_DESCRIPTION(vorn_common::array_record, ChargeManifest,
            required_field("schema_version", &R::schema_version),
            required_field("model", &R::model),
            required_field("charge_unit", &R::charge_unit),
            optional_field("total_charge_e", &R::total_charge_e, kNull),
            required_field("atom_charges_e", &R::atom_charges_e),
            optional_field("atom_labels", &R::atom_labels),
            optional_field("projection", &R::projection),
            required_field("provenance", &R::provenance))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, PolymerChargeManifest,
            required_field("schema_version", &R::schema_version),
            required_field("source_charge_manifest", &R::source_charge_manifest),
            required_field("source_model", &R::source_model),
            required_field("repeat_set", &R::repeat_set),
            required_field<UsizeCodec>("repeat_count", &R::repeat_count),
            required_field("terminal_policy", &R::terminal_policy),
            required_field("charge_unit", &R::charge_unit),
            required_field("total_charge_e", &R::total_charge_e),
            required_field("repeat_charges_e", &R::repeat_charges_e),
            required_field("atom_charges_e", &R::atom_charges_e),
            defaulted_field("provenance", &R::provenance, [] { return JsonMap{}; }))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, VornBuildChargeAtom,
            required_field<UsizeCodec>("index", &R::index), required_field("charge_e", &R::charge_e))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, VornBuildChargeManifest,
            required_field("schema_version", &R::schema_version),
            required_field("net_charge_e", &R::net_charge_e),
            required_field<UsizeCodec>("atom_count", &R::atom_count),
            required_field("atom_charges", &R::atom_charges),
            required_field("partial_charges", &R::partial_charges),
            defaulted_field("provenance", &R::provenance, [] { return JsonMap{}; }))

}  // namespace contract

namespace engines {

// These two tables give the capability document its shape: the outer record holds the probes as a
// list, and each probe is written by the table here. An engine without a known path or version
// keeps both keys with null, so a consumer can tell engines apart by the installed flag and need
// not test for missing keys. The supported tasks appear at both levels, per engine and for the
// whole program, and the two lists are separate fields filled independently. A member added to
// either struct stays out of the document until it is listed here.
VORN_RECORD_DESCRIPTION(vorn_common::plain_record, EngineProbe,
            required_field("engine", &R::engine),
            required_field("installed", &R::installed),
            optional_field("executable_path", &R::executable_path, kNull),
            optional_field("version", &R::version, kNull),
            required_field("license_status", &R::license_status),
            required_field("supported_tasks", &R::supported_tasks),
            required_field("warnings", &R::warnings))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, EngineCapabilities,
            required_field("schema_version", &R::schema_version),
            required_field("engines", &R::engines),
            required_field("supported_tasks", &R::supported_tasks))

}  // namespace engines
}  // namespace vorn_qm
