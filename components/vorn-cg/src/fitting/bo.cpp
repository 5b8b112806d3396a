/*
 * Minimises an expensive objective over a bounded box by fitting a Gaussian process to past
 * evaluations and trying the point with the best acquisition score. Each round of the run loop
 * picks a phase from the number of records so far: caller guesses, then stratified startup points,
 * then the model, with a random point when no model can be fitted. The model works in coordinates
 * scaled to the unit cube and on standardised objectives, while the evaluator gets real parameter
 * values. Records, best point and generator state together form the checkpoint, so a resumed run
 * continues at the same index with the same random stream.
 */
#include "vorn_cg/fitting/bo.hpp"

#include "vorn_common/record_policies.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <set>

#include "quor_core/cancel.hpp"

namespace vorn_cg::optimize::bo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSqrt5 = 2.23606797749979;

// A plain less-than is not a valid sort order once NaN occurs; strong_order ranks every double,
// with positive NaN above infinity.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }
// A NaN fails both comparisons and passes through unchanged.
double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }
bool finite_objective(const EvaluationRecord& r) { return r.objective && std::isfinite(*r.objective); }

}  // namespace

// A null config gives the defaults, and an absent optional field leaves its default in place.
BoSettings BoSettings::from_config(const BoConfig* c) {
    BoSettings s;
    if (!c) return s;
    s.n_startup_trials = c->n_startup_trials;
    s.n_candidates = c->n_candidates;
    // The noise is added to the kernel matrix diagonal, so it is floored at 1e-12 and a NaN also
    // becomes the floor.
    if (c->noise_variance) s.noise_variance = std::isnan(*c->noise_variance) ? 1e-12 : std::max(*c->noise_variance, 1e-12);
    if (c->training_set_policy) {
        const auto& p = *c->training_set_policy;
        // max_points is raised to at least 1 first, because the three keep limits are then capped
        // by it. With max_points 50, a keep_best of 80 becomes 50.
        s.max_points = std::max<std::uint64_t>(p.max_points, 1);
        s.keep_best = std::min(p.keep_best, s.max_points);
        s.keep_recent = std::min(p.keep_recent, s.max_points);
        s.keep_diverse = std::min(p.keep_diverse, s.max_points);
    }
    if (c->checkpoint_interval_evaluations) s.checkpoint_interval_evaluations = *c->checkpoint_interval_evaluations;
    if (c->acquisition)
        s.acquisition = (*c->acquisition == "ei" || *c->acquisition == "expected_improvement")
                            ? AcquisitionKind::ExpectedImprovement
                            : AcquisitionKind::LogExpectedImprovement;
    // The penalty value is taken over only for the penalise policy; with other kinds
    // failure_penalty keeps its default.
    if (c->failure_handling) {
        s.failure_handling = c->failure_handling->kind;
        if (s.failure_handling == FailureKind::Penalize) s.failure_penalty = c->failure_handling->penalty;
    }
    s.checkpoint_path = c->checkpoint_path;
    s.resume_from_checkpoint = c->resume_from_checkpoint.value_or(false);
    s.evaluator_signature = c->evaluator_signature;
    return s;
}

// Unless set, the count is the dimension held between 5 and 15, plus one: 3 dimensions give 6
// startup points and 20 give 16.
std::size_t startup_count(const BoSettings& settings, std::size_t dimension) {
    if (settings.n_startup_trials) return std::max<std::size_t>(*settings.n_startup_trials, 1);
    return std::min<std::size_t>(std::max<std::size_t>(dimension, 5), 15) + 1;
}

// Returns the k-th of n points, stratified along each axis. For a fixed axis j, k from 0 to n-1
// visits each stratum once, and the shift of 3 per axis keeps the axes from moving in step. One
// random number is drawn per axis, so the output depends on the generator state as well as on k.
std::vector<double> latin_hypercube_point(std::span<const ParameterBound> bounds, std::size_t k, std::size_t n,
                                          quor_core::ChaChaRng& rng) {
    if (n == 0) n = 1;
    std::vector<double> out(bounds.size());
    for (std::size_t j = 0; j < bounds.size(); ++j) {
        const double u = rng.unit_f64();
        // With n = 6, k = 4 and j = 1 the stratum is 7 % 6 = 1; a draw of 0.5 then lands at 1.5 /
        // 6, a quarter of the way from min to max.
        const std::size_t stratum = (k + 3 * j) % n;
        out[j] = (bounds[j].max - bounds[j].min) * ((u + static_cast<double>(stratum)) / static_cast<double>(n)) + bounds[j].min;
    }
    return out;
}

// Euclidean distance from the point to the nearest selected record, over the coordinates both
// have. It stays infinite when nothing is selected or each distance is NaN.
double min_distance(std::span<const double> point, const std::vector<EvaluationRecord>& records,
                    const std::vector<std::size_t>& selected) {
    double best = kInf;
    for (const std::size_t i : selected) {
        const auto& q = records[i].normalized_parameters;
        const std::size_t n = std::min(point.size(), q.size());
        double s = 0.0;
        for (std::size_t c = 0; c < n; ++c) s += (point[c] - q[c]) * (point[c] - q[c]);
        const double d = std::sqrt(s);
        if (std::isnan(d)) continue;
        best = std::min(best, d);
    }
    return best;
}

// Limits the training set, since the fit's cost grows with the cube of its size. Up to max_points
// records are all used; beyond that the set is the union of the best, the most recent and the most
// spread out, returned in ascending index order and cut at max_points.
std::vector<std::size_t> select_training_indices(const std::vector<EvaluationRecord>& records, const BoSettings& s) {
    const std::size_t n = records.size();
    std::vector<std::size_t> out;
    if (n <= s.max_points) {
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = i;
        return out;
    }
    std::vector<bool> chosen(n, false);
    std::vector<std::size_t> set;  // insertion order, for distances
    // The three rules can name the same record, so the flag keeps it from entering twice.
    const auto add = [&](std::size_t i) {
        if (!chosen[i]) {
            chosen[i] = true;
            set.push_back(i);
        }
    };
    std::vector<std::pair<double, std::size_t>> best;
    for (std::size_t i = 0; i < n; ++i)
        if (finite_objective(records[i])) best.emplace_back(*records[i].objective, i);
    // The sort is stable, so of equal objectives the earlier record is preferred.
    std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
    for (std::size_t k = 0; k < best.size() && k < s.keep_best; ++k) add(best[k].second);
    for (std::size_t i = n - std::min<std::size_t>(s.keep_recent, n); i < n; ++i) add(i);
    if (s.keep_diverse > 0) {
        // Record 0 makes sure the set is not empty, as the distances below would otherwise all be
        // infinite.
        add(0);
        // The target is the size of the whole set and not a number of extra picks: with
        // keep_diverse 20 and 15 records already chosen, 5 are added, and with 20 or more chosen
        // none are.
        const std::size_t target = std::min<std::size_t>(s.keep_diverse, n);
        // Each unselected record's distance to the set, kept up to date as the set grows.
        std::vector<double> dist(n, kInf);
        for (std::size_t i = 0; i < n; ++i)
            if (!chosen[i]) dist[i] = min_distance(records[i].normalized_parameters, records, set);
        while (set.size() < target) {
            std::size_t pick = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (chosen[i]) continue;
                // Takes the record farthest from everything chosen so far, which spreads the set
                // over the space.
                if (pick == n || !total_less(dist[i], dist[pick])) pick = i;  // ties go to the higher index
            }
            if (pick == n) break;
            add(pick);
            const std::vector<std::size_t> just{pick};
            // Only the newest member can shorten a distance, so one comparison per record is
            // enough and the whole set need not be scanned again.
            for (std::size_t i = 0; i < n; ++i)
                if (!chosen[i]) dist[i] = std::fmin(dist[i], min_distance(records[i].normalized_parameters, records, just));
        }
    }
    for (std::size_t i = 0; i < n && out.size() < s.max_points; ++i)
        if (chosen[i]) out.push_back(i);
    return out;
}

// The absolute value keeps the penalty above the worst finite objective even when that is
// negative: 3 gives 31 and -2 gives 21. A configured penalty wins, and with no finite objective
// the result is 1e12.
double training_penalty(const std::vector<EvaluationRecord>& records, const BoSettings& s) {
    if (s.failure_penalty) return *s.failure_penalty;
    std::optional<double> worst;
    for (const auto& r : records)
        if (finite_objective(r) && (!worst || total_less(*worst, *r.objective))) worst = *r.objective;
    return worst ? 10.0 * std::abs(*worst) + 1.0 : 1e12;
}

// Solves L x = b by forward substitution on a row-major n by n matrix. Only the lower triangle is
// read and the diagonal must be non-zero, which the fit ensures by refusing pivots that are not
// positive.
std::vector<double> solve_lower(const std::vector<double>& L, std::size_t n, std::span<const double> b) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = &L[i * n];
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= row[k] * x[k];
        x[i] = s / row[i];
    }
    return x;
}

// Matérn 5/2 covariance, (1 + √5 r + 5r²/3) exp(-√5 r), with r the distance after scaling each
// axis. It equals 1 at zero distance, and predict relies on that as the prior variance.
double GaussianProcess::kernel(std::span<const double> a, std::span<const double> b) const {
    const std::size_t d = std::min({a.size(), b.size(), inverse_scales_.size()});
    double q = 0.0;
    for (std::size_t c = 0; c < d; ++c) {
        const double t = (a[c] - b[c]) * inverse_scales_[c];
        q += t * t;
    }
    const double r = std::sqrt(q);
    return std::exp(-kSqrt5 * r) * (5.0 * q / 3.0 + (kSqrt5 * r + 1.0));
}

// Standardises the objectives, sets one length scale per axis and factors the kernel matrix once,
// so that each prediction needs only a single triangular solve. Returns nothing for fewer than two
// points or when the matrix is not numerically positive definite, and the run loop then falls back
// to a random point.
std::optional<GaussianProcess> GaussianProcess::fit(const std::vector<std::vector<double>>& x, std::span<const double> y,
                                                    double noise_variance) {
    const std::size_t m = std::min(x.size(), y.size());
    if (m < 2) return std::nullopt;
    const double noise = std::max(noise_variance, 1e-12);
    GaussianProcess gp;
    gp.m_ = m;
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) sum += y[i];
    gp.y_mean_ = sum / static_cast<double>(m);
    double ss = 0.0;
    for (std::size_t i = 0; i < m; ++i) ss += (y[i] - gp.y_mean_) * (y[i] - gp.y_mean_);
    double s = std::sqrt(ss / static_cast<double>(m - 1));
    // Equal objectives have zero spread, so the floor keeps the division below finite; the negated
    // test also catches NaN.
    if (!(s >= 1e-12)) s = 1e-12;
    gp.y_std_ = s;
    std::vector<double> z(m);
    for (std::size_t i = 0; i < m; ++i) z[i] = (y[i] - gp.y_mean_) / s;

    const std::size_t d = x[0].size();
    gp.length_scales_.resize(d);
    gp.inverse_scales_.resize(d);
    for (std::size_t c = 0; c < d; ++c) {
        double mean = 0.0;
        for (std::size_t i = 0; i < m; ++i) mean += c < x[i].size() ? x[i][c] : 0.0;
        mean /= static_cast<double>(m);
        double var = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double v = (c < x[i].size() ? x[i][c] : 0.0) - mean;
            var += v * v;
        }
        // The length scale is the population deviation of the axis, held between 0.05 and 1.
        // Values 0.2 and 0.4 have mean 0.3 and deviation 0.1, so the scale is 0.1 and its inverse
        // 10.
        const double sc = std::sqrt(var / static_cast<double>(m));
        gp.length_scales_[c] = std::min(1.0, std::max(0.05, sc));
        gp.inverse_scales_[c] = 1.0 / std::max(gp.length_scales_[c], 1e-12);
    }
    gp.train_inputs_.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m));

    // The kernel reads inverse_scales_, so the matrix can be filled only after the loop above has
    // set them.
    std::vector<double>& L = gp.cholesky_;
    L.assign(m * m, 0.0);
    std::vector<double> K(m * m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j <= i; ++j) K[i * m + j] = K[j * m + i] = gp.kernel(x[i], x[j]);
    // The noise on the diagonal keeps the matrix factorable when two training points coincide and
    // their rows would be identical.
    for (std::size_t i = 0; i < m; ++i) K[i * m + i] += noise;
    // Cholesky factorisation row by row: an entry of row i uses only finished rows above it and
    // earlier entries of its own row.
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            double t = K[i * m + j];
            for (std::size_t k = 0; k < j; ++k) t -= L[i * m + k] * L[j * m + k];
            if (j < i) {
                L[i * m + j] = t / L[j * m + j];
            } else {
                // A pivot that is zero, negative or not finite ends the fit here, before the
                // square root or a later division could spread NaN through the factor.
                if (!(std::isfinite(t) && t > 0.0)) return std::nullopt;
                L[i * m + i] = std::sqrt(t);
            }
        }
    }
    // Together the two solves give alpha = K⁻¹ z: first L v = z from the top, then the transposed
    // system from the last row up. Reading L[k * m + ii] walks down a column, so no transposed
    // copy is needed.
    const auto v = solve_lower(L, m, z);
    gp.alpha_.assign(m, 0.0);
    for (std::size_t ii = m; ii-- > 0;) {
        double t = v[ii];
        for (std::size_t k = ii + 1; k < m; ++k) t -= L[k * m + ii] * gp.alpha_[k];
        gp.alpha_[ii] = t / L[ii * m + ii];
    }
    return gp;
}

// The point must be in the same unit-cube coordinates as the training inputs. The mean is the
// kernel row times alpha, and both results are scaled back to the units of the objective.
Prediction GaussianProcess::predict(std::span<const double> point) const {
    std::vector<double> k(m_);
    double mu = 0.0;
    for (std::size_t i = 0; i < m_; ++i) {
        k[i] = kernel(train_inputs_[i], point);
        mu += k[i] * alpha_[i];
    }
    const auto w = solve_lower(cholesky_, m_, k);
    double ww = 0.0;
    for (const double v : w) ww += v * v;
    // The prior variance of 1 shrinks by what the training data explain. Near a training point
    // rounding can push the difference to zero or below, so it is floored before the square root.
    const double variance = std::max(1.0 - ww, 1e-12);
    return {y_mean_ + mu * y_std_, std::sqrt(variance) * y_std_};
}

double normal_pdf(double z) { return 0.3989422804014327 * std::exp(-0.5 * z * z); }

// Polynomial approximation worked out for |z| and mirrored for negative z. At z = 0, t is 1 and
// the polynomial about 1.2533, which times 0.39894 leaves 0.5.
double normal_cdf(double z) {
    if (z < -8.0) return 0.0;
    if (z > 8.0) return 1.0;
    const double a = std::abs(z);
    const double t = 1.0 / (1.0 + 0.2316419 * a);
    const double p = ((((1.330274429 * t - 1.821255978) * t + 1.781477937) * t - 0.356563782) * t + 0.31938153);
    const double tail = std::exp(-0.5 * a * a) * (-0.3989422804014327) * p * t + 1.0;
    return z >= 0.0 ? tail : 1.0 - tail;
}

// Expected improvement for a minimiser: d is positive when the predicted mean lies below the best
// value. A higher score is better for both kinds.
double acquisition_score(AcquisitionKind kind, double best, double mean, double sigma) {
    const double d = best - mean;
    // Without a usable sigma there is no z to form, so the improvement is just d: best 1.0 and
    // mean 0.8 give 0.2, or about -1.61 as a logarithm.
    const bool degenerate = !std::isfinite(sigma) || sigma <= 1e-12;
    double ei = 0.0;
    if (degenerate) {
        ei = d;
    } else {
        const double z = d / sigma;
        ei = d * normal_cdf(z) + sigma * normal_pdf(z);
    }
    double e = ei > 0.0 ? ei : 0.0;  // a NaN gives 0
    if (kind == AcquisitionKind::ExpectedImprovement) return e;
    // When the improvement has come out as zero or infinite its logarithm is of no use for
    // ranking, so d stands in, floored at 1e-300. The log score therefore never drops below about
    // -690.8.
    if (e == 0.0 || e == kInf) return std::log(d > 1e-300 ? d : 1e-300);
    return std::log(e);
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

VORN_ENUM_DESCRIPTION(AcquisitionKind,
                      {AcquisitionKind::ExpectedImprovement, "expected_improvement"},
                      {AcquisitionKind::LogExpectedImprovement, "log_expected_improvement"})

VORN_ENUM_DESCRIPTION(BoAlgorithm,
                      {BoAlgorithm::GpExpectedImprovement, "gp_expected_improvement"})

VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, BoCheckpoint,
            vorn_common::required_field("schema_version", &R::schema_version), vorn_common::required_field("algorithm", &R::algorithm),
            vorn_common::required_field("acquisition", &R::acquisition), vorn_common::required_field("seed", &R::seed),
            vorn_common::required_field("bound_signature", &R::bound_signature),
            vorn_common::required_field("objective_signature", &R::objective_signature),
            vorn_common::nullable_field<vorn_common::JsonCodec<std::optional<std::string>>>("evaluator_signature",
            &R::evaluator_signature),
            vorn_common::required_field("evaluations", &R::evaluations),
            vorn_common::required_field<vorn_common::ListCodec<vorn_common::NullWrittenF64Codec>>("best_parameters", &R::best_parameters),
            vorn_common::required_field<vorn_common::NullWrittenF64Codec>("best_value", &R::best_value), vorn_common::required_field("rng", &R::rng))

std::string write_checkpoint_json(const BoCheckpoint& checkpoint) {
    return vorn_common::write_json_text(checkpoint, true, vorn_common::FloatText::Shortest, 4096);
}

void save_checkpoint(const std::filesystem::path& path, const BoCheckpoint& checkpoint) {
    write_checkpoint_file(path, write_checkpoint_json(checkpoint));
}

// Returns a checkpoint only if it belongs to this very problem; otherwise the caller begins from
// scratch.
std::optional<BoCheckpoint> load_checkpoint(const std::filesystem::path& path, AcquisitionKind acquisition, std::uint64_t seed,
                                            std::span<const ParameterBound> bounds, const std::string& objective_signature,
                                            const std::optional<std::string>& evaluator_signature) {
    const auto text = read_checkpoint_file(path);
    if (!text) return std::nullopt;
    BoCheckpoint cp;
    // A checkpoint that cannot be parsed is treated like an absent one and does not stop the run.
    try {
        cp = vorn_common::read_json_document<BoCheckpoint>(*text, vorn_common::kValueFaultsNamePath);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Old records and generator state make sense only for the same bounds, objective, evaluator,
    // seed and acquisition kind, so a single difference rejects the file.
    if (cp.schema_version != kBoCheckpointSchema || cp.acquisition != acquisition || cp.seed != seed ||
        cp.bound_signature != bound_signature(bounds) || cp.objective_signature != objective_signature ||
        cp.evaluator_signature != evaluator_signature)
        return std::nullopt;
    return cp;
}

// ---------------------------------------------------------------------------------------------
// Run loop

OptimizationResult BayesianOptimizer::optimize(std::span<const ParameterBound> bounds, ObjectiveEvaluator& evaluator,
                                               std::span<const InitialGuess> initial_guesses, std::size_t max_evaluations) {
    // Invalid bounds end the run before a single evaluation, with empty parameters and an infinite
    // best value.
    if (invalid_bound_message(bounds)) return {{}, kInf, {}};
    const std::size_t d = bounds.size();
    const BoSettings& s = settings_;
    auto rng = quor_core::ChaChaRng::seed_from_u64(seed_);
    std::vector<EvaluationRecord> records;
    std::vector<double> best_parameters;
    double best_value = kInf;
    bool resumed = false;
    if (s.checkpoint_path && s.resume_from_checkpoint) {
        if (auto cp = load_checkpoint(*s.checkpoint_path, s.acquisition, seed_, bounds, objective_signature_,
                                      s.evaluator_signature)) {
            records = std::move(cp->evaluations);
            best_parameters = std::move(cp->best_parameters);
            best_value = cp->best_value;
            // Restoring the generator makes later draws continue where the saved run stopped,
            // instead of repeating the startup sequence from the seed.
            rng = cp->rng.restore();
            resumed = true;
        }
    }
    if (!resumed) {
        // The midpoint of the box is a placeholder, so the result has parameters even if no
        // evaluation is ever scored.
        best_parameters.resize(d);
        for (std::size_t i = 0; i < d; ++i) best_parameters[i] = (bounds[i].min + bounds[i].max) * 0.5;
    }
    // At least one evaluation is made, even for a max_evaluations of 0.
    const std::size_t budget = std::max<std::size_t>(max_evaluations, 1);
    const std::size_t n_start = std::min(startup_count(s, d), budget);
    std::vector<std::vector<double>> start_points;
    // Guesses of the wrong dimension are skipped, the rest are clamped into the bounds, and those
    // beyond n_start are ignored.
    for (const auto& g : initial_guesses) {
        if (start_points.size() >= n_start) break;
        if (g.values.size() != d) continue;
        std::vector<double> v = g.values;
        for (std::size_t i = 0; i < d; ++i) v[i] = std::min(std::max(v[i], bounds[i].min), bounds[i].max);
        start_points.push_back(std::move(v));
    }
    // Resumed records are already on disk, so the count towards the next periodic save starts
    // after them.
    std::size_t mark = records.size();

    const auto save = [&] {
        if (!s.checkpoint_path) return;
        BoCheckpoint cp;
        cp.acquisition = s.acquisition;
        cp.seed = seed_;
        cp.bound_signature = bound_signature(bounds);
        cp.objective_signature = objective_signature_;
        cp.evaluator_signature = s.evaluator_signature;
        cp.evaluations = records;
        cp.best_parameters = best_parameters;
        cp.best_value = best_value;
        cp.rng = RngState::of(rng);
        save_checkpoint(*s.checkpoint_path, cp);
    };

    // The number of records alone decides the phase, so a resumed run enters the right one without
    // extra state. If the resumed records already fill the budget, nothing is evaluated.
    while (records.size() < budget) {
        quor_core::poll_cancel();
        const std::size_t n = records.size();
        std::vector<double> candidate;
        std::string phase;
        std::optional<Prediction> prediction;
        double score = 0.0;
        if (n < start_points.size()) {
            phase = "initial_guess";
            candidate = start_points[n];
        } else if (n < n_start) {
            phase = "startup_lhs";
            candidate = latin_hypercube_point(bounds, n, n_start, rng);
        } else {
            const auto indices = select_training_indices(records, s);
            // The penalty comes from all records, not just the selected ones, so it does not shift
            // with the choice of training set.
            const double penalty = training_penalty(records, s);
            std::vector<std::vector<double>> xs;
            std::vector<double> ys;
            for (const std::size_t i : indices) {
                const auto& r = records[i];
                // Records without a finite objective teach the model to avoid their region under
                // the penalise policy; under the others they are left out, which may leave too few
                // points for a fit.
                if (finite_objective(r)) {
                    xs.push_back(r.normalized_parameters);
                    ys.push_back(*r.objective);
                } else if (s.failure_handling == FailureKind::Penalize) {
                    xs.push_back(r.normalized_parameters);
                    ys.push_back(penalty);
                }
            }
            std::optional<GaussianProcess> gp;
            if (xs.size() >= 2) gp = GaussianProcess::fit(xs, ys, std::max(s.noise_variance, 1e-12));
            if (!gp) {
                phase = "fallback_random";
                candidate.resize(d);
                for (std::size_t i = 0; i < d; ++i) candidate[i] = rng.uniform_f64_inclusive(bounds[i].min, bounds[i].max);
            } else {
                phase = "gp_log_ei";
                double best_y = kInf;
                for (const double y : ys)
                    if (!std::isnan(y)) best_y = std::min(best_y, y);
                const std::size_t nb = std::min(d, best_parameters.size());
                std::vector<double> best_norm(nb);
                for (std::size_t i = 0; i < nb; ++i) best_norm[i] = normalize_parameter(best_parameters[i], bounds[i]);
                // By default 128 candidates per dimension, held between 512 and 8192: 3 dimensions
                // give 512, 10 give 1280 and 100 give 8192.
                const std::size_t count = s.n_candidates ? std::max<std::size_t>(*s.n_candidates, 1)
                                                         : std::min<std::size_t>(std::max<std::size_t>(128 * d, 512), 8192);
                std::vector<double> chosen;
                double chosen_score = -kInf;
                Prediction chosen_pred;
                std::vector<double> u;
                // Mixes exploration with local search. Of 512 candidates one is the centre of the
                // box, 127 lie within 0.15 of the best point on each axis, and 384 are uniform
                // over the box.
                for (std::size_t c = 0; c < count; ++c) {
                    if (c == 0) {
                        u.assign(d, 0.5);
                    } else if (c % 4 == 0) {
                        u.resize(nb);
                        for (std::size_t i = 0; i < nb; ++i) u[i] = clamp01(best_norm[i] + rng.uniform_f64_inclusive(-0.15, 0.15));
                    } else {
                        u.resize(d);
                        for (std::size_t i = 0; i < d; ++i) u[i] = rng.unit_f64();
                    }
                    const Prediction p = gp->predict(u);
                    const double sc = acquisition_score(s.acquisition, best_y, p.mean, p.sigma);
                    // The strict comparison keeps the earlier candidate on a tie, so the choice is
                    // reproducible for a given seed.
                    if (sc > chosen_score) {
                        chosen_score = sc;
                        chosen = u;
                        chosen_pred = p;
                    }
                }
                // Maps the winner from the unit cube back to real parameters: 0.25 between bounds
                // 2 and 10 becomes 4.
                const std::size_t nm = std::min(d, chosen.size());
                candidate.resize(nm);
                for (std::size_t i = 0; i < nm; ++i)
                    candidate[i] = (bounds[i].max - bounds[i].min) * clamp01(chosen[i]) + bounds[i].min;
                prediction = chosen_pred;
                score = chosen_score;
            }
        }

        const ObjectiveEvaluation e = evaluator.evaluate(candidate);
        double failure = 1e12;
        if (s.failure_penalty) {
            failure = *s.failure_penalty;
        } else if (std::isfinite(best_value)) {
            failure = 10.0 * std::abs(best_value) + 1.0;
        } else {
            std::optional<double> worst;
            for (const auto& r : records)
                if (finite_objective(r) && (!worst || total_less(*worst, *r.objective))) worst = *r.objective;
            if (worst) failure = 10.0 * std::abs(*worst) + 1.0;
        }
        // Only a missing or non-finite objective is replaced; a finite one is recorded as it came,
        // whatever the status.
        const double objective = e.objective && std::isfinite(*e.objective) ? *e.objective : failure;
        // A failed evaluation is recorded with its penalty but never becomes the best.
        const bool scored = e.status.is_completed() && e.objective && std::isfinite(*e.objective);
        // An equal objective does not replace the best, so the earliest point with that value is
        // kept.
        if (scored && objective < best_value) {
            best_parameters = candidate;
            best_value = objective;
        }
        auto rec = EvaluationRecord::completed(n, candidate, bounds, seed_, objective, phase);
        if (prediction) {
            rec.acquisition_value = score;
            rec.predicted_mean = prediction->mean;
            rec.predicted_sigma = prediction->sigma;
        }
        if (!e.metrics.empty()) {
            rec.metrics = e.metrics;
            // Overwrites an "objective" metric from the evaluator, so the metric and the recorded
            // objective agree even after a penalty was put in.
            rec.metrics["objective"] = objective;
        }
        // The record was built as completed, so a different status has to be put in afterwards.
        if (!e.status.is_completed()) rec.status = e.status;
        records.push_back(std::move(rec));
        // An interval of 0 turns periodic saves off and leaves only the final one. With interval
        // 10 and a mark of 7 the next save comes at 17 records.
        if (s.checkpoint_path && s.checkpoint_interval_evaluations > 0 &&
            records.size() - std::min(mark, records.size()) >= s.checkpoint_interval_evaluations) {
            save();
            mark = records.size();
        }
        if (records.size() >= max_evaluations) break;
    }
    // Writes the records added since the last periodic save. It has to run before the return,
    // which moves the records and best parameters out.
    save();
    return {std::move(best_parameters), best_value, std::move(records)};
}

}  // namespace vorn_cg::optimize::bo
