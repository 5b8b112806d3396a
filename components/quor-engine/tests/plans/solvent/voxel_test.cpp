// Voxel count grids: dimensions, inclusive region bounds, the moving centre, statistics over
// frames, the per-volume variants and the device path against the CPU through the host backend.

#include <cmath>
#include <random>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/voxel.hpp"

namespace quor_engine::plans {
namespace plans_solvent_voxel_test {
namespace {

using namespace testing;
using executor::GridOutput;

Frame at(std::vector<Row4> rows) { return Frame{std::move(rows), FrameBox::none(), 0.0f}; }

TEST(VoxelCounts, DimensionsBoundsAndStatistics) {
    // The voxels that cover the region: ceil(region / unit), at least one, 0.9 / 0.3 being 3.
    EXPECT_EQ(WaterCountPlan(sel({}), sel({}), {1, 1, 1}, {10, 0.5, 3}).dims(), (std::array<std::size_t, 3>{10, 1, 3}));
    EXPECT_EQ(WaterCountPlan(sel({}), sel({}), {0.3, 1.5, 1}, {0.9, 3.1, 0}).dims(), (std::array<std::size_t, 3>{3, 3, 1}));

    // Atom 0: the centre (one atom at (5, 5, 5), shifted by (5, 5, 5): corner at the origin).
    // Counted atoms at x = 10 (the grid's upper face: last voxel, as histogramdd bins it), 10.0001
    // (outside), 0 (voxel 0), -1e-4 (outside).
    const System sys = make_system(5);
    auto frame = [](double extra_x) {
        return at({row(5, 5, 5), row(10, 0, 0), row(10.0001, 0, 0), row(0, 0, 0), row(extra_x, 0, 0)});
    };
    WaterCountPlan plan(sel({1, 2, 3, 4}), sel({0}), {1, 1, 1}, {10, 1, 1});
    plan.shift = {5, 5, 5};
    auto grid = std::get<GridOutput>(run(plan, sys, {frame(-1e-4), frame(0.2)}));
    ASSERT_EQ(grid.dims, (std::array<std::size_t, 3>{10, 1, 1}));
    ASSERT_EQ(grid.mean.size(), 10u);
    EXPECT_EQ(grid.first[9], 1u);
    EXPECT_EQ(grid.first[0], 1u);
    EXPECT_EQ(grid.last[0], 2u);  // the extra atom enters voxel 0 in the second frame
    EXPECT_FLOAT_EQ(grid.mean[0], 1.5f);
    EXPECT_FLOAT_EQ(grid.std[0], 0.5f);
    EXPECT_EQ(grid.min[0], 1u);
    EXPECT_EQ(grid.max[0], 2u);
    EXPECT_EQ(grid.max[5], 0u);
    EXPECT_EQ(grid.std[9], 0.0f);

    // Without centre atoms the corner is the origin whatever the shift; nanometre scale.
    WaterCountPlan origin(sel({3}), sel({}), {0.1, 0.1, 0.1}, {1, 1, 1});
    origin.shift = {3, 3, 3};
    origin.length_scale = 0.1;
    EXPECT_EQ(std::get<GridOutput>(run(origin, sys, {frame(0)})).first[0], 1u);

    // Per volume: half-ångström voxels report counts times 8.
    VolmapPlan volmap(sel({3}), sel({}), {0.5, 0.5, 0.5}, {1, 1, 1});
    EXPECT_FLOAT_EQ(std::get<GridOutput>(run(volmap, sys, {frame(0)})).mean[0], 8.0f);

    WaterCountPlan idle(sel({1}), sel({}), {1, 1, 1}, {1, 1, 1});
    // No frames (a reader already at its end): the grid's shape, without a mean.
    idle.init(sys, executor::Device());
    const GridOutput none = std::get<GridOutput>(idle.finalize());
    ASSERT_EQ(none.mean.size(), 1u);
    EXPECT_TRUE(std::isnan(none.mean[0]) && std::isnan(none.std[0]));
    EXPECT_EQ(none.first, std::vector<std::uint32_t>(1, 0u));
    VolmapPlan flat(sel({1}), sel({}), {1, 0, 1}, {1, 1, 1});
    expect_mismatch([&] { run(flat, sys, {frame(0)}); }, "volmap requires positive voxel volume");
    DensityPlan dens(sel({1}), sel({}), {-1, 1, 1}, {1, 1, 1});
    expect_mismatch([&] { run(dens, sys, {frame(0)}); }, "density requires positive voxel volume");
    WaterCountPlan huge(sel({1}), sel({}), {1e-6, 1e-6, 1e-6}, {10, 10, 10});
    expect_mismatch([&] { run(huge, sys, {frame(0)}); }, "voxel grid is too large");
}

TEST(VoxelCounts, DeviceCountsAgreeWithTheCpu) {
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    const System sys = make_system(60);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-2.0f, 14.0f);
    std::vector<Frame> frames;
    for (int f = 0; f < 4; ++f) {
        Frame fr = at({});
        for (int a = 0; a < 60; ++a) fr.rows.push_back({u(rng) + 0.013f, u(rng) + 0.017f, u(rng) + 0.019f, 1.0f});
        frames.push_back(std::move(fr));
    }
    std::vector<std::uint32_t> counted;
    for (std::uint32_t a = 3; a < 60; ++a) counted.push_back(a);
    WaterCountPlan cpu_plan(sel(counted), sel({0, 1, 2}), {1.5, 2, 2.5}, {9, 8, 10});
    WaterCountPlan gpu_plan(sel(counted), sel({0, 1, 2}), {1.5, 2, 2.5}, {9, 8, 10});
    const auto cpu = std::get<GridOutput>(run(cpu_plan, sys, frames));
    host.backend->clear_log();
    const auto gpu = std::get<GridOutput>(run(gpu_plan, sys, frames, 3, executor::Device::cuda(host.context)));
    EXPECT_GT(host.backend->log().total(), 0u);
    EXPECT_EQ(cpu.first, gpu.first);
    EXPECT_EQ(cpu.last, gpu.last);
    EXPECT_EQ(cpu.max, gpu.max);
    EXPECT_EQ(cpu.mean, gpu.mean);
}

}  // namespace
}  // namespace plans_solvent_voxel_test
}  // namespace quor_engine::plans

namespace quor_engine::plans {
namespace plans_solvent_voxel_test {
namespace {

TEST(FreeVolume, LatticeOccupancyAndDerivedRegion) {
    // Region 4 x 4 x 4 with unit voxels (4 per axis, covering it)
    // anchored at the origin (no centre atoms, shift 0): one atom at the centre of the voxels
    // (i, j, k) with i, j, k in {0, 2} occupies 8 of 64 voxels without probe.
    std::vector<Row4> lattice;
    for (int i = 0; i < 4; i += 2)
        for (int j = 0; j < 4; j += 2)
            for (int k = 0; k < 4; k += 2) lattice.push_back(row(i + 0.5, j + 0.5, k + 0.5));
    lattice.push_back(row(1.5, 1.5, 1.5 - 2.0));  // below the region: without a probe it marks nothing
    const System sys = make_system(lattice.size());
    std::vector<std::uint32_t> all(lattice.size());
    for (std::uint32_t a = 0; a < all.size(); ++a) all[a] = a;
    const Frame f = at(lattice);
    FreeVolumePlan bare(sel(all), sel({}), Vec3d3{1, 1, 1}, Vec3d3{4, 4, 4});
    bare.shift = Vec3d3{0, 0, 0};
    auto grid = std::get<GridOutput>(run(bare, sys, {f}));
    ASSERT_EQ(grid.dims, (std::array<std::size_t, 3>{4, 4, 4}));
    double free = 0;
    for (const float v : grid.mean) free += v;
    EXPECT_EQ(free, 64 - 8);
    EXPECT_EQ(grid.first[0], 0u);
    EXPECT_EQ(grid.first[1], 1u);

    // Probe 1.0 exactly reaches the six face neighbours (centres 1 away, inclusive): each atom
    // occupies its voxel and its face neighbours inside the grid (8 + 24 = 32 voxels); diagonal
    // neighbours (√2 away) stay free. The atom below the region lies 1.0 from the centre of voxel
    // (1, 1, 0), which it occupies too: a probe reaches across the region's face.
    FreeVolumePlan probe(sel(all), sel({}), Vec3d3{1, 1, 1}, Vec3d3{4, 4, 4});
    probe.shift = Vec3d3{0, 0, 0};
    probe.probe_radius = 1.0;
    grid = std::get<GridOutput>(run(probe, sys, {f}));
    free = 0;
    for (const float v : grid.mean) free += v;
    EXPECT_EQ(free, 64 - 33);
    EXPECT_EQ(grid.first[1 + 4 * (1 + 4 * 1)], 1u);
    EXPECT_EQ(grid.first[1 + 4 * (0 + 4 * 0)], 0u);
    EXPECT_EQ(grid.first[1 + 4 * (1 + 4 * 0)], 0u);

    // Derived region: one centre atom gives 1 per axis, one voxel of unit edge, centred on it.
    const System ref_sys = make_system(2, {}, std::vector<Row4>{row(3, 3, 3), row(3, 3, 3)});
    FreeVolumePlan derived(sel({1}), sel({0}));
    grid = std::get<GridOutput>(run(derived, ref_sys, {at({row(3, 3, 3), row(2.7, 2.7, 3.2)}),
                                                       at({row(3, 3, 3), row(9, 9, 9)})}));
    ASSERT_EQ(grid.dims, (std::array<std::size_t, 3>{1, 1, 1}));
    // Region corner (2.5, 2.5, 2.5): the second atom sits in voxel 0 in the first frame only.
    EXPECT_FLOAT_EQ(grid.mean[0], 0.5f);
    EXPECT_FLOAT_EQ(grid.std[0], 0.5f);
    EXPECT_EQ(grid.max[0], 1u);

    FreeVolumePlan no_ref(sel({1}), sel({0}));
    expect_mismatch([&] { run(no_ref, make_system(2), {at({row(0, 0, 0), row(0, 0, 0)})}); },
                    "free_volume could not auto-detect region_size: no positions available. Please provide "
                    "region_size explicitly or ensure the system has initial coordinates.");
    FreeVolumePlan bad_unit(sel({1}), sel({0}), Vec3d3{1, 0, 1}, Vec3d3{1, 1, 1});
    expect_mismatch([&] { run(bad_unit, ref_sys, {at({row(0, 0, 0), row(0, 0, 0)})}); },
                    "free_volume requires positive box_unit");
    FreeVolumePlan bad_region(sel({1}), sel({0}), Vec3d3{1, 1, 1}, Vec3d3{1, -1, 1});
    expect_mismatch([&] { run(bad_region, ref_sys, {at({row(0, 0, 0), row(0, 0, 0)})}); },
                    "free_volume requires positive region_size");
}

}  // namespace
}  // namespace plans_solvent_voxel_test
}  // namespace quor_engine::plans
