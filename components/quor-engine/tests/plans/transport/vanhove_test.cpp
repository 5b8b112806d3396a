// The van Hove self-correlation plan against a direct histogram of continuous displacements, and
// its option, box and time edge cases.

#include <gtest/gtest.h>

#include "quor_engine/plans/transport/vanhove.hpp"
#include "transport_support.hpp"

namespace quor_engine::plans {
namespace plans_transport_vanhove_test {
namespace {

using namespace plans::testing;

executor::VanHoveOutput vanhove(const executor::PlanOutput& out) { return std::get<executor::VanHoveOutput>(out); }

TEST(VanHove, MatchesADirectHistogramAcrossBoundaries) {
    // Walkers crossing a fixed 8 Å box; the plan unwraps, so the continuous walk is the reference.
    const Walk w = random_walk(7, 20, 0.6, 8.0, 0.5, 17);
    const System s = make_system(9);
    std::vector<Frame> frames = w.frames;
    for (auto& f : frames) f.rows.insert(f.rows.begin() + 3, {row(50, 50, 50), row(60, 60, 60)});  // unselected
    VanHoveOptions o;
    o.r_bin = 0.25;
    o.r_max = 3.0;
    o.max_lag = 12;
    VanHovePlan plan(sel({0, 1, 2, 5, 6, 7, 8}), o);
    const auto out = vanhove(run(plan, s, frames, 6));
    ASSERT_EQ(out.rows, 13u);
    ASSERT_EQ(out.cols, 12u);
    const std::vector<std::size_t> atoms{0, 1, 2, 3, 4, 5, 6};
    for (std::size_t lag = 0; lag <= 12; ++lag) {
        std::vector<double> h(12, 0.0);
        for (std::size_t t = 0; t + lag < 20; ++t)
            for (const std::size_t a : atoms) {
                double d2 = 0;
                for (int c = 0; c < 3; ++c) {
                    const double d = w.positions[t + lag][a][c] - w.positions[t][a][c];
                    d2 += d * d;
                }
                if (d2 < 9.0) h[std::size_t(std::sqrt(d2) / 0.25)] += 1.0;
            }
        EXPECT_EQ(out.counts[lag], 20 - lag);
        EXPECT_NEAR(out.time[lag], 0.5 * double(lag), 1e-6);
        for (std::size_t c = 0; c < 12; ++c)
            EXPECT_NEAR(out.matrix[lag * 12 + c], h[c] / (7 * 0.25 * double(20 - lag)), 1e-5) << lag << " " << c;
    }
    EXPECT_EQ(out.r[3], 0.75f);
    EXPECT_NEAR(out.time_sqrt[4], std::sqrt(2.0), 1e-6);
}

TEST(VanHove, JumpsWithoutUnwrappingAndAverageBox) {
    // One atom stepping +0.5 Å per frame across a 10 Å box edge: 9.5, 0.0 (= 10.0), 0.5.
    const System s = make_system(1);
    auto at = [](std::vector<double> xs, std::vector<float> box) {
        std::vector<Frame> out;
        for (std::size_t f = 0; f < xs.size(); ++f)
            out.push_back({{row(xs[f], 0, 0)}, FrameBox::orthorhombic(box[f], box[f], box[f]), float(f)});
        return out;
    };
    VanHoveOptions o;
    o.r_bin = 0.5;
    o.r_max = 5.0;
    o.scale_to_average_box = false;
    VanHovePlan unwrapped(sel({0}), o);
    const auto u = vanhove(run(unwrapped, s, at({9.5, 0.0, 0.5}, {10, 10, 10})));
    EXPECT_FLOAT_EQ(u.matrix[1 * 10 + 1], 1.0f / 0.5f);  // both lag-1 steps are 0.5 Å
    EXPECT_FLOAT_EQ(u.matrix[2 * 10 + 2], 1.0f / 0.5f);  // the lag-2 step is 1 Å
    o.remove_pbc_jumps = false;
    VanHovePlan raw(sel({0}), o);
    const auto r = vanhove(run(raw, s, at({9.5, 0.0, 0.5}, {10, 10, 10})));
    EXPECT_FLOAT_EQ(r.matrix[1 * 10 + 1], 0.5f / 0.5f);  // the 9.5 Å jump is beyond r_max
    // Scaling to the mean box: frames of box 9 and 11 scale to 10.
    o.scale_to_average_box = true;
    o.remove_pbc_jumps = false;
    VanHovePlan scaled(sel({0}), o);
    const auto sc = vanhove(run(scaled, s, at({1.8, 2.2}, {9, 11})));
    EXPECT_FLOAT_EQ(sc.matrix[1 * 10 + 0], 1.0f / 0.5f);  // 2.0 -> 2.0: no displacement
    // Box processing on, no boxes at all: coordinates as read.
    std::vector<Frame> plain = at({1, 2}, {10, 10});
    for (auto& f : plain) f.box = FrameBox::none();
    VanHovePlan nobox(sel({0}), o);
    EXPECT_FLOAT_EQ(vanhove(run(nobox, s, plain)).matrix[1 * 10 + 2], 2.0f);
}

TEST(VanHove, RowsAndTimes) {
    const System s = make_system(1);
    auto frames = [](std::size_t n, bool times, float step = 2.0f) {
        std::vector<Frame> out;
        for (std::size_t f = 0; f < n; ++f)
            out.push_back({{row(0.1 * double(f), 0, 0)}, FrameBox::none(),
                           times ? std::optional<float>(step * float(f)) : std::nullopt});
        return out;
    };
    VanHovePlan one(sel({0}));
    const auto o1 = vanhove(run(one, s, frames(1, true)));
    EXPECT_EQ(o1.rows, 1u);
    EXPECT_FLOAT_EQ(o1.matrix[0], 10.0f);
    EXPECT_EQ(o1.counts, (std::vector<std::uint64_t>{1}));
    VanHoveOptions o;
    o.max_lag = 50;
    o.time_scale = 3.0;
    VanHovePlan capped(sel({0}), o);
    const auto c = vanhove(run(capped, s, frames(4, false)));
    EXPECT_EQ(c.rows, 4u);
    EXPECT_EQ(c.time, (std::vector<float>{0, 3, 6, 9}));  // no times: dt = time_scale
    VanHovePlan falling(sel({0}), o);
    EXPECT_EQ(vanhove(run(falling, s, frames(3, true, -1.0f))).time[1], 3.0f);  // negative step: dt = 1
    o.sqrt_time_bin = 2.0;
    o.time_scale = 1.0;
    VanHovePlan binned(sel({0}), o);
    // dt 2: sqrt(2 lag) / 2 rounds to 1 for lags 1 .. 4, which all share row 1.
    const auto b = vanhove(run(binned, s, frames(5, true)));
    EXPECT_EQ(b.rows, 2u);
    EXPECT_EQ(b.counts, (std::vector<std::uint64_t>{5, 4 + 3 + 2 + 1}));
    EXPECT_EQ(b.time_sqrt, (std::vector<float>{0, 2}));
    EXPECT_EQ(b.time, (std::vector<float>{0, 4}));
}

TEST(VanHove, Failures) {
    const System s = make_system(1);
    const std::vector<Frame> f{{{row(0, 0, 0)}, FrameBox::none(), 0.0f}};
    const std::vector<std::pair<VanHoveOptions, std::string>> bad{
        {{.r_bin = 0.0}, "vanhove requires r_bin > 0"},
        {{.r_max = std::nan("")}, "vanhove requires r_max > 0"},
        {{.sqrt_time_bin = -1.0}, "vanhove sqrt_time_bin must be finite and > 0"},
        {{.length_scale = 0.0}, "vanhove length_scale must be finite and > 0"},
        {{.time_scale = INFINITY}, "vanhove time_scale must be finite and > 0"}};
    for (const auto& [opt, message] : bad) {
        VanHovePlan plan(sel({0}), opt);
        quor_test::expect_error<TrajError>([&] { run(plan, s, f); }, TrajError::Kind::Parse, message);
    }
    std::vector<Frame> mixed{{{row(0, 0, 0)}, FrameBox::none(), 0.0f},
                             {{row(1, 0, 0)}, FrameBox::orthorhombic(5, 5, 5), 1.0f}};
    VanHovePlan m(sel({0}));
    expect_mismatch([&] { run(m, s, mixed); },
                    "vanhove requires either orthorhombic boxes for all frames or no box metadata");
    // A cubic cell given as box vectors reads as the orthorhombic box.
    mixed[0].box = FrameBox::triclinic({{{5, 0, 0}, {0, 5, 0}, {0, 0, 5}}});
    std::vector<Frame> square = mixed;
    square[0].box = FrameBox::orthorhombic(5, 5, 5);
    VanHovePlan t(sel({0})), o(sel({0}));
    EXPECT_EQ(std::get<executor::VanHoveOutput>(run(t, s, mixed)).matrix,
              std::get<executor::VanHoveOutput>(run(o, s, square)).matrix);
    quor_core::FrameChunk wrong;
    wrong.n_atoms = 2;
    wrong.n_frames = 1;
    wrong.coords.assign(2, Row4{0, 0, 0, 1});
    VanHovePlan w(sel({0}));
    w.init(s, Device());
    expect_mismatch([&] { w.process_chunk(wrong, s, Device()); },
                    "vanhove expected selected-atom chunks matching the analysis selection");
    wrong.n_atoms = 1;
    wrong.coords.resize(1);
    expect_mismatch([&] { w.process_chunk(wrong, s, Device()); }, "vanhove requires box metadata for every frame");
    // A box with a zero length cannot be scaled to the mean box: refused, not counted with its
    // displacements lost. Without scaling the zero axis is left unwrapped and every pair counts.
    std::vector<Frame> flat;
    for (int k = 0; k < 4; ++k)
        flat.push_back({{row(0.3 * k, 0, 0)}, k == 2 ? FrameBox::orthorhombic(10, 0, 10) : FrameBox::orthorhombic(10, 10, 10),
                        float(k)});
    VanHovePlan z(sel({0}));
    expect_mismatch([&] { run(z, s, flat); },
                    "vanhove cannot scale frame 2 to the average box: its box lengths 10 x 0 x 10 must all be > 0 "
                    "(scale_to_average_box=False leaves boxes unscaled)");
    VanHovePlan unscaled(sel({0}), {.scale_to_average_box = false});
    const auto us = vanhove(run(unscaled, s, flat));
    for (std::size_t r = 0; r < us.rows; ++r) {
        double integral = 0.0;
        for (std::size_t c = 0; c < us.cols; ++c) integral += us.matrix[r * us.cols + c] * us.r_bin;
        EXPECT_NEAR(integral, 1.0, 1e-5) << "lag " << r;
    }
    // An infinite coordinate does not stall the unwrapping.
    std::vector<Frame> inf{{{row(0, 0, 0)}, FrameBox::orthorhombic(5, 5, 5), 0.0f},
                           {{row(INFINITY, 0, 0)}, FrameBox::orthorhombic(5, 5, 5), 1.0f}};
    VanHovePlan i(sel({0}));
    EXPECT_EQ(vanhove(run(i, s, inf)).rows, 2u);
}

}  // namespace
}  // namespace plans_transport_vanhove_test
}  // namespace quor_engine::plans
