// The conductivity plan: every lag method against the charge-weighted displacements computed
// directly on a small salt box, transference columns, and the run's failures and edge cases.

#include <gtest/gtest.h>

#include <cmath>

#include "quor_engine/plans/transport/conductivity.hpp"
#include "transport_support.hpp"
#include "quor_engine/plans/charges.hpp"

namespace quor_engine::plans {
namespace plans_transport_conductivity_test {
namespace {

using namespace plans::testing;

// Eight ions alternating +1 / -1 in a 10 Å box, times 0, 0.5, ...
const std::vector<double> kCharges{1, -1, 1, -1, 1, -1, 1, -1};

double scale_factor(double temperature, double volume) {
    return 2.5669697465567227e-38 / ((temperature * 8.283892878000001e-23) * (volume * 1e-27));
}

// c * mean over origins of |M(t + lag) - M(t)|^2, M the charge-weighted sum of continuous positions.
double direct_conductivity(const Walk& w, std::size_t lag, double c) {
    const std::size_t n = w.positions.size();
    double sum = 0.0;
    for (std::size_t t = 0; t + lag < n; ++t) {
        double m[3] = {0, 0, 0};
        for (std::size_t a = 0; a < kCharges.size(); ++a)
            for (int k = 0; k < 3; ++k) m[k] += kCharges[a] * (w.positions[t + lag][a][k] - w.positions[t][a][k]);
        sum += m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    }
    return c * sum / static_cast<double>(n - lag);
}

ConductivityPlan salt(LagMode mode, GroupBy by = GroupBy::Atom, bool transference = false) {
    ConductivityOptions o;
    o.group_by = by;
    o.lag_mode = mode;
    o.transference = transference;
    o.lag.max_lag = 64;
    return ConductivityPlan(sel({0, 1, 2, 3, 4, 5, 6, 7}), kCharges, 300.0, o);
}

TEST(Conductivity, EveryModeMatchesTheDirectSum) {
    const Walk w = random_walk(8, 30, 0.7, 10.0);
    const System s = make_system(8);
    const double c = scale_factor(300.0, 1000.0);
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        auto plan = salt(mode);
        const auto ts = time_series(run(plan, s, w.frames, 4));
        ASSERT_EQ(ts.cols, 1u);
        std::size_t checked = 0;
        for (std::size_t r = 0; r < ts.rows; ++r) {
            const auto lag = static_cast<std::size_t>(std::lround(ts.time[r] / 0.5));
            if (lag >= 30 || (mode == LagMode::MultiTau && lag >= 16)) continue;
            const double want = direct_conductivity(w, lag, c);
            EXPECT_NEAR(ts.data[r], want, 1e-4 * want) << "mode " << int(mode) << " lag " << lag;
            ++checked;
        }
        EXPECT_EQ(checked, mode == LagMode::MultiTau ? 15u : 29u);
    }
}

TEST(Conductivity, TransferenceColumnsSumToTheTotal) {
    const Walk w = random_walk(8, 20, 0.7, 10.0, 1.0, 5);
    const System s = make_system(8);
    for (const LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        auto plan = salt(mode, GroupBy::Atom, true).with_group_types({0, 1, 0, 1, 0, 1, 0, 1});
        const auto ts = time_series(run(plan, s, w.frames, 3));
        ASSERT_EQ(ts.cols, 5u);
        for (std::size_t r = 0; r < 19; ++r) {
            const float* v = &ts.data[r * 5];
            if (std::isnan(v[4])) {  // a multi-tau lag that no pair of frames reached: no value at all
                EXPECT_TRUE(mode == LagMode::MultiTau && r >= 16) << r;
                for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(v[k]));
                continue;
            }
            EXPECT_FLOAT_EQ(v[1], v[2]);
            EXPECT_NEAR(v[0] + v[1] + v[2] + v[3], v[4], 1e-4 * std::abs(v[4]) + 1e-9) << int(mode) << " row " << r;
        }
    }
    // One type: two equal columns.
    auto one = salt(LagMode::Fft, GroupBy::Atom, true);
    const auto ts = time_series(run(one, s, w.frames));
    ASSERT_EQ(ts.cols, 2u);
    EXPECT_NEAR(ts.data[0], ts.data[1], 1e-5 * ts.data[1]);
}

TEST(Conductivity, ResidueCentresAndSelectedReading) {
    // Residues of two atoms each (masses 1 and 3): the plan follows the residues' centres of mass.
    const System s = residue_system({1, 1, 2, 2}, {1, 3, 1, 3});
    std::vector<Frame> frames;
    for (int f = 0; f < 3; ++f)
        frames.push_back({{row(f, 0, 0), row(f + 4.0, 0, 0), row(0, 2.0 * f, 0), row(0, 2.0 * f, 0)},
                          FrameBox::orthorhombic(50, 50, 50), float(f)});
    ConductivityOptions o;
    o.lag_mode = LagMode::Ring;
    ConductivityPlan plan(sel({0, 1, 2, 3}), {0.5, 0.5, -0.25, -0.75}, 300.0, o);
    const auto ts = time_series(run(plan, s, frames));
    // Per frame, residue 1 (+1) moves +1 along x and residue 2 (-1) moves +2 along y: |dM|^2 = 5 per frame.
    const double c = scale_factor(300.0, 125000.0);
    EXPECT_NEAR(ts.data[0], 5.0 * c, 1e-5 * 5.0 * c);
    EXPECT_NEAR(ts.data[1], 20.0 * c, 1e-5 * 20.0 * c);
    EXPECT_FALSE(plan.io_selection());

    // Atom grouping of atoms 3, 7, 9 reads only those atoms; another list is refused.
    ConductivityOptions a;
    a.group_by = GroupBy::Atom;
    std::vector<double> q(10, 0.0);
    q[3] = 1.0;
    q[9] = -1.0;
    ConductivityPlan atoms379(sel({3, 7, 9}), q, 300.0, a);
    atoms379.init(make_system(10), Device());
    ASSERT_TRUE(atoms379.io_selection());
    EXPECT_EQ(atoms379.io_selection()->size(), 3u);
    quor_core::FrameChunk chunk;
    chunk.n_atoms = 3;
    chunk.n_frames = 1;
    chunk.coords.assign(3, Row4{0, 0, 0, 1});
    const std::vector<std::uint32_t> other{3, 7, 8};
    expect_mismatch([&] { atoms379.process_chunk_selected(chunk, other, make_system(10), Device()); },
                    "conductivity selected chunk does not match expected IO selection");
}

TEST(Conductivity, FailuresAndEmptyResults) {
    const Walk w = random_walk(8, 5, 0.5, 10.0);
    const System s = make_system(8);
    auto one = salt(LagMode::Fft);
    std::vector<Frame> first{w.frames[0]};
    first[0].box = FrameBox::none();
    const auto empty = time_series(run(one, s, first));
    EXPECT_EQ(empty.rows, 0u);  // no lags; the one column of the form stays
    EXPECT_EQ(empty.cols, 1u);

    for (const LagMode mode : {LagMode::Fft, LagMode::MultiTau}) {
        auto frames = w.frames;
        for (auto& f : frames) f.box = FrameBox::triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
        // A cubic cell given as box vectors: the volume and the unwrapping of the orthorhombic box.
        auto tri = salt(mode), square = salt(mode);
        auto boxed = w.frames;
        for (auto& f : boxed) f.box = FrameBox::orthorhombic(10, 10, 10);
        const auto marked = [](std::vector<float> v) {  // NaN rows (lags not reached) compare alike
            for (float& x : v)
                if (std::isnan(x)) x = -1.0f;
            return v;
        };
        const std::vector<float> a = marked(time_series(run(tri, s, frames)).data);
        const std::vector<float> b = marked(time_series(run(square, s, boxed)).data);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5 * std::fabs(b[i])) << i;
        frames[2].box = FrameBox::orthorhombic(20, 20, 20);
        auto mixed = salt(mode);
        EXPECT_GT(time_series(run(mixed, s, frames)).rows, 0u);

        auto uneven = w.frames;
        uneven[3].time = 1.4f;
        uneven[4].time = 2.0f;
        auto spaced = salt(mode);
        expect_mismatch([&] { run(spaced, s, uneven); },
                        "conductivity requires uniform frame spacing for lag-time output");
        // Times a single-precision format stores for a continuation run are evenly spaced.
        auto stored = w.frames;
        for (std::size_t f = 0; f < stored.size(); ++f) stored[f].time = static_cast<float>(1000.0 + 0.2 * double(f));
        auto continued = salt(mode);
        EXPECT_GT(time_series(run(continued, s, stored)).rows, 0u);
    }
    ConductivityPlan short_charges(sel({0}), std::vector<double>(7, 1.0), 300.0);
    expect_mismatch([&] { run(short_charges, s, w.frames); },
                    charges_refusal("charges length does not match atom count", 7, s.n_atoms()));

    ConductivityOptions o;
    o.group_by = GroupBy::Atom;
    o.lag_mode = LagMode::Ring;
    ConductivityPlan neutral(sel({0, 1, 2}), std::vector<double>(8, 0.0), 300.0, o);
    const auto zeros = time_series(run(neutral, s, w.frames));
    EXPECT_EQ(zeros.rows, 100000u);  // the ring depth: the budget allows more than max_lag
    // Neutral groups conduct nothing at the lags the five frames reach; the rows past them have
    // no pair of frames and no value.
    for (std::size_t r = 0; r < zeros.rows; ++r) {
        if (r < 4)
            EXPECT_EQ(zeros.data[r], 0.0f) << r;
        else if (!std::isnan(zeros.data[r]))
            ADD_FAILURE() << "row " << r << " reads " << zeros.data[r];
    }
}

TEST(Conductivity, WholeSeriesLagFilterAndFrameSpacing) {
    const Walk w = random_walk(8, 5, 0.5, 10.0);
    const System s = make_system(8);
    ConductivityOptions o;
    o.group_by = GroupBy::Atom;
    o.lag_mode = LagMode::Fft;
    o.dt_decimation = DtDecimation{0, 2, 0, 2};
    ConductivityPlan even(sel({0, 1, 2, 3, 4, 5, 6, 7}), kCharges, 300.0, o);
    EXPECT_EQ(time_series(run(even, s, w.frames)).time, (std::vector<float>{1.0f, 2.0f}));
    o.dt_decimation = DtDecimation{0, 9, 0, 9};
    ConductivityPlan none(sel({0, 1}), kCharges, 300.0, o);
    const auto ts = time_series(run(none, s, w.frames));
    EXPECT_EQ(ts.rows, 0u);
    EXPECT_EQ(ts.cols, 1u);
    // Without times the frame ordinal counts; every fifth frame makes the spacing 5.
    auto frames = random_walk(8, 20, 0.5, 10.0).frames;
    for (auto& f : frames) f.time.reset();
    o.dt_decimation.reset();
    o.frame_decimation = FrameDecimation{0, 5};
    ConductivityPlan fifth(sel({0, 1}), kCharges, 300.0, o);
    EXPECT_EQ(time_series(run(fifth, s, frames)).time, (std::vector<float>{5.0f, 10.0f, 15.0f}));
}

}  // namespace
}  // namespace plans_transport_conductivity_test
}  // namespace quor_engine::plans
