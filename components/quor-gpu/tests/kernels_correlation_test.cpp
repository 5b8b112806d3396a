// Hydrogen-bond, time-lag correlation, conductivity and ion-pair kernels, run on the CPU harness and
// checked against plain host computations.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kernel_harness.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kernel_source.hpp"
#pragma GCC diagnostic pop

namespace kernels_correlation_test {

namespace {

using quor_harness::grid_items_frames;
using quor_harness::kBlock256;

// Small input arrays go through quor_harness::launch into one kernel at a time, and plain
// double-precision loops or hand-worked numbers supply the expected result. LagRules holds the
// rule that turns two frame times into a lag index; the displacement, rotation and conductivity
// tests use it for their expected sums and pass the same settings to the kernel. Lag results are
// raw sums over frame pairs, with the number of pairs in a separate n_diff buffer. Buffers used
// for a second launch are cleared first. The ion-pair test runs in two stages: partner and cluster
// tables come first, and the persistence kernels read them.
constexpr unsigned int kNone = 0xFFFFFFFFu;

Float4 f4(float x, float y, float z, float w = 1.0f) { return Float4{x, y, z, w}; }

// The result is a flat x, y, z, x, y, z array of n triplets drawn from one generator. Tests pass
// different seeds for inputs that must not be equal, so that swapped arguments change the result.
std::vector<float> random_triplets(std::size_t n, std::uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n * 3);
    for (float& x : v) x = u(rng);
    return v;
}

// The squared donor-acceptor distances are 8.41 for atom 2, 3.25 for atom 3 and 25 for atom 4,
// against a cutoff of 9. Atom 0 would pass at distance 0, so a count of 2 also shows that a donor
// is not paired with itself.
TEST(CorrelationKernels, HydrogenBondCountsByDistanceAndAngle) {
    // Donor 0 with hydrogen 1 on +x; acceptors: 2 straight ahead (linear D-H...A, cos -1), 3 at a
    // right angle at the hydrogen (cos 0), 4 too far; the donor atom also listed as acceptor.
    std::vector<Float4> coords = {f4(0, 0, 0), f4(1, 0, 0), f4(2.9f, 0, 0), f4(1, 1.5f, 0), f4(5, 0, 0)};
    std::vector<unsigned int> donors = {0}, hydrogens = {1}, acceptors = {2, 3, 4, 0};
    const float dist2 = 9.0f;
    std::vector<unsigned int> counts(1, 0);
    // The grid has one item per acceptor and frame. The integers after the lists are 1 donor, 4
    // acceptors, 5 atoms and 1 frame.
    quor_harness::launch(hbond_count, grid_items_frames(4, 1), kBlock256, 0, coords.data(), donors.data(),
                         acceptors.data(), 1, 4, 5, 1, dist2, counts.data());
    EXPECT_EQ(counts[0], 2u);
    struct Case {
        float cos_cutoff;
        unsigned int expected;
    };
    // The expected counts follow from keeping a pair when its cosine at the hydrogen is at least
    // the cutoff. A cutoff of -1 keeps cosines -1 and 0, -0.99 drops the -1, 0 still keeps the
    // cosine of exactly 0, and 0.01 keeps neither.
    for (Case c : {Case{-1.0f, 2}, Case{-0.99f, 1}, Case{0.0f, 1}, Case{0.01f, 0}}) {
        // Cleared for each case so that the count of the previous cutoff cannot carry over.
        counts[0] = 0;
        quor_harness::launch(hbond_count_angle, grid_items_frames(4, 1), kBlock256, 0, coords.data(), donors.data(),
                             hydrogens.data(), acceptors.data(), 1, 4, 5, 1, dist2, c.cos_cutoff, counts.data());
        EXPECT_EQ(counts[0], c.expected) << "cos_cutoff " << c.cos_cutoff;
    }
}

// Lag mapping and thinning as the host sees them.
struct LagRules {
    // The highest lag index that is kept. Buffers indexed by lag therefore need ndframe + 1 rows,
    // and row 0 stays empty because lags start at 1.
    int ndframe = 5;
    float dt0 = 1.0f, eps_num = 0.0f, eps_add = 0.0f;
    // Thinning of origin frames, off by default. Origins up to dec_start are all kept, later ones
    // only at multiples of dec_stride.
    int dec_start = 0, dec_stride = 1, dec_enabled = 0;
    // Two independent thinnings of the lag index, both switched by dt_enabled. A lag above both
    // cuts has to be a multiple of both strides.
    int cut1 = 0, stride1 = 1, cut2 = 0, stride2 = 1, dt_enabled = 0;
    // Lag index of (i, j) or -1 when the pair is not used.
    int lag(const std::vector<float>& t, int i, int j) const {
        // Only later frames pair with an origin, so each frame pair is used once and a frame is
        // never paired with itself.
        if (j <= i) return -1;
        // The thinning rule counts origins from 1. With start 10 and stride 5, frame 9 is m = 10
        // and is kept, while frame 14 is m = 15 and is the next one used.
        int m = i + 1;
        if (dec_enabled && m > dec_start && m % dec_stride != 0) return -1;
        // Time differences are binned downwards: with dt0 = 0.5 a difference of 2.0 gives lag 4.
        // The two eps terms can lift a quotient that rounding left just below a whole number; the
        // tests here leave them at 0.
        int idt = static_cast<int>(std::floor((t[j] - t[i] + eps_num) / dt0 + eps_add));
        // Differences shorter than one step and those past the last row are both dropped, so the
        // index returned is valid for a buffer of ndframe + 1 rows.
        if (idt < 1 || idt > ndframe) return -1;
        if (dt_enabled && idt > cut2 && idt % stride2 != 0) return -1;
        if (dt_enabled && idt > cut1 && idt % stride1 != 0) return -1;
        return idt;
    }
};

// With the settings below, frames 0, 1, 2 and 5 are the origins used, at times 0, 1, 2 and 6. Lags
// 1 to 4 then get 4, 3, 2 and 2 frame pairs. Lag 5, which occurs from time 1 to 6 and from 2 to 7,
// is removed by cut2 = 3 with stride2 = 2.
TEST(CorrelationKernels, MsdTimeLagPerTypeColumnsAndAxis) {
    // Frame times with gaps; a gap beyond ndframe is ignored.
    const std::vector<float> times = {0, 1, 2, 3, 4, 6, 7, 12};
    const int n_frames = 8, n_groups = 5, n_types = 3;
    std::vector<unsigned int> type_ids = {0, 1, 0, 1, 0};
    std::vector<unsigned int> type_counts = {3, 2, 0};  // type 2 has no groups
    auto com = random_triplets(std::size_t(n_frames) * n_groups, 51);
    LagRules rules;
    rules.dec_enabled = 1, rules.dec_start = 2, rules.dec_stride = 3;
    rules.dt_enabled = 1, rules.cut2 = 3, rules.stride2 = 2, rules.cut1 = 4, rules.stride1 = 4;
    for (int axis_enabled : {0, 1}) {
        // Components per lag are x, y and z, then the projection on the axis if enabled, and the
        // total last. The total thus moves from component 3 to component 4 when the axis is on.
        const int C = axis_enabled ? 5 : 4;
        // The axis has unit length (0.36 + 0.64 = 1), so the squared dot product is the squared
        // displacement along it without further scaling.
        const float ax = 0.6f, ay = 0.0f, az = 0.8f;
        // Elements are addressed as (lag * C + component) * (n_types + 1) + type, where the extra
        // last column is the average over all groups.
        std::vector<float> out((rules.ndframe + 1) * C * (n_types + 1), 0.0f);
        std::vector<unsigned int> n_diff(rules.ndframe + 1, 0);
        quor_harness::launch(msd_time_lag, grid_items_frames(n_frames, n_frames, n_groups), kBlock256, 0, com.data(),
                             times.data(), type_ids.data(), type_counts.data(), n_groups, n_types, n_frames,
                             rules.ndframe, rules.dt0, rules.eps_num, rules.eps_add, rules.dec_start,
                             rules.dec_stride, rules.dec_enabled, rules.cut1, rules.stride1, rules.cut2, rules.stride2,
                             rules.dt_enabled, axis_enabled, ax, ay, az, out.data(), n_diff.data());
        std::vector<double> want(out.size(), 0.0);
        std::vector<unsigned int> want_n(n_diff.size(), 0);
        for (int i = 0; i < n_frames; ++i) {
            for (int j = 0; j < n_frames; ++j) {
                int idt = rules.lag(times, i, j);
                if (idt < 0) continue;
                // Counted once per frame pair, outside the group loop, although the kernel grid
                // also runs over groups.
                ++want_n[idt];
                for (int g = 0; g < n_groups; ++g) {
                    const float* a = &com[(i * n_groups + g) * 3];
                    const float* b = &com[(j * n_groups + g) * 3];
                    // Widening the first operand makes the subtraction run in double. The sign of
                    // the difference does not matter because it is squared.
                    double d[3] = {double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
                    std::vector<double> comp = {d[0] * d[0], d[1] * d[1], d[2] * d[2]};
                    if (axis_enabled) comp.push_back(std::pow(d[0] * ax + d[1] * ay + d[2] * az, 2));
                    comp.push_back(comp[0] + comp[1] + comp[2]);
                    unsigned int t = type_ids[g];
                    for (int c = 0; c < C; ++c) {
                        // Dividing by the group count gives a mean per frame pair; nothing is
                        // divided by the number of frame pairs. Type 2 has a count of 0, but no
                        // group has that type, so this never divides by it.
                        want[(idt * C + c) * (n_types + 1) + t] += comp[c] / type_counts[t];
                        want[(idt * C + c) * (n_types + 1) + n_types] += comp[c] / n_groups;
                    }
                }
            }
        }
        EXPECT_EQ(n_diff, want_n);
        // Makes sure that the thinning left some pairs; otherwise the comparison could pass on two
        // empty tables.
        EXPECT_GT(want_n[1], 0u);
        for (std::size_t k = 0; k < out.size(); ++k) {
            // The tolerance is absolute near zero and relative for large values, since these sums
            // are accumulated from squared displacements in float.
            EXPECT_NEAR(out[k], want[k], 1e-4 * (1 + std::abs(want[k]))) << "element " << k;
        }
        for (int idt = 0; idt <= rules.ndframe; ++idt) {
            // Exact zero is required here: dividing 0 by the empty type's count would give NaN,
            // which fails this comparison.
            for (int c = 0; c < C; ++c) EXPECT_EQ(out[(idt * C + c) * (n_types + 1) + 2], 0.0f);
        }
    }
}

TEST(CorrelationKernels, OriginThinningKeepsEarlyOriginsAndMultiplesOfTheStride) {
    // With start 10 and stride 5, origins 0..9 and 14, 19, ... are used: lag 1 over 20 frames is
    // counted for origins 0..9 and 14 (origin 19 has no later frame).
    const int n_frames = 20;
    // All positions are zero, so the conductivity sums carry no information and only the pair
    // counts are tested.
    std::vector<float> times(n_frames), com(n_frames * 3, 0.0f), charges = {1.0f};
    for (int i = 0; i < n_frames; ++i) times[i] = float(i);
    std::vector<float> out(2, 0.0f);
    std::vector<unsigned int> n_diff(2, 0);
    // After the two eps zeros come dec_start 10, dec_stride 5 and dec_enabled 1. The lag thinning
    // that follows is off, and a column count of 1 makes out just two elements long.
    quor_harness::launch(conductivity_total, grid_items_frames(n_frames, n_frames), kBlock256, 0, com.data(),
                         times.data(), charges.data(), 1, n_frames, 1, 1.0f, 0.0f, 0.0f, 10, 5, 1, 0, 1, 0, 1, 0, 1,
                         out.data(), n_diff.data());
    EXPECT_EQ(n_diff[1], 11u);
    EXPECT_EQ(n_diff[0], 0u);
}

// Frame times are multiples of 0.5 and dt0 is 0.5, so the quotients are exact and lags equal frame
// differences. Lag 5, from frame 0 to 5, lies beyond ndframe = 4 and is dropped.
TEST(CorrelationKernels, RotationalCorrelationAndSecondMoment) {
    const std::vector<float> times = {0, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f};
    const int n_frames = 6, n_groups = 3, n_types = 2;
    std::vector<unsigned int> type_ids = {1, 1, 0}, type_counts = {1, 2};
    // The vectors are not normalised, so the expected dot products are not limited to the range of
    // a cosine.
    auto orient = random_triplets(std::size_t(n_frames) * n_groups, 61, -1.0f, 1.0f);
    LagRules rules;
    rules.dt0 = 0.5f;
    rules.ndframe = 4;
    std::vector<float> corr((rules.ndframe + 1) * (n_types + 1), 0), p2(corr.size(), 0);
    std::vector<unsigned int> n_diff(rules.ndframe + 1, 0);
    quor_harness::launch(rotacf_time_lag, grid_items_frames(n_frames, n_frames, n_groups), kBlock256, 0,
                         orient.data(), times.data(), type_ids.data(), type_counts.data(), n_groups, n_types, n_frames,
                         rules.ndframe, rules.dt0, rules.eps_num, rules.eps_add, rules.dec_start, rules.dec_stride,
                         rules.dec_enabled, rules.cut1, rules.stride1, rules.cut2, rules.stride2, rules.dt_enabled,
                         corr.data(), p2.data(), n_diff.data());
    std::vector<double> want(corr.size(), 0), want_p2(corr.size(), 0);
    std::vector<unsigned int> want_n(n_diff.size(), 0);
    for (int i = 0; i < n_frames; ++i) {
        for (int j = 0; j < n_frames; ++j) {
            int idt = rules.lag(times, i, j);
            if (idt < 0) continue;
            ++want_n[idt];
            for (int g = 0; g < n_groups; ++g) {
                const float* a = &orient[(i * n_groups + g) * 3];
                const float* b = &orient[(j * n_groups + g) * 3];
                double c = double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
                unsigned int t = type_ids[g];
                want[idt * (n_types + 1) + t] += c / type_counts[t];
                want[idt * (n_types + 1) + n_types] += c / n_groups;
                // The second output is the plain mean of the squared dot product; no Legendre
                // factor or offset is applied to it.
                want_p2[idt * (n_types + 1) + t] += c * c / type_counts[t];
                want_p2[idt * (n_types + 1) + n_types] += c * c / n_groups;
            }
        }
    }
    EXPECT_EQ(n_diff, want_n);
    EXPECT_EQ(n_diff[4], 2u);  // (0, 4) and (1, 5)
    for (std::size_t k = 0; k < corr.size(); ++k) {
        EXPECT_NEAR(corr[k], want[k], 1e-4);
        EXPECT_NEAR(p2[k], want_p2[k], 1e-4);
    }
}

// These two kernels take no frame times: the lag is the difference of frame numbers, so all pairs
// up to ndframe count.
TEST(CorrelationKernels, CrossCorrelationAndSeriesCorrelationByFrameLag) {
    const int n_frames = 7, n_items = 3, ndframe = 4;
    auto a = random_triplets(n_frames, 71), b = random_triplets(n_frames, 72);
    std::vector<float> out(ndframe + 1, 0);
    std::vector<unsigned int> n_diff(ndframe + 1, 0);
    quor_harness::launch(xcorr_time_lag, grid_items_frames(n_frames, n_frames), kBlock256, 0, a.data(), b.data(),
                         n_frames, ndframe, out.data(), n_diff.data());
    for (int lag = 0; lag <= ndframe; ++lag) {
        double s = 0;
        // Lag 0 is left out on purpose, as the kernel is expected to leave both its sum and its
        // count at zero.
        for (int i = 0; lag > 0 && i + lag < n_frames; ++i) {
            int j = i + lag;
            // The first series is taken at the later frame and the second at the origin. The two
            // series differ, so exchanging the roles would give another sum.
            s += double(a[j * 3]) * b[i * 3] + double(a[j * 3 + 1]) * b[i * 3 + 1] + double(a[j * 3 + 2]) * b[i * 3 + 2];
        }
        // A lag fits into 7 frames 7 - lag times, for example 3 times for lag 4. The sum checked
        // next is not divided by this count.
        EXPECT_EQ(n_diff[lag], lag == 0 ? 0u : static_cast<unsigned int>(n_frames - lag));
        EXPECT_NEAR(out[lag], s, 1e-4);
    }
    auto sa = random_triplets(n_frames * n_items, 73), sb = random_triplets(n_frames * n_items, 74);
    // Both buffers still hold the results of the first kernel and have to be cleared before they
    // are reused.
    std::fill(out.begin(), out.end(), 0.0f);
    std::fill(n_diff.begin(), n_diff.end(), 0u);
    quor_harness::launch(timecorr_series_lag, grid_items_frames(n_frames, n_frames, n_items), kBlock256, 0, sa.data(),
                         sb.data(), n_frames, n_items, ndframe, out.data(), n_diff.data());
    for (int lag = 1; lag <= ndframe; ++lag) {
        double s = 0;
        for (int i = 0; i + lag < n_frames; ++i) {
            for (int it = 0; it < n_items; ++it) {
                const float* x = &sa[((i + lag) * n_items + it) * 3];
                const float* y = &sb[(i * n_items + it) * 3];
                s += double(x[0]) * y[0] + double(x[1]) * y[1] + double(x[2]) * y[2];
            }
        }
        EXPECT_EQ(n_diff[lag], static_cast<unsigned int>(n_frames - lag));  // item 0 alone counts
        EXPECT_NEAR(out[lag], s, 1e-3);
    }
}

// Two kernels fill one buffer: conductivity_total writes the last column and the pair counts,
// conductivity_transference the type-by-type columns before it. The bare numbers in both calls are
// the LagRules defaults, with no thinning, so rules.lag describes the same pairs.
TEST(CorrelationKernels, ConductivityTotalAndTransferenceMatrix) {
    const std::vector<float> times = {0, 1, 2, 3, 4, 5};
    const int n_frames = 6, n_groups = 4, n_types = 3, ndframe = 3;
    std::vector<float> charges = {1.0f, -1.0f, 1.0f, 0.5f};
    std::vector<unsigned int> type_ids = {0, 1, 0, 2};
    std::vector<float> type_charge = {1.0f, -1.0f, 0.0f};  // type 2 carries no charge: skipped
    auto com = random_triplets(std::size_t(n_frames) * n_groups, 81);
    // For 3 types this is 9 matrix columns plus one for the total, 10 per lag.
    const int cols = n_types * n_types + 1;
    std::vector<float> out((ndframe + 1) * cols, 0);
    std::vector<unsigned int> n_diff(ndframe + 1, 0);
    LagRules rules;
    rules.ndframe = ndframe;
    quor_harness::launch(conductivity_total, grid_items_frames(n_frames, n_frames), kBlock256, 0, com.data(),
                         times.data(), charges.data(), n_groups, n_frames, ndframe, 1.0f, 0.0f, 0.0f, 0, 1, 0, 0, 1, 0,
                         1, 0, cols, out.data(), n_diff.data());
    quor_harness::launch(conductivity_transference, grid_items_frames(n_groups * n_groups, n_frames, n_frames),
                         kBlock256, 0, com.data(), times.data(), charges.data(), type_ids.data(), type_charge.data(),
                         n_groups, n_types, n_frames, ndframe, 1.0f, 0.0f, 0.0f, 0, 1, 0, 0, 1, 0, 1, 0, cols,
                         out.data());
    std::vector<double> want(out.size(), 0);
    std::vector<unsigned int> want_n(n_diff.size(), 0);
    for (int i = 0; i < n_frames; ++i) {
        for (int j = 0; j < n_frames; ++j) {
            int idt = rules.lag(times, i, j);
            if (idt < 0) continue;
            ++want_n[idt];
            double m[3] = {0, 0, 0};
            std::vector<std::array<double, 3>> v(n_groups);
            for (int g = 0; g < n_groups; ++g) {
                for (int k = 0; k < 3; ++k) {
                    // Charge-weighted displacement. Its sign depends on the frame order, but it
                    // enters only through products of two such vectors, so the sign cancels.
                    v[g][k] = charges[g] * (double(com[(i * n_groups + g) * 3 + k]) - com[(j * n_groups + g) * 3 + k]);
                    m[k] += v[g][k];
                }
            }
            // The total is the square of the summed vector and includes group 3 with its charge of
            // 0.5. The matrix leaves that group out, so its entries need not add up to the total.
            want[idt * cols + cols - 1] += m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
            for (int k = 0; k < n_groups; ++k) {
                // Only pairs with l >= k are visited, so a pair of two different groups is doubled
                // below to stand for both orders.
                for (int l = k; l < n_groups; ++l) {
                    // The test is on the charge of the type and not of the group: group 3 is
                    // skipped because type 2 has charge 0.
                    if (type_charge[type_ids[k]] == 0 || type_charge[type_ids[l]] == 0) continue;
                    double dot = v[k][0] * v[l][0] + v[k][1] * v[l][1] + v[k][2] * v[l][2];
                    // The row is the type of the lower-numbered group. Groups 0 and 1 go to column
                    // 1 + 0 * 3 = 1, groups 1 and 2 to column 0 + 1 * 3 = 3, so the matrix is not
                    // symmetric.
                    want[idt * cols + type_ids[l] + type_ids[k] * n_types] += (k == l ? 1.0 : 2.0) * dot;
                }
            }
        }
    }
    EXPECT_EQ(n_diff, want_n);
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], want[k], 1e-3 * (1 + std::abs(want[k])));
    // Type 2 carries no charge: its row and column of the matrix stay empty.
    for (int idt = 0; idt <= ndframe; ++idt) {
        for (int t = 0; t < n_types; ++t) {
            // For type 2 these two checks cover columns 2, 5, 8 and 6, 7, 8.
            EXPECT_EQ(out[idt * cols + 2 + t * n_types], 0.0f);
            EXPECT_EQ(out[idt * cols + t + 2 * n_types], 0.0f);
        }
    }
}

TEST(CorrelationKernels, IonPairsPartnersClustersAndPersistence) {
    // Groups per frame: cations 0, 1; anions 2, 3, 4; one other group 5. Box edge 10 in frames
    // 0 and 2, none in frame 1.
    const int n_frames = 3, n_groups = 6, n_cat = 2, n_ani = 3, max_cluster = 2;
    std::vector<unsigned int> cat = {0, 1}, ani = {2, 3, 4};
    std::vector<float> com = {
        // frame 0: cation 0 near anions 2 (1.0) and 3 (2.0, both within 2.5); 4 across the edge (9.5 -> 0.5)
        0, 0, 0, 5, 5, 5, 1, 0, 0, 0, 2, 0, 9.5f, 0, 0, 50, 50, 50,
        // frame 1: no box, anion 4 at 9.5 is far; cation 1 has nobody
        0, 0, 0, 5, 5, 5, 1, 0, 0, 0, 2, 0, 9.5f, 0, 0, 50, 50, 50,
        // frame 2: cation 0 at equal distance 1 from anions 2 and 3 (tie keeps the earlier anion)
        0, 0, 0, 5, 5, 5, 1, 0, 0, 0, 1, 0, 3, 3, 3, 50, 50, 50};
    std::vector<float> box_l = {10, 10, 10, 0, 0, 0, 10, 10, 10};
    const float rclust = 2.5f;
    // The fill value 7 is neither a group number (0 to 5) nor kNone, so an entry that the kernel
    // did not write would show up in the comparison.
    std::vector<unsigned int> pair_c(n_frames * n_cat, 7), clus_c(n_frames * n_cat * max_cluster, 7);
    std::vector<unsigned int> pair_a(n_frames * n_ani, 7), clus_a(n_frames * n_ani * max_cluster, 7);
    quor_harness::launch(ion_pair_frame_cat, grid_items_frames(n_cat, n_frames), kBlock256, 0, com.data(),
                         box_l.data(), cat.data(), ani.data(), n_cat, n_ani, n_groups, n_frames, max_cluster, rclust,
                         pair_c.data(), clus_c.data());
    quor_harness::launch(ion_pair_frame_ani, grid_items_frames(n_ani, n_frames), kBlock256, 0, com.data(),
                         box_l.data(), cat.data(), ani.data(), n_cat, n_ani, n_groups, n_frames, max_cluster, rclust,
                         pair_a.data(), clus_a.data());
    // Frame 0: cation 0 sees 2 (1.0), 3 (2.0) and 4 (0.5 wrapped): partner 4, slots full with 2, 3.
    EXPECT_EQ(pair_c, (std::vector<unsigned int>{4, kNone, 2, kNone, 2, kNone}));
    // Cluster slots are filled in the order of the anion list, not by distance. In frame 0 the
    // nearest anion, 4, is therefore the partner but is missing from the two slots.
    EXPECT_EQ(clus_c, (std::vector<unsigned int>{2, 3, kNone, kNone, 2, 3, kNone, kNone, 2, 3, kNone, kNone}));
    // In frame 2 anion 4 is about 5.2 from cation 0 and 3.5 from cation 1, both beyond 2.5, so it
    // has no partner.
    EXPECT_EQ(pair_a, (std::vector<unsigned int>{0, 0, 0, 0, 0, kNone, 0, 0, kNone}));
    EXPECT_EQ(clus_a, (std::vector<unsigned int>{0, kNone, 0, kNone, 0, kNone, 0, kNone, 0, kNone, kNone, kNone,
                                                 0, kNone, 0, kNone, kNone, kNone}));

    auto persistence = [&](const std::vector<unsigned int>& pair, const std::vector<unsigned int>& clus, int n_ions,
                           std::vector<unsigned int>& ip, std::vector<unsigned int>& cp) {
        ip.assign(n_frames, 0);
        cp.assign(n_frames, 0);
        for (int i = 0; i < n_frames; ++i) {
            // Starting at j = i includes each frame with itself, which fills row 0, unlike the lag
            // kernels above.
            for (int j = i; j < n_frames; ++j) {
                for (int c = 0; c < n_ions; ++c) {
                    // Two kNone entries count as equal, so an ion that stays without a partner
                    // persists. For the cations this gives 6, 3 and 1 matches at frame differences
                    // 0, 1 and 2.
                    ip[j - i] += pair[i * n_ions + c] == pair[j * n_ions + c] ? 1 : 0;
                    bool same = true;
                    for (int s = 0; s < max_cluster; ++s) {
                        // Slots are compared position by position, so the same members in another
                        // order would not match. The cation clusters never change here, which
                        // gives 6, 4 and 2.
                        same = same && clus[(i * n_ions + c) * max_cluster + s] == clus[(j * n_ions + c) * max_cluster + s];
                    }
                    cp[j - i] += same ? 1 : 0;
                }
            }
        }
    };
    std::vector<unsigned int> ip(n_frames, 0), cp(n_frames, 0), want_ip, want_cp;
    quor_harness::launch(ion_pair_corr_cat, grid_items_frames(n_frames, n_frames, n_cat), kBlock256, 0, pair_c.data(),
                         clus_c.data(), n_frames, n_cat, max_cluster, ip.data(), cp.data());
    persistence(pair_c, clus_c, n_cat, want_ip, want_cp);
    EXPECT_EQ(ip, want_ip);
    EXPECT_EQ(cp, want_cp);
    EXPECT_EQ(ip[0], static_cast<unsigned int>(n_frames * n_cat));  // every ion matches itself at dt 0
    EXPECT_EQ(cp[0], static_cast<unsigned int>(n_frames * n_cat));
    // The anion run reuses the buffers, so the cation counts must be gone before it starts.
    std::fill(ip.begin(), ip.end(), 0u);
    std::fill(cp.begin(), cp.end(), 0u);
    quor_harness::launch(ion_pair_corr_ani, grid_items_frames(n_frames, n_frames, n_ani), kBlock256, 0, pair_a.data(),
                         clus_a.data(), n_frames, n_ani, max_cluster, ip.data(), cp.data());
    persistence(pair_a, clus_a, n_ani, want_ip, want_cp);
    EXPECT_EQ(ip, want_ip);
    EXPECT_EQ(cp, want_cp);
}

}  // namespace

}  // namespace kernels_correlation_test
