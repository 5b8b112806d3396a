#pragma once
// Visiting the items of the 27 cells around a position in a quor_core::SpatialHash: cells with x
// offset outermost, then y, then z (each -1, 0, +1), items of one cell newest first.

#include <array>
#include <cstdint>
#include <limits>

#include "quor_core/spatial_hash.hpp"

namespace vorn_build::detail {

// The 27 cells around the cell of `p` in visiting order; cells whose index leaves the 32-bit range
// are skipped.
template <class VisitCell>
void for_each_neighbor_cell(const std::array<float, 3>& p, float cell_size, VisitCell&& visit_cell) {
    const quor_core::CellKey c = quor_core::spatial_cell_key(p, cell_size);
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t x = c[0] + dx;
        if (x < lo || x > hi) continue;
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const std::int64_t y = c[1] + dy;
            if (y < lo || y > hi) continue;
            for (std::int64_t dz = -1; dz <= 1; ++dz) {
                const std::int64_t z = c[2] + dz;
                if (z < lo || z > hi) continue;
                visit_cell(quor_core::CellKey{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                              static_cast<std::int32_t>(z)});
            }
        }
    }
}

template <class Visit>
void for_each_neighbor(const quor_core::SpatialHash& hash, const std::array<float, 3>& p, Visit&& visit) {
    for_each_neighbor_cell(p, hash.cell_size, [&](const quor_core::CellKey& key) {
        for (std::size_t j = hash.head(key); j != quor_core::kSpatialNone; j = hash.next[j]) visit(j);
    });
}

}  // namespace vorn_build::detail
