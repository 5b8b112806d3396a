// Fluctuation plans.

#include "quor_engine/plans/rms.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;

struct RmsfGpuState {
    quor_gpu::GpuSelection selection;
};

RmsfPlan::RmsfPlan(quor_core::Selection selection, bool selected_reads)
    : selection_(std::move(selection)), selected_reads_(selected_reads) {}
RmsfPlan::~RmsfPlan() = default;
RmsfPlan::RmsfPlan(RmsfPlan&&) noexcept = default;

void RmsfPlan::init(const System&, const executor::Device& device) {
    const std::size_t n = selection_.size();
    mean_.assign(n, {});
    m2_.assign(n, {});
    gpu_sum_.assign(n, {});
    gpu_sum_sq_.assign(n, 0.0);
    n_frames_ = 0;
    gpu_ = false;
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        // On selected chunks the device reads positions 0 .. n - 1; on whole frames the atoms.
        std::vector<std::uint32_t> indices(selection_.view().begin(), selection_.view().end());
        if (selected_reads_)
            for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i);
        gpu_state_ = std::make_unique<RmsfGpuState>(RmsfGpuState{gpu->selection(indices)});
        gpu_ = true;
    }
}

bool RmsfPlan::accumulate_on_device(const FrameChunk& chunk, const executor::Device& device) {
    if (!gpu_state_ || !device.gpu()) return false;
    const quor_gpu::RmsfAccum sums =
        device.gpu()->rmsf_accum(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->selection);
    for (std::size_t j = 0; j < sums.sum_x.size() && j < gpu_sum_.size(); ++j) {
        gpu_sum_[j][0] += sums.sum_x[j];
        gpu_sum_[j][1] += sums.sum_y[j];
        gpu_sum_[j][2] += sums.sum_z[j];
        gpu_sum_sq_[j] += sums.sum_sq[j];
    }
    n_frames_ += chunk.n_frames;
    return true;
}

std::optional<std::span<const std::uint32_t>> RmsfPlan::io_selection() const {
    if (!selected_reads_) return std::nullopt;
    return selection_.view();
}

void RmsfPlan::accumulate(const FrameChunk& chunk, bool selected) {
    const std::span<const std::uint32_t> sel = selection_.view();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const double k = static_cast<double>(++n_frames_);
        const std::span<const Row4> rows = chunk.frame(f);
        for (std::size_t j = 0; j < sel.size(); ++j) {
            const Row4& p = rows[selected ? j : sel[j]];
            for (int a = 0; a < 3; ++a) {
                const double delta = p[a] - mean_[j][a];
                mean_[j][a] += delta / k;
                m2_[j][a] += (p[a] - mean_[j][a]) * delta;
            }
        }
    }
}

void RmsfPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (!accumulate_on_device(chunk, device)) accumulate(chunk, false);
}

void RmsfPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                      const executor::Device& device) {
    if (!accumulate_on_device(chunk, device)) accumulate(chunk, true);
}

executor::PlanOutput RmsfPlan::finalize() {
    const std::size_t n = selection_.size();
    std::vector<float> out(n, 0.0f);
    if (n_frames_ == 0) return executor::Series{std::move(out)};
    const double frames = static_cast<double>(n_frames_);
    for (std::size_t j = 0; j < n; ++j) {
        if (gpu_) {
            const auto& s = gpu_sum_[j];
            const double v = gpu_sum_sq_[j] / frames - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / (frames * frames);
            out[j] = static_cast<float>(std::sqrt(std::max(v, 0.0)));
        } else {
            out[j] = static_cast<float>(std::sqrt((m2_[j][0] + m2_[j][1] + m2_[j][2]) / frames));
        }
    }
    return executor::Series{std::move(out)};
}

executor::PlanOutput BfactorsPlan::finalize() {
    executor::PlanOutput rmsf = RmsfPlan::finalize();
    auto* s = std::get_if<executor::Series>(&rmsf);
    if (!s) throw quor_core::TrajError::mismatch("bfactors expects rmsf output");
    for (float& v : s->values) {
        const double r = v;
        v = static_cast<float>((r * 26.318945069571622) * r);
    }
    return rmsf;
}

void AtomicAdpPlan::init(const System&, const executor::Device&) {
    sums_.assign(selection_.size(), {});
    moments_.assign(selection_.size(), {});
    n_frames_ = 0;
}

void AtomicAdpPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                           const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        for (std::size_t j = 0; j < sums_.size(); ++j) {
            const double x = rows[j][0], y = rows[j][1], z = rows[j][2];
            sums_[j][0] += x;
            sums_[j][1] += y;
            sums_[j][2] += z;
            auto& m = moments_[j];
            m[0] += x * x;
            m[1] += y * y;
            m[2] += z * z;
            m[3] += x * y;
            m[4] += x * z;
            m[5] += y * z;
        }
        ++n_frames_;
    }
}

executor::PlanOutput AtomicAdpPlan::finalize() {
    if (n_frames_ == 0) return executor::Matrix{{}, 0, 6};
    const double inv = 1.0 / static_cast<double>(n_frames_);
    std::vector<float> data;
    data.reserve(sums_.size() * 6);
    for (std::size_t j = 0; j < sums_.size(); ++j) {
        const double mx = sums_[j][0] * inv, my = sums_[j][1] * inv, mz = sums_[j][2] * inv;
        const auto& m = moments_[j];
        const double e[6] = {m[0] * inv, m[1] * inv, m[2] * inv, m[3] * inv, m[4] * inv, m[5] * inv};
        for (const double v : {std::max(e[0] - mx * mx, 0.0), std::max(e[1] - my * my, 0.0),
                               std::max(e[2] - mz * mz, 0.0), e[3] - mx * my, e[4] - mx * mz, e[5] - my * mz})
            data.push_back(static_cast<float>(v));
    }
    return executor::Matrix{std::move(data), sums_.size(), 6};
}

}  // namespace quor_engine::plans
