// Vector and velocity plans on small hand-built frames.

#include <cmath>
#include <numeric>
#include <stdexcept>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/vectors.hpp"

namespace quor_engine::plans {
namespace plans_geometry_vectors_test {
namespace {

using namespace testing;
using quor_core::FrameBox;

const FrameBox kBox = FrameBox::orthorhombic(10, 10, 10);

// 0 at the origin, 1 at x = 6, 2 at y = 5 (half a box), 3 at (1, 1, 0); shifted along x.
Frame four_atoms(FrameBox box = kBox, double shift = 0.0, std::optional<float> time = std::nullopt) {
    return {{row(shift, 0, 0), row(6 + shift, 0, 0), row(shift, 5, 0), row(1 + shift, 1, 0)}, box, time};
}

TEST(VectorPlans, VectorBetweenCentresWithMassesAndMinimumImage) {
    const System s = make_system(4, {1, 3, 1, 1});
    VectorPlan weighted(sel({0}), sel({1, 3}), true, false);
    const auto m = matrix(run(weighted, s, {four_atoms(), four_atoms(kBox, 2)}));
    ASSERT_EQ(m.rows, 2u);
    ASSERT_EQ(m.cols, 3u);
    EXPECT_EQ(m.data, (std::vector<float>{19.0f / 4, 0.25f, 0, 19.0f / 4, 0.25f, 0}));

    VectorPlan plain(sel({0}), sel({1, 3}), false, false);
    EXPECT_EQ(matrix(run(plain, s, {four_atoms()})).data, (std::vector<float>{3.5f, 0.5f, 0}));

    // Half a box goes to minus half a box; a zero length leaves its axis alone.
    VectorPlan half(sel({0}), sel({2}), false, true);
    EXPECT_EQ(matrix(run(half, s, {four_atoms()})).data, (std::vector<float>{0, -5, 0}));
    VectorPlan wrapped(sel({0}), sel({1}), false, true);
    EXPECT_EQ(matrix(run(wrapped, s, {four_atoms()})).data, (std::vector<float>{-4, 0, 0}));
    EXPECT_EQ(matrix(run(wrapped, s, {four_atoms(FrameBox::orthorhombic(0, 10, 10))})).data,
              (std::vector<float>{6, 0, 0}));
    expect_mismatch([&] { run(wrapped, s, {four_atoms(), four_atoms(FrameBox::none())}); },
                    "orthorhombic box required for PBC");
    EXPECT_EQ(matrix(run(wrapped, s, {four_atoms(FrameBox::triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}))})).data,
              (std::vector<float>{-4, 0, 0}));
    // In a skewed cell (0, 5, 0) is nearest as (0, 5, 0) - b; the diagonal taken axis by axis would give
    // (0, -1, 0), which is no image of it.
    EXPECT_EQ(matrix(run(half, s, {four_atoms(FrameBox::triclinic({{{10, 0, 0}, {4, 6, 0}, {0, 0, 10}}}))})).data,
              (std::vector<float>{-4, -1, 0}));
    // Without pbc the box is not wanted, so frames without one are fine.
    EXPECT_EQ(matrix(run(plain, s, {four_atoms(FrameBox::none())})).rows, 1u);
}

TEST(VectorPlans, EmptyOverlappingAndMasslessSelections) {
    const System s = make_system(4, {0, 0, 0, 0});
    // Both empty: whole frames, zero vectors. One empty: that centre is the origin.
    VectorPlan none(sel({}), sel({}), true, false);
    EXPECT_EQ(matrix(run(none, s, {four_atoms(), four_atoms()})).data, std::vector<float>(6, 0.0f));
    VectorPlan one(sel({}), sel({3}), true, false);
    EXPECT_EQ(matrix(run(one, s, {four_atoms(kBox, 2)})).data, (std::vector<float>{3, 1, 0}));
    // All-zero masses fall back to the plain mean; shared atoms leave the centres as they are.
    VectorPlan massless(sel({0, 1}), sel({1, 3}), true, false);
    EXPECT_EQ(matrix(run(massless, s, {four_atoms()})).data, (std::vector<float>{0.5f, 0.5f, 0}));

    // Negative masses count as zero.
    const System neg = make_system(4, {-5, 1, 1, 1});
    VectorPlan negative(sel({0, 1}), sel({3}), true, false);
    EXPECT_EQ(matrix(run(negative, neg, {four_atoms()})).data, (std::vector<float>{-5, 1, 0}));
}

TEST(VectorPlans, MultiVectorCommandsInOnePass) {
    const System s = make_system(4, {1, 3, 1, 1});
    MultiVectorPlan multi({MultiVectorCommand::center(sel({1, 3}), true),
                           MultiVectorCommand::vector(sel({0}), sel({2}), false, true),
                           MultiVectorCommand::center(sel({3, 3, 0}), false)});
    const std::vector<Frame> frames{four_atoms(), four_atoms(kBox, 1), four_atoms(kBox, -2)};
    const auto m = matrix(run(multi, s, frames, 2));
    ASSERT_EQ(m.rows, 3u);
    ASSERT_EQ(m.cols, 9u);
    for (std::size_t f = 0; f < 3; ++f) {
        const float x = frames[f].rows[0][0];
        const std::vector<float> want{x + 19.0f / 4, 0.25f, 0, 0, -5, 0, x + 2.0f / 3, 2.0f / 3, 0};
        for (std::size_t k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(m.data[9 * f + k], want[k]) << f << " " << k;
    }
    multi.init(s, executor::Device());
    EXPECT_EQ(std::vector<std::uint32_t>(multi.preferred_atoms().begin(), multi.preferred_atoms().end()),
              (std::vector<std::uint32_t>{1, 3, 0, 2}));

    // A vector with pbc needs a box; no commands give empty rows.
    expect_mismatch([&] { run(multi, s, {four_atoms(FrameBox::none())}); }, "orthorhombic box required for PBC");
    MultiVectorPlan empty({});
    const auto e = matrix(run(empty, s, frames));
    EXPECT_EQ(e.rows, 3u);
    EXPECT_EQ(e.cols, 0u);
    EXPECT_TRUE(e.data.empty());
}

TEST(VectorPlans, LocalCentreSumsEveryListedRowOnceAtEveryLength) {
    // Coordinates and masses whose sums are exact in any order: each listed row counted once, at every
    // length past and between the groups of four the sums are taken in, weighted and plain.
    std::vector<Row4> rows;
    for (int j = 0; j < 11; ++j) rows.push_back({0.5f * j - 2.0f, 3.0f - j, 0.25f * j * j, 1.0f});
    std::vector<std::uint32_t> atoms(11);
    std::iota(atoms.begin(), atoms.end(), 0u);
    std::vector<float> masses;
    for (int j = 0; j < 11; ++j) masses.push_back(static_cast<float>(1 + j % 3));
    const std::vector<std::uint32_t> order{7, 2, 9, 0, 4, 10, 1, 5, 8, 3, 6};
    for (const bool weighted : {true, false}) {
        for (std::size_t n = 1; n <= order.size(); ++n) {
            const std::vector<std::uint32_t> local(order.begin(), order.begin() + n);
            LocalCentre centre;
            centre.prepare(local, atoms, rows.size(), masses, weighted);
            double sum[3] = {}, total = 0.0;
            for (const std::uint32_t k : local) {
                const double w = weighted ? masses[k] : 1.0;
                for (int c = 0; c < 3; ++c) sum[c] += w * rows[k][c];
                total += w;
            }
            const Vec3d got = centre.centre(rows.data());
            for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(got[c], sum[c] / total) << "n " << n << " axis " << c;
        }
    }
}

TEST(VectorPlans, PbcOptionText) {
    EXPECT_TRUE(parse_vector_pbc("orthorhombic"));
    EXPECT_FALSE(parse_vector_pbc("none"));
    for (const char* bad : {"Orthorhombic", " none", "", "triclinic"}) {
        try {
            parse_vector_pbc(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "pbc must be 'orthorhombic' or 'none'");
        }
    }
}

TEST(VelocityPlans, FiniteDifferencesAcrossChunksAndTimes) {
    const System s = make_system(4);
    // Times 0, 2, 2 (not increasing: step 1), 1.5 (going back: step 1), 6.5 (step 5).
    const std::vector<Frame> frames{four_atoms(kBox, 0, 0.0f), four_atoms(kBox, 4, 2.0f), four_atoms(kBox, 7, 2.0f),
                                    four_atoms(kBox, 8, 1.5f), four_atoms(kBox, 18, 6.5f)};
    const std::vector<float> vx{0, 2, 3, 1, 2};
    for (const std::size_t chunk : {1, 2, 5}) {
        GetVelocityPlan plan(sel({1, 3}));
        const auto m = matrix(run(plan, s, frames, chunk));
        ASSERT_EQ(m.rows, 5u);
        ASSERT_EQ(m.cols, 6u);
        for (std::size_t f = 0; f < 5; ++f) {
            EXPECT_EQ((std::vector<float>(m.data.begin() + 6 * f, m.data.begin() + 6 * f + 6)),
                      (std::vector<float>{vx[f], 0, 0, vx[f], 0, 0}))
                << "chunk " << chunk << " frame " << f;
        }
    }

    // Frames without times step by 1.
    std::vector<Frame> untimed = frames;
    for (Frame& f : untimed) f.time.reset();
    GetVelocityPlan steps(sel({0}));
    EXPECT_EQ(matrix(run(steps, s, untimed, 2)).data, (std::vector<float>{0, 0, 0, 4, 0, 0, 3, 0, 0, 1, 0, 0, 10, 0, 0}));

    // An empty selection still reads its (empty) atom list: one empty row per frame.
    GetVelocityPlan nothing(sel({}));
    const auto none = matrix(run(nothing, s, frames, 2));
    EXPECT_EQ(none.rows, 5u);
    EXPECT_EQ(none.cols, 0u);

    // A frame subset differences consecutive frames of the subset.
    GetVelocityPlan plan(sel({0}));
    FramesReader reader(frames, 4);
    const std::vector<std::uint64_t> subset{4, 0};
    const auto sub = matrix(executor::Executor(s).with_chunk_frames(2).run_plan_on_selected_frames(plan, reader, subset));
    EXPECT_EQ(sub.data, (std::vector<float>{0, 0, 0, -18, 0, 0}));
}

TEST(VelocityPlans, SeededThermalVelocities) {
    const System s = make_system(3, {2, 0, 8});
    std::vector<Frame> frames(400, Frame{{row(0, 0, 0), row(1, 0, 0), row(2, 0, 0)}, kBox, 0.0f});
    SetVelocityPlan plan(sel({0, 1, 2}), 8.0, 42);
    const auto a = matrix(run(plan, s, frames, 64));
    ASSERT_EQ(a.rows, 400u);
    ASSERT_EQ(a.cols, 9u);
    // The same seed draws the same sequence whatever the chunking; another seed does not.
    EXPECT_EQ(matrix(run(plan, s, frames, 7)).data, a.data);
    SetVelocityPlan other(sel({0, 1, 2}), 8.0, 43);
    EXPECT_NE(matrix(run(other, s, frames, 64)).data, a.data);
    EXPECT_NE(std::vector<float>(a.data.begin(), a.data.begin() + 9),
              std::vector<float>(a.data.begin() + 9, a.data.begin() + 18));

    // Components are normal with variance kB T / m in (Å/ps)^2, kB = 0.8314 g/mol Å^2 ps^-2 K^-1:
    // 3.33 for mass 2, 0.83 for mass 8; the massless atom stays at rest.
    constexpr double kB = 0.831446261815324;
    for (const auto& [atom, variance] : {std::pair<std::size_t, double>{0, 4.0 * kB}, {2, 1.0 * kB}}) {
        for (std::size_t c = 0; c < 3; ++c) {
            double sum = 0, sq = 0;
            for (std::size_t f = 0; f < a.rows; ++f) {
                const double v = a.data[9 * f + 3 * atom + c];
                sum += v;
                sq += v * v;
            }
            const double mean = sum / a.rows, var = sq / a.rows - mean * mean;
            EXPECT_NEAR(mean, 0.0, 4 * std::sqrt(variance / a.rows)) << atom << " " << c;
            EXPECT_NEAR(var / variance, 1.0, 0.15) << atom << " " << c;
        }
    }
    for (std::size_t f = 0; f < a.rows; ++f)
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(a.data[9 * f + 3 + c], 0.0f);

    for (const double t : {0.0, -3.0, std::nan("")}) {
        SetVelocityPlan cold(sel({0, 2}), t, 42);
        const auto z = matrix(run(cold, s, {frames[0], frames[1]}));
        EXPECT_EQ(z.data, std::vector<float>(12, 0.0f));
    }
    // An index beyond the mass table is a zero velocity, not an error.
    SetVelocityPlan beyond(sel({0, 7}), 8.0, 42);
    const auto b = matrix(run(beyond, s, {frames[0]}));
    EXPECT_EQ(std::vector<float>(b.data.begin() + 3, b.data.end()), std::vector<float>(3, 0.0f));
}

}  // namespace
}  // namespace plans_geometry_vectors_test
}  // namespace quor_engine::plans
