// Density maps and linear densities on hand-placed atoms: bin layouts from boxes and from the
// selection, units, weights, filters and the option errors.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/density_map.hpp"
#include "quor_engine/plans/charges.hpp"

namespace quor_engine::plans {
namespace plans_solvent_density_map_test {
namespace {

using namespace testing;
using executor::DensityMapOutput;

Frame at(std::vector<Row4> rows, FrameBox box = FrameBox::none()) { return Frame{std::move(rows), box, 0.0f}; }

DensityMapOutput densmap(DensityMapPlan& plan, const System& sys, std::vector<Frame> frames) {
    return std::get<DensityMapOutput>(run(plan, sys, std::move(frames)));
}

TEST(DensityMap, BoxGridUnitsAndFilters) {
    // A 4 x 2 x 10 box, 2 x 2 cells of 2 x 1: atoms in cells (0, 0) twice, (1, 1) once; one atom
    // wrapped in from x = -1 (cell 1), one above xmax.
    const System sys = make_system(5);
    const FrameBox box = FrameBox::orthorhombic(4, 2, 10);
    const Frame f = at({row(0.5, 0.5, 1), row(1, 0.2, 2), row(3, 1.5, 3), row(-1, 0.5, 4), row(0.5, 0.5, 9)}, box);
    DensityMapOptions opt;
    opt.bin = 2.0;
    opt.n2 = 2;
    opt.unit = DensityUnit::Count;
    opt.xmax = 5.0;
    DensityMapPlan count(sel({0, 1, 2, 3, 4}), opt);
    auto out = densmap(count, sys, {f, f});
    EXPECT_EQ(out.rows, 2u);
    EXPECT_EQ(out.cols, 2u);
    EXPECT_EQ(out.matrix, (std::vector<float>{2, 0, 1, 1}));
    EXPECT_EQ(out.unit, "count");
    EXPECT_TRUE(out.used_box);
    EXPECT_EQ(out.axis1, (std::vector<float>{1, 3}));
    EXPECT_EQ(out.axis2, (std::vector<float>{0.5, 1.5}));
    EXPECT_EQ(out.bin_width, (std::array<float, 2>{2, 1}));

    opt.unit = DensityUnit::AreaDensity;  // per cell area 2 Å^2 = 0.02 nm^2
    DensityMapPlan area(sel({0, 1, 2, 3, 4}), opt);
    EXPECT_EQ(densmap(area, sys, {f}).matrix, (std::vector<float>{100, 0, 50, 50}));
    EXPECT_EQ(densmap(area, sys, {f}).unit, "nm-2");
    opt.unit = DensityUnit::NumberDensity;  // per cell volume 20 Å^3 = 0.02 nm^3
    DensityMapPlan per_a(sel({0, 1, 2, 3, 4}), opt);
    out = densmap(per_a, sys, {f});
    EXPECT_NEAR(out.matrix[0], 2 / 0.02, 1e-3);
    EXPECT_EQ(out.unit, "nm-3");
    // The same map laid out in nanometres: the layout scales, the densities stay per nm^3.
    opt.length_scale = 0.1;                 // cell volume 0.02, xmax 5 now excludes nothing below 0.5
    opt.bin = 0.2;
    opt.xmax = 0.5;
    DensityMapPlan number(sel({0, 1, 2, 3, 4}), opt);
    out = densmap(number, sys, {f});
    EXPECT_NEAR(out.matrix[0], 2 / 0.02, 1e-3);
    EXPECT_NEAR(out.matrix[2], 1 / 0.02, 1e-3);

    // xmin alone still filters, without validation of the missing upper limit.
    DensityMapOptions low;
    low.unit = DensityUnit::Count;
    low.n1 = 1;
    low.n2 = 1;
    low.xmin = 3.5;
    DensityMapPlan filtered(sel({0, 1, 2, 3, 4}), low);
    EXPECT_EQ(densmap(filtered, sys, {f}).matrix, (std::vector<float>{2}));
}

TEST(DensityMap, BoundsFromTheSelectionAndEmptyRuns) {
    const System sys = make_system(3);
    DensityMapOptions opt;
    opt.unit = DensityUnit::Count;
    opt.bin = 1.0;
    opt.average = parse_axis_text(" X ");
    // Plane axes y, z; bounds from frame 0: y 0..2, z 5..7, two cells each. The second frame's box is
    // ignored; its atom at z = 8 is dropped and the one at the upper bound lands in the last cell.
    DensityMapPlan plan(sel({0, 1, 2}), opt);
    auto out = densmap(plan, sys,
                       {at({row(0, 0, 5), row(0, 2, 7), row(9, 1.5, 5.5)}),
                        at({row(0, 0, 8), row(0, 2, 7), row(9, 1.5, 5.5)}, FrameBox::orthorhombic(50, 50, 50))});
    EXPECT_FALSE(out.used_box);
    EXPECT_EQ(out.plane_axes, (std::array<std::size_t, 2>{1, 2}));
    EXPECT_EQ(out.bounds, (std::array<float, 4>{0, 2, 5, 7}));
    EXPECT_EQ(out.matrix, (std::vector<float>{0.5, 0, 1, 1}));

    // All atoms on one point: one cell of the target width.
    DensityMapPlan flat(sel({0, 1}), opt);
    out = densmap(flat, sys, {at({row(1, 1, 1), row(1, 1, 1), row(0, 0, 0)})});
    EXPECT_EQ(out.rows, 1u);
    EXPECT_EQ(out.bounds, (std::array<float, 4>{1, 2, 1, 2}));

    DensityMapPlan empty(sel({}), opt);
    out = densmap(empty, sys, {at({row(0, 0, 0), row(0, 0, 0), row(0, 0, 0)}), at({row(0, 0, 0), row(0, 0, 0), row(0, 0, 0)})});
    EXPECT_EQ(out.n_frames, 2u);
    EXPECT_TRUE(out.matrix.empty());
    EXPECT_EQ(out.rows, 0u);

    // No frames (a reader already at its end): cells given by count keep their number, with no
    // place (NaN centres and bounds) and nothing averaged; a grid sized by `bin` has no cells.
    opt.n2 = 2;
    DensityMapPlan idle(sel({0, 1}), opt);
    out = densmap(idle, sys, {});
    EXPECT_EQ(out.rows, 0u);
    EXPECT_EQ(out.cols, 2u);
    EXPECT_TRUE(out.axis1.empty() && out.matrix.empty());
    ASSERT_EQ(out.axis2.size(), 2u);
    EXPECT_TRUE(std::isnan(out.axis2[0]) && std::isnan(out.bounds[0]) && std::isnan(out.bin_width[1]));
    opt.n1 = 3;
    DensityMapPlan counted(sel({0, 1}), opt);
    out = densmap(counted, sys, {});
    EXPECT_EQ(out.rows, 3u);
    ASSERT_EQ(out.matrix.size(), 6u);
    EXPECT_TRUE(std::isnan(out.matrix[5]));
}

TEST(DensityMap, OptionAndFrameErrors) {
    const System sys = make_system(1);
    const std::vector<Frame> frames{at({row(0, 0, 0)}, FrameBox::orthorhombic(5, 5, 5))};
    auto parse_error = [&](DensityMapOptions o, std::string_view message) {
        DensityMapPlan p(sel({0}), o);
        quor_test::expect_error<TrajError>([&] { run(p, sys, frames); }, TrajError::Kind::Parse, message);
    };
    DensityMapOptions o;
    o.average = parse_axis_text("w");
    parse_error(o, "densmap average axis must be 0, 1, or 2");
    o = {};
    o.bin = std::nan("");
    parse_error(o, "densmap bin must be finite and > 0");
    o = {};
    o.length_scale = 0;
    parse_error(o, "densmap length_scale must be finite and > 0");
    o = {};
    o.n1 = 0;
    parse_error(o, "densmap n1 must be > 0");
    o = {};
    o.n2 = 0;
    parse_error(o, "densmap n2 must be > 0");
    o = {};
    o.xmin = 2;
    o.xmax = 1;
    parse_error(o, "densmap requires finite xmin/xmax with xmax >= xmin");
    quor_test::expect_error<TrajError>([] { parse_density_unit("bogus"); }, TrajError::Kind::Parse,
                                       "densmap unit must be one of nm-3, nm-2, count");
    EXPECT_EQ(parse_density_unit(" Column_Density"), DensityUnit::AreaDensity);

    // A box in the first frame must stay orthorhombic; a huge box is refused, not allocated.
    DensityMapPlan follow(sel({0}), {});
    expect_mismatch([&] { run(follow, sys, {frames[0], at({row(0, 0, 0)})}); },
                    "densmap currently requires orthorhombic boxes when box metadata is present");
    DensityMapOptions tiny;
    tiny.bin = 1e-6;
    DensityMapPlan huge(sel({0}), tiny);
    expect_mismatch([&] { run(huge, sys, {at({row(0, 0, 0)}, FrameBox::orthorhombic(1e4, 1e4, 5))}); },
                    "densmap grid is too large");
    DensityMapPlan nan_bounds(sel({0}), {});
    expect_mismatch([&] { run(nan_bounds, sys, {at({row(std::nan(""), 0, 0)})}); },
                    "densmap could not determine bounds from the selected atoms");
}

TEST(LinearDensity, SlicesWeightsAndNormalisation) {
    // Masses 1, 2, 3; atoms at z 0.5, 1.5, 4 (= hi with the range below) and one below the range.
    const System sys = make_system(4, {1, 2, 3, 4});
    const Frame f = at({row(0, 0, 0.5), row(0, 0, 1.5), row(0, 0, 4), row(0, 0, -1)}, FrameBox::orthorhombic(2, 5, 10));
    LinearDensityOptions opt;
    opt.range = std::pair{0.0, 4.0};
    opt.bin = 2.0;
    opt.weight = parse_density_weight("Mass");
    opt.norm = parse_density_norm("density");  // slice volume 2 x 5 x 2 = 20 from the box
    LinearDensityPlan plan(sel({0, 1, 2, 3}), opt);
    auto m = matrix(run(plan, sys, {f, f}));
    ASSERT_EQ(m.rows, 2u);
    ASSERT_EQ(m.cols, 3u);
    EXPECT_EQ(m.data, (std::vector<float>{1, 3.0f / 20, 3, 3, 3.0f / 20, 3}));

    opt.weight = DensityWeight::Charge;
    opt.cross_section_area = 4.0;
    LinearDensityPlan charged = LinearDensityPlan(sel({0, 1, 2}), opt).with_charges({0.5, -1, 2, 0});
    m = matrix(run(charged, sys, {at(f.rows)}));  // no box: the area serves the normalisation
    EXPECT_NEAR(m.data[1], -0.5 / 8, 1e-7);
    EXPECT_NEAR(m.data[4], 2.0 / 8, 1e-7);

    // The box sets the slices and wraps: z = -1 becomes 9 in a 10-long box, slice 2 of 3 (n = 3).
    LinearDensityOptions boxed;
    boxed.bin = 3.0;
    LinearDensityPlan periodic(sel({0, 1, 2, 3}), boxed);
    m = matrix(run(periodic, sys, {f}));
    ASSERT_EQ(m.rows, 3u);
    EXPECT_NEAR(m.data[0], 10.0 / 6, 1e-6);
    EXPECT_EQ(m.data[2], 2.0f);
    EXPECT_EQ(m.data[5], 1.0f);
    EXPECT_EQ(m.data[8], 1.0f);

    // Density over box-following slices: each frame by its own slice volume. A box that keeps its
    // volume while its height grows by 25 % (pressure coupling) keeps one atom per 25 A^3 slice; a
    // fixed box still divides by `bin` (3 here, where the realised slices are 10 / 3 thick).
    LinearDensityOptions coupled;
    coupled.bin = 2.5;
    coupled.norm = DensityNorm::Density;
    const auto layer = [](double lx, double lz) {
        return at({row(0, 0, 0.1 * lz), row(0, 0, 0.4 * lz), row(0, 0, 0.6 * lz), row(0, 0, 0.9 * lz)},
                  FrameBox::orthorhombic(static_cast<float>(lx), 5, static_cast<float>(lz)));
    };
    LinearDensityPlan npt(sel({0, 1, 2, 3}), coupled);
    m = matrix(run(npt, sys, {layer(2, 10), layer(1.6, 12.5)}));
    ASSERT_EQ(m.rows, 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(m.data[3 * i + 1], 1.0 / 25, 1e-7) << i;
        EXPECT_EQ(m.data[3 * i + 2], 1.0f);
    }
    coupled.bin = 3.0;
    LinearDensityPlan fixed(sel({0, 1, 2, 3}), coupled);
    m = matrix(run(fixed, sys, {f, f}));
    EXPECT_NEAR(m.data[1], 2.0 / 30, 1e-7);
    EXPECT_NEAR(m.data[7], 1.0 / 30, 1e-7);

    LinearDensityPlan empty(sel({}), {});
    m = matrix(run(empty, sys, {f}));
    EXPECT_EQ(m.rows, 0u);
    EXPECT_EQ(m.cols, 3u);
}

TEST(LinearDensity, Errors) {
    const System sys = make_system(2, {1});
    const std::vector<Frame> boxed{at({row(0, 0, 0), row(0, 0, 1)}, FrameBox::orthorhombic(5, 5, 5))};
    auto error = [&](LinearDensityOptions o, TrajError::Kind kind, std::string_view message,
                     std::optional<std::vector<double>> charges = std::nullopt, std::vector<Frame> frames = {}) {
        LinearDensityPlan p(sel({0, 1}), o);
        if (charges) p = std::move(p).with_charges(*charges);
        quor_test::expect_error<TrajError>([&] { run(p, sys, frames.empty() ? boxed : frames); }, kind, message);
    };
    using K = TrajError::Kind;
    LinearDensityOptions o;
    o.axis = 3;
    error(o, K::Parse, "lineardensity axis must be 0, 1, or 2");
    o = {};
    o.bin = -1;
    error(o, K::Parse, "lineardensity bin must be finite and > 0");
    o = {};
    o.length_scale = INFINITY;
    error(o, K::Parse, "lineardensity length_scale must be finite and > 0");
    o = {};
    o.range = std::pair{1.0, 1.0};
    error(o, K::Parse, "lineardensity range must be finite with max > min");
    o = {};
    o.cross_section_area = 0.0;
    error(o, K::Parse, "lineardensity cross_section_area must be finite and > 0");
    o = {};
    o.weight = DensityWeight::Charge;
    error(o, K::Mismatch, charges_refusal("lineardensity charge weighting requires one charge per atom", 1, sys.n_atoms()),
          std::vector<double>{1});
    o = {};
    o.weight = DensityWeight::Mass;
    error(o, K::Mismatch, "lineardensity mass weighting requires per-atom masses");
    o = {};
    error(o, K::Mismatch, "lineardensity requires orthorhombic boxes after box initialization", std::nullopt,
          {boxed[0], at(boxed[0].rows)});
    o.norm = DensityNorm::Density;
    o.range = std::pair{0.0, 1.0};
    error(o, K::Mismatch, "lineardensity density normalization requires box metadata or cross_section_area",
          std::nullopt, {at(boxed[0].rows)});
    // A box with a zero edge has no cross-section to normalise by: it counts as no box.
    error(o, K::Mismatch, "lineardensity density normalization requires box metadata or cross_section_area",
          std::nullopt, {at(boxed[0].rows, FrameBox::orthorhombic(5, 0, 5))});
    quor_test::expect_error<TrajError>([] { parse_density_weight("volume"); }, TrajError::Kind::Parse,
                                       "lineardensity weight must be one of number, mass, charge");
    quor_test::expect_error<TrajError>([] { parse_density_norm("mass"); }, TrajError::Kind::Parse,
                                       "lineardensity norm must be one of count, density");
    LinearDensityPlan outside(sel({0, 5}), {});
    expect_mismatch([&] { run(outside, sys, boxed); }, "lineardensity atom index out of bounds");
}

}  // namespace
}  // namespace plans_solvent_density_map_test
}  // namespace quor_engine::plans
