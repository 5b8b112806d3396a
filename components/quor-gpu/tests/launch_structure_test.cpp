// Superposition covariance, inertia tensors, per-residue RMSD sums, polymer metrics and the bond,
// angle and RDF histograms on the host backend, against host computations.

#include <cmath>

#include "launcher_fixture.hpp"

namespace launch_structure_test {

namespace {

using namespace launcher_test;

TEST_F(Launchers, AlignCovarianceAndInertiaMatchWeightedHostSums) {
    const std::size_t n_atoms = 30, n_frames = 3;
    const auto coords = random_coords(n_atoms, n_frames, 4);
    // The indices are out of order on purpose. Weight k and reference row k belong to list
    // position k, while the coordinates come from atom idx[k], so at k = 0 atom 5 pairs with
    // reference row 0 and weight 1.
    const std::vector<std::uint32_t> idx = {5, 1, 29, 7};
    const std::vector<float> w = {1.0f, 2.0f, 0.5f, 3.0f};
    const auto sel = select(idx, w);
    const auto ref_rows = random_coords(4, 1, 9);
    const auto reference = ctx.reference(ref_rows);
    // One centre per frame; the host sums below read only x, y and z of each.
    const std::vector<Float4> centers = {{1, 1, 1, 0}, {0, 0, 0, 0}, {-2, 0, 3, 0}};

    const auto cov = ctx.align_covariance(coords, n_atoms, n_frames, sel, reference);
    const auto inertia = ctx.inertia_tensor(coords, n_atoms, n_frames, sel, centers);
    ASSERT_EQ(cov.cov.size(), n_frames);
    ASSERT_EQ(inertia.size(), n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
        // sx and sy stay plain weighted sums, which is what sum_x and sum_y are compared with. The
        // division by W happens only inside the covariance.
        double W = 0, sx[3] = {}, sy[3] = {};
        auto px = [&](std::size_t k) { const Float4& p = coords[f * n_atoms + idx[k]]; return std::array<double, 3>{p.x, p.y, p.z}; };
        auto ry = [&](std::size_t k) { return std::array<double, 3>{ref_rows[k].x, ref_rows[k].y, ref_rows[k].z}; };
        for (std::size_t k = 0; k < idx.size(); ++k) {
            W += w[k];
            for (int i = 0; i < 3; ++i) sx[i] += w[k] * px(k)[i], sy[i] += w[k] * ry(k)[i];
        }
        EXPECT_NEAR(cov.sum_w[f], W, 1e-5);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(cov.sum_x[f][i], sx[i], 1e-3);
            EXPECT_NEAR(cov.sum_y[f][i], sy[i], 1e-3);
            for (int j = 0; j < 3; ++j) {
                double c = 0;
                // Both sides are centred on their weighted means. Row i is the axis of the frame's
                // atoms and column j that of the reference, stored by rows at 3 * i + j, so
                // swapping the two structures would transpose the result.
                for (std::size_t k = 0; k < idx.size(); ++k) c += w[k] * (px(k)[i] - sx[i] / W) * (ry(k)[j] - sy[j] / W);
                EXPECT_NEAR(cov.cov[f][3 * i + j], c, 1e-3);
            }
        }
        double I[6] = {};
        for (std::size_t k = 0; k < idx.size(); ++k) {
            const double x = px(k)[0] - centers[f].x, y = px(k)[1] - centers[f].y, z = px(k)[2] - centers[f].z;
            // The six entries are xx, yy, zz, xy, xz, yz, with the products of inertia already
            // negated.
            const double v[6] = {y * y + z * z, x * x + z * z, x * x + y * y, -x * y, -x * z, -y * z};
            for (int e = 0; e < 6; ++e) I[e] += w[k] * v[e];
        }
        for (int e = 0; e < 6; ++e) EXPECT_NEAR(inertia[f][e], I[e], 1e-2);
    }
    // Zero total weight: no division, the covariance stays zero.
    const auto massless = select({0, 1}, {1.0f, -1.0f});
    // The weights 1 and -1 cancel exactly, so the means would be 0 / 0 without a special case.
    const auto zero = ctx.align_covariance(coords, n_atoms, 1, massless, reference);
    EXPECT_EQ(zero.sum_w[0], 0.0f);
    EXPECT_TRUE(zero.cov[0] == (std::array<float, 9>{}));
    // An empty selection runs one block per frame and adds nothing.
    const std::vector<std::array<float, 6>> zeros(2);
    // The centres are cut to two because their number must equal the frame count, even when the
    // selection is empty.
    EXPECT_EQ(ctx.inertia_tensor(coords, n_atoms, 2, select({}), std::span(centers).first(2)), zeros);
    expect_no_device_work([&] {
        // Three centres for zero frames raise no mismatch: with no frames the call returns before
        // any work.
        EXPECT_TRUE(ctx.inertia_tensor(coords, n_atoms, 0, sel, centers).empty());
        EXPECT_TRUE(ctx.align_covariance(coords, n_atoms, 0, sel, reference).cov.empty());
    });
    // Three centres for two frames.
    expect_mismatch([&] { ctx.inertia_tensor(coords, n_atoms, 2, sel, centers); }, "center buffer mismatch");
}

TEST_F(Launchers, PerResidueRmsdSums) {
    const std::size_t n_atoms = 300, n_frames = 2;
    const auto ref_rows = random_coords(n_atoms, 1, 2);
    const auto reference = ctx.reference(ref_rows);
    // Frame 0: the reference translated by t; frame 1: rotated 90 degrees about z.
    const Float4 t{1, -2, 3, 0};
    std::vector<Float4> coords;
    for (const Float4& r : ref_rows) coords.push_back(Float4{r.x + t.x, r.y + t.y, r.z + t.z, 1});
    // The rotation takes (x, y, z) to (-y, x, z).
    for (const Float4& r : ref_rows) coords.push_back(Float4{-r.y, r.x, r.z, 1});
    // Groups: 270 atoms (two blocks), empty, 30 atoms.
    std::vector<std::uint32_t> idx(300);
    for (std::uint32_t i = 0; i < 300; ++i) idx[i] = i;
    // Group g covers idx[offsets[g]] up to but not including idx[offsets[g + 1]], so the repeated
    // 270 makes the empty group.
    const std::vector<std::uint32_t> offsets = {0, 270, 270, 300};
    const auto groups = ctx.groups(offsets, idx, 270);
    // Nine values per frame, by rows. The first matrix is the identity; the second takes (-y, x,
    // z) back to (x, y, z), which undoes the turn of frame 1.
    const std::vector<float> rot = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, -1, 0, 0, 0, 0, 1};
    // Three values per frame. Subtracting t from frame 0 leaves exactly the reference, so these
    // offsets need not be true centroids as long as cx and cy agree.
    const std::vector<float> cx = {t.x, t.y, t.z, 0, 0, 0}, cy(6, 0.0f);
    const auto out = ctx.rmsd_per_res_accum(coords, n_atoms, n_frames, groups, reference, rot, cx, cy);
    // Two frames of three groups, frame after frame: group g of frame f is at 3 * f + g.
    ASSERT_EQ(out.size(), 6u);
    for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-3);
    // With identity rotations the second frame differs by the rotation.
    const std::vector<float> ident = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const auto raw = ctx.rmsd_per_res_accum(coords, n_atoms, n_frames, groups, reference, ident, cx, cy);
    double want = 0;
    // The result is a plain sum of squared distances, not divided by the atom count and without a
    // root. Index 5 is frame 1, group 2, which holds atoms 270 to 299.
    for (std::size_t a = 270; a < 300; ++a) want += dist(ref_rows[a], coords[n_atoms + a]) * dist(ref_rows[a], coords[n_atoms + a]);
    EXPECT_NEAR(raw[5], want, want * 1e-4);
    EXPECT_EQ(raw[4], 0.0f);

    const auto unsized = ctx.groups(offsets, idx, 0);
    expect_no_device_work([&] {
        // A largest group size of 0 ends the call early, so the empty rotation and centroid
        // buffers are not rejected for two frames.
        EXPECT_TRUE(ctx.rmsd_per_res_accum(coords, n_atoms, 2, unsized, reference, {}, {}, {}).empty());
    });
    expect_mismatch([&] { ctx.rmsd_per_res_accum(coords, n_atoms, 2, groups, reference, rot, cx, std::span(cy).first(5)); },
                    "rotation/centroid buffer mismatch");
}

TEST_F(Launchers, PolymerChainMetricsAndHistograms) {
    // Chains: straight three atoms at 1.5 A; one atom; none; a bent four-atom chain.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {1.5f, 0, 0, 1}, {3, 0, 0, 1}, {7, 7, 7, 1},
                                        {0, 0, 5, 1}, {1, 0, 5, 1}, {1, 1, 5, 1}, {1, 1, 5, 1}};
    const std::vector<std::uint32_t> offsets = {0, 3, 4, 4, 8};
    const std::vector<std::uint32_t> chain = {0, 1, 2, 3, 4, 5, 6, 7};
    // Bonds: 1.5, 1.5, 1.0, 0 (coincident), 3.0 (exactly r_max).
    const std::vector<std::uint32_t> bonds = {0, 1, 1, 2, 4, 5, 6, 7, 0, 2};
    // Angles: 180 (straight), 90, a zero-length arm.
    const std::vector<std::uint32_t> angles = {0, 1, 2, 4, 5, 6, 5, 6, 7};
    const auto polymer = ctx.polymer_data(offsets, chain, std::span<const std::uint32_t>(bonds),
                                          std::span<const std::uint32_t>(angles));
    const auto rg = ctx.polymer_chain_rg(coords, 8, 1, polymer);
    const auto e2e = ctx.polymer_end_to_end(coords, 8, 1, polymer);
    const auto contour = ctx.polymer_contour_length(coords, 8, 1, polymer);
    // The x values 0, 1.5 and 3 have mean 1.5, and (2.25 + 0 + 2.25) / 3 = 1.5 is the squared
    // radius.
    EXPECT_NEAR(rg[0], std::sqrt(1.5f), 1e-5);
    EXPECT_NEAR(e2e[0], 3.0f, 1e-6);
    EXPECT_NEAR(contour[0], 3.0f, 1e-6);
    for (std::size_t c : {1, 2}) EXPECT_EQ(rg[c] + e2e[c] + contour[c], 0.0f);
    // The end-to-end distance runs straight from (0, 0, 5) to (1, 1, 5), while the contour adds
    // the steps 1 + 1 + 0.
    EXPECT_NEAR(e2e[3], std::sqrt(2.0f), 1e-5);
    EXPECT_NEAR(contour[3], 2.0f, 1e-6);

    const auto counts = ctx.alloc_counts(3);
    // Bins are 1 wide. Length 0 falls in bin 0, while 1.0 and both 1.5 fall in bin 1. The upper
    // edge is exclusive, so 3.0 is not counted.
    ctx.polymer_bond_hist(coords, 8, 1, 3.0f, polymer, 3, counts);
    EXPECT_EQ(ctx.read_counts(counts), (std::vector<std::uint64_t>{1, 3, 0}));
    ctx.reset_counts(counts);
    // Bins are 60 degrees wide, so 90 falls in bin 1. 180 sits on the exclusive upper edge, and
    // the angle with a zero-length arm is undefined and skipped.
    ctx.polymer_angle_hist(coords, 8, 1, 180.0f, polymer, 3, true, counts);
    EXPECT_EQ(ctx.read_counts(counts), (std::vector<std::uint64_t>{0, 1, 0}));
    // Without a reset in between, a second run adds to the counts already there.
    ctx.polymer_angle_hist(coords, 8, 1, 180.0f, polymer, 3, true, counts);
    EXPECT_EQ(ctx.read_counts(counts), (std::vector<std::uint64_t>{0, 2, 0}));

    const auto bare = ctx.polymer_data(offsets, chain);
    expect_no_device_work([&] { ctx.polymer_bond_hist(coords, 8, 1, 3.0f, bare, 3, counts); });  // no bonds: nothing to do
    quor_gpu::GpuPolymer broken = ctx.polymer_data(offsets, chain);
    // Non-zero counts with no index buffers behind them must be refused, unlike the zero counts
    // above, which simply mean no work.
    broken.n_bonds = 2;
    broken.n_angles = 1;
    expect_mismatch([&] { ctx.polymer_bond_hist(coords, 8, 1, 3.0f, broken, 3, counts); }, "missing bond pairs on GPU");
    expect_mismatch([&] { ctx.polymer_angle_hist(coords, 8, 1, 3.0f, broken, 3, true, counts); },
                    "missing angle triplets on GPU");
}

TEST_F(Launchers, RdfHistogramsCountOrderedPairsOfDistinctAtoms) {
    const std::size_t n_atoms = 60, n_frames = 2;
    const auto coords = random_coords(n_atoms, n_frames, 5, 0.0f, 10.0f);
    std::vector<std::uint32_t> a, b;
    for (std::uint32_t i = 0; i < 40; ++i) a.push_back(i);
    for (std::uint32_t i = 30; i < 60; ++i) b.push_back(i);  // overlapping selections
    const auto sa = select(a), sb = select(b);
    const float r_max = 6.0f;
    const std::size_t bins = 12;
    for (const bool pbc : {false, true}) {
        std::vector<float> box_l;
        // The box is passed in both passes, so with pbc false the call has to ignore it. The host
        // side does so through a zero box, which wrap leaves unwrapped.
        for (std::size_t f = 0; f < n_frames; ++f) box_l.insert(box_l.end(), {10.0f, 10.0f, 10.0f});
        const auto counts = ctx.alloc_counts(bins);
        ctx.rdf_accum(coords, n_atoms, n_frames, r_max, sa, sb, bins, pbc, std::span<const float>(box_l), false, counts);
        std::vector<std::uint64_t> want(bins, 0);
        const float width = r_max / float(bins);
        for (std::size_t f = 0; f < n_frames; ++f)
            for (std::uint32_t i : a)
                for (std::uint32_t j : b) {
                    // Atoms 30 to 39 are in both selections. Their self pairs are dropped, but a
                    // pair such as 30 and 31 counts twice, once in each order.
                    if (i == j) continue;
                    const Float4 box = pbc ? Float4{10, 10, 10, 0} : Float4{};
                    const float r = float(dist(coords[f * n_atoms + i], coords[f * n_atoms + j], box));
                    // The distance is narrowed to float before binning; with a width of 0.5, r =
                    // 2.7 goes to bin 5. The second test keeps the index inside want whatever the
                    // division rounds to.
                    if (r < r_max && std::size_t(r / width) < bins) ++want[std::size_t(r / width)];
                }
        EXPECT_EQ(ctx.read_counts(counts), want) << pbc;
    }
    // n atoms all within range of each other, one selection: n (n - 1) counts per frame.
    const std::vector<Float4> tight = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 1}};
    const auto all = select({0, 1, 2, 3});
    const auto counts = ctx.alloc_counts(4);
    // Bins are 0.5 wide. The distances 1 and 1.414 both land in bin 2, which gets 10 of the 12
    // counts.
    ctx.rdf_accum(tight, 4, 1, 2.0f, all, all, 4, false, std::nullopt, true, counts);
    const auto got = ctx.read_counts(counts);
    EXPECT_EQ(got[0], 2u);  // coincident atoms 0 and 3 in both orders
    EXPECT_EQ(got[0] + got[1] + got[2] + got[3], 12u);

    // With zero frames the call returns before it asks for the box lengths that the next call
    // fails on.
    expect_no_device_work([&] { ctx.rdf_accum(tight, 4, 0, 2.0f, all, all, 4, true, std::nullopt, true, counts); });
    expect_mismatch([&] { ctx.rdf_accum(tight, 4, 1, 2.0f, all, all, 4, true, std::nullopt, true, counts); },
                    "missing box lengths");
    // A failing call reports its error and adds nothing: only the one successful run counts.
    ctx.reset_counts(counts);
    // The helper runs the call once successfully and then once per device step with that step
    // failing. Counts left by any failed run would push the total above 12.
    expect_clean_failures([&] { ctx.rdf_accum(tight, 4, 1, 2.0f, all, all, 4, false, std::nullopt, true, counts); });
    const auto after = ctx.read_counts(counts);
    EXPECT_EQ(after[0] + after[1] + after[2] + after[3], 12u);
}

}  // namespace

}  // namespace launch_structure_test
