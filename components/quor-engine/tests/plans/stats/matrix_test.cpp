// Matrices, principal components and projections of a selection over a run.

#include <cmath>
#include <random>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/stats/matrix.hpp"

namespace quor_engine::plans {
namespace plans_stats_matrix_test {
namespace {

using namespace testing;
using executor::PcaOutput;

// Seeded frames of `atoms` atoms jittering about a fixed shape, with anisotropic spread.
std::vector<Frame> jitter_frames(std::size_t n, std::size_t atoms, unsigned seed = 3) {
    // The engine's sequence is fixed by the standard, but the normal distribution's algorithm and
    // the order in which the three draws of a row are evaluated are not. Tests should therefore
    // compare with values computed from the same frames, not with constants copied from one
    // platform.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<Frame> out;
    for (std::size_t f = 0; f < n; ++f) {
        Frame fr;
        for (std::size_t a = 0; a < atoms; ++a)
            fr.rows.push_back(row(10.0 + a + 0.9 * g(rng), -4.0 + 0.3 * g(rng), 2.0 * a + 0.1 * g(rng)));
        out.push_back(std::move(fr));
    }
    return out;
}

// Population covariance of the weighted coordinate vectors, computed the plain way.
std::vector<double> plain_covariance(const std::vector<Frame>& frames, const std::vector<std::uint32_t>& atoms,
                                     const std::vector<double>& w) {
    const std::size_t d = 3 * atoms.size(), n = frames.size();
    std::vector<double> mean(d, 0.0), cov(d * d, 0.0);
    // Coordinate k belongs to atom k / 3 of the selection and axis k % 3. With atoms {0, 2, 3, 4},
    // k = 4 is the y of atom 2. The weight is indexed by place in the selection, not by atom
    // number.
    auto vec = [&](const Frame& f, std::size_t k) { return w[k / 3] * f.rows[atoms[k / 3]][k % 3]; };
    for (const Frame& f : frames)
        for (std::size_t k = 0; k < d; ++k) mean[k] += vec(f, k) / n;
    // The means must be complete before this second pass. Dividing by n and not n - 1 makes it the
    // population form the plan is compared with.
    for (const Frame& f : frames)
        for (std::size_t r = 0; r < d; ++r)
            for (std::size_t c = 0; c < d; ++c) cov[r * d + c] += (vec(f, r) - mean[r]) * (vec(f, c) - mean[c]) / n;
    return cov;
}

// Without a box argument the frame is non-periodic, which the minimum-image test relies on being
// different from a box with a zero edge.
Frame rows(std::vector<Row4> r, FrameBox box = FrameBox::none()) { return Frame{std::move(r), box, std::nullopt}; }

// Throws if the plan returned another kind of output, so a wrong type fails the test at once.
PcaOutput pca(const executor::PlanOutput& out) { return std::get<PcaOutput>(out); }

TEST(MatrixPlan, CovarianceModesMatchThePlainFormulaWhateverTheChunking) {
    // Weights are the square roots of these masses: 1, 2, 0, 3, 0 and 4. The mass -2 has no real
    // root and counts as 0.
    const System s = make_system(6, {1.0f, 4.0f, 0.0f, 9.0f, -2.0f, 16.0f});
    const std::vector<std::uint32_t> atoms{0, 2, 3, 4};
    const auto frames = jitter_frames(9, 6);
    // Five atoms: 15 coordinates, past the last whole block of four rows and columns.
    {
        const std::vector<std::uint32_t> five{0, 1, 2, 3, 5};
        const auto expect = plain_covariance(frames, five, {1, 2, 0, 3, 4});
        // Nine frames arrive one at a time, as 4 + 4 + 1, or in one chunk that is not full. A mean
        // or product sum that was kept per chunk would show up as a difference between these.
        for (const std::size_t chunk : {1, 4, 20}) {
            MatrixPlan plan(sel(five), MatrixMode::MwCovar, false);
            const auto m = matrix(run(plan, s, frames, chunk));
            ASSERT_EQ(m.rows, 15u);
            for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(m.data[i], expect[i], 1e-4) << i;
        }
    }
    for (const auto mode : {MatrixMode::Covar, MatrixMode::MwCovar}) {
        const bool mw = mode == MatrixMode::MwCovar;
        // Plain covariance uses weight 1 throughout, so the zero and negative masses of atoms 2
        // and 4 affect the weighted mode alone.
        const auto expect = plain_covariance(frames, atoms, mw ? std::vector<double>{1, 0, 3, 0} : std::vector<double>{1, 1, 1, 1});
        for (const std::size_t chunk : {1, 4, 20}) {
            MatrixPlan plan(sel(atoms), mode, false);
            const auto m = matrix(run(plan, s, frames, chunk));
            ASSERT_EQ(m.rows, 12u);
            ASSERT_EQ(m.cols, 12u);
            for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(m.data[i], expect[i], 1e-5) << i;
        }
        // Mass 0 and negative mass give zero rows and columns.
        if (mw) {
            MatrixPlan plan(sel(atoms), mode, false);
            const auto m = matrix(run(plan, s, frames));
            // Atoms 2 and 4 are second and fourth in the selection and own rows 3 to 5 and 9 to
            // 11. The zeros are compared exactly, as a zero weight leaves no rounding behind.
            for (std::size_t c = 0; c < 12; ++c)
                for (std::size_t r : {3, 4, 5, 9, 10, 11}) EXPECT_EQ(m.data[r * 12 + c], 0.0f);
        }
    }
}

TEST(MatrixPlan, DistanceMatrixWithAndWithoutMinimumImage) {
    const System s = make_system(3);
    // Atoms 9 Å apart along x, then exactly half a box apart, the z edge 0 (not wrapped).
    std::vector<Frame> frames{rows({row(0, 0, 0), row(9, 0, 0), row(0, 5, 7)}, FrameBox::orthorhombic(10, 10, 0))};
    // A box is present, yet with the flag off the distance stays 9: the box is used only when
    // asked for.
    MatrixPlan plain(sel({0, 1, 2}), MatrixMode::Dist, false);
    auto m = matrix(run(plain, s, frames));
    ASSERT_EQ(m.data.size(), 9u);
    EXPECT_FLOAT_EQ(m.data[1], 9.0f);
    MatrixPlan pbc(sel({0, 1, 2}), MatrixMode::Dist, true);
    m = matrix(run(pbc, s, frames));
    // Across the 10 Å edge the 9 Å gap becomes 10 - 9 = 1.
    EXPECT_FLOAT_EQ(m.data[0 * 3 + 1], 1.0f);
    EXPECT_FLOAT_EQ(m.data[1 * 3 + 0], 1.0f);
    // The y gap of 5 is half the edge, so either image gives 25. The z gap of 7 stays whole
    // because an edge of 0 cannot be wrapped, giving the square root of 74.
    EXPECT_FLOAT_EQ(m.data[0 * 3 + 2], std::sqrt(25.0f + 49.0f));
    for (std::size_t a = 0; a < 3; ++a) EXPECT_EQ(m.data[a * 3 + a], 0.0f);
    // Averaged over frames.
    frames.push_back(rows({row(0, 0, 0), row(7, 0, 0), row(0, 5, 7)}, FrameBox::orthorhombic(10, 10, 0)));
    // The second frame has a gap of 7, imaged to 3, so the mean is (1 + 3) / 2 = 2. The plan has
    // already run once; sums carried over from that run would give (1 + 1 + 3) / 3 instead.
    m = matrix(run(pbc, s, frames));
    EXPECT_FLOAT_EQ(m.data[1], 2.0f);
    // Only the last frame loses its box, so the check has to be made for each frame and not just
    // for the first.
    frames.back().box = FrameBox::none();
    expect_mismatch([&] { run(pbc, s, frames); }, "orthorhombic box required for PBC");
}

TEST(MatrixPlan, CorrelationMatrix) {
    const System s = make_system(3);
    // Atom 0 stays at the origin; atoms 1 and 2 move along x in opposite directions.
    std::vector<Frame> frames;
    for (int f = 0; f < 4; ++f) frames.push_back(rows({row(0, 0, 0), row(f, 1, 1), row(5 - 2.0 * f, 0, 3)}));
    MatrixPlan plan(sel({0, 1, 2}), MatrixMode::Correl, false);
    auto m = matrix(run(plan, s, frames));
    ASSERT_EQ(m.rows, 3u);
    // The matrix has one row per atom, not per coordinate. Deviations of atom 1 are -1.5, -0.5,
    // 0.5, 1.5 and of atom 2 are 3, 1, -1, -3; their products sum to -10 and the norms multiply to
    // 10, hence -1. Atom 0 has no variance, and its entries are set to 1 on the diagonal and 0
    // elsewhere in place of 0 / 0.
    const std::vector<float> expect{1, 0, 0, 0, 1, -1, 0, -1, 1};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m.data[i], expect[i], 1e-6) << i;
    // One frame: the identity.
    frames.resize(1);
    m = matrix(run(plan, s, frames));
    // In a 3 by 3 matrix the diagonal is at 0, 4 and 8. A single frame leaves every atom without
    // variance, so the rule for atom 0 above covers all of them.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(m.data[i], i % 4 == 0 ? 1.0f : 0.0f);
}

TEST(MatrixPlan, EmptySelectionsAndRunsKeepTheirShape) {
    const System s = make_system(4);
    struct Case {
        MatrixMode mode;
        std::vector<std::uint32_t> atoms;
        std::size_t frames, side;
    };
    // Two atoms give side 6 for the covariance modes, three coordinates each, and side 2 for the
    // per-atom modes. With an empty selection there is no element, so the NaN loop has nothing to
    // test.
    for (const Case& c : {Case{MatrixMode::Covar, {0, 1}, 0, 6}, Case{MatrixMode::MwCovar, {0, 1}, 0, 6},
                          Case{MatrixMode::Dist, {0, 1}, 0, 2}, Case{MatrixMode::Correl, {0, 1}, 0, 2},
                          Case{MatrixMode::Covar, {}, 3, 0}, Case{MatrixMode::Dist, {}, 3, 0}}) {
        MatrixPlan plan(sel(c.atoms), c.mode, false);
        const auto m = matrix(run(plan, s, jitter_frames(c.frames, 4)));
        // No frames: the square of the selection's side, every value NaN (no mean to give).
        EXPECT_EQ(m.data.size(), c.side * c.side);
        for (const float v : m.data) EXPECT_TRUE(std::isnan(v));
        EXPECT_EQ(m.rows, c.side);
        EXPECT_EQ(m.cols, c.side);
    }
}

TEST(PcaPlan, ModesOfAKnownSpread) {
    // One atom moving along (1, 1, 0)/sqrt 2 with values -2, -1, 1, 2 (variance 2.5) and along z
    // with values 0.5, -0.5, -0.5, 0.5 (variance 0.25).
    const System s = make_system(2);
    // The two series are uncorrelated, -1 + 0.5 - 0.5 + 1 = 0, so the diagonal direction and z are
    // exact eigenvectors. The variances divide by 4: (4 + 1 + 1 + 4) / 4 = 2.5.
    const std::vector<double> t{-2, -1, 1, 2}, z{0.5, -0.5, -0.5, 0.5};
    std::vector<Frame> frames;
    for (int f = 0; f < 4; ++f) frames.push_back(rows({row(3, 3, 3), row(1 + t[f] / std::sqrt(2.0), 2 + t[f] / std::sqrt(2.0), z[f])}));
    PcaPlan plan(sel({1}), 2, false);
    const PcaOutput out = pca(run(plan, s, frames, 3));
    ASSERT_EQ(out.n_components, 2u);
    ASSERT_EQ(out.n_features, 3u);
    EXPECT_NEAR(out.eigenvalues[0], 2.5f, 1e-5);
    EXPECT_NEAR(out.eigenvalues[1], 0.25f, 1e-6);
    const float h = static_cast<float>(1.0 / std::sqrt(2.0));
    // An eigenvector may come out with either sign, so sizes are compared. The product of the x
    // and y parts is free of that sign and shows that both point the same way.
    EXPECT_NEAR(std::abs(out.eigenvectors[0]), h, 1e-5);
    EXPECT_NEAR(out.eigenvectors[0] * out.eigenvectors[1], 0.5f, 1e-5);
    // Vectors are stored one after another, three features each, so element 5 is the z part of the
    // second component.
    EXPECT_NEAR(std::abs(out.eigenvectors[5]), 1.0f, 1e-5);
}

TEST(PcaPlan, ComponentCountsAndDegenerateRuns) {
    const System s = make_system(5, {1.0f, 0.0f, 2.0f, 3.0f, 4.0f});
    const auto frames = jitter_frames(12, 5);
    struct Case {
        std::vector<std::uint32_t> atoms;
        std::size_t asked, frames, k, features;
    };
    // No frames: the components asked for, of NaN (no covariance to take them from).
    for (const Case& c : {Case{{0, 2}, 0, 12, 1, 6}, Case{{0, 2}, 50, 12, 6, 6}, Case{{0, 2}, 3, 0, 3, 6},
                          Case{{}, 3, 12, 0, 0}}) {
        PcaPlan plan(sel(c.atoms), c.asked, false);
        const PcaOutput out = pca(run(plan, s, std::vector<Frame>(frames.begin(), frames.begin() + c.frames)));
        EXPECT_EQ(out.n_components, c.k);
        EXPECT_EQ(out.n_features, c.features);
        EXPECT_EQ(out.eigenvalues.size(), c.k);
        EXPECT_EQ(out.eigenvectors.size(), c.k * c.features);
        // This must come before the order check: comparisons with NaN are false, so that check
        // would fail on an empty run.
        if (c.frames == 0) {
            for (const float v : out.eigenvalues) EXPECT_TRUE(std::isnan(v));
            continue;
        }
        // Components come in order of falling variance. Starting at 1 also makes the loop skip an
        // empty list.
        for (std::size_t i = 1; i < out.eigenvalues.size(); ++i) EXPECT_GE(out.eigenvalues[i - 1], out.eigenvalues[i]);
    }
    // All frames alike: zero variance. Mass 0: that atom's modes carry nothing.
    PcaPlan same(sel({0, 1}), 6, false);
    for (float v : pca(run(same, s, std::vector<Frame>(4, frames[0]))).eigenvalues) EXPECT_NEAR(v, 0.0f, 1e-9);
    // Atom 1 has mass 0 and owns features 0 to 2. Only the first three components are checked:
    // they carry the variance of atom 3, while the other three have eigenvalue 0 and may point
    // along atom 1.
    PcaPlan weighted(sel({1, 3}), 6, true);
    const PcaOutput w = pca(run(weighted, s, frames));
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(w.eigenvectors[r * 6 + k], 0.0f, 1e-6);
    // The mode-analysis plan is the same analysis.
    PcaPlan a(sel({0, 2, 4}), 4, true);
    AnalyzeModesPlan b(sel({0, 2, 4}), 4, true);
    const PcaOutput pa = pca(run(a, s, frames)), pb = pca(run(b, s, frames));
    EXPECT_EQ(pa.eigenvalues, pb.eigenvalues);
    EXPECT_EQ(pa.eigenvectors, pb.eigenvectors);
}

TEST(PcaPlan, NonFiniteCoordinatesFail) {
    const System s = make_system(2);
    auto frames = jitter_frames(3, 2);
    // One NaN in the y of atom 0 passes through the mean into the covariance. The run reports it
    // at the eigenvalues instead of returning NaN modes.
    frames[1].rows[0][1] = std::nanf("");
    PcaPlan plan(sel({0, 1}), 2, false);
    quor_test::expect_error<TrajError>([&] { run(plan, s, frames); }, TrajError::Kind::Invalid, "pca eigenvalue is NaN");
}

TEST(ProjectionPlan, ProjectionOntoPrincipalModesHasTheirVariance) {
    const System s = make_system(4, {1.0f, 2.0f, 3.0f, 4.0f});
    const auto frames = jitter_frames(30, 4, 11);
    for (const bool mw : {false, true}) {
        PcaPlan p(sel({0, 1, 3}), 3, mw);
        const PcaOutput modes = pca(run(p, s, frames));
        // The projection must use the same selection and weighting as the analysis that made the
        // modes. The vectors are widened from float to double, three modes of nine features each.
        ProjectionPlan proj(sel({0, 1, 3}), std::vector<double>(modes.eigenvectors.begin(), modes.eigenvectors.end()),
                            3, 9, std::nullopt, mw);
        const auto m = matrix(run(proj, s, frames, 7));
        ASSERT_EQ(m.rows, 30u);
        ASSERT_EQ(m.cols, 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            // With no mean given, the plan centres on the mean of its own run, so each column
            // averages 0. The variance divides by 30 like the covariance behind the eigenvalues.
            // Its tolerance grows with the eigenvalue, because float rounding does too.
            double mean = 0, var = 0;
            for (std::size_t i = 0; i < 30; ++i) mean += m.data[i * 3 + j] / 30.0;
            for (std::size_t i = 0; i < 30; ++i) var += std::pow(m.data[i * 3 + j] - mean, 2) / 30.0;
            EXPECT_NEAR(mean, 0.0, 1e-4);
            EXPECT_NEAR(var, modes.eigenvalues[j], 1e-4 * (1 + modes.eigenvalues[j]));
        }
    }
}

TEST(ProjectionPlan, GivenMeanShapesAndErrors) {
    const System s = make_system(2);
    const std::vector<Frame> frames{rows({row(1, 2, 3), row(4, 5, 6)}), rows({row(2, 2, 3), row(4, 5, 8)})};
    // Mode: atom 1's z; mean of all zeros: the projection is the raw coordinate.
    ProjectionPlan plan(sel({0, 1}), {0, 0, 0, 0, 0, 1}, 1, 6, std::vector<double>(6, 0.0), false);
    // Atom 1 has z = 6 and then 8. Centring on the run's own mean of 7 would give -1 and 1, so the
    // result shows that the given mean is used.
    EXPECT_EQ(matrix(run(plan, s, frames)).data, (std::vector<float>{6, 8}));
    // No modes still leaves one row per frame, with no columns; no frames, below, leaves no rows.
    ProjectionPlan none(sel({0, 1}), {}, 0, 6, std::nullopt, false);
    const auto m = matrix(run(none, s, frames));
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.cols, 0u);
    EXPECT_TRUE(m.data.empty());
    ProjectionPlan empty_run(sel({0, 1}), {0, 0, 0, 0, 0, 1}, 1, 6, std::nullopt, false);
    EXPECT_EQ(matrix(run(empty_run, s, {})).rows, 0u);

    // These checks belong to the constructor, so no run is needed. One mode of three features
    // needs three values, and a given mean needs one value per feature.
    expect_mismatch([] { ProjectionPlan(sel({0}), {1, 2}, 1, 3, std::nullopt, false); }, "eigenvector length mismatch");
    expect_mismatch([] { ProjectionPlan(sel({0}), {1, 2, 3}, 1, 3, std::vector<double>{0}, false); },
                    "mean length mismatch");
    // Here the mode count times two features exceeds what size_t holds, and it is reported as an
    // ordinary length mismatch.
    expect_mismatch([] { ProjectionPlan(sel({0}), {1}, SIZE_MAX / 2 + 2, 2, std::nullopt, false); },
                    "eigenvector length mismatch");
    // One mode of three features is consistent in itself, so construction succeeds. Only the run
    // finds that two selected atoms have six coordinates.
    ProjectionPlan wrong(sel({0, 1}), {1, 0, 0}, 1, 3, std::nullopt, false);
    expect_mismatch([&] { run(wrong, s, frames); }, "selection size mismatch");
}

}  // namespace
}  // namespace plans_stats_matrix_test
}  // namespace quor_engine::plans
