#pragma once
// Mean squared displacement of group centres of mass against lag time: per group type and over all
// groups, along x, y and z, optionally along an axis, and in total (r^2).
//
// Each frame's mass-weighted group centres are unwrapped across orthorhombic boundaries and fed to
// one lag method: the multi-tau engine, the ring engine, or a stored series correlated in finalize
// (by FFT on the CPU, by the all-pairs launcher on a CUDA device). Result: a TimeSeries with one
// row per lag and (axis ? 5 : 4) x (T + 1) columns: blocks x, y, z, [axis], r^2, each holding the T
// type means and then the all-groups mean, in Å² after length_scale. The ring and multi-tau rows
// follow the engine's lags, not the run: a row whose lag no pair of frames reached (a ring lag at
// or past the frame count, a multi-tau lag whose level never filled) is NaN in every column.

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

// The MSD row layout and weights shared by the accumulator and the FFT assembly.
struct MsdLayout {
    std::optional<std::array<double, 3>> axis;  // unit vector
    std::vector<std::size_t> type_ids;          // per group
    std::vector<double> inv_type_counts;        // per type, 0 for an empty type
    double inv_groups = 0.0;

    std::size_t n_types() const noexcept { return inv_type_counts.size(); }
    std::size_t blocks() const noexcept { return axis ? 5 : 4; }
    std::size_t width() const noexcept { return blocks() * (n_types() + 1); }
};

// Adds the squared displacements of one pair of samples (3 f32 per group) into `row`.
void accumulate_msd(std::span<double> row, const MsdLayout& layout, std::span<const float> current,
                    std::span<const float> older);

// The table of a stored series (frame-major, 3 f32 per group per frame): lags 1 .. frames - 1
// kept by the lag filter, each row already a mean over origins.
struct MsdTable {
    std::vector<std::size_t> lags;
    std::vector<double> rows;  // lags.size() x layout.width()
};
MsdTable msd_fft_table(std::span<const float> series, std::size_t n_groups, const MsdLayout& layout,
                       const std::vector<std::size_t>& type_counts, const std::optional<DtDecimation>& filter);

struct MsdOptions {
    GroupBy group_by = GroupBy::Resid;
    std::optional<std::array<double, 3>> axis;  // normalised by the constructor when non-zero
    double length_scale = 1.0;
    std::optional<FrameDecimation> frame_decimation;
    std::optional<DtDecimation> dt_decimation;
    TimeBinning time_binning;
    LagMode lag_mode = LagMode::Auto;
    LagConfig lag;
    TimeUnwrap unwrap = TimeUnwrap::Auto;  // how the centres are followed in time
};

class MsdPlan : public CorrelationOptionSetters<MsdPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MsdPlan", .area = "transport", .atoms = executor::AtomsRule::InitPrepared,
        .frames_hint = executor::FramesHintRule::Keep, .chunk_atoms = executor::ChunkAtoms::Plan,
        .whole = executor::WholeRule::OwnAtoms, .cell = executor::CellRule::AnyOptions};

    MsdPlan(Selection selection, MsdOptions options = {});
    ~MsdPlan();
    MsdPlan(MsdPlan&&) noexcept;
    MsdPlan& operator=(MsdPlan&&) noexcept;

    friend class CorrelationOptionSetters<MsdPlan>;  // with_group_types, with_multi_tau_m, with_multi_tau_levels

    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    void init(const System& system, const Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    // The atoms a runner sizes chunks by, read before init (the declaration's ChunkAtoms::Plan).
    executor::ChunkSizing chunk_sizing() const;
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

    // The lag method chosen by the last init.
    LagMode resolved_mode() const noexcept { return resolved_mode_; }
    const MsdOptions& options() const noexcept { return opt_; }
    const Selection& selection() const noexcept { return selection_; }

private:
    Selection selection_;
    MsdOptions opt_;
    std::optional<std::vector<std::size_t>> group_types_;
    std::optional<std::size_t> frames_hint_;

    std::size_t n_atoms_ = 0;
    std::optional<GroupMap> groups_;
    std::size_t n_groups_ = 0;
    std::vector<std::size_t> type_counts_;
    MsdLayout layout_;
    std::vector<double> masses_, inv_group_masses_;
    GroupUnwrapBuffers unwrap_;
    std::vector<float> sample_;
    FrameSpacing spacing_;
    std::size_t frames_seen_ = 0, frames_used_ = 0;
    LagRuntime runtime_;
    LagMode resolved_mode_ = LagMode::MultiTau;
    std::vector<float> series_;
    std::optional<std::vector<std::uint32_t>> selected_atoms_;
    bool selected_full_ = false;
    TransportProfile profile_;
    std::unique_ptr<GroupGpuState> gpu_;
    plans::WholeGroups whole_;  // the groups made whole before their centres are taken
    bool whole_ready_ = false;
};

}  // namespace quor_engine::plans
