// Superposition plans: the per-frame fit and its three outputs.

#include <utility>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "plans/frame_kernels.hpp"

namespace quor_engine::plans {

using executor::Matrix;
using executor::Series;
using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

// Device-side counterparts of the selection (with its weights when mass is on) and of the
// reference points. They exist only while a GPU context and reference positions are both at hand;
// without them fit_chunk takes the host loop.
struct AlignGpuState {
    quor_gpu::GpuSelection selection;
    quor_gpu::GpuReference reference;
};

namespace {

// Null weights count each row as 1; otherwise the list must hold a weight for each row, in the
// same order. Sums run in double.
Vec3d weighted_centroid(std::span<const Row4> rows, const std::vector<float>* weights) {
    Vec3d sum{};
    double total = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double w = weights ? (*weights)[i] : 1.0;
        for (int k = 0; k < 3; ++k) sum[k] += w * rows[i][k];
        total += w;
    }
    // Without rows or weight the division would give NaN, so the centroid falls back to the
    // origin.
    if (rows.empty() || total == 0.0) return {0.0, 0.0, 0.0};
    return {sum[0] / total, sum[1] / total, sum[2] / total};
}

// Rewrites R (p - ca) + cb as R p + t, with t = cb - R ca, so that callers apply one rotation and
// one addition. With R the identity, ca = (1, 2, 3) and cb = (4, 4, 4), t is (3, 2, 1).
RigidTransform transform_from(const Mat3d& r, const Vec3d& ca, const Vec3d& cb) {
    const Vec3d rc = mat_vec(r, ca);
    return {r, {cb[0] - rc[0], cb[1] - rc[1], cb[2] - rc[2]}};
}

}  // namespace

SuperposeFit::SuperposeFit(quor_core::Selection selection, bool reference_frame0, bool mass, bool norotate)
    : selection_(std::move(selection)), reference_frame0_(reference_frame0), mass_(mass), norotate_(norotate) {}
SuperposeFit::~SuperposeFit() = default;
SuperposeFit::SuperposeFit(SuperposeFit&&) noexcept = default;

void SuperposeFit::init(const System& system, const executor::Device& device) {
    const std::span<const std::uint32_t> sel = selection_.view();
    if (!reference_frame0_) {
        const auto& ref = system.positions0();
        if (!ref) throw TrajError::mismatch("no topology reference coords");
        std::vector<Row4> rows;
        rows.reserve(sel.size());
        // An atom beyond the reference's end takes a row at the origin instead of being skipped,
        // because row i of the reference must stay paired with atom i of the selection.
        for (const std::uint32_t a : sel) rows.push_back(a < ref->size() ? (*ref)[a] : Row4{0.0f, 0.0f, 0.0f, 1.0f});
        reference_positions_ = std::move(rows);
    } else {
        // Dropping the earlier reference makes a new run take its own first frame again.
        reference_positions_.reset();
    }
    weights_.clear();
    if (mass_) weights_ = centre_weights(gather_weights(system, sel));
    gpu_state_.reset();
    // With a frame 0 reference there is nothing to upload yet; take_reference builds the state
    // once the first frame arrives.
    if (reference_positions_) build_gpu_state(device);
}

void SuperposeFit::build_gpu_state(const executor::Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu) return;
    std::optional<std::span<const float>> w;
    if (mass_) w = std::span<const float>(weights_);
    auto state = std::make_unique<AlignGpuState>();
    state->selection = gpu->selection(selection_.view(), w);
    state->reference = gpu->reference(quor_gpu::convert_coords(*reference_positions_));
    gpu_state_ = std::move(state);
}

// The atom indices are used without a frame offset, so the rows come from the chunk's first frame.
// The chunk must hold at least one frame.
void SuperposeFit::take_reference(const FrameChunk& chunk, const executor::Device& device) {
    std::vector<Row4> rows;
    rows.reserve(selection_.size());
    for (const std::uint32_t a : selection_.view()) rows.push_back(chunk.coords[a]);
    reference_positions_ = std::move(rows);
    build_gpu_state(device);
}

std::vector<RigidTransform> SuperposeFit::fit_chunk(const FrameChunk& chunk, const executor::Device& device) {
    // True only until a first frame has been seen; later chunks are fitted to that same reference.
    if (!reference_positions_ && reference_frame0_) {
        // An empty chunk leaves the reference unset, and the next chunk with frames supplies it.
        if (chunk.n_frames == 0) return {};
        take_reference(chunk, device);
    }
    if (!reference_positions_) throw TrajError::mismatch("reference not initialized");

    std::vector<RigidTransform> out;
    out.reserve(chunk.n_frames);
    if (gpu_state_ && device.gpu()) {
        const quor_gpu::AlignCovariance sums = device.gpu()->align_covariance(
            chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->selection, gpu_state_->reference);
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            Vec3d ca{}, cb{};
            // A total weight of 0 keeps both centroids at the origin, which makes the translation
            // zero.
            const double w = sums.sum_w[f];
            if (w > 0.0) {
                for (int k = 0; k < 3; ++k) {
                    ca[k] = static_cast<double>(sums.sum_x[f][k]) / w;
                    cb[k] = static_cast<double>(sums.sum_y[f][k]) / w;
                }
            }
            out.push_back(transform_from(norotate_ ? identity3() : rotation_from_cov(sums.cov[f]), ca, cb));
        }
        return out;
    }

    const std::span<const std::uint32_t> sel = selection_.view();
    const std::vector<float>* weights = mass_ ? &weights_ : nullptr;
    std::vector<Row4> moved(sel.size());
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        // Gathers the selected atoms in selection order, so moved[i], reference row i and weight i
        // belong to the same atom. The buffer is overwritten for each frame.
        for (std::size_t i = 0; i < sel.size(); ++i) moved[i] = rows[sel[i]];
        if (norotate_) {
            out.push_back(transform_from(identity3(), weighted_centroid(moved, weights),
                                         weighted_centroid(*reference_positions_, weights)));
        } else {
            const std::optional<std::span<const float>> w =
                weights ? std::optional<std::span<const float>>(*weights) : std::nullopt;
            // The moving rows go first and the reference second: centroid_a and centroid_b then
            // match the ca and cb that transform_from expects.
            const KabschFit fit = kabsch_rotation_weighted(moved, *reference_positions_, w);
            out.push_back(transform_from(fit.rotation, fit.centroid_a, fit.centroid_b));
        }
    }
    return out;
}

void append_transformed(std::vector<float>& out, std::span<const Row4> rows, const RigidTransform& t) {
    const Mat3d& r = t.rotation;
    for (const Row4& p : rows) {
        for (int i = 0; i < 3; ++i) {
            // The sum is formed in double and narrowed once, at the push. The fourth lane is not
            // written.
            const double v = r[i][0] * p[0] + r[i][1] * p[1] + r[i][2] * p[2] + t.translation[i];
            out.push_back(static_cast<float>(v));
        }
    }
}

void AlignPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    n_frames_ = 0;
    fit_.init(system, device);
}

void AlignPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    for (const RigidTransform& t : fit_.fit_chunk(chunk, device)) {
        // Each frame adds 12 floats, the nine rotation values row by row and then the translation;
        // both finalize methods rely on this layout.
        for (const auto& row : t.rotation)
            for (const double v : row) values_.push_back(static_cast<float>(v));
        for (const double v : t.translation) values_.push_back(static_cast<float>(v));
        ++n_frames_;
    }
}

executor::PlanOutput AlignPlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, 12}; }

executor::PlanOutput RotationMatrixPlan::finalize() {
    const std::size_t n = inner_.n_frames();
    const std::vector<float> all = std::exchange(inner_.values(), {});
    std::vector<float> data;
    data.reserve(n * 9);
    // Frame i starts at 12 i and only its first nine values are kept: for i = 2, values 24 to 32
    // are copied and the translation at 33 to 35 is passed over.
    for (std::size_t i = 0; i < n; ++i) data.insert(data.end(), all.begin() + 12 * i, all.begin() + 12 * i + 9);
    return Matrix{std::move(data), n, 9};
}

void SuperposePlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    fit_.init(system, device);
}

// The fit uses the selection alone, but its transform moves all atoms of the frame.
void SuperposePlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    const std::vector<RigidTransform> transforms = fit_.fit_chunk(chunk, device);
    // Each frame straight into the output, whose room for the chunk is made once.
    reserve_more(values_, transforms.size() * chunk.n_atoms * 3, run_values(frames_room_, chunk.n_atoms * 3));
    for (std::size_t f = 0; f < transforms.size(); ++f) {
        const Mat3d& r = transforms[f].rotation;
        const Vec3d& t = transforms[f].translation;
        const std::size_t start = values_.size();
        // The resize may move the buffer, so the output pointer is formed only after it, from the
        // saved offset.
        values_.resize(start + chunk.n_atoms * 3);
        detail::transform_rows(chunk.frame(f).data(), chunk.n_atoms, r, t, values_.data() + start);
    }
}

void SuperposePlan::rewrite_in_place(FrameChunk& chunk, const executor::Device& device) {
    // All frames are fitted before a row changes, so the fit and a frame 0 reference read the
    // coordinates as they came in.
    const std::vector<RigidTransform> transforms = fit_.fit_chunk(chunk, device);
    for (std::size_t f = 0; f < transforms.size(); ++f) {
        const Mat3d& r = transforms[f].rotation;
        const Vec3d& t = transforms[f].translation;
        Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
        for (std::size_t a = 0; a < chunk.n_atoms; ++a) {
            // The copy is needed because each new component uses the old x, y and z; reading
            // rows[a] directly would feed the new x into y. The fourth lane keeps its value.
            const Row4 p = rows[a];
            for (int i = 0; i < 3; ++i)
                rows[a][i] = static_cast<float>(r[i][0] * p[0] + r[i][1] * p[1] + r[i][2] * p[2] + t[i]);
        }
    }
}

executor::PlanOutput SuperposePlan::finalize() { return Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
