/*
 * Plain value records that carry one QM request from its JSON form through an engine adapter to
 * the written results. A QmRequest nests its engine, molecule, task, runtime, output and
 * validation parts by value, and the job manifest takes over the engine, task and molecule types
 * unchanged, so a field added to one of those shows up in both. Optional fields keep "not given"
 * apart from zero, false or empty text. The structs check nothing themselves: ranges, matching
 * list lengths and index limits are the business of the code that reads them, such as the charge
 * projection.
 */
#pragma once
// The records of the QM agent contract: the request "vorn-qm.agent.v1" with its engine settings
// records, the result envelope, the manifests written by the engine adapters and the charge tools,
// and the engine probe records. Each record is described once (vorn_common/record.hpp); that one
// description reads it with path-aware faults, writes it and gives its JSON Schema.

#include "vorn_common/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_qm {

// Starting schema_version of the request, the result envelope and the capabilities record, so a
// change here moves all three together. OutputInspection in inspection.hpp spells the same text as
// its own literal and has to be changed with it.
inline constexpr const char* kAgentSchema = "vorn-qm.agent.v1";

using vorn_common::JsonMap;
using vorn_common::OrderedJson;
using vorn_common::RecordDescription;

namespace contract {

// ---- the request -----------------------------------------------------------------------------

struct MoleculeSource {
    std::string kind = "file";
    // Optional although the starting kind is "file", so a reader has to check that it is set
    // before opening anything.
    std::optional<std::string> path;
    std::optional<std::string> format;
    std::optional<std::string> topology;
    std::optional<std::string> trajectory;
    std::optional<std::string> selection;
    std::optional<std::string> environment_selection;
    std::vector<std::uint64_t> frames;
};

struct QmMoleculeSpec {
    MoleculeSource source;
    std::int32_t charge = 0;
    // Starts at 0, which is no spin multiplicity (2S+1 is at least 1), whereas QmMolecule starts
    // at 1. Code that fills this record by hand must set it.
    std::uint32_t multiplicity = 0;
    std::string units = "angstrom";
};

struct QmEngineSpec {
    std::string name;
    std::string mode = "cli";
    std::optional<std::string> executable;
    std::string version_policy = "record";
    // Kept as raw JSON per key, so engine-specific keys survive without a typed field here. The
    // charge projection, for one, looks up "charge_projection" in this map directly and applies
    // its own fallbacks.
    JsonMap settings;
};

// An unset limit means the request states none, which differs from a tolerance of 0.0 or 0
// iterations.
struct QmConvergenceSpec {
    std::optional<double> energy_tol;
    std::optional<double> gradient_tol;
    std::optional<std::uint32_t> max_iterations;
};

struct QmTaskSpec {
    std::string kind;
    std::string method;
    std::optional<std::string> basis;
    std::optional<std::string> charge_model;
    std::vector<std::string> properties;
    QmConvergenceSpec convergence;
};

// Unset threads or memory_mb say that the request names no amount; neither is the same as 0. The
// starting work_dir is a relative path, so where it lands depends on the process's working
// directory.
struct QmRuntimeSpec {
    std::string work_dir = "results/qm/work";
    std::optional<std::uint32_t> threads;
    std::optional<std::uint64_t> memory_mb;
    std::optional<std::string> scratch_dir;
    bool keep_raw = true;
};

struct QmOutputSpec {
    std::string out_dir = "results/qm";
    bool write_json = true;
    bool write_npz = false;
    bool write_xyz = false;
};

struct QmValidationSpec {
    std::string depth = "shallow";
};

// Only schema_version and the nested defaults are filled at the start. The engine name, task kind
// and method begin as empty text and carry no usable choice until they are set.
struct QmRequest {
    std::string schema_version = kAgentSchema;
    std::optional<std::string> request_id;
    QmEngineSpec engine;
    QmMoleculeSpec molecule;
    QmTaskSpec task;
    QmRuntimeSpec runtime;
    QmOutputSpec output;
    QmValidationSpec validation;
};

// ---- engine settings records (published shapes; `engine.settings` itself is read free-form) ----

struct OrcaSettings {
    std::vector<std::string> keywords;
    JsonMap blocks;
    bool export_molden = false;
    std::optional<std::string> basename;
    std::optional<std::string> moinp;
    std::optional<std::string> orca_2mkl_executable;
    std::optional<std::string> orca_directory;
};

// Moves the charge of one atom onto others. Atoms are zero-based positions in the charge list, and
// weights[k] belongs to target_atoms[k].
struct ChargeProjectionRuleInput {
    std::uint64_t source_atom = 0;
    std::vector<std::uint64_t> target_atoms;
    // The projection reads the raw JSON, where a missing "weights" key means equal shares, but an
    // empty array counts as zero weights for the targets and drops the rule. This vector is empty
    // in both cases and cannot tell them apart.
    std::vector<double> weights;
};

struct ChargeDeployableSetInput {
    std::string name;
    std::vector<std::uint64_t> atom_indices;
    std::optional<std::string> role;
};

struct ChargeProjectionSettings {
    // The projection copies this text into its manifest without branching on it; a missing value
    // becomes "explicit".
    std::string policy;
    // "error" refuses the whole projection when a deployable set contains a source atom. Any other
    // text is only recorded, and a missing value is recorded as "preserve".
    std::optional<std::string> retained_source_policy;
    std::vector<ChargeProjectionRuleInput> redistribution;
    std::vector<ChargeDeployableSetInput> deployable_sets;
};

struct MultiwfnSettings {
    std::optional<std::string> input_file;
    std::optional<std::string> gas_input_file;
    std::optional<std::string> solvent_input_file;
    std::optional<double> delta;
    std::optional<ChargeProjectionSettings> charge_projection;
    std::optional<std::string> lib_dir;
    std::optional<std::string> multiwfn_path;
    std::optional<std::string> grid_quality;
    std::optional<std::string> menu_script;
    std::optional<std::string> menu_script_file;
    std::vector<std::string> expected_outputs;
};

struct Resp2Settings {
    double delta = 0.5;
};

// Carries separate ORCA settings for the gas and the solution run. Each of those has its own
// orca_2mkl_executable and orca_directory beside the ones held here for the whole workflow, so
// code that needs such a path must decide which level wins.
struct Resp2WorkflowSettings {
    std::string qm_engine = "orca";
    std::string fit_engine = "multiwfn";
    std::optional<std::string> orca_executable;
    std::optional<std::string> orca_2mkl_executable;
    std::optional<std::string> orca_directory;
    std::optional<std::string> multiwfn_executable;
    OrcaSettings gas;
    OrcaSettings solution;
    Resp2Settings resp2;
    std::optional<ChargeProjectionSettings> charge_projection;
};

// ---- results ---------------------------------------------------------------------------------

struct QmArtifact {
    std::string path;
    std::string format;
    std::string kind;
};

struct QmEngineSummary {
    std::string name;
    std::optional<std::string> version;
    // Absent means that no command is recorded, which an empty argument list would not express.
    std::optional<std::vector<std::string>> command;
};

struct QmTaskSummary {
    std::string kind;
    std::string method;
    std::optional<std::string> basis;
};

// Every value is optional so that a result can leave out what is not known: an unset converged is
// not a failed convergence, and an unset energy is not 0.0 hartree.
struct QmResultSummary {
    std::optional<double> energy_hartree;
    std::optional<bool> converged;
    std::optional<std::uint64_t> n_atoms;
    std::optional<std::uint64_t> wall_time_ms;
};

// A fresh envelope has exit_code 0 but an empty status, so both must be set together before it
// reports an outcome.
struct QmResultEnvelope {
    std::string schema_version = kAgentSchema;
    std::string status;
    std::int32_t exit_code = 0;
    std::optional<std::string> request_id;
    QmEngineSummary engine;
    QmTaskSummary task;
    QmResultSummary summary;
    JsonMap properties;
    std::vector<QmArtifact> artifacts;
    std::vector<std::string> warnings;
    std::uint64_t elapsed_ms = 0;
};

// ---- manifests written by the engine adapters --------------------------------------------------

struct JobManifest {
    std::string schema_version = "vorn-qm.job-manifest.v1";
    std::optional<std::string> request_id;
    QmEngineSpec engine;
    QmTaskSpec task;
    QmMoleculeSpec molecule;
    std::vector<QmArtifact> artifacts;
    JsonMap provenance;
};

struct EspManifest {
    std::string schema_version = "vorn-qm.esp-manifest.v1";
    std::optional<std::string> grid_path;
    std::optional<std::string> grid_format;
    std::string potential_unit;
    std::string coordinate_unit;
    std::optional<std::uint64_t> point_count;
    JsonMap provenance;
};

struct CubeManifest {
    std::string schema_version = "vorn-qm.cube-manifest.v1";
    std::string property;
    std::string grid_path;
    std::string grid_format;
    std::string coordinate_unit;
    std::optional<std::string> value_unit;
    std::optional<std::uint64_t> point_count;
    JsonMap provenance;
};

// ---- charge manifests --------------------------------------------------------------------------

struct ChargeDeployableSet {
    // As the projection fills it, charges_e[k] is the charge of atom_indices[k], so both lists
    // have the same length and order. The charges are worked out for this set alone and may differ
    // from projected_charges_e at the same atom.
    std::string name;
    std::vector<std::uint64_t> atom_indices;
    std::vector<double> charges_e;
    std::optional<std::string> role;
};

// A rule as it was applied: the weights are the final ones, after equal shares were filled in or
// the given weights were scaled to a sum of 1.
struct ChargeRedistributionRule {
    std::uint64_t source_atom = 0;
    std::vector<std::uint64_t> target_atoms;
    std::vector<double> weights;
    // The source atom's charge before the projection, kept because its entry in the projected
    // charges is set to zero.
    double source_charge_e = 0.0;
};

struct ChargeProjectionManifest {
    std::string policy;
    // One entry per atom of the source charges, in the same order; atoms are not removed, so
    // indices into the source list stay valid here.
    std::vector<double> projected_charges_e;
    std::vector<ChargeDeployableSet> deployable_sets;
    std::vector<ChargeRedistributionRule> redistribution;
    JsonMap provenance;
};

// The QM charge manifest "vorn-qm.charge-manifest.v1" (not the builder's charge manifest, which
// vorn_common::ChargeManifest reads).
struct ChargeManifest {
    std::string schema_version = "vorn-qm.charge-manifest.v1";
    std::string model;
    std::string charge_unit;
    std::optional<double> total_charge_e;
    // The position in the list is the atom index, zero-based, which the projection's rules and
    // sets refer to. Reordering it would break every such index.
    std::vector<double> atom_charges_e;
    std::optional<std::vector<std::string>> atom_labels;
    std::optional<ChargeProjectionManifest> projection;
    JsonMap provenance;
};

struct PolymerChargeManifest {
    std::string schema_version = "vorn-qm.polymer-charge-manifest.v1";
    std::string source_charge_manifest;
    std::string source_model;
    std::string repeat_set;
    std::uint64_t repeat_count = 0;
    std::string terminal_policy;
    std::string charge_unit;
    double total_charge_e = 0.0;
    std::vector<double> repeat_charges_e;
    std::vector<double> atom_charges_e;
    JsonMap provenance;
};

// Names its atom explicitly, unlike the atom_charges_e lists of the other manifests, where the
// position does.
struct VornBuildChargeAtom {
    std::uint64_t index = 0;
    double charge_e = 0.0;
};

struct VornBuildChargeManifest {
    std::string schema_version = "vorn-build.charge-manifest.v1";
    double net_charge_e = 0.0;
    std::uint64_t atom_count = 0;
    std::vector<VornBuildChargeAtom> atom_charges;
    // Starts as an empty object because a default nlohmann::json is null and would be written as
    // null instead of {}.
    nlohmann::json partial_charges = nlohmann::json::object();
    JsonMap provenance;
};

// RecordDescriber<T> names a function type, so each line declares one overload of describe_record,
// told apart by its record type. A new record needs its own line here and a matching definition.
vorn_common::RecordDescriber<MoleculeSource> describe_record;
vorn_common::RecordDescriber<QmMoleculeSpec> describe_record;
vorn_common::RecordDescriber<QmEngineSpec> describe_record;
vorn_common::RecordDescriber<QmConvergenceSpec> describe_record;
vorn_common::RecordDescriber<QmTaskSpec> describe_record;
vorn_common::RecordDescriber<QmRuntimeSpec> describe_record;
vorn_common::RecordDescriber<QmOutputSpec> describe_record;
vorn_common::RecordDescriber<QmValidationSpec> describe_record;
vorn_common::RecordDescriber<QmRequest> describe_record;
vorn_common::RecordDescriber<OrcaSettings> describe_record;
vorn_common::RecordDescriber<ChargeProjectionRuleInput> describe_record;
vorn_common::RecordDescriber<ChargeDeployableSetInput> describe_record;
vorn_common::RecordDescriber<ChargeProjectionSettings> describe_record;
vorn_common::RecordDescriber<MultiwfnSettings> describe_record;
vorn_common::RecordDescriber<Resp2Settings> describe_record;
vorn_common::RecordDescriber<Resp2WorkflowSettings> describe_record;
vorn_common::RecordDescriber<QmArtifact> describe_record;
vorn_common::RecordDescriber<QmEngineSummary> describe_record;
vorn_common::RecordDescriber<QmTaskSummary> describe_record;
vorn_common::RecordDescriber<QmResultSummary> describe_record;
vorn_common::RecordDescriber<QmResultEnvelope> describe_record;
vorn_common::RecordDescriber<JobManifest> describe_record;
vorn_common::RecordDescriber<EspManifest> describe_record;
vorn_common::RecordDescriber<CubeManifest> describe_record;
vorn_common::RecordDescriber<ChargeDeployableSet> describe_record;
vorn_common::RecordDescriber<ChargeRedistributionRule> describe_record;
vorn_common::RecordDescriber<ChargeProjectionManifest> describe_record;
vorn_common::RecordDescriber<ChargeManifest> describe_record;
vorn_common::RecordDescriber<PolymerChargeManifest> describe_record;
vorn_common::RecordDescriber<VornBuildChargeAtom> describe_record;
vorn_common::RecordDescriber<VornBuildChargeManifest> describe_record;

}  // namespace contract

namespace engines {

// What one engine's probe() returns. A fresh probe reads as not installed, so a probe has to set
// installed itself, and path and version stay absent when they were not found.
struct EngineProbe {
    std::string engine;
    bool installed = false;
    std::optional<std::string> executable_path;
    std::optional<std::string> version;
    std::string license_status;
    std::vector<std::string> supported_tasks;
    std::vector<std::string> warnings;
};

struct EngineCapabilities {
    std::string schema_version = kAgentSchema;
    std::vector<EngineProbe> engines;
    std::vector<std::string> supported_tasks;
};

// Declared in this namespace, beside their records, so that argument-dependent lookup on the
// record type can find them.
vorn_common::RecordDescriber<EngineProbe> describe_record;
vorn_common::RecordDescriber<EngineCapabilities> describe_record;

}  // namespace engines
}  // namespace vorn_qm
