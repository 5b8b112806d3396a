#pragma once
// The run-time settings of a coarse-grained agent request: trajectory mapping and xTB options from
// the request's sections, the outside evaluators of a tuning run (a user's JSON-file evaluator, the
// managed Martini/OpenMM runner), and the tuning run itself with its report file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn_cg/agent/execution/artifacts.hpp"
#include "vorn_cg/agent/contract/request.hpp"
#include "vorn_cg/fitting/entry.hpp"
#include "vorn_cg/fitting/external.hpp"
#include "vorn_cg/trajectory/options.hpp"
#include "vorn_cg/fitting/xtb.hpp"

namespace vorn_cg::agent {

// ---- trajectory and xTB options

// The request's `trajectory_source` when present, else an "external" source of `path` with the
// request's top-level topology.
TrajectorySource normalized_trajectory_source(const CgRequest& request, const std::string& path);
NativeTrajectoryOptions native_options(const CgRequest& request, const std::optional<TrajectorySource>& source);
NativeTrajectoryOptions source_native_options(const std::optional<CgSource>& source, const SourceHandoff& handoff);
XtbRunConfig xtb_run_config(const XtbRequest& xtb);

// The `output` section with its working defaults resolved.
OutputSettings output_settings(const CgOutputRequest& output);

// The refusal of the topology the run would write for these beads (its explicit exclusions beyond
// their budget), or nothing; nothing when no topology is asked for. Asked before the first write.
std::optional<std::string> topology_budget_error(const OutputSettings& output, std::size_t bead_count,
                                                 const BeadPairs& connections);

// ---- evaluators

optimize::MetricScoring metric_scoring_settings(const ParameterTuningRequest& tuning);
optimize::CandidateTrajectoryExtractionConfig candidate_trajectory_extraction_config(
    const CandidateTrajectoryExtractionRequest& request, const reference::ReferenceTargetSet& targets);
std::unique_ptr<optimize::JsonFileObjectiveEvaluator> json_file_evaluator(
    const ObjectiveEvaluatorRequest& evaluator, const reference::ReferenceTargetSet& targets,
    const std::optional<optimize::MetricMap>& metrics, const optimize::MetricScoring& scoring, bool simulation_backed,
    const std::filesystem::path& out_dir, const std::optional<std::vector<double>>& reference_sasa_radii_nm = std::nullopt);
// Creates the work directory, materialises the force field (when given) and writes
// "martini_openmm_runner_spec.json" before returning the evaluator.
std::unique_ptr<optimize::JsonFileObjectiveEvaluator> runner_json_file_evaluator(
    const SimulationRunnerRequest& runner, const reference::ReferenceTargetSet& targets,
    const std::optional<optimize::MetricMap>& metrics, const optimize::MetricScoring& scoring, bool simulation_backed,
    const std::filesystem::path& out_dir, const std::optional<ForcefieldRequest>& forcefield,
    const std::optional<std::vector<double>>& reference_sasa_radii_nm = std::nullopt);

// ---- the tuning run

optimize::OptimizationConfig optimization_config(const ParameterTuningRequest& tuning);

struct TuningRun {
    std::string method;  // normalised ("bo" as "bayesian_optimization")
    optimize::OptimizationReport report;
};

struct TuningInputs {
    const ParameterTuningRequest& tuning;
    BondedStats stats;
    std::optional<reference::ReferenceTargetSet> targets;
    std::optional<std::size_t> frame_count;
    std::optional<optimize::MetricMap> metrics;
    const std::filesystem::path& out_dir;
    const std::string& name;
    const std::optional<ForcefieldRequest>& forcefield;
    // The bead radii the reference surface area was measured with (candidates are measured with
    // the same ones unless their extraction names its own).
    std::optional<std::vector<double>> sasa_radii_nm = std::nullopt;
};

// Fits (or assigns) the bonded parameters, writes "{name}_tuning_report.json" and records it as
// "bonded_optimization_report". Throws CgError with the run's message.
TuningRun run_optimization(TuningInputs inputs, ArtifactList& artifacts);

}  // namespace vorn_cg::agent
