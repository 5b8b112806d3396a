/*
 * Scores a candidate molecule against the atoms already in the grid, as a yes/no test, a graded
 * penalty or a short-range tolerance term. All three walk the neighbours of each candidate atom,
 * and the items stored in the grid must be valid indices into both positions and params.
 */
#include "spatial_hash.hpp"

#include <limits>

namespace vorn_pack {

bool overlaps_params(const quor_core::SpatialHashGrid& grid, std::span<const Row3> cand,
                     std::span<const AtomParams> cand_params, std::span<const Row3> positions,
                     std::span<const AtomParams> params) {
    bool hit = false;
    for (std::size_t i = 0; i < cand.size() && !hit; ++i) {
        const float ri = cand_params[i].radius;
        for_each_neighbor(grid, cand[i], [&](std::size_t j) {
            const float r = ri + params[j].radius;
            // The comparison is strict, so atoms that just touch do not overlap. Returning false
            // ends this walk, and hit ends the outer loop.
            if (r * r > quor_core::squared_distance(cand[i], positions[j])) {
                hit = true;
                return false;
            }
            return true;
        });
    }
    return hit;
}

float overlap_penalty_params(const quor_core::SpatialHashGrid& grid, std::span<const Row3> cand,
                             std::span<const AtomParams> cand_params, std::span<const Row3> positions,
                             std::span<const AtomParams> params, float stop_at) {
    float sum = 0.0f;
    // A bound of zero or less returns 0 before any atom is looked at.
    for (std::size_t i = 0; i < cand.size() && !(sum >= stop_at); ++i) {
        const float ri = cand_params[i].radius;
        for_each_neighbor(grid, cand[i], [&](std::size_t j) {
            const float r = ri + params[j].radius;
            const float d2 = quor_core::squared_distance(cand[i], positions[j]);
            if (r * r > d2) {
                // Radii summing to 3 at squared distance 4 give depth 1 and add 1 to the sum.
                const float depth = std::fmax(r - std::sqrt(std::fmax(d2, 1e-12f)), 0.0f);
                sum += depth * depth;
                // The terms are never negative, so the sum cannot fall back below the bound.
                if (sum >= stop_at) return false;
            }
            return true;
        });
    }
    return sum;
}

// Returns infinity for a real overlap; otherwise sums a soft penalty for pairs inside their short
// radii, where one atom with use_short is enough.
float overlaps_short_tol_params(const quor_core::SpatialHashGrid& grid, std::span<const Row3> cand,
                                std::span<const AtomParams> cand_params, std::span<const Row3> positions,
                                std::span<const AtomParams> params) {
    float v = 0.0f;
    for (std::size_t i = 0; i < cand.size(); ++i) {
        const AtomParams& pi = cand_params[i];
        for_each_neighbor(grid, cand[i], [&](std::size_t j) {
            const AtomParams& pj = params[j];
            const float r = pi.radius + pj.radius;
            const float d2 = quor_core::squared_distance(cand[i], positions[j]);
            if (r * r > d2) {
                v = std::numeric_limits<float>::infinity();
                return true;
            }
            if (!pi.use_short && !pj.use_short) return true;
            const float s = pj.short_radius + pi.short_radius;
            if (s <= 0.0f || d2 >= s * s) return true;
            const float diff = d2 - s * s;
            // The term fades to zero as the distance nears s. With s = 2 and d2 = 3, diff is -1
            // and its square 1, which the scales then weight.
            v += diff * diff * (pj.fscale * pi.fscale) * std::sqrt(pj.short_radius_scale * pi.short_radius_scale);
            return true;
        });
        if (std::isinf(v)) break;
    }
    return v;
}

}  // namespace vorn_pack
