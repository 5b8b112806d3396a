// Whole-trajectory lag sums on the host backend: MSD over all lags, vector-series correlations,
// conductivity with its transference matrix and ion-pair persistence, against host computations.

#include <cmath>
#include <optional>

#include "launcher_fixture.hpp"

namespace launch_lags_test {

namespace {

using namespace launcher_test;

using FrameDec = std::optional<std::array<std::uint32_t, 2>>;
using DtDec = std::optional<std::array<std::uint32_t, 4>>;

// The time-lag binning rule on the host; 0 for a dropped pair.
int lag_bin(const std::vector<float>& t, std::size_t i, std::size_t j, std::size_t ndframe, float eps_num,
            float eps_add, FrameDec fd, DtDec dd) {
    // Start frames are counted from 1 here. With fd = {2, 3}, m = 1 and 2 pass freely and later
    // starts need a multiple of 3, so the surviving i are 0, 1, 2, 5, 8 and so on.
    const std::uint32_t m = std::uint32_t(i) + 1;
    if (fd && m > (*fd)[0] && m % (*fd)[1] != 0) return 0;
    // The first spacing is the bin width for the whole series, so t needs at least two entries and
    // t[1] must differ from t[0].
    const float dt0 = t[1] - t[0];
    // eps_num is a time added before the division and eps_add a fraction of a bin added after it;
    // both keep a lag that rounds just under a whole bin from falling one bin low. With Series'
    // times, frames 0 and 3 give (1.5 + 0.0001) / 0.5 = 3.0002, bin 3. Frame 7 sits at 3.7, so 7
    // to 8 gives 0.6 and is dropped, while 7 to 9 gives 1.6 and lands in bin 1.
    const int k = int(std::floor((t[j] - t[i] + eps_num) / dt0 + eps_add));
    // Bin 0 doubles as the drop marker, so a pair closer than one spacing is lost, as is a lag
    // past ndframe.
    if (k <= 0 || k > int(ndframe)) return 0;
    // The two rules stack. With dd = {4, 2, 10, 5}, bins 1 to 4 pass, bins 5 to 10 must be even,
    // and bins above 10 must be multiples of both 5 and 2, which leaves 20 and 30.
    if (dd && ((std::uint32_t(k) > (*dd)[2] && k % (*dd)[3] != 0) || (std::uint32_t(k) > (*dd)[0] && k % (*dd)[1] != 0)))
        return 0;
    return k;
}

// Shared input: a random walk of group centres, stored frame by frame, then group, then x, y, z.
// Group 3 is the sole group of type 2, whose count is 0, so it tests a type that has a member but
// no weight.
struct Series {
    std::size_t n_frames = 24, n_groups = 5, n_types = 3;
    std::vector<float> com, times;
    std::vector<std::uint32_t> type_ids = {0, 1, 0, 2, 0};
    std::vector<std::uint32_t> type_counts = {3, 1, 0};  // type 2 counted as empty: no column weight
    Series() {
        // The fixed seed keeps the walk the same from run to run. Frame 0 stays at zero, because
        // the loop below starts at frame 1 and adds a step to the frame before.
        std::mt19937 rng(17);
        std::normal_distribution<float> step(0.0f, 0.7f);
        com.assign(n_frames * n_groups * 3, 0.0f);
        for (std::size_t f = 1; f < n_frames; ++f)
            for (std::size_t e = 0; e < n_groups * 3; ++e) com[f * n_groups * 3 + e] = com[(f - 1) * n_groups * 3 + e] + step(rng);
        for (std::size_t f = 0; f < n_frames; ++f) times.push_back(0.5f * f + (f == 7 ? 0.2f : 0.0f));  // one uneven frame
    }
    float at(std::size_t f, std::size_t g, int c) const { return com[(f * n_groups + g) * 3 + c]; }
};

// Rebuilds the launcher's sums pair by pair with lag_bin, once plain and once with an axis and
// both decimations, then checks the early returns and the input errors.
TEST_F(Launchers, MsdOverAllLagsMatchesHostBinning) {
    const Series s;
    const std::size_t ndframe = 30;  // longer than the series
    struct Case {
        std::optional<std::array<float, 3>> axis;
        FrameDec fd;
        DtDec dd;
    };
    const Case cases[] = {{std::nullopt, std::nullopt, std::nullopt},
                          {std::array<float, 3>{0, 0, 2}, FrameDec{{2, 3}}, DtDec{{4, 2, 10, 5}}}};
    // The results are raw sums per lag bin with the pair counts kept apart in n_diff, so nothing
    // here divides by the number of pairs.
    for (const Case& c : cases) {
        const auto r = ctx.msd_time_lag(s.com, s.times, 1e-4f, 0.0f, s.type_ids, s.type_counts, s.n_groups, s.n_types,
                                        ndframe, c.axis, c.fd, c.dd);
        // Components per lag are xx, yy, zz, the optional axis term, and the total last. Columns
        // are one per type plus a final one over all groups.
        const std::size_t C = c.axis ? 5 : 4, cols = s.n_types + 1;
        // Bin 0 has its own row although nothing is ever put in it, hence ndframe + 1 rows, so k
        // can index the output directly.
        ASSERT_EQ(r.out.size(), (ndframe + 1) * C * cols);
        std::vector<double> out(r.out.size(), 0.0);
        std::vector<std::uint32_t> n_diff(ndframe + 1, 0);
        for (std::size_t i = 0; i < s.n_frames; ++i)
            for (std::size_t j = i + 1; j < s.n_frames; ++j) {
                const int k = lag_bin(s.times, i, j, ndframe, 1e-4f, 0.0f, c.fd, c.dd);
                if (k == 0) continue;
                ++n_diff[k];
                for (std::size_t g = 0; g < s.n_groups; ++g) {
                    const double d[3] = {s.at(i, g, 0) - s.at(j, g, 0), s.at(i, g, 1) - s.at(j, g, 1), s.at(i, g, 2) - s.at(j, g, 2)};
                    std::vector<double> v = {d[0] * d[0], d[1] * d[1], d[2] * d[2]};
                    // The axis {0, 0, 2} is used as given, not normalised: the projection is 2 *
                    // dz, so this term is four times the zz term.
                    if (c.axis) v.push_back(std::pow(2.0 * d[2], 2));
                    v.push_back(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                    const std::uint32_t t = s.type_ids[g];
                    // A type with count 0 gets weight 0 instead of a division by zero. Group 3
                    // therefore leaves column 2 empty but still adds its share to the last column,
                    // which divides by n_groups.
                    const double inv_type = s.type_counts[t] > 0 ? 1.0 / s.type_counts[t] : 0.0;
                    for (std::size_t comp = 0; comp < C; ++comp) {
                        out[(k * C + comp) * cols + t] += v[comp] * inv_type;
                        out[(k * C + comp) * cols + s.n_types] += v[comp] / s.n_groups;
                    }
                }
            }
        EXPECT_EQ(r.n_diff, n_diff);
        // The sums grow with the number of pairs, so a relative part joins the absolute tolerance.
        // The terms are squares, so out[e] needs no abs.
        for (std::size_t e = 0; e < out.size(); ++e) EXPECT_NEAR(r.out[e], out[e], 1e-3 + 1e-4 * out[e]) << e;
        EXPECT_EQ(r.n_diff[0], 0u);
        // 24 frames reach at most lag 23, so the rows from 24 to 30 exist but hold zeros.
        EXPECT_EQ(r.n_diff[25], 0u);  // lags beyond the series stay empty
    }
    // One time, or ndframe 0, gives empty results. The first call still passes centres for 24
    // frames, so the early return has to come before the length check.
    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.msd_time_lag(s.com, std::span(s.times).first(1), 0, 0, s.type_ids, s.type_counts, 5, 3, 4,
                                     std::nullopt, std::nullopt, std::nullopt).out.empty());
        EXPECT_TRUE(ctx.msd_time_lag(s.com, s.times, 0, 0, s.type_ids, s.type_counts, 5, 3, 0, std::nullopt, std::nullopt,
                                     std::nullopt).n_diff.empty());
    });
    // 30 floats are two frames of five groups, against 24 times.
    expect_mismatch([&] { ctx.msd_time_lag(std::span(s.com).first(30), s.times, 0, 0, s.type_ids, s.type_counts, 5, 3, 4,
                                           std::nullopt, std::nullopt, std::nullopt); },
                    "lag input length mismatch");
    // With n_types = 2 the valid ids are 0 and 1, and group 3 carries id 2.
    expect_mismatch([&] { ctx.msd_time_lag(s.com, s.times, 0, 0, s.type_ids, s.type_counts, 5, 2, 4, std::nullopt,
                                           std::nullopt, std::nullopt); },
                    "type id out of range");
    // A stride of 0 would be a modulo by zero in the binning rule, so it is refused as a parse
    // error.
    quor_test::expect_error<TrajError>(
        [&] { ctx.msd_time_lag(s.com, s.times, 0, 0, s.type_ids, s.type_counts, 5, 3, 4, std::nullopt, FrameDec{{0, 0}}, std::nullopt); },
        TrajError::Kind::Parse, "decimation stride must be >= 1");
}

TEST_F(Launchers, VectorSeriesCorrelations) {
    const Series s;
    const std::size_t n = s.n_frames, items = s.n_groups, ndframe = 30;
    // a and b are just two different stretches of the walk, 72 floats each, read as 24 vectors.
    // Being different, they expose a swap of the two arguments.
    std::vector<float> a(s.com.begin(), s.com.begin() + 3 * n), b(s.com.end() - 3 * n, s.com.end());
    const auto x = ctx.xcorr_time_lag(a, b, n, ndframe);
    const auto series = ctx.timecorr_series_lag(s.com, s.com, n, items, ndframe);
    // Lags here are counted in frames, not derived from times, so the uneven frame has no effect
    // on them.
    for (std::size_t l = 1; l <= ndframe; ++l) {
        double sum = 0, ssum = 0;
        for (std::size_t i = 0; i + l < n; ++i) {
            for (int c = 0; c < 3; ++c) sum += double(a[3 * (i + l) + c]) * b[3 * i + c];  // later frame of a
            for (std::size_t m = 0; m < items; ++m)
                for (int c = 0; c < 3; ++c) ssum += double(s.at(i + l, m, c)) * s.at(i, m, c);
        }
        // Lag 1 has 23 pairs and lag 23 has one. The guard keeps the unsigned n - l from wrapping
        // once l exceeds n. The count is per origin frame, so the five items of the second series
        // do not multiply it.
        const std::uint32_t pairs = l < n ? std::uint32_t(n - l) : 0u;
        EXPECT_EQ(x.n_diff[l], pairs);
        EXPECT_EQ(series.n_diff[l], pairs);
        EXPECT_NEAR(x.out[l], sum, 1e-3 + 1e-4 * std::abs(sum));
        EXPECT_NEAR(series.out[l], ssum, 1e-2 + 1e-4 * std::abs(ssum));
    }
    // Unit vectors that never change: each admitted pair adds the type weights to corr and corr_p2.
    std::vector<float> orient(n * 2 * 3, 0.0f);
    // Item 0 points along +x and item 1 along -y in each frame, so the dot product of an item with
    // itself is 1 at any lag, and so is its second Legendre value (3 * 1 - 1) / 2.
    for (std::size_t f = 0; f < n; ++f) orient[(f * 2) * 3] = 1.0f, orient[(f * 2 + 1) * 3 + 1] = -1.0f;
    // Both items have type 1. Column 0 is an empty type and stays 0; column 1 gets 2 * 1/2 = 1 per
    // pair; column 2, over all items, gets the same.
    const std::vector<std::uint32_t> types = {1, 1}, counts = {0, 2};
    const auto rot = ctx.rotacf_time_lag(orient, s.times, 1e-4f, 0.0f, types, counts, 2, 2, 5, std::nullopt, std::nullopt);
    for (std::size_t k = 1; k <= 5; ++k) {
        EXPECT_NEAR(rot.corr[k * 3 + 0], 0.0f, 1e-6);
        EXPECT_NEAR(rot.corr[k * 3 + 1], rot.n_diff[k] * 1.0f, 1e-4);
        EXPECT_NEAR(rot.corr_p2[k * 3 + 2], rot.n_diff[k] * 1.0f, 1e-4);
    }
    expect_no_device_work([&] {
        EXPECT_TRUE(ctx.xcorr_time_lag({}, {}, 1, 5).out.empty());  // one frame: no length error either
        // Zero items returns empty although the buffers hold five items per frame, so this exit
        // also precedes the length check.
        EXPECT_TRUE(ctx.timecorr_series_lag(s.com, s.com, n, 0, 5).n_diff.empty());
    });
    expect_mismatch([&] { ctx.xcorr_time_lag(a, std::span(b).first(5), n, 5); }, "xcorr input length mismatch");
    expect_mismatch([&] { ctx.timecorr_series_lag(s.com, a, n, items, 5); }, "timecorr input length mismatch");
}

// Checks the summed charge displacement squared, alone and split into a type-by-type matrix, with
// lag decimation in the split run.
TEST_F(Launchers, ConductivityTotalsAndTransference) {
    const Series s;
    // These charges are per group and feed the total, where group 3 counts with 2. The matrix uses
    // them too, but skips groups whose type_charge is 0, so its entries need not add up to the
    // total.
    const std::vector<float> charges = {1.0f, -1.0f, 1.0f, 2.0f, 1.0f};
    const std::vector<std::uint32_t> types = {0, 1, 0, 2, 0};  // type 2 has charge 0 in the matrix
    const std::vector<float> type_charge = {1.0f, -1.0f, 0.0f};
    const std::size_t ndframe = 6;
    const auto plain = ctx.conductivity_time_lag(s.com, s.times, 1e-4f, 0.0f, charges, types, type_charge, 5, 3, ndframe,
                                                 false, std::nullopt, std::nullopt);
    const auto split = ctx.conductivity_time_lag(s.com, s.times, 1e-4f, 0.0f, charges, types, type_charge, 5, 3, ndframe,
                                                 true, std::nullopt, DtDec{{2, 2, 100, 1}});
    EXPECT_EQ(plain.cols, 1u);
    // Nine matrix entries for three types, then the total in column 9; without the split, the
    // total is the one column.
    EXPECT_EQ(split.cols, 10u);
    for (std::size_t k = 1; k <= ndframe; ++k) {
        double total = 0, matrix[9] = {};
        std::uint32_t pairs = 0;
        for (std::size_t i = 0; i < s.n_frames; ++i)
            for (std::size_t j = i + 1; j < s.n_frames; ++j) {
                if (lag_bin(s.times, i, j, ndframe, 1e-4f, 0.0f, std::nullopt, std::nullopt) != int(k)) continue;
                ++pairs;
                double S[3] = {};
                std::vector<std::array<double, 3>> v(5);
                for (std::size_t g = 0; g < 5; ++g)
                    for (int c = 0; c < 3; ++c) v[g][c] = charges[g] * (s.at(i, g, c) - s.at(j, g, c)), S[c] += v[g][c];
                total += S[0] * S[0] + S[1] * S[1] + S[2] * S[2];
                // Starting gb at ga visits a pair once, so unequal groups count twice. The entry
                // goes to (type of ga, type of gb) in group order and is not mirrored: groups 0
                // and 1 fill [0][1], groups 1 and 2 fill [1][0].
                for (std::size_t ga = 0; ga < 5; ++ga)
                    for (std::size_t gb = ga; gb < 5; ++gb) {
                        if (type_charge[types[ga]] == 0 || type_charge[types[gb]] == 0) continue;
                        const double dot = v[ga][0] * v[gb][0] + v[ga][1] * v[gb][1] + v[ga][2] * v[gb][2];
                        matrix[types[ga] * 3 + types[gb]] += (ga == gb ? 1 : 2) * dot;
                    }
            }
        EXPECT_EQ(plain.n_diff[k], pairs);
        EXPECT_NEAR(plain.out[k], total, 1e-2 + 1e-4 * total);
        // This is {2, 2, 100, 1} written out for lags up to 6: 1, 2, 4 and 6 pass, 3 and 5 must
        // read zero. The second threshold is out of reach.
        const bool admitted = k <= 2 || k % 2 == 0;
        EXPECT_NEAR(split.out[k * 10 + 9], admitted ? total : 0.0, 1e-2 + 1e-4 * total);
        // Cross terms can be negative, so the tolerance takes the absolute value.
        for (int e = 0; e < 9; ++e) EXPECT_NEAR(split.out[k * 10 + e], admitted ? matrix[e] : 0.0, 1e-2 + 1e-4 * std::abs(matrix[e]));
    }
    expect_no_device_work([&] {
        const auto none = ctx.conductivity_time_lag(s.com, s.times, 0, 0, charges, types, type_charge, 0, 3, 4, true,
                                                    std::nullopt, std::nullopt);
        // With zero groups even the column count is 0, not 10.
        EXPECT_EQ(none.cols, 0u);
        EXPECT_TRUE(none.out.empty());
    });
    expect_clean_failures([&] {
        ctx.conductivity_time_lag(s.com, s.times, 0, 0, charges, types, type_charge, 5, 3, 4, true, std::nullopt, std::nullopt);
    });
}

TEST_F(Launchers, IonPairPersistence) {
    // Groups: cations 0, 1; anions 2, 3, 4. Frame 0: anions 2 (d 1) and 3 (d 1, later) near cation 0,
    // anion 4 across a 10 A box from cation 1. Frame 1: anion 3 moves away; no box.
    const std::vector<float> com = {0, 0, 0, 5, 5, 0.5f, 1, 0, 0, 0, 1, 0, 5, 5, 9.5f,
                                    0, 0, 0, 5, 5, 0.5f, 1, 0, 0, 0, 3, 0, 5, 5, 9.5f};
    // Six box values, three per frame; zeros mean no box. Cation 1 and anion 4 are 9 apart
    // directly but 1 apart through the z face, inside the 1.5 cutoff in frame 0 alone.
    const std::vector<float> box_l = {10, 10, 10, 0, 0, 0};
    const std::vector<std::uint32_t> cats = {0, 1}, anis = {2, 3, 4};
    const auto r = ctx.ion_pair_correlations(com, box_l, 1.5f, 1.5f, cats, anis, 5, 2, 1);
    // Lag 0: every (origin, ion) persists.
    EXPECT_EQ(r.ip_cat[0], 4u);
    // Two origin frames times two cations give 4, and times three anions give 6. Cation 1 in frame
    // 1 has no anion in reach and is still counted.
    EXPECT_EQ(r.cp_cat[0], 4u);
    EXPECT_EQ(r.ip_ani[0], 6u);
    // Lag 1: cation 0 keeps partner 2 and its one-slot cluster {2}; cation 1 loses anion 4 (box gone).
    EXPECT_EQ(r.ip_cat[1], 1u);
    EXPECT_EQ(r.cp_cat[1], 1u);
    // Anion 2 keeps cation 0; anion 3 loses it; anion 4 loses cation 1.
    EXPECT_EQ(r.ip_ani[1], 1u);
    EXPECT_EQ(r.cp_ani[1], 1u);
    expect_no_device_work([&] {
        const auto none = ctx.ion_pair_correlations(com, box_l, 1.5f, 1.5f, cats, {}, 5, 2, 1);
        EXPECT_TRUE(none.ip_cat.empty() && none.cp_ani.empty());
    });
    // Five groups allow indices 0 to 4, so 5 is the first one out of range.
    expect_mismatch([&] { ctx.ion_pair_correlations(com, box_l, 1.5f, 1.5f, cats, std::vector<std::uint32_t>{5}, 5, 2, 1); },
                    "ion group index out of range");
}

}  // namespace

}  // namespace launch_lags_test
