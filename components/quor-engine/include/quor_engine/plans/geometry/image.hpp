#pragma once
// Imaging into the primary cell: every selected atom is wrapped on its own into the cell spanned
// by its frame's box from the origin (orthorhombic per axis, triclinic through fractional
// coordinates); other atoms are copied. The output holds all atoms of the System.

#include <cstdint>
#include <memory>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct ImageGpuState;

class ImagePlan {
public:
    explicit ImagePlan(quor_core::Selection selection);
    ~ImagePlan();
    ImagePlan(ImagePlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }

private:
    quor_core::Selection selection_;
    std::vector<std::uint8_t> mask_;
    std::vector<float> values_;
    std::unique_ptr<ImageGpuState> gpu_state_;
};

using AutoImagePlan = ImagePlan;
using FixImageBondsPlan = ImagePlan;
using ImageTrajectoryPlan = TrajectoryPlan<ImagePlan>;
using AutoImageTrajectoryPlan = ImageTrajectoryPlan;
using FixImageBondsTrajectoryPlan = ImageTrajectoryPlan;

}  // namespace quor_engine::plans
