#pragma once
// Ion-pair correlation: how long ions keep their counter-ions. Groups of the caller's cation type
// and anion type get, every frame, their nearest counter-ion within a cutoff (the pair partner)
// and the ordered list of counter-ions within it (the cluster). Per lag the plan reports the
// fraction of ions whose partner, and whose whole cluster, is the same as one lag earlier.
//
// Result: a TimeSeries with 6 columns (pair correlation of all ions, cations, anions; cluster
// correlation of all ions, cations, anions); row 0 is lag 0 with every value 1.

#include "quor_engine/plans/geometry/molecules.hpp"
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
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/transport/group_runtime.hpp"
#include "quor_engine/plans/transport/grouping.hpp"
#include "quor_engine/plans/transport/option_setters.hpp"
#include "quor_engine/plans/transport/time_correlation.hpp"
#include "quor_engine/executor/plan_declaration.hpp"

namespace quor_engine::plans {

using executor::Device;
using executor::PlanOutput;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;

struct GroupGpuState;

// Adds one pair of identity samples (3 u32 per group: partner, cluster fingerprint low, high,
// carried bit for bit in the engines' f32 storage) into `row`: [1] cation pairs kept, [2] anion pairs kept, [4] cation clusters kept, [5] anion
// clusters kept.
void accumulate_ion_pair(std::span<double> row, std::span<const std::size_t> cations,
                         std::span<const std::size_t> anions, std::span<const float> current,
                         std::span<const float> older);

struct IonPairOptions {
    GroupBy group_by = GroupBy::Resid;
    std::size_t cation_type = 0;
    std::size_t anion_type = 1;
    std::size_t max_cluster = 10;
    double length_scale = 1.0;
    LagMode lag_mode = LagMode::Auto;  // Auto means multi-tau
    LagConfig lag;
};

class IonPairCorrelationPlan : public CorrelationOptionSetters<IonPairCorrelationPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "IonPairCorrelationPlan", .area = "transport", .frames_hint = executor::FramesHintRule::Keep,
        .cell = executor::CellRule::AnyOptions};

    // rclust_cat: cutoff for anions around a cation; rclust_ani: for cations around an anion.
    IonPairCorrelationPlan(Selection selection, double rclust_cat, double rclust_ani, IonPairOptions options = {});
    ~IonPairCorrelationPlan();
    IonPairCorrelationPlan(IonPairCorrelationPlan&&) noexcept;
    IonPairCorrelationPlan& operator=(IonPairCorrelationPlan&&) noexcept;

    friend class CorrelationOptionSetters<IonPairCorrelationPlan>;  // with_group_types, with_multi_tau_m, with_multi_tau_levels
    IonPairCorrelationPlan with_max_cluster(std::size_t n) &&;

    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    void frame_identities(const quor_core::MinimumImage& image);
    PlanOutput finalize_device();

    Selection selection_;
    double rclust_cat_, rclust_ani_;
    IonPairOptions opt_;
    std::optional<std::vector<std::size_t>> group_types_;
    std::optional<std::size_t> frames_hint_;

    std::size_t n_atoms_ = 0, n_groups_ = 0;
    std::optional<GroupMap> groups_;
    std::vector<double> masses_, inv_group_masses_;
    std::vector<std::size_t> cations_, anions_;
    std::vector<Vec3d> centres_;
    std::vector<std::int32_t> nearest_;
    std::vector<std::uint64_t> cluster_ids_;
    std::vector<float> identity_sample_;  // u32 identities, bit for bit
    std::vector<std::size_t> cluster_scratch_;
    LagRuntime runtime_;
    LagMode resolved_mode_ = LagMode::MultiTau;
    std::vector<float> centre_series_, box_series_;
    std::optional<double> dt_, prev_time_;
    std::size_t frames_seen_ = 0, frames_used_ = 0;
    std::unique_ptr<GroupGpuState> gpu_;
    plans::WholeGroups whole_;  // the groups made whole before their centres are taken
    bool whole_ready_ = false;
};

}  // namespace quor_engine::plans
