// Native contacts.

#include "quor_engine/plans/geometry/contacts.hpp"

#include <cmath>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

struct ContactsGpuState {
    quor_gpu::GpuPairs pairs;
};

NativeContactsPlan::NativeContactsPlan(quor_core::Selection sel_a, std::optional<quor_core::Selection> sel_b,
                                       bool reference_frame0, double cutoff, bool pbc,
                                       std::optional<double> min_cutoff)
    : sel_a_(sel_a),
      sel_b_(sel_b ? std::move(*sel_b) : std::move(sel_a)),
      reference_frame0_(reference_frame0),
      cutoff_(cutoff),
      pbc_(pbc) {
    if (min_cutoff) min_cutoff_ = (*min_cutoff >= 0.0) ? *min_cutoff : 0.0;
}
NativeContactsPlan::~NativeContactsPlan() = default;
NativeContactsPlan::NativeContactsPlan(NativeContactsPlan&&) noexcept = default;

bool NativeContactsPlan::in_contact(const Row4& a, const Row4& b, const std::optional<Vec3d>& lengths) const {
    Vec3d d{};
    for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(b[k] - a[k]);
    const double r = norm(quor_core::minimum_image_delta({}, d, lengths));
    if (!(r <= cutoff_)) return false;
    return !(min_cutoff_ && *min_cutoff_ > r);
}

void NativeContactsPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    pairs_.clear();
    reference_built_ = false;
    same_selection_ = sel_a_.indices == sel_b_.indices;
    gpu_state_.reset();
    if (reference_frame0_) return;
    if (pbc_) throw TrajError::mismatch("native_contacts with topology reference does not support PBC");
    const auto& ref = system.positions0();
    if (!ref) throw TrajError::mismatch("no topology reference coords");
    build_reference(*ref, std::nullopt);
    upload_pairs(device);
}

void NativeContactsPlan::build_reference(std::span<const Row4> coords, const std::optional<Vec3d>& lengths) {
    pairs_.clear();
    const std::span<const std::uint32_t> a = sel_a_.view(), b = sel_b_.view();
    auto test = [&](std::uint32_t i, std::uint32_t k) {
        if (i < coords.size() && k < coords.size() && in_contact(coords[i], coords[k], lengths)) pairs_.emplace_back(i, k);
    };
    if (!a.empty() && !b.empty()) {
        if (same_selection_) {
            for (std::size_t i = 0; i < a.size(); ++i)
                for (std::size_t k = i + 1; k < a.size(); ++k) test(a[i], a[k]);
        } else {
            for (const std::uint32_t i : a)
                for (const std::uint32_t k : b)
                    if (i != k) test(i, k);
        }
    }
    reference_built_ = true;
}

void NativeContactsPlan::upload_pairs(const executor::Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu || pairs_.empty()) return;
    std::vector<std::uint32_t> flat;
    flat.reserve(2 * pairs_.size());
    for (const auto& [i, k] : pairs_) flat.insert(flat.end(), {i, k});
    gpu_state_ = std::make_unique<ContactsGpuState>(ContactsGpuState{gpu->pairs(flat)});
}

void NativeContactsPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (!reference_built_ && reference_frame0_) {
        if (chunk.n_frames == 0) return;
        const std::optional<Vec3d> lengths = frame_pbc_lengths(chunk, 0, pbc_);
        build_reference(chunk.frame(0), lengths);
        upload_pairs(device);
    }
    if (pairs_.empty()) {
        values_.insert(values_.end(), chunk.n_frames, 0.0f);
        return;
    }
    if (!min_cutoff_ && gpu_state_ && device.gpu()) {
        const std::vector<std::uint32_t> counts = device.gpu()->native_contacts_counts(
            chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, static_cast<float>(cutoff_), gpu_state_->pairs,
            quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)));
        const float total = static_cast<float>(pairs_.size());
        for (const std::uint32_t c : counts) values_.push_back(static_cast<float>(c) / total);
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::optional<Vec3d> lengths = frame_pbc_lengths(chunk, f, pbc_);
        const std::span<const Row4> rows = chunk.frame(f);
        std::size_t count = 0;
        for (const auto& [i, k] : pairs_)
            if (in_contact(rows[i], rows[k], lengths)) ++count;
        values_.push_back(static_cast<float>(static_cast<double>(count) / static_cast<double>(pairs_.size())));
    }
}

executor::PlanOutput NativeContactsPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
