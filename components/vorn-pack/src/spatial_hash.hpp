#pragma once
// Overlap tests of a candidate molecule against the atoms already in the run's cell grid, and the
// 27-cell neighbour walk they and the other passes share. Positions are compared directly: no
// periodic images.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "atom_params.hpp"
#include "quor_core/math.hpp"
#include "quor_core/spatial_hash_grid.hpp"

namespace vorn_pack {

using quor_core::Row3;

// Calls visit(item) for every item in the 27 cells around p (dx outermost, dz innermost, each
// chain from its most recent item). A dense grid clamps p's cell to the grid and skips empty and
// outside cells; a sparse grid looks up the absolute cell keys.
template <class Visit>
void for_each_neighbor(const quor_core::SpatialHashGrid& grid, const Row3& p, Visit&& visit) {
    using quor_core::kSpatialNone;
    if (const auto* d = grid.dense()) {
        const float c = d->cell_size;
        std::int64_t k[3];
        for (int a = 0; a < 3; ++a) {
            const std::int64_t raw = static_cast<std::int64_t>(quor_core::spatial_cell_coord(p[a], c)) - d->origin_cell[a];
            k[a] = std::clamp<std::int64_t>(raw, 0, d->dims[a] - 1);
        }
        const std::int64_t ny = d->dims[1], nz = d->dims[2];
        for (int dx = -1; dx <= 1; ++dx) {
            const std::int64_t x = k[0] + dx;
            if (x < 0 || x >= d->dims[0]) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                const std::int64_t y = k[1] + dy;
                if (y < 0 || y >= ny) continue;
                for (int dz = -1; dz <= 1; ++dz) {
                    const std::int64_t z = k[2] + dz;
                    if (z < 0 || z >= nz) continue;
                    const auto cell = static_cast<std::size_t>((x * ny + y) * nz + z);
                    if (d->cell_empty[cell]) continue;
                    for (std::size_t it = d->heads[cell]; it != kSpatialNone; it = d->next[it]) {
                        if (!visit(it)) return;
                    }
                }
            }
        }
        return;
    }
    const auto* s = grid.sparse();
    const quor_core::CellKey key = quor_core::spatial_cell_key(p, s->cell_size);
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dz = -1; dz <= 1; ++dz) {
                const quor_core::CellKey nk{key[0] + dx, key[1] + dy, key[2] + dz};
                const auto found = s->cells.find(nk);
                if (found == s->cells.end()) continue;
                for (std::size_t it = found->second; it != kSpatialNone; it = s->next[it]) {
                    if (!visit(it)) return;
                }
            }
        }
    }
}

bool overlaps_params(const quor_core::SpatialHashGrid& grid, std::span<const Row3> cand,
                     std::span<const AtomParams> cand_params, std::span<const Row3> positions,
                     std::span<const AtomParams> params);
// Sum of squared overlap depths. The sum stops, returning what it has reached, once it reaches
// `stop_at`: enough to tell that it is not below that bound.
float overlap_penalty_params(const quor_core::SpatialHashGrid& grid, std::span<const Row3> cand,
                             std::span<const AtomParams> cand_params, std::span<const Row3> positions,
                             std::span<const AtomParams> params,
                             float stop_at = std::numeric_limits<float>::infinity());
float overlaps_short_tol_params(const quor_core::SpatialHashGrid& grid, std::span<const Row3> cand,
                                std::span<const AtomParams> cand_params, std::span<const Row3> positions,
                                std::span<const AtomParams> params);

}  // namespace vorn_pack
