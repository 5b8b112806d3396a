// The RMSD family: fitted and plain RMSD against a reference, symmetry relabellings, the pairwise
// matrix and the pair-distance RMSD, on hand-checked structures; the device route through the host
// backend against the CPU route.

#include <cmath>
#include <random>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"

namespace quor_engine::plans {
namespace plans_stats_rmsd_test {
namespace {

using namespace testing;
using quor_core::FrameBox;

// A non-planar five-atom structure.
std::vector<Row4> shape() {
    // The atoms must not lie in one plane. A flat structure can be turned over onto its mirror
    // image by a rotation, and the mirror checks would then measure 0.
    return {row(0, 0, 0), row(1.5, 0, 0), row(1.5, 1.2, 0), row(0.3, 1.7, 0.9), row(-0.8, 0.4, 1.6)};
}

// The steps are: optionally negate x, turn about the z axis, then shift. The shift comes last and
// is not rotated, so a shift of (3, 4, 0) moves the centre of an unturned copy by exactly 5.
std::vector<Row4> transformed(const std::vector<Row4>& rows, double angle, Vec3d shift, bool mirror = false) {
    std::vector<Row4> out;
    const double c = std::cos(angle), s = std::sin(angle);
    for (const Row4& r : rows) {
        const double x = mirror ? -r[0] : r[0];
        out.push_back(row(c * x - s * r[1] + shift[0], s * x + c * r[1] + shift[1], r[2] + shift[2]));
    }
    return out;
}

Frame frame(std::vector<Row4> rows, FrameBox box = FrameBox::none()) { return Frame{std::move(rows), box, 0.0f}; }

Selection all5() { return sel({0, 1, 2, 3, 4}); }

TEST(RmsdPlan, FitRemovesRigidMotionButNotAMirrorImage) {
    const System s = make_system(5, {}, shape());
    // Both plans measure the same frames against the coordinates stored in the system, so the fit
    // is the only difference between them.
    RmsdPlan fit(all5(), RmsdReference::Topology, true);
    RmsdPlan plain(all5(), RmsdReference::Topology, false);
    // Frame 0 is turned and shifted, frame 1 only shifted, and frame 2 is mirrored and turned.
    const std::vector<Frame> frames{frame(transformed(shape(), 0.7, {3, 4, 0})),
                                    frame(transformed(shape(), 0.0, {3, 4, 0})),
                                    frame(transformed(shape(), 1.1, {0, 0, 0}, true))};
    const auto f = series(run(fit, s, frames));
    const auto p = series(run(plain, s, frames));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_NEAR(f[0], 0.0, 1e-5);
    EXPECT_NEAR(f[1], 0.0, 1e-5);
    EXPECT_GT(f[2], 0.1) << "a reflection must not be used to superpose a mirror image";
    EXPECT_NEAR(p[1], 5.0, 1e-5) << "without fitting, a translation by (3, 4, 0) measures 5";
    // The same values from the closed form on the cross-covariance.
    const std::vector<Row4> mirror = transformed(shape(), 1.1, {0, 0, 0}, true);
    // Both argument orders are checked, because the fitted RMSD must not depend on which structure
    // is moved.
    EXPECT_NEAR(rmsd_aligned(mirror, shape()), f[2], 1e-5);
    EXPECT_NEAR(rmsd_aligned(shape(), mirror), f[2], 1e-5);
}

TEST(RmsdPlan, ClosedFormMatchesExplicitFit) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 2.0f);
    std::vector<Row4> a, b;
    for (int i = 0; i < 30; ++i) {
        a.push_back({g(rng), g(rng), g(rng), 1.0f});
        b.push_back({g(rng), g(rng), g(rng), 1.0f});
    }
    // The closed form expects coordinates with their mean at the origin. The lambda works on a
    // copy, so a and b stay uncentred for rmsd_aligned, which is given them as they are.
    const auto centred = [](std::vector<Row4> v) {
        double c[3] = {0, 0, 0};
        for (const Row4& r : v)
            for (int k = 0; k < 3; ++k) c[k] += r[k] / v.size();
        for (Row4& r : v)
            for (int k = 0; k < 3; ++k) r[k] = static_cast<float>(r[k] - c[k]);
        return v;
    };
    const auto ca = centred(a), cb = centred(b);
    // Row-major 3 x 3 sums of products: the row is the axis of the first structure and the column
    // the axis of the second.
    std::array<float, 9> cov{};
    // The sums of squared coordinates of the two centred structures. With the covariance and the
    // atom count, they are all the closed form needs; no rotated coordinates are built.
    double sa = 0, sb = 0;
    for (std::size_t i = 0; i < ca.size(); ++i) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) cov[3 * r + c] += ca[i][r] * cb[i][c];
        for (int k = 0; k < 3; ++k) {
            sa += ca[i][k] * ca[i][k];
            sb += cb[i][k] * cb[i][k];
        }
    }
    EXPECT_NEAR(rmsd_from_cov(cov, ca.size(), sa, sb), rmsd_aligned(a, b), 1e-4);
    // A count of 0 gives 0 instead of a division by zero, whatever the other arguments hold.
    EXPECT_EQ(rmsd_from_cov(cov, 0, sa, sb), 0.0f);
    // A rounding residue below zero is clamped, never a NaN.
    const std::array<float, 9> diag{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(rmsd_from_cov(diag, 3, 1.5, 1.5 - 1e-12), 0.0f);
}

TEST(RmsdPlan, ReferencesAndReruns) {
    // This system has no stored coordinates. A plan that needs them must refuse to run, while the
    // Frame0 plans below work without them.
    const System no_ref = make_system(5);
    RmsdPlan topo(all5());
    expect_mismatch([&] { run(topo, no_ref, {frame(shape())}); }, "no topology reference coords");

    RmsdPlan first(all5(), RmsdReference::Frame0, false);
    const std::vector<Frame> a{frame(shape()), frame(transformed(shape(), 0, {0, 0, 2}))};
    // The same two structures in the opposite order. A reference kept from the previous run would
    // turn this result into 2, 0.
    const std::vector<Frame> b{frame(transformed(shape(), 0, {0, 0, 2})), frame(shape())};
    EXPECT_EQ(series(run(first, no_ref, a)), (std::vector<float>{0.0f, 2.0f}));
    EXPECT_EQ(series(run(first, no_ref, b)), (std::vector<float>{0.0f, 2.0f})) << "each run takes its own frame 0";
    EXPECT_TRUE(series(run(first, no_ref, {})).empty());

    // An empty selection still gives one value per frame, and that value is 0.
    RmsdPlan none(sel({}), RmsdReference::Frame0, true);
    EXPECT_EQ(series(run(none, no_ref, a)), (std::vector<float>{0.0f, 0.0f}));
}

TEST(RmsdPlan, SelectedChunkOfAnotherListIsRefused) {
    const System s = make_system(5, {}, shape());
    RmsdPlan plan(sel({0, 1}));
    // The chunk is passed by hand instead of through run, so the plan has to be initialised first.
    plan.init(s, executor::Device());
    quor_core::FrameChunk chunk;
    chunk.n_atoms = 2;
    chunk.n_frames = 1;
    chunk.coords = {row(0, 0, 0), row(1, 0, 0)};
    // This list has the same length as the plan's {0, 1} and fits the chunk's two atoms. Only a
    // comparison of the indices themselves can tell them apart; a check on counts would let it
    // through.
    const std::vector<std::uint32_t> other{0, 2};
    expect_mismatch([&] { plan.process_chunk_selected(chunk, other, s, executor::Device()); },
                    "rmsd selected chunk does not match expected IO selection");
}

// ---- Symmetry --------------------------------------------------------------------------------------

// A carboxylate C(O1)(O2) on a methyl carbon: swapping the oxygens is a relabelling, not a motion.
std::vector<Row4> carboxylate() {
    // The 0.05 lifts one oxygen out of the plane. In a flat group, a half turn about the
    // carbon-carbon axis would superpose the swapped oxygens exactly, and the fitted plain RMSD
    // would be 0, leaving nothing for the symmetry plan to improve on.
    return {row(0, 0, 0), row(1.52, 0, 0), row(2.15, 1.08, 0), row(2.15, -1.08, 0.05)};
}

TEST(SymmRmsdPlan, SwappedEquivalentAtomsMeasureAsUnswapped) {
    std::vector<Row4> swapped = carboxylate();
    std::swap(swapped[2], swapped[3]);
    const System s = make_system(4, {}, carboxylate());
    const Selection all = sel({0, 1, 2, 3});
    for (const bool align : {true, false}) {
        RmsdPlan plain(all, RmsdReference::Topology, align);
        // The group holds positions of the two oxygens, given in descending order on purpose or
        // not, as the order inside a group does not matter. Two atoms need 2 relabellings, far
        // below the limit of 4096.
        SymmRmsdPlan symm =
            SymmRmsdPlan::with_symmetry_groups(SymmRmsdPlan(all, RmsdReference::Topology, align), {{3, 2}}, 4096);
        const auto p = series(run(plain, s, {frame(swapped)}));
        const auto q = series(run(symm, s, {frame(swapped)}));
        // Hand-checked: unfitted, both oxygens move by |(0, 2.16, -0.05)| and the RMSD over four
        // atoms is sqrt(2 * 4.6681 / 4) = 1.52775.
        if (!align) {
            EXPECT_NEAR(p[0], std::sqrt(2.0 * (2.16 * 2.16 + 0.05 * 0.05) / 4.0), 1e-5);
        }
        // Plain RMSD has to see the swap in both modes, or the zero on the next line would prove
        // nothing.
        EXPECT_GT(p[0], 0.01);
        EXPECT_NEAR(q[0], 0.0, 1e-5);
    }
}

TEST(SymmRmsdPlan, BenzeneRingFlipAndNeverAboveIdentity) {
    std::vector<Row4> ring;
    for (int k = 0; k < 6; ++k) ring.push_back(row(1.39 * std::cos(k * M_PI / 3), 1.39 * std::sin(k * M_PI / 3), 0));
    // The ring with its atoms relabelled by a mirror through atoms 0 and 3, and one atom displaced.
    std::vector<Row4> flipped{ring[0], ring[5], ring[4], ring[3], ring[2], ring[1]};
    // Atom 3 lies on the mirror line and belongs to no group, so no relabelling can hide its
    // displacement of 0.3.
    flipped[3][2] += 0.3f;
    const System s = make_system(6, {}, ring);
    const Selection all = sel({0, 1, 2, 3, 4, 5});
    // Two pairs give 2 x 2 = 4 relabellings, and only the one that swaps both pairs undoes the
    // flip. Fitting is off because a rotation or shift would absorb part of the displacement and
    // spoil the expected 0.3 / sqrt(6) = 0.1225.
    SymmRmsdPlan symm = SymmRmsdPlan::with_symmetry_groups(SymmRmsdPlan(all, RmsdReference::Topology, false),
                                                           {{1, 5}, {2, 4}}, 4096);
    RmsdPlan plain(all, RmsdReference::Topology, false);
    const float best = series(run(symm, s, {frame(flipped)}))[0];
    EXPECT_NEAR(best, 0.3 / std::sqrt(6.0), 1e-6) << "only the displaced atom remains";
    // Leaving all atoms as they are is one of the relabellings tried, so the minimum cannot exceed
    // the plain RMSD.
    EXPECT_LE(best, series(run(plain, s, {frame(flipped)}))[0]);
}

TEST(SymmRmsdPlan, GroupNormalisationAndLimits) {
    using Groups = std::vector<std::vector<std::size_t>>;
    // Members come back sorted, and a group of one is dropped because it has nothing to swap. It
    // is dropped before the overlap check, so position 1 appearing in both groups is no error
    // here.
    EXPECT_EQ(normalize_symmetry_groups({{2, 1}, {1}}, 4, 10), (Groups{{1, 2}}));
    // Repeats inside a group are merged first: {3, 3} shrinks to one member and disappears, and
    // {0, 0, 1} becomes {0, 1}.
    EXPECT_EQ(normalize_symmetry_groups({{3, 3}, {0, 0, 1}}, 4, 10), (Groups{{0, 1}}));
    // The need is the product over the groups: 3! x 3! x 4! = 6 x 6 x 24 = 864, which is within
    // 4096.
    EXPECT_EQ(normalize_symmetry_groups({{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}}, 10, 4096).size(), 3u);
    // Position 1 is shared by two groups that both have something to swap, so their relabellings
    // would not be independent.
    expect_mismatch([] { normalize_symmetry_groups({{0, 1}, {1, 2}}, 4, 10); },
                    "symmetry group position 1 appears in more than one group");
    // Positions count from 0 within the selection, so 3 is the last valid one for four atoms.
    expect_mismatch([] { normalize_symmetry_groups({{0, 4}}, 4, 10); }, "symmetry group position 4 out of selection range");
    // A limit of 0 is refused even when there are no groups to expand.
    quor_test::expect_error<TrajError>([] { normalize_symmetry_groups({}, 4, 0); }, TrajError::Kind::Parse,
                                       "max_permutations must be positive");
    // The identity counts as a relabelling, so a single pair already needs 2.
    quor_test::expect_error<TrajError>([] { normalize_symmetry_groups({{0, 1}}, 4, 1); }, TrajError::Kind::Unsupported,
                                       "symmetry remap requires 2 permutations, exceeds max_permutations=1");
    quor_test::expect_error<TrajError>([] { normalize_symmetry_groups({{0, 1, 2, 3, 4, 5, 6}}, 7, 4096); },
                                       TrajError::Kind::Unsupported,
                                       "symmetry remap requires 5040 permutations, exceeds max_permutations=4096");
    // Groups of 4, 4, 3 and 3 atoms need 24 x 24 x 6 x 6 = 20,736 relabellings: the refusal names
    // the whole need, not the count reached when the limit was first passed (576 after two groups).
    quor_test::expect_error<TrajError>(
        [] { normalize_symmetry_groups({{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10}, {11, 12, 13}}, 14, 100); },
        TrajError::Kind::Unsupported, "symmetry remap requires 20736 permutations, exceeds max_permutations=100");
    // 21 atoms in one group need 21!, about 5.1e19, which exceeds the 64-bit maximum of about
    // 1.8e19; 20! would still fit. With the limit at the largest size_t value, only the overflow
    // check can refuse this, and it reports Parse where an exceeded limit reports Unsupported.
    Groups big{{}};
    for (std::size_t i = 0; i < 21; ++i) big[0].push_back(i);
    quor_test::expect_error<TrajError>([&] { normalize_symmetry_groups(big, 21, ~std::size_t{0}); },
                                       TrajError::Kind::Parse, "symmetry remap permutation count overflow");
}

// ---- Pairwise and distance RMSD --------------------------------------------------------------------

TEST(PairwiseRmsdPlan, MetricsOnMovedCopies) {
    const System s = make_system(5);
    const std::vector<Frame> frames{frame(shape()), frame(transformed(shape(), 0.0, {3, 4, 0})),
                                    frame(transformed(shape(), 0.9, {1, 0, 0}))};
    PairwiseRmsdPlan rms(all5(), PairwiseMetric::Rms);
    // The third argument asks for periodic distances. These frames have no box, yet NoFit runs
    // with it set, whereas Dme in the box test refuses a frame without one.
    PairwiseRmsdPlan nofit(all5(), PairwiseMetric::NoFit, true);
    PairwiseRmsdPlan dme(all5(), PairwiseMetric::Dme);
    for (auto* plan : {&rms, &nofit, &dme}) {
        const executor::Matrix m = matrix(run(*plan, s, frames));
        ASSERT_EQ(m.rows, 3u);
        ASSERT_EQ(m.cols, 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // The diagonal must be exactly 0 and the two halves exactly equal, not merely close.
            EXPECT_EQ(m.data[i * 3 + i], 0.0f);
            for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(m.data[i * 3 + j], m.data[j * 3 + i]);
        }
        if (plan == &nofit) {
            // Entry (0, 1) compares the original with the copy shifted by (3, 4, 0), so each atom
            // is 5 away.
            EXPECT_NEAR(m.data[1], 5.0, 1e-5);
        } else {
            // Fitting removes the shift and the turn, and pair distances never saw them, so both
            // of these metrics give 0 throughout.
            for (const float v : m.data) EXPECT_NEAR(v, 0.0, 1e-5);
        }
    }
    EXPECT_EQ(matrix(run(rms, s, {})).rows, 0u);
    // One frame gives a 1 x 1 matrix that holds only its zero diagonal.
    EXPECT_EQ(matrix(run(rms, s, {frame(shape())})).data, std::vector<float>{0.0f});
    // A single atom gives zeros even with NoFit, although atom 2 itself moves by 5 between frames
    // 0 and 1.
    PairwiseRmsdPlan one(sel({2}), PairwiseMetric::NoFit);
    for (const float v : matrix(run(one, s, frames)).data) EXPECT_EQ(v, 0.0f);
}

// The fitted matrix (each frame centred once, the fit in closed form, rows summed four at a time in
// cache-sized tiles of frames) against the explicit fit of each pair: row counts on either side of
// a multiple of four, shapes whose best rotation is not unique (a line, two atoms, coincident
// atoms, a plane), mirror images that only a reflection would superpose, and with 3,000 atoms
// tiles of a few frames, so that pairs fall within and across tiles.
TEST(PairwiseRmsdPlan, ClosedFormMatrixMatchesTheExplicitFitOfEveryPair) {
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 3.0);
    const auto random_rows = [&](std::size_t n) {
        std::vector<Row4> rows;
        for (std::size_t k = 0; k < n; ++k) rows.push_back(row(g(rng), g(rng), g(rng)));
        return rows;
    };
    // The lines start 20 away from the origin along x, so a missed centring would show up as a
    // large error.
    const auto line = [&](std::size_t n, double step) {
        std::vector<Row4> rows;
        for (std::size_t k = 0; k < n; ++k) rows.push_back(row(step * k + 20.0, 0.5 * step * k, -step * k));
        return rows;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Row4>> frames;
    };
    std::vector<Case> cases;
    for (const std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 33u}) {
        std::vector<std::vector<Row4>> frames;
        for (int f = 0; f < 5; ++f) frames.push_back(random_rows(n));
        // Frame 5 is a moved copy of frame 1, so that pair must come out near 0, where subtracting
        // nearly equal sums loses the most precision.
        frames.push_back(transformed(frames[1], 2.3, {5, -7, 1}));
        // Frame 6 mirrors frame 2. From four atoms up, the closed form must not use the reflection
        // that would bring this pair to 0.
        frames.push_back(transformed(frames[2], 0.4, {0, 0, 0}, true));
        cases.push_back({"random", std::move(frames)});
    }
    // Turning about the line itself changes nothing, so the best rotation is not unique. Steps of
    // 1.0 and 1.3 leave a real difference in length, while the third frame is the first one moved.
    cases.push_back({"lines", {line(6, 1.0), line(6, 1.3), transformed(line(6, 1.0), 1.0, {2, 2, 2})}});
    // Once centred, coincident atoms are all zero and so is their covariance. Pairing them with
    // shape() leaves a non-zero RMSD that no rotation can change.
    cases.push_back({"coincident", {std::vector<Row4>(5, row(1, 2, 3)), std::vector<Row4>(5, row(-5, 0, 2)), shape()}});
    // With z set to 0, the mirrored copy can be reached by turning the plane over, so here, unlike
    // for a solid shape, a mirror image must measure 0.
    std::vector<Row4> plane = shape();
    for (Row4& r : plane) r[2] = 0.0f;
    cases.push_back({"plane", {plane, transformed(plane, 0.8, {1, 1, 1}, true), shape()}});
    std::vector<std::vector<Row4>> big;
    for (int f = 0; f < 9; ++f) big.push_back(random_rows(3000));
    // The last frame is a moved copy of the first, so a near-zero value is expected for the pair
    // that lies furthest apart in the matrix.
    big.push_back(transformed(big[0], 1.7, {40, 0, 0}));
    cases.push_back({"tiles", std::move(big)});

    for (const Case& c : cases) {
        const std::size_t n = c.frames.front().size();
        std::vector<std::uint32_t> all(n);
        for (std::size_t k = 0; k < n; ++k) all[k] = static_cast<std::uint32_t>(k);
        std::vector<Frame> frames;
        for (const auto& f : c.frames) frames.push_back(frame(f));
        PairwiseRmsdPlan plan(sel(all), PairwiseMetric::Rms);
        const executor::Matrix m = matrix(run(plan, make_system(n), frames, 3));
        const std::size_t nf = c.frames.size();
        ASSERT_EQ(m.rows, nf);
        for (std::size_t i = 0; i < nf; ++i) {
            EXPECT_EQ(m.data[i * nf + i], 0.0f);
            for (std::size_t j = 0; j < nf; ++j) {
                if (i == j) continue;
                // The explicit fit is computed for (i, j) and again for (j, i), so both halves of
                // the matrix are checked against their own reference.
                const double want = rmsd_aligned(c.frames[i], c.frames[j]);
                // The relative part follows the size of the value: at an RMSD of 4 the bound is
                // 2e-5 + 4e-5 = 6e-5. The fixed part covers pairs near 0, where the square root
                // magnifies small rounding errors.
                EXPECT_NEAR(m.data[i * nf + j], want, 2e-5 + 1e-5 * want) << c.name << " n=" << n << " " << i << "," << j;
                EXPECT_EQ(m.data[i * nf + j], m.data[j * nf + i]);
            }
        }
    }
}

TEST(PairwiseRmsdPlan, DmeWrapsInTheBox) {
    const System s = make_system(2);
    const FrameBox box = FrameBox::orthorhombic(10, 10, 10);
    // 1 Å apart in frame 0; 9 Å apart across the boundary (1 Å by the minimum image) in frame 1.
    const std::vector<Frame> frames{frame({row(1, 1, 1), row(2, 1, 1)}, box), frame({row(0.5, 1, 1), row(9.5, 1, 1)}, box)};
    PairwiseRmsdPlan wrapped(sel({0, 1}), PairwiseMetric::Dme, true);
    PairwiseRmsdPlan open(sel({0, 1}), PairwiseMetric::Dme, false);
    // The separation of 9 wraps to 9 - 10 = -1, a distance of 1 as in frame 0, so the only pair
    // does not differ.
    EXPECT_NEAR(matrix(run(wrapped, s, frames)).data[1], 0.0, 1e-6);
    // Without wrapping, the same pair measures 9 against 1, a difference of 8.
    EXPECT_NEAR(matrix(run(open, s, frames)).data[1], 8.0, 1e-6);
    // Asking for periodic distances without a box is an error, not a silent return to open
    // distances.
    expect_mismatch([&] { run(wrapped, s, {frame({row(0, 0, 0), row(1, 0, 0)})}); }, "orthorhombic box required for PBC");
}

TEST(DistanceRmsdPlan, ReferencesAndInvariance) {
    const System s = make_system(5, {}, shape());
    DistanceRmsdPlan topo(all5());
    // Distances within the structure do not change when it turns or shifts, so no fit is needed to
    // reach 0.
    const auto v = series(run(topo, s, {frame(transformed(shape(), 2.0, {5, -1, 3}))}));
    EXPECT_NEAR(v[0], 0.0, 1e-5);

    DistanceRmsdPlan first(all5(), RmsdReference::Frame0, false);
    std::vector<Row4> stretched = shape();
    // Four of the ten pairs contain atom 1, and the others keep their length.
    stretched[1][0] += 1.0f;  // only the pairs with atom 1 change
    const auto w = series(run(first, s, {frame(shape()), frame(stretched)}));
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_GT(w[1], 0.0f);

    // One atom forms no pairs, and the mean over no pairs must be 0 rather than NaN.
    DistanceRmsdPlan one(sel({3}), RmsdReference::Frame0, false);
    EXPECT_EQ(series(run(one, s, {frame(shape()), frame(stretched)})), (std::vector<float>{0.0f, 0.0f}));

    // The combination is accepted when the plan is built and refused only when it runs, so the
    // error has to be expected around run.
    DistanceRmsdPlan topo_pbc(all5(), RmsdReference::Topology, true);
    expect_mismatch([&] { run(topo_pbc, s, {frame(shape())}); },
                    "distance_rmsd with topology reference does not support PBC");
    DistanceRmsdPlan no_ref(all5());
    // A fresh system without coordinates is passed here, because s has them and would satisfy the
    // plan.
    expect_mismatch([&] { run(no_ref, make_system(5), {frame(shape())}); }, "no topology reference coords");
}

// ---- Device route ---------------------------------------------------------------------------------

TEST(RmsdPlan, DeviceRouteAgreesWithCpu) {
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 0.4f);
    constexpr std::size_t kAtoms = 30;
    std::vector<Row4> ref;
    // The three coordinates follow different patterns, so the atoms spread in all directions and
    // the best rotation is well defined.
    for (std::size_t a = 0; a < kAtoms; ++a) ref.push_back(row(a * 0.5, (a % 4) * 1.1, (a % 7) * 0.8));
    std::vector<Frame> frames;
    for (int f = 0; f < 5; ++f) {
        std::vector<Row4> rows = transformed(ref, 0.3 * f, {1.0 * f, -2, 0.5});
        for (Row4& r : rows)
            for (int k = 0; k < 3; ++k) r[k] += g(rng);
        frames.push_back(frame(std::move(rows)));
    }
    const System s = make_system(kAtoms, {}, ref);
    // The gaps in this selection make a device route that read the first eight atoms, instead of
    // the listed ones, disagree with the CPU.
    const Selection some = sel({0, 2, 3, 5, 8, 13, 21, 29});
    for (const auto reference : {RmsdReference::Topology, RmsdReference::Frame0}) {
        for (const bool align : {true, false}) {
            RmsdPlan cpu_plan(some, reference, align);
            // This pairing checks two things at once: the device agrees with the CPU, and the
            // symmetry plan without groups reduces to the plain one.
            SymmRmsdPlan gpu_plan(some, reference, align);  // without groups: exactly RmsdPlan
            const auto cpu = series(run(cpu_plan, s, frames, 2));
            host.backend->clear_log();
            const auto gpu = series(run(gpu_plan, s, frames, 2, executor::Device::cuda(host.context)));
            // At least one launch must be logged after the clear, or the two series could agree
            // simply because both came from the CPU.
            EXPECT_GT(host.backend->log().launches.size(), 0u);
            ASSERT_EQ(cpu.size(), gpu.size());
            for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(cpu[i], gpu[i], 2e-3) << i;
        }
    }
    // The pairwise matrix reads whole frames on a CUDA device and computes on the host.
    for (const auto metric : {PairwiseMetric::Rms, PairwiseMetric::NoFit, PairwiseMetric::Dme}) {
        PairwiseRmsdPlan cpu_plan(some, metric), gpu_plan(some, metric);
        // The values are compared exactly, with no tolerance, since both routes do the same host
        // arithmetic and differ only in how the frames reach it.
        EXPECT_EQ(matrix(run(cpu_plan, s, frames, 2)).data,
                  matrix(run(gpu_plan, s, frames, 2, executor::Device::cuda(host.context))).data);
    }
}

}  // namespace
}  // namespace plans_stats_rmsd_test
}  // namespace quor_engine::plans
