#include "quor_core/unit_cell.hpp"

#include <cmath>

namespace quor_core {

bool is_placeholder_cell(double a, double b, double c, double alpha, double beta, double gamma) {
    const auto unit = [](double edge) { return static_cast<float>(edge) == 1.0f; };
    const auto right = [](double angle) { return std::fabs(angle - 90.0) < 1e-3; };
    return unit(a) && unit(b) && unit(c) && right(alpha) && right(beta) && right(gamma);
}

}  // namespace quor_core
