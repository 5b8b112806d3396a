// Hydrogen-bond counts, voxel water counts and the GIST binning and energies on the host backend,
// against host computations.

#include <cmath>
#include <numeric>

#include "launcher_fixture.hpp"

namespace launch_solvent_test {

namespace {

using namespace launcher_test;

TEST_F(Launchers, HydrogenBondCounts) {
    // Donor 0 with hydrogen 1; acceptors 2 (at exactly the cutoff, straight), 3 (close but bent
    // back), 0 (the donor itself), 4 (close only across a box face, never counted).
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {1, 0, 0, 1}, {3, 0, 0, 1}, {0.5f, 0.5f, 0, 1}, {-7, 0, 0, 1}};
    const auto donors = select({0}), hydrogens = select({1}), acceptors = select({2, 3, 0, 4});
    // The cutoff is passed squared: acceptor 2 is 3 away and 9 <= 9 counts. Acceptor 3 counts as
    // well, the donor is skipped as its own acceptor, and acceptor 4 has 49, as the call takes no
    // box. That leaves 2.
    EXPECT_EQ(ctx.hbond_counts(coords, 5, 1, 9.0f, donors, acceptors), std::vector<std::uint32_t>{2});
    // The D-H-A angle is 180 degrees for acceptor 2 (cos -1) and 45 for acceptor 3: a 120 degree cut keeps 3 only.
    EXPECT_EQ(ctx.hbond_counts_angle(coords, 5, 1, 9.0f, -0.5f, donors, hydrogens, acceptors), std::vector<std::uint32_t>{1});
    // The angle test passes when the cosine is at or above the cut. No cosine is below -2, so this
    // cut switches the test off and the result equals the count by distance.
    EXPECT_EQ(ctx.hbond_counts_angle(coords, 5, 1, 9.0f, -2.0f, donors, hydrogens, acceptors), std::vector<std::uint32_t>{2});
    // Exactly at the distance and the angle cut counts: D-H-A at 180 degrees has cos = -1.
    const std::vector<Float4> line = {{0, 0, 0, 1}, {1, 0, 0, 1}, {3, 0, 0, 1}};
    const auto a2 = select({2});
    EXPECT_EQ(ctx.hbond_counts_angle(line, 3, 1, 9.0f, -1.0f, donors, hydrogens, a2), std::vector<std::uint32_t>{1});
    // The cosine of -1 is now just below the cut, so the same straight line drops out.
    EXPECT_EQ(ctx.hbond_counts_angle(line, 3, 1, 9.0f, -0.999f, donors, hydrogens, a2), std::vector<std::uint32_t>{0});
    // A hydrogen on its donor never counts.
    const std::vector<Float4> on_donor = {{0, 0, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1}};
    // The D-H vector has length zero and gives no angle. Even the cut of -2, which admits any real
    // cosine, must not let it through.
    EXPECT_EQ(ctx.hbond_counts_angle(on_donor, 3, 1, 9.0f, -2.0f, donors, hydrogens, a2), std::vector<std::uint32_t>{0});
    expect_no_device_work([&] {
        // Without acceptors or frames the result is an empty vector, not a zero per frame.
        EXPECT_TRUE(ctx.hbond_counts(coords, 5, 1, 9.0f, donors, select({})).empty());
        EXPECT_TRUE(ctx.hbond_counts_angle(coords, 5, 0, 9.0f, 0.0f, donors, hydrogens, acceptors).empty());
    });
    // Hydrogens are matched to donors by position in the list, so two donors need at least two
    // hydrogens.
    const auto two_donors = select({0, 2});
    expect_mismatch([&] { ctx.hbond_counts_angle(coords, 5, 1, 9.0f, 0.0f, two_donors, hydrogens, acceptors); },
                    "hydrogen list shorter than the donor list");
}

TEST_F(Launchers, WaterCountsPerVoxel) {
    // A 2 x 2 x 1 grid of 1 A voxels from corner (1, 1, 1), scale 0.5 (positions in half units).
    const std::vector<Float4> coords = {{2, 2, 2, 1}, {3.9f, 2, 2, 1}, {4, 2, 2, 1}, {6, 2, 2, 1},
                                        {2, 5.9f, 3, 1}, {1.99f, 2, 2, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};
    const auto device = ctx.upload_coords(coords);
    // Atoms 6 and 7 belong to the frame but not to the selection, so they must not be counted.
    const auto sel = select({0, 1, 2, 3, 4, 5});
    // One counter per voxel of the 2 x 2 x 1 grid. The caller owns this buffer and passes it to
    // each call below.
    const auto counts = ctx.alloc_counts_u32(4);
    const std::array<float, 3> corner = {1, 1, 1}, voxel = {1, 1, 1}, region = {2, 2, 1};
    ctx.water_count_frame(device, 8, 0, sel, 0.5f, corner, voxel, region, {2, 2, 1}, counts);
    // Scaled and from the corner: (0,0,0) and (0.95,0,0) in voxel 0, (1,0,0) in voxel 1, (2,0,0) on
    // the grid's upper x face (the last voxel, 1, as histogramdd bins it), (0,1.95,0.5) in voxel 2,
    // (-0.005,0,0) below the corner.
    EXPECT_EQ(ctx.read_counts_u32(counts), (std::vector<std::uint32_t>{2, 2, 1, 0}));
    // A second pass over the same frame doubles the counts: the launcher adds to the buffer and
    // does not clear it, which lets frames be summed over calls.
    ctx.water_count_frame(device, 8, 0, sel, 0.5f, corner, voxel, region, {2, 2, 1}, counts);
    EXPECT_EQ(ctx.read_counts_u32(counts), (std::vector<std::uint32_t>{4, 4, 2, 0}));
    // An empty selection leaves the earlier counts in place.
    ctx.water_count_frame(device, 8, 0, select({}), 0.5f, corner, voxel, region, {2, 2, 1}, counts);
    EXPECT_EQ(ctx.read_counts_u32(counts)[0], 4u);
    // The buffer holds 8 atoms, which is one frame of 8, so frame index 0 is the last valid one.
    expect_mismatch([&] { ctx.water_count_frame(device, 8, 1, sel, 0.5f, corner, voxel, region, {2, 2, 1}, counts); },
                    "frame index beyond the device coordinates");
    // A 2 x 2 x 2 grid needs 8 counters and the buffer has 4.
    expect_mismatch([&] { ctx.water_count_frame(device, 8, 0, sel, 0.5f, corner, voxel, region, {2, 2, 2}, counts); },
                    "voxel count buffer shorter than the grid");
}

TEST_F(Launchers, GistBinsWatersIntoVoxelsAndOrientations) {
    // Waters (O, H1, H2): inside with bisector towards the centre; on the origin with orientation
    // off; below the origin; hydrogens on the oxygen (no orientation).
    const std::vector<Float4> coords = {{3, 1, 1, 1}, {2.5f, 1.5f, 1, 1}, {2.5f, 0.5f, 1, 1},
                                        {0, 0, 0, 1}, {0, 1, 0, 1},       {1, 0, 0, 1},
                                        {-0.1f, 1, 1, 1}, {0, 1, 1, 1},   {0, 1, 1, 1},
                                        {1, 3, 1, 1}, {1, 3, 1, 1},       {1, 3, 1, 1}};
    const auto device = ctx.upload_coords(coords);
    // One entry per water in four parallel lists. valid = 0 turns off the orientation of that
    // water but not its voxel count.
    const std::vector<std::uint32_t> oxy = {0, 3, 6, 9}, h1 = {1, 4, 7, 10}, h2 = {2, 5, 8, 11}, valid = {1, 0, 1, 1};
    const auto d_oxy = ctx.upload_u32(oxy), d_h1 = ctx.upload_u32(h1), d_h2 = ctx.upload_u32(h2), d_valid = ctx.upload_u32(valid);
    const std::array<std::size_t, 3> dims = {4, 4, 2};
    const auto [cell, bin] = ctx.gist_counts_orient_frame_device(device, 12, 0, d_oxy, d_h1, d_h2, d_valid, 4, {0, 1, 1},
                                                                 {0, 0, 0}, 1.0f, dims, 10, 1.0f);
    constexpr std::uint32_t none = 0xFFFFFFFFu;
    // Voxels run with x fastest: x + 4 * (y + 4 * z). The oxygen at (3, 1, 1) gives 23 and the one
    // at (1, 3, 1) gives 29. The third has x = -0.1, below the origin, and gets the marker value.
    EXPECT_EQ(ctx.download_u32(cell, 4), (std::vector<std::uint32_t>{3 + 4 * (1 + 4 * 1), 0, none, 1 + 4 * (3 + 4 * 1)}));
    // Bisector (-0.5, 0, 0) against O - centre (3, 0, 0): cos = -1, bin 0.
    EXPECT_EQ(ctx.download_u32(bin, 4), (std::vector<std::uint32_t>{0, none, none, none}));

    // 4 * 4 * 2 = 32 voxels, and ten orientation bins for each voxel make 320.
    const auto counts = ctx.upload_u32(std::vector<std::uint32_t>(32, 0));
    const auto orient = ctx.upload_u32(std::vector<std::uint32_t>(320, 0));
    // Takes the two index buffers from the call above and adds one per water. The marker value
    // must be skipped, as it would index far outside both histograms.
    ctx.gist_accumulate_hist(cell, bin, 4, 10, counts, orient);
    const auto c = ctx.download_u32(counts, 32);
    const auto o = ctx.download_u32(orient, 320);
    EXPECT_EQ(c[23], 1u);
    EXPECT_EQ(c[0], 1u);
    EXPECT_EQ(c[29], 1u);
    // Orientation bins of one voxel lie next to each other, so voxel 23, bin 0 is element 230.
    EXPECT_EQ(o[23 * 10 + 0], 1u);
    // The total of 1 shows that the waters without a bin added nothing anywhere in the histogram.
    EXPECT_EQ(std::accumulate(o.begin(), o.end(), 0u), 1u);

    expect_no_device_work([&] {
        // With zero waters the call returns before it compares the absurd atom count of 2^40 with
        // the device buffer.
        const auto [e0, e1] = ctx.gist_counts_orient_frame_device(device, std::size_t(1) << 40, 0, d_oxy, d_h1, d_h2,
                                                                  d_valid, 0, {}, {}, 1.0f, dims, 10, 1.0f);
        EXPECT_TRUE(e0.empty() && e1.empty());
        ctx.gist_accumulate_hist(cell, bin, 0, 10, counts, orient);
    });
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    expect_mismatch([&] { ctx.gist_counts_orient_frame_device(device, 12, 0, d_oxy, d_h1, d_h2, d_valid, 4, {}, {}, 1.0f,
                                                             dims, std::size_t(2147483648u), 1.0f); },
                    "orientation_bins exceeds i32 range");
    // Both the y dimension and the bin count are too large here, and the message names the
    // dimension, so dimensions are checked first.
    expect_mismatch([&] { ctx.gist_counts_orient_frame_device(device, 12, 0, d_oxy, d_h1, d_h2, d_valid, 4, {}, {}, 1.0f,
                                                             {4, std::size_t(1) << 31, 2}, std::size_t(2147483648u), 1.0f); },
                    "gist dim_y exceeds i32 range");
}

TEST_F(Launchers, GistDirectEnergies) {
    // Two waters of two atoms and one solute atom, in a 10 A (1 nm) box; lengths scaled to nm.
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {1, 0, 0, 1}, {4, 0, 0, 1}, {5, 0, 0, 1}, {0, 3, 0, 1}};
    const auto device = ctx.upload_coords(coords);
    // Water w owns atoms[offsets[w]] up to, but not including, atoms[offsets[w + 1]]. Atom 0 is
    // both in water 0 and in the solute list, which brings up the pair of an atom with itself.
    const std::vector<std::uint32_t> offsets = {0, 2, 4}, atoms = {0, 1, 2, 3}, solute = {4, 0};  // atom 0 in both lists
    const std::vector<float> q = {0.4f, -0.4f, 0.4f, -0.4f, 1.0f}, sig = {0.3f, 0.0f, 0.3f, 0.0f, 0.35f},
                             eps = {0.6f, 0.0f, 0.6f, 0.0f, 0.2f};
    // The first exception must match in either index order and replaces the pair's parameters with
    // zeros. The second joins two atoms of the same water, a pair these sums do not visit, so its
    // large charge product would show if it were applied wrongly.
    const std::vector<std::uint32_t> ex_i = {2, 3}, ex_j = {0, 2};  // (0, 2) stored as (2, 0); the second is a dud
    const std::vector<float> ex_q = {0.0f, 5.0f}, ex_s = {0.0f, 0.3f}, ex_e = {0.0f, 0.6f};
    auto f32 = [&](const std::vector<float>& v) { return ctx.upload_f32(v); };
    auto u32 = [&](const std::vector<std::uint32_t>& v) { return ctx.upload_u32(v); };
    const auto d_off = u32(offsets), d_atoms = u32(atoms), d_sol = u32(solute), d_exi = u32(ex_i), d_exj = u32(ex_j);
    const auto d_q = f32(q), d_s = f32(sig), d_e = f32(eps), d_xq = f32(ex_q), d_xs = f32(ex_s), d_xe = f32(ex_e);

    // Host energy of one atom pair, in nm. An atom with itself gives 0, and a distance exactly at
    // the cutoff still counts.
    auto pair = [&](std::uint32_t i, std::uint32_t j, int mode) -> double {
        if (i == j) return 0;
        double d[3] = {(coords[i].x - coords[j].x) * 0.1, (coords[i].y - coords[j].y) * 0.1, (coords[i].z - coords[j].z) * 0.1};
        if (mode != 0)
            for (double& v : d) v -= std::round(v / 1.0) * 1.0;
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (r <= 0 || r > 0.45) return 0;
        // Sigmas are averaged and epsilons combined by geometric mean. Atoms 0 and 4 give s =
        // 0.325 and e = sqrt(0.6 * 0.2), about 0.346.
        double qq = q[i] * q[j], s = 0.5 * (sig[i] + sig[j]), e = std::sqrt(eps[i] * eps[j]);
        if (std::min(i, j) == 0 && std::max(i, j) == 2) qq = 0, s = 0, e = 0;  // first exception wins
        double E = 0;
        // Atoms 1 and 3 have epsilon 0, so their pairs skip this term and carry charge energy
        // alone.
        if (e != 0 && s != 0) E += 4 * e * (std::pow(s / r, 12) - std::pow(s / r, 6));
        if (qq != 0) E += 138.935456 * qq / r;
        return E;
    };
    // The orthorhombic and the triclinic box describe the same 1 nm cube, so one host formula
    // serves both. In mode 0 the lengths of 5 are there to be ignored.
    quor_gpu::GistPeriodic ortho{1, {1, 1, 1}, {}, {}};
    quor_gpu::GistPeriodic tri{2, {}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    quor_gpu::GistPeriodic none{0, {5, 5, 5}, {}, {}};
    for (const auto& p : {ortho, tri, none}) {
        const auto e = ctx.gist_direct_energy_frame(device, 5, 0, d_off, d_atoms, 2, d_sol, 2, d_q, d_s, d_e, d_exi, d_exj,
                                                    d_xq, d_xs, d_xe, 2, p, 0.45f, 0.1f);
        const int mode = p.mode == 0 ? 0 : 1;
        for (std::uint32_t w = 0; w < 2; ++w) {
            double sw = 0, ww = 0;
            for (std::uint32_t k = offsets[w]; k < offsets[w + 1]; ++k) {
                for (std::uint32_t j : solute) sw += pair(atoms[k], j, mode);
                // With two waters the other one is 1 - w: water 0 reads offsets 1 to 2, water 1
                // reads offsets 0 to 1.
                for (std::uint32_t k2 = offsets[1 - w]; k2 < offsets[2 - w]; ++k2) ww += pair(atoms[k], atoms[k2], mode);
            }
            EXPECT_NEAR(e.e_sw[w], sw, 1e-3 + 1e-4 * std::abs(sw)) << p.mode << " " << w;
            // Both waters see the same water-water energy and each is given half, so adding over
            // waters counts a pair once. The solute energy is not halved.
            EXPECT_NEAR(e.e_ww[w], 0.5 * ww, 1e-3 + 1e-4 * std::abs(ww)) << p.mode << " " << w;
        }
    }
    expect_no_device_work([&] {
        // Zero waters returns empty before the frame index of 2^40 is looked at.
        EXPECT_TRUE(ctx.gist_direct_energy_frame(device, 5, std::size_t(1) << 40, d_off, d_atoms, 0, d_sol, 2, d_q, d_s, d_e,
                                                 d_exi, d_exj, d_xq, d_xs, d_xe, 2, ortho, 0.45f, 0.1f).e_sw.empty());
    });
    // The solute buffer holds two entries, yet the message is about the range, so that check comes
    // ahead of any length check on the buffer.
    expect_mismatch([&] { ctx.gist_direct_energy_frame(device, 5, 0, d_off, d_atoms, 2, d_sol, std::size_t(1) << 31, d_q,
                                                       d_s, d_e, d_exi, d_exj, d_xq, d_xs, d_xe, 2, ortho, 0.45f, 0.1f); },
                    "n_solute exceeds i32 range");
}

}  // namespace

}  // namespace launch_solvent_test
