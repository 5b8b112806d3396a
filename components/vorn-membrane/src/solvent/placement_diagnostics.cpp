// Placement diagnostics of a finished build and the names of its placement algorithms.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "vorn_membrane/solvent/fill.hpp"

namespace vorn_membrane {

PlacementDiagnostics placement_diagnostics(const BuildSystem& system, const std::vector<EmittedBead>& beads) {
    PlacementDiagnostics d;
    d.pbc_axes = pbc_axes(system.pbc);
    d.uses_minimum_image = d.pbc_axes[0] || d.pbc_axes[1] || d.pbc_axes[2];
    d.tolerance_angstrom = 0.001f;
    d.bead_count = beads.size();
    std::set<std::uint32_t> residues;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    Triple lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
    for (const auto& b : beads) {
        residues.insert(b.residue_id);
        for (int k = 0; k < 3; ++k) {
            lo[k] = fmin_num(lo[k], b.position_angstrom[k]);
            hi[k] = fmax_num(hi[k], b.position_angstrom[k]);
        }
        if (b.exclusion_scale > 0.0f) ++d.excluded_bead_count;
    }
    d.distinct_residue_count = residues.size();
    if (!beads.empty()) {
        d.bounds_min_angstrom = lo;
        d.bounds_max_angstrom = hi;
    }
    // Pairs of beads of one residue are never measured: fewer than two residues leave no pair.
    if (residues.size() < 2) return d;

    const SystemDistance distance(system);
    const auto clash_radius = [](float s) { return std::isnan(s) ? 0.0f : std::fmax(s, 0.0f) * kReferenceBeadRadiusAngstrom; };
    std::vector<float> radius(beads.size());
    float widest = 0.0f;
    for (std::size_t i = 0; i < beads.size(); ++i) {
        radius[i] = clash_radius(beads[i].exclusion_scale);
        widest = std::fmax(widest, radius[i]);
    }
    const float max_clash = 2.0f * widest;

    // The pairs of different residues, each measured with the system's minimum-image distance.
    // The figures do not depend on the order in which pairs are met; the examples are the first
    // four violations in bead order (i ascending, then j ascending), kept as the scan meets them.
    struct Scan {
        std::optional<float> min_distance;
        std::optional<float> min_margin;
        std::uint64_t violations = 0;
        std::vector<std::pair<std::size_t, std::size_t>> examples;  // sorted, at most four
    } scan;
    bool count_violations = true;
    // Positions and residues side by side, so that the scan reads little memory per pair.
    std::vector<Triple> position(beads.size());
    std::vector<std::uint32_t> residue(beads.size());
    for (std::size_t i = 0; i < beads.size(); ++i) {
        position[i] = beads[i].position_angstrom;
        residue[i] = beads[i].residue_id;
    }
    // A pair that can change no figure is passed over on its squared distance: farther than the
    // nearest pair found, and than the reach at which its margin would be the smallest or (while
    // violations are counted) below the tolerance. The slack keeps every pair at the boundary.
    constexpr float kSlack = 1.00001f;
    float nearest2 = std::numeric_limits<float>::infinity();
    const auto visit = [&](std::size_t i, std::size_t j) {
        if (i > j) std::swap(i, j);
        if (residue[i] == residue[j]) return;
        const float d2 = distance.squared(position[i], position[j]);
        if (d2 > nearest2) {
            const float e = radius[i] + radius[j];
            if (!(e > 0.0f)) return;
            float reach = scan.min_margin ? *scan.min_margin + e : std::numeric_limits<float>::infinity();
            if (count_violations) reach = std::fmax(reach, e);
            if (reach <= 0.0f || d2 > reach * reach * kSlack) return;
        }
        const float dist = std::sqrt(d2);
        scan.min_distance = scan.min_distance ? fmin_num(*scan.min_distance, dist) : dist;
        if (std::isfinite(*scan.min_distance)) nearest2 = *scan.min_distance * *scan.min_distance * kSlack;
        const float e = radius[i] + radius[j];
        if (!(e > 0.0f)) return;
        const float margin = dist - e;
        scan.min_margin = scan.min_margin ? fmin_num(*scan.min_margin, margin) : margin;
        if (!count_violations || !(margin < -0.001f)) return;
        ++scan.violations;
        const std::pair<std::size_t, std::size_t> pair{i, j};
        if (scan.examples.size() == 4 && !(pair < scan.examples.back())) return;
        if (scan.examples.size() == 4) scan.examples.pop_back();
        scan.examples.insert(std::upper_bound(scan.examples.begin(), scan.examples.end(), pair), pair);
    };

    // A bead at a position that is not a finite number is measured against every other bead
    // (the build refuses such a system right after); the others go through neighbour cells.
    std::vector<std::size_t> finite, other;
    for (std::size_t i = 0; i < beads.size(); ++i) {
        const Triple& p = beads[i].position_angstrom;
        (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) ? finite : other).push_back(i);
    }
    std::vector<bool> measured(beads.size(), false);
    for (const std::size_t i : other) {
        for (std::size_t j = 0; j < beads.size(); ++j)
            if (j != i && !measured[j]) visit(i, j);
        measured[i] = true;
    }

    // Cells at least `cutoff` wide: every pair closer than the cut-off lies in neighbouring cells,
    // so the first scan meets every violation (no clash distance exceeds the widest pair's). Pairs
    // in cells that are not neighbours lie at least the cut-off apart, so the minima found settle
    // once the nearest pair lies within it and the smallest margin below cut-off minus the widest
    // clash distance; until then the cells double, and cells wider than the beads' extent on
    // every open axis (two or fewer along a periodic one) hold every pair. A cell whose beads all
    // belong to one residue is skipped against another such cell of that residue.
    double extent = 0.0;  // the widest span of the finite beads along an axis
    for (int k = 0; k < 3; ++k) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const std::size_t i : finite) {
            lo = std::fmin(lo, beads[i].position_angstrom[k]);
            hi = std::fmax(hi, beads[i].position_angstrom[k]);
        }
        if (hi >= lo) extent = std::fmax(extent, hi - lo);
    }
    const auto axes = pbc_axes(system.pbc);
    const Triple box = placement_box_size_angstrom(system);
    double periodic_length = 0.0;
    for (int k = 0; k < 3; ++k)
        if (axes[k]) periodic_length = std::fmax(periodic_length, static_cast<double>(box[k]));
    if (const auto cell = distance_box_vectors(system))
        for (const Triple& v : *cell) periodic_length = std::fmax(periodic_length, std::sqrt(static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1] + static_cast<double>(v[2]) * v[2]));
    constexpr std::int64_t kMixed = -1;
    for (float cutoff = max_clash + 4.0f; !finite.empty(); cutoff *= 2.0f) {
        auto grid = PeriodicGrid::make(distance, cutoff, true);
        if (!grid) break;  // not reached: every axis is allowed few cells
        for (const std::size_t i : finite) grid->insert(i, beads[i].position_angstrom);
        std::unordered_map<const std::vector<std::size_t>*, std::int64_t> owner;  // residue of a cell, or kMixed
        const auto owner_of = [&](const std::vector<std::size_t>& cell) {
            const auto [it, fresh] = owner.try_emplace(&cell, static_cast<std::int64_t>(beads[cell.front()].residue_id));
            if (fresh)
                for (const std::size_t j : cell)
                    if (static_cast<std::int64_t>(beads[j].residue_id) != it->second) {
                        it->second = kMixed;
                        break;
                    }
            return it->second;
        };
        for (const std::size_t i : finite) {
            const Triple& p = position[i];
            const std::int64_t mine = owner_of(*grid->cell_of(p));
            grid->for_each_near_cell(p, [&](const std::vector<std::size_t>& cell) {
                if (mine != kMixed && owner_of(cell) == mine) return;
                for (const std::size_t j : cell)
                    if (j > i && residue[j] != residue[i]) visit(i, j);
            });
        }
        count_violations = false;
        const bool distance_settled = scan.min_distance && *scan.min_distance <= cutoff;
        const bool margin_settled = !(max_clash > 0.0f) || (scan.min_margin && *scan.min_margin <= cutoff - max_clash);
        // Twice the span bounds it along any direction, the skewed axes of a cell included.
        const bool whole = cutoff >= 2.0 * extent && 3.0 * cutoff > periodic_length;
        if ((distance_settled && margin_settled) || whole || !std::isfinite(cutoff)) break;
    }
    std::vector<PlacementExclusionViolation> examples;
    for (const auto& [i, j] : scan.examples) {
        const EmittedBead& bi = beads[i];
        const EmittedBead& bj = beads[j];
        const float dist = std::sqrt(distance.squared(bi.position_angstrom, bj.position_angstrom));
        const float e = radius[i] + radius[j];
        examples.push_back({static_cast<std::int32_t>(bi.residue_id), bi.residue_name, bi.bead_name, bi.position_angstrom,
                            static_cast<std::int32_t>(bj.residue_id), bj.residue_name, bj.bead_name, bj.position_angstrom, dist, e,
                            dist - e});
    }
    d.min_inter_residue_distance_angstrom = scan.min_distance;
    d.min_exclusion_margin_angstrom = scan.min_margin;
    d.exclusion_violation_count = scan.violations;
    d.exclusion_violation_examples = std::move(examples);
    return d;
}

std::string solvent_algorithm_name(const PlacementOptions& placement, bool multi_zone) {
    const bool seeded = placement.mode == "seeded" && placement.random_seed.has_value();
    const bool random = placement.candidate_source == "random";
    std::string name = multi_zone ? "multi_zone_" : "";
    if (!seeded) return name + "free_volume_count_deterministic_grid";
    return name + (random ? "free_volume_count_seeded_random" : "free_volume_count_seeded_grid");
}

}  // namespace vorn_membrane
