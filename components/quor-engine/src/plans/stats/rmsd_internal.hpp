#pragma once
// The per-frame RMSD of n paired rows, read through accessors so that callers pair rows by
// position, by permutation or by list without copying them.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "quor_core/cancel.hpp"
#include "quor_core/frame.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans::detail {

// The reference centred once for every frame of a run: y - centroid(y) by axis, and its sum of
// squares.
struct CentredReference {
    std::vector<double> axes[3];
    Vec3d centroid{};
    double sum_sq = 0.0;
    std::size_t n = 0;
};

// The first n rows of `reference` centred.
CentredReference centre_reference(std::span<const quor_core::Row4> reference, std::size_t n);

// The fitted RMSD in closed form from a double-precision centred cross-covariance (rows: mobile
// axis) and both centred sums of squares; 0 for n = 0 or a negative rounding residue.
float rmsd_from_cov_d(const Eigen::Matrix3d& h, std::size_t n, double sum_sq_mobile, double sum_sq_target);

// The largest eigenvalue of the 4 x 4 quaternion matrix of the cross-covariance s (row-major, rows
// the mobile axis), which is max over proper rotations R of trace(R s), found by Newton's method on
// its characteristic polynomial from `upper`, a bound no smaller than it (half the sum of the two
// centred sums of squares is one).
double largest_superposition_eigenvalue(const double s[9], double upper);

// Frames of one size, each centred once on its centroid: the fitted RMSD of any pair then needs
// only their cross-covariance. Rows are kept by axis (every x, then every y, then every z).
class CentredFrames {
public:
    // Every frame must hold `n_rows` rows at least; the first n_rows are used.
    CentredFrames(std::span<const std::vector<quor_core::Row4>> frames, std::size_t n_rows);

    std::size_t size() const noexcept { return sum_sq_.size(); }
    // The RMSD of frame i superposed on frame j by the best proper rotation; 0 without rows.
    float fitted_rmsd(std::size_t i, std::size_t j) const;

    // visit(i, j, fitted_rmsd(i, j)) for every pair i < j, taken in square tiles of frames small
    // enough to stay in cache together, with a cancellation poll between tiles.
    template <class Visit>
    void each_pair(Visit visit) const {
        const std::size_t n = size();
        const std::size_t bytes = std::max<std::size_t>(24 * stride_, 1);
        const std::size_t tile = std::max<std::size_t>(std::size_t{1} << 18, bytes) / bytes;
        for (std::size_t i0 = 0; i0 < n; i0 += tile) {
            const std::size_t i1 = std::min(n, i0 + tile);
            for (std::size_t j0 = i0; j0 < n; j0 += tile) {
                quor_core::poll_cancel();
                const std::size_t j1 = std::min(n, j0 + tile);
                for (std::size_t i = i0; i < i1; ++i)
                    for (std::size_t j = std::max(j0, i + 1); j < j1; ++j) visit(i, j, fitted_rmsd(i, j));
            }
        }
    }

private:
    const double* frame(std::size_t i) const noexcept { return coords_.data() + 3 * stride_ * i; }

    std::size_t n_rows_;
    std::size_t stride_;  // rows per axis, padded with zeros to a multiple of four
    std::vector<double> coords_;
    std::vector<double> sum_sq_;
};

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
