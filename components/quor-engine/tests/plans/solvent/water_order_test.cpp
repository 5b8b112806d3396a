// Water orientation profile of hand-built waters: perfectly ordered layers (cos = +1 and -1), a
// water split by the periodic boundary, an isotropic set, box-less bounds and the option errors.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/water_order.hpp"
#include "quor_engine/plans/charges.hpp"

namespace quor_engine::plans {
namespace plans_solvent_water_order_test {
namespace {

using namespace testing;

constexpr double kQo = -0.834, kQh = 0.417;
constexpr double kDebye = 4.802689838129496;  // e x Å to debye

// Oxygen at p, hydrogens at p + (+-0.8, 0, 0.6) rotated so that the dipole points along `dir`
// (one of +-x, +-y, +-z): dipole 2 * 0.417 * 0.6 along dir.
void add_water(std::vector<Row4>& rows, std::array<double, 3> p, int axis, int sign) {
    const int side = (axis + 1) % 3;
    std::array<double, 3> h1 = p, h2 = p;
    h1[axis] += 0.6 * sign;
    h2[axis] += 0.6 * sign;
    h1[side] += 0.8;
    h2[side] -= 0.8;
    rows.insert(rows.end(), {row(p[0], p[1], p[2]), row(h1[0], h1[1], h1[2]), row(h2[0], h2[1], h2[2])});
}

struct Waters {
    std::vector<std::uint32_t> o, h1, h2;
    std::vector<double> q;
};

Waters waters(std::size_t n) {
    Waters w;
    for (std::uint32_t i = 0; i < n; ++i) {
        w.o.push_back(3 * i);
        w.h1.push_back(3 * i + 1);
        w.h2.push_back(3 * i + 2);
        w.q.insert(w.q.end(), {kQo, kQh, kQh});
    }
    return w;
}

executor::H2OrderOutput profile(WaterOrderPlan& plan, const System& sys, std::vector<Frame> frames) {
    return std::get<executor::H2OrderOutput>(run(plan, sys, std::move(frames), 2));
}

TEST(WaterOrder, OrderedLayersInABoxAndAcrossItsBoundary) {
    // Slice 0 (z < 5): two waters pointing up; slice 1: one pointing down, and one whose hydrogens
    // cross the top face (oxygen at 9.9, hydrogens at 10.5 -> 0.5) and so point up once imaged.
    std::vector<Row4> rows;
    add_water(rows, {1, 1, 2}, 2, +1);
    add_water(rows, {4, 4, 3}, 2, +1);
    add_water(rows, {5, 5, 7}, 2, -1);
    add_water(rows, {2, 8, 9.9}, 2, +1);
    rows[11][2] -= 10.0f;  // the second hydrogen of the last water wrapped to the bottom
    const Waters w = waters(4);
    const System sys = make_system(rows.size());
    WaterOrderOptions opt;
    opt.n_slices = 2;
    WaterOrderPlan plan(w.o, w.h1, w.h2, w.q, opt);
    const Frame a{rows, FrameBox::orthorhombic(10, 10, 10), std::nullopt};
    Frame b{rows, FrameBox::orthorhombic(10, 10, 12), std::nullopt};
    b.rows[11][2] = 10.5f - 12.0f;  // the same hydrogen wrapped by the taller box
    const auto out = profile(plan, sys, {a, b});
    EXPECT_TRUE(out.used_box);
    EXPECT_EQ(out.n_frames, 2u);
    // The reported range uses the mean box length; each frame bins with its own box.
    EXPECT_EQ(out.bounds, (std::array<float, 2>{0.0f, 11.0f}));
    EXPECT_FLOAT_EQ(out.slice_width, 5.5f);
    EXPECT_EQ(out.counts, (std::vector<std::uint64_t>{4, 4}));
    EXPECT_NEAR(out.order[0], 1.0, 1e-6);
    EXPECT_NEAR(out.order[1], 0.0, 1e-6);  // one down, one up
    const double mu = 2.0 * kQh * 0.6 * kDebye;
    EXPECT_NEAR(out.dipole[2], mu, 1e-4);
    EXPECT_NEAR(out.dipole[5], 0.0, 1e-4);
    for (const std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_NEAR(out.dipole[i], 0.0, 1e-4) << i;
    EXPECT_EQ(out.dipole_rows, 2u);
    EXPECT_EQ(out.dipole_unit, "debye");
}

TEST(WaterOrder, IsotropicAndBoxlessBounds) {
    // Six waters along +-x, +-y, +-z at heights 0..5 (axis z, 1 Å bins from the oxygens' extent),
    // plus one with coincident atoms at the top (zero dipole: cos 0, still counted).
    std::vector<Row4> rows;
    int k = 0;
    for (int axis = 0; axis < 3; ++axis)
        for (const int sign : {+1, -1}) add_water(rows, {0, 0, static_cast<double>(k++)}, axis, sign);
    rows.insert(rows.end(), 3, row(0, 0, 6));
    const Waters w = waters(7);
    const System sys = make_system(rows.size());
    WaterOrderOptions opt;
    opt.bin = 1.0;
    opt.axis = 2;
    WaterOrderPlan plan(w.o, w.h1, w.h2, w.q, opt);
    Frame later{rows, FrameBox::none(), std::nullopt};
    later.rows[18][2] = 6.5f;  // beyond the first frame's range: left out
    const auto out = profile(plan, sys, {{rows, FrameBox::none(), std::nullopt}, later});
    EXPECT_FALSE(out.used_box);
    EXPECT_EQ(out.bounds, (std::array<float, 2>{0.0f, 6.0f}));
    ASSERT_EQ(out.counts.size(), 6u);
    // The water at hi = 6 joins the last slice (with the -z water at 5).
    EXPECT_EQ(out.counts, (std::vector<std::uint64_t>{2, 2, 2, 2, 2, 3}));
    EXPECT_NEAR(out.order[4], 1.0, 1e-6);
    EXPECT_NEAR(out.order[5], -2.0 / 3.0, 1e-6);
    double total = 0.0;
    for (std::size_t i = 0; i < 4; ++i) total += out.order[i];
    EXPECT_NEAR(total, 0.0, 1e-6);
    const double mu = 2.0 * kQh * 0.6 * kDebye;
    EXPECT_NEAR(out.dipole[0], mu, 1e-4);          // +x
    EXPECT_NEAR(out.dipole[3 * 3 + 1], -mu, 1e-4);  // -y
}

TEST(WaterOrder, EmptyListsAndErrors) {
    const System sys = make_system(6);
    std::vector<Row4> rows;
    add_water(rows, {0, 0, 0}, 2, +1);
    add_water(rows, {0, 0, 3}, 2, +1);
    const Frame f{rows, FrameBox::orthorhombic(10, 10, 10), std::nullopt};
    const Waters w = waters(2);
    WaterOrderPlan empty({}, {}, {}, w.q);
    auto out = profile(empty, sys, {f, f, f});
    EXPECT_EQ(out.n_frames, 3u);
    EXPECT_TRUE(out.order.empty());
    EXPECT_EQ(out.dipole_rows, 0u);
    EXPECT_EQ(out.dipole_cols, 3u);

    const auto parse = [&](WaterOrderOptions o, std::vector<double> q, std::string_view msg) {
        WaterOrderPlan p(w.o, w.h1, w.h2, std::move(q), o);
        quor_test::expect_error<TrajError>([&] { run(p, sys, {f}); }, TrajError::Kind::Parse, msg);
    };
    WaterOrderOptions o;
    o.axis = 5;
    parse(o, w.q, "h2order axis must be 0, 1, or 2");
    o = {};
    o.bin = -1;
    parse(o, w.q, "h2order bin must be finite and > 0");
    o = {};
    o.length_scale = INFINITY;
    parse(o, w.q, "h2order length_scale must be finite and > 0");
    parse({}, {0, 0, 0, 0, 0, NAN}, "h2order charges must contain only finite values");
    o = {};
    o.n_slices = 0;
    parse(o, w.q, "h2order n_slices must be > 0");

    WaterOrderPlan uneven({0, 3}, {1}, {2, 5}, w.q);
    expect_mismatch([&] { run(uneven, sys, {f}); }, "h2order oxygen/hydrogen index vectors must have identical length");
    WaterOrderPlan short_q(w.o, w.h1, w.h2, {1.0});
    expect_mismatch([&] { run(short_q, sys, {f}); },
                    charges_refusal("h2order charges length must match system atom count", 1, sys.n_atoms()));
    WaterOrderPlan outside({0, 3}, {1, 4}, {2, 6}, w.q);
    expect_mismatch([&] { run(outside, sys, {f}); }, "h2order water atom index out of bounds");
    WaterOrderPlan lost(w.o, w.h1, w.h2, w.q);
    expect_mismatch([&] { run(lost, sys, {f, {rows, FrameBox::none(), std::nullopt}}); },
                    "h2order currently requires orthorhombic or triclinic boxes when box metadata is present");
    o = {};
    o.bin = 1e-12;
    WaterOrderPlan huge(w.o, w.h1, w.h2, w.q, o);
    expect_mismatch([&] { run(huge, sys, {f}); }, "h2order slice count is too large");
}

}  // namespace
}  // namespace plans_solvent_water_order_test
}  // namespace quor_engine::plans
