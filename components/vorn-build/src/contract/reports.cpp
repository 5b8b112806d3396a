// The builder's written-only records (reports, envelopes, manifests) and the polymer module's
// report records.

#include "contract/record_forms.hpp"

namespace vorn_build::contract {

using namespace record_forms;

// Each entry ties a written key to a member of the record, with `R` standing for the record type
// named first. The key is a separate string, so renaming the C++ member leaves the written key
// alone, while editing the string changes what consumers of the report see. The three `requested_`
// counts that may be absent carry `kNull`, so their keys are still written: a summary with no
// `requested_n_repeat` has that key as null beside a `resolved_repeat_units` that is present in
// every case. Dropping `kNull` would make the key vanish instead. Size counts name `UsizeCodec`
// explicitly; the other members use the default codec for their type.
REPORT(TargetNormalizationSummary,
       required_field("applied", &R::applied),
       required_field("reason", &R::reason),
       required_field("head_token", &R::head_token),
       required_field("tail_token", &R::tail_token),
       required_field("sequence", &R::sequence),
       required_field("requested_mode", &R::requested_mode),
       optional_field("requested_repeat_unit", &R::requested_repeat_unit, kNull),
       optional_field<UsizeCodec>("requested_n_repeat", &R::requested_n_repeat, kNull),
       optional_field<UsizeCodec>("requested_total_units", &R::requested_total_units, kNull),
       required_field<UsizeCodec>("resolved_repeat_units", &R::resolved_repeat_units))

// Build report records: optional members left out when absent, except `raw_coordinates`.
REPORT(RelaxReport,
         required_field("mode", &R::mode),
         required_field<UsizeCodec>("steps_requested", &R::steps_requested),
         required_field<UsizeCodec>("steps_executed", &R::steps_executed),
         required_field<F32OrNullCodec>("initial_max_clash", &R::initial_max_clash),
         required_field<F32OrNullCodec>("final_max_clash", &R::final_max_clash),
         required_field<F32OrNullCodec>("rms_displacement", &R::rms_displacement),
         required_field<UsizeCodec>("initial_overlap_pairs", &R::initial_overlap_pairs),
         required_field<UsizeCodec>("final_overlap_pairs", &R::final_overlap_pairs),
         optional_field<UsizeCodec>("movable_atom_count", &R::movable_atom_count),
         required_field<F32OrNullCodec>("max_atom_displacement_angstrom", &R::max_atom_displacement_angstrom),
         optional_field("fallback_mode", &R::fallback_mode),
         optional_field<UsizeCodec>("fallback_steps_requested", &R::fallback_steps_requested),
         optional_field<UsizeCodec>("fallback_steps_executed", &R::fallback_steps_executed),
         optional_field<F32OrNullCodec>("pre_fallback_max_clash", &R::pre_fallback_max_clash),
         optional_field<UsizeCodec>("pre_fallback_overlap_pairs", &R::pre_fallback_overlap_pairs),
         optional_field<F32OrNullCodec>("initial_energy_kcal_mol", &R::initial_energy_kcal_mol),
         optional_field<F32OrNullCodec>("final_energy_kcal_mol", &R::final_energy_kcal_mol),
         optional_field<F32OrNullCodec>("initial_max_force", &R::initial_max_force),
         optional_field<F32OrNullCodec>("final_max_force", &R::final_max_force),
         optional_field<UsizeCodec>("accepted_line_search_steps", &R::accepted_line_search_steps),
         optional_field<UsizeCodec>("rejected_line_search_steps", &R::rejected_line_search_steps),
         optional_field("termination_reason", &R::termination_reason),
         optional_field("raw_coordinates", &R::raw_coordinates, kNull))

REPORT(OverlapStatusSummary,
         required_field("status", &R::status),
         required_field("may_report_no_overlaps", &R::may_report_no_overlaps),
         required_field("metric", &R::metric),
         optional_field("report_source", &R::report_source),
         optional_field<UsizeCodec>("overlap_pairs", &R::overlap_pairs),
         optional_field<F32OrNullCodec>("max_overlap_angstrom", &R::max_overlap_angstrom))

REPORT(BuildPhaseTimingsMs,
         required_field("compile_plan", &R::compile_plan),
         required_field("resolve_junctions", &R::resolve_junctions),
         required_field("prepare_graph_specs", &R::prepare_graph_specs),
         required_field("build_graph", &R::build_graph),
         required_field("solver_cleanup", &R::solver_cleanup),
         required_field("user_relax", &R::user_relax),
         required_field("artifact_write", &R::artifact_write))

REPORT(AppliedJunctionSummary,
         optional_field("head_attach_atom", &R::head_attach_atom, kNull),
         required_field("head_leaving_atoms", &R::head_leaving_atoms),
         optional_field("tail_attach_atom", &R::tail_attach_atom, kNull),
         required_field("tail_leaving_atoms", &R::tail_leaving_atoms))

// Envelopes, summaries and the build manifest. "left out" members use the plain optional field
// (not written when absent); the others are written as null.

REPORT(NormalizedSourceRef,
       required_field("bundle_id", &R::bundle_id),
       required_field("bundle_path", &R::bundle_path),
       optional_field("bundle_digest", &R::bundle_digest, kNull))

REPORT(NormalizedRealization,
       required_field("conformation_mode", &R::conformation_mode),
       required_field("seed", &R::seed),
       required_field("seed_policy", &R::seed_policy),
       optional_field("alignment_axis", &R::alignment_axis, kNull),
       optional_field<UsizeCodec>("ensemble_size", &R::ensemble_size, kNull),
       optional_field("relax", &R::relax, kNull),
       required_field("qc_policy", &R::qc_policy))

REPORT(ResolvedArtifactSummary,
       required_field("coordinates", &R::coordinates),
       optional_field("raw_coordinates", &R::raw_coordinates, kNull),
       required_field("build_manifest", &R::build_manifest),
       required_field("charge_manifest", &R::charge_manifest),
       required_field("inpcrd", &R::inpcrd),
       optional_field("topology", &R::topology, kNull),
       required_field("topology_graph", &R::topology_graph),
       optional_field("ensemble_manifest", &R::ensemble_manifest, kNull),
       optional_field("forcefield_ref", &R::forcefield_ref, kNull))

REPORT(NormalizedBuildRequest,
       required_field("schema_version", &R::schema_version),
       required_field("request_id", &R::request_id),
       required_field("source_ref", &R::source_ref),
       required_field("target", &R::target),
       required_field("realization", &R::realization),
       optional_field("conformer_policy", &R::conformer_policy, kNull),
       required_field("port_cap_overrides", &R::port_cap_overrides),
       required_field("artifacts", &R::artifacts))

REPORT(ValidationDepthSummary,
       required_field("requested_depth", &R::requested_depth),
       required_field("default_depth", &R::default_depth),
       required_field("cache_mode", &R::cache_mode),
       optional_field("cache_dir", &R::cache_dir))

REPORT(ResolvedTerminiPolicy,
       required_field("head", &R::head),
       required_field("tail", &R::tail))

REPORT(ResolvedSourceArtifacts,
       required_field("coordinates", &R::coordinates),
       optional_field("charge_manifest", &R::charge_manifest, kNull),
       optional_field("topology", &R::topology, kNull),
       optional_field("forcefield_ref", &R::forcefield_ref, kNull))

REPORT(TopologyTransferRequestedOutputs,
       required_field("inpcrd", &R::inpcrd),
       required_field("topology", &R::topology))

REPORT(TopologyTransferRequirements,
       required_field("topology", &R::topology),
       required_field("inpcrd", &R::inpcrd))

REPORT(TopologyTransferSummary,
       required_field("supported", &R::supported),
       required_field("requested_outputs", &R::requested_outputs),
       required_field("requirements", &R::requirements))

REPORT(ResolvedInputsSummary,
       required_field("source_bundle_id", &R::source_bundle_id),
       required_field("source_bundle_path", &R::source_bundle_path),
       optional_field("source_bundle_digest", &R::source_bundle_digest, kNull),
       required_field("target_mode", &R::target_mode),
       required_field("realization_mode", &R::realization_mode),
       required_field("validation", &R::validation),
       required_field("resolved_termini_policy", &R::resolved_termini_policy),
       required_field("resolved_seed", &R::resolved_seed),
       required_field("seed_policy", &R::seed_policy),
       optional_field("target_normalization", &R::target_normalization, kNull),
       required_field("resolved_artifacts", &R::resolved_artifacts),
       required_field("resolved_source_artifacts", &R::resolved_source_artifacts),
       required_field("topology_transfer", &R::topology_transfer))

REPORT(PreflightCacheSummary,
       required_field("cache_key", &R::cache_key),
       required_field("request_digest", &R::request_digest),
       required_field("input_digest", &R::input_digest),
       required_field("cache_mode", &R::cache_mode),
       required_field("reusable", &R::reusable),
       required_field("state", &R::state),
       optional_field("record_path", &R::record_path),
       optional_field("artifact_paths", &R::artifact_paths),
       optional_field("reason", &R::reason))

REPORT(PreflightSummary,
       required_field("executed", &R::executed),
       optional_field("mode", &R::mode),
       optional_field("reason", &R::reason),
       optional_field("base_conformation_mode", &R::base_conformation_mode),
       optional_field<UsizeCodec>("target_residue_count", &R::target_residue_count),
       optional_field("applied_junctions", &R::applied_junctions),
       required_field("timings_ms", &R::timings_ms),
       optional_field("qc", &R::qc),
       optional_field("solver", &R::solver),
       optional_field("solver_cleanup", &R::solver_cleanup),
       optional_field("relax", &R::relax),
       required_field("overlap_status", &R::overlap_status),
       optional_field("parameter_source_decision", &R::parameter_source_decision))

REPORT(ValidateEnvelope,
       required_field("schema_version", &R::schema_version),
       required_field("status", &R::status),
       required_field("valid", &R::valid),
       required_field("normalized_request", &R::normalized_request),
       required_field("resolved_inputs", &R::resolved_inputs),
       required_field("preflight_cache", &R::preflight_cache),
       required_field("preflight", &R::preflight),
       required_field("warnings", &R::warnings))

REPORT(RunSummary,
       required_field("build_mode", &R::build_mode),
       required_field<UsizeCodec>("n_repeat", &R::n_repeat),
       optional_field<UsizeCodec>("n_repeat_requested", &R::n_repeat_requested, kNull),
       required_field<UsizeCodec>("requested_total_residues", &R::requested_total_residues),
       required_field<UsizeCodec>("atom_count", &R::atom_count),
       required_field<UsizeCodec>("middle_repeat_units", &R::middle_repeat_units),
       required_field<UsizeCodec>("terminal_units", &R::terminal_units),
       required_field<UsizeCodec>("total_repeat_units", &R::total_repeat_units),
       required_field<UsizeCodec>("total_residues", &R::total_residues),
       required_field("conformation_mode", &R::conformation_mode),
       required_field("seed", &R::seed),
       required_field<UsizeCodec>("ensemble_size", &R::ensemble_size),
       required_field("topology_graph_version", &R::topology_graph_version),
       required_field("qc", &R::qc),
       optional_field("solver", &R::solver, kNull),
       required_field("timings_ms", &R::timings_ms),
       optional_field("solver_cleanup", &R::solver_cleanup, kNull),
       optional_field("relax", &R::relax, kNull),
       required_field("overlap_status", &R::overlap_status),
       required_field("acceptance_state", &R::acceptance_state),
       required_field("handoff_level", &R::handoff_level),
       required_field("limitations", &R::limitations),
       required_field("parameter_source_decision", &R::parameter_source_decision))

REPORT(FailureDiagnostics,
       required_field("phase", &R::phase),
       optional_field("qc", &R::qc),
       optional_field("applied_junctions", &R::applied_junctions),
       required_field("overlap_status", &R::overlap_status),
       optional_field("debug_coordinates", &R::debug_coordinates),
       optional_field("raw_coordinates", &R::raw_coordinates))

REPORT(SuccessEnvelope,
       required_field("schema_version", &R::schema_version),
       required_field("status", &R::status),
       required_field("request_id", &R::request_id),
       required_field("artifacts", &R::artifacts),
       required_field("summary", &R::summary),
       required_field("warnings", &R::warnings))

REPORT(ErrorEnvelope,
       required_field("schema_version", &R::schema_version),
       required_field("status", &R::status),
       required_field("request_id", &R::request_id),
       required_field("errors", &R::errors),
       required_field("warnings", &R::warnings),
       optional_field("failure_diagnostics", &R::failure_diagnostics))

REPORT(BuildManifestSourceBundle,
       required_field("bundle_id", &R::bundle_id),
       required_field("bundle_path", &R::bundle_path),
       optional_field("bundle_digest", &R::bundle_digest, kNull),
       required_field("training_context", &R::training_context))

REPORT(BuildManifestRealization,
       required_field("conformation_mode", &R::conformation_mode),
       required_field("seed", &R::seed),
       required_field("seed_policy", &R::seed_policy),
       optional_field("relax", &R::relax, kNull),
       required_field("qc_policy", &R::qc_policy))

REPORT(BuildManifestArtifacts,
       required_field("coordinates", &R::coordinates),
       optional_field("raw_coordinates", &R::raw_coordinates, kNull),
       required_field("charge_manifest", &R::charge_manifest),
       required_field("inpcrd", &R::inpcrd),
       optional_field("topology", &R::topology, kNull),
       required_field("topology_graph", &R::topology_graph),
       optional_field("ensemble_manifest", &R::ensemble_manifest, kNull),
       optional_field("forcefield_ref", &R::forcefield_ref, kNull))

REPORT(BuildArtifactDigests,
       optional_field("coordinates", &R::coordinates, kNull),
       optional_field("raw_coordinates", &R::raw_coordinates, kNull),
       optional_field("charge_manifest", &R::charge_manifest, kNull),
       optional_field("inpcrd", &R::inpcrd, kNull),
       optional_field("topology", &R::topology, kNull),
       optional_field("topology_graph", &R::topology_graph, kNull),
       optional_field("ensemble_manifest", &R::ensemble_manifest, kNull),
       optional_field("forcefield_ref", &R::forcefield_ref, kNull))

REPORT(HandoffCoordinates,
       required_field("path", &R::path),
       required_field("format", &R::format),
       required_field("strict_columns", &R::strict_columns),
       required_field("write_conect", &R::write_conect),
       required_field("has_cryst1", &R::has_cryst1))

REPORT(HandoffChainInstanceMapping,
       required_field<UsizeCodec>("copy_index", &R::copy_index),
       required_field<ListCodec<UsizeCodec>>("source_chain_indices", &R::source_chain_indices),
       required_field<ListCodec<UsizeCodec>>("packed_chain_indices", &R::packed_chain_indices))

REPORT(MdReadyHandoff,
       required_field("version", &R::version),
       required_field("coordinates", &R::coordinates),
       required_field("topology_graph", &R::topology_graph),
       optional_field("topology", &R::topology, kNull),
       required_field("charge_manifest", &R::charge_manifest),
       required_field("acceptance_state", &R::acceptance_state),
       required_field("handoff_level", &R::handoff_level),
       required_field("limitations", &R::limitations),
       required_field("source_structure_path", &R::source_structure_path),
       optional_field("source_topology_path", &R::source_topology_path, kNull),
       optional_field("source_charge_manifest_path", &R::source_charge_manifest_path, kNull),
       required_field("sequence_tokens", &R::sequence_tokens),
       required_field("template_sequence_resnames", &R::template_sequence_resnames),
       required_field("applied_residue_resnames", &R::applied_residue_resnames),
       required_field<UsizeCodec>("copy_count", &R::copy_count),
       required_field("chain_instance_mapping", &R::chain_instance_mapping),
       optional_field("forcefield_ref", &R::forcefield_ref, kNull))

REPORT(AppliedTerminusSummary,
       required_field("requested_policy", &R::requested_policy),
       optional_field("resolved_token", &R::resolved_token, kNull),
       optional_field("template_resname", &R::template_resname, kNull),
       optional_field("applied_resname", &R::applied_resname, kNull))

REPORT(AppliedTerminiSummary,
       required_field("head", &R::head),
       required_field("tail", &R::tail))

REPORT(AppliedCapSummary,
       required_field("node_id", &R::node_id),
       required_field("request_node_id", &R::request_node_id),
       required_field("port_name", &R::port_name),
       required_field<CapCodec>("cap", &R::cap),
       required_field("application_source", &R::application_source),
       required_field("cap_node_id", &R::cap_node_id))

REPORT(BuildManifestSummary,
       required_field<UsizeCodec>("atom_count", &R::atom_count),
       optional_field<UsizeCodec>("n_repeat_requested", &R::n_repeat_requested, kNull),
       required_field<UsizeCodec>("requested_total_residues", &R::requested_total_residues),
       required_field<UsizeCodec>("middle_repeat_units", &R::middle_repeat_units),
       required_field<UsizeCodec>("terminal_units", &R::terminal_units),
       required_field<UsizeCodec>("total_repeat_units", &R::total_repeat_units),
       required_field<UsizeCodec>("total_residues", &R::total_residues),
       optional_field<F32OrNullCodec>("net_charge_e", &R::net_charge_e, kNull),
       required_field("resolved_sequence", &R::resolved_sequence),
       required_field("template_sequence_resnames", &R::template_sequence_resnames),
       required_field("applied_residue_resnames", &R::applied_residue_resnames),
       required_field("request_root_node_id", &R::request_root_node_id),
       required_field("expanded_root_node_id", &R::expanded_root_node_id),
       required_field("graph_has_cycle", &R::graph_has_cycle),
       required_field("applied_termini", &R::applied_termini),
       required_field("applied_caps", &R::applied_caps),
       required_field<UsizeCodec>("bond_count", &R::bond_count),
       required_field("realization_mode", &R::realization_mode),
       required_field<UsizeCodec>("ensemble_size", &R::ensemble_size),
       optional_field("relax", &R::relax, kNull),
       optional_field("solver_cleanup", &R::solver_cleanup, kNull),
       optional_field("solver", &R::solver, kNull),
       required_field("applied_junctions", &R::applied_junctions),
       required_field("timings_ms", &R::timings_ms),
       required_field("qc", &R::qc),
       required_field("overlap_status", &R::overlap_status),
       required_field("acceptance_state", &R::acceptance_state),
       required_field("handoff_level", &R::handoff_level),
       required_field("limitations", &R::limitations),
       required_field("parameter_source_decision", &R::parameter_source_decision))

REPORT(BuildMetadataSummary,
       optional_field("git_commit", &R::git_commit, kNull),
       optional_field("build_timestamp", &R::build_timestamp, kNull),
       optional_field("target_triple", &R::target_triple, kNull))

REPORT(BuildManifestProvenance,
       required_field("schema_version", &R::schema_version),
       required_field("builder_version", &R::builder_version),
       required_field("binary_version", &R::binary_version),
       required_field("algorithm_version", &R::algorithm_version),
       required_field("topology_transfer_mode", &R::topology_transfer_mode),
       required_field("source_bundle_path", &R::source_bundle_path),
       optional_field("source_bundle_digest", &R::source_bundle_digest, kNull),
       optional_field("target_normalization", &R::target_normalization, kNull),
       required_field("parameter_source_decision", &R::parameter_source_decision),
       required_field("build_metadata", &R::build_metadata))

REPORT(BuildManifestSchema,
       required_field("schema_version", &R::schema_version),
       optional_field("version", &R::version),
       required_field("request_id", &R::request_id),
       required_field("normalized_request", &R::normalized_request),
       required_field("resolved_inputs", &R::resolved_inputs),
       required_field("source_bundle", &R::source_bundle),
       required_field("target", &R::target),
       required_field("realization", &R::realization),
       required_field("artifacts", &R::artifacts),
       required_field("artifact_digests", &R::artifact_digests),
       required_field("md_ready_handoff", &R::md_ready_handoff),
       required_field("summary", &R::summary),
       required_field("provenance", &R::provenance),
       required_field("warnings", &R::warnings))

}  // namespace vorn_build::contract

// The polymer module's report records.
namespace vorn_build::polymer {

using namespace vorn_build::contract;

// The description form is spelled out here, unlike the `REPORT` shorthand above, because the first
// argument varies in this namespace: `BuildSolverReport` passes `contract::record` while the
// others pass `contract::report`. The unqualified field helpers and codecs resolve through the
// using directive above, which also reaches `record_forms` because `contract` itself has a using
// directive for it; removing either directive can break these descriptions. All seven members are
// required, so a violation has no form in which one of the atoms or distances is left out. Both
// residue ids go through `UsizeCodec` and both distances through `F32OrNullCodec`, keeping
// measured and expected values in the same written form.
VORN_RECORD_DESCRIPTION(contract::report, BondQcViolation,
            required_field("edge_id", &R::edge_id),
            required_field<UsizeCodec>("parent_resid", &R::parent_resid),
            required_field<UsizeCodec>("child_resid", &R::child_resid),
            required_field("parent_atom", &R::parent_atom),
            required_field("child_atom", &R::child_atom),
            required_field<F32OrNullCodec>("measured_distance_angstrom", &R::measured_distance_angstrom),
            required_field<F32OrNullCodec>("expected_distance_angstrom", &R::expected_distance_angstrom))

VORN_RECORD_DESCRIPTION(contract::report, ClashQcViolation,
            required_field<UsizeCodec>("atom_a", &R::atom_a),
            required_field<UsizeCodec>("atom_b", &R::atom_b),
            required_field<F32OrNullCodec>("distance_angstrom", &R::distance_angstrom))

VORN_RECORD_DESCRIPTION(contract::report, BuildQcReport,
            required_field<UsizeCodec>("inter_residue_bond_count", &R::inter_residue_bond_count),
            required_field("terminal_connectivity_consistent", &R::terminal_connectivity_consistent),
            required_field("sequence_token_template_consistent", &R::sequence_token_template_consistent),
            optional_field<F32OrNullCodec>("min_nonbonded_distance_angstrom", &R::min_nonbonded_distance_angstrom, kNull),
            required_field<UsizeCodec>("severe_nonbonded_clash_count", &R::severe_nonbonded_clash_count),
            required_field("severe_bond_violations", &R::severe_bond_violations),
            required_field("severe_clash_examples", &R::severe_clash_examples))

// Only the failure reason may be absent; its schema shows the default null.
VORN_RECORD_DESCRIPTION(contract::record, BuildSolverReport,
            required_field("enabled", &R::enabled),
            required_field("mode", &R::mode),
            required_field("seed", &R::seed),
            required_field<UsizeCodec>("passes_requested", &R::passes_requested),
            required_field<UsizeCodec>("passes_executed", &R::passes_executed),
            required_field<UsizeCodec>("rotatable_edge_count", &R::rotatable_edge_count),
            required_field<UsizeCodec>("candidate_evaluations", &R::candidate_evaluations),
            required_field<UsizeCodec>("accepted_moves", &R::accepted_moves),
            required_field("termination_reason", &R::termination_reason),
            required_field<F32OrNullCodec>("best_score", &R::best_score),
            optional_field("hard_fail_reason", &R::hard_fail_reason, kNull))

VORN_RECORD_DESCRIPTION(contract::report, TrainingSourceMetrics,
            optional_field<F32OrNullCodec>("min_nonbonded_distance_angstrom", &R::min_nonbonded_distance_angstrom, kNull),
            optional_field<F32OrNullCodec>("max_local_bond_ratio", &R::max_local_bond_ratio, kNull),
            required_field<UsizeCodec>("impossible_valence_count", &R::impossible_valence_count),
            required_field<UsizeCodec>("ambiguous_assignment_count", &R::ambiguous_assignment_count),
            required_field("junction_consistency_ok", &R::junction_consistency_ok))

// `reasons` may be left out on reading; the schema shows its empty default.
VORN_RECORD_DESCRIPTION(contract::report, TrainingSourceAssessment,
            required_field("quality", &R::quality),
            required_field("parameter_source", &R::parameter_source),
            defaulted_field("reasons", &R::reasons, contract::empty<std::vector<std::string>>()),
            required_field("metrics", &R::metrics))

}  // namespace vorn_build::polymer

