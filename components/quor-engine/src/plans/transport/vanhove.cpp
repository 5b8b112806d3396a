// VanHovePlan: stored selected coordinates, box rescaling and unwrapping, and the histogram of
// self displacements per lag.
#include "quor_engine/plans/transport/vanhove.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::TrajError;
using quor_core::Vec3d;

namespace {
// Builds a self van Hove distribution: for each time lag, how far atoms move, as a density over
// distance. init validates the options and clears the state, process_chunk appends scaled
// coordinates, times and boxes, and the work happens in finalize, since the mean box and the lags
// need the whole trajectory. There correct_boxes edits a copy of the coordinates, handing
// triclinic runs to correct_cells, and each frame pair within the lag limit is then binned.
// Coordinates lie frame by frame, atom i of frame f at f * n_sel_ + i.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

std::string zero_length_message(std::size_t frame, const FrameBox& box) {
    std::ostringstream m;
    m << "vanhove cannot scale frame " << frame << " to the average box: its box lengths " << box.lengths[0]
      << " x " << box.lengths[1] << " x " << box.lengths[2]
      << " must all be > 0 (scale_to_average_box=False leaves boxes unscaled)";
    return m.str();
}

// A non-negative double as an index, saturating.
std::size_t vanhove_to_index(double v) {
    // The negated comparison also sends NaN to 0. The upper check comes before the cast because
    // converting an out-of-range double to an integer is undefined.
    if (!(v >= 0.0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}
}  // namespace

VanHovePlan::VanHovePlan(Selection selection, VanHoveOptions options)
    : selection_(std::move(selection)), opt_(options) {}

void VanHovePlan::init(const System&, const Device&) {
    if (!positive(opt_.r_bin)) throw TrajError::parse("vanhove requires r_bin > 0");
    if (!positive(opt_.r_max)) throw TrajError::parse("vanhove requires r_max > 0");
    if (opt_.sqrt_time_bin && !positive(*opt_.sqrt_time_bin))
        throw TrajError::parse("vanhove sqrt_time_bin must be finite and > 0");
    if (!positive(opt_.length_scale)) throw TrajError::parse("vanhove length_scale must be finite and > 0");
    if (!positive(opt_.time_scale)) throw TrajError::parse("vanhove time_scale must be finite and > 0");
    n_sel_ = selection_.size();
    n_frames_ = 0;
    positions_.clear();
    boxes_.clear();
    first_time_.reset();
    last_time_.reset();
}

void VanHovePlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
    if (n_sel_ == 0 || chunk.n_frames == 0) return;
    // Rows are taken in chunk order without looking up atom indices, so the chunk must hold
    // exactly the selected atoms.
    if (chunk.n_atoms != n_sel_)
        throw TrajError::mismatch("vanhove expected selected-atom chunks matching the analysis selection");
    if (box_processing() && chunk.box.size() != chunk.n_frames)
        throw TrajError::mismatch("vanhove requires box metadata for every frame");
    const double s = opt_.length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        if (chunk.time_ps && f < chunk.time_ps->size()) {
            const double t = static_cast<double>((*chunk.time_ps)[f]);
            if (!first_time_) first_time_ = t;
            last_time_ = t;
        }
        // Boxes are stored unscaled, unlike the positions below, so whoever reads boxes_ has to
        // apply length_scale itself.
        if (box_processing()) boxes_.push_back(chunk.box[f]);
        for (const auto& r : chunk.frame(f)) positions_.push_back({s * r[0], s * r[1], s * r[2]});
        ++n_frames_;
    }
}

// Works in place on finalize's copy. A run without any box is left as it is; one that mixes boxed
// and boxless frames is rejected, because neither a mean box nor a continuous unwrapping can be
// formed from it.
void VanHovePlan::correct_boxes(std::vector<Vec3d>& p) const {
    if (boxes_.size() != n_frames_)
        throw TrajError::mismatch("vanhove requires per-frame box metadata when PBC correction is enabled");
    bool any = false, triclinic = false;
    for (const auto& b : boxes_) {
        any = any || b.kind != FrameBox::Kind::None;
        triclinic = triclinic || b.kind == FrameBox::Kind::Triclinic;
    }
    if (!any) return;
    // Decided before any rescaling, while the coordinates still match their own frames' boxes.
    const bool remove_jumps = opt_.remove_pbc_jumps && !written_unwrapped(p);
    if (triclinic) return correct_cells(p, remove_jumps);
    std::vector<Vec3d> lengths;
    for (const auto& b : boxes_) {
        if (b.kind == FrameBox::Kind::None)
            throw TrajError::mismatch("vanhove requires either orthorhombic boxes for all frames or no box metadata");
        const double s = opt_.length_scale;
        lengths.push_back({s * b.lengths[0], s * b.lengths[1], s * b.lengths[2]});
        // Scaling divides by every length; a zero one would turn the frame's coordinates into
        // inf or NaN and silently drop all its displacements.
        if (opt_.scale_to_average_box && !(positive(lengths.back()[0]) && positive(lengths.back()[1]) &&
                                           positive(lengths.back()[2])))
            throw TrajError::mismatch(zero_length_message(lengths.size() - 1, b));
    }
    Vec3d mean{0, 0, 0};
    for (const auto& l : lengths)
        for (int k = 0; k < 3; ++k) mean[k] += l[k];
    for (int k = 0; k < 3; ++k) mean[k] /= static_cast<double>(n_frames_);
    // Frames must go in ascending order: each step is measured against the previous frame after
    // that frame was itself scaled and unwrapped, so shifts carry forward along the trajectory.
    for (std::size_t f = 0; f < n_frames_; ++f)
        for (std::size_t i = 0; i < n_sel_; ++i) {
            Vec3d& q = p[f * n_sel_ + i];
            for (int k = 0; k < 3; ++k) {
                // With a mean edge of 10 and a frame edge of 8, a coordinate of 4 becomes 5. From
                // then on all frames share the mean box, so the jump test below uses the mean edge
                // too.
                if (opt_.scale_to_average_box) q[k] *= mean[k] / lengths[f][k];
                const double box = opt_.scale_to_average_box ? mean[k] : lengths[f][k];
                if (!remove_jumps || f == 0 || !(box > 0.0)) continue;
                // Shift by whole boxes until the step from the previous frame lies in (-B/2, B/2].
                const double prev = p[(f - 1) * n_sel_ + i][k];
                const double d = q[k] - prev;
                if (!std::isfinite(d)) continue;
                // With B = 10, going from 1 to 9 is a step of 8: ceil((8 - 5) / 10) = 1 box is
                // taken off, giving -1 and a step of -2.
                if (d > box / 2) q[k] -= std::ceil((d - box / 2) / box) * box;
                const double e = q[k] - prev;
                // The mirror case, from 9 to 1: e = -8, floor((-5 + 8) / 10) + 1 = 1 box is added,
                // giving 11. The +1 also moves a step of exactly -B/2 to +B/2, which keeps the
                // interval open at its lower end.
                if (e <= -box / 2) q[k] += (std::floor((-box / 2 - e) / box) + 1.0) * box;
            }
        }
}

// One frame whose atoms spread beyond its cell is enough to treat the whole trajectory as already
// unwrapped, and correct_boxes then removes no jumps. Frames without a box or with a flat one
// cannot be judged and are passed over.
bool VanHovePlan::written_unwrapped(const std::vector<Vec3d>& p) const {
    for (std::size_t f = 0; f < n_frames_ && f < boxes_.size(); ++f) {
        const FrameBox& b = boxes_[f];
        if (b.kind == FrameBox::Kind::None || quor_core::is_flat_box(b)) continue;
        const std::span<const Vec3d> frame(p.data() + f * n_sel_, n_sel_);
        if (spread_beyond_cell(frame, FrameCell(b, opt_.length_scale))) return true;
    }
    return false;
}

void VanHovePlan::correct_cells(std::vector<Vec3d>& p, bool remove_jumps) const {
    // The rule of the orthorhombic boxes in each frame's fractional coordinates: scaled to the mean
    // cell (the mean of the box vectors), and each step from the previous frame shifted by whole
    // cell vectors until each of its fractional components lies in (-1/2, 1/2].
    const double s = opt_.length_scale;
    std::vector<quor_core::CellPair> cells;
    cells.reserve(boxes_.size());
    quor_core::Mat3d mean{};
    for (std::size_t f = 0; f < boxes_.size(); ++f) {
        const FrameBox& b = boxes_[f];
        if (b.kind == FrameBox::Kind::None)
            throw TrajError::mismatch("vanhove requires either orthorhombic boxes for all frames or no box metadata");
        // A flat cell has no inverse, and the fractional coordinates below depend on one.
        if (quor_core::is_flat_box(b))
            throw TrajError::mismatch("vanhove cannot take frame " + std::to_string(f) +
                                      "'s box: its box vectors enclose no volume");
        quor_core::Mat3d rows = quor_core::cell_and_inv_from_box(b).cell;
        for (auto& row : rows)
            for (double& v : row) v *= s;
        cells.push_back(quor_core::cell_pair(rows));
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) mean[i][k] += rows[i][k] / static_cast<double>(n_frames_);
    }
    const quor_core::CellPair average = quor_core::cell_pair(mean);
    // Box vectors are the rows of the cell, so a position is the row vector u times the cell, and
    // u is recovered by multiplying with the inverse from the right. Both lambdas are linear with
    // no origin term, so they serve for displacements as well as positions.
    const auto fractional = [](const Vec3d& q, const quor_core::CellPair& c) {
        Vec3d u{};
        for (int k = 0; k < 3; ++k) u[k] = q[0] * c.inv[0][k] + q[1] * c.inv[1][k] + q[2] * c.inv[2][k];
        return u;
    };
    const auto cartesian = [](const Vec3d& u, const quor_core::CellPair& c) {
        Vec3d q{};
        for (int k = 0; k < 3; ++k) q[k] = u[0] * c.cell[0][k] + u[1] * c.cell[1][k] + u[2] * c.cell[2][k];
        return q;
    };
    for (std::size_t f = 0; f < n_frames_; ++f) {
        const quor_core::CellPair& cell = opt_.scale_to_average_box ? average : cells[f];
        for (std::size_t i = 0; i < n_sel_; ++i) {
            Vec3d& q = p[f * n_sel_ + i];
            // Keeps the fractional coordinates and swaps the cell, the triclinic counterpart of
            // multiplying by mean / length on each axis.
            if (opt_.scale_to_average_box) q = cartesian(fractional(q, cells[f]), average);
            if (!remove_jumps || f == 0) continue;
            const Vec3d& prev = p[(f - 1) * n_sel_ + i];
            const Vec3d step = fractional({q[0] - prev[0], q[1] - prev[1], q[2] - prev[2]}, cell);
            if (!(std::isfinite(step[0]) && std::isfinite(step[1]) && std::isfinite(step[2]))) continue;
            Vec3d shift{};
            // A fractional step of 0.8 gives ceil(0.3) = 1 and ends at -0.2; 0.5 gives 0 and
            // stays; -0.5 gives -1 and ends at 0.5.
            for (int k = 0; k < 3; ++k) shift[k] = std::ceil(step[k] - 0.5);
            const Vec3d back = cartesian(shift, cell);
            for (int k = 0; k < 3; ++k) q[k] -= back[k];
        }
    }
}

PlanOutput VanHovePlan::finalize() {
    executor::VanHoveOutput out;
    out.r_bin = static_cast<float>(opt_.r_bin);
    out.r_max = static_cast<float>(opt_.r_max);
    // Rounding up keeps a partial last bin: r_max = 1 with r_bin = 0.3 gives 4 columns, the last
    // one filled only from 0.9 to 1.
    const std::size_t n_r = vanhove_to_index(std::ceil(opt_.r_max / opt_.r_bin));
    if (n_sel_ == 0 || n_r == 0 || n_frames_ == 0) return out;
    const std::size_t n_frames = static_cast<std::size_t>(n_frames_);
    std::size_t max_lag = n_frames - 1;
    if (opt_.max_lag) max_lag = std::min(max_lag, *opt_.max_lag);
    double dt = opt_.time_scale;
    if (n_frames >= 2 && first_time_) {
        const double raw = (*last_time_ - *first_time_) / static_cast<double>(n_frames - 1);
        // The mean frame spacing is rounded to four decimals, and a spacing that is not finite and
        // positive counts as 1. Without times, the step is likewise one unit of time_scale.
        dt = (std::isfinite(raw) && raw > 0.0 ? std::round(raw * 10000.0) / 10000.0 : 1.0) * opt_.time_scale;
    }
    const auto& b = opt_.sqrt_time_bin;
    // With dt = 1, a bin of 0.5 and max_lag = 10, sqrt(10) / 0.5 = 6.3 rounds to 6, so there are 7
    // rows. Lag 1 lands in row 2 and lags 2 and 3 share row 3, while row 1 stays empty.
    const std::size_t n_t =
        b ? vanhove_to_index(std::round(std::sqrt(static_cast<double>(max_lag) * dt) / *b)) + 1 : max_lag + 1;

    std::vector<Vec3d> p = positions_;
    if (box_processing()) correct_boxes(p);

    std::vector<double> hist(n_t * n_r, 0.0);
    std::vector<std::uint64_t> counts(n_t, 0);
    counts[0] = n_frames_;
    // Lag 0 is filled in directly, since the pair loop starts at lag 1: every atom has moved by
    // zero in every frame, which is column 0.
    hist[0] = static_cast<double>(n_sel_) * static_cast<double>(n_frames_);
    const double r_max2 = opt_.r_max * opt_.r_max;
    quor_core::CancelPoll poll(1 << 16);
    for (std::size_t t = 1; t < n_frames; ++t)
        for (std::size_t u = 0; u < t; ++u) {
            poll.tick(n_sel_);
            const std::size_t lag = t - u;
            // Lags shrink as u grows, so the ones that are too long come first and the loop has to
            // go on rather than stop.
            if (lag > max_lag) continue;
            const std::size_t row = b ? vanhove_to_index(std::round(std::sqrt(static_cast<double>(lag) * dt) / *b)) : lag;
            if (row >= n_t) continue;
            for (std::size_t i = 0; i < n_sel_; ++i) {
                const Vec3d& x = p[t * n_sel_ + i];
                const Vec3d& y = p[u * n_sel_ + i];
                const double d2 = (x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) +
                                  (x[2] - y[2]) * (x[2] - y[2]);
                // Comparing squares avoids a root for distant pairs, and the negated form also
                // drops NaN displacements.
                if (!(d2 < r_max2)) continue;
                const std::size_t col = vanhove_to_index(std::sqrt(d2) / opt_.r_bin);
                if (col < n_r) hist[row * n_r + col] += 1.0;
            }
            // Counts frame pairs, not atoms, and includes pairs whose displacements were all
            // dropped. A row times r_bin therefore sums to the fraction of displacements that were
            // binned, not necessarily to 1.
            if (counts[row] != std::numeric_limits<std::uint64_t>::max()) ++counts[row];
        }

    out.rows = n_t;
    out.cols = n_r;
    out.matrix.assign(n_t * n_r, 0.0f);
    for (std::size_t row = 0; row < n_t; ++row) {
        // A square-root time bin that no lag falls in has no distribution: NaN, not zeros.
        if (counts[row] == 0) {
            std::fill_n(out.matrix.begin() + static_cast<std::ptrdiff_t>(row * n_r), n_r,
                        std::numeric_limits<float>::quiet_NaN());
            continue;
        }
        // Turns counts into a density per unit length. With 2 atoms, 3 frames and r_bin = 0.1, a
        // row holding only lag 0 has 6 / (2 * 0.1 * 3) = 10 in its first column, which is 1 /
        // r_bin.
        const double norm = static_cast<double>(n_sel_) * opt_.r_bin * static_cast<double>(counts[row]);
        for (std::size_t c = 0; c < n_r; ++c) out.matrix[row * n_r + c] = static_cast<float>(hist[row * n_r + c] / norm);
    }
    for (std::size_t c = 0; c < n_r; ++c) out.r.push_back(static_cast<float>(static_cast<double>(c) * opt_.r_bin));
    for (std::size_t k = 0; k < n_t; ++k) {
        if (b) {
            const double ts = static_cast<double>(k) * *b;
            out.time_sqrt.push_back(static_cast<float>(ts));
            out.time.push_back(static_cast<float>(ts * ts));
        } else {
            const double t = static_cast<double>(k) * dt;
            out.time.push_back(static_cast<float>(t));
            out.time_sqrt.push_back(static_cast<float>(std::sqrt(t)));
        }
    }
    out.counts = std::move(counts);
    return out;
}

}  // namespace quor_engine::plans
