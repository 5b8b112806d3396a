/*
 * Diagonalises a symmetric inertia tensor into unit axes and moments, paired by index and ordered
 * from the smallest moment to the largest. Input that is not finite, or a solve that does not
 * converge, yields NaN throughout instead of an exception.
 */
#include "quor_core/inertia.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

namespace quor_core {

PrincipalAxes principal_axes_from_inertia(double xx, double yy, double zz, double xy, double xz, double yz) {
    PrincipalAxes out;
    const double entries[] = {xx, yy, zz, xy, xz, yz};
    const bool finite = std::all_of(std::begin(entries), std::end(entries), [](double v) { return std::isfinite(v); });
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    if (finite) {
        Eigen::Matrix3d m;
        m << xx, xy, xz, xy, yy, yz, xz, yz, zz;
        solver.compute(m, Eigen::ComputeEigenvectors);  // iterative QR, run to convergence
    }
    // The order of the tests matters: info() may be asked only after compute() has run, which
    // non-finite input skips.
    if (!finite || solver.info() != Eigen::Success) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        for (auto& axis : out.axes) axis = {nan, nan, nan};
        out.moments.fill(std::numeric_limits<float>::quiet_NaN());
        return out;
    }
    const Eigen::Vector3d& values = solver.eigenvalues();
    const Eigen::Matrix3d& vectors = solver.eigenvectors();
    std::array<int, 3> order{0, 1, 2};
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return values[a] < values[b]; });
    for (int i = 0; i < 3; ++i) {
        const int k = order[i];
        // Eigenvectors are the columns of the matrix, so axis i is column k read down the rows.
        out.axes[i] = {vectors(0, k), vectors(1, k), vectors(2, k)};
        out.moments[i] = static_cast<float>(values[k]);
    }
    return out;
}

}  // namespace quor_core
