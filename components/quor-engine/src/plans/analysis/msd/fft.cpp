// The MSD table of a stored series, one double-precision FFT correlation per group and component.
#include "quor_engine/plans/analysis/fft.hpp"
#include "quor_engine/plans/analysis/msd.hpp"

namespace quor_engine::plans::analysis {

// Builds one row per kept lag and, in each row, one block per component plus a last block for
// their sum, r2. Within a block there is a column for each type and then one for all groups. The
// series holds frames one after another, three floats per group.
MsdTable msd_fft_table(std::span<const float> series, std::size_t n_groups, const MsdLayout& layout,
                       const std::vector<std::size_t>& type_counts, const std::optional<DtDecimation>& filter) {
    MsdTable table;
    if (n_groups == 0) return table;
    const std::size_t n_frames = series.size() / (3 * n_groups);
    // Lag 0 is left out and the longest lag is n_frames - 1, so a series of one frame gives no
    // lags and the empty table is returned below.
    for (std::size_t lag = 1; lag < n_frames; ++lag)
        if (dt_keeps(filter, lag)) table.lags.push_back(lag);
    const std::size_t width = layout.width();
    table.rows.assign(table.lags.size() * width, 0.0);
    if (table.lags.empty()) return table;

    const std::size_t stride = layout.n_types() + 1;
    const std::size_t all = layout.n_types();
    const std::size_t r2_block = layout.blocks() - 1;
    SeriesMsd series_msd;
    // A fourth series is needed only when displacements are also projected on an axis.
    std::vector<std::vector<double>> component(layout.axis ? 4 : 3, std::vector<double>(n_frames));
    std::vector<std::vector<double>> msd(component.size());
    for (std::size_t g = 0; g < n_groups; ++g) {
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
        for (std::size_t b = 0; b < component.size(); ++b) msd[b] = series_msd(component[b]);
        const std::size_t t = layout.type_ids[g];
        const double count = t < type_counts.size() ? static_cast<double>(type_counts[t]) : 0.0;
        const double groups = static_cast<double>(n_groups);
        for (std::size_t r = 0; r < table.lags.size(); ++r) {
            // The correlation result starts at lag 1, so lag 3 is read at index 2, whatever lags
            // the filter removed.
            const std::size_t i = table.lags[r] - 1;
            double* row = &table.rows[r * width];
            for (std::size_t b = 0; b < msd.size(); ++b) {
                // Each group adds its share of the mean, so after the last group the column holds
                // the average and needs no later division.
                row[b * stride + t] += msd[b][i] / count;
                row[b * stride + all] += msd[b][i] / groups;
            }
            // The first three components are always x, y and z; the projection, if present, is the
            // fourth and must stay out of r2.
            const double r2 = msd[0][i] + msd[1][i] + msd[2][i];
            row[r2_block * stride + t] += r2 / count;
            row[r2_block * stride + all] += r2 / groups;
        }
    }
    return table;
}

}  // namespace quor_engine::plans::analysis
