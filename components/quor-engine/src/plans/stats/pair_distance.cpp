// Pair-distance histograms and per-frame extrema.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/stats/rdf.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;
using quor_core::TrajError;
using stats::BoxLengths;

// Turns atom-pair distances from trajectory frames into three results: a histogram with fixed
// bins, a histogram that grows with the distances met, and one smallest or largest distance per
// frame. Each plan is reset by init, fed chunks that add to its running members, and emptied by
// finalize. Whole chunks are walked with the global row lists and selected chunks with the local
// ones, through the same counting routine. A frame goes to the triclinic cell walk if it has such
// a cell and periodic images are on, else to the orthorhombic or open walk. Only the fixed
// histogram can also count on a GPU.
void accumulate_pairdist_frame(std::vector<std::uint64_t>& counts, std::vector<double>& sums,
                               std::vector<double>& sums_sq, std::span<const std::uint64_t> frame_counts,
                               std::size_t n) {
    // The three vectors only grow here, so a call with a smaller n leaves the bins above it as
    // they were. A bin first seen in a late frame starts from zero, which is also the right total
    // for the frames before it.
    if (counts.size() < n) counts.resize(n, 0);
    if (sums.size() < n) sums.resize(n, 0.0);
    if (sums_sq.size() < n) sums_sq.resize(n, 0.0);
    for (std::size_t k = 0; k < n && k < frame_counts.size(); ++k) {
        counts[k] += frame_counts[k];
        const double x = static_cast<double>(frame_counts[k]);
        // The sum and the sum of squares over frames are enough to get the mean and the spread
        // later, without storing a histogram per frame.
        sums[k] += x;
        sums_sq[k] += x * x;
    }
}

// Reduces the running sums to per-frame means and spreads. The mean is also divided by the bin
// width, so hist is a density along distance: counts 2 and 4 in two frames with width 0.5 give 6 /
// 2 / 0.5 = 6. The counts output stays the plain total.
executor::PairDistributionOutput pairdist_output_from_stats(std::uint64_t n_frames, std::vector<std::uint64_t> counts,
                                                            const std::vector<double>& sums,
                                                            const std::vector<double>& sums_sq, bool compact,
                                                            float width) {
    // With no frames the divisor becomes 1, so the zero sums give zeros rather than NaN.
    const double frames = n_frames == 0 ? 1.0 : static_cast<double>(n_frames);
    executor::PairDistributionOutput out;
    for (std::size_t k = 0; k < sums.size(); ++k) {
        // Compact output drops empty bins from the four vectors together, so they stay parallel,
        // but the centres are then no longer evenly spaced and a position in the output is not a
        // bin number.
        if (compact && !(sums[k] > 0.0)) continue;
        out.bin_centers.push_back(static_cast<float>(k) * width + 0.5f * width);
        out.hist.push_back(static_cast<float>(sums[k] / frames / width));
        double sd = 0.0;
        // Sample deviation with n - 1 in the divisor, hence zero below two frames. Counts 2 and 4
        // have sum 6 and squares 20: (20 - 36 / 2) / 1 = 2, a deviation of about 1.41. The clamp
        // at zero keeps a difference made slightly negative by rounding from turning into NaN
        // under the root.
        if (n_frames >= 2) {
            const double sq = k < sums_sq.size() ? sums_sq[k] : 0.0;
            sd = std::sqrt(std::max(0.0, (sq - sums[k] * sums[k] / frames) / (frames - 1.0)));
        }
        out.std.push_back(static_cast<float>(sd));
        out.counts.push_back(k < counts.size() ? counts[k] : 0);
    }
    out.n_frames = static_cast<std::size_t>(n_frames);
    return out;
}

// ---- Shared pieces ---------------------------------------------------------------------------------

PairDistBase::PairDistBase(Selection sel_a, Selection sel_b, bool pbc)
    : sel_a_(std::move(sel_a)),
      sel_b_(std::move(sel_b)),
      layout_(build_pairdist_io_layout(sel_a_.view(), sel_b_.view())),
      global_a_(sel_a_.view().begin(), sel_a_.view().end()),
      global_b_(sel_b_.view().begin(), sel_b_.view().end()),
      pbc_(pbc) {}

bool PairDistBase::same_selection() const noexcept { return sel_a_.indices == sel_b_.indices; }

// An empty result means that images are off, not that the box is unusable: with images on, a box
// that is not a usable orthorhombic one throws. Callers may therefore dereference the result
// whenever pbc_ is set.
std::optional<std::array<float, 3>> PairDistBase::frame_lengths(const FrameChunk& chunk, std::size_t frame) const {
    if (!pbc_) return std::nullopt;
    const FrameBox box = chunk.box_of(frame);
    // Tested first so that a real triclinic cell gets the longer message; a flat triclinic box
    // falls through to the general refusal below.
    if (box.kind == FrameBox::Kind::Triclinic && !quor_core::is_flat_box(box))
        throw TrajError::mismatch(std::string("pairdist requires orthorhombic box for PBC") + stats::kTriclinicCellWay);
    if (box.kind != FrameBox::Kind::Orthorhombic || quor_core::is_flat_box(box))
        throw TrajError::mismatch("pairdist requires orthorhombic box for PBC");
    return box.lengths;
}

namespace {

// Whether the pair (entry i of A at row ra, entry j of B at row rb) is left out. With `unique` each
// unordered pair of distinct atoms counts once: a pair that the two selections hold in both orders
// (both atoms in A and in B) is kept in the order of the smaller row first, and every other pair of
// A x B, which comes only once, is kept.
struct PairSkip {
    bool unique;
    bool same;
    std::vector<std::uint8_t> member;  // per row: 1 in A, 2 in B (only with `unique`)
    bool operator()(std::size_t, std::size_t, std::size_t ra, std::size_t rb) const noexcept {
        // Rows 1 and 4 in both lists come up as (1, 4) and (4, 1), and only the first is kept.
        // With 4 only in A and 1 only in B, the pair (4, 1) comes up once and is kept although its
        // rows descend.
        if (unique) {
            if (ra == rb) return true;
            return ra > rb && (member[ra] & 2) != 0 && (member[rb] & 1) != 0;
        }
        // Without `unique`, a list paired with itself loses only its self-pairs, so two distinct
        // atoms count once in each order. Between differing selections a shared atom is still
        // paired with itself, at distance zero.
        return same && ra == rb;
    }
};

// The walk of the frame's triclinic cell at its shortest images with `pbc`; nothing otherwise
// (frame_lengths then gives the orthorhombic lengths, or refuses the box).
std::optional<stats::CellPairWalk> cell_walk(const FrameChunk& chunk, std::size_t frame, bool pbc, double reach,
                                             const char* what) {
    const FrameBox box = chunk.box_of(frame);
    if (!pbc || box.kind != FrameBox::Kind::Triclinic || quor_core::is_flat_box(box)) return std::nullopt;
    return std::optional<stats::CellPairWalk>(std::in_place, box, reach, what);
}

// The histogram of the pairs i < j of one list without images, below r_max in bins of `width`:
// the pairs four at a time by the operations of pair_distance_sq, their roots and bins taken four
// at a time too (each lane rounded as the scalar sqrt and division round it). xs, ys and zs are
// scratch for the list's coordinates.
void count_one_list(std::span<const quor_core::Row4> rows, std::span<const std::size_t> a, float r_max, float width,
                    std::vector<std::uint64_t>& target, std::size_t bins, std::vector<float>& xs,
                    std::vector<float>& ys, std::vector<float>& zs) {
    const std::size_t n = a.size();
    const float bound = stats::squared_bound(r_max);
    xs.assign(n + 3, 0.0f);
    ys.assign(n + 3, 0.0f);
    zs.assign(n + 3, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = rows[a[i]][0];
        ys[i] = rows[a[i]][1];
        zs[i] = rows[a[i]][2];
    }
    const auto count = [&](float r2) {
        // Written as a negated comparison so that a NaN distance is rejected too. The squared
        // bound is a cheap filter ahead of the root; the strict test of r against r_max decides.
        if (!(r2 <= bound)) return;
        const float r = std::sqrt(r2);
        if (!(r < r_max)) return;
        const std::size_t bin = stats::truncate_bin(r / width);
        // A distance just below r_max can round up to the quotient `bins`, one past the last bin,
        // so the index is checked even after the range test.
        if (bin < bins) ++target[bin];
    };
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Row i costs about n - i pairs, so the poll advances by work done rather than by rows,
        // and cancellation stays responsive on long lists.
        poll.tick(n - i);
        const float p[3] = {xs[i], ys[i], zs[i]};
        std::size_t j = i + 1;
#if defined(__SSE2__)
        // Bins below 2^30 truncate exactly in 32-bit lanes (r < r_max keeps r / width at most bins).
        if (bins < (std::size_t{1} << 30)) {
            const __m128 px = _mm_set1_ps(p[0]), py = _mm_set1_ps(p[1]), pz = _mm_set1_ps(p[2]);
            const __m128 bound4 = _mm_set1_ps(bound), rmax4 = _mm_set1_ps(r_max), width4 = _mm_set1_ps(width);
            alignas(16) std::int32_t lane_bins[4];
            // Only full groups of four are taken here, and the scalar loop finishes the row. For n
            // = 10 and i = 0 the groups are j = 1..4 and 5..8, which leaves j = 9.
            for (; j + 4 <= n; j += 4) {
                const __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs.data() + j), px);
                const __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys.data() + j), py);
                const __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs.data() + j), pz);
                const __m128 r2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                const __m128 r = _mm_sqrt_ps(r2);
                const int keep = _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(r2, bound4), _mm_cmplt_ps(r, rmax4)));
                // Most of the saving on distant groups comes from here: with no lane in range the
                // division and the bin writes are skipped.
                if (keep == 0) continue;
                // truncate_bin: a quotient not above 0 (and NaN) is bin 0, every other truncates.
                const __m128 q = _mm_div_ps(r, width4);
                const __m128 positive = _mm_cmpgt_ps(q, _mm_setzero_ps());
                _mm_store_si128(reinterpret_cast<__m128i*>(lane_bins),
                                _mm_cvttps_epi32(_mm_and_ps(positive, q)));
                for (int l = 0; l < 4; ++l) {
                    const auto bin = static_cast<std::size_t>(lane_bins[l]);
                    // The lanes are written one after another because two of them may fall into
                    // the same bin. The keep bit must be tested as well as the index, since a
                    // rejected lane still carries some bin number.
                    if (((keep >> l) & 1) != 0 && bin < bins) ++target[bin];
                }
            }
        }
#endif
        // Takes the rest of a row, or the whole row where the vector loop is not compiled in or
        // the bin count is too large for 32-bit lanes.
        for (; j < n; ++j) {
            const float q[3] = {xs[j], ys[j], zs[j]};
            count(stats::pair_distance_sq(p, q, std::nullopt, false));
        }
    }
}

// The member table reaches to the largest row in either list, which is what lets PairSkip index it
// without a bounds check. It must be built from the same lists that are then walked. Without
// `unique` it stays empty and is not read.
PairSkip make_pair_skip(bool unique, bool same, std::span<const std::size_t> a, std::span<const std::size_t> b) {
    PairSkip skip{unique, same, {}};
    if (!unique) return skip;
    std::size_t rows = 0;
    for (const std::size_t r : a) rows = std::max(rows, r + 1);
    for (const std::size_t r : b) rows = std::max(rows, r + 1);
    skip.member.assign(rows, 0);
    for (const std::size_t r : a) skip.member[r] |= 1;
    for (const std::size_t r : b) skip.member[r] |= 2;
    return skip;
}

}  // namespace

// ---- PairDistPlan ----------------------------------------------------------------------------------

PairDistPlan::PairDistPlan(Selection sel_a, Selection sel_b, std::size_t bins, bool pbc, float r_max)
    : PairDistBase(std::move(sel_a), std::move(sel_b), pbc),
      counts_(bins, 0),
      sums_(bins, 0.0),
      sums_sq_(bins, 0.0),
      bins_(bins),
      r_max_(r_max) {}
PairDistPlan::~PairDistPlan() = default;
PairDistPlan::PairDistPlan(PairDistPlan&&) noexcept = default;

void PairDistPlan::init(const System&, const executor::Device& device) {
    counts_.assign(bins_, 0);
    sums_.assign(bins_, 0.0);
    sums_sq_.assign(bins_, 0.0);
    n_frames_ = 0;
    // Reading only the selected atoms is offered on the CPU alone; the device path uses the
    // selections' own indices, which refer to whole frames.
    use_selected_io_ = device.is_cpu();
    gpu_.reset();
    // The device adds its counts up over frames, which loses the per-frame values needed for the
    // sums of squares, so distribution output is counted on the CPU.
    if (const quor_gpu::GpuContext* gpu = device.gpu(); gpu && !output_distribution) {
        auto state = std::make_unique<RdfGpuState>(RdfGpuState{*gpu, gpu->selection(sel_a_.view()),
                                                               gpu->selection(sel_b_.view()), gpu->alloc_counts(bins_),
                                                               same_selection()});
        gpu->reset_counts(state->counts);
        gpu_ = std::move(state);
    }
}

std::optional<std::span<const std::uint32_t>> PairDistPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return std::span<const std::uint32_t>(layout_.selected);
}

// The lists hold rows of this chunk, so global lists go with whole frames and local lists with
// selected ones. Mixing them would measure the wrong atoms.
void PairDistPlan::count_cpu(const FrameChunk& chunk, std::span<const std::size_t> a, std::span<const std::size_t> b) {
    stats::PairGrid grid;
    const float width = r_max_ / static_cast<float>(bins_);
    const float r_max = r_max_;
    const float bound = stats::squared_bound(r_max);
    const PairSkip skip = make_pair_skip(unique_pairs, same_selection(), a, b);
    // Unique pairs of one list in increasing rows: the kept pairs are those of i < j, walked alone.
    const bool triangle = unique_pairs && std::ranges::equal(a, b) &&
                          std::ranges::adjacent_find(a, std::greater_equal<>{}) == a.end();
    std::vector<std::uint64_t> frame_counts;
    std::vector<float> xs, ys, zs;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        // For a distribution, a frame is counted apart so that its bins can be squared before they
        // join the totals; otherwise the counts go straight into the running histogram.
        std::vector<std::uint64_t>& target = output_distribution ? frame_counts : counts_;
        if (output_distribution) frame_counts.assign(bins_, 0);
        const auto count = [&](std::size_t i, std::size_t j, float r2) {
            // In the triangle case the skip test is left out because the list is strictly
            // increasing: i < j already means a smaller row first and no self-pair.
            if (!(r2 <= bound) || (!triangle && skip(i, j, a[i], b[j]))) return;
            const float r = std::sqrt(r2);
            if (!(r < r_max)) return;
            const std::size_t bin = stats::truncate_bin(r / width);
            if (bin < bins_) ++target[bin];
        };
        if (const auto cell = cell_walk(chunk, f, pbc_, r_max, "pairdist")) {
            // With zero bins the width is not a usable number, so nothing is walked here or below.
            // The frame is still counted, and in the other branch its box is still checked.
            if (bins_ > 0) cell->walk(chunk.frame(f), a, b, count);
        } else if (const BoxLengths box = frame_lengths(chunk, f); bins_ > 0) {
            // The direct loop knows nothing of images, so it is used only when frame_lengths gave
            // no box; with a box the same i < j pairs go through the grid walk.
            if (triangle && !box)
                count_one_list(chunk.frame(f), a, r_max, width, target, bins_, xs, ys, zs);
            else if (triangle)
                stats::walk_unique_pairs(chunk.frame(f), a, box, false, r_max, grid, count);
            else
                stats::walk_pairs(chunk.frame(f), a, b, box, false, r_max, grid, count);
        }
        // Adds the frame to counts_ as well as to the sums, so counts_ holds the totals in either
        // mode.
        if (output_distribution) accumulate_pairdist_frame(counts_, sums_, sums_sq_, frame_counts, bins_);
        ++n_frames_;
    }
}

void PairDistPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    // The device images per axis: a triclinic cell is counted on the CPU.
    if (gpu_ && device.gpu() && device_images(chunk, pbc_)) {
        std::vector<float> lengths;
        if (pbc_) {
            for (std::size_t f = 0; f < chunk.n_frames; ++f) {
                // Lengths are laid out as three floats per frame in frame order. An unusable box
                // throws here, before the frame total changes or the device is given the chunk.
                const auto l = *frame_lengths(chunk, f);
                lengths.insert(lengths.end(), l.begin(), l.end());
            }
        }
        n_frames_ += chunk.n_frames;
        std::optional<std::span<const float>> box;
        if (pbc_) box = std::span<const float>(lengths);
        gpu_->gpu.rdf_accum(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, r_max_, gpu_->a, gpu_->b, bins_, pbc_,
                            box, gpu_->same, gpu_->counts);
        return;
    }
    // A plan with device state can still come here for some chunks. Their counts stay in counts_
    // and are joined with the device's in finalize.
    count_cpu(chunk, global_a_, global_b_);
}

void PairDistPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System&,
                                          const executor::Device&) {
    // The local rows are positions within the expected selection, so a chunk with another atom
    // list has to be refused before any coordinate is read through them.
    check_io_list(atoms, layout_.selected, "pairdist selected chunk does not match expected IO selection");
    count_cpu(chunk, layout_.a_local, layout_.b_local);
}

executor::PlanOutput PairDistPlan::finalize() {
    if (gpu_) {
        // The device's counts, with those of the chunks counted on the CPU (triclinic cells).
        const std::vector<std::uint64_t> device_counts = gpu_->gpu.read_counts(gpu_->counts);
        // Device counts are added rather than assigned, since counts_ may already hold chunks
        // counted on the CPU.
        counts_.resize(std::max(counts_.size(), device_counts.size()), 0);
        for (std::size_t k = 0; k < device_counts.size(); ++k) counts_[k] += device_counts[k];
    }
    const float width = r_max_ / static_cast<float>(bins_);
    if (output_distribution) {
        executor::PairDistributionOutput out =
            pairdist_output_from_stats(n_frames_, std::move(counts_), sums_, sums_sq_, compact_output, width);
        counts_.clear();
        sums_.clear();
        sums_sq_.clear();
        return out;
    }
    executor::Histogram out;
    // Centres lie half a width above the lower edge: with width 0.5, bin 3 covers 1.5 to 2.0 and
    // is centred at 1.75.
    for (std::size_t k = 0; k < bins_; ++k) out.centers.push_back(static_cast<float>(k) * width + 0.5f * width);
    out.counts = std::move(counts_);
    // The histogram has been moved out, so init must size it again before more frames are counted
    // into it.
    counts_.clear();
    return out;
}

// ---- PairDistDynamicPlan ---------------------------------------------------------------------------

PairDistDynamicPlan::PairDistDynamicPlan(Selection sel_a, Selection sel_b, bool pbc, float delta)
    : PairDistBase(std::move(sel_a), std::move(sel_b), pbc), delta_(delta) {}

void PairDistDynamicPlan::init(const System&, const executor::Device& device) {
    // Distances are divided by delta, so zero, negative, infinite and NaN widths are refused
    // before any frame is read. The histogram then starts empty, as its length follows from the
    // distances met.
    if (!std::isfinite(delta_) || !(delta_ > 0.0f)) throw TrajError::parse("pairdist delta must be finite and positive");
    counts_.clear();
    sums_.clear();
    sums_sq_.clear();
    n_frames_ = 0;
    use_selected_io_ = device.is_cpu();
}

std::optional<std::span<const std::uint32_t>> PairDistDynamicPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return std::span<const std::uint32_t>(layout_.selected);
}

void PairDistDynamicPlan::count_cpu(const FrameChunk& chunk, std::span<const std::size_t> a,
                                    std::span<const std::size_t> b) {
    stats::PairGrid grid;
    const PairSkip skip = make_pair_skip(unique_pairs, same_selection(), a, b);
    const float delta = delta_;
    std::vector<std::uint64_t> frame_counts;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        std::vector<std::uint64_t>& target = output_distribution ? frame_counts : counts_;
        // Starts at the length reached by earlier frames, so the frame's vector is never shorter
        // than the totals and its size can be passed on as the bin count.
        if (output_distribution) frame_counts.assign(counts_.size(), 0);
        const auto count = [&](std::size_t i, std::size_t j, float r2) {
            const float r = std::sqrt(r2);
            // The walk has no upper distance, so infinite or NaN distances can arrive here and
            // must be dropped before they are turned into a bin number.
            if (skip(i, j, a[i], b[j]) || !std::isfinite(r)) return;
            const std::size_t bin = stats::truncate_bin(r / delta);
            // Checked before the resize, so one far-off atom or a tiny delta ends in an error
            // instead of a huge allocation.
            if (bin >= kMaxBins)
                throw TrajError::mismatch("pairdist_dynamic histogram exceeds " + std::to_string(kMaxBins) + " bins");
            if (target.size() <= bin) target.resize(bin + 1, 0);
            ++target[bin];
        };
        // Every pair at its minimum image, as in an orthorhombic box: no reach to bound.
        constexpr float kEvery = std::numeric_limits<float>::infinity();
        if (const auto cell = cell_walk(chunk, f, pbc_, kEvery, nullptr))
            cell->walk(chunk.frame(f), a, b, count);
        else
            stats::walk_pairs(chunk.frame(f), a, b, frame_lengths(chunk, f), false, kEvery, grid, count);
        // Bins that this frame added get zero sums for the earlier frames. A bin first filled with
        // 4 in the second of two frames thus has mean 2, not 4.
        if (output_distribution) accumulate_pairdist_frame(counts_, sums_, sums_sq_, frame_counts, frame_counts.size());
        ++n_frames_;
    }
}

void PairDistDynamicPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    count_cpu(chunk, global_a_, global_b_);
}

void PairDistDynamicPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                                 const System&, const executor::Device&) {
    check_io_list(atoms, layout_.selected, "pairdist_dynamic selected chunk does not match expected IO selection");
    count_cpu(chunk, layout_.a_local, layout_.b_local);
}

executor::PlanOutput PairDistDynamicPlan::finalize() {
    if (output_distribution) {
        executor::PairDistributionOutput out =
            pairdist_output_from_stats(n_frames_, std::move(counts_), sums_, sums_sq_, compact_output, delta_);
        counts_.clear();
        sums_.clear();
        sums_sq_.clear();
        return out;
    }
    executor::Histogram out;
    // The histogram ends at the highest bin reached. With delta 0.5 and a largest distance of 2.3,
    // that is bin 4, giving five bins and a last centre of 2.25; with no pair counted it is empty.
    for (std::size_t k = 0; k < counts_.size(); ++k) out.centers.push_back(static_cast<float>(k) * delta_ + 0.5f * delta_);
    out.counts = std::move(counts_);
    counts_.clear();
    return out;
}

// ---- PairDistanceExtremaPlan -----------------------------------------------------------------------

PairDistanceExtremaPlan::PairDistanceExtremaPlan(Selection sel_a, Selection sel_b, bool maximum, bool pbc)
    : PairDistBase(std::move(sel_a), std::move(sel_b), pbc), maximum_(maximum) {}

void PairDistanceExtremaPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    use_selected_io_ = device.is_cpu();
    if (cutoff && (!std::isfinite(*cutoff) || !(*cutoff > 0.0f)))
        throw TrajError::mismatch("pairdist cutoff must be finite and positive");
    // NaN already marks a frame without a pair when no value is given, so a chosen replacement has
    // to be finite.
    if (empty_value && !std::isfinite(*empty_value)) throw TrajError::mismatch("pairdist empty value must be finite");
    // The measuring loop indexes rows without a bounds check, so both selections are checked
    // against the system once, up front.
    check_atoms_in_range(sel_a_.view(), system.n_atoms(), "pairdist atom index out of range");
    check_atoms_in_range(sel_b_.view(), system.n_atoms(), "pairdist atom index out of range");
}

std::optional<std::span<const std::uint32_t>> PairDistanceExtremaPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return std::span<const std::uint32_t>(layout_.selected);
}

// Appends exactly one value per completed frame, in frame order. `best` and `found` are shared by
// the walks of a frame and have to be reset before each of them.
void PairDistanceExtremaPlan::measure(const FrameChunk& chunk, std::span<const std::size_t> a,
                                      std::span<const std::size_t> b) {
    stats::PairGrid grid;
    const PairSkip skip = make_pair_skip(unique_pairs, same_selection(), a, b);
    // Below a cut-off the smallest distance is found among the near pairs only.
    const float reach = cutoff && !maximum_ ? std::nextafter(*cutoff, std::numeric_limits<float>::infinity())
                                            : std::numeric_limits<float>::infinity();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        float best = maximum_ ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        bool found = false;
        const auto take = [&](std::size_t i, std::size_t j, float r2) {
            const float r = std::sqrt(r2);
            // The cut-off is inclusive. For a minimum the walk's reach is one float above it, so a
            // pair exactly at the cut-off lies inside the reach; for a maximum the walk is
            // unbounded and the cut-off acts only here.
            if (skip(i, j, a[i], b[j]) || !std::isfinite(r) || (cutoff && !(r <= *cutoff))) return;
            const float candidate = maximum_ ? std::max(best, r) : std::min(best, r);
            if (!std::isnan(candidate)) best = candidate;
            found = true;
        };
        const auto walk = [&](float within) {
            if (const auto cell = cell_walk(chunk, f, pbc_, within, nullptr))
                cell->walk(chunk.frame(f), a, b, take);
            else
                stats::walk_pairs(chunk.frame(f), a, b, frame_lengths(chunk, f), false, within, grid, take);
        };
        // The smallest distance without a cut-off: first among the pairs within 4, 8 or 16 Å, as
        // soon as a pair lies within the reach (every pair nearer than that one is then among
        // those walked), else over every pair.
        bool done = false;
        // With the nearest pair at 5.2, the walk within 4 cannot settle the frame and the walk
        // within 8 does, as 5.2 <= 8. A maximum cannot stop early, because a farther pair may lie
        // beyond any reach tried.
        if (!maximum_ && !cutoff)
            for (float within = 4.0f; within <= 16.0f && !done; within *= 2.0f) {
                best = std::numeric_limits<float>::infinity();
                found = false;
                walk(within);
                // Finding a pair is not enough: a walk may also hand over pairs somewhat beyond
                // its reach, and a nearer one outside the reach could then have been missed.
                done = found && best <= within;
            }
        // Reached for a maximum, for a given cut-off, or when the widening walks settled nothing.
        // The state is reset because a failed trial may have left a value behind.
        if (!done) {
            best = maximum_ ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
            found = false;
            walk(reach);
        }
        // A frame without an accepted pair still gets an entry, so position f in the series stays
        // frame f.
        if (!a.empty() && found) {
            values_.push_back(best);
        } else {
            values_.push_back(empty_value ? *empty_value : std::numeric_limits<float>::quiet_NaN());
        }
    }
}

void PairDistanceExtremaPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    measure(chunk, global_a_, global_b_);
}

void PairDistanceExtremaPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                                     const System&, const executor::Device&) {
    check_io_list(atoms, layout_.selected, "pairdist_extrema selected chunk does not match expected IO selection");
    measure(chunk, layout_.a_local, layout_.b_local);
}

executor::PlanOutput PairDistanceExtremaPlan::finalize() {
    executor::Series out{std::move(values_)};
    values_.clear();
    return out;
}

}  // namespace quor_engine::plans
