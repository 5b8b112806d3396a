// The rotational correlation table, and its lag sums from a stored series by FFT.
#include "quor_engine/plans/transport/fft.hpp"
#include "quor_engine/plans/transport/rotational_autocorrelation.hpp"

#include <algorithm>
#include <limits>

namespace quor_engine::plans {

// Builds rotational correlation data in two steps that share one column layout. rotacf_fft turns a
// stored vector series into raw sums and pair counts per lag, and finalize_rotacf divides such
// sums by their counts to give a time table. In both, the left half of a row holds first-order
// values and the right half second-order ones, with one column per type and then one for all
// groups. The table gains a leading lag-zero row of ones, so sums row i lands in table row i + 1.
executor::TimeSeries finalize_rotacf(std::span<const std::size_t> lags, std::span<const double> sums,
                                     std::span<const std::uint64_t> counts, double dt, std::size_t width,
                                     bool p2_legendre) {
    executor::TimeSeries out;
    out.rows = lags.size() + 1;
    out.cols = width;
    out.time.push_back(0.0f);
    for (const std::size_t l : lags) out.time.push_back(static_cast<float>(static_cast<double>(l) * dt));
    out.data.assign(out.rows * width, 0.0f);
    if (width > 1) std::fill(out.data.begin(), out.data.begin() + static_cast<std::ptrdiff_t>(width), 1.0f);
    const std::size_t half = width / 2;
    for (std::size_t i = 0; i < lags.size(); ++i) {
        float* row = &out.data[(i + 1) * width];
        // A lag that no pair of frames reached (multi-tau levels that never filled, ring lags past
        // the run, lags the lag filter declined) has no value: NaN, not a correlation of 0.
        if (i >= counts.size() || counts[i] == 0) {
            std::fill(row, row + width, std::numeric_limits<float>::quiet_NaN());
            continue;
        }
        const double n = static_cast<double>(counts[i]);
        for (std::size_t j = 0; j < half; ++j) {
            row[j] = static_cast<float>(sums[i * width + j] / n);
            const double second = sums[i * width + half + j] / n;
            // With p2_legendre the mean squared cosine becomes the second Legendre polynomial: a
            // mean of 1/3 gives 1.5/3 - 0.5 = 0, and a mean of 1 stays 1.
            row[half + j] = static_cast<float>(p2_legendre ? 1.5 * second - 0.5 : second);
        }
    }
    return out;
}

RotAcfSeriesSums rotacf_fft(std::span<const float> series, std::size_t n_frames, std::size_t n_groups,
                            std::span<const std::size_t> type_ids, std::span<const std::size_t> type_counts,
                            const std::optional<DtDecimation>& filter) {
    RotAcfSeriesSums out;
    for (std::size_t l = 1; l < n_frames; ++l)
        if (dt_keeps(filter, l)) out.lags.push_back(l);
    // Zero or one frame, or a filter that declines every lag, ends here with empty sums.
    if (out.lags.empty()) return out;
    const std::size_t n_types = type_counts.size();
    // With two types the width is 6: columns 0 and 1 are the types, 2 is all groups, and 3 to 5
    // repeat that order for second order.
    const std::size_t width = 2 * (n_types + 1);
    // A lag l has n_frames - l pairs of frames: 10 frames at lag 3 give 7.
    for (const std::size_t l : out.lags) out.counts.push_back(n_frames - l);
    out.sums.assign(out.lags.size() * width, 0.0);

    FftWorkspace fft;
    std::array<std::vector<float>, 3> c;
    std::array<std::vector<float>, 9> r;
    std::vector<float> product(n_frames);
    for (std::size_t g = 0; g < n_groups; ++g) {
        for (int k = 0; k < 3; ++k) {
            c[k].resize(n_frames);
            for (std::size_t t = 0; t < n_frames; ++t) c[k][t] = series[(t * n_groups + g) * 3 + k];
            r[k] = fft.xcorr_real(c[k], c[k]);
        }
        // xx, yy, zz, xy, xz, yz
        constexpr int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
        for (int p = 0; p < 6; ++p) {
            for (std::size_t t = 0; t < n_frames; ++t) product[t] = c[pairs[p][0]][t] * c[pairs[p][1]][t];
            r[3 + p] = fft.xcorr_real(product, product);
        }
        const std::size_t t = type_ids[g];
        // Scaling by the group count here makes a type's column a mean over its groups, which
        // leaves only the pair count to divide by later.
        const double per_type = type_counts[t] > 0 ? 1.0 / static_cast<double>(type_counts[t]) : 0.0;
        const double per_group = 1.0 / static_cast<double>(n_groups);
        for (std::size_t m = 0; m < out.lags.size(); ++m) {
            const std::size_t l = out.lags[m];
            const float c1 = r[0][l] + r[1][l] + r[2][l];
            // The squared dot product of two vectors expands into the six products of components.
            // Mixed terms such as xy occur twice in the square, hence the factor 2.
            const float c2 = r[3][l] + r[4][l] + r[5][l] + 2.0f * (r[6][l] + r[7][l] + r[8][l]);
            double* row = &out.sums[m * width];
            row[t] += c1 * per_type;
            row[n_types] += c1 * per_group;
            row[n_types + 1 + t] += c2 * per_type;
            row[2 * n_types + 1] += c2 * per_group;
        }
    }
    return out;
}

}  // namespace quor_engine::plans
