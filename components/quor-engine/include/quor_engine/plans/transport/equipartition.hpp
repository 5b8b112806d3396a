#pragma once
// Kinetic temperature per group. The velocities are the trajectory's own (Å/ps, as every reader
// gives them, turned into m/s here); a trajectory whose frames carry none is refused. With
// frames_are_velocities each coordinate row is read as the velocity of its atom instead, and
// velocity_scale x length_scale must turn the rows into metres per second. Frames that carry no
// velocities while others do are left out of the series and counted. The two scales multiply
// the trajectory's velocities too (1.0 each by default). Per frame, the mean temperature of each
// group type and of all groups (TimeSeries frames x (types + 1), kelvin).
//
// A group's temperature is 2 KE / (f k) with f its degrees of freedom: three for each atom with
// mass (a massless virtual site has none), less one for each distance the system's topology
// constrains between two such atoms of the group (constraints and the three distances of a rigid
// water, as a GROMACS topology gives them). A system without constraints counts 3 per atom.

#include <cstddef>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/transport/dipole.hpp"
#include "quor_engine/plans/transport/grouping.hpp"
#include "quor_engine/plans/transport/option_setters.hpp"

namespace quor_engine::plans {

struct EquipartitionConfig {
    quor_core::Selection selection;
    GroupBy group_by = GroupBy::Resid;
    double velocity_scale = 1.0;
    double length_scale = 1.0;
    std::optional<std::vector<std::size_t>> group_types;
    bool frames_are_velocities = false;
};

class EquipartitionPlan : public EquipartitionConfig, public CorrelationOptionSetters<EquipartitionPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "EquipartitionPlan", .area = "transport",
        .velocities = executor::VelocityRule::UnlessFramesAreVelocities};

    EquipartitionPlan() = default;
    explicit EquipartitionPlan(EquipartitionConfig config) : EquipartitionConfig(std::move(config)) {}

    void init(const quor_core::System& system, const executor::Device& device);
    executor::FrameRequirements frame_requirements() const { return {true, true, !frames_are_velocities}; }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();
    // Frames of the last run left out because they carry no velocities.
    std::size_t frames_without_velocities() const noexcept { return frames_without_velocities_; }
    std::size_t frames_seen() const noexcept { return frames_seen_; }

private:
    std::size_t frames_seen_ = 0;
    std::size_t frames_without_velocities_ = 0;
    std::optional<GroupMap> groups_;
    std::vector<double> masses_;
    std::vector<double> dof_;  // degrees of freedom of each group
    std::size_t n_atoms_ = 0;
    BufferedFrames frames_;
    std::optional<DipoleGpuState> gpu_;  // groups and masses
};

}  // namespace quor_engine::plans
