// Hydrogen-bond counts per frame, on the CPU or in one device launch over all frames.

#include "quor_engine/plans/analysis/hbond.hpp"

#include <algorithm>
#include <cmath>

#include "quor_core/error.hpp"
#include "quor_core/geometry.hpp"

namespace quor_engine::plans::analysis {

using quor_core::Vec3d;

// Device side of one run, made by init and read by finalize. It keeps its own context because
// finalize is given no Device, and its selections are positions in stored_ rather than atom
// numbers, so they fit only coordinates packed the way process_chunk packs them.
struct HbondGpuState {
    quor_gpu::GpuContext context;
    quor_gpu::GpuSelection donors;
    quor_gpu::GpuSelection acceptors;
    std::optional<quor_gpu::GpuSelection> hydrogens;
};

HbondPlan::HbondPlan(quor_core::Selection donors, quor_core::Selection acceptors, double dist_cutoff)
    : donors_(std::move(donors)), acceptors_(std::move(acceptors)), dist_cutoff_(dist_cutoff) {}
// Defaulted here, below the struct, because gpu_ owns an HbondGpuState and destroying it needs the
// complete type; the move operations follow for the same reason.
HbondPlan::~HbondPlan() = default;
HbondPlan::HbondPlan(HbondPlan&&) noexcept = default;
HbondPlan& HbondPlan::operator=(HbondPlan&&) noexcept = default;

HbondPlan& HbondPlan::with_hydrogens(quor_core::Selection hydrogens, double angle_cutoff_deg) & {
    hydrogens_ = std::move(hydrogens);
    angle_cutoff_ = angle_cutoff_deg;
    return *this;
}

HbondPlan&& HbondPlan::with_hydrogens(quor_core::Selection hydrogens, double angle_cutoff_deg) && {
    // Inside the && overload *this is still an lvalue, so this call picks the & overload and does
    // not recurse.
    with_hydrogens(std::move(hydrogens), angle_cutoff_deg);
    return std::move(*this);
}

// Drops what an earlier run gathered, then fixes the atom store and the three local lists that the
// later steps index with. It must run before process_chunk, which copies exactly the atoms in
// stored_.
void HbondPlan::init(const quor_core::System&, const executor::Device& device) {
    coords_.clear();
    times_.clear();
    // Hydrogen k belongs to donor k, and count_on_cpu reads hydrogens[k] for every donor index, so
    // the two lists need equal lengths.
    if (hydrogens_ && hydrogens_->size() != donors_.size())
        throw quor_core::TrajError::mismatch("hydrogen selection must match donor selection length");
    // Only the atoms that the three lists name are stored, each once; the lists are kept as
    // positions in that store.
    stored_.clear();
    for (auto list : {donors_.view(), acceptors_.view()}) stored_.insert(stored_.end(), list.begin(), list.end());
    if (hydrogens_) stored_.insert(stored_.end(), hydrogens_->view().begin(), hydrogens_->view().end());
    std::sort(stored_.begin(), stored_.end());
    stored_.erase(std::unique(stored_.begin(), stored_.end()), stored_.end());
    // Each listed atom is known to be in the sorted store, so lower_bound finds its exact
    // position. With donors {7, 2} and acceptors {2, 9} the store is {2, 7, 9}, the local donors
    // are {1, 0} and the local acceptors {0, 2}; list order and repeats are kept.
    const auto local = [&](std::span<const std::uint32_t> list) {
        std::vector<std::uint32_t> out;
        out.reserve(list.size());
        for (std::uint32_t a : list)
            out.push_back(
                static_cast<std::uint32_t>(std::lower_bound(stored_.begin(), stored_.end(), a) - stored_.begin()));
        return out;
    };
    local_donors_ = local(donors_.view());
    local_acceptors_ = local(acceptors_.view());
    local_hydrogens_ = hydrogens_ ? local(hydrogens_->view()) : std::vector<std::uint32_t>{};
    gpu_.reset();
    if (const auto* ctx = device.gpu()) {
        auto state = std::make_unique<HbondGpuState>(
            HbondGpuState{*ctx, ctx->selection(local_donors_), ctx->selection(local_acceptors_), std::nullopt});
        if (hydrogens_) state->hydrogens = ctx->selection(local_hydrogens_);
        gpu_ = std::move(state);
    }
}

void HbondPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const executor::Device&) {
    // Frames are laid end to end, stored_.size() rows each, so atom i of frame f sits at f * width
    // + i when the counting starts.
    coords_.reserve(coords_.size() + chunk.n_frames * stored_.size());
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto rows = chunk.frame(f);
        for (std::uint32_t a : stored_) coords_.push_back(rows[a]);
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
        // Without a stored time the frame gets its ordinal over the whole run, since times_ grows
        // by one per frame: 0 for the first, and the count goes on across chunks.
        times_.push_back(has_time ? static_cast<double>((*chunk.time_ps)[f]) : static_cast<double>(times_.size()));
    }
}

// Tests every donor against every acceptor in each frame, in double precision. Distances are
// compared squared, which spares a root for each pair, and a pair exactly at the cutoff counts.
std::vector<float> HbondPlan::count_on_cpu(std::size_t n_frames) const {
    std::vector<float> counts(n_frames, 0.0f);
    const double cut2 = dist_cutoff_ * dist_cutoff_;
    const bool angle_mode = angle_cutoff_ && hydrogens_;
    const double cosmin = angle_mode ? std::cos(*angle_cutoff_ * 0.017453292519943295) : 0.0;
    const auto& donors = local_donors_;
    const auto& acceptors = local_acceptors_;
    const auto& hydrogens = local_hydrogens_;
    const std::size_t width = stored_.size();
    for (std::size_t f = 0; f < n_frames; ++f) {
        const quor_core::Row4* rows = coords_.data() + f * width;
        const auto at = [&](std::uint32_t i) -> Vec3d {
            return {static_cast<double>(rows[i][0]), static_cast<double>(rows[i][1]), static_cast<double>(rows[i][2])};
        };
        std::uint64_t count = 0;
        for (std::size_t k = 0; k < donors.size(); ++k) {
            const std::uint32_t d = donors[k];
            const Vec3d pd = at(d);
            Vec3d ph{};
            Vec3d u{};
            double uu = 0.0;
            if (angle_mode) {
                ph = at(hydrogens[k]);
                u = quor_core::sub(pd, ph);
                uu = quor_core::dot(u, u);
                // A hydrogen lying on its donor gives no direction, and the cosine below would
                // divide by zero, so this donor adds nothing in angle mode.
                if (uu == 0.0) continue;
            }
            for (const std::uint32_t a : acceptors) {
                // An atom may be both donor and acceptor. The store holds each atom once, so equal
                // positions mean the same atom and comparing them is enough.
                if (a == d) continue;
                const Vec3d pa = at(a);
                const Vec3d r = quor_core::sub(pa, pd);
                if (quor_core::dot(r, r) > cut2) continue;
                if (!angle_mode) {
                    ++count;
                    continue;
                }
                const Vec3d w = quor_core::sub(pa, ph);
                const double ww = quor_core::dot(w, w);
                if (ww == 0.0) continue;
                if (quor_core::dot(u, w) / (std::sqrt(uu) * std::sqrt(ww)) >= cosmin) ++count;
            }
        }
        counts[f] = static_cast<float>(count);
    }
    return counts;
}

// Turns the gathered frames into one column of counts. The number of frames comes from times_, and
// a run without frames returns an empty series. The store is emptied at the end, so a second call
// without new chunks also returns an empty one.
executor::PlanOutput HbondPlan::finalize() {
    const std::size_t n_frames = times_.size();
    executor::TimeSeries out;
    if (n_frames == 0) return out;
    std::vector<float> counts;
    if (gpu_) {
        const float cut2 = static_cast<float>(dist_cutoff_ * dist_cutoff_);
        const auto coords = quor_gpu::convert_coords(coords_);
        std::vector<std::uint32_t> device_counts;
        if (angle_cutoff_ && hydrogens_) {
            if (!gpu_->hydrogens) throw quor_core::TrajError::mismatch("hydrogen selection missing on GPU");
            const auto cosmin = static_cast<float>(std::cos(*angle_cutoff_ * 0.017453292519943295));
            device_counts = gpu_->context.hbond_counts_angle(coords, stored_.size(), n_frames, cut2, cosmin,
                                                             gpu_->donors, *gpu_->hydrogens, gpu_->acceptors);
        } else {
            device_counts =
                gpu_->context.hbond_counts(coords, stored_.size(), n_frames, cut2, gpu_->donors, gpu_->acceptors);
        }
        // Frames for which the device returned no count stay at zero, and counts beyond n_frames
        // are ignored.
        counts.assign(n_frames, 0.0f);
        for (std::size_t f = 0; f < std::min(n_frames, device_counts.size()); ++f)
            counts[f] = static_cast<float>(device_counts[f]);
    } else {
        counts = count_on_cpu(n_frames);
    }
    out.time.reserve(n_frames);
    for (double t : times_) out.time.push_back(static_cast<float>(t));
    out.data = std::move(counts);
    out.rows = n_frames;
    out.cols = 1;
    coords_.clear();
    times_.clear();
    return out;
}

}  // namespace quor_engine::plans::analysis
