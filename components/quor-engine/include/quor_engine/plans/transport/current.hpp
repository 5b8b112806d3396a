#pragma once
// Charge current: the conductivity and the dielectric analyses over one pass of the trajectory,
// returned together (Current): the conductivity curve and its last value, and the dielectric's
// per-frame squared rotational (M_D) and translational (M_J) total dipoles and their cross term.

#include <cstddef>
#include <optional>
#include <vector>

#include "quor_engine/plans/transport/conductivity.hpp"
#include "quor_engine/plans/transport/dielectric.hpp"
#include "quor_engine/executor/plan_declaration.hpp"

namespace quor_engine::plans {

struct CurrentOptions {
    double length_scale = 1.0;  // both parts
    bool make_whole = true;     // dielectric
    std::optional<FrameDecimation> frame_decimation;  // conductivity from here on
    std::optional<DtDecimation> dt_decimation;
    TimeBinning time_binning;
    LagMode lag_mode = LagMode::Auto;
    LagConfig lag;
};

class CurrentPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "CurrentPlan", .area = "transport", .frames_hint = executor::FramesHintRule::Keep,
        .cell = executor::CellRule::AnyOptions};

    // charges: one per System atom (e); temperature in K.
    CurrentPlan(Selection selection, GroupBy group_by, std::vector<double> charges, double temperature,
                CurrentOptions options = {});

    CurrentPlan with_group_types(std::vector<std::size_t> types) &&;
    CurrentPlan with_multi_tau_m(std::size_t m) &&;
    CurrentPlan with_multi_tau_levels(std::size_t levels) &&;

    void set_frames_hint(std::optional<std::size_t> hint) { conductivity_.set_frames_hint(hint); }
    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    // Throws TrajError (Mismatch) "current expects conductivity timeseries output" or "current
    // expects dielectric output" when a part returns another kind; errors of the parts pass through.
    PlanOutput finalize();

private:
    ConductivityPlan conductivity_;
    DielectricPlan dielectric_;
};

}  // namespace quor_engine::plans
