/*
 * Runs parameter fitting from start to report. An entry point derives bounds from statistics or
 * targets, or takes them from the caller, and returns a "skipped" report when there is nothing to
 * tune and an "error" report when bounds or user values are unusable. Otherwise it gathers initial
 * guesses, lets the chosen optimizer spend its budget, scores the baseline guesses it missed, and
 * reports the best point. The direct-statistics entry points fill in a report without any search.
 * Bounds, guesses and evaluator inputs are matched by position, so they must share one order.
 */
#include "vorn_cg/fitting/entry.hpp"

#include "vorn_cg/fitting/bounds.hpp"
#include "vorn_cg/fitting/checkpoint.hpp"
#include "vorn_cg/fitting/evaluators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace vorn_cg::optimize {

namespace {

constexpr double kEntryInf = std::numeric_limits<double>::infinity();

// NaN fails the comparison and gives the floor, whereas std::max(s, floor) would hand the NaN
// back.
double floor_nan(double s, double floor) { return s > floor ? s : floor; }
// NaN fails both comparisons and comes back unchanged.
double entry_clamp(double x, double a, double b) { return x < a ? a : (x > b ? b : x); }

// Nothing to tune counts as converged with an objective of 0; bounds, best parameters and
// evaluations are left unset.
OptimizationReport skipped_report(const OptimizationConfig& config, std::string method, std::string message) {
    OptimizationReport r;
    r.status = "skipped";
    r.method = std::move(method);
    r.objective = config.objective;
    r.objective_value = 0.0;
    r.converged = true;
    r.message = std::move(message);
    return r;
}

// Any method name other than "pso" selects the Bayesian optimizer. Absent settings are passed to
// from_config as a null pointer.
std::unique_ptr<Optimizer> make_optimizer(const OptimizationConfig& config) {
    if (config.method == "pso") {
        return std::make_unique<pso::PsoOptimizer>(config.swarm_size,
                                                   pso::PsoSettings::from_config(config.pso ? &*config.pso : nullptr), config.seed);
    }
    return std::make_unique<bo::BayesianOptimizer>(bo::BoSettings::from_config(config.bo ? &*config.bo : nullptr),
                                                   config.objective, config.seed);
}

// The (name, value) pairs read straight off the targets, in the order of `reference_target_bounds`.
std::vector<std::pair<std::string, double>> target_statistics_parameters(const reference::ReferenceTargetSet& targets) {
    using reference::ReferenceTermKind;
    std::vector<std::pair<std::string, double>> out;
    for (const auto* group : {&targets.constraints, &targets.bonds, &targets.angles, &targets.dihedrals}) {
        for (const auto& t : *group) {
            out.emplace_back(reference_target_value_name(t), t.mean);
            const auto force_name = reference_target_force_name(t);
            // A target without a force name adds one entry, the others add two. This must agree
            // with the way ReferenceTargetEvaluator consumes its parameter vector.
            if (!force_name) continue;
            double force = 0.0;
            if (t.kind == ReferenceTermKind::Bond) {
                const double s = floor_nan(t.std, 0.02);
                // A spread of 0.05 gives 1 / 0.0025 = 400. The floor of 0.02 on the spread keeps
                // the force at or below 2500, also for a zero or NaN spread.
                force = std::max(1.0 / (s * s), 1.0);
            } else if (t.kind == ReferenceTermKind::Angle) {
                const double s = floor_nan(t.std, 1.0);
                // A spread of 10 gives 100; below about 4.47 the upper limit of 500 takes over.
                force = entry_clamp(10000.0 / (s * s), 1.0, 500.0);
            } else {
                const double s = floor_nan(t.std, 1.0);
                // A spread of 20 gives 2.5, and one above 100 is held at 0.1.
                force = entry_clamp(1000.0 / (s * s), 0.1, 100.0);
            }
            out.emplace_back(*force_name, force);
        }
    }
    return out;
}

// score_baseline_guesses finds this guess by its label, so the two strings must stay equal.
InitialGuess statistics_guess(std::vector<double> values) { return InitialGuess{"reference_statistics", std::move(values)}; }

// The names are dropped here; from now on a value belongs to a bound by its index alone.
InitialGuess statistics_guess(const reference::ReferenceTargetSet& targets) {
    std::vector<double> values;
    for (const auto& [name, value] : target_statistics_parameters(targets)) values.push_back(value);
    return statistics_guess(std::move(values));
}

// The in-process entry points start from the user's values, then from the parameters the
// statistics give on their own (so the best reported is never worse than those), then from the
// middle of the box.
std::variant<std::vector<InitialGuess>, std::string> guesses_with_statistics(std::span<const ParameterBound> bounds,
                                                                             const OptimizationConfig& config,
                                                                             InitialGuess statistics) {
    auto guesses = initial_guesses_for_config(bounds, config);
    // The list is not empty, because initial_guesses_for_config puts the midpoint last. Inserting
    // before that element gives the order user, statistics, midpoint. An error string passes
    // through untouched.
    if (auto* list = std::get_if<std::vector<InitialGuess>>(&guesses)) list->insert(list->end() - 1, std::move(statistics));
    return guesses;
}

// The user's start and the parameters the statistics give on their own are scored whatever the
// budget: a budget that the optimiser spends before reaching them (one evaluation, or a swarm
// smaller than the guesses) would otherwise report a best that is worse than the untuned model.
// Each one the optimiser did not evaluate is evaluated here, recorded after its evaluations, and
// becomes the best when it scores lower.
void score_baseline_guesses(std::span<const ParameterBound> bounds, ObjectiveEvaluator& evaluator,
                            const std::vector<InitialGuess>& guesses, std::uint64_t seed, OptimizationResult& result) {
    for (const auto& g : guesses) {
        if (g.label != "optimization.initial_parameters" && g.label != "reference_statistics") continue;
        // The loop below indexes bounds by the guess's positions, so a guess of another length
        // cannot be scored.
        if (g.values.size() != bounds.size()) continue;
        std::vector<double> values = g.values;
        // The guess is brought into the box before the search for duplicates, so a statistic
        // outside its bounds is compared, and evaluated, at the limit.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = entry_clamp(values[i], bounds[i].min, bounds[i].max);
        // Equality is exact, value by value. Records appended by this loop are searched too, so a
        // statistics guess identical to the user's start is not evaluated twice.
        const bool seen = std::any_of(result.evaluations.begin(), result.evaluations.end(),
                                      [&](const EvaluationRecord& e) { return e.parameters == values; });
        if (seen) continue;
        const ObjectiveEvaluation outcome = evaluator.evaluate(values);
        // A completed status is not enough: an absent, infinite or NaN objective also counts as
        // not scored.
        const bool scored = outcome.status.is_completed() && outcome.objective && std::isfinite(*outcome.objective);
        // The current number of records serves as the new record's index. Infinity stands in for a
        // missing score until the block below removes it.
        auto record = EvaluationRecord::completed(result.evaluations.size(), values, bounds, seed,
                                                  scored ? *outcome.objective : kEntryInf, "initial_guess");
        if (!outcome.metrics.empty()) {
            record.metrics = outcome.metrics;
            // Assigning the evaluator's metrics replaced the whole map, so the objective is put
            // back under its key.
            record.metrics["objective"] = *record.objective;
        }
        if (!scored) {
            record.objective.reset();
            record.metrics.erase("objective");
            // An outcome that completed with a non-finite objective keeps its completed status
            // here but has no objective. Code that looks for usable records must therefore test
            // both, as run does.
            record.status = outcome.status;
        }
        // This must be worked out before the new record is appended, or the record would count
        // itself. With no earlier finite score, best_value holds nothing worth comparing with, and
        // the first scored guess is taken as it is.
        const bool first = std::none_of(result.evaluations.begin(), result.evaluations.end(), [](const EvaluationRecord& e) {
            return e.status.is_completed() && e.objective && std::isfinite(*e.objective);
        });
        // The comparison is strict, so on a tie the optimizer's own best stays.
        if (scored && (first || *outcome.objective < result.best_value)) {
            result.best_parameters = values;
            result.best_value = *outcome.objective;
        }
        result.evaluations.push_back(std::move(record));
    }
}

// Shared last stage of the in-process and named-evaluator paths. It expects bounds that are
// non-empty and already checked, and guesses in the order in which the optimizer should receive
// them.
OptimizationReport run(const OptimizationConfig& config, const std::vector<ParameterBound>& bounds, ObjectiveEvaluator& evaluator,
                       const std::vector<InitialGuess>& guesses, std::string message) {
    auto optimizer = make_optimizer(config);
    // A configured budget of 0 is raised to one evaluation. Baseline scoring comes on top of this
    // budget.
    auto result = optimizer->optimize(bounds, evaluator, guesses, std::max<std::size_t>(config.max_evaluations, 1));
    score_baseline_guesses(bounds, evaluator, guesses, config.seed, result);
    // Without one completed evaluation there is nothing tuned: the run is an error that names the
    // first failure, and no parameters are reported as best.
    const auto completed = std::find_if(result.evaluations.begin(), result.evaluations.end(), [](const EvaluationRecord& e) {
        return e.status.is_completed() && e.objective && std::isfinite(*e.objective);
    });
    if (completed == result.evaluations.end()) {
        std::string why = "no evaluation completed";
        for (const auto& e : result.evaluations) {
            // Records that completed without a finite objective carry no failure to quote. If all
            // are of that kind, the message stays at its short form.
            if (e.status.is_completed()) continue;
            why += " (" + std::to_string(result.evaluations.size()) + " evaluations; first failure: " +
                   EvaluationStatus::json_name(e.status.kind) + (e.status.reason.empty() ? "" : ": " + e.status.reason) + ")";
            break;
        }
        auto r = invalid_parameter_report(config, bounds, why);
        // The failed evaluations still go into the error report, so that the caller can inspect
        // each one.
        r.evaluations = std::move(result.evaluations);
        return r;
    }
    OptimizationReport r;
    r.status = "ok";
    r.method = config.method;
    r.objective = config.objective;
    r.objective_value = result.best_value;
    // Convergence means that the best objective is practically zero, whatever made the optimizer
    // stop. A good fit with a remaining error of 0.01 is reported as not converged.
    r.converged = result.best_value <= 1e-8;
    r.bounds = bounds;
    // Taking the shorter length keeps the loop inside both vectors should the result have fewer or
    // more values than there are bounds.
    const std::size_t n = std::min(bounds.size(), result.best_parameters.size());
    for (std::size_t i = 0; i < n; ++i) r.best_parameters.emplace_back(bounds[i].name, result.best_parameters[i]);
    r.evaluations = std::move(result.evaluations);
    r.message = std::move(message);
    return r;
}

// The in-process entry points' common path.
OptimizationReport optimize_in_process(const OptimizationConfig& config, const std::vector<ParameterBound>& bounds,
                                       ObjectiveEvaluator& evaluator, InitialGuess statistics, std::string message) {
    // Bounds are checked before guesses are built, since midpoints and clamping need finite,
    // ordered limits.
    if (auto bad = invalid_bound_message(bounds)) return invalid_parameter_report(config, bounds, *bad);
    auto guesses = guesses_with_statistics(bounds, config, std::move(statistics));
    if (auto* error = std::get_if<std::string>(&guesses)) return invalid_parameter_report(config, bounds, *error);
    return run(config, bounds, evaluator, std::get<std::vector<InitialGuess>>(guesses), std::move(message));
}

std::string entry_join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

std::vector<InitialGuess> MidpointInitialGuessProvider::initial_guesses(std::span<const ParameterBound> bounds) const {
    InitialGuess g{"parameter_space_midpoint", {}};
    // One value per bound, in the order of the bounds, as positional matching requires.
    for (const auto& b : bounds) g.values.push_back((b.min + b.max) * 0.5);
    return {g};
}

// The result has three states: monostate when the user gave no values, a complete guess, or an
// error text. A partial set of names is enough, because missing ones are filled from the middle of
// their range.
std::variant<std::monostate, InitialGuess, std::string> named_initial_guess(const std::map<std::string, double>& initial,
                                                                             std::span<const ParameterBound> bounds) {
    if (initial.empty()) return std::monostate{};
    std::vector<std::string> unknown;
    // All unknown names are collected before returning, so one message lists them together, in the
    // sorted order of the map.
    for (const auto& entry : initial) {
        const std::string& name = entry.first;
        const bool known = std::any_of(bounds.begin(), bounds.end(), [&](const ParameterBound& b) { return b.name == name; });
        if (!known) unknown.push_back(name);
    }
    if (!unknown.empty()) return "optimization.initial_parameters contains unknown parameter name(s): " + entry_join(unknown);
    InitialGuess g{"optimization.initial_parameters", {}};
    for (const auto& b : bounds) {
        double v = (b.min + b.max) * 0.5;
        if (const auto it = initial.find(b.name); it != initial.end()) {
            // Infinity is refused instead of being clamped to a limit, and NaN would have no
            // meaningful clamped value.
            if (!std::isfinite(it->second)) return "optimization.initial_parameters." + b.name + " must be finite";
            // A finite value outside the range is moved to the nearest limit without an error: 200
            // within 0 to 180 becomes 180.
            v = std::min(std::max(it->second, b.min), b.max);
        }
        g.values.push_back(v);
    }
    return g;
}

// The user's guess, if there is one, comes first and the midpoint last. guesses_with_statistics
// relies on that last place when it inserts its own guess.
std::variant<std::vector<InitialGuess>, std::string> initial_guesses_for_config(std::span<const ParameterBound> bounds,
                                                                                const OptimizationConfig& config) {
    auto user = named_initial_guess(config.initial_parameters, bounds);
    if (auto* error = std::get_if<std::string>(&user)) return *error;
    std::vector<InitialGuess> out;
    if (auto* g = std::get_if<InitialGuess>(&user)) out.push_back(std::move(*g));
    auto mid = MidpointInitialGuessProvider{}.initial_guesses(bounds);
    out.push_back(std::move(mid.front()));
    return out;
}

OptimizationReport invalid_parameter_report(const OptimizationConfig& config, std::vector<ParameterBound> bounds,
                                            std::string message) {
    OptimizationReport r;
    r.status = "error";
    r.method = config.method;
    r.objective = config.objective;
    // Lower objectives are better, so infinity cannot beat the score of a successful run.
    r.objective_value = kEntryInf;
    r.converged = false;
    r.bounds = std::move(bounds);
    r.message = std::move(message);
    return r;
}

OptimizationReport optimize_bonded_terms(const BondedStats& stats, const OptimizationConfig& config) {
    const auto bounds = default_bounds(stats);
    if (bounds.empty())
        return skipped_report(config, config.method, "No bonded reference statistics were available for parameter tuning.");
    ParameterProxyEvaluator evaluator(stats, bounds);
    // The guess consists of the values the evaluator measures distance from, so when they lie
    // inside the bounds this start already scores 0.
    return optimize_in_process(config, bounds, evaluator, statistics_guess(evaluator.proxy_parameters()),
                               "Optimized bonded parameters against mapped reference bond, angle, and dihedral statistics.");
}

OptimizationReport optimize_reference_targets(const reference::ReferenceTargetSet& targets, const OptimizationConfig& config) {
    const auto bounds = reference_target_bounds(targets);
    if (bounds.empty())
        return skipped_report(config, config.method, "No reference target distributions were available for parameter tuning.");
    ReferenceTargetEvaluator evaluator(targets);
    // The guess lists its values in the order in which the evaluator reads them: constraints, then
    // bonds, angles and dihedrals.
    return optimize_in_process(config, bounds, evaluator, statistics_guess(targets),
                               "Optimized bonded parameters against grouped reference target distributions with EMD scoring.");
}

OptimizationReport optimize_reference_targets_with_named_evaluator(const reference::ReferenceTargetSet& targets,
                                                                   NamedObjectiveEvaluator& evaluator,
                                                                   const OptimizationConfig& config,
                                                                   const std::vector<InitialGuess>& guesses) {
    // The search starts from the parameters the targets give on their own, after the user's values.
    std::vector<InitialGuess> all{statistics_guess(targets)};
    all.insert(all.end(), guesses.begin(), guesses.end());
    // The callee puts the user's values in front, giving user, statistics, then the caller's
    // guesses. It also handles empty or invalid bounds.
    return optimize_with_named_evaluator(reference_target_bounds(targets), evaluator, config, all);
}

// Unlike the in-process path, this one adds no midpoint: apart from the user's values, the
// optimizer gets just the guesses passed in, possibly none.
OptimizationReport optimize_with_named_evaluator(const std::vector<ParameterBound>& bounds, NamedObjectiveEvaluator& evaluator,
                                                 const OptimizationConfig& config, const std::vector<InitialGuess>& guesses) {
    if (bounds.empty()) return skipped_report(config, config.method, "No parameter bounds were provided for optimization.");
    if (auto bad = invalid_bound_message(bounds)) return invalid_parameter_report(config, bounds, *bad);
    NamedObjectiveEvaluatorAdapter adapter(bounds, evaluator);
    std::vector<InitialGuess> all;
    if (!config.initial_parameters.empty()) {
        auto user = named_initial_guess(config.initial_parameters, bounds);
        if (auto* error = std::get_if<std::string>(&user)) return invalid_parameter_report(config, bounds, *error);
        // The map is not empty and the error case has returned, so the variant must hold a guess
        // and std::get cannot throw.
        all.push_back(std::get<InitialGuess>(std::move(user)));
    }
    all.insert(all.end(), guesses.begin(), guesses.end());
    return run(config, bounds, adapter, all, "Optimized parameters with a consumer-provided named evaluator.");
}

OptimizationReport direct_statistics_report(const BondedStats& stats, const OptimizationConfig& config) {
    auto bounds = default_bounds(stats);
    if (bounds.empty())
        return skipped_report(config, "direct_statistics", "No bonded reference statistics were available for direct parameter assignment.");
    // The values the proxy evaluator aims at.
    const auto values = ParameterProxyEvaluator(stats, bounds).proxy_parameters();
    OptimizationReport r;
    r.status = "ok";
    r.method = "direct_statistics";
    r.objective = config.objective;
    r.objective_value = 0.0;
    r.converged = true;
    // Pairing is by index, so there must be a proxy value for each bound. Values are not clamped
    // to the bounds here. The names are read before bounds is moved away below.
    for (std::size_t i = 0; i < bounds.size(); ++i) r.best_parameters.emplace_back(bounds[i].name, values[i]);
    r.bounds = std::move(bounds);
    r.message = "Assigned bonded parameters directly from mapped AA statistics; no BO/PSO optimization was run.";
    return r;
}

OptimizationReport direct_statistics_report_from_targets(const reference::ReferenceTargetSet& targets,
                                                         const OptimizationConfig& config) {
    auto bounds = reference_target_bounds(targets);
    OptimizationReport r;
    r.best_parameters = target_statistics_parameters(targets);
    // Emptiness is judged by the parameters, which already carry their names and need no pairing
    // with the bounds.
    if (r.best_parameters.empty())
        return skipped_report(config, "direct_statistics", "No grouped reference targets were available for direct parameter assignment.");
    r.status = "ok";
    r.method = "direct_statistics";
    r.objective = config.objective;
    r.objective_value = 0.0;
    r.converged = true;
    r.bounds = std::move(bounds);
    r.message = "Assigned bonded parameters directly from grouped reference target statistics; no BO/PSO optimization was run.";
    return r;
}

}  // namespace vorn_cg::optimize
