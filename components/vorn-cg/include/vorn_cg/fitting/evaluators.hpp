#pragma once
// In-process objective evaluators: a proxy distance to parameters derived from bonded statistics,
// and synthetic candidate distributions scored against a reference set by earth mover's distance,
// with optional structural (Rg, SASA) terms from metric maps.

#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/fitting/types.hpp"
#include "vorn_cg/model/parameters.hpp"

#include <optional>
#include <vector>

namespace vorn_cg::optimize {

class ParameterProxyEvaluator final : public ObjectiveEvaluator {
public:
    ParameterProxyEvaluator(const BondedStats& stats, std::vector<ParameterBound> bounds);
    ObjectiveEvaluation evaluate(std::span<const double> parameters) override;
    const std::vector<double>& proxy_parameters() const noexcept { return proxy_; }

private:
    std::vector<double> proxy_;
    std::vector<ParameterBound> bounds_;
};

class ReferenceTargetEvaluator final : public ObjectiveEvaluator {
public:
    explicit ReferenceTargetEvaluator(reference::ReferenceTargetSet targets) : targets_(std::move(targets)) {}
    ObjectiveEvaluation evaluate(std::span<const double> parameters) override;
    // The candidate set the vector describes (one term per reference term).
    reference::ReferenceTargetSet candidate_set(std::span<const double> parameters) const;

private:
    reference::ReferenceTargetSet targets_;
};

// A synthetic distribution for one reference term: evenly spaced samples centred on `value`,
// spread by the width a force constant implies (the reference spread without one).
reference::ReferenceDistributionTarget candidate_term_with_force(const reference::ReferenceDistributionTarget& reference,
                                                                 std::optional<double> force, double value);

ObjectiveEvaluation reference_score_evaluation(const reference::ReferenceScore& score);

struct MetricScoring {
    double rg_weight = 0.0;
    double sasa_weight = 0.0;
    double missing_metric_penalty = 0.0;
    bool require_rg = false;
    bool require_sasa = false;
};

enum class StructuralMetric { Rg, Sasa };

std::optional<double> mean_metric(const MetricMap& metrics, StructuralMetric kind);
double structural_metric_term(StructuralMetric kind, const MetricMap& reference, const MetricMap& candidate, bool required,
                              MetricMap& out, double weight, double missing_penalty);
ObjectiveEvaluation reference_score_evaluation_with_metrics(const reference::ReferenceScore& score, const MetricMap& reference,
                                                            const MetricMap& candidate, const MetricScoring& scoring);

}  // namespace vorn_cg::optimize
