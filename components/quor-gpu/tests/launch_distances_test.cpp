// Pair, reference and point distances, minimum distance, closest atom, neighbour counts, the
// Hausdorff distance and nearest-atom searches on the host backend, against host computations.

#include <algorithm>
#include <limits>

#include "launcher_fixture.hpp"

namespace launch_distances_test {

namespace {

using namespace launcher_test;

// 300 atoms, 2 frames in a 12 A box; atom 299 sits exactly on a cell face.
struct Scene {
    std::size_t n_atoms = 300, n_frames = 2;
    std::vector<Float4> coords = random_coords(300, 2, 21, 0.0f, 12.0f);
    std::vector<std::uint32_t> a, b;
    // The two selections are disjoint and together cover all atoms: 270 in a and 30 in b.
    Scene() {
        // Row 299 belongs to frame 0, as frame 1 starts at row 300, so only that frame has the
        // atom on the face.
        coords[299] = Float4{12.0f, 6.0f, 0.0f, 1};
        for (std::uint32_t i = 0; i < 270; ++i) a.push_back(i);
        for (std::uint32_t i = 270; i < 300; ++i) b.push_back(i);
    }
    const Float4& pos(std::size_t f, std::uint32_t atom) const { return coords[f * n_atoms + atom]; }
};

// A zero edge turns wrapping off for that axis alone, so the mixed box wraps x and z but leaves y
// as it is.
const Float4 kBoxes[] = {Float4{12, 12, 12, 0}, Float4{}, Float4{12, 0, 12, 0}};  // wrapped, absent, mixed

TEST_F(Launchers, PairAndReferenceDistances) {
    const Scene s;
    const auto sa = select(s.a), sb = select(s.b);
    std::vector<Float4> ref(s.b.size());
    // The references run along x up to 29, well past the 12 A box. Some displacements are longer
    // than two box edges, so moving by a single edge would not be enough to reach the nearest
    // image.
    for (std::size_t k = 0; k < ref.size(); ++k) ref[k] = Float4{1.0f * k, 2, 3, 1};
    const auto reference = ctx.reference(ref);
    for (const Float4& box : kBoxes) {
        const auto boxes = boxes_of(s.n_frames, box);
        const auto pd = ctx.pairwise_distance(s.coords, s.n_atoms, s.n_frames, sa, sb, boxes);
        const auto dr = ctx.distance_to_reference(s.coords, s.n_atoms, s.n_frames, sb, reference, boxes);
        // This stops the test before the loops index into a result of the wrong size. The expected
        // length is 2 * 270 * 30 = 16200.
        ASSERT_EQ(pd.size(), s.n_frames * s.a.size() * s.b.size());
        for (std::size_t f = 0; f < s.n_frames; ++f) {
            // The step of 37 samples 8 rows, from 0 to 259, which keeps the host work small while
            // reaching both ends of the a selection.
            for (std::size_t i = 0; i < s.a.size(); i += 37)  // a-major within a frame
                for (std::size_t j = 0; j < s.b.size(); ++j)
                    EXPECT_NEAR(pd[(f * s.a.size() + i) * s.b.size() + j], dist(s.pos(f, s.a[i]), s.pos(f, s.b[j]), box), 1e-4);
            // Record k is compared only with the k-th selected atom, so the result has one value
            // per atom and not a full matrix.
            for (std::size_t k = 0; k < s.b.size(); ++k)
                EXPECT_NEAR(dr[f * s.b.size() + k], dist(ref[k], s.pos(f, s.b[k]), box), 1e-4);
        }
    }
    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.pairwise_distance(s.coords, s.n_atoms, s.n_frames, sa, select({}), boxes_of(2, Float4{})).empty());
        EXPECT_TRUE(ctx.pairwise_distance(s.coords, s.n_atoms, 0, sa, sb, {}).empty());
    });
    expect_mismatch([&] { ctx.distance_to_reference(s.coords, s.n_atoms, 2, sb, reference, boxes_of(1, Float4{})); },
                    "box length buffer mismatch");
    // The selection has 270 atoms but there are only 30 reference records.
    expect_mismatch([&] { ctx.distance_to_reference(s.coords, s.n_atoms, 2, sa, reference, boxes_of(2, Float4{})); },
                    "reference holds fewer records than the selection");
}

TEST_F(Launchers, MinimumDistanceClosestAtomAndNeighbours) {
    const Scene s;
    const auto sa = select(s.a), sb = select(s.b);
    // The point lies half a unit from one x face and one y face, so its nearest atom may be
    // reached through the boundary when the box wraps.
    const std::array<float, 3> point = {11.5f, 0.5f, 6.0f};
    for (const Float4& box : kBoxes) {
        const auto boxes = boxes_of(s.n_frames, box);
        const auto md = ctx.mindist_pairs(s.coords, s.n_atoms, s.n_frames, sa, sb, boxes);
        const auto ca = ctx.closest_atom(s.coords, s.n_atoms, s.n_frames, sb, point, boxes);
        // The count is of b atoms that have at least one a atom within 1.5. A b atom close to
        // several a atoms still counts once, so swapping the selections would ask a different
        // question.
        const auto nb = ctx.search_neighbors(s.coords, s.n_atoms, s.n_frames, 1.5f, sa, sb, boxes);
        const auto hd = ctx.hausdorff_pairs(s.coords, s.n_atoms, s.n_frames, sa, sb, boxes);
        const auto hd_swapped = ctx.hausdorff_pairs(s.coords, s.n_atoms, s.n_frames, sb, sa, boxes);
        for (std::size_t f = 0; f < s.n_frames; ++f) {
            double best = 1e30, best_point = 1e30, h = 0;
            std::uint32_t nearest = 0;
            std::uint32_t within = 0;
            // One double loop serves both directions of the Hausdorff distance: mb holds the
            // nearest a atom for the current b atom, and min_a gathers the nearest b atom for each
            // a atom. The result is the largest of all these minima.
            std::vector<double> min_a(s.a.size(), 1e30);
            for (std::uint32_t j : s.b) {
                double mb = 1e30;
                for (std::size_t i = 0; i < s.a.size(); ++i) {
                    const double d = dist(s.pos(f, s.a[i]), s.pos(f, j), box);
                    best = std::min(best, d);
                    mb = std::min(mb, d);
                    min_a[i] = std::min(min_a[i], d);
                }
                within += mb <= 1.5 ? 1 : 0;
                h = std::max(h, mb);
                const double dp = dist(Float4{point[0], point[1], point[2], 0}, s.pos(f, j), box);
                // The strict comparison keeps the earlier atom on a tie, the same rule the kernel
                // follows for equal distances.
                if (dp < best_point) best_point = dp, nearest = j;
            }
            for (double m : min_a) h = std::max(h, m);
            EXPECT_NEAR(md[f], best, 1e-4);
            EXPECT_EQ(ca[f], float(nearest));  // the system index, not the selection position
            EXPECT_EQ(nb[f], within);
            EXPECT_NEAR(hd[f], h, 1e-4);
            // Swapping the selections must not change a single bit, as both directions are always
            // included.
            EXPECT_EQ(hd_swapped[f], hd[f]);
        }
    }
    const auto boxes = boxes_of(2, Float4{});
    expect_no_device_work([&] {
        // What an empty selection yields depends on the operation: 0 for distances and counts, but
        // -1 for the closest atom, because 0 is a valid atom index.
        const auto none = select({});
        EXPECT_EQ(ctx.mindist_pairs(s.coords, s.n_atoms, 2, sa, none, boxes), std::vector<float>(2, 0.0f));
        EXPECT_EQ(ctx.closest_atom(s.coords, s.n_atoms, 2, none, point, boxes), std::vector<float>(2, -1.0f));
        EXPECT_EQ(ctx.search_neighbors(s.coords, s.n_atoms, 2, 1.0f, none, sb, boxes), std::vector<std::uint32_t>(2, 0));
        EXPECT_EQ(ctx.hausdorff_pairs(s.coords, s.n_atoms, 2, none, sb, boxes), std::vector<float>(2, 0.0f));
        EXPECT_TRUE(ctx.mindist_pairs(s.coords, s.n_atoms, 0, sa, sb, {}).empty());
    });
    // Three boxes for two frames are refused, so the count must match exactly and spare rows are
    // not ignored.
    expect_mismatch([&] { ctx.search_neighbors(s.coords, s.n_atoms, 2, 1.0f, sa, sb, boxes_of(3, Float4{})); },
                    "box length buffer mismatch");
    expect_clean_failures([&] { ctx.hausdorff_pairs(s.coords, s.n_atoms, 2, sa, sb, boxes); });
}

TEST_F(Launchers, CutoffsAreInclusiveAndDuplicatesCount) {
    // Probe 1 at exactly the cutoff, probe 2 (listed twice) on the target itself, probe 3 far away.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {2, 0, 0, 1}, {0, 0, 0, 1}, {9, 9, 9, 1}};
    const auto target = select({0}), probes = select({1, 2, 2, 3, 0});
    // The negative cutoff acts as 2. Atom 1 at distance 2 counts, atom 2 counts twice, atom 0
    // counts although it is the target itself, and atom 3 at about 15.6 does not, which makes 4.
    EXPECT_EQ(ctx.search_neighbors(coords, 4, 1, -2.0f, target, probes, boxes_of(1, Float4{})),
              std::vector<std::uint32_t>{4});
    // Equal squared distances in two slots: the lower slot keeps its candidate.
    EXPECT_EQ(ctx.closest_atom(coords, 4, 1, select({2, 0, 3}), {0, 0, 0}, boxes_of(1, Float4{})),
              std::vector<float>{2.0f});
}

TEST_F(Launchers, TriclinicMinimumImages) {
    // A monoclinic cell: a = (10, 0, 0), b = (3, 10, 0), c = (0, 0, 10).
    const Float4 c0{10, 0, 0, 0}, c1{3, 10, 0, 0}, c2{0, 0, 10, 0};
    // The fraction of a vector is r0 * x + r1 * y + r2 * z. For the second cell vector (3, 10, 0)
    // the first fraction is 0.3 - 0.3 = 0 and the second is 1, as it should be.
    const Float4 r0{0.1f, 0, 0, 0}, r1{-0.03f, 0.1f, 0, 0}, r2{0, 0, 0.1f, 0};
    const std::vector<Float4> cell = {c0, c1, c2}, inv = {r0, r1, r2};
    const std::vector<Float4> coords = {{0.5f, 0.5f, 0.5f, 1}, {3.2f, 9.6f, 9.8f, 1}, {5, 5, 5, 1}};
    // Host form of the single rounding step of the device wrap.
    auto tri = [&](Float4 d) {
        float f[3] = {r0.x * d.x + r1.x * d.y + r2.x * d.z, r0.y * d.x + r1.y * d.y + r2.y * d.z,
                      r0.z * d.x + r1.z * d.y + r2.z * d.z};
        // Rounding each fraction once does not find the shortest image in every skewed cell. The
        // host repeats that same step rather than searching neighbouring cells, so that both sides
        // pick the same image.
        for (float& v : f) v -= std::round(v);
        const double x = f[0] * c0.x + f[1] * c1.x + f[2] * c2.x, y = f[0] * c0.y + f[1] * c1.y + f[2] * c2.y,
                     z = f[0] * c0.z + f[1] * c1.z + f[2] * c2.z;
        return std::sqrt(x * x + y * y + z * z);
    };
    auto diff = [](Float4 p, Float4 q) { return Float4{q.x - p.x, q.y - p.y, q.z - p.z, 0}; };
    const auto h = ctx.hausdorff_pairs_triclinic(coords, 3, 1, select({0}), select({1}), cell, inv);
    // The difference (2.7, 9.1, 9.3) has fractions (-0.003, 0.91, 0.93). After rounding they are
    // (-0.003, -0.09, -0.07), which is (-0.3, -0.9, -0.7) in space, about 1.18 long. Unwrapped,
    // the distance would be about 13.3.
    EXPECT_NEAR(h[0], tri(diff(coords[0], coords[1])), 1e-4);
    EXPECT_LT(h[0], 2.0f);  // close only through the image

    const std::vector<Float4> points = {{0, 0, 0, 0}, {3.5f, 9.5f, 9.5f, 0}};
    const auto with = ctx.min_distance_points(coords, 3, 1, select({0, 2}), points, cell, inv, true);
    const auto without = ctx.min_distance_points(coords, 3, 1, select({0, 2}), points, cell, inv, false);
    // Wrapped, point 1 is about 1.41 from atom 0 and 6.54 from atom 2, so the minimum comes from
    // the atom that is farther away without wrapping.
    EXPECT_NEAR(with[1], std::min(tri(diff(points[1], coords[0])), tri(diff(points[1], coords[2]))), 1e-4);
    EXPECT_NEAR(without[0], dist(points[0], coords[0]), 1e-5);
    const auto empty = select({}), first = select({0}), second = select({1});
    expect_no_device_work([&] {
        // There is one result per point, so an empty selection gives two zeros for the two points.
        EXPECT_EQ(ctx.min_distance_points(coords, 3, 1, empty, points, cell, inv, true), std::vector<float>(2, 0.0f));
    });
    expect_mismatch([&] { ctx.min_distance_points(coords, 3, 2, first, std::span(points).first(1), cell, inv, true); },
                    "points length buffer mismatch");
    // The inverse matrix is required even when wrapping is switched off.
    expect_mismatch([&] { ctx.min_distance_points(coords, 3, 1, first, points, cell, {}, false); },
                    "cell matrix buffer mismatch");
    expect_mismatch([&] { ctx.hausdorff_pairs_triclinic(coords, 3, 1, first, second, cell, {}); },
                    "cell matrix buffer mismatch");
}

TEST_F(Launchers, NearestAtomSearches) {
    // Target atom 0 at the origin; candidates 1 (d = 2), 2 (d = 1), 3 (d = 1, later), 4 across a 10 A box (d = 1.5).
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {2, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {8.5f, 0, 0, 1}};
    const auto target = select({0});
    const auto candidates = select({1, 2, 3, 2, 4});  // atom 2 listed twice is ranked once
    // Six places are asked for but only four distinct candidates exist, so the last two are -1.
    // Atoms 2 and 3 tie at distance 1 and keep their selection order. Atom 4 comes third only
    // because 8.5 wraps to 1.5.
    const auto top = ctx.closest_topk(coords, 5, 1, target, candidates, boxes_of(1, Float4{10, 10, 10, 0}), 6);
    EXPECT_EQ(top, (std::vector<float>{2, 3, 4, 1, -1, -1}));
    const auto plain = ctx.closest_topk(coords, 5, 1, target, candidates, boxes_of(1, Float4{}), 2);
    EXPECT_EQ(plain, (std::vector<float>{2, 3}));
    // Each atom of the first selection gets the system index of its nearest atom in the second.
    // Both get atom 0, which sits in slot 1, so returning the slot would be caught. Atom 4 is 1.5
    // away from it through the box.
    EXPECT_EQ(ctx.atom_map_pairs(coords, 5, 1, select({1, 4}), select({2, 0, 3}), boxes_of(1, Float4{10, 10, 10, 0})),
              (std::vector<float>{0, 0}));
    // With nothing to map to, each atom of the first selection still gets an entry, -1. If the
    // first selection is empty, as below, the result itself is empty.
    EXPECT_EQ(ctx.atom_map_pairs(coords, 5, 1, select({1, 4}), select({}), boxes_of(1, Float4{})),
              (std::vector<float>{-1, -1}));
    expect_no_device_work([&] {
        EXPECT_EQ(ctx.closest_topk(coords, 5, 1, select({}), candidates, boxes_of(1, Float4{}), 2),
                  std::vector<float>(2, -1.0f));
        // k = 0 returns before the boxes are checked, so an empty box list is accepted here.
        EXPECT_TRUE(ctx.closest_topk(coords, 5, 1, target, candidates, {}, 0).empty());
        EXPECT_TRUE(ctx.atom_map_pairs(coords, 5, 1, select({}), candidates, boxes_of(1, Float4{})).empty());
    });
    expect_mismatch([&] { ctx.atom_map_pairs(coords, 5, 1, target, candidates, {}); }, "box length buffer mismatch");
}

}  // namespace

}  // namespace launch_distances_test
