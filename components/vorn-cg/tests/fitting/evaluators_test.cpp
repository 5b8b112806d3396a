/*
 * Checks how a fit scores a parameter vector, from a plain distance to proxy values up to
 * histogram targets and structural metrics. Parameters come as pairs of value and force constant,
 * bonds before angles. Each pair becomes a synthetic candidate histogram that is compared with the
 * reference one, and structural terms are then added on top of that score. The expected numbers
 * follow from small inputs, so a changed floor, cap or weight shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vorn_cg/fitting/evaluators.hpp"

namespace fitting_evaluators_test {

namespace {

using namespace vorn_cg::optimize;
using namespace vorn_cg::reference;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(OptEvaluators, ProxyParametersAndObjective) {
    vorn_cg::BondedStats stats;
    stats.bonds = {{0, 1, 4.7, 0.0, 10}};
    stats.angles = {{0, 1, 2, 200.0, 200.0, 10}, {0, 1, 2, 90.0, 1.0, 10}};
    stats.dihedrals = {{0, 1, 2, 3, 50.0, 200.0, 10}};
    std::vector<ParameterBound> bounds{{"a", 0, 10}, {"b", 1, 1}, {"c", 0, 180}, {"d", 1, 500}};
    ParameterProxyEvaluator ev(stats, bounds);
    // The second bound is 1 to 1, yet its proxy is 2500, so proxies are not clamped to the bounds.
    // They have limits of their own: a zero bond spread gives 2500, an angle mean of 200 becomes
    // 180, and angle spreads of 200 and 1 give 1 and 500.
    const std::vector<double> want{4.7, 2500.0, 180.0, 1.0, 90.0, 500.0, 50.0, 0.1};
    ASSERT_EQ(ev.proxy_parameters().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(ev.proxy_parameters()[i], want[i], 1e-9) << i;
    EXPECT_EQ(ev.evaluate(std::vector<double>{}).objective, 0.0);
    // Two values compared, divided by two; a zero-width bound divides by 1e-9.
    const auto e = ev.evaluate(std::vector<double>{5.7, 2500.0 + 1e-9});
    // The first term is ((5.7 - 4.7) / 10)² = 0.01 and the second is close to 1, so the result is
    // near 0.505. The second is recomputed from the proxy because 2500 + 1e-9 rounds, and dividing
    // by 1e-9 magnifies that rounding.
    EXPECT_NEAR(*e.objective, (0.01 + std::pow(2500.0 + 1e-9 - ev.proxy_parameters()[1], 2) / 1e-18) / 2.0, 1e-6);
    EXPECT_EQ(e.metrics.size(), 1u);
    // Extra values beyond the proxy list are ignored but still counted in the divisor.
    std::vector<double> long_x(10, 0.0);
    // Entries 4 to 7 stay 0 while the proxies there are 90, 500, 50 and 0.1, so an objective of 0
    // shows that only positions with a bound are compared.
    long_x[0] = 4.7;
    long_x[1] = ev.proxy_parameters()[1];
    long_x[2] = 180;
    long_x[3] = 1;
    EXPECT_DOUBLE_EQ(*ev.evaluate(long_x).objective, 0.0);
}

// Overwrites only the sample count, which sets how many samples a candidate gets. The mean, spread
// and histogram still come from the three values.
ReferenceDistributionTarget bond_ref(std::uint64_t samples) {
    auto t = ReferenceDistributionTarget::from_samples(ReferenceTermKind::Bond, std::nullopt, {0, 1}, {{0, 1}},
                                                       std::vector<double>{0.47, 0.48, 0.46}, 0.0, 3.0, 0.01, "nm", false);
    t.samples = samples;
    return t;
}

TEST(OptEvaluators, CandidateTermsFromForceConstants) {
    const auto ref = bond_ref(101);
    // σ = 1/sqrt(k) = 0.05: 101 samples at the normal quantiles around the value, spreading σ
    // (the outermost at Φ⁻¹(0.5/101) = −2.579268 σ, as SciPy gives it).
    const auto c = candidate_term_with_force(ref, 400.0, 0.5);
    EXPECT_EQ(c.samples, 101u);
    EXPECT_NEAR(c.mean, 0.5, 1e-12);
    EXPECT_NEAR(c.std, 0.05, 0.05 * 0.02);
    EXPECT_NEAR(c.domain[1] - c.domain[0], 2 * 2.579268 * 0.05, 1e-6);
    const auto floor = candidate_term_with_force(ref, 1e8, 0.5);  // σ floored at 0.001, below w
    EXPECT_NEAR(floor.std, 0.01, 0.01 * 0.02);
    // A force that is zero, negative or NaN has no usable 1/sqrt(k), so the spread falls back to
    // the reference's own, but not below 0.01.
    for (double bad : {0.0, -1.0, kNan}) {
        const auto fallback = candidate_term_with_force(ref, bad, 0.5);
        EXPECT_NEAR(fallback.std, std::max(ref.std, 0.01), 0.02 * std::max(ref.std, 0.01));
    }
    const auto single = candidate_term_with_force(bond_ref(1), 400.0, 0.5);
    EXPECT_EQ(single.samples, 1u);
    auto no_edges = bond_ref(0);
    no_edges.bin_edges.clear();
    no_edges.probabilities.clear();
    EXPECT_EQ(candidate_term_with_force(no_edges, std::nullopt, 0.5).bin_edges, (std::vector<double>{0, 1, 2, 3}));
}

TEST(OptEvaluators, ReferenceTargetEvaluatorScoresItsOwnParametersBest) {
    ReferenceTargetSet set;
    set.bonds = {bond_ref(200)};
    set.angles = {ReferenceDistributionTarget::from_samples(ReferenceTermKind::Angle, std::nullopt, {0, 1, 2}, {{0, 1, 2}},
                                                            std::vector<double>{118, 120, 122}, 0, 180, 1, "deg", false)};
    set.angles[0].samples = 200;
    ReferenceTargetEvaluator ev(set);
    // Only the bond value differs between the two vectors, 0.47 against 0.60, so the higher
    // objective comes from the bond term alone.
    const auto at_ref = ev.evaluate(std::vector<double>{0.47, 2500, 120, 200});
    const auto off = ev.evaluate(std::vector<double>{0.60, 2500, 120, 200});
    EXPECT_LT(*at_ref.objective, *off.objective);
    EXPECT_EQ(at_ref.metrics.size(), 11u);
    EXPECT_EQ(at_ref.metrics.at("bonds_to_angles_factor"), 500.0);
    // A vector that stops after a value leaves that term without force and the rest at their means.
    const auto partial = ev.candidate_set(std::vector<double>{0.5});
    EXPECT_NEAR(partial.bonds[0].mean, 0.5, 1e-12);
    EXPECT_NEAR(partial.angles[0].mean, 120.0, 1e-9);
}

TEST(OptEvaluators, DihedralCandidatesAreScoredWithTheirPhase) {
    // An all-trans reference: a candidate centred on it scores best, one half a turn away worst,
    // and samples past ±180° come round the circle rather than leaving the histogram.
    std::vector<double> trans;
    // Even entries run from 175 up to 184.9 and odd ones from -175.05 down to -184.95. On the
    // circle that is one cluster about 10° wide around 180°, partly given by values outside the
    // histogram's range.
    for (int i = 0; i < 200; ++i) trans.push_back(i % 2 == 0 ? 175.0 + 0.05 * i : -175.0 - 0.05 * i);
    ReferenceTargetSet set;
    set.dihedrals = {ReferenceDistributionTarget::from_samples(ReferenceTermKind::Dihedral, std::nullopt, {0, 1, 2, 3},
                                                               {{0, 1, 2, 3}}, trans, -180, 180, 1, "deg", true)};
    ReferenceTargetEvaluator ev(set);
    const double at = *ev.evaluate(std::vector<double>{180.0, 10.0}).objective;
    const double near = *ev.evaluate(std::vector<double>{150.0, 10.0}).objective;
    const double cis = *ev.evaluate(std::vector<double>{0.0, 10.0}).objective;
    EXPECT_LT(at, near);
    EXPECT_LT(near, cis);
    EXPECT_GT(cis, 150.0);  // mass carried about half a turn
    const auto wrapped = candidate_term_with_force(set.dihedrals[0], 10.0, 179.0);
    double kept = 0.0;
    for (const double p : wrapped.probabilities) kept += p;
    EXPECT_NEAR(kept, 1.0, 1e-12);
    EXPECT_GT(wrapped.probabilities.front(), 0.0);  // the samples past 180° landed near −180°
}

TEST(OptEvaluators, StructuralMetricTerms) {
    ReferenceScore score;
    score.total = 2.0;
    const MetricMap ref{{"protein.rg-mean-nm", 1.0}, {"zz_rg_std_nm", 0.1}, {"sasa_approx_mean_nm2", 50.0}};
    const MetricMap cand{{"Rg_Mean_NM", 1.2}};
    // Keys match whatever their case, prefix or separator, as the maps above show, but "rgmean_nm"
    // lacks the break between the words and is not found. A NaN entry is passed over for the next
    // match.
    EXPECT_TRUE(mean_metric(MetricMap{{"rgmean_nm", 1.0}}, StructuralMetric::Rg) == std::nullopt);
    EXPECT_EQ(mean_metric(MetricMap{{"a_rg_mean_nm", kNan}, {"b_rg_mean_nm", 3.0}}, StructuralMetric::Rg), 3.0);

    const auto plain = reference_score_evaluation_with_metrics(score, ref, cand, {});
    EXPECT_EQ(plain.metrics, reference_score_evaluation(score).metrics);

    const auto e = reference_score_evaluation_with_metrics(score, ref, cand, {1.0, 1.0, 7.0, false, false});
    // Rg: ((1.2 - 1.0) / 0.1)² = 4; SASA: no candidate mean -> penalty 7.
    EXPECT_NEAR(e.metrics.at("rg_objective"), 4.0, 1e-9);
    EXPECT_EQ(e.metrics.at("sasa_missing_penalty"), 7.0);
    // The bonded score 2, the Rg term 4 and the SASA penalty 7 add up to 13; the structural part
    // alone is 11.
    EXPECT_NEAR(*e.objective, 13.0, 1e-9);
    EXPECT_EQ(e.metrics.at("bonded_emd_objective"), 2.0);
    EXPECT_NEAR(e.metrics.at("structural_metric_objective"), 11.0, 1e-9);

    MetricMap out;
    EXPECT_EQ(structural_metric_term(StructuralMetric::Rg, {}, cand, false, out, 1.0, 5.0), 0.0);
    EXPECT_TRUE(out.empty());
    // Once the metric is required, a missing reference costs weight times penalty, 2 * 5 = 10.
    // Without that flag it costs nothing and writes no metric.
    EXPECT_EQ(structural_metric_term(StructuralMetric::Rg, {}, cand, true, out, 2.0, 5.0), 10.0);
    EXPECT_EQ(out.at("rg_missing_reference_penalty"), 10.0);
    out.clear();
    // With a reference mean of 0 and no spread there is nothing to scale by, so a floor of 0.01
    // keeps the division defined.
    structural_metric_term(StructuralMetric::Rg, {{"rg_mean_nm", 0.0}}, {{"rg_mean_nm", 0.0}}, false, out, 1.0, 5.0);
    EXPECT_EQ(out.at("rg_scale_nm"), 0.01);
}

}  // namespace

}  // namespace fitting_evaluators_test
