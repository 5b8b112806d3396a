// Value checks of the tuning section (optimisers, evaluator, managed runner), of candidate
// trajectory extraction, and of the xTB and surface-area sections shared with the rest of the
// request. Messages begin with the dotted path of the offending key.
#include <cmath>
#include <string>

#include "agent/validation/checks.hpp"
#include "vorn_cg/agent/validation/validation.hpp"

namespace vorn_cg::agent {

using detail::below_zero;
using detail::blank;
using detail::fill_slots;
using detail::non_negative_finite;
using detail::one_of;
using detail::positive_finite;
using Error = std::optional<std::string>;

namespace {

// Holds one slot for the complete dotted key, so callers pass a full literal such as
// "optimization.bo.noise_variance" and not just the section prefix that the other messages use.
constexpr const char* kPositive = "{} must be finite and greater than zero";


// An absent value passes: only an explicit 0 counts as a fault. Leaving a count out is therefore
// legal wherever this helper is used, while sending 0 is not.
bool zero(const std::optional<std::uint64_t>& value) { return value && *value == 0; }
// Separates "not given" from "given but blank". Optional text keys may be omitted, but a key that
// is present must carry content. Required strings are tested with blank directly instead.
bool blank_given(const std::optional<std::string>& value) { return value && blank(*value); }

// Checks only the scalar keys and the pairing of method with its option block. The contents of the
// pso and bo blocks are left to validate_pso and validate_bo, which the caller runs after this
// one.
Error validate_top_level(const ParameterTuningRequest& t) {
    constexpr std::string_view P = "optimization";
    VORN_CG_FAIL_IF(!one_of(t.method, {"bayesian_optimization", "bo", "pso"}),
                    fill_slots("{}.method must be bayesian_optimization, bo, or pso", P));
    // The optional is tested before it is dereferenced, a pattern repeated throughout. An omitted
    // fitting_mode is accepted here, and later comparisons with "simulation_fit" are then simply
    // false.
    VORN_CG_FAIL_IF(t.fitting_mode && !one_of(*t.fitting_mode, {"auto", "direct_statistics", "distribution_fit",
                                                                "external_evaluator", "simulation_fit"}),
                    fill_slots("{}.fitting_mode must be auto, direct_statistics, distribution_fit, external_evaluator, "
                                "or simulation_fit",
                                P));
    VORN_CG_FAIL_IF(zero(t.min_samples_per_term), fill_slots("{}.min_samples_per_term must be greater than zero", P));
    VORN_CG_FAIL_IF(t.on_insufficient_samples && !one_of(*t.on_insufficient_samples, {"warn", "error"}),
                    fill_slots("{}.on_insufficient_samples must be warn or error", P));
    VORN_CG_FAIL_IF(zero(t.max_evaluations), fill_slots("{}.max_evaluations must be greater than zero", P));
    VORN_CG_FAIL_IF(zero(t.swarm_size), fill_slots("{}.swarm_size must be greater than zero", P));
    for (const auto& [name, value] : t.initial_parameters) {  // std::map: ascending byte order
        // The key is tested before its value because the next message quotes the name; a blank
        // name there would give a path with nothing after the last dot. With several bad entries,
        // the one lowest in byte order is reported, so "Kb" comes before "ka".
        VORN_CG_FAIL_IF(blank(name), fill_slots("{}.initial_parameters keys must not be empty", P));
        VORN_CG_FAIL_IF(!std::isfinite(value), fill_slots("{}.initial_parameters.{} must be finite", P, name));
    }
    // Together with the next check this makes the two option blocks mutually exclusive, since no
    // method satisfies both. A block may always be left out: method pso without a pso block
    // passes, while method bo with a pso block fails here.
    VORN_CG_FAIL_IF(t.pso && t.method != "pso", fill_slots("{}.pso requires method pso", P));
    VORN_CG_FAIL_IF(t.bo && !one_of(t.method, {"bayesian_optimization", "bo"}),
                    fill_slots("{}.bo requires method bayesian_optimization or bo", P));
    return std::nullopt;
}

// Each key in this block is optional, so an empty pso block passes. The checks here look only at
// the block itself; its match with the method has already been settled by validate_top_level.
Error validate_pso(const PsoTuningRequest& p) {
    constexpr std::string_view P = "optimization";
    VORN_CG_FAIL_IF(zero(p.reboot_after_local_stall_iterations),
                    fill_slots("{}.pso.reboot_after_local_stall_iterations must be greater than zero", P));
    VORN_CG_FAIL_IF(p.restart_strategy && !one_of(*p.restart_strategy, {"random", "recombine"}),
                    fill_slots("{}.pso.restart_strategy must be random or recombine", P));
    VORN_CG_FAIL_IF(zero(p.max_iterations_without_global_best),
                    fill_slots("{}.pso.max_iterations_without_global_best must be greater than zero", P));
    VORN_CG_FAIL_IF(zero(p.checkpoint_interval_evaluations),
                    fill_slots("{}.pso.checkpoint_interval_evaluations must be greater than zero", P));
    // Resuming needs a path to resume from, and an omitted resume flag counts as false. This test
    // fires only when the path is absent; a path that is present but blank is caught by the next
    // check, so the two never compete for the same input.
    VORN_CG_FAIL_IF(!p.checkpoint_path && p.resume_from_checkpoint.value_or(false),
                    fill_slots("{}.pso.resume_from_checkpoint requires checkpoint_path", P));
    VORN_CG_FAIL_IF(blank_given(p.checkpoint_path), fill_slots("{}.pso.checkpoint_path must not be empty", P));
    VORN_CG_FAIL_IF(p.discrete_probability_dilation_alpha && !positive_finite(*p.discrete_probability_dilation_alpha),
                    fill_slots(kPositive, "optimization.pso.discrete_probability_dilation_alpha"));
    return std::nullopt;
}

Error validate_bo(const BoTuningRequest& b) {
    constexpr std::string_view B = "optimization.bo";
    VORN_CG_FAIL_IF(zero(b.n_startup_trials), fill_slots("{}.n_startup_trials must be greater than zero", B));
    VORN_CG_FAIL_IF(zero(b.n_candidates), fill_slots("{}.n_candidates must be greater than zero", B));
    VORN_CG_FAIL_IF(b.noise_variance && !positive_finite(*b.noise_variance),
                    fill_slots(kPositive, "optimization.bo.noise_variance"));
    // The policy is optional as a whole, but once given, its limits must leave something to train
    // on. The checks inside therefore have no counterpart for a missing policy.
    if (b.training_set_policy) {
        constexpr std::string_view T = "optimization.bo.training_set_policy";
        const auto& policy = *b.training_set_policy;
        VORN_CG_FAIL_IF(policy.max_points == 0, fill_slots("{}.max_points must be greater than zero", T));
        // Any one non-zero count is enough: 0, 0 and 5 pass, whereas 0, 0 and 0 would select no
        // points at all and are refused.
        VORN_CG_FAIL_IF(policy.keep_best == 0 && policy.keep_recent == 0 && policy.keep_diverse == 0,
                        fill_slots("{} must retain at least one of keep_best, keep_recent, or keep_diverse", T));
    }
    // The accepted spellings are compared as whole strings, so a new mode has to be added both to
    // this list and to the message below, which repeats the list by hand.
    VORN_CG_FAIL_IF(b.failure_handling && !one_of(*b.failure_handling, {"penalize", "exclude_from_gp_but_keep_in_history",
                                                                        "exclude", "model_as_constraint_later",
                                                                        "constraint"}),
                    fill_slots("{}.failure_handling must be penalize, exclude_from_gp_but_keep_in_history, exclude, "
                                "model_as_constraint_later, or constraint",
                                B));
    VORN_CG_FAIL_IF(b.failure_penalty && !positive_finite(*b.failure_penalty),
                    fill_slots(kPositive, "optimization.bo.failure_penalty"));
    VORN_CG_FAIL_IF(zero(b.checkpoint_interval_evaluations),
                    fill_slots("{}.checkpoint_interval_evaluations must be greater than zero", B));
    VORN_CG_FAIL_IF(blank_given(b.checkpoint_path), fill_slots("{}.checkpoint_path must not be empty", B));
    VORN_CG_FAIL_IF(!b.checkpoint_path && b.resume_from_checkpoint.value_or(false),
                    fill_slots("{}.resume_from_checkpoint requires checkpoint_path", B));
    VORN_CG_FAIL_IF(blank_given(b.evaluator_signature), fill_slots("{}.evaluator_signature must not be empty", B));
    return std::nullopt;
}

// Checks the source name and the blocks that describe what is fitted. Whether the request really
// supplies data for that source is decided in validate_tuning_request, because this function does
// not see the rest of the request.
Error validate_source_and_terms(const ParameterTuningRequest& t) {
    constexpr std::string_view P = "optimization";
    VORN_CG_FAIL_IF(!one_of(t.source, {"external_trajectory", "aa_trajectory", "xtb"}),
                    fill_slots("{}.source must be external_trajectory, aa_trajectory, or xtb", P));
    if (t.target_terms) {
        // An omitted list and an empty list differ: the first is accepted, the second is refused.
        // Entries are then checked one by one, and repeated entries are not rejected.
        VORN_CG_FAIL_IF(t.target_terms->empty(), fill_slots("{}.target_terms must not be empty", P));
        for (const auto& term : *t.target_terms)
            VORN_CG_FAIL_IF(!one_of(term, {"constraints", "bonds", "angles", "dihedrals"}),
                            fill_slots("{}.target_terms entries must be constraints, bonds, angles, or dihedrals", P));
    }
    // The xtb block is checked whenever it is present, whatever the source says, so a bad value in
    // it fails the request even when the source is aa_trajectory.
    if (t.xtb) VORN_CG_PASS_ON(validate_xtb_request(*t.xtb, "optimization.xtb"));
    if (t.metric_scoring) {
        constexpr std::string_view M = "optimization.metric_scoring";
        const auto& m = *t.metric_scoring;
        // A weight of 0 is valid, but the missing-metric penalty further down must be strictly
        // positive. The two tests use different helpers for that reason and should not be merged.
        VORN_CG_FAIL_IF(m.rg_weight && !non_negative_finite(*m.rg_weight),
                        fill_slots("{}.{} must be finite and non-negative", M, "rg_weight"));
        VORN_CG_FAIL_IF(m.sasa_weight && !non_negative_finite(*m.sasa_weight),
                        fill_slots("{}.{} must be finite and non-negative", M, "sasa_weight"));
        VORN_CG_FAIL_IF(m.missing_metric_penalty && !positive_finite(*m.missing_metric_penalty),
                        fill_slots(kPositive, "optimization.metric_scoring.missing_metric_penalty"));
    }
    return std::nullopt;
}

Error validate_evaluator(const ObjectiveEvaluatorRequest& e) {
    constexpr std::string_view P = "optimization";
    VORN_CG_FAIL_IF(e.kind != "json_file", fill_slots("{}.evaluator.kind must be json_file", P));
    // Must stay ahead of the next line, which dereferences json_file without another test.
    VORN_CG_FAIL_IF(!e.json_file, fill_slots("{}.evaluator.json_file is required", P));
    const auto& j = *e.json_file;
    VORN_CG_FAIL_IF(blank(j.work_dir), fill_slots("{}.evaluator.json_file.work_dir is required", P));
    VORN_CG_FAIL_IF(blank_given(j.request_filename),
                    fill_slots("{}.evaluator.json_file.request_filename must not be empty", P));
    VORN_CG_FAIL_IF(blank_given(j.result_filename),
                    fill_slots("{}.evaluator.json_file.result_filename must not be empty", P));
    // The command itself is optional, but a command block without a program is refused.
    VORN_CG_FAIL_IF(j.command && blank(j.command->program),
                    fill_slots("{}.evaluator.json_file.command.program is required", P));
    // The extraction rules are shared with the runner. The path argument is what makes the message
    // point at the evaluator's copy of the block and not at the runner's.
    if (j.candidate_extraction)
        VORN_CG_PASS_ON(validate_candidate_trajectory_extraction(*j.candidate_extraction,
                                                                 "optimization.evaluator.json_file.candidate_extraction"));
    return std::nullopt;
}

// Every scalar key may be omitted. Numbers fall into two groups: those that must be above zero,
// such as temperature and the time steps, and those where zero is allowed, such as friction, eq_ns
// and prod_ns.
Error validate_protocol(const MartiniOpenMmProtocolRequest& p) {
    constexpr std::string_view R = "optimization.runner";
    VORN_CG_FAIL_IF(p.temperature && !positive_finite(*p.temperature),
                    fill_slots(kPositive, "optimization.runner.protocol.temperature"));
    VORN_CG_FAIL_IF(p.pressure && !positive_finite(*p.pressure), fill_slots(kPositive, "optimization.runner.protocol.pressure"));
    VORN_CG_FAIL_IF(p.friction && below_zero(*p.friction), fill_slots("{}.protocol.friction must be non-negative", R));
    // The table pairs each key with a pointer to its optional in p, so one loop can serve them
    // all. In the loop, *value is the optional and **value the number, and the key fills the
    // second slot of the message. A new key of this kind needs only a new row.
    const std::pair<const char*, const std::optional<double>*> positives[] = {
        {"eq_timestep_fs", &p.eq_timestep_fs}, {"prod_timestep_fs", &p.prod_timestep_fs}, {"cutoff_nm", &p.cutoff_nm}};
    for (const auto& [key, value] : positives)
        VORN_CG_FAIL_IF(*value && !positive_finite(**value), fill_slots("{}.protocol.{} must be finite and greater than zero", R, key));
    VORN_CG_FAIL_IF(p.eq_ns && below_zero(*p.eq_ns), fill_slots("{}.protocol.eq_ns must be non-negative", R));
    VORN_CG_FAIL_IF(p.prod_ns && below_zero(*p.prod_ns), fill_slots("{}.protocol.prod_ns must be non-negative", R));
    VORN_CG_FAIL_IF(p.production_ensemble && !one_of(*p.production_ensemble, {"npt", "nvt"}),
                    fill_slots("{}.protocol.production_ensemble must be npt or nvt", R));
    VORN_CG_FAIL_IF(p.precision && !one_of(*p.precision, {"single", "mixed", "double"}),
                    fill_slots("{}.protocol.precision must be single, mixed, or double", R));
    VORN_CG_FAIL_IF(p.trajectory_format && !one_of(*p.trajectory_format, {"xtc", "dcd", "none"}),
                    fill_slots("{}.protocol.trajectory_format must be xtc, dcd, or none", R));
    // Same table technique for whole numbers. With cpu_threads = 0 the message begins
    // "optimization.runner.protocol.cpu_threads", while an omitted count passes. When several are
    // zero, the first row in this order is the one reported.
    const std::pair<const char*, const std::optional<std::uint64_t>*> counts[] = {
        {"cpu_threads", &p.cpu_threads},
        {"minimize_iterations", &p.minimize_iterations},
        {"barostat_frequency", &p.barostat_frequency},
        {"report_interval_steps", &p.report_interval_steps},
        {"trajectory_interval_steps", &p.trajectory_interval_steps},
        {"checkpoint_interval_steps", &p.checkpoint_interval_steps},
        {"energy_interval_steps", &p.energy_interval_steps},
        {"status_interval_steps", &p.status_interval_steps},
    };
    for (const auto& [key, value] : counts)
        VORN_CG_FAIL_IF(zero(*value), fill_slots("{}.protocol.{} must be greater than zero", R, key));
    // An empty list passes; only blank entries inside it are refused.
    for (const auto& define : p.defines)
        VORN_CG_FAIL_IF(blank(define), fill_slots("{}.protocol.defines entries must not be empty", R));
    VORN_CG_FAIL_IF(blank_given(p.defines_file), fill_slots("{}.protocol.defines_file must not be empty", R));
    return std::nullopt;
}

// gro and top must be filled in, whereas work_dir, python and template_dir may be left out but not
// left blank. Nothing here touches the file system, so a path that passes need not exist.
Error validate_runner(const SimulationRunnerRequest& r) {
    constexpr std::string_view R = "optimization.runner";
    VORN_CG_FAIL_IF(r.kind != "martini_openmm", fill_slots("{}.kind must be martini_openmm", R));
    VORN_CG_FAIL_IF(blank_given(r.work_dir), fill_slots("{}.work_dir must not be empty", R));
    VORN_CG_FAIL_IF(blank_given(r.python), fill_slots("{}.python must not be empty", R));
    VORN_CG_FAIL_IF(blank(r.gro), fill_slots("{}.gro is required", R));
    VORN_CG_FAIL_IF(blank(r.top), fill_slots("{}.top is required", R));
    VORN_CG_FAIL_IF(blank_given(r.template_dir), fill_slots("{}.template_dir must not be empty", R));
    for (std::size_t i = 0; i < r.replacements.size(); ++i) {
        const auto& e = r.replacements[i];
        // Builds the indexed prefix once per entry, for example
        // "optimization.runner.replacements[2]", so that the four messages below identify the
        // entry by its zero-based position. path and parameter are required; placeholder and
        // format are optional.
        const auto E = fill_slots("{}.replacements[{}]", R, i);
        VORN_CG_FAIL_IF(blank(e.path), fill_slots("{}.path is required", E));
        VORN_CG_FAIL_IF(blank(e.parameter), fill_slots("{}.parameter is required", E));
        VORN_CG_FAIL_IF(blank_given(e.placeholder), fill_slots("{}.placeholder must not be empty", E));
        VORN_CG_FAIL_IF(blank_given(e.format), fill_slots("{}.format must not be empty", E));
    }
    if (r.protocol) VORN_CG_PASS_ON(validate_protocol(*r.protocol));
    if (r.candidate_extraction)
        VORN_CG_PASS_ON(validate_candidate_trajectory_extraction(*r.candidate_extraction,
                                                                 "optimization.runner.candidate_extraction"));
    return std::nullopt;
}

}  // namespace

// Runs the checks of single blocks first and the rules that join several blocks last. The later
// rules rely on this order: by then method, source and fitting_mode hold accepted values, and any
// evaluator has its json_file.
Error validate_tuning_request(const ParameterTuningRequest& t, const CgRequest& request) {
    constexpr std::string_view P = "optimization";
    VORN_CG_PASS_ON(validate_top_level(t));
    if (t.pso) VORN_CG_PASS_ON(validate_pso(*t.pso));
    if (t.bo) VORN_CG_PASS_ON(validate_bo(*t.bo));
    VORN_CG_PASS_ON(validate_source_and_terms(t));
    if (t.evaluator) VORN_CG_PASS_ON(validate_evaluator(*t.evaluator));
    if (t.runner) {
        VORN_CG_PASS_ON(validate_runner(*t.runner));
        // Evaluated after both blocks have passed their own checks, so with both present a fault
        // inside either one is reported before the conflict between them.
        VORN_CG_FAIL_IF(t.evaluator.has_value(), fill_slots("{} accepts either evaluator or runner, not both", P));
    }
    if (t.fitting_mode == "simulation_fit") {
        const bool evaluator_extracts = t.evaluator && t.evaluator->json_file && t.evaluator->json_file->candidate_extraction;
        // At most one of runner and evaluator is left at this point, so the ternary picks
        // whichever exists. With neither, evaluator_extracts is false and the check below fails: a
        // simulation fit needs extraction settings from one of the two.
        const bool extracts = t.runner ? t.runner->candidate_extraction.has_value() : evaluator_extracts;
        VORN_CG_FAIL_IF(!extracts, fill_slots("{}.fitting_mode=simulation_fit requires "
                                               "evaluator.json_file.candidate_extraction or runner.candidate_extraction",
                                               P));
        // Only an explicit "none" conflicts with a simulation fit. An omitted protocol or
        // trajectory_format passes, because comparing an empty optional with a string gives false.
        VORN_CG_FAIL_IF(t.runner && t.runner->protocol && t.runner->protocol->trajectory_format == "none",
                        fill_slots("{}.fitting_mode=simulation_fit requires "
                                    "optimization.runner.protocol.trajectory_format to be xtc or dcd",
                                    P));
    }
    // These checks look at the request outside the tuning section and apply only under enabled. A
    // disabled section may therefore name source xtb without a matching reference_source, yet must
    // still pass all the checks above.
    if (t.enabled) {
        VORN_CG_FAIL_IF(t.source == "xtb" && !(request.reference_source && request.reference_source->kind == "xtb"),
                        fill_slots("{} xtb parameter tuning requires reference_source.kind=xtb", P));
        // The trajectory may come from either place in the request, so either one satisfies the
        // next check.
        const bool trajectory = request.trajectory_source || (request.source && request.source->trajectory);
        // An evaluator or a runner lifts the need for an input trajectory. For example,
        // aa_trajectory with neither of them and no trajectory fails, and adding a runner makes it
        // pass.
        VORN_CG_FAIL_IF(one_of(t.source, {"aa_trajectory", "external_trajectory"}) && !t.evaluator && !t.runner && !trajectory,
                        fill_slots("{} trajectory tuning requires trajectory_source or source.trajectory", P));
    }
    return std::nullopt;
}

// The caller supplies the path prefix so that one set of rules can report errors for different
// parents; the tuning section passes "optimization.xtb". All keys are optional, and the four
// numbers must be above zero when given.
Error validate_xtb_request(const XtbRequest& x, std::string_view path) {
    VORN_CG_FAIL_IF(x.mode && !one_of(*x.mode, {"optimize", "optimize_and_md"}),
                    fill_slots("{}.mode must be optimize or optimize_and_md", path));
    const std::pair<const char*, const std::optional<double>*> positives[] = {
        {"temperature_k", &x.temperature_k}, {"time_ps", &x.time_ps}, {"timestep_fs", &x.timestep_fs}, {"dump_fs", &x.dump_fs}};
    for (const auto& [key, value] : positives)
        VORN_CG_FAIL_IF(*value && !positive_finite(**value), fill_slots("{}.{} must be finite and greater than zero", path, key));
    VORN_CG_FAIL_IF(blank_given(x.gfn), fill_slots("{}.gfn must not be empty", path));
    return std::nullopt;
}

Error validate_sasa_request(const SasaRequest& s, std::string_view path) {
    // A probe radius of 0 is accepted, unlike fallback_radius_nm and the entries of radii_nm,
    // which must be strictly positive.
    VORN_CG_FAIL_IF(s.probe_radius_nm && !non_negative_finite(*s.probe_radius_nm),
                    fill_slots("{}.probe_radius_nm must be finite and non-negative", path));
    // The limit is inclusive: 8 passes and 7 fails. An omitted count is not checked.
    VORN_CG_FAIL_IF(s.n_sphere_points && *s.n_sphere_points < 8, fill_slots("{}.n_sphere_points must be at least 8", path));
    VORN_CG_FAIL_IF(s.fallback_radius_nm && !positive_finite(*s.fallback_radius_nm),
                    fill_slots("{}.fallback_radius_nm must be finite and greater than zero", path));
    if (s.radii_nm) {
        // A list that is given must have at least one radius. The loop then reports the first bad
        // entry by its zero-based index.
        VORN_CG_FAIL_IF(s.radii_nm->empty(), fill_slots("{}.radii_nm must not be empty", path));
        for (std::size_t i = 0; i < s.radii_nm->size(); ++i)
            VORN_CG_FAIL_IF(!positive_finite((*s.radii_nm)[i]),
                            fill_slots("{}.radii_nm[{}] must be finite and greater than zero", path, i));
    }
    return std::nullopt;
}

// The order matters to the messages and to the later steps: the mapping is checked first, since
// its bead count is the limit for the connections tested afterwards. Atom indices themselves are
// not compared with a topology here.
Error validate_candidate_trajectory_extraction(const CandidateTrajectoryExtractionRequest& c, std::string_view path) {
    const auto& m = c.mapping;
    VORN_CG_FAIL_IF(m.bead_names.empty(), fill_slots("{}.mapping.bead_names must not be empty", path));
    // The two lists run in parallel, with entry i of atom_indices belonging to entry i of
    // bead_names. Three names with two index lists fail here, before the loops below look at
    // single entries.
    VORN_CG_FAIL_IF(m.atom_indices.size() != m.bead_names.size(),
                    fill_slots("{}.mapping.atom_indices length must match mapping.bead_names length", path));
    for (std::size_t i = 0; i < m.bead_names.size(); ++i)
        VORN_CG_FAIL_IF(blank(m.bead_names[i]), fill_slots("{}.mapping.bead_names[{}] must not be empty", path, i));
    for (std::size_t i = 0; i < m.atom_indices.size(); ++i)
        VORN_CG_FAIL_IF(m.atom_indices[i].empty(), fill_slots("{}.mapping.atom_indices[{}] must not be empty", path, i));
    const auto beads = m.bead_names.size();
    // Indices are zero-based, so with three beads the pair 0 and 2 passes while 1 and 3 fails. The
    // message does not say which connection was at fault.
    for (const auto& connection : c.connections)
        VORN_CG_FAIL_IF(connection[0] >= beads || connection[1] >= beads,
                        fill_slots("{}.connections entries must reference valid bead indices", path));
    // One of the two sources of targets is enough, and both may be given together. An empty
    // connections list is therefore legal only alongside bonded_terms.
    VORN_CG_FAIL_IF(c.connections.empty() && !c.bonded_terms,
                    fill_slots("{} requires connections or bonded_terms for target extraction", path));
    if (c.bonded_terms) {
        const auto& t = *c.bonded_terms;
        VORN_CG_FAIL_IF(!one_of(t.kind, {"gromacs_topology", "gromacs_itp"}),
                        fill_slots("{}.bonded_terms.kind must be gromacs_topology or gromacs_itp", path));
        VORN_CG_FAIL_IF(blank(t.path), fill_slots("{}.bonded_terms.path is required", path));
        VORN_CG_FAIL_IF(blank(t.molecule_type), fill_slots("{}.bonded_terms.molecule_type is required", path));
    }
    VORN_CG_FAIL_IF(blank_given(c.mapped_trajectory_name), fill_slots("{}.mapped_trajectory_name must not be empty", path));
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"format", &c.format}, {"topology", &c.topology}, {"topology_format", &c.topology_format},
        {"target_selection", &c.target_selection}};
    // Each row holds a pointer to an optional string, so *value hands the optional to blank_given,
    // which lets omitted keys through.
    for (const auto& [key, value] : texts)
        VORN_CG_FAIL_IF(blank_given(*value), fill_slots("{}.{} must not be empty", path, key));
    VORN_CG_FAIL_IF(zero(c.stride), fill_slots("{}.stride must be greater than zero", path));
    VORN_CG_FAIL_IF(zero(c.chunk_frames), fill_slots("{}.chunk_frames must be greater than zero", path));
    // Both halves are needed: infinity would pass the comparison with zero, so isfinite has to
    // rule it out.
    VORN_CG_FAIL_IF(c.length_scale && !(std::isfinite(*c.length_scale) && *c.length_scale > 0.0f),
                    fill_slots("{}.length_scale must be finite and positive", path));
    // Compared only when both ends are given. Equal values are refused too, so start 10 with stop
    // 10 fails and start 10 with stop 11 passes.
    VORN_CG_FAIL_IF(c.start && c.stop && !(*c.start < *c.stop), fill_slots("{}.start must be less than stop", path));
    // The prefix is extended to name the nested block. The temporary string lives until the call
    // returns, which is long enough because the returned Error owns its text.
    if (c.sasa) VORN_CG_PASS_ON(validate_sasa_request(*c.sasa, fill_slots("{}.sasa", path)));
    return std::nullopt;
}

}  // namespace vorn_cg::agent
