#pragma once
// Static dielectric constant from the fluctuations of the total dipole moment. Each group of the
// selection contributes a rotational dipole (its dipole about its own centre of mass) and a
// translational dipole (its net charge times its centre of mass); the plan buffers every frame and
// does all the work in finalize:
//
//   eps = 1 + (<M^2> - <M>^2) / (3 eps0 <V> kB T)
//
// for M the rotational total and for the full total, with per-frame squared totals and the mean
// molecular dipole in debye. Frames need an orthorhombic or triclinic box.

#include "quor_engine/plans/geometry/molecules.hpp"
#include <cstddef>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/transport/dipole.hpp"
#include "quor_engine/plans/transport/grouping.hpp"
#include "quor_engine/plans/transport/option_setters.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

// The groups with the atom masses, and the atom charges, on the device.
struct DielectricGpuState {
    DipoleGpuState groups;
    quor_gpu::GpuBufferF32 charges;
};

// Configuration, filled field by field.
struct DielectricConfig {
    quor_core::Selection selection;
    std::vector<double> charges;  // e, one per System atom
    double temperature = 0.0;     // K, finite and > 0
    GroupBy group_by = GroupBy::Resid;
    double length_scale = 1.0;    // applied to coordinates and boxes
    std::optional<std::vector<std::size_t>> group_types;
    bool make_whole = true;       // rebuild each group by minimum image before its dipole is taken
};

class DielectricPlan : public DielectricConfig, public CorrelationOptionSetters<DielectricPlan> {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "DielectricPlan", .area = "transport",
        .cell = executor::CellRule::AnyOptions};

    DielectricPlan() = default;
    explicit DielectricPlan(DielectricConfig config) : DielectricConfig(std::move(config)) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    // Reads the buffers without emptying them; returns the Dielectric output.
    executor::PlanOutput finalize();
    executor::DielectricOutput compute() const;

private:
    std::optional<GroupMap> groups_;
    std::vector<double> masses_;
    std::size_t n_atoms_ = 0;
    BufferedFrames frames_;
    std::vector<quor_core::FrameBox> boxes_;
    std::optional<DielectricGpuState> gpu_;
    plans::WholeGroups whole_;  // the groups made whole, built at the run's first frame
    bool whole_ready_ = false;
};

}  // namespace quor_engine::plans
