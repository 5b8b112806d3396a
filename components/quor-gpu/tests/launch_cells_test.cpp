// Surface area, bounding box, cell volumes, imaging, dihedral rotation, distances to per-frame
// centres, torsion states, chirality and native contacts on the host backend.

#include <cmath>
#include <numbers>

#include "launcher_fixture.hpp"

namespace launch_cells_test {

namespace {

using namespace launcher_test;

// Unit directions spread over a sphere (a Fibonacci lattice).
std::vector<Float4> sphere(std::size_t n) {
    // The heights step evenly from 1 - 1/n down to -(1 - 1/n), so no point sits on a pole and the
    // square root never gets a negative argument. For n = 300 the first z is 0.99667 and the last
    // is -0.99667. Bands of equal height on a sphere have equal area, which is why each point can
    // carry the same share of the surface. n = 0 gives an empty list.
    std::vector<Float4> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double z = 1.0 - (2.0 * i + 1.0) / n, r = std::sqrt(1 - z * z), phi = 2.399963229728653 * i;
        out.push_back(Float4{float(r * std::cos(phi)), float(r * std::sin(phi)), float(z), 0});
    }
    return out;
}

TEST_F(Launchers, SurfaceAreaBoundingBoxAndVolumes) {
    const double four_pi = 4 * std::numbers::pi;
    // Frame 0: two atoms far apart; frame 1: the same two atoms overlapping, plus a radius-0 atom inside.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {10, 0, 0, 1}, {5, 5, 5, 1},
                                        {0, 0, 0, 1}, {1, 0, 0, 1},  {0.5f, 0, 0, 1}};
    const auto sel = select({0, 1, 2});
    // Radii follow the order of the selection. Atom 2 has radius 0, so it adds no area and, as no
    // squared distance is below 0, it hides no point of the atoms around it in frame 1.
    const std::vector<float> radii = {1.5f, 2.0f, 0.0f};
    const auto points = sphere(300);
    const auto area = ctx.sasa_approx(coords, 3, 2, sel, radii, points);
    // The spheres are 10 apart and their radii sum to 3.5, so every point is exposed and the
    // result is the full surface, 4 pi * 6.25 = 78.54.
    EXPECT_NEAR(area[0], four_pi * (1.5 * 1.5 + 2.0 * 2.0), 1e-2);
    // Frame 1: count the exposed points on the host.
    double exposed = 0;
    // Only atoms 0 and 1 are walked, because atom 2 has no surface. The index 3 + i picks the atom
    // in frame 1 and 3 + 1 - i picks its partner: row 4 for i = 0, row 3 for i = 1.
    for (int i = 0; i < 2; ++i)
        for (const Float4& d : points) {
            const Float4& c = coords[3 + i];
            const Float4 q{c.x + d.x * radii[i], c.y + d.y * radii[i], c.z + d.z * radii[i], 0};
            const Float4& o = coords[3 + 1 - i];
            const double dd = (q.x - o.x) * (q.x - o.x) + (q.y - o.y) * (q.y - o.y) + (q.z - o.z) * (q.z - o.z);
            // The comparison is strict, so a point lying exactly on the other sphere counts as
            // exposed. One point is worth about 0.094 for radius 1.5 and 0.168 for radius 2. Both
            // are well above the tolerance of 1e-2, so a single point judged differently by the
            // kernel fails the test.
            if (!(dd < radii[1 - i] * radii[1 - i])) exposed += four_pi * radii[i] * radii[i] / points.size();
        }
    EXPECT_NEAR(area[1], exposed, 1e-2);

    const auto bbox = ctx.bbox_area(coords, 3, 2, sel);
    // The extents are 10, 5 and 5, which gives 2 * (50 + 25 + 50) = 250.
    EXPECT_NEAR(bbox[0], 2 * (10 * 5 + 5 * 5 + 10 * 5), 1e-4);
    EXPECT_NEAR(bbox[1], 0.0f, 1e-6);  // all on a line
    // A single atom spans no extent on any axis, so its area is exactly 0.
    EXPECT_EQ(ctx.bbox_area(coords, 3, 1, select({1})), std::vector<float>{0.0f});

    // The orthorhombic volume is the plain product of the three lengths and keeps its sign: -1 * 2
    // * 2 gives -4. The general cell volume below drops the sign instead.
    EXPECT_EQ(ctx.volume_orthorhombic(std::vector<Float4>{{2, 3, 4, 0}, {-1, 2, 2, 0}}, 2), (std::vector<float>{24, -4}));
    // Each frame takes three consecutive rows as its cell vectors. The skew of 3 in the first cell
    // does not change the determinant, 10 * 10 * 10 = 1000. The second cell has its first two
    // vectors swapped, so its determinant is -200.
    const std::vector<Float4> cell = {{10, 0, 0, 0}, {3, 10, 0, 0}, {0, 0, 10, 0}, {0, 10, 0, 0}, {10, 0, 0, 0}, {0, 0, 2, 0}};
    EXPECT_EQ(ctx.volume_cell(cell, 2), (std::vector<float>{1000, 200}));  // left-handed cell still positive

    // Zero frames return an empty result even with no radii and no sphere points, so that shortcut
    // has to come before the length checks. An empty selection still yields one zero per frame.
    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.sasa_approx(coords, 3, 0, sel, {}, {}).empty());
        EXPECT_EQ(ctx.sasa_approx(coords, 3, 2, select({}), {}, {}), std::vector<float>(2, 0.0f));
        EXPECT_EQ(ctx.bbox_area(coords, 3, 2, select({})), std::vector<float>(2, 0.0f));
        EXPECT_TRUE(ctx.volume_cell(cell, 0).empty());
    });
    expect_mismatch([&] { ctx.sasa_approx(coords, 3, 2, sel, std::span(radii).first(2), points); },
                    "radii length buffer mismatch");
    expect_mismatch([&] { ctx.sasa_approx(coords, 3, 2, sel, radii, {}); }, "sphere_points must be non-empty");
    // One box row is supplied for two frames. The next check passes five cell rows where two
    // frames need 3 * 2 = 6.
    expect_mismatch([&] { ctx.volume_orthorhombic(std::vector<Float4>(1), 2); }, "box length buffer mismatch");
    expect_mismatch([&] { ctx.volume_cell(std::span(cell).first(5), 2); }, "cell matrix buffer mismatch");
}

TEST_F(Launchers, ImagingAndDihedralRotation) {
    // A cubic 10 A cell: fractional -0.25 maps to 0.75, an atom on a face (1.0) to 0.0.
    const std::vector<Float4> coords = {{-2.5f, 3, 10, 1}, {12, -1, 4, 1}, {1, 2, 3, 1}};
    const std::vector<Float4> cell = {{10, 0, 0, 0}, {0, 10, 0, 0}, {0, 0, 10, 0}};
    const std::vector<Float4> inv = {{0.1f, 0, 0, 0}, {0, 0.1f, 0, 0}, {0, 0, 0.1f, 0}};
    // The mask has one entry per atom, and a zero entry leaves that atom alone. Atom 2 is inside
    // the cell anyway, so the all-zero mask further down is what shows that masked atoms are
    // skipped.
    const auto mask = ctx.upload_u32(std::vector<std::uint32_t>{1, 1, 0});
    const auto img = ctx.image_coords(coords, 3, 1, cell, inv, mask);
    // The result is flat, three floats per atom without the w component. For atom 1, x = 12
    // becomes fraction 1.2, then 0.2, then 2, while y = -1 becomes 0.9 and then 9.
    const std::vector<float> want = {7.5f, 3, 0, 2, 9, 4, 1, 2, 3};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(img[i], want[i], 1e-5) << i;
    const auto none = ctx.upload_u32(std::vector<std::uint32_t>(3, 0));
    // With nothing selected the coordinates come back exactly equal, including those outside the
    // cell. Sending unselected atoms through fractional coordinates and back could change their
    // last bits and break this comparison.
    EXPECT_EQ(ctx.image_coords(coords, 3, 1, cell, inv, none), (std::vector<float>{-2.5f, 3, 10, 12, -1, 4, 1, 2, 3}));

    // Frame 0: a quarter turn about z through (1, 0, 0); frame 1: a zero axis leaves the frame as it is.
    const std::vector<Float4> two = {{2, 0, 5, 1}, {1, 0, 7, 1}, {2, 0, 5, 1}, {1, 0, 7, 1}};
    const auto rot_mask = ctx.upload_u32(std::vector<std::uint32_t>{1, 1});
    // The first axis has length 3, so the kernel must normalise it for the turn to stay a
    // rotation. The second has length 0 and cannot be normalised, so its angle of 1.0 must have no
    // effect.
    const std::vector<Float4> pivots = {{1, 0, 0, 0}, {1, 0, 0, 0}}, axes = {{0, 0, 3, 0}, {0, 0, 0, 0}};
    const std::vector<float> angles = {float(std::numbers::pi / 2), 1.0f};
    const auto r = ctx.rotate_dihedral(two, 2, 2, rot_mask, pivots, axes, angles);
    // Relative to the pivot, atom 0 of frame 0 is at (1, 0, 5). A quarter turn takes that to (0,
    // 1, 5), and adding the pivot back gives (1, 1, 5).
    const std::vector<float> rwant = {1, 1, 5, 1, 0, 7, 2, 0, 5, 1, 0, 7};  // the atom on the axis stays
    for (std::size_t i = 0; i < rwant.size(); ++i) EXPECT_NEAR(r[i], rwant[i], 1e-5) << i;
    expect_mismatch([&] { ctx.rotate_dihedral(two, 2, 2, rot_mask, pivots, axes, std::span(angles).first(1)); },
                    "rotate_dihedral input length mismatch");
    expect_mismatch([&] { ctx.image_coords(coords, 3, 1, cell, {}, mask); }, "cell matrix buffer mismatch");
    // This mask was made for the two-atom frames above, so it is one entry short for three atoms.
    expect_mismatch([&] { ctx.image_coords(coords, 3, 1, cell, inv, rot_mask); }, "atom mask shorter than n_atoms");
}

TEST_F(Launchers, DistancesToCentresAndTheirHistograms) {
    const std::size_t n_atoms = 280, n_frames = 2;  // two blocks per frame
    const auto coords = random_coords(n_atoms, n_frames, 31, -3.0f, 3.0f);
    std::vector<std::uint32_t> idx;
    for (std::uint32_t i = 0; i < 270; ++i) idx.push_back(i);
    const auto sel = select(idx);
    // There is one centre per frame, not one per atom or per selection.
    const std::vector<Float4> centers = {{0, 0, 0, 0}, {1, -1, 0.5f, 0}};
    // Coordinates between -3 and 3 can lie up to about 5.2 from the origin, so the range of 4
    // leaves room for distances that must be dropped as well as binned.
    const float range_max = 4.0f;
    const std::size_t bins = 8;
    const auto far = ctx.max_dist_points(coords, n_atoms, n_frames, sel, centers);
    const auto d = ctx.multipucker_distances(coords, n_atoms, n_frames, sel, centers);
    const auto hist = ctx.multipucker_histogram(coords, n_atoms, n_frames, range_max, sel, centers, bins, false);
    const auto norm = ctx.multipucker_histogram(coords, n_atoms, n_frames, range_max, sel, centers, bins, true);
    const auto from = ctx.multipucker_histogram_from_distances(d.distances, idx.size(), n_frames, range_max, bins, false);
    // Binning stored distances must give the same counts as computing and binning them in one
    // pass, so both routes have to share the same rounding and edge rules.
    EXPECT_EQ(from, hist);
    for (std::size_t f = 0; f < n_frames; ++f) {
        double mx = 0, total = 0;
        std::vector<float> h(bins, 0.0f);
        for (std::size_t i = 0; i < idx.size(); ++i) {
            const double r = dist(centers[f], coords[f * n_atoms + idx[i]]);
            EXPECT_NEAR(d.distances[f * idx.size() + i], r, 1e-5);
            mx = std::max(mx, r);
            // The host bins the distance returned by the device, not its own double value. A
            // distance next to a bin edge could otherwise round into different bins on the two
            // sides, and the exact comparison of counts below would fail.
            const float rf = d.distances[f * idx.size() + i];
            if (rf > range_max) continue;
            // With 8 bins over 4.0 the factor is 2, so 1.3 goes to bin 2. A distance of exactly
            // 4.0 gives 8, one past the end, and the clamp puts it in bin 7.
            h[std::min<std::size_t>(std::size_t(rf * (float(bins) / range_max)), bins - 1)] += 1.0f;
        }
        EXPECT_NEAR(far[f], mx, 1e-5);
        // This is an exact comparison, since both calls should find the same float maximum over
        // the whole selection, beyond the histogram range too.
        EXPECT_EQ(d.frame_max[f], far[f]);
        for (std::size_t b = 0; b < bins; ++b) {
            EXPECT_EQ(hist[f * bins + b], h[b]);
            total += norm[f * bins + b];
        }
        // Normalising divides by the number of distances that were binned, not by the selection
        // size. Otherwise the sum would fall below 1 whenever a distance is out of range.
        EXPECT_NEAR(total, 1.0, 1e-5);
    }
    // Exactly range_max lands in the last bin, 0 in the first, beyond it nowhere; an empty row stays 0.
    const std::vector<float> edge = {4.0f, 0.0f, 4.001f, 9.0f, 9.0f, 9.0f};
    // In the first row 4.0 scales to 2 and is clamped to bin 1, 0.0 goes to bin 0 and 4.001 is
    // dropped, so each bin holds 1 of 2. The second row has no count to divide by and must give 0,
    // not NaN.
    EXPECT_EQ(ctx.multipucker_histogram_from_distances(edge, 3, 2, 4.0f, 2, true), (std::vector<float>{0.5f, 0.5f, 0, 0}));

    expect_no_device_work([&] {
        // The empty selection is handled before range_max is checked, so -1 raises no error here.
        // The result still has 2 frames * 3 bins = 6 zeros.
        EXPECT_EQ(ctx.multipucker_histogram(coords, n_atoms, 2, -1.0f, select({}), centers, 3, true), std::vector<float>(6, 0.0f));
        EXPECT_EQ(ctx.max_dist_points(coords, n_atoms, 2, select({}), centers), std::vector<float>(2, 0.0f));
        EXPECT_TRUE(ctx.multipucker_distances(coords, n_atoms, 0, sel, {}).distances.empty());
    });
    // NaN is in the list because it compares false with everything: a check written as range_max
    // <= 0 would let it through.
    for (const float bad : {0.0f, -1.0f, std::nanf("")}) {
        quor_test::expect_error<TrajError>([&] { ctx.multipucker_histogram(coords, n_atoms, 2, bad, sel, centers, 3, false); },
                                           TrajError::Kind::Parse, "multipucker histogram range_max must be > 0");
    }
    expect_mismatch([&] { ctx.multipucker_distances(coords, n_atoms, 2, sel, std::span(centers).first(1)); },
                    "centers length buffer mismatch");
    expect_mismatch([&] { ctx.max_dist_points(coords, n_atoms, 2, sel, std::span(centers).first(1)); },
                    "points length buffer mismatch");
    // Six distances are given where 3 * 1 are expected, so a buffer that is too long is refused
    // just like one that is too short.
    expect_mismatch([&] { ctx.multipucker_histogram_from_distances(edge, 3, 1, 4.0f, 2, false); },
                    "distances length buffer mismatch");
}

TEST_F(Launchers, TorsionStatesChiralityAndNativeContacts) {
    // Torsions a-b-c-d with b = (0,0,0), c = (0,0,1), a = (1,0,0) and d at the wanted angle.
    auto torsion_frame = [](std::initializer_list<double> degrees) {
        // Rows 0 to 2 are shared by all torsions, and each angle adds one row for d, starting at
        // row 3. Since d - c is perpendicular to the b-c axis, the angle used to place d is the
        // torsion itself.
        std::vector<Float4> rows = {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1, 1}};
        for (double deg : degrees) {
            const double t = deg * std::numbers::pi / 180;
            rows.push_back(Float4{float(std::cos(t)), float(std::sin(t)), 1, 1});
        }
        return rows;
    };
    // Categories: 180 -> 0; 0 -> 1; 90 -> 2; -90 -> 3; 170 -> 0; -10 -> 1.
    const auto frame = torsion_frame({180, 0, 90, -90, 170, -10});
    std::vector<std::uint32_t> list;
    for (std::uint32_t d = 3; d < 9; ++d) list.insert(list.end(), {0, 1, 2, d});
    list.insert(list.end(), {0, 1, 1, 3});  // coincident b and c: angle 0
    const auto torsions = ctx.upload_u32(list);
    // Category 0 holds 180 and 170. Category 1 holds 0, -10 and the torsion with coincident
    // centres. The other two categories hold 90 and -90. The list has 7 * 4 = 28 entries, so
    // asking for 8 torsions, which need 32, must fail.
    EXPECT_EQ(ctx.torsion_diffusion_counts(frame, frame.size(), 1, torsions, 7), (std::vector<std::uint32_t>{2, 3, 1, 1}));
    expect_mismatch([&] { ctx.torsion_diffusion_counts(frame, frame.size(), 1, torsions, 8); },
                    "torsion list shorter than 4 * n_torsions");

    const std::vector<Float4> centres = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0},
                                         {0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}};
    // Each set of four centres gives the signed volume spanned from its first centre. The second
    // set swaps two of the centres, which mirrors the shape and flips the sign.
    EXPECT_EQ(ctx.chirality_volume(centres, 1, 2), (std::vector<float>{1, -1}));
    expect_mismatch([&] { ctx.chirality_volume(centres, 2, 2); }, "com buffer length mismatch");

    // Native contacts: atoms 0.5 and 9.5 apart along x in a 10 A box; a pair at exactly the cutoff; a self pair.
    const std::vector<Float4> coords = {{0.5f, 0, 0, 1}, {9.5f, 0, 0, 1}, {0.5f, 1, 0, 1}};
    const auto pairs = ctx.pairs(std::vector<std::uint32_t>{0, 1, 0, 2, 2, 2});
    const std::vector<Float4> boxes = {{10, 10, 10, 0}, {0, 0, 0, 0}};
    const std::vector<Float4> two(coords.begin(), coords.end());
    std::vector<Float4> both = two;
    both.insert(both.end(), two.begin(), two.end());
    // The cutoff of -1 acts as 1, as it would when squared. In frame 0 the first pair is 9 apart
    // and wraps to 1, so all three pairs count. Frame 1 has no box, the 9 stays, and only the pair
    // at distance 1 and the self pair remain.
    EXPECT_EQ(ctx.native_contacts_counts(both, 3, 2, -1.0f, pairs, boxes), (std::vector<std::uint32_t>{3, 2}));
    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.native_contacts_counts(both, 3, 0, 1.0f, pairs, {}).empty());
        EXPECT_EQ(ctx.native_contacts_counts(both, 3, 2, 1.0f, ctx.pairs({}), boxes), std::vector<std::uint32_t>(2, 0));
        EXPECT_TRUE(ctx.torsion_diffusion_counts(frame, frame.size(), 1, torsions, 0).empty());
    });
    // The pair list is empty here, yet the error is still expected, so box lengths are checked
    // before the shortcut for empty pairs.
    expect_mismatch([&] { ctx.native_contacts_counts(both, 3, 2, 1.0f, ctx.pairs({}), std::span(boxes).first(1)); },
                    "box length buffer mismatch");
}

}  // namespace

}  // namespace launch_cells_test
