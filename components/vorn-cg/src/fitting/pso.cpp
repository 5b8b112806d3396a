/*
 * Minimises an objective over box bounds with a particle swarm, giving each particle its own
 * inertia, pull and speed limits, which fuzzy rules can retune after each evaluation.
 * PsoOptimizer::optimize drives it: it builds or resumes a swarm, then repeats move, batch
 * evaluation and bookkeeping until the evaluation budget or the stall limit is reached. The state
 * of one call sits in Run, whose records vector doubles as the evaluation counter. Random draws
 * come from a single generator, so a seeded result depends on the order of draws as well as on
 * their number. A checkpoint stores that generator along with the swarm, so a resumed run carries
 * on the same sequence.
 */
#include "vorn_cg/fitting/pso.hpp"

#include "vorn_common/record_policies.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "quor_core/cancel.hpp"

namespace vorn_cg::optimize::pso {

namespace {

constexpr double kPsoInf = std::numeric_limits<double>::infinity();

// max/min that ignore a NaN operand.
double nmax(double a, double b) { return std::fmax(a, b); }
double nmin(double a, double b) { return std::fmin(a, b); }
// Unlike std::clamp this is defined for a > b, where it returns b. A NaN x passes through
// unchanged.
double pso_clamp(double x, double a, double b) { return std::min(std::max(x, a), b); }

// Converting a double outside the target range to an integer is undefined behaviour, so both ends
// are handled before the cast. The negated test sends NaN to 0 together with zero and negative
// input; the upper limit is 2^64.
std::uint64_t saturating_unsigned(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// Plain < on doubles is no valid sort order once a NaN appears. std::strong_order ranks every
// double, so the sorts below keep their precondition.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

double distance(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s);
}

// Takes one draw per bound, in bound order. Adding or reordering draws here changes every later
// number of a seeded run.
std::vector<double> random_position(std::span<const ParameterBound> bounds, quor_core::ChaChaRng& rng) {
    std::vector<double> out(bounds.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) out[i] = rng.uniform_f64_inclusive(bounds[i].min, bounds[i].max);
    return out;
}

}  // namespace

// A null config keeps the defaults of PsoSettings itself, while a config with absent options takes
// the fallback values written here, so the two sets have to be kept in step.
PsoSettings PsoSettings::from_config(const PsoConfig* c) {
    PsoSettings s;
    if (!c) return s;
    s.checkpoint_path = c->checkpoint_path;
    s.max_iterations_without_global_best = c->max_iterations_without_global_best.value_or(6);
    s.reboot_after_local_stall_iterations = c->reboot_after_local_stall_iterations.value_or(30);
    // Zero turns off the periodic checkpoints in the run loop; the one at the end of a run needs
    // only a path.
    s.checkpoint_interval_evaluations = c->checkpoint_interval_evaluations.value_or(0);
    s.fuzzy_self_tuning = c->fuzzy_self_tuning.value_or(true);
    s.reboot_stalled_particles = c->reboot_stalled_particles.value_or(false);
    // Only the exact text "recombine" selects recombination. An absent or different strategy makes
    // a reboot draw a random position.
    s.restart_recombine = c->restart_strategy && *c->restart_strategy == "recombine";
    s.linear_population_decrease = c->linear_population_decrease.value_or(false);
    s.resume_from_checkpoint = c->resume_from_checkpoint.value_or(false);
    s.fuzzy_adapt_inertia = c->fuzzy_adapt_inertia.value_or(true);
    s.fuzzy_adapt_cognitive = c->fuzzy_adapt_cognitive.value_or(true);
    s.fuzzy_adapt_social = c->fuzzy_adapt_social.value_or(true);
    s.fuzzy_adapt_min_velocity = c->fuzzy_adapt_min_velocity.value_or(true);
    s.fuzzy_adapt_max_velocity = c->fuzzy_adapt_max_velocity.value_or(true);
    return s;
}

// Gives a stalled particle a new start: a point derived from its position and an elite's, or a
// uniformly random one if recombination is off or no elite exists. The caller moves the particle
// straight afterwards, so the position set here is not itself evaluated.
void reboot_particle(Particle& p, std::span<const ParameterBound> bounds, const std::vector<std::vector<double>>& elites,
                     quor_core::ChaChaRng& rng, const PsoSettings& settings) {
    std::vector<double> position;
    if (settings.restart_recombine && !elites.empty()) {
        const std::vector<double>* elite = &elites.front();
        for (const auto& e : elites) {
            // Prefers an elite other than the particle's own best, since recombining with that
            // would bring in nothing from the rest of the swarm. If every elite equals it, the
            // first one is used.
            if (e != p.personal_best) {
                elite = &e;
                break;
            }
        }
        const std::size_t n = std::min({p.position.size(), elite->size(), bounds.size()});
        position.resize(n);
        constexpr double alpha = 4.0 / 3.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = p.position[i];
            const double e = (*elite)[i];
            const double h = (e - x) * 0.5;
            const double low = x - (1.0 - alpha) * h;
            const double width = (1.0 + alpha) * h + x - low;
            const double value = low + rng.unit_f64() * width;
            // The draw can land outside the box, so each coordinate is brought back to its bounds.
            position[i] = pso_clamp(value, bounds[i].min, bounds[i].max);
        }
    } else {
        position = random_position(bounds, rng);
    }
    std::fill(p.velocity.begin(), p.velocity.end(), 0.0);
    // Copied before the move on the next line empties the local vector.
    p.personal_best = position;
    p.position = std::move(position);
    // With infinite values, any finite result of the next evaluation becomes the personal best.
    // fuzzy_controls caps the infinite old value at the worst value seen, so the reboot does not
    // upset its arithmetic.
    p.current_value = kPsoInf;
    p.personal_value = kPsoInf;
    p.local_stall_iterations = 0;
    p.controls = settings.initial_controls;
}

// Returns copies of up to count personal bests, lowest value first. Copies matter because the
// caller reboots particles, overwriting their personal_best, while still reading this list.
std::vector<std::vector<double>> elite_personal_bests(const std::vector<Particle>& particles, std::size_t count) {
    // Holds pointers into particles so that only the chosen vectors are copied; particles must
    // stay unchanged until the loop below has finished.
    std::vector<std::pair<double, const std::vector<double>*>> ranked;
    for (const auto& p : particles)
        if (std::isfinite(p.personal_value)) ranked.emplace_back(p.personal_value, &p.personal_best);
    // A stable sort leaves equal values in swarm order, which keeps the choice of elites
    // repeatable.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
    std::vector<std::vector<double>> out;
    for (std::size_t i = 0; i < ranked.size() && i < count; ++i) out.push_back(*ranked[i].second);
    return out;
}

// Shrinks the swarm as the budget is spent and never grows it. For dimension 100, a is 30 and b is
// 46, so m is 46; with 546 of 1046 evaluations done, f is 0.5 and the limit is 46 - 16 * 0.5 = 38
// particles. For small dimensions a is the larger, m equals a, and the limit stays at a
// throughout.
void maybe_decrease_population(std::vector<Particle>& particles, std::size_t dimension, std::size_t max_evaluations,
                               std::size_t done, const PsoSettings& settings) {
    if (!settings.linear_population_decrease || particles.size() < 2) return;
    const std::size_t n = particles.size();
    const double s = std::sqrt(static_cast<double>(dimension));
    const std::uint64_t a = saturating_unsigned(std::floor(10.0 + 2.0 * s));
    // The floor of 2 keeps the logarithm above zero for dimension 0 or 1.
    const std::uint64_t b = saturating_unsigned(std::round(std::log(static_cast<double>(std::max<std::size_t>(dimension, 2))) * s));
    const std::uint64_t m = std::max(a, b);
    std::uint64_t budget = 0, limit = 0;
    // Before m evaluations are done the limit is m itself. This branch also keeps the subtractions
    // below from wrapping and the divisor from being zero.
    if (max_evaluations <= m || done <= m) {
        budget = max_evaluations;
        limit = m;
    } else {
        const double a1 = static_cast<double>(std::max<std::uint64_t>(a, 1));
        const double md = static_cast<double>(m);
        const double f = static_cast<double>(done - m) / static_cast<double>(max_evaluations - m);
        limit = saturating_unsigned(std::floor(std::max(std::round((a1 - md) * f + md), a1)));
        budget = max_evaluations > done ? max_evaluations - done : 0;
    }
    // The remaining budget caps the swarm as well, so near the end it holds no more particles than
    // there are evaluations left.
    std::uint64_t target = std::min<std::uint64_t>(std::max<std::uint64_t>(budget, 1), limit);
    target = std::max<std::uint64_t>(target, 1);
    target = std::min<std::uint64_t>(target, n);
    if (target < n) {
        // Sorting by personal value puts the worst particles at the end, where resize drops them.
        // It also reorders the swarm, so no index into it taken earlier remains valid.
        std::stable_sort(particles.begin(), particles.end(),
                         [](const Particle& x, const Particle& y) { return total_less(x.personal_value, y.personal_value); });
        particles.resize(target);
    }
}

// ---------------------------------------------------------------------------------------------
// Fuzzy self-tuning

FuzzyMemberships fuzzy_memberships(double phi, double delta) {
    // Grades two inputs: phi, negative for an improvement and positive for a deterioration, and
    // delta, the relative distance to the global best. Neighbouring grades overlap and add up to 1
    // for each input: phi -0.25 gives better 0.25 and same 0.75, delta 0.3 gives near 0.5 and
    // medium 0.5. A grade that no branch assigns keeps its default from FuzzyMemberships.
    FuzzyMemberships m;
    if (phi <= -1.0) m.better = 1.0;
    else if (phi < 0.0) m.better = -phi;
    if (phi <= -1.0) m.same = 0.0;
    else if (phi < 0.0) m.same = 1.0 + phi;
    else if (phi == 0.0) m.same = 1.0;
    else if (phi < 1.0) m.same = 1.0 - phi;
    if (phi >= 1.0) m.worse = 1.0;
    else if (phi > 0.0) m.worse = phi;

    if (delta <= 0.2) m.near = 1.0;
    else if (delta < 0.4) m.near = (0.4 - delta) / (0.4 - 0.2);
    // Medium is a triangle with its peak at 0.4, falling to zero at 0.2 and 0.6, exactly where
    // near and far reach their full grade.
    if (delta <= 0.2) m.medium = 0.0;
    else if (delta < 0.4) m.medium = (delta - 0.2) / (0.4 - 0.2);
    else if (delta == 0.4) m.medium = 1.0;
    else if (delta < 0.6) m.medium = (0.6 - delta) / (0.6 - 0.4);
    if (delta >= 0.6) m.far = 1.0;
    else if (delta > 0.4) m.far = (delta - 0.4) / (0.6 - 0.4);
    return m;
}

ParticleControls fuzzy_outputs(const FuzzyMemberships& m, const ParticleControls& initial) {
    const double B = m.better, S = m.same, W = m.worse, N = m.near, M = m.medium, F = m.far;
    const double t = ((((S + W) + B) + N) + M) + F;
    // With practically no grade set there is nothing to average, and the division by t would blow
    // up.
    if (t <= 1e-12) return initial;
    ParticleControls c;
    c.inertia = ((((1.0 * B + (0.5 * S + 0.3 * W)) + 0.3 * N) + 0.5 * M) + 0.3 * F) / t;
    c.cognitive = ((((3.0 * B + (1.5 * W + 1.5 * S)) + 1.5 * N) + 1.5 * M) + 1.5 * F) / t;
    c.social = ((((1.0 * B + (3.0 * W + 2.0 * S)) + 2.0 * N) + 1.0 * M) + 2.0 * F) / t;
    c.max_velocity_fraction = ((((0.15 * B + (0.15 * S + 0.2 * W)) + 0.1 * N) + 0.15 * M) + 0.1 * F) / t;
    c.min_velocity_fraction = ((((0.0 * B + (0.0 * S + 0.01 * W)) + 0.001 * N) + 0.001 * M) + 0.001 * F) / t;
    return c;
}

// Turns one particle's last step into its next controls. With worst value 10, global best 0, an
// old value of 8, a new one of 4 and a step of half the diagonal, phi is 0.5 * (4 - 8) / 10 =
// -0.2, a mild improvement.
ParticleControls fuzzy_controls(double moved, double to_best, double value, double old_value, double worst_value,
                                double global_value, double diagonal, const PsoSettings& settings) {
    const ParticleControls& initial = settings.initial_controls;
    ParticleControls fuzzy = initial;
    // A particle that did not move falls back to the initial controls, not to those it had before.
    if (diagonal > 0.0 && moved > 0.0) {
        // Both values are capped at the worst one seen, so an infinite old value after a reboot
        // counts as the worst. While no global best exists the divisor is infinite and phi becomes
        // 0; the 1e-12 floor covers a worst value equal to the best.
        const double phi = pso_clamp((moved / diagonal) * ((nmin(worst_value, value) - nmin(worst_value, old_value)) /
                                                       nmax(std::abs(worst_value - global_value), 1e-12)),
                                 -1.0, 1.0);
        const double delta = pso_clamp(to_best / diagonal, 0.0, 1.0);
        fuzzy = fuzzy_outputs(fuzzy_memberships(phi, delta), initial);
    }
    ParticleControls out;
    // Each control has its own switch. One that is switched off returns to its initial setting
    // every time.
    out.inertia = settings.fuzzy_adapt_inertia ? fuzzy.inertia : initial.inertia;
    out.cognitive = settings.fuzzy_adapt_cognitive ? fuzzy.cognitive : initial.cognitive;
    out.social = settings.fuzzy_adapt_social ? fuzzy.social : initial.social;
    out.max_velocity_fraction = settings.fuzzy_adapt_max_velocity ? fuzzy.max_velocity_fraction : initial.max_velocity_fraction;
    out.min_velocity_fraction = settings.fuzzy_adapt_min_velocity ? fuzzy.min_velocity_fraction : initial.min_velocity_fraction;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

namespace {
using F64 = vorn_common::NullWrittenF64Codec;
using F64List = vorn_common::ListCodec<F64>;
using vorn_common::required_field;
}  // namespace

// The quoted names here and in the next two descriptions are the keys of the checkpoint text.
// Renaming one breaks the match with files already written, whereas renaming a C++ member alone
// does not.
VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, ParticleControls,
            required_field<F64>("inertia", &R::inertia), required_field<F64>("cognitive", &R::cognitive),
            required_field<F64>("social", &R::social),
            required_field<F64>("max_velocity_fraction", &R::max_velocity_fraction),
            required_field<F64>("min_velocity_fraction", &R::min_velocity_fraction))

VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, Particle,
            required_field<F64List>("position", &R::position), required_field<F64List>("velocity", &R::velocity),
            required_field<F64List>("personal_best", &R::personal_best),
            required_field<F64>("current_value", &R::current_value),
            required_field<F64>("personal_value", &R::personal_value),
            required_field("local_stall_iterations", &R::local_stall_iterations),
            required_field("controls", &R::controls))

VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, PsoCheckpoint,
            required_field("schema_version", &R::schema_version), required_field("seed", &R::seed),
            required_field("bound_signature", &R::bound_signature), required_field("particles", &R::particles),
            required_field<F64List>("global_best", &R::global_best),
            required_field<F64>("global_value", &R::global_value),
            required_field<F64>("worst_value", &R::worst_value), required_field("evaluations", &R::evaluations),
            required_field("iterations_without_global_best", &R::iterations_without_global_best),
            required_field("rng", &R::rng))

std::string write_checkpoint_json(const PsoCheckpoint& checkpoint) {
    return vorn_common::write_json_text(checkpoint, true, vorn_common::FloatText::Shortest, 4096);
}

void save_checkpoint(const std::filesystem::path& path, const PsoCheckpoint& checkpoint) {
    write_checkpoint_file(path, write_checkpoint_json(checkpoint));
}

// Every failure, whether no text, unreadable text or a checkpoint of another run, ends in nullopt,
// which makes the optimizer start afresh instead of stopping with an error.
std::optional<PsoCheckpoint> load_checkpoint(const std::filesystem::path& path, std::uint64_t seed,
                                             std::span<const ParameterBound> bounds) {
    const auto text = read_checkpoint_file(path);
    if (!text) return std::nullopt;
    PsoCheckpoint cp;
    try {
        cp = vorn_common::read_json_document<PsoCheckpoint>(*text, vorn_common::kValueFaultsNamePath);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The swarm and generator state make sense only for the seed and bounds they came from. Vector
    // lengths are not tested here; Run::fits does that.
    if (cp.schema_version != kPsoCheckpointSchema || cp.seed != seed || cp.bound_signature != bound_signature(bounds))
        return std::nullopt;
    return cp;
}

// ---------------------------------------------------------------------------------------------
// Run loop

namespace {

// Working state of one optimize call. It refers to the caller's bounds and settings without owning
// them, so it must not outlive the call. It is initialised by position, so the order of the
// members matters.
struct Run {
    std::span<const ParameterBound> bounds;
    const PsoSettings& settings;
    std::uint64_t seed;
    std::size_t max_evaluations;
    quor_core::ChaChaRng rng;
    std::vector<Particle> swarm;
    std::vector<double> global_best;
    double global_value = kPsoInf;
    // Minus infinity means that nothing has been evaluated yet; value_of tests for this.
    double worst_value = -kPsoInf;
    std::vector<EvaluationRecord> records;
    // Consecutive iterations without a new global best.
    std::uint64_t stall = 0;
    std::vector<double> spans;
    // Length of the diagonal of the search box, the scale for distances in the fuzzy rules.
    double diagonal = 1e-12;

    // Maps every outcome to a number the swarm can compare. A finite objective is taken as it is,
    // whatever the status; otherwise the result is a penalty built from the values seen so far, or
    // 1e12 if there are none.
    double value_of(const ObjectiveEvaluation& e) const {
        if (e.objective && std::isfinite(*e.objective)) return *e.objective;
        if (!std::isfinite(worst_value)) return 1e12;
        // Ten times the worst value, unless that is no worse (a worst value of zero or below): then
        // a value that lies above it, so that a penalty never ranks among the scored outcomes.
        const double worst = std::isfinite(global_value) ? nmax(worst_value, global_value) : worst_value;
        // A worst value of 5 gives 50. A worst value of -2 would give -20, which ranks better, so
        // the fallback yields -2 + 20 + 1 = 19.
        const double penalty = 10.0 * worst;
        return penalty > worst ? penalty : worst + 10.0 * std::abs(worst) + 1.0;
    }

    // Only a completed outcome with a finite objective may become the global best.
    static bool scored(const ObjectiveEvaluation& e) {
        return e.status.is_completed() && e.objective && std::isfinite(*e.objective);
    }

    // The index is the number of records so far, so it follows evaluation order and continues
    // after a resume.
    void record(const std::vector<double>& position, double v, const ObjectiveEvaluation& outcome) {
        auto rec = EvaluationRecord::completed(records.size(), position, bounds, seed, v, "pso");
        if (!outcome.metrics.empty()) {
            rec.metrics = outcome.metrics;
            // Overwrites the reported objective with the value the swarm used, which is the
            // penalty if the outcome had no finite objective.
            rec.metrics["objective"] = v;
        }
        if (!outcome.status.is_completed()) rec.status = outcome.status;
        records.push_back(std::move(rec));
    }

    // Does nothing without a path. It must run while the swarm and records are still in place,
    // before optimize moves them into its result.
    void checkpoint() const {
        if (!settings.checkpoint_path) return;
        PsoCheckpoint cp;
        cp.seed = seed;
        cp.bound_signature = bound_signature(bounds);
        cp.particles = swarm;
        cp.global_best = global_best;
        cp.global_value = global_value;
        cp.worst_value = worst_value;
        cp.evaluations = records;
        cp.iterations_without_global_best = stall;
        cp.rng = RngState::of(rng);
        save_checkpoint(*settings.checkpoint_path, cp);
    }

    // Updates velocity, then position, one dimension at a time. It takes two draws per dimension
    // and a third when a bound is crossed, so the number of draws depends on the path. The
    // particle's vectors and global_best must have at least as many entries as bounds.
    void move(Particle& p) {
        const ParticleControls& c = p.controls;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            const double r1 = rng.unit_f64();
            const double r2 = rng.unit_f64();
            const double x = p.position[i];
            double v = ((p.personal_best[i] - x) * (r1 * c.cognitive) + c.inertia * p.velocity[i]) +
                       (global_best[i] - x) * (r2 * c.social);
            const double vmax = c.max_velocity_fraction * spans[i];
            // A dimension of zero width has no room to move, so its velocity is held at zero.
            if (vmax <= 0.0) {
                v = 0.0;
            } else {
                v = pso_clamp(v, -vmax, vmax);
                const double vmin = c.min_velocity_fraction * spans[i];
                // Lifts a slow particle to a minimum speed in its current direction, so it does
                // not come to rest. With span 10 and a minimum fraction of 0.001, a velocity of
                // -0.002 becomes -0.01; an exact zero goes in the positive direction.
                if (vmin > 0.0 && std::abs(v) < vmin) v = (v == 0.0 ? 1.0 : std::copysign(1.0, v)) * std::min(vmin, vmax);
            }
            p.velocity[i] = v;
            double y = x + v;
            // A step over a bound is replaced by a random point inside it, at most one step length
            // away. From 9 with velocity 1.5 and maximum 10, the result lies between 8.5 and 10.
            // The stored velocity keeps its outward sign.
            if (y > bounds[i].max) y = bounds[i].max - rng.unit_f64() * v;
            else if (y < bounds[i].min) y = bounds[i].min - rng.unit_f64() * v;
            // Catches the case where the step back is longer than the box is wide.
            p.position[i] = pso_clamp(y, bounds[i].min, bounds[i].max);
        }
    }

    // Whether a resumed checkpoint's vectors fit the dimension.
    static bool fits(const PsoCheckpoint& cp, std::size_t d) {
        // move() indexes these vectors by dimension without checking, so a checkpoint with other
        // lengths has to be rejected first.
        if (cp.global_best.size() != d) return false;
        for (const auto& p : cp.particles)
            if (p.position.size() != d || p.velocity.size() != d || p.personal_best.size() != d) return false;
        return true;
    }
};

}  // namespace

// Invalid bounds give an empty result with an infinite value, without calling the evaluator. On a
// resume the stored records count towards max_evaluations, so a higher limit extends the earlier
// run.
OptimizationResult PsoOptimizer::optimize(std::span<const ParameterBound> bounds, ObjectiveEvaluator& evaluator,
                                          std::span<const InitialGuess> initial_guesses, std::size_t max_evaluations) {
    if (invalid_bound_message(bounds)) return {{}, kPsoInf, {}};
    const std::size_t d = bounds.size();
    Run run{bounds, settings_, seed_, max_evaluations, quor_core::ChaChaRng::seed_from_u64(seed_), {}, {}, kPsoInf, -kPsoInf, {}, 0, {}, 1e-12};
    double sum = 0.0;
    for (const auto& b : bounds) {
        double span = std::abs(b.max - b.min);
        if (std::isnan(span)) span = 0.0;
        run.spans.push_back(span);
        sum += span * span;
    }
    // The floor keeps the diagonal usable as a divisor when every bound has zero width.
    run.diagonal = d == 0 ? 1e-12 : std::max(std::sqrt(sum), 1e-12);

    bool resumed = false;
    if (settings_.checkpoint_path && settings_.resume_from_checkpoint) {
        if (auto cp = load_checkpoint(*settings_.checkpoint_path, seed_, bounds); cp && Run::fits(*cp, d)) {
            // Replaces the freshly seeded generator, so the next draw follows the last one before
            // the checkpoint.
            run.rng = cp->rng.restore();
            run.swarm = std::move(cp->particles);
            run.global_best = std::move(cp->global_best);
            run.global_value = cp->global_value;
            run.worst_value = cp->worst_value;
            run.records = std::move(cp->evaluations);
            // The stall count continues too. A run that had ended on its stall limit gets one more
            // iteration under the same limit, and goes on only if that finds a new best.
            run.stall = cp->iterations_without_global_best;
            resumed = true;
        }
    }

    if (!resumed) {
        std::size_t n = swarm_size_ ? *swarm_size_ : saturating_unsigned(std::floor(10.0 + 2.0 * std::sqrt(static_cast<double>(d))));
        n = std::max<std::size_t>(n, 1);
        // Applied after the minimum of 1, so a budget of zero really gives an empty swarm.
        n = std::min(n, max_evaluations);
        std::vector<std::vector<double>> candidates;
        for (const auto& g : initial_guesses) {
            if (candidates.size() >= n) break;
            // Guesses of the wrong length are skipped without using up a place; random positions
            // fill whatever is left.
            if (g.values.size() != d) continue;
            std::vector<double> v = g.values;
            for (std::size_t i = 0; i < d; ++i) v[i] = pso_clamp(v[i], bounds[i].min, bounds[i].max);
            candidates.push_back(std::move(v));
        }
        while (candidates.size() < n) candidates.push_back(random_position(bounds, run.rng));
        const auto outcomes = evaluator.evaluate_batch(candidates);
        run.global_best.resize(d);
        // The centre of the box stands in until an outcome is scored, so that move() has a point
        // to pull towards even if every first evaluation failed. global_value stays infinite
        // meanwhile.
        for (std::size_t i = 0; i < d; ++i) run.global_best[i] = (bounds[i].min + bounds[i].max) * 0.5;
        const std::size_t pairs = std::min({candidates.size(), outcomes.size(), max_evaluations});
        for (std::size_t i = 0; i < pairs; ++i) {
            const double v = run.value_of(outcomes[i]);
            // The strict comparison keeps the earliest of equally good candidates.
            if (Run::scored(outcomes[i]) && run.global_value > v) {
                run.global_best = candidates[i];
                run.global_value = v;
            }
            run.record(candidates[i], v, outcomes[i]);
            run.swarm.push_back({candidates[i], std::vector<double>(d, 0.0), candidates[i], v, v, 0, settings_.initial_controls});
            // Done after value_of, so a penalty is derived from the earlier outcomes only.
            run.worst_value = nmax(run.worst_value, v);
        }
        run.stall = 0;
    }

    std::size_t mark = run.records.size();
    while (run.records.size() < max_evaluations) {
        quor_core::poll_cancel();
        // The last batch may be smaller than the swarm; then only its first particles move.
        const std::size_t batch = std::min(max_evaluations - run.records.size(), run.swarm.size());
        const auto elites = elite_personal_bests(run.swarm, 4);
        // Reboots stop once the evaluations left no longer exceed the stall setting. With 30 and a
        // budget of 1000 they are possible while fewer than 970 are recorded.
        const bool can_reboot = settings_.reboot_stalled_particles &&
                                run.records.size() + settings_.reboot_after_local_stall_iterations < max_evaluations;
        std::vector<std::vector<double>> old_positions;
        std::vector<double> old_values;
        std::vector<std::vector<double>> candidates;
        for (std::size_t k = 0; k < batch; ++k) {
            Particle& p = run.swarm[k];
            if (can_reboot && p.local_stall_iterations >= settings_.reboot_after_local_stall_iterations)
                reboot_particle(p, bounds, elites, run.rng, settings_);
            // Taken after a possible reboot and before the move, so the fuzzy step length covers
            // the move alone and not the jump of the reboot.
            old_positions.push_back(p.position);
            old_values.push_back(p.current_value);
            run.move(p);
            // The whole batch moves before any of it is evaluated, so all its particles are drawn
            // towards the same global best.
            candidates.push_back(p.position);
        }
        const auto outcomes = evaluator.evaluate_batch(candidates);
        bool improved = false;
        const std::size_t count = std::min(batch, outcomes.size());
        for (std::size_t k = 0; k < count && run.records.size() < max_evaluations; ++k) {
            Particle& p = run.swarm[k];
            const double v = run.value_of(outcomes[k]);
            p.current_value = v;
            const double moved = distance(p.position, old_positions[k]);
            // Measured before this result can become the global best; otherwise an improving
            // particle would be at distance zero from itself.
            const double to_best = distance(p.position, run.global_best);
            run.worst_value = nmax(run.worst_value, v);
            if (settings_.fuzzy_self_tuning)
                p.controls = fuzzy_controls(moved, to_best, v, old_values[k], run.worst_value, run.global_value, run.diagonal,
                                            settings_);
            // An equal value is no improvement and counts as a stalled iteration.
            if (p.personal_value > v) {
                p.personal_value = v;
                p.personal_best = p.position;
                p.local_stall_iterations = 0;
            } else {
                ++p.local_stall_iterations;
            }
            if (Run::scored(outcomes[k]) && run.global_value > v) {
                run.global_best = p.position;
                run.global_value = v;
                improved = true;
            }
            run.record(p.position, v, outcomes[k]);
        }
        if (run.records.size() >= max_evaluations) break;
        // Must wait until the batch has been processed, because it may reorder the swarm while
        // old_positions and old_values are matched to it by index.
        maybe_decrease_population(run.swarm, d, max_evaluations, run.records.size(), settings_);
        if (improved) {
            run.stall = 0;
        } else if (++run.stall >= settings_.max_iterations_without_global_best) {
            break;
        }
        if (settings_.checkpoint_interval_evaluations > 0 && settings_.checkpoint_path) {
            const std::size_t since = run.records.size() > mark ? run.records.size() - mark : 0;
            if (since >= settings_.checkpoint_interval_evaluations) {
                run.checkpoint();
                mark = run.records.size();
            }
        }
    }
    // Reached on a spent budget as well as on a stall, and placed before the moves in the return
    // statement, which empty global_best and records.
    run.checkpoint();
    return {std::move(run.global_best), run.global_value, std::move(run.records)};
}

}  // namespace vorn_cg::optimize::pso
