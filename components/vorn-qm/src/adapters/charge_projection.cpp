// The request's charge projection applied to the charges of a freshly written charge manifest.

#include "vorn_qm/adapters.hpp"
#include "vorn_common/record.hpp"

#include <algorithm>
#include <cmath>

namespace vorn_qm::adapters {

namespace {

using contract::ChargeDeployableSet;
using contract::ChargeProjectionManifest;
using contract::ChargeRedistributionRule;

// The pointer leads into `object` and is valid only as long as that is. A key holding JSON null
// still gives a pointer, so callers test the type as well.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON integer that fits 64 unsigned bits (a whole number such as 3.0 counts).
std::optional<std::uint64_t> index_of(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    return vorn_common::json_unsigned(*value);
}

// Elements that are no index are left out, so [0, "x", 2] gives [0, 2] and the result can be
// shorter than the array.
std::vector<std::uint64_t> indices_of(const nlohmann::json& array) {
    std::vector<std::uint64_t> out;
    for (const auto& element : array) {
        if (const auto index = index_of(&element)) out.push_back(*index);
    }
    return out;
}

std::optional<std::string> text_of(const nlohmann::json* value) {
    return (value && value->is_string()) ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

// Lives at namespace scope because array_member returns a reference to it; a local empty array
// would leave that reference dangling.
const nlohmann::json kEmptyArray = nlohmann::json::array();

const nlohmann::json& array_member(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    return (value && value->is_array()) ? *value : kEmptyArray;
}

}  // namespace

// Gives nothing when the settings hold no projection, when the "error" policy is violated or when
// a rule targets an atom beyond the charges. A malformed rule or set is merely skipped. `charges`
// stays unmodified throughout, since both the projected list and each set start from it.
std::optional<ChargeProjectionManifest> charge_projection_from_request(const JsonMap& settings, std::vector<double> charges) {
    const auto found = settings.find("charge_projection");
    if (found == settings.end()) return std::nullopt;
    const nlohmann::json& spec = found->second;  // not an object: read as one without members
    const std::size_t n = charges.size();

    ChargeProjectionManifest out;
    out.policy = text_of(member(spec, "policy")).value_or("explicit");
    const std::string retained = text_of(member(spec, "retained_source_policy")).value_or("preserve");
    const auto& rules_in = array_member(spec, "redistribution");
    const auto& sets_in = array_member(spec, "deployable_sets");

    // With source atom 3 and a set [0, 3] the request yields no projection. The sources come from
    // the raw rules, so a rule that is skipped further down still counts here.
    if (retained == "error") {
        std::vector<std::uint64_t> sources;
        for (const auto& rule : rules_in) {
            if (const auto s = index_of(member(rule, "source_atom"))) sources.push_back(*s);
        }
        for (const auto& set : sets_in) {
            const auto* atoms = member(set, "atom_indices");
            if (!atoms || !atoms->is_array()) continue;
            for (const auto index : indices_of(*atoms)) {
                if (std::find(sources.begin(), sources.end(), index) != sources.end()) return std::nullopt;
            }
        }
    }

    for (const auto& rule : rules_in) {
        const auto source = index_of(member(rule, "source_atom"));
        const auto* targets_in = member(rule, "target_atoms");
        if (!source || !targets_in || !targets_in->is_array()) continue;
        ChargeRedistributionRule r;
        r.source_atom = *source;
        r.target_atoms = indices_of(*targets_in);
        // The bound on the source is what makes reading and zeroing its charge by index valid
        // later.
        if (r.target_atoms.empty() || *source >= n) continue;
        const auto* weights = member(rule, "weights");
        if (weights && weights->is_array()) {
            for (const auto& w : *weights) {
                if (w.is_number()) r.weights.push_back(w.get<double>());
            }
        } else {
            // Without a weights array the charge is split evenly: four targets get 0.25 each.
            r.weights.assign(r.target_atoms.size(), 1.0 / static_cast<double>(r.target_atoms.size()));
        }
        // Non-numeric weights were left out above, so [0.5, "x"] for two targets ends here. Past
        // this check, weights[k] exists for every target, which the loops below rely on.
        if (r.weights.size() != r.target_atoms.size()) continue;
        double sum = 0.0;
        for (const double w : r.weights) sum += w;
        // Scales the weights to a sum of 1, so [2, 1, 1] becomes [0.5, 0.25, 0.25]. Weights within
        // 1e-12 of that keep their exact values, and a sum of zero is not divided by.
        if (sum != 0.0 && std::abs(sum - 1.0) > 1e-12) {
            for (double& w : r.weights) w /= sum;
        }
        r.source_charge_e = charges[*source];
        out.redistribution.push_back(std::move(r));
    }

    // Whole-molecule view: charges [0.1, 0.3, -0.4] with source 1 split evenly over atoms 0 and 2
    // become [0.25, 0.0, -0.25]. The moved amount is the source's original charge.
    out.projected_charges_e = charges;
    for (const auto& r : out.redistribution) {
        out.projected_charges_e[r.source_atom] = 0.0;
        for (std::size_t k = 0; k < r.target_atoms.size(); ++k) {
            // Must come before the write below, as targets were not bounded when the rule was
            // built.
            if (r.target_atoms[k] >= n) return std::nullopt;
            out.projected_charges_e[r.target_atoms[k]] += r.weights[k] * r.source_charge_e;
        }
    }

    for (const auto& set : sets_in) {
        const auto name = text_of(member(set, "name"));
        const auto* atoms = member(set, "atom_indices");
        if (!name || !atoms || !atoms->is_array()) continue;
        ChargeDeployableSet d;
        d.name = *name;
        d.atom_indices = indices_of(*atoms);
        // Keeps the reads and writes of `local` below in range; one index too large drops the set,
        // not the projection.
        if (std::any_of(d.atom_indices.begin(), d.atom_indices.end(), [&](std::uint64_t i) { return i >= n; })) continue;
        auto in_set = [&](std::uint64_t i) { return std::find(d.atom_indices.begin(), d.atom_indices.end(), i) != d.atom_indices.end(); };
        // Charges per distinct atom, starting from the source charges.
        std::vector<double> local = charges;
        for (const auto& r : out.redistribution) {
            if (in_set(r.source_atom)) continue;  // a retained source keeps its own charge
            double inside = 0.0;
            for (std::size_t k = 0; k < r.target_atoms.size(); ++k) {
                if (in_set(r.target_atoms[k])) inside += r.weights[k];
            }
            // No weight falls on this set's atoms, so nothing is moved into it, and the division
            // below never sees zero.
            if (inside == 0.0) continue;
            for (std::size_t k = 0; k < r.target_atoms.size(); ++k) {
                // Dividing by the weight inside the set gives its atoms the full source charge.
                // For a source of 0.3 split evenly over atoms 0 and 2, the set [0] adds 0.5 * 0.3
                // / 0.5 = 0.3 to atom 0, while the set [0, 2] adds 0.15 to each.
                if (in_set(r.target_atoms[k])) local[r.target_atoms[k]] += (r.weights[k] * r.source_charge_e) / inside;
            }
        }
        // Copied only after all rules have been added up, in the order of the listed indices; an
        // atom listed twice gets the same charge twice.
        for (const auto i : d.atom_indices) d.charges_e.push_back(local[i]);
        d.role = text_of(member(set, "role"));
        out.deployable_sets.push_back(std::move(d));
    }

    // Records the policy in effect, including the fallback "preserve" when the request named none.
    out.provenance = {{"deployable_projection", "set_aware_redistribute_only_omitted_sources"},
                      {"indexing", "zero_based atom indices into atom_charges_e"},
                      {"retained_source_policy", retained},
                      {"source", "engine.settings.charge_projection"}};
    return out;
}

}  // namespace vorn_qm::adapters
