// The conductivity of a stored series: FFT pair correlations on the host, the all-pairs launcher
// on a device.
#include "../transport_frames.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/transport/conductivity.hpp"
#include "quor_engine/plans/transport/fft.hpp"

namespace quor_engine::plans {

// Correlates displacements of a stored series over a set of frame lags and scales the sums into a
// conductivity table. finalize_series picks the kept lags first, and both of its branches fill one
// row per lag from that list. The host branch splits series_ into separate vectors, passes pairs
// of them to conductivity_fft, and leaves division by the pair counts and scaling to
// build_conductivity_output. The device branch gets sums and counts back from the launcher and
// divides and scales them itself.
std::vector<double> conductivity_fft(const std::array<std::vector<float>, 3>& a,
                                     const std::array<std::vector<float>, 3>& b, bool same,
                                     std::span<const std::size_t> lags, FftWorkspace& fft) {
    // The other components are read up to this length, and lags must stay below it because cross
    // is indexed by lag.
    const std::size_t n = a[0].size();
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        double d = 0.0;
        for (int c = 0; c < 3; ++c) d += static_cast<double>(a[c][t]) * static_cast<double>(b[c][t]);
        prefix[t + 1] = prefix[t] + d;
    }
    std::vector<double> cross(n, 0.0);
    for (int c = 0; c < 3; ++c) {
        const auto x = fft.xcorr_real(a[c], b[c]);
        // The cross term needs both time orders, a(t)·b(t + l) and a(t + l)·b(t). For a series
        // with itself they are equal, so one correlation serves for both.
        const auto y = same ? x : fft.xcorr_real(b[c], a[c]);
        for (std::size_t k = 0; k < n; ++k) cross[k] += static_cast<double>(x[k]) + static_cast<double>(y[k]);
    }
    std::vector<double> out;
    out.reserve(lags.size());
    // The sum of (a(t + l) - a(t))·(b(t + l) - b(t)), expanded into late products plus early
    // products minus cross terms. For the one-component series 0, 1, 3 with itself, prefix is 0,
    // 0, 1, 10, and lag 1 gives (10 - 0) + 1 - 6 = 5, which is 1² + 2².
    for (const std::size_t l : lags) out.push_back((prefix[n] - prefix[l]) + prefix[n - l] - cross[l]);
    return out;
}

PlanOutput ConductivityPlan::finalize_series(std::size_t n_frames, double dt, double scale) {
    // One cell per ordered pair of types, then the total in the last column: two types give 5
    // columns.
    const std::size_t width = opt_.transference ? n_types_ * n_types_ + 1 : 1;
    std::vector<std::size_t> lags;
    for (std::size_t l = 1; l < n_frames; ++l)
        if (dt_keeps(opt_.dt_decimation, l)) lags.push_back(l);

    if (!store_group_positions_) {
        std::vector<std::uint64_t> counts;
        for (const std::size_t l : lags) counts.push_back(n_frames - l);
        std::vector<double> sums(lags.size() * width, 0.0);
        if (lags.empty()) return build_conductivity_output(lags, sums, counts, dt, scale, width);
        const std::size_t k_series = frame_type_dipoles_.size();
        std::vector<std::array<std::vector<float>, 3>> parts(k_series);
        for (std::size_t k = 0; k < k_series; ++k)
            for (int c = 0; c < 3; ++c) {
                parts[k][c].resize(n_frames);
                // Vectors are interleaved frame by frame: with 3 series, the y of series 2 in
                // frame 4 sits at (4 * 3 + 2) * 3 + 1 = 43.
                for (std::size_t t = 0; t < n_frames; ++t) parts[k][c][t] = series_[(t * k_series + k) * 3 + c];
            }
        FftWorkspace fft;
        auto add = [&](std::size_t cell, const std::vector<double>& v) {
            for (std::size_t r = 0; r < lags.size(); ++r) sums[r * width + cell] += v[r];
        };
        if (opt_.transference) {
            for (std::size_t i = 0; i < n_types_; ++i)
                for (std::size_t j = i; j < n_types_; ++j) {
                    // Swapping the two series leaves the sums unchanged, so one triangle is
                    // computed and mirrored.
                    const auto v = conductivity_fft(parts[i], parts[j], i == j, lags, fft);
                    add(i * n_types_ + j, v);
                    if (i != j) add(j * n_types_ + i, v);
                }
            add(n_types_ * n_types_, conductivity_fft(parts[n_types_], parts[n_types_], true, lags, fft));
        } else {
            add(0, conductivity_fft(parts[0], parts[0], true, lags, fft));
        }
        return build_conductivity_output(lags, sums, counts, dt, scale, width);
    }

    std::vector<float> times(n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) times[k] = static_cast<float>(static_cast<double>(k) * dt);
    std::vector<float> charges(n_groups_);
    std::vector<std::uint32_t> types(n_groups_);
    std::vector<float> type_charge(n_types_, 0.0f);
    for (std::size_t g = 0; g < n_groups_; ++g) {
        charges[g] = static_cast<float>(group_charges_[g]);
        types[g] = static_cast<std::uint32_t>(type_ids_[g]);
        type_charge[type_ids_[g]] += charges[g];
    }
    const auto dt_dec = device_dt_filter(opt_.dt_decimation);
    const auto dev = gpu_->context.conductivity_time_lag(
        series_, times, static_cast<float>(opt_.time_binning.eps_num), static_cast<float>(opt_.time_binning.eps_add),
        charges, types, type_charge, n_groups_, n_types_, n_frames - 1, opt_.transference, std::nullopt, dt_dec);
    executor::TimeSeries out;
    out.cols = width;
    out.rows = lags.size();
    out.data.assign(out.rows * width, 0.0f);
    const std::size_t cols = dev.cols;
    for (std::size_t r = 0; r < lags.size(); ++r) {
        const std::size_t l = lags[r];
        out.time.push_back(static_cast<float>(static_cast<double>(l) * dt));
        // Device rows are numbered by the lag itself, output rows by position in lags: with lags
        // 1, 2, 4, output row 2 reads device row 4.
        const std::uint32_t count = l < dev.n_diff.size() ? dev.n_diff[l] : 0;
        if (count == 0 || cols == 0) continue;
        for (std::size_t j = 0; j < width && j < cols; ++j)
            out.data[r * width + j] = static_cast<float>(static_cast<double>(dev.out[l * cols + j]) * scale / count);
        if (opt_.transference)
            for (std::size_t i = 0; i < n_types_; ++i)
                for (std::size_t j = i + 1; j < n_types_; ++j) {
                    float& u = out.data[r * width + i * n_types_ + j];
                    float& v = out.data[r * width + j * n_types_ + i];
                    // Averaging the two orders makes the matrix exactly symmetric, as it is on the
                    // host: 2 and 4 both become 3.
                    u = v = 0.5f * (u + v);
                }
    }
    return out;
}

}  // namespace quor_engine::plans
