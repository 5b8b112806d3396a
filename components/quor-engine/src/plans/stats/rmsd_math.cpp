// The RMSD arithmetic shared by the RMSD family: the explicit fitted and unfitted values of one frame,
// the closed form from a cross-covariance, and intra-selection pair distances.
#include <Eigen/Dense>

#include <cmath>
#include <cstring>

#include "pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"
#include "rmsd_internal.hpp"
#include "plans/frame_kernels.hpp"
#include "quor_core/growth.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;

float rmsd_from_cov(const std::array<float, 9>& cov, std::size_t n, double sum_sq_mobile, double sum_sq_target) {
    if (n == 0) return 0.0f;
    Eigen::Matrix3d h;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h(r, c) = cov[static_cast<std::size_t>(3 * r + c)];
    return detail::rmsd_from_cov_d(h, n, sum_sq_mobile, sum_sq_target);
}

double detail::largest_superposition_eigenvalue(const double s[9], double upper) {
    // The symmetric, traceless 4 x 4 matrix whose largest eigenvalue is the largest value of
    // sum_k a_k . (R b_k) over proper rotations R (R written as a unit quaternion), from the
    // cross-covariance s (row-major, rows the mobile axis).
    const double sxx = s[0], sxy = s[1], sxz = s[2], syx = s[3], syy = s[4], syz = s[5], szx = s[6], szy = s[7],
                 szz = s[8];
    const double k[4][4] = {{sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
                            {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
                            {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
                            {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz}};
    // Its characteristic polynomial l^4 + c2 l^2 + c1 l + c0 (no cubic term: the trace is zero).
    // With power sums p2 = tr K^2 and p3 = tr K^3, Newton's identities give c2 = -p2 / 2 and
    // c1 = -p3 / 3; c0 is the determinant.
    double k2[4][4];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) k2[r][c] = k[r][0] * k[0][c] + k[r][1] * k[1][c] + k[r][2] * k[2][c] + k[r][3] * k[3][c];
    double p2 = 0.0, p3 = 0.0;
    for (int r = 0; r < 4; ++r) {
        p2 += k2[r][r];
        for (int c = 0; c < 4; ++c) p3 += k2[r][c] * k[c][r];
    }
    const double c2 = -0.5 * p2, c1 = -p3 / 3.0;
    // The determinant by the 2 x 2 minors of the first two rows against those of the last two.
    const auto minor = [&](int r, int a, int b) { return k[r][a] * k[r + 1][b] - k[r][b] * k[r + 1][a]; };
    const double c0 = minor(0, 0, 1) * minor(2, 2, 3) - minor(0, 0, 2) * minor(2, 1, 3) +
                      minor(0, 0, 3) * minor(2, 1, 2) + minor(0, 1, 2) * minor(2, 0, 3) -
                      minor(0, 1, 3) * minor(2, 0, 2) + minor(0, 2, 3) * minor(2, 0, 1);
    // Every root is real. From a point above the largest, Newton's steps fall monotonically onto it
    // (linearly only when that root is repeated, hence the cap). A point lies above every root of a
    // real-rooted polynomial when the polynomial and its derivatives are all positive there; where
    // `upper` is not (sums of squares that do not belong to s), sqrt(tr K^2) bounds every root.
    const auto above_roots = [&](double x) {
        const double x2 = x * x;
        return (x2 + c2) * x2 + c1 * x + c0 >= 0.0 && (4.0 * x2 + 2.0 * c2) * x + c1 > 0.0 &&
               12.0 * x2 + 2.0 * c2 >= 0.0 && x > 0.0;
    };
    double l = above_roots(upper) ? upper : std::max(upper, std::sqrt(p2));
    for (int it = 0; it < 60; ++it) {
        const double l2 = l * l;
        const double p = (l2 + c2) * l2 + c1 * l + c0;
        const double dp = (4.0 * l2 + 2.0 * c2) * l + c1;
        if (!(dp != 0.0)) break;
        const double step = p / dp;
        l -= step;
        if (!(std::abs(step) > 1e-11 * std::abs(l))) break;
    }
    return l;
}

float detail::rmsd_from_cov_d(const Eigen::Matrix3d& h, std::size_t n, double sum_sq_mobile, double sum_sq_target) {
    if (n == 0) return 0.0f;
    if (!h.allFinite() || !std::isfinite(sum_sq_mobile) || !std::isfinite(sum_sq_target))
        return std::numeric_limits<float>::quiet_NaN();
    double s[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) s[3 * r + c] = h(r, c);
    const double e = largest_superposition_eigenvalue(s, 0.5 * (sum_sq_mobile + sum_sq_target));
    const double b = (sum_sq_mobile + sum_sq_target - 2.0 * e) / static_cast<double>(n);
    if (std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    return b > 0.0 ? static_cast<float>(std::sqrt(b)) : 0.0f;
}

namespace {

constexpr std::size_t kLanes = 4;

// sum_k a_k b_k^T (row-major, rows a's axis) of two centred frames stored by axis with `stride`
// rows per axis, a multiple of four padded with zeros. Four partial sums per entry, one per row
// modulo four, added pairwise at the end: the same operations in the same order on every build,
// which is made twice, for plain x86-64 and for AVX2 (one four-lane register per entry), chosen
// when the program loads. No contraction into fused multiply-adds: neither build has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void cross_covariance(const double* a, const double* b, std::size_t stride, double out[9]) {
#if defined(__GNUC__)
    using Lanes = double __attribute__((vector_size(8 * kLanes)));
    // The lanes are loaded in place: four doubles returned by value would travel in an AVX register
    // in the AVX2 build and in memory in the plain one, two ways of passing them.
    const auto load = [](Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); };
    Lanes h[9] = {};
    for (std::size_t k = 0; k < stride; k += kLanes) {
        Lanes px, py, pz, q;
        load(px, a + k);
        load(py, a + stride + k);
        load(pz, a + 2 * stride + k);
        load(q, b + k);
        h[0] += px * q;
        h[3] += py * q;
        h[6] += pz * q;
        load(q, b + stride + k);
        h[1] += px * q;
        h[4] += py * q;
        h[7] += pz * q;
        load(q, b + 2 * stride + k);
        h[2] += px * q;
        h[5] += py * q;
        h[8] += pz * q;
    }
    for (int e = 0; e < 9; ++e) out[e] = (h[e][0] + h[e][1]) + (h[e][2] + h[e][3]);
#else
    double h[9][kLanes] = {};
    for (std::size_t k = 0; k < stride; k += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) h[3 * r + c][l] += a[r * stride + k + l] * b[c * stride + k + l];
    for (int e = 0; e < 9; ++e) out[e] = (h[e][0] + h[e][1]) + (h[e][2] + h[e][3]);
#endif
}

}  // namespace

detail::CentredFrames::CentredFrames(std::span<const std::vector<Row4>> frames, std::size_t n_rows)
    : n_rows_(n_rows),
      stride_((n_rows + kLanes - 1) / kLanes * kLanes),
      coords_(3 * stride_ * frames.size(), 0.0),
      sum_sq_(frames.size(), 0.0) {
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::vector<Row4>& rows = frames[f];
        double* out = coords_.data() + 3 * stride_ * f;
        for (int a = 0; a < 3; ++a) {
            double c = 0.0;
            for (std::size_t k = 0; k < n_rows; ++k) c += rows[k][a];
            c /= static_cast<double>(n_rows);
            double* axis = out + static_cast<std::size_t>(a) * stride_;
            for (std::size_t k = 0; k < n_rows; ++k) {
                axis[k] = static_cast<double>(rows[k][a]) - c;
                sum_sq_[f] += axis[k] * axis[k];
            }
        }
    }
}

float detail::CentredFrames::fitted_rmsd(std::size_t i, std::size_t j) const {
    if (n_rows_ == 0) return 0.0f;
    double h[9];
    cross_covariance(frame(i), frame(j), stride_, h);
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = h[3 * r + c];
    return rmsd_from_cov_d(m, n_rows_, sum_sq_[i], sum_sq_[j]);
}

float rmsd_aligned(std::span<const Row4> mobile, std::span<const Row4> target) {
    const std::size_t n = std::min(mobile.size(), target.size());
    return detail::fitted_rmsd(n, [&](std::size_t k) -> const Row4& { return mobile[k]; },
                               [&](std::size_t k) -> const Row4& { return target[k]; });
}

detail::CentredReference detail::centre_reference(std::span<const Row4> reference, std::size_t n) {
    CentredReference c;
    c.n = n;
    for (std::size_t k = 0; k < n; ++k)
        for (int a = 0; a < 3; ++a) c.centroid[a] += reference[k][a];
    for (double& v : c.centroid) v /= static_cast<double>(n);
    for (auto& axis : c.axes) axis.resize(n);
    double sum_sq = 0.0;  // held apart from the stores into the axes, so that it stays in a register
    for (std::size_t k = 0; k < n; ++k) {
        for (int a = 0; a < 3; ++a) {
            const double d = reference[k][a] - c.centroid[a];
            c.axes[a][k] = d;
            sum_sq += d * d;
        }
    }
    c.sum_sq = sum_sq;
    return c;
}

namespace {

// The fitted RMSD of one frame in one pass over its atoms. Because the centred reference sums to
// zero, the centred cross-covariance is sum x y~^T over the uncentred frame; the frame's centred
// sum of squares follows from its raw one. Coordinates are shifted by the reference centroid first
// so that the subtraction keeps its digits far from the origin.
float fitted_rmsd_one_pass(const Row4* rows, std::span<const std::size_t> positions, std::size_t n,
                           const detail::CentredReference& ref) {
    double s[13];  // sum of p, sum of |p|^2, sums p_a q_b
    detail::superposition_sums(rows, positions.data(), n, {ref.axes[0].data(), ref.axes[1].data(), ref.axes[2].data()},
                               ref.centroid.data(), s);
    const double inv_n = 1.0 / static_cast<double>(n);
    const double centred_sq = s[3] - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) * inv_n;
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = s[4 + 3 * r + c];
    return detail::rmsd_from_cov_d(m, n, centred_sq, ref.sum_sq);
}

}  // namespace

void process_cpu_chunk_out(const FrameChunk& chunk, std::size_t n_atoms, std::span<const Row4> reference,
                           std::span<const std::size_t> positions, bool fit, std::vector<float>& out,
                           const detail::CentredReference* centred) {
    const std::size_t n = std::min(reference.size(), positions.size());
    quor_core::reserve_more_of(out, chunk.n_frames);
    if (n == 0) {
        out.insert(out.end(), chunk.n_frames, 0.0f);
        return;
    }
    detail::CentredReference own;
    if (fit && chunk.n_frames > 0 && (centred == nullptr || centred->n != n)) {
        own = detail::centre_reference(reference, n);
        centred = &own;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Row4* rows = chunk.coords.data() + f * n_atoms;
        auto x = [&](std::size_t k) -> const Row4& { return rows[positions[k]]; };
        auto y = [&](std::size_t k) -> const Row4& { return reference[k]; };
        out.push_back(fit ? fitted_rmsd_one_pass(rows, positions, n, *centred) : detail::plain_rmsd(n, x, y));
    }
}

namespace {

template <class Row>
std::vector<double> distances_of(std::size_t n, Row row, const quor_core::MinimumImage& image) {
    std::vector<double> out;
    if (n < 2) return out;
    out.reserve(n * (n - 1) / 2);
    // Every pair: thousands of atoms in a triclinic cell take seconds, so polled as they go.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t i = 0; i < n; ++i) {
        poll.tick(n - i);
        const Row4& a = row(i);
        for (std::size_t j = i + 1; j < n; ++j) {
            const Row4& b = row(j);
            const Vec3d d = image({static_cast<double>(b[0] - a[0]), static_cast<double>(b[1] - a[1]),
                                   static_cast<double>(b[2] - a[2])});
            out.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        }
    }
    return out;
}

}  // namespace

std::vector<double> pair_distances(std::span<const Row4> rows, std::span<const std::uint32_t> indices,
                                   const quor_core::MinimumImage& image) {
    return distances_of(indices.size(), [&](std::size_t i) -> const Row4& { return rows[indices[i]]; }, image);
}

std::vector<double> pair_distances_compact(std::span<const Row4> rows, std::size_t n,
                                           const quor_core::MinimumImage& image) {
    return distances_of(std::min(n, rows.size()), [&](std::size_t i) -> const Row4& { return rows[i]; }, image);
}

}  // namespace quor_engine::plans
