// Radius of gyration, gyration tensor and shape descriptors on hand-checked shapes; RgPlan's device
// route through the host backend against its CPU route.

#include <cmath>
#include <random>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/stats/rg.hpp"

namespace quor_engine::plans {
namespace plans_stats_rg_test {
namespace {

using namespace testing;

Frame frame(std::vector<Row4> rows) { return Frame{std::move(rows), quor_core::FrameBox::none(), 0.0f}; }

TEST(RgPlans, LineTetrahedronAndWeights) {
    // Four atoms on the x axis at 0, 1, 2, 3 (unit masses): centre 1.5, rg^2 = (2.25 + 0.25) * 2 / 4.
    const System line_sys = make_system(4, {1, 1, 1, 1});
    // Every atom lies on the x axis, so only the xx part of the gyration tensor is non-zero: (2.25
    // + 0.25 + 0.25 + 2.25) / 4 = 1.25.
    const Frame line = frame({row(0, 0, 0), row(1, 0, 0), row(2, 0, 0), row(3, 0, 0)});
    const Selection all = sel({0, 1, 2, 3});
    RgPlan rg(all);
    EXPECT_NEAR(series(run(rg, line_sys, {line}))[0], std::sqrt(1.25), 1e-6);

    // The three trailing flags widen the row from 1 column to 11: rg, the largest distance from
    // the centre (1.5, at either end atom), the radii about x, y and z, then six tensor terms with
    // xx first. The radius about x is 0 because no atom leaves that axis.
    RadgyrPlan full(all, false, true, true, true);
    const executor::Matrix m = matrix(run(full, line_sys, {line}));
    ASSERT_EQ(m.cols, 11u);
    ASSERT_EQ(m.rows, 1u);
    const std::vector<float> expect{std::sqrt(1.25f), 1.5f, 0.0f, std::sqrt(1.25f), std::sqrt(1.25f),
                                    1.25f, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 11; ++i) EXPECT_NEAR(m.data[i], expect[i], 1e-6) << "column " << i;

    // With moments 0, 0, 1.25 the asphericity is 1.25 - (0 + 0) / 2 = 1.25, and the anisotropy is
    // 1.25^2 / (1.25)^2 = 1.
    ShapeDescriptorsPlan shape(all);
    const executor::Matrix d = matrix(run(shape, line_sys, {line}));
    // Collinear: l1 = l2 = 0, asphericity l3, acylindricity 0, anisotropy 1.
    const std::vector<float> line_shape{std::sqrt(1.25f), 0, 0, 1.25f, 1.25f, 0, 1};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(d.data[i], line_shape[i], 1e-6) << "column " << i;

    // A regular tetrahedron: three equal moments, every descriptor 0.
    const Frame tetra = frame({row(1, 1, 1), row(1, -1, -1), row(-1, 1, -1), row(-1, -1, 1)});
    // The plan that measured the line is run again here, so nothing from its first run may carry
    // over. Each coordinate is +1 or -1, so each diagonal term is 1, the cross terms cancel and
    // rg^2 is 3.
    const executor::Matrix t = matrix(run(shape, line_sys, {tetra}));
    EXPECT_NEAR(t.data[0], std::sqrt(3.0), 1e-6);
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(t.data[k], 1.0, 1e-6);
    for (int k = 4; k <= 6; ++k) EXPECT_NEAR(t.data[k], 0.0, 1e-6);

    // Mass weighting moves the centre to the heavy end: masses 3, 1 at 0 and 4 give centre 1 and
    // rg^2 = (3 * 1 + 1 * 9) / 4 = 3.
    const System heavy = make_system(2, {3, 1});
    const Frame pair = frame({row(0, 0, 0), row(4, 0, 0)});
    RgPlan rg_w(sel({0, 1}), true);
    // Both atoms are on the x axis, so the xx term in column 1 carries the whole of rg^2, which is
    // 3.
    RadgyrTensorPlan tensor(sel({0, 1}), true);
    EXPECT_NEAR(series(run(rg_w, heavy, {pair}))[0], std::sqrt(3.0), 1e-6);
    const executor::Matrix tm = matrix(run(tensor, heavy, {pair}));
    ASSERT_EQ(tm.cols, 7u);
    EXPECT_NEAR(tm.data[0], std::sqrt(3.0), 1e-6);
    EXPECT_NEAR(tm.data[1], 3.0, 1e-6);
}

TEST(RgPlans, DegenerateSelections) {
    // All masses are zero, which the unweighted plans must ignore and the weighted ones further
    // down must survive.
    const System s = make_system(3, {0, 0, 0});
    const std::vector<Frame> frames{frame({row(0, 0, 0), row(1, 2, 3), row(-1, 0, 4)}),
                                    frame({row(1, 0, 0), row(1, 2, 3), row(-1, 0, 5)})};
    // No atoms, or one atom that is its own centre, must give exact zeros. A ratio such as the
    // anisotropy would be 0 / 0 here, and a NaN would fail these equality checks.
    for (const Selection& selection : {sel({}), sel({1})}) {
        RgPlan rg(selection);
        EXPECT_EQ(series(run(rg, s, frames)), (std::vector<float>{0, 0}));
        RadgyrPlan full(selection, false, true, true, true);
        // Two frames of 11 columns make 22 values; the shape plan below gives 2 x 7 = 14.
        EXPECT_EQ(matrix(run(full, s, frames)).data, std::vector<float>(22, 0.0f));
        ShapeDescriptorsPlan shape(selection);
        EXPECT_EQ(matrix(run(shape, s, frames)).data, std::vector<float>(14, 0.0f));
    }
    // Zero total mass with weighting: the atoms weigh alike, as without weighting.
    RgPlan rg_w(sel({0, 1, 2}), true), rg_plain(sel({0, 1, 2}), false);
    const std::vector<float> plain = series(run(rg_plain, s, frames));
    // Without this check, the equalities below would also hold if every plan returned zeros.
    EXPECT_GT(plain[0], 0.0f);
    // The comparison is exact, so the zero-mass case has to end in the same arithmetic as the
    // unweighted plan.
    EXPECT_EQ(series(run(rg_w, s, frames)), plain);
    RadgyrPlan radgyr(sel({0, 1, 2}));  // mass-weighted by default
    EXPECT_EQ(matrix(run(radgyr, s, frames)).data, plain);
    // No frames: an empty series, a matrix of 0 rows with the plan's width.
    RadgyrPlan tensor_only(sel({0, 1}), false, false, false, true);
    // Rg and the six tensor terms make 7 columns, a width that has to be known without seeing a
    // frame.
    const executor::Matrix empty = matrix(run(tensor_only, s, {}));
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 7u);
    RgPlan rg(sel({0, 1}));
    EXPECT_TRUE(series(run(rg, s, {})).empty());
}

TEST(RgPlans, DeviceRouteAgreesWithCpu) {
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-8.0f, 8.0f);
    constexpr std::size_t kAtoms = 25;
    std::vector<Frame> frames;
    for (int f = 0; f < 5; ++f) {
        std::vector<Row4> rows;
        for (std::size_t a = 0; a < kAtoms; ++a) rows.push_back({u(rng), u(rng), u(rng), 1.0f});
        frames.push_back(frame(std::move(rows)));
    }
    std::vector<float> masses;
    // The masses cycle through 1, 6, 11 and 16, so the weighted and unweighted centres differ
    // clearly.
    for (std::size_t a = 0; a < kAtoms; ++a) masses.push_back(1.0f + static_cast<float>(a % 4) * 5.0f);
    const System s = make_system(kAtoms, masses);
    for (const Selection& selection : {sel({1, 3, 4, 9, 10, 17, 24}), sel({})}) {
        for (const bool weighted : {false, true}) {
            RgPlan cpu_plan(selection, weighted), gpu_plan(selection, weighted);
            const auto cpu = series(run(cpu_plan, s, frames, 2));
            // The log is cleared just before the device run, so whatever it holds afterwards came
            // from that run.
            host.backend->clear_log();
            const auto gpu = series(run(gpu_plan, s, frames, 2, executor::Device::cuda(host.context)));
            // A plan that silently took the CPU route would pass the comparison below; this line
            // catches it, for the empty selection too.
            EXPECT_GT(host.backend->log().total(), 0u);
            ASSERT_EQ(cpu.size(), gpu.size());
            for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(cpu[i], gpu[i], 1e-4) << i;
        }
    }
}

}  // namespace
}  // namespace plans_stats_rg_test
}  // namespace quor_engine::plans
