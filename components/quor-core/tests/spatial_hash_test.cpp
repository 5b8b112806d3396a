/*
 * Checks how points map to grid cells and how items are chained within them, by reading the
 * internal arrays directly. SpatialHash keeps a map from cell to first item, while SpatialHashGrid
 * picks a dense array or a sparse map depending on the number of cells. In both, heads gives the
 * newest item of a cell and next leads to older ones until kSpatialNone. The dense layout also
 * links its occupied cells in a second list of the same form. Many checks depend on the order of
 * earlier inserts and removals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quor_core/spatial_hash.hpp"
#include "quor_core/spatial_hash_grid.hpp"

namespace spatial_hash_test {

using quor_core::CellKey;
using quor_core::kSpatialNone;
using quor_core::SpatialHash;
using quor_core::SpatialHashGrid;

namespace {

using P = std::array<float, 3>;

// Follows the links from head and collects the indices in list order, newest first. The list must
// end in kSpatialNone; an empty one starts with it and gives an empty vector.
std::vector<std::size_t> chain(std::size_t head, const std::vector<std::size_t>& next) {
    std::vector<std::size_t> out;
    for (std::size_t i = head; i != kSpatialNone; i = next[i]) out.push_back(i);
    return out;
}

// The same walk over cells instead of items: the entries are flat cell numbers.
std::vector<std::size_t> occupied(const SpatialHashGrid::Dense& d) {
    return chain(d.occupied_head, d.occupied_next);
}

}  // namespace

// Rounding goes down and not towards zero: -0.1 / 3 gives cell -1 and -5 / 3 gives -2. Otherwise
// the cells on both sides of zero would merge. Values beyond the int32 range stop at its ends, and
// NaN goes to cell 0.
TEST(SpatialCell, CoordinatesFloorAndSaturate) {
    struct Case {
        float f, size;
        std::int32_t cell;
    } cases[] = {
        {2.9f, 3.0f, 0},
        {3.0f, 3.0f, 1},
        {-0.1f, 3.0f, -1},
        {-5.0f, 3.0f, -2},
        {1e30f, 1.0f, std::numeric_limits<std::int32_t>::max()},
        {-1e30f, 1.0f, std::numeric_limits<std::int32_t>::min()},
        {INFINITY, 1.0f, std::numeric_limits<std::int32_t>::max()},
        {NAN, 1.0f, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(quor_core::spatial_cell_coord(c.f, c.size), c.cell) << c.f;
}

TEST(SpatialHash, ChainsItemsPerCell) {
    SpatialHash h = SpatialHash::with_capacity(0, 0.0f);
    // A cell size of zero is raised to a small positive minimum, which keeps the division by it
    // defined.
    EXPECT_EQ(h.cell_size, 1e-6f);

    h = SpatialHash::with_capacity(16, 2.0f);
    h.insert(7, {0.5f, 0.5f, 0.5f});
    // The link array is indexed by item number, so inserting item 7 first makes it 8 long, with
    // unused slots set to kSpatialNone.
    ASSERT_EQ(h.next.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(h.next[i], kSpatialNone);
    h.insert(2, {1.9f, 0.0f, 1.0f});
    h.insert(3, {-0.5f, 0.0f, 0.0f});
    // Item 2 lies in the same cell, as 1.9 / 2 rounds down to 0, and goes in front of 7.
    EXPECT_EQ(chain(h.head({0, 0, 0}), h.next), (std::vector<std::size_t>{2, 7}));
    EXPECT_EQ(chain(h.head({-1, 0, 0}), h.next), (std::vector<std::size_t>{3}));
    EXPECT_EQ(h.head({5, 5, 5}), kSpatialNone);
    EXPECT_EQ(h.cells.size(), 2u);
}

TEST(SpatialHashGrid, DenseConstructionAndCellNumbers) {
    const SpatialHashGrid g({0, 0, 0}, {10, 10, 10}, 3.0f);
    ASSERT_TRUE(g.is_dense());
    const auto& d = *g.dense();
    // The extent divided by the cell size is rounded up: 10 / 3 gives 4 cells per axis, 64 in
    // total.
    EXPECT_EQ(d.dims, (std::array<std::int32_t, 3>{4, 4, 4}));
    EXPECT_EQ(d.origin_cell, (CellKey{0, 0, 0}));
    EXPECT_EQ(d.heads.size(), 64u);
    EXPECT_EQ(d.occupied_head, kSpatialNone);
    // Cells are clamped per axis before flattening as (x * 4 + y) * 4 + z. Here x = -2 becomes 0,
    // y = 11 / 3 gives 3 and z gives 0, so the number is (0 * 4 + 3) * 4 + 0 = 12.
    EXPECT_EQ(SpatialHashGrid::flat_cell_index_with_cell({-5, 11, 2.9f}, d.origin_cell, d.dims, d.cell_size), 12u);
    EXPECT_EQ(SpatialHashGrid::flat_cell_index_with_cell({1e30f, 1e30f, 1e30f}, d.origin_cell, d.dims, 3.0f), 63u);
    EXPECT_EQ(SpatialHashGrid::flat_cell_index_with_cell({NAN, 0, 0}, d.origin_cell, d.dims, 3.0f), 0u);

    // A flat axis and a tiny cell size; an offset origin.
    const SpatialHashGrid flat({-4, 2, 5}, {4, 2, 6}, 0.0f);
    EXPECT_FALSE(flat.is_dense());  // 8e6 x 1 x 1e6 cells
    EXPECT_EQ(flat.cell_size(), 1e-6f);
    const SpatialHashGrid thin({-4, 2, 5}, {4, 2, 6}, 1.0f);
    ASSERT_TRUE(thin.is_dense());
    // An axis without extent still gets one cell; a count of zero would leave no cells at all.
    EXPECT_EQ(thin.dense()->dims, (std::array<std::int32_t, 3>{8, 1, 1}));
    EXPECT_EQ(thin.dense()->origin_cell, (CellKey{-4, 2, 5}));

    const SpatialHashGrid unbounded({-INFINITY, 0, 0}, {INFINITY, 1, 1}, 1.0f);
    ASSERT_TRUE(unbounded.is_dense());
    // An infinite axis has no usable extent and falls back to a single cell with origin 0.
    EXPECT_EQ(unbounded.dense()->dims[0], 1);
    EXPECT_EQ(unbounded.dense()->origin_cell[0], 0);
}

// The limit itself still counts as dense: 250 * 250 * 256 is exactly 16,000,000, while 252 cubed
// is just above. The last case makes sure that an overflowing product is not mistaken for a small
// one.
TEST(SpatialHashGrid, LayoutSwitchesAboveSixteenMillionCells) {
    EXPECT_FALSE(SpatialHashGrid({0, 0, 0}, {252, 252, 252}, 1.0f).is_dense());  // 16,003,008
    EXPECT_TRUE(SpatialHashGrid({0, 0, 0}, {250, 250, 256}, 1.0f).is_dense());   // 16,000,000
    EXPECT_FALSE(SpatialHashGrid({0, 0, 0}, {3e38f, 3e38f, 3e38f}, 1e-6f).is_dense());  // product overflows
}

TEST(SpatialHashGrid, DenseInsertRemoveKeepsChainsAndOccupiedList) {
    SpatialHashGrid g({0, 0, 0}, {10, 10, 10}, 3.0f);
    const P a{1, 1, 1}, b{7, 1, 1};
    g.insert(0, a);
    g.insert(1, a);
    g.insert(2, a);
    g.insert(5, b);
    // A reference to the live arrays, so the later checks see each change made through g.
    const auto& d = *g.dense();
    // Point b has x = 7 / 3, rounded down to 2, which gives flat cell 32.
    const std::size_t ca = 0, cb = (2 * 4 + 0) * 4 + 0;
    EXPECT_EQ(chain(d.heads[ca], d.next), (std::vector<std::size_t>{2, 1, 0}));
    // Cells are put in front when their first item arrives, so the cell of b, filled last, comes
    // first.
    EXPECT_EQ(occupied(d), (std::vector<std::size_t>{cb, ca}));
    // This is the highest item number plus one, not the four items inserted; the gaps 3 and 4 are
    // counted.
    EXPECT_EQ(d.item_count, 6u);

    // Takes an item out of the middle of the chain, so 2 must be linked directly to 0.
    g.remove(1, a);
    EXPECT_EQ(chain(d.heads[ca], d.next), (std::vector<std::size_t>{2, 0}));
    g.remove(1, a);  // no longer there: nothing happens
    // Removal searches only the chain of the cell that the given position falls in, so callers
    // must pass the position the item was stored at.
    g.remove(2, b);  // wrong cell: the item stays
    EXPECT_EQ(chain(d.heads[ca], d.next), (std::vector<std::size_t>{2, 0}));
    g.remove(2, a);
    g.remove(0, a);
    EXPECT_EQ(d.heads[ca], kSpatialNone);
    EXPECT_EQ(d.cell_empty[ca], 1);
    EXPECT_EQ(d.cell_empty[cb], 0);
    EXPECT_EQ(occupied(d), (std::vector<std::size_t>{cb}));
    // Removing items shrinks neither the count nor the link array.
    EXPECT_EQ(d.item_count, 6u);
    EXPECT_EQ(d.next.size(), 6u);

    // Unlinking a cell from the middle of the occupied list.
    g.insert(0, a);
    // This occupies cell (0 * 4 + 2) * 4 + 0 = 8, so the list reads 8, 0, 32 and the next removal
    // unlinks the one in the middle.
    g.insert(3, {1, 7, 1});
    g.remove(0, a);
    EXPECT_EQ(occupied(d), (std::vector<std::size_t>{4 * 2, cb}));
    // The link of an unlinked cell is reset too, so no stale pointer into the list is left behind.
    EXPECT_EQ(d.occupied_next[ca], kSpatialNone);

    g.clear();
    EXPECT_TRUE(d.next.empty());
    EXPECT_EQ(d.item_count, 0u);
    EXPECT_EQ(d.occupied_head, kSpatialNone);
    // Clearing resets the cells but keeps the array of 64 heads; only the item links are dropped.
    EXPECT_EQ(d.heads.size(), 64u);
    for (std::size_t c = 0; c < 64; ++c) ASSERT_TRUE(d.heads[c] == kSpatialNone && d.cell_empty[c] == 1);
}

TEST(SpatialHashGrid, UpdateMovesOnlyWhenTheRawCellChanges) {
    SpatialHashGrid g({0, 0, 0}, {10, 10, 10}, 3.0f);
    g.insert(0, {1, 1, 1});
    g.insert(1, {2, 2, 2});
    const auto& d = *g.dense();
    // Had the item been removed and inserted again, 0 would now stand in front of 1.
    g.update(0, {1, 1, 1}, {2.5f, 0.5f, 0.1f});  // same cell: chains unchanged
    EXPECT_EQ(chain(d.heads[0], d.next), (std::vector<std::size_t>{1, 0}));
    // x = 4 / 3 rounds down to 1, and one step in x is 4 * 4 = 16 cells.
    g.update(0, {1, 1, 1}, {4, 1, 1});
    EXPECT_EQ(chain(d.heads[0], d.next), (std::vector<std::size_t>{1}));
    EXPECT_EQ(chain(d.heads[16], d.next), (std::vector<std::size_t>{0}));

    // Two positions beyond the grid in the same clamped boundary cell but different raw cells:
    // the item is removed and inserted again, so it moves to the front of the chain.
    g.insert(2, {20, 1, 1});
    g.insert(3, {20, 1, 1});
    // The raw cells are 6 and 10, both clamped to 3, which is flat cell 48. Before the update the
    // chain reads 3, 2.
    g.update(2, {20, 1, 1}, {30, 1, 1});
    EXPECT_EQ(chain(d.heads[48], d.next), (std::vector<std::size_t>{2, 3}));
}

TEST(SpatialHashGrid, SparseLayoutErasesEmptiedCells) {
    // A thousand million cells is far above the dense limit, so a map of occupied cells is used.
    SpatialHashGrid g({0, 0, 0}, {1000, 1000, 1000}, 1.0f);
    ASSERT_FALSE(g.is_dense());
    const auto& s = *g.sparse();
    g.insert(4, {-5.5f, 2, 3});
    g.insert(1, {-5.2f, 2.9f, 3.5f});
    g.insert(0, {5000, 0, 0});  // no clamping in the sparse layout
    EXPECT_EQ(s.cells.size(), 2u);
    EXPECT_EQ(chain(s.cells.at({-6, 2, 3}), s.next), (std::vector<std::size_t>{1, 4}));
    EXPECT_EQ(s.item_count, 5u);
    g.remove(4, {-5.5f, 2, 3});
    g.remove(7, {100, 100, 100});  // no such cell
    // Any position inside the same cell will do: the item was stored at -5.2 and is found through
    // -5.5, both in cell -6.
    g.remove(1, {-5.5f, 2, 3});
    // The entry disappears with its last item, so the map holds occupied cells only.
    EXPECT_EQ(s.cells.count({-6, 2, 3}), 0u);
    g.update(0, {5000, 0, 0}, {5000.5f, 0.5f, 0.5f});
    // The map value is the head of the chain, here item 0. The update stays within one cell and
    // leaves it alone.
    EXPECT_EQ(s.cells.at({5000, 0, 0}), 0u);
    g.clear();
    EXPECT_TRUE(s.cells.empty() && s.next.empty());
    EXPECT_EQ(g.item_count(), 0u);
}

}  // namespace spatial_hash_test
