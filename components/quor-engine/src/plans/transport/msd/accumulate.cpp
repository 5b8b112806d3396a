// The MSD accumulator of the streaming lag engines.
#include "quor_engine/plans/transport/msd.hpp"

namespace quor_engine::plans {

// Adds one pair of frames to a lag's row of sums, weighting each group's squared displacement by
// inverse counts so that only the division by the number of pairs is left. The row holds blocks
// for x, y, z, the optional axis and r2, each with one column per type and a last one over all
// groups.
void accumulate_msd(std::span<double> row, const MsdLayout& layout, std::span<const float> current,
                    std::span<const float> older) {
    const std::size_t stride = layout.n_types() + 1;
    const std::size_t all = layout.n_types();
    const std::size_t r2_block = layout.blocks() - 1;
    const std::size_t n_groups = layout.type_ids.size();
    for (std::size_t g = 0; g < n_groups; ++g) {
        const std::size_t t = layout.type_ids[g];
        const double wt = t < layout.inv_type_counts.size() ? layout.inv_type_counts[t] : 0.0;
        const double wa = layout.inv_groups;
        const double dx = static_cast<double>(current[3 * g] - older[3 * g]);
        const double dy = static_cast<double>(current[3 * g + 1] - older[3 * g + 1]);
        const double dz = static_cast<double>(current[3 * g + 2] - older[3 * g + 2]);
        const double terms[3] = {dx * dx, dy * dy, dz * dz};
        for (std::size_t b = 0; b < 3; ++b) {
            row[b * stride + t] += terms[b] * wt;
            row[b * stride + all] += terms[b] * wa;
        }
        if (layout.axis) {
            const auto& ax = *layout.axis;
            // The signed projection is summed before squaring, so opposite components cancel.
            const double p = ax[0] * dx + ax[1] * dy + ax[2] * dz;
            row[3 * stride + t] += p * p * wt;
            row[3 * stride + all] += p * p * wa;
        }
        const double r2 = terms[0] + terms[1] + terms[2];
        // With two types and no axis, stride and r2_block are both 3: type 1 goes to column 10,
        // the overall mean to 11.
        row[r2_block * stride + t] += r2 * wt;
        row[r2_block * stride + all] += r2 * wa;
    }
}

}  // namespace quor_engine::plans
