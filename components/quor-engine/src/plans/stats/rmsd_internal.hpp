#pragma once
// The per-frame RMSD of n paired rows, read through accessors so that callers pair rows by
// position, by permutation or by list without copying them.
#include <Eigen/Core>

#include <cmath>
#include <cstddef>

#include "quor_core/frame.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans::detail {

// The fitted RMSD in closed form from a double-precision centred cross-covariance (rows: mobile
// axis) and both centred sums of squares; 0 for n = 0 or a negative rounding residue.
float rmsd_from_cov_d(const Eigen::Matrix3d& h, std::size_t n, double sum_sq_mobile, double sum_sq_target);

// sqrt(sum |x_k - y_k|^2 / n) without centring; 0 for n = 0.
template <class X, class Y>
float plain_rmsd(std::size_t n, X x, Y y) {
    if (n == 0) return 0.0f;
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const quor_core::Row4& a = x(k);
        const quor_core::Row4& b = y(k);
        for (int c = 0; c < 3; ++c) {
            const double d = static_cast<double>(a[c]) - static_cast<double>(b[c]);
            s += d * d;
        }
    }
    return static_cast<float>(std::sqrt(s / static_cast<double>(n)));
}

// The RMSD after the proper rotation that superposes the centred x on the centred y; 0 for n = 0.
template <class X, class Y>
float fitted_rmsd(std::size_t n, X x, Y y) {
    if (n == 0) return 0.0f;
    const double inv_n = 1.0 / static_cast<double>(n);
    Vec3d cx{}, cy{};
    for (std::size_t k = 0; k < n; ++k) {
        const quor_core::Row4& a = x(k);
        const quor_core::Row4& b = y(k);
        for (int c = 0; c < 3; ++c) {
            cx[c] += a[c];
            cy[c] += b[c];
        }
    }
    for (int c = 0; c < 3; ++c) {
        cx[c] *= inv_n;
        cy[c] *= inv_n;
    }
    Mat3d h{};
    for (std::size_t k = 0; k < n; ++k) {
        const quor_core::Row4& a = x(k);
        const quor_core::Row4& b = y(k);
        const Vec3d p{a[0] - cx[0], a[1] - cx[1], a[2] - cx[2]};
        const Vec3d q{b[0] - cy[0], b[1] - cy[1], b[2] - cy[2]};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h[r][c] += p[r] * q[c];
    }
    // The rotation carrying the mobile set onto the target, reflection removed.
    const Mat3d rot = rotation_from_cov_d(h);
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const quor_core::Row4& a = x(k);
        const quor_core::Row4& b = y(k);
        const Vec3d m = mat_vec(rot, Vec3d{a[0] - cx[0], a[1] - cx[1], a[2] - cx[2]});
        for (int c = 0; c < 3; ++c) {
            const double d = m[c] - (b[c] - cy[c]);
            s += d * d;
        }
    }
    return static_cast<float>(std::sqrt(s * inv_n));
}

}  // namespace quor_engine::plans::detail
