// Radial distribution function, pair-distance histograms and extrema, structure factor and the
// residue distance matrix.

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "../plan_test_support.hpp"
#include "plans/stats/pair_walk.hpp"
#include "quor_engine/plans/stats/mdmat.hpp"
#include "quor_engine/plans/stats/rdf.hpp"
#include "quor_engine/plans/stats/structure_factor.hpp"

namespace quor_engine::plans {
namespace plans_stats_pair_stats_test {
namespace {

using namespace testing;
using executor::Histogram;
using executor::PairDistributionOutput;
using executor::RdfOutput;

// Half-open range: `to` itself is left out, and the result is empty when from >= to. iota(120,
// 300) gives the 180 indices 120 to 299.
std::vector<std::uint32_t> iota(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// Atoms on the x axis at the given positions, one frame, in a cubic box of edge `box`.
Frame line_frame(std::vector<double> xs, float box = 100.0f) {
    Frame f;
    for (double x : xs) f.rows.push_back(row(x, 0, 0));
    f.box = FrameBox::orthorhombic(box, box, box);
    return f;
}

// The generator is seeded from the argument, so a test sees the same coordinates on every run. All
// three axes draw from the same range while the edges differ: for box = 30 the coordinates run
// from -6 to 36 and the edges are 30, 33 and 27, which makes z the short axis that limits how many
// cells fit.
std::vector<Frame> random_frames(std::size_t n_atoms, std::size_t n_frames, float box, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.2f * box, 1.2f * box);  // some atoms outside the box
    std::vector<Frame> out;
    for (std::size_t f = 0; f < n_frames; ++f) {
        Frame fr;
        // A braced list evaluates left to right, so the draws go to x, y and z in that order.
        for (std::size_t a = 0; a < n_atoms; ++a) fr.rows.push_back({u(rng), u(rng), u(rng), 1.0f});
        fr.box = FrameBox::orthorhombic(box, box * 1.1f, box * 0.9f);
        out.push_back(std::move(fr));
    }
    return out;
}

// The all-pairs count of the rule the plans follow, written out plainly.
std::vector<std::uint64_t> brute_counts(const std::vector<Frame>& frames, const std::vector<std::uint32_t>& a,
                                        const std::vector<std::uint32_t>& b, std::size_t bins, float r_max, bool pbc) {
    std::vector<std::uint64_t> counts(bins, 0);
    // The width is kept in single precision, as are the steps below. The tests compare counts for
    // exact equality, so a pair close to a bin edge has to round the same way here as in the
    // plans.
    const float width = r_max / static_cast<float>(bins);
    for (const Frame& f : frames) {
        for (std::uint32_t i : a) {
            for (std::uint32_t j : b) {
                // The test is on the atom index, not on the position in the list, so an atom found
                // in both a and b is skipped even when the two lists differ.
                if (i == j) continue;
                float d[3];
                for (int k = 0; k < 3; ++k) {
                    d[k] = f.rows[j][k] - f.rows[i][k];
                    // Subtracts the nearest whole number of box lengths. A difference of 28 in a
                    // box of 30 gives round(0.93) = 1 and so -2. This also holds for atoms many
                    // boxes away.
                    if (pbc) d[k] -= std::round(d[k] / f.box.lengths[k]) * f.box.lengths[k];
                }
                const float r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // Written as a negated comparison so that a NaN distance is dropped too. A pair at
                // exactly r_max is outside the range.
                if (!(r < r_max)) continue;
                const auto bin = static_cast<std::size_t>(r / width);
                // A distance just under r_max can divide to exactly `bins` after rounding; without
                // this check the count would land past the end of the vector.
                if (bin < bins) ++counts[bin];
            }
        }
    }
    return counts;
}

// Unpacks the plan's result. std::get throws if the run returned some other output type, which
// fails the test. Frames come by value, so a caller can pass the same vector to brute_counts
// afterwards.
RdfOutput rdf_of(RdfPlan& plan, const System& s, std::vector<Frame> frames, std::size_t chunk = 2) {
    return std::get<RdfOutput>(run(plan, s, std::move(frames), chunk));
}

// ---- RDF -------------------------------------------------------------------------------------------

TEST(Rdf, CellListCountsEqualAllPairsIncludingRangesBeyondHalfTheBox) {
    const System s = make_system(300);
    const auto frames = random_frames(300, 3, 30.0f, 11);
    const Selection all = sel(iota(0, 300));
    // Atoms 120 to 179 are in both lists, so these cases also check that self pairs are left out
    // when the selections only partly overlap.
    const Selection a = sel(iota(0, 180)), b = sel(iota(120, 300));
    struct Case {
        const Selection* a;
        const Selection* b;
        float r_max;
        std::size_t bins;
        bool pbc;
    };
    // The frames have edges 30, 33 and 27. A reach of 8.9 still fits three times into 27 (3.03),
    // the smallest cell count on that axis that the cell list accepts, and 20 is beyond half of
    // every edge.
    const Case cases[] = {
        {&all, &all, 6.0f, 40, true},   // cell list, many cells
        {&a, &b, 8.9f, 33, true},       // three cells on the short axis
        {&all, &all, 20.0f, 50, true},  // beyond half the box: all pairs
        {&a, &b, 7.5f, 25, false},      // open cells over B's extent
    };
    for (const Case& c : cases) {
        RdfPlan plan(*c.a, *c.b, c.bins, c.pbc, c.r_max);
        const RdfOutput out = rdf_of(plan, s, frames);
        // Integer counts are compared exactly, so one pair missed, doubled or put in a
        // neighbouring bin fails the case.
        EXPECT_EQ(out.counts, brute_counts(frames, *c.a->indices, *c.b->indices, c.bins, c.r_max, c.pbc))
            << "r_max " << c.r_max;
    }
}

TEST(Rdf, CellListCountsEveryPairOfFarUnwrappedCoordinates) {
    // Atoms unwrapped by many box lengths, some by millions of ångström, where single precision
    // loses whole ångström: the pairs the distance formula finds below the range are all counted.
    const System s = make_system(400);
    auto frames = random_frames(400, 2, 30.0f, 5);
    for (Frame& f : frames)
        for (std::size_t i = 0; i < f.rows.size(); i += 3) {
            // Every third atom is moved by whole box lengths: those divisible by nine by 4
            // million, the others by 7. On x that is 4e6 * 30 = 1.2e8 Å, where neighbouring floats
            // are 8 Å apart, so the moved atom no longer sits at its old place within the box.
            const float shift = i % 9 == 0 ? 4.0e6f : 7.0f;
            // The factor 1 + k moves y twice and z three times as many box lengths as x, so the
            // loss of precision differs between the axes.
            for (int k = 0; k < 3; ++k) f.rows[i][k] += shift * f.box.lengths[k] * static_cast<float>(1 + k);
        }
    const Selection a = sel(iota(0, 250)), b = sel(iota(150, 400));
    // Both ranges fit at least three times into the short edge of 27 Å (27 / 8 = 3.4), the number
    // of cells the list needs there.
    for (const float r_max : {6.0f, 8.0f}) {
        RdfPlan plan(a, b, 30, true, r_max);
        EXPECT_EQ(rdf_of(plan, s, frames).counts, brute_counts(frames, *a.indices, *b.indices, 30, r_max, true))
            << "r_max " << r_max;
    }
}

TEST(PairWalk, CellListServesLargeListsAndOffersFewerPairs) {
    const auto frames = random_frames(300, 1, 30.0f, 11);
    std::vector<std::size_t> rows(300);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    const stats::BoxLengths box = frames[0].box.lengths;
    stats::PairGrid grid;
    std::size_t offered = 0, near = 0;
    // The walk may hand over pairs beyond the reach, so the callback applies the distance test
    // itself. `offered` measures the work done and `near` the pairs that matter.
    stats::walk_pairs(frames[0].rows, rows, rows, box, false, 6.0f, grid, [&](std::size_t, std::size_t, float r2) {
        ++offered;
        near += std::sqrt(r2) < 6.0f;
    });
    // All pairs would be 90,000. Staying under 45,000 shows that the cell list was used and not
    // the all-pairs loop.
    EXPECT_LT(offered, 300u * 300u / 2);
    std::size_t all = 0;
    // An infinite reach leaves no pair out, so this second walk gives the reference count. It
    // reuses the grid that the first walk filled, which must not influence the result.
    stats::walk_pairs(frames[0].rows, rows, rows, box, false, std::numeric_limits<float>::infinity(), grid,
                      [&](std::size_t, std::size_t, float r2) { all += std::sqrt(r2) < 6.0f; });
    EXPECT_EQ(near, all);
    // Fewer than three cells on an axis, a non-finite coordinate or small lists: all pairs.
    EXPECT_FALSE(grid.build(frames[0].rows, rows, rows, box, false, 10.0f));
    // The same coordinates and reach as the walk above, now with ten atoms on each side: here the
    // length of the lists alone decides the refusal.
    EXPECT_FALSE(grid.build(frames[0].rows, std::span(rows).first(10), std::span(rows).first(10), box, false, 6.0f));
    auto bad = frames[0].rows;
    // One bad coordinate in 300 atoms is enough to turn the grid down, since a NaN position
    // belongs to no cell.
    bad[7][1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(grid.build(bad, rows, rows, box, false, 6.0f));
}

// Triclinic cells as simulations write them, and one far from reduced: GROMACS's rhombic
// dodecahedron (xy-square) and truncated octahedron, a cell whose second and third vectors lean
// across several cells, and a cube written in a sheared basis of its own lattice.
std::vector<quor_core::Mat3f> triclinic_cells() {
    // Each matrix row is one cell vector. In the first two cells all three vectors have length d:
    // for the octahedron's third row, 1/9 + 2/9 + 6/9 = 1 in units of d squared. In the last cell,
    // row 2 minus twice row 1 is (0, 30, 0), and row 3 plus row 1 minus that is (0, 0, 30), which
    // shows the cube.
    const float d = 36.0f, s2 = std::sqrt(2.0f), s6 = std::sqrt(6.0f);
    return {
        {{{d, 0, 0}, {0, d, 0}, {0.5f * d, 0.5f * d, 0.5f * s2 * d}}},
        {{{d, 0, 0}, {d / 3, 2 * s2 * d / 3, 0}, {-d / 3, s2 * d / 3, s6 * d / 3}}},
        {{{31, 0, 0}, {83, 29, 0}, {-70, 45, 33}}},
        {{{30, 0, 0}, {60, 30, 0}, {-30, 30, 30}}},
    };
}

// Points spread over the cell and somewhat beyond it, every ninth unwrapped by several cells.
std::vector<Row4> cell_points(const quor_core::Mat3f& m, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.3f, 1.3f);
    std::vector<Row4> out;
    for (std::size_t i = 0; i < n; ++i) {
        float f[3] = {u(rng), u(rng), u(rng)};
        // Moves the point by a whole number of cells, 3 to 7: i = 9 gives 3 + 4 = 7. Its place in
        // the lattice stays the same, so its neighbours are found only if the walk brings it back
        // into the cell.
        if (i % 9 == 0) f[i % 3] += static_cast<float>(3 + i % 5);
        Row4 r{0, 0, 0, 1};
        // Fractional coordinates become Cartesian as the sum of the cell vectors, each weighted by
        // its fraction.
        for (int k = 0; k < 3; ++k) r[k] = f[0] * m[0][k] + f[1] * m[1][k] + f[2] * m[2][k];
        out.push_back(r);
    }
    return out;
}

TEST(PairWalk, TriclinicCellListOffersEveryPairBelowTheReachAtItsShortestImage) {
    // List a holds atoms 0 to 499 and list b atoms 300 to 899, which together use all 900 points
    // made below.
    std::vector<std::size_t> a(500), b(600);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = i;
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = 300 + j;  // 200 atoms in both lists
    for (const quor_core::Mat3f& m : triclinic_cells()) {
        const FrameBox box = FrameBox::triclinic(m);
        const std::vector<Row4> rows = cell_points(m, 900, 17);
        const quor_core::Vec3d h = quor_core::cell_heights(quor_core::cell_and_inv_from_box(box));
        // Half the smallest distance between opposite faces is the largest reach tried here. The
        // RDF tests below show that a range beyond it is refused.
        const double half = 0.5 * std::min({h[0], h[1], h[2]});
        for (const double share : {0.1, 0.2, 0.35, 0.44, 0.5}) {
            // share * half * 2 is that share of the smallest height. The factor 0.999 keeps the
            // last case, share 0.5, just under the limit instead of on it.
            const float reach = static_cast<float>(share * half * 2.0 * 0.999);
            const stats::CellPairWalk walk(box, reach, "RDF");
            const float bound = stats::squared_bound(reach);
            // Every pair at the length the walk gives it, written out pair by pair.
            std::map<std::pair<std::size_t, std::size_t>, float> want;
            for (std::size_t i = 0; i < a.size(); ++i)
                for (std::size_t j = 0; j < b.size(); ++j) {
                    const Row4 &p = rows[a[i]], &q = rows[b[j]];
                    // The subtraction happens at the coordinates' own precision and is widened
                    // only afterwards. The lengths are compared exactly below, so subtracting in
                    // double could give a different last digit.
                    const float r2 = walk.distance_sq({static_cast<double>(q[0] - p[0]), static_cast<double>(q[1] - p[1]),
                                                       static_cast<double>(q[2] - p[2])});
                    // Keys are positions in the lists, not atom numbers. Atom 300 gives the key
                    // (300, 0) with length 0, so the walk has to offer an atom paired with itself;
                    // leaving such pairs out is not its task.
                    if (r2 <= bound) want[{i, j}] = r2;
                }
            std::map<std::pair<std::size_t, std::size_t>, float> got;
            std::size_t offered = 0;
            walk.walk(rows, a, b, [&](std::size_t i, std::size_t j, float r2) {
                ++offered;
                if (r2 <= bound) {
                    // emplace reports false when the key is already there, so a pair reached
                    // through two cells or two images is caught here. Comparing the finished maps
                    // would not show it.
                    EXPECT_TRUE(got.emplace(std::pair{i, j}, r2).second) << "pair offered twice";
                }
            });
            EXPECT_EQ(got, want) << "share " << share << " of the height, cell " << m[1][0];
            EXPECT_GT(want.size(), 100u);
            // For the smaller reaches at most a quarter of the 300,000 pairs may be offered. For
            // 0.44 and 0.5 only the pairs themselves are checked, not the amount of work.
            if (share < 0.44) {
                EXPECT_LT(offered, a.size() * b.size() / 4) << "the cell list serves";
            }
        }
    }
}

TEST(Rdf, SameSelectionSkipsSelfPairsAndNormalisesByNSquaredMinusN) {
    // Three atoms at x = 0, 1, 3: ordered pairs at 1 (x2), 2 (x2), 3 (x2).
    const System s = make_system(3);
    const Selection all = sel({0, 1, 2});
    // Four bins over 4 Å make each 1 Å wide. A distance on a lower edge belongs to the bin above
    // it, so the pairs at 1, 2 and 3 fill bins 1, 2 and 3.
    RdfPlan plan(all, all, 4, false, 4.0f);
    plan.intrdf = true;
    const RdfOutput out = rdf_of(plan, s, {line_frame({0, 1, 3})});
    EXPECT_EQ(out.counts, (std::vector<std::uint64_t>{0, 2, 2, 2}));
    EXPECT_FLOAT_EQ(out.r[1], 1.5f);
    // rho = (9 - 3) * density / 3; shell of bin 1 = 4/3 pi (8 - 1).
    const double rho = 6.0 * 0.033456 / 3.0;
    const float shell = 4.1887903f * (8.0f - 1.0f);
    EXPECT_NEAR(out.gr[1], 2.0 / (rho * shell), 1e-4);
    // The running integral is the cumulative count per frame and per member of B: 2/3, 4/3, 6/3.
    EXPECT_NEAR(out.coordination[3], 2.0, 1e-5);
    EXPECT_NEAR(out.coordination[1], 2.0 / 3.0, 1e-5);
}

TEST(Rdf, RangeEndExcludedAndReportedQuantities) {
    const System s = make_system(3);
    // The second atom is at exactly 2.0, the end of the range, and the third at 1.5, so a single
    // pair is left in bin 1.
    RdfPlan exact(sel({0}), sel({1, 2}), 2, false, 2.0f);
    exact.raw_rdf = true;
    const RdfOutput raw = rdf_of(exact, s, {line_frame({0, 2, 1.5})});
    EXPECT_EQ(raw.counts, (std::vector<std::uint64_t>{0, 1}));  // the pair at exactly r_max is dropped
    // With raw_rdf the values are not divided by a shell volume or a density: the one counted pair
    // reads 1.0.
    EXPECT_EQ(raw.gr, (std::vector<float>{0.0f, 1.0f}));

    RdfPlan local(sel({0}), sel({1, 2}), 2, false, 2.0f);
    // number_density divides by the shell volume but not by the mean density: 1 / 29.32 = 0.034.
    local.number_density = true;
    local.intrdf = true;
    const RdfOutput n = rdf_of(local, s, {line_frame({0, 2, 1.5})});
    const float shell = 4.1887903f * (8.0f - 1.0f);
    EXPECT_NEAR(n.gr[1], 1.0 / shell, 1e-6);
    EXPECT_NEAR(n.coordination[1], 1.0, 1e-6);
}

TEST(Rdf, VolumeNormalisationAndPlanarShells) {
    const System s = make_system(2);
    // One bin covers 0 to 5 Å, so the shell is the whole sphere of 523.6 Å^3. The expected count
    // is 0.5236 per frame and g = 1.91.
    RdfPlan plan(sel({0}), sel({1}), 1, true, 5.0f);
    plan.volume = true;
    Frame f = line_frame({0, 3}, 10.0f);
    // The same frame twice: the counts double and the frame count does too, so the result must
    // equal that of one frame.
    const RdfOutput out = rdf_of(plan, s, {f, f});
    // rho = 1 pair / 1000 Å^3, expected count per frame = rho * 4/3 pi 125.
    EXPECT_NEAR(out.gr[0], 1.0 / (1e-3 * 4.1887903 * 125.0), 1e-3);

    RdfPlan planar(sel({0}), sel({1}), 1, true, 5.0f);
    planar.planar = true;
    planar.volume = true;
    Frame g = f;
    g.rows[1] = row(3, 0, 40);  // z is ignored in the plane
    const RdfOutput p = rdf_of(planar, s, {g});
    EXPECT_EQ(p.counts[0], 1u);
    // In the plane the density is per area, 1 / (10 * 10), and the shell is a disc of 78.5 Å^2,
    // which gives g = 1 / 0.785 = 1.27.
    EXPECT_NEAR(p.gr[0], 1.0 / (1e-2 * 3.1415927 * 25.0), 1e-3);
}

TEST(Rdf, DegenerateRuns) {
    const System s = make_system(3);
    {  // zero frames: every value 0; with volume normalisation an error
        RdfPlan plan(sel({0}), sel({1}), 3, false, 3.0f);
        const RdfOutput out = rdf_of(plan, s, {});
        EXPECT_EQ(out.gr, std::vector<float>(3, 0.0f));
        RdfPlan vol(sel({0}), sel({1}), 3, false, 3.0f);
        vol.volume = true;
        // The volume can only come from a frame's box. With no frame there is nothing to normalise
        // by, and the run reports this instead of returning zeros.
        expect_mismatch([&] { rdf_of(vol, s, {}); }, "rdf box normalization requires frame box metadata");
    }
    {  // one atom against itself: no pair, nothing to normalise by
        // Two separate selections that name the same atom. The RDF skips self pairs by atom, so
        // the pair at distance 0 is not counted, and the pair total 1 - 1 = 0 must give zeros, not
        // 0 / 0.
        RdfPlan one(sel({1}), sel({1}), 3, false, 3.0f);
        one.intrdf = true;
        const RdfOutput out = rdf_of(one, s, {line_frame({0, 1, 2})});
        EXPECT_EQ(out.counts, std::vector<std::uint64_t>(3, 0));
        EXPECT_EQ(out.gr, std::vector<float>(3, 0.0f));
        EXPECT_EQ(out.coordination, std::vector<float>(3, 0.0f));
    }
    {  // empty A and zero bins
        // An empty selection keeps the number of bins and gives zeros, while zero bins give empty
        // arrays; neither is an error.
        RdfPlan empty(sel({}), sel({1}), 2, false, 3.0f);
        empty.intrdf = true;
        const RdfOutput out = rdf_of(empty, s, {line_frame({0, 1, 2})});
        EXPECT_EQ(out.gr, std::vector<float>(2, 0.0f));
        EXPECT_EQ(out.coordination, std::vector<float>(2, 0.0f));
        RdfPlan none(sel({0}), sel({1}), 0, false, 3.0f);
        none.intrdf = true;
        const RdfOutput z = rdf_of(none, s, {line_frame({0, 1, 2})});
        EXPECT_TRUE(z.r.empty() && z.gr.empty() && z.counts.empty() && z.coordination.empty());
    }
    {  // option and box errors
        RdfPlan bad(sel({0}), sel({1}), 2, false, 3.0f);
        bad.density = 0.0;
        // The options are checked although no frame is given, so a bad value is reported even for
        // an empty trajectory.
        quor_test::expect_error<TrajError>([&] { rdf_of(bad, s, {}); }, TrajError::Kind::Parse,
                                           "rdf density must be finite and positive");
        // A skewed cell: the pair's shortest image runs through b (0.81 Å), where the per-axis wrap
        // of a 10 Å box would read 1.57 Å. Half the cell's smallest height is 4.975 Å.
        Frame f;
        // The difference (1.4, 9.3) minus b = (1, 10) is (0.4, -0.7), length 0.81, which is bin 0
        // of three 1 Å bins. Wrapping each axis alone gives (1.4, -0.7), length 1.57, which would
        // land in bin 1.
        f.rows = {row(0.5, 0.5, 0), row(1.9, 9.8, 0), row(5, 5, 5)};
        f.box = FrameBox::triclinic({{{10, 0, 0}, {1, 10, 0}, {0, 0, 10}}});
        RdfPlan tric(sel({0}), sel({1}), 3, true, 3.0f);
        EXPECT_EQ(rdf_of(tric, s, {f}).counts, (std::vector<std::uint64_t>{1, 0, 0}));
        RdfPlan wide(sel({0}), sel({1}), 3, true, 6.0f);
        if (const auto e = quor_test::caught<TrajError>([&] { rdf_of(wide, s, {f}); })) {
            // rfind with start 0 matches only at the beginning, so this compares a prefix. The
            // digits after 4.975 and the rest of the message may vary.
            EXPECT_EQ(e->message().rfind("RDF r_max 6.000000 exceeds half the shortest distance between opposite faces "
                                         "of this frame's cell (4.975", 0), 0u) << e->message();
        }
        // The same cell and range as the run that succeeds above. Only the planar option differs,
        // and with it a triclinic cell is refused.
        RdfPlan flat(sel({0}), sel({1}), 3, true, 3.0f);
        flat.planar = true;
        expect_mismatch([&] { rdf_of(flat, s, {f}); },
                        "RDF requires orthorhombic box for PBC or volume normalization; this frame's cell is triclinic "
                        "(as GROMACS's rhombic dodecahedron and truncated octahedron are): make the frames compact "
                        "around the first selection (PyAutoImagePlan, or gmx trjconv -pbc mol -center -ur compact) and "
                        "run with pbc=\"none\", an RDF with density= the second selection's count divided by the "
                        "mean cell volume (the determinant of the box vectors) in place of volume=True. That holds "
                        "only while r_max stays below the distance from the first selection to the cell's faces (a "
                        "compact solute and its shells): pairs of the solvent across the whole cell (water-water) "
                        "need the images the cell gives, which gmx rdf takes");
    }
}

TEST(Rdf, SelectedChunksAreChecked) {
    const System s = make_system(3);
    RdfPlan plan(sel({0}), sel({1}), 2, false, 3.0f);
    plan.init(s, executor::Device());
    quor_core::FrameChunk chunk;
    // The two selected atoms in reverse order. The order must match as well as the set, since
    // coordinates are then found by their place in the chunk.
    const std::uint32_t wrong[] = {1, 0};
    expect_mismatch([&] { plan.process_chunk_selected(chunk, wrong, s, executor::Device()); },
                    "rdf selected chunk does not match expected IO selection");
    plan.center1 = true;
    // The plan is used again, so init runs a second time after the option changes. In grouped mode
    // the refusal carries its own message, even though the list passed is the same wrong one.
    plan.init(s, executor::Device());
    expect_mismatch([&] { plan.process_chunk_selected(chunk, wrong, s, executor::Device()); },
                    "rdf grouped mode cannot process selected atom chunks");
}

// Two waters (residues 1, 2, molecules 0, 1) and an ion (residue 3, molecule 2).
System grouped_system(bool with_molecules) {
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(7, 0);
    // Atom name, residue name, chain and element are equal for all seven atoms, so only the
    // residue numbers, and the molecule ids when given, can separate the groups.
    atoms.residue_name_ids.assign(7, 0);
    atoms.residue_numbers = {1, 1, 1, 2, 2, 2, 3};
    atoms.chain_ids.assign(7, 0);
    atoms.element_ids.assign(7, 0);
    atoms.masses = {16, 1, 1, 16, 1, 1, 23};
    System s = System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
    if (with_molecules) s.set_topology_metadata({}, {0, 0, 0, 1, 1, 1, 2});
    return s;
}

TEST(Rdf, GroupsByMoleculeResidueOrCentre) {
    const System mol = grouped_system(true), res = grouped_system(false);
    const Selection waters = sel(iota(0, 6)), all = sel(iota(0, 7));
    // The three flags select one centre, by residue and by molecule, in that order.
    EXPECT_EQ(rdf_groups(waters, mol, false, false, true).size(), 2u);
    EXPECT_EQ(rdf_groups(all, mol, false, false, true).size(), 3u);
    // Without molecule ids, bymol falls back to residues.
    EXPECT_EQ(rdf_groups(all, res, false, false, true).size(), 3u);
    const auto by_res = rdf_groups(all, res, false, true, true);
    ASSERT_EQ(by_res.size(), 3u);
    EXPECT_EQ(by_res[2].atoms, std::vector<std::uint32_t>{6});
    // With no flag set, each of the seven atoms is a group of its own.
    EXPECT_EQ(rdf_groups(all, res, false, false, false).size(), 7u);
    // A centre over an empty selection still returns one group, with no atoms in it, so code that
    // uses the groups has to cope with an empty one.
    const auto centre = rdf_groups(sel({}), res, true, false, false);
    ASSERT_EQ(centre.size(), 1u);
    EXPECT_TRUE(centre[0].atoms.empty());

    // Mass-weighted centres of the two waters 4 Å apart; the same groups on both sides are skipped.
    Frame f;
    // The light atoms sit symmetrically around the heavy one, so the centres are at x = 0 and x =
    // 4 whatever the masses, and their distance falls in bin 4.
    f.rows = {row(0, 0, 0), row(1, 0, 0), row(-1, 0, 0), row(4, 0, 0), row(5, 1, 0), row(3, -1, 0), row(20, 0, 0)};
    RdfPlan plan(waters, waters, 10, false, 10.0f);
    plan.byres1 = plan.byres2 = true;
    plan.raw_rdf = true;
    const RdfOutput out = rdf_of(plan, res, {f});
    EXPECT_EQ(out.counts[4], 2u);
    // The two counts are the two orders of one pair. A total above 2 would mean that a group was
    // paired with itself at distance 0.
    EXPECT_EQ(std::accumulate(out.counts.begin(), out.counts.end(), std::uint64_t{0}), 2u);

    // Excluding intramolecular pairs: water atoms against water atoms by molecule.
    RdfPlan intra(waters, waters, 10, false, 10.0f);
    // Both selections are atoms again, not centres. The largest distance between the waters is 6.1
    // Å, so the 10 Å range cuts nothing off and only the molecule rule lowers the count.
    intra.no_intramol = true;
    const RdfOutput o2 = rdf_of(intra, mol, {f});
    EXPECT_EQ(std::accumulate(o2.counts.begin(), o2.counts.end(), std::uint64_t{0}), 18u);  // 3 x 3 x 2
}

// ---- Pair-distance histograms ---------------------------------------------------------------------

TEST(PairDist, PairCountingRules) {
    const System s = make_system(3);
    const Selection all = sel({0, 1, 2});
    const Frame f = line_frame({0, 1, 3});
    auto total = [](const Histogram& h) { return std::accumulate(h.counts.begin(), h.counts.end(), std::uint64_t{0}); };
    // The same selection on both sides: self pairs are left out and each pair counts in both
    // orders, 3 * 2 = 6. unique_pairs below halves this to 3.
    PairDistPlan twice(all, all, 4, false, 4.0f);
    EXPECT_EQ(total(std::get<Histogram>(run(twice, s, {f}))), 6u);
    PairDistPlan once(all, all, 4, false, 4.0f);
    once.unique_pairs = true;
    EXPECT_EQ(total(std::get<Histogram>(run(once, s, {f}))), 3u);
    // Two selection objects sharing atoms: each shared atom adds a pair at distance 0.
    PairDistPlan distinct(sel({0, 1, 2}), sel({0, 1, 2}), 4, false, 4.0f);
    const Histogram h = std::get<Histogram>(run(distinct, s, {f}));
    EXPECT_EQ(h.counts[0], 3u);
    EXPECT_EQ(total(h), 9u);
    EXPECT_EQ(h.centers, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
}

TEST(PairDist, DistributionStatisticsAndCompactOutput) {
    const System s = make_system(2);
    PairDistPlan plan(sel({0}), sel({1}), 4, false, 4.0f);
    plan.output_distribution = true;
    plan.compact_output = true;
    // The distances 1.5, 1.2 and 3.5 fall in bins 1, 1 and 3. Compact output drops the empty bins
    // 0 and 2, so index 0 of each array now means bin 1.
    const auto out = std::get<PairDistributionOutput>(run(plan, s, {line_frame({0, 1.5}), line_frame({0, 1.2}),
                                                                      line_frame({0, 3.5})}));
    EXPECT_EQ(out.bin_centers, (std::vector<float>{1.5f, 3.5f}));
    EXPECT_EQ(out.counts, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_NEAR(out.hist[0], 2.0 / 3.0, 1e-6);
    // The sample deviation over frames: squares sum to 2, less 2 * 2 / 3, divided by n - 1 = 2,
    // which gives sqrt(1/3) = 0.58.
    EXPECT_NEAR(out.std[0], std::sqrt((2.0 - 4.0 / 3.0) / 2.0), 1e-6);  // counts 1, 1, 0
    EXPECT_EQ(out.n_frames, 3u);

    PairDistPlan one(sel({0}), sel({1}), 2, false, 4.0f);
    one.output_distribution = true;
    const auto single = std::get<PairDistributionOutput>(run(one, s, {line_frame({0, 1})}));
    // With one frame n - 1 is 0, and the deviation is given as 0 instead of NaN.
    EXPECT_EQ(single.std, (std::vector<float>{0.0f, 0.0f}));
}

TEST(PairDist, DynamicHistogramGrowsToTheLargestDistance) {
    const System s = make_system(3);
    PairDistDynamicPlan plan(sel({0}), sel({1, 2}), false, 0.5f);
    // No range is given, only the bin width. 2.1 / 0.5 = 4.2 falls in bin 4, so five bins are
    // needed; 0.7 goes to bin 1.
    const Histogram h = std::get<Histogram>(run(plan, s, {line_frame({0, 0.7, 2.1})}));
    EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{0, 1, 0, 0, 1}));
    EXPECT_FLOAT_EQ(h.centers[4], 2.25f);

    PairDistDynamicPlan dist(sel({0}), sel({1, 2}), false, 0.5f);
    dist.output_distribution = true;
    // The first frame needs two bins and the second five, so the histogram has to grow between
    // frames and keep the counts it already holds: 0.7, 0.8 and 0.7 in bin 1.
    const auto d = std::get<PairDistributionOutput>(run(dist, s, {line_frame({0, 0.7, 0.8}), line_frame({0, 0.7, 2.1})}));
    EXPECT_EQ(d.counts, (std::vector<std::uint64_t>{0, 3, 0, 0, 1}));
    EXPECT_EQ(d.n_frames, 2u);

    // A width so small that the histogram would outgrow memory is refused, not allocated.
    PairDistDynamicPlan tiny(sel({0}), sel({1, 2}), false, 1e-9f);
    expect_mismatch([&] { run(tiny, s, {line_frame({0, 0.7, 2.1})}); },
                    "pairdist_dynamic histogram exceeds " + std::to_string(PairDistDynamicPlan::kMaxBins) + " bins");

    PairDistDynamicPlan bad(sel({0}), sel({1}), false, 0.0f);
    quor_test::expect_error<TrajError>([&] { run(bad, s, {}); }, TrajError::Kind::Parse,
                                       "pairdist delta must be finite and positive");
}

TEST(PairDist, ExtremaPerFrame) {
    const System s = make_system(3);
    const std::vector<Frame> frames = {line_frame({0, 1, 3}), line_frame({0, 5, 9})};
    PairDistanceExtremaPlan min(sel({0}), sel({1, 2}), false, false);
    EXPECT_EQ(series(run(min, s, frames)), (std::vector<float>{1.0f, 5.0f}));
    PairDistanceExtremaPlan max(sel({0}), sel({1, 2}), true, false);
    EXPECT_EQ(series(run(max, s, frames)), (std::vector<float>{3.0f, 9.0f}));
    // The largest distance that is still within the cut-off. Frame 0 has 1 and 3 and gives 3;
    // frame 1 has only 5 and 9, so nothing qualifies and the value is NaN.
    PairDistanceExtremaPlan cut(sel({0}), sel({1, 2}), true, false);
    cut.cutoff = 3.0f;
    const auto v = series(run(cut, s, frames));
    EXPECT_EQ(v[0], 3.0f);  // the cut-off itself is included
    EXPECT_TRUE(std::isnan(v[1]));
    PairDistanceExtremaPlan empty(sel({}), sel({1, 2}), false, false);
    // empty_value replaces the result of each frame when a selection has no atoms.
    empty.empty_value = -1.0f;
    EXPECT_EQ(series(run(empty, s, frames)), (std::vector<float>{-1.0f, -1.0f}));

    PairDistanceExtremaPlan bad(sel({0}), sel({5}), false, false);
    expect_mismatch([&] { run(bad, s, frames); }, "pairdist atom index out of range");
    PairDistanceExtremaPlan bad_cut(sel({0}), sel({1}), false, false);
    bad_cut.cutoff = -1.0f;
    expect_mismatch([&] { run(bad_cut, s, frames); }, "pairdist cutoff must be finite and positive");
    PairDistanceExtremaPlan pbc(sel({0}), sel({1}), false, true);
    Frame nobox = frames[0];
    nobox.box = FrameBox::none();
    expect_mismatch([&] { run(pbc, s, {nobox}); }, "pairdist requires orthorhombic box for PBC");
}

TEST(PairDist, MinimumUnderCutoffUsesTheCellListAndAgreesWithAllPairs) {
    const System s = make_system(200);
    const auto frames = random_frames(200, 2, 25.0f, 5);
    PairDistanceExtremaPlan near(sel(iota(0, 100)), sel(iota(100, 200)), false, true);
    // The shortest edge is 22.5 Å, which holds three cells of 6 Å.
    near.cutoff = 6.0f;
    PairDistanceExtremaPlan all(sel(iota(0, 100)), sel(iota(100, 200)), false, true);
    const auto a = series(run(near, s, frames)), b = series(run(all, s, frames));
    ASSERT_EQ(a.size(), 2u);
    // Exact equality requires the closest pair of each frame to lie within 6 Å. Without one the
    // limited plan would give NaN, which is equal to nothing.
    EXPECT_EQ(a, b);
}

// ---- Structure factor ------------------------------------------------------------------------------

TEST(StructureFactor, SineTransformOfTheNormalisedHistogram) {
    const System s = make_system(2);
    // Four bins to 4 Å and a single q value, which is 0.
    StructureFactorPlan plan(sel({0, 1}), 4, 1, false, 4.0, 5.0);
    // Distances are not wrapped without periodicity; the density still takes the cell's volume, 1 here.
    const auto out = std::get<executor::StructureFactorOutput>(run(plan, s, {line_frame({0, 1.5}, 1.0f)}));
    // Both orders of the pair in bin 1, over the N (N - 1) / V ordered pairs an ideal gas puts in
    // the shell (volume 1): g tends to 1, as the RDF's does.
    const double width = 1.0, r1 = 1.5, pairs = 2.0 * 1.0;
    // The shell volume is 4 pi r^2 dr at the bin centre, 28.3 here, not the difference of two
    // spheres that the RDF uses (29.3 for the same bin).
    const double g1 = 2.0 / (pairs * 12.566370614359172 * r1 * r1 * width);
    EXPECT_NEAR(out.gr[1], g1, 1e-6);
    EXPECT_EQ(out.gr[0], 0.0f);
    ASSERT_EQ(out.q, std::vector<float>{0.0f});
    // Without images S(q) is |rho(q)|^2 / N: at q = 0 the two atoms scatter as one, S = N, where the
    // transform of the finite sample's g(r) would give -525.8.
    EXPECT_NEAR(out.sq[0], 2.0, 1e-6);
}

TEST(StructureFactor, DegenerateAndErrors) {
    const System s = make_system(2);
    // A single atom makes N (N - 1) = 0, so g(r) must stay at 0 and not become 0 / 0. The empty
    // selection below meets the same condition with N = 0.
    StructureFactorPlan one(sel({0}), 3, 2, true, 3.0, 1.0);
    const auto out = std::get<executor::StructureFactorOutput>(run(one, s, {line_frame({0, 1}, 10.0f)}));
    EXPECT_EQ(out.gr, std::vector<float>(3, 0.0f));
    StructureFactorPlan empty(sel({}), 3, 2, false, 3.0, 1.0);
    const auto e = std::get<executor::StructureFactorOutput>(run(empty, s, {line_frame({0, 1})}));
    EXPECT_EQ(e.gr, std::vector<float>(3, 0.0f));  // no 0 / 0
    StructureFactorPlan none(sel({0, 1}), 0, 2, false, 3.0, 1.0);
    quor_test::expect_error<TrajError>([&] { run(none, s, {}); }, TrajError::Kind::InvalidSelection,
                                       "structure factor requires bins and q_bins > 0");
    // No frames (a reader already at its end): the r and q grids, g(r) and S(q) undefined.
    for (const bool periodic : {true, false}) {
        StructureFactorPlan idle(sel({0, 1}), 3, 2, periodic, 3.0, 1.0);
        const auto z = std::get<executor::StructureFactorOutput>(run(idle, s, {}));
        EXPECT_EQ(z.r, (std::vector<float>{0.5f, 1.5f, 2.5f}));
        EXPECT_EQ(z.q, (std::vector<float>{0.0f, 1.0f}));
        ASSERT_EQ(z.gr.size(), 3u);
        ASSERT_EQ(z.sq.size(), 2u);
        // Without frames the values are NaN, unlike the RDF, which returns zeros. A caller can
        // therefore tell missing data from a real zero.
        for (const float v : z.gr) EXPECT_TRUE(std::isnan(v));
        for (const float v : z.sq) EXPECT_TRUE(std::isnan(v));
    }
    // Without periodicity and without a cell there is no density: refused, never a volume of 1.
    Frame bare = line_frame({0, 1});
    bare.box = FrameBox::none();
    StructureFactorPlan open(sel({0, 1}), 3, 2, false, 3.0, 1.0);
    expect_mismatch([&] { run(open, s, {bare}); },
                    "structure factor requires box volume: with pbc \"none\" every frame must carry a box for the density");
    // length_scale scales distances: 1.5 Å at 0.1 lands in bin 0 of [0, 0.3) nm with 2 bins.
    StructureFactorPlan scaled(sel({0, 1}), 2, 2, false, 0.3, 1.0);
    // The atoms are 1.4 Å apart, which scales to 0.14 and falls below the first bin edge of 0.15.
    // Unscaled, 1.4 would be outside the range of 0.3 and both bins would stay empty.
    scaled.length_scale = 0.1;
    const auto sc = std::get<executor::StructureFactorOutput>(run(scaled, s, {line_frame({0, 1.4})}));
    EXPECT_GT(sc.gr[0], 0.0f);
    EXPECT_EQ(sc.gr[1], 0.0f);
}

// ---- Residue distance matrix ----------------------------------------------------------------------

// Residues: ALA:1 (atoms 0, 1), GLY:2 (atom 2), ALA:1 in chain B (atom 3), GLY:2 again (atom 4,
// separated from atom 2).
System residue_system() {
    quor_core::StringInterner names;
    // The ids in the atom table refer to this interner, so it is moved into the system together
    // with the table.
    const std::uint32_t ala = names.intern("ALA"), gly = names.intern("GLY"), a = names.intern("A"),
                        b = names.intern("B");
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(5, 0);
    // Atoms 2 and 4 agree in name, number and chain, with atom 3 between them. They stay two
    // residues because a residue is an unbroken run of atoms.
    atoms.residue_name_ids = {ala, ala, gly, ala, gly};
    atoms.residue_numbers = {1, 1, 2, 1, 2};
    atoms.chain_ids = {a, a, a, b, a};
    atoms.element_ids.assign(5, 0);
    atoms.masses.assign(5, 1.0f);
    return System::with_atoms(std::move(atoms), std::move(names), std::nullopt);
}

TEST(Mdmat, ClosestAtomDistancesAndContacts) {
    const System s = residue_system();
    Frame f;
    f.rows = {row(0, 0, 0), row(10, 0, 0), row(3, 0, 0), row(0, 20, 0), row(0, 0, 4)};
    MdmatPlan plan(sel({0, 1, 2, 3, 4}), 3.5, true, true, std::nullopt);
    const auto out = std::get<executor::MdmatOutput>(run(plan, s, {f, f}));
    EXPECT_EQ(out.labels, (std::vector<std::string>{"ALA:1", "GLY:2", "ALA:1", "GLY:2"}));
    ASSERT_EQ(out.residues, 4u);
    // The closest pair decides: residue 0 has atoms at x = 0 and x = 10, 3 and 7 Å from the atom
    // at x = 3, so the entry is 3. The matrix is stored row by row and is symmetric.
    EXPECT_FLOAT_EQ(out.mean_matrix[0 * 4 + 1], 3.0f);
    EXPECT_FLOAT_EQ(out.mean_matrix[1 * 4 + 0], 3.0f);
    EXPECT_FLOAT_EQ(out.mean_matrix[0], 0.0f);
    EXPECT_EQ(out.time, (std::vector<float>{0.0f, 1.0f}));
    // One 4 x 4 matrix for each of the two frames.
    EXPECT_EQ(out.frame_matrices.size(), 2u * 16u);
    EXPECT_FALSE(out.used_box);
    // Residue 0 has atom 2 (3 Å) within 3.5 Å; residue 1 has atom 0; the others none.
    EXPECT_EQ(out.distinct_contact_atoms, (std::vector<std::uint32_t>{1, 1, 0, 0}));
    // Residue 2 touches nothing, and its ratio is defined as 1 where 0 / 0 would otherwise arise.
    EXPECT_EQ(out.contact_ratio[2], 1.0f);
    EXPECT_EQ(out.residue_atom_counts, (std::vector<std::uint32_t>{2, 1, 1, 1}));
    // One contact atom shared over the residue's two atoms.
    EXPECT_FLOAT_EQ(out.mean_contact_atoms_per_residue_atom[0], 0.5f);

    MdmatPlan strict(sel({0, 2}), 3.0, true, false, std::nullopt);  // 3 Å is not below 3 Å
    EXPECT_EQ(std::get<executor::MdmatOutput>(run(strict, s, {f})).distinct_contact_atoms,
              (std::vector<std::uint32_t>{0, 0}));
    // The length scale turns 3 Å into 0.3, so the matrix comes out in scaled units.
    MdmatPlan nm(sel({0, 2}), 1.5, false, false, 0.1);
    EXPECT_EQ(std::get<executor::MdmatOutput>(run(nm, s, {f})).mean_matrix[1], 0.3f);
}

TEST(Mdmat, BoxesOptionsAndEmptySelection) {
    const System s = residue_system();
    Frame f;
    f.rows = {row(0, 0, 0), row(0, 0, 0), row(9, 9, 0), row(0, 0, 0), row(0, 0, 0)};
    // An edge of 0 switches wrapping off for that axis alone. On x the difference 9 becomes -1,
    // while on y it stays 9, which gives sqrt(82) = 9.06. The frame still counts as having used
    // its box.
    f.box = FrameBox::orthorhombic(10, 0, 10);  // y is not wrapped
    MdmatPlan plan(sel({0, 2}), 1.5, false, false, std::nullopt);
    const auto out = std::get<executor::MdmatOutput>(run(plan, s, {f}));
    EXPECT_FLOAT_EQ(out.mean_matrix[1], std::sqrt(1.0f + 81.0f));
    EXPECT_TRUE(out.used_box);

    MdmatPlan empty(sel({}), 1.5, true, true, std::nullopt);
    const auto e = std::get<executor::MdmatOutput>(run(empty, s, {f}));
    EXPECT_EQ(e.residues, 0u);
    EXPECT_TRUE(e.labels.empty() && e.mean_matrix.empty());

    // Without frames the matrix keeps its 2 x 2 size, filled with zeros, and the contact ratios
    // take the value 1 used for residues without contacts.
    MdmatPlan zero(sel({0, 2}), 1.5, true, false, std::nullopt);
    const auto z = std::get<executor::MdmatOutput>(run(zero, s, {}));
    EXPECT_EQ(z.mean_matrix, std::vector<float>(4, 0.0f));
    EXPECT_EQ(z.contact_ratio, (std::vector<float>{1.0f, 1.0f}));

    MdmatPlan bad(sel({0}), 0.0, false, false, std::nullopt);
    quor_test::expect_error<TrajError>([&] { run(bad, s, {}); }, TrajError::Kind::Parse,
                                       "mdmat truncate must be finite and > 0");
    MdmatPlan bad_scale(sel({0}), 1.0, false, false, std::numeric_limits<double>::infinity());
    quor_test::expect_error<TrajError>([&] { run(bad_scale, s, {}); }, TrajError::Kind::Parse,
                                       "mdmat length_scale must be finite and > 0");
}

// Three waters numbered 9999, 0 and 9999 again, as a PDB file numbers them past 9,999: by residue
// they are three groups, each its own molecule for no_intramol.
TEST(Rdf, ResiduesWhoseNumbersWrapStayApart) {
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(9, 0);
    atoms.residue_name_ids.assign(9, 0);
    atoms.residue_numbers = {9999, 9999, 9999, 0, 0, 0, 9999, 9999, 9999};
    atoms.chain_ids.assign(9, 0);
    atoms.element_ids.assign(9, 0);
    atoms.masses = {16, 1, 1, 16, 1, 1, 16, 1, 1};
    const System s = System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
    const auto groups = rdf_groups(sel(iota(0, 9)), s, false, true, false);
    // Grouping by number alone would join the first and third waters into one group of six atoms
    // and give two groups instead of three.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].atoms, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(groups[2].atoms, (std::vector<std::uint32_t>{6, 7, 8}));
    // Atoms 0 and 6 carry the same number, 9999, yet each group's residue value must differ, or
    // pairs between the two waters would count as lying within one residue.
    const auto single = rdf_groups(sel({0, 6}), s, false, false, false);
    EXPECT_NE(single[0].residue, single[1].residue);
}

}  // namespace
}  // namespace plans_stats_pair_stats_test
}  // namespace quor_engine::plans
