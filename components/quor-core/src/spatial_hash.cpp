#include "quor_core/spatial_hash.hpp"

#include <algorithm>
#include <cmath>

namespace quor_core {

std::int32_t spatial_cell_coord(float f, float cell_size) noexcept {
    const float c = std::floor(f / cell_size);
    if (std::isnan(c)) return 0;
    // 2^31 is exactly representable; every float below it converts without overflow.
    if (c >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (c <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(c);
}

CellKey spatial_cell_key(const std::array<float, 3>& position, float cell_size) noexcept {
    return {spatial_cell_coord(position[0], cell_size), spatial_cell_coord(position[1], cell_size),
            spatial_cell_coord(position[2], cell_size)};
}

SpatialHash SpatialHash::with_capacity(std::size_t capacity, float cell_size) {
    SpatialHash hash;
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
