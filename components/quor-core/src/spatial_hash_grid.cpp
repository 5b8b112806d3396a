/*
 * Bins item indices into cubic cells, the items of a cell forming a linked chain through `next`.
 * The constructor picks the storage once: flat arrays over the box if the cell count fits
 * kMaxDenseCells, otherwise a hash map of occupied cells. In the flat form, positions outside the
 * box fall into border cells, and occupied cells form a second linked list. No positions are
 * stored, so remove and update need the position the item was inserted with, and an item must be
 * removed before it is inserted again.
 */
#include "quor_core/spatial_hash_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quor_core {

namespace {

// ceil(extent / cell) cells for a positive finite extent, at least 1; otherwise 1.
std::int32_t axis_cells(float extent, float cell_size) {
    // Written as a negation so that NaN also gives one cell, like a flat or inverted box.
    if (!(extent > 0.0f) || !std::isfinite(extent)) return 1;
    const float n = std::ceil(extent / cell_size);
    // Converting a float this large to int32 would be undefined, so it is capped first.
    if (n >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return std::max<std::int32_t>(static_cast<std::int32_t>(n), 1);
}

// Index of cell coordinate c on an axis starting at o with n cells, clamped into [0, n - 1].
inline std::size_t clamp_axis(std::int32_t c, std::int32_t o, std::int32_t n) {
    if (c < o) return 0;
    const std::int64_t d = static_cast<std::int64_t>(c) - o;  // saturating difference fits in 64 bits
    // With o = -2 and n = 4, coordinate 0 gives index 2 and coordinate 9 gives 3, the last cell.
    return static_cast<std::size_t>(std::min<std::int64_t>(d, n - 1));
}

void grow_next(std::vector<std::size_t>& next, std::size_t item) {
    if (item >= next.size()) next.resize(item + 1, kSpatialNone);
}

// Unlinks `item` from the chain starting at `head`; returns false when it is not in the chain.
bool unlink(std::size_t& head, std::vector<std::size_t>& next, std::size_t item) {
    // `head` is a reference into the cell storage, so removing the first item rewrites the cell
    // itself.
    if (head == kSpatialNone) return false;
    if (head == item) {
        head = next[item];
        return true;
    }
    // Looks one link ahead, because the predecessor is the one that has to be relinked.
    for (std::size_t cur = head; next[cur] != kSpatialNone; cur = next[cur]) {
        if (next[cur] == item) {
            next[cur] = next[item];
            return true;
        }
    }
    return false;
}

}  // namespace

SpatialHashGrid::SpatialHashGrid(const std::array<float, 3>& lower, const std::array<float, 3>& upper,
                                 float cell_size)
    : layout_(make_layout(lower, upper, cell_size)) {}

std::variant<SpatialHashGrid::Dense, SpatialHashGrid::Sparse> SpatialHashGrid::make_layout(
    const std::array<float, 3>& lower, const std::array<float, 3>& upper, float cell_size) {
    const float cs = cell_size > 1e-6f ? cell_size : 1e-6f;
    std::array<std::int32_t, 3> dims{};
    CellKey origin{};
    for (int k = 0; k < 3; ++k) {
        dims[k] = axis_cells(upper[k] - lower[k], cs);
        origin[k] = std::isfinite(lower[k]) ? spatial_cell_coord(lower[k], cs) : 0;
    }
    std::uint64_t total = 0;
    // Three 31-bit counts can exceed 64 bits. After an overflow `total` is meaningless, which is
    // why the flag is tested before the limit.
    const bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(dims[0]),
                                                 static_cast<std::uint64_t>(dims[1]), &total) ||
                          __builtin_mul_overflow(total, static_cast<std::uint64_t>(dims[2]), &total);
    if (overflow || total > kMaxDenseCells) {
        Sparse s;
        s.cell_size = cs;
        return s;
    }
    Dense d;
    d.heads.assign(total, kSpatialNone);
    d.occupied_next.assign(total, kSpatialNone);
    // A cell's flag is 1 exactly while its chain is empty; insert and remove keep the two in step.
    d.cell_empty.assign(total, 1);
    d.dims = dims;
    d.origin_cell = origin;
    d.cell_size = cs;
    return d;
}

std::size_t SpatialHashGrid::flat_cell_index_with_cell(const std::array<float, 3>& position,
                                                       const CellKey& origin_cell,
                                                       const std::array<std::int32_t, 3>& dims,
                                                       float cell_size) noexcept {
    const CellKey c = spatial_cell_key(position, cell_size);
    const std::size_t ix = clamp_axis(c[0], origin_cell[0], dims[0]);
    const std::size_t iy = clamp_axis(c[1], origin_cell[1], dims[1]);
    const std::size_t iz = clamp_axis(c[2], origin_cell[2], dims[2]);
    // z varies fastest: with dims 4, 3, 5 the cell (1, 2, 3) gets (1 * 3 + 2) * 5 + 3 = 28.
    return (ix * static_cast<std::size_t>(dims[1]) + iy) * static_cast<std::size_t>(dims[2]) + iz;
}

// Empties the grid but keeps its layout, bounds and cell size, so it can be refilled at once.
void SpatialHashGrid::clear() {
    if (auto* d = std::get_if<Dense>(&layout_)) {
        std::fill(d->heads.begin(), d->heads.end(), kSpatialNone);
        std::fill(d->occupied_next.begin(), d->occupied_next.end(), kSpatialNone);
        std::fill(d->cell_empty.begin(), d->cell_empty.end(), std::uint8_t{1});
        d->next.clear();
        d->occupied_head = kSpatialNone;
        d->item_count = 0;
    } else {
        auto& s = std::get<Sparse>(layout_);
        s.cells.clear();
        s.next.clear();
        s.item_count = 0;
    }
}

void SpatialHashGrid::insert(std::size_t item, const std::array<float, 3>& position) {
    if (auto* d = std::get_if<Dense>(&layout_)) {
        grow_next(d->next, item);
        const std::size_t cell = flat_cell_index_with_cell(position, d->origin_cell, d->dims, d->cell_size);
        // The old head must be linked before it is overwritten, or the rest of the chain is lost.
        d->next[item] = d->heads[cell];
        d->heads[cell] = item;
        // Only the first item puts a cell on the occupied list; linking it again would corrupt
        // that list.
        if (d->cell_empty[cell]) {
            d->cell_empty[cell] = 0;
            d->occupied_next[cell] = d->occupied_head;
            d->occupied_head = cell;
        }
        // One past the highest index inserted, not the number of items held: items 0 and 7 give 8.
        // Removal does not lower it.
        d->item_count = std::max(d->item_count, item + 1);
    } else {
        auto& s = std::get<Sparse>(layout_);
        grow_next(s.next, item);
        auto [it, inserted] = s.cells.try_emplace(spatial_cell_key(position, s.cell_size), kSpatialNone);
        s.next[item] = it->second;
        it->second = item;
        s.item_count = std::max(s.item_count, item + 1);
    }
}

void SpatialHashGrid::remove(std::size_t item, const std::array<float, 3>& position) {
    if (auto* d = std::get_if<Dense>(&layout_)) {
        const std::size_t cell = flat_cell_index_with_cell(position, d->origin_cell, d->dims, d->cell_size);
        // Stops if the item is not in this cell, or if others remain there; the occupied list
        // changes only when the last item leaves.
        if (!unlink(d->heads[cell], d->next, item) || d->heads[cell] != kSpatialNone) return;
        d->cell_empty[cell] = 1;
        if (d->occupied_head == cell) {
            d->occupied_head = d->occupied_next[cell];
        } else {
            // Finding the predecessor takes time proportional to the number of occupied cells.
            for (std::size_t c = d->occupied_head; c != kSpatialNone; c = d->occupied_next[c]) {
                if (d->occupied_next[c] == cell) {
                    d->occupied_next[c] = d->occupied_next[cell];
                    break;
                }
            }
        }
        d->occupied_next[cell] = kSpatialNone;
    } else {
        auto& s = std::get<Sparse>(layout_);
        if (s.cells.empty()) return;
        const auto it = s.cells.find(spatial_cell_key(position, s.cell_size));
        if (it == s.cells.end()) return;
        // An emptied cell is erased, so the map holds occupied cells only.
        if (unlink(it->second, s.next, item) && it->second == kSpatialNone) s.cells.erase(it);
    }
}

void SpatialHashGrid::update(std::size_t item, const std::array<float, 3>& old_position,
                             const std::array<float, 3>& new_position) {
    const float cs = cell_size();
    if (spatial_cell_key(old_position, cs) == spatial_cell_key(new_position, cs)) return;
    // Removal comes first, because insert overwrites the `next[item]` link that the old chain
    // needs to close its gap.
    remove(item, old_position);
    insert(item, new_position);
}

float SpatialHashGrid::cell_size() const noexcept {
    return std::visit([](const auto& l) { return l.cell_size; }, layout_);
}

std::size_t SpatialHashGrid::item_count() const noexcept {
    return std::visit([](const auto& l) { return l.item_count; }, layout_);
}

const std::vector<std::size_t>& SpatialHashGrid::next() const noexcept {
    return std::visit([](const auto& l) -> const std::vector<std::size_t>& { return l.next; }, layout_);
}

}  // namespace quor_core
