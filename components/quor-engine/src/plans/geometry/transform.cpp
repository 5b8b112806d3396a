// Affine transforms and centring of whole frames.

#include "quor_engine/plans/geometry/transform.hpp"

#include <string>
#include <utility>

#include "quor_core/growth.hpp"
#include "quor_core/centers.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/unit_cell.hpp"
#include "plans/frame_kernels.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

struct CenterGpuShiftState {
    // Built from a single selection, so site_centres yields one centre per frame and can be
    // indexed by frame.
    SiteGroups group;
};

// Room is counted in all atoms of the system, since this plan rewrites whole frames and has no
// selection.
void TransformPlan::init(const System& system, const executor::Device&) {
    values_.clear();
    reserve_frames(values_, frames_hint_, system.n_atoms());
}

// Each kind exists twice, as a GPU call and as a loop below; a change to one needs the same change
// in the other, or results would depend on the device.
void TransformPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        std::vector<float> out;
        switch (kind_) {
            case Kind::Affine:
                out = gpu->transform_coords(coords, chunk.n_atoms, chunk.n_frames, std::span<const float, 9>(r_),
                                            std::span<const float, 3>(t_));
                break;
            case Kind::Translate: out = gpu->translate_coords(coords, chunk.n_atoms, chunk.n_frames, t_); break;
            case Kind::Scale: out = gpu->scale_coords(coords, chunk.n_atoms, chunk.n_frames, s_); break;
        }
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    quor_core::reserve_more_of(values_, chunk.n_frames * chunk.n_atoms * 3);
    const std::span<const Row4> rows(chunk.coords.data(), chunk.n_frames * chunk.n_atoms);
    for (const Row4& p : rows) {
        switch (kind_) {
            // Row i of the matrix sits at r_[3i] to r_[3i+2], and the shift is added after the
            // product. For r_ = (0,-1,0, 1,0,0, 0,0,1) and no shift, the point (1,0,0) becomes
            // (0,1,0).
            case Kind::Affine:
                for (int i = 0; i < 3; ++i)
                    values_.push_back(r_[3 * i] * p[0] + r_[3 * i + 1] * p[1] + r_[3 * i + 2] * p[2] + t_[i]);
                break;
            case Kind::Translate:
                for (int i = 0; i < 3; ++i) values_.push_back(p[i] + t_[i]);
                break;
            case Kind::Scale:
                for (int i = 0; i < 3; ++i) values_.push_back(s_ * p[i]);
                break;
        }
    }
}

executor::PlanOutput TransformPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

// Letter case does not matter, so "Box" equals "box". A point is required for mode "point" and is
// ignored for the other two; any other word throws.
CenterTarget center_target_from_text(std::string_view mode, std::optional<Vec3d> point) {
    std::string m = quor_core::ascii_lower(mode);
    if (m == "box") return {CenterTarget::Mode::Box, {}};
    if (m == "origin") return {CenterTarget::Mode::Origin, {}};
    if (m == "point") {
        if (!point) throw TrajError::invalid("point required for mode=point");
        return {CenterTarget::Mode::Point, *point};
    }
    throw TrajError::invalid("mode must be one of: 'box', 'origin', 'point'");
}

CenterTrajectoryPlan::CenterTrajectoryPlan(quor_core::Selection selection, CenterTarget target, bool mass_weighted)
    : selection_(std::move(selection)), target_(target), mass_weighted_(mass_weighted) {}
CenterTrajectoryPlan::~CenterTrajectoryPlan() = default;
CenterTrajectoryPlan::CenterTrajectoryPlan(CenterTrajectoryPlan&&) noexcept = default;

// Besides the GPU upload, prepares what shift_of_rows needs to find the centre from the selected
// rows alone: their indices within the selection and their masses.
void CenterTrajectoryPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    gpu_state_.reset();
    const std::span<const std::uint32_t> atoms = selection_.view();
    const std::vector<float>& masses = system.atoms().masses;
    row_indices_.resize(atoms.size());
    row_masses_.clear();
    rows_shift_ = true;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        // Rows cut down to the selection are numbered from 0, so atoms {4, 9, 12} become rows {0,
        // 1, 2}.
        row_indices_[k] = static_cast<std::uint32_t>(k);
        // One selected atom past the end of the mass table is enough to clear the flag, and
        // row_masses_ then stays empty instead of being read out of range. Without mass weighting
        // the flag stays true.
        if (mass_weighted_ && atoms[k] >= masses.size()) rows_shift_ = false;
    }
    if (rows_shift_ && mass_weighted_)
        for (const std::uint32_t a : atoms) row_masses_.push_back(masses[a]);
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        const std::span<const std::uint32_t> lists[] = {selection_.view()};
        gpu_state_ = std::make_unique<CenterGpuShiftState>(
            CenterGpuShiftState{upload_site_groups(*gpu, system, lists, mass_weighted_)});
    }
}

Vec3d CenterTrajectoryPlan::target(const quor_core::FrameBox& box) const {
    switch (target_.mode) {
        case CenterTarget::Mode::Origin: return {0.0, 0.0, 0.0};
        case CenterTarget::Mode::Point: return target_.point;
        case CenterTarget::Mode::Box: break;
    }
    // The centre of the cell: half of a + b + c, the lengths' halves in an orthorhombic box.
    if (box.kind == quor_core::FrameBox::Kind::Triclinic && !quor_core::is_flat_box(box)) {
        Vec3d centre{};
        // Rows of the matrix are the cell vectors. For (10,0,0), (2,8,0) and (0,0,6) the centre is
        // (6,4,3), whereas halving the diagonal would give (5,4,3).
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) centre[k] += static_cast<double>(box.matrix[r][k]) / 2;
        return centre;
    }
    const Vec3d len = quor_core::box_lengths(box);
    return {len[0] / 2, len[1] / 2, len[2] / 2};
}

void CenterTrajectoryPlan::process_chunk(const FrameChunk& chunk, const System& system,
                                         const executor::Device& device) {
    if (gpu_state_ && device.gpu()) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::vector<quor_gpu::Float4> centres = site_centres(gpu, gpu_state_->group, coords, chunk);
        std::vector<quor_gpu::Float4> shifts;
        shifts.reserve(chunk.n_frames);
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            // The target is taken per frame because the box can change. The difference is formed
            // in double and narrowed to float only for the upload.
            const Vec3d s = quor_core::sub(target(chunk.box_of(f)), to_vec3d(centres[f]));
            shifts.push_back({static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2]), 0.0f});
        }
        // All atoms of a frame get the same shift, not just the selected ones, so distances within
        // the frame stay as they were.
        const std::vector<float> out = gpu.shift_coords(coords, chunk.n_atoms, chunk.n_frames, shifts);
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    // Each frame straight into the output, whose room for the chunk is made once.
    reserve_more(values_, chunk.n_frames * chunk.n_atoms * 3, run_values(frames_room_, chunk.n_atoms * 3));
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d s = shift(chunk, f, system);
        const std::span<const Row4> rows = chunk.frame(f);
        const std::size_t start = values_.size();
        values_.resize(start + rows.size() * 3);
        // The output pointer is taken after the resize, which may have moved the storage. The last
        // argument is the floats per output atom: 3 for this packed list, 4 where whole rows are
        // rewritten.
        detail::shift_rows(rows.data(), rows.size(), s, values_.data() + start, 3);
    }
}

// Target minus centre: a centre at (1,2,3) and a target of (5,5,5) give (4,3,2), which added to
// each atom brings the centre onto the target.
Vec3d CenterTrajectoryPlan::shift(const FrameChunk& chunk, std::size_t frame, const System& system) const {
    const Vec3d t = target(chunk.box_of(frame));
    const Vec3d c =
        quor_core::center_of_selection(chunk, frame, selection_.view(), system.atoms().masses, mass_weighted_);
    return quor_core::sub(t, c);
}

// Needs init to have run, and rows in selection order. With mass weighting, row_masses_ is filled
// only if rows_shift_ is true.
Vec3d CenterTrajectoryPlan::shift_of_rows(std::span<const Row4> rows, const quor_core::FrameBox& box) const {
    // The same sums in the same order as over the whole frame: row k is the selection's k-th atom.
    const Vec3d c = quor_core::center_of_coords(rows, row_indices_, row_masses_, mass_weighted_);
    return quor_core::sub(target(box), c);
}

void CenterTrajectoryPlan::rewrite_in_place(FrameChunk& chunk, const System& system) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Must be worked out before the rows are overwritten, as it is measured from the same
        // coordinates.
        const Vec3d s = shift(chunk, f, system);
        Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
        detail::shift_rows(rows, chunk.n_atoms, s, rows->data(), 4);
    }
}

// The caller provides room for n_frames * n_atoms * 3 floats. Frame f starts at f * n_atoms * 3,
// so with 100 atoms frame 2 begins at 600. Nothing in the plan changes.
void CenterTrajectoryPlan::write_moved(const FrameChunk& chunk, const System& system, float* out) const {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d s = shift(chunk, f, system);
        detail::shift_rows(chunk.frame(f).data(), chunk.n_atoms, s, out + f * chunk.n_atoms * 3, 3);
    }
}

// Returns what process_chunk gathered; rewrite_in_place and write_moved put their results
// elsewhere and add nothing here.
executor::PlanOutput CenterTrajectoryPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
