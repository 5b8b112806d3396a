/*
 * Tests the particle swarm optimiser from its parts up to whole runs: settings, fuzzy control
 * rules, particle reboot and swarm shrinking, checkpoint files, then runs against fake objectives.
 * Runs go through PsoOptimizer::optimize, which hands batches of points to an evaluator and
 * returns one record per evaluation. Several evaluators count their calls or inspect the
 * checkpoint as they are called, so a run is judged by its calls as well as its result. Random
 * draws come from a seeded generator, which lets repeatability and exact resumption be checked by
 * comparing records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "quor_test_support.hpp"
#include "vorn_cg/fitting/pso.hpp"

namespace fitting_pso_test {

namespace {

using namespace vorn_cg::optimize;
using namespace vorn_cg::optimize::pso;
namespace fs = std::filesystem;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing text covers every field the writer emits in one assertion. NaN and infinity are both
// written as null, so the text cannot tell them apart.
std::string records_text(const std::vector<EvaluationRecord>& records) {
    std::string out;
    for (const auto& r : records) out += evaluation_record_json(r) + "\n";
    return out;
}

// A shifted sphere; throws after `fail_after` evaluations to stand for an interrupted process.
struct Sphere final : ObjectiveEvaluator {
    static constexpr double kCentre[] = {0.3, -1.0, 2.0};
    // A copy of kCentre that a test may replace. evaluate indexes it by the length of x, so it
    // must have at least as many entries as the run has bounds.
    std::vector<double> centre = std::vector<double>(std::begin(kCentre), std::end(kCentre));
    std::size_t calls = 0;
    std::size_t fail_after = std::numeric_limits<std::size_t>::max();
    ObjectiveEvaluation evaluate(std::span<const double> x) override {
        // The counter is tested before it is raised: fail_after = 29 lets 29 calls return and
        // throws on the 30th, and calls then reads 30.
        if (calls++ >= fail_after) throw std::runtime_error("interrupted");
        double s = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - centre[i]) * (x[i] - centre[i]);
        return ObjectiveEvaluation::completed(s);
    }
};

// The midpoints are (0, 0, 2), the point a run is expected to report when it has no scored value.
// Names, limits and order all enter the checkpoint signature.
const std::vector<ParameterBound> kBounds{{"a", -5, 5}, {"b", -5, 5}, {"c", 0, 4}};

// The process id keeps test processes running side by side apart. The directory is cleared but not
// created, so saving a checkpoint has to create the missing parents.
fs::path temp_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("vorn_cg_pso_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    return dir;
}

TEST(PsoSettings, DefaultsAndRestartStrategy) {
    const auto s = PsoSettings::from_config(nullptr);
    EXPECT_TRUE(s.fuzzy_self_tuning && s.fuzzy_adapt_inertia && s.fuzzy_adapt_max_velocity);
    EXPECT_FALSE(s.reboot_stalled_particles || s.restart_recombine || s.linear_population_decrease || s.resume_from_checkpoint);
    EXPECT_EQ(s.reboot_after_local_stall_iterations, 30u);
    EXPECT_EQ(s.max_iterations_without_global_best, 6u);
    EXPECT_EQ(s.checkpoint_interval_evaluations, 0u);
    EXPECT_EQ(s.initial_controls, (ParticleControls{0.65, 1.4, 1.4, 1.0, 0.0}));
    // The match is exact: a capital letter or a trailing space leaves recombination off, without
    // an exception.
    for (const auto& [text, recombine] : std::vector<std::pair<std::string, bool>>{
             {"recombine", true}, {"Recombine", false}, {"recombine ", false}, {"random", false}}) {
        PsoConfig c;
        c.restart_strategy = text;
        EXPECT_EQ(PsoSettings::from_config(&c).restart_recombine, recombine) << text;
    }
}

TEST(PsoFuzzy, RuleOutputs) {
    const ParticleControls init;
    struct Case {
        double phi, delta;
        ParticleControls want;
    };
    // Each row gives phi, delta and the five outputs in the order inertia, cognitive, social,
    // maximum and minimum velocity fraction. The last row has delta 0.5, between the points 0.4
    // and 0.6 where medium and far are full, so it covers values between the peaks.
    const std::vector<Case> cases{
        {0.0, 0.0, {0.4, 1.5, 2.0, 0.125, 0.0005}},
        {-1.0, 1.0, {0.65, 2.25, 1.5, 0.125, 0.0005}},
        {1.0, 0.5, {0.35, 1.5, 2.25, 0.1625, 0.0055}},
    };
    for (const auto& c : cases) {
        const auto got = fuzzy_outputs(fuzzy_memberships(c.phi, c.delta), init);
        EXPECT_DOUBLE_EQ(got.inertia, c.want.inertia) << c.phi << " " << c.delta;
        EXPECT_DOUBLE_EQ(got.cognitive, c.want.cognitive);
        EXPECT_DOUBLE_EQ(got.social, c.want.social);
        EXPECT_DOUBLE_EQ(got.max_velocity_fraction, c.want.max_velocity_fraction);
        EXPECT_DOUBLE_EQ(got.min_velocity_fraction, c.want.min_velocity_fraction);
    }
    // With phi held at 0, near, medium and far reach full membership at 0.2, 0.4 and 0.6. At 0.4
    // the two neighbours must be exactly zero.
    const auto at = [](double delta) { return fuzzy_memberships(0.0, delta); };
    EXPECT_EQ(at(0.4).medium, 1.0);
    EXPECT_EQ(at(0.4).near + at(0.4).far, 0.0);
    EXPECT_EQ(at(0.2).near, 1.0);
    EXPECT_EQ(at(0.6).far, 1.0);

    PsoSettings s;
    EXPECT_EQ(fuzzy_controls(0.0, 1.0, 1.0, 2.0, 3.0, 1.0, 10.0, s), s.initial_controls);  // did not move
    // With four of the five adaptations off, those outputs must keep their initial values although
    // the particle moved. Only inertia may differ from its start.
    s.fuzzy_adapt_cognitive = s.fuzzy_adapt_social = s.fuzzy_adapt_max_velocity = s.fuzzy_adapt_min_velocity = false;
    const auto only_inertia = fuzzy_controls(1.0, 0.0, 1.0, 2.0, 3.0, 1.0, 10.0, s);
    EXPECT_EQ(only_inertia.cognitive, 1.4);
    EXPECT_EQ(only_inertia.social, 1.4);
    EXPECT_EQ(only_inertia.max_velocity_fraction, 1.0);
    EXPECT_EQ(only_inertia.min_velocity_fraction, 0.0);
    EXPECT_NE(only_inertia.inertia, 0.65);
}

TEST(PsoSwarm, RebootElitesAndPopulationDecrease) {
    PsoSettings s;
    Particle p{{1, 1}, {0.5, 0.5}, {1, 1}, 3.0, 3.0, 7, {0.1, 0.1, 0.1, 0.1, 0.1}};
    const std::vector<ParameterBound> b{{"x", 0, 2}, {"y", 0, 2}};
    // Two generators with the same seed: one is used by the reboot, the other replays the draws
    // expected of it. Equal states afterwards show that the reboot drew neither more nor fewer
    // numbers, which matters because an extra draw would shift all later ones.
    auto rng = quor_core::ChaChaRng::seed_from_u64(5);
    auto expect = quor_core::ChaChaRng::seed_from_u64(5);
    reboot_particle(p, b, {}, rng, s);
    const double x0 = expect.uniform_f64_inclusive(0, 2);
    EXPECT_EQ(p.position[0], x0);
    expect.uniform_f64_inclusive(0, 2);
    EXPECT_EQ(rng.state(), expect.state()) << "one range draw per dimension, nothing more";
    EXPECT_EQ(p.velocity, (std::vector<double>{0, 0}));
    EXPECT_EQ(p.position, p.personal_best);
    // Both values go to infinity along with the new position, so the first finite score found from
    // here replaces the personal best.
    EXPECT_EQ(p.current_value, kInf);
    EXPECT_EQ(p.personal_value, kInf);
    EXPECT_EQ(p.local_stall_iterations, 0u);
    EXPECT_EQ(p.controls, s.initial_controls);

    // Recombination with every elite equal to the personal best uses the first elite; the new
    // value lies between x + (e - x)/6 and x + 7(e - x)/6.
    s.restart_recombine = true;
    // With x = 0 and the only elite at 1.2, the limits are 0 + 1.2/6 = 0.2 and 0 + 7 * 1.2/6 =
    // 1.4. The small tolerance allows for rounding.
    Particle q{{0, 0}, {0, 0}, {1.2, 1.2}, 1, 1, 0, {}};
    reboot_particle(q, b, {{1.2, 1.2}}, rng, s);
    for (double v : q.position) {
        EXPECT_GE(v, 0.2 - 1e-12);
        EXPECT_LE(v, 1.4 + 1e-12);
    }

    std::vector<Particle> swarm(4);
    // The two zeros compare equal under the ordinary less-than, so they show whether the ranking
    // separates them. Each personal best holds its own index to make the order readable.
    const double values[] = {kInf, 2.0, 0.0, -0.0};
    for (int i = 0; i < 4; ++i) {
        swarm[i].personal_value = values[i];
        swarm[i].personal_best = {double(i)};
    }
    // Four elites are requested but three come back: the particle with an infinite value is left
    // out. Negative zero ranks ahead of positive zero, then comes 2.0.
    EXPECT_EQ(elite_personal_bests(swarm, 4), (std::vector<std::vector<double>>{{3}, {2}, {1}}));

    std::vector<Particle> sixteen(16);
    PsoSettings dec;
    dec.linear_population_decrease = true;
    // Of 100 evaluations 90 are used, so 10 remain and the swarm of 16 is cut to 10. The next call
    // has 50 remaining and must not grow it again.
    maybe_decrease_population(sixteen, 10, 100, 90, dec);
    EXPECT_EQ(sixteen.size(), 10u);  // fewer evaluations remain than particles
    maybe_decrease_population(sixteen, 10, 100, 50, dec);
    EXPECT_EQ(sixteen.size(), 10u);
    // One evaluation remains for one particle, and the swarm must not become empty.
    std::vector<Particle> one(1);
    maybe_decrease_population(one, 10, 100, 99, dec);
    EXPECT_EQ(one.size(), 1u);
}

TEST(PsoCheckpoint, ParticleJsonAndCompatibilityRules) {
    // The infinite current value has no JSON number and is written as null.
    const Particle p{{1.0, 2.0}, {0, 0}, {1.0, 2.0}, kInf, 1.0, 0, {}};
    EXPECT_NE(vorn_common::write_json_text(p, false, vorn_common::FloatText::Shortest).find("\"current_value\":null"),
              std::string::npos);
    // An unknown key is ignored, while the next document fails because controls is missing.
    EXPECT_NO_THROW(vorn_common::read_json_document<Particle>(
        R"({"position": [], "velocity": [], "personal_best": [], "current_value": 1, "personal_value": 1, "local_stall_iterations": 0, "controls": [1, 1, 1, 1, 0], "x": 1})"));
    EXPECT_THROW(vorn_common::read_json_document<Particle>(
                     R"({"position": [], "velocity": [], "personal_best": [], "current_value": 1, "personal_value": 1, "local_stall_iterations": 0})"),
                 vorn_common::RecordReadError);

    const auto dir = temp_dir("compat");
    const auto path = dir / "deep" / "pso.json";
    PsoCheckpoint cp;
    // This value needs 61 significant bits and a double holds 53. Passing the seed through a
    // double would drop the final 1 and the checkpoint would no longer match its own seed.
    cp.seed = (std::uint64_t{1} << 60) + 1;
    cp.bound_signature = bound_signature(kBounds);
    cp.global_best = {0, 0, 0};
    cp.global_value = 1.0;
    cp.worst_value = 2.0;
    auto rng = quor_core::ChaChaRng::seed_from_u64(cp.seed);
    // A ChaCha block has 16 words of 32 bits, and 37 = 2 * 16 + 5, so the generator stops inside a
    // block. Restoring it needs the position as well as the key.
    for (int i = 0; i < 37; ++i) rng.next_u32();
    cp.rng = RngState::of(rng);
    save_checkpoint(path, cp);
    const auto back = load_checkpoint(path, cp.seed, kBounds);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(write_checkpoint_json(*back), write_checkpoint_json(cp));
    // Both generators advance by one draw here, and equal results show that the saved state
    // continues the same stream.
    EXPECT_EQ(back->rng.restore().next_u64(), rng.next_u64());

    auto moved = kBounds;
    // The smallest possible change of a limit, one step from 5 towards 10, must already make the
    // checkpoint unusable.
    moved[0].max = std::nextafter(moved[0].max, 10.0);
    auto renamed = kBounds;
    renamed[1].name = "B";
    auto reordered = std::vector<ParameterBound>{kBounds[1], kBounds[0], kBounds[2]};
    auto fewer = std::vector<ParameterBound>{kBounds[0], kBounds[1]};
    // A mismatch gives an empty optional and no exception, so the caller can simply start a new
    // run.
    for (const auto& other : {moved, renamed, reordered, fewer}) EXPECT_FALSE(load_checkpoint(path, cp.seed, other).has_value());
    EXPECT_FALSE(load_checkpoint(path, cp.seed + 1, kBounds).has_value());

    cp.global_value = kInf;  // saved before any finite value: ignored on resume
    save_checkpoint(path, cp);
    EXPECT_FALSE(load_checkpoint(path, cp.seed, kBounds).has_value());
    {
        // The inner scope closes the stream, so the text is on disk before it is loaded. A
        // different schema version is refused in the same quiet way as a wrong seed.
        std::ofstream(path) << R"({"schema_version": "vorn-cg.bo-checkpoint.v1"})";
    }
    EXPECT_FALSE(load_checkpoint(path, cp.seed, kBounds).has_value());
    fs::remove_all(dir);
}

// The default seed 11 is relied on by the test that writes a checkpoint by hand: its stored seed
// has to be the same.
OptimizationResult run_pso(const PsoSettings& s, Sphere& f, std::size_t budget, std::uint64_t seed = 11,
                           std::optional<std::size_t> swarm = std::nullopt) {
    PsoOptimizer opt(swarm, s, seed);
    return opt.optimize(kBounds, f, {}, budget);
}

TEST(PsoRun, SameSeedSameRecordsAndResumesExactly) {
    PsoSettings s;
    // Keeps the stall limit from ending the run before its budget of 60 is used. The options below
    // add reboots, recombination and shrinking, whose state must survive a resume too.
    s.max_iterations_without_global_best = 1000;
    s.reboot_stalled_particles = true;
    s.reboot_after_local_stall_iterations = 3;
    s.restart_recombine = true;
    s.linear_population_decrease = true;
    Sphere f1, f2;
    const auto a = run_pso(s, f1, 60);
    const auto b = run_pso(s, f2, 60);
    ASSERT_EQ(a.evaluations.size(), 60u);
    EXPECT_EQ(records_text(a.evaluations), records_text(b.evaluations));
    EXPECT_LT(a.best_value, 0.5);
    Sphere f3;
    EXPECT_NE(records_text(run_pso(s, f3, 60, 12).evaluations), records_text(a.evaluations));

    const std::uint64_t intervals[] = {1, 3, 5};
    const std::size_t stops[] = {29, 41};  // after the first batch of 13, so a checkpoint exists
    for (const std::uint64_t interval : intervals) {
        for (const std::size_t stop_after : stops) {
            // Starts each combination without a checkpoint. The interrupted run also has resuming
            // switched on, so a file left from the previous combination would be picked up by it.
            const auto dir = temp_dir("resume");
            PsoSettings r = s;
            r.checkpoint_path = (dir / "cp.json").string();
            r.checkpoint_interval_evaluations = interval;
            r.resume_from_checkpoint = true;
            Sphere crash;
            crash.fail_after = stop_after;
            EXPECT_THROW(run_pso(r, crash, 60), std::runtime_error);
            Sphere again;
            const auto resumed = run_pso(r, again, 60);
            // The new evaluator sees only the evaluations made after the checkpoint, while the
            // returned records must cover the whole run, including those made before the
            // interruption.
            EXPECT_LT(again.calls, 60u) << "resumed rather than restarted";
            EXPECT_EQ(records_text(resumed.evaluations), records_text(a.evaluations)) << interval << " " << stop_after;
            EXPECT_EQ(resumed.best_parameters, a.best_parameters);
            EXPECT_EQ(resumed.best_value, a.best_value);
            fs::remove_all(dir);
        }
    }
}

// Returns a failed status and no objective, so the optimiser has to supply the penalty values
// itself.
struct NoObjective final : ObjectiveEvaluator {
    ObjectiveEvaluation evaluate(std::span<const double>) override {
        ObjectiveEvaluation e;
        e.status = EvaluationStatus::failed_simulation("crashed");
        return e;
    }
};

TEST(PsoRun, SwarmSizesPenaltiesAndRefusedBounds) {
    NoObjective none;
    PsoOptimizer opt(std::nullopt, PsoSettings{}, 1);
    // The budget of 4 is smaller than the default swarm for three bounds, so the first batch is
    // cut short.
    const auto r = opt.optimize(kBounds, none, {}, 4);
    ASSERT_EQ(r.evaluations.size(), 4u);
    // The first penalty is 1e12 and each further failure is recorded at ten times the one before.
    EXPECT_EQ(*r.evaluations[0].objective, 1e12);
    EXPECT_EQ(*r.evaluations[1].objective, 1e13);
    EXPECT_EQ(*r.evaluations[2].objective, 1e14);
    EXPECT_EQ(r.evaluations[1].status, EvaluationStatus::failed_simulation("crashed"));
    // A failed evaluation never becomes the best.
    EXPECT_EQ(r.best_value, std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.best_parameters, (std::vector<double>{0.0, 0.0, 2.0}));

    // Scored values of zero or below: the penalty still lies above every one of them.
    struct NegativeThenFailing final : ObjectiveEvaluator {
        int calls = 0;
        ObjectiveEvaluation evaluate(std::span<const double>) override {
            if (calls++ == 0) return ObjectiveEvaluation::completed(-1.0);
            ObjectiveEvaluation e;
            e.status = EvaluationStatus::failed_simulation("crashed");
            return e;
        }
    } negative;
    const auto n = PsoOptimizer(2, PsoSettings{}, 1).optimize(kBounds, negative, {}, 4);
    EXPECT_EQ(n.best_value, -1.0);
    EXPECT_EQ(n.best_parameters, n.evaluations[0].parameters);
    // Ten times the worst score would be -10, which would rank below -1 and look better than the
    // real result. The expected penalty is +10.
    EXPECT_EQ(*n.evaluations[1].objective, 10.0);

    std::vector<ParameterBound> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({"p" + std::to_string(i), 0, 1});
    Sphere f;
    // Ten bounds need ten centre entries, because evaluate reads one for each coordinate.
    f.centre.assign(10, 0.5);
    PsoOptimizer ten_opt(std::nullopt, PsoSettings{}, 3);
    EXPECT_EQ(ten_opt.optimize(ten, f, {}, 5).evaluations.size(), 5u);
    EXPECT_EQ(f.calls, 5u);

    // Guesses: wrong length skipped, values clamped.
    Sphere g;
    // A requested swarm size of 0 must still produce an evaluation.
    PsoOptimizer guess_opt(std::size_t{0}, PsoSettings{}, 3);
    const std::vector<InitialGuess> guesses{{"bad", {1.0}}, {"ok", {9.0, -9.0, 1.0}}};
    const auto gr = guess_opt.optimize(kBounds, g, guesses, 1);
    ASSERT_EQ(gr.evaluations.size(), 1u);
    // The guess of length 1 is passed over, so the first record comes from the second guess: 9
    // becomes 5, -9 becomes -5, and 1 is within range.
    EXPECT_EQ(gr.evaluations[0].parameters, (std::vector<double>{5.0, -5.0, 1.0}));

    // With no budget the result still carries a usable point, the midpoint of each bound, together
    // with an infinite value.
    const auto empty = guess_opt.optimize(kBounds, g, {}, 0);
    EXPECT_TRUE(empty.evaluations.empty());
    EXPECT_EQ(empty.best_value, kInf);
    EXPECT_EQ(empty.best_parameters, (std::vector<double>{0, 0, 2}));

    // Reversed, infinite and NaN limits are refused before the evaluator is called, and the run
    // returns an empty result instead of throwing.
    for (const auto& bad : {ParameterBound{"x", 1, 0}, ParameterBound{"x", 0, kInf}, ParameterBound{"x", std::nan(""), 1}}) {
        Sphere h;
        const auto refused = guess_opt.optimize(std::vector<ParameterBound>{bad}, h, {}, 10);
        EXPECT_EQ(h.calls, 0u);
        EXPECT_TRUE(invalid_bound_message(std::vector<ParameterBound>{bad}).has_value());
        EXPECT_TRUE(refused.evaluations.empty());
    }
}

TEST(PsoRun, CheckpointWithVectorsOfTheWrongLengthStartsAfresh) {
    const auto dir = temp_dir("short");
    PsoSettings s;
    s.checkpoint_path = (dir / "cp.json").string();
    s.resume_from_checkpoint = true;
    PsoCheckpoint cp;
    cp.seed = 11;
    cp.bound_signature = bound_signature(kBounds);
    cp.particles = {Particle{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, 1.0, 1.0, 0, {}}};  // two entries for three bounds
    cp.global_best = {0.0, 0.0, 0.0};
    cp.global_value = 1.0;
    cp.worst_value = 1.0;
    cp.rng = RngState::of(quor_core::ChaChaRng::seed_from_u64(11));
    save_checkpoint(*s.checkpoint_path, cp);
    // Seed and signature match, so loading accepts the file. This shows that the wrong lengths are
    // dealt with in the run and not by load_checkpoint.
    ASSERT_TRUE(load_checkpoint(*s.checkpoint_path, 11, kBounds).has_value());
    Sphere f;
    const auto r = run_pso(s, f, 20);
    // All 20 evaluations are made anew, so nothing was carried over from the stored swarm.
    EXPECT_EQ(f.calls, 20u);
    EXPECT_EQ(r.evaluations.size(), 20u);
    fs::remove_all(dir);
}

TEST(PsoRun, PeriodicCheckpointsAtTheInterval) {
    const auto dir = temp_dir("periodic");
    PsoSettings s;
    s.checkpoint_path = (dir / "cp.json").string();
    s.checkpoint_interval_evaluations = 5;
    s.max_iterations_without_global_best = 1000;
    // Count the records in the file each time the evaluator is called: the checkpoint written
    // before batch k holds the state after batch k - 1.
    struct Watch final : ObjectiveEvaluator {
        fs::path path;
        std::vector<std::size_t> seen;
        std::size_t last = 0;
        ObjectiveEvaluation evaluate(std::span<const double> x) override { return ObjectiveEvaluation::completed(x[0] * x[0]); }
        std::vector<ObjectiveEvaluation> evaluate_batch(const std::vector<std::vector<double>>& c) override {
            if (auto text = read_checkpoint_file(path)) {
                const auto cp = vorn_common::read_json_document<PsoCheckpoint>(*text);
                // Records a count only when it has changed, so rereading the same checkpoint adds
                // nothing.
                if (cp.evaluations.size() != last) seen.push_back(last = cp.evaluations.size());
            }
            return ObjectiveEvaluator::evaluate_batch(c);
        }
    } w;
    w.path = *s.checkpoint_path;
    PsoOptimizer opt(std::size_t{8}, s, 2);
    opt.optimize(kBounds, w, {}, 40);
    // Batches have 8 points, so an interval of 5 is passed within each batch and the counts move
    // in steps of 8, not 5. The list starts at 16: no checkpoint with just the first 8 records is
    // seen when the second batch starts.
    EXPECT_EQ(w.seen, (std::vector<std::size_t>{16, 24, 32}));
    // The state with all 40 records is written after the last batch, when the evaluator is no
    // longer called, so it is read from the file here.
    EXPECT_EQ(vorn_common::read_json_document<PsoCheckpoint>(*read_checkpoint_file(w.path)).evaluations.size(), 40u);
    fs::remove_all(dir);
}

}  // namespace

}  // namespace fitting_pso_test
