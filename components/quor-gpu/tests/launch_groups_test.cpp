// Count buffers, group centres, dipoles and kinetic energies, geometry from centres and
// orientation vectors, run end to end on the host backend against host computations.

#include <cmath>
#include <limits>
#include <numbers>

#include "launcher_fixture.hpp"

namespace launch_groups_test {

namespace {

using namespace launcher_test;
using quor_gpu::GpuCounts;

// ---- Seam --------------------------------------------------------------------------------------------

TEST_F(Launchers, HostBackendChecksLaunchArgumentsAgainstTheKernel) {
    const auto out = ctx.alloc_zeroed<float>(1);
    // volume_orthorhombic takes (boxes, n_frames, out): a size_t count must not pass for an int.
    EXPECT_THROW(ctx.launch(ctx.kernels().volume_orthorhombic, {1, 1, 1}, quor_gpu::block_threads(), 0, out, 1, out,
                            out),
                 std::logic_error);
    // Only two of the three kernel parameters are supplied, so a short argument list is reported
    // as an error instead of being launched.
    EXPECT_THROW(ctx.launch(ctx.kernels().volume_orthorhombic, {1, 1, 1}, quor_gpu::block_threads(), 0, out, 1),
                 std::logic_error);
}

// ---- Count buffers -------------------------------------------------------------------------------

TEST_F(Launchers, CountBuffersStartAtZeroAccumulateAndReset) {
    const GpuCounts counts = ctx.alloc_counts(4);
    EXPECT_EQ(ctx.read_counts(counts), (std::vector<std::uint64_t>{0, 0, 0, 0}));

    // Two pairs 1.5 apart in bin 1 of [0, 4) with 4 bins; the rdf counts both orders.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {1.5f, 0, 0, 1}};
    const auto sel = select({0, 1});
    // Each call adds 2 to bin 1, one for each order of the pair, and two calls give 4. Both
    // selections contain both atoms, yet bin 0 stays at 0, so an atom paired with itself is not
    // counted.
    ctx.rdf_accum(coords, 2, 1, 4.0f, sel, sel, 4, false, std::nullopt, true, counts);
    ctx.rdf_accum(coords, 2, 1, 4.0f, sel, sel, 4, false, std::nullopt, true, counts);
    EXPECT_EQ(ctx.read_counts(counts), (std::vector<std::uint64_t>{0, 4, 0, 0}));
    // Two reads in a row must agree, so callers can look at running totals between batches. Only
    // the reset puts the counts back to zero.
    EXPECT_EQ(ctx.read_counts(counts), ctx.read_counts(counts));  // reading does not clear
    ctx.reset_counts(counts);
    EXPECT_EQ(ctx.read_counts(counts), (std::vector<std::uint64_t>{0, 0, 0, 0}));

    const auto u32 = ctx.alloc_counts_u32(3);
    EXPECT_EQ(ctx.read_counts_u32(u32), (std::vector<std::uint32_t>{0, 0, 0}));
    ctx.reset_counts_u32(u32);
    EXPECT_EQ(ctx.read_counts_u32(u32).size(), 3u);
}

// ---- Group reductions ----------------------------------------------------------------------------

struct Groups {
    // 300 atoms, 3 frames; groups: 260 atoms (two blocks), empty, zero total mass, shared atom listed twice.
    std::size_t n_atoms = 300, n_frames = 3;
    // Group g covers the entries from offsets[g] up to, but not including, offsets[g + 1]. Equal
    // neighbours, like 260 and 260, make an empty group, and five offsets describe four groups.
    std::vector<std::uint32_t> offsets = {0, 260, 260, 262, 265};
    std::vector<std::uint32_t> indices;
    std::vector<float> masses;
    std::vector<Float4> coords = random_coords(300, 3, 11);
    Groups() {
        // The first group holds atoms 40 to 299, so atom 40 belongs both to it and to the last
        // group, where it is listed twice.
        for (std::uint32_t i = 0; i < 260; ++i) indices.push_back(i + 40);
        indices.insert(indices.end(), {0, 1, 40, 40, 7});
        for (std::size_t i = 0; i < n_atoms; ++i) masses.push_back(1.0f + float(i % 4));
        // These two masses overwrite the regular pattern so that the group of atoms 0 and 1 sums
        // to exactly 0. They must be set after the loop that fills the list.
        masses[0] = 2.0f;
        masses[1] = -2.0f;
    }
    // sum over group g in frame f of fn(position, weight)
    template <class Fn>
    void each(std::size_t f, std::size_t g, Fn&& fn) const {
        // Masses are looked up by atom and not by entry, so an atom listed twice adds its weight
        // and its position twice, as the kernels are expected to do.
        for (std::uint32_t e = offsets[g]; e < offsets[g + 1]; ++e) fn(coords[f * n_atoms + indices[e]], masses[indices[e]]);
    }
};

TEST_F(Launchers, GroupReductionsMatchHostSums) {
    const Groups gx;
    // The last argument is the length of the longest group, which sets how many blocks each group
    // needs.
    const auto groups = ctx.groups(gx.offsets, gx.indices, 260);
    const auto weights = ctx.upload_f32(gx.masses);
    const float scale = 0.1f;
    const auto com = ctx.group_com(gx.coords, gx.n_atoms, gx.n_frames, scale, groups, weights);
    const auto dip = ctx.group_dipole(gx.coords, gx.n_atoms, gx.n_frames, scale, groups, weights);
    const auto ke = ctx.group_ke(gx.coords, gx.n_atoms, gx.n_frames, 2.0f, groups, weights);
    // There is one record per frame and group, 3 * 4 = 12, with the groups of one frame next to
    // each other.
    ASSERT_EQ(com.size(), 12u);
    ASSERT_EQ(dip.size(), 12u);
    ASSERT_EQ(ke.size(), 12u);
    for (std::size_t f = 0; f < gx.n_frames; ++f) {
        for (std::size_t g = 0; g < 4; ++g) {
            double m = 0, s[3] = {0, 0, 0}, e = 0;
            gx.each(f, g, [&](const Float4& p, float w) {
                m += w, s[0] += w * p.x, s[1] += w * p.y, s[2] += w * p.z;
                // The factor 4.0 is the square of the scale 2.0 passed to group_ke, since scaling
                // a velocity scales its energy by the square. The coordinates stand in for
                // velocities here.
                e += 0.5 * w * 4.0 * (p.x * p.x + p.y * p.y + p.z * p.z);
            });
            const Float4& c = com[f * 4 + g];
            // Comparing with 0 exactly is sound because the masses are small whole numbers, which
            // add without rounding: 2 + -2 is exactly 0. Such a group gets the origin as its
            // centre, as a division would give infinity or NaN.
            if (m == 0) {  // empty group, or weights summing to 0
                EXPECT_EQ(c, (Float4{0, 0, 0, 1}));
            } else {
                EXPECT_NEAR(c.x, s[0] / m * scale, 1e-4);
                EXPECT_NEAR(c.y, s[1] / m * scale, 1e-4);
                EXPECT_NEAR(c.z, s[2] / m * scale, 1e-4);
                EXPECT_EQ(c.w, 1.0f);
            }
            // The dipole is the weighted sum without division by the total weight, so the group
            // whose weights cancel still has a real value to compare. The sums over 260 atoms are
            // large, which calls for a wider tolerance than for the centres.
            EXPECT_NEAR(dip[f * 4 + g].x, s[0] * scale, 1e-2);
            EXPECT_NEAR(dip[f * 4 + g].z, s[2] * scale, 1e-2);
            EXPECT_EQ(dip[f * 4 + g].w, 0.0f);
            // The tolerance grows with the energy, and the constant part covers the empty group,
            // where the energy is 0. The absolute value is needed because the negative mass can
            // make an energy negative.
            EXPECT_NEAR(ke[f * 4 + g], e, std::abs(e) * 1e-5 + 1e-4);
        }
    }
}

TEST_F(Launchers, GroupReductionsOfNothingDoNoDeviceWork) {
    const Groups gx;
    const auto groups = ctx.groups(gx.offsets, gx.indices, 260);
    const auto weights = ctx.upload_f32(gx.masses);
    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.group_com(gx.coords, gx.n_atoms, 0, 1.0f, groups, weights).empty());
        // With zero frames the coordinates may be empty, since no row is needed.
        EXPECT_TRUE(ctx.group_dipole({}, gx.n_atoms, 0, 1.0f, groups, weights).empty());
        EXPECT_TRUE(ctx.group_ke({}, gx.n_atoms, 0, 1.0f, groups, weights).empty());
    });
    // max_len = 0 with only empty groups: one block per (frame, group), every sum stays 0.
    const std::vector<std::uint32_t> empty_offsets = {0, 0, 0};
    const auto empty_groups = ctx.groups(empty_offsets, {}, 0);
    // Two empty groups over two frames give four records, each with the same origin and w = 1 that
    // a group without weight gets.
    EXPECT_EQ(ctx.group_com(gx.coords, gx.n_atoms, 2, 1.0f, empty_groups, weights),
              std::vector<Float4>(4, Float4{0, 0, 0, 1}));
    expect_mismatch([&] { ctx.group_com(std::span(gx.coords).first(10), gx.n_atoms, 1, 1.0f, groups, weights); },
                    "coordinate buffer shorter than n_frames * n_atoms");
    expect_clean_failures([&] { ctx.group_com(gx.coords, gx.n_atoms, gx.n_frames, 1.0f, groups, weights); });
}

// ---- Geometry from centres -----------------------------------------------------------------------

TEST_F(Launchers, GeometryFromCentresWrapsPerAxis) {
    const Float4 box{10, 10, 10, 0};
    struct Case {
        // Rows a and b form one frame with its own box, so a single call covers all four cases. In
        // the last one y = 4 wraps with edge 3 to 1 while x stays 3, giving the square root of 10.
        Float4 a, b;
        Float4 box;
        float want;
    };
    const Case cases[] = {
        {{0, 0, 0, 1}, {9, 0, 0, 1}, box, 1.0f},         // wrapped
        {{0, 0, 0, 1}, {5, 0, 0, 1}, box, 5.0f},         // half a box: -5, length 5
        {{0, 0, 0, 1}, {9, 0, 0, 1}, Float4{}, 9.0f},    // no box
        {{0, 0, 0, 1}, {3, 4, 0, 1}, {0, 3, 0, 0}, 3.1622777f},  // only y wraps: (3, 1, 0)
    };
    std::vector<Float4> coms, boxes;
    for (const Case& c : cases) {
        coms.insert(coms.end(), {c.a, c.b});
        boxes.push_back(c.box);
    }
    const auto d = ctx.distance_from_coms(coms, 4, boxes);
    ASSERT_EQ(d.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(d[i], cases[i].want, 1e-5) << i;
    // The minimum is one value over all frames, and the smallest of 1, 5, 9 and 3.16 is 1.
    EXPECT_NEAR(ctx.distance_from_coms_min(coms, 4, boxes), 1.0f, 1e-6);

    // A NaN distance never replaces the running minimum.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN pair comes first, so a minimum that simply started from the first distance would
    // stay NaN, because later comparisons with it are false.
    const std::vector<Float4> nan_coms = {{nan, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {2, 0, 0, 1}};
    EXPECT_NEAR(ctx.distance_from_coms_min(nan_coms, 2, boxes_of(2, Float4{})), 2.0f, 1e-6);

    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.distance_from_coms(coms, 0, {}).empty());
        // The minimum of nothing is infinity, so it can be merged with other minima without
        // changing them. The three boxes do not matter, as zero frames return before their number
        // is checked.
        EXPECT_EQ(ctx.distance_from_coms_min(coms, 0, boxes_of(3, box)), std::numeric_limits<float>::infinity());
        EXPECT_TRUE(ctx.angle_from_coms(coms, 0, {}, true).empty());
        EXPECT_TRUE(ctx.dihedral_from_coms(coms, 0, {}, true, true).empty());
    });
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // would have different types and could not share one list. The eight centres are enough for 4
    // pairs or 2 triples, which leaves the single box as the only wrong input.
    for (auto* op : {+[](const quor_gpu::GpuContext& c, std::span<const Float4> m, std::span<const Float4> b) {
                         c.distance_from_coms(m, 4, b);
                     },
                     +[](const quor_gpu::GpuContext& c, std::span<const Float4> m, std::span<const Float4> b) {
                         c.angle_from_coms(m, 2, b, true);
                     }}) {
        expect_mismatch([&] { op(ctx, coms, std::span(boxes).first(1)); }, "box length buffer mismatch");
    }
}

TEST_F(Launchers, AnglesAndDihedralsFromCentres) {
    // Frame 0: right angle; frame 1: coinciding centres give 0, not NaN.
    const std::vector<Float4> angle_coms = {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 2, 0, 1},
                                            {0, 0, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1}};
    // The middle centre of each triple is the vertex. In frame 1 the first arm has no length, and
    // the result must be exactly 0.
    const auto ang = ctx.angle_from_coms(angle_coms, 2, boxes_of(2, Float4{}), true);
    EXPECT_NEAR(ang[0], 90.0f, 1e-4);
    EXPECT_EQ(ang[1], 0.0f);

    // A -90 degree torsion, then coinciding b and c.
    const std::vector<Float4> dih_coms = {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1, 1}, {0, -1, 1, 1},
                                          {1, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 1, 1}};
    const auto boxes = boxes_of(2, Float4{});
    struct Case {
        bool degrees, range360;
        float want;
    };
    // The four cases cover both units and both ranges. The full range adds a turn to negative
    // angles: -90 becomes 270, or 1.5 pi in radians.
    const Case cases[] = {{true, false, -90.0f}, {true, true, 270.0f},
                          {false, true, float(1.5 * std::numbers::pi)}, {false, false, float(-0.5 * std::numbers::pi)}};
    for (const Case& c : cases) {
        const auto d = ctx.dihedral_from_coms(dih_coms, 2, boxes, c.degrees, c.range360);
        EXPECT_NEAR(d[0], c.want, 1e-4) << c.degrees << c.range360;
        // Unlike the angle above, a dihedral without a middle axis is reported as NaN, whatever
        // the unit or range. isnan is needed because NaN equals nothing, not even itself.
        EXPECT_TRUE(std::isnan(d[1]));  // an undefined dihedral
    }
}

// ---- Orientation ---------------------------------------------------------------------------------

TEST_F(Launchers, OrientationVectorsAndPlaneNormals) {
    // Frame 0 anchors: a = (0,0,0), b = (9,0,0), c = (0,3,0); frame 1: a = b (degenerate), collinear c.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {9, 0, 0, 1}, {0, 3, 0, 1},
                                        {1, 1, 1, 1}, {1, 1, 1, 1}, {2, 2, 2, 1}};
    const std::vector<std::uint32_t> idx = {0, 1, 2};
    const auto anchors = ctx.anchors(idx);
    const auto v = ctx.orientation_vector(coords, 3, 2, 1.0f, anchors);
    // The vector from a to b, (9, 0, 0), is scaled to unit length. If a and b coincide there is no
    // direction, and the result is the zero vector rather than NaN.
    EXPECT_EQ(v[0], (Float4{1, 0, 0, 0}));
    EXPECT_EQ(v[1], (Float4{0, 0, 0, 0}));
    // Only the sign of the scale survives normalisation, so -2 reverses the direction and leaves
    // the length at 1.
    EXPECT_EQ(ctx.orientation_vector(coords, 3, 2, -2.0f, anchors)[0], (Float4{-1, 0, 0, 0}));
    const auto vp = ctx.orientation_vector_pbc(coords, 3, 2, 1.0f, anchors, boxes_of(2, Float4{10, 10, 10, 0}));
    // With an edge of 10 the separation of 9 wraps to -1, so the direction is reversed.
    EXPECT_NEAR(vp[0].x, -1.0f, 1e-6);
    // Without a box the periodic variant must match the plain one exactly, in the degenerate frame
    // as well.
    EXPECT_EQ(ctx.orientation_vector_pbc(coords, 3, 2, 1.0f, anchors, boxes_of(2, Float4{})), v);

    const auto n = ctx.orientation_plane(coords, 3, 2, 1.0f, anchors);
    // (a - b) x (a - c) = (-9,0,0) x (0,-3,0) = (0,0,27)
    EXPECT_EQ(n[0], (Float4{0, 0, 1, 0}));
    EXPECT_EQ(n[1], (Float4{0, 0, 0, 0}));  // a = b
    // A scale of -1 changes the sign of both arms, and the two signs cancel in the cross product,
    // so the normal is unchanged.
    EXPECT_EQ(ctx.orientation_plane(coords, 3, 2, -1.0f, anchors)[0], n[0]);  // both arms flip

    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.orientation_vector(coords, 3, 0, 1.0f, anchors).empty());
        EXPECT_TRUE(ctx.orientation_vector_pbc(coords, 3, 0, 1.0f, anchors, {}).empty());
        EXPECT_TRUE(ctx.orientation_plane(coords, 3, 2, 1.0f, ctx.anchors({})).empty());
    });
    expect_mismatch([&] { ctx.orientation_vector_pbc(coords, 3, 2, 1.0f, anchors, boxes_of(3, Float4{})); },
                    "box length buffer mismatch");
}

}  // namespace

}  // namespace launch_groups_test
