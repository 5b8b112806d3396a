// GIST plans: grid placement, voxel faces and orientation bins, frame selection, the direct energies
// against a brute-force pair sum over periodic images, grid totals against per-voxel sums, the
// device paths against the CPU through the host backend, and a real TIP3P water box.

#include <cmath>
#include <numeric>
#include <random>

#include "../../executor/test_support.hpp"
#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/solvent/gist.hpp"
#include "quor_io/dcd.hpp"

namespace quor_engine::plans::gist {
namespace plans_solvent_gist_test {
namespace {

using namespace testing;
using executor::Matrix;
using quor_core::Vec3d;

Frame at(std::vector<Row4> rows, FrameBox box = FrameBox::none()) { return Frame{std::move(rows), box, 0.0f}; }

std::vector<std::uint32_t> iota(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

template <class Fn>
void expect_parse(Fn&& fn, std::string_view message) {
    quor_test::expect_error<TrajError>(fn, TrajError::Kind::Parse, message);
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(GistSupport, OrientationBinsAndResultMatrix) {
    using grid_support::orientation_bin;
    const Vec3d x{1, 0, 0};
    EXPECT_EQ(orientation_bin({-2, 0, 0}, x, 12), 0u);
    EXPECT_EQ(orientation_bin({0, 3, 0}, x, 12), 6u);
    EXPECT_EQ(orientation_bin({5, 0, 0}, x, 12), 11u);
    EXPECT_EQ(orientation_bin({1, 0, 0}, x, 1), 0u);
    EXPECT_FALSE(orientation_bin({0, 0, 0}, x, 12));
    EXPECT_FALSE(orientation_bin(x, {0, 0, 0}, 12));
    EXPECT_EQ(grid_support::sorted_unique_indices({5, 2, 5}), (std::vector<std::uint64_t>{2, 5}));

    const Matrix empty = matrix(scaling::finalize_counts_orientation({}, {}, {0, 0, 0}, 3));
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 4u);
    const Matrix m = matrix(scaling::finalize_counts_orientation({7, 16777217}, {1, 2, 3, 4}, {2, 1, 1}, 2));
    EXPECT_EQ(m.data, (std::vector<float>{7, 1, 2, 16777216.0f, 3, 4}));  // past 2^24 the f32 rounds
    expect_mismatch([] { scaling::finalize_counts_orientation({1, 2}, {1, 2, 3}, {2, 1, 1}, 2); },
                    "gist output buffer shape mismatch");
}

// Four waters (atoms 1..12) around a solute atom 0 at the origin; grid 2 x 2 x 2 of spacing 1 from
// (-1, -1, -1). Water 0: oxygen on the grid's lower corner faces, dipole pointing at the solute.
// Water 1: oxygen on the upper x face (outside). Water 2: hydrogens on the oxygen (counted, not
// binned). Water 3: hydrogen index beyond the frame (counted, not binned).
struct SmallGrid {
    System system = make_system(13);
    std::vector<std::uint32_t> o{1, 4, 7, 10}, h1{2, 5, 8, 99}, h2{3, 6, 9, 12};
    std::vector<bool> valid{true, true, true, true};

    Frame frame(double shift = 0.0) const {
        return at({row(0, 0, 0),
                   row(-1, -1, -1), row(-0.5, -0.5 + shift, -0.5), row(-0.5, -0.5 - shift, -0.5),
                   row(1, 0.5, 0.5), row(1.1, 0.5, 0.5), row(1.1, 0.6, 0.5),
                   row(0.5, 0.5, 0.5), row(0.5, 0.5, 0.5), row(0.5, 0.5, 0.5),
                   row(0.5, -0.5, 0.5), row(0.6, -0.5, 0.5), row(0.6, -0.4, 0.5)});
    }
    GistGridPlan given(std::uint32_t bins = 4) const {
        return GistGridPlan::make(o, h1, h2, valid, sel({0}), 1.0, {-1, -1, -1}, {2, 2, 2}, bins);
    }
};

TEST(GistGrid, VoxelFacesOrientationsAndFrameSelection) {
    const SmallGrid g;
    GistGridPlan plan = g.given();
    const Matrix m = matrix(run(plan, g.system, {g.frame(), g.frame(0.1), g.frame()}));
    ASSERT_EQ(m.rows, 8u);
    ASSERT_EQ(m.cols, 5u);
    EXPECT_EQ(plan.n_frames(), 3u);
    auto at_voxel = [&](std::size_t v, std::size_t c) { return m.data[v * m.cols + c]; };
    // Water 0 in voxel 0, its dipole (+0.5 on each axis) opposite to r = O - centre: cos = -1.
    EXPECT_EQ(at_voxel(0, 0), 3.0f);
    EXPECT_EQ(at_voxel(0, 1), 3.0f);
    // Water 2 in voxel (1, 1, 1) = 7, never binned; water 3 in voxel (1, 0, 1) = 5, never binned.
    EXPECT_EQ(at_voxel(7, 0), 3.0f);
    EXPECT_EQ(at_voxel(5, 0), 3.0f);
    float total = 0, binned = 0;
    for (std::size_t v = 0; v < m.rows; ++v) {
        total += at_voxel(v, 0);
        for (std::size_t b = 1; b < m.cols; ++b) binned += at_voxel(v, b);
    }
    EXPECT_EQ(total, 9.0f);  // water 1 (upper face) never counts
    EXPECT_EQ(binned, 3.0f);

    // Frames [5, 2, 5] act as [2, 5]; max_frames caps the used frames.
    GistGridPlan picked = g.given();
    picked.with_frame_indices(std::vector<std::uint64_t>{5, 2, 5});
    const std::vector<Frame> six(6, g.frame());
    EXPECT_EQ(matrix(run(picked, g.system, six, 4)).data[0], 2.0f);
    EXPECT_EQ(picked.n_frames(), 2u);
    GistGridPlan capped = g.given();
    capped.max_frames = 1;
    EXPECT_EQ(matrix(run(capped, g.system, six)).data[0], 1.0f);

    // No water: every used frame counts and the matrix is zero; bins 0 act as 1.
    GistGridPlan dry = GistGridPlan::make({}, {}, {}, {}, sel({}), 1.0, {0, 0, 0}, {1, 1, 1}, 0);
    const Matrix dm = matrix(run(dry, g.system, {g.frame(), g.frame()}));
    EXPECT_EQ(dm.cols, 2u);
    EXPECT_EQ(dm.data, (std::vector<float>{0, 0}));
    EXPECT_EQ(dry.n_frames(), 2u);

    GistGridPlan bad = GistGridPlan::make({20}, {2}, {3}, {true}, sel({0}), 1.0, {0, 0, 0}, {1, 1, 1}, 1);
    expect_mismatch([&] { run(bad, g.system, {g.frame()}); }, "gist oxygen index out of bounds");
    GistGridPlan far_solute = GistGridPlan::make(g.o, g.h1, g.h2, g.valid, sel({13}), 1.0, {0, 0, 0}, {1, 1, 1}, 1);
    expect_mismatch([&] { run(far_solute, g.system, {g.frame()}); }, "gist solute selection index out of bounds");
}

TEST(GistGrid, ConstructorChecksAndGridsTooLarge) {
    const SmallGrid g;
    expect_parse([&] { GistGridPlan::make(g.o, g.h1, g.h2, g.valid, sel({}), 0.0, {}, {1, 1, 1}, 1); },
                 "gist spacing must be > 0");
    expect_parse([&] { GistGridPlan::make(g.o, g.h1, g.h2, g.valid, sel({}), 1.0, {}, {0, 4, 4}, 1); },
                 "gist dims must be positive");
    expect_mismatch([&] { GistGridPlan::make(g.o, g.h1, {1}, g.valid, sel({}), 1.0, {}, {1, 1, 1}, 1); },
                    "gist water index vectors must have identical length");
    expect_parse([&] { GistGridPlan::make_auto(g.o, g.h1, g.h2, g.valid, sel({}), -1.0, 0.5, 1); },
                 "gist spacing must be > 0");
    expect_mismatch([&] { GistGridPlan::make_auto(g.o, {}, g.h2, g.valid, sel({}), 1.0, -1.0, 1); },
                    "gist water index vectors must have identical length");
    expect_parse([&] { GistGridPlan::make_auto(g.o, g.h1, g.h2, g.valid, sel({}), 1.0, -1.0, 1); },
                 "gist padding must be non-negative");
    // Grids whose histograms cannot be held are refused before anything is allocated.
    expect_mismatch([&] { GistGridPlan::make(g.o, g.h1, g.h2, g.valid, sel({}), 1.0, {}, {1u << 22, 1u << 22, 1u << 22}, 12); },
                    "gist grid is too large");
    GistGridPlan fine = GistGridPlan::make_auto(g.o, g.h1, g.h2, g.valid, sel({}), 1e-7, 0.0, 12);
    expect_mismatch([&] { run(fine, g.system, {g.frame()}); }, "gist grid is too large");
}

TEST(GistGrid, AutomaticPlacement) {
    const SmallGrid g;
    // One solute atom and no padding: a single voxel whose lower corner is the atom; an oxygen on
    // it counts.
    GistGridPlan one = GistGridPlan::make_auto({0}, {2}, {3}, {false}, sel({0}), 0.5, 0.0, 12);
    const Matrix m = matrix(run(one, g.system, {g.frame()}));
    EXPECT_EQ(one.dims(), (std::array<std::size_t, 3>{1, 1, 1}));
    EXPECT_EQ(one.origin(), (Vec3d{0, 0, 0}));
    EXPECT_EQ(m.data[0], 1.0f);

    // Solute spanning x 0..2.2, padding 0.5, spacing 0.5: 7 voxels from -0.5.
    const System two = make_system(2);
    GistGridPlan span = GistGridPlan::make_auto({}, {}, {}, {}, sel({0, 1}), 0.5, 0.5, 12);
    run(span, two, {at({row(0, 0, 0), row(2.2, 0, 0)})});
    EXPECT_EQ(span.dims(), (std::array<std::size_t, 3>{7, 2, 2}));
    EXPECT_DOUBLE_EQ(span.origin()[0], -0.5);
    // A second run places its grid anew.
    run(span, two, {at({row(1, 0, 0), row(2.2, 0, 0)})});
    EXPECT_EQ(span.dims(), (std::array<std::size_t, 3>{5, 2, 2}));
    EXPECT_DOUBLE_EQ(span.origin()[0], 0.5);

    // An empty solute means every atom; no used frame gives no rows.
    GistGridPlan all = GistGridPlan::make_auto({}, {}, {}, {}, sel({}), 1.0, 0.0, 12);
    run(all, g.system, {g.frame()});
    EXPECT_EQ(all.origin(), (Vec3d{-1, -1, -1}));
    EXPECT_EQ(all.dims(), (std::array<std::size_t, 3>{3, 2, 2}));  // x reaches 1.1
    GistGridPlan none = GistGridPlan::make_auto({}, {}, {}, {}, sel({}), 1.0, 0.0, 12);
    none.max_frames = 0;
    const Matrix empty = matrix(run(none, g.system, {g.frame()}));
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 13u);
}

// ---- Direct energies ----------------------------------------------------------------------------

// 1 / (4 pi eps0) in kJ mol^-1 Å e^-2: these frames are read as ångström (length_scale 1).
constexpr double kCoulomb = 1389.35456;

// A periodic orthorhombic box of 3 nm: two solute atoms, then five three-site waters. Water 3 sits
// across the boundary from solute atom 0 (close only through the periodic image) and outside the
// grid; water 2 has no energy atoms.
struct TinyBox {
    static constexpr std::size_t kWaters = 5;
    System system = make_system(2 + 3 * kWaters);
    std::vector<double> q, sigma, eps;
    std::vector<GistException> exceptions;
    double cutoff = 1.2, L = 3.0;

    TinyBox() {
        q = {1.0, -0.5};
        sigma = {0.3, 0.25};
        eps = {0.5, 0.2};
        for (std::size_t w = 0; w < kWaters; ++w) {
            q.insert(q.end(), {-0.834, 0.417, 0.417});
            sigma.insert(sigma.end(), {0.315, 0.0, 0.0});
            eps.insert(eps.end(), {0.636, 0.0, 0.0});
        }
        // Solute 1 with water 0's oxygen: first switched on strongly, then (reversed) switched off.
        exceptions = {{1, 2, 5.0, 0.3, 1.0}, {2, 1, 0.0, 0.0, 0.0}};
    }
    std::vector<std::uint32_t> offsets() const { return {0, 3, 6, 6, 9, 12}; }
    std::vector<std::uint32_t> atoms() const {
        std::vector<std::uint32_t> a;
        for (std::uint32_t w = 0; w < kWaters; ++w)
            if (w != 2) a.insert(a.end(), {2 + 3 * w, 3 + 3 * w, 4 + 3 * w});
        return a;
    }
    Frame frame(double shift) const {
        std::vector<Row4> r{row(0.2, 1.5, 1.5), row(0.6 + shift, 1.5, 1.5)};
        const std::array<std::array<double, 3>, kWaters> oxy{
            {{0.47, 1.1, 1.5}, {0.9 + shift, 1.8, 1.3}, {0.3, 1.9, 1.8}, {2.85, 1.5, 1.45}, {0.72, 1.35, 1.95}}};
        for (const auto& o : oxy) {
            r.push_back(row(o[0], o[1], o[2]));
            r.push_back(row(o[0] + 0.08, o[1] + 0.05, o[2]));
            r.push_back(row(o[0] - 0.03, o[1] + 0.09, o[2] + 0.02));
        }
        return at(std::move(r), FrameBox::orthorhombic(3, 3, 3));
    }
    GistDirectPlan plan(bool periodic = true) const {
        std::vector<std::uint32_t> o, h1, h2;
        for (std::uint32_t w = 0; w < kWaters; ++w) {
            o.push_back(2 + 3 * w);
            h1.push_back(3 + 3 * w);
            h2.push_back(4 + 3 * w);
        }
        return GistDirectPlan::make_auto(o, h1, h2, std::vector<bool>(kWaters, true), offsets(), 0.25, 0.5, cutoff,
                                         atoms(), {0, 1}, q, sigma, eps, exceptions, 8, periodic);
    }

    // The pair energy by an independent route: the nearest of the 27 images.
    double pair(const Frame& f, std::uint32_t a, std::uint32_t b) const {
        double best = 1e300;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                for (int k = -1; k <= 1; ++k) {
                    const double dx = double(f.rows[a][0]) - double(f.rows[b][0]) + i * L;
                    const double dy = double(f.rows[a][1]) - double(f.rows[b][1]) + j * L;
                    const double dz = double(f.rows[a][2]) - double(f.rows[b][2]) + k * L;
                    best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
                }
        if (best > cutoff) return 0.0;
        if ((a == 1 && b == 2) || (a == 2 && b == 1)) return 0.0;
        const double s = 0.5 * (sigma[a] + sigma[b]), e = std::sqrt(eps[a] * eps[b]);
        const double lj = e == 0 || s == 0 ? 0.0 : 4 * e * (std::pow(s / best, 12) - std::pow(s / best, 6));
        return kCoulomb * q[a] * q[b] / best + lj;
    }
    // Per-water solute-water energy and half of the water-water energy.
    std::pair<std::vector<double>, std::vector<double>> reference(const Frame& f) const {
        std::vector<double> sw(kWaters, 0.0), ww(kWaters, 0.0);
        const auto off = offsets();
        const auto at = atoms();
        for (std::size_t w = 0; w < kWaters; ++w)
            for (std::uint32_t i = off[w]; i < off[w + 1]; ++i) {
                for (const std::uint32_t s : {0u, 1u}) sw[w] += pair(f, at[i], s);
                for (std::size_t v = 0; v < kWaters; ++v)
                    if (v != w)
                        for (std::uint32_t j = off[v]; j < off[v + 1]; ++j) ww[w] += 0.5 * pair(f, at[i], at[j]);
            }
        return {sw, ww};
    }
    std::optional<std::size_t> voxel(const GistDirectPlan& p, const Frame& f, std::size_t w) const {
        std::array<std::size_t, 3> i{};
        for (int k = 0; k < 3; ++k) {
            const double x = (double(f.rows[2 + 3 * w][k]) - p.origin()[k]) / 0.25;
            if (x < 0 || x >= double(p.dims()[k])) return std::nullopt;
            i[k] = static_cast<std::size_t>(x);
        }
        return i[0] + p.dims()[0] * (i[1] + p.dims()[1] * i[2]);
    }
};

TEST(GistDirect, EnergiesEqualABruteForcePairSumAndGridTotalsEqualVoxelSums) {
    const TinyBox box;
    const std::vector<Frame> frames{box.frame(0.0), box.frame(0.07)};
    GistDirectPlan plan = box.plan();
    plan.record_frame_energies = true;
    plan.record_pme_frame_totals = true;
    const Matrix m = matrix(run(plan, box.system, frames, 1));
    ASSERT_EQ(plan.n_frames(), 2u);
    ASSERT_EQ(m.rows, plan.energy_sw_direct().size());

    std::vector<double> want_sw(m.rows, 0.0), want_ww(m.rows, 0.0);
    double native_sw = 0, native_ww = 0;
    std::size_t n_inside = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto [sw, ww] = box.reference(frames[f]);
        EXPECT_NEAR(plan.native_pme_sw_frame()[f], sum(sw), 1e-9);
        EXPECT_NEAR(plan.native_pme_ww_frame()[f], sum(ww), 1e-9);
        for (std::size_t w = 0; w < TinyBox::kWaters; ++w) {
            const auto v = box.voxel(plan, frames[f], w);
            EXPECT_EQ(v.has_value(), w != 3) << "water " << w;
            if (!v) continue;
            ++n_inside;
            want_sw[*v] += sw[w];
            want_ww[*v] += ww[w];
        }
        native_sw += sum(sw);
        native_ww += sum(ww);
    }
    // Water 3 is near solute atom 0 only through the boundary: it must carry energy.
    EXPECT_GT(std::abs(box.reference(frames[0]).first[3]), 1.0);
    for (std::size_t v = 0; v < m.rows; ++v) {
        EXPECT_NEAR(plan.energy_sw_direct()[v], want_sw[v], 1e-9) << v;
        EXPECT_NEAR(plan.energy_ww_direct()[v], want_ww[v], 1e-9) << v;
    }
    EXPECT_NEAR(plan.direct_sw_total(), sum(plan.energy_sw_direct()), 1e-9);
    EXPECT_NEAR(plan.direct_ww_total(), sum(plan.energy_ww_direct()), 1e-9);
    EXPECT_NEAR(plan.direct_sw_total(), sum(plan.direct_sw_frame()), 1e-9);
    EXPECT_NEAR(plan.direct_ww_total(), sum(plan.frame_ww()), 1e-9);
    EXPECT_GT(std::abs(native_sw - plan.direct_sw_total()), 1.0);  // the outside water is left out
    float counted = 0;
    for (std::size_t v = 0; v < m.rows; ++v) counted += m.data[v * m.cols];
    EXPECT_EQ(counted, float(n_inside));  // the empty water 2 still counts

    // The sparse record: voxels ascending per frame, offsets closing each frame.
    ASSERT_EQ(plan.frame_offsets().size(), 3u);
    EXPECT_EQ(plan.frame_offsets()[0], 0u);
    EXPECT_EQ(plan.frame_offsets()[2], plan.frame_cells().size());
    for (std::size_t k = 1; k < plan.frame_offsets()[1]; ++k)
        EXPECT_LT(plan.frame_cells()[k - 1], plan.frame_cells()[k]);

    // Without periodicity water 3 no longer sees solute atom 0; a frame without a box fails when
    // periodic.
    GistDirectPlan open = box.plan(false);
    open.record_pme_frame_totals = true;
    run(open, box.system, {box.frame(0.0)});
    EXPECT_GT(std::abs(open.native_pme_sw_frame()[0] - plan.native_pme_sw_frame()[0]), 1.0);
    GistDirectPlan boxless = box.plan();
    Frame bare = box.frame(0.0);
    bare.box = FrameBox::none();
    expect_mismatch([&] { run(boxless, box.system, {box.frame(0.0), bare}, 1); },
                    "gist direct with periodic=true requires box vectors");

    // Recording with no used frame leaves offsets [0].
    GistDirectPlan idle = box.plan();
    idle.record_frame_energies = true;
    idle.max_frames = 0;
    EXPECT_EQ(matrix(run(idle, box.system, frames)).rows, 0u);
    EXPECT_EQ(idle.frame_offsets(), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(idle.frame_cells().empty());
}

TEST(GistDirect, PairEnergyRules) {
    // Two one-atom "waters" and a one-atom solute, on the x axis, no box.
    const System sys = make_system(3);
    auto plan = [](std::vector<GistException> ex, double cutoff, std::vector<double> sigma) {
        return GistDirectPlan::make_auto({0, 1}, {0, 1}, {0, 1}, {false, false}, {0, 1, 2}, 1.0, 0.5, cutoff, {0, 1},
                                         {2}, {1.0, -1.0, 0.5}, sigma, {0.4, 0.9, 0.0}, ex, 1, false);
    };
    const Frame f = at({row(0, 0, 0), row(1, 0, 0), row(0, 0, 0)});
    const GistBox none;
    quor_core::FrameChunk chunk;
    chunk.coords = f.rows;
    chunk.n_atoms = 3;
    chunk.n_frames = 1;
    const GistDirectPlan p = plan({}, 1.0, {0.2, 0.4, 0.3});
    const std::vector<std::uint32_t> a{0}, b{1}, s{2};
    const double x6 = std::pow(0.3, 6);
    EXPECT_NEAR(p.group_energy(chunk, 0, a, b, none), -kCoulomb + 4 * 0.6 * (x6 * x6 - x6), 1e-12);  // r = cutoff
    EXPECT_EQ(p.group_energy(chunk, 0, a, s, none), 0.0);   // r = 0
    EXPECT_EQ(p.group_energy(chunk, 0, a, a, none), 0.0);   // same atom
    EXPECT_EQ(plan({}, 0.999, {0.2, 0.4, 0.3}).group_energy(chunk, 0, a, b, none), 0.0);
    EXPECT_NEAR(plan({}, 1.0, {0.0, 0.0, 0.3}).group_energy(chunk, 0, a, b, none), -kCoulomb, 1e-12);  // sigma 0
    EXPECT_EQ(plan({{1, 0, 0.0, 0.5, 0.0}}, 1.0, {0.2, 0.4, 0.3}).group_energy(chunk, 0, a, b, none), 0.0);
    const std::vector<std::uint32_t> far{7};
    expect_mismatch([&] { p.group_energy(chunk, 0, a, far, none); }, "gist atom index out of bounds for frame");

    // Minimum image: x = 0.2 and 2.9 in a box of 3 are 0.3 apart.
    chunk.coords = {row(0.2, 0, 0), row(2.9, 0, 0), row(0, 0, 0)};
    GistBox ortho;
    ortho.mode = 1;
    ortho.lengths = {3, 3, 3};
    EXPECT_NEAR(p.group_energy(chunk, 0, a, b, ortho), -kCoulomb / 0.3, 1e-6 * kCoulomb / 0.3);  // x = sigma / r = 1: no LJ
    GistBox tri;
    tri.mode = 2;
    tri.cell = {{{3, 0, 0}, {0, 3, 0}, {0, 0, 3}}};
    tri.inverse = {{{1.0 / 3, 0, 0}, {0, 1.0 / 3, 0}, {0, 0, 1.0 / 3}}};
    EXPECT_NEAR(p.group_energy(chunk, 0, a, b, tri), p.group_energy(chunk, 0, a, b, ortho), 1e-9);
}

TEST(GistDirect, ConstructorChecksInOrder) {
    using V = std::vector<std::uint32_t>;
    using D = std::vector<double>;
    struct Case {
        V o, h1, h2, offsets, atoms, solute;
        D q;
        std::vector<GistException> ex;
        double spacing = 1, padding = 0, cutoff = 1;
        const char* message;
        bool parse = false;
    };
    const D q3{0, 0, 0};
    const std::vector<Case> cases{
        {{0}, {1}, {2}, {0, 3}, {0, 1, 2}, {}, q3, {}, 0, -1, 0, "gist spacing must be > 0", true},
        {{0}, {1}, {2}, {0, 3}, {0, 1, 2}, {}, q3, {}, 1, -1, 0, "gist padding must be non-negative", true},
        {{0}, {1}, {2}, {0, 3}, {0, 1, 2}, {}, q3, {}, 1, 0, 0, "gist cutoff must be > 0", true},
        {{0}, {1}, {}, {0, 3}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist water index vectors must have identical length"},
        {{0}, {1}, {2}, {0, 3}, {0, 1, 2}, {}, {}, {}, 1, 0, 1, "gist nonbonded vectors must be non-empty and match in length"},
        {{0}, {1}, {2}, {0}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist water_offsets must be n_waters + 1"},
        {{0}, {1}, {2}, {1, 3}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist water_offsets[0] must be 0"},
        {{0}, {1}, {2}, {0, 4}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist water_offsets must be non-decreasing within bounds"},
        {{0}, {1}, {2}, {0, 2}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist water_offsets end must equal water_atoms length"},
        {{3}, {3}, {2}, {0, 3}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist oxygen index exceeds nonbonded parameter length"},
        {{0}, {3}, {3}, {0, 3}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist hydrogen1 index exceeds nonbonded parameter length"},
        {{0}, {1}, {3}, {0, 3}, {0, 1, 2}, {}, q3, {}, 1, 0, 1, "gist hydrogen2 index exceeds nonbonded parameter length"},
        {{0}, {1}, {2}, {0, 3}, {0, 1, 5}, {9}, q3, {}, 1, 0, 1, "gist water atom index exceeds nonbonded parameter length"},
        {{0}, {1}, {2}, {0, 3}, {0, 1, 2}, {9}, q3, {}, 1, 0, 1, "gist solute atom index exceeds nonbonded parameter length"},
        {{0}, {1}, {2}, {0, 3}, {0, 1, 2}, {}, q3, {{0, 3, 0, 0, 0}}, 1, 0, 1, "gist exception index exceeds nonbonded parameter length"},
    };
    for (const Case& c : cases) {
        auto make = [&] {
            GistDirectPlan::make_auto(c.o, c.h1, c.h2, std::vector<bool>(c.o.size(), true), c.offsets, c.spacing,
                                      c.padding, c.cutoff, c.atoms, c.solute, c.q, c.q, c.q, c.ex, 1, false);
        };
        if (c.parse) expect_parse(make, c.message);
        else expect_mismatch(make, c.message);
    }
    // Parameters shorter than the trajectory's atoms fail at the first chunk.
    GistDirectPlan short_params =
        GistDirectPlan::make_auto({0}, {1}, {2}, {true}, {0, 3}, 1, 0, 1, {0, 1, 2}, {}, q3, q3, q3, {}, 1, false);
    expect_mismatch([&] { run(short_params, make_system(4), {at({row(0, 0, 0), row(1, 0, 0), row(2, 0, 0), row(3, 0, 0)})}); },
                    "gist nonbonded parameter arrays shorter than trajectory atom count");
}

// ---- Device paths -------------------------------------------------------------------------------

TEST(GistDevice, CountsAndEnergiesAgreeWithTheCpu) {
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    const TinyBox box;
    Frame tri = box.frame(0.03);
    tri.box = FrameBox::triclinic({{{3, 0, 0}, {0.4, 2.9, 0}, {0.2, 0.3, 3.1}}});
    const std::vector<Frame> frames{box.frame(0.0), box.frame(0.06), tri};
    GistDirectPlan cpu = box.plan(), gpu = box.plan();
    for (GistDirectPlan* p : {&cpu, &gpu}) {
        p->record_frame_energies = true;
        p->record_pme_frame_totals = true;
    }
    const Matrix mc = matrix(run(cpu, box.system, frames, 2));
    host.backend->clear_log();
    const Matrix mg = matrix(run(gpu, box.system, frames, 2, executor::Device::cuda(host.context)));
    EXPECT_GT(host.backend->log().total(), 0u);
    EXPECT_EQ(mc.data, mg.data);
    ASSERT_EQ(cpu.energy_sw_direct().size(), gpu.energy_sw_direct().size());
    for (std::size_t v = 0; v < cpu.energy_sw_direct().size(); ++v) {
        EXPECT_NEAR(cpu.energy_sw_direct()[v], gpu.energy_sw_direct()[v], 1e-3 + 1e-5 * std::abs(cpu.energy_sw_direct()[v]));
        EXPECT_NEAR(cpu.energy_ww_direct()[v], gpu.energy_ww_direct()[v], 1e-3 + 1e-5 * std::abs(cpu.energy_ww_direct()[v]));
    }
    for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_NEAR(cpu.native_pme_sw_frame()[f], gpu.native_pme_sw_frame()[f], 1e-3);
        EXPECT_NEAR(cpu.native_pme_ww_frame()[f], gpu.native_pme_ww_frame()[f], 1e-3);
    }
    EXPECT_EQ(cpu.frame_cells(), gpu.frame_cells());
    EXPECT_EQ(cpu.frame_offsets(), gpu.frame_offsets());

    // The grid plan on a given grid and on an automatic one.
    const SmallGrid g;
    for (const bool automatic : {false, true}) {
        auto make = [&] {
            return automatic ? GistGridPlan::make_auto(g.o, g.h1, g.h2, g.valid, sel({0, 4}), 0.4, 0.3, 6)
                             : g.given(6);
        };
        GistGridPlan c = make(), d = make();
        const std::vector<Frame> gf{g.frame(), g.frame(0.2), g.frame(-0.1)};
        const Matrix a = matrix(run(c, g.system, gf));
        const Matrix b = matrix(run(d, g.system, gf, 2, executor::Device::cuda(host.context)));
        EXPECT_EQ(a.data, b.data) << automatic;
        EXPECT_EQ(c.dims(), d.dims());
    }

    // Water or solute atoms beyond the frame are refused before the device reads them.
    GistDirectPlan outside = GistDirectPlan::make_auto({0}, {1}, {2}, {true}, {0, 3}, 1, 0, 1, {0, 1, 5}, {}, {0, 0, 0, 0, 0, 0},
                                                       {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {}, 1, false);
    expect_mismatch([&] { run(outside, make_system(3), {at({row(0, 0, 0), row(1, 0, 0), row(2, 0, 0)})}, 1, executor::Device::cuda(host.context)); },
                    "gist atom index out of bounds for frame");
}

TEST(GistDirect, WaterPairsFromCellsSumAsTheWalkOverEveryPair) {
    // 160 three-site waters at random in a rhombic dodecahedron, a rectangular box and no box, with
    // the cut-off near half the dodecahedron's shortest height: each frame's water-water sum must be
    // the walk over every pair of waters, to the bit.
    constexpr std::uint32_t kWaters = 160, kAtoms = 3 * kWaters + 2;
    const System sys = make_system(kAtoms);
    std::vector<std::uint32_t> o, h1, h2, offsets{0};
    std::vector<double> q, sigma, eps;
    for (std::uint32_t w = 0; w < kWaters; ++w) {
        o.push_back(3 * w);
        h1.push_back(3 * w + 1);
        h2.push_back(3 * w + 2);
        offsets.push_back(3 * (w + 1));
        q.insert(q.end(), {-0.834, 0.417, 0.417});
        sigma.insert(sigma.end(), {3.15061, 0.0, 0.0});
        eps.insert(eps.end(), {0.636386, 0.0, 0.0});
    }
    q.insert(q.end(), {0.5, -0.5});
    sigma.insert(sigma.end(), {3.0, 3.0});
    eps.insert(eps.end(), {0.5, 0.5});
    const float d = 26.0f;
    const quor_core::Mat3f rd{{{d, 0, 0}, {0, d, 0}, {0.5f * d, 0.5f * d, 0.5f * std::sqrt(2.0f) * d}}};
    const FrameBox boxes[] = {FrameBox::triclinic(rd), FrameBox::orthorhombic(24.0f, 27.0f, 29.0f), FrameBox::none()};
    for (const FrameBox& box : boxes) {
        const bool periodic = box.kind != FrameBox::Kind::None;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-0.1f, 1.1f), h(-1.0f, 1.0f);
        std::vector<Frame> frames(2);
        for (Frame& f : frames) {
            f.box = box;
            for (std::uint32_t w = 0; w < kWaters + 1; ++w) {
                const float t[3] = {u(rng), u(rng), u(rng)};
                Row4 r{0, 0, 0, 1};
                for (int k = 0; k < 3; ++k)
                    r[k] = box.kind == FrameBox::Kind::Triclinic ? t[0] * rd[0][k] + t[1] * rd[1][k] + t[2] * rd[2][k]
                                                                 : t[k] * 26.0f;
                f.rows.push_back(r);
                const std::size_t sites = w < kWaters ? 2 : 1;  // the last "water" is the solute's two atoms
                for (std::size_t k = 0; k < sites; ++k) f.rows.push_back(row(r[0] + h(rng), r[1] + h(rng), r[2] + h(rng)));
            }
        }
        GistDirectPlan plan = GistDirectPlan::make_auto(o, h1, h2, std::vector<bool>(kWaters, true), offsets, 1.0, 1.0,
                                                        9.0, iota(0, 3 * kWaters), {3 * kWaters, 3 * kWaters + 1}, q,
                                                        sigma, eps, {}, 4, periodic);
        plan.record_pme_frame_totals = true;
        run(plan, sys, frames, 1);
        ASSERT_EQ(plan.native_pme_ww_frame().size(), 2u);
        for (std::size_t f = 0; f < 2; ++f) {
            quor_core::FrameChunk chunk;
            chunk.coords = frames[f].rows;
            chunk.box = {box};
            chunk.n_atoms = kAtoms;
            chunk.n_frames = 1;
            GistBox gb;
            if (box.kind == FrameBox::Kind::Triclinic) {
                const quor_core::CellPair cp = quor_core::cell_and_inv_from_box(box);
                gb.mode = 2;
                gb.cell = cp.cell;
                gb.inverse = cp.inv;
            } else if (periodic) {
                gb.mode = 1;
                for (int k = 0; k < 3; ++k) gb.lengths[k] = box.lengths[k];
            }
            std::vector<double> ww(kWaters, 0.0);
            std::size_t near = 0;
            for (std::uint32_t w1 = 0; w1 < kWaters; ++w1)
                for (std::uint32_t w2 = w1 + 1; w2 < kWaters; ++w2) {
                    const std::vector<std::uint32_t> a{3 * w1, 3 * w1 + 1, 3 * w1 + 2}, b{3 * w2, 3 * w2 + 1, 3 * w2 + 2};
                    const double e = plan.group_energy(chunk, 0, a, b, gb);
                    if (e != 0.0) {
                        ww[w1] += e / 2;
                        ww[w2] += e / 2;
                        ++near;
                    }
                }
            EXPECT_GT(near, 1000u);
            EXPECT_LT(near, kWaters * (kWaters - 1) / 2);
            EXPECT_EQ(plan.native_pme_ww_frame()[f], sum(ww)) << "box kind " << static_cast<int>(box.kind) << " frame " << f;
        }
    }
}

// ---- A real water box ---------------------------------------------------------------------------

// 125 TIP3P waters in a triclinic cell (CHARMM, ångström; atoms ordered OH2, H1, H2), 10 frames.
TEST(GistWaterBox, BulkDensityAndWaterEnergies) {
    const auto path = executor::testing::mdanalysis_data("tip125_tric_C36.dcd");
    if (!path) GTEST_SKIP() << "MDAnalysisTests data not found";
    const System sys = make_system(375);
    std::vector<std::uint32_t> o, h1, h2;
    for (std::uint32_t w = 0; w < 125; ++w) {
        o.push_back(3 * w);
        h1.push_back(3 * w + 1);
        h2.push_back(3 * w + 2);
    }
    const std::vector<bool> valid(125, true);
    auto dcd = [&] { return quor_io::DcdReader::open(*path); };
    const executor::Executor ex(sys);

    // Liquid water at 0.997 g/cm^3: 33.4 molecules per nm^3. (The cell stored in this file does
    // not describe the water it holds, so the energies below treat the box as an open cluster.)
    const double bulk = 33.37;

    // A cube of 0.8 nm in nanometres, 8 voxels per axis, in the middle of the water.
    GistGridPlan grid = GistGridPlan::make(o, h1, h2, valid, sel({}), 0.1, {-0.4, -0.4, -0.4}, {8, 8, 8}, 12);
    grid.length_scale = 0.1;
    const Matrix counts = matrix(ex.run_plan(grid, *dcd()));
    ASSERT_EQ(grid.n_frames(), 10u);
    double n = 0, binned = 0;
    for (std::size_t v = 0; v < counts.rows; ++v) {
        n += counts.data[v * counts.cols];
        for (std::size_t b = 1; b < counts.cols; ++b) binned += counts.data[v * counts.cols + b];
    }
    const double density = n / (10 * 0.512);
    EXPECT_NEAR(density / bulk, 1.0, 0.2) << density << " vs " << bulk;
    EXPECT_EQ(binned, n);

    // Direct energies with TIP3P parameters, one water as the solute.
    std::vector<double> q, sigma, eps;
    for (int w = 0; w < 125; ++w) {
        q.insert(q.end(), {-0.834, 0.417, 0.417});
        sigma.insert(sigma.end(), {0.315061, 0.0, 0.0});
        eps.insert(eps.end(), {0.636386, 0.0, 0.0});
    }
    std::vector<std::uint32_t> wo(o.begin() + 1, o.end()), wh1(h1.begin() + 1, h1.end()), wh2(h2.begin() + 1, h2.end());
    std::vector<std::uint32_t> offsets{0};
    for (std::uint32_t w = 1; w < 125; ++w) offsets.push_back(3 * w);
    GistDirectPlan direct = GistDirectPlan::make_auto(wo, wh1, wh2, std::vector<bool>(124, true), offsets, 0.1, 1.0, 0.9,
                                                      iota(3, 375), {0, 1, 2}, q, sigma, eps, {}, 12, false);
    direct.length_scale = 0.1;
    direct.record_pme_frame_totals = true;
    direct.max_frames = 3;
    ex.run_plan(direct, *dcd());
    ASSERT_EQ(direct.n_frames(), 3u);
    EXPECT_NEAR(direct.direct_sw_total(), sum(direct.energy_sw_direct()), 1e-6 * std::abs(direct.direct_sw_total()));
    EXPECT_NEAR(direct.direct_ww_total(), sum(direct.energy_ww_direct()), 1e-6 * std::abs(direct.direct_ww_total()));
    // Half the pair energy per water in liquid TIP3P is about -40 kJ/mol (cut-off Coulomb, no Ewald).
    const double per_water = sum(direct.native_pme_ww_frame()) / (3 * 124);
    EXPECT_GT(per_water, -55.0);
    EXPECT_LT(per_water, -30.0);
    // The solute water with every other water, mean over the three frames: -319.7715 kJ/mol by a
    // NumPy pair sum over the coordinates MDAnalysis reads from the same file (atom-based cut-off,
    // so far from the untruncated -87.9).
    EXPECT_NEAR(sum(direct.native_pme_sw_frame()) / 3, -319.7715, 2e-3);
}

}  // namespace
}  // namespace plans_solvent_gist_test
}  // namespace quor_engine::plans::gist
