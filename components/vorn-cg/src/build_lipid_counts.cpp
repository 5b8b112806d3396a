// Lipid counts of a leaflet and the resolution of its composition entries.

#include "vorn_cg/build_lipid_counts.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "vorn_cg/build_lipids.hpp"
#include "vorn_common/charge.hpp"

namespace vorn_cg {

namespace {

// A NaN or negative value fails the first test and becomes 0. The upper test must come before the
// cast, because converting a float of 2^64 or more to a 64-bit integer is undefined; as a float
// the literal rounds to exactly 2^64.
std::uint64_t saturating_count(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// The shortest text that reads back as the same 32-bit value (1.0 as 1).
std::string shortest(float v) {
    // The shortest text of a 32-bit float takes far fewer than 32 characters, so the conversion
    // cannot run out of room.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

}  // namespace

// Rounds area over area per lipid to the nearest whole count, halves upward: 6400 over 60 is
// 106.67, plus 0.5 and floored gives 107. A negative or NaN area counts as 0.
std::uint64_t area_lipid_total(float available_area_angstrom2, float apl_angstrom2) {
    const float area = available_area_angstrom2 > 0.0f ? available_area_angstrom2 : 0.0f;
    return saturating_count(std::floor(area / apl_angstrom2 + 0.5f));
}

// Entries with an explicit count keep it unchanged, and the others, the open ones, share what is
// left of the total. The result is parallel to the composition, so index i in one is index i in
// the other.
std::vector<std::uint64_t> distribute_lipid_counts(const std::vector<LipidComponent>& composition, std::uint64_t total) {
    std::vector<std::uint64_t> counts(composition.size(), 0);
    std::uint64_t explicit_sum = 0;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < composition.size(); ++i) {
        if (composition[i].count) {
            counts[i] = *composition[i].count;
            explicit_sum += *composition[i].count;
        } else {
            open.push_back(i);
        }
    }
    // The target is at least the number of entries, so a total of 0 with three entries still aims
    // for 3. When explicit counts already reach the target the remainder is held at 0, since an
    // unsigned subtraction would wrap.
    const std::uint64_t target = std::max<std::uint64_t>(total, composition.size());
    const std::uint64_t remainder = target > explicit_sum ? target - explicit_sum : 0;
    if (remainder == 0 || open.empty()) return counts;

    float all_fractions = 0.0f;
    for (const auto& c : composition) all_fractions += c.fraction.value_or(0.0f);
    // With no positive fraction sum the split is even and the first entries take the surplus: 10
    // over three open entries gives 4, 3, 3.
    if (!(all_fractions > 0.0f)) {
        const std::uint64_t q = remainder / open.size();
        const std::uint64_t r = remainder % open.size();
        for (std::size_t j = 0; j < open.size(); ++j) counts[open[j]] = q + (j < r ? 1 : 0);
        return counts;
    }
    float open_fractions = 0.0f;
    for (const auto i : open) open_fractions += composition[i].fraction.value_or(0.0f);
    // Here the only positive fractions belong to entries with explicit counts, so the open entries
    // stay at 0 and the division by open_fractions below is never by zero.
    if (!(open_fractions > 0.0f)) return counts;
    const float r_f = static_cast<float>(remainder);
    std::uint64_t assigned = 0;
    for (const auto i : open) {
        // Flooring leaves a shortfall for the loop below. Fractions 0.5, 0.3, 0.2 with remainder 7
        // give 3, 2, 1, so one lipid is still to be placed.
        counts[i] = saturating_count(std::floor(composition[i].fraction.value_or(0.0f) * r_f / open_fractions));
        assigned += counts[i];
    }
    while (assigned < remainder) {
        const float g = static_cast<float>(std::max<std::uint64_t>(assigned, 1));
        std::size_t best = open[0];
        float best_key = -std::numeric_limits<float>::infinity();
        bool have = false;
        for (const auto i : open) {
            // The key is the wanted fraction minus the share held so far, scaled to the open
            // fractions. In the example the keys are about 0, -0.033 and 0.033, so the third entry
            // gets the last lipid. On a tie the earlier entry wins.
            const float key = composition[i].fraction.value_or(0.0f) - static_cast<float>(counts[i]) / (g / open_fractions);
            if (!have || key > best_key) {
                best = i;
                best_key = key;
                have = true;
            }
        }
        ++counts[best];
        ++assigned;
    }
    return counts;
}

// Explicit beads win over the force field's template, and a single bead at the origin is the last
// resort.
std::vector<BuildBeadTemplate> normalized_lipid_beads(const LipidComponent& entry, const std::string& force_field) {
    if (!entry.beads.empty()) return entry.beads;
    if (const auto t = lookup_lipid_template(entry.lipid, force_field)) {
        std::vector<BuildBeadTemplate> beads;
        for (const auto& b : t->beads) beads.push_back({b.name, b.offset_angstrom, b.charge_e});
        return beads;
    }
    // The fallback bead name keeps the first five ASCII letters and digits in upper case, so
    // "chol-2x" becomes "CHOL2"; a name with none of them becomes "B".
    std::string name;
    for (const char c : entry.lipid) {
        if (name.size() == 5) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return {{name.empty() ? "B" : name, {0.0f, 0.0f, 0.0f}, entry.charge_e.value_or(0.0f)}};
}

// The string alternative of the result carries an error message. The net charge comes from the
// first source present: the entry's own charge, its beads, the template, then the fallback bead.
std::variant<ResolvedLipid, std::string> resolve_lipid_entry(const LipidComponent& entry, const std::string& force_field,
                                                             std::optional<float> leaflet_apl_angstrom2, std::uint64_t count) {
    const auto tmpl = lookup_lipid_template(entry.lipid, force_field);
    ResolvedLipid out;
    out.name = entry.lipid;
    out.count = count;
    out.beads = normalized_lipid_beads(entry, force_field);
    if (out.beads.empty()) return "lipid " + entry.lipid + " resolved to zero beads; provide at least one bead";
    std::vector<float> charges;
    for (const auto& b : out.beads) charges.push_back(b.charge_e);
    const float sum = vorn_common::sum_bead_charges(charges);
    if (entry.charge_e) {
        const float q = *entry.charge_e;
        if (!std::isfinite(q)) return "lipid " + entry.lipid + " charge_e must be finite";
        if (!entry.beads.empty()) {
            // Explicit beads are never rescaled to fit the requested total; a disagreement beyond
            // the tolerance is an error that reports both numbers.
            if (!vorn_common::charges_match(charges, q, 1e-5f))
                return "lipid " + entry.lipid + " charge_e (" + shortest(q) + ") does not match explicit bead charge sum (" +
                       shortest(sum) + ")";
        } else {
            // Template or fallback beads have their charges replaced, so that the bead charges
            // follow the requested total and not the template's.
            const auto spread = vorn_common::spread_total_charge(out.beads.size(), q);
            if (!spread) return "lipid " + entry.lipid + " charge_e could not be spread over beads";
            for (std::size_t i = 0; i < out.beads.size(); ++i) out.beads[i].charge_e = (*spread)[i];
        }
        out.net_charge_e = q;
        out.charge_source = "request_lipid.charge_e";
    } else if (!entry.beads.empty()) {
        out.net_charge_e = sum;
        out.charge_source = "request_lipid.beads.charge_e";
    } else if (tmpl) {
        out.net_charge_e = tmpl->net_charge_e;
        out.charge_source = "lipid_template.net_charge_e";
    } else {
        out.net_charge_e = sum;
        out.charge_source = "single_bead_fallback.charge_e";
    }
    out.template_id = tmpl ? std::string(tmpl->template_id) : "single_bead_fallback";
    // Without a given or template radius, it is 0.95 of half the side of a square with the lipid's
    // area: 60 gives 7.746 * 0.475, about 3.68. The fmax keeps it at 1 or more and also turns a
    // NaN root into 1.
    if (entry.radius_angstrom) out.radius_angstrom = *entry.radius_angstrom;
    else if (tmpl) out.radius_angstrom = tmpl->radius_angstrom;
    else out.radius_angstrom = std::fmax(std::sqrt(leaflet_apl_angstrom2.value_or(60.0f)) * 0.5f * 0.95f, 1.0f);
    return out;
}

}  // namespace vorn_cg
