#include "plans/frame_kernels.hpp"
#include "quor_engine/plans/stats/matrix.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "plans/stats/pair_walk.hpp"
#include "plans/stats/symmetric_eigen.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::TrajError;
namespace ex = quor_engine::executor;

namespace {

// Writes the coordinate vector of frame `f` of the chunk into `out` (3 x atoms values).
void frame_vector(const FrameChunk& chunk, std::size_t f, std::span<const std::uint32_t> atoms,
                  std::span<const double> weights, double* out) {
    const quor_core::Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const quor_core::Row4& r = rows[atoms[i]];
        const double w = weights.empty() ? 1.0 : weights[i];
        out[3 * i] = w * static_cast<double>(r[0]);
        out[3 * i + 1] = w * static_cast<double>(r[1]);
        out[3 * i + 2] = w * static_cast<double>(r[2]);
    }
}

// The selection's atoms must lie within every frame of the chunk.
void check_chunk_atoms(const FrameChunk& chunk, std::span<const std::uint32_t> atoms) {
    check_atoms_in_range(atoms, chunk.n_atoms, "selection index out of bounds");
}

std::vector<float> narrow(const std::vector<double>& values) {
    return std::vector<float>(values.begin(), values.end());
}

}  // namespace

// ---- CoordMoments -----------------------------------------------------------------------------------

void CoordMoments::reset(std::size_t dim) {
    dim_ = dim;
    n_frames_ = 0;
    sum_.assign(dim, 0.0);
    // Zeroed a slice at a time: the sums of a few thousand atoms take some tenths of a second to
    // clear, and Ctrl-C is heeded between slices.
    product_.clear();
    product_.reserve(dim * dim);
    for (std::size_t done = 0; done < dim * dim; done += stats::kValuesPerCancelPoll) {
        quor_core::poll_cancel();
        product_.resize(std::min(dim * dim, done + static_cast<std::size_t>(stats::kValuesPerCancelPoll)), 0.0);
    }
    block_.clear();
}

void CoordMoments::add_chunk(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                             std::span<const double> weights) {
    if (dim_ == 0) {
        n_frames_ += chunk.n_frames;
        return;
    }
    if (chunk.n_frames == 0) return;
    check_chunk_atoms(chunk, atoms);
    block_.resize(dim_ * chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        double* v = block_.data() + f * dim_;
        frame_vector(chunk, f, atoms, weights, v);
        for (std::size_t k = 0; k < dim_; ++k) sum_[k] += v[k];
    }
    add_products(block_.data(), chunk.n_frames);
    n_frames_ += chunk.n_frames;
}

void CoordMoments::add_vectors(std::span<const double> vectors, std::size_t n_frames) {
    if (dim_ == 0 || n_frames == 0) {
        n_frames_ += n_frames;
        return;
    }
    for (std::size_t f = 0; f < n_frames; ++f)
        for (std::size_t k = 0; k < dim_; ++k) sum_[k] += vectors[f * dim_ + k];
    add_products(vectors.data(), n_frames);
    n_frames_ += n_frames;
}

void CoordMoments::add_products(const double* vectors, std::size_t n_frames) {
    // Blocks of frames, each added to the sums a slice of columns at a time: the sums are read
    // once per block rather than once per few frames, and each slice stays within a poll's share
    // of work, so that a long update heeds Ctrl-C however many atoms the selection has.
    constexpr std::size_t kFrames = 64;
    for (std::size_t f = 0; f < n_frames; f += kFrames) {
        const std::size_t frames = std::min(kFrames, n_frames - f);
        const std::size_t per_column = std::max<std::size_t>(dim_ * frames, 1);
        const std::size_t width = std::max<std::size_t>(
            4, (static_cast<std::size_t>(32 * stats::kValuesPerCancelPoll) / per_column) / 4 * 4);
        for (std::size_t c = 0; c < dim_; c += width) {
            quor_core::poll_cancel();
            detail::add_outer_products(vectors + f * dim_, dim_, frames, product_.data(), c, std::min(dim_, c + width));
        }
    }
}

std::vector<double> CoordMoments::covariance() const {
    std::vector<double> cov(dim_ * dim_, 0.0);
    if (dim_ == 0 || n_frames_ == 0) return cov;
    const double inv = 1.0 / static_cast<double>(n_frames_);
    std::vector<double> mean(dim_);
    for (std::size_t k = 0; k < dim_; ++k) mean[k] = sum_[k] * inv;
    // Lower triangle (column-major) r >= c mirrored into both row-major triangles.
    for (std::size_t c = 0; c < dim_; ++c) {
        for (std::size_t r = c; r < dim_; ++r) {
            const double v = product_[c * dim_ + r] * inv - mean[r] * mean[c];
            cov[r * dim_ + c] = v;
            cov[c * dim_ + r] = v;
        }
    }
    return cov;
}

std::vector<double> coordinate_weights(const quor_core::System& system, std::span<const std::uint32_t> atoms,
                                       bool mass_weighted) {
    if (!mass_weighted) return {};
    const std::vector<float> masses = gather_weights(system, atoms);
    std::vector<double> out(masses.size());
    for (std::size_t i = 0; i < masses.size(); ++i) out[i] = std::sqrt(std::max(static_cast<double>(masses[i]), 0.0));
    return out;
}

// ---- MatrixPlan ------------------------------------------------------------------------------------

void MatrixPlan::init(const quor_core::System& system, const ex::Device&) {
    const std::size_t n = selection_.size();
    n_frames_ = 0;
    distance_sum_.clear();
    moments_.reset(0);
    weights_ = coordinate_weights(system, selection_.view(), mode_ == MatrixMode::MwCovar);
    in_order_.resize(n);
    std::iota(in_order_.begin(), in_order_.end(), 0u);
    if (mode_ == MatrixMode::Dist)
        distance_sum_.assign(n * n, 0.0);
    else
        moments_.reset(3 * n);
}

void MatrixPlan::process_chunk(const FrameChunk& chunk, const quor_core::System&, const ex::Device&) {
    if (mode_ != MatrixMode::Dist) {
        moments_.add_chunk(chunk, selection_.view(), weights_);
        return;
    }
    add_distances(chunk, selection_.view());
}

std::optional<std::span<const std::uint32_t>> MatrixPlan::io_selection() const {
    if (selection_.size() == 0) return std::nullopt;
    return selection_.view();
}

void MatrixPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                        const quor_core::System&, const ex::Device&) {
    if (mode_ != MatrixMode::Dist) {
        moments_.add_chunk(chunk, in_order_, weights_);
        return;
    }
    add_distances(chunk, in_order_);
}

void MatrixPlan::add_distances(const FrameChunk& chunk, std::span<const std::uint32_t> rows_of) {
    const std::size_t n = rows_of.size();
    const std::size_t n_frames = chunk.n_frames;
    if (n == 0 || n_frames == 0) {
        n_frames_ += n_frames;
        return;
    }
    check_chunk_atoms(chunk, rows_of);
    // Each frame's selected positions by axis (x, then y, then z of the selection, frame after
    // frame), and how the frame images a difference.
    struct FrameImage {
        std::optional<Vec3d> lengths;                 // orthorhombic
        std::optional<quor_core::NearestImage> cell;  // triclinic
    };
    std::vector<FrameImage> images(n_frames);
    axes_.resize(3 * n * n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
        const quor_core::Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
        float* x = axes_.data() + 3 * n * f;
        for (std::size_t i = 0; i < n; ++i) {
            const quor_core::Row4& r = rows[rows_of[i]];
            x[i] = r[0];
            x[n + i] = r[1];
            x[2 * n + i] = r[2];
        }
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        if (image.triclinic())
            images[f].cell.emplace(image.cell());
        else
            images[f].lengths = image.lengths();
    }
    // The pairs a < b, into row a of the sums; row after row over a block of frames whose
    // positions stay in cache, each pair's frames in order. Ctrl-C is heeded every so many pairs.
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{256} << 10) / (3 * n * sizeof(float)));
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f0 = 0; f0 < n_frames; f0 += block) {
        const std::size_t f1 = std::min(n_frames, f0 + block);
        for (std::size_t a = 0; a + 1 < n; ++a) {
            double* sum = distance_sum_.data() + a * n;
            for (std::size_t f = f0; f < f1; ++f) {
                poll.tick(n - a);
                const float* x = axes_.data() + 3 * n * f;
                const float* y = x + n;
                const float* z = y + n;
                if (!images[f].cell) {
                    detail::add_distances_from(x, y, z, n, a, images[f].lengths ? images[f].lengths->data() : nullptr,
                                               sum);
                    continue;
                }
                // The shortest image in a triclinic cell, for the whole row at once.
                const std::size_t m = n - a - 1;
                row_images_.resize(m);
                for (std::size_t j = 0; j < m; ++j) {
                    const std::size_t b = a + 1 + j;
                    row_images_[j] = Vec3d{static_cast<double>(x[b] - x[a]), static_cast<double>(y[b] - y[a]),
                                           static_cast<double>(z[b] - z[a])};
                }
                images[f].cell->many(row_images_.data(), m);
                for (std::size_t j = 0; j < m; ++j) {
                    const Vec3d& r = row_images_[j];
                    sum[a + 1 + j] += std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
                }
            }
        }
    }
    n_frames_ += n_frames;
}

namespace {

// A mean over no frames: the matrix's shape, every value NaN.
ex::Matrix undefined_matrix(std::size_t rows, std::size_t cols) {
    return ex::Matrix{std::vector<float>(rows * cols, std::numeric_limits<float>::quiet_NaN()), rows, cols};
}

}  // namespace

ex::PlanOutput MatrixPlan::finalize() {
    const std::size_t n = selection_.size();
    if (mode_ == MatrixMode::Dist) {
        if (n == 0 || n_frames_ == 0) return undefined_matrix(n, n);
        const double inv = 1.0 / static_cast<double>(n_frames_);
        // The sums of the pairs a < b, mirrored.
        std::vector<float> data(n * n, 0.0f);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b) {
                const float v = static_cast<float>(distance_sum_[a * n + b] * inv);
                data[a * n + b] = v;
                data[b * n + a] = v;
            }
        return ex::Matrix{std::move(data), n, n};
    }
    const std::size_t dim = 3 * n;
    if (mode_ != MatrixMode::Correl) {
        if (n == 0 || moments_.frames() == 0) return undefined_matrix(dim, dim);
        return ex::Matrix{narrow(moments_.covariance()), dim, dim};
    }
    if (n == 0 || moments_.frames() == 0) return undefined_matrix(n, n);
    const std::vector<double> cov = moments_.covariance();
    const auto at = [&](std::size_t r, std::size_t c) { return cov[r * dim + c]; };
    std::vector<double> spread(n);
    for (std::size_t a = 0; a < n; ++a)
        spread[a] = std::max(0.0, at(3 * a, 3 * a) + at(3 * a + 1, 3 * a + 1) + at(3 * a + 2, 3 * a + 2));
    std::vector<float> data(n * n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a; b < n; ++b) {
            const double s = spread[a] * spread[b];
            double c;
            if (s > 0.0)
                c = (at(3 * a, 3 * b) + at(3 * a + 1, 3 * b + 1) + at(3 * a + 2, 3 * b + 2)) / std::sqrt(s);
            else
                c = a == b ? 1.0 : 0.0;
            data[a * n + b] = static_cast<float>(c);
            data[b * n + a] = static_cast<float>(c);
        }
    }
    return ex::Matrix{std::move(data), n, n};
}

// ---- PcaPlan ---------------------------------------------------------------------------------------

namespace {

// From this many coordinates on, a few leading components come from a Krylov space (blocks of
// kKrylovBlock vectors, which a value repeated as often cannot escape).
constexpr std::size_t kKrylovCoordinates = 768;
constexpr std::size_t kKrylovBlock = 8;

}  // namespace

void PcaPlan::init(const quor_core::System& system, const ex::Device&) {
    weights_ = coordinate_weights(system, selection_.view(), mass_weighted_);
    dim_ = 3 * selection_.size();
    frames_.clear();
    // Frames are kept while there are fewer than dim_ of them.
    if (frames_room_ && dim_ > 0) {
        const std::size_t kept = std::min(*frames_room_, dim_ - 1);
        if (kept <= frames_.max_size() / dim_) frames_.reserve(kept * dim_);
    }
    stored_ = 0;
    moments_kept_ = false;
    moments_ = {};
}

// From as many frames as coordinates on, the sums take no more memory than the frames would.
void PcaPlan::keep_moments() {
    moments_.reset(dim_);
    // A block of frames at a time, so that a long update heeds Ctrl-C.
    constexpr std::size_t kBlock = 64;
    for (std::size_t f = 0; f < stored_; f += kBlock) {
        quor_core::poll_cancel();
        const std::size_t n = std::min(kBlock, stored_ - f);
        moments_.add_vectors(std::span<const double>(frames_).subspan(f * dim_, n * dim_), n);
    }
    frames_.clear();
    frames_.shrink_to_fit();
    stored_ = 0;
    moments_kept_ = true;
}

void PcaPlan::process_chunk(const FrameChunk& chunk, const quor_core::System&, const ex::Device&) {
    if (!moments_kept_ && stored_ + chunk.n_frames >= std::max<std::size_t>(dim_, 1)) keep_moments();
    if (moments_kept_) {
        moments_.add_chunk(chunk, selection_.view(), weights_);
        return;
    }
    if (chunk.n_frames == 0) return;
    check_chunk_atoms(chunk, selection_.view());
    frames_.resize((stored_ + chunk.n_frames) * dim_);
    for (std::size_t f = 0; f < chunk.n_frames; ++f)
        frame_vector(chunk, f, selection_.view(), weights_, frames_.data() + (stored_ + f) * dim_);
    stored_ += chunk.n_frames;
}

bool PcaPlan::components_from_frames(ex::PcaOutput& out) const {
    const std::size_t n_frames = stored_;
    const std::size_t k = std::max<std::size_t>(std::min(n_components_, dim_), 1);
    const auto f = static_cast<Eigen::Index>(n_frames);
    const auto n = static_cast<Eigen::Index>(dim_);
    Eigen::Map<const Eigen::MatrixXd> raw(frames_.data(), n, f);  // one frame per column
    if (!raw.allFinite()) throw TrajError::invalid("pca eigenvalue is NaN");
    std::vector<Eigen::VectorXd> modes;
    std::vector<double> variances;
    if (n_frames >= 2) {
        const Eigen::VectorXd mean = raw.rowwise().mean();
        const Eigen::MatrixXd x = raw.colwise() - mean;
        // G = X^T X / n, frames x frames, in blocks of frames so that a long product heeds Ctrl-C.
        Eigen::MatrixXd gram(f, f);
        constexpr Eigen::Index kBlock = 32;
        for (Eigen::Index b = 0; b < f; b += kBlock) {
            quor_core::poll_cancel();
            const Eigen::Index w = std::min(kBlock, f - b);
            gram.middleCols(b, w).noalias() = x.transpose() * x.middleCols(b, w);
        }
        gram /= static_cast<double>(n_frames);
        const SymmetricEigen solver = symmetric_eigen_leading(gram, std::min(k, n_frames));
        const Eigen::VectorXd& values = solver.values;
        if (!solver.converged || values.hasNaN()) throw TrajError::invalid("pca eigenvalue is NaN");
        // The components with variance above the rounding level, each the frames' combination
        // that its Gram eigenvector gives.
        const double top = std::max(values[solver.order[0]], 0.0);
        for (std::size_t r = 0; r < std::min(k, n_frames); ++r) {
            const Eigen::Index j = solver.order[r];
            if (!(top > 0.0 && values[j] > 1e-10 * top)) break;
            quor_core::poll_cancel();
            Eigen::VectorXd v = x * solver.vectors.col(static_cast<Eigen::Index>(r));
            v /= v.norm();
            modes.push_back(std::move(v));
            variances.push_back(values[j]);
        }
    }
    // Past the frames' rank the covariance is zero: any unit vectors orthogonal to the components
    // and to one another are its eigenvectors there, with eigenvalue 0. They are taken from the
    // coordinate axes in order, each made orthogonal to those before it (twice, for rounding).
    for (Eigen::Index axis = 0; modes.size() < k && axis < n; ++axis) {
        if (axis % 64 == 0) quor_core::poll_cancel();
        Eigen::VectorXd e = Eigen::VectorXd::Unit(n, axis);
        for (int pass = 0; pass < 2; ++pass)
            for (const Eigen::VectorXd& m : modes) e -= m.dot(e) * m;
        const double length = e.norm();
        if (!(length > 1e-6)) continue;  // within the span of those before it
        modes.push_back(e / length);
        variances.push_back(0.0);
    }
    if (modes.size() < k) return false;
    out.n_components = k;
    out.eigenvalues.reserve(k);
    out.eigenvectors.reserve(k * dim_);
    for (std::size_t r = 0; r < k; ++r) {
        out.eigenvalues.push_back(static_cast<float>(variances[r]));
        for (Eigen::Index i = 0; i < n; ++i) out.eigenvectors.push_back(static_cast<float>(modes[r][i]));
    }
    return true;
}

ex::PlanOutput PcaPlan::finalize() {
    const std::size_t dim = dim_;
    ex::PcaOutput out;
    out.n_features = dim;
    if (dim == 0) return out;
    const std::uint64_t n_frames = moments_kept_ ? moments_.frames() : stored_;
    if (n_frames == 0) {
        // No frames, no covariance: the components of the usual shape, every value NaN.
        out.n_components = std::max<std::size_t>(std::min(n_components_, dim), 1);
        out.eigenvalues.assign(out.n_components, std::numeric_limits<float>::quiet_NaN());
        out.eigenvectors.assign(out.n_components * dim, std::numeric_limits<float>::quiet_NaN());
        return out;
    }
    if (!moments_kept_) {
        if (components_from_frames(out)) return out;
        keep_moments();
    }

    const auto n = static_cast<Eigen::Index>(dim);
    const std::vector<double> cov = moments_.covariance();
    const Eigen::Map<const Eigen::MatrixXd> c(cov.data(), n, n);
    if (!c.allFinite()) throw TrajError::invalid("pca eigenvalue is NaN");
    // Only the components asked for are carried through the solve; a few of many coordinates come
    // from a Krylov space of the covariance, without reducing all of it (the whole solve where that
    // does not converge).
    const std::size_t k = std::max<std::size_t>(std::min(n_components_, dim), 1);
    SymmetricEigen solver;
    if (dim < kKrylovCoordinates || 8 * k > dim ||
        !symmetric_eigen_krylov(c, k, kKrylovBlock, std::min(dim / 2, 8 * k + 256), solver))
        solver = symmetric_eigen_leading(c, k);
    const Eigen::VectorXd& values = solver.values;
    if (!solver.converged || values.hasNaN()) throw TrajError::invalid("pca eigenvalue is NaN");

    out.n_components = k;
    out.eigenvalues.reserve(k);
    out.eigenvectors.reserve(k * dim);
    const Eigen::MatrixXd& vectors = solver.vectors;
    for (std::size_t r = 0; r < k; ++r) {
        const Eigen::Index j = solver.order[r];
        const auto col = static_cast<Eigen::Index>(r);
        out.eigenvalues.push_back(static_cast<float>(values[j]));
        for (Eigen::Index i = 0; i < n; ++i) out.eigenvectors.push_back(static_cast<float>(vectors(i, col)));
    }
    return out;
}

// ---- ProjectionPlan --------------------------------------------------------------------------------

ProjectionPlan::ProjectionPlan(quor_core::Selection selection, std::vector<double> eigenvectors,
                               std::size_t n_components, std::size_t n_features,
                               std::optional<std::vector<double>> mean, bool mass_weighted)
    : selection_(std::move(selection)),
      eigenvectors_(std::move(eigenvectors)),
      n_components_(n_components),
      n_features_(n_features),
      mean_(std::move(mean)),
      mass_weighted_(mass_weighted) {
    // A product beyond the size range can never match a list that exists.
    const bool overflow = n_features_ != 0 && n_components_ > SIZE_MAX / n_features_;
    if (overflow || eigenvectors_.size() != n_components_ * n_features_)
        throw TrajError::mismatch("eigenvector length mismatch");
    if (mean_ && mean_->size() != n_features_) throw TrajError::mismatch("mean length mismatch");
}

void ProjectionPlan::init(const quor_core::System& system, const ex::Device&) {
    n_frames_ = 0;
    frame_vectors_.clear();
    projected_.clear();
    coord_sum_.assign(n_features_, 0.0);
    weights_ = coordinate_weights(system, selection_.view(), mass_weighted_);
    in_order_.resize(selection_.size());
    std::iota(in_order_.begin(), in_order_.end(), 0u);
    const std::size_t blocks = (n_components_ + 3) / 4;
    modes4_.assign(blocks * 4 * n_features_, 0.0);
    for (std::size_t j = 0; j < n_components_; ++j)
        for (std::size_t k = 0; k < n_features_; ++k)
            modes4_[(j / 4) * 4 * n_features_ + 4 * k + j % 4] = eigenvectors_[j * n_features_ + k];
    centred_.assign(n_features_, 0.0);
    given_centre_.clear();
    if (mean_) {
        // The given mean is a structure in angstrom, as mode files write it; it is weighted like the
        // frames so that both sit in the same space.
        given_centre_ = *mean_;
        if (!weights_.empty() && weights_.size() * 3 == n_features_)
            for (std::size_t k = 0; k < n_features_; ++k) given_centre_[k] *= weights_[k / 3];
    }
}

void ProjectionPlan::project(const double* v, const std::vector<double>& centre, float* out) {
    for (std::size_t k = 0; k < n_features_; ++k) centred_[k] = v[k] - centre[k];
    const std::size_t blocks = (n_components_ + 3) / 4;
    for (std::size_t b = 0; b < blocks; ++b) {
        double p[4];
        detail::dot4(centred_.data(), modes4_.data() + b * 4 * n_features_, n_features_, p);
        for (std::size_t l = 0; l < 4 && 4 * b + l < n_components_; ++l) out[4 * b + l] = static_cast<float>(p[l]);
    }
}

void ProjectionPlan::add_frames(const FrameChunk& chunk, std::span<const std::uint32_t> rows_of) {
    if (n_features_ != 3 * rows_of.size()) throw TrajError::mismatch("selection size mismatch");
    if (n_components_ == 0 || chunk.n_frames == 0) {
        n_frames_ += chunk.n_frames;
        return;
    }
    check_chunk_atoms(chunk, rows_of);
    if (mean_) {
        std::vector<double>& v = frame_vectors_;
        v.resize(n_features_);
        const std::size_t start = projected_.size();
        projected_.resize(start + chunk.n_frames * n_components_);
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            frame_vector(chunk, f, rows_of, weights_, v.data());
            project(v.data(), given_centre_, projected_.data() + start + f * n_components_);
            ++n_frames_;
        }
        return;
    }
    const std::size_t start = frame_vectors_.size();
    frame_vectors_.resize(start + chunk.n_frames * n_features_);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        double* v = frame_vectors_.data() + start + f * n_features_;
        frame_vector(chunk, f, rows_of, weights_, v);
        for (std::size_t k = 0; k < n_features_; ++k) coord_sum_[k] += v[k];
        ++n_frames_;
    }
}

void ProjectionPlan::process_chunk(const FrameChunk& chunk, const quor_core::System&, const ex::Device&) {
    add_frames(chunk, selection_.view());
}

void ProjectionPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                            const quor_core::System&, const ex::Device&) {
    add_frames(chunk, in_order_);
}

ex::PlanOutput ProjectionPlan::finalize() {
    const auto rows = static_cast<std::size_t>(n_frames_);
    if (n_components_ == 0) return ex::Matrix{{}, rows, 0};
    if (mean_) {
        frame_vectors_ = {};
        return ex::Matrix{std::exchange(projected_, {}), rows, n_components_};
    }
    std::vector<double> centre(n_features_, 0.0);
    if (n_frames_ > 0 && n_features_ > 0) {
        const double inv = 1.0 / static_cast<double>(n_frames_);
        for (std::size_t k = 0; k < n_features_; ++k) centre[k] = coord_sum_[k] * inv;
    }
    std::vector<float> data(rows * n_components_, 0.0f);
    for (std::size_t i = 0; i < rows; ++i)
        project(frame_vectors_.data() + i * n_features_, centre, data.data() + i * n_components_);
    frame_vectors_ = {};
    return ex::Matrix{std::move(data), rows, n_components_};
}

}  // namespace quor_engine::plans
