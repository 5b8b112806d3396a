// Histogram bin labels.
#include "quor_engine/plans/solvent/binning.hpp"

namespace quor_engine::plans::analysis {

std::vector<float> build_centers(std::size_t n, double lo, double hi) {
    std::vector<float> out;
    if (n == 0) return out;
    const double width = (hi - lo) / static_cast<double>(n);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * width + lo));
    return out;
}

}  // namespace quor_engine::plans::analysis
