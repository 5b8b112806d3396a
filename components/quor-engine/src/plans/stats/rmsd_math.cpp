// The RMSD arithmetic shared by the RMSD family: the explicit fitted and unfitted values of one frame,
// the closed form from a cross-covariance, and intra-selection pair distances.
#include <Eigen/Dense>

#include <cmath>

#include "quor_engine/plans/geometry_math.hpp"
#include "quor_engine/plans/rmsd.hpp"
#include "rmsd_internal.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;

float rmsd_from_cov(const std::array<float, 9>& cov, std::size_t n, double sum_sq_mobile, double sum_sq_target) {
    if (n == 0) return 0.0f;
    Eigen::Matrix3d h;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h(r, c) = cov[static_cast<std::size_t>(3 * r + c)];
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

void process_cpu_chunk_out(const FrameChunk& chunk, std::size_t n_atoms, std::span<const Row4> reference,
                           std::span<const std::size_t> positions, bool fit, std::vector<float>& out) {
    const std::size_t n = std::min(reference.size(), positions.size());
    out.reserve(out.size() + chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Row4* rows = chunk.coords.data() + f * n_atoms;
        auto x = [&](std::size_t k) -> const Row4& { return rows[positions[k]]; };
        auto y = [&](std::size_t k) -> const Row4& { return reference[k]; };
        out.push_back(fit ? detail::fitted_rmsd(n, x, y) : detail::plain_rmsd(n, x, y));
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
