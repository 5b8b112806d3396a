#pragma once
// Histogram bin labels shared by the profile plans.

#include <cstddef>
#include <vector>

namespace quor_engine::plans::analysis {

// n bin centres between lo and hi: (i + 0.5) * (hi - lo) / n + lo, narrowed to f32.
std::vector<float> build_centers(std::size_t n, double lo, double hi);

}  // namespace quor_engine::plans::analysis
