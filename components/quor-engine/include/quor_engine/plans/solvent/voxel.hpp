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
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans::analysis {

using Vec3d3 = std::array<double, 3>;

struct WaterCountGpuState;

// Per-voxel statistics of one value per voxel and frame.
class VoxelStats {
public:
    void reset(std::size_t n_voxels);
    void add(const std::vector<std::uint32_t>& values);
    // Mismatch "no frames processed" before the first frame.
    executor::GridOutput output(std::array<std::size_t, 3> dims) const;
    // The same, leaving the statistics empty (as reset(0)): it copies no grid.
    executor::GridOutput take_output(std::array<std::size_t, 3> dims);

private:
    // Voxels per block of sums.
    static constexpr std::size_t kBlock = std::size_t{1} << 16;

    double frames_or_nan() const noexcept;

    std::size_t n_voxels_ = 0;
    std::vector<std::vector<double>> sums_;  // per block: the sum and the sum of squares of each voxel
    std::vector<std::uint32_t> first_, last_, min_, max_;
    std::size_t n_frames_ = 0;
};

// Per axis max(floor(region / unit), 1) + 1 voxels, the floor saturating at 0.
std::array<std::size_t, 3> voxel_dims(const Vec3d3& box_unit, const Vec3d3& region_size);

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
    quor_core::Selection selection_, center_;
    Vec3d3 unit_, region_;
    std::array<std::size_t, 3> dims_{};
    std::size_t n_voxels_ = 0;
    VoxelStats stats_;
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

// How often each voxel of a region around a centre selection is free of atoms: a voxel is occupied
// when its centre lies within the probe radius of a selected atom (with no probe, when an atom lies
// in it). Mean is the fraction of frames the voxel was free. The region defaults to the extent of
// the centre atoms' reference coordinates (padded by 10 %, at least 1 per axis), centred on them.
class FreeVolumePlan {
public:
    FreeVolumePlan(quor_core::Selection selection, quor_core::Selection center,
                   std::optional<Vec3d3> box_unit = std::nullopt, std::optional<Vec3d3> region_size = std::nullopt)
        : selection_(std::move(selection)), center_(std::move(center)), unit_(box_unit), region_(region_size) {}

    double probe_radius = 0.0;
    std::optional<Vec3d3> shift;
    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize() const { return stats_.output(dims_); }

private:
    quor_core::Selection selection_, center_;
    std::optional<Vec3d3> unit_, region_;
    std::array<std::size_t, 3> dims_{1, 1, 1};
    VoxelStats stats_;
};

}  // namespace quor_engine::plans::analysis
