#include "quor_core/unit_cell.hpp"

#include <algorithm>
#include <cmath>

namespace quor_core {

bool is_placeholder_cell(double a, double b, double c, double alpha, double beta, double gamma) {
    const auto unit = [](double edge) { return static_cast<float>(edge) == 1.0f; };
    const auto right = [](double angle) { return std::fabs(angle - 90.0) < 1e-3; };
    return unit(a) && unit(b) && unit(c) && right(alpha) && right(beta) && right(gamma);
}

bool is_zero_box(const FrameBox& box) noexcept {
    const auto zero = [](float v) { return v == 0.0f; };
    switch (box.kind) {
        case FrameBox::Kind::None: return true;
        case FrameBox::Kind::Orthorhombic: return std::all_of(box.lengths.begin(), box.lengths.end(), zero);
        case FrameBox::Kind::Triclinic:
            return std::all_of(box.matrix.begin(), box.matrix.end(),
                               [&](const Row3& row) { return std::all_of(row.begin(), row.end(), zero); });
    }
    return false;
}

}  // namespace quor_core
