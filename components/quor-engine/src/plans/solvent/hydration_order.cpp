// Tetrahedral order parameters on a grid, with optional interface tracking.

#include "quor_engine/plans/solvent/hydration_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/solvent/binning.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// Measures how tetrahedral the surroundings of each selected atom are, from its four nearest
// selected neighbours, and averages an angular and a distance term on a grid. The first frame
// processed fixes the grid, from its box or else from the atoms' extent, and later frames add to
// the same sums. When both interface values are given, per-frame cell means also build up over
// blocks of tblock frames, and each full block yields a lower and an upper surface position per
// grid column. init must run first because it clears this shared state; finalize turns the sums
// into means.
constexpr std::size_t kMaxCells = std::size_t{1} << 27;

// Stops at the largest value instead of wrapping to zero.
void bump(std::uint64_t& c) {
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}

// round(v) as a count of at least 1; refuses values that could not be allocated.
std::size_t cell_count(double v) {
    const double r = std::round(v);
    // Written as a negated comparison so that NaN is refused along with values that are too large.
    if (!(r <= static_cast<double>(kMaxCells))) throw TrajError::mismatch("hydorder grid is too large");
    // A ratio that rounds to zero, such as 0.4, still gives one cell, so no axis ends up empty.
    return r >= 1.0 ? static_cast<std::size_t>(r) : 1;
}

// For a box that is not orthorhombic this is the diagonal matrix element, the brick edge along
// that axis, not the length of the cell vector.
double box_length(const FrameBox& box, std::size_t axis) {
    return box.kind == FrameBox::Kind::Orthorhombic ? box.lengths[axis] : box.matrix[axis][axis];
}

// The two axes come back in ascending order; close_block loops over them in this order and
// finalize reports them as rows and columns, so the two must agree.
std::array<std::size_t, 2> plane_axes(std::size_t axis) {
    if (axis == 0) return {1, 2};
    if (axis == 1) return {0, 2};
    return {0, 1};
}

}  // namespace

// Sorts the bins of [start, end) by value and returns the bin of the last value that has not
// passed the threshold. Ascending, values 0.1, 0.4, 0.2, 0.6 with threshold 0.3 sort to bins 0, 2,
// 1, 3, and the answer is bin 2. The search runs in value order, so the result need not lie next
// to a crossing in space.
std::size_t threshold_bin(std::span<const double> values, std::size_t start, std::size_t end, bool descending,
                          double threshold) {
    // An empty range gives the bin just before it, or 0. close_block relies on this when the axis
    // has a single cell and its upper half is empty.
    if (end <= start) return start == 0 ? 0 : start - 1;
    std::vector<std::pair<double, std::size_t>> pairs;
    for (std::size_t i = start; i < end; ++i) pairs.emplace_back(values[i], i);
    // The stable sort keeps equal values in bin order, which makes the choice among ties
    // repeatable.
    std::stable_sort(pairs.begin(), pairs.end(), [descending](const auto& a, const auto& b) {
        return descending ? a.first > b.first : a.first < b.first;
    });
    const auto beyond = [&](double v) { return descending ? v < threshold : v > threshold; };
    // When even the first sorted value is past the threshold, its own bin is the answer.
    if (beyond(pairs.front().first)) return pairs.front().second;
    std::size_t k = 0;
    while (k + 1 < pairs.size() && !beyond(pairs[k + 1].first)) ++k;
    return pairs[k].second;
}

// Refuses bad options and clears all the accumulators, so that a plan can be run again. The grid
// cannot be sized here because that needs the first frame.
void HydrationOrderPlan::init(const System& system, const executor::Device&) {
    if (opt_.axis > 2) throw TrajError::parse("hydorder axis must be 0, 1, or 2");
    if (!std::isfinite(opt_.bin) || !(opt_.bin > 0.0)) throw TrajError::parse("hydorder bin must be finite and > 0");
    if (!std::isfinite(opt_.length_scale) || !(opt_.length_scale > 0.0))
        throw TrajError::parse("hydorder length_scale must be finite and > 0");
    if (opt_.tblock == 0) throw TrajError::parse("hydorder tblock must be > 0");
    // Five atoms are one centre and its four neighbours.
    if (selection_.size() < 5) throw TrajError::mismatch("hydorder requires at least 5 selected atoms");
    if (opt_.sgang1.has_value() != opt_.sgang2.has_value() ||
        (opt_.sgang1 && (!std::isfinite(*opt_.sgang1) || !std::isfinite(*opt_.sgang2))))
        throw TrajError::parse("hydorder requires both sgang1 and sgang2 to enable interface extraction");
    // process_chunk indexes frames with these values unchecked, so the bounds are settled here.
    for (const std::uint32_t a : selection_.view())
        if (a >= system.n_atoms()) throw TrajError::mismatch("hydorder selected atom index out of bounds");
    interfaces_ = opt_.sgang1.has_value();
    ready_ = used_box_ = false;
    dims_ = {};
    origin_ = lo_ = hi_ = {};
    sg_sum_.clear();
    sk_sum_.clear();
    counts_.clear();
    sg_total_ = sk_total_ = 0.0;
    samples_ = 0;
    n_frames_ = 0;
    block_.clear();
    frame_sg_.clear();
    frame_count_.clear();
    frames_in_block_ = blocks_ = 0;
    lower_.clear();
    upper_.clear();
}

// Called once, on the first frame after init. Sets dims_, the origin and the reported bounds, then
// allocates the sums.
void HydrationOrderPlan::set_up_grid(std::span<const Row4> frame, const FrameBox& box) {
    const double s = opt_.length_scale;
    if (box.kind != FrameBox::Kind::None) {
        used_box_ = true;
        for (std::size_t a = 0; a < 3; ++a) {
            const double length = box_length(box, a) * s;
            if (!std::isfinite(length) || !(length > 0.0))
                throw TrajError::mismatch("hydorder requires positive spatial extent");
            // The cell count is rounded, so the bounds can differ from the box: a length of 10.4
            // with bin 1 gives 10 cells and an upper bound of 10, while cell_of spreads those 10
            // cells over the whole period.
            dims_[a] = cell_count(length / opt_.bin);
            origin_[a] = lo_[a] = 0.0;
            hi_[a] = static_cast<double>(dims_[a]) * opt_.bin;
        }
    } else {
        for (std::size_t a = 0; a < 3; ++a) {
            // Without a box, the extent of the selected atoms in this frame sets the grid; atoms
            // that later move outside it are put in the edge cells by cell_of.
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (const std::uint32_t i : selection_.view()) {
                const double x = static_cast<double>(frame[i][a]) * s;
                if (std::isnan(x)) continue;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            // The bounds are still infinite here if each coordinate on this axis was NaN.
            if (!std::isfinite(lo) || !std::isfinite(hi)) throw TrajError::mismatch("hydorder could not determine spatial bounds");
            // Atoms that all share one coordinate get an extent of one bin, hence one cell.
            const double extent = hi > lo ? hi - lo : opt_.bin;
            if (!std::isfinite(extent)) throw TrajError::mismatch("hydorder requires positive spatial extent");
            dims_[a] = cell_count(extent / opt_.bin);
            origin_[a] = lo_[a] = lo;
            hi_[a] = lo + static_cast<double>(dims_[a]) * opt_.bin;
        }
    }
    // The product is checked in double first: three axes of 2^27 cells each would be 2^81, which
    // overflows size_t.
    const double cells = static_cast<double>(dims_[0]) * static_cast<double>(dims_[1]) * static_cast<double>(dims_[2]);
    if (cells > static_cast<double>(kMaxCells)) throw TrajError::mismatch("hydorder grid is too large");
    const std::size_t n = dims_[0] * dims_[1] * dims_[2];
    sg_sum_.assign(n, 0.0);
    sk_sum_.assign(n, 0.0);
    counts_.assign(n, 0);
    if (interfaces_) {
        block_.assign(n, 0.0);
        frame_sg_.assign(n, 0.0);
        frame_count_.assign(n, 0);
    }
    ready_ = true;
}

// Maps a scaled position to a flat index with the last axis running fastest. An axis whose index
// cannot be worked out keeps index 0, so the result stays within the grid.
std::size_t HydrationOrderPlan::cell_of(const Vec3d& p, const std::array<double, 3>& period) const {
    std::array<std::size_t, 3> idx{};
    for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t n = dims_[a];
        if (n < 2) continue;
        if (used_box_) {
            const double P = period[a];
            if (!std::isfinite(P) || !(P > 0.0)) continue;
            // fmod keeps the sign of its first argument, so negative remainders are moved up by
            // one period. With P = 20 and 10 cells, a position of -1 becomes 19 and falls in cell
            // 9.
            double f = std::fmod(p[a], P);
            if (f < 0.0) f += P;
            const double r = std::round(static_cast<double>(n) * (f / P) - 0.5);
            if (std::isnan(r)) continue;
            // Keeps the value within what int64 can hold before the cast.
            const double clamped = std::clamp(r, -9.0e18, 9.0e18);
            const auto k = static_cast<std::int64_t>(clamped);
            const auto m = static_cast<std::int64_t>(n);
            // The double modulo gives an index from 0 to n - 1 for a negative k too: with n = 10,
            // -1 becomes 9.
            idx[a] = static_cast<std::size_t>(((k % m) + m) % m);
        } else {
            const double r = std::round((p[a] - origin_[a]) / opt_.bin - 0.5);
            // Positions below the origin, and NaN, stay in cell 0.
            if (std::isnan(r) || r < 0.0) continue;
            // The upper end is compared as a double before the cast, so a far-away atom goes to
            // the last cell instead of overflowing the conversion.
            idx[a] = r >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(r);
        }
    }
    return (idx[0] * dims_[1] + idx[1]) * dims_[2] + idx[2];
}

// Turns the block's averaged angular term into two surface positions per grid column, one from
// each half of the chosen axis. Both lists grow block after block, with plane[0] as the outer
// index, so block b starts at b times the number of columns in the plane.
void HydrationOrderPlan::close_block() {
    const double threshold = (*opt_.sgang1 + *opt_.sgang2) * 0.5;
    const std::size_t ax = opt_.axis;
    const auto plane = plane_axes(ax);
    const std::size_t m = dims_[ax];
    // At least 1, so the lower half has a bin even when the axis has a single cell.
    const std::size_t half = m < 2 ? 1 : m / 2;
    std::vector<double> profile(m);
    std::array<std::size_t, 3> idx{};
    for (std::size_t ia = 0; ia < dims_[plane[0]]; ++ia) {
        for (std::size_t ib = 0; ib < dims_[plane[1]]; ++ib) {
            idx[plane[0]] = ia;
            idx[plane[1]] = ib;
            for (std::size_t k = 0; k < m; ++k) {
                idx[ax] = k;
                profile[k] = block_[(idx[0] * dims_[1] + idx[1]) * dims_[2] + idx[2]];
            }
            // The lower half is searched upward in value and the upper half downward, both against
            // the midpoint of the two interface values.
            const std::size_t lo = threshold_bin(profile, 0, half, false, threshold);
            const std::size_t hi = threshold_bin(profile, half, m, true, threshold);
            // Stores the centre of the bin: bin 3 with width 0.5 and origin 0 gives 1.75.
            lower_.push_back(static_cast<float>((static_cast<double>(lo) + 0.5) * opt_.bin + origin_[ax]));
            upper_.push_back(static_cast<float>((static_cast<double>(hi) + 0.5) * opt_.bin + origin_[ax]));
        }
    }
    ++blocks_;
    std::fill(block_.begin(), block_.end(), 0.0);
    frames_in_block_ = 0;
}

// Adds each frame to the sums. Block state lives in the plan, so a block may begin in one chunk
// and finish in another.
void HydrationOrderPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const double s = opt_.length_scale;
    const auto sel = selection_.view();
    std::vector<Vec3d> pos(sel.size());
    // Each atom's four nearest come from every pair: a frame of thousands of atoms takes seconds,
    // so polled within it.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const auto frame = chunk.frame(f);
        const FrameBox box = chunk.box_of(f);
        if (!ready_) set_up_grid(frame, box);
        std::array<double, 3> period{};
        // A triclinic cell's grid spans its brick (a_x by b_y by c_z): positions go into the brick by
        // whole cell vectors before they are binned, as the density map puts them.
        const std::optional<quor_core::Mat3f> brick = used_box_ ? brick_cell(box) : std::nullopt;
        if (used_box_) {
            if (box.kind == FrameBox::Kind::None)
                throw TrajError::mismatch("hydorder requires box metadata on every frame once initialized from a box");
            // The period is read again for each frame while the number of cells stays fixed, so
            // the cells stretch and shrink with the box.
            for (std::size_t a = 0; a < 3; ++a) period[a] = box_length(box, a) * s;
        }
        for (std::size_t i = 0; i < sel.size(); ++i)
            pos[i] = {frame[sel[i]][0] * s, frame[sel[i]][1] * s, frame[sel[i]][2] * s};
        for (std::size_t i = 0; i < sel.size(); ++i) {
            poll.tick(sel.size());
            std::array<double, 4> d2{};
            d2.fill(std::numeric_limits<double>::infinity());
            std::array<Vec3d, 4> disp{};
            for (std::size_t j = 0; j < sel.size(); ++j) {
                // Compares atom indices rather than list positions, so an atom selected twice is
                // not taken as its own neighbour at distance zero.
                if (sel[j] == sel[i]) continue;
                const Vec3d d = quor_core::minimum_image_vector(pos[i], pos[j], box, s);
                const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                // d2 is kept in ascending order, so slot 3 holds the distance to beat; a NaN
                // distance fails the test too.
                if (!(r2 < d2[3])) continue;
                std::size_t slot = 3;
                // Insertion step: with squared distances 1, 4, 9, 16 and a new 5, the 9 moves to
                // slot 3, the 16 drops out and 5 goes into slot 2. The vectors move along with
                // their distances.
                while (slot > 0 && r2 < d2[slot - 1]) {
                    d2[slot] = d2[slot - 1];
                    disp[slot] = disp[slot - 1];
                    --slot;
                }
                d2[slot] = r2;
                disp[slot] = d;
            }
            // A slot that was never filled is still infinite.
            if (!std::isfinite(d2[3])) throw TrajError::mismatch("hydorder requires 4 neighbors for every selected atom");
            std::array<Vec3d, 4> unit{};
            std::array<double, 4> r{};
            for (std::size_t k = 0; k < 4; ++k) {
                r[k] = std::sqrt(d2[k]);
                // A neighbour at zero distance keeps a zero unit vector, which avoids a division
                // by zero.
                if (r[k] > 0.0)
                    for (int c = 0; c < 3; ++c) unit[k][c] = disp[k][c] / r[k];
            }
            double sg = 0.0;
            for (std::size_t j = 0; j < 4; ++j)
                for (std::size_t k = j + 1; k < 4; ++k) {
                    // The cosine between two directions of a perfect tetrahedron is -1/3, so
                    // adding 1/3 makes each of the six pairs contribute zero there.
                    const double c =
                        unit[j][0] * unit[k][0] + unit[j][1] * unit[k][1] + unit[j][2] * unit[k][2] + 1.0 / 3.0;
                    sg += c * c;
                }
            // The factor is 3/32. It scales the sum so that four neighbours in one direction give
            // 6 * (4/3)^2 * 3/32 = 1, against 0 for a perfect tetrahedron.
            sg *= 3.0 * 0.03125;
            const double mean = 0.25 * (r[0] + r[1] + r[2] + r[3]);
            double sk = 0.0;
            if (mean > 0.0) {
                for (const double rk : r) sk += (rk - mean) * (rk - mean);
                // Relative spread of the four distances: 2, 3, 3 and 4 have mean 3 and squared
                // deviations summing to 2, giving 2 / 108, about 0.0185. Equal distances give 0.
                sk /= 12.0 * mean * mean;
            }
            const std::size_t cell =
                cell_of(brick ? Vec3d(into_brick({pos[i][0], pos[i][1], pos[i][2]}, *brick, s)) : pos[i], period);
            sg_sum_[cell] += sg;
            sk_sum_[cell] += sk;
            bump(counts_[cell]);
            sg_total_ += sg;
            sk_total_ += sk;
            bump(samples_);
            if (interfaces_) {
                frame_sg_[cell] += sg;
                ++frame_count_[cell];
            }
        }
        if (interfaces_) {
            const double t = static_cast<double>(opt_.tblock);
            for (std::size_t c = 0; c < block_.size(); ++c) {
                // Adds this frame's cell mean as a 1/tblock share. A frame in which the cell is
                // empty adds nothing, yet the divisor stays tblock: 0.4 in one of two frames gives
                // 0.2.
                if (frame_count_[c] > 0) block_[c] += (frame_sg_[c] / frame_count_[c]) / t;
                frame_sg_[c] = 0.0;
                frame_count_[c] = 0;
            }
            // Surfaces are written only for full blocks; frames left over at the end still count
            // in the grid means.
            if (++frames_in_block_ == opt_.tblock) close_block();
        }
        ++n_frames_;
    }
}

// Divides the sums into means and hands the large arrays to the output.
executor::PlanOutput HydrationOrderPlan::finalize() {
    executor::HydOrderOutput out;
    out.axis = opt_.axis;
    out.plane_axes = plane_axes(opt_.axis);
    out.n_frames = n_frames_;
    out.block_size = opt_.tblock;
    out.bin_width = static_cast<float>(opt_.bin);
    out.length_scale = static_cast<float>(opt_.length_scale);
    out.used_box = used_box_;
    if (interfaces_) out.interface_threshold = static_cast<float>((*opt_.sgang1 + *opt_.sgang2) * 0.5);
    // With nothing sampled, the output carries the settings alone and no grid.
    if (n_frames_ == 0 || samples_ == 0 || counts_.empty()) return out;
    out.dims = dims_;
    for (std::size_t a = 0; a < 3; ++a) {
        out.bounds[2 * a] = static_cast<float>(lo_[a]);
        out.bounds[2 * a + 1] = static_cast<float>(hi_[a]);
    }
    out.sg_grid.resize(counts_.size(), 0.0f);
    out.sk_grid.resize(counts_.size(), 0.0f);
    for (std::size_t c = 0; c < counts_.size(); ++c) {
        // Empty cells stay at 0, which is also the value of a perfect tetrahedron; the counts tell
        // the two apart.
        if (counts_[c] == 0) continue;
        out.sg_grid[c] = static_cast<float>(sg_sum_[c] / static_cast<double>(counts_[c]));
        out.sk_grid[c] = static_cast<float>(sk_sum_[c] / static_cast<double>(counts_[c]));
    }
    // The overall means weigh each atom sample equally, not each cell.
    out.sg_mean = static_cast<float>(sg_total_ / static_cast<double>(samples_));
    out.sk_mean = static_cast<float>(sk_total_ / static_cast<double>(samples_));
    // Leaves counts_ empty, so calling finalize again takes the early return above.
    out.counts = std::exchange(counts_, {});
    out.interface_blocks = blocks_;
    out.interface_rows = dims_[out.plane_axes[0]];
    out.interface_cols = dims_[out.plane_axes[1]];
    out.interface_lower = std::exchange(lower_, {});
    out.interface_upper = std::exchange(upper_, {});
    return out;
}

}  // namespace quor_engine::plans
