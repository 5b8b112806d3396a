#pragma once
// Scoring candidates through an outside program: the request and result documents exchanged with
// it ("vorn-cg.objective-request.v1" and "vorn-cg.objective-result.v1"), the validation of the
// candidate distributions it reports against the reference, and the evaluator that runs the
// program once per candidate in its own evaluation directory.

#include "vorn_cg/fitting/extraction.hpp"
#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/fitting/evaluators.hpp"
#include "vorn_cg/fitting/types.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn_cg::optimize {

inline constexpr const char* kObjectiveRequestSchema = "vorn-cg.objective-request.v1";
inline constexpr const char* kObjectiveResultSchema = "vorn-cg.objective-result.v1";

struct ObjectiveRequest {
    std::string schema_version = kObjectiveRequestSchema;
    std::uint64_t id = 0;
    OptimizationCandidate candidate;
    std::optional<reference::ReferenceTargetSet> reference_targets;
};

struct JsonCandidateTrajectoryResult {
    std::string path;
    std::optional<std::string> mapped_trajectory_name;
};

// A status given as plain text, or as an evaluation status object.
using JsonObjectiveStatus = std::variant<std::string, EvaluationStatus>;

struct JsonObjectiveResult {
    std::optional<std::string> schema_version;
    std::optional<double> objective;
    MetricMap metrics;
    std::optional<JsonObjectiveStatus> status;
    std::optional<std::string> reason;
    std::optional<reference::ReferenceTargetSet> candidate_targets;
    std::optional<JsonCandidateTrajectoryResult> candidate_trajectory;
};

std::string write_objective_request(const ObjectiveRequest& request);
// Throws vorn_common::RecordReadError.
JsonObjectiveResult read_objective_result(std::string_view text);
EvaluationStatus resolve_objective_status(const std::optional<JsonObjectiveStatus>& status,
                                          const std::optional<std::string>& reason);

vorn_common::RecordDescriber<ObjectiveRequest> describe_record;
vorn_common::RecordDescriber<JsonCandidateTrajectoryResult> describe_record;
vorn_common::RecordDescriber<JsonObjectiveResult> describe_record;

// Candidate distributions that describe the same terms on the same grids as the reference, with
// finite, non-negative values; the first difference as a message.
std::optional<std::string> validate_candidate_targets(const reference::ReferenceTargetSet& reference,
                                                      const reference::ReferenceTargetSet& candidate);
std::optional<std::string> validate_target_group(const std::string& group,
                                                 const std::vector<reference::ReferenceDistributionTarget>& reference,
                                                 const std::vector<reference::ReferenceDistributionTarget>& candidate);

struct CandidateTargetsForScore {
    reference::ReferenceTargetSet targets;
    MetricMap metrics;
};

// Turns a candidate trajectory written by the outside program into candidate targets (the
// trajectory target extraction stands behind it).
class CandidateTrajectoryExtractor {
public:
    virtual ~CandidateTrajectoryExtractor() = default;
    // `trajectory` is already resolved against the evaluation directory; an error text on failure.
    virtual std::variant<CandidateTargetsForScore, std::string> extract(const std::filesystem::path& trajectory,
                                                                        const std::optional<std::string>& mapped_trajectory_name,
                                                                        const std::filesystem::path& evaluation_dir) = 0;
};

// How a candidate trajectory is mapped: the trajectory target extraction with these settings,
// run in the evaluation directory under the name "candidate".
struct CandidateTrajectoryExtractionConfig {
    NativeTrajectoryOptions native_options;
    std::optional<reference::ReferenceTransformConfig> transform;
    BeadMapping mapping;
    reference::BeadConnections connections;
    std::optional<BondedTermSet> bonded_terms;
    std::optional<std::string> mapped_trajectory_name;  // when the result names none
};

class TrajectoryCandidateExtractor final : public CandidateTrajectoryExtractor {
public:
    explicit TrajectoryCandidateExtractor(CandidateTrajectoryExtractionConfig config) : config_(std::move(config)) {}
    std::variant<CandidateTargetsForScore, std::string> extract(const std::filesystem::path& trajectory,
                                                                const std::optional<std::string>& mapped_trajectory_name,
                                                                const std::filesystem::path& evaluation_dir) override;

private:
    CandidateTrajectoryExtractionConfig config_;
};

struct JsonFileEvaluatorCommand {
    std::string program;
    std::vector<std::string> args;
};

struct JsonFileEvaluatorConfig {
    std::shared_ptr<CandidateTrajectoryExtractor> candidate_extraction;
    std::filesystem::path work_dir;
    std::string request_filename = "candidate.json";
    std::string result_filename = "result.json";
    std::optional<JsonFileEvaluatorCommand> command;
    std::optional<reference::ReferenceTargetSet> reference_targets;
    MetricScoring metric_scoring;
    MetricMap reference_metrics;
    bool ignore_reported_objective = false;
    bool simulation_backed_scoring = false;
};

MetricMap finite_metrics(const MetricMap& metrics);
MetricMap combined_candidate_metrics(const MetricMap& result_metrics, const MetricMap& extraction_metrics);
// Nothing when the result carries no candidate data, an error text, or the candidate targets.
std::variant<std::monostate, CandidateTargetsForScore, std::string> candidate_targets_for_result(
    const JsonObjectiveResult& result, const std::filesystem::path& result_path, CandidateTrajectoryExtractor* extraction,
    bool simulation_backed, const std::filesystem::path& evaluation_dir);
// "evaluation_" and the id, zero-padded to six digits.
std::string evaluation_directory_name(std::uint64_t id);

class JsonFileObjectiveEvaluator final : public NamedObjectiveEvaluator {
public:
    explicit JsonFileObjectiveEvaluator(JsonFileEvaluatorConfig config) : config_(std::move(config)) {}
    ObjectiveEvaluation evaluate_candidate(const OptimizationCandidate& candidate) override;
    std::uint64_t next_evaluation() const noexcept { return next_evaluation_; }

private:
    ObjectiveEvaluation score_completed(const JsonObjectiveResult& result, const std::filesystem::path& result_path,
                                        const std::filesystem::path& dir);

    JsonFileEvaluatorConfig config_;
    std::uint64_t next_evaluation_ = 0;
};

}  // namespace vorn_cg::optimize
