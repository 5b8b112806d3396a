// Supercells, crystal symmetry and cell volumes.

#include <algorithm>
#include <cmath>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/cell.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

// Holds the selection in GPU form, built once in init and used again for each chunk, so it must
// match the selection the plan was built with.
struct ReplicateGpuState {
    quor_gpu::GpuSelection selection;
};

namespace {

// The cell vectors a, b, c of a frame's box, as stored (single precision widened).
std::optional<std::array<Vec3d, 3>> cell_vectors(const FrameBox& box) {
    if (box.kind == FrameBox::Kind::Orthorhombic)
        return std::array<Vec3d, 3>{Vec3d{box.lengths[0], 0, 0}, Vec3d{0, box.lengths[1], 0}, Vec3d{0, 0, box.lengths[2]}};
    if (box.kind == FrameBox::Kind::Triclinic) {
        std::array<Vec3d, 3> v{};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) v[r][k] = box.matrix[r][k];
        return v;
    }
    // Neither box kind applies, so there are no vectors to return. The caller decides whether that
    // is an error.
    return std::nullopt;
}

}  // namespace

ReplicateCellPlan::ReplicateCellPlan(quor_core::Selection selection, std::array<std::size_t, 3> repeats)
    : selection_(std::move(selection)), repeats_(repeats) {}
// The destructor and move constructor are defaulted here, where ReplicateGpuState is a complete
// type, because destroying gpu_state_ needs its full definition.
ReplicateCellPlan::~ReplicateCellPlan() = default;
ReplicateCellPlan::ReplicateCellPlan(ReplicateCellPlan&&) noexcept = default;

void ReplicateCellPlan::init(const System&, const executor::Device& device) {
    values_.clear();
    const auto [nx, ny, nz] = repeats_;
    // The product is taken in double so that large repeats cannot wrap an integer. For example,
    // 2x2x2 repeats of 100 atoms give 8 * 100 * 3 = 2400 floats per frame.
    const double per_frame = static_cast<double>(nx) * ny * nz * selection_.size() * 3;
    // The reservation only saves regrowth: without a frame hint, or with a total beyond what the
    // vector can hold, it is skipped and values_ grows as chunks arrive.
    if (frames_hint_ && per_frame * static_cast<double>(*frames_hint_) < static_cast<double>(values_.max_size()))
        reserve_coords(values_, static_cast<std::size_t>(per_frame) * *frames_hint_);
    // Dropped first so that a second init on a device without a GPU leaves no state from the
    // earlier one.
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<ReplicateGpuState>(ReplicateGpuState{gpu->selection(selection_.view())});
}

void ReplicateCellPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    const auto [nx, ny, nz] = repeats_;
    // A zero repeat yields no copies, and returning here means the frames' boxes are not looked at
    // either.
    if (nx == 0 || ny == 0 || nz == 0) return;
    if (gpu_state_ && device.gpu()) {
        const CellRows cells = chunk_cell_mats(chunk);
        const std::vector<float> out =
            device.gpu()->replicate_cell(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->selection,
                                         quor_gpu::convert_coords(cells.cell), nx, ny, nz);
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    const std::span<const std::uint32_t> sel = selection_.view();
    // Each frame's copies straight into the output, whose room for the chunk is made once. The
    // output is many times the trajectory, so its room is backed by huge pages as a rewritten
    // trajectory's is: filling 800 MB of ordinary pages costs more than the copies themselves.
    const std::size_t per_frame = nx * ny * nz * sel.size() * 3;
    reserve_more(values_, chunk.n_frames * per_frame);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto cell = cell_vectors(chunk.box_of(f));
        // Checked before the empty selection is skipped, so a frame without box vectors is an
        // error even when there is nothing to copy.
        if (!cell) throw TrajError::mismatch("replicate_cell requires box vectors");
        if (sel.empty()) continue;
        const auto& [a, b, c] = *cell;
        const std::span<const Row4> rows = chunk.frame(f);
        const std::size_t start = values_.size();
        values_.resize(start + per_frame);
        // Taken after the resize, which may move the buffer and would invalidate an earlier
        // pointer.
        float* out = values_.data() + start;
        // Within a frame k varies fastest, then j, then i, with all selected atoms written for
        // each copy. With repeats 2, 1, 3, copy (1, 0, 2) is number (1 * 1 + 0) * 3 + 2 = 5, so
        // for 10 atoms it starts at float 150 of the frame.
        for (std::size_t i = 0; i < nx; ++i)
            for (std::size_t j = 0; j < ny; ++j)
                for (std::size_t k = 0; k < nz; ++k) {
                    // The shift is i*a + j*b + k*c, so copy (0, 0, 0) is the original. With a =
                    // (10, 0, 0) and b = (2, 9, 0), copy (1, 1, 0) moves by (12, 9, 0).
                    Vec3d s{};
                    for (int x = 0; x < 3; ++x)
                        s[x] = static_cast<double>(i) * a[x] + static_cast<double>(j) * b[x] + static_cast<double>(k) * c[x];
                    for (const std::uint32_t atom : sel) {
                        const Row4& r = rows[atom];
                        // The sum is done in double and rounded to float once, at the store.
                        for (int x = 0; x < 3; ++x) out[x] = static_cast<float>(r[x] + s[x]);
                        out += 3;
                    }
                }
    }
}

// The exchange hands over the buffer and leaves values_ empty, so nothing carries into a later
// run.
executor::PlanOutput ReplicateCellPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

// Members initialise in declaration order, so replicate_ has to be declared before selection_: it
// copies the argument that selection_ then moves from.
XtalSymmPlan::XtalSymmPlan(quor_core::Selection selection, std::array<std::size_t, 3> repeats)
    : replicate_(selection, repeats), selection_(std::move(selection)) {}

// An empty list counts as no list, which selects plain cell replication through replicate_. Call
// it before init, since init, process_chunk and finalize all branch on symmetry_ops_ and must
// agree.
XtalSymmPlan XtalSymmPlan::with_symmetry_ops(std::optional<std::vector<SymmetryOp>> ops) && {
    symmetry_ops_ = ops && !ops->empty() ? std::move(ops) : std::nullopt;
    return std::move(*this);
}

// Brings each accepted layout to a row-major 3x4 transform, with the rotation in columns 0 to 2
// and the translation in column 3.
std::vector<SymmetryOp> XtalSymmPlan::parse_symmetry_ops(const std::vector<std::vector<double>>& ops) {
    if (ops.empty()) throw TrajError::invalid("symmetry_ops must contain at least one transform");
    std::vector<SymmetryOp> out;
    for (const std::vector<double>& v : ops) {
        SymmetryOp op{};
        if (v.size() == 9) {
            // The fourth column keeps its zero from the initialiser, so a 3x3 op has no
            // translation. Row 1, column 2 goes from v[5] to op[6].
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) op[static_cast<std::size_t>(4 * r + c)] = v[static_cast<std::size_t>(3 * r + c)];
        } else if (v.size() == 12 || v.size() == 16) {
            // Written as a negated "within tolerance" test so that a NaN in the last row is
            // rejected too.
            if (v.size() == 16 && !(std::abs(v[12]) <= 1e-9 && std::abs(v[13]) <= 1e-9 && std::abs(v[14]) <= 1e-9 &&
                                    std::abs(v[15] - 1.0) <= 1e-9))
                throw TrajError::invalid("4x4 symmetry op must be affine with last row [0,0,0,1]");
            // The first 12 values are the same in both layouts; a 4x4 op just loses its checked
            // last row.
            std::copy(v.begin(), v.begin() + 12, op.begin());
        } else {
            throw TrajError::invalid("each symmetry op must have 9 (3x3), 12 (3x4), or 16 (4x4) values");
        }
        out.push_back(op);
    }
    return out;
}

void XtalSymmPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    if (!symmetry_ops_) replicate_.init(system, device);
}

void XtalSymmPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    if (!symmetry_ops_) {
        replicate_.process_chunk(chunk, system, device);
        return;
    }
    // Explicit ops are applied on the CPU whatever the device, directly to the stored coordinates
    // and without reading the box. Output runs by frame, then op, then atom.
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        for (const SymmetryOp& op : *symmetry_ops_)
            for (const std::uint32_t a : selection_.view()) {
                const double x = rows[a][0], y = rows[a][1], z = rows[a][2];
                // Row r gives one output coordinate: with the row (-1, 0, 0, 5), x = 2 becomes 3.
                for (int r = 0; r < 3; ++r)
                    values_.push_back(static_cast<float>(op[4 * r] * x + op[4 * r + 1] * y + op[4 * r + 2] * z + op[4 * r + 3]));
            }
    }
}

executor::PlanOutput XtalSymmPlan::finalize() {
    // Without ops the results have gathered in replicate_, and this plan's own values_ is empty.
    if (!symmetry_ops_) return replicate_.finalize();
    return executor::Series{std::exchange(values_, {})};
}

void VolumePlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        // The orthorhombic kernel takes the whole chunk, so one frame of another kind, or one past
        // the end of chunk.box, sends every frame through the cell-matrix kernel.
        bool all_ortho = true;
        for (std::size_t f = 0; f < chunk.n_frames; ++f)
            if (f >= chunk.box.size() || chunk.box[f].kind != FrameBox::Kind::Orthorhombic) all_ortho = false;
        std::vector<float> out;
        if (all_ortho) {
            out = gpu->volume_orthorhombic(quor_gpu::convert_coords(chunk_boxes(chunk, true)), chunk.n_frames);
        } else {
            out = gpu->volume_cell(quor_gpu::convert_coords(chunk_cell_mats(chunk).cell), chunk.n_frames);
        }
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const FrameBox box = chunk.box_of(f);
        if (box.kind == FrameBox::Kind::Orthorhombic) {
            values_.push_back(box.lengths[0] * box.lengths[1] * box.lengths[2]);
        } else if (box.kind == FrameBox::Kind::Triclinic) {
            const auto& m = box.matrix;
            // The determinant is expanded along the first row, in double because its terms can
            // nearly cancel. Rows (10, 0, 0), (2, 9, 0), (1, 1, 8) give 10 * (9 * 8 - 0 * 1) =
            // 720.
            const double det = static_cast<double>(m[0][0]) * (static_cast<double>(m[1][1]) * m[2][2] - static_cast<double>(m[1][2]) * m[2][1]) -
                               static_cast<double>(m[0][1]) * (static_cast<double>(m[1][0]) * m[2][2] - static_cast<double>(m[1][2]) * m[2][0]) +
                               static_cast<double>(m[0][2]) * (static_cast<double>(m[1][0]) * m[2][1] - static_cast<double>(m[1][1]) * m[2][0]);
            // A left-handed set of cell vectors has a negative determinant, so the sign is
            // dropped.
            values_.push_back(std::abs(static_cast<float>(det)));
        } else {
            throw TrajError::mismatch("volume requires orthorhombic or triclinic box");
        }
    }
}

executor::PlanOutput VolumePlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
