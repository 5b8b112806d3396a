// The conductivity table from per-lag sums and pair counts.
#include "quor_engine/plans/transport/conductivity.hpp"

#include <limits>

namespace quor_engine::plans {

executor::TimeSeries build_conductivity_output(std::span<const std::size_t> lags, std::span<const double> sums,
                                               std::span<const std::uint64_t> counts, double dt, double scale,
                                               std::size_t width) {
    executor::TimeSeries out;
    out.rows = lags.size();
    out.cols = width;
    out.time.reserve(lags.size());
    for (const std::size_t lag : lags) out.time.push_back(static_cast<float>(static_cast<double>(lag) * dt));
    // A lag that no pair of frames reached (multi-tau levels past the run, ring lags past the last
    // frame) has no value: NaN, not a conductivity of 0.
    out.data.assign(out.rows * width, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t r = 0; r < out.rows && r < counts.size(); ++r) {
        if (counts[r] == 0) continue;
        const double c = static_cast<double>(counts[r]);
        for (std::size_t j = 0; j < width; ++j) {
            const std::size_t i = r * width + j;
            if (i < sums.size()) out.data[i] = static_cast<float>(sums[i] * scale / c);
        }
    }
    return out;
}

}  // namespace quor_engine::plans
