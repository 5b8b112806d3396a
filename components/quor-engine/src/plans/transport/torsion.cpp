// Torsion-state dynamics and multi-pucker distance histograms.

#include "quor_engine/plans/transport/torsion.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans {

using executor::Matrix;
using quor_core::FrameChunk;
using quor_core::TrajError;

namespace {

// Sorts torsion angles into four states and bins distances from a selection's centre. The two
// diffusion plans share torsion_stats_detailed on the CPU and a device count, and both append four
// fractions per frame to a flat buffer that finalize hands out as a matrix. The toroidal plan can
// also count state changes over a fixed number of frames. MultiPuckerPlan writes one histogram row
// per frame, either while chunks arrive or, when no range was given, in finalize once the largest
// distance is known. In each plan init comes first, because it clears earlier results and checks
// the atom indices.
std::size_t torsion_count(const quor_core::Selection& selection) { return selection.size() / 4; }

void check_torsion_atoms(const quor_core::Selection& selection, std::size_t n_atoms) {
    // Atoms left over after the last full quadruple are neither checked nor read: a selection of
    // 10 atoms makes 2 torsions and ignores the last 2.
    check_atoms_in_range(selection.view().first(4 * torsion_count(selection)), n_atoms,
                         "torsion atom index out of range");
}

// Uploads the quadruples on a CUDA device when the selection holds at least one torsion.
std::optional<TorsionGpuState> upload_torsions(const executor::Device& device, const quor_core::Selection& selection) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    // An empty result sends the plan down its CPU path.
    if (!gpu || selection.size() < 4) return std::nullopt;
    const std::size_t n = torsion_count(selection);
    return TorsionGpuState{gpu->upload_u32(selection.view().first(4 * n)), n};
}

// Appends the per-frame state fractions counted on the device.
void device_fractions(const TorsionGpuState& state, const FrameChunk& chunk, const quor_gpu::GpuContext& gpu,
                      std::vector<float>& out) {
    // Without torsions there is nothing to divide by, so each frame gets four zeros and the output
    // still has a row per frame.
    if (state.n_torsions == 0) {
        out.insert(out.end(), 4 * chunk.n_frames, 0.0f);
        return;
    }
    const std::vector<std::uint32_t> counts =
        gpu.torsion_diffusion_counts(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, state.torsions,
                                     state.n_torsions);
    // Every torsion weighs the same here, so this route cannot serve a mass-weighted plan.
    const float n = static_cast<float>(state.n_torsions);
    for (const std::uint32_t c : counts) out.push_back(static_cast<float>(c) / n);
}

}  // namespace

std::uint8_t torsion_state(double phi) noexcept {
    // The limits are strict, so the two side ranges own their end points: 150 and 30 give state 2,
    // -150 and -30 give state 3. The wide range around 180 needs both tests because the angle
    // wraps there. A NaN angle fails every comparison and comes out as state 3.
    if (phi > 150.0 || phi < -150.0) return 0;
    if (std::fabs(phi) < 30.0) return 1;
    if (phi > 0.0) return 2;
    return 3;
}

TorsionStats torsion_stats_detailed(const FrameChunk& chunk, std::span<const float> masses,
                                    const quor_core::Selection& selection, bool mass_weighted, bool collect_states) {
    TorsionStats out;
    out.fractions.reserve(chunk.n_frames);
    const std::span<const std::uint32_t> atoms = selection.view();
    const std::size_t n_torsions = torsion_count(selection);
    if (collect_states) out.states.reserve(chunk.n_frames);
    // Frames without torsions still produce an entry, so callers can match results to frames by
    // index.
    if (n_torsions == 0) {
        out.fractions.assign(chunk.n_frames, {0, 0, 0, 0});
        if (collect_states) out.states.assign(chunk.n_frames, {});
        return out;
    }
    // If the mass list is shorter than the atom count, the weighting is dropped and each torsion
    // counts as 1.
    const bool weighted = mass_weighted && masses.size() >= chunk.n_atoms;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::array<double, 4> sums{};
        double total = 0.0;
        std::vector<std::uint8_t> states;
        if (collect_states) states.reserve(n_torsions);
        for (std::size_t t = 0; t < n_torsions; ++t) {
            const std::uint32_t* q = atoms.data() + 4 * t;
            const Vec3d a = chunk_point(chunk, f, q[0]), b = chunk_point(chunk, f, q[1]);
            const Vec3d c = chunk_point(chunk, f, q[2]), d = chunk_point(chunk, f, q[3]);
            Vec3d b0, b1, b2;
            for (int k = 0; k < 3; ++k) {
                // b0 points from the second atom back to the first and b2 from the third on to the
                // fourth. With these directions, end atoms on the same side of the axis give 0
                // degrees and on opposite sides 180.
                b0[k] = a[k] - b[k];
                b1[k] = c[k] - b[k];
                b2[k] = d[k] - c[k];
            }
            const double axis2 = b1[0] * b1[0] + b1[1] * b1[1] + b1[2] * b1[2];
            // A zero axis would make the division below infinite and the angle meaningless, so
            // coinciding middle atoms stop the run.
            if (axis2 == 0.0) throw TrajError::mismatch("dihedral axis has zero length");
            const double inv = 1.0 / std::sqrt(axis2);
            const Vec3d n{b1[0] * inv, b1[1] * inv, b1[2] * inv};
            const double p0 = b0[0] * n[0] + b0[1] * n[1] + b0[2] * n[2];
            const double p2 = b2[0] * n[0] + b2[1] * n[1] + b2[2] * n[2];
            Vec3d v, w;
            for (int k = 0; k < 3; ++k) {
                // Removing the part along the axis leaves the components perpendicular to it, and
                // the torsion is the angle between those.
                v[k] = b0[k] - p0 * n[k];
                w[k] = b2[k] - p2 * n[k];
            }
            const Vec3d nv{n[1] * v[2] - n[2] * v[1], n[2] * v[0] - n[0] * v[2], n[0] * v[1] - n[1] * v[0]};
            // atan2 takes the sine-like and cosine-like parts together, so it yields a signed
            // angle over the full circle and their common length factor cancels out. v and w need
            // no normalising.
            const double phi = std::atan2(nv[0] * w[0] + nv[1] * w[1] + nv[2] * w[2],
                                          v[0] * w[0] + v[1] * w[1] + v[2] * w[2]) *
                               quor_core::kRadToDeg<double>;
            const std::uint8_t s = torsion_state(phi);
            if (collect_states) states.push_back(s);
            // The weight is the mean mass of the four atoms: 12, 12, 12 and 16 give 13. A torsion
            // of weight 13 beside one of weight 12 in another state gets 13/25 = 0.52 of the
            // frame.
            const double o = weighted ? (static_cast<double>(masses[q[0]]) + masses[q[1]] + masses[q[2]] + masses[q[3]]) / 4.0
                                      : 1.0;
            sums[s] += o;
            total += o;
        }
        // If all weights are zero, dividing by 1 gives fractions of 0 instead of NaN.
        const float div = total > 0.0 ? static_cast<float>(total) : 1.0f;
        out.fractions.push_back({static_cast<float>(sums[0]) / div, static_cast<float>(sums[1]) / div,
                                 static_cast<float>(sums[2]) / div, static_cast<float>(sums[3]) / div});
        if (collect_states) out.states.push_back(std::move(states));
    }
    return out;
}

// ---- TorsionDiffusionPlan ---------------------------------------------------------------------------

TorsionDiffusionPlan::TorsionDiffusionPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}

void TorsionDiffusionPlan::init(const quor_core::System& system, const executor::Device& device) {
    state_fractions_.clear();
    gpu_torsions_.reset();
    // The indices are checked before the upload, so an out-of-range atom raises an error before it
    // can reach the device.
    check_torsion_atoms(selection_, system.n_atoms());
    gpu_torsions_ = upload_torsions(device, selection_);
}

void TorsionDiffusionPlan::process_chunk(const FrameChunk& chunk, const quor_core::System& system,
                                         const executor::Device& device) {
    if (gpu_torsions_ && device.gpu()) {
        device_fractions(*gpu_torsions_, chunk, *device.gpu(), state_fractions_);
        return;
    }
    // The two false arguments ask for equal weights and no per-torsion states, the same quantity
    // the device path counts.
    const TorsionStats stats = torsion_stats_detailed(chunk, system.atoms().masses, selection_, false, false);
    for (const auto& row : stats.fractions) state_fractions_.insert(state_fractions_.end(), row.begin(), row.end());
}

executor::PlanOutput TorsionDiffusionPlan::finalize() {
    // The buffer is flat with four values per frame, so 400 values make 100 rows. The row count
    // must be taken before the exchange empties the buffer.
    const std::size_t rows = state_fractions_.size() / 4;
    return Matrix{std::exchange(state_fractions_, {}), rows, 4};
}

// ---- ToroidalDiffusionPlan --------------------------------------------------------------------------

ToroidalDiffusionPlan::ToroidalDiffusionPlan(quor_core::Selection selection, bool mass_weighted,
                                             bool emit_transitions, bool store_transition_states)
    : selection_(std::move(selection)),
      mass_weighted_(mass_weighted),
      emit_transitions_(emit_transitions),
      store_transition_states_(store_transition_states) {}

ToroidalDiffusionPlan ToroidalDiffusionPlan::with_transition_lag(std::size_t lag) && {
    // The lag is a number of frames. Zero would compare a frame with itself, so it is raised to 1.
    // init leaves this setting alone.
    transition_lag_ = lag == 0 ? 1 : lag;
    return std::move(*this);
}

void ToroidalDiffusionPlan::init(const quor_core::System& system, const executor::Device& device) {
    state_fractions_.clear();
    transition_states_.clear();
    lag_window_.clear();
    transition_counts_.fill(0);
    transition_state_frames_ = 0;
    n_torsions_ = torsion_count(selection_);
    gpu_torsions_.reset();
    check_torsion_atoms(selection_, system.n_atoms());
    // The device returns state totals with equal weights, so it is used only when neither masses
    // nor the states of single torsions are needed. Otherwise gpu_torsions_ stays empty and
    // process_chunk takes the CPU path.
    if (!mass_weighted_ && !emit_transitions_) gpu_torsions_ = upload_torsions(device, selection_);
}

void ToroidalDiffusionPlan::process_chunk(const FrameChunk& chunk, const quor_core::System& system,
                                          const executor::Device& device) {
    if (gpu_torsions_ && device.gpu()) {
        device_fractions(*gpu_torsions_, chunk, *device.gpu(), state_fractions_);
        return;
    }
    TorsionStats stats =
        torsion_stats_detailed(chunk, system.atoms().masses, selection_, mass_weighted_, emit_transitions_);
    for (const auto& row : stats.fractions) state_fractions_.insert(state_fractions_.end(), row.begin(), row.end());
    if (!emit_transitions_) return;
    for (std::vector<std::uint8_t>& states : stats.states) {
        if (n_torsions_ > 0) {
            // A full window means its front is the frame exactly transition_lag_ frames back. With
            // a lag of 3, frames 0 to 2 only fill it, and frame 3 is compared with frame 0. The
            // window outlives the call, so pairs that span two chunks are counted too.
            if (lag_window_.size() == transition_lag_) {
                const std::vector<std::uint8_t>& old = lag_window_.front();
                const std::size_t n = std::min(old.size(), states.size());
                // The old state picks the row and the new state the column of a flat 4 by 4 table:
                // going from state 2 to state 3 adds to entry 2 * 4 + 3 = 11.
                for (std::size_t t = 0; t < n; ++t) ++transition_counts_[old[t] * 4u + states[t]];
                lag_window_.pop_front();
            }
            lag_window_.push_back(states);
        }
        if (store_transition_states_) {
            // States are appended frame after frame, and the frame counter beside them keeps count
            // even when a frame has no torsions.
            transition_states_.insert(transition_states_.end(), states.begin(), states.end());
            ++transition_state_frames_;
        }
    }
}

executor::PlanOutput ToroidalDiffusionPlan::finalize() {
    const std::size_t rows = state_fractions_.size() / 4;
    // Only the fractions leave the plan here. The transition counts stay for transition_rate and
    // transition_matrix_flat until the next init.
    return Matrix{std::exchange(state_fractions_, {}), rows, 4};
}

std::pair<std::uint64_t, float> ToroidalDiffusionPlan::transition_rate() const noexcept {
    std::uint64_t total = 0, diagonal = 0;
    for (std::size_t i = 0; i < 16; ++i) total += transition_counts_[i];
    // Entries 0, 5, 10 and 15 are the diagonal, where a torsion has the same state at both ends of
    // the lag.
    for (std::size_t s = 0; s < 4; ++s) diagonal += transition_counts_[5 * s];
    if (total == 0) return {0, 0.0f};
    const std::uint64_t changed = total > diagonal ? total - diagonal : 0;
    // The rate is the share of pairs whose state differs: 200 pairs with 150 on the diagonal give
    // 0.25. A change that reverts within the lag is not seen.
    return {total, static_cast<float>(static_cast<double>(changed) / static_cast<double>(total))};
}

std::array<float, 16> ToroidalDiffusionPlan::transition_matrix_flat() const noexcept {
    std::array<float, 16> out{};
    for (std::size_t r = 0; r < 4; ++r) {
        std::uint64_t sum = 0;
        for (std::size_t c = 0; c < 4; ++c) sum += transition_counts_[4 * r + c];
        // A state that was never a starting point keeps a row of zeros. Other rows are divided by
        // their own sum, so counts of 6, 2, 0 and 0 become 0.75, 0.25, 0 and 0.
        if (sum == 0) continue;
        for (std::size_t c = 0; c < 4; ++c)
            out[4 * r + c] = static_cast<float>(transition_counts_[4 * r + c]) / static_cast<float>(sum);
    }
    return out;
}

// ---- MultiPuckerPlan --------------------------------------------------------------------------------

struct MultiPuckerGpuState {
    // The context is kept because finalize receives no device and still has to bin stored
    // distances on the GPU.
    quor_gpu::GpuContext context;
    quor_gpu::GpuGroups group;
    // Equal weights turn the device's centre of mass into the plain centroid that frame_distances
    // computes on the CPU.
    quor_gpu::GpuBufferF32 unit_weights;
    quor_gpu::GpuSelection selection;
};

// A bin count of zero becomes 1, so bins_ - 1 is a valid index and every frame has at least one
// column.
MultiPuckerPlan::MultiPuckerPlan(quor_core::Selection selection, std::size_t bins)
    : selection_(std::move(selection)), bins_(bins == 0 ? 1 : bins) {}
// The destructor and moves are defined below MultiPuckerGpuState because the unique_ptr needs the
// complete type to delete it.
MultiPuckerPlan::~MultiPuckerPlan() = default;
MultiPuckerPlan::MultiPuckerPlan(MultiPuckerPlan&&) noexcept = default;
MultiPuckerPlan& MultiPuckerPlan::operator=(MultiPuckerPlan&&) noexcept = default;

void MultiPuckerPlan::init(const quor_core::System& system, const executor::Device& device) {
    histograms_.clear();
    distances_.clear();
    frame_count_ = 0;
    max_distance_ = 0.0;
    gpu_.reset();
    check_atoms_in_range(selection_.view(), system.n_atoms(), "multipucker atom index out of range");
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu || selection_.size() == 0) return;
    const std::uint32_t n = static_cast<std::uint32_t>(selection_.size());
    // Two offsets describe one group that spans the whole selection, which gives one centre per
    // frame.
    const std::uint32_t offsets[] = {0, n};
    const std::vector<float> ones(system.n_atoms(), 1.0f);
    gpu_ = std::make_unique<MultiPuckerGpuState>(MultiPuckerGpuState{
        *gpu, gpu->groups(offsets, selection_.view(), n), gpu->upload_f32(ones), gpu->selection(selection_.view())});
}

void MultiPuckerPlan::frame_distances(const FrameChunk& chunk, std::size_t f, std::vector<double>& out) const {
    const std::span<const std::uint32_t> atoms = selection_.view();
    Vec3d c{};
    for (const std::uint32_t a : atoms) {
        const Vec3d r = chunk_point(chunk, f, a);
        for (int k = 0; k < 3; ++k) c[k] += r[k];
    }
    // The selection must not be empty here; process_chunk and finalize both handle that case
    // without coming this far.
    const double inv = 1.0 / static_cast<double>(atoms.size());
    for (double& x : c) x *= inv;
    // The buffer is cleared but keeps its capacity, so one vector can serve all frames of a chunk.
    out.clear();
    for (const std::uint32_t a : atoms) {
        const Vec3d r = chunk_point(chunk, f, a);
        out.push_back(std::sqrt((r[0] - c[0]) * (r[0] - c[0]) + (r[1] - c[1]) * (r[1] - c[1]) +
                                (r[2] - c[2]) * (r[2] - c[2])));
    }
}

void MultiPuckerPlan::append_histogram_row(std::span<const double> distances, double range) {
    std::vector<double> row(bins_, 0.0);
    for (const double d : distances) {
        // Distances beyond the range are left out, and the negated test drops NaN as well.
        if (!(d <= range)) continue;
        const double x = std::floor(d * static_cast<double>(bins_) / range);
        // With 10 bins and a range of 5, a distance of 2.6 gives 5.2 and lands in bin 5. A
        // distance of exactly 5 gives 10, which the minimum pulls back to the last bin, 9.
        const std::size_t bin = x <= 0.0 ? 0 : std::min(static_cast<std::size_t>(x), bins_ - 1);
        row[bin] += 1.0;
    }
    double sum = 0.0;
    for (const double v : row) sum += v;
    // Normalising divides by the distances that were counted, not by the selection size, so a row
    // sums to about 1 even if some were out of range. A row with no counts stays zero.
    const double div = normalize && sum > 0.0 ? sum : 1.0;
    for (const double v : row) histograms_.push_back(static_cast<float>(v / div));
}

void MultiPuckerPlan::process_chunk(const FrameChunk& chunk, const quor_core::System&, const executor::Device& device) {
    const std::size_t n_frames = chunk.n_frames;
    if (selection_.size() == 0) {
        // An empty selection still yields a zero row per frame, so the buffer matches frame_count_
        // * bins_ in finalize.
        histograms_.insert(histograms_.end(), n_frames * bins_, 0.0f);
        frame_count_ += n_frames;
        return;
    }
    // The negated comparison rejects NaN along with zero and negative ranges, before a range is
    // used as a divisor.
    if (histogram_mode && range_max && !(*range_max > 0.0f))
        throw TrajError::parse("multipucker histogram range_max must be > 0");

    std::vector<quor_gpu::Float4> coords, centres;
    // The device is used only if init built its state; otherwise the pointer is null and the
    // branches below run on the CPU.
    const quor_gpu::GpuContext* gpu = gpu_ ? device.gpu() : nullptr;
    if (gpu) {
        coords = chunk_float4(chunk);
        centres = gpu->group_com(coords, chunk.n_atoms, n_frames, 1.0f, gpu_->group, gpu_->unit_weights);
    }
    std::vector<double> d;
    // With a fixed range the rows can be written at once and no distances need to be kept.
    if (histogram_mode && range_max) {
        if (gpu) {
            const std::vector<float> rows = gpu->multipucker_histogram(coords, chunk.n_atoms, n_frames, *range_max,
                                                                      gpu_->selection, centres, bins_, normalize);
            histograms_.insert(histograms_.end(), rows.begin(), rows.end());
        } else {
            for (std::size_t f = 0; f < n_frames; ++f) {
                frame_distances(chunk, f, d);
                append_histogram_row(d, *range_max);
            }
        }
    } else if (!histogram_mode) {
        std::vector<float> maxima;
        if (gpu) {
            maxima = gpu->max_dist_points(coords, chunk.n_atoms, n_frames, gpu_->selection, centres);
        } else {
            for (std::size_t f = 0; f < n_frames; ++f) {
                frame_distances(chunk, f, d);
                double m = 0.0;
                for (const double x : d) m = std::max(m, x);
                maxima.push_back(static_cast<float>(m));
            }
        }
        for (std::size_t f = 0; f < n_frames; ++f) {
            // Outside histogram mode a row has a single 1. It sits in the last bin, or in bin 0
            // when the frame's largest distance is zero: with 4 bins, a maximum of 2.3 gives 0, 0,
            // 0, 1 and a maximum of 0 gives 1, 0, 0, 0.
            const std::size_t at = f < maxima.size() && maxima[f] == 0.0f ? 0 : bins_ - 1;
            for (std::size_t b = 0; b < bins_; ++b) histograms_.push_back(b == at ? 1.0f : 0.0f);
        }
    } else if (gpu) {
        // Without a given range, binning has to wait until every frame has been seen, so the
        // distances are stored. Memory grows by one float per selected atom and frame.
        const quor_gpu::CentreDistances cd =
            gpu->multipucker_distances(coords, chunk.n_atoms, n_frames, gpu_->selection, centres);
        distances_.insert(distances_.end(), cd.distances.begin(), cd.distances.end());
        for (const float m : cd.frame_max)
            if (m > max_distance_) max_distance_ = m;
    } else {
        for (std::size_t f = 0; f < n_frames; ++f) {
            frame_distances(chunk, f, d);
            // The range is the largest stored distance, so that distance itself lands in the last bin.
            for (const double x : d) {
                const float stored = static_cast<float>(x);
                distances_.push_back(stored);
                if (stored > max_distance_) max_distance_ = stored;
            }
        }
    }
    frame_count_ += n_frames;
}

executor::PlanOutput MultiPuckerPlan::finalize() {
    const std::size_t n = selection_.size();
    if (histogram_mode && !range_max && n > 0) {
        // The code below reads distances_ at f * n + i, so the buffer must hold exactly n values
        // for each counted frame.
        if (frame_count_ * n != distances_.size())
            throw TrajError::invalid("multipucker histogram internal distance buffer mismatch");
        // If every atom sits on its centre the largest distance is 0. A range of 1 then avoids
        // dividing by zero and puts all distances in bin 0.
        const double range = max_distance_ > 0.0 ? max_distance_ : 1.0;
        if (gpu_) {
            histograms_ = gpu_->context.multipucker_histogram_from_distances(
                distances_, n, frame_count_, static_cast<float>(range), bins_, normalize);
        } else {
            histograms_.clear();
            std::vector<double> row(n);
            for (std::size_t f = 0; f < frame_count_; ++f) {
                // One range serves all frames, so rows can be compared with each other bin by bin.
                for (std::size_t i = 0; i < n; ++i) row[i] = distances_[f * n + i];
                append_histogram_row(row, range);
            }
        }
    }
    // The distances are no longer needed once binned.
    distances_.clear();
    max_distance_ = 0.0;
    return Matrix{std::exchange(histograms_, {}), frame_count_, bins_};
}

}  // namespace quor_engine::plans
