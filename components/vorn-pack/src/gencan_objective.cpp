#include "gencan_objective.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quor_core/cancel.hpp"
#include "quor_core/constraint_penalty.hpp"

namespace vorn_pack {

namespace {

// Margin of the kept pair list beyond the contact distance, as a fraction of it.
constexpr float kListMargin = 0.25f;

bool same_box(const std::optional<quor_core::PbcBox>& a, const std::optional<quor_core::PbcBox>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->min == b->min && a->max == b->max && a->length == b->length);
}

std::size_t saturating_count(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.8e19f) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

std::int32_t saturating_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}


constexpr int kHalfShell[13][3] = {{1, 0, 0},  {0, 1, 0},   {0, 0, 1},  {1, -1, 0}, {1, 0, -1},
                                   {0, 1, -1}, {0, 1, 1},   {1, 1, 0},  {1, 0, 1},  {1, -1, -1},
                                   {1, -1, 1}, {1, 1, -1}, {1, 1, 1}};

constexpr auto kFullShell = [] {
    std::array<std::array<int, 3>, 26> shell{};
    int n = 0;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dz = -1; dz <= 1; ++dz) {
                if (dx != 0 || dy != 0 || dz != 0) shell[n++] = {dx, dy, dz};
            }
        }
    }
    return shell;
}();

// The ids of the cells whose pairs with cell `id` are examined from `id`: the half shell, or,
// where a periodic axis has fewer than three cells and so reaches one neighbour through both of
// its faces, every adjacent cell with a higher id, each once. Either way every atom pair counts
// exactly once, and the objective stays continuous.
int neighbor_ids(std::int64_t id, const GridShape& g, bool dedupe, std::int64_t* out) {
    const auto nx = static_cast<std::int64_t>(g.counts[0]);
    const auto ny = static_cast<std::int64_t>(g.counts[1]);
    const auto nz = static_cast<std::int64_t>(g.counts[2]);
    const std::int64_t cz = id / (nx * ny);
    const std::int64_t cy = (id % (nx * ny)) / nx;
    const std::int64_t cx = id % nx;
    int count = 0;
    const int shell_count = dedupe ? 26 : 13;
    for (int o = 0; o < shell_count; ++o) {
        const int* off = dedupe ? kFullShell[o].data() : kHalfShell[o];
        std::int64_t x = cx + off[0], y = cy + off[1], z = cz + off[2];
        if (g.periodic) {
            x = ((x % nx) + nx) % nx;
            y = ((y % ny) + ny) % ny;
            z = ((z % nz) + nz) % nz;
        } else if (x < 0 || x >= nx || y < 0 || y >= ny || z < 0 || z >= nz) {
            continue;
        }
        const std::int64_t nid = x + nx * (y + ny * z);
        if (nid == id) continue;
        if (dedupe) {
            if (nid < id) continue;
            if (std::find(out, out + count, nid) != out + count) continue;
        }
        out[count++] = nid;
    }
    return count;
}

// The pair rule of the objective, specialised on the periodic box, the gradient and the short
// tolerance so that the innermost loop carries no switch of its own. `Listed` pairs come from the
// kept list, which holds pairs of different molecules, not both fixed, and the pairs of a molecule
// that may meet its own images.
template <bool Periodic, bool Gradient, bool Short, bool Listed = false>
struct PairKernel {
    const PairSlot* slots;
    Row3* grad;  // per slot
    Row3 length;
    float value = 0.0f;
    float max_overlap = 0.0f;

    [[gnu::always_inline]] inline void pair(std::size_t a, std::size_t b) {
        const PairSlot& pa = slots[a];
        const PairSlot& pb = slots[b];
        float d[3] = {pa.x - pb.x, pa.y - pb.y, pa.z - pb.z};
        bool shifted = false;
        if constexpr (Periodic) {
            for (int k = 0; k < 3; ++k) {
                // Only a displacement near half the box or beyond can have a nonzero image shift;
                // the test is a superset of |d / l| >= 0.5, so the result is that of the plain rule.
                const float l = length[k];
                if (std::fabs(d[k]) >= 0.49999f * l && l > 0.0f) [[unlikely]] {
                    const float cells = std::round(d[k] / l);
                    d[k] -= cells * l;
                    shifted |= cells != 0.0f;
                }
            }
        }
        const float d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
        const float r = pa.radius + pb.radius;
        // Atoms without a molecule record and two fixed molecules never interact, nor two atoms
        // of one molecule unless through a shifted image; the test is made only for pairs that
        // are close enough to matter.
        const bool hard = r * r > d2;
        if (!hard && !Short) return;
        if constexpr (Listed) {
            // The listing made the molecule test; it lists pairs of one molecule only for a molecule
            // that may meet its own images, and those count only through a shifted image.
            if (pa.mol == pb.mol && !shifted) return;
        } else {
            if (pa.mol == -1 || pb.mol == -1 || (pa.mol == pb.mol && !shifted) || (!pa.movable && !pb.movable)) return;
        }
        if (hard) {
            const float w = pa.fscale * pb.fscale;
            const float diff = d2 - r * r;
            value += w * diff * diff;
            // As fmax: a NaN depth leaves the maximum as it was.
            const float depth = r - std::sqrt(d2);
            if (depth > max_overlap) max_overlap = depth;
            if constexpr (Gradient) {
                const float k = w * 4.0f * diff;
                for (int c = 0; c < 3; ++c) {
                    grad[a][c] += k * d[c];
                    grad[b][c] -= k * d[c];
                }
            }
            return;
        }
        if constexpr (Short) {
            if (!pa.use_short && !pb.use_short) return;
            const float s = pb.short_radius + pa.short_radius;
            if (d2 < s * s) {
                const float w = pa.fscale * pb.fscale;
                const float ws = w * std::sqrt(pb.short_radius_scale * pa.short_radius_scale);
                const float diff = d2 - s * s;
                value += diff * ws * diff;
                if constexpr (Gradient) {
                    const float k = diff * (ws * 4.0f);
                    for (int c = 0; c < 3; ++c) {
                        grad[a][c] += k * d[c];
                        grad[b][c] -= k * d[c];
                    }
                }
            }
        }
    }
};

// Where the pairs come from: every pair of a list, or the cell runs of the grid.
struct PairSource {
    const ObjectiveBuffer& buf;
    const GridShape& g;
    std::size_t count;  // atoms of the plain list, or runs of the grid
    bool grid;
    bool sparse;
    bool dedupe;
    bool use_table;
    float reach;  // no hard overlap is possible at or beyond this distance on one axis
};

// Whether no atom of the run with extent [lo, hi] can be a hard-overlap partner of `p`: on some
// axis every displacement p - q lies outside (-reach, reach) and needs no periodic image. The
// float subtractions are monotone, so the bound holds for each atom's own displacement.
template <bool Periodic>
[[gnu::always_inline]] inline bool out_of_reach(const PairSlot& p, const RunExtent& ext, float reach, const Row3& length) {
    const float c[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
        const float below = c[k] - ext.hi[k];  // the smallest displacement
        const float above = c[k] - ext.lo[k];  // the largest displacement
        if constexpr (Periodic) {
            const float half = 0.49999f * length[k];
            if (!(std::fabs(below) < half && std::fabs(above) < half)) continue;
        }
        if (below >= reach || -above >= reach) return true;
    }
    return false;
}

// Hands every pair of slots that may lie within the source's reach to `kernel.pair`, each pair
// once: all pairs of a plain list, or the pairs of each cell run with itself and with its
// neighbour runs. With `Prune`, atoms farther than the reach from a whole neighbour run on some
// axis are passed over.
template <class Kernel, bool Periodic, bool Prune>
void scan_grid(const PairSource& src, const PairSlot* slots, Kernel& kernel, const Row3& length) {
    const ObjectiveBuffer& buf = src.buf;
    if (!src.grid) {
        for (std::size_t i = 0; i < src.count; ++i) {
            for (std::size_t j = i + 1; j < src.count; ++j) kernel.pair(i, j);
        }
        return;
    }
    for (std::size_t r = 0; r < src.count; ++r) {
        std::int64_t id;
        std::size_t s, e;
        if (!src.sparse) {
            id = static_cast<std::int64_t>(buf.occupied_cells[r]);
            s = buf.cell_starts[static_cast<std::size_t>(id)];
            e = buf.cell_starts[static_cast<std::size_t>(id) + 1];
        } else {
            id = buf.atom_cells[r];
            s = buf.cell_starts[r];
            e = buf.cell_starts[r + 1];
        }
        if (s == e) continue;
        for (std::size_t i = s; i < e; ++i) {
            for (std::size_t j = i + 1; j < e; ++j) kernel.pair(i, j);
        }
        std::int64_t nids[26];
        int nid_count = 0;
        if (src.use_table) {
            const std::int64_t* row = buf.neighbor_table.data() + static_cast<std::size_t>(id) * 13;
            for (int o = 0; o < 13; ++o) {
                if (row[o] >= 0) nids[nid_count++] = row[o];
            }
        } else {
            nid_count = neighbor_ids(id, src.g, src.dedupe, nids);
        }
        for (int o = 0; o < nid_count; ++o) {
            const std::int64_t nid = nids[o];
            std::size_t ns, ne;
            std::size_t run_index = 0;
            if (!src.sparse) {
                ns = buf.cell_starts[static_cast<std::size_t>(nid)];
                ne = buf.cell_starts[static_cast<std::size_t>(nid) + 1];
            } else {
                const auto it = std::lower_bound(buf.atom_cells.begin(), buf.atom_cells.end(), nid);
                if (it == buf.atom_cells.end() || *it != nid) continue;
                run_index = static_cast<std::size_t>(it - buf.atom_cells.begin());
                ns = buf.cell_starts[run_index];
                ne = buf.cell_starts[run_index + 1];
            }
            if (ns == ne) continue;
            const RunExtent& ext = buf.run_extents[src.sparse ? run_index : static_cast<std::size_t>(buf.cell_run[static_cast<std::size_t>(nid)])];
            for (std::size_t i = s; i < e; ++i) {
                if constexpr (Prune) {
                    if (out_of_reach<Periodic>(slots[i], ext, src.reach, length)) continue;
                }
                for (std::size_t j = ns; j < ne; ++j) kernel.pair(i, j);
            }
        }
    }
}

template <bool Periodic, bool Gradient, bool Short>
std::pair<float, float> scan_pairs(const PairSource& src, const PairSlot* slots, Row3* grad, const Row3& length) {
    PairKernel<Periodic, Gradient, Short> kernel{slots, grad, length};
    scan_grid<decltype(kernel), Periodic, !Short>(src, slots, kernel, length);
    return {kernel.value, kernel.max_overlap};
}

// Collects the pairs of atoms of different molecules, not both fixed, that lie closer than
// `reach` (minimum image when periodic): the only pairs the objective can see while no atom
// moves by half the margin that `reach` holds beyond the largest contact distance.
template <bool Periodic>
struct PairCollector {
    const PairSlot* slots;
    Row3 length;
    float reach2;
    std::vector<std::uint32_t>* first;
    std::vector<std::uint32_t>* second;

    [[gnu::always_inline]] inline void pair(std::size_t a, std::size_t b) {
        const PairSlot& pa = slots[a];
        const PairSlot& pb = slots[b];
        if (pa.mol == -1 || pb.mol == -1 || (!pa.movable && !pb.movable)) return;
        if (pa.mol == pb.mol && !(Periodic && pa.self_image)) return;
        float d[3] = {pa.x - pb.x, pa.y - pb.y, pa.z - pb.z};
        if constexpr (Periodic) {
            for (int k = 0; k < 3; ++k) {
                const float l = length[k];
                if (std::fabs(d[k]) >= 0.49999f * l && l > 0.0f) d[k] -= std::round(d[k] / l) * l;
            }
        }
        const float d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
        if (d2 < reach2) {
            first->push_back(static_cast<std::uint32_t>(a));
            second->push_back(static_cast<std::uint32_t>(b));
        }
    }
};

// The candidates' coordinates and molecule keys, one array each.
struct ListColumns {
    const float* x;
    const float* y;
    const float* z;
    const std::int32_t* mol;
    const std::int32_t* movable;
};

// The pair rule of `PairCollector` for atom `i` against the `len` candidates of `c`, without
// branches so that the loop runs on vector lanes: keep[t] is 1 where the pair belongs in the list.
// Periodic coordinates are wrapped into [0, L], so that one whole box at most separates any
// displacement from its nearest image.
template <bool Periodic>
void mark_listed(const ObjectiveBuffer& buf, std::size_t i, const ListColumns& c, std::size_t len, const float* length,
                 const float* half, float reach2, std::int32_t* __restrict keep) {
    const float* __restrict xs = c.x;
    const float* __restrict ys = c.y;
    const float* __restrict zs = c.z;
    const std::int32_t* __restrict ms = c.mol;
    const std::int32_t* __restrict vs = c.movable;
    const float xi = buf.list_x[i], yi = buf.list_y[i], zi = buf.list_z[i];
    const std::int32_t mi = buf.list_mol[i], vi = buf.list_movable[i];
    // Wrapped coordinates do not tell an atom's own molecule from its image: a molecule that may
    // meet its images lists its close pairs of either kind, and the pair rule tells them apart.
    const std::int32_t self = Periodic && buf.slots[i].self_image ? 1 : 0;
    const float lx = length[0], ly = length[1], lz = length[2];
    const float hx = half[0], hy = half[1], hz = half[2];
    for (std::size_t t = 0; t < len; ++t) {
        float dx = xi - xs[t], dy = yi - ys[t], dz = zi - zs[t];
        if constexpr (Periodic) {
            dx -= (static_cast<float>(dx > hx) - static_cast<float>(dx < -hx)) * lx;
            dy -= (static_cast<float>(dy > hy) - static_cast<float>(dy < -hy)) * ly;
            dz -= (static_cast<float>(dz > hz) - static_cast<float>(dz < -hz)) * lz;
        }
        const float d2 = (dx * dx + dy * dy) + dz * dz;
        const std::int32_t near = d2 < reach2 ? 1 : 0;
        const std::int32_t other = (ms[t] != mi ? 1 : 0) | self;
        const std::int32_t recorded = ms[t] != -1 ? 1 : 0;
        const std::int32_t moving = (vs[t] | vi) != 0 ? 1 : 0;
        keep[t] = near & other & recorded & moving;
    }
}

// Lists the pairs of `PairCollector` on a dense grid (every periodic axis at least three cells):
// the half shell of each cell is walked as rows of consecutive cells, which are consecutive slot
// ranges, so each atom meets its candidates in a few straight loops.
// Returns false, listing nothing, where a periodic coordinate cannot be wrapped into the box (far
// beyond it, where float steps exceed the box); the caller then lists with `PairCollector`.
bool list_pairs_dense(ObjectiveBuffer& buf, const GridShape& g, std::size_t run_count, float reach,
                      const Row3& length) {
    const std::size_t slot_count = buf.slots.size();
    buf.list_x.resize(slot_count);
    buf.list_y.resize(slot_count);
    buf.list_z.resize(slot_count);
    buf.list_mol.resize(slot_count);
    buf.list_movable.resize(slot_count);
    float* coords[3] = {buf.list_x.data(), buf.list_y.data(), buf.list_z.data()};
    bool wrapped = true;
    for (std::size_t i = 0; i < slot_count; ++i) {
        const PairSlot& sl = buf.slots[i];
        const float c[3] = {sl.x, sl.y, sl.z};
        for (int k = 0; k < 3; ++k) {
            float v = c[k];
            if (g.periodic) {
                const float l = length[k];
                v -= g.origin[k];
                if (!(v >= 0.0f && v <= l)) v -= std::floor(v / l) * l;
                // NaN stays NaN and is never listed, as in the plain rule.
                if (v < 0.0f || v > l) wrapped = false;
            }
            coords[k][i] = v;
        }
        buf.list_mol[i] = sl.mol;
        buf.list_movable[i] = sl.movable;
    }
    if (!wrapped) return false;
    const float half[3] = {0.5f * length[0], 0.5f * length[1], 0.5f * length[2]};
    const float reach2 = reach * reach;
    const auto nx = static_cast<std::int64_t>(g.counts[0]);
    const auto ny = static_cast<std::int64_t>(g.counts[1]);
    const auto nz = static_cast<std::int64_t>(g.counts[2]);
    const std::size_t* starts = buf.cell_starts.data();
    // Slot range of the cells x0..x1 (inclusive, both inside the axis) of one row.
    auto row_range = [&](std::int64_t row, std::int64_t x0, std::int64_t x1) {
        return std::pair<std::size_t, std::size_t>{starts[static_cast<std::size_t>(row + x0)],
                                                   starts[static_cast<std::size_t>(row + x1 + 1)]};
    };
    constexpr int kRows[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    std::vector<std::uint32_t>& first = buf.list_first;
    std::vector<std::uint32_t>& second = buf.list_second;
    std::size_t count = 0;
    std::vector<std::int32_t>& keep = buf.list_keep;
    ObjectiveBuffer::CandidatePool& pool = buf.pool;
    if (first.size() < slot_count) {
        first.resize(slot_count);
        second.resize(slot_count);
    }
    for (std::size_t r = 0; r < run_count; ++r) {
        const auto id = static_cast<std::int64_t>(buf.occupied_cells[r]);
        const std::size_t s = starts[id];
        const std::size_t e = starts[id + 1];
        if (s == e) continue;
        const std::int64_t cz = id / (nx * ny);
        const std::int64_t cy = (id % (nx * ny)) / nx;
        const std::int64_t cx = id % nx;
        std::pair<std::size_t, std::size_t> ranges[10];
        int range_count = 0;
        // The next cell along x (the slots right after the cell's own), then four rows of three.
        if (cx + 1 < nx) {
            ranges[range_count++] = {e, starts[id + 2]};
        } else if (g.periodic) {
            ranges[range_count++] = row_range(id - cx, 0, 0);
        }
        for (const auto& rowoff : kRows) {
            std::int64_t y = cy + rowoff[0], z = cz + rowoff[1];
            if (g.periodic) {
                y = (y + ny) % ny;
                z = (z + nz) % nz;
            } else if (y < 0 || y >= ny || z < 0 || z >= nz) {
                continue;
            }
            const std::int64_t row = nx * (y + ny * z);
            if (cx - 1 >= 0 && cx + 1 < nx) {
                ranges[range_count++] = row_range(row, cx - 1, cx + 1);
            } else if (!g.periodic) {
                ranges[range_count++] = row_range(row, std::max<std::int64_t>(cx - 1, 0), std::min(cx + 1, nx - 1));
            } else if (cx == 0) {
                ranges[range_count++] = row_range(row, nx - 1, nx - 1);
                ranges[range_count++] = row_range(row, 0, std::min<std::int64_t>(1, nx - 1));
            } else {
                ranges[range_count++] = row_range(row, cx - 1, nx - 1);
                ranges[range_count++] = row_range(row, 0, 0);
            }
        }
        // The candidates of the neighbour cells, gathered once for every atom of the cell.
        std::size_t pooled = 0;
        for (int q = 0; q < range_count; ++q) pooled += ranges[q].second - ranges[q].first;
        if (pool.x.size() < pooled) {
            pool.x.resize(pooled);
            pool.y.resize(pooled);
            pool.z.resize(pooled);
            pool.mol.resize(pooled);
            pool.movable.resize(pooled);
            pool.index.resize(pooled);
        }
        std::size_t at = 0;
        for (int q = 0; q < range_count; ++q) {
            const auto [a, b] = ranges[q];
            const std::size_t len = b - a;
            // One loop for all columns: the ranges are a few atoms long, too short for a copy call each.
            for (std::size_t t = 0; t < len; ++t) {
                pool.x[at + t] = buf.list_x[a + t];
                pool.y[at + t] = buf.list_y[a + t];
                pool.z[at + t] = buf.list_z[a + t];
                pool.mol[at + t] = buf.list_mol[a + t];
                pool.movable[at + t] = buf.list_movable[a + t];
                pool.index[at + t] = static_cast<std::uint32_t>(a + t);
            }
            at += len;
        }
        const ListColumns pooled_cols{pool.x.data(), pool.y.data(), pool.z.data(), pool.mol.data(), pool.movable.data()};
        if (keep.size() < pooled + (e - s)) keep.resize(pooled + (e - s));
        const std::size_t span = pooled + (e - s);
        for (std::size_t i = s; i < e; ++i) {
            if (buf.list_mol[i] == -1) continue;  // an atom without a molecule record meets no one
            if (first.size() < count + span) {
                const std::size_t grown = std::max(first.size() * 2, count + span);
                first.resize(grown);
                second.resize(grown);
            }
            std::uint32_t* fo = first.data();
            std::uint32_t* so = second.data();
            auto mark = [&](const ListColumns& cols, std::size_t len) {
                if (g.periodic) {
                    mark_listed<true>(buf, i, cols, len, length.data(), half, reach2, keep.data());
                } else {
                    mark_listed<false>(buf, i, cols, len, length.data(), half, reach2, keep.data());
                }
            };
            // The rest of the atom's own cell, then the gathered neighbours.
            const std::size_t j0 = i + 1;
            const ListColumns own{buf.list_x.data() + j0, buf.list_y.data() + j0, buf.list_z.data() + j0,
                                  buf.list_mol.data() + j0, buf.list_movable.data() + j0};
            mark(own, e - j0);
            for (std::size_t t = 0; t < e - j0; ++t) {
                fo[count] = static_cast<std::uint32_t>(i);
                so[count] = static_cast<std::uint32_t>(j0 + t);
                count += static_cast<std::size_t>(keep[t]);
            }
            mark(pooled_cols, pooled);
            for (std::size_t t = 0; t < pooled; ++t) {
                fo[count] = static_cast<std::uint32_t>(i);
                so[count] = pool.index[t];
                count += static_cast<std::size_t>(keep[t]);
            }
        }
    }
    first.resize(count);
    second.resize(count);
    return true;
}

// Lists again the pairs of the slots in `moved_slots`, which have moved past the margin since
// they were listed: their pairs leave the list, their listing positions become their present
// ones, and every slot within the reach of one of them, measured from that slot's own listing
// position, joins it again (a pair of two moved slots once). Every other slot is still within
// half the margin of its listing position, so no pair left out can reach the contact distance
// before one of its two atoms moves past the margin. Returns false, changing nothing, where a
// moved slot's position is not finite.
bool relist_moved(ObjectiveBuffer& buf, std::span<const Row3> positions, const Row3& length) {
    const GridShape& g = buf.list_grid;
    const std::size_t slot_count = buf.cell_atoms.size();
    for (const std::uint32_t s : buf.moved_slots) {
        const Row3& p = positions[buf.cell_atoms[s]];
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) return false;
    }
    buf.moved_flag.resize(slot_count);
    for (const std::uint32_t s : buf.moved_slots) {
        buf.list_ref[s] = positions[buf.cell_atoms[s]];
        buf.moved_flag[s] = 1;
    }
    std::uint32_t* first = buf.list_first.data();
    std::uint32_t* second = buf.list_second.data();
    const std::uint8_t* flag = buf.moved_flag.data();
    std::size_t kept = 0;
    const std::size_t listed = buf.list_first.size();
    for (std::size_t q = 0; q < listed; ++q) {
        const std::uint32_t a = first[q], b = second[q];
        first[kept] = a;
        second[kept] = b;
        kept += static_cast<std::size_t>((flag[a] | flag[b]) == 0);
    }
    buf.list_first.resize(kept);
    buf.list_second.resize(kept);
    // Slots by the cell of their listing position, as chains: made from the grid the whole list
    // was made on, then only the moved slots change chains.
    const std::size_t nx = g.counts[0], ny = g.counts[1], nz = g.counts[2];
    const std::size_t cells = nx * ny * nz;
    constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
    if (buf.list_patched == 0) {
        buf.ref_head.assign(cells, kEnd);
        buf.ref_next.resize(slot_count);
        buf.ref_cells.resize(slot_count);
        for (std::size_t c = 0; c < cells; ++c) {
            for (std::size_t t = buf.cell_starts[c]; t < buf.cell_starts[c + 1]; ++t) {
                buf.ref_cells[t] = static_cast<std::uint32_t>(c);
                buf.ref_next[t] = buf.ref_head[c];
                buf.ref_head[c] = static_cast<std::uint32_t>(t);
            }
        }
    }
    for (const std::uint32_t s : buf.moved_slots) {
        const auto c = static_cast<std::uint32_t>(position_to_cell_id(buf.list_ref[s], g));
        const std::uint32_t old = buf.ref_cells[s];
        if (c == old) continue;
        std::uint32_t* link = &buf.ref_head[old];
        while (*link != s) link = &buf.ref_next[*link];
        *link = buf.ref_next[s];
        buf.ref_next[s] = buf.ref_head[c];
        buf.ref_head[c] = s;
        buf.ref_cells[s] = c;
    }
    const float reach2 = buf.list_reach * buf.list_reach;
    const auto sx = static_cast<std::int64_t>(nx), sy = static_cast<std::int64_t>(ny), sz = static_cast<std::int64_t>(nz);
    for (const std::uint32_t i : buf.moved_slots) {
        const Row3& p = buf.list_ref[i];
        const PairSlot& pi = buf.slots[i];
        if (pi.mol == -1) continue;
        const auto id = static_cast<std::int64_t>(buf.ref_cells[i]);
        const std::int64_t cz = id / (sx * sy), cy = (id % (sx * sy)) / sx, cx = id % sx;
        for (int dz = -1; dz <= 1; ++dz) {
            std::int64_t z = cz + dz;
            if (g.periodic) {
                z = (z + sz) % sz;
            } else if (z < 0 || z >= sz) {
                continue;
            }
            for (int dy = -1; dy <= 1; ++dy) {
                std::int64_t y = cy + dy;
                if (g.periodic) {
                    y = (y + sy) % sy;
                } else if (y < 0 || y >= sy) {
                    continue;
                }
                for (int dx = -1; dx <= 1; ++dx) {
                    std::int64_t x = cx + dx;
                    if (g.periodic) {
                        x = (x + sx) % sx;
                    } else if (x < 0 || x >= sx) {
                        continue;
                    }
                    const auto cell = static_cast<std::size_t>(x + sx * (y + sy * z));
                    for (std::uint32_t j = buf.ref_head[cell]; j != kEnd; j = buf.ref_next[j]) {
                        if (j == i || (flag[j] && j < i)) continue;
                        const PairSlot& pj = buf.slots[j];
                        if (pj.mol == -1 || (!pi.movable && !pj.movable)) continue;
                        // A molecule that may meet its own images lists its own close pairs too, as
                        // the whole listing does; the pair rule counts them only through an image.
                        if (pj.mol == pi.mol && !(g.periodic && pi.self_image)) continue;
                        const Row3& r = buf.list_ref[j];
                        float d[3] = {p[0] - r[0], p[1] - r[1], p[2] - r[2]};
                        if (g.periodic) {
                            for (int k = 0; k < 3; ++k) {
                                const float l = length[k];
                                if (std::fabs(d[k]) >= 0.49999f * l && l > 0.0f) d[k] -= std::round(d[k] / l) * l;
                            }
                        }
                        if ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] < reach2) {
                            buf.list_first.push_back(i);
                            buf.list_second.push_back(j);
                        }
                    }
                }
            }
        }
    }
    for (const std::uint32_t s : buf.moved_slots) buf.moved_flag[s] = 0;
    buf.list_patched += buf.moved_slots.size();
    return true;
}

template <bool Periodic, bool Gradient, bool Short>
std::pair<float, float> scan_list(const ObjectiveBuffer& buf, const PairSlot* slots, Row3* grad, const Row3& length) {
    PairKernel<Periodic, Gradient, Short, true> kernel{slots, grad, length};
    const std::uint32_t* a = buf.list_first.data();
    const std::uint32_t* b = buf.list_second.data();
    const std::size_t m = buf.list_first.size();
    for (std::size_t q = 0; q < m; ++q) kernel.pair(a[q], b[q]);
    return {kernel.value, kernel.max_overlap};
}

std::pair<float, float> dispatch_list(bool periodic, bool gradient, bool short_tol, const ObjectiveBuffer& buf,
                                      const PairSlot* slots, Row3* grad, const Row3& length) {
    if (periodic) {
        if (gradient) return short_tol ? scan_list<true, true, true>(buf, slots, grad, length)
                                       : scan_list<true, true, false>(buf, slots, grad, length);
        return short_tol ? scan_list<true, false, true>(buf, slots, grad, length)
                         : scan_list<true, false, false>(buf, slots, grad, length);
    }
    if (gradient) return short_tol ? scan_list<false, true, true>(buf, slots, grad, length)
                                   : scan_list<false, true, false>(buf, slots, grad, length);
    return short_tol ? scan_list<false, false, true>(buf, slots, grad, length)
                     : scan_list<false, false, false>(buf, slots, grad, length);
}

template <bool Periodic, bool Gradient>
std::pair<float, float> scan_pairs_short(bool short_tol, const PairSource& src, const PairSlot* slots, Row3* grad,
                                         const Row3& length) {
    return short_tol ? scan_pairs<Periodic, Gradient, true>(src, slots, grad, length)
                     : scan_pairs<Periodic, Gradient, false>(src, slots, grad, length);
}

std::pair<float, float> dispatch_pairs(bool periodic, bool gradient, bool short_tol, const PairSource& src,
                                       const PairSlot* slots, Row3* grad, const Row3& length) {
    if (periodic) {
        return gradient ? scan_pairs_short<true, true>(short_tol, src, slots, grad, length)
                        : scan_pairs_short<true, false>(short_tol, src, slots, grad, length);
    }
    return gradient ? scan_pairs_short<false, true>(short_tol, src, slots, grad, length)
                    : scan_pairs_short<false, false>(short_tol, src, slots, grad, length);
}

}  // namespace

std::int64_t position_to_cell_id(const Row3& p, const GridShape& g) {
    std::int64_t k[3];
    for (int a = 0; a < 3; ++a) {
        float r = p[a] - g.origin[a];
        // Inside [0, 0.999 L) the wrap subtracts 0 x L; only other positions pay for it.
        if (g.periodic && g.lengths[a] > 0.0f && !(r >= 0.0f && r < 0.999f * g.lengths[a])) {
            r -= std::floor(r / g.lengths[a]) * g.lengths[a];
        }
        std::int64_t v = saturating_i32(std::floor(r / g.width[a]));
        const auto n = static_cast<std::int64_t>(g.counts[a]);
        if (g.periodic) {
            if (v < 0 || v >= n) {
                v %= n;
                if (v < 0) v += n;
            }
        } else {
            v = std::clamp<std::int64_t>(v, 0, n - 1);
        }
        k[a] = v;
    }
    const auto nx = static_cast<std::int64_t>(g.counts[0]);
    const auto ny = static_cast<std::int64_t>(g.counts[1]);
    return k[0] + nx * (k[1] + ny * k[2]);
}

namespace {

// One evaluation of the objective, in stages: the molecule tables, the kept pair list when it
// still holds, else the cell grid (sorting the atoms into cells, filling their slots, listing or
// scanning the pairs), then the constraint penalties.
class PenaltyEvaluation {
public:
    PenaltyEvaluation(const PenaltyInputs& in, ObjectiveBuffer& buf, bool with_gradient)
        : in_(in), buf_(buf), with_gradient_(with_gradient),
          n_(in.considered ? in.considered->size() : in.positions.size()),
          length_(in.pbc ? in.pbc->length : Row3{0.0f, 0.0f, 0.0f}) {}

    Evaluation run();

private:
    std::size_t atom_at(std::size_t i) const { return in_.considered ? (*in_.considered)[i] : i; }
    void fill_slot(PairSlot& slot, std::size_t atom) const;
    void refresh_molecule_tables();
    float contact_distance() const;
    void mark_self_images(bool listed, float list_reach);
    std::optional<std::pair<float, float>> scan_kept_list(float contact);
    std::pair<float, float> scan_on_grid(bool listed, float list_reach);
    GridShape grid_shape(bool listed, float list_reach) const;
    std::pair<float, float> scan_all_pairs(const GridShape& g);
    std::size_t sort_dense(const GridShape& g, std::size_t cells);
    std::size_t sort_sparse(const GridShape& g);
    void fill_slots_and_extents(bool sparse, std::size_t cells, std::size_t run_count);
    std::pair<float, float> list_and_scan(const GridShape& g, std::size_t run_count, bool sparse, bool dedupe,
                                          bool use_table, float list_reach);
    void add_slot_gradient(std::size_t count, bool by_slot_order);
    float add_constraint_penalties(float& value);

    const PenaltyInputs& in_;
    ObjectiveBuffer& buf_;
    const bool with_gradient_;
    const std::size_t n_;
    const Row3 length_;
};

void PenaltyEvaluation::fill_slot(PairSlot& slot, std::size_t atom) const {
    const Row3& p = in_.positions[atom];
    const AtomParams& q = in_.params[atom];
    const std::int64_t mol = buf_.atom_mol[atom];
    slot = PairSlot{p[0], p[1], p[2], q.radius, q.fscale, q.short_radius, q.short_radius_scale,
                    static_cast<std::int32_t>(mol), buf_.atom_movable[atom],
                    static_cast<std::uint8_t>(q.use_short ? 1 : 0),
                    mol >= 0 ? buf_.mol_self[static_cast<std::size_t>(mol)] : std::uint8_t{0}};
}

// Per-atom molecule tables, refreshed when the atom or molecule list is another one.
void PenaltyEvaluation::refresh_molecule_tables() {
    const std::span<const AtomRecord> atoms = in_.atoms;
    const std::vector<MolInfo>& mols = in_.mols;
    ObjectiveBuffer& buf = buf_;
    if (buf.key_atoms == atoms.data() && buf.key_atoms_len == atoms.size() && buf.key_mols == mols.data() &&
        buf.key_mols_len == mols.size()) {
        return;
    }
    buf.atom_mol.assign(atoms.size(), -1);
    buf.atom_movable.assign(atoms.size(), 0);
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        const std::size_t m = static_cast<std::size_t>(std::max(atoms[k].mol_id, 1) - 1);
        if (m < mols.size()) {
            buf.atom_mol[k] = static_cast<std::int64_t>(m);
            buf.atom_movable[k] = mols[m].movable ? 1 : 0;
        }
    }
    buf.mol_reach.assign(mols.size(), 0.0f);
    for (std::size_t m = 0; m < mols.size(); ++m) {
        float reach = mols[m].local_coords.empty() && !mols[m].atom_indices.empty()
                          ? std::numeric_limits<float>::infinity()
                          : 0.0f;
        for (const Row3& l : mols[m].local_coords) reach = std::fmax(reach, std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]));
        buf.mol_reach[m] = reach;
    }
    buf.key_atoms = atoms.data();
    buf.key_atoms_len = atoms.size();
    buf.key_mols = mols.data();
    buf.key_mols_len = mols.size();
    buf.list_valid = false;
}

// Twice the largest contact radius of the considered atoms.
float PenaltyEvaluation::contact_distance() const {
    float contact = 0.0f;
    for (std::size_t i = 0; i < n_; ++i) {
        const AtomParams& q = in_.params[atom_at(i)];
        contact = std::max(contact, q.radius);
        if (in_.use_short_tol && q.use_short) contact = std::max(contact, q.short_radius);
    }
    contact += contact;
    return contact;
}

// Two atoms of one molecule lie at most twice its reach apart, so a shifted image of one is at
// least the shortest edge less that from the other: only a molecule for which that falls within
// the listing reach can meet its own images.
void PenaltyEvaluation::mark_self_images(bool listed, float list_reach) {
    const std::optional<quor_core::PbcBox>& pbc = in_.pbc;
    buf_.mol_self.assign(buf_.mol_reach.size(), 0);
    if (!pbc) return;
    const float shortest = std::fmin(pbc->length[0], std::fmin(pbc->length[1], pbc->length[2]));
    const float reach = listed ? list_reach : std::numeric_limits<float>::infinity();
    for (std::size_t m = 0; m < buf_.mol_reach.size(); ++m)
        buf_.mol_self[m] = !(shortest - 2.0f * buf_.mol_reach[m] > 1.01f * reach) ? 1 : 0;
}

// The pair gradient of the first `count` slots added to the atoms': slot i holds atom
// `cell_atoms[i]`, or, for the all-pairs scan, the i-th considered atom.
void PenaltyEvaluation::add_slot_gradient(std::size_t count, bool by_slot_order) {
    if (!with_gradient_) return;
    ObjectiveBuffer& buf = buf_;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t atom = by_slot_order ? buf.cell_atoms[i] : atom_at(i);
        for (int c = 0; c < 3; ++c) buf.grad_pos[atom][c] += buf.slot_grad[i][c];
    }
}

// The kept pair list, when it was made for these atoms and no atom has moved too far since (the
// few that have are listed again): the scanned value and largest overlap, or nothing.
std::optional<std::pair<float, float>> PenaltyEvaluation::scan_kept_list(float contact) {
    ObjectiveBuffer& buf = buf_;
    const std::span<const Row3> positions = in_.positions;
    const std::span<const AtomParams> params = in_.params;
    if (!(buf.list_valid && buf.list_all == (in_.considered == nullptr) && buf.list_atoms_len == in_.atoms.size() &&
          buf.list_short == in_.use_short_tol && same_box(buf.list_pbc, in_.pbc) &&
          (in_.considered == nullptr ? buf.list_count == n_ : buf.list_considered == *in_.considered))) {
        return std::nullopt;
    }
    const float allowed = 0.5f * 0.99f * (buf.list_reach - contact);
    const float allowed2 = allowed * allowed;
    const std::size_t slot_count = buf.cell_atoms.size();
    // The atoms that moved too far are listed again on their own while they are few (an eighth
    // of the list, a half since it was last made whole); more of them, or an atom at NaN, list
    // every pair again.
    const std::size_t limit = buf.list_patchable && 2 * buf.list_patched < slot_count ? slot_count / 8 : 0;
    bool still = allowed > 0.0f;
    buf.moved_slots.clear();
    // The slots keep their parameters while the parameter list is the one they were filled from
    // and its caller leaves it as it is; only the coordinates are new.
    const bool same_params = buf.params_fixed && buf.slots.size() == slot_count && buf.slot_params == params.data() &&
                             buf.slot_params_len == params.size();
    PairSlot* slots = buf.slots.data();
    for (std::size_t i = 0; still && i < slot_count; ++i) {
        const Row3& p = positions[buf.cell_atoms[i]];
        const Row3& r = buf.list_ref[i];
        const float dx = p[0] - r[0], dy = p[1] - r[1], dz = p[2] - r[2];
        if (same_params) {
            slots[i].x = p[0];
            slots[i].y = p[1];
            slots[i].z = p[2];
        }
        if (!(dx * dx + dy * dy + dz * dz < allowed2)) {
            still = buf.moved_slots.size() < limit;
            buf.moved_slots.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (still) {
        if (!same_params) {
            buf.slots.resize(slot_count);
            for (std::size_t i = 0; i < slot_count; ++i) fill_slot(buf.slots[i], buf.cell_atoms[i]);
            buf.slot_params = params.data();
            buf.slot_params_len = params.size();
        }
        if (!buf.moved_slots.empty()) still = relist_moved(buf, positions, length_);
    }
    if (!still) return std::nullopt;
    if (with_gradient_) buf.slot_grad.assign(slot_count, Row3{0.0f, 0.0f, 0.0f});
    const std::pair<float, float> scanned = dispatch_list(in_.pbc.has_value(), with_gradient_, in_.use_short_tol, buf,
                                                          buf.slots.data(), buf.slot_grad.data(), length_);
    add_slot_gradient(slot_count, true);
    return scanned;
}

// The cell grid over the box, or over the considered atoms' extent in a closed system.
GridShape PenaltyEvaluation::grid_shape(bool listed, float list_reach) const {
    const std::optional<quor_core::PbcBox>& pbc = in_.pbc;
    GridShape g;
    g.cell = std::fmax(in_.fbins * (in_.max_radius + in_.max_radius), 1e-6f);
    if (std::isnan(g.cell)) g.cell = 1e-6f;
    // The grid that lists the pairs needs cells as wide as the listing reach, and no wider:
    // wider cells only offer more candidates.
    if (listed) g.cell = list_reach;
    g.periodic = pbc.has_value();
    if (pbc) {
        g.origin = pbc->min;
        g.lengths = pbc->length;
    } else {
        Row3 lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::infinity()};
        Row3 hi{-lo[0], -lo[1], -lo[2]};
        for (std::size_t i = 0; i < n_; ++i) {
            const Row3& p = in_.positions[atom_at(i)];
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::fmin(lo[a], p[a]);
                hi[a] = std::fmax(hi[a], p[a]);
            }
        }
        g.origin = lo;
        for (int a = 0; a < 3; ++a) g.lengths[a] = std::fmax(hi[a] - lo[a], g.cell);
    }
    return g;
}

// Every pair, without a grid (one whose cell count overflows).
std::pair<float, float> PenaltyEvaluation::scan_all_pairs(const GridShape& g) {
    ObjectiveBuffer& buf = buf_;
    buf.slots.resize(n_);
    buf.slot_grad.assign(n_, Row3{0.0f, 0.0f, 0.0f});
    for (std::size_t i = 0; i < n_; ++i) fill_slot(buf.slots[i], atom_at(i));
    const PairSource src{buf, g, n_, false, false, false, false, 0.0f};
    const std::pair<float, float> scanned = dispatch_pairs(in_.pbc.has_value(), with_gradient_, in_.use_short_tol, src,
                                                           buf.slots.data(), buf.slot_grad.data(), length_);
    add_slot_gradient(n_, false);
    return scanned;
}

// Counting sort of the considered atoms into the cells of a dense grid; the number of occupied
// cells.
std::size_t PenaltyEvaluation::sort_dense(const GridShape& g, std::size_t cells) {
    ObjectiveBuffer& buf = buf_;
    buf.cell_counts.assign(cells, 0);
    buf.atom_cells.clear();
    buf.atom_ids.clear();
    buf.occupied_cells.clear();
    for (std::size_t i = 0; i < n_; ++i) {
        const std::size_t atom = atom_at(i);
        const auto cell = static_cast<std::size_t>(position_to_cell_id(in_.positions[atom], g));
        if (buf.cell_counts[cell] == 0) buf.occupied_cells.push_back(cell);
        ++buf.cell_counts[cell];
        buf.atom_cells.push_back(static_cast<std::int64_t>(cell));
        buf.atom_ids.push_back(atom);
    }
    buf.cell_starts.resize(cells + 1);
    buf.cell_starts[0] = 0;
    for (std::size_t c = 0; c < cells; ++c) buf.cell_starts[c + 1] = buf.cell_starts[c] + buf.cell_counts[c];
    buf.cell_cursor.assign(buf.cell_starts.begin(), buf.cell_starts.end() - 1);
    buf.cell_atoms.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
        buf.cell_atoms[buf.cell_cursor[static_cast<std::size_t>(buf.atom_cells[i])]++] = buf.atom_ids[i];
    }
    return buf.occupied_cells.size();
}

// The considered atoms bucketed by cell on a sparse grid, buckets in cell order; the number of
// buckets.
std::size_t PenaltyEvaluation::sort_sparse(const GridShape& g) {
    ObjectiveBuffer& buf = buf_;
    buf.cell_map.clear();
    buf.bucket_order.clear();
    std::size_t used = 0;
    for (std::size_t i = 0; i < n_; ++i) {
        const std::size_t atom = atom_at(i);
        const std::int64_t cell = position_to_cell_id(in_.positions[atom], g);
        auto [it, inserted] = buf.cell_map.try_emplace(cell, used);
        if (inserted) {
            if (used == buf.buckets.size()) buf.buckets.emplace_back();
            buf.buckets[used].cell = cell;
            buf.buckets[used].atoms.clear();
            buf.bucket_order.push_back(used);
            ++used;
        }
        buf.buckets[it->second].atoms.push_back(atom);
    }
    std::sort(buf.bucket_order.begin(), buf.bucket_order.end(),
              [&](std::size_t a, std::size_t b) { return buf.buckets[a].cell < buf.buckets[b].cell; });
    buf.atom_cells.clear();
    buf.cell_starts.clear();
    buf.cell_atoms.clear();
    for (std::size_t b : buf.bucket_order) {
        buf.atom_cells.push_back(buf.buckets[b].cell);
        buf.cell_starts.push_back(buf.cell_atoms.size());
        buf.cell_atoms.insert(buf.cell_atoms.end(), buf.buckets[b].atoms.begin(), buf.buckets[b].atoms.end());
    }
    buf.cell_starts.push_back(buf.cell_atoms.size());
    return buf.bucket_order.size();
}

// The slots in cell order, and the extent of each run's atoms, for skipping atoms out of reach
// of a whole neighbour run.
void PenaltyEvaluation::fill_slots_and_extents(bool sparse, std::size_t cells, std::size_t run_count) {
    ObjectiveBuffer& buf = buf_;
    const std::size_t slot_count = buf.cell_atoms.size();
    buf.slots.resize(slot_count);
    for (std::size_t i = 0; i < slot_count; ++i) fill_slot(buf.slots[i], buf.cell_atoms[i]);
    buf.slot_params = in_.params.data();
    buf.slot_params_len = in_.params.size();
    if (with_gradient_) buf.slot_grad.assign(slot_count, Row3{0.0f, 0.0f, 0.0f});
    buf.run_extents.resize(run_count);
    if (!sparse) buf.cell_run.resize(cells);
    for (std::size_t r = 0; r < run_count; ++r) {
        std::size_t s0, e0;
        if (!sparse) {
            const std::size_t cell = buf.occupied_cells[r];
            buf.cell_run[cell] = static_cast<std::uint32_t>(r);
            s0 = buf.cell_starts[cell];
            e0 = buf.cell_starts[cell + 1];
        } else {
            s0 = buf.cell_starts[r];
            e0 = buf.cell_starts[r + 1];
        }
        RunExtent& x = buf.run_extents[r];
        const float inf = std::numeric_limits<float>::infinity();
        x.lo = {inf, inf, inf};
        x.hi = {-inf, -inf, -inf};
        for (std::size_t i = s0; i < e0; ++i) {
            const float c[3] = {buf.slots[i].x, buf.slots[i].y, buf.slots[i].z};
            for (int k = 0; k < 3; ++k) {
                // A NaN coordinate makes the extent unusable, which keeps every pair.
                if (std::isnan(c[k])) {
                    x.lo[k] = -inf;
                    x.hi[k] = inf;
                }
                x.lo[k] = std::min(x.lo[k], c[k]);
                x.hi[k] = std::max(x.hi[k], c[k]);
            }
        }
    }
}

// Lists the pairs within the listing reach, keeps the list for the calls that follow, and scans it.
std::pair<float, float> PenaltyEvaluation::list_and_scan(const GridShape& g, std::size_t run_count, bool sparse,
                                                         bool dedupe, bool use_table, float list_reach) {
    ObjectiveBuffer& buf = buf_;
    const std::size_t slot_count = buf.cell_atoms.size();
    const PairSource src{buf, g, run_count, true, sparse, dedupe, use_table, list_reach};
    const bool dense_listed = use_table && list_pairs_dense(buf, g, run_count, list_reach, length_);
    if (dense_listed) {
    } else if (in_.pbc) {
        buf.list_first.clear();
        buf.list_second.clear();
        PairCollector<true> collect{buf.slots.data(), length_, list_reach * list_reach, &buf.list_first,
                                    &buf.list_second};
        scan_grid<PairCollector<true>, true, true>(src, buf.slots.data(), collect, length_);
    } else {
        buf.list_first.clear();
        buf.list_second.clear();
        PairCollector<false> collect{buf.slots.data(), length_, list_reach * list_reach, &buf.list_first,
                                     &buf.list_second};
        scan_grid<PairCollector<false>, false, true>(src, buf.slots.data(), collect, length_);
    }
    buf.list_ref.resize(slot_count);
    for (std::size_t i = 0; i < slot_count; ++i) buf.list_ref[i] = in_.positions[buf.cell_atoms[i]];
    buf.list_valid = true;
    buf.list_all = in_.considered == nullptr;
    buf.list_count = n_;
    if (in_.considered) buf.list_considered = *in_.considered;
    buf.list_atoms_len = in_.atoms.size();
    buf.list_short = in_.use_short_tol;
    buf.list_pbc = in_.pbc;
    buf.list_reach = list_reach;
    buf.list_grid = g;
    buf.list_patchable = dense_listed;
    buf.list_patched = 0;
    return dispatch_list(in_.pbc.has_value(), with_gradient_, in_.use_short_tol, buf, buf.slots.data(),
                         buf.slot_grad.data(), length_);
}

// The pairs found on a cell grid built for this call: listed and kept when a listing reach is
// known, else scanned directly.
std::pair<float, float> PenaltyEvaluation::scan_on_grid(bool listed, float list_reach) {
    ObjectiveBuffer& buf = buf_;
    buf.list_valid = false;
    GridShape g = grid_shape(listed, list_reach);
    std::size_t raw_counts[3];
    bool overflow = false;
    std::size_t cells = 1;
    for (int a = 0; a < 3; ++a) {
        // Across periodic faces the last cell must be as wide as the others, or pairs between
        // the cells on either side of it would go unseen: a periodic axis is divided into
        // whole cells at least the cell size wide.
        const float cells_on_axis = g.lengths[a] / g.cell;
        raw_counts[a] = saturating_count(g.periodic ? std::floor(cells_on_axis) : std::ceil(cells_on_axis));
        g.counts[a] = raw_counts[a] == 0 ? 1 : raw_counts[a];
        g.width[a] = g.periodic ? g.lengths[a] / static_cast<float>(g.counts[a]) : g.cell;
        if (!(g.width[a] >= g.cell)) g.width[a] = g.cell;
        if (__builtin_mul_overflow(cells, g.counts[a], &cells)) overflow = true;
    }
    // Cell numbers are signed 64-bit: a grid with more cells than they reach is scanned as
    // all pairs, like one whose cell count overflows.
    if (cells > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) overflow = true;
    if (overflow) return scan_all_pairs(g);

    const bool sparse = cells > 5'000'000 || cells > std::max<std::size_t>(1024, 8 * n_);
    const bool dedupe = g.periodic && (raw_counts[0] < 3 || raw_counts[1] < 3 || raw_counts[2] < 3);
    // Dense grids keep their neighbour lists from call to call while the grid's shape stays.
    const bool use_table = !sparse && !dedupe;
    if (use_table) {
        const std::array<std::size_t, 4> key{g.counts[0], g.counts[1], g.counts[2], g.periodic ? 1u : 0u};
        if (buf.neighbor_key != key || buf.neighbor_table.size() != cells * 13) {
            buf.neighbor_table.assign(cells * 13, -1);
            for (std::size_t c = 0; c < cells; ++c) {
                std::int64_t ids[26];
                const int k = neighbor_ids(static_cast<std::int64_t>(c), g, false, ids);
                for (int o = 0; o < k; ++o) buf.neighbor_table[c * 13 + static_cast<std::size_t>(o)] = ids[o];
            }
            buf.neighbor_key = key;
        }
    }
    const std::size_t run_count = sparse ? sort_sparse(g) : sort_dense(g, cells);
    fill_slots_and_extents(sparse, cells, run_count);
    const std::size_t slot_count = buf.cell_atoms.size();
    std::pair<float, float> scanned;
    if (listed) {
        scanned = list_and_scan(g, run_count, sparse, dedupe, use_table, list_reach);
    } else {
        float rmax = 0.0f;
        for (const PairSlot& sl : buf.slots) rmax = std::max(rmax, sl.radius);
        const float reach = std::isfinite(rmax) ? rmax + rmax : std::numeric_limits<float>::infinity();
        const PairSource src{buf, g, run_count, true, sparse, dedupe, use_table, reach};
        scanned = dispatch_pairs(in_.pbc.has_value(), with_gradient_, in_.use_short_tol, src, buf.slots.data(),
                                 buf.slot_grad.data(), length_);
    }
    add_slot_gradient(slot_count, true);
    return scanned;
}

// The packing-constraint penalties of the active molecules' atoms, added to `value`; the largest
// sum of one atom.
float PenaltyEvaluation::add_constraint_penalties(float& value) {
    float max_constraint = 0.0f;
    for (const MolInfo& m : in_.mols) {
        if (!m.active || (m.constraints.empty() && m.atom_constraints.empty())) continue;
        for (std::size_t l = 0; l < m.atom_indices.size(); ++l) {
            const std::size_t k = m.atom_indices[l];
            float s = 0.0f;
            auto add = [&](const quor_core::ConstraintSpec& c) {
                const quor_core::ConstraintPenalty p = quor_core::penalty_and_grad(in_.positions[k], c);
                if (p.value > 0.0f) {
                    value += p.value;
                    s += p.value;
                    if (with_gradient_) {
                        for (int a = 0; a < 3; ++a) buf_.grad_pos[k][a] += p.grad[a];
                    }
                }
            };
            for (const auto& c : m.constraints) add(c);
            for (const auto& [at, c] : m.atom_constraints) {
                if (at == l) add(c);
            }
            // `s` sums positive terms only, so it is never NaN: the plain comparison is fmax.
            if (s > max_constraint) max_constraint = s;
        }
    }
    return max_constraint;
}

Evaluation PenaltyEvaluation::run() {
    Evaluation result;
    float value = 0.0f;
    if (in_.include_overlap && n_ >= 2) {
        refresh_molecule_tables();
        // The pairs closer than the contact distance plus a margin are listed once and kept from
        // call to call while no atom has moved by half the margin (minus the growth of the
        // contact distance): until then no other pair can come into contact. The cell grid is
        // built only to list them again.
        const float contact = contact_distance();
        const bool listed = std::isfinite(contact) && contact > 0.0f;
        const float list_reach = contact * (1.0f + kListMargin);
        mark_self_images(listed, list_reach);
        std::optional<std::pair<float, float>> scanned;
        if (listed) scanned = scan_kept_list(contact);
        if (!scanned) scanned = scan_on_grid(listed, list_reach);
        value = scanned->first;
        result.max_overlap = scanned->second;
    }
    result.max_constraint = add_constraint_penalties(value);
    result.value = value;
    return result;
}

}  // namespace

Evaluation compute_penalty(const PenaltyInputs& in, ObjectiveBuffer& buf, bool with_gradient) {
    // Every step of the optimiser evaluates the objective: a run asked to stop ends here.
    quor_core::poll_cancel();
    return PenaltyEvaluation(in, buf, with_gradient).run();
}

namespace {

std::array<Row3, 3> euler_from_trig(float ca, float sa, float cb, float sb, float cc, float sc) {
    return {Row3{ca * cb - sa * sb * cc, ca * sb * cc + sa * cb, sb * sc},
            Row3{-sa * cb * cc - ca * sb, ca * cb * cc - sa * sb, cb * sc}, Row3{sa * sc, -ca * sc, cc}};
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

}  // namespace

std::array<Row3, 3> euler_matrix(float a, float b, float c) {
    return euler_from_trig(std::cos(a), std::sin(a), std::cos(b), std::sin(b), std::cos(c), std::sin(c));
}

std::vector<float> pack_variables(std::span<const Pose> poses, const std::vector<MolInfo>& mols) {
    std::vector<float> x;
    for (std::size_t i = 0; i < mols.size(); ++i) {
        if (!mols[i].active) continue;
        x.insert(x.end(), poses[i].begin(), poses[i].end());
    }
    return x;
}

Bounds build_bounds(const std::vector<MolInfo>& mols, std::span<const Pose> poses) {
    Bounds b;
    for (std::size_t i = 0; i < mols.size(); ++i) {
        const MolInfo& m = mols[i];
        if (!m.active) continue;
        for (int k = 0; k < 3; ++k) {
            b.lower.push_back(m.movable ? -kUnbounded : poses[i][k]);
            b.upper.push_back(m.movable ? kUnbounded : poses[i][k]);
        }
        for (int k = 0; k < 3; ++k) {
            if (!m.rotate) {
                b.lower.push_back(poses[i][3 + k]);
                b.upper.push_back(poses[i][3 + k]);
            } else if (m.rot_bounds) {
                b.lower.push_back((*m.rot_bounds)[k][0]);
                b.upper.push_back((*m.rot_bounds)[k][1]);
            } else {
                b.lower.push_back(-kUnbounded);
                b.upper.push_back(kUnbounded);
            }
        }
    }
    return b;
}

void project_step_into(std::span<const float> x, std::span<const float> d, const Bounds& b, float t,
                       std::vector<float>& y) {
    const std::size_t n = std::min({x.size(), d.size(), b.lower.size(), b.upper.size()});
    y.assign(x.begin(), x.end());
    for (std::size_t i = 0; i < n; ++i) y[i] = std::fmin(b.upper[i], std::fmax(b.lower[i], d[i] * t + x[i]));
}

std::vector<float> project_step(std::span<const float> x, std::span<const float> d, const Bounds& b, float t) {
    std::vector<float> y;
    project_step_into(x, d, b, t, y);
    return y;
}

void update_positions(std::span<const float> x, std::span<Pose> poses, const std::vector<MolInfo>& mols,
                      std::span<AtomRecord> atoms, std::span<Row3> positions, RotationTrig* trig) {
    const bool with_records = !atoms.empty();
    std::size_t k = 0;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < mols.size(); ++i) {
        const MolInfo& m = mols[i];
        if (!m.active) continue;
        if (k + 5 >= x.size()) return;
        for (int v = 0; v < 6; ++v) poses[i][v] = x[k + v];
        RotationTrig::Entry t;
        // The entry of the last call stands while the molecule's angles are the same.
        const bool kept = trig && slot < trig->entries.size() && same_bits(trig->entries[slot].angles[0], x[k + 3]) &&
                          same_bits(trig->entries[slot].angles[1], x[k + 4]) &&
                          same_bits(trig->entries[slot].angles[2], x[k + 5]);
        if (kept) {
            t = trig->entries[slot];
        } else {
            for (int v = 0; v < 3; ++v) {
                t.angles[v] = x[k + 3 + v];
                t.cos[v] = std::cos(t.angles[v]);
                t.sin[v] = std::sin(t.angles[v]);
            }
            if (trig) {
                if (slot < trig->entries.size()) {
                    trig->entries[slot] = t;
                } else {
                    trig->entries.push_back(t);
                }
            }
        }
        ++slot;
        const auto r = euler_from_trig(t.cos[0], t.sin[0], t.cos[1], t.sin[1], t.cos[2], t.sin[2]);
        for (std::size_t j = 0; j < m.atom_indices.size(); ++j) {
            const std::size_t g = m.atom_indices[j];
            const Row3& l = m.local_coords[j];
            Row3 p;
            for (int a = 0; a < 3; ++a) p[a] = x[k + a] + (r[a][0] * l[0] + r[a][1] * l[1] + r[a][2] * l[2]);
            positions[g] = p;
            if (with_records) atoms[g].position = p;
        }
        k += 6;
    }
}

void copy_positions_to_records(const std::vector<MolInfo>& mols, std::span<const Row3> positions,
                               std::span<AtomRecord> atoms) {
    for (const MolInfo& m : mols) {
        if (!m.active) continue;
        for (std::size_t g : m.atom_indices) atoms[g].position = positions[g];
    }
}

void compute_gradient_from_grad_pos_into(std::span<const Row3> grad_pos, std::span<const float> x,
                                         const std::vector<MolInfo>& mols, std::vector<float>& out,
                                         const RotationTrig* trig) {
    out.assign(x.size(), 0.0f);
    std::size_t k = 0;
    std::size_t slot = 0;
    for (const MolInfo& m : mols) {
        if (!m.active) continue;
        if (k + 5 >= x.size()) return;
        const RotationTrig::Entry* cached = nullptr;
        if (trig && slot < trig->entries.size()) {
            const RotationTrig::Entry& t = trig->entries[slot];
            if (same_bits(t.angles[0], x[k + 3]) && same_bits(t.angles[1], x[k + 4]) &&
                same_bits(t.angles[2], x[k + 5])) {
                cached = &t;
            }
        }
        ++slot;
        if (m.movable) {
            Row3 sum{0.0f, 0.0f, 0.0f};
            for (std::size_t g : m.atom_indices) {
                for (int a = 0; a < 3; ++a) sum[a] += grad_pos[g][a];
            }
            for (int a = 0; a < 3; ++a) out[k + a] = sum[a];
        }
        if (m.rotate) {
            const float al = x[k + 3], be = x[k + 4], ga = x[k + 5];
            const float ca = cached ? cached->cos[0] : std::cos(al), sa = cached ? cached->sin[0] : std::sin(al),
                        cb = cached ? cached->cos[1] : std::cos(be), sb = cached ? cached->sin[1] : std::sin(be),
                        cg = cached ? cached->cos[2] : std::cos(ga), sg = cached ? cached->sin[2] : std::sin(ga);
            const std::array<Row3, 3> da{Row3{-sa * cb - ca * sb * cg, ca * cb - sa * sb * cg, 0.0f},
                                         Row3{sa * sb - ca * cb * cg, -sa * cb * cg - ca * sb, 0.0f},
                                         Row3{ca * sg, sa * sg, 0.0f}};
            const std::array<Row3, 3> db{Row3{-ca * sb - sa * cb * cg, ca * cb * cg - sa * sb, cb * sg},
                                         Row3{sa * sb * cg - ca * cb, -ca * sb * cg - sa * cb, -sb * sg},
                                         Row3{0.0f, 0.0f, 0.0f}};
            const std::array<Row3, 3> dg{Row3{sa * sb * sg, -ca * sb * sg, sb * cg},
                                         Row3{sa * cb * sg, -ca * cb * sg, cb * cg}, Row3{sa * cg, -ca * cg, -sg}};
            float ga_sum[3] = {0.0f, 0.0f, 0.0f};
            const std::array<Row3, 3>* mats[3] = {&da, &db, &dg};
            for (std::size_t j = 0; j < m.atom_indices.size(); ++j) {
                const Row3& gp = grad_pos[m.atom_indices[j]];
                const Row3& l = m.local_coords[j];
                for (int t = 0; t < 3; ++t) {
                    const auto& M = *mats[t];
                    float dot = 0.0f;
                    for (int a = 0; a < 3; ++a) dot += gp[a] * (M[a][0] * l[0] + M[a][1] * l[1] + M[a][2] * l[2]);
                    ga_sum[t] += dot;
                }
            }
            for (int t = 0; t < 3; ++t) out[k + 3 + t] = ga_sum[t];
        }
        k += 6;
    }
}

}  // namespace vorn_pack
