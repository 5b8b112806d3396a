#pragma once
// Sparse cell list over unbounded space: cubic cells keyed by their integer coordinates, each
// holding a chain of caller-chosen item indices threaded through one per-item `next` list. The
// structure stores no positions; callers pass the position with every operation and walk the 27
// cells around a position themselves.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace quor_core {

// Ends a chain and marks an empty cell or link.
inline constexpr std::size_t kSpatialNone = std::numeric_limits<std::size_t>::max();

// Integer coordinates of a cell.
using CellKey = std::array<std::int32_t, 3>;

struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        std::uint64_t h = static_cast<std::uint32_t>(k[0]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k[1]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k[2]);
        h *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};

using CellMap = std::unordered_map<CellKey, std::size_t, CellKeyHash>;

// floor(f / cell_size) as a 32-bit integer, saturating at the integer range; NaN gives 0.
inline std::int32_t spatial_cell_coord(float f, float cell_size) noexcept {
    const float c = std::floor(f / cell_size);
    if (std::isnan(c)) return 0;
    // 2^31 is exactly representable; every float below it converts without overflow.
    if (c >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (c <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(c);
}
// The cell coordinate triple of a position.
inline CellKey spatial_cell_key(const std::array<float, 3>& position, float cell_size) noexcept {
    return {spatial_cell_coord(position[0], cell_size), spatial_cell_coord(position[1], cell_size),
            spatial_cell_coord(position[2], cell_size)};
}

struct SpatialHash {
    std::vector<std::size_t> next;  // next[i]: the item after i in i's cell, or kSpatialNone
    CellMap cells;                  // cell -> most recently inserted item
    float cell_size = 1e-6f;        // at least 1e-6

    // Empty hash with room for max(capacity, 1) cells; cell sizes not above 1e-6 become 1e-6.
    static SpatialHash with_capacity(std::size_t capacity, float cell_size);

    void insert(std::size_t item, const std::array<float, 3>& position);

    // First item of the cell, or kSpatialNone.
    std::size_t head(const CellKey& key) const {
        const auto it = cells.find(key);
        return it == cells.end() ? kSpatialNone : it->second;
    }
};

}  // namespace quor_core
