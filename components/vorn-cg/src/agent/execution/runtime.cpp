/*
 * Turns the parsed request structures of an agent run into the option structs of the trajectory,
 * xTB, output and optimizer code, and then drives the bonded-parameter tuning run. The small
 * converters copy optional request fields and fill in defaults, so later stages see settled
 * settings. For tuning, run_optimization narrows the reference data to the wanted terms, checks
 * sample counts, picks a fitting route and writes the report. Routes that score candidates outside
 * the process build a JSON-file evaluator first, whose extraction settings come from the request
 * and the reference targets. Failures on these paths surface as CgError, apart from exceptions
 * raised by the called libraries themselves.
 */
#include "vorn_cg/agent/execution/runtime.hpp"
#include "vorn_common/files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vorn_cg/error.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace vorn_cg::agent {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Starts from fixed defaults and overrides them field by field, so a request that sets only
// probe_radius_nm keeps 960 sphere points and the 0.235 fallback radius. An absent request yields
// the defaults alone.
NativeSasaOptions sasa_options(const std::optional<SasaRequest>& sasa) {
    NativeSasaOptions out;
    out.probe_radius_nm = 0.26;
    out.n_sphere_points = 960;
    out.fallback_radius_nm = 0.235;
    if (sasa) {
        if (sasa->probe_radius_nm) out.probe_radius_nm = *sasa->probe_radius_nm;
        if (sasa->n_sphere_points) out.n_sphere_points = static_cast<std::size_t>(*sasa->n_sphere_points);
        if (sasa->fallback_radius_nm) out.fallback_radius_nm = *sasa->fallback_radius_nm;
        // Copied even when unset, because evaluator_config later tests for a missing radii list
        // before it supplies the reference radii.
        out.radii_nm = sasa->radii_nm;
    }
    return out;
}

// Keeps "not given" distinct from zero: an empty optional stays empty, while a stored 0 becomes a
// present 0.
std::optional<std::size_t> size_of(const std::optional<std::uint64_t>& v) {
    return v ? std::optional<std::size_t>(static_cast<std::size_t>(*v)) : std::nullopt;
}

// An absent list stays absent, whereas a present but empty list comes back as a present empty
// vector, so the two cases remain distinguishable downstream.
std::optional<std::vector<std::size_t>> indices_of(const std::optional<std::vector<std::uint64_t>>& v) {
    if (!v) return std::nullopt;
    return std::vector<std::size_t>(v->begin(), v->end());
}

// Reports an open failure through the error argument and returns an empty string. An empty file
// also returns an empty string, so callers must test error, and must pass it in empty because
// success leaves it untouched.
std::string read_text(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::error_code(errno, std::generic_category()).message();
        return {};
    }
    // Streaming the whole buffer keeps whitespace and line ends as they are in the file, which
    // formatted extraction would not.
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Exact, case-sensitive match by linear search; an empty list contains nothing.
bool contains(const std::vector<std::string>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Trajectory and xTB options

TrajectorySource normalized_trajectory_source(const CgRequest& request, const std::string& path) {
    // An explicit source wins outright and the path argument is then ignored. Only without one is
    // a source built from the path and the request's topology.
    if (request.trajectory_source) return *request.trajectory_source;
    TrajectorySource out;
    out.path = path;
    out.topology = request.topology;
    out.kind = "external";
    return out;
}

// Layers the settings: the request's topology and the default surface options come first, then the
// source's values replace them. Without a source the remaining options keep the defaults of
// NativeTrajectoryOptions.
NativeTrajectoryOptions native_options(const CgRequest& request, const std::optional<TrajectorySource>& source) {
    NativeTrajectoryOptions o;
    o.topology = request.topology;
    o.sasa = sasa_options(std::nullopt);
    if (!source) return o;
    // Guarded, unlike the plain copies below, so that a source without its own topology does not
    // erase the one taken from the request.
    if (source->topology) o.topology = source->topology;
    o.topology_format = source->topology_format;
    o.format = source->format;
    o.start = size_of(source->start);
    o.stop = size_of(source->stop);
    o.stride = size_of(source->stride);
    o.length_scale = source->length_scale;
    o.target_selection = source->target_selection;
    o.atom_indices = indices_of(source->atom_indices);
    o.mass_weighted = source->mass_weighted.value_or(false);
    o.make_whole = source->make_whole.value_or(false);
    o.sasa = sasa_options(source->sasa);
    return o;
}

NativeTrajectoryOptions source_native_options(const std::optional<CgSource>& source, const SourceHandoff& handoff) {
    NativeTrajectoryOptions o;
    // With no separate topology in the handoff, the coordinate file doubles as the topology.
    o.topology = handoff.topology ? *handoff.topology : handoff.coordinates;
    o.topology_format = handoff.topology_format;
    // The word "polymer" is treated like no selection at all: target_selection stays unset, and
    // only other words are passed on.
    if (source && source->target_selection && *source->target_selection != "polymer")
        o.target_selection = source->target_selection;
    o.sasa = sasa_options(std::nullopt);
    return o;
}

// Each unset field gets a fixed default, including the seed, so two requests that leave it out run
// with the same seed of 42.
XtbRunConfig xtb_run_config(const XtbRequest& xtb) {
    XtbRunConfig c;
    c.gfn = xtb.gfn.value_or("gfnff");
    c.temperature_k = xtb.temperature_k.value_or(298.15);
    c.time_ps = xtb.time_ps.value_or(10.0);
    c.timestep_fs = xtb.timestep_fs.value_or(1.0);
    c.dump_fs = xtb.dump_fs.value_or(100.0);
    c.seed = xtb.seed.value_or(42);
    return c;
}

OutputSettings output_settings(const CgOutputRequest& output) {
    OutputSettings s;
    s.out_dir = output.out_dir;
    s.mapped_trajectory = output.mapped_trajectory;
    s.write_mapping_json = output.write_mapping_json;
    s.write_topology_itp = output.write_topology_itp;
    s.write_topology_top = output.write_topology_top;
    s.write_cg_pdb = output.write_cg_pdb;
    s.cg_pdb = output.cg_pdb;
    s.write_bonded_parameter_map = output.write_bonded_parameter_map;
    if (output.exclusions) {
        s.exclusion_mode = output.exclusions->mode;
        // A hop count of zero or below is not copied, which leaves the default of OutputSettings
        // in place and also keeps a negative number from wrapping to a huge value in the unsigned
        // cast.
        if (output.exclusions->n_hops && *output.exclusions->n_hops >= 1)
            s.n_hops = static_cast<std::size_t>(*output.exclusions->n_hops);
    }
    // Requested and enabled are tracked separately: a dihedrals block with enabled=false gives
    // requested true and enabled false, while no block gives false for both.
    s.dihedrals_requested = output.dihedrals.has_value();
    s.dihedrals_enabled = output.dihedrals && output.dihedrals->enabled;
    // Unwrapping is on unless a coordinates block says otherwise.
    s.unwrap_polymer = output.coordinates ? output.coordinates->unwrap_polymer : true;
    return s;
}

std::optional<std::string> topology_budget_error(const OutputSettings& output, std::size_t bead_count,
                                                 const BeadPairs& connections) {
    // The budget concerns exclusions written to topology files, so with neither the itp nor the
    // top file wanted there is nothing to check and no error is returned.
    if (!output.write_topology_itp && !output.write_topology_top) return std::nullopt;
    return exclusion_budget_error(bead_count, connections, output.exclusion_mode, output.n_hops);
}

// ---------------------------------------------------------------------------------------------
// Evaluators

optimize::MetricScoring metric_scoring_settings(const ParameterTuningRequest& tuning) {
    // Defaults in member order: both weights 1.0, a missing-metric penalty of 1000000.0, and
    // neither metric required. The request may then replace each one separately.
    optimize::MetricScoring s{1.0, 1.0, 1000000.0, false, false};
    if (const auto& m = tuning.metric_scoring) {
        if (m->rg_weight) s.rg_weight = *m->rg_weight;
        if (m->sasa_weight) s.sasa_weight = *m->sasa_weight;
        if (m->missing_metric_penalty) s.missing_metric_penalty = *m->missing_metric_penalty;
        s.require_rg = m->require_rg.value_or(false);
        s.require_sasa = m->require_sasa.value_or(false);
    }
    return s;
}

// Bonded terms come from a named GROMACS topology when the request gives one, and otherwise from
// the reference targets themselves. The trajectory options, bead mapping and connections are
// copied from the request in both cases.
optimize::CandidateTrajectoryExtractionConfig candidate_trajectory_extraction_config(
    const CandidateTrajectoryExtractionRequest& request, const reference::ReferenceTargetSet& targets) {
    optimize::CandidateTrajectoryExtractionConfig c;
    if (request.bonded_terms) {
        // The file is opened once up front and its text discarded, so that an unreadable path is
        // reported with the system's reason before preprocessing starts.
        const auto& terms = *request.bonded_terms;
        std::string error;
        (void)read_text(terms.path, error);
        if (!error.empty())
            throw CgError("failed to read evaluator candidate_extraction.bonded_terms.path '" + terms.path + "': " + error);
        try {
            c.bonded_terms =
                BondedTermSet::from_gromacs_topology(vorn_common::preprocess_gromacs_topology(terms.path), terms.molecule_type);
        } catch (const std::exception& e) {
            // Rethrown with the molecule type and path added, since the parser's own message need
            // not say which request field led to it.
            throw CgError("failed to parse evaluator candidate_extraction.bonded_terms for molecule_type '" +
                          terms.molecule_type + "' from '" + terms.path + "': " + e.what());
        }
    } else {
        BondedTermSet set;
        // Takes the first two indices of each member and skips members with fewer, so {4, 5} is
        // kept and {4} is dropped. The group itself is pushed even when no member survives, which
        // keeps labels and order in step with the targets.
        const auto bond_groups = [](const std::vector<reference::ReferenceDistributionTarget>& list) {
            std::vector<BondTermGroup> out;
            for (const auto& t : list) {
                BondTermGroup g{t.label, {}};
                for (const auto& m : t.members)
                    if (m.size() >= 2) g.members.push_back({m[0], m[1]});
                out.push_back(std::move(g));
            }
            return out;
        };
        set.constraints = bond_groups(targets.constraints);
        set.bonds = bond_groups(targets.bonds);
        // Same scheme as for bonds, but a member needs three indices here and four for the
        // dihedrals below.
        for (const auto& t : targets.angles) {
            AngleTermGroup g{t.label, {}};
            for (const auto& m : t.members)
                if (m.size() >= 3) g.members.push_back({m[0], m[1], m[2]});
            set.angles.push_back(std::move(g));
        }
        for (const auto& t : targets.dihedrals) {
            DihedralTermGroup g{t.label, {}};
            for (const auto& m : t.members)
                if (m.size() >= 4) g.members.push_back({m[0], m[1], m[2], m[3]});
            set.dihedrals.push_back(std::move(g));
        }
        c.bonded_terms = std::move(set);
    }
    // A reference into c, so the assignments that follow fill the returned configuration directly.
    auto& o = c.native_options;
    o.topology = request.topology;
    o.topology_format = request.topology_format;
    o.format = request.format;
    o.start = size_of(request.start);
    o.stop = size_of(request.stop);
    o.stride = size_of(request.stride);
    o.chunk_frames = size_of(request.chunk_frames);
    o.length_scale = request.length_scale;
    o.target_selection = request.target_selection;
    o.atom_indices = indices_of(request.atom_indices);
    o.mass_weighted = request.mass_weighted.value_or(false);
    o.make_whole = request.make_whole.value_or(false);
    o.sasa = sasa_options(request.sasa);
    c.mapping.bead_names = request.mapping.bead_names;
    // Each bead's atom list is rebuilt element by element through the iterator pair, converting
    // the index type; the outer order is kept, so list n still belongs to bead name n.
    for (const auto& atoms : request.mapping.atom_indices) c.mapping.atom_indices.emplace_back(atoms.begin(), atoms.end());
    for (const auto& [i, j] : request.connections) c.connections.emplace_back(i, j);
    c.mapped_trajectory_name = request.mapped_trajectory_name;
    return c;
}

namespace {

// Shared by both evaluator builders below; they add the work directory and command themselves.
optimize::JsonFileEvaluatorConfig evaluator_config(const std::optional<CandidateTrajectoryExtractionRequest>& extraction,
                                                   const reference::ReferenceTargetSet& targets,
                                                   const std::optional<optimize::MetricMap>& metrics,
                                                   const optimize::MetricScoring& scoring, bool simulation_backed,
                                                   const std::optional<std::vector<double>>& reference_radii) {
    optimize::JsonFileEvaluatorConfig c;
    c.reference_targets = targets;
    c.reference_metrics = metrics.value_or(optimize::MetricMap{});
    c.metric_scoring = scoring;
    // Both flags follow the same switch: in a simulation-backed run the objective reported by the
    // external program is disregarded and scoring is marked as simulation backed.
    c.ignore_reported_objective = simulation_backed;
    c.simulation_backed_scoring = simulation_backed;
    if (extraction) {
        auto config = candidate_trajectory_extraction_config(*extraction, targets);
        // A candidate's surface is measured with the radii its reference was measured with (the
        // candidate's beads carry no atoms to take them from), unless its extraction names its own.
        auto& sasa = config.native_options.sasa;
        // The size test guards the pairing of radii with beads: three radii for a four-bead
        // mapping are not applied, and the list stays unset.
        if (!sasa.radii_nm && reference_radii && reference_radii->size() == config.mapping.bead_names.size())
            sasa.radii_nm = reference_radii;
        c.candidate_extraction = std::make_shared<optimize::TrajectoryCandidateExtractor>(std::move(config));
    }
    return c;
}

}  // namespace

// Builds the evaluator from a user-described file exchange. The json_file block is mandatory, file
// names fall back to candidate.json and result.json, and a command is set only when the request
// gives one.
std::unique_ptr<optimize::JsonFileObjectiveEvaluator> json_file_evaluator(
    const ObjectiveEvaluatorRequest& evaluator, const reference::ReferenceTargetSet& targets,
    const std::optional<optimize::MetricMap>& metrics, const optimize::MetricScoring& scoring, bool simulation_backed,
    const fs::path& out_dir, const std::optional<std::vector<double>>& reference_sasa_radii_nm) {
    if (!evaluator.json_file) throw CgError("optimization.evaluator.json_file is required");
    const auto& file = *evaluator.json_file;
    auto c = evaluator_config(file.candidate_extraction, targets, metrics, scoring, simulation_backed, reference_sasa_radii_nm);
    c.work_dir = resolve_output_path(out_dir, file.work_dir);
    c.request_filename = file.request_filename.value_or("candidate.json");
    c.result_filename = file.result_filename.value_or("result.json");
    if (file.command) c.command = optimize::JsonFileEvaluatorCommand{file.command->program, file.command->args};
    return std::make_unique<optimize::JsonFileObjectiveEvaluator>(std::move(c));
}

// Builds an evaluator around the bundled Python module. It prepares the work directory, writes one
// settings file there for the whole run, and points the command at that file.
std::unique_ptr<optimize::JsonFileObjectiveEvaluator> runner_json_file_evaluator(
    const SimulationRunnerRequest& runner, const reference::ReferenceTargetSet& targets,
    const std::optional<optimize::MetricMap>& metrics, const optimize::MetricScoring& scoring, bool simulation_backed,
    const fs::path& out_dir, const std::optional<ForcefieldRequest>& forcefield,
    const std::optional<std::vector<double>>& reference_sasa_radii_nm) {
    const auto work_dir = resolve_output_path(out_dir, runner.work_dir.value_or("martini_openmm_evaluations"));
    std::error_code ec;
    fs::create_directories(work_dir, ec);
    // The error code is tested rather than the return value, because create_directories also
    // returns false when the directory already exists, which is fine here.
    if (ec) throw CgError(path_text(work_dir) + ": " + ec.message());
    Json spec = runner_json(runner);
    // The keys below are added by name, which needs a JSON object.
    if (!spec.is_object()) throw CgError("failed to serialize optimization.runner");
    // These assignments come after the runner's own settings are serialized, so they replace
    // entries of the same name.
    spec["schema_version"] = "vorn-cg.martini-openmm-runner.v1";
    const auto cwd = fs::current_path(ec);
    if (ec) throw CgError("failed to read the current directory: " + ec.message());
    // The command starts in another directory, so the current one is recorded for the runner.
    spec["base_dir"] = path_text(cwd);
    spec["out_dir"] = path_text(out_dir);
    spec["simulation_fit"] = simulation_backed;
    spec["require_candidate_trajectory"] = simulation_backed;
    spec["require_parameter_replacements"] = simulation_backed;
    if (forcefield) {
        // The force field is materialized before the spec is written, since its resulting root and
        // include paths go into that file.
        const auto materialized = materialize_request_forcefield(*forcefield, out_dir);
        spec["forcefield_directory"] = path_text(materialized.root);
        spec["forcefield_includes"] = materialized.include_paths;
    }
    const auto spec_path = work_dir / "martini_openmm_runner_spec.json";
    {
        // The inner block limits the pause to this one write; it ends before the evaluator is
        // built.
        const vorn_common::OutputRunScope::Pause in_place;  // the runner reads it during the run
        write_json_file(spec_path, spec);
    }
    auto c = evaluator_config(runner.candidate_extraction, targets, metrics, scoring, simulation_backed, reference_sasa_radii_nm);
    c.work_dir = work_dir;
    // The command runs inside each evaluation's own directory, so it names the runner's settings
    // file by its absolute path.
    c.command = optimize::JsonFileEvaluatorCommand{
        runner.python.value_or("python"),
        {"-m", "vorn_md.cg_martini_openmm_evaluator", "--spec", path_text(fs::absolute(spec_path))}};
    return std::make_unique<optimize::JsonFileObjectiveEvaluator>(std::move(c));
}

// ---------------------------------------------------------------------------------------------
// The tuning run

optimize::OptimizationConfig optimization_config(const ParameterTuningRequest& tuning) {
    optimize::OptimizationConfig c;
    // "bo" is shorthand for "bayesian_optimization"; other method names pass through unchanged.
    c.method = tuning.method == "bo" ? std::string("bayesian_optimization") : tuning.method;
    c.objective = tuning.objective;
    c.max_evaluations = static_cast<std::size_t>(tuning.max_evaluations.value_or(32));
    c.seed = tuning.seed.value_or(42);
    c.swarm_size = size_of(tuning.swarm_size);
    c.initial_parameters = tuning.initial_parameters;
    // c.pso is filled only when the request has a pso block, and c.bo below likewise,
    // independently of the chosen method.
    if (const auto& p = tuning.pso) {
        optimize::pso::PsoConfig q;
        q.fuzzy_self_tuning = p->fuzzy_self_tuning;
        q.fuzzy_adapt_inertia = p->fuzzy_adapt_inertia;
        q.fuzzy_adapt_cognitive = p->fuzzy_adapt_cognitive;
        q.fuzzy_adapt_social = p->fuzzy_adapt_social;
        q.fuzzy_adapt_min_velocity = p->fuzzy_adapt_min_velocity;
        q.fuzzy_adapt_max_velocity = p->fuzzy_adapt_max_velocity;
        q.reboot_stalled_particles = p->reboot_stalled_particles;
        q.reboot_after_local_stall_iterations = p->reboot_after_local_stall_iterations;
        q.restart_strategy = p->restart_strategy;
        q.linear_population_decrease = p->linear_population_decrease;
        q.max_iterations_without_global_best = p->max_iterations_without_global_best;
        q.checkpoint_path = p->checkpoint_path;
        q.checkpoint_interval_evaluations = p->checkpoint_interval_evaluations;
        q.resume_from_checkpoint = p->resume_from_checkpoint;
        q.discrete_probability_dilation = p->discrete_probability_dilation;
        q.discrete_probability_dilation_alpha = p->discrete_probability_dilation_alpha;
        c.pso = std::move(q);
    }
    if (const auto& b = tuning.bo) {
        optimize::bo::BoConfig q;
        q.algorithm = b->algorithm;
        q.acquisition = b->acquisition;
        q.n_startup_trials = b->n_startup_trials;
        q.n_candidates = b->n_candidates;
        q.noise_variance = b->noise_variance;
        if (const auto& t = b->training_set_policy)
            q.training_set_policy = optimize::bo::TrainingSetPolicy{t->max_points, t->keep_best, t->keep_recent, t->keep_diverse};
        // Two spellings are accepted for each non-default policy. Only the penalizing branch
        // carries failure_penalty; the other two pass nullopt in its place.
        const auto handling = b->failure_handling.value_or("penalize");
        if (handling == "exclude" || handling == "exclude_from_gp_but_keep_in_history")
            q.failure_handling = optimize::bo::FailureHandling{optimize::bo::FailureKind::ExcludeFromGp, std::nullopt};
        else if (handling == "constraint" || handling == "model_as_constraint_later")
            q.failure_handling = optimize::bo::FailureHandling{optimize::bo::FailureKind::ModelAsConstraint, std::nullopt};
        else
            q.failure_handling = optimize::bo::FailureHandling{optimize::bo::FailureKind::Penalize, b->failure_penalty};
        q.checkpoint_path = b->checkpoint_path;
        q.checkpoint_interval_evaluations = b->checkpoint_interval_evaluations;
        q.resume_from_checkpoint = b->resume_from_checkpoint;
        q.evaluator_signature = b->evaluator_signature;
        c.bo = std::move(q);
    }
    return c;
}

// Takes the inputs by value because term filtering edits the statistics and targets; the caller's
// originals are unaffected unless moved in. Adds the report to artifacts only after a successful
// run.
TuningRun run_optimization(TuningInputs in, ArtifactList& artifacts) {
    const auto& t = in.tuning;
    const auto config = optimization_config(t);

    // Term selection.
    if (t.target_terms) {
        const auto& terms = *t.target_terms;
        // Terms are dropped before samples are counted, so an unwanted dihedral with too few
        // samples cannot raise a warning or stop the run.
        if (!contains(terms, "bonds")) in.stats.bonds.clear();
        if (!contains(terms, "angles")) in.stats.angles.clear();
        if (!contains(terms, "dihedrals")) in.stats.dihedrals.clear();
        if (in.targets) in.targets = in.targets->filter_terms(terms);
    }

    // Sample policy.
    std::optional<std::string> warning;
    if (!t.allow_single_frame.value_or(false)) {
        const auto minimum = t.min_samples_per_term.value_or(2);
        // A known frame count below 2 settles the matter at once: one frame with 50 equivalent
        // bonds gives 50 samples, yet no variation in time. An unknown count falls through to the
        // per-term check.
        if (in.frame_count && *in.frame_count < 2) {
            warning =
                "warning: bonded fitting reference has fewer than 2 frames; repeated bonded members are not a temporal "
                "distribution. Set optimization.allow_single_frame=true for smoke runs or provide a multi-frame reference "
                "for production fitting.";
        } else {
            std::size_t few = 0;
            // Generic so that it accepts both target and statistics lists. With a minimum of 2,
            // terms holding 1, 5 and 1 samples add two to few.
            const auto count = [&](const auto& list) {
                for (const auto& x : list)
                    if (x.samples < minimum) ++few;
            };
            // Targets take precedence over plain statistics, matching the fitting routes below;
            // constraints are counted only here.
            if (in.targets) {
                count(in.targets->constraints);
                count(in.targets->bonds);
                count(in.targets->angles);
                count(in.targets->dihedrals);
            } else {
                count(in.stats.bonds);
                count(in.stats.angles);
                count(in.stats.dihedrals);
            }
            if (few > 0)
                warning = "warning: " + std::to_string(few) + " bonded fitting terms have fewer than " +
                          std::to_string(minimum) +
                          " samples; set optimization.allow_single_frame=true for smoke runs or provide a multi-frame "
                          "reference for production fitting.";
        }
        // Thrown before an evaluator is created, so no evaluation time is spent. Without the
        // "error" setting the text is kept and joined to the report message at the end.
        if (warning && t.on_insufficient_samples && *t.on_insufficient_samples == "error") throw CgError(*warning);
    }

    const auto scoring = metric_scoring_settings(t);
    const auto mode = t.fitting_mode.value_or("auto");
    const bool has_targets = in.targets.has_value();
    // Dereferences both the runner and the targets, so each branch that calls it must have checked
    // them first. The same holds for with_evaluator.
    const auto with_runner = [&](bool simulation_backed) {
        auto evaluator = runner_json_file_evaluator(*t.runner, *in.targets, in.metrics, scoring, simulation_backed,
                                                    in.out_dir, in.forcefield, in.sasa_radii_nm);
        return optimize::optimize_reference_targets_with_named_evaluator(*in.targets, *evaluator, config, {});
    };
    const auto with_evaluator = [&](bool simulation_backed) {
        auto evaluator = json_file_evaluator(*t.evaluator, *in.targets, in.metrics, scoring, simulation_backed, in.out_dir,
                                             in.sasa_radii_nm);
        return optimize::optimize_reference_targets_with_named_evaluator(*in.targets, *evaluator, config, {});
    };

    optimize::OptimizationReport report;
    // Explicit modes are tested first; "auto" reaches the later branches, which choose by what the
    // request provides. A runner is preferred when an evaluator is given too.
    if (mode == "simulation_fit" || mode == "external_evaluator") {
        const bool simulation = mode == "simulation_fit";
        if (!has_targets)
            throw CgError("optimization.fitting_mode=" + mode + " requires reference targets from reference_source");
        if (t.runner)
            report = with_runner(simulation);
        else if (t.evaluator)
            report = with_evaluator(simulation);
        else
            throw CgError("optimization.fitting_mode=" + mode + " requires optimization.evaluator or optimization.runner");
    } else if (mode == "distribution_fit") {
        if (!has_targets)
            throw CgError("optimization.fitting_mode=distribution_fit requires reference targets from reference_source");
        report = optimize::optimize_reference_targets(*in.targets, config);
    } else if (mode == "direct_statistics") {
        // Needs no optimizer evaluator: parameters come straight from the targets, or from the
        // bonded statistics when there are none.
        report = has_targets ? optimize::direct_statistics_report_from_targets(*in.targets, config)
                             : optimize::direct_statistics_report(in.stats, config);
    } else if (t.runner) {
        if (!has_targets) throw CgError("optimization.runner requires reference targets from reference_source");
        // Outside the explicit modes, the presence of candidate_extraction decides whether scoring
        // is simulation backed.
        report = with_runner(t.runner->candidate_extraction.has_value());
    } else if (t.evaluator) {
        if (!has_targets) throw CgError("optimization.evaluator requires reference targets from reference_source");
        // A missing json_file gives false here, and json_file_evaluator then throws its own
        // message about it.
        report = with_evaluator(t.evaluator->json_file && t.evaluator->json_file->candidate_extraction.has_value());
    } else {
        report = has_targets ? optimize::optimize_reference_targets(*in.targets, config)
                             : optimize::optimize_bonded_terms(in.stats, config);
    }

    // Checked before the message is extended, so the thrown text is the optimizer's own.
    if (report.status == "error") {
        // A run whose evaluations all failed leaves its report (every evaluation with its status)
        // for inspection, but tunes nothing.
        if (!report.evaluations.empty()) {
            const vorn_common::OutputRunScope::Pause in_place;  // left by the failed run on purpose
            // Uses the same file name as a successful run but does not register the file as an
            // artifact.
            write_text_file(in.out_dir / (in.name + "_tuning_report.json"), optimize::optimization_report_json(report));
        }
        throw CgError(report.message);
    }
    // Applies to the explicit mode only; an automatic run with candidate_extraction keeps its
    // message as it is.
    if (mode == "simulation_fit") {
        report.message = report.message.empty()
                             ? std::string("Optimized bonded parameters with simulation-backed candidate trajectory scoring.")
                             : report.message +
                                   " Simulation-backed scoring required a runner/evaluator candidate_trajectory for every "
                                   "completed evaluation.";
    }
    // Must precede serialization below, otherwise the sample warning would be in the returned
    // report but not in the written file.
    if (warning) report.message = report.message.empty() ? *warning : report.message + " " + *warning;

    const auto path = in.out_dir / (in.name + "_tuning_report.json");
    write_text_file(path, optimize::optimization_report_json(report));
    append_artifact(artifacts, path, "bonded_optimization_report");
    // Returns the normalized method name, so a request for "bo" is reported as
    // "bayesian_optimization". The report is moved last, after it has been written.
    return TuningRun{config.method, std::move(report)};
}

}  // namespace vorn_cg::agent
