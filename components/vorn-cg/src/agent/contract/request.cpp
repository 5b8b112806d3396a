// The coarse-grained agent request on the shared record layer.

#include "vorn_cg/agent/contract/request.hpp"

#include "vorn_common/record_policies.hpp"
#include "vorn_common/record.hpp"

namespace vorn_cg {

namespace vc = vorn_common;

namespace {

template <class R, class T>
vc::RecordField<R> opt(std::string key, std::optional<T> R::*member) {
    return vc::optional_field<R, T>(std::move(key), member, vc::WriteWhen::NullIfAbsent);
}

template <class C, class R>
vc::RecordField<R> opt_as(std::string key, std::optional<typename C::value_type> R::*member) {
    return vc::optional_field<C, R>(std::move(key), member, vc::WriteWhen::NullIfAbsent);
}

using vorn_common::field_defaults::empty;
using vorn_common::field_defaults::value;

std::function<std::string()> text(const char* v) {
    return [v] { return std::string(v); };
}

}  // namespace

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ForcefieldRequest,
            vc::defaulted_field("kind", &R::kind, text("martini3")), vc::defaulted_field("source", &R::source, text("bundled")),
            opt("version", &R::version), opt("path", &R::path), opt("dest", &R::dest),
            vc::defaulted_field("include_files", &R::include_files, empty<std::vector<std::string>>()),
            vc::defaulted_field("materialize", &R::materialize, &agent::agent_defaults::default_forcefield_materialize),
            opt("overwrite", &R::overwrite))

namespace agent {

namespace {
using Usize = vc::UsizeCodec;
using UsizeList = vc::ListCodec<Usize>;
using Length32 = vc::F32SaturatingCodec;
}  // namespace

namespace agent_defaults {

CgOutputRequest default_output() {
    CgOutputRequest out;
    out.write_topology_top = true;
    return out;
}
std::string default_tuning_method() { return "bayesian_optimization"; }
std::string default_tuning_objective() { return "bonded_parameter_parity"; }
std::string default_external_trajectory_kind() { return "external"; }
std::string default_forcefield_materialize() { return "copy"; }

}  // namespace agent_defaults

VORN_RECORD_DESCRIPTION(vorn_common::request_record, CgSource,
            vc::required_field("kind", &R::kind), opt("path", &R::path), opt("coordinates", &R::coordinates),
            opt("topology", &R::topology), opt("charge_manifest", &R::charge_manifest),
            opt("trajectory", &R::trajectory), opt("target_selection", &R::target_selection),
            opt("selection", &R::selection), opt("format", &R::format), opt("topology_format", &R::topology_format))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ExclusionEmissionRequest,
            vc::defaulted_field("mode", &R::mode, text("explicit_all_intra")),
            opt_as<Usize>("n_hops", &R::n_hops))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, DihedralEmissionRequest,
            vc::defaulted_field("enabled", &R::enabled, value(false)))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, CoordinateEmissionRequest,
            vc::defaulted_field("unwrap_polymer", &R::unwrap_polymer, value(true)))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, CgOutputRequest,
            vc::defaulted_field("out_dir", &R::out_dir, text(".")), opt("mapped_trajectory", &R::mapped_trajectory),
            vc::defaulted_field("write_mapping_json", &R::write_mapping_json, value(true)),
            vc::defaulted_field("write_topology_itp", &R::write_topology_itp, value(true)),
            vc::defaulted_field("write_topology_top", &R::write_topology_top, value(false)),
            vc::defaulted_field("write_cg_pdb", &R::write_cg_pdb, value(true)), opt("cg_pdb", &R::cg_pdb),
            vc::defaulted_field("write_bonded_parameter_map", &R::write_bonded_parameter_map, value(true)),
            opt("exclusions", &R::exclusions), opt("dihedrals", &R::dihedrals), opt("coordinates", &R::coordinates))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, XtbRequest,
            opt("mode", &R::mode), opt("temperature_k", &R::temperature_k), opt("time_ps", &R::time_ps),
            opt("timestep_fs", &R::timestep_fs), opt("dump_fs", &R::dump_fs), opt("gfn", &R::gfn),
            opt("seed", &R::seed), opt("work_dir", &R::work_dir))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, SasaRequest,
            opt("probe_radius_nm", &R::probe_radius_nm), opt_as<Usize>("n_sphere_points", &R::n_sphere_points),
            opt("radii_nm", &R::radii_nm), opt("fallback_radius_nm", &R::fallback_radius_nm))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, TrajectorySource,
            vc::described(vc::required_field("path", &R::path),
            "External trajectory path accepted by vorn-md loaders, e.g. xtc, dcd, trr, pdb, xyz."),
            opt("topology", &R::topology), opt("format", &R::format), opt("topology_format", &R::topology_format),
            vc::defaulted_field("kind", &R::kind, &agent_defaults::default_external_trajectory_kind),
            opt_as<Usize>("stride", &R::stride), opt_as<Usize>("start", &R::start), opt_as<Usize>("stop", &R::stop),
            opt_as<Length32>("length_scale", &R::length_scale), opt("target_selection", &R::target_selection),
            opt("environment_selection", &R::environment_selection), opt_as<UsizeList>("atom_indices", &R::atom_indices),
            opt("mass_weighted", &R::mass_weighted), opt("make_whole", &R::make_whole), opt("sasa", &R::sasa))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BondedTermSource,
            vc::defaulted_field("kind", &R::kind, text("gromacs_topology")),
            vc::required_field("path", &R::path), vc::required_field("molecule_type", &R::molecule_type))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, PrecomputedReferenceRequest,
            opt("source_kind", &R::source_kind), vc::required_field("target_set", &R::target_set))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ReferenceMetricSourceRequest,
            vc::defaulted_field("kind", &R::kind, text("json")), vc::required_field("path", &R::path),
            opt("namespace", &R::namespace_), opt("artifact_kind", &R::artifact_kind))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ReferenceTransformRequest,
            opt("bond_scaling", &R::bond_scaling), opt("min_bond_length_nm", &R::min_bond_length_nm),
            vc::defaulted_field("specific_bond_lengths_nm", &R::specific_bond_lengths_nm, empty<std::map<std::string, double>>()),
            opt("rg_offset_nm", &R::rg_offset_nm))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ReferenceSource,
            vc::defaulted_field("kind", &R::kind, text("external")), opt("xtb", &R::xtb), opt("precomputed", &R::precomputed),
            opt("bonded_terms", &R::bonded_terms),
            vc::defaulted_field("metrics", &R::metrics, empty<std::vector<ReferenceMetricSourceRequest>>()),
            opt("transform", &R::transform))

const vc::RecordDescription<CandidateTrajectoryMappingRequest>& describe_record(
    std::type_identity<CandidateTrajectoryMappingRequest>) {
    using R = CandidateTrajectoryMappingRequest;
    static const auto d = vorn_common::request_record<R>(
        "CandidateTrajectoryMappingRequest",
        {vc::required_field("bead_names", &R::bead_names), vc::required_field<vc::ListCodec<UsizeList>, R>("atom_indices", &R::atom_indices)});
    return d;
}

const vc::RecordDescription<CandidateTrajectoryExtractionRequest>& describe_record(
    std::type_identity<CandidateTrajectoryExtractionRequest>) {
    using R = CandidateTrajectoryExtractionRequest;
    using Pairs = vc::ListCodec<vc::FixedArrayCodec<Usize, 2, vc::ArrayExcess::Trailing>>;
    static const auto d = vorn_common::request_record<R>(
        "CandidateTrajectoryExtractionRequest",
        {vc::required_field("mapping", &R::mapping),
         vc::defaulted_field<Pairs, R>("connections", &R::connections, empty<std::vector<std::array<std::uint64_t, 2>>>()),
         opt("bonded_terms", &R::bonded_terms), opt("mapped_trajectory_name", &R::mapped_trajectory_name),
         opt("format", &R::format), opt("topology", &R::topology), opt("topology_format", &R::topology_format),
         opt_as<Usize>("start", &R::start), opt_as<Usize>("stop", &R::stop), opt_as<Usize>("stride", &R::stride),
         opt_as<Length32>("length_scale", &R::length_scale), opt("target_selection", &R::target_selection),
         opt_as<UsizeList>("atom_indices", &R::atom_indices), opt("mass_weighted", &R::mass_weighted),
         opt("make_whole", &R::make_whole), opt_as<Usize>("chunk_frames", &R::chunk_frames), opt("sasa", &R::sasa)});
    return d;
}

VORN_RECORD_DESCRIPTION(vorn_common::request_record, JsonFileEvaluatorCommandRequest,
            vc::required_field("program", &R::program), vc::defaulted_field("args", &R::args, empty<std::vector<std::string>>()))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, JsonFileEvaluatorRequest,
            vc::required_field("work_dir", &R::work_dir), opt("request_filename", &R::request_filename),
            opt("result_filename", &R::result_filename), opt("command", &R::command),
            opt("candidate_extraction", &R::candidate_extraction))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ObjectiveEvaluatorRequest,
            vc::defaulted_field("kind", &R::kind, text("json_file")), opt("json_file", &R::json_file))

const vc::RecordDescription<RunnerTemplateReplacementRequest>& describe_record(
    std::type_identity<RunnerTemplateReplacementRequest>) {
    using R = RunnerTemplateReplacementRequest;
    static const auto d = vorn_common::request_record<R>(
        "RunnerTemplateReplacementRequest", {vc::required_field("path", &R::path), vc::required_field("parameter", &R::parameter),
                                             opt("placeholder", &R::placeholder), opt("format", &R::format)});
    return d;
}

VORN_RECORD_DESCRIPTION(vorn_common::request_record, MartiniOpenMmProtocolRequest,
            opt("prefix", &R::prefix), opt("temperature", &R::temperature), opt("pressure", &R::pressure),
            opt("friction", &R::friction), opt("eq_timestep_fs", &R::eq_timestep_fs),
            opt("prod_timestep_fs", &R::prod_timestep_fs), opt("cutoff_nm", &R::cutoff_nm), opt("eq_ns", &R::eq_ns),
            opt("prod_ns", &R::prod_ns), opt("production_ensemble", &R::production_ensemble), opt("platform", &R::platform),
            opt("precision", &R::precision), opt("device", &R::device), opt_as<Usize>("cpu_threads", &R::cpu_threads),
            opt("seed", &R::seed), opt_as<Usize>("minimize_iterations", &R::minimize_iterations),
            opt_as<Usize>("barostat_frequency", &R::barostat_frequency),
            opt_as<Usize>("report_interval_steps", &R::report_interval_steps),
            opt_as<Usize>("trajectory_interval_steps", &R::trajectory_interval_steps),
            opt_as<Usize>("checkpoint_interval_steps", &R::checkpoint_interval_steps),
            opt_as<Usize>("energy_interval_steps", &R::energy_interval_steps),
            opt_as<Usize>("status_interval_steps", &R::status_interval_steps), opt("trajectory_format", &R::trajectory_format),
            opt("energy_log", &R::energy_log), opt("epsilon_r", &R::epsilon_r), opt("defines_file", &R::defines_file),
            vc::defaulted_field("defines", &R::defines, empty<std::vector<std::string>>()), opt("dry_run", &R::dry_run))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, SimulationRunnerRequest,
            vc::defaulted_field("kind", &R::kind, text("martini_openmm")), opt("work_dir", &R::work_dir),
            opt("python", &R::python), vc::required_field("gro", &R::gro), vc::required_field("top", &R::top),
            opt("template_dir", &R::template_dir),
            vc::defaulted_field("replacements", &R::replacements, empty<std::vector<RunnerTemplateReplacementRequest>>()),
            opt("protocol", &R::protocol), opt("candidate_extraction", &R::candidate_extraction))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, PsoTuningRequest,
            opt("fuzzy_self_tuning", &R::fuzzy_self_tuning), opt("fuzzy_adapt_inertia", &R::fuzzy_adapt_inertia),
            opt("fuzzy_adapt_cognitive", &R::fuzzy_adapt_cognitive), opt("fuzzy_adapt_social", &R::fuzzy_adapt_social),
            opt("fuzzy_adapt_min_velocity", &R::fuzzy_adapt_min_velocity),
            opt("fuzzy_adapt_max_velocity", &R::fuzzy_adapt_max_velocity),
            opt("reboot_stalled_particles", &R::reboot_stalled_particles),
            opt_as<Usize>("reboot_after_local_stall_iterations", &R::reboot_after_local_stall_iterations),
            opt("restart_strategy", &R::restart_strategy), opt("linear_population_decrease", &R::linear_population_decrease),
            opt_as<Usize>("max_iterations_without_global_best", &R::max_iterations_without_global_best),
            opt("checkpoint_path", &R::checkpoint_path),
            opt_as<Usize>("checkpoint_interval_evaluations", &R::checkpoint_interval_evaluations),
            opt("resume_from_checkpoint", &R::resume_from_checkpoint),
            opt("discrete_probability_dilation", &R::discrete_probability_dilation),
            opt("discrete_probability_dilation_alpha", &R::discrete_probability_dilation_alpha))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BoTrainingSetPolicyRequest,
            vc::required_field<Usize, R>("max_points", &R::max_points), vc::required_field<Usize, R>("keep_best", &R::keep_best),
            vc::required_field<Usize, R>("keep_recent", &R::keep_recent),
            vc::required_field<Usize, R>("keep_diverse", &R::keep_diverse))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BoTuningRequest,
            opt("algorithm", &R::algorithm), opt("acquisition", &R::acquisition),
            opt_as<Usize>("n_startup_trials", &R::n_startup_trials), opt_as<Usize>("n_candidates", &R::n_candidates),
            opt("noise_variance", &R::noise_variance), opt("training_set_policy", &R::training_set_policy),
            opt("failure_handling", &R::failure_handling), opt("failure_penalty", &R::failure_penalty),
            opt("checkpoint_path", &R::checkpoint_path),
            opt_as<Usize>("checkpoint_interval_evaluations", &R::checkpoint_interval_evaluations),
            opt("resume_from_checkpoint", &R::resume_from_checkpoint), opt("evaluator_signature", &R::evaluator_signature))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, MetricScoringRequest,
            opt("rg_weight", &R::rg_weight), opt("sasa_weight", &R::sasa_weight),
            opt("missing_metric_penalty", &R::missing_metric_penalty), opt("require_rg", &R::require_rg),
            opt("require_sasa", &R::require_sasa))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ParameterTuningRequest,
            vc::defaulted_field("enabled", &R::enabled, value(false)),
            vc::defaulted_field("source", &R::source, text("external_trajectory")),
            vc::defaulted_field("method", &R::method, &agent_defaults::default_tuning_method),
            opt("fitting_mode", &R::fitting_mode), opt("allow_single_frame", &R::allow_single_frame),
            opt_as<Usize>("min_samples_per_term", &R::min_samples_per_term),
            opt("on_insufficient_samples", &R::on_insufficient_samples), opt_as<Usize>("max_evaluations", &R::max_evaluations),
            opt("seed", &R::seed),
            vc::defaulted_field("initial_parameters", &R::initial_parameters, empty<std::map<std::string, double>>()),
            opt_as<Usize>("swarm_size", &R::swarm_size), opt("pso", &R::pso), opt("bo", &R::bo),
            vc::defaulted_field("objective", &R::objective, &agent_defaults::default_tuning_objective),
            opt("target_terms", &R::target_terms), opt("xtb", &R::xtb), opt("metric_scoring", &R::metric_scoring),
            opt("evaluator", &R::evaluator), opt("runner", &R::runner))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, CgRequest,
            vc::defaulted_field("schema_version", &R::schema_version, text(kAgentSchemaVersion)),
            vc::required_field("name", &R::name), opt("smiles", &R::smiles), opt("repeat_smiles", &R::repeat_smiles),
            opt("source", &R::source), opt("bonding", &R::bonding),
            vc::defaulted_field("chemistry_hints", &R::chemistry_hints, empty<std::vector<ChemistryHintRequest>>()),
            opt("chemistry_policy", &R::chemistry_policy), opt("polymer", &R::polymer), opt("mapping", &R::mapping),
            opt("topology", &R::topology), opt("trajectory_source", &R::trajectory_source),
            opt("reference_source", &R::reference_source), opt("forcefield", &R::forcefield),
            opt("optimization", &R::optimization),
            vc::defaulted_field("output", &R::output, &agent_defaults::default_output))

const vc::ReaderOptions& request_reader_options() {
    static const vc::ReaderOptions options = [] {
        vc::ReaderOptions o;
        o.nesting_limit = 128;
        return o;
    }();
    return options;
}

CgRequest read_request(std::string_view text) { return vc::read_json_document<CgRequest>(text, request_reader_options()); }

nlohmann::json source_json(const std::optional<CgSource>& source) {
    if (!source) return nullptr;
    return vc::write_generic(*source);
}

nlohmann::json runner_json(const SimulationRunnerRequest& runner) { return vc::write_generic(runner); }

}  // namespace agent
}  // namespace vorn_cg
