#pragma once
// Ionic conductivity in the Einstein form: the mean squared displacement of the collective
// translational dipole M(t) = sum_g q_g r_g(t) of the charged groups (unwrapped centres of mass),
// times e^2 / (6 k_B T <V>), per lag. With transference the dipole is split per group type and
// every type-pair cross term is reported as well.
//
// Result: a TimeSeries with one row per lag; one column, or n_types^2 + 1 with transference
// (column i * n_types + j the (i, j) term, the last the total). Each value is <|dM|^2> (e^2 and
// length^2 after length_scale) times e^2 [C^2] / (6 k_B [J/K] T [K] <V> 1e-27), <V> the mean
// orthorhombic box volume in length^3: with lengths in nm the denominator is in SI units.

#include "quor_engine/plans/geometry/molecules.hpp"
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

struct GroupGpuState;

// The TimeSeries of per-lag sums: row r is lags[r] * dt, values sums * scale / counts[r] (rows
// whose count is 0 read 0).
executor::TimeSeries build_conductivity_output(std::span<const std::size_t> lags, std::span<const double> sums,
                                               std::span<const std::uint64_t> counts, double dt, double scale,
                                               std::size_t width);

// Sum over origins t of (A(t + l) - A(t)) . (B(t + l) - B(t)) for each lag l of `lags`, for two
// 3-D series of N frames given as three component lists each.
class FftWorkspace;
std::vector<double> conductivity_fft(const std::array<std::vector<float>, 3>& a,
                                     const std::array<std::vector<float>, 3>& b, bool same,
                                     std::span<const std::size_t> lags, FftWorkspace& fft);

struct ConductivityOptions {
    GroupBy group_by = GroupBy::Resid;
    bool transference = false;
    double length_scale = 1.0;
    std::optional<FrameDecimation> frame_decimation;
    std::optional<DtDecimation> dt_decimation;
    TimeBinning time_binning;
    LagMode lag_mode = LagMode::Auto;
    LagConfig lag;
    TimeUnwrap unwrap = TimeUnwrap::Auto;  // how the centres are followed in time
};

class ConductivityPlan : public CorrelationOptionSetters<ConductivityPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ConductivityPlan", .area = "transport", .atoms = executor::AtomsRule::InitPrepared,
        .frames_hint = executor::FramesHintRule::Keep, .chunk_atoms = executor::ChunkAtoms::Plan};

    // charges: one partial charge (e) per atom of the System; temperature in K.
    ConductivityPlan(Selection selection, std::vector<double> charges, double temperature,
                     ConductivityOptions options = {});
    ~ConductivityPlan();
    ConductivityPlan(ConductivityPlan&&) noexcept;
    ConductivityPlan& operator=(ConductivityPlan&&) noexcept;

    friend class CorrelationOptionSetters<ConductivityPlan>;  // with_group_types, with_multi_tau_m, with_multi_tau_levels

    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    void init(const System& system, const Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    // The atoms a runner sizes chunks by, read before init (the declaration's ChunkAtoms::Plan).
    executor::ChunkSizing chunk_sizing() const;
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

    LagMode resolved_mode() const noexcept { return resolved_mode_; }
    const ConductivityOptions& options() const noexcept { return opt_; }
    const Selection& selection() const noexcept { return selection_; }

private:
    friend class CurrentPlan;  // drives the chunk loop on whole frames

    void process_chunk_state(const FrameChunk& chunk);
    void accumulate(std::span<double> row, std::span<const float> current, std::span<const float> older);
    PlanOutput finalize_series(std::size_t n_frames, double dt, double scale);

    Selection selection_;
    std::vector<double> charges_;
    double temperature_;
    ConductivityOptions opt_;
    std::optional<std::vector<std::size_t>> group_types_;
    std::optional<std::size_t> frames_hint_;

    std::size_t n_atoms_ = 0;
    std::optional<GroupMap> groups_;
    std::size_t n_groups_ = 0, n_types_ = 0;
    std::vector<std::size_t> type_ids_, type_counts_;
    std::vector<double> masses_, inv_group_masses_, group_charges_;
    std::vector<std::size_t> charged_groups_;
    GroupUnwrapBuffers unwrap_;
    std::vector<float> sample_;
    std::array<float, 3> collective_dipole_{};
    std::vector<Vec3d> type_dipoles_, frame_type_dipoles_;
    LagRuntime runtime_;
    std::vector<float> series_;
    std::optional<std::vector<std::uint32_t>> selected_atoms_;
    bool selected_full_ = false;
    bool selected_input_ = true;  // may read only the selected atoms (off inside CurrentPlan)
    LagMode resolved_mode_ = LagMode::MultiTau;
    bool collective_ = true;
    bool store_group_positions_ = false;
    FrameSpacing spacing_;
    std::size_t frames_seen_ = 0, frames_used_ = 0;
    double volume_sum_ = 0.0;
    std::size_t volume_frames_ = 0;
    TransportProfile profile_;
    std::unique_ptr<GroupGpuState> gpu_;
    plans::WholeGroups whole_;  // the groups made whole before their centres are taken
    bool whole_ready_ = false;
};

}  // namespace quor_engine::plans
