#pragma once
// Close pairs of points under the minimum image of an axis-aligned periodic box, found on a cell
// grid that wraps around the box's faces. The points need not lie in the box: each is binned by
// its position wrapped into it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quor_core/pbc.hpp"
#include "quor_core/spatial_hash_grid.hpp"

namespace vorn_pack {

// Calls visit(i, j, d2, shifted) once for each pair of the `count` points (position(i) gives point
// i) closer than `cutoff` under the minimum image, with the squared minimum-image distance and
// whether that image is shifted from the points as given (two atoms of one rigid molecule meet
// only through a shifted image). Stops, returning false, when `visit` returns false.
template <class Position, class Visit>
bool for_each_periodic_pair(std::size_t count, Position&& position, float cutoff, const quor_core::PbcBox& pbc,
                            Visit&& visit) {
    const float t = cutoff;
    const float pad = std::max(t, 1e-6f);
    if (count == 0) return true;
    // Cells at least as wide as the cutoff, and no more of them than the points call for: a box
    // long beside its contents gets wider cells, so the table stays small and every close pair
    // still lies in neighbouring cells.
    const double budget = std::clamp(2.0 * static_cast<double>(count), 27.0, 16'000'000.0);
    const auto cells_for = [&](double width, std::array<std::int64_t, 3>& per_axis) {
        double product = 1.0;
        for (int k = 0; k < 3; ++k) {
            per_axis[k] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(static_cast<double>(pbc.length[k]) / width, 1e12)));
            product *= static_cast<double>(per_axis[k]);
        }
        return product;
    };
    std::array<std::int64_t, 3> n{};
    double width = std::max(static_cast<double>(pad),
                            std::cbrt(static_cast<double>(pbc.length[0]) * pbc.length[1] * pbc.length[2] / budget));
    while (cells_for(width, n) > budget) width *= 1.25;
    std::vector<std::size_t> head(static_cast<std::size_t>(n[0] * n[1] * n[2]), quor_core::kSpatialNone);
    std::vector<std::size_t> next(count, quor_core::kSpatialNone);
    auto cell_coord = [&](const quor_core::Row3& p) {
        std::array<std::int64_t, 3> c{};
        for (int k = 0; k < 3; ++k) {
            float r = p[k] - pbc.min[k];
            r -= std::floor(r / pbc.length[k]) * pbc.length[k];
            c[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(r / (pbc.length[k] / static_cast<float>(n[k]))), 0,
                                            n[k] - 1);
        }
        return c;
    };
    auto flat = [&](const std::array<std::int64_t, 3>& c) {
        return static_cast<std::size_t>((c[0] * n[1] + c[1]) * n[2] + c[2]);
    };
    // False when the pair is close and `visit` asks to stop.
    auto pair = [&](std::size_t i, std::size_t j) {
        const quor_core::Row3& a = position(i);
        const quor_core::Row3& b = position(j);
        float d[3];
        bool shifted = false;
        for (int k = 0; k < 3; ++k) {
            d[k] = a[k] - b[k];
            const float cells = std::round(d[k] / pbc.length[k]);
            d[k] -= cells * pbc.length[k];
            shifted |= cells != 0.0f;
        }
        const float d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
        return !(t * t > d2) || visit(i, j, d2, shifted);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = cell_coord(position(i));
        std::size_t seen[27];
        int seen_count = 0;
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    const std::array<std::int64_t, 3> nc{((c[0] + dx) % n[0] + n[0]) % n[0],
                                                         ((c[1] + dy) % n[1] + n[1]) % n[1],
                                                         ((c[2] + dz) % n[2] + n[2]) % n[2]};
                    const std::size_t id = flat(nc);
                    if (std::find(seen, seen + seen_count, id) != seen + seen_count) continue;
                    seen[seen_count++] = id;
                    for (std::size_t j = head[id]; j != quor_core::kSpatialNone; j = next[j]) {
                        if (!pair(i, j)) return false;
                    }
                }
            }
        }
        const std::size_t id = flat(c);
        next[i] = head[id];
        head[id] = i;
    }
    return true;
}

}  // namespace vorn_pack
