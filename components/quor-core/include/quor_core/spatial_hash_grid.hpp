#pragma once
// Cell list over a bounding box. Up to 16,000,000 cells it is a dense array of cells (z varying
// fastest) with a per-cell empty flag and a list of the non-empty cells; larger or unbounded boxes
// fall back to a hash of the occupied cells. Positions outside the box fall into the boundary
// cells of a dense grid. Items are caller-chosen indices chained through a per-item `next` list;
// no positions are stored, and an item may be in the grid at most once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "quor_core/spatial_hash.hpp"

namespace quor_core {

class SpatialHashGrid {
public:
    static constexpr std::uint64_t kMaxDenseCells = 16'000'000;

    struct Dense {
        std::vector<std::size_t> heads;          // per cell: first item, or kSpatialNone
        std::vector<std::size_t> next;           // per item: next item of its cell, or kSpatialNone
        std::vector<std::size_t> occupied_next;  // per cell: next non-empty cell, or kSpatialNone
        std::vector<std::uint8_t> cell_empty;    // per cell: 1 when the cell holds no item
        std::size_t occupied_head = kSpatialNone;  // most recently filled non-empty cell
        std::size_t item_count = 0;              // one more than the largest item inserted
        std::array<std::int32_t, 3> dims{1, 1, 1};
        CellKey origin_cell{0, 0, 0};
        float cell_size = 1e-6f;
    };

    struct Sparse {
        std::vector<std::size_t> next;
        CellMap cells;  // non-empty cells only
        std::size_t item_count = 0;
        float cell_size = 1e-6f;
    };

    // Empty grid over [lower, upper] with cubic cells of `cell_size` (at least 1e-6).
    SpatialHashGrid(const std::array<float, 3>& lower, const std::array<float, 3>& upper, float cell_size);

    void clear();
    void insert(std::size_t item, const std::array<float, 3>& position);
    // Takes the item out of the cell of `position`; nothing happens when it is not there.
    void remove(std::size_t item, const std::array<float, 3>& position);
    // Moves the item when the (unclamped) cell of its position changes.
    void update(std::size_t item, const std::array<float, 3>& old_position, const std::array<float, 3>& new_position);

    // Dense cell number of a position, each axis clamped into [0, dims - 1].
    static std::size_t flat_cell_index_with_cell(const std::array<float, 3>& position, const CellKey& origin_cell,
                                                 const std::array<std::int32_t, 3>& dims, float cell_size) noexcept;

    bool is_dense() const noexcept { return std::holds_alternative<Dense>(layout_); }
    const Dense* dense() const noexcept { return std::get_if<Dense>(&layout_); }
    const Sparse* sparse() const noexcept { return std::get_if<Sparse>(&layout_); }
    float cell_size() const noexcept;
    std::size_t item_count() const noexcept;
    const std::vector<std::size_t>& next() const noexcept;

private:
    static std::variant<Dense, Sparse> make_layout(const std::array<float, 3>& lower,
                                                   const std::array<float, 3>& upper, float cell_size);

    std::variant<Dense, Sparse> layout_;
};

}  // namespace quor_core
