#pragma once
// Group dipoles over time. Each group's dipole is length_scale * sum q r over its atoms, taken
// from absolute positions (no centring) of the group made whole in each frame's cell: every atom at
// the nearest image of the atom its molecule reaches it from (plans::WholeGroups, whose walk the
// run's first frame fixes), the first atom of each molecule where the frame has it. A group the
// cell cuts so gives the dipole of the whole group, and frames whose molecules are whole give the
// dipoles of the positions as read. Frames without a cell are taken as read.
//
// DipoleMomentPlan returns every group's dipole per frame (TimeSeries frames x 3 * groups, e·Å).
// DipoleAlignmentPlan returns, per frame, the mean unit dipole direction and the mean squared
// direction components of each group type and of all groups (TimeSeries frames x 6 * (types + 1)).

#include <cstddef>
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
#include "quor_engine/plans/geometry/molecules.hpp"
#include "quor_engine/plans/transport/grouping.hpp"
#include "quor_engine/plans/transport/option_setters.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

using quor_core::Vec3d;

// Groups and one per-atom quantity (charges or masses) on the device, with the shared context.
struct DipoleGpuState {
    quor_gpu::GpuContext context;
    quor_gpu::GpuGroups groups;
    quor_gpu::GpuBufferF32 per_atom;
};

// Uploads `groups` and `per_atom` (narrowed to float) on a CUDA device; nothing on the CPU.
std::optional<DipoleGpuState> upload_group_state(const executor::Device& device, const GroupMap& groups,
                                                 std::span<const double> per_atom);

// The raw dipole s * sum q r of every group in every frame of `rows` (n_atoms rows per frame),
// frame-major, in double precision.
std::vector<Vec3d> group_dipoles_cpu(std::span<const quor_core::Row4> rows, std::size_t n_atoms,
                                     const GroupMap& groups, std::span<const double> charges, double length_scale);

// Every frame a buffering plan has received since init: the coordinate rows, frame after frame,
// and one time per frame (the chunk's own or, without them, the count of frames before each).
struct BufferedFrames {
    std::vector<quor_core::Row4> coords;
    std::vector<double> times;

    void clear() noexcept {
        coords.clear();
        times.clear();
    }
    void append(const quor_core::FrameChunk& chunk);
    std::size_t n_frames() const noexcept { return times.size(); }
};

// Configuration shared by the two dipole plans, filled field by field.
struct DipoleConfig {
    quor_core::Selection selection;
    std::vector<double> charges;  // e, one per System atom
    GroupBy group_by = GroupBy::Resid;
    double length_scale = 1.0;
    std::optional<std::vector<std::size_t>> group_types;
};

class DipoleMomentPlan : public DipoleConfig, public CorrelationOptionSetters<DipoleMomentPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "DipoleMomentPlan", .area = "transport",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    DipoleMomentPlan() = default;
    explicit DipoleMomentPlan(DipoleConfig config) : DipoleConfig(std::move(config)) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::optional<GroupMap> groups_;
    WholeGroups whole_;  // built at the run's first frame; empty for groups of single atoms
    bool whole_ready_ = false;
    std::vector<float> time_;
    std::vector<float> data_;
    std::size_t frame_count_ = 0;
};

class DipoleAlignmentPlan : public DipoleConfig, public CorrelationOptionSetters<DipoleAlignmentPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "DipoleAlignmentPlan", .area = "transport",
        .cell = executor::CellRule::AnyOptions};

    DipoleAlignmentPlan() = default;
    explicit DipoleAlignmentPlan(DipoleConfig config) : DipoleConfig(std::move(config)) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::optional<GroupMap> groups_;
    WholeGroups whole_;  // built at the run's first frame; empty for groups of single atoms
    bool whole_ready_ = false;
    std::size_t n_atoms_ = 0;
    BufferedFrames frames_;  // the frames with their groups made whole
    std::optional<DipoleGpuState> gpu_;
};

// Builds the groups of `selection` against `system` (errors of GroupSpec::build pass through).
GroupMap build_groups(const quor_core::System& system, const quor_core::Selection& selection, GroupBy group_by,
                      const std::optional<std::vector<std::size_t>>& group_types);

// Throws TrajError (Mismatch) "charges length does not match atom count".
void check_charge_count(std::span<const double> charges, const quor_core::System& system);

// The System masses widened to double.
std::vector<double> system_masses_f64(const quor_core::System& system);

}  // namespace quor_engine::plans
