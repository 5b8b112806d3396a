#pragma once
// Histogram bin labels and box extents shared by the profile plans.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "quor_core/frame.hpp"

namespace quor_engine::plans::analysis {

// n bin centres between lo and hi: (i + 0.5) * (hi - lo) / n + lo, narrowed to f32.
std::vector<float> build_centers(std::size_t n, double lo, double hi);

// Box length along `axis`: the orthorhombic edge or the triclinic diagonal element.
inline double box_axis_length(const quor_core::FrameBox& box, std::size_t axis) {
    return box.kind == quor_core::FrameBox::Kind::Orthorhombic ? box.lengths[axis] : box.matrix[axis][axis];
}

// The shortest of the three box lengths along the axes.
inline double shortest_box_axis(const quor_core::FrameBox& box) {
    double shortest = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < 3; ++c) shortest = std::min(shortest, box_axis_length(box, c));
    return shortest;
}

}  // namespace quor_engine::plans::analysis
