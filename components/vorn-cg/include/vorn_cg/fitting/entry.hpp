#pragma once
// Entry points of bonded-parameter fitting: derive the parameter box, the initial guesses and the
// evaluator, run the particle swarm ("pso") or the Bayesian optimiser once, and pack the outcome
// into an OptimizationReport. No entry point throws: rejected input gives an "error" report and a
// missing reference a "skipped" one.

#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/fitting/bo.hpp"
#include "vorn_cg/fitting/pso.hpp"
#include "vorn_cg/fitting/types.hpp"
#include "vorn_cg/model/parameters.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn_cg::optimize {

struct OptimizationConfig {
    std::string method;
    std::string objective;
    std::size_t max_evaluations = 32;
    std::uint64_t seed = 42;
    std::optional<std::size_t> swarm_size;
    std::map<std::string, double> initial_parameters;
    std::optional<pso::PsoConfig> pso;
    std::optional<bo::BoConfig> bo;
};

class MidpointInitialGuessProvider final : public InitialGuessProvider {
public:
    std::vector<InitialGuess> initial_guesses(std::span<const ParameterBound> bounds) const override;
};

// Nothing for an empty map, else one guess or the error text.
std::variant<std::monostate, InitialGuess, std::string> named_initial_guess(const std::map<std::string, double>& initial,
                                                                             std::span<const ParameterBound> bounds);
// The user guess (when given) then the midpoint; or the error text.
std::variant<std::vector<InitialGuess>, std::string> initial_guesses_for_config(std::span<const ParameterBound> bounds,
                                                                                const OptimizationConfig& config);
OptimizationReport invalid_parameter_report(const OptimizationConfig& config, std::vector<ParameterBound> bounds,
                                            std::string message);

OptimizationReport optimize_bonded_terms(const BondedStats& stats, const OptimizationConfig& config);
OptimizationReport direct_statistics_report(const BondedStats& stats, const OptimizationConfig& config);
OptimizationReport optimize_reference_targets(const reference::ReferenceTargetSet& targets, const OptimizationConfig& config);
OptimizationReport direct_statistics_report_from_targets(const reference::ReferenceTargetSet& targets,
                                                         const OptimizationConfig& config);
OptimizationReport optimize_reference_targets_with_named_evaluator(const reference::ReferenceTargetSet& targets,
                                                                   NamedObjectiveEvaluator& evaluator,
                                                                   const OptimizationConfig& config,
                                                                   const std::vector<InitialGuess>& guesses);
OptimizationReport optimize_with_named_evaluator(const std::vector<ParameterBound>& bounds, NamedObjectiveEvaluator& evaluator,
                                                 const OptimizationConfig& config, const std::vector<InitialGuess>& guesses);

}  // namespace vorn_cg::optimize
