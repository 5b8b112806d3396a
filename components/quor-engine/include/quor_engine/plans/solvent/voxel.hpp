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
#include <span>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

using Vec3d3 = std::array<double, 3>;

struct WaterCountGpuState;

// Per-voxel statistics of one value per voxel and frame. A frame comes whole (add) or as the
// voxels its atoms fall in (add_hits), which costs the atoms, not the grid: the counts of every
// voxel no atom reached are zero, and leave the sums, the maximum and the last frame's counts as
// they were. The statistics are held in the grids they are reported in: while the sum of a
// voxel's squared counts is a whole number a float holds exactly (to 2^24), the float mean and
// deviation grids hold the sum and the sum of squares; a voxel past that moves both to a block of
// double sums, and its deviation slot is marked (-1). The result equals sums kept in double.
class VoxelStats {
public:
    void reset(std::size_t n_voxels);
    void add(const std::vector<std::uint32_t>& values);
    // One frame given as the voxel of each atom placed in the grid (a voxel as often as it holds atoms).
    void add_hits(std::span<const std::size_t> voxels);
    // Mismatch "no frames processed" before the first frame.
    executor::GridOutput output(std::array<std::size_t, 3> dims) const;
    // The same, leaving the statistics empty (as reset(0)): it copies no grid. Mean and deviation
    // are multiplied by `scale` (as floats) when one is given.
    executor::GridOutput take_output(std::array<std::size_t, 3> dims, std::optional<float> scale = std::nullopt);

private:
    // Voxels per block of double sums.
    static constexpr std::size_t kBlock = std::size_t{1} << 16;

    double frames_or_nan() const noexcept;
    void accumulate(std::size_t v, std::uint32_t count);
    // The sum and the sum of squares of voxel v.
    std::pair<double, double> sums_of(std::size_t v) const;

    std::size_t n_voxels_ = 0;
    std::vector<float> sum_, square_;        // exact sums, or square_ -1 for a voxel held in wide_
    std::vector<std::vector<double>> wide_;  // per block, allocated when needed: sum and sum of squares
    std::vector<std::uint32_t> first_, last_, min_, max_;
    std::vector<std::size_t> touched_;       // the voxels of the last frame's hits with a count
    std::vector<std::size_t> alive_;         // the voxels whose minimum is above zero, after hits
    bool last_whole_ = false;                // last_ holds a whole frame, not hits
    bool alive_known_ = false;
    std::size_t n_frames_ = 0;
};

// Per axis max(floor(region / unit), 1) + 1 voxels, the floor saturating at 0.
std::array<std::size_t, 3> voxel_dims(const Vec3d3& box_unit, const Vec3d3& region_size);

class WaterCountPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "WaterCountPlan", .area = "solvent", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::VoxelStats};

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
    // Mean and deviation multiplied by `scale` when one is given.
    executor::PlanOutput finalize(std::optional<float> scale = std::nullopt);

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
    static constexpr executor::PlanDeclaration declaration{
        .name = "VolmapPlan", .area = "solvent", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::VoxelStats};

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
    static constexpr executor::PlanDeclaration declaration{
        .name = "DensityPlan", .area = "membrane", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::VoxelStats};

    DensityPlan(quor_core::Selection selection, quor_core::Selection center, Vec3d3 box_unit, Vec3d3 region_size)
        : VolmapPlan(std::move(selection), std::move(center), box_unit, region_size, "density") {}
};

// How often each voxel of a region around a centre selection is free of atoms: a voxel is occupied
// when its centre lies within the probe radius of a selected atom (with no probe, when an atom lies
// in it). Mean is the fraction of frames the voxel was free. The region defaults to the extent of
// the centre atoms' reference coordinates (padded by 10 %, at least 1 per axis), centred on them.
class FreeVolumePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "FreeVolumePlan", .area = "solvent", .whole = executor::WholeRule::OwnAtoms};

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

}  // namespace quor_engine::plans
