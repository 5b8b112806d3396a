#pragma once
// Points grouped by the cubic cells of quor_core's spatial hash (the same integer cell of a
// position), for scans over every pair of points in neighbouring cells. Each occupied cell holds
// a contiguous run of points in ascending point order, with the coordinates copied as a struct of
// arrays; an open-addressing table maps the occupied cells to their runs. A pair scan visits
// every occupied cell once with itself and with the 13 of its 26 neighbours that follow it, so
// every unordered pair of points in the same or neighbouring cells is met exactly once.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "quor_core/spatial_hash.hpp"

namespace vorn_build::detail {

class CellGroups {
public:
    // Neighbour offsets are numbered (dx + 1) * 9 + (dy + 1) * 3 + (dz + 1), each of dx, dy, dz in
    // {-1, 0, 1}: x outermost, as quor_core's neighbourhood walk orders its cells. The own cell is
    // number 13; the offset of the reverse direction is 26 minus the number.
    static constexpr int kOwnCell = 13;

    // Cell sizes not above 1e-6 become 1e-6, as in the spatial hash.
    template <class PositionOf>
    CellGroups(std::size_t count, float cell_size, PositionOf&& position_of) {
        cell_size = cell_size > 1e-6f ? cell_size : 1e-6f;
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * count, 16));
        mask_ = capacity - 1;
        table_.assign(capacity, kEmpty);
        std::vector<std::size_t> cell_of(count);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < count; ++i) {
            const quor_core::CellKey key = quor_core::spatial_cell_key(position_of(i), cell_size);
            std::size_t slot = quor_core::CellKeyHash{}(key) & mask_;
            while (table_[slot] != kEmpty && !same(keys_[table_[slot]], key)) slot = (slot + 1) & mask_;
            if (table_[slot] == kEmpty) {
                table_[slot] = keys_.size();
                keys_.push_back(key);
                sizes.push_back(0);
            }
            cell_of[i] = table_[slot];
            ++sizes[cell_of[i]];
        }
        start_.assign(keys_.size() + 1, 0);
        for (std::size_t c = 0; c < keys_.size(); ++c) start_[c + 1] = start_[c] + sizes[c];
        std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
        x.resize(count);
        y.resize(count);
        z.resize(count);
        point.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = fill[cell_of[i]]++;
            const std::array<float, 3>& p = position_of(i);
            x[at] = p[0];
            y[at] = p[1];
            z[at] = p[2];
            point[at] = i;
        }
    }

    // Calls visit(a, b, offset) for every pair of grouped positions a, b (indices into x, y, z and
    // point) whose cells are neighbours or the same; offset numbers the cell of b relative to the
    // cell of a.
    template <class Visit>
    void for_each_pair(Visit&& visit) const {
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        for (std::size_t c = 0; c < keys_.size(); ++c) {
            const std::size_t begin = start_[c], end = start_[c + 1];
            for (std::size_t a = begin; a < end; ++a)
                for (std::size_t b = a + 1; b < end; ++b) visit(a, b, kOwnCell);
            for (int offset = kOwnCell + 1; offset < 27; ++offset) {
                const std::int64_t cx = std::int64_t{keys_[c][0]} + offset / 9 - 1;
                const std::int64_t cy = std::int64_t{keys_[c][1]} + (offset / 3) % 3 - 1;
                const std::int64_t cz = std::int64_t{keys_[c][2]} + offset % 3 - 1;
                if (cx < lo || cx > hi || cy < lo || cy > hi || cz < lo || cz > hi) continue;
                const std::size_t other = find({static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy),
                                                static_cast<std::int32_t>(cz)});
                if (other == kEmpty) continue;
                const std::size_t other_begin = start_[other], other_end = start_[other + 1];
                for (std::size_t a = begin; a < end; ++a)
                    for (std::size_t b = other_begin; b < other_end; ++b) visit(a, b, offset);
            }
        }
    }

    std::vector<float> x, y, z;      // grouped coordinates
    std::vector<std::size_t> point;  // grouped position -> original point index

private:
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();

    // Compared field by field: the array comparison may end up as a call to memcmp.
    static bool same(const quor_core::CellKey& a, const quor_core::CellKey& b) noexcept {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    }

    std::size_t find(const quor_core::CellKey& key) const noexcept {
        for (std::size_t slot = quor_core::CellKeyHash{}(key) & mask_;; slot = (slot + 1) & mask_) {
            const std::size_t cell = table_[slot];
            if (cell == kEmpty || same(keys_[cell], key)) return cell;
        }
    }

    std::vector<quor_core::CellKey> keys_;  // per occupied cell, in order of first appearance
    std::vector<std::size_t> start_;        // cell c holds grouped positions [start_[c], start_[c + 1])
    std::vector<std::size_t> table_;        // open addressing: slot -> cell, or kEmpty
    std::size_t mask_ = 0;
};

}  // namespace vorn_build::detail
