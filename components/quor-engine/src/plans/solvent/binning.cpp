// Histogram bin labels and the slabs of a cell.
#include "quor_engine/plans/solvent/binning.hpp"

#include <cmath>

#include "quor_core/unit_cell.hpp"

namespace quor_engine::plans {

// Centre i is lo + (i + 0.5) * width, worked in double and narrowed last: n = 4 over 0 to 2 gives
// 0.25, 0.75, 1.25, 1.75.
std::vector<float> build_centers(std::size_t n, double lo, double hi) {
    std::vector<float> out;
    if (n == 0) return out;
    const double width = (hi - lo) / static_cast<double>(n);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * width + lo));
    return out;
}

std::optional<quor_core::Mat3f> gromacs_form_cell(const quor_core::FrameBox& box) {
    if (box.kind != quor_core::FrameBox::Kind::Triclinic || quor_core::is_flat_box(box)) return std::nullopt;
    const auto& m = box.matrix;
    // Row 0 must lie along x and row 1 in the x-y plane; the negated height test also turns away a
    // NaN.
    if (m[0][1] != 0.0f || m[0][2] != 0.0f || m[1][2] != 0.0f || !(m[2][2] > 0.0f)) return std::nullopt;
    return m;
}

std::optional<CellSlab> cell_slab(const quor_core::FrameBox& box, std::size_t axis) {
    if (box.kind == quor_core::FrameBox::Kind::Orthorhombic && !quor_core::is_flat_box(box)) {
        const std::size_t p1 = axis == 0 ? 1 : 0, p2 = axis == 2 ? 1 : 2;
        return CellSlab{box.lengths[axis], static_cast<double>(box.lengths[p1]) * box.lengths[p2]};
    }
    const auto m = axis == 2 ? gromacs_form_cell(box) : std::nullopt;
    if (!m) return std::nullopt;
    // With zeros above the diagonal, the base area is just the product of the first two diagonal
    // entries.
    return CellSlab{(*m)[2][2], static_cast<double>((*m)[0][0]) * (*m)[1][1]};
}

std::optional<quor_core::Mat3f> brick_cell(const quor_core::FrameBox& box) {
    const auto m = gromacs_form_cell(box);
    if (!m || !((*m)[0][0] > 0.0f) || !((*m)[1][1] > 0.0f)) return std::nullopt;
    return m;
}

std::array<double, 3> into_brick(std::array<double, 3> p, const quor_core::Mat3f& m, double s) {
    // The order z, y, x matters: a shift by row 2 also moves x and y, and one by row 1 moves x,
    // while the zeros above the diagonal leave the components already reduced untouched.
    for (int v = 2; v >= 0; --v) {
        const double edge = static_cast<double>(m[v][v]) * s;
        const double k = std::floor(p[v] / edge);
        if (!std::isfinite(k)) continue;
        for (int i = 0; i < 3; ++i) p[i] -= k * static_cast<double>(m[v][i]) * s;
    }
    return p;
}

}  // namespace quor_engine::plans
