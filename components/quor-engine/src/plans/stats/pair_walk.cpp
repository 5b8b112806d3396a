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

// A column of the triclinic cell list holding more entries than this is trimmed to the cells
// within the reach, each by its own bound; a shorter one is measured whole, four entries at a
// time, which costs less than the bounds.
constexpr std::size_t kTrimmedColumn = 64;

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
    const bool capped = cap_cells(n_, 2 * b.size(), [&](int k) {
        if (periodic_[k]) {
            if (n_[k] < 3) return false;
            width_[k] = length_[k] / static_cast<double>(n_[k]);
        } else {
            width_[k] = open_width(k, w_min / kCellsPerReach[k]);
        }
        return true;
    });
    if (!capped) return false;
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
    if (!cap_cells(n_, 2 * n_stored, [&](int k) {
            span_[k] = span_of(k);
            return fits(k);
        }))
        return false;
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
    // Stored image e of entry j at fractional coordinates v and position x.
    const auto store = [&](std::size_t e, std::size_t j, const double* v, const double* x) {
        std::size_t c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = std::min(static_cast<std::size_t>(v[k] * static_cast<double>(n_[k])), n_[k] - 1);
        for (int i = 0; i < 3; ++i) images[3 * e + i] = static_cast<float>(x[i]);
        source[e] = static_cast<std::uint32_t>(j);
        cell_of_[e] = (c[0] * n_[1] + c[1]) * n_[2] + c[2];
        ++start_[cell_of_[e] + 1];
    };
    for (std::size_t j = 0; j < b.size(); ++j) {
        double u[3], image[3];
        locate(rows[b[j]].data(), u, image);
        store(j, j, u, image);
        for (std::size_t copy = 1; copy < n_images; ++copy) {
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
            store(copy * b.size() + j, j, v, x);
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

void CellGrid::locate(const float* p, double* u, double* image) const noexcept {
    double x[3];
    for (int k = 0; k < 3; ++k)
        x[k] = turn_[k][0] * static_cast<double>(p[0]) + turn_[k][1] * static_cast<double>(p[1]) +
               turn_[k][2] * static_cast<double>(p[2]);
    double shift[3];
    for (int k = 0; k < 3; ++k) {
        const double s = x[0] * inv_[0][k] + x[1] * inv_[1][k] + x[2] * inv_[2][k];
        shift[k] = quor_core::floor_in_line(s);
        u[k] = std::min(s - shift[k], kBelowOne);
    }
    for (int i = 0; i < 3; ++i)
        image[i] = x[i] - (shift[0] * basis_[0][i] + shift[1] * basis_[1][i] + shift[2] * basis_[2][i]);
}

std::size_t CellGrid::collect_near(const float* p) const {
    double u[3], pw[3];
    locate(p, u, pw);
    long lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        const double n = static_cast<double>(n_[k]);
        const long c = std::min(static_cast<long>(u[k] * n), static_cast<long>(n_[k]) - 1);
        lo[k] = std::max(static_cast<long>(quor_core::floor_in_line((u[k] - reach_frac_[k]) * n - 1e-6)), c - span_[k]);
        hi[k] = std::min(static_cast<long>(quor_core::floor_in_line((u[k] + reach_frac_[k]) * n + 1e-6)), c + span_[k]);
    }
    // The fractional offsets from p of the faces of cells c0 .. c1 along axis k, widened by a
    // little for the rounding of the binning.
    const auto offsets = [&](int k, long c0, long c1, double& d0, double& d1) {
        d0 = edges_[k][static_cast<std::size_t>(c0 + kMaxCellSpan)] - u[k] - kSlackFrac;
        d1 = edges_[k][static_cast<std::size_t>(c1 + 1 + kMaxCellSpan)] - u[k] + kSlackFrac;
    };
    // What a lattice vector's component `coef` over the fractional offsets [d0, d1] adds to the
    // range of one Cartesian component.
    const auto range = [](double coef, double d0, double d1, double& lo_out, double& hi_out) {
        const double x = coef * d0, y = coef * d1;
        lo_out += std::min(x, y);
        hi_out += std::max(x, y);
    };
    // The squared gap of [lo, hi] from 0 (at most one of the two terms is not 0).
    const auto gap_sq = [](double lo_v, double hi_v) {
        const double g = std::max(lo_v, 0.0) + std::max(-hi_v, 0.0);
        return g * g;
    };
    const auto& v = basis_;  // v[0] = (a0, 0, 0), v[1] = (b0, b1, 0), v[2] = (c0, c1, c2)
    // What the z cells lo[2] .. hi[2] add to the x and y ranges of every column: a column whose
    // bound over all of them lies beyond the reach is passed over.
    double gz0, gz1;
    offsets(2, lo[2], hi[2], gz0, gz1);
    double zx_lo = 0.0, zx_hi = 0.0, zy_lo = 0.0, zy_hi = 0.0;
    range(v[2][0], gz0, gz1, zx_lo, zx_hi);
    range(v[2][1], gz0, gz1, zy_lo, zy_hi);
    // What each z cell adds to the ranges of the three components, for the columns trimmed cell
    // by cell; made on the first such column.
    struct Slab {
        double x_lo, x_hi, y_lo, y_hi, z_gap_sq;
    };
    Slab slabs[2 * kMaxCellSpan + 2];
    bool have_slabs = false;
    const auto make_slabs = [&]() {
        for (long z = lo[2]; z <= hi[2]; ++z) {
            double g0, g1;
            offsets(2, z, z, g0, g1);
            Slab& sl = slabs[z - lo[2]];
            sl.x_lo = sl.x_hi = sl.y_lo = sl.y_hi = 0.0;
            double zl = 0.0, zh = 0.0;
            range(v[2][0], g0, g1, sl.x_lo, sl.x_hi);
            range(v[2][1], g0, g1, sl.y_lo, sl.y_hi);
            range(v[2][2], g0, g1, zl, zh);
            sl.z_gap_sq = gap_sq(zl, zh);
        }
        have_slabs = true;
    };
    // The z cells z0 .. z1 of a column in up to three runs of stored cells, each with its own
    // lattice shift tz.
    struct Run {
        long tz, first, last;
    };
    const long nz = static_cast<long>(n_[2]);
    const auto runs_of = [nz](long z0, long z1, Run* runs) {
        int n = 0;
        for (long tz = -1; tz <= 1; ++tz) {
            const long r0 = std::max(z0, tz * nz), r1 = std::min(z1, (tz + 1) * nz - 1);
            if (r0 <= r1) runs[n++] = {tz, r0 - tz * nz, r1 - tz * nz};
        }
        return n;
    };
    Run whole[3], trimmed[3];
    const int n_whole = runs_of(lo[2], hi[2], whole);
    // Where each near stored image lies in the arrays: no cell is walked twice, so at most every
    // stored image once, and three lanes written past the count.
    std::uint32_t* found = found_.data();
    std::size_t n_found = 0;
    for (long x = lo[0]; x <= hi[0]; ++x) {
        const long tx = x < 0 ? -1 : x >= static_cast<long>(n_[0]) ? 1 : 0;
        const std::size_t cx = static_cast<std::size_t>(x - tx * static_cast<long>(n_[0]));
        double e0, e1;
        offsets(0, x, x, e0, e1);
        double ax_lo = 0.0, ax_hi = 0.0;
        range(v[0][0], e0, e1, ax_lo, ax_hi);
        for (long y = lo[1]; y <= hi[1]; ++y) {
            const long ty = y < 0 ? -1 : y >= static_cast<long>(n_[1]) ? 1 : 0;
            const std::size_t column = (cx * n_[1] + static_cast<std::size_t>(y - ty * static_cast<long>(n_[1]))) * n_[2];
            double f0, f1;
            offsets(1, y, y, f0, f1);
            double x_lo = ax_lo, x_hi = ax_hi, y_lo = 0.0, y_hi = 0.0;
            range(v[1][0], f0, f1, x_lo, x_hi);
            range(v[1][1], f0, f1, y_lo, y_hi);
            // The bound on the squared distance from p to the column: the sum of the squared gaps
            // of its x and y ranges over all its cells.
            if (gap_sq(x_lo + zx_lo, x_hi + zx_hi) + gap_sq(y_lo + zy_lo, y_hi + zy_hi) > limit_sq_) continue;
            const Run* runs = whole;
            int n_runs = n_whole;
            std::size_t held = 0;
            for (int r = 0; r < n_whole; ++r)
                held += start_[column + static_cast<std::size_t>(whole[r].last) + 1] -
                        start_[column + static_cast<std::size_t>(whole[r].first)];
            if (held > kTrimmedColumn) {
                // The bound on the squared distance from p to cell z of the column: the sum of the
                // squared gaps of the three components, each over the whole cell. It is convex
                // along the column: the cells within the reach are one range.
                if (!have_slabs) make_slabs();
                const auto bound_at = [&](long z) {
                    const Slab& sl = slabs[z - lo[2]];
                    return gap_sq(x_lo + sl.x_lo, x_hi + sl.x_hi) + gap_sq(y_lo + sl.y_lo, y_hi + sl.y_hi) + sl.z_gap_sq;
                };
                long z0 = lo[2], z1 = hi[2];
                while (z0 <= z1 && bound_at(z0) > limit_sq_) ++z0;
                while (z1 >= z0 && bound_at(z1) > limit_sq_) --z1;
                if (z0 > z1) continue;
                n_runs = runs_of(z0, z1, trimmed);
                runs = trimmed;
            }
            for (int r = 0; r < n_runs; ++r) {
                const Run& run = runs[r];
                float base[3];
                for (int i = 0; i < 3; ++i)
                    base[i] = static_cast<float>(pw[i] - static_cast<double>(tx) * v[0][i] -
                                                 static_cast<double>(ty) * v[1][i] - static_cast<double>(run.tz) * v[2][i]);
                std::size_t s = start_[column + static_cast<std::size_t>(run.first)];
                const std::size_t end = start_[column + static_cast<std::size_t>(run.last) + 1];
#if defined(__SSE2__)
                const __m128 bx = _mm_set1_ps(base[0]), by = _mm_set1_ps(base[1]), bz = _mm_set1_ps(base[2]);
                const __m128 limit = _mm_set1_ps(bound_);
                for (; s < end; s += 4) {
                    const __m128 dx = _mm_sub_ps(_mm_loadu_ps(&xs_[s]), bx);
                    const __m128 dy = _mm_sub_ps(_mm_loadu_ps(&ys_[s]), by);
                    const __m128 dz = _mm_sub_ps(_mm_loadu_ps(&zs_[s]), bz);
                    const __m128 r2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                    // The near lanes are appended without a branch on each.
                    const int hits = _mm_movemask_ps(_mm_cmple_ps(r2, limit)) & lanes_before(end - s);
                    const LaneList& near = kLaneLists[static_cast<std::size_t>(hits)];
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(found + n_found),
                                     _mm_add_epi32(_mm_set1_epi32(static_cast<int>(s)),
                                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(near.lane))));
                    n_found += near.count;
                }
#else
                for (; s < end; ++s) {
                    const float dx = xs_[s] - base[0], dy = ys_[s] - base[1], dz = zs_[s] - base[2];
                    if (dx * dx + dy * dy + dz * dz <= bound_) found[n_found++] = static_cast<std::uint32_t>(s);
                }
#endif
            }
        }
    }
    return n_found;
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
