// Placement diagnostics of a finished build and the names of its placement algorithms.

#include <cmath>
#include <limits>
#include <set>

#include "vorn_cg/build_fill.hpp"

namespace vorn_cg {

// Sums up a finished bead list and names the solvent placement method. One pass gathers the
// distinct residues, the bounding box and the number of beads with a positive exclusion scale. A
// second pass compares each pair of beads from different residues through one SystemDistance,
// keeps the smallest distance and the smallest margin, counts violations and stores the first four
// as examples. Its cost grows with the square of the bead count.
PlacementDiagnostics placement_diagnostics(const BuildSystem& system, const std::vector<EmittedBead>& beads) {
    PlacementDiagnostics d;
    d.pbc_axes = pbc_axes(system.pbc);
    d.uses_minimum_image = d.pbc_axes[0] || d.pbc_axes[1] || d.pbc_axes[2];
    d.tolerance_angstrom = 0.001f;
    d.bead_count = beads.size();
    std::set<std::uint32_t> residues;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The box starts inside out so that the first bead can replace both ends. An empty bead list
    // skips the copy into d, so these infinities are not reported as bounds.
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
    // A NaN or negative scale gives radius 0, so such a bead adds nothing to the contact distance.
    const auto clash_radius = [](float s) { return std::isnan(s) ? 0.0f : std::fmax(s, 0.0f) * kReferenceBeadRadiusAngstrom; };
    for (std::size_t i = 0; i < beads.size(); ++i) {
        const EmittedBead& bi = beads[i];
        const float ri = clash_radius(bi.exclusion_scale);
        for (std::size_t j = i + 1; j < beads.size(); ++j) {
            const EmittedBead& bj = beads[j];
            if (bi.residue_id == bj.residue_id) continue;
            const float dist = std::sqrt(distance.squared(bi.position_angstrom, bj.position_angstrom));
            if (!d.min_inter_residue_distance_angstrom) d.min_inter_residue_distance_angstrom = dist;
            else d.min_inter_residue_distance_angstrom = fmin_num(*d.min_inter_residue_distance_angstrom, dist);
            const float e = ri + clash_radius(bj.exclusion_scale);
            // Two beads of zero radius have no contact distance: they count towards the minimum
            // distance but not towards the margin.
            if (!(e > 0.0f)) continue;
            const float margin = dist - e;
            if (!d.min_exclusion_margin_angstrom) d.min_exclusion_margin_angstrom = margin;
            else d.min_exclusion_margin_angstrom = fmin_num(*d.min_exclusion_margin_angstrom, margin);
            // With dist 4.0 and e 4.5 the margin is -0.5, a violation; an overlap within 0.001 is
            // tolerated.
            if (margin < -0.001f) {
                ++d.exclusion_violation_count;
                if (d.exclusion_violation_examples.size() < 4)
                    d.exclusion_violation_examples.push_back(
                        {static_cast<std::int32_t>(bi.residue_id), bi.residue_name, bi.bead_name, bi.position_angstrom,
                         static_cast<std::int32_t>(bj.residue_id), bj.residue_name, bj.bead_name, bj.position_angstrom,
                         dist, e, margin});
            }
        }
    }
    return d;
}

// A seeded name needs both the mode and a stored seed; without them candidate_source has no
// effect.
std::string solvent_algorithm_name(const PlacementOptions& placement, bool multi_zone) {
    const bool seeded = placement.mode == "seeded" && placement.random_seed.has_value();
    const bool random = placement.candidate_source == "random";
    std::string name = multi_zone ? "multi_zone_" : "";
    if (!seeded) return name + "free_volume_count_deterministic_grid";
    return name + (random ? "free_volume_count_seeded_random" : "free_volume_count_seeded_grid");
}

}  // namespace vorn_cg
