// Placement diagnostics of a finished build and the names of its placement algorithms.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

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
    const SystemDistance distance(system);
    const auto clash_radius = [](float s) { return std::isnan(s) ? 0.0f : std::fmax(s, 0.0f) * kReferenceBeadRadiusAngstrom; };
    std::vector<float> radius(beads.size());
    float widest = 0.0f;
    for (std::size_t i = 0; i < beads.size(); ++i) {
        radius[i] = clash_radius(beads[i].exclusion_scale);
        widest = std::fmax(widest, radius[i]);
    }
    const float max_clash = 2.0f * widest;

    // Pairs of different residues in bead order (i ascending, then j ascending); each pair is
    // measured with the system's minimum-image distance.
    struct Scan {
        std::optional<float> min_distance;
        std::optional<float> min_margin;
        std::uint64_t violations = 0;
        std::vector<PlacementExclusionViolation> examples;
    };
    const auto visit = [&](Scan& scan, std::size_t i, std::size_t j) {
        const EmittedBead& bi = beads[i];
        const EmittedBead& bj = beads[j];
        if (bi.residue_id == bj.residue_id) return;
        const float dist = std::sqrt(distance.squared(bi.position_angstrom, bj.position_angstrom));
        scan.min_distance = scan.min_distance ? fmin_num(*scan.min_distance, dist) : dist;
        const float e = radius[i] + radius[j];
        if (!(e > 0.0f)) return;
        const float margin = dist - e;
        scan.min_margin = scan.min_margin ? fmin_num(*scan.min_margin, margin) : margin;
        if (margin < -0.001f) {
            ++scan.violations;
            if (scan.examples.size() < 4)
                scan.examples.push_back({static_cast<std::int32_t>(bi.residue_id), bi.residue_name, bi.bead_name,
                                         bi.position_angstrom, static_cast<std::int32_t>(bj.residue_id), bj.residue_name,
                                         bj.bead_name, bj.position_angstrom, dist, e, margin});
        }
    };
    const auto exhaustive = [&] {
        Scan scan;
        for (std::size_t i = 0; i < beads.size(); ++i)
            for (std::size_t j = i + 1; j < beads.size(); ++j) visit(scan, i, j);
        return scan;
    };
    // Only pairs closer than the cut-off can clash; pairs beyond it are farther apart than any
    // pair found within it once the nearest found pair lies inside it, and their margins exceed
    // cut-off minus the widest clash distance. When the found minima do not settle both figures
    // the cut-off doubles, and the whole scan runs as the last resort.
    const auto gridded = [&](float cutoff) -> std::optional<Scan> {
        auto grid = PeriodicGrid::make(distance, cutoff);
        if (!grid) return std::nullopt;
        for (std::size_t i = 0; i < beads.size(); ++i) grid->insert(i, beads[i].position_angstrom);
        Scan scan;
        std::vector<std::size_t> near;
        for (std::size_t i = 0; i < beads.size(); ++i) {
            near.clear();
            grid->for_each_near(beads[i].position_angstrom, [&](std::size_t j) {
                if (j > i) near.push_back(j);
            });
            std::sort(near.begin(), near.end());
            for (const std::size_t j : near) visit(scan, i, j);
        }
        const bool distance_settled = scan.min_distance && *scan.min_distance < cutoff;
        const bool margin_settled = max_clash <= 0.0f || (scan.min_margin && *scan.min_margin < cutoff - max_clash);
        if (!distance_settled || !margin_settled) return std::nullopt;
        return scan;
    };
    bool finite = true;
    for (const auto& b : beads)
        for (const float x : b.position_angstrom) finite = finite && std::isfinite(x);
    std::optional<Scan> scan;
    if (finite && beads.size() > 64)
        for (float cutoff = max_clash + 4.0f; !scan && cutoff <= 4.0f * (max_clash + 4.0f); cutoff *= 2.0f)
            scan = gridded(cutoff);
    if (!scan) scan = exhaustive();
    d.min_inter_residue_distance_angstrom = scan->min_distance;
    d.min_exclusion_margin_angstrom = scan->min_margin;
    d.exclusion_violation_count = scan->violations;
    d.exclusion_violation_examples = std::move(scan->examples);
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
