#pragma once
// The pair walk of the pair-distance plans: every pair (entry i of list A, entry j of list B) of
// one frame with its single-precision distance, optionally restricted to the pairs that can lie
// below a reach, found through a cell list over B.
//
// The cell list only prunes: every pair it offers is measured by the same formula as the all-pairs
// loop, and every pair whose distance is below the reach is offered, so a histogram bounded by the
// reach is the same whichever loop ran. It is used when each periodic axis holds at least three
// cells of at least the reach (with a margin for rounding), the coordinates are finite and the lists
// are large enough for it to pay; otherwise all pairs are walked.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/cancel.hpp"
#include "quor_core/frame.hpp"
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

// The cell list over the entries of B of one frame; its buffers are kept between frames.
class PairGrid {
public:
    // Bins the B rows; false when the cell list cannot serve this frame (then walk all pairs).
    bool build(std::span<const Row4> rows, std::span<const std::size_t> a, std::span<const std::size_t> b,
               const BoxLengths& box, bool planar, float reach);

    // Calls visit(i, j, r2) for every entry j of B in the cells around A's entry at `p`, with r2 the
    // squared pair distance (pair_distance_sq).
    template <class Visit>
    void visit_near(std::size_t i, const float* p, const BoxLengths& box, bool planar, Visit&& visit) const {
        long lo[3], hi[3], c[3];
        // gap[k][o]: squared distance along axis k from p to the cell at offset o - 1 from its own.
        double gap[3][3] = {};
        for (int k = 0; k < 3; ++k) {
            if (n_[k] == 1 && !periodic_[k]) {
                lo[k] = hi[k] = c[k] = 0;
                continue;
            }
            double u;
            if (periodic_[k]) {
                c[k] = cell_periodic(p[k], k);
                const double x = static_cast<double>(p[k]);
                u = x - std::floor(x / length_[k]) * length_[k] - static_cast<double>(c[k]) * width_[k];
                lo[k] = c[k] - 1;
                hi[k] = c[k] + 1;
            } else {
                const double x = (static_cast<double>(p[k]) - origin_[k]) / width_[k];
                const double cell = std::floor(x);
                if (cell < -1.0 || cell > static_cast<double>(n_[k])) return;  // beyond the reach of every entry
                c[k] = static_cast<long>(cell);
                u = (x - cell) * width_[k];
                lo[k] = std::max<long>(c[k] - 1, 0);
                hi[k] = std::min<long>(c[k] + 1, static_cast<long>(n_[k]) - 1);
            }
            u = std::clamp(u, 0.0, width_[k]);
            gap[k][0] = u * u;
            gap[k][2] = (width_[k] - u) * (width_[k] - u);
        }
        for (long x = lo[0]; x <= hi[0]; ++x) {
            const std::size_t cx = wrap(x, 0);
            const double gx = gap[0][x - c[0] + 1];
            for (long y = lo[1]; y <= hi[1]; ++y) {
                const std::size_t cy = wrap(y, 1);
                const double gxy = gx + gap[1][y - c[1] + 1];
                if (gxy > limit_sq_) continue;
                for (long z = lo[2]; z <= hi[2]; ++z) {
                    if (gxy + gap[2][z - c[2] + 1] > limit_sq_) continue;  // the whole cell lies beyond the reach
                    const std::size_t cell = (cx * n_[1] + cy) * n_[2] + wrap(z, 2);
                    for (std::size_t s = start_[cell]; s < start_[cell + 1]; ++s)
                        visit(i, entry_[s], pair_distance_sq(p, &packed_[3 * s], box, planar));
                }
            }
        }
    }

private:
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
    // A cell index of at most one step outside 0 .. n - 1 brought back in (periodic axes; open
    // axes never step outside).
    std::size_t wrap(long c, int k) const noexcept {
        const long n = static_cast<long>(n_[k]);
        return static_cast<std::size_t>(c < 0 ? c + n : c >= n ? c - n : c);
    }

    std::array<std::size_t, 3> n_{1, 1, 1};
    std::array<bool, 3> periodic_{};
    double limit_sq_ = 0.0;  // squared reach with the rounding margin: cells farther away are skipped
    std::array<double, 3> origin_{}, width_{1, 1, 1}, length_{};  // length: box edge, or extent of B
    std::vector<std::size_t> start_;   // cells + 1 offsets into entry_ / packed_
    std::vector<std::uint32_t> entry_;  // B list positions, cell by cell
    std::vector<float> packed_;         // their coordinates, three per entry
    std::vector<std::size_t> cell_of_;
};

// Pairs walked between two polls of the cancellation check: some milliseconds of work.
inline constexpr std::uint64_t kPairsPerCancelPoll = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kPairsPerCellLookup = 256;

// Calls visit(i, j, r2) for every pair of A (row indices `a`) and B (row indices `b`) of `rows`, with
// r2 the squared distance (pair_distance_sq), or, when `reach` is finite and the cell list serves,
// for a subset holding every pair whose distance is below `reach`. The cancellation check is polled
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
    for (std::size_t i = 0; i < a.size(); ++i) {
        poll.tick(b.size());
        const float* p = rows[a[i]].data();
        for (std::size_t j = 0; j < b.size(); ++j) visit(i, j, pair_distance_sq(p, rows[b[j]].data(), box, planar));
    }
}

}  // namespace quor_engine::plans::stats
