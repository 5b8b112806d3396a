// Bond-vector, wavelet, torsion-state and multi-pucker plans on hand-built frames with known
// answers, and their device paths against the CPU through the host backend.

#include <cmath>
#include <numeric>
#include <random>

#include "host_backend.hpp"
#include "quor_core/geometry.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/transport/nmr.hpp"
#include "quor_engine/plans/transport/torsion.hpp"
#include "quor_engine/plans/transport/wavelet.hpp"

namespace quor_engine::plans {
namespace plans_transport_series_plans_test {
namespace {

using namespace plans::testing;
using quor_core::FrameBox;
using quor_core::Vec3d;

// Pins the exception type to TrajError, so the tests below state only the error kind and the exact
// message.
template <class Fn>
void expect_error(Fn&& fn, TrajError::Kind kind, std::string_view message) {
    quor_test::expect_error<TrajError>(fn, kind, message);
}

// ---- Bond vectors -----------------------------------------------------------------------------------

TEST(NmrIred, UnitVectorsWithMinimumImage) {
    // Vectors run from the first atom of a pair to the second and are scaled to unit length, so
    // each frame gives one row of three components per pair: 3 pairs make 9 columns. In the split
    // frame 0.5 - 29.5 = -29 folds to +1 in the 30 Å box, which gives (1, 0, 0), and the reversed
    // pair gives (-1, 0, 0). The coinciding pair must come out as zeros, since dividing by its
    // zero length would give NaN.
    const System s = make_system(4);
    const FrameBox box = FrameBox::orthorhombic(30, 30, 30);
    // Pair (0, 1) split across x; (2, 3) coincide; (1, 0) reversed.
    const Frame split{{row(29.5, 1, 1), row(0.5, 1, 1), row(3, 3, 3), row(3, 3, 3)}, box, 0.0f};
    const Frame whole{{row(29.5, 1, 1), row(30.5, 1, 1), row(3, 4, 3), row(3, 3, 3)}, box, 1.0f};
    NmrIredPlan pbc({{0, 1}, {2, 3}, {1, 0}}, 0.1, true);
    const auto m = matrix(run(pbc, s, {split, whole}));
    ASSERT_EQ(m.rows, 2u);
    ASSERT_EQ(m.cols, 9u);
    EXPECT_EQ(m.data, (std::vector<float>{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0, -1, 0, 0}));

    // With the minimum image off, the raw difference of -29 is only normalised, so the sign flips
    // to -1.
    NmrIredPlan plain({{0, 1}}, 0.1, false);
    EXPECT_EQ(matrix(run(plain, s, {split})).data, (std::vector<float>{-1, 0, 0}));

    // The first frame has a box and the second has none: the box is required of every frame, not
    // just of the first.
    expect_error([&] { run(pbc, s, {split, {split.rows, FrameBox::none(), 2.0f}}); }, TrajError::Kind::Mismatch,
                 "orthorhombic box required for PBC");
    // Index 4 is one past the last of four atoms, the smallest index that has to be refused.
    NmrIredPlan beyond({{0, 4}}, 0.1, false);
    expect_error([&] { run(beyond, s, {split}); }, TrajError::Kind::Parse,
                 "nmr pair index out of bounds for frame chunk");

    // Without pairs there is still one row per frame, so the row count keeps following the
    // trajectory while the data stays empty.
    NmrIredPlan none({}, 0.1, true);
    const auto e = matrix(run(none, s, {split, whole, split}));
    EXPECT_EQ(e.rows, 3u);
    EXPECT_EQ(e.cols, 0u);
    EXPECT_TRUE(e.data.empty());
}

// ---- Wavelet ----------------------------------------------------------------------------------------

TEST(Wavelet, HaarLevelsOfKnownSeries) {
    // Taking the vector by value lets the calls below pass braced lists.
    const auto levels = [](std::vector<float> x) { return haar_detail_levels(x); };
    // Each level stores half the difference of neighbours and hands their mean to the next: (1 -
    // 3) / 2 and (5 - 7) / 2 give -1, -1, then the means 2 and 6 give -2. Rows are as wide as the
    // finest level, so the shorter second level is padded with 0.
    auto m = levels({1, 3, 5, 7});
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.cols, 2u);
    EXPECT_EQ(m.data, (std::vector<float>{-1, -1, -2, 0}));
    m = levels({1, 3, 5, 7, 100});  // the fifth value is dropped
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.data, (std::vector<float>{-1, -1, -2, 0}));
    // The smallest series with a level: (4 - 1) / 2 = 1.5. The divisor is 2 and not the square
    // root of 2 of the orthonormal transform.
    m = levels({4, 1});
    EXPECT_EQ(m.rows, 1u);
    EXPECT_EQ(m.data, (std::vector<float>{1.5f}));
    // Fewer than two values form no pair, so the result has neither rows nor columns.
    for (const auto& short_series : {std::vector<float>{}, std::vector<float>{2}}) {
        m = levels(short_series);
        EXPECT_EQ(m.rows, 0u);
        EXPECT_EQ(m.cols, 0u);
    }

    // A sampled sine with period 2 frames puts all its energy in the finest level.
    std::vector<float> sine;
    // The half-frame shift samples the sine at its peaks, so the series alternates 6, 4, 6, 4.
    // Each pair gives (6 - 4) / 2 = 1 and the mean 5, and a constant series of means leaves 0 in
    // every coarser level. 64 samples give 6 levels in rows of 32.
    for (int i = 0; i < 64; ++i) sine.push_back(static_cast<float>(5.0 + std::sin(M_PI * (i + 0.5))));
    m = levels(sine);
    ASSERT_EQ(m.rows, 6u);
    for (std::size_t j = 0; j < 32; ++j) EXPECT_NEAR(m.data[j], 1.0, 1e-6);
    for (std::size_t k = 1; k < 6; ++k)
        for (std::size_t j = 0; j < 32; ++j) EXPECT_NEAR(m.data[k * 32 + j], 0.0, 1e-6);
}

TEST(Wavelet, CentreDistanceSeries) {
    // The masses 1, 3 and 0 serve the weighted and massless cases below.
    const System s = make_system(3, {1, 3, 0});
    const FrameBox box = FrameBox::orthorhombic(30, 30, 30);
    std::vector<Frame> frames;
    // Only atom 1 moves, so its distance from atom 0 is x itself, the series whose levels the Haar
    // test works out by hand.
    for (const double x : {1.0, 3.0, 5.0, 7.0}) frames.push_back({{row(0, 0, 0), row(x, 0, 0), row(29, 0, 0)}, box, 0.0f});
    WaveletPlan plan(sel({0}), sel({1}), false, false);
    EXPECT_EQ(matrix(run(plan, s, frames, 3)).data, (std::vector<float>{-1, -1, -2, 0}));
    EXPECT_EQ(plan.series(), (std::vector<float>{1, 3, 5, 7}));
    // Weighted centres; an empty selection sits at the origin, a massless one at its geometric centre.
    WaveletPlan weighted(sel({0, 1}), sel({}), true, false);
    // In frame 1 the centre of atoms 0 and 1 lies at (1 * 0 + 3 * 3) / 4 = 2.25, measured from the
    // origin that stands in for the empty selection.
    run(weighted, s, frames);
    EXPECT_FLOAT_EQ(weighted.series()[1], 2.25f);
    WaveletPlan massless(sel({2}), sel({1}), true, false);
    // Atom 2 has zero mass, so a weighted mean would divide by zero. Its plain position 29 is
    // used, 28 away from atom 1 at x = 1 in frame 0.
    run(massless, s, frames);
    EXPECT_FLOAT_EQ(massless.series()[0], 28.0f);
    // 29 Å apart in a 30 Å box is 1 Å through the boundary.
    WaveletPlan wrapped(sel({0}), sel({2}), false, true);
    run(wrapped, s, frames);
    EXPECT_EQ(wrapped.series(), (std::vector<float>{1, 1, 1, 1}));
    // One frame without a box, in the middle of the series, is enough to make the whole run fail.
    frames[2].box = FrameBox::none();
    expect_mismatch([&] { run(wrapped, s, frames); }, "orthorhombic box required for PBC");
}

// ---- Torsions ---------------------------------------------------------------------------------------

// Atoms of a dihedral of angle phi (degrees) about the z axis: b at the origin, c on z.
std::vector<Row4> dihedral_atoms(double phi) {
    // The first atom lies on +x and the last is turned by phi about z, so 0 puts both on the same
    // side (cis) and 180 on opposite sides (trans).
    const double r = phi * M_PI / 180.0;
    return {row(1, 0, 0), row(0, 0, 0), row(0, 0, 1.5), row(std::cos(r), std::sin(r), 1.5)};
}

// Appends four atoms per angle, so torsion k owns rows 4k to 4k + 3. The torsions overlap in
// space, which does not matter because each is computed from its own four atoms.
Frame torsion_frame(std::initializer_list<double> angles) {
    Frame f{{}, FrameBox::none(), 0.0f};
    for (const double phi : angles) {
        const auto atoms = dihedral_atoms(phi);
        f.rows.insert(f.rows.end(), atoms.begin(), atoms.end());
    }
    return f;
}

TEST(TorsionStates, StateBoundaries) {
    // State 0 is trans, beyond 150 in magnitude; 1 is cis, strictly within 30; 2 and 3 are the
    // positive and negative gauche ranges. The limits 30 and 150 themselves belong to the gauche
    // states. NaN ends up in state 3, so a bad geometry has to be caught before the angle is
    // classified.
    EXPECT_EQ(torsion_state(180.0), 0);
    EXPECT_EQ(torsion_state(-151.0), 0);
    EXPECT_EQ(torsion_state(150.0), 2);
    EXPECT_EQ(torsion_state(-150.0), 3);
    EXPECT_EQ(torsion_state(30.0), 2);
    EXPECT_EQ(torsion_state(-30.0), 3);
    EXPECT_EQ(torsion_state(0.0), 1);
    EXPECT_EQ(torsion_state(-29.9), 1);
    EXPECT_EQ(torsion_state(std::nan("")), 3);

    // Dihedrals built at known angles land in their states: trans, cis, gauche+, gauche-.
    const System s = make_system(18);
    // Four torsions, one in each state, make every fraction 1 / 4. The selection of 18 atoms is
    // cut into consecutive groups of four.
    Frame f = torsion_frame({180, 10, 60, -60});
    f.rows.push_back(row(5, 5, 5));  // two atoms left over: ignored
    f.rows.push_back(row(6, 5, 5));
    TorsionDiffusionPlan plan(sel([] {
        std::vector<std::uint32_t> v(18);
        std::iota(v.begin(), v.end(), 0u);
        return v;
    }()));
    EXPECT_EQ(matrix(run(plan, s, {f})).data, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));

    // Putting the third atom on the second leaves no axis to turn about. The plan has to raise an
    // error here instead of counting an undefined angle as some state.
    Frame axis = torsion_frame({60});
    axis.rows[2] = axis.rows[1];
    TorsionDiffusionPlan degenerate(sel({0, 1, 2, 3}));
    expect_mismatch([&] { run(degenerate, make_system(4), {axis}); }, "dihedral axis has zero length");

    // Three atoms form no torsion. The fractions are then 0 and not 0 / 0, and the four state
    // columns remain even when there are no frames.
    TorsionDiffusionPlan few(sel({0, 1, 2}));
    const auto z = matrix(run(few, s, {f, f}));
    EXPECT_EQ(z.rows, 2u);
    EXPECT_EQ(z.data, std::vector<float>(8, 0.0f));
    const auto empty = matrix(run(few, s, {}));
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 4u);
}

TEST(TorsionStates, TransitionsOverALag) {
    // Torsion 0 jumps trans -> gauche+ at frame 2 and back at frame 4; torsion 1 stays cis.
    const std::vector<double> t0{180, 180, 60, 60, 180};
    std::vector<Frame> frames;
    for (const double phi : t0) frames.push_back(torsion_frame({phi, 5}));
    // Torsion 0 has atoms of mass 1 and torsion 1 atoms of mass 3, which only the mass-weighted
    // plan below should notice.
    const System s = make_system(8, {1, 1, 1, 1, 3, 3, 3, 3});
    const auto all = sel({0, 1, 2, 3, 4, 5, 6, 7});

    ToroidalDiffusionPlan lag1(all, false, true, true);
    const auto m = matrix(run(lag1, s, frames, 2));
    ASSERT_EQ(m.rows, 5u);
    // Row 2 starts at value 8. In that frame torsion 0 is gauche+ and torsion 1 is cis, so states
    // 1 and 2 get half each.
    EXPECT_EQ(std::vector<float>(m.data.begin() + 8, m.data.begin() + 12), (std::vector<float>{0, 0.5f, 0.5f, 0}));
    // Pairs (0,1) (1,2) (2,3) (3,4) per torsion: 0->0, 0->2, 2->2, 2->0 and four 1->1.
    std::array<std::uint64_t, 16> want{};
    // Counts are stored flat at 4 * from + to, so 0->2 is index 2, 2->0 is index 8 and 2->2 is
    // index 10.
    want[0] = 1, want[2] = 1, want[10] = 1, want[8] = 1, want[5] = 4;
    EXPECT_EQ(lag1.transition_counts(), want);
    // Two of the eight pairs change state: 2 / 8 = 0.25.
    EXPECT_EQ(lag1.transition_rate(), (std::pair<std::uint64_t, float>{8, 0.25f}));
    // Each row is divided by the number of departures from its state. State 0 is left twice, once
    // to 0 and once to 2, hence 0.5 and 0.5. Nothing leaves state 3, and its row stays 0 instead
    // of becoming NaN.
    const auto tm = lag1.transition_matrix_flat();
    EXPECT_EQ(std::vector<float>(tm.begin(), tm.begin() + 4), (std::vector<float>{0.5f, 0, 0.5f, 0}));
    EXPECT_EQ(std::vector<float>(tm.begin() + 12, tm.end()), std::vector<float>(4, 0.0f));
    EXPECT_EQ(lag1.transition_state_frames(), 5u);
    // States are stored frame by frame, with torsion 0 and then torsion 1 inside each frame.
    EXPECT_EQ(lag1.transition_states(), (std::vector<std::uint8_t>{0, 1, 0, 1, 2, 1, 2, 1, 0, 1}));

    // Lag 2 over five frames: pairs (0,2) (1,3) (2,4), three per torsion.
    ToroidalDiffusionPlan lag2 = ToroidalDiffusionPlan(all, true, true, false).with_transition_lag(2);
    const auto w = matrix(run(lag2, s, frames, 3));
    // Three pairs for each of two torsions. Torsion 0 contributes 0->2, 0->2 and 2->0. The counts
    // stay whole numbers although this plan weighs its fractions by mass.
    EXPECT_EQ(lag2.transition_rate().first, 6u);
    EXPECT_EQ(lag2.transition_counts()[2], 2u);  // 0 -> 2 twice
    EXPECT_EQ(lag2.transition_counts()[8], 1u);
    EXPECT_TRUE(lag2.transition_states().empty());
    // Mass weighting: the cis torsion weighs 3, the other 1.
    EXPECT_EQ(std::vector<float>(w.data.begin(), w.data.begin() + 4), (std::vector<float>{0.25f, 0.75f, 0, 0}));
    // A lag of 0 would pair every frame with itself, so it is raised to 1.
    EXPECT_EQ(ToroidalDiffusionPlan(all).with_transition_lag(0).transition_lag(), 1u);

    // A torsion that never changes: only the diagonal, rate 0.
    ToroidalDiffusionPlan steady(sel({4, 5, 6, 7}), false, true, false);
    run(steady, s, frames);
    EXPECT_EQ(steady.transition_rate(), (std::pair<std::uint64_t, float>{4, 0.0f}));
}

// ---- Multi-pucker -----------------------------------------------------------------------------------

Frame hexagon(double radius, Vec3d centre = {2, -1, 4}) {
    Frame f{{}, FrameBox::none(), 0.0f};
    for (int k = 0; k < 6; ++k)
        f.rows.push_back(row(centre[0] + radius * std::cos(k * M_PI / 3), centre[1] + radius * std::sin(k * M_PI / 3),
                             centre[2]));
    return f;
}

TEST(MultiPucker, HistogramAndLegacyRows) {
    const System s = make_system(6);
    const auto ring = sel({0, 1, 2, 3, 4, 5});
    // Bins are 3.0 / 10 = 0.3 wide, so 1.6 falls in bin 5 (5.33 rounded down). Normalising divides
    // the count of 6 by the 6 atoms.
    MultiPuckerPlan ranged(ring, 10);
    ranged.histogram_mode = true;
    ranged.range_max = 3.0f;
    auto m = matrix(run(ranged, s, {hexagon(1.6)}));
    ASSERT_EQ(m.cols, 10u);
    std::vector<float> want(10, 0.0f);
    want[5] = 1.0f;
    EXPECT_EQ(m.data, want);

    // Without a range every distance equals the largest: the last bin. Unnormalised rows count atoms.
    MultiPuckerPlan open(ring, 10);
    open.histogram_mode = true;
    open.normalize = false;
    // The range is the largest distance over all frames, 1.5, so no frame can be binned before the
    // last one is read. A distance equal to the range computes to bin 10 and has to be held in bin
    // 9.
    m = matrix(run(open, s, {hexagon(1.5), hexagon(0.8)}, 1));
    want.assign(20, 0.0f);
    want[9] = 6.0f;
    want[15] = 6.0f;  // 0.8 of a common range 1.5: bin 5 of the second row
    EXPECT_EQ(m.data, want);

    // Distances beyond the range are left out.
    MultiPuckerPlan narrow(ring, 4);
    narrow.histogram_mode = true;
    narrow.range_max = 1.0f;
    narrow.normalize = false;
    // The two displaced atoms move by equal amounts in opposite directions, so the centroid stays
    // put. The other four keep the distance 0.6, which is bin 2 at a width of 0.25.
    Frame mixed = hexagon(0.6);
    mixed.rows[0] = row(2 + 3.5, -1, 4);
    mixed.rows[3] = row(2 - 3.5, -1, 4);
    EXPECT_EQ(matrix(run(narrow, s, {mixed})).data, (std::vector<float>{0, 0, 4, 0}));

    MultiPuckerPlan zero(ring, 4);
    zero.histogram_mode = true;
    // The range is a plain member set after construction, so a bad value can only be reported when
    // the plan runs.
    zero.range_max = 0.0f;
    expect_error([&] { run(zero, s, {hexagon(1)}); }, TrajError::Kind::Parse,
                 "multipucker histogram range_max must be > 0");

    MultiPuckerPlan legacy(ring, 5);
    Frame point = hexagon(0.0);
    // Outside histogram mode a ring with equal non-zero distances fills the last bin with 1. The
    // collapsed ring has a largest distance of 0 and goes to the first bin, with no division by
    // zero.
    EXPECT_EQ(matrix(run(legacy, s, {hexagon(1.2), point})).data,
              (std::vector<float>{0, 0, 0, 0, 1, 1, 0, 0, 0, 0}));
    // A request for 0 bins is treated as one bin.
    MultiPuckerPlan one_bin(ring, 0);
    EXPECT_EQ(matrix(run(one_bin, s, {hexagon(1)})).data, (std::vector<float>{1}));
    // An empty selection still gives one row of zeros per frame, even with normalisation left at
    // its default and no atoms to divide by.
    MultiPuckerPlan empty(sel({}), 3);
    empty.histogram_mode = true;
    m = matrix(run(empty, s, {hexagon(1), hexagon(2)}));
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.data, std::vector<float>(6, 0.0f));
}

// ---- Device paths -----------------------------------------------------------------------------------

class SeriesGpuPaths : public ::testing::Test {
protected:
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    static constexpr std::size_t kAtoms = 24;
    System s = make_system(kAtoms);

    std::vector<Frame> frames(std::size_t n) const {
        // The generator is seeded anew in each call, so every comparison sees the same
        // coordinates.
        std::mt19937 rng(11);
        // The interval reaches past both ends of the roughly 20 Å box, so some atoms lie outside
        // it and the periodic paths have to fold distances.
        std::uniform_real_distribution<float> u(-3.0f, 23.0f);
        std::vector<Frame> out;
        for (std::size_t f = 0; f < n; ++f) {
            // The x edge grows by 1 Å per frame, so a device path that kept the first frame's box
            // would disagree with the CPU.
            Frame fr{{}, FrameBox::orthorhombic(20 + f, 20, 21), static_cast<float>(f)};
            for (std::size_t a = 0; a < kAtoms; ++a) fr.rows.push_back({u(rng), u(rng), u(rng), 1.0f});
            out.push_back(std::move(fr));
        }
        return out;
    }

    template <class Make>
    void agree(Make make, double tol) {
        // Plans accumulate results while they run, so each path gets a fresh one from the same
        // factory.
        auto cpu_plan = make();
        auto gpu_plan = make();
        const auto input = frames(7);
        const auto cpu = matrix(run(cpu_plan, s, input, 3));
        // Clearing the log just before the device run means that a non-zero total can only come
        // from that run. Without this check a silent fall-back to the CPU would compare the CPU
        // with itself and pass.
        host.backend->clear_log();
        const auto gpu = matrix(run(gpu_plan, s, input, 3, executor::Device::cuda(host.context)));
        EXPECT_GT(host.backend->log().total(), 0u) << "the device path was not taken";
        ASSERT_EQ(cpu.rows, gpu.rows);
        ASSERT_EQ(cpu.cols, gpu.cols);
        for (std::size_t i = 0; i < cpu.data.size(); ++i) EXPECT_NEAR(cpu.data[i], gpu.data[i], tol) << "value " << i;
    }
};

TEST_F(SeriesGpuPaths, AgreeWithTheCpu) {
    for (const bool pbc : {false, true})
        agree([&] { return NmrIredPlan({{0, 1}, {5, 2}, {23, 7}}, 0.1, pbc); }, 1e-5);
    std::vector<std::uint32_t> all(kAtoms);
    std::iota(all.begin(), all.end(), 0u);
    // 24 atoms make 6 torsions, so a single torsion classified differently shifts a fraction by 1
    // / 6, far beyond the tolerance.
    agree([&] { return TorsionDiffusionPlan(sel(all)); }, 1e-6);
    agree([&] { return ToroidalDiffusionPlan(sel(all)); }, 1e-6);
    // The ring atoms are not contiguous, so the device path has to honour the selection's indices.
    const auto ring = sel({2, 3, 5, 8, 13, 21});
    for (const bool normalize : {false, true}) {
        agree([&] {
            MultiPuckerPlan p(ring, 8);
            p.histogram_mode = true;
            p.normalize = normalize;
            return p;
        }, 1e-5);
        // The same histogram with a fixed range. The case above has to find the range from the
        // data first.
        agree([&] {
            MultiPuckerPlan p(ring, 8);
            p.histogram_mode = true;
            p.range_max = 30.0f;
            p.normalize = normalize;
            return p;
        }, 1e-5);
    }
    // A tolerance of 0 demands identical values.
    agree([&] { return MultiPuckerPlan(ring, 6); }, 0.0);
}

}  // namespace
}  // namespace plans_transport_series_plans_test
}  // namespace quor_engine::plans
