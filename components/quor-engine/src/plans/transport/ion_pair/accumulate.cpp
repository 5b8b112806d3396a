// The ion-pair accumulator of the streaming lag engines.
#include <bit>

#include "quor_engine/plans/transport/ion_pair.hpp"

namespace quor_engine::plans {

namespace {
// The floats are carriers for integers. Some patterns are NaN, which never equals itself as a
// float, so the bits are compared.
bool same_bits(std::span<const float> a, std::span<const float> b, std::size_t i) {
    return std::bit_cast<std::uint32_t>(a[i]) == std::bit_cast<std::uint32_t>(b[i]);
}
}  // namespace

// Each group owns three floats: its partner, then two halves of its cluster id, which must both
// match. Columns 0 and 3 stay untouched. Having no partner at both times counts as unchanged.
void accumulate_ion_pair(std::span<double> row, std::span<const std::size_t> cations,
                         std::span<const std::size_t> anions, std::span<const float> a, std::span<const float> b) {
    auto kind = [&](std::span<const std::size_t> ions, std::size_t pair_col, std::size_t cluster_col) {
        for (const std::size_t g : ions) {
            if (same_bits(a, b, 3 * g)) row[pair_col] += 1.0;
            if (same_bits(a, b, 3 * g + 1) && same_bits(a, b, 3 * g + 2)) row[cluster_col] += 1.0;
        }
    };
    kind(cations, 1, 4);
    kind(anions, 2, 5);
}

}  // namespace quor_engine::plans
