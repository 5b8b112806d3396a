/*
 * Scores candidate parameter vectors, lower being better. One evaluator measures the squared
 * distance to values derived from statistics; the other rebuilds a full set of distributions from
 * the parameters and compares it with the reference targets. Both read parameters by position, so
 * their order must follow that of the bounds. Structural metrics, found by loosely matched names,
 * can add weighted terms to a distribution score.
 */
#include "vorn_cg/fitting/evaluators.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include "quor_core/math.hpp"

namespace vorn_cg::optimize {

using reference::ReferenceDistributionTarget;
using reference::ReferenceTargetSet;
using reference::ReferenceTermKind;

namespace {

double evaluators_floor_nan(double s, double floor) { return s > floor ? s : floor; }  // NaN gives the floor
double evaluators_clamp(double x, double a, double b) { return x < a ? a : (x > b ? b : x); }

// The standard normal quantile of p in (0, 1): the rational start of Abramowitz and Stegun 26.2.23
// polished by Newton steps on the normal distribution function.
double normal_quantile(double p) {
    // The rational start works on the smaller tail and yields a positive z; the sign is turned
    // afterwards for the lower half. With p = 0.025 the result is about -1.96.
    const double q = p < 0.5 ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(q));
    double z = t - (2.515517 + t * (0.802853 + t * 0.010328)) / (1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308)));
    if (p < 0.5) z = -z;
    for (int k = 0; k < 3; ++k) {
        // erfc gives the distribution function at z without the loss of digits that 1 - erf would
        // bring far out in the lower tail.
        const double f = 0.5 * std::erfc(-z / std::sqrt(2.0)) - p;
        z -= f / (std::exp(-0.5 * z * z) / std::sqrt(2.0 * quor_core::kPi<double>));
    }
    return z;
}

// The normal quantiles at (i + ½) / n, i = 0 … n − 1. They are kept per count (up to 64 counts),
// since every evaluation of a run asks for the same ones.
const std::vector<double>& normal_scores(std::uint64_t n) {
    // Each thread has its own cache, so no lock is needed. The returned reference lasts until a
    // later call on that thread clears the map.
    thread_local std::map<std::uint64_t, std::vector<double>> kept;
    auto& z = kept[n];
    // The lookup above inserts an empty vector for a new count. For n = 0 that vector already has
    // the right size and is returned.
    if (z.size() == n) return z;
    if (kept.size() > 64) {  // reference sets with many distinct sample counts keep no more than these
        kept.clear();
        // Clearing destroyed the vector z refers to, so the function starts again instead of going
        // on. The map then holds one entry, which ends the recursion.
        return normal_scores(n);
    }
    z.resize(n);
    const double nd = static_cast<double>(n);
    // Only the lower half is computed and then mirrored, which makes the scores exactly symmetric.
    // For n = 4 they are about -1.15, -0.32, 0.32 and 1.15; an odd count gets an exact 0 in the
    // middle.
    for (std::uint64_t i = 0; i < n / 2; ++i) {
        z[i] = normal_quantile((static_cast<double>(i) + 0.5) / nd);
        z[n - 1 - i] = -z[i];
    }
    if (n % 2 == 1) z[n / 2] = 0.0;
    return z;
}

}  // namespace

// Each term adds a mean and then a force, with bonds first, then angles and dihedrals. The bounds
// passed in must have this layout, since evaluate pairs the two by index.
ParameterProxyEvaluator::ParameterProxyEvaluator(const BondedStats& stats, std::vector<ParameterBound> bounds)
    : bounds_(std::move(bounds)) {
    for (const auto& b : stats.bonds) {
        const double s = evaluators_floor_nan(b.std, 0.02);
        proxy_.push_back(b.mean);
        proxy_.push_back(std::max(1.0 / (s * s), 1.0));
    }
    for (const auto& a : stats.angles) {
        const double s = evaluators_floor_nan(a.std_deg, 1.0);
        proxy_.push_back(evaluators_clamp(a.mean_deg, 0.0, 180.0));
        // A spread of 5 gives 400, while a spread of 2 would give 2500 and is cut to 500.
        proxy_.push_back(evaluators_clamp(10000.0 / (s * s), 1.0, 500.0));
    }
    for (const auto& d : stats.dihedrals) {
        const double s = evaluators_floor_nan(d.std_deg, 1.0);
        proxy_.push_back(evaluators_clamp(d.mean_deg, -180.0, 180.0));
        proxy_.push_back(evaluators_clamp(1000.0 / (s * s), 0.1, 100.0));
    }
}

ObjectiveEvaluation ParameterProxyEvaluator::evaluate(std::span<const double> x) {
    const std::size_t m = std::min({proxy_.size(), x.size(), bounds_.size()});
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        // Dividing by the width of the range puts lengths, angles and forces on one scale: an
        // error of 0.5 in a range of 2 adds 0.0625. The floor prevents division by zero when min
        // equals max.
        const double d = (x[i] - proxy_[i]) / std::max(bounds_[i].max - bounds_[i].min, 1e-9);
        sum += d * d;
    }
    // The mean is taken over the size of x, and an empty x scores 0 instead of dividing by zero.
    return ObjectiveEvaluation::completed(sum / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
}

ReferenceDistributionTarget candidate_term_with_force(const ReferenceDistributionTarget& ref, std::optional<double> force,
                                                      double value) {
    double sigma = ref.std;
    // Without a finite, positive force the candidate keeps the reference's own spread.
    if (force && std::isfinite(*force) && *force > 0.0) {
        const double k = *force;
        // Inverts the formulas that turn a spread into a force: an angle force of 400 gives
        // sqrt(10000 / 400) = 5. The clamps bound the spread for extreme forces.
        switch (ref.kind) {
        case ReferenceTermKind::Angle: sigma = evaluators_clamp(std::sqrt(10000.0 / k), 0.1, 180.0); break;
        case ReferenceTermKind::Dihedral: sigma = evaluators_clamp(std::sqrt(1000.0 / k), 0.1, 360.0); break;
        case ReferenceTermKind::Bond: sigma = evaluators_clamp(std::sqrt(1.0 / k), 0.001, 10.0); break;
        case ReferenceTermKind::Constraint: break;
        }
    }
    // The first bin stands for all of them, so the edges are taken to be evenly spaced. Fewer than
    // two edges give a width of 1.
    const double w = ref.bin_edges.size() >= 2 ? ref.bin_edges[1] - ref.bin_edges[0] : 1.0;
    std::vector<double> samples;
    const std::uint64_t n = ref.samples;
    if (n < 2) {
        samples.push_back(value);
    } else {
        // The distribution a harmonic term of width σ gives: n samples at the normal quantiles
        // (i + ½) / n, so that the candidate's spread is σ itself (evenly spaced samples over σ
        // would spread σ/√12 and send every force constant to its floor to make up the width).
        const double s = std::fmax(sigma, w);  // a NaN on one side yields the other
        // s is at least one bin width here. With value 120, s = 5 and n = 4 the samples are about
        // 114.2, 118.4, 121.6 and 125.8.
        const auto& z = normal_scores(n);
        samples.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) samples[i] = value + z[i] * s;
    }
    // Dihedral samples are angles: those past ±180° come round the circle instead of falling out
    // of the histogram.
    if (ref.kind == ReferenceTermKind::Dihedral)
        for (double& v : samples)
            if (std::isfinite(v)) v = std::remainder(v, 360.0);
    double lower = 0.0, upper = 180.0;
    switch (ref.kind) {
    case ReferenceTermKind::Constraint:
    // Ending at the reference's last edge keeps the candidate histogram on the same range as the
    // one it is compared with.
    case ReferenceTermKind::Bond: upper = ref.bin_edges.empty() ? 3.0 : ref.bin_edges.back(); break;
    case ReferenceTermKind::Angle: break;
    case ReferenceTermKind::Dihedral:
        lower = -180.0;
        upper = 180.0;
        break;
    }
    return ReferenceDistributionTarget::from_samples(ref.kind, ref.label, ref.beads, ref.members, samples, lower, upper, w,
                                                     ref.units, ref.periodic);
}

ReferenceTargetSet ReferenceTargetEvaluator::candidate_set(std::span<const double> p) const {
    ReferenceTargetSet out;
    out.version = targets_.version;
    out.bin_config = targets_.bin_config;
    // One cursor runs through all groups: a constraint takes one parameter, any other term a value
    // and a force. With one constraint, one bond and one angle, p[0] is the constraint, p[1] and
    // p[2] the bond, p[3] and p[4] the angle.
    std::size_t cursor = 0;
    for (const auto& t : targets_.constraints) {
        const double value = cursor < p.size() ? p[cursor++] : t.mean;
        out.constraints.push_back(candidate_term_with_force(t, std::nullopt, value));
    }
    const auto forced = [&](const std::vector<ReferenceDistributionTarget>& in, std::vector<ReferenceDistributionTarget>& dst) {
        for (const auto& t : in) {
            // Once the vector is used up, the remaining terms fall back to the reference mean and
            // spread.
            if (cursor >= p.size()) {
                dst.push_back(candidate_term_with_force(t, std::nullopt, t.mean));
                continue;
            }
            const double value = p[cursor++];
            std::optional<double> force;
            // A vector that ends after a value leaves force empty, and the term keeps its
            // reference spread.
            if (cursor < p.size()) force = p[cursor++];
            dst.push_back(candidate_term_with_force(t, force, value));
        }
    };
    // These calls share the cursor, so reordering them would assign parameters to the wrong terms.
    forced(targets_.bonds, out.bonds);
    forced(targets_.angles, out.angles);
    forced(targets_.dihedrals, out.dihedrals);
    return out;
}

ObjectiveEvaluation ReferenceTargetEvaluator::evaluate(std::span<const double> parameters) {
    return reference_score_evaluation(targets_.compare_with_config(candidate_set(parameters), {500.0, true}));
}

ObjectiveEvaluation reference_score_evaluation(const reference::ReferenceScore& s) {
    auto e = ObjectiveEvaluation::completed(s.total);
    e.metrics["constraints_bonds_emd"] = s.constraints_bonds_emd;
    e.metrics["constraints_emd"] = s.constraints_emd;
    e.metrics["bonds_emd"] = s.bonds_emd;
    e.metrics["angles_emd"] = s.angles_emd;
    e.metrics["dihedrals_emd"] = s.dihedrals_emd;
    e.metrics["raw_constraints_emd"] = s.raw_constraints_emd;
    e.metrics["raw_bonds_emd"] = s.raw_bonds_emd;
    e.metrics["raw_angles_emd"] = s.raw_angles_emd;
    e.metrics["raw_dihedrals_emd"] = s.raw_dihedrals_emd;
    e.metrics["bonds_to_angles_factor"] = s.bonds_to_angles_factor;
    return e;
}

namespace {

// Reduces a key to lower-case ASCII letters, digits and underscores, so that "Rg-mean.nm" and
// "rg_mean_nm" match alike. A multi-byte UTF-8 character becomes a single underscore.
std::string normalized_key(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size();) {
        const auto c = static_cast<unsigned char>(key[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the key is handled byte by byte, so i does not run past
        // the end.
        if (i + len > key.size()) len = 1;
        if (len == 1 && c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) out += static_cast<char>(c);
        else out += '_';
        i += len;
    }
    return out;
}

bool matches(std::string_view n, StructuralMetric kind, bool std_key) {
    if (kind == StructuralMetric::Rg) {
        const std::string_view want = std_key ? "rg_std_nm" : "rg_mean_nm";
        // The leading underscore demands a whole word: "run_rg_mean_nm" matches, "xrg_mean_nm"
        // does not.
        return n == want || n.ends_with(std_key ? "_rg_std_nm" : "_rg_mean_nm");
    }
    return n.find("sasa") != std::string_view::npos && n.ends_with(std_key ? "std_nm2" : "mean_nm2");
}

std::optional<double> find_metric(const MetricMap& metrics, StructuralMetric kind, bool std_key) {
    for (const auto& [key, value] : metrics) {
        // A non-finite entry counts as absent, so a later matching key can still supply the value.
        // The first finite match in map order wins.
        if (!std::isfinite(value)) continue;
        if (matches(normalized_key(key), kind, std_key)) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> mean_metric(const MetricMap& metrics, StructuralMetric kind) { return find_metric(metrics, kind, false); }

double structural_metric_term(StructuralMetric kind, const MetricMap& reference, const MetricMap& candidate, bool required,
                              MetricMap& out, double weight, double missing_penalty) {
    const std::string label = kind == StructuralMetric::Rg ? "rg" : "sasa";
    const std::string unit = kind == StructuralMetric::Rg ? "nm" : "nm2";
    const double p = missing_penalty * weight;
    // Written as a negation so that a NaN weight also switches the term off, before anything is
    // put into out.
    if (!(weight > 0.0)) return 0.0;
    const auto r = mean_metric(reference, kind);
    if (!r) {
        if (!required) return 0.0;
        out[label + "_missing_reference_penalty"] = p;
        return p;
    }
    out[label + "_reference_mean_" + unit] = *r;
    const auto c = mean_metric(candidate, kind);
    // Once the reference has the metric, a candidate without it is penalised even when the metric
    // is not required.
    if (!c) {
        out[label + "_missing_penalty"] = p;
        return p;
    }
    const auto s = find_metric(reference, kind, true);
    // Without a usable reference spread the scale is 5 % of the mean, but at least 0.01. For a
    // reference of 1.5 and a candidate of 1.65 it is 0.075, so the scaled error is 2 and a weight
    // of 0.5 gives an objective of 2.
    const double scale = (s && *s > 1e-12) ? *s : std::max(0.05 * std::abs(*r), 0.01);
    const double error = *c - *r;
    const double scaled = error / scale;
    const double objective = scaled * scaled * weight;
    out[label + "_candidate_mean_" + unit] = *c;
    out[label + "_error_" + unit] = error;
    out[label + "_scale_" + unit] = scale;
    out[label + "_scaled_error"] = scaled;
    out[label + "_weight"] = weight;
    out[label + "_objective"] = objective;
    return objective;
}

ObjectiveEvaluation reference_score_evaluation_with_metrics(const reference::ReferenceScore& score, const MetricMap& reference,
                                                            const MetricMap& candidate, const MetricScoring& scoring) {
    auto e = reference_score_evaluation(score);
    const double t_rg = structural_metric_term(StructuralMetric::Rg, reference, candidate, scoring.require_rg, e.metrics,
                                               scoring.rg_weight, scoring.missing_metric_penalty);
    const double t_sasa = structural_metric_term(StructuralMetric::Sasa, reference, candidate, scoring.require_sasa, e.metrics,
                                                 scoring.sasa_weight, scoring.missing_metric_penalty);
    const double extra = t_rg + t_sasa;
    // When both terms are 0 the distribution score stands unchanged and the three combined keys
    // are not written. Details the terms put into the metrics remain in either case.
    if (extra > 0.0) {
        const double old = e.objective.value_or(0.0);
        e.objective = extra + old;
        e.metrics["objective"] = extra + old;
        e.metrics["bonded_emd_objective"] = old;
        e.metrics["structural_metric_objective"] = extra;
    }
    return e;
}

}  // namespace vorn_cg::optimize
