#pragma once
// The coarse-grained agent request "vorn-cg.agent.v1" (`CgRequest`) and every section record it
// holds, as plain values read once from the request text and never changed afterwards.
//
// Reading is strict, one rule set for every record (a policy of the shared record layer): keys
// match exactly and a key a record does not declare is refused, a repeated key is refused, a
// required key must be present, a defaulted value refuses null while an optional one takes null as
// not given, each record is also accepted as a positional array, at most 128 arrays and objects
// may be open at once, and the first fault ends the read with its message and " at line {} column
// {}". Texts are kept exactly as given; the value rules belong to the request validation.
//
// The mapping sections (`CgMappingRequest`, `BondingPolicyRequest`, chemistry hints and policy,
// `PolymerPolicyRequest`) are those of source_map_request.hpp; the force-field section is
// `vorn_cg::ForcefieldRequest` of forcefield.hpp.

#include "vorn_cg/model/forcefield.hpp"
#include <vorn_common/record.hpp>
#include "vorn_cg/source_map/request.hpp"
#include "vorn_common/record.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn_common {
template <class R>
struct RecordDescription;
struct ReaderOptions;
}  // namespace vorn_common

namespace vorn_cg {
vorn_common::RecordDescriber<ForcefieldRequest> describe_record;
}

namespace vorn_cg::agent {

inline constexpr const char* kAgentSchemaVersion = "vorn-cg.agent.v1";

// ---------------------------------------------------------------------------------------------
// The all-atom source

struct CgSource {
    std::string kind;
    std::optional<std::string> path;  // a manifest naming the artefacts below
    std::optional<std::string> coordinates;
    std::optional<std::string> topology;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> trajectory;
    std::optional<std::string> target_selection;  // the older name of `selection`
    std::optional<std::string> selection;
    std::optional<std::string> format;
    std::optional<std::string> topology_format;
    bool operator==(const CgSource&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Output and emission policies

struct ExclusionEmissionRequest {
    std::string mode = "explicit_all_intra";
    std::optional<std::uint64_t> n_hops;
    bool operator==(const ExclusionEmissionRequest&) const = default;
};

struct DihedralEmissionRequest {
    bool enabled = false;
    bool operator==(const DihedralEmissionRequest&) const = default;
};

struct CoordinateEmissionRequest {
    bool unwrap_polymer = true;
    bool operator==(const CoordinateEmissionRequest&) const = default;
};

// Member defaults are those of a section given as an object; a request without the section holds
// `agent_defaults::default_output()`, which differs in `write_topology_top`.
struct CgOutputRequest {
    std::string out_dir = ".";
    std::optional<std::string> mapped_trajectory;
    bool write_mapping_json = true;
    bool write_topology_itp = true;
    bool write_topology_top = false;
    bool write_cg_pdb = true;
    std::optional<std::string> cg_pdb;
    bool write_bonded_parameter_map = true;
    std::optional<ExclusionEmissionRequest> exclusions;
    std::optional<DihedralEmissionRequest> dihedrals;
    std::optional<CoordinateEmissionRequest> coordinates;
    bool operator==(const CgOutputRequest&) const = default;
};

// ---------------------------------------------------------------------------------------------
// xTB and surface-area settings: every member optional, the run chooses for absent ones

struct XtbRequest {
    std::optional<std::string> mode;
    std::optional<double> temperature_k;
    std::optional<double> time_ps;
    std::optional<double> timestep_fs;
    std::optional<double> dump_fs;
    std::optional<std::string> gfn;
    std::optional<std::uint64_t> seed;
    std::optional<std::string> work_dir;
    bool operator==(const XtbRequest&) const = default;
};

struct SasaRequest {
    std::optional<double> probe_radius_nm;
    std::optional<std::uint64_t> n_sphere_points;
    std::optional<std::vector<double>> radii_nm;
    std::optional<double> fallback_radius_nm;
    bool operator==(const SasaRequest&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Outside trajectory and reference sources

struct TrajectorySource {
    std::string path;
    std::optional<std::string> topology;
    std::optional<std::string> format;
    std::optional<std::string> topology_format;
    std::string kind = "external";
    std::optional<std::uint64_t> stride;
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> stop;
    std::optional<float> length_scale;
    std::optional<std::string> target_selection;
    std::optional<std::string> environment_selection;
    std::optional<std::vector<std::uint64_t>> atom_indices;
    std::optional<bool> mass_weighted;
    std::optional<bool> make_whole;
    std::optional<SasaRequest> sasa;
    bool operator==(const TrajectorySource&) const = default;
};

struct BondedTermSource {
    std::string kind = "gromacs_topology";
    std::string path;
    std::string molecule_type;
    bool operator==(const BondedTermSource&) const = default;
};

struct PrecomputedReferenceRequest {
    std::optional<std::string> source_kind;
    std::string target_set;
    bool operator==(const PrecomputedReferenceRequest&) const = default;
};

struct ReferenceMetricSourceRequest {
    std::string kind = "json";
    std::string path;
    std::optional<std::string> namespace_;  // key "namespace"
    std::optional<std::string> artifact_kind;
    bool operator==(const ReferenceMetricSourceRequest&) const = default;
};

struct ReferenceTransformRequest {
    std::optional<double> bond_scaling;
    std::optional<double> min_bond_length_nm;
    std::map<std::string, double> specific_bond_lengths_nm;
    std::optional<double> rg_offset_nm;
    bool operator==(const ReferenceTransformRequest&) const = default;
};

struct ReferenceSource {
    std::string kind = "external";
    std::optional<XtbRequest> xtb;
    std::optional<PrecomputedReferenceRequest> precomputed;
    std::optional<BondedTermSource> bonded_terms;
    std::vector<ReferenceMetricSourceRequest> metrics;
    std::optional<ReferenceTransformRequest> transform;
    bool operator==(const ReferenceSource&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Bonded-parameter tuning: optimiser controls, outside evaluators, the managed runner and the
// extraction of candidate trajectories

struct CandidateTrajectoryMappingRequest {
    std::vector<std::string> bead_names;
    std::vector<std::vector<std::uint64_t>> atom_indices;
    bool operator==(const CandidateTrajectoryMappingRequest&) const = default;
};

struct CandidateTrajectoryExtractionRequest {
    CandidateTrajectoryMappingRequest mapping;
    std::vector<std::array<std::uint64_t, 2>> connections;
    std::optional<BondedTermSource> bonded_terms;
    std::optional<std::string> mapped_trajectory_name;
    std::optional<std::string> format;
    std::optional<std::string> topology;
    std::optional<std::string> topology_format;
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> stop;
    std::optional<std::uint64_t> stride;
    std::optional<float> length_scale;
    std::optional<std::string> target_selection;
    std::optional<std::vector<std::uint64_t>> atom_indices;
    std::optional<bool> mass_weighted;
    std::optional<bool> make_whole;
    std::optional<std::uint64_t> chunk_frames;
    std::optional<SasaRequest> sasa;
    bool operator==(const CandidateTrajectoryExtractionRequest&) const = default;
};

struct JsonFileEvaluatorCommandRequest {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const JsonFileEvaluatorCommandRequest&) const = default;
};

struct JsonFileEvaluatorRequest {
    std::string work_dir;
    std::optional<std::string> request_filename;
    std::optional<std::string> result_filename;
    std::optional<JsonFileEvaluatorCommandRequest> command;
    std::optional<CandidateTrajectoryExtractionRequest> candidate_extraction;
    bool operator==(const JsonFileEvaluatorRequest&) const = default;
};

struct ObjectiveEvaluatorRequest {
    std::string kind = "json_file";
    std::optional<JsonFileEvaluatorRequest> json_file;
    bool operator==(const ObjectiveEvaluatorRequest&) const = default;
};

struct RunnerTemplateReplacementRequest {
    std::string path;
    std::string parameter;
    std::optional<std::string> placeholder;
    std::optional<std::string> format;
    bool operator==(const RunnerTemplateReplacementRequest&) const = default;
};

struct MartiniOpenMmProtocolRequest {
    std::optional<std::string> prefix;
    std::optional<double> temperature;
    std::optional<double> pressure;
    std::optional<double> friction;
    std::optional<double> eq_timestep_fs;
    std::optional<double> prod_timestep_fs;
    std::optional<double> cutoff_nm;
    std::optional<double> eq_ns;
    std::optional<double> prod_ns;
    std::optional<std::string> production_ensemble;
    std::optional<std::string> platform;
    std::optional<std::string> precision;
    std::optional<std::string> device;
    std::optional<std::uint64_t> cpu_threads;
    std::optional<std::int64_t> seed;
    std::optional<std::uint64_t> minimize_iterations;
    std::optional<std::uint64_t> barostat_frequency;
    std::optional<std::uint64_t> report_interval_steps;
    std::optional<std::uint64_t> trajectory_interval_steps;
    std::optional<std::uint64_t> checkpoint_interval_steps;
    std::optional<std::uint64_t> energy_interval_steps;
    std::optional<std::uint64_t> status_interval_steps;
    std::optional<std::string> trajectory_format;
    std::optional<bool> energy_log;
    std::optional<double> epsilon_r;
    std::optional<std::string> defines_file;
    std::vector<std::string> defines;
    std::optional<bool> dry_run;
    bool operator==(const MartiniOpenMmProtocolRequest&) const = default;
};

struct SimulationRunnerRequest {
    std::string kind = "martini_openmm";
    std::optional<std::string> work_dir;
    std::optional<std::string> python;
    std::string gro;
    std::string top;
    std::optional<std::string> template_dir;
    std::vector<RunnerTemplateReplacementRequest> replacements;
    std::optional<MartiniOpenMmProtocolRequest> protocol;
    std::optional<CandidateTrajectoryExtractionRequest> candidate_extraction;
    bool operator==(const SimulationRunnerRequest&) const = default;
};

struct PsoTuningRequest {
    std::optional<bool> fuzzy_self_tuning;
    std::optional<bool> fuzzy_adapt_inertia;
    std::optional<bool> fuzzy_adapt_cognitive;
    std::optional<bool> fuzzy_adapt_social;
    std::optional<bool> fuzzy_adapt_min_velocity;
    std::optional<bool> fuzzy_adapt_max_velocity;
    std::optional<bool> reboot_stalled_particles;
    std::optional<std::uint64_t> reboot_after_local_stall_iterations;
    std::optional<std::string> restart_strategy;
    std::optional<bool> linear_population_decrease;
    std::optional<std::uint64_t> max_iterations_without_global_best;
    std::optional<std::string> checkpoint_path;
    std::optional<std::uint64_t> checkpoint_interval_evaluations;
    std::optional<bool> resume_from_checkpoint;
    std::optional<bool> discrete_probability_dilation;
    std::optional<double> discrete_probability_dilation_alpha;
    bool operator==(const PsoTuningRequest&) const = default;
};

struct BoTrainingSetPolicyRequest {
    std::uint64_t max_points = 0;
    std::uint64_t keep_best = 0;
    std::uint64_t keep_recent = 0;
    std::uint64_t keep_diverse = 0;
    bool operator==(const BoTrainingSetPolicyRequest&) const = default;
};

struct BoTuningRequest {
    std::optional<std::string> algorithm;
    std::optional<std::string> acquisition;
    std::optional<std::uint64_t> n_startup_trials;
    std::optional<std::uint64_t> n_candidates;
    std::optional<double> noise_variance;
    std::optional<BoTrainingSetPolicyRequest> training_set_policy;
    std::optional<std::string> failure_handling;
    std::optional<double> failure_penalty;
    std::optional<std::string> checkpoint_path;
    std::optional<std::uint64_t> checkpoint_interval_evaluations;
    std::optional<bool> resume_from_checkpoint;
    std::optional<std::string> evaluator_signature;
    bool operator==(const BoTuningRequest&) const = default;
};

struct MetricScoringRequest {
    std::optional<double> rg_weight;
    std::optional<double> sasa_weight;
    std::optional<double> missing_metric_penalty;
    std::optional<bool> require_rg;
    std::optional<bool> require_sasa;
    bool operator==(const MetricScoringRequest&) const = default;
};

struct ParameterTuningRequest {
    bool enabled = false;
    std::string source = "external_trajectory";
    std::string method = "bayesian_optimization";
    std::optional<std::string> fitting_mode;
    std::optional<bool> allow_single_frame;
    std::optional<std::uint64_t> min_samples_per_term;
    std::optional<std::string> on_insufficient_samples;
    std::optional<std::uint64_t> max_evaluations;
    std::optional<std::uint64_t> seed;
    std::map<std::string, double> initial_parameters;
    std::optional<std::uint64_t> swarm_size;
    std::optional<PsoTuningRequest> pso;
    std::optional<BoTuningRequest> bo;
    std::string objective = "bonded_parameter_parity";
    std::optional<std::vector<std::string>> target_terms;
    std::optional<XtbRequest> xtb;
    std::optional<MetricScoringRequest> metric_scoring;
    std::optional<ObjectiveEvaluatorRequest> evaluator;
    std::optional<SimulationRunnerRequest> runner;
    bool operator==(const ParameterTuningRequest&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The request

struct CgRequest {
    std::string schema_version = kAgentSchemaVersion;
    std::string name;
    std::optional<std::string> smiles;
    std::optional<std::string> repeat_smiles;
    std::optional<CgSource> source;
    std::optional<BondingPolicyRequest> bonding;
    std::vector<ChemistryHintRequest> chemistry_hints;
    std::optional<ChemistryPolicyRequest> chemistry_policy;
    std::optional<PolymerPolicyRequest> polymer;
    std::optional<CgMappingRequest> mapping;
    std::optional<std::string> topology;
    std::optional<TrajectorySource> trajectory_source;
    std::optional<ReferenceSource> reference_source;
    std::optional<ForcefieldRequest> forcefield;
    std::optional<ParameterTuningRequest> optimization;
    CgOutputRequest output;  // `agent_defaults::default_output()` when the section is absent
};

// The defaults of the contract, shared by the readers and the schemas.
namespace agent_defaults {
CgOutputRequest default_output();
std::string default_tuning_method();               // "bayesian_optimization"
std::string default_tuning_objective();            // "bonded_parameter_parity"
std::string default_external_trajectory_kind();    // "external"
std::string default_forcefield_materialize();      // "copy"
}  // namespace agent_defaults

// The reading options of every agent request text (nesting limit 128).
const vorn_common::ReaderOptions& request_reader_options();

// Reads a whole request text; throws vorn_common::RecordReadError, whose what() is the message
// followed by " at line {} column {}".
CgRequest read_request(std::string_view text);

// The section echoed into documents: null when absent, else all ten keys (absent ones null).
nlohmann::json source_json(const std::optional<CgSource>& source);

// A `SimulationRunnerRequest` as a generic value: all nine keys, nested records with all of
// theirs, absent values null (the body of the runner specification).
nlohmann::json runner_json(const SimulationRunnerRequest& runner);

// Record descriptions (the shared record layer finds them by argument-dependent lookup).
vorn_common::RecordDescriber<CgSource> describe_record;
vorn_common::RecordDescriber<ExclusionEmissionRequest> describe_record;
vorn_common::RecordDescriber<DihedralEmissionRequest> describe_record;
vorn_common::RecordDescriber<CoordinateEmissionRequest> describe_record;
vorn_common::RecordDescriber<CgOutputRequest> describe_record;
vorn_common::RecordDescriber<XtbRequest> describe_record;
vorn_common::RecordDescriber<SasaRequest> describe_record;
vorn_common::RecordDescriber<TrajectorySource> describe_record;
vorn_common::RecordDescriber<BondedTermSource> describe_record;
vorn_common::RecordDescriber<PrecomputedReferenceRequest> describe_record;
vorn_common::RecordDescriber<ReferenceMetricSourceRequest> describe_record;
vorn_common::RecordDescriber<ReferenceTransformRequest> describe_record;
vorn_common::RecordDescriber<ReferenceSource> describe_record;
vorn_common::RecordDescriber<CandidateTrajectoryMappingRequest> describe_record;
vorn_common::RecordDescriber<CandidateTrajectoryExtractionRequest> describe_record;
vorn_common::RecordDescriber<JsonFileEvaluatorCommandRequest> describe_record;
vorn_common::RecordDescriber<JsonFileEvaluatorRequest> describe_record;
vorn_common::RecordDescriber<ObjectiveEvaluatorRequest> describe_record;
vorn_common::RecordDescriber<RunnerTemplateReplacementRequest> describe_record;
vorn_common::RecordDescriber<MartiniOpenMmProtocolRequest> describe_record;
vorn_common::RecordDescriber<SimulationRunnerRequest> describe_record;
vorn_common::RecordDescriber<PsoTuningRequest> describe_record;
vorn_common::RecordDescriber<BoTrainingSetPolicyRequest> describe_record;
vorn_common::RecordDescriber<BoTuningRequest> describe_record;
vorn_common::RecordDescriber<MetricScoringRequest> describe_record;
vorn_common::RecordDescriber<ParameterTuningRequest> describe_record;
vorn_common::RecordDescriber<CgRequest> describe_record;

}  // namespace vorn_cg::agent
