// Packing defects on small hand-built grids: a defect column under a reference atom, a column that
// wraps through the periodic X face, a lipid sphere that fills the column, lattice nodes, the
// leaflet filter, the per-point statistics and the errors.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/membrane/hydrophobic_defect.hpp"

namespace quor_engine::plans {
namespace plans_membrane_hydrophobic_defect_test {
namespace {

using namespace testing;

const FrameBox kBox = FrameBox::orthorhombic(10, 10, 30);

executor::HydrophobicDefectOutput defects(HydrophobicDefectPlan& plan, const System& sys, std::vector<Frame> frames) {
    return std::get<executor::HydrophobicDefectOutput>(run(plan, sys, std::move(frames), 2));
}

HydrophobicDefectOptions slab(double defect_radius, double probe = 1.4) {
    HydrophobicDefectOptions o;
    o.z_bounds = std::pair{0.0, 10.0};
    o.defect_radius = defect_radius;
    o.probe_radius = probe;
    return o;
}

std::size_t at(std::size_t ix, std::size_t iy, std::size_t iz, std::size_t n = 10) { return ix + n * (iy + n * iz); }

TEST(HydrophobicDefect, ColumnsClustersAndPointStatistics) {
    // Atom 0: a lipid far above the slab (occupies nothing); atom 1: the reference.
    const System sys = make_system(2);
    const Frame centre{{row(5, 5, 20), row(5.5, 5.5, 5.2)}, kBox};
    // Across the x face: columns ix = 9 and ix = 0 (through the wrap) join into one cluster.
    const Frame edge{{row(5, 5, 20), row(9.95, 5.5, 3.0)}, kBox};
    HydrophobicDefectPlan plan(sel({0}), sel({1}), slab(0.6));
    const auto out = defects(plan, sys, {centre, centre, edge});
    EXPECT_EQ(out.dims, (std::array<std::size_t, 3>{10, 10, 10}));
    EXPECT_EQ(out.z_bounds, (std::array<float, 2>{0, 10}));
    // The column reaches from the reference down to the slab's bottom: centres 0.5 .. 4.5 < 5.2.
    EXPECT_EQ(out.frame_counts, (std::vector<std::uint32_t>{5, 5, 6}));
    EXPECT_EQ(out.frame_cluster_count, (std::vector<std::uint32_t>{1, 1, 1}));
    EXPECT_EQ(out.frame_largest_cluster, (std::vector<std::uint32_t>{5, 5, 6}));
    EXPECT_EQ(out.frame_area, (std::vector<float>{5, 5, 6}));
    EXPECT_EQ(out.frame_volume, (std::vector<float>{5, 5, 6}));
    for (std::size_t iz = 0; iz < 5; ++iz) {
        const std::size_t k = at(5, 5, iz);
        EXPECT_FLOAT_EQ(out.mean[k], 2.0f / 3.0f);
        EXPECT_EQ(out.first[k], 1u);
        EXPECT_EQ(out.last[k], 0u);
        EXPECT_EQ(out.min[k], 0u);
        EXPECT_EQ(out.max[k], 1u);
        EXPECT_EQ(out.max_lifetime[k], 2u);
    }
    EXPECT_EQ(out.first[at(5, 5, 5)], 0u);
    for (const std::size_t ix : {9u, 0u}) {
        EXPECT_EQ(out.last[at(ix, 5, 2)], 1u) << ix;
        EXPECT_EQ(out.last[at(ix, 5, 3)], 0u) << ix;
        EXPECT_EQ(out.max_lifetime[at(ix, 5, 0)], 1u) << ix;
    }
}

TEST(HydrophobicDefect, OccupiedColumnAndLatticeNodes) {
    // A lipid sphere of radius 1.7 + 0.3 centred in the column fills it from z 0.5 to 4.5 (points
    // exactly at distance R count as occupied): no defect, no cluster.
    const System sys = make_system(2);
    const Frame filled{{row(5.5, 5.5, 2.5), row(5.5, 5.5, 5.2)}, kBox};
    HydrophobicDefectPlan plan(sel({0}), sel({1}), slab(0.6, 0.3));
    auto out = defects(plan, sys, {filled});
    EXPECT_EQ(out.frame_counts, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(out.frame_cluster_count, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(out.frame_largest_cluster, (std::vector<std::uint32_t>{0}));

    // Lattice nodes: one more point per axis; the column reaches only about Rd below the atom.
    HydrophobicDefectOptions o = slab(0.5);
    o.grid_mode = parse_defect_grid_mode("nodes");
    HydrophobicDefectPlan lattice(sel({0}), sel({1}), o);
    const Frame node{{row(5, 5, 20), row(5, 5, 5.5)}, kBox};
    out = defects(lattice, sys, {node});
    EXPECT_EQ(out.dims, (std::array<std::size_t, 3>{11, 11, 11}));
    EXPECT_EQ(out.frame_counts, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(out.last[at(5, 5, 5, 11)], 1u);
}

TEST(HydrophobicDefect, LeafletFilterAndSlabFromReferenceCoordinates) {
    // Lipids at z = 5 in a corner set the midplane; references above (z 8) and below (z 2).
    const std::vector<Row4> rows{row(0.5, 0.5, 5), row(1.5, 0.5, 5), row(5.5, 5.5, 8), row(2.5, 7.5, 2)};
    const System sys = make_system(4, {}, rows);
    struct Case {
        const char* leaflet;
        std::uint32_t count;
    };
    for (const Case c : {Case{"upper", 8}, Case{"lower", 2}, Case{"all", 10}}) {
        HydrophobicDefectOptions o = slab(0.6, 0.3);
        o.leaflet = parse_defect_leaflet(c.leaflet);
        HydrophobicDefectPlan plan = HydrophobicDefectPlan(sel({0, 1}), sel({2, 3}), o).with_leaflet_bins(0);
        EXPECT_EQ(defects(plan, sys, {{rows, kBox}}).frame_counts[0], c.count) << c.leaflet;
    }
    // Binned midplane: 2 x 2 bins; the bins without lipids take the overall mean.
    HydrophobicDefectOptions o = slab(0.6, 0.3);
    o.leaflet = DefectLeaflet::Upper;
    HydrophobicDefectPlan binned = HydrophobicDefectPlan(sel({0, 1}), sel({2, 3}), o).with_leaflet_bins(2);
    EXPECT_EQ(defects(binned, sys, {{rows, kBox}}).frame_counts[0], 8u);

    // Without z_bounds the slab spans the selections' z from the reference coordinates, padded by
    // probe + voxel; all at one height gives a slab 2 (probe + voxel) thick.
    const std::vector<Row4> flat{row(1, 1, 3), row(2, 2, 3)};
    const System level = make_system(2, {}, flat);
    HydrophobicDefectOptions none;
    none.probe_radius = 1.5;
    HydrophobicDefectPlan padded(sel({0}), sel({1}), none);
    const auto out = defects(padded, level, {{flat, kBox}});
    EXPECT_EQ(out.z_bounds, (std::array<float, 2>{0.5f, 5.5f}));
    EXPECT_EQ(out.dims[2], 5u);
}

TEST(HydrophobicDefect, Errors) {
    const System sys = make_system(2);
    const Frame f{{row(5, 5, 20), row(5.5, 5.5, 5.2)}, kBox};
    const auto fails = [&](HydrophobicDefectPlan& p, std::vector<Frame> frames, std::string_view msg) {
        expect_mismatch([&] { run(p, sys, std::move(frames)); }, msg);
    };
    HydrophobicDefectPlan no_lipids(sel({}), sel({1}), slab(1));
    fails(no_lipids, {f}, "hydrophobic_defects lipid selection is empty");
    HydrophobicDefectPlan no_refs(sel({0}), sel({}), slab(1));
    fails(no_refs, {f}, "hydrophobic_defects reference selection is empty");
    auto no_mid = HydrophobicDefectPlan(sel({0}), sel({1}), slab(1)).with_midplane_selection(sel({}));
    fails(no_mid, {f}, "hydrophobic_defects midplane selection is empty");
    HydrophobicDefectOptions o = slab(1);
    o.voxel_size = 0;
    HydrophobicDefectPlan voxel(sel({0}), sel({1}), o);
    fails(voxel, {f}, "hydrophobic_defects voxel_size must be finite and > 0");
    o = slab(NAN);
    HydrophobicDefectPlan radius(sel({0}), sel({1}), o);
    fails(radius, {f}, "hydrophobic_defects defect_radius must be finite and > 0");
    HydrophobicDefectPlan no_slab(sel({0}), sel({1}));
    fails(no_slab, {f}, "hydrophobic_defects requires z_bounds when topology has no initial coordinates");
    o = slab(1);
    o.z_bounds = std::pair{3.0, 3.0};
    HydrophobicDefectPlan flat(sel({0}), sel({1}), o);
    fails(flat, {f}, "hydrophobic_defects z_bounds must be finite and increasing");
    HydrophobicDefectPlan boxless(sel({0}), sel({1}), slab(1));
    fails(boxless, {{f.rows, FrameBox::none()}}, "hydrophobic_defects requires box metadata");
    HydrophobicDefectPlan reshaped(sel({0}), sel({1}), slab(1));
    fails(reshaped, {f, {f.rows, FrameBox::orthorhombic(12, 10, 30)}},
          "hydrophobic_defects box dimensions changed grid shape across frames");
    // A slightly different box with the same cell counts is accepted.
    HydrophobicDefectPlan wobble(sel({0}), sel({1}), slab(1));
    EXPECT_EQ(defects(wobble, sys, {f, {f.rows, FrameBox::orthorhombic(10.5f, 10.2f, 30)}}).frame_counts.size(), 2u);
    o = slab(1);
    o.voxel_size = 1e-3;
    HydrophobicDefectPlan huge(sel({0}), sel({1}), o);
    fails(huge, {f}, "hydrophobic_defects grid too large");
    // No frames (a reader already at its end): no XY grid without a box, the z layers, empty lists.
    HydrophobicDefectPlan empty(sel({0}), sel({1}), slab(1));
    const auto none = defects(empty, sys, {});
    EXPECT_EQ(none.dims, (std::array<std::size_t, 3>{0, 0, 10}));
    EXPECT_EQ(none.z_bounds, (std::array<float, 2>{0, 10}));
    EXPECT_TRUE(none.mean.empty() && none.max_lifetime.empty() && none.frame_counts.empty() && none.frame_area.empty());
    quor_test::expect_error<TrajError>([] { parse_defect_grid_mode("grid"); }, TrajError::Kind::Parse,
                                       "unknown hydrophobic_defects grid_mode 'grid'");
    quor_test::expect_error<TrajError>([] { parse_defect_leaflet("Upper"); }, TrajError::Kind::Parse,
                                       "unknown hydrophobic_defects leaflet 'Upper'");
}

}  // namespace
}  // namespace plans_membrane_hydrophobic_defect_test
}  // namespace quor_engine::plans
