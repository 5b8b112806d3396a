#pragma once
// Dihedral setting: the atoms of `rotate_selection` are turned about the axis through the centres
// B and C so that the dihedral of the centres A, B, C, D becomes `target` (SetDihedralPlan), or by
// a fixed `angle` (RotateDihedralPlan). Every atom of every frame is returned (frames x atoms x 3).

#include <array>
#include <memory>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct DihedralTurnGpuState;

class DihedralTurnPlan {
public:
    ~DihedralTurnPlan();
    DihedralTurnPlan(DihedralTurnPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }

protected:
    // `set`: turn onto `value` (the target); otherwise turn by `value`.
    DihedralTurnPlan(std::array<quor_core::Selection, 4> sels, quor_core::Selection rotate_selection, double value,
                     bool set, bool mass_weighted, bool pbc, bool degrees, bool range360);

private:
    // The turn in radians for the measured dihedral `phi` (the plan's angle unit).
    double turn_for(double phi) const;

    std::array<quor_core::Selection, 4> sels_;
    quor_core::Selection rotate_selection_;
    std::vector<float> values_;
    double value_;
    std::unique_ptr<DihedralTurnGpuState> gpu_state_;
    bool set_;
    bool mass_weighted_;
    bool pbc_;
    bool degrees_;
    bool range360_;
};

class SetDihedralPlan : public DihedralTurnPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "SetDihedralPlan", .area = "geometry",
    .merge = executor::MergeRule::Rows};

    SetDihedralPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                    quor_core::Selection sel_d, quor_core::Selection rotate_selection, double target, bool mass_weighted,
                    bool pbc, bool degrees, bool range360)
        : DihedralTurnPlan({std::move(sel_a), std::move(sel_b), std::move(sel_c), std::move(sel_d)},
                           std::move(rotate_selection), target, true, mass_weighted, pbc, degrees, range360) {}
};

class RotateDihedralPlan : public DihedralTurnPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "RotateDihedralPlan", .area = "geometry",
    .merge = executor::MergeRule::Rows};

    RotateDihedralPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                       quor_core::Selection sel_d, quor_core::Selection rotate_selection, double angle,
                       bool mass_weighted, bool degrees)
        : DihedralTurnPlan({std::move(sel_a), std::move(sel_b), std::move(sel_c), std::move(sel_d)},
                           std::move(rotate_selection), angle, false, mass_weighted, false, degrees, false) {}
};

using SetDihedralTrajectoryPlan = TrajectoryPlan<SetDihedralPlan, FrameHint::Immediate>;
using RotateDihedralTrajectoryPlan = TrajectoryPlan<RotateDihedralPlan, FrameHint::Immediate>;

}  // namespace quor_engine::plans
