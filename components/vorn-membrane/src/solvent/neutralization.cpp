// Counter-ions that neutralise the build: the preliminary summary, the deltas of the solvent
// stage, and their application to the ion counts.

#include <cmath>
#include <cstdlib>
#include <limits>

#include "vorn_membrane/solvent/fill.hpp"

namespace vorn_membrane {

namespace {

// Signed changes to the ion counts: positive adds ions, negative removes them.
struct Split {
    std::int64_t cation = 0;
    std::int64_t anion = 0;
};

std::int64_t as_signed(std::uint64_t n) {
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                     : static_cast<std::int64_t>(n);
}

// Deltas for n counter-ions; cations are the counter-ions of a negative charge.
Split method_split(const std::string& method, std::uint64_t n, bool negative) {
    // An odd ion goes to the side that is added: n = 5 gives 3 to add and 2 to take away.
    const std::int64_t add = as_signed(n / 2 + n % 2), take = -as_signed(n / 2), all = as_signed(n);
    Split s;
    // References let one set of rules serve both signs: for a negative charge the counter-ions are
    // cations and the co-ions anions.
    std::int64_t& counter = negative ? s.cation : s.anion;
    std::int64_t& co = negative ? s.anion : s.cation;
    if (method == "mean") {
        counter = add;
        co = take;
    } else if (method == "remove") {
        // Only co-ions are taken out; nothing here knows whether enough are present. Any method
        // other than the two named adds all n as counter-ions.
        co = -all;
    } else {
        counter = all;
    }
    return s;
}

}  // namespace

// Rounds up, so the charge may be overshot: 5 charges against ions of 2 need 3 ions. An ion
// without charge, or an infinite or NaN charge, gives 0.
std::uint64_t counterion_number(float charge, std::int32_t q) {
    if (q == 0 || std::isinf(charge)) return 0;
    const float n = std::ceil(std::fabs(charge) / std::fabs(static_cast<float>(q)));
    if (!(n > 0.0f)) return 0;
    if (n >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(n);
}

// A forecast from the net charge alone, using the policy's single cation and anion. The solvent
// stage later works out its own deltas with salt and solvent charge included.
NeutralizationSummary resolve_neutralization(const IonPolicy& policy, std::optional<float> net_charge) {
    NeutralizationSummary s;
    s.enabled = policy.neutralize;
    s.salt_method = policy.salt_method;
    if (!policy.neutralize) {
        s.residual_charge_e = net_charge;
        return s;
    }
    // Without a known net charge the residual stays unset, which is different from a residual of
    // 0.
    if (!net_charge) return s;
    const float q = *net_charge;
    if (q == 0.0f || std::isnan(q)) {
        s.residual_charge_e = 0.0f;
        return s;
    }
    const bool negative = q < 0.0f;
    const std::int32_t qc = negative ? policy.cation_charge_e : policy.anion_charge_e;
    const std::uint64_t n = counterion_number(q, qc);
    const Split d = method_split(policy.salt_method, n, negative);
    s.counterion = negative ? policy.cation : policy.anion;
    s.counterion_charge_e = qc;
    s.counterion_count = n;
    s.cation_delta = d.cation;
    s.anion_delta = d.anion;
    // With a charge of -5 and cations of +2, adding 3 leaves +1.
    s.residual_charge_e = (q + static_cast<float>(policy.cation_charge_e) * static_cast<float>(d.cation)) +
                          static_cast<float>(policy.anion_charge_e) * static_cast<float>(d.anion);
    return s;
}

CounterionDeltas solvent_neutralization_deltas(const IonPolicy& policy, const std::vector<ResolvedIonSpecies>& cations,
                                               const std::vector<ResolvedIonSpecies>& anions, float charge) {
    CounterionDeltas out;
    // Ignores rounding left over from the float sums; NaN also yields no deltas.
    if (!(std::fabs(charge) > 1e-5f)) return out;
    const bool negative = charge < 0.0f;
    const auto& species = negative ? cations : anions;
    const std::int32_t q = species.empty() ? (negative ? policy.cation_charge_e : policy.anion_charge_e) : species.front().charge_e;
    const Split d = method_split(policy.salt_method, counterion_number(charge, q), negative);
    out.cation_delta = d.cation;
    out.anion_delta = d.anion;
    if (!species.empty()) out.counterion = species.front().name;
    out.counterion_charge_e = q;
    return out;
}

// Hands out the change one ion at a time, each to the species furthest below its ratio, or
// furthest above it when removing. Counts may go below zero, so the caller clamps them.
void apply_delta_to_ions(std::vector<std::int64_t>& counts, const std::vector<ResolvedIonSpecies>& species,
                         std::int64_t delta) {
    if (delta == 0 || counts.empty()) return;
    const std::size_t m = std::min(counts.size(), species.size());
    // With fewer than two species there is nothing to share out, and the first count takes the
    // whole change.
    if (delta > 0 ? m == 0 || m == 1 : m < 2) {
        counts.front() += delta;
        return;
    }
    const std::uint64_t steps = delta > 0 ? static_cast<std::uint64_t>(delta) : 0 - static_cast<std::uint64_t>(delta);
    for (std::uint64_t step = 0; step < steps; ++step) {
        std::int64_t positive = 0;
        float ratios = 0.0f;
        for (std::size_t i = 0; i < m; ++i) {
            if (counts[i] > 0) positive += counts[i];
            ratios += species[i].ratio;
        }
        // At least 1, so that empty counts do not divide by zero.
        const float T = static_cast<float>(std::max<std::int64_t>(positive, 1));
        const float W = std::fmax(ratios, 1.0f);
        std::size_t best = 0;
        float best_key = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < m; ++i) {
            // With ratios 3:1 and counts 6 and 3, the first species is 0.75 - 0.67 = 0.08 short
            // and the second 0.08 over, so an added ion goes to the first.
            const float under = species[i].ratio / W - static_cast<float>(counts[i]) / T;
            const float key = delta > 0 ? under : -under;
            // The >= gives ties to the later species.
            if (i == 0 || key >= best_key) {
                best = i;
                best_key = key;
            }
        }
        counts[best] += delta > 0 ? 1 : -1;
    }
}

}  // namespace vorn_membrane
