/*
 * Groups item indices by grid cell: the map holds each cell's newest item, and `next` links it to
 * the older ones, ending in kSpatialNone.
 */
#include "quor_core/spatial_hash.hpp"

#include <algorithm>
#include <cmath>

namespace quor_core {

SpatialHash SpatialHash::with_capacity(std::size_t capacity, float cell_size) {
    SpatialHash hash;
    // A negative or NaN size also ends up at the floor.
    hash.cell_size = cell_size > 1e-6f ? cell_size : 1e-6f;
    hash.cells.reserve(std::max<std::size_t>(capacity, 1));
    return hash;
}

void SpatialHash::insert(std::size_t item, const std::array<float, 3>& position) {
    if (item >= next.size()) next.resize(item + 1, kSpatialNone);
    auto [it, inserted] = cells.try_emplace(spatial_cell_key(position, cell_size), kSpatialNone);
    next[item] = it->second;
    it->second = item;
}

}  // namespace quor_core
