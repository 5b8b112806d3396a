#pragma once
// Histogram bin labels and box extents shared by the profile plans.

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"

namespace quor_engine::plans {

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

// The cell of `box` when it is triclinic as GROMACS writes them: a along x, b in the x-y plane, c
// with a positive z component. Nothing for another cell, no box, or a flat one.
std::optional<quor_core::Mat3f> gromacs_form_cell(const quor_core::FrameBox& box);

// The slab geometry of a cell along `axis`: its height and its cross-section. A rectangular cell
// gives its edge and the product of the other two; a triclinic cell as GROMACS writes them gives it
// along z: the height c_z of c, the only vector with a z component, over the area a_x b_y of the a-b
// face, and a position's slice is then its z over c_z (wrapped), whatever its x and y. Nothing for
// no box, a flat one, or another axis of a triclinic cell.
struct CellSlab {
    double length = 0.0;
    double area = 0.0;
};
std::optional<CellSlab> cell_slab(const quor_core::FrameBox& box, std::size_t axis);

// Such a cell tiles space with the rectangular brick a_x by b_y by c_z as well: a position moved by
// whole cell vectors, along c, then b, then a, lies in exactly one place of the brick. Nothing for
// another cell, or one whose a_x or b_y is not positive.
std::optional<quor_core::Mat3f> brick_cell(const quor_core::FrameBox& box);
// A position (times `s`) put into the brick of the cell `m` (times `s`).
std::array<double, 3> into_brick(std::array<double, 3> p, const quor_core::Mat3f& m, double s);

}  // namespace quor_engine::plans
