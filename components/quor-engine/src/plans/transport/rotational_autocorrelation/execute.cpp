// RotAcfPlan: options, run state, orientation vectors per frame and the result table.
#include <cmath>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/transport/rotational_autocorrelation.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

// Computes the time autocorrelation of one unit orientation vector per group, as means of the
// cosine between two frames and of its square. init resolves the atoms that define each vector and
// the lag mode; process_chunk builds a sample of vectors per used frame and streams it into lag
// rows or appends it to series_. finalize brings streamed sums, the host FFT or the device
// correlation into one row layout and passes it to finalize_rotacf. The struct keeps what the
// device path needs between those calls.
struct RotAcfGpuState {
    quor_gpu::GpuContext context;
    quor_gpu::GpuAnchors anchors;
    // Chooses the device kernel: the vector between two atoms, or the normal of a plane through
    // three.
    bool vector;
};

// vector_ is worked out from the member orientation_, as the argument has been moved from by then;
// orientation_ must therefore be declared ahead of vector_ in the class.
RotAcfPlan::RotAcfPlan(Selection selection, GroupBy group_by, OrientationSpec orientation, RotAcfOptions options)
    : selection_(std::move(selection)), group_by_(group_by), orientation_(std::move(orientation)),
      vector_(std::holds_alternative<VectorIndices>(orientation_) ||
              std::holds_alternative<VectorSelections>(orientation_)),
      opt_(std::move(options)) {}
RotAcfPlan::~RotAcfPlan() = default;
RotAcfPlan::RotAcfPlan(RotAcfPlan&&) noexcept = default;
RotAcfPlan& RotAcfPlan::operator=(RotAcfPlan&&) noexcept = default;


void RotAcfPlan::init(const System& system, const Device& device) {
    const GroupMap groups = GroupSpec{selection_, group_types_, group_by_}.build(system);
    anchors_ = resolve_orientation(orientation_, groups.groups);
    n_groups_ = groups.size();
    type_ids_ = groups.type_ids();
    type_counts_ = groups.type_counts();
    n_types_ = type_counts_.size();
    // Two blocks of n_types_ + 1 columns: cosines per type and over all groups, then their squares
    // in the same order. With 2 types the width is 6, and the overall means sit in columns 2 and
    // 5.
    width_ = 2 * (n_types_ + 1);
    inv_type_counts_.assign(n_types_, 0.0);
    for (std::size_t t = 0; t < n_types_; ++t)
        inv_type_counts_[t] = type_counts_[t] > 0 ? 1.0 / static_cast<double>(type_counts_[t]) : 0.0;

    spacing_ = {};
    frames_seen_ = frames_used_ = 0;
    sample_.assign(3 * n_groups_, 0.0f);
    series_.clear();
    // The choice between streaming and storing is made here once, and process_chunk and finalize
    // both follow it.
    resolved_mode_ = resolve_stored_series_mode(opt_.lag_mode, frames_hint_, saturating_product(n_groups_, 12, 1),
                                                opt_.lag.memory_budget_bytes);
    runtime_ = build_lag_runtime(opt_.lag, resolved_mode_, n_groups_, 3, width_);
    if (resolved_mode_ == LagMode::Fft && frames_hint_) series_.reserve(saturating_product(*frames_hint_, n_groups_, 3));
    gpu_.reset();
    if (const auto* ctx = device.gpu())
        gpu_ = std::make_unique<RotAcfGpuState>(RotAcfGpuState{*ctx, ctx->anchors(anchors_to_u32(anchors_)), vector_});
}

void RotAcfPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
    if (n_groups_ == 0 || chunk.n_frames == 0) return;
    // The atom count comes from the chunk itself; the early return above keeps the divisor from
    // being 0.
    const std::size_t n_atoms = chunk.coords.size() / chunk.n_frames;
    std::vector<quor_gpu::Float4> device;
    if (gpu_) {
        const auto coords = quor_gpu::convert_coords(chunk.coords);
        const float scale = static_cast<float>(opt_.length_scale);
        device = gpu_->vector ? gpu_->context.orientation_vector(coords, n_atoms, chunk.n_frames, scale, gpu_->anchors)
                              : gpu_->context.orientation_plane(coords, n_atoms, chunk.n_frames, scale, gpu_->anchors);
    }
    const double s = opt_.length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        // Numbering starts at 1 and includes skipped frames, so decimation does not restart with
        // each chunk.
        const std::size_t n = ++frames_seen_;
        if (opt_.frame_decimation && !opt_.frame_decimation->uses(n)) continue;
        // Runs after the decimation test, so the step measured is the one between used frames.
        spacing_.observe(frame_time(chunk, f, static_cast<double>(n - 1)), opt_.time_binning.eps_num);
        for (std::size_t g = 0; g < n_groups_; ++g) {
            if (gpu_) {
                // Device vectors lie frame by frame over the whole chunk, skipped frames included,
                // hence the index by f and not by used frames. They are taken as returned, without
                // the normalisation below.
                const auto& r = device[f * n_groups_ + g];
                sample_[3 * g] = r.x;
                sample_[3 * g + 1] = r.y;
                sample_[3 * g + 2] = r.z;
                continue;
            }
            const auto& [a, b, c] = anchors_[g];
            const auto& ra = chunk.coords[f * n_atoms + a];
            const auto& rb = chunk.coords[f * n_atoms + b];
            Vec3d v;
            if (vector_) {
                for (int k = 0; k < 3; ++k) v[k] = (double(rb[k]) - double(ra[k])) * s;
            } else {
                const auto& rc = chunk.coords[f * n_atoms + c];
                Vec3d p, q;
                for (int k = 0; k < 3; ++k) {
                    p[k] = (double(ra[k]) - double(rb[k])) * s;
                    q[k] = (double(ra[k]) - double(rc[k])) * s;
                }
                // The cross product of a - b and a - c is the plane's normal. With a at the
                // origin, b at (-1, 0, 0) and c at (0, -1, 0), p is (1, 0, 0), q is (0, 1, 0) and
                // v is (0, 0, 1). Swapping b and c flips its sign.
                v = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
            }
            const double n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            // Coinciding or collinear atoms give no direction. Such a group gets a zero vector,
            // which adds 0 to the sums while the group still counts in the weights.
            const double inv = n2 != 0.0 ? 1.0 / std::sqrt(n2) : 0.0;
            for (int k = 0; k < 3; ++k) sample_[3 * g + k] = static_cast<float>(n2 != 0.0 ? v[k] * inv : 0.0);
        }
        if (resolved_mode_ == LagMode::Fft) {
            series_.insert(series_.end(), sample_.begin(), sample_.end());
        } else {
            runtime_.feed(sample_, opt_.dt_decimation, [&](std::span<double> row, auto cur, auto old) {
                const double per_group = 1.0 / static_cast<double>(n_groups_);
                for (std::size_t g = 0; g < n_groups_; ++g) {
                    double x = 0.0;
                    // Both samples are unit vectors, so x is the cosine of the angle turned
                    // between the frames: a turn of 60 degrees adds 0.5 to the first block and
                    // 0.25 to the second, before weighting.
                    for (int k = 0; k < 3; ++k) x += double(old[3 * g + k]) * double(cur[3 * g + k]);
                    const std::size_t t = type_ids_[g];
                    row[t] += x * inv_type_counts_[t];
                    row[n_types_] += x * per_group;
                    // The plain square is summed; opt_.p2_legendre comes into play only when
                    // finalize hands it to finalize_rotacf.
                    row[n_types_ + 1 + t] += x * x * inv_type_counts_[t];
                    row[2 * n_types_ + 1] += x * x * per_group;
                }
            });
        }
        ++frames_used_;
    }
}

PlanOutput RotAcfPlan::finalize() {
    // The stored series carries its own frame count, three values per group and frame; the
    // streaming modes keep no series and use the counter.
    const std::size_t frames =
        resolved_mode_ == LagMode::Fft ? (n_groups_ ? series_.size() / (3 * n_groups_) : 0) : frames_used_;
    // Fewer than two frames (a reader already at its end, say): no lags, the columns kept.
    if (n_groups_ == 0 || frames < 2) return executor::TimeSeries{{}, {}, 0, width_};
    const double dt = spacing_.step();
    // Lags are counted in frames and given as times through the single step dt, so uneven spacing
    // cannot be expressed and fails.
    if (!spacing_.uniform) throw TrajError::mismatch("rotacf requires uniform frame spacing for lag-time output");
    if (resolved_mode_ != LagMode::Fft) {
        runtime_.sync_lags();
        // The row counts use the same lag filter as feed, so sums and divisors cover the same
        // pairs.
        return finalize_rotacf(runtime_.lags, runtime_.sums, runtime_.row_counts(opt_.dt_decimation), dt, width_, opt_.p2_legendre);
    }
    if (!gpu_) {
        const auto r = rotacf_fft(series_, frames, n_groups_, type_ids_, type_counts_, opt_.dt_decimation);
        return finalize_rotacf(r.lags, r.sums, r.counts, dt, width_, opt_.p2_legendre);
    }
    std::vector<float> times(frames);
    for (std::size_t j = 0; j < frames; ++j) times[j] = static_cast<float>(static_cast<double>(j) * dt);
    const std::vector<std::uint32_t> types(type_ids_.begin(), type_ids_.end());
    const std::vector<std::uint32_t> counts(type_counts_.begin(), type_counts_.end());
    const auto dt_dec = device_dt_filter(opt_.dt_decimation);
    // The largest lag asked for is frames - 1, the distance between the first and last stored
    // frame.
    const auto dev = gpu_->context.rotacf_time_lag(series_, times, static_cast<float>(opt_.time_binning.eps_num),
                                                   static_cast<float>(opt_.time_binning.eps_add), types, counts,
                                                   n_groups_, n_types_, frames - 1, std::nullopt, dt_dec);
    std::vector<std::size_t> lags;
    std::vector<double> sums;
    std::vector<std::uint64_t> n;
    const std::size_t cols = n_types_ + 1;
    // Device tables start at lag 0, which is left out. With 2 types cols is 3, so lag 4 takes
    // elements 12 to 14 of each table.
    for (std::size_t l = 1; l < frames; ++l) {
        if (!dt_keeps(opt_.dt_decimation, l)) continue;
        lags.push_back(l);
        // A lag past the end of the device counts is recorded with 0 pairs, keeping lags, counts
        // and sums the same length in rows.
        n.push_back(l < dev.n_diff.size() ? dev.n_diff[l] : 0);
        for (std::size_t j = 0; j < cols; ++j) sums.push_back(l * cols + j < dev.corr.size() ? dev.corr[l * cols + j] : 0.0);
        // The squares follow the cosines directly, so each lag adds 2 * cols = width_ values, the
        // row layout of the streaming sums.
        for (std::size_t j = 0; j < cols; ++j)
            sums.push_back(l * cols + j < dev.corr_p2.size() ? dev.corr_p2[l * cols + j] : 0.0);
    }
    return finalize_rotacf(lags, sums, n, dt, width_, opt_.p2_legendre);
}

}  // namespace quor_engine::plans
