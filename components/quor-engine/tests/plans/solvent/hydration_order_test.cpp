// Tetrahedral order of hand-placed atoms: a perfect tetrahedron (Sg = Sk = 0 at its centre, closed
// forms at its corners), coincident atoms (zero vectors), box-grid cell wrapping, the interface
// bins and the option errors.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/hydration_order.hpp"

namespace quor_engine::plans {
namespace plans_solvent_hydration_order_test {
namespace {

using namespace testing;

executor::HydOrderOutput order(HydrationOrderPlan& plan, const System& sys, std::vector<Frame> frames) {
    return std::get<executor::HydOrderOutput>(run(plan, sys, std::move(frames), 2));
}

const std::vector<Row4> kTetrahedron{row(0, 0, 0), row(1, 1, 1), row(1, -1, -1), row(-1, 1, -1), row(-1, -1, 1)};

TEST(HydrationOrder, TetrahedronCentreAndCorners) {
    const System sys = make_system(5);
    HydrationOrderOptions opt;
    opt.bin = 0.5;
    HydrationOrderPlan plan(sel({0, 1, 2, 3, 4}), opt);
    const auto out = order(plan, sys, {{kTetrahedron}, {kTetrahedron}});
    // Box-less grid from the atoms: [-1, 1] in 0.5 cells; the centre alone in cell (2, 2, 2).
    EXPECT_EQ(out.dims, (std::array<std::size_t, 3>{4, 4, 4}));
    EXPECT_EQ(out.bounds, (std::array<float, 6>{-1, 1, -1, 1, -1, 1}));
    EXPECT_FALSE(out.used_box);
    const std::size_t centre = (2 * 4 + 2) * 4 + 2;
    EXPECT_EQ(out.counts[centre], 2u);
    EXPECT_NEAR(out.sg_grid[centre], 0.0, 1e-6);
    EXPECT_NEAR(out.sk_grid[centre], 0.0, 1e-6);
    // A corner sees the centre at sqrt(3) and three corners at 2 sqrt(2): cosines 2/sqrt(6) (x3)
    // and 1/2 (x3).
    const double third = 1.0 / 3.0;
    const double sg = 3.0 / 32.0 * (3 * std::pow(2 / std::sqrt(6.0) + third, 2) + 3 * std::pow(0.5 + third, 2));
    const double r1 = std::sqrt(3.0), r2 = 2 * std::sqrt(2.0), mean = (r1 + 3 * r2) / 4;
    const double sk = ((r1 - mean) * (r1 - mean) + 3 * (r2 - mean) * (r2 - mean)) / (12 * mean * mean);
    const std::size_t corner = (3 * 4 + 3) * 4 + 3;  // (1, 1, 1)
    EXPECT_NEAR(out.sg_grid[corner], sg, 1e-6);
    EXPECT_NEAR(out.sk_grid[corner], sk, 1e-6);
    EXPECT_NEAR(out.sg_mean, 4 * sg / 5, 1e-6);
    EXPECT_NEAR(out.sk_mean, 4 * sk / 5, 1e-6);
    EXPECT_EQ(out.n_frames, 2u);
    EXPECT_FALSE(out.interface_threshold.has_value());
}

TEST(HydrationOrder, CoincidentAtomsAndInterfaces) {
    // Five coincident atoms: zero vectors give six pair terms of 1/9 each, Sg = 1/16, Sk = 0; the
    // grid is one cell of width bin per axis; a single-cell column puts both interfaces at bin 0.
    const System sys = make_system(5);
    const Frame f{std::vector<Row4>(5, row(2, 3, 4))};
    HydrationOrderOptions opt;
    opt.tblock = 2;
    opt.sgang1 = 0.0;
    opt.sgang2 = 0.2;
    HydrationOrderPlan plan(sel({0, 1, 2, 3, 4}), opt);
    auto out = order(plan, sys, {f, f, f});
    EXPECT_EQ(out.dims, (std::array<std::size_t, 3>{1, 1, 1}));
    EXPECT_NEAR(out.sg_mean, 1.0 / 16.0, 1e-7);
    EXPECT_EQ(out.sk_mean, 0.0f);
    EXPECT_EQ(out.counts, (std::vector<std::uint64_t>{15}));
    ASSERT_TRUE(out.interface_threshold.has_value());
    EXPECT_FLOAT_EQ(*out.interface_threshold, 0.1f);
    EXPECT_EQ(out.interface_blocks, 1u);  // the unfinished second block is dropped
    EXPECT_EQ(out.interface_lower, (std::vector<float>{4.5f}));
    EXPECT_EQ(out.interface_upper, (std::vector<float>{4.5f}));
    EXPECT_EQ(out.interface_rows, 1u);
    EXPECT_EQ(out.interface_cols, 1u);

    // tblock beyond the run: no block, grids still filled.
    opt.tblock = 9;
    HydrationOrderPlan long_block(sel({0, 1, 2, 3, 4}), opt);
    out = order(long_block, sys, {f, f});
    EXPECT_EQ(out.interface_blocks, 0u);
    EXPECT_TRUE(out.interface_lower.empty());
    EXPECT_EQ(out.counts[0], 10u);

    // No frames: the empty result.
    HydrationOrderPlan none(sel({0, 1, 2, 3, 4}), opt);
    out = order(none, sys, {});
    EXPECT_EQ(out.n_frames, 0u);
    EXPECT_EQ(out.dims, (std::array<std::size_t, 3>{0, 0, 0}));
    EXPECT_TRUE(out.sg_grid.empty());
}

TEST(HydrationOrder, BoxGridCells) {
    // 10 Å box, 5 Å cells: x = 0 wraps to the last cell, x = 5 on the inner face goes to cell 1,
    // x = 2.5 to cell 0. A 10.4 Å edge with 1 Å bins gives 10 cells and hi = 10.
    const System sys = make_system(5);
    const Frame f{{row(0, 1, 1), row(5, 1, 1), row(2.5, 1, 1), row(7, 1, 1), row(1, 1, 1)},
                  FrameBox::orthorhombic(10, 10, 10.4f)};
    HydrationOrderOptions opt;
    opt.bin = 5.0;
    HydrationOrderPlan plan(sel({0, 1, 2, 3, 4}), opt);
    auto out = order(plan, sys, {f});
    EXPECT_TRUE(out.used_box);
    EXPECT_EQ(out.dims, (std::array<std::size_t, 3>{2, 2, 2}));
    // Cells by x (y and z all give cell 0 at 1 Å): x=0 -> 1, x=5 -> 1, x=2.5 -> 0, x=7 -> 1, x=1 -> 0.
    EXPECT_EQ(out.counts[0], 2u);
    EXPECT_EQ(out.counts[(1 * 2 + 0) * 2 + 0], 3u);
    opt.bin = 1.0;
    HydrationOrderPlan fine(sel({0, 1, 2, 3, 4}), opt);
    out = order(fine, sys, {f});
    EXPECT_EQ(out.dims[2], 10u);
    EXPECT_FLOAT_EQ(out.bounds[5], 10.0f);
}

TEST(HydrationOrder, ThresholdBins) {
    const std::vector<double> v{0.9, 0.5, 0.1, 0.05, 0.3, 0.8};
    struct Case {
        std::size_t start, end;
        bool descending;
        std::size_t expect;
    };
    for (const Case& c : {Case{0, 3, false, 2},   // largest value not above 0.4
                          Case{3, 6, true, 5},    // smallest value not below 0.4
                          Case{0, 2, false, 1},   // all above: the smallest
                          Case{2, 4, true, 2},    // all below: the largest
                          Case{3, 3, false, 2}, Case{0, 0, true, 0}})
        EXPECT_EQ(threshold_bin(v, c.start, c.end, c.descending, 0.4), c.expect) << c.start << " " << c.end;
    const std::vector<double> ties{0.2, 0.2, 0.7};
    EXPECT_EQ(threshold_bin(ties, 0, 3, false, 0.4), 1u);
}

TEST(HydrationOrder, Errors) {
    const System sys = make_system(6);
    std::vector<Row4> rows = kTetrahedron;
    rows.push_back(row(3, 3, 3));
    const Frame f{rows};
    const auto parse = [&](HydrationOrderOptions o, std::string_view msg) {
        HydrationOrderPlan p(sel({0, 1, 2, 3, 4}), o);
        quor_test::expect_error<TrajError>([&] { run(p, sys, {f}); }, TrajError::Kind::Parse, msg);
    };
    const auto with = [](auto change) {
        HydrationOrderOptions o;
        change(o);
        return o;
    };
    parse(with([](auto& o) { o.axis = 3; }), "hydorder axis must be 0, 1, or 2");
    parse(with([](auto& o) { o.bin = 0; }), "hydorder bin must be finite and > 0");
    parse(with([](auto& o) { o.length_scale = -1; }), "hydorder length_scale must be finite and > 0");
    parse(with([](auto& o) { o.tblock = 0; }), "hydorder tblock must be > 0");
    parse(with([](auto& o) { o.sgang1 = 0.3; }), "hydorder requires both sgang1 and sgang2 to enable interface extraction");
    parse(with([](auto& o) {
              o.sgang1 = 0.3;
              o.sgang2 = NAN;
          }),
          "hydorder requires both sgang1 and sgang2 to enable interface extraction");
    HydrationOrderPlan four(sel({0, 1, 2, 3}));
    expect_mismatch([&] { run(four, sys, {f}); }, "hydorder requires at least 5 selected atoms");
    HydrationOrderPlan outside(sel({0, 1, 2, 3, 9}));
    expect_mismatch([&] { run(outside, sys, {f}); }, "hydorder selected atom index out of bounds");
    HydrationOrderPlan lost(sel({0, 1, 2, 3, 4}));
    expect_mismatch([&] { run(lost, sys, {{rows, FrameBox::orthorhombic(9, 9, 9)}, f}); },
                    "hydorder requires box metadata on every frame once initialized from a box");
    HydrationOrderPlan huge(sel({0, 1, 2, 3, 4}), with([](auto& o) { o.bin = 1e-4; }));
    expect_mismatch([&] { run(huge, sys, {{rows, FrameBox::orthorhombic(90, 90, 90)}}); }, "hydorder grid is too large");
    rows[5] = row(NAN, 0, 0);
    HydrationOrderPlan nan_atoms(sel({0, 1, 2, 3, 5}));
    expect_mismatch([&] { run(nan_atoms, sys, {{rows}}); }, "hydorder requires 4 neighbors for every selected atom");
}

}  // namespace
}  // namespace plans_solvent_hydration_order_test
}  // namespace quor_engine::plans
