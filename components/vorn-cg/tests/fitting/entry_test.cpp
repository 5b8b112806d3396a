/*
 * Drives the optimisation entry points from input to report: bonded statistics, reference targets
 * or a named evaluator go in with an OptimizationConfig, and a status, message, best parameters
 * and evaluation list come out. Bad input is reported through status and message, so the tests
 * read those fields and catch no exceptions. Many checks rest on the order of scoring: the user's
 * starting values come first, then the point taken from the statistics, then the optimiser's own
 * choices. Named evaluators have no such statistics and begin with the optimiser's startup design.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vorn_cg/fitting/entry.hpp"
#include "vorn_cg/fitting/evaluators.hpp"

namespace fitting_entry_test {

namespace {

using namespace vorn_cg::optimize;
using namespace vorn_cg::reference;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A length of 4.7 with a spread of 0.1 gives a force of 1 / 0.1² = 100. Later tests expect this
// pair as the statistics' point.
vorn_cg::BondedStats one_bond() {
    vorn_cg::BondedStats s;
    s.bonds = {{0, 1, 4.7, 0.1, 100}};
    return s;
}

TEST(OptEntry, InitialGuessesAndRejectedStartingValues) {
    const std::vector<ParameterBound> bounds{{"bond_0_1_length_angstrom", 4.3, 5.1}, {"bond_0_1_force", 1, 5000}};
    OptimizationConfig c;
    // The force of 9000 is clipped to its upper bound of 5000. The length is not given and takes
    // the middle of its bounds, (4.3 + 5.1) / 2 = 4.7.
    c.initial_parameters = {{"bond_0_1_force", 9000.0}};
    const auto guesses = std::get<std::vector<InitialGuess>>(initial_guesses_for_config(bounds, c));
    ASSERT_EQ(guesses.size(), 2u);
    EXPECT_EQ(guesses[0].label, "optimization.initial_parameters");
    EXPECT_NEAR(guesses[0].values[0], 4.7, 1e-12);
    EXPECT_EQ(guesses[0].values[1], 5000.0);
    EXPECT_EQ(guesses[1].label, "parameter_space_midpoint");
    EXPECT_EQ(guesses[1].values[1], 2500.5);

    c.method = "bo";
    c.objective = "bonded_parameter_parity";
    c.initial_parameters = {{"foo", 1.0}, {"Bar", 2.0}, {"bond_0_1_force", std::nan("")}};
    auto r = optimize_bonded_terms(one_bond(), c);
    EXPECT_EQ(r.status, "error");
    // Unknown names are all listed, sorted with capitals first, and they are reported ahead of the
    // NaN given for a known name.
    EXPECT_EQ(r.message, "optimization.initial_parameters contains unknown parameter name(s): Bar, foo");
    EXPECT_EQ(r.objective_value, kInf);
    EXPECT_TRUE(r.evaluations.empty());
    c.initial_parameters = {{"bond_0_1_force", kInf}};
    EXPECT_EQ(optimize_bonded_terms(one_bond(), c).message, "optimization.initial_parameters.bond_0_1_force must be finite");
}

TEST(OptEntry, SkippedDirectAndConvergedReports) {
    OptimizationConfig c;
    c.method = "PSO";
    c.objective = "parity";
    c.max_evaluations = 0;
    const auto skipped = optimize_bonded_terms({}, c);
    // Empty statistics are no error. The report shows an objective of 0 and converged as true, so
    // a caller has to read the status before trusting either.
    EXPECT_EQ(skipped.status, "skipped");
    EXPECT_EQ(skipped.objective_value, 0.0);
    EXPECT_TRUE(skipped.converged);

    const auto r = optimize_bonded_terms(one_bond(), c);
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.method, "PSO");
    // The budget of 0 is raised to one evaluation, which goes to the starting guess.
    ASSERT_EQ(r.evaluations.size(), 1u);
    EXPECT_EQ(*r.evaluations[0].phase, "initial_guess") << "'PSO' is not \"pso\": the Bayesian optimiser ran";

    vorn_cg::BondedStats stats;
    // Each entry trips a limit. The bond's zero spread would give an infinite force, and 2500 is 1
    // / 0.02². The angle's spread of 200 gives 1 / 40000, raised to 1. The dihedral of -200 is
    // clipped to -180 and not wrapped round to 160.
    stats.bonds = {{0, 1, 4.7, 0.0, 10}};
    stats.angles = {{0, 1, 2, 120, 200, 10}};
    stats.dihedrals = {{0, 1, 2, 3, -200, 5, 10}};
    const auto d = direct_statistics_report(stats, c);
    EXPECT_EQ(d.method, "direct_statistics");
    ASSERT_EQ(d.best_parameters.size(), 6u);
    EXPECT_NEAR(d.best_parameters[1].second, 2500.0, 1e-9);
    EXPECT_EQ(d.best_parameters[3].second, 1.0);
    EXPECT_EQ(d.best_parameters[4].second, -180.0);

    ReferenceTargetSet set;
    ReferenceDistributionTarget con;
    con.kind = ReferenceTermKind::Constraint;
    con.beads = {0, 1};
    con.units = "nm";
    con.mean = 0.3;
    ReferenceDistributionTarget ang = con;
    ang.kind = ReferenceTermKind::Angle;
    ang.beads = {0, 1, 2};
    ang.mean = 190;
    ang.std = 10;
    set.constraints = {con};
    set.angles = {ang};
    const auto dt = direct_statistics_report_from_targets(set, c);
    // The constraint brings one parameter and the angle two. The angle's mean of 190 comes through
    // unclipped, unlike the dihedral above.
    ASSERT_EQ(dt.best_parameters.size(), 3u);
    EXPECT_EQ(dt.best_parameters[1].second, 190.0);
    EXPECT_EQ(dt.best_parameters[2].second, 100.0);
    EXPECT_EQ(direct_statistics_report_from_targets({}, c).status, "skipped");

    c.method = "pso";
    c.max_evaluations = 64;
    const auto exact = optimize_bonded_terms(one_bond(), c);
    EXPECT_EQ(exact.method, "pso");
    // Converged must mean exactly that the objective is at most 1e-8, whether or not this run gets
    // there.
    EXPECT_EQ(exact.converged, exact.objective_value <= 1e-8);
    ASSERT_EQ(exact.best_parameters.size(), 2u);
    EXPECT_EQ(exact.best_parameters[0].first, "bond_0_1_length_angstrom");
}

// A budget spent on the user's start still scores the statistics: the best is never worse
// than the untuned model, in both optimisers and with a swarm of one.
TEST(OptEntry, StatisticsScoredWhateverTheBudget) {
    for (const char* method : {"bo", "pso"}) {
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1}}) {
            OptimizationConfig c;
            c.method = method;
            c.objective = "bonded_parameter_parity";
            c.max_evaluations = budget;
            c.swarm_size = 1;
            c.initial_parameters = {{"bond_0_1_length_angstrom", 4.35}, {"bond_0_1_force", 4000.0}};
            const auto r = optimize_bonded_terms(one_bond(), c);
            ASSERT_EQ(r.status, "ok") << method;
            // Budgets 0 and 1 both end with two evaluations: the user's start uses up the budget,
            // and the statistics' point is scored on top of it.
            ASSERT_EQ(r.evaluations.size(), 2u) << method;
            EXPECT_EQ(r.evaluations[0].parameters, (std::vector<double>{4.35, 4000.0})) << method;
            ASSERT_TRUE(r.evaluations[0].objective && r.evaluations[1].objective);
            EXPECT_LT(*r.evaluations[1].objective, *r.evaluations[0].objective) << method;
            EXPECT_EQ(r.objective_value, *r.evaluations[1].objective) << method;
            EXPECT_NEAR(r.best_parameters[0].second, 4.7, 1e-9) << method;
            EXPECT_EQ(r.evaluations[1].id, 1u);
        }
    }
}

// Completes every call with the value 1 and counts the calls, which lets a test prove that bad
// bounds are turned down before the evaluator is reached.
struct Refusing final : NamedObjectiveEvaluator {
    std::size_t calls = 0;
    ObjectiveEvaluation evaluate_candidate(const OptimizationCandidate&) override {
        ++calls;
        return ObjectiveEvaluation::completed(1.0);
    }
};

TEST(OptEntry, NamedEvaluatorAndInvalidBounds) {
    OptimizationConfig c;
    c.method = "bo";
    c.max_evaluations = 3;
    Refusing ev;
    EXPECT_EQ(optimize_with_named_evaluator({}, ev, c, {}).message, "No parameter bounds were provided for optimization.");
    // The minimum 5 lies above the maximum 1, and the message has to name the parameter at fault.
    const auto bad = optimize_with_named_evaluator({{"k", 5.0, 1.0}}, ev, c, {});
    EXPECT_EQ(bad.status, "error");
    EXPECT_NE(bad.message.find("'k'"), std::string::npos);
    EXPECT_EQ(ev.calls, 0u);
    const auto ok = optimize_with_named_evaluator({{"k", 0.0, 1.0}}, ev, c, {});
    // No guess is added here, so the budget is met exactly.
    EXPECT_EQ(ok.evaluations.size(), 3u);
    EXPECT_EQ(*ok.evaluations[0].phase, "startup_lhs") << "no midpoint guess for named evaluators";
}

struct AlwaysFailing final : NamedObjectiveEvaluator {
    ObjectiveEvaluation evaluate_candidate(const OptimizationCandidate&) override {
        ObjectiveEvaluation e;
        e.status = EvaluationStatus::failed_extraction("no result.json");
        return e;
    }
};

TEST(OptEntry, NoCompletedEvaluationIsAnErrorWithoutParameters) {
    AlwaysFailing ev;
    for (const char* method : {"bo", "pso"}) {
        OptimizationConfig c;
        c.method = method;
        c.max_evaluations = 3;
        const auto r = optimize_with_named_evaluator({{"k", 0.0, 1.0}}, ev, c, {});
        EXPECT_EQ(r.status, "error") << method;
        // Failed points carry penalties, and one of them has the lowest. The report must leave the
        // parameters empty so that no such point passes for a result.
        EXPECT_TRUE(r.best_parameters.empty()) << method;
        EXPECT_EQ(r.evaluations.size(), 3u) << method;
        EXPECT_NE(r.message.find("failed_extraction: no result.json"), std::string::npos) << r.message;
    }
}

// A harmonic bond sampled at a known temperature: r0 = 0.47 nm, k = 6000 kJ/mol/nm², 300 K.
ReferenceTargetSet sampled_bond() {
    const double kT = 0.0083144626 * 300.0;
    // The thermal spread of a harmonic bond, sqrt(kT / k): kT is about 2.494, so sigma is about
    // 0.0204 nm.
    const double sigma = std::sqrt(kT / 6000.0);
    auto rng = quor_core::ChaChaRng::seed_from_u64(2024);
    std::vector<double> samples;
    for (int i = 0; i < 4000; ++i) {
        // The generator draws from 0 up to but excluding 1, so 1 - draw is never 0 and the
        // logarithm below stays finite. Two uniform draws make one normal sample, and the fixed
        // seed repeats the same 4000 each time.
        const double u1 = 1.0 - rng.unit_f64(), u2 = rng.unit_f64();
        samples.push_back(0.47 + sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
    }
    ReferenceTargetSet set;
    set.bonds = {ReferenceDistributionTarget::from_samples(ReferenceTermKind::Bond, std::nullopt, {0, 1}, {{0, 1}}, samples, 0.0, 3.0,
                                                           0.01, "nm", false)};
    return set;
}

TEST(OptEntry, BothOptimisersRecoverASampledBond) {
    // Over a few seeds, so that no one random path decides: the length within 0.005 nm, the width
    // implied by the force (1/sqrt(k)) within a factor of two of the sampled spread's EMD-matched
    // width, and a mean best objective well below the statistics' own point, where both start
    // (5.7; the best of these runs reaches 1.3).
    const auto set = sampled_bond();
    for (const char* method : {"pso", "bayesian_optimization"}) {
        // The objective is judged as a mean over the four seeds, whereas length and width must
        // hold for each seed.
        double sum = 0.0;
        for (const std::uint64_t seed : {42u, 7u, 2024u, 11u}) {
            OptimizationConfig c;
            c.method = method;
            c.objective = "distribution_fit";
            c.max_evaluations = 64;
            c.seed = seed;
            const auto r = optimize_reference_targets(set, c);
            ASSERT_EQ(r.status, "ok") << method;
            EXPECT_EQ(r.evaluations.size(), 64u);
            EXPECT_NEAR(r.best_parameters[0].second, 0.47, 0.005) << method << seed;
            const double width = 1.0 / std::sqrt(r.best_parameters[1].second);
            // In terms of force, the two width limits allow from 1 / 0.15², about 44, up to 1 /
            // 0.02² = 2500.
            EXPECT_GT(width, 0.02) << method << seed;
            EXPECT_LT(width, 0.15) << method << seed;
            sum += r.objective_value;
        }
        EXPECT_LT(sum / 4.0, 4.0) << method;
    }
}

TEST(OptEntry, TuningStartsFromTheStatisticsAndNeverEndsWorse) {
    // Three angle classes whose references sit far from the middle of their boxes: whatever the
    // budget, the first point scored is the statistics' own, and the best is never worse.
    ReferenceTargetSet set;
    for (const double mean : {140.7, 145.2, 100.0}) {
        std::vector<double> samples;
        // The sine gives a spread without a random generator and stays within 19 of the mean, so
        // even 145.2 reaches only 164.2 of the 180 allowed.
        for (int i = 0; i < 300; ++i) samples.push_back(mean + 19.0 * std::sin(0.37 * i));
        // All three classes use the same beads, and only the labels a140, a145 and a100 tell them
        // apart.
        set.angles.push_back(ReferenceDistributionTarget::from_samples(ReferenceTermKind::Angle, "a" + std::to_string(int(mean)),
                                                                       {0, 1, 2}, {{0, 1, 2}}, samples, 0, 180, 1, "deg", false));
    }
    OptimizationConfig direct;
    const auto statistics = direct_statistics_report_from_targets(set, direct);
    std::vector<double> start;
    // The evaluator takes bare values by position, so they must keep the order of best_parameters.
    for (const auto& [name, value] : statistics.best_parameters) start.push_back(value);
    const double start_score = *ReferenceTargetEvaluator(set).evaluate(start).objective;
    for (const char* method : {"pso", "bayesian_optimization"}) {
        for (const std::size_t budget : {std::size_t{1}, std::size_t{8}, std::size_t{32}}) {
            OptimizationConfig c;
            c.method = method;
            c.max_evaluations = budget;
            const auto r = optimize_reference_targets(set, c);
            ASSERT_EQ(r.status, "ok");
            // Compared exactly: the tuner has to start from the very numbers of the direct report,
            // without clipping or rounding them.
            EXPECT_EQ(r.evaluations.front().parameters, start) << method << " " << budget;
            // Equality has to be allowed, because a budget of 1 scores nothing but the start
            // itself.
            EXPECT_LE(r.objective_value, start_score) << method << " " << budget;
        }
    }
    // The proxy path starts from the proxy's own target, which scores 0.
    OptimizationConfig c;
    c.max_evaluations = 4;
    EXPECT_EQ(optimize_bonded_terms(one_bond(), c).objective_value, 0.0);
    // A user's starting values come first, the statistics second.
    c.initial_parameters = {{"bond_0_1_force", 100.0}};
    const auto r = optimize_bonded_terms(one_bond(), c);
    EXPECT_EQ(r.evaluations[0].parameters[1], 100.0);
    ASSERT_EQ(r.evaluations[1].parameters.size(), 2u);
    EXPECT_DOUBLE_EQ(r.evaluations[1].parameters[0], 4.7);
    EXPECT_DOUBLE_EQ(r.evaluations[1].parameters[1], 100.0);  // 1 / 0.1²
}

}  // namespace

}  // namespace fitting_entry_test
