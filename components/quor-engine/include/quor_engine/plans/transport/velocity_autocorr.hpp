/*
 * Three plans share one pattern: process_chunk turns frames into f32 samples, a SeriesCorrelation
 * member pairs them over lags, and finalize returns the averaged rows. In streaming modes a sample
 * goes straight to the lag engine, so memory follows the lags and not the run length; Fft mode
 * keeps the whole series until the end. init comes first, then the chunks in time order, since
 * lags count samples in the order they arrive. References and previous positions are members, so
 * they outlast a chunk and pairs can span chunk boundaries.
 */
#pragma once
// Single-series correlation plans: one sample per frame correlated over lags counted in frames.
//   VelocityAutoCorrPlan   <v_i(t).v_i(t+tau)> of finite-difference velocities of the selection
//   AtomicCorrelationPlan  <dr_i(t).dr_i(t+tau)> of displacements from a reference structure
//   CrossCorrelationPlan   <d_A(t+tau).d_B(t)> of two selections' centre displacements
// Each returns a TimeSeries of one column; the whole-series mode correlates on a CUDA device.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/transport/option_setters.hpp"
#include "quor_engine/plans/transport/time_correlation.hpp"

namespace quor_engine::plans {

using executor::Device;
using executor::PlanOutput;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;

struct SeriesCorrelationOptions {
    LagMode lag_mode = LagMode::Auto;
    LagConfig lag;
};

class VelocityAutoCorrPlan : public CorrelationOptionSetters<VelocityAutoCorrPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "VelocityAutoCorrPlan", .area = "transport", .frames_hint = executor::FramesHintRule::Keep};

    // normalize: divide by <|v|^2> when positive; include_zero: a lag-0 row first.
    VelocityAutoCorrPlan(Selection selection, bool normalize = false, bool include_zero = false,
                         SeriesCorrelationOptions options = {});
    // The setters live in the CRTP base, which needs friendship to reach private members such as
    // opt_.
    friend class CorrelationOptionSetters<VelocityAutoCorrPlan>;  // with_multi_tau_m, with_multi_tau_levels

    // Only stores the value, so it has no effect on a lag mode that has already been resolved.
    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    Selection selection_;
    bool normalize_, include_zero_;
    SeriesCorrelationOptions opt_;
    double time_step_factor_ = 1.0;
    std::optional<std::size_t> frames_hint_;

    // A dot product of two samples sums over all selected atoms, so a per-atom mean divides by the
    // pair count times this: 10 pairs of 50 atoms divide by 500.
    std::size_t n_sel_ = 0;
    // A velocity needs two frames, so the first frame only fills this state and N frames give N -
    // 1 samples: 10 frames yield 9 velocities and 8 pairs at lag 1.
    std::vector<quor_core::Row3> prev_positions_;
    bool have_prev_ = false;
    std::optional<double> prev_time_;
    std::vector<float> velocities_;
    // The mean of |v|^2 is gathered apart from the lag sums because multi-tau and device rows both
    // start at lag 1; normalisation and the zero-lag row depend on it.
    double sum_v2_ = 0.0;
    std::uint64_t n_velocity_frames_ = 0;
    SeriesCorrelation corr_;
    std::optional<quor_gpu::GpuContext> gpu_;
};

// Where reference positions come from: the System's reference coordinates, or the first frame.
enum class CorrelationReference : std::uint8_t { Topology, Frame0 };

class AtomicCorrelationPlan : public CorrelationOptionSetters<AtomicCorrelationPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "AtomicCorrelationPlan", .area = "transport", .frames_hint = executor::FramesHintRule::Keep,
        .whole = executor::WholeRule::OwnAtoms};

    AtomicCorrelationPlan(Selection selection, CorrelationReference reference = CorrelationReference::Topology,
                          SeriesCorrelationOptions options = {});
    friend class CorrelationOptionSetters<AtomicCorrelationPlan>;  // with_multi_tau_m, with_multi_tau_levels

    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    Selection selection_;
    CorrelationReference reference_;
    SeriesCorrelationOptions opt_;
    std::optional<std::size_t> frames_hint_;

    std::size_t n_sel_ = 0;
    // Empty while no reference is known. With Frame0 it can be filled only once a frame has been
    // read, and that frame's own displacement is then zero.
    std::optional<std::vector<quor_core::Row4>> reference_coords_;
    std::vector<float> displacements_;
    SeriesCorrelation corr_;
    std::optional<quor_gpu::GpuContext> gpu_;
};

struct CrossCorrelationGpuState;

class CrossCorrelationPlan : public CorrelationOptionSetters<CrossCorrelationPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "CrossCorrelationPlan", .area = "transport", .frames_hint = executor::FramesHintRule::Keep,
        .whole = executor::WholeRule::OwnAtoms};

    CrossCorrelationPlan(Selection sel_a, Selection sel_b, CorrelationReference reference, bool mass_weighted,
                         SeriesCorrelationOptions options = {});
    // Destructor and moves are only declared here because CrossCorrelationGpuState is incomplete
    // in this header, and unique_ptr needs the full type to delete it. The unique_ptr member also
    // makes the plan move-only.
    ~CrossCorrelationPlan();
    CrossCorrelationPlan(CrossCorrelationPlan&&) noexcept;
    CrossCorrelationPlan& operator=(CrossCorrelationPlan&&) noexcept;
    friend class CorrelationOptionSetters<CrossCorrelationPlan>;  // with_multi_tau_m, with_multi_tau_levels

    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    Selection sel_a_, sel_b_;
    CorrelationReference reference_;
    bool mass_weighted_;
    SeriesCorrelationOptions opt_;
    std::optional<std::size_t> frames_hint_;

    std::optional<quor_core::Vec3d> ref_a_, ref_b_;
    // Three components for each of the two centres. Both travel in one sample because a pair takes
    // A from the newer frame and B from the older: at lag 2, frames 5 and 3 give d_A(5).d_B(3), so
    // swapping the selections changes the result.
    std::vector<float> sample_ = std::vector<float>(6, 0.0f);
    std::vector<float> series_a_, series_b_;
    SeriesCorrelation corr_;
    std::unique_ptr<CrossCorrelationGpuState> gpu_;
};

}  // namespace quor_engine::plans
