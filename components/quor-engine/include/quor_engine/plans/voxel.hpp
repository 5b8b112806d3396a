#pragma once
// Atom counts per voxel of a rectangular region anchored at the mean position of a centre
// selection, with per-voxel statistics over frames (mean, population standard deviation, first,
// last, minimum and maximum count): WaterCountPlan and CountInVoxelPlan report counts, VolmapPlan
// and DensityPlan divide mean and deviation by the voxel volume. On a CUDA device the counting
// runs on the device. Voxel order x fastest: ix + nx (iy + ny iz).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

using Vec3d3 = std::array<double, 3>;

struct WaterCountGpuState;

class WaterCountPlan {
public:
    // Per axis max(floor(region / unit), 1) + 1 voxels (the floor saturating at 0).
    WaterCountPlan(quor_core::Selection selection, quor_core::Selection center, Vec3d3 box_unit, Vec3d3 region_size);
    ~WaterCountPlan();
    WaterCountPlan(WaterCountPlan&&) noexcept;

    Vec3d3 shift{0, 0, 0};   // subtracted from the centre before scaling (ångström)
    double length_scale = 1.0;

    std::array<std::size_t, 3> dims() const { return dims_; }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::array<double, 3> corner(const quor_core::FrameChunk& chunk, std::size_t f) const;
    void accumulate(const std::vector<std::uint32_t>& counts);

    quor_core::Selection selection_, center_;
    Vec3d3 unit_, region_;
    std::array<std::size_t, 3> dims_{};
    std::size_t n_voxels_ = 0;
    std::vector<double> sum_, sum_sq_;
    std::vector<std::uint32_t> first_, last_, min_, max_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<WaterCountGpuState> gpu_;
};

using CountInVoxelPlan = WaterCountPlan;

// A count grid reported per unit volume: mean and deviation over the voxel volume.
class VolmapPlan {
public:
    VolmapPlan(quor_core::Selection selection, quor_core::Selection center, Vec3d3 box_unit, Vec3d3 region_size,
               const char* tag = "volmap")
        : counts_(std::move(selection), std::move(center), box_unit, region_size),
          volume_(box_unit[0] * box_unit[1] * box_unit[2]),
          tag_(tag) {}

    WaterCountPlan& counts() { return counts_; }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device) {
        counts_.process_chunk(chunk, system, device);
    }
    executor::PlanOutput finalize();

private:
    WaterCountPlan counts_;
    double volume_;
    const char* tag_;
};

class DensityPlan : public VolmapPlan {
public:
    DensityPlan(quor_core::Selection selection, quor_core::Selection center, Vec3d3 box_unit, Vec3d3 region_size)
        : VolmapPlan(std::move(selection), std::move(center), box_unit, region_size, "density") {}
};

}  // namespace quor_engine::plans
