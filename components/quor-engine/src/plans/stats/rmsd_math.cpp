// The RMSD arithmetic shared by the RMSD family: the explicit fitted and unfitted values of one frame,
// the closed form from a cross-covariance, and intra-selection pair distances.
#include <Eigen/Dense>

#include <cmath>

#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"
#include "rmsd_internal.hpp"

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

float detail::rmsd_from_cov_d(const Eigen::Matrix3d& h, std::size_t n, double sum_sq_mobile, double sum_sq_target) {
    if (n == 0) return 0.0f;
    double e = 0.0;
    if (h.allFinite()) {
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Eigen::Vector3d s = svd.singularValues();  // descending
        e = s.sum();
        if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) e -= 2.0 * s(2);
    } else {
        e = std::numeric_limits<double>::quiet_NaN();
    }
    const double b = (sum_sq_mobile + sum_sq_target - 2.0 * e) / static_cast<double>(n);
    if (std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    return b > 0.0 ? static_cast<float>(std::sqrt(b)) : 0.0f;
}

float rmsd_aligned(std::span<const Row4> mobile, std::span<const Row4> target) {
    const std::size_t n = std::min(mobile.size(), target.size());
    return detail::fitted_rmsd(n, [&](std::size_t k) -> const Row4& { return mobile[k]; },
                               [&](std::size_t k) -> const Row4& { return target[k]; });
}

namespace {

// The reference centred once for every frame of a chunk: y - centroid(y), and its sum of squares.
struct CentredReference {
    std::vector<std::array<double, 3>> rows;
    Vec3d centroid{};
    double sum_sq = 0.0;
};

CentredReference centre_reference(std::span<const Row4> reference, std::size_t n) {
    CentredReference c;
    for (std::size_t k = 0; k < n; ++k)
        for (int a = 0; a < 3; ++a) c.centroid[a] += reference[k][a];
    for (double& v : c.centroid) v /= static_cast<double>(n);
    c.rows.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        for (int a = 0; a < 3; ++a) {
            c.rows[k][a] = reference[k][a] - c.centroid[a];
            c.sum_sq += c.rows[k][a] * c.rows[k][a];
        }
    }
    return c;
}

// The fitted RMSD of one frame in one pass over its atoms. Because the centred reference sums to
// zero, the centred cross-covariance is sum x y~^T over the uncentred frame; the frame's centred
// sum of squares follows from its raw one. Coordinates are shifted by the reference centroid first
// so that the subtraction keeps its digits far from the origin.
template <class X>
float fitted_rmsd_one_pass(std::size_t n, X x, const CentredReference& ref) {
    double sx[3] = {0, 0, 0}, sq = 0.0;
    double h[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < n; ++k) {
        const Row4& r = x(k);
        const double p0 = r[0] - ref.centroid[0], p1 = r[1] - ref.centroid[1], p2 = r[2] - ref.centroid[2];
        const std::array<double, 3>& q = ref.rows[k];
        sx[0] += p0;
        sx[1] += p1;
        sx[2] += p2;
        sq += p0 * p0 + p1 * p1 + p2 * p2;
        h[0] += p0 * q[0];
        h[1] += p0 * q[1];
        h[2] += p0 * q[2];
        h[3] += p1 * q[0];
        h[4] += p1 * q[1];
        h[5] += p1 * q[2];
        h[6] += p2 * q[0];
        h[7] += p2 * q[1];
        h[8] += p2 * q[2];
    }
    const double inv_n = 1.0 / static_cast<double>(n);
    const double centred_sq = sq - (sx[0] * sx[0] + sx[1] * sx[1] + sx[2] * sx[2]) * inv_n;
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = h[3 * r + c];
    return detail::rmsd_from_cov_d(m, n, centred_sq, ref.sum_sq);
}

}  // namespace

void process_cpu_chunk_out(const FrameChunk& chunk, std::size_t n_atoms, std::span<const Row4> reference,
                           std::span<const std::size_t> positions, bool fit, std::vector<float>& out) {
    const std::size_t n = std::min(reference.size(), positions.size());
    out.reserve(out.size() + chunk.n_frames);
    if (n == 0) {
        out.insert(out.end(), chunk.n_frames, 0.0f);
        return;
    }
    const CentredReference centred = fit && chunk.n_frames > 0 ? centre_reference(reference, n) : CentredReference{};
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Row4* rows = chunk.coords.data() + f * n_atoms;
        auto x = [&](std::size_t k) -> const Row4& { return rows[positions[k]]; };
        auto y = [&](std::size_t k) -> const Row4& { return reference[k]; };
        out.push_back(fit ? fitted_rmsd_one_pass(n, x, centred) : detail::plain_rmsd(n, x, y));
    }
}

namespace {

inline double wrapped(double d, double length) {
    // round() rounds halves away from zero.
    return length > 0.0 ? d - std::round(d / length) * length : d;
}

template <class Row>
std::vector<double> distances_of(std::size_t n, Row row, bool pbc, const std::optional<std::array<double, 3>>& lengths) {
    std::vector<double> out;
    if (n < 2) return out;
    out.reserve(n * (n - 1) / 2);
    const bool wrap = pbc && lengths.has_value();
    for (std::size_t i = 0; i < n; ++i) {
        const Row4& a = row(i);
        for (std::size_t j = i + 1; j < n; ++j) {
            const Row4& b = row(j);
            double d[3];
            for (int k = 0; k < 3; ++k) {
                d[k] = static_cast<double>(b[k] - a[k]);
                if (wrap) d[k] = wrapped(d[k], (*lengths)[k]);
            }
            out.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        }
    }
    return out;
}

}  // namespace

std::vector<double> pair_distances(std::span<const Row4> rows, std::span<const std::uint32_t> indices, bool pbc,
                                   const std::optional<std::array<double, 3>>& lengths) {
    return distances_of(indices.size(), [&](std::size_t i) -> const Row4& { return rows[indices[i]]; }, pbc, lengths);
}

std::vector<double> pair_distances_compact(std::span<const Row4> rows, std::size_t n, bool pbc,
                                           const std::optional<std::array<double, 3>>& lengths) {
    return distances_of(std::min(n, rows.size()), [&](std::size_t i) -> const Row4& { return rows[i]; }, pbc, lengths);
}

}  // namespace quor_engine::plans
