#pragma once
// Records and interfaces of bonded-parameter fitting: parameter bounds, candidates, evaluation
// outcomes and records, the run report, and the evaluator and optimiser interfaces that decouple
// the optimisers from what they score. JSON forms are described once on the shared record layer;
// every float that is NaN or infinite is written as null, which the readers refuse where a
// number is required.

#include "vorn_common/record.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_cg::optimize {

using MetricMap = std::map<std::string, double>;

struct ParameterBound {
    std::string name;
    double min = 0.0;
    double max = 0.0;

    bool operator==(const ParameterBound&) const = default;
};

struct NamedParameter {
    std::string name;
    double value = 0.0;
    double normalized_value = 0.0;
    double min = 0.0;
    double max = 0.0;
};

// clamp((value - min) / max(max - min, 1e-12), 0, 1); NaN stays NaN.
double normalize_parameter(double value, const ParameterBound& bound);
// The normalised form of the first min(values, bounds) values.
std::vector<double> normalize_parameters(std::span<const double> values, std::span<const ParameterBound> bounds);

struct OptimizationCandidate {
    std::vector<double> parameters;             // every value given
    std::vector<double> normalized_parameters;  // one per value that has a bound
    std::vector<NamedParameter> named_parameters;

    static OptimizationCandidate from_parameters(std::span<const double> parameters,
                                                 std::span<const ParameterBound> bounds);
};

struct InitialGuess {
    std::string label;
    std::vector<double> values;
};

// How one evaluation ended. Failure variants carry a reason.
struct EvaluationStatus {
    enum class Kind { Completed, FailedSimulation, FailedExtraction, TimedOut, InvalidParameters };

    Kind kind = Kind::Completed;
    std::string reason;  // only meaningful for the three failure variants

    static EvaluationStatus completed() { return {}; }
    static EvaluationStatus failed_simulation(std::string r) { return {Kind::FailedSimulation, std::move(r)}; }
    static EvaluationStatus failed_extraction(std::string r) { return {Kind::FailedExtraction, std::move(r)}; }
    static EvaluationStatus timed_out() { return {Kind::TimedOut, {}}; }
    static EvaluationStatus invalid_parameters(std::string r) { return {Kind::InvalidParameters, std::move(r)}; }

    static bool has_reason(Kind k) {
        return k == Kind::FailedSimulation || k == Kind::FailedExtraction || k == Kind::InvalidParameters;
    }
    // "completed", "failed_simulation", ...
    static const char* json_name(Kind k);
    bool is_completed() const { return kind == Kind::Completed; }

    bool operator==(const EvaluationStatus& o) const {
        return kind == o.kind && (!has_reason(kind) || reason == o.reason);
    }
};

struct ObjectiveEvaluation {
    std::optional<double> objective;
    MetricMap metrics;
    EvaluationStatus status;

    static ObjectiveEvaluation completed(double objective);
};

struct EvaluationRecord {
    std::uint64_t id = 0;
    std::vector<double> parameters;
    std::vector<double> normalized_parameters;
    std::optional<double> objective;
    MetricMap metrics;
    EvaluationStatus status;
    std::uint64_t seed = 0;
    std::optional<std::string> phase;
    std::optional<double> acquisition_value;
    std::optional<double> predicted_mean;
    std::optional<double> predicted_sigma;

    static EvaluationRecord completed(std::uint64_t id, std::vector<double> parameters,
                                      std::span<const ParameterBound> bounds, std::uint64_t seed, double objective,
                                      const std::string& phase);
};

struct OptimizationReport {
    std::string status;
    std::string method;
    std::string objective;
    double objective_value = 0.0;
    bool converged = false;
    std::vector<ParameterBound> bounds;
    std::vector<std::pair<std::string, double>> best_parameters;
    std::vector<EvaluationRecord> evaluations;
    std::string message;
};

// ---------------------------------------------------------------------------------------------
// Interfaces

class ObjectiveEvaluator {
public:
    virtual ~ObjectiveEvaluator() = default;
    virtual ObjectiveEvaluation evaluate(std::span<const double> parameters) = 0;
    // One evaluation per candidate, in input order; by default `evaluate` on each in turn.
    virtual std::vector<ObjectiveEvaluation> evaluate_batch(const std::vector<std::vector<double>>& candidates);
};

class NamedObjectiveEvaluator {
public:
    virtual ~NamedObjectiveEvaluator() = default;
    virtual ObjectiveEvaluation evaluate_candidate(const OptimizationCandidate& candidate) = 0;
    virtual std::vector<ObjectiveEvaluation> evaluate_candidate_batch(const std::vector<OptimizationCandidate>& candidates);
};

struct OptimizationResult {
    std::vector<double> best_parameters;
    double best_value = 0.0;
    std::vector<EvaluationRecord> evaluations;
};

class Optimizer {
public:
    virtual ~Optimizer() = default;
    virtual OptimizationResult optimize(std::span<const ParameterBound> bounds, ObjectiveEvaluator& evaluator,
                                        std::span<const InitialGuess> initial_guesses, std::size_t max_evaluations) = 0;
};

class InitialGuessProvider {
public:
    virtual ~InitialGuessProvider() = default;
    virtual std::vector<InitialGuess> initial_guesses(std::span<const ParameterBound> bounds) const = 0;
};

// Lets a named evaluator stand where a raw-vector evaluator is expected. Holds its own copy of the
// bounds and a reference to the evaluator, which must outlive the adapter.
class NamedObjectiveEvaluatorAdapter final : public ObjectiveEvaluator {
public:
    NamedObjectiveEvaluatorAdapter(std::span<const ParameterBound> bounds, NamedObjectiveEvaluator& evaluator)
        : bounds_(bounds.begin(), bounds.end()), evaluator_(&evaluator) {}

    ObjectiveEvaluation evaluate(std::span<const double> parameters) override;
    std::vector<ObjectiveEvaluation> evaluate_batch(const std::vector<std::vector<double>>& candidates) override;

private:
    std::vector<ParameterBound> bounds_;
    NamedObjectiveEvaluator* evaluator_;
};

// ---------------------------------------------------------------------------------------------
// JSON

vorn_common::RecordDescriber<ParameterBound> describe_record;
vorn_common::RecordDescriber<NamedParameter> describe_record;
vorn_common::RecordDescriber<OptimizationCandidate> describe_record;
vorn_common::RecordDescriber<EvaluationRecord> describe_record;
vorn_common::RecordDescriber<OptimizationReport> describe_record;

// The status as a tagged object: "status" with the variant's name first, then "reason" for the
// failure variants. Read from an object (keys in any order) or from an array (name, then the
// variant's fields). With `AcceptIndex` (a result document read from an outside program) the tag
// may also be the variant's index 0..4.
template <bool AcceptIndex>
struct EvaluationStatusCodecT {
    using value_type = EvaluationStatus;
    static EvaluationStatus read(vorn_common::JsonReader& r);
    static vorn_common::OrderedJson write(const EvaluationStatus& v);
    template <class W>
    static void emit(W& w, const EvaluationStatus& v) {
        w.begin_object();
        w.key("status");
        w.string(EvaluationStatus::json_name(v.kind));
        if (EvaluationStatus::has_reason(v.kind)) {
            w.key("reason");
            w.string(v.reason);
        }
        w.end_object();
    }
    static vorn_common::OrderedJson schema(vorn_common::SchemaGenerator& g);
};
using EvaluationStatusCodec = EvaluationStatusCodecT<false>;
using BufferedEvaluationStatusCodec = EvaluationStatusCodecT<true>;

// Pretty two-space text of a record as every caller writes it (no final line feed).
std::string evaluation_record_json(const EvaluationRecord& record);
std::string optimization_report_json(const OptimizationReport& report);
// The report as a generic value (keys sorted, as embedded in the agent's result).
nlohmann::json optimization_report_value(const OptimizationReport& report);
std::string optimization_candidate_json(const OptimizationCandidate& candidate);
EvaluationRecord read_evaluation_record(std::string_view text);

// Adds the report's definitions (OptimizationReport, ParameterBound, EvaluationRecord,
// EvaluationStatus) to an enclosing schema and returns the reference to the report.
vorn_common::OrderedJson optimization_report_schema(vorn_common::SchemaGenerator& g);

}  // namespace vorn_cg::optimize

template <>
struct vorn_common::JsonCodec<vorn_cg::optimize::EvaluationStatus> : vorn_cg::optimize::EvaluationStatusCodec {};
