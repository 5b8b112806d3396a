#pragma once
// Rotational autocorrelation: how fast group orientations are lost. Every group gets one unit
// vector per frame (anchor a to anchor b, or the normal of the plane through anchors a, b, c) and
// the plan reports, per lag, C1 = <u(t).u(t+tau)> and the second order, <P2(u(t).u(t+tau))> or the
// plain <(u(t).u(t+tau))^2>, per group type and over all groups.
//
// Result: a TimeSeries of rows = lags + 1 (row 0 is lag 0, all ones) and 2 (T + 1) columns: the
// first order per type and over all groups, then the second order the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/transport/group_runtime.hpp"
#include "quor_engine/plans/transport/grouping.hpp"
#include "quor_engine/plans/transport/option_setters.hpp"
#include "quor_engine/plans/transport/time_correlation.hpp"

namespace quor_engine::plans {

using executor::Device;
using executor::PlanOutput;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;

// How a group's unit vector is built; positions count from 1 within the group's atom list.
struct PlaneIndices {
    std::size_t i, j, k;
};
struct VectorIndices {
    std::size_t i, j;
};
struct PlaneSelections {
    Selection a, b, c;
};
struct VectorSelections {
    Selection a, b;
};
using OrientationSpec = std::variant<PlaneIndices, VectorIndices, PlaneSelections, VectorSelections>;

// One anchor triple (a, b, c) per group; the vector variants repeat b as c. Throws TrajError
// (Mismatch): "orientation indices are 1-based and must be >= 1", "orientation index out of
// range", "orientation selection missing atom in group".
std::vector<std::array<std::size_t, 3>> resolve_orientation(const OrientationSpec& orientation,
                                                             const std::vector<std::vector<std::size_t>>& groups);

// The table from per-lag sums (width = 2 (T + 1) per lag) and pair counts: row 0 all ones, row
// r the sums of lag r - 1 over its count, the second order mapped to P2 when asked; a lag with no
// pair of frames reads NaN.
executor::TimeSeries finalize_rotacf(std::span<const std::size_t> lags, std::span<const double> sums,
                                     std::span<const std::uint64_t> counts, double dt, std::size_t width,
                                     bool p2_legendre);

struct RotAcfSeriesSums {
    std::vector<std::size_t> lags;
    std::vector<double> sums;
    std::vector<std::uint64_t> counts;
};
// The lag sums of a stored series of unit vectors (frame-major, 3 f32 per group) by FFT.
RotAcfSeriesSums rotacf_fft(std::span<const float> series, std::size_t n_frames, std::size_t n_groups,
                            std::span<const std::size_t> type_ids, std::span<const std::size_t> type_counts,
                            const std::optional<DtDecimation>& filter);

struct RotAcfOptions {
    bool p2_legendre = true;
    double length_scale = 1.0;
    std::optional<FrameDecimation> frame_decimation;
    std::optional<DtDecimation> dt_decimation;
    TimeBinning time_binning;
    LagMode lag_mode = LagMode::Auto;
    LagConfig lag;
};

struct RotAcfGpuState;

class RotAcfPlan : public CorrelationOptionSetters<RotAcfPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RotAcfPlan", .area = "transport", .frames_hint = executor::FramesHintRule::Keep,
        .whole = executor::WholeRule::OwnAtoms};

    RotAcfPlan(Selection selection, GroupBy group_by, OrientationSpec orientation, RotAcfOptions options = {});
    ~RotAcfPlan();
    RotAcfPlan(RotAcfPlan&&) noexcept;
    RotAcfPlan& operator=(RotAcfPlan&&) noexcept;

    friend class CorrelationOptionSetters<RotAcfPlan>;  // with_group_types, with_multi_tau_m, with_multi_tau_levels

    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

    LagMode resolved_mode() const noexcept { return resolved_mode_; }

private:
    Selection selection_;
    GroupBy group_by_;
    OrientationSpec orientation_;
    bool vector_;
    RotAcfOptions opt_;
    std::optional<std::vector<std::size_t>> group_types_;
    std::optional<std::size_t> frames_hint_;

    std::size_t n_groups_ = 0, n_types_ = 0, width_ = 0;
    std::vector<std::size_t> type_ids_, type_counts_;
    std::vector<double> inv_type_counts_;
    std::vector<std::array<std::size_t, 3>> anchors_;
    std::vector<float> sample_, series_;
    LagRuntime runtime_;
    FrameSpacing spacing_;
    std::size_t frames_seen_ = 0, frames_used_ = 0;
    LagMode resolved_mode_ = LagMode::MultiTau;
    std::unique_ptr<RotAcfGpuState> gpu_;
};

}  // namespace quor_engine::plans
