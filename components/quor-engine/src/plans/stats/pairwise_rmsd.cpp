// PairwiseRmsdPlan (frame-by-frame RMSD matrix) and DistanceRmsdPlan (pair-distance RMSD per frame).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"
#include "plans/frame_kernels.hpp"
#include "rmsd_internal.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Takes its length from the first list, so the second must hold at least as many values. An empty
// list would divide zero by zero and give NaN, which is why the DME branch in finalize tests for
// emptiness before calling.
double distance_error(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t p = 0; p < a.size(); ++p) {
        const double d = a[p] - b[p];
        s += d * d;
    }
    return std::sqrt(s / static_cast<double>(a.size()));
}

// The RMS difference of two distance lists, with four running sums so that the adds do not wait
// on one another.
double distance_error(const double* a, const double* b, std::size_t n) {
    // Lane k takes every fourth difference. With n = 10, two rounds of the block loop cover
    // indexes 0 to 7, and the tail loop adds 8 and 9 to lane 0.
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t p = 0;
    for (; p + 4 <= n; p += 4)
        for (int k = 0; k < 4; ++k) {
            const double d = a[p + k] - b[p + k];
            s[k] += d * d;
        }
    for (; p < n; ++p) {
        const double d = a[p] - b[p];
        s[0] += d * d;
    }
    // The lanes are joined only here, so the order of additions differs from the single-sum
    // overload and the last bits of the result may differ too. A zero n would give NaN, so callers
    // must rule it out.
    return std::sqrt(((s[0] + s[1]) + (s[2] + s[3])) / static_cast<double>(n));
}

}  // namespace

// ---- PairwiseRmsdPlan --------------------------------------------------------------------------

PairwiseRmsdPlan::PairwiseRmsdPlan(quor_core::Selection selection, PairwiseMetric metric, bool pbc)
    : selection_(std::move(selection)), pbc_(pbc), metric_(metric) {}

// The device decides which of the two process methods is valid for the run: on a CPU the chunks
// carry just the selected atoms, otherwise whole frames. Clearing both lists lets the plan be run
// again without frames left from an earlier run.
void PairwiseRmsdPlan::init(const System&, const executor::Device& device) {
    use_selected_io_ = device.is_cpu();
    frames_.clear();
    boxes_.clear();
}

std::optional<std::span<const std::uint32_t>> PairwiseRmsdPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return selection_.view();
}

void PairwiseRmsdPlan::store_frame(const FrameChunk& chunk, std::size_t frame, std::vector<Row4> rows) {
    frames_.push_back(std::move(rows));
    // One box is pushed for each frame, whatever the metric, so that boxes_[i] always belongs to
    // frames_[i]. The periodic flag is set for DME alone, since the other metrics never read the
    // box.
    boxes_.push_back(frame_minimum_image(chunk, frame, metric_ == PairwiseMetric::Dme && pbc_));
}

void PairwiseRmsdPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                              const System&, const executor::Device&) {
    if (!use_selected_io_)
        throw TrajError::mismatch("pairwise_rmsd selected chunk received while selected IO is disabled");
    check_io_list(atoms, selection_.view(), "pairwise_rmsd selected chunk does not match expected IO selection");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        // The rows are copied because the span only views the chunk, while finalize needs every
        // frame at once.
        store_frame(chunk, f, std::vector<Row4>(rows.begin(), rows.end()));
    }
}

void PairwiseRmsdPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const std::span<const std::uint32_t> sel = selection_.view();
    // The loop below indexes rows without a check of its own, so the whole selection is tested
    // against the chunk's atom count first.
    check_atoms_in_range(sel, chunk.n_atoms, "pairwise_rmsd selection index out of frame bounds");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        std::vector<Row4> picked;
        picked.reserve(sel.size());
        for (const std::uint32_t a : sel) picked.push_back(rows[a]);
        store_frame(chunk, f, std::move(picked));
    }
}

executor::PlanOutput PairwiseRmsdPlan::finalize() {
    const std::size_t n_frames = frames_.size();
    // Starts at zero because the diagonal is never written: the pair loops visit j > i only. The
    // same zeros are the answer when fewer than two atoms are selected.
    executor::Matrix out{std::vector<float>(n_frames * n_frames, 0.0f), n_frames, n_frames};
    if (n_frames == 0 || selection_.view().size() < 2) return out;

    if (metric_ == PairwiseMetric::Rms) {
        // Every frame centred once, then one cross-covariance per pair.
        std::size_t rows = frames_.front().size();
        // The shortest frame sets the common row count, so no frame is read past its end.
        for (const std::vector<Row4>& f : frames_) rows = std::min(rows, f.size());
        const detail::CentredFrames centred(frames_, rows);
        centred.each_pair([&](std::size_t i, std::size_t j, float v) {
            // The matrix is stored row by row and is symmetric, so each value goes in twice. With
            // 4 frames, the pair (1, 3) fills elements 7 and 13.
            out.data[i * n_frames + j] = v;
            out.data[j * n_frames + i] = v;
        });
        return out;
    }
    std::vector<std::vector<double>> distances;
    if (metric_ == PairwiseMetric::Dme) {
        distances.reserve(n_frames);
        // Each frame's distances are worked out once here and then shared by all its pairs, at the
        // cost of holding every list in memory together.
        for (std::size_t i = 0; i < n_frames; ++i)
            distances.push_back(pair_distances_compact(frames_[i], frames_[i].size(), boxes_[i]));
    }
    // Frame pairs between two polls of the cancellation check, weighted by the atoms they hold.
    quor_core::CancelPoll poll(std::uint64_t{1} << 22);
    for (std::size_t i = 0; i < n_frames; ++i) {
        // The weight is roughly the work in row i: with 100 frames of 50 atoms, row 0 counts 5000
        // and row 99 counts 50. The floor of 1 keeps a frame without atoms from counting as
        // nothing.
        poll.tick((n_frames - i) * std::max<std::size_t>(frames_[i].size(), 1));
        for (std::size_t j = i + 1; j < n_frames; ++j) {
            const std::vector<Row4>& a = frames_[i];
            const std::vector<Row4>& b = frames_[j];
            float v = 0.0f;
            switch (metric_) {
                // Not reached, since this metric has already returned above; the case keeps the
                // switch complete.
                case PairwiseMetric::Rms:
                    break;
                case PairwiseMetric::NoFit:
                    v = detail::plain_rmsd(std::min(a.size(), b.size()),
                                           [&](std::size_t k) -> const Row4& { return a[k]; },
                                           [&](std::size_t k) -> const Row4& { return b[k]; });
                    break;
                case PairwiseMetric::Dme:
                    if (!distances[i].empty()) v = static_cast<float>(distance_error(distances[i], distances[j]));
                    break;
            }
            out.data[i * n_frames + j] = v;
            out.data[j * n_frames + i] = v;
        }
    }
    return out;
}

// ---- DistanceRmsdPlan --------------------------------------------------------------------------

DistanceRmsdPlan::DistanceRmsdPlan(quor_core::Selection selection, RmsdReference reference, bool pbc)
    : selection_(std::move(selection)), reference_(reference), pbc_(pbc) {}

// Only the topology reference can be built before any frame is read. For other references the
// stored distances are left unset, and process_chunk relies on that to know it must still take
// them from a frame.
void DistanceRmsdPlan::init(const System& system, const executor::Device&) {
    series_.clear();
    reference_distances_.reset();
    if (reference_ != RmsdReference::Topology) return;
    if (pbc_) throw TrajError::mismatch("distance_rmsd with topology reference does not support PBC");
    const auto& ref = system.positions0();
    if (!ref) throw TrajError::mismatch("no topology reference coords");
    const std::span<const std::uint32_t> sel = selection_.view();
    check_atoms_in_range(sel, ref->size(), "positions0 length does not match atom count");
    reference_distances_ = pair_distances(*ref, sel, quor_core::MinimumImage{});
}

void DistanceRmsdPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const std::span<const std::uint32_t> sel = selection_.view();
    if (chunk.n_frames > 0) check_atoms_in_range(sel, chunk.n_atoms, "distance_rmsd selection index out of frame bounds");
    // The first chunk that holds a frame supplies the reference, and later chunks find it already
    // set. Chunks must therefore arrive in trajectory order for the reference to be the true first
    // frame.
    if (reference_ == RmsdReference::Frame0 && !reference_distances_ && chunk.n_frames > 0)
        reference_distances_ = pair_distances(chunk.frame(0), sel, frame_minimum_image(chunk, 0, pbc_));
    if (!reference_distances_) throw TrajError::mismatch("reference not initialized");
    const std::vector<double>& ref = *reference_distances_;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        // No pairs means no distances to compare. A zero is still pushed so that the series keeps
        // one value per frame.
        if (ref.empty()) {
            series_.push_back(0.0f);
            continue;
        }
        if (pbc_) {
            const std::vector<double> d = pair_distances(chunk.frame(f), sel, frame_minimum_image(chunk, f, pbc_));
            series_.push_back(static_cast<float>(distance_error(d.data(), ref.data(), ref.size())));
            continue;
        }
        // The distances as pair_distances gives them, from the selection's coordinates by axis.
        const std::span<const Row4> rows = chunk.frame(f);
        const std::size_t n = sel.size();
        // These buffers are members so that their storage is reused from frame to frame; after the
        // first frame, resizing to the same n allocates nothing.
        xs_.resize(n);
        ys_.resize(n);
        zs_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Row4& r = rows[sel[i]];
            xs_[i] = r[0];
            ys_[i] = r[1];
            zs_[i] = r[2];
        }
        // Each unordered pair counts once: 4 atoms give 6 distances, 5 give 10.
        const std::size_t pairs = n * (n - 1) / 2;  // the reference's count: both pair the same selection
        distances_.resize(pairs);
        detail::pair_distances_by_axis(xs_.data(), ys_.data(), zs_.data(), n, distances_.data());
        series_.push_back(static_cast<float>(distance_error(distances_.data(), ref.data(), std::min(pairs, ref.size()))));
    }
}

// Moves the series out and leaves an empty one behind, so a second call would return no values.
executor::PlanOutput DistanceRmsdPlan::finalize() { return executor::Series{std::exchange(series_, {})}; }

}  // namespace quor_engine::plans
