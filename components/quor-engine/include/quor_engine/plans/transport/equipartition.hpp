#pragma once
// Kinetic temperature per group from velocity frames: each coordinate row of the trajectory is
// read as the velocity of its atom. Per frame, the mean temperature of each group type and of all
// groups (TimeSeries frames x (types + 1), kelvin). velocity_scale x length_scale must turn the
// rows into metres per second.

#include <cstddef>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/transport/dipole.hpp"
#include "quor_engine/plans/transport/grouping.hpp"

namespace quor_engine::plans::analysis {

struct EquipartitionConfig {
    quor_core::Selection selection;
    GroupBy group_by = GroupBy::Resid;
    double velocity_scale = 1.0;
    double length_scale = 1.0;
    std::optional<std::vector<std::size_t>> group_types;
};

class EquipartitionPlan : public EquipartitionConfig {
public:
    EquipartitionPlan() = default;
    explicit EquipartitionPlan(EquipartitionConfig config) : EquipartitionConfig(std::move(config)) {}
    EquipartitionPlan with_group_types(std::vector<std::size_t> types) &&;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::optional<GroupMap> groups_;
    std::vector<double> masses_;
    std::size_t n_atoms_ = 0;
    BufferedFrames frames_;
    std::optional<DipoleGpuState> gpu_;  // groups and masses
};

}  // namespace quor_engine::plans::analysis
