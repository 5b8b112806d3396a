// The MSD table of a stored series, one double-precision FFT correlation per group and component.
#include "quor_core/cancel.hpp"
#include "quor_engine/plans/transport/fft.hpp"
#include "quor_engine/plans/transport/msd.hpp"

namespace quor_engine::plans {

MsdTable msd_fft_table(std::span<const float> series, std::size_t n_groups, const MsdLayout& layout,
                       const std::vector<std::size_t>& type_counts, const std::optional<DtDecimation>& filter) {
    MsdTable table;
    if (n_groups == 0) return table;
    const std::size_t n_frames = series.size() / (3 * n_groups);
    for (std::size_t lag = 1; lag < n_frames; ++lag)
        if (dt_keeps(filter, lag)) table.lags.push_back(lag);
    const std::size_t width = layout.width();
    table.rows.assign(table.lags.size() * width, 0.0);
    if (table.lags.empty()) return table;

    // Per type and component (x, y, z, [axis]), the sum over the type's groups of each group's MSD
    // at every lag 1 .. n_frames - 1; the rows are assembled from these sums at the end.
    const std::size_t n_types = layout.n_types();
    const std::size_t n_lags = n_frames - 1;
    const std::size_t comps = layout.axis ? 4 : 3;
    std::vector<double> type_sums(n_types * comps * n_lags, 0.0);
    SeriesMsd series_msd;
    std::vector<std::vector<double>> component(comps, std::vector<double>(n_frames));
    std::vector<double> msd(n_lags);
    for (std::size_t g = 0; g < n_groups; ++g) {
        quor_core::poll_cancel();  // a group's transforms run over the whole series
        const std::size_t t = layout.type_ids[g];
        if (t >= n_types) continue;
        // The stored f32 centres, widened; the projection is taken in f64 and kept there, as the
        // streaming accumulator projects f64 displacements.
        for (std::size_t f = 0; f < n_frames; ++f) {
            const float* p = &series[(f * n_groups + g) * 3];
            for (std::size_t c = 0; c < 3; ++c) component[c][f] = static_cast<double>(p[c]);
            if (layout.axis) {
                const auto& ax = *layout.axis;
                component[3][f] = ax[0] * component[0][f] + ax[1] * component[1][f] + ax[2] * component[2][f];
            }
        }
        for (std::size_t b = 0; b < comps; ++b) {
            series_msd(component[b], msd);
            double* acc = &type_sums[(t * comps + b) * n_lags];
            for (std::size_t k = 0; k < n_lags; ++k) acc[k] += msd[k];
        }
    }

    const std::size_t stride = n_types + 1;
    const std::size_t r2_block = layout.blocks() - 1;
    const double groups = static_cast<double>(n_groups);
    for (std::size_t r = 0; r < table.lags.size(); ++r) {
        const std::size_t i = table.lags[r] - 1;
        double* row = &table.rows[r * width];
        double r2_all = 0.0;
        for (std::size_t t = 0; t < n_types; ++t) {
            const double count = t < type_counts.size() ? static_cast<double>(type_counts[t]) : 0.0;
            double r2 = 0.0;
            for (std::size_t b = 0; b < comps; ++b) {
                const double v = type_sums[(t * comps + b) * n_lags + i];
                row[b * stride + t] = count > 0.0 ? v / count : 0.0;
                row[b * stride + n_types] += v / groups;
                if (b < 3) r2 += v;
            }
            row[r2_block * stride + t] = count > 0.0 ? r2 / count : 0.0;
            r2_all += r2;
        }
        row[r2_block * stride + n_types] = r2_all / groups;
    }
    return table;
}

}  // namespace quor_engine::plans
