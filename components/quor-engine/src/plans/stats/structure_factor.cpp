// The static structure factor.

#include "quor_engine/plans/stats/structure_factor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_core/math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

namespace {
constexpr const char* kNoVolumeWithoutPbc =
    "structure factor requires box volume: with pbc \"none\" every frame must carry a box for the density";
}  // namespace

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

struct StructureFactorGpuState {
    quor_gpu::GpuContext gpu;
    quor_gpu::GpuSelection selection;
    quor_gpu::GpuCounts counts;
};

StructureFactorPlan::StructureFactorPlan(quor_core::Selection selection, std::size_t bins, std::size_t q_bins, bool pbc,
                                         double r_max, double q_max)
    : selection_(std::move(selection)), counts_(bins, 0), bins_(bins), q_bins_(q_bins), r_max_(r_max), q_max_(q_max),
      pbc_(pbc) {}
StructureFactorPlan::~StructureFactorPlan() = default;
StructureFactorPlan::StructureFactorPlan(StructureFactorPlan&&) noexcept = default;

void StructureFactorPlan::init(const System&, const executor::Device& device) {
    if (bins_ == 0 || q_bins_ == 0)
        throw TrajError::invalid_selection("structure factor requires bins and q_bins > 0");
    counts_.assign(bins_, 0);
    n_frames_ = 0;
    volume_sum_ = 0.0;
    gpu_.reset();
    // Debye's sum takes every pair at its own distance: those pairs are counted on the CPU.
    debye_sums_.assign(pbc_ ? 0 : q_bins_, 0.0);
    if (!pbc_) return;
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        auto state = std::make_unique<StructureFactorGpuState>(
            StructureFactorGpuState{*gpu, gpu->selection(selection_.view()), gpu->alloc_counts(bins_)});
        gpu->reset_counts(state->counts);
        gpu_ = std::move(state);
    }
}

void StructureFactorPlan::add_frame_box(const FrameChunk& chunk, std::size_t frame, std::vector<float>* lengths) {
    const FrameBox box = chunk.box_of(frame);
    if (!pbc_) {
        // Distances are taken as they are, but the density still needs the volume the atoms fill:
        // the frame's cell, whatever its shape.
        const double s = length_scale;
        if (quor_core::is_flat_box(box)) {
            throw TrajError::mismatch(kNoVolumeWithoutPbc);
        } else if (box.kind == FrameBox::Kind::Orthorhombic) {
            volume_sum_ += s * s * s * static_cast<double>(box.lengths[0]) * box.lengths[1] * box.lengths[2];
        } else if (box.kind == FrameBox::Kind::Triclinic) {
            const auto& m = box.matrix;
            const double det = static_cast<double>(m[0][0]) * (static_cast<double>(m[1][1]) * m[2][2] - static_cast<double>(m[1][2]) * m[2][1]) -
                               static_cast<double>(m[0][1]) * (static_cast<double>(m[1][0]) * m[2][2] - static_cast<double>(m[1][2]) * m[2][0]) +
                               static_cast<double>(m[0][2]) * (static_cast<double>(m[1][0]) * m[2][1] - static_cast<double>(m[1][1]) * m[2][0]);
            volume_sum_ += s * s * s * std::fabs(det);
        } else {
            throw TrajError::mismatch(kNoVolumeWithoutPbc);
        }
        return;
    }
    if (box.kind == FrameBox::Kind::Triclinic && !quor_core::is_flat_box(box)) {
        // The cell's shortest images, each pair once while r_max is at most half its smallest height.
        const double s = length_scale;
        stats::CellPairWalk(box, r_max_ / s, "structure factor");
        volume_sum_ += s * s * s * quor_core::box_volume(box);
        return;
    }
    if (box.kind != FrameBox::Kind::Orthorhombic || quor_core::is_flat_box(box))
        throw TrajError::mismatch("structure factor requires orthorhombic box for PBC");
    const double s = length_scale;
    volume_sum_ += s * s * s * static_cast<double>(box.lengths[0]) * box.lengths[1] * box.lengths[2];
    if (lengths) lengths->insert(lengths->end(), box.lengths.begin(), box.lengths.end());
}

// One unordered pair at distance r, counted twice (both orders) in every q's sum. The q grid is even
// (q_k = k dq), so sin(k dq r) follows from the two before it: sin((k + 1) t) = 2 cos t sin(k t) -
// sin((k - 1) t).
void StructureFactorPlan::add_debye_pair(double r) {
    if (debye_sums_.empty()) return;
    debye_sums_[0] += 2.0;
    const double dq = q_bins_ >= 2 ? q_max_ / static_cast<double>(q_bins_ - 1) : 0.0;
    const double t = dq * r;
    if (t == 0.0) {
        for (std::size_t k = 1; k < debye_sums_.size(); ++k) debye_sums_[k] += 2.0;
        return;
    }
    const double c2 = 2.0 * std::cos(t);
    double before = 0.0, now = std::sin(t);
    for (std::size_t k = 1; k < debye_sums_.size(); ++k) {
        debye_sums_[k] += 2.0 * now / (static_cast<double>(k) * t);
        const double next = c2 * now - before;
        before = now;
        now = next;
    }
}

void StructureFactorPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    // The device images per axis: a triclinic cell is counted on the CPU.
    if (gpu_ && device_images(chunk, pbc_)) {
        // The device compares unscaled distances with the range brought back to the file's unit.
        std::vector<float> lengths;
        for (std::size_t f = 0; f < chunk.n_frames; ++f) add_frame_box(chunk, f, &lengths);
        n_frames_ += chunk.n_frames;
        std::optional<std::span<const float>> box;
        if (pbc_) box = std::span<const float>(lengths);
        gpu_->gpu.rdf_accum(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames,
                            static_cast<float>(r_max_ / length_scale), gpu_->selection, gpu_->selection, bins_, pbc_,
                            box, true, gpu_->counts);
        return;
    }
    const std::span<const std::uint32_t> atoms = selection_.view();
    const double s = length_scale;
    const double width = r_max_ / static_cast<double>(bins_);
    // Every pair is walked: a frame of thousands of atoms takes seconds, so polled within it.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        add_frame_box(chunk, f, nullptr);
        double l[3] = {0, 0, 0};
        const FrameBox box = chunk.box_of(f);
        const bool cell = pbc_ && box.kind == FrameBox::Kind::Triclinic;
        const quor_core::MinimumImage image = cell ? quor_core::MinimumImage(box, s) : quor_core::MinimumImage();
        if (pbc_ && !cell)
            for (int k = 0; k < 3; ++k) l[k] = s * chunk.box[f].lengths[k];
        const std::span<const Row4> rows = chunk.frame(f);
        for (const std::uint32_t v : atoms) {
            poll.tick(atoms.size());
            for (const std::uint32_t c : atoms) {
                if (c == v) continue;
                quor_core::Vec3d d;
                for (int k = 0; k < 3; ++k) {
                    d[k] = s * static_cast<double>(rows[c][k] - rows[v][k]);
                    if (pbc_ && !cell) d[k] -= std::round(d[k] / l[k]) * l[k];
                }
                if (cell) d = image(d);
                const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                if (!pbc_ && c > v && std::isfinite(r)) add_debye_pair(r);
                if (!(r < r_max_)) continue;
                const std::size_t bin = stats::truncate_bin(r / width);
                if (bin < bins_) ++counts_[bin];
            }
        }
        ++n_frames_;
    }
}

executor::PlanOutput StructureFactorPlan::finalize() {
    if (gpu_) {
        // The device's counts, with those of the chunks counted on the CPU (triclinic cells).
        const std::vector<std::uint64_t> device_counts = gpu_->gpu.read_counts(gpu_->counts);
        counts_.resize(std::max(counts_.size(), device_counts.size()), 0);
        for (std::size_t k = 0; k < device_counts.size(); ++k) counts_[k] += device_counts[k];
    }
    const double n = static_cast<double>(selection_.size());
    const double width = r_max_ / static_cast<double>(bins_);
    const double dq = q_bins_ >= 2 ? q_max_ / static_cast<double>(q_bins_ - 1) : 0.0;
    executor::StructureFactorOutput out;
    if (n_frames_ == 0) {
        // A run over no frames (a reader already at its end): the r and q grids, no g(r) or S(q)
        // to average.
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t j = 0; j < bins_; ++j) out.r.push_back(static_cast<float>((static_cast<double>(j) + 0.5) * width));
        for (std::size_t k = 0; k < q_bins_; ++k) out.q.push_back(static_cast<float>(static_cast<double>(k) * dq));
        out.gr.assign(bins_, nan);
        out.sq.assign(q_bins_, nan);
        return out;
    }
    const double frames = static_cast<double>(n_frames_);
    // Without a volume there is no density to normalise by; a volume of 1 would make g(r) and S(q)
    // numbers of no meaning.
    if (volume_sum_ == 0.0)
        throw TrajError::mismatch(pbc_ ? "structure factor requires box volume" : kNoVolumeWithoutPbc);
    const double volume = volume_sum_ / frames;
    const double rho = volume > 0.0 ? n / volume : 0.0;
    for (std::size_t j = 0; j < bins_; ++j) {
        const double r = (static_cast<double>(j) + 0.5) * width;
        const double shell = (4.0 * quor_core::kPi<double>) * r * r * width;
        const double c = static_cast<double>(counts_[j]);
        // The counts are ordered pairs of distinct atoms: an ideal gas puts N (N - 1) / V of them in
        // a shell per frame (as the RDF normalises), so that g tends to 1 and not (N - 1) / N.
        // A selection of fewer than two atoms has no pair density: its g is 0 rather than 0 / 0.
        const double ideal = (volume > 0.0 ? n * std::max(n - 1.0, 0.0) / volume : 0.0) * shell * frames;
        const double g = shell > 0.0 ? (ideal > 0.0 ? c / ideal : 0.0) : c / frames;
        out.r.push_back(static_cast<float>(r));
        out.gr.push_back(static_cast<float>(g));
    }
    if (!pbc_) {
        // |rho(q)|^2 / N averaged over directions and frames: Debye's 1 + (1 / N) sum over ordered
        // pairs of sin(q r) / (q r), each pair at its own distance.
        const double per = n > 0.0 ? 1.0 / (n * frames) : 0.0;
        for (std::size_t k = 0; k < q_bins_; ++k) {
            const double q = static_cast<double>(k) * dq;
            const double sum = k < debye_sums_.size() ? debye_sums_[k] : 0.0;
            out.q.push_back(static_cast<float>(q));
            out.sq.push_back(static_cast<float>(n > 0.0 ? std::max(0.0, 1.0 + per * sum) : 0.0));
        }
        return out;
    }
    for (std::size_t k = 0; k < q_bins_; ++k) {
        const double q = static_cast<double>(k) * dq;
        double sum = 0.0;
        for (std::size_t j = 0; j < bins_; ++j) {
            const double r = (static_cast<double>(j) + 0.5) * width;
            const double x = q * r;
            const double sinc = q == 0.0 ? 1.0 : std::sin(x) / x;
            sum += (static_cast<double>(out.gr[j]) - 1.0) * r * r * width * sinc;
        }
        out.q.push_back(static_cast<float>(q));
        out.sq.push_back(static_cast<float>(1.0 + (4.0 * quor_core::kPi<double>) * rho * sum));
    }
    return out;
}

}  // namespace quor_engine::plans
