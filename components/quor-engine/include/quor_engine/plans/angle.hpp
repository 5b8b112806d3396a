#pragma once
// Angle and dihedral of selection centres, one value per frame (Series): the angle A-B-C at the
// vertex B, and the dihedral A-B-C-D. A site is its selection's centre of mass with
// `mass_weighted`, else its geometric centre. Whole frames are read.

#include <array>
#include <memory>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct SiteGpuState;

class AnglePlan {
public:
    AnglePlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c, bool mass_weighted,
              bool pbc, bool degrees);
    ~AnglePlan();
    AnglePlan(AnglePlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::array<quor_core::Selection, 3> sels_;
    std::vector<float> values_;
    std::unique_ptr<SiteGpuState> gpu_state_;
    bool mass_weighted_;
    bool pbc_;
    bool degrees_;
};

class DihedralPlan {
public:
    DihedralPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                 quor_core::Selection sel_d, bool mass_weighted, bool pbc, bool degrees, bool range360);
    ~DihedralPlan();
    DihedralPlan(DihedralPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::array<quor_core::Selection, 4> sels_;
    std::vector<float> values_;
    std::unique_ptr<SiteGpuState> gpu_state_;
    bool mass_weighted_;
    bool pbc_;
    bool degrees_;
    bool range360_;
};

}  // namespace quor_engine::plans
