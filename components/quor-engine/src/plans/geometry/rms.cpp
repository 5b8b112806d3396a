// Fluctuation plans.

#include "quor_engine/plans/geometry/rms.hpp"

#include <limits>
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "plans/frame_kernels.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

// Measures how far atoms stray from their mean position or from a reference. The fluctuation plans
// add up coordinates and their products over the chunks, and turn the sums into per-atom RMSF,
// scaled squared fluctuations or covariance tensors at the end, so memory does not grow with the
// number of frames. The per-residue RMSD plan instead stores one value per residue for each frame.
// A plan's init sizes and clears its state and must run before the first chunk; finalize comes
// last.
struct RmsfGpuState {
    quor_gpu::GpuSelection selection;
};

RmsfPlan::RmsfPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
RmsfPlan::~RmsfPlan() = default;
RmsfPlan::RmsfPlan(RmsfPlan&&) noexcept = default;

void RmsfPlan::init(const System&, const executor::Device& device) {
    const std::size_t n = selection_.size();
    shift_.assign(n, {});
    sum_.assign(n, {});
    sum_sq_.assign(n, {});
    // The device sums stand apart from the host's because their form differs: one squared sum per
    // atom over x, y and z together, where the host keeps one per axis. The gpu_ flag tells
    // finalize which set to read.
    gpu_sum_.assign(n, {});
    gpu_sum_sq_.assign(n, 0.0);
    n_frames_ = 0;
    gpu_ = false;
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        // The selected chunks hold the atoms at positions 0 .. n - 1.
        std::vector<std::uint32_t> indices(selection_.size());
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i);
        gpu_state_ = std::make_unique<RmsfGpuState>(RmsfGpuState{gpu->selection(indices)});
        gpu_ = true;
    }
}

// Returns false without touching any sum when there is no device state, and the caller then takes
// the host path. A chunk is thus counted once, by whichever path handled it.
bool RmsfPlan::accumulate_on_device(const FrameChunk& chunk, const executor::Device& device) {
    if (!gpu_state_ || !device.gpu()) return false;
    const quor_gpu::RmsfAccum sums =
        device.gpu()->rmsf_accum(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->selection);
    // Adds the chunk's totals to the running ones in double.
    for (std::size_t j = 0; j < sums.sum_x.size() && j < gpu_sum_.size(); ++j) {
        gpu_sum_[j][0] += sums.sum_x[j];
        gpu_sum_[j][1] += sums.sum_y[j];
        gpu_sum_[j][2] += sums.sum_z[j];
        gpu_sum_sq_[j] += sums.sum_sq[j];
    }
    n_frames_ += chunk.n_frames;
    return true;
}

std::optional<std::span<const std::uint32_t>> RmsfPlan::io_selection() const {
    return selection_.view();
}

// `selected` says how rows are numbered: true means row j is the j-th selected atom, false means
// the row is the atom's number in the system.
void RmsfPlan::accumulate(const FrameChunk& chunk, bool selected) {
    const std::span<const std::uint32_t> sel = selection_.view();
    const std::size_t n = sel.size();
    // Must come before the first frame is read, as an empty chunk has none.
    if (chunk.n_frames == 0) return;
    // Set once and kept for later chunks, since sums taken from different origins could not be
    // added. The variance does not depend on the shift, but small displacements lose fewer digits
    // when squares are subtracted: x = 100.0 and 100.2 become 0 and 0.2, with mean square 0.02,
    // squared mean 0.01 and variance 0.01.
    if (n_frames_ == 0) {
        // The first frame's positions are the shift every displacement is taken from.
        const std::span<const Row4> rows = chunk.frame(0);
        for (std::size_t j = 0; j < n; ++j) {
            const Row4& p = rows[selected ? j : sel[j]];
            shift_[j] = {p[0], p[1], p[2], p[3]};
        }
    }
    detail::add_displacements(chunk.frame(0).data(), chunk.n_atoms, chunk.n_frames, selected ? nullptr : sel.data(), n,
                              shift_.data(), sum_.data(), sum_sq_.data());
    // Counted after the sums, because a zero count is what marks the first frame above.
    n_frames_ += chunk.n_frames;
}

void RmsfPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (!accumulate_on_device(chunk, device)) accumulate(chunk, false);
}

void RmsfPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                      const executor::Device& device) {
    if (!accumulate_on_device(chunk, device)) accumulate(chunk, true);
}

executor::PlanOutput RmsfPlan::finalize() {
    const std::size_t n = selection_.size();
    std::vector<float> out(n, 0.0f);
    // Without frames each atom gets 0, which also avoids dividing by zero below.
    if (n_frames_ == 0) return executor::Series{std::move(out)};
    const double frames = static_cast<double>(n_frames_);
    for (std::size_t j = 0; j < n; ++j) {
        if (gpu_) {
            const auto& s = gpu_sum_[j];
            // Mean square minus squared mean, over the three axes at once; the sums are squared
            // before averaging, hence frames twice. For x = 1 and 3 the sums are 4 and 10, so v =
            // 10 / 2 - 16 / 4 = 1.
            const double v = gpu_sum_sq_[j] / frames - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / (frames * frames);
            // Rounding can leave a tiny negative variance for an atom that hardly moves, and its
            // square root would be NaN.
            out[j] = static_cast<float>(std::sqrt(std::max(v, 0.0)));
        } else {
            double v = 0.0;
            // The variances of the three axes add up to the mean squared distance from the mean
            // position.
            for (int a = 0; a < 3; ++a) {
                const double m = sum_[j][a] / frames;
                v += sum_sq_[j][a] / frames - m * m;
            }
            out[j] = static_cast<float>(std::sqrt(std::max(v, 0.0)));
        }
    }
    return executor::Series{std::move(out)};
}

// Reuses the RMSF result and overwrites it in place, so atom order and length stay the same.
executor::PlanOutput BfactorsPlan::finalize() {
    executor::PlanOutput rmsf = RmsfPlan::finalize();
    auto* s = std::get_if<executor::Series>(&rmsf);
    if (!s) throw quor_core::TrajError::mismatch("bfactors expects rmsf output");
    for (float& v : s->values) {
        const double r = v;
        // Squares the fluctuation and scales it, in double until the final cast: an RMSF of 0.5
        // gives 0.25 * 26.319, about 6.58.
        v = static_cast<float>((r * 26.318945069571622) * r);
    }
    return rmsf;
}

void AtomicAdpPlan::init(const System&, const executor::Device&) {
    sums_.assign(selection_.size(), {});
    moments_.assign(selection_.size(), {});
    n_frames_ = 0;
}

void AtomicAdpPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                           const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        // Row j is the j-th selected atom, as the chunk holds the selection alone.
        for (std::size_t j = 0; j < sums_.size(); ++j) {
            const double x = rows[j][0], y = rows[j][1], z = rows[j][2];
            sums_[j][0] += x;
            sums_[j][1] += y;
            sums_[j][2] += z;
            auto& m = moments_[j];
            // The order xx, yy, zz, xy, xz, yz is fixed here; finalize pairs each entry with its
            // means by position and writes the columns in the same order.
            m[0] += x * x;
            m[1] += y * y;
            m[2] += z * z;
            m[3] += x * y;
            m[4] += x * z;
            m[5] += y * z;
        }
        ++n_frames_;
    }
}

executor::PlanOutput AtomicAdpPlan::finalize() {
    // No frames: one row per atom with no tensor to give (NaN).
    if (n_frames_ == 0)
        return executor::Matrix{std::vector<float>(sums_.size() * 6, std::numeric_limits<float>::quiet_NaN()), sums_.size(), 6};
    const double inv = 1.0 / static_cast<double>(n_frames_);
    std::vector<float> data;
    data.reserve(sums_.size() * 6);
    for (std::size_t j = 0; j < sums_.size(); ++j) {
        const double mx = sums_[j][0] * inv, my = sums_[j][1] * inv, mz = sums_[j][2] * inv;
        const auto& m = moments_[j];
        const double e[6] = {m[0] * inv, m[1] * inv, m[2] * inv, m[3] * inv, m[4] * inv, m[5] * inv};
        // Each entry is the mean product minus the product of the means. For x = 0, 2 and y = 2, 0
        // both means are 1 and the mean of xy is 0, so xx is 2 - 1 = 1 and xy is 0 - 1 = -1. Only
        // the diagonal is clamped at 0: a variance cannot be negative, a covariance can.
        for (const double v : {std::max(e[0] - mx * mx, 0.0), std::max(e[1] - my * my, 0.0),
                               std::max(e[2] - mz * mz, 0.0), e[3] - mx * my, e[4] - mx * mz, e[5] - my * mz})
            data.push_back(static_cast<float>(v));
    }
    return executor::Matrix{std::move(data), sums_.size(), 6};
}

}  // namespace quor_engine::plans

// ---- Per-residue RMSD ----------------------------------------------------------------------------

namespace quor_engine::plans {

// The groups are known at init, but the reference may have to wait for the first frame, hence the
// optional.
struct RmsdPerResGpuState {
    quor_gpu::GpuGroups groups;
    std::optional<quor_gpu::GpuReference> reference;
};

RmsdPerResPlan::RmsdPerResPlan(quor_core::Selection selection, bool reference_frame0, bool align)
    : selection_(std::move(selection)), align_(align), reference_frame0_(reference_frame0) {}
RmsdPerResPlan::~RmsdPerResPlan() = default;
RmsdPerResPlan::RmsdPerResPlan(RmsdPerResPlan&&) noexcept = default;

// Does nothing until both the device state and the full reference exist. It is therefore called
// from init, for a reference taken from the system, and from the first chunk, for one taken from a
// frame.
void RmsdPerResPlan::upload_reference(const executor::Device& device) {
    if (gpu_state_ && device.gpu() && full_reference_)
        gpu_state_->reference = device.gpu()->reference(quor_gpu::convert_coords(*full_reference_));
}

void RmsdPerResPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    n_frames_ = 0;
    residue_numbers_.clear();
    groups_.clear();
    // Residues as runs of atoms, in atom order: one number in two chains, or wrapped, is two.
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_residue;
    const std::span<const std::int32_t> resid = system.residue_numbers();
    const std::vector<std::uint32_t> runs = quor_core::residue_runs(system.atoms());
    // Only selected atoms enter a group, so a partly selected residue is judged by those atoms
    // alone.
    for (const std::uint32_t a : selection_.view()) by_residue[a < runs.size() ? runs[a] : 0].push_back(a);
    for (auto& [r, atoms] : by_residue) {
        // Must read the first atom before the list is moved away on the next step. Numbers and
        // groups grow together, so entry g of both describes output column g.
        residue_numbers_.push_back(atoms.front() < resid.size() ? resid[atoms.front()] : 0);
        groups_.push_back(std::move(atoms));
    }
    selected_reference_.reset();
    full_reference_.reset();
    // When the first frame is the reference, both copies stay unset here, and process_chunk fills
    // them.
    if (!reference_frame0_) {
        const auto& ref = system.positions0();
        if (!ref) throw TrajError::mismatch("no topology reference coords");
        full_reference_ = *ref;
        std::vector<Row4> sel;
        // A zero row stands in for an atom beyond the reference, which keeps row i matched to
        // selected atom i.
        for (const std::uint32_t a : selection_.view()) sel.push_back(a < ref->size() ? (*ref)[a] : Row4{});
        selected_reference_ = std::move(sel);
    }
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        // Group g spans indices from offsets[g] up to offsets[g + 1]: groups of 3 and 2 atoms give
        // offsets 0, 3, 5 and longest 3.
        std::vector<std::uint32_t> offsets{0}, indices;
        std::uint32_t longest = 0;
        for (const auto& g : groups_) {
            indices.insert(indices.end(), g.begin(), g.end());
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
            longest = std::max(longest, static_cast<std::uint32_t>(g.size()));
        }
        auto state = std::make_unique<RmsdPerResGpuState>();
        if (!groups_.empty()) state->groups = gpu->groups(offsets, indices, longest);
        gpu_state_ = std::move(state);
        // Needs gpu_state_ in place, so it follows the move above.
        upload_reference(device);
    }
}

void RmsdPerResPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    const std::span<const std::uint32_t> sel = selection_.view();
    // Runs for the first chunk that has frames; an empty one leaves the reference open for the
    // next. The full copy is indexed by system atom number, as the groups are, while the selected
    // copy follows selection order for the fit.
    if (reference_frame0_ && !selected_reference_) {
        if (chunk.n_frames == 0) return;
        const std::span<const Row4> first = chunk.frame(0);
        full_reference_.emplace(first.begin(), first.end());
        std::vector<Row4> s;
        for (const std::uint32_t a : sel) s.push_back(first[a]);
        selected_reference_ = std::move(s);
        upload_reference(device);
    }
    if (!selected_reference_ || !full_reference_) throw TrajError::mismatch("reference not initialized");

    // Starts from the identity rotation and zero centroids, so without alignment the deviations
    // are taken on the coordinates as they are.
    std::vector<KabschFit> fits(chunk.n_frames, KabschFit{identity3(), {}, {}});
    // One fit per frame over the whole selection, not one per residue, so a residue's value
    // includes its movement relative to the rest. The frame is the first argument and the
    // reference the second, which makes centroid_a the frame's and centroid_b the reference's.
    if (align_) {
        std::vector<Row4> moved(sel.size());
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            const std::span<const Row4> rows = chunk.frame(f);
            for (std::size_t i = 0; i < sel.size(); ++i) moved[i] = rows[sel[i]];
            fits[f] = kabsch_rotation_weighted(moved, *selected_reference_, std::nullopt);
        }
    }
    const std::vector<Row4>& ref = *full_reference_;
    if (gpu_state_ && gpu_state_->reference && device.gpu() && !groups_.empty()) {
        std::vector<float> rot, cm, cr;
        // Flattens the fits for the device, frame after frame: nine rotation values row by row,
        // and three values for each centroid.
        for (const KabschFit& fit : fits) {
            for (const auto& row : fit.rotation)
                for (const double v : row) rot.push_back(static_cast<float>(v));
            for (int k = 0; k < 3; ++k) {
                cm.push_back(static_cast<float>(fit.centroid_a[k]));
                cr.push_back(static_cast<float>(fit.centroid_b[k]));
            }
        }
        const std::vector<float> sums = device.gpu()->rmsd_per_res_accum(
            chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->groups, *gpu_state_->reference, rot, cm, cr);
        // The device returns summed squares, with residues running fastest within a frame. A sum
        // of 12 over 3 atoms gives sqrt(4) = 2.
        for (std::size_t f = 0; f < chunk.n_frames; ++f)
            for (std::size_t g = 0; g < groups_.size(); ++g)
                values_.push_back(std::sqrt(sums[f * groups_.size() + g] /
                                            static_cast<float>(std::max<std::size_t>(groups_[g].size(), 1))));
        n_frames_ += chunk.n_frames;
        return;
    }
    // The host kernel below receives raw pointers, so indexes are checked against both the frame
    // and the reference first.
    if (chunk.n_frames > 0) {
        check_atoms_in_range(sel, chunk.n_atoms, "rmsd_per_res selection index out of frame bounds");
        check_atoms_in_range(sel, ref.size(), "rmsd_per_res selection index out of reference bounds");
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const KabschFit& fit = fits[f];
        const std::span<const Row4> rows = chunk.frame(f);
        for (const auto& group : groups_) {
            // A null rotation tells the kernel that no alignment was asked for; the centroids are
            // zero in that case.
            const double s = detail::squared_deviation(rows.data(), ref.data(), group.data(), group.size(),
                                                       align_ ? &fit.rotation : nullptr, fit.centroid_a, fit.centroid_b);
            values_.push_back(static_cast<float>(std::sqrt(s / static_cast<double>(std::max<std::size_t>(group.size(), 1)))));
        }
        ++n_frames_;
    }
}

executor::PlanOutput RmsdPerResPlan::finalize() {
    // One row per frame and one column per residue group, matching the order in which values_ was
    // filled. The buffer is left empty.
    return executor::Matrix{std::exchange(values_, {}), n_frames_, groups_.size()};
}

}  // namespace quor_engine::plans
