#pragma once
// Trajectory-averaged matrices of a selection and what is built on them: the mean distance,
// coordinate covariance and cross-correlation matrices (MatrixPlan), the principal components of
// the coordinates (PcaPlan, AnalyzeModesPlan) and the projection of frames onto given modes
// (ProjectionPlan). Coordinates are used as read: no fitting, and imaging only for the distance
// matrix when asked. Sums are double precision; results are narrowed to float.
//
// The coordinate vector of a frame is (w0 x0, w0 y0, w0 z0, w1 x1, ...) over the selected atoms
// in selection order, with w = sqrt(max(mass, 0)) under mass weighting and 1 otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/math.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// Which matrix MatrixPlan builds; the option words are "dist", "covar", "mwcovar" and "correl".
enum class MatrixMode : std::uint8_t {
    Dist = 0,  // mean distance between selected atoms (Å), N x N
    Covar,     // covariance of the 3N coordinates (Å^2), 3N x 3N
    MwCovar,   // the same of the mass-weighted coordinates, 3N x 3N
    Correl,    // dynamic cross-correlation of the atomic displacements, N x N
};

// Sums of the coordinate vector and of its outer product with itself over frames (the product's
// lower triangle, a few frames at a time).
class CoordMoments {
public:
    // Sized for `dim` coordinates, all sums zero.
    void reset(std::size_t dim);
    // Adds `n_frames` coordinate vectors of `dim` values each, one after another.
    void add_vectors(std::span<const double> vectors, std::size_t n_frames);
    // Adds the coordinate vector of every frame of the chunk. `weights` holds one factor per
    // selected atom (empty: all 1).
    void add_chunk(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                   std::span<const double> weights);
    std::size_t dim() const noexcept { return dim_; }
    std::uint64_t frames() const noexcept { return n_frames_; }
    void skip_frames(std::size_t n) noexcept { n_frames_ += n; }
    // The population covariance sum(v v^T) / n - mu mu^T, both triangles, row-major, dim x dim.
    std::vector<double> covariance() const;

private:
    // product_ += the outer products of n_frames vectors of dim_ values, one after another.
    void add_products(const double* vectors, std::size_t n_frames);

    std::size_t dim_ = 0;
    std::vector<double> sum_;
    std::vector<double> product_;  // dim x dim, column-major, lower triangle kept
    std::vector<double> block_;    // scratch: dim x frames of one chunk
    std::uint64_t n_frames_ = 0;
};

// sqrt(max(mass, 0)) per listed atom with `mass_weighted`, else empty (all 1).
std::vector<double> coordinate_weights(const quor_core::System& system, std::span<const std::uint32_t> atoms,
                                       bool mass_weighted);

class MatrixPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MatrixPlan", .area = "stats", .atoms = executor::AtomsRule::SelectionNonEmpty,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms};

    MatrixPlan(quor_core::Selection selection, MatrixMode mode, bool pbc)
        : selection_(std::move(selection)), mode_(mode), pbc_(pbc) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    // The selection's atoms alone, read in its order, unless it is empty.
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    MatrixMode mode() const noexcept { return mode_; }
    bool pbc() const noexcept { return pbc_; }

private:
    // The distance sums of the chunk's frames, whose k-th selected atom is row rows_of[k] of each.
    void add_distances(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> rows_of);

    quor_core::Selection selection_;
    MatrixMode mode_;
    bool pbc_;
    CoordMoments moments_;
    std::vector<double> weights_;
    std::vector<std::uint32_t> in_order_;  // 0, 1, ...: the rows of a chunk of the selection alone
    std::vector<double> distance_sum_;  // N x N, Dist only: the pairs a < b in row a
    std::vector<float> axes_;           // scratch: the chunk's selected positions by axis
    std::vector<quor_core::Vec3d> row_images_;  // scratch: one row's differences in a triclinic cell
    std::uint64_t n_frames_ = 0;
};

// The k largest principal components of the selection's coordinates (Pca): eigenvalues largest
// first, one unit eigenvector per row. k = min(n_components, 3N), at least 1.
class PcaPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PcaPlan", .area = "stats", .frames_room = true, .whole = executor::WholeRule::OwnAtoms};

    PcaPlan(quor_core::Selection selection, std::size_t n_components, bool mass_weighted)
        : selection_(std::move(selection)), n_components_(n_components), mass_weighted_(mass_weighted) {}

    // The frames the run will read: the frames kept before the sums take over get their room at
    // init, at once.
    void set_frames_room(std::optional<std::size_t> frames) { frames_room_ = frames; }
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    // Throws TrajError (Invalid) "pca eigenvalue is NaN" when the coordinates held NaN or infinity.
    executor::PlanOutput finalize();

    std::size_t n_components() const noexcept { return n_components_; }
    bool mass_weighted() const noexcept { return mass_weighted_; }

private:
    // Fewer frames than coordinates: the components come from the frames themselves (the
    // eigenvectors of the frames' Gram matrix mapped back), never from a dim x dim covariance; past
    // the frames' rank, unit vectors orthogonal to them with variance 0.
    bool components_from_frames(executor::PcaOutput& out) const;
    void keep_moments();

    quor_core::Selection selection_;
    std::size_t n_components_;
    bool mass_weighted_;
    std::size_t dim_ = 0;
    // The frames' coordinate vectors, one after another, while there are fewer than `dim_` of them;
    // then their sums in `moments_`.
    std::vector<double> frames_;
    std::size_t stored_ = 0;
    std::optional<std::size_t> frames_room_;
    bool moments_kept_ = false;
    CoordMoments moments_;
    std::vector<double> weights_;
};

// The same analysis as PcaPlan under the name of mode analysis.
class AnalyzeModesPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "AnalyzeModesPlan", .area = "stats", .frames_room = true, .whole = executor::WholeRule::OwnAtoms};

    AnalyzeModesPlan(quor_core::Selection selection, std::size_t n_components, bool mass_weighted)
        : pca_(std::move(selection), n_components, mass_weighted) {}

    void set_frames_room(std::optional<std::size_t> frames) { pca_.set_frames_room(frames); }
    void init(const quor_core::System& system, const executor::Device& device) { pca_.init(system, device); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device) {
        pca_.process_chunk(chunk, system, device);
    }
    executor::PlanOutput finalize() { return pca_.finalize(); }

private:
    PcaPlan pca_;
};

// Every frame's centred coordinate vector projected onto each mode: Matrix frames x modes. The
// centre is the given mean, else the run's average vector. Modes are used as given.
class ProjectionPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ProjectionPlan", .area = "stats", .atoms = executor::AtomsRule::AlwaysOwn,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms};

    // Throws TrajError (Mismatch) "eigenvector length mismatch" unless eigenvectors holds
    // n_components x n_features values, then "mean length mismatch" unless a given mean holds
    // n_features values.
    ProjectionPlan(quor_core::Selection selection, std::vector<double> eigenvectors, std::size_t n_components,
                   std::size_t n_features, std::optional<std::vector<double>> mean, bool mass_weighted);

    void init(const quor_core::System& system, const executor::Device& device);
    // Throws TrajError (Mismatch) "selection size mismatch" unless n_features is three times the
    // selection size.
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    // The selection's atoms alone, read in its order.
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    // The frames of a chunk whose k-th selected atom is row rows_of[k] of each frame.
    void add_frames(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> rows_of);
    // One frame's coordinate vector v, centred on `centre`, onto every mode: n_components values.
    void project(const double* v, const std::vector<double>& centre, float* out);

    quor_core::Selection selection_;
    std::vector<double> eigenvectors_;
    std::size_t n_components_;
    std::size_t n_features_;
    std::optional<std::vector<double>> mean_;
    bool mass_weighted_;
    std::vector<double> weights_;
    std::vector<double> coord_sum_;
    // Without a given mean, every frame's vector until the run's average is known; with one, each
    // frame is projected as it comes, about the mean weighted like the frames.
    std::vector<double> frame_vectors_;
    std::vector<double> given_centre_;
    std::vector<float> projected_;
    // The modes four by four, feature-major (a block's last modes padded with zeros).
    std::vector<double> modes4_;
    std::vector<double> centred_;
    std::vector<std::uint32_t> in_order_;
    std::uint64_t n_frames_ = 0;
};

}  // namespace quor_engine::plans
