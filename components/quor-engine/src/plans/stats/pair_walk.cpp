// The cell list of the pair walk.

#include "pair_walk.hpp"

#include <algorithm>
#include <limits>

#include "quor_core/error.hpp"

namespace quor_engine::plans::stats {

namespace {

// Below this many pairs the all-pairs loop is as fast as binning.
constexpr std::size_t kMinPairs = 4096;
// Cells are at least the reach times (1 + kMargin) plus kSlack ångström wide, so that rounding in
// the binning can never hide a pair below the reach.
constexpr double kMargin = 1e-4;
constexpr double kSlack = 1e-3;
// Cells per reach along each axis. The cells of one (x, y) column around an entry of A are one run
// of B entries, so finer cells along z only trim the run to the sphere of the reach, while finer
// cells across add runs, each with its own set-up and a loop exit that is hard to predict; on liquid
// densities one reach across and a quarter of it along z walk the fewest pairs for the time.
constexpr double kCellsPerReach[3] = {1.0, 1.0, 4.0};

// Whether the listed rows are finite; `largest` grows to the largest coordinate magnitude among them.
bool finite_rows(std::span<const Row4> rows, std::span<const std::size_t> list, double& largest) {
    for (const std::size_t r : list) {
        if (!std::isfinite(rows[r][0]) || !std::isfinite(rows[r][1]) || !std::isfinite(rows[r][2])) return false;
        for (int k = 0; k < 3; ++k) largest = std::max(largest, static_cast<double>(std::fabs(rows[r][k])));
    }
    return true;
}

}  // namespace

bool PairGrid::build(std::span<const Row4> rows, std::span<const std::size_t> a, std::span<const std::size_t> b,
                     const BoxLengths& box, bool planar, float reach) {
    if (!(reach > 0.0f) || a.size() * b.size() < kMinPairs) return false;
    double largest = 0.0;
    if (!finite_rows(rows, a, largest) || !finite_rows(rows, b, largest)) return false;
    if (box)
        for (int k = 0; k < 3; ++k) largest = std::max(largest, static_cast<double>(std::fabs((*box)[k])));
    // The single-precision displacement, imaged, can be off from the exact one by a few units in the
    // last place of the coordinates: cells are widened by a bound of that error, which only matters
    // for coordinates far out (unwrapped by many boxes).
    const double rounding = std::ldexp(largest, -21);
    const double w_min = static_cast<double>(reach) * (1.0 + kMargin) + kSlack + rounding;
    limit_sq_ = w_min * w_min;
    bound_ = squared_bound(reach);

    const int axes = planar ? 2 : 3;
    for (int k = 0; k < 3; ++k) {
        n_[k] = 1;
        periodic_[k] = false;
        origin_[k] = 0.0;
        width_[k] = 1.0;
        length_[k] = 0.0;
        if (k >= axes) continue;
        const double split = kCellsPerReach[k];
        if (box) {
            const double l = (*box)[k];
            if (!(l > 0.0) || !std::isfinite(l)) return false;
            if (std::floor(l / w_min) < 3.0) return false;
            const double n = std::floor(l * split / w_min);
            periodic_[k] = true;
            length_[k] = l;
            n_[k] = static_cast<std::size_t>(std::min(n, 1024.0));
            width_[k] = l / static_cast<double>(n_[k]);
        } else {
            double lo = rows[b[0]][k], hi = lo;
            for (const std::size_t r : b) {
                lo = std::min<double>(lo, rows[r][k]);
                hi = std::max<double>(hi, rows[r][k]);
            }
            origin_[k] = lo;
            length_[k] = hi - lo;
            n_[k] = static_cast<std::size_t>(std::clamp(std::floor((hi - lo) * split / w_min), 1.0, 1024.0));
            width_[k] = open_width(k, w_min / split);
        }
    }
    // Keep the cell count near the number of entries: sparse grids cost more than they save.
    const std::size_t cap = std::max<std::size_t>(64, 2 * b.size());
    while (n_[0] * n_[1] * n_[2] > cap) {
        const int k = static_cast<int>(std::max_element(n_.begin(), n_.end()) - n_.begin());
        n_[k] /= 2;
        if (periodic_[k]) {
            if (n_[k] < 3) return false;
            width_[k] = length_[k] / static_cast<double>(n_[k]);
        } else {
            width_[k] = open_width(k, w_min / kCellsPerReach[k]);
        }
    }
    // The cells either way that the reach can touch; a periodic axis must hold each of them once.
    for (int k = 0; k < 3; ++k) {
        if (n_[k] == 1 && !periodic_[k]) {
            span_[k] = 0;
            continue;
        }
        span_[k] = static_cast<long>(std::ceil(w_min / width_[k]));
        if (span_[k] > kMaxSpan || (periodic_[k] && n_[k] < static_cast<std::size_t>(2 * span_[k] + 1))) return false;
    }
    const std::size_t n_cells = n_[0] * n_[1] * n_[2];
    entry_.resize(b.size());
    // Padding: the last four entries are read as one group, the lanes past the end masked.
    xs_.assign(b.size() + 3, 0.0f);
    ys_.assign(b.size() + 3, 0.0f);
    zs_.assign(b.size() + 3, 0.0f);
    // Entries go to their cells in list order within each cell. Where the cells' offsets would
    // outgrow the caches, entries are first dealt, in list order and with their coordinates, to
    // blocks of consecutive cells, and each block is then counted and placed on its own, so that
    // no pass writes to more than a few thousand places at a time: the same layout, in time that
    // stays linear in the entries.
    constexpr std::size_t kDirectCells = std::size_t{1} << 15;
    if (n_cells <= kDirectCells) {
        start_.assign(n_cells + 1, 0);
        cell_of_.resize(b.size());
        for (std::size_t j = 0; j < b.size(); ++j) {
            cell_of_[j] = cell_index(rows[b[j]]);
            ++start_[cell_of_[j] + 1];
        }
        for (std::size_t c = 0; c < n_cells; ++c) start_[c + 1] += start_[c];
        std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t j = 0; j < b.size(); ++j) {
            const std::size_t s = fill[cell_of_[j]]++;
            entry_[s] = static_cast<std::uint32_t>(j);
            xs_[s] = rows[b[j]][0];
            ys_[s] = rows[b[j]][1];
            zs_[s] = rows[b[j]][2];
        }
        return true;
    }
    int shift = 0;
    while ((n_cells >> shift) > (std::size_t{1} << 11)) ++shift;
    const std::size_t n_blocks = ((n_cells - 1) >> shift) + 1;
    struct Dealt {
        std::uint32_t j, cell;
        float x, y, z;
    };
    std::vector<std::uint32_t> cells(b.size());
    std::vector<std::size_t> block_start(n_blocks + 1, 0);
    for (std::size_t j = 0; j < b.size(); ++j) {
        cells[j] = static_cast<std::uint32_t>(cell_index(rows[b[j]]));
        ++block_start[(cells[j] >> shift) + 1];
    }
    for (std::size_t blk = 0; blk < n_blocks; ++blk) block_start[blk + 1] += block_start[blk];
    std::vector<Dealt> dealt(b.size());
    {
        std::vector<std::size_t> fill(block_start.begin(), block_start.end() - 1);
        for (std::size_t j = 0; j < b.size(); ++j) {
            const Row4& r = rows[b[j]];
            dealt[fill[cells[j] >> shift]++] = Dealt{static_cast<std::uint32_t>(j), cells[j], r[0], r[1], r[2]};
        }
    }
    start_.assign(n_cells + 1, 0);
    std::vector<std::size_t> fill(std::size_t{1} << shift);
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
        const std::size_t c0 = blk << shift, c1 = std::min(n_cells, (blk + 1) << shift);
        const std::size_t s0 = block_start[blk], s1 = block_start[blk + 1];
        for (std::size_t s = s0; s < s1; ++s) ++start_[dealt[s].cell + 1];
        start_[c0] = s0;
        for (std::size_t c = c0; c < c1; ++c) {
            start_[c + 1] += start_[c];
            fill[c - c0] = start_[c];
        }
        for (std::size_t s = s0; s < s1; ++s) {
            const Dealt& d = dealt[s];
            const std::size_t t = fill[d.cell - c0]++;
            entry_[t] = d.j;
            xs_[t] = d.x;
            ys_[t] = d.y;
            zs_[t] = d.z;
        }
    }
    return true;
}

namespace {

// The rows of `cell` shortened by whole multiples of one another until none shortens any further: a
// basis of the same lattice whose vectors are short and nearly perpendicular.
quor_core::Mat3d reduced_basis(const quor_core::Mat3d& cell) {
    quor_core::Mat3d v = cell;
    const auto dot = [](const std::array<double, 3>& x, const std::array<double, 3>& y) {
        return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
    };
    for (int pass = 0; pass < 64; ++pass) {
        bool changed = false;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                if (i == j) continue;
                const double mu = std::round(dot(v[i], v[j]) / dot(v[j], v[j]));
                if (mu == 0.0 || !std::isfinite(mu)) continue;
                std::array<double, 3> w{};
                for (int k = 0; k < 3; ++k) w[k] = v[i][k] - mu * v[j][k];
                if (dot(w, w) < dot(v[i], v[i]) * (1.0 - 1e-9)) {
                    v[i] = w;
                    changed = true;
                }
            }
        if (!changed) break;
    }
    return v;
}

}  // namespace

bool CellGrid::build(std::span<const Row4> rows, std::span<const std::size_t> a, std::span<const std::size_t> b,
                     const quor_core::CellPair& cell, double reach) {
    if (!(reach > 0.0) || !std::isfinite(reach) || a.size() * b.size() < kMinPairs ||
        b.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    double largest = 0.0;
    if (!finite_rows(rows, a, largest) || !finite_rows(rows, b, largest)) return false;
    const quor_core::Mat3d reduced = reduced_basis(cell.cell);
    // The frame of the cell list: x along the first reduced vector, y in the plane of the first two.
    const auto dot = [](const std::array<double, 3>& x, const std::array<double, 3>& y) {
        return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
    };
    for (int k = 0; k < 3; ++k) {
        std::array<double, 3> e = reduced[k];
        for (int j = 0; j < k; ++j) {
            const double along = dot(e, turn_[j]);
            for (int i = 0; i < 3; ++i) e[i] -= along * turn_[j][i];
        }
        const double length = std::sqrt(dot(e, e));
        if (!(length > 0.0) || !std::isfinite(length)) return false;
        for (int i = 0; i < 3; ++i) turn_[k][i] = e[i] / length;
    }
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) basis_[k][i] = i > k ? 0.0 : dot(reduced[k], turn_[i]);
    if (!(basis_[0][0] > 0.0 && basis_[1][1] > 0.0 && basis_[2][2] > 0.0)) return false;
    const quor_core::Mat3d lattice = basis_;
    // The cells of each axis: `copies` images of the lattice along it (two where the reach comes
    // too near half its height for cells walked once each).
    std::array<int, 3> copies{1, 1, 1};
    const auto span_of = [&](int k) {
        return static_cast<long>(std::ceil(reach_frac_[k] * static_cast<double>(n_[k]) + 1e-6));
    };
    const auto fits = [&](int k) {
        return span_[k] <= kMaxCellSpan && n_[k] >= static_cast<std::size_t>(2 * span_[k] + 1);
    };
    const auto lay_out = [&]() -> int {
        double extent = 0.0;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) {
                basis_[k][i] = lattice[k][i] * copies[k];
                extent = std::max(extent, std::fabs(basis_[k][i]));
            }
        if (!std::isfinite(extent)) return -1;
        quor_core::CellPair turned;
        try {
            turned = quor_core::cell_pair(basis_);
        } catch (const quor_core::TrajError&) {
            return -1;
        }
        inv_ = turned.inv;
        const quor_core::Vec3d height = quor_core::cell_heights(turned);
        // Coordinates many cells out would lose the lattice shifts to rounding.
        if (!(largest < 1e6 * std::min({height[0], height[1], height[2]}))) return -1;
        // The single-precision images differ from the measured displacements by some units in the
        // last place of the coordinates and of the cell.
        const double r = reach * (1.0 + 1e-6) + 1e-6 + std::ldexp(largest + 3.0 * extent, -19);
        limit_sq_ = r * r * (1.0 + 1e-9);
        bound_ = std::nextafter(static_cast<float>(r * r), std::numeric_limits<float>::infinity());
        if (!std::isfinite(bound_)) return -1;
        for (int k = 0; k < 3; ++k) {
            if (!(height[k] > 0.0) || !std::isfinite(height[k])) return -1;
            reach_frac_[k] = r / height[k];
            bool ok = false;
            // Finer cells where the cell is under three reaches across: each is then walked once still.
            for (double split = kCellsPerReach[k]; split <= 8.0 * kCellsPerReach[k] && !ok; split *= 2.0) {
                n_[k] = static_cast<std::size_t>(std::clamp(std::floor(split / reach_frac_[k]), 1.0, 1024.0));
                span_[k] = span_of(k);
                ok = fits(k);
            }
            if (!ok) return k;
        }
        return 3;
    };
    int refused = lay_out();
    while (refused >= 0 && refused < 3 && copies[refused] == 1) {
        copies[refused] = 2;
        refused = lay_out();
    }
    if (refused != 3) return false;
    replicated_ = copies[0] * copies[1] * copies[2] > 1;
    const std::size_t n_images = static_cast<std::size_t>(copies[0] * copies[1] * copies[2]);
    const std::size_t n_stored = n_images * b.size();
    if (n_stored > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t cap = std::max<std::size_t>(64, 2 * n_stored);
    while (n_[0] * n_[1] * n_[2] > cap) {
        const int k = static_cast<int>(std::max_element(n_.begin(), n_.end()) - n_.begin());
        n_[k] /= 2;
        span_[k] = span_of(k);
        if (!fits(k)) return false;
    }
    for (int k = 0; k < 3; ++k) {
        const long n = static_cast<long>(n_[k]);
        edges_[k].resize(static_cast<std::size_t>(n + 2 * kMaxCellSpan + 2));
        for (long c = -kMaxCellSpan; c <= n + kMaxCellSpan + 1; ++c)
            edges_[k][static_cast<std::size_t>(c + kMaxCellSpan)] = static_cast<double>(c) / static_cast<double>(n);
    }
    const std::size_t n_cells = n_[0] * n_[1] * n_[2];
    start_.assign(n_cells + 1, 0);
    cell_of_.resize(n_stored);
    std::vector<float> images(3 * n_stored);
    std::vector<std::uint32_t> source(n_stored);
    for (std::size_t j = 0; j < b.size(); ++j) {
        double u[3], image[3];
        locate(rows[b[j]].data(), u, image);
        for (std::size_t copy = 0; copy < n_images; ++copy) {
            // Image `copy` of the entry: moved by one lattice vector along each axis whose bit is set,
            // the way that keeps it inside the grid's cell.
            double v[3] = {u[0], u[1], u[2]}, x[3] = {image[0], image[1], image[2]};
            for (int k = 0, bit = 0; k < 3; ++k) {
                if (copies[k] == 1) continue;
                if ((copy >> bit++) & 1) {
                    const double half = v[k] < 0.5 ? 0.5 : -0.5;
                    v[k] = std::clamp(v[k] + half, 0.0, kBelowOne);
                    for (int i = 0; i < 3; ++i) x[i] += half * basis_[k][i];
                }
            }
            const std::size_t e = copy * b.size() + j;
            std::size_t c[3];
            for (int k = 0; k < 3; ++k)
                c[k] = std::min(static_cast<std::size_t>(v[k] * static_cast<double>(n_[k])), n_[k] - 1);
            for (int i = 0; i < 3; ++i) images[3 * e + i] = static_cast<float>(x[i]);
            source[e] = static_cast<std::uint32_t>(j);
            cell_of_[e] = (c[0] * n_[1] + c[1]) * n_[2] + c[2];
            ++start_[cell_of_[e] + 1];
        }
    }
    for (std::size_t c = 0; c < n_cells; ++c) start_[c + 1] += start_[c];
    entry_.resize(n_stored);
    xs_.assign(n_stored + 3, 0.0f);
    ys_.assign(n_stored + 3, 0.0f);
    zs_.assign(n_stored + 3, 0.0f);
    raw_.resize(3 * n_stored);
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t e = 0; e < n_stored; ++e) {
        const std::size_t s = fill[cell_of_[e]]++;
        entry_[s] = source[e];
        xs_[s] = images[3 * e];
        ys_[s] = images[3 * e + 1];
        zs_[s] = images[3 * e + 2];
        for (int k = 0; k < 3; ++k) raw_[3 * s + k] = rows[b[source[e]]][k];
    }
    found_.resize(n_stored + 4);
    if (replicated_) {
        stamp_.assign(b.size(), 0u);
        query_ = 0;
    }
    return true;
}

void PairGrid::build_all(std::span<const Row4> rows, std::span<const std::size_t> b, float reach) {
    bound_ = squared_bound(reach);
    start_.assign({0, b.size()});
    entry_.resize(b.size());
    xs_.assign(b.size() + 3, 0.0f);
    ys_.assign(b.size() + 3, 0.0f);
    zs_.assign(b.size() + 3, 0.0f);
    for (std::size_t j = 0; j < b.size(); ++j) {
        entry_[j] = static_cast<std::uint32_t>(j);
        xs_[j] = rows[b[j]][0];
        ys_[j] = rows[b[j]][1];
        zs_[j] = rows[b[j]][2];
    }
}

void PairGrid::cell_order(std::span<const Row4> rows, std::span<const std::size_t> a,
                          std::vector<std::uint32_t>& order) const {
    const std::size_t n_cells = n_[0] * n_[1] * n_[2];
    std::vector<std::uint32_t> first(n_cells + 1, 0);
    std::vector<std::uint32_t> cells(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        cells[i] = static_cast<std::uint32_t>(cell_index(rows[a[i]]));
        ++first[cells[i] + 1];
    }
    for (std::size_t c = 0; c < n_cells; ++c) first[c + 1] += first[c];
    order.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) order[first[cells[i]]++] = static_cast<std::uint32_t>(i);
}

}  // namespace quor_engine::plans::stats
