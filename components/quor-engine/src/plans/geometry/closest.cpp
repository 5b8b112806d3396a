// Closest solvent.

#include "quor_engine/plans/geometry/closest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/neighbors.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;

// Finds, frame by frame, the k probe atoms nearest to a target selection and stores either their
// atom indices (ClosestPlan) or their coordinates (ClosestCoordsPlan). On the host both go through
// ClosestSearch::top, which tries a cell search within a guessed limit and falls back to measuring
// the full probe list; the k-th distance of one frame seeds the limit of the next. ClosestPlan can
// use the device instead, with the two selections uploaded in init. On the host, ranks that cannot
// be filled are padded, so a frame contributes a fixed number of values.
struct ClosestGpuState {
    quor_gpu::GpuSelection target, probe;
};

namespace {

using Candidate = ClosestSearch::Candidate;

// Breaking ties by key makes the order independent of how the candidates were gathered: two probes
// at 3.0 with keys 12 and 7 rank as 7, 12, by the cell route and by the full scan alike.
bool ranks_before(const Candidate& a, const Candidate& b) {
    if (a.score < b.score) return true;
    if (b.score < a.score) return false;
    return a.key < b.key;
}

// Probe atoms ranked by their nearest distance to the target: ascending, ties (and NaN) by key.
std::vector<Candidate> ranked(std::span<const Row4> rows, std::span<const std::uint32_t> target,
                              std::span<const std::uint32_t> probe, const quor_core::MinimumImage& image) {
    std::vector<Candidate> out;
    out.reserve(probe.size());
    // Every pair is measured here (a triclinic cell among the cases): a frame can take seconds.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (const std::uint32_t p : probe) {
        // Charged by target size, because one probe costs that many distances; counting probes
        // alone would make the gap between cancel checks grow with the target.
        poll.tick(target.size());
        out.push_back({nearest_distance(rows, rows[p], target, image), p});
    }
    std::stable_sort(out.begin(), out.end(), ranks_before);
    return out;
}

}  // namespace

// The returned reference points to the member out, so its contents last just until the next call.
// Fewer than k entries come back when there are fewer probes than k, and the callers pad.
const std::vector<Candidate>& ClosestSearch::top(std::span<const Row4> rows, std::span<const std::uint32_t> target,
                                                 std::span<const std::uint32_t> probe,
                                                 const quor_core::MinimumImage& image, std::size_t k) {
    out.clear();
    if (k == 0) return out;
    // The probes within the limit have their exact nearest distances, and every other probe lies
    // farther than the limit: once k of them are within it, they hold the first k of the ranking.
    if (k < probe.size()) {
        // Lists are recognised by address, not by content, so the cell search is rebuilt when
        // either span starts elsewhere; the plans reset the search in init.
        if (!cells || lists != std::pair{target.data(), probe.data()}) {
            cells = std::make_unique<NearestSearch>(target, probe);
            lists = {target.data(), probe.data()};
        }
        // Counts on the k-th distance changing little between frames: a previous 4.0 gives a limit
        // of 4.45, then 8.9 if too few probes are found. Without a previous value, marked by a
        // negative last_kth, the start is 6.0.
        double limit = last_kth >= 0.0 ? last_kth * 1.05 + 0.25 : 6.0;
        for (int tries = 0; tries < 8; ++tries, limit *= 2.0) {
            // A refusal by the cell search, or eight limits without k hits, leads to the full
            // ranking below.
            if (!cells->within(rows, image, limit, best)) break;
            for (std::size_t i = 0; i < probe.size(); ++i)
                if (best[i] <= limit) out.push_back({best[i], probe[i]});
            if (out.size() >= k) {
                std::sort(out.begin(), out.end(), ranks_before);
                out.resize(k);
                last_kth = out.back().score;
                return out;
            }
            out.clear();
        }
    }
    out = ranked(rows, target, probe, image);
    if (out.size() > k) out.resize(k);
    // The negative mark keeps an infinite or NaN score from becoming the base of the next frame's
    // limit.
    last_kth = !out.empty() && std::isfinite(out.back().score) ? out.back().score : -1.0;
    return out;
}

ClosestPlan::ClosestPlan(quor_core::Selection target, quor_core::Selection probe, std::size_t n_solvents, bool pbc)
    : target_(std::move(target)), probe_(std::move(probe)), n_solvents_(n_solvents), pbc_(pbc) {}
ClosestPlan::~ClosestPlan() = default;
ClosestPlan::ClosestPlan(ClosestPlan&&) noexcept = default;

void ClosestPlan::init(const System&, const executor::Device& device) {
    values_.clear();
    n_frames_ = 0;
    gpu_state_.reset();
    search_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<ClosestGpuState>(
            ClosestGpuState{gpu->selection(target_.view()), gpu->selection(probe_.view())});
}

void ClosestPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    const std::size_t k = n_solvents_;
    if (k > 0) {
        if (target_.size() == 0 || probe_.size() == 0) {
            // Each frame still gets k entries, so that the matrix in finalize has n_frames_ times
            // n_solvents_ values; -1 cannot be mistaken for an atom index.
            values_.insert(values_.end(), chunk.n_frames * k, -1.0f);
        } else if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
            const std::vector<float> out = device.gpu()->closest_topk(
                chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->target, gpu_state_->probe,
                quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)), k);
            values_.insert(values_.end(), out.begin(), out.end());
        } else {
            for (std::size_t f = 0; f < chunk.n_frames; ++f) {
                quor_core::poll_cancel();
                const std::vector<Candidate>& c =
                    search_.top(chunk.frame(f), target_.view(), probe_.view(), frame_minimum_image(chunk, f, pbc_), k);
                // With k = 4 and two probes, a frame gives two keys followed by -1, -1.
                for (std::size_t i = 0; i < k; ++i) values_.push_back(i < c.size() ? static_cast<float>(c[i].key) : -1.0f);
            }
        }
    }
    // Frames count for k = 0 too, so that finalize then reports them with zero columns.
    n_frames_ += chunk.n_frames;
}

executor::PlanOutput ClosestPlan::finalize() { return executor::Matrix{std::exchange(values_, {}), n_frames_, n_solvents_}; }

void ClosestCoordsPlan::init(const System&, const executor::Device&) {
    AtomUnion u;
    // add returns positions in the combined list and take yields that list, so the two local lists
    // index the rows of a chunk read with preferred_atoms_, not those of a whole frame.
    local_target_ = u.add(target_.view());
    local_probe_ = u.add(probe_.view());
    preferred_atoms_ = u.take();
    values_.clear();
    search_.reset();
    frames_.reset(n_solvents_);
}

std::optional<std::span<const std::uint32_t>> ClosestCoordsPlan::io_selection() const {
    if (preferred_atoms_.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(preferred_atoms_);
}

// Works with either numbering, since a key just indexes rows of the same chunk: atom numbers for
// whole frames, positions in preferred_atoms_ for selected reads.
void ClosestCoordsPlan::process_coords_chunk(const FrameChunk& chunk, std::span<const std::uint32_t> target,
                                             std::span<const std::uint32_t> probe) {
    if (n_solvents_ > 0) {
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            quor_core::poll_cancel();
            const std::span<const Row4> rows = chunk.frame(f);
            const std::vector<Candidate>& c = search_.top(rows, target, probe, frame_minimum_image(chunk, f, pbc_), n_solvents_);
            for (std::size_t i = 0; i < n_solvents_; ++i) {
                // Missing ranks and ranks without a finite distance become a zero triple, which
                // keeps a frame at 3 * n_solvents_ values.
                if (i < c.size() && std::isfinite(c[i].score))
                    values_.insert(values_.end(), rows[c[i].key].begin(), rows[c[i].key].begin() + 3);
                else
                    values_.insert(values_.end(), {0.0f, 0.0f, 0.0f});
            }
        }
    }
    frames_.record(chunk);
}

void ClosestCoordsPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    process_coords_chunk(chunk, target_.view(), probe_.view());
}

void ClosestCoordsPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                               const System&, const executor::Device&) {
    process_coords_chunk(chunk, local_target_, local_probe_);
}

executor::PlanOutput ClosestCoordsPlan::finalize() { return frames_.take(std::exchange(values_, {})); }

}  // namespace quor_engine::plans
