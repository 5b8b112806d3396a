#pragma once
// The pair walk of the pair-distance plans: every pair (entry i of list A, entry j of list B) of
// one frame with its single-precision distance, optionally restricted to the pairs that can lie
// below a reach, found through a cell list over B.
//
// The cell list only prunes: every pair it offers is measured by the same formula as the all-pairs
// loop, and every pair whose distance is below the reach is offered, so a histogram bounded by the
// reach is the same whichever loop ran (the cell list offers only pairs within the squared bound of
// the reach). It is used when each periodic axis is at least three reaches long (with a margin for
// rounding), the coordinates are finite and the lists are large enough for it to pay; otherwise all
// pairs are walked.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

// The device state of the pair-histogram plans: the shared device handle, A, B and the counts, which stay on the device for
// the whole run. `same` (A and B are one selection object) is passed on to the launcher.
struct RdfGpuState {
    quor_gpu::GpuContext gpu;
    quor_gpu::GpuSelection a, b;
    quor_gpu::GpuCounts counts;
    bool same = false;
};

}  // namespace quor_engine::plans

namespace quor_engine::plans::stats {

using quor_core::Row4;
using BoxLengths = std::optional<std::array<float, 3>>;

// What the pair plans' refusal of a triclinic cell adds: the way to their numbers on such a run.
inline constexpr const char* kTriclinicCellWay =
    "; this frame's cell is triclinic (as GROMACS's rhombic dodecahedron and truncated octahedron are): make the "
    "frames compact around the first selection (PyAutoImagePlan, or gmx trjconv -pbc mol -center -ur compact) and "
    "run with pbc=\"none\", an RDF with density= the second selection's count divided by the mean cell volume "
    "(the determinant of the box vectors) in place of volume=True. That holds only while r_max stays below the "
    "distance from the first selection to the cell's faces (a compact solute and its shells): pairs of the solvent "
    "across the whole cell (water-water) need the images the cell gives, which gmx rdf takes";

// Keeps the cell count of a grid near the number of entries walked with it (at most `cells` cells,
// and at least 64): sparse grids cost more than they save, each cell walked adding its set-up for
// few entries. The largest count is halved until the grid fits; `halved(k)` then sets axis k up
// for its new count and says whether the grid still serves.
template <class Halved>
bool cap_cells(std::array<std::size_t, 3>& n, std::size_t cells, Halved&& halved) {
    const std::size_t cap = std::max<std::size_t>(64, cells);
    while (n[0] * n[1] * n[2] > cap) {
        const int k = static_cast<int>(std::max_element(n.begin(), n.end()) - n.begin());
        n[k] /= 2;
        if (!halved(k)) return false;
    }
    return true;
}

// std::round (halves away from zero) without the library call: the integer part by truncation and
// a step of one when the remainder reaches a half, exact for every float.
inline float round_half_away(float t) noexcept {
    if (!(std::fabs(t) < 4194304.0f)) return std::round(t);  // beyond 2^22 (and NaN): the library
    const float whole = static_cast<float>(static_cast<int>(t));
    const float rest = t - whole;
    return whole + (rest >= 0.5f ? 1.0f : rest <= -0.5f ? -1.0f : 0.0f);
}

// |d|^2 of d = q - p per axis, with the per-axis minimum image d -= round(d / L) L (halves away
// from zero) when a box is given; in the x-y plane when `planar`. The distance is its square root in
// single precision.
inline float pair_distance_sq(const float* p, const float* q, const BoxLengths& box, bool planar) noexcept {
    float d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    // Below 0.49 L the quotient rounds to 0 and d is its own image: the division is skipped.
    if (box)
        for (int k = 0; k < 3; ++k) {
            const float l = (*box)[k];
            if (!(std::fabs(d[k]) < 0.49f * l)) d[k] -= round_half_away(d[k] / l) * l;
        }
    return planar ? d[0] * d[0] + d[1] * d[1] : d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

inline float pair_distance(const float* p, const float* q, const BoxLengths& box, bool planar) noexcept {
    return std::sqrt(pair_distance_sq(p, q, box, planar));
}

// A bound on |d|^2 above which sqrt(|d|^2) is certainly not below `limit` (infinite for an
// infinite limit), so that the root is taken only for pairs that may count.
inline float squared_bound(float limit) noexcept {
    return static_cast<float>(static_cast<double>(limit) * static_cast<double>(limit) * (1.0 + 1e-6));
}

// value converted to an unsigned index by truncation: 0 for negative values (and NaN), the largest
// index for values beyond the range.
inline std::size_t truncate_bin(float value) noexcept {
    if (!(value > 0.0f)) return 0;
    if (value >= 18446744073709551615.0f) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}
inline std::size_t truncate_bin(double value) noexcept {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

// The lanes of a group of four stored entries that lie before the end of their run, `left`
// entries from the group's first: one bit per lane. The arrays are padded past the last entry, so
// every group is read whole and the lanes past the end are masked.
inline int lanes_before(std::size_t left) noexcept {
    return left >= 4 ? 0xF : (1 << left) - 1;
}

// The lanes whose bits are set in a mask of four, in order, and how many: the near lanes of a
// group are written out together, each to its own place, with no branch and no chain of counts.
struct LaneList {
    std::uint32_t lane[4];
    std::uint32_t count;
};
inline constexpr std::array<LaneList, 16> kLaneLists = [] {
    std::array<LaneList, 16> out{};
    for (std::uint32_t mask = 0; mask < 16; ++mask) {
        for (std::uint32_t l = 0; l < 4; ++l)
            if ((mask >> l) & 1) out[mask].lane[out[mask].count++] = l;
        for (std::uint32_t k = out[mask].count; k < 4; ++k) out[mask].lane[k] = 0;
    }
    return out;
}();

// The cell list over the entries of B of one frame; its buffers are kept between frames. The
// entries are stored cell by cell with z the fastest cell index, so that the cells of one (x, y)
// column within the reach of an entry of A are one run of entries, measured four at a time; cells
// are about the reach wide across and a fraction of it along z, so that each run is trimmed close
// to the sphere of the reach.
class PairGrid {
public:
    // Bins the B rows; false when the cell list cannot serve this frame (then walk all pairs).
    bool build(std::span<const Row4> rows, std::span<const std::size_t> a, std::span<const std::size_t> b,
               const BoxLengths& box, bool planar, float reach);

    // The B rows in list order as one run, for the walk over every pair below a reach that the
    // cells cannot serve (visit_all).
    void build_all(std::span<const Row4> rows, std::span<const std::size_t> b, float reach);

    // Calls visit(i, j, r2) for the entries j of B (build_all) whose squared pair distance from `p`
    // (pair_distance_sq) is at most the squared bound of the reach, four entries at a time.
    template <class Visit>
    void visit_all(std::size_t i, const float* p, const BoxLengths& box, bool planar, Visit&& visit) const {
        const PairKernel kernel(p, box, planar, bound_);
        kernel.run(i, start_.data(), 0, 0, entry_.data(), xs_.data(), ys_.data(), zs_.data(), visit);
        kernel.finish(i, visit);
    }

    // visit_all over the entries of B from `first` on: with A and B one list, entry i offered from
    // i + 1 on gives each unordered pair once.
    template <class Visit>
    void visit_all_from(std::size_t i, std::size_t first, const float* p, const BoxLengths& box, bool planar,
                        Visit&& visit) const {
        const std::size_t run[2] = {std::min(first, start_[1]), start_[1]};
        const PairKernel kernel(p, box, planar, bound_);
        kernel.run(i, run, 0, 0, entry_.data(), xs_.data(), ys_.data(), zs_.data(), visit);
        kernel.finish(i, visit);
    }

    // The positions 0 .. |a| - 1 of A's rows in the order of the cells they fall in (beyond an open
    // axis, its end cell), by a counting sort: lookups taken in that order walk the grid's cells, and
    // the entries stored in them, in storage order rather than at random.
    void cell_order(std::span<const Row4> rows, std::span<const std::size_t> a, std::vector<std::uint32_t>& order) const;

    // Calls visit(i, j, r2) for the entries j of B in the cells around A's entry at `p` whose squared
    // pair distance r2 (pair_distance_sq) is at most the squared bound of the reach (squared_bound):
    // a subset of those cells' entries that holds every pair below the reach.
    template <class Visit>
    void visit_near(std::size_t i, const float* p, const BoxLengths& box, bool planar, Visit&& visit) const {
        long lo[3], hi[3], c[3];
        // gap[k][o + kMaxSpan]: squared distance along axis k from p to the cell at offset o from its own.
        double gap[3][2 * kMaxSpan + 1];
        for (int k = 0; k < 3; ++k) {
            const long span = span_[k];
            if (n_[k] == 1 && !periodic_[k]) {
                lo[k] = hi[k] = c[k] = 0;
                gap[k][kMaxSpan] = 0.0;
                continue;
            }
            double u;
            if (periodic_[k]) {
                c[k] = cell_periodic(p[k], k);
                const double x = static_cast<double>(p[k]);
                u = x - std::floor(x / length_[k]) * length_[k] - static_cast<double>(c[k]) * width_[k];
                lo[k] = c[k] - span;
                hi[k] = c[k] + span;
            } else {
                const double x = (static_cast<double>(p[k]) - origin_[k]) / width_[k];
                const double cell = std::floor(x);
                if (cell < static_cast<double>(-span) || cell > static_cast<double>(n_[k] - 1 + span))
                    return;  // beyond the reach of every entry
                c[k] = static_cast<long>(cell);
                u = (x - cell) * width_[k];
                lo[k] = std::max<long>(c[k] - span, 0);
                hi[k] = std::min<long>(c[k] + span, static_cast<long>(n_[k]) - 1);
            }
            u = std::clamp(u, 0.0, width_[k]);
            const double w = width_[k];
            gap[k][kMaxSpan] = 0.0;
            for (long o = 1; o <= span; ++o) {
                const double below = u + static_cast<double>(o - 1) * w;
                const double above = static_cast<double>(o) * w - u;
                gap[k][kMaxSpan - o] = below * below;
                gap[k][kMaxSpan + o] = above * above;
            }
        }
        const PairKernel kernel(p, box, planar, bound_);
        const std::size_t nz = n_[2];
        for (long x = lo[0]; x <= hi[0]; ++x) {
            const std::size_t cx = wrap(x, 0);
            const double gx = gap[0][x - c[0] + kMaxSpan];
            if (gx > limit_sq_) continue;
            for (long y = lo[1]; y <= hi[1]; ++y) {
                const double gxy = gx + gap[1][y - c[1] + kMaxSpan];
                if (gxy > limit_sq_) continue;  // the whole column lies beyond the reach
                // The z cells of the column within the reach: a range around p's own, as the gaps
                // grow away from it.
                long z0 = lo[2], z1 = hi[2];
                while (z0 < c[2] && gxy + gap[2][z0 - c[2] + kMaxSpan] > limit_sq_) ++z0;
                while (z1 > c[2] && gxy + gap[2][z1 - c[2] + kMaxSpan] > limit_sq_) --z1;
                if (z0 > z1) continue;
                const std::size_t column = (cx * n_[1] + wrap(y, 1)) * nz;
                const std::size_t w0 = wrap(z0, 2), w1 = wrap(z1, 2);
                if (w0 <= w1) {
                    kernel.run(i, &start_[column], w0, w1, entry_.data(), xs_.data(), ys_.data(), zs_.data(), visit);
                } else {  // the range wraps around the periodic z axis: two runs
                    kernel.run(i, &start_[column], w0, nz - 1, entry_.data(), xs_.data(), ys_.data(), zs_.data(), visit);
                    kernel.run(i, &start_[column], 0, w1, entry_.data(), xs_.data(), ys_.data(), zs_.data(), visit);
                }
            }
        }
        kernel.finish(i, visit);
    }

private:
    // Offsets of at most this many cells either way on an axis.
    static constexpr long kMaxSpan = 16;

    // The squared distances from one point to a run of B entries, offered when within the bound.
    class PairKernel {
    public:
        PairKernel(const float* p, const BoxLengths& box, bool planar, float bound) noexcept
            : p_(p), box_(box), planar_(planar), bound_(bound) {
#if defined(__SSE2__)
            px_ = _mm_set1_ps(p[0]);
            py_ = _mm_set1_ps(p[1]);
            pz_ = _mm_set1_ps(p[2]);
            bound4_ = _mm_set1_ps(bound);
            const bool pbc = box.has_value();
            lx_ = _mm_set1_ps(pbc ? (*box)[0] : 0.0f);
            ly_ = _mm_set1_ps(pbc ? (*box)[1] : 0.0f);
            lz_ = _mm_set1_ps(pbc ? (*box)[2] : 0.0f);
            nx_ = _mm_set1_ps(pbc ? 0.49f * (*box)[0] : 0.0f);
            ny_ = _mm_set1_ps(pbc ? 0.49f * (*box)[1] : 0.0f);
            nz_ = _mm_set1_ps(pbc ? 0.49f * (*box)[2] : 0.0f);
#endif
        }

        // Entries of cells [c0, c1] of a column whose offsets start at `start`. The coordinate arrays
        // hold three entries of padding past the last.
        template <class Visit>
        void run(std::size_t i, const std::size_t* start, std::size_t c0, std::size_t c1, const std::uint32_t* entry,
                 const float* xs, const float* ys, const float* zs, Visit& visit) const {
            std::size_t s = start[c0];
            const std::size_t end = start[c1 + 1];
#if defined(__SSE2__)
            s = run_sse(i, s, end, entry, xs, ys, zs, visit);
#endif
            for (; s < end; ++s) {
                const float q[3] = {xs[s], ys[s], zs[s]};
                const float r2 = pair_distance_sq(p_, q, box_, planar_);
                if (r2 <= bound_) visit(i, entry[s], r2);
            }
        }

        // Offers the pairs still held.
        template <class Visit>
        void finish(std::size_t i, Visit& visit) const {
            hits_.flush(i, visit);
        }

    private:
#if defined(__SSE2__)
        // d -= round(d / L) L in the lanes where |d| is not below 0.49 L, as pair_distance_sq does it.
        // False when such a lane's quotient is too large for the truncation to be exact.
        static bool image(__m128& d, __m128 len, __m128 near, int valid) noexcept {
            const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
            const __m128 wide = _mm_cmpnlt_ps(_mm_and_ps(d, abs_mask), near);
            const int wide_lanes = _mm_movemask_ps(wide) & valid;
            if (wide_lanes == 0) return true;
            const __m128 t = _mm_div_ps(d, len);
            if ((_mm_movemask_ps(_mm_cmpnlt_ps(_mm_and_ps(t, abs_mask), _mm_set1_ps(4194304.0f))) & wide_lanes) != 0)
                return false;
            const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(t));
            const __m128 rest = _mm_sub_ps(t, whole);
            const __m128 step = _mm_or_ps(_mm_and_ps(_mm_cmpge_ps(rest, _mm_set1_ps(0.5f)), _mm_set1_ps(1.0f)),
                                          _mm_and_ps(_mm_cmple_ps(rest, _mm_set1_ps(-0.5f)), _mm_set1_ps(-1.0f)));
            const __m128 imaged = _mm_sub_ps(d, _mm_mul_ps(_mm_add_ps(whole, step), len));
            d = _mm_or_ps(_mm_and_ps(wide, imaged), _mm_andnot_ps(wide, d));
            return true;
        }

        // Four entries at a time (the last four lanes masked past the end), each lane by the
        // operations of pair_distance_sq in its order. Returns where the scalar loop takes over: at
        // the first four entries of which one needs an image too far out for the truncation to be
        // exact, else at the end.
        template <class Visit>
        std::size_t run_sse(std::size_t i, std::size_t s, std::size_t end, const std::uint32_t* entry, const float* xs,
                            const float* ys, const float* zs, Visit& visit) const {
            const __m128 px = px_, py = py_, pz = pz_, bound = bound4_;
            const __m128 lx = lx_, ly = ly_, lz = lz_, nx = nx_, ny = ny_, nz = nz_;
            const bool pbc = box_.has_value();
            for (; s < end; s += 4) {
                const int valid = lanes_before(end - s);
                __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs + s), px);
                __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys + s), py);
                __m128 dz;
                if (pbc && (!image(dx, lx, nx, valid) || !image(dy, ly, ny, valid))) return s;
                __m128 r2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
                if (!planar_) {
                    dz = _mm_sub_ps(_mm_loadu_ps(zs + s), pz);
                    if (pbc && !image(dz, lz, nz, valid)) return s;
                    r2 = _mm_add_ps(r2, _mm_mul_ps(dz, dz));
                }
                // The near lanes are appended to the hit list without a branch on each.
                const int hits = _mm_movemask_ps(_mm_cmple_ps(r2, bound)) & valid;
                if (hits_.n > HitList::kSize - 4) hits_.flush(i, visit);
                _mm_storeu_ps(lanes_, r2);
                for (int l = 0; l < 4; ++l) {
                    hits_.entry[hits_.n] = entry[s + static_cast<std::size_t>(l)];
                    hits_.r2[hits_.n] = lanes_[l];
                    hits_.n += static_cast<std::size_t>((hits >> l) & 1);
                }
            }
            return end;
        }
#endif
        // Near pairs held for a while: their entries and squared distances.
        struct HitList {
            static constexpr std::size_t kSize = 64;
            std::size_t n = 0;
            std::uint32_t entry[kSize];
            float r2[kSize];

            template <class Visit>
            void flush(std::size_t i, Visit& visit) {
                for (std::size_t h = 0; h < n; ++h) visit(i, entry[h], r2[h]);
                n = 0;
            }
        };

        const float* p_;
        const BoxLengths& box_;
        bool planar_;
        float bound_;
        mutable HitList hits_;
        mutable float lanes_[4];
#if defined(__SSE2__)
        __m128 px_, py_, pz_, bound4_, lx_, ly_, lz_, nx_, ny_, nz_;  // p, the bound, L and 0.49 L per axis
#endif
    };

    // The cell of a point, each axis clamped to the grid.
    std::size_t cell_index(const Row4& r) const noexcept {
        std::size_t c[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            if (n_[k] == 1 && !periodic_[k]) continue;
            if (periodic_[k]) {
                c[k] = static_cast<std::size_t>(cell_periodic(r[k], k));
            } else {
                const double v = std::floor((static_cast<double>(r[k]) - origin_[k]) / width_[k]);
                c[k] = static_cast<std::size_t>(std::clamp(v, 0.0, static_cast<double>(n_[k] - 1)));
            }
        }
        return (c[0] * n_[1] + c[1]) * n_[2] + c[2];
    }

    long cell_periodic(float x, int k) const noexcept {
        const double l = length_[k];
        double w = static_cast<double>(x) - std::floor(static_cast<double>(x) / l) * l;
        long c = static_cast<long>(w / width_[k]);
        return std::min<long>(std::max<long>(c, 0), static_cast<long>(n_[k]) - 1);
    }
    // The cell width of an open axis: its extent over its cells, at least `w_min` with one cell.
    double open_width(int k, double w_min) const noexcept {
        return n_[k] > 1 ? length_[k] / static_cast<double>(n_[k]) : std::max(length_[k], w_min);
    }
    // A cell index of at most one box outside 0 .. n - 1 brought back in (periodic axes; open
    // axes never step outside).
    std::size_t wrap(long c, int k) const noexcept {
        const long n = static_cast<long>(n_[k]);
        return static_cast<std::size_t>(c < 0 ? c + n : c >= n ? c - n : c);
    }

    std::array<std::size_t, 3> n_{1, 1, 1};
    std::array<long, 3> span_{1, 1, 1};  // cells either way that the reach can touch
    std::array<bool, 3> periodic_{};
    double limit_sq_ = 0.0;  // squared reach with the rounding margin: cells farther away are skipped
    float bound_ = 0.0f;     // squared_bound of the reach: pairs farther apart are not offered
    std::array<double, 3> origin_{}, width_{1, 1, 1}, length_{};  // length: box edge, or extent of B
    std::vector<std::size_t> start_;   // cells + 1 offsets into entry_ and the coordinates
    std::vector<std::uint32_t> entry_;  // B list positions, cell by cell
    std::vector<float> xs_, ys_, zs_;   // their coordinates, and three entries of padding
    std::vector<std::size_t> cell_of_;
};

// The cell list over the entries of B of one frame in a triclinic cell. Cells are the slices of the
// cell's lattice, in a basis of it reduced to short, nearly perpendicular vectors and turned so that
// the first lies along x and the second in the x-y plane (each point's last fractional coordinate
// then sets its z alone): the cells of one column are one run of entries, passed over where a bound
// on each Cartesian component over the column lies beyond the reach (a column of many entries is
// trimmed to the sphere of the reach by that bound over each of its cells). Each entry is stored at its
// image inside the reduced cell; the cells around a point are walked with the lattice shift of
// each, and an entry is offered when that image lies within the reach, with a margin above the
// rounding of the single-precision arithmetic. Each entry is offered at most once per point (no
// cell is walked twice; where the reach comes near half a height of the cell, the cells span two
// cells along it, each entry stored at both its images), and every entry with an image within the
// reach is offered: the callers
// measure each offered pair through the frame's own cell, as their walk over every pair measures it.
class CellGrid {
public:
    // Bins the B rows; false when the cell list cannot serve this frame (few pairs, coordinates
    // that are not finite or far out, a cell under about one reach across, a reach that is not
    // finite): then walk all pairs.
    bool build(std::span<const Row4> rows, std::span<const std::size_t> a, std::span<const std::size_t> b,
               const quor_core::CellPair& cell, double reach);

    // Calls visit(j, q) for the entries j of B with an image within the reach of `p` (and some a
    // little beyond it), each once, with q the entry's row as given (its x, y and z).
    template <class Visit>
    void visit_near(const float* p, Visit&& visit) const {
        const std::size_t n_near = collect_near(p);
        const std::uint32_t* near = found_.data();
        if (!replicated_) {
            for (std::size_t h = 0; h < n_near; ++h) visit(static_cast<std::size_t>(entry_[near[h]]), &raw_[3 * near[h]]);
            return;
        }
        // Two images of one entry both within the reach (possible only at a reach of half the
        // shortest lattice vector) are offered once.
        if (++query_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0u);
            query_ = 1;
        }
        for (std::size_t h = 0; h < n_near; ++h) {
            const std::uint32_t j = entry_[near[h]];
            if (stamp_[j] == query_) continue;
            stamp_[j] = query_;
            visit(static_cast<std::size_t>(j), &raw_[3 * near[h]]);
        }
    }

private:
    // Where the stored images within the reach of `p` (and some a little beyond it) lie in the
    // arrays, written to found_ in the order the cells are walked; returns how many.
    std::size_t collect_near(const float* p) const;

    static constexpr double kBelowOne = 0x1.fffffffffffffp-1;
    static constexpr double kSlackFrac = 1e-7;
    static constexpr long kMaxCellSpan = 16;

    // The fractional coordinates u (in [0, 1)) of a point in the reduced cell, and its image inside
    // that cell, turned into the frame of the cell list.
    void locate(const float* p, double* u, double* image) const noexcept;

    std::array<std::size_t, 3> n_{1, 1, 1};
    std::array<long, 3> span_{1, 1, 1};  // cells either way that the reach can touch
    std::array<double, 3> reach_frac_{};  // the reach across each height, in fractions of the cell
    // Per axis, c / n for the cells c = -kMaxCellSpan .. n + kMaxCellSpan + 1 (the faces of the cells
    // a walk can reach, in fractions of the cell), at index c + kMaxCellSpan.
    std::array<std::vector<double>, 3> edges_;
    quor_core::Mat3d turn_{};   // the rotation into the frame of the cell list (rows: its axes)
    quor_core::Mat3d basis_{};  // the reduced lattice vectors (rows) in that frame, lower triangular
    quor_core::Mat3d inv_{};    // their inverse
    double limit_sq_ = 0.0;     // the squared reach with its margin, for the cells
    float bound_ = 0.0f;        // the same, for the entries
    std::vector<std::size_t> start_;   // cells + 1 offsets into entry_ and the coordinates
    std::vector<std::uint32_t> entry_;  // B list positions, cell by cell
    std::vector<float> xs_, ys_, zs_;   // their images inside the reduced cell, and three entries of padding
    std::vector<float> raw_;            // their rows as given, x y z of each
    std::vector<std::size_t> cell_of_;
    // Where the reach is too close to half a height of the cell for cells that are walked once, the
    // grid spans two cells along that height and holds two images of every entry.
    bool replicated_ = false;
    mutable std::vector<std::uint32_t> stamp_;  // per entry of B: the last query that offered it
    mutable std::vector<std::uint32_t> found_;  // one query's near stored images, and four lanes of room
    mutable std::uint32_t query_ = 0;
};

// Pairs walked between two polls of the cancellation check: well under a millisecond of plain
// pairs, and still a few tens of milliseconds where a pair takes its shortest image in a
// triclinic cell (a poll costs a flag's read).
inline constexpr std::uint64_t kPairsPerCancelPoll = std::uint64_t{1} << 16;
// Values a covariance's sums are cleared or added in between two polls.
inline constexpr std::uint64_t kValuesPerCancelPoll = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kPairsPerCellLookup = 256;

// Calls visit(i, j, r2) for every pair of A (row indices `a`) and B (row indices `b`) of `rows`, with
// r2 the squared distance (pair_distance_sq), or, when `reach` is finite and the cell list serves,
// for a subset holding every pair whose distance is below `reach` (no pair with r2 above
// squared_bound(reach)). The cancellation check is polled
// every kPairsPerCancelPoll pairs walked; an entry of A looked up in the cell list counts as
// kPairsPerCellLookup.
template <class Visit>
void walk_pairs(std::span<const Row4> rows, std::span<const std::size_t> a, std::span<const std::size_t> b,
                const BoxLengths& box, bool planar, float reach, PairGrid& grid, Visit&& visit) {
    quor_core::CancelPoll poll(kPairsPerCancelPoll);
    if (std::isfinite(reach) && grid.build(rows, a, b, box, planar, reach)) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            poll.tick(kPairsPerCellLookup);
            grid.visit_near(i, rows[a[i]].data(), box, planar, visit);
        }
        return;
    }
    // Below a reach the cells decline, every pair is measured four at a time and only those within
    // the reach's bound are offered.
    if (std::isfinite(reach) && b.size() <= std::numeric_limits<std::uint32_t>::max()) {
        grid.build_all(rows, b, reach);
        for (std::size_t i = 0; i < a.size(); ++i) {
            poll.tick(b.size());
            grid.visit_all(i, rows[a[i]].data(), box, planar, visit);
        }
        return;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        poll.tick(b.size());
        const float* p = rows[a[i]].data();
        for (std::size_t j = 0; j < b.size(); ++j) visit(i, j, pair_distance_sq(p, rows[b[j]].data(), box, planar));
    }
}

// Each unordered pair of distinct entries (i < j) of one list `a` once, at the squared length that
// walk_pairs(rows, a, a, ...) offers it with: the cells where they serve, else the pairs past i of
// the list, four at a time (half the pairs of the full walk).
template <class Visit>
void walk_unique_pairs(std::span<const Row4> rows, std::span<const std::size_t> a, const BoxLengths& box, bool planar,
                       float reach, PairGrid& grid, Visit&& visit) {
    const auto later = [&](std::size_t i, std::size_t j, float r2) {
        if (i < j) visit(i, j, r2);
    };
    quor_core::CancelPoll poll(kPairsPerCancelPoll);
    if (std::isfinite(reach) && grid.build(rows, a, a, box, planar, reach)) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            poll.tick(kPairsPerCellLookup);
            grid.visit_near(i, rows[a[i]].data(), box, planar, later);
        }
        return;
    }
    if (std::isfinite(reach) && a.size() <= std::numeric_limits<std::uint32_t>::max()) {
        grid.build_all(rows, a, reach);
        for (std::size_t i = 0; i < a.size(); ++i) {
            poll.tick(a.size() - i);
            grid.visit_all_from(i, i + 1, rows[a[i]].data(), box, planar, visit);
        }
        return;
    }
    walk_pairs(rows, a, a, box, planar, reach, grid, later);
}

// The pairs of one frame's triclinic cell at their shortest images, for the pair histograms, from
// the cell list (CellGrid) below a finite reach where it serves, else over every pair. A
// histogram bounded by a reach counts each pair once only while the reach is at most half the
// cell's smallest height (then no pair has two images within it).
class CellPairWalk {
public:
    // `what` begins the refusal of a reach beyond that half ("<what> r_max ... exceeds ..."); without
    // it (a smallest or largest distance, which no second image can change) any reach is taken.
    CellPairWalk(const quor_core::FrameBox& box, double reach, const char* what)
        : cell_(quor_core::cell_and_inv_from_box(box)), height_(quor_core::cell_heights(cell_)), reach_(reach) {
        const double half = 0.5 * std::min({height_[0], height_[1], height_[2]});
        if (what != nullptr && reach > half)
            throw quor_core::TrajError::mismatch(
                std::string(what) + " r_max " + std::to_string(reach) +
                " exceeds half the shortest distance between opposite faces of this frame's cell (" +
                std::to_string(half) +
                "); this frame's cell is triclinic, and beyond that half a pair's images can lie within r_max more "
                "than once: take r_max at most " + std::to_string(half) + " (or pbc=\"none\" on frames made compact "
                "with PyAutoImagePlan or gmx trjconv -pbc mol -center -ur compact, for the shells of one solute)");
    }

    // Every pair (entry i of A, entry j of B) offered as walk_pairs offers it, with the squared
    // single-precision length of its shortest image; a pair whose every image lies beyond the reach
    // (its rounded fractional image already as far across one of the cell's heights) is passed
    // over. An infinite reach offers every pair.
    template <class Visit>
    void walk(std::span<const Row4> rows, std::span<const std::size_t> a, std::span<const std::size_t> b,
              Visit&& visit) const {
        quor_core::CancelPoll poll(kPairsPerCancelPoll);
        const double skip = std::isfinite(reach_) ? reach_ * (1.0 + 1e-5) : std::numeric_limits<double>::infinity();
        // A finite reach takes its pairs from the cell list where it serves: the same pairs below
        // the reach, at the same lengths.
        // Each point's near pairs are imaged together (NearestImage::many, bit for bit the
        // shortest image of distance_sq).
        if (std::isfinite(skip) && grid_.build(rows, a, b, cell_, skip)) {
            const quor_core::NearestImage image(cell_);
            // Each entry of B is offered at most once for a point: room for all of them.
            near_.resize(b.size());
            shifts_.resize(b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                poll.tick(kPairsPerCellLookup);
                const Row4& p = rows[a[i]];
                std::size_t n_near = 0;
                grid_.visit_near(p.data(), [&](std::size_t j, const float* q) {
                    near_[n_near] = j;
                    shifts_[n_near++] = {static_cast<double>(q[0] - p[0]), static_cast<double>(q[1] - p[1]),
                                         static_cast<double>(q[2] - p[2])};
                });
                image.many(shifts_.data(), n_near);
                for (std::size_t h = 0; h < n_near; ++h) {
                    const quor_core::Vec3d& v = shifts_[h];
                    visit(i, near_[h], static_cast<float>(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
                }
            }
            return;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            poll.tick(b.size());
            const Row4& p = rows[a[i]];
            for (std::size_t j = 0; j < b.size(); ++j) {
                const Row4& q = rows[b[j]];
                const quor_core::Vec3d d{static_cast<double>(q[0] - p[0]), static_cast<double>(q[1] - p[1]),
                                         static_cast<double>(q[2] - p[2])};
                double bound = 0.0;
                for (int k = 0; k < 3; ++k) {
                    double s = d[0] * cell_.inv[0][k] + d[1] * cell_.inv[1][k] + d[2] * cell_.inv[2][k];
                    s -= std::round(s);
                    bound = std::max(bound, std::fabs(s) * height_[k]);
                }
                if (bound > skip) continue;
                visit(i, j, distance_sq(d));
            }
        }
    }

    // The squared single-precision length of the shortest image of d.
    float distance_sq(const quor_core::Vec3d& d) const noexcept {
        const quor_core::Vec3d v = quor_core::nearest_image(d, cell_);
        return static_cast<float>(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }

private:
    quor_core::CellPair cell_;
    quor_core::Vec3d height_;
    double reach_;
    mutable CellGrid grid_;
    mutable std::vector<std::size_t> near_;
    mutable std::vector<quor_core::Vec3d> shifts_;
};

}  // namespace quor_engine::plans::stats
