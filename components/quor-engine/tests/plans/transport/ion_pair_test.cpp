// The ion-pair correlation plan on hand-built frames whose partners and clusters are known.

#include <gtest/gtest.h>

#include "quor_engine/plans/transport/ion_pair.hpp"
#include "transport_support.hpp"

namespace quor_engine::plans {
namespace plans_transport_ion_pair_test {
namespace {

using namespace plans::testing;

// Atoms 0, 1 cations, atoms 2, 3 anions, atom 4 neutral (type 2); one group per atom.
const std::vector<std::size_t> kTypes{0, 0, 1, 1, 2};

IonPairCorrelationPlan ions(LagMode mode = LagMode::Auto, std::size_t max_cluster = 10) {
    IonPairOptions o;
    o.group_by = GroupBy::Atom;
    o.lag_mode = mode;
    o.max_cluster = max_cluster;
    return IonPairCorrelationPlan(sel({0, 1, 2, 3, 4}), 3.0, 3.0, o).with_group_types(kTypes);
}

Frame frame(std::array<double, 5> x, float t) {
    Frame f;
    for (const double v : x) f.rows.push_back(row(v, 0, 0));
    f.box = FrameBox::orthorhombic(100, 100, 100);
    f.time = t;
    return f;
}

TEST(IonPair, KeptPartnersAndClusters) {
    // Frame 0: cation 0 pairs anion 2 (and sees it alone), cation 1 has none within 3 Å.
    // Frame 1: cation 0 keeps anion 2 but anion 3 also enters its cluster; cation 1 still alone.
    const std::vector<Frame> frames{frame({0, 50, 1, 10, 0}, 0.0f), frame({0, 50, 1, 2, 0}, 2.0f)};
    for (const LagMode mode : {LagMode::MultiTau, LagMode::Ring}) {
        auto plan = ions(mode);
        const auto ts = time_series(run(plan, make_system(5), frames));
        ASSERT_EQ(ts.rows, 2u);
        EXPECT_EQ(ts.time, (std::vector<float>{0.0f, 2.0f}));
        for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(ts.data[c], 1.0f);
        // Pairs kept: both cations (0 keeps 2; 1 none at both times); anion 2 keeps cation 0;
        // anion 3 changes from none to cation 0. Clusters kept: cation 1, anion 2.
        const std::vector<float> want{3.0f / 5, 2.0f / 2, 1.0f / 2, 2.0f / 5, 1.0f / 2, 1.0f / 2};
        for (std::size_t c = 0; c < 6; ++c) EXPECT_FLOAT_EQ(ts.data[6 + c], want[c]) << c;
    }
}

TEST(IonPair, TiesCutoffAndClusterSize) {
    // Anions 2 and 3 at exactly equal distance 2 from cation 0: the first in list order is the
    // partner. At frame 1 anion 2 sits exactly at the cutoff and leaves.
    const std::vector<Frame> frames{frame({0, 60, 2, -2, 30}, 0.0f), frame({0, 60, 3, -2, 30}, 1.0f)};
    auto plan = ions(LagMode::Ring);
    const auto ts = time_series(run(plan, make_system(5), frames));
    // Cation 0's partner changes 2 -> 3; cation 1 keeps none. Anion 2: 0 -> none; anion 3 keeps 0.
    EXPECT_FLOAT_EQ(ts.data[6 + 1], 0.5f);
    EXPECT_FLOAT_EQ(ts.data[6 + 2], 0.5f);
    // With one slot the cluster is the first anion within the cutoff in list order (2 at both
    // times) while the partner changes from 3 to 2; with ten slots the cluster changes too.
    const std::vector<Frame> swap{frame({0, 60, 2.5, -2, 30}, 0.0f), frame({0, 60, 2.5, 5, 30}, 1.0f)};
    for (const auto& [slots, cluster_kept] : std::vector<std::pair<std::size_t, float>>{{1, 1.0f}, {10, 0.5f}}) {
        auto plan_n = ions(LagMode::Ring, slots);
        const auto t = time_series(run(plan_n, make_system(5), swap));
        EXPECT_FLOAT_EQ(t.data[6 + 1], 0.5f) << slots;
        EXPECT_FLOAT_EQ(t.data[6 + 4], cluster_kept) << slots;
    }
}

TEST(IonPair, EdgeCases) {
    const System s = make_system(5);
    IonPairOptions o;
    o.group_by = GroupBy::Atom;
    IonPairCorrelationPlan untyped(sel({0, 1, 2}), 3.0, 3.0, o);
    expect_mismatch([&] { run(untyped, s, {frame({0, 0, 0, 0, 0}, 0.0f)}); },
                    "ion pair correlation requires both cation and anion groups");
    auto fft = ions(LagMode::Fft);
    quor_test::expect_error<TrajError>([&] { run(fft, s, {frame({0, 0, 0, 0, 0}, 0.0f)}); },
                                       TrajError::Kind::Unsupported, "ion_pair_corr fft requires cuda");
    auto single = ions();
    const auto one = time_series(run(single, s, {frame({0, 50, 1, 10, 0}, 0.0f)}));
    EXPECT_EQ(one.rows, 1u);
    EXPECT_EQ(one.data, std::vector<float>(6, 1.0f));
    // A ring reports only lags that received pairs.
    auto ring = ions(LagMode::Ring);
    const auto r = time_series(run(ring, s, {frame({0, 50, 1, 10, 0}, 0.0f), frame({0, 50, 1, 10, 0}, 1.0f),
                                             frame({0, 50, 1, 10, 0}, 2.0f)}));
    EXPECT_EQ(r.time, (std::vector<float>{0.0f, 1.0f, 2.0f}));
    // The all-ion columns divide by every group, the neutral one included.
    for (std::size_t row = 1; row < 3; ++row)
        EXPECT_EQ(std::vector<float>(r.data.begin() + 6 * row, r.data.begin() + 6 * row + 6),
                  (std::vector<float>{0.8f, 1, 1, 0.8f, 1, 1}));
}

}  // namespace
}  // namespace plans_transport_ion_pair_test
}  // namespace quor_engine::plans
