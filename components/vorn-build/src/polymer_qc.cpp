// Build quality check.

#include "vorn_build/polymer_qc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "polymer_cells.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_build::polymer {

namespace {

float distance(const std::array<float, 3>& a, const std::array<float, 3>& b) noexcept {
    const float dx = b[0] - a[0];
    const float dy = b[1] - a[1];
    const float dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::string fixed3(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    return buf;
}

nlohmann::ordered_json float_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

}  // namespace

BuildQcReport recompute_build_qc_report(const vorn_structure::PackOutput& structure, const BuildQcContext& context) {
    const auto& atoms = structure.atoms;
    const std::size_t n = atoms.size();
    BuildQcReport report;
    report.inter_residue_bond_count = context.inter_residue_bond_count;
    report.terminal_connectivity_consistent = context.terminal_connectivity_consistent;
    report.sequence_token_template_consistent = context.sequence_token_template_consistent;

    for (const BuildBondExpectation& e : context.bonds) {
        if (e.parent_atom_index >= n || e.child_atom_index >= n) continue;
        const float measured = distance(atoms[e.parent_atom_index].position, atoms[e.child_atom_index].position);
        const float expected = e.expected_distance_angstrom;
        const float a = 1.8f * expected;
        const float b = expected + 2.0f;
        const float threshold = (a < b) ? b : a;  // an undefined comparison keeps 1.8 × expected
        if (measured > threshold) {
            report.severe_bond_violations.push_back(
                {e.edge_id, e.parent_resid, e.child_resid, e.parent_atom, e.child_atom, measured, expected});
        }
    }

    // Excluded pairs: 1-2 from the bond list, 1-3 through a shared neighbour. Neighbour lists are
    // kept for the atoms of the structure only (bond ends beyond it still count as neighbours),
    // sorted, so that a pair's exclusion is a lookup and a merge of two short lists.
    std::vector<std::vector<std::uint64_t>> neighbours(n);
    for (const auto& [a, b] : structure.bonds) {
        if (a < n) neighbours[a].push_back(b);
        if (b < n) neighbours[b].push_back(a);
    }
    for (auto& list : neighbours) std::sort(list.begin(), list.end());
    const auto is_excluded = [&](std::size_t i, std::size_t j) {
        const auto& a = neighbours[i];
        const auto& b = neighbours[j];
        if (std::binary_search(a.begin(), a.end(), j)) return true;
        for (std::size_t x = 0, y = 0; x < a.size() && y < b.size();) {
            if (a[x] == b[y]) return true;
            if (a[x] < b[y])
                ++x;
            else
                ++y;
        }
        return false;
    };

    auto hash = quor_core::SpatialHash::with_capacity(2 * n, kQcCellSize);
    for (std::size_t i = 0; i < n; ++i) hash.insert(i, atoms[i].position);

    bool considered = false;
    float minimum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        detail::for_each_neighbor(hash, atoms[i].position, [&](std::size_t j) {
            if (j <= i || is_excluded(i, j)) return;
            const float d = distance(atoms[i].position, atoms[j].position);
            if (!considered) {
                minimum = d;
                considered = true;
            } else if (d < minimum || std::isnan(minimum)) {
                minimum = d;
            }
            if (d < kSevereClashDistance) {
                if (report.severe_nonbonded_clash_count < std::numeric_limits<std::uint64_t>::max())
                    ++report.severe_nonbonded_clash_count;
                if (report.severe_clash_examples.size() < kMaxClashExamples)
                    report.severe_clash_examples.push_back({i + 1, j + 1, d});
            }
        });
    }
    if (considered) {
        report.min_nonbonded_distance_angstrom = minimum;
    } else {
        // Every pair was excluded or out of reach: the distinct excluded pairs decide whether any
        // pair is left at all.
        using Pair = std::pair<std::uint64_t, std::uint64_t>;
        std::set<Pair> excluded;
        std::map<std::uint64_t, std::vector<std::uint64_t>> all_neighbours;
        for (const auto& [a, b] : structure.bonds) {
            excluded.emplace(std::min(a, b), std::max(a, b));
            all_neighbours[a].push_back(b);
            all_neighbours[b].push_back(a);
        }
        for (const auto& [atom, list] : all_neighbours)
            for (std::size_t x = 0; x < list.size(); ++x)
                for (std::size_t y = x + 1; y < list.size(); ++y)
                    excluded.emplace(std::min(list[x], list[y]), std::max(list[x], list[y]));
        // n (n - 1) / 2 with saturation.
        std::uint64_t all_pairs = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t nn = n;
        const std::uint64_t half = (nn % 2 == 0) ? nn / 2 : (nn == 0 ? 0 : (nn - 1) / 2);
        const std::uint64_t other = (nn % 2 == 0) ? (nn == 0 ? 0 : nn - 1) : nn;
        if (half == 0 || other <= std::numeric_limits<std::uint64_t>::max() / half) all_pairs = half * other;
        if (all_pairs > excluded.size()) report.min_nonbonded_distance_angstrom = kQcCellSize;
    }
    return report;
}

void ensure_build_qc_passes(const BuildQcReport& report) {
    if (!report.severe_bond_violations.empty()) {
        const BondQcViolation& v = report.severe_bond_violations.front();
        throw vorn_pack::PackError::invalid("build QC failed: inter-residue bond '" + v.edge_id + "' measured " +
                                            fixed3(v.measured_distance_angstrom) + " A; expected " +
                                            fixed3(v.expected_distance_angstrom) + " A");
    }
    if (report.severe_nonbonded_clash_count > 0 && !report.severe_clash_examples.empty()) {
        const ClashQcViolation& c = report.severe_clash_examples.front();
        throw vorn_pack::PackError::invalid("build QC failed: severe nonbonded clash between atoms " +
                                            std::to_string(c.atom_a) + " and " + std::to_string(c.atom_b) + " at " +
                                            fixed3(c.distance_angstrom) + " A");
    }
}

nlohmann::ordered_json build_qc_report_to_json(const BuildQcReport& report) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["inter_residue_bond_count"] = report.inter_residue_bond_count;
    j["terminal_connectivity_consistent"] = report.terminal_connectivity_consistent;
    j["sequence_token_template_consistent"] = report.sequence_token_template_consistent;
    j["min_nonbonded_distance_angstrom"] =
        report.min_nonbonded_distance_angstrom ? float_json(*report.min_nonbonded_distance_angstrom) : nullptr;
    j["severe_nonbonded_clash_count"] = report.severe_nonbonded_clash_count;
    auto& bonds = j["severe_bond_violations"] = nlohmann::ordered_json::array();
    for (const BondQcViolation& v : report.severe_bond_violations) {
        nlohmann::ordered_json b = nlohmann::ordered_json::object();
        b["edge_id"] = v.edge_id;
        b["parent_resid"] = v.parent_resid;
        b["child_resid"] = v.child_resid;
        b["parent_atom"] = v.parent_atom;
        b["child_atom"] = v.child_atom;
        b["measured_distance_angstrom"] = float_json(v.measured_distance_angstrom);
        b["expected_distance_angstrom"] = float_json(v.expected_distance_angstrom);
        bonds.push_back(std::move(b));
    }
    auto& clashes = j["severe_clash_examples"] = nlohmann::ordered_json::array();
    for (const ClashQcViolation& c : report.severe_clash_examples) {
        nlohmann::ordered_json x = nlohmann::ordered_json::object();
        x["atom_a"] = c.atom_a;
        x["atom_b"] = c.atom_b;
        x["distance_angstrom"] = float_json(c.distance_angstrom);
        clashes.push_back(std::move(x));
    }
    return j;
}

}  // namespace vorn_build::polymer
