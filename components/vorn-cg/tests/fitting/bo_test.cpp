/*
 * Checks the Bayesian optimiser from its parts up to whole runs: settings and start design, choice
 * of training points, the Gaussian process, the acquisition scores, then runs with failures, ties
 * and resumed checkpoints. Whole runs go through run_bo, which builds a fresh optimiser, so only
 * the evaluator object or a checkpoint file can carry state from one run to the next. Runs are
 * compared as the text of their records, which works because a fixed seed must give a fixed
 * sequence of points. Small evaluators defined here decide when an evaluation succeeds, fails or
 * throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vorn_cg/fitting/bo.hpp"

namespace fitting_bo_test {

namespace {

using namespace vorn_cg::optimize;
using namespace vorn_cg::optimize::bo;
namespace fs = std::filesystem;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing this text demands that two runs agree record by record, which is much stricter than
// comparing their best values.
std::string records_text(const std::vector<EvaluationRecord>& records) {
    std::string out;
    for (const auto& r : records) out += evaluation_record_json(r) + "\n";
    return out;
}

// Sum of squared distances to 0.3, 0.6, 0.9, so the minimum is 0 and lies inside kBounds.
struct Quadratic final : ObjectiveEvaluator {
    std::size_t calls = 0;
    std::size_t fail_after = std::numeric_limits<std::size_t>::max();
    ObjectiveEvaluation evaluate(std::span<const double> x) override {
        // The count also rises on the call that throws. With fail_after = 11, eleven evaluations
        // succeed and the twelfth throws.
        if (calls++ >= fail_after) throw std::runtime_error("interrupted");
        double s = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - 0.3 * double(i + 1)) * (x[i] - 0.3 * double(i + 1));
        return ObjectiveEvaluation::completed(s);
    }
};

// The centre of this box is (0, 0, 1.5), a point that the failure and tie tests expect by value.
const std::vector<ParameterBound> kBounds{{"a", -2, 2}, {"b", -2, 2}, {"c", 0, 3}};

// Only clears the folder and does not create it, so the checkpoint code has to make the whole path
// itself.
fs::path temp_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("vorn_cg_bo_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    return dir;
}

TEST(BoSettings, DefaultsClampsAndStartDesign) {
    const auto s = BoSettings::from_config(nullptr);
    EXPECT_FALSE(s.n_startup_trials || s.n_candidates || s.failure_penalty || s.checkpoint_path || s.evaluator_signature);
    EXPECT_EQ(s.noise_variance, 1e-6);
    EXPECT_EQ(s.max_points, 128u);
    EXPECT_EQ(s.keep_best, 32u);
    EXPECT_EQ(s.checkpoint_interval_evaluations, 1u);
    EXPECT_EQ(s.acquisition, AcquisitionKind::LogExpectedImprovement);
    // Names match exactly and in lower case. Anything else, "EI" and the empty string included,
    // falls back to the log form without an error.
    for (const auto& [text, kind] : std::vector<std::pair<std::string, AcquisitionKind>>{
             {"ei", AcquisitionKind::ExpectedImprovement},
             {"expected_improvement", AcquisitionKind::ExpectedImprovement},
             {"EI", AcquisitionKind::LogExpectedImprovement},
             {"", AcquisitionKind::LogExpectedImprovement}}) {
        BoConfig c;
        c.acquisition = text;
        EXPECT_EQ(BoSettings::from_config(&c).acquisition, kind) << text;
    }
    BoConfig c;
    // The 0 and 5 given here end as 1 and 1: at least one training point is kept, and keep_best
    // stays within the total. The NaN variance becomes the floor 1e-12.
    c.training_set_policy = TrainingSetPolicy{0, 5, 0, 0};
    c.noise_variance = std::nan("");
    const auto t = BoSettings::from_config(&c);
    EXPECT_EQ(t.max_points, 1u);
    EXPECT_EQ(t.keep_best, 1u);
    EXPECT_EQ(t.noise_variance, 1e-12);

    // The counts follow d + 1 held between 6 and 16: 10 gives 11, 1 is raised to 6 and 40 is cut
    // to 16. An explicit setting bypasses this rule, but 0 still becomes 1.
    for (const auto& [d, n] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 6}, {5, 6}, {10, 11}, {15, 16}, {40, 16}})
        EXPECT_EQ(startup_count(s, d), n) << d;
    BoSettings zero;
    zero.n_startup_trials = 0;
    EXPECT_EQ(startup_count(zero, 3), 1u);

    // Strata (k + 3j) mod n: every stratum of every coordinate once.
    const std::vector<ParameterBound> unit{{"x", 0, 1}, {"y", 0, 1}};
    auto rng = quor_core::ChaChaRng::seed_from_u64(9);
    const std::size_t want_y[] = {3, 4, 5, 0, 1, 2};
    for (std::size_t k = 0; k < 6; ++k) {
        const auto p = latin_hypercube_point(unit, k, 6, rng);
        // Scaling by 6 and truncating recovers the stratum wherever in it the point falls. For k =
        // 4 the second coordinate belongs to (4 + 3) mod 6 = 1.
        EXPECT_EQ(static_cast<std::size_t>(p[0] * 6), k);
        EXPECT_EQ(static_cast<std::size_t>(p[1] * 6), want_y[k]);
    }
}

// The objective |i - 100.5| is lowest at the pair 100 and 101 and highest, 100.5, at index 0 when
// n is 200.
std::vector<EvaluationRecord> line_records(std::size_t n) {
    std::vector<EvaluationRecord> out;
    const std::vector<ParameterBound> b{{"x", 0, 1}};
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(EvaluationRecord::completed(i, {double(i) / double(n)}, b, 0, std::abs(double(i) - 100.5), ""));
    return out;
}

TEST(BoTraining, SelectionPolicyAndPenalty) {
    const auto records = line_records(200);
    const auto s = BoSettings::from_config(nullptr);
    const auto idx = select_training_indices(records, s);
    // Index 0, the 32 best (around 100.5: 85..116), the 48 most recent (152..199).
    std::vector<std::size_t> want{0};
    for (std::size_t i = 85; i <= 116; ++i) want.push_back(i);
    for (std::size_t i = 152; i < 200; ++i) want.push_back(i);
    // The order matters too: indices come back ascending and not by rank. Both 85 and 116 are 15.5
    // from the centre, so the cut after 32 does not split a tied pair.
    EXPECT_EQ(idx, want);

    BoSettings diverse = s;
    // With the best and recent shares off, the five points span the line with both ends included,
    // at gaps of 50, 50, 50 and 49.
    diverse.keep_best = diverse.keep_recent = 0;
    diverse.keep_diverse = 5;
    EXPECT_EQ(select_training_indices(records, diverse), (std::vector<std::size_t>{0, 50, 100, 150, 199}));

    EXPECT_EQ(training_penalty({}, s), 1e12);
    // Ten times the worst objective plus 1, here 1006, which puts a failed point above all the
    // recorded ones.
    EXPECT_EQ(training_penalty(records, s), 10.0 * 100.5 + 1.0);
    BoSettings fixed = s;
    fixed.failure_penalty = 7.0;
    EXPECT_EQ(training_penalty(records, fixed), 7.0);
    // With no index selected there is nothing to be near, so the distance is infinite and not 0.
    EXPECT_EQ(min_distance(std::vector<double>{0.5}, records, {}), kInf);
}

TEST(BoSurrogate, DegenerateTargetsAndFactorisationFailures) {
    const std::vector<std::vector<double>> x{{0.1, 0.2}, {0.5, 0.5}, {0.9, 0.1}};
    const std::vector<double> ones{1, 1, 1};
    const auto gp = GaussianProcess::fit(x, ones, 1e-6);
    ASSERT_TRUE(gp);
    // Equal targets have no spread. The floor of 1e-12 keeps the scaling from dividing by zero,
    // and the prediction returns the common value exactly.
    EXPECT_EQ(gp->y_std(), 1e-12);
    const auto p = gp->predict(std::vector<double>{0.3, 0.3});
    EXPECT_EQ(p.mean, 1.0);
    EXPECT_EQ(acquisition_score(AcquisitionKind::ExpectedImprovement, 1.0, p.mean, p.sigma), 0.0);

    EXPECT_FALSE(GaussianProcess::fit({{0.1}}, std::vector<double>{1.0}, 1e-6));
    // Two identical inputs make the covariance singular except for the noise term, and the fit
    // must still succeed. A single point or a NaN coordinate gives no model instead of an
    // exception.
    EXPECT_TRUE(GaussianProcess::fit({{0.4}, {0.4}}, std::vector<double>{1.0, 2.0}, 1e-12));
    EXPECT_FALSE(GaussianProcess::fit({{0.4}, {std::nan("")}}, std::vector<double>{1.0, 2.0}, 1e-6));
}

TEST(BoAcquisition, ClosedFormCases) {
    EXPECT_EQ(acquisition_score(AcquisitionKind::ExpectedImprovement, 1.0, 1.0, 0.0), 0.0);
    // With zero sigma only the plain gain, best minus mean, is left: 1.5 - 1.0 = 0.5. Where there
    // is no gain, the floor 1e-300 keeps the logarithm finite.
    EXPECT_DOUBLE_EQ(acquisition_score(AcquisitionKind::LogExpectedImprovement, 1.5, 1.0, 0.0), std::log(0.5));
    EXPECT_DOUBLE_EQ(acquisition_score(AcquisitionKind::LogExpectedImprovement, 1.0, 2.0, 0.0), std::log(1e-300));
    EXPECT_EQ(normal_cdf(9.0), 1.0);
    EXPECT_EQ(normal_cdf(-9.0), 0.0);
    // The tolerance leaves room for an approximation, whereas the far tails above must be exactly
    // 1 and 0.
    EXPECT_NEAR(normal_cdf(1.0), 0.8413447460685429, 7.5e-8);
    EXPECT_NEAR(normal_cdf(-0.5), 0.3085375387259869, 7.5e-8);
    // A NaN score would compare false with everything and upset the choice of the best candidate.
    EXPECT_FALSE(std::isnan(acquisition_score(AcquisitionKind::LogExpectedImprovement, std::nan(""), 1.0, 1.0)));
}

// The seed 4 and the name "quadratic" are part of a checkpoint's identity. The load_checkpoint
// calls further down repeat them, so change them together.
OptimizationResult run_bo(const BoSettings& s, ObjectiveEvaluator& f, std::size_t budget, std::uint64_t seed = 4,
                          std::span<const InitialGuess> guesses = {}) {
    BayesianOptimizer opt(s, "quadratic", seed);
    return opt.optimize(kBounds, f, guesses, budget);
}

TEST(BoRun, PhasesReproducibilityAndFit) {
    BoSettings s;
    s.n_candidates = 256;
    Quadratic f1, f2;
    const auto a = run_bo(s, f1, 20);
    const auto b = run_bo(s, f2, 20);
    EXPECT_EQ(records_text(a.evaluations), records_text(b.evaluations));
    ASSERT_EQ(a.evaluations.size(), 20u);
    // Three parameters give six startup points, and the surrogate chooses from index 6 on. Only
    // its points carry a predicted sigma.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(*a.evaluations[i].phase, i < 6 ? "startup_lhs" : "gp_log_ei") << i;
    EXPECT_TRUE(a.evaluations[10].predicted_sigma.has_value());
    EXPECT_FALSE(a.evaluations[2].predicted_sigma.has_value());
    EXPECT_LT(a.best_value, 0.1);

    // "short" has one value for three parameters and is dropped, and the 5.0 in g1 is clamped to
    // 2.0. The two remaining guesses count towards the six startup points, so four more follow
    // before the surrogate takes over at index 6.
    const std::vector<InitialGuess> guesses{{"short", {1.0}}, {"g1", {5.0, 0.0, 1.0}}, {"g2", {0.0, 0.0, 1.0}}};
    Quadratic f3;
    const auto g = run_bo(s, f3, 7, 4, guesses);
    EXPECT_EQ(*g.evaluations[0].phase, "initial_guess");
    EXPECT_EQ(g.evaluations[0].parameters, (std::vector<double>{2.0, 0.0, 1.0}));
    EXPECT_EQ(*g.evaluations[2].phase, "startup_lhs");
    EXPECT_EQ(*g.evaluations[6].phase, "gp_log_ei");

    // A budget of 0 still evaluates one point.
    Quadratic once;
    EXPECT_EQ(run_bo(s, once, 0).evaluations.size(), 1u);
}

TEST(BoRun, FailuresAndTies) {
    struct Failing final : ObjectiveEvaluator {
        ObjectiveEvaluation evaluate(std::span<const double>) override {
            ObjectiveEvaluation e;
            e.status = EvaluationStatus::timed_out();
            e.metrics = {{"objective", 5.0}, {"other", 2.0}};
            return e;
        }
    } failing;
    BoSettings s;
    const auto r = run_bo(s, failing, 3);
    EXPECT_EQ(*r.evaluations[0].objective, 1e12);
    // The first failure has no history and gets 1e12; the second gets 10 · 1e12 + 1. The penalty
    // also replaces the evaluator's own "objective" metric of 5.0, while other metrics stay.
    EXPECT_EQ(*r.evaluations[1].objective, 10000000000001.0);
    EXPECT_EQ(r.evaluations[1].status, EvaluationStatus::timed_out());
    EXPECT_EQ(r.evaluations[1].metrics.at("objective"), 10000000000001.0);
    EXPECT_EQ(r.evaluations[1].metrics.at("other"), 2.0);
    // A failed evaluation never becomes the best: with no completed one the best stays unset.
    EXPECT_EQ(r.best_value, std::numeric_limits<double>::infinity());
    // best_parameters still holds the box centre when nothing completed, so only the infinite
    // best_value tells that there is no result.
    EXPECT_EQ(r.best_parameters, (std::vector<double>{0.0, 0.0, 1.5}));

    // A negative best: the penalty (or a configured one below it) must not displace it.
    struct NegativeThenFailing final : ObjectiveEvaluator {
        int calls = 0;
        ObjectiveEvaluation evaluate(std::span<const double>) override {
            if (calls++ == 0) return ObjectiveEvaluation::completed(-1.0);
            ObjectiveEvaluation e;
            e.status = EvaluationStatus::failed_simulation("crashed");
            return e;
        }
    } negative;
    BoSettings low;
    // A penalty of -100 is lower than the true best of -1, so a choice by stored objective alone
    // would pick a failed point.
    low.failure_penalty = -100.0;
    for (const BoSettings& settings : {BoSettings{}, low}) {
        // The evaluator is shared by both runs; without the reset the second would have no
        // completed evaluation at all.
        negative.calls = 0;
        const auto n = run_bo(settings, negative, 4);
        EXPECT_EQ(n.best_value, -1.0);
        EXPECT_EQ(n.best_parameters, n.evaluations[0].parameters);
    }

    struct Flat final : ObjectiveEvaluator {
        ObjectiveEvaluation evaluate(std::span<const double>) override { return ObjectiveEvaluation::completed(1.0); }
    } flat;
    // Two startup points leave the third to the surrogate, which then sees only equal targets.
    s.n_startup_trials = 2;
    const auto t = run_bo(s, flat, 3);
    EXPECT_EQ(t.evaluations[2].parameters, (std::vector<double>{0.0, 0.0, 1.5})) << "ties keep candidate 0, the box centre";
}

TEST(BoCheckpoint, ResumesExactlyAndRefusesOtherRuns) {
    BoSettings s;
    s.n_candidates = 200;
    Quadratic full;
    const auto a = run_bo(s, full, 18);
    for (std::uint64_t interval : std::vector<std::uint64_t>{1, 3, 5}) {
        const auto dir = temp_dir("resume");
        BoSettings r = s;
        r.checkpoint_path = (dir / "sub" / "bo.json").string();
        r.checkpoint_interval_evaluations = interval;
        // The first run sets this flag before any file exists and must simply start afresh.
        r.resume_from_checkpoint = true;
        Quadratic crash;
        crash.fail_after = 11;
        EXPECT_THROW(run_bo(r, crash, 18), std::runtime_error);
        Quadratic again;
        const auto resumed = run_bo(r, again, 18);
        // Work since the last checkpoint is repeated. With interval 3 the crash after 11
        // evaluations leaves a file holding 9, so 9 calls remain; with interval 5 it holds 10 and
        // 8 remain.
        EXPECT_EQ(again.calls, 18 - (11 / interval) * interval) << interval;
        EXPECT_EQ(records_text(resumed.evaluations), records_text(a.evaluations)) << interval;
        EXPECT_EQ(resumed.best_parameters, a.best_parameters);

        const auto path = *r.checkpoint_path;
        // The matching call has to load first. Each refusal below changes one argument, so it
        // shows that this argument alone is enough to reject the file.
        ASSERT_TRUE(load_checkpoint(path, s.acquisition, 4, kBounds, "quadratic", std::nullopt));
        auto moved = kBounds;
        // The smallest positive double: bounds are compared exactly, without a tolerance.
        moved[2].min = std::nextafter(0.0, 1.0);
        auto renamed = kBounds;
        renamed[0].name = "A";
        EXPECT_FALSE(load_checkpoint(path, s.acquisition, 4, moved, "quadratic", std::nullopt));
        EXPECT_FALSE(load_checkpoint(path, s.acquisition, 4, renamed, "quadratic", std::nullopt));
        EXPECT_FALSE(load_checkpoint(path, s.acquisition, 5, kBounds, "quadratic", std::nullopt));
        EXPECT_FALSE(load_checkpoint(path, AcquisitionKind::ExpectedImprovement, 4, kBounds, "quadratic", std::nullopt));
        EXPECT_FALSE(load_checkpoint(path, s.acquisition, 4, kBounds, "other", std::nullopt));
        EXPECT_FALSE(load_checkpoint(path, s.acquisition, 4, kBounds, "quadratic", std::string("cmd")));

        // A budget already spent: nothing evaluated, the stored result returned.
        Quadratic none;
        // With intervals 3 and 5 this also shows that a finished run saves its end state: 18 is no
        // multiple of 5, yet no evaluation is left to do.
        const auto done = run_bo(r, none, 18);
        EXPECT_EQ(none.calls, 0u);
        EXPECT_EQ(done.best_value, a.best_value);
        fs::remove_all(dir);
    }
}

}  // namespace

}  // namespace fitting_bo_test
