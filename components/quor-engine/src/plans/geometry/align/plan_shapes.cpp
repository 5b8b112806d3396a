// Principal axes of a selection and the transform that aligns them with x, y, z.

#include <algorithm>
#include <utility>
#include <vector>

#include "quor_core/inertia.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "plans/frame_kernels.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;

struct PrincipalGpuState {
    SiteGroups group;
    quor_gpu::GpuSelection selection;
};

PrincipalAxesPlanBase::PrincipalAxesPlanBase(quor_core::Selection selection, bool weighted, bool align_record)
    : selection_(std::move(selection)), weighted_(weighted), align_record_(align_record) {}
PrincipalAxesPlanBase::~PrincipalAxesPlanBase() = default;
PrincipalAxesPlanBase::PrincipalAxesPlanBase(PrincipalAxesPlanBase&&) noexcept = default;

void PrincipalAxesPlanBase::init(const System& system, const executor::Device& device) {
    values_.clear();
    n_frames_ = 0;
    // The host's weights: the masses, unless the selection's masses sum to zero (then its atoms
    // weigh alike, as its centre does) or the axes are unweighted (no list).
    weights_.clear();
    if (weighted_) {
        const std::vector<float>& masses = system.atoms().masses;
        double total_mass = 0.0;
        for (const std::uint32_t a : selection_.view()) total_mass += a < masses.size() ? masses[a] : 0.0;
        if (total_mass > 0.0)
            for (const std::uint32_t a : selection_.view()) weights_.push_back(a < masses.size() ? masses[a] : 0.0);
    }
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        const std::span<const std::uint32_t> lists[] = {selection_.view()};
        auto state = std::make_unique<PrincipalGpuState>();
        state->group = upload_site_groups(*gpu, system, lists, weighted_);
        const std::vector<float> w = centre_weights(gather_weights(system, selection_.view()));
        state->selection = weighted_ ? gpu->selection(selection_.view(), std::span<const float>(w))
                                     : gpu->selection(selection_.view());
        gpu_state_ = std::move(state);
    }
    own_.clear();
    if (!gpu_state_) own_.build(selection_.view(), system.n_atoms());
}

std::optional<std::span<const std::uint32_t>> PrincipalAxesPlanBase::own_atoms() const { return own_.io_selection(); }

void PrincipalAxesPlanBase::append_record(const std::array<double, 6>& t, const Vec3d& c) {
    const quor_core::PrincipalAxes pa = quor_core::principal_axes_from_inertia(t[0], t[1], t[2], t[3], t[4], t[5]);
    if (align_record_) {
        // R must turn the body, never mirror it: a left-handed set of axes takes a1 x a2 as its third
        // row, which keeps the smallest and middle moments on x and y and makes det R = +1.
        std::array<Vec3d, 3> rows = pa.axes;
        if (quor_core::dot(quor_core::cross(rows[0], rows[1]), rows[2]) < 0.0)
            for (double& v : rows[2]) v = -v;
        for (const Vec3d& axis : rows)
            for (const double v : axis) values_.push_back(static_cast<float>(v));
        for (const Vec3d& axis : rows) values_.push_back(static_cast<float>(-quor_core::dot(axis, c)));
    } else {
        for (int r = 0; r < 3; ++r)
            for (const Vec3d& axis : pa.axes) values_.push_back(static_cast<float>(axis[r]));
        for (const float m : pa.moments) values_.push_back(m);
    }
    ++n_frames_;
}

void PrincipalAxesPlanBase::process_chunk(const FrameChunk& chunk, const System&,
                                          const executor::Device& device) {
    if (gpu_state_ && device.gpu()) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::vector<quor_gpu::Float4> centres = site_centres(gpu, gpu_state_->group, coords, chunk);
        const auto tensors = gpu.inertia_tensor(coords, chunk.n_atoms, chunk.n_frames, gpu_state_->selection, centres);
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            std::array<double, 6> t{};
            for (int k = 0; k < 6; ++k) t[k] = tensors[f][k];
            append_record(t, to_vec3d(centres[f]));
        }
        return;
    }
    const std::span<const std::uint32_t> sel = selection_.view();
    check_atoms_in_range(sel, chunk.n_atoms, "principal axes selection index out of frame bounds");
    add_frames(chunk, sel);
}

void PrincipalAxesPlanBase::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                                   const System&, const executor::Device&) {
    // The chunk holds own_.atoms: the selection's atoms are its rows at own_.rows, in selection order.
    add_frames(chunk, own_.rows);
}

// The record of each frame of `chunk`, the selection's atoms at `rows` of it.
void PrincipalAxesPlanBase::add_frames(const FrameChunk& chunk, std::span<const std::uint32_t> rows) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        Vec3d c{};
        std::array<double, 6> t{};  // xx, yy, zz, xy, xz, yz
        detail::centred_inertia(chunk.frame(f).data(), rows.data(), rows.size(),
                                weights_.empty() ? nullptr : weights_.data(), c.data(), t.data());
        append_record(t, c);
    }
}

executor::PlanOutput PrincipalAxesPlanBase::finalize() {
    return executor::Matrix{std::exchange(values_, {}), n_frames_, 12};
}

}  // namespace quor_engine::plans
