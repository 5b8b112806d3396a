// Radius of gyration, gyration tensor and shape descriptors per frame.
#include "quor_engine/plans/stats/rg.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "quor_core/growth.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "plans/frame_kernels.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;

// ---- Shared ------------------------------------------------------------------------------------

void GyrationPlanBase::init(const System& system, const executor::Device&) {
    // Results and weights from an earlier run are dropped here, so the same plan can be
    // initialised again without mixing rows from two runs.
    values_.clear();
    masses_.clear();
    n_frames_ = 0;
    // From here on io_selection() hands the selection to the reader, and chunks can arrive holding
    // just the selected atoms in selection order.
    use_selected_io_ = true;
    // Stays empty for an unweighted plan; the measuring code then passes a null weight pointer
    // instead of masses_.data().
    if (mass_weighted_) masses_ = centre_weights(gather_weights(system, selection_.view()));
}

std::optional<std::span<const std::uint32_t>> GyrationPlanBase::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return selection_.view();
}

// Reduces one frame to its statistics in double precision and narrows to float at the end. With
// `selected` set, the rows already are the selected atoms, so the index list is passed as null;
// otherwise rows are picked through the selection's atom indices.
RadgyrStats GyrationPlanBase::frame_stats(const FrameChunk& chunk, std::size_t f, bool selected, bool with_max) const {
    const std::span<const std::uint32_t> sel = selection_.view();
    const std::size_t n = sel.size();
    // Frames lie one after another, n_atoms rows each: with 100 atoms, frame 2 begins at row 200.
    const Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
    double sums[11];
    detail::gyration_sums(rows, selected ? nullptr : sel.data(), n, mass_weighted_ ? masses_.data() : nullptr, with_max,
                          sums);
    RadgyrStats out;
    const double total = sums[0];
    // An empty selection or a zero total weight leaves nothing to divide by, so the
    // default-constructed stats are returned. Callers still store a row for such a frame, which
    // keeps rows and frames in step.
    if (n == 0 || total == 0.0) return out;
    double s[6];  // xx, yy, zz, xy, xz, yz
    std::copy(sums + 4, sums + 10, s);
    const double max_sq = sums[10];
    // Turns the weighted sums into means. The largest squared distance is kept out of this loop
    // because it is a maximum, not a sum.
    for (double& v : s) v /= total;
    out.xx = static_cast<float>(s[0]);
    out.yy = static_cast<float>(s[1]);
    out.zz = static_cast<float>(s[2]);
    out.xy = static_cast<float>(s[3]);
    out.xz = static_cast<float>(s[4]);
    out.yz = static_cast<float>(s[5]);
    // The trace of the tensor is the mean squared distance from the centre. With xx=4, yy=3 and
    // zz=2 it is 9, so rg is 3.
    out.rg = static_cast<float>(std::sqrt(s[0] + s[1] + s[2]));
    // Callers that pass with_max as false do not read this field.
    out.max = static_cast<float>(std::sqrt(max_sq));
    // The radius about an axis leaves out the spread along that axis. With the diagonal 4, 3, 2
    // the three values are sqrt(5), sqrt(6) and sqrt(7).
    out.axis_x = static_cast<float>(std::sqrt(s[1] + s[2]));
    out.axis_y = static_cast<float>(std::sqrt(s[0] + s[2]));
    out.axis_z = static_cast<float>(std::sqrt(s[0] + s[1]));
    return out;
}

// ---- RgPlan ------------------------------------------------------------------------------------

struct RgGpuState {
    // Addresses rows of a selected-atom chunk, 0 to n-1, not atom indices of the whole system.
    quor_gpu::GpuSelection selection;
};

// Selected reads are off until the first init turns them on.
RgPlan::RgPlan(quor_core::Selection selection, bool mass_weighted)
    : GyrationPlanBase(std::move(selection), mass_weighted) {
    use_selected_io_ = false;
}
RgPlan::~RgPlan() = default;
RgPlan::RgPlan(RgPlan&&) noexcept = default;

// The base init has to run first, because it fills the masses_ that are uploaded with the device
// selection below.
void RgPlan::init(const System& system, const executor::Device& device) {
    GyrationPlanBase::init(system, device);
    // Without this, a second init on a device with no GPU would keep the state of the previous
    // one.
    gpu_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        std::vector<std::uint32_t> positions(selection_.view().size());
        std::iota(positions.begin(), positions.end(), 0u);
        auto state = std::make_unique<RgGpuState>();
        state->selection = mass_weighted_ ? gpu->selection(positions, std::span<const float>(masses_))
                                          : gpu->selection(positions);
        gpu_ = std::move(state);
    }
}

void RgPlan::measure_cpu(const FrameChunk& chunk, bool selected) {
    const std::span<const std::uint32_t> sel = selection_.view();
    quor_core::reserve_more_of(values_, chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
        values_.push_back(detail::radius_of_gyration(rows, selected ? nullptr : sel.data(), sel.size(),
                                                     mass_weighted_ ? masses_.data() : nullptr));
    }
}

void RgPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                    const executor::Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    // Both are needed: the device given here may offer a GPU although init was run without one and
    // left gpu_ null.
    if (!gpu || !gpu_) {
        measure_cpu(chunk, true);
        return;
    }
    const std::vector<float> values =
        gpu->rg_f32x4(chunk.coords, chunk.n_atoms, chunk.n_frames, gpu_->selection, mass_weighted_);
    // Values are appended in frame order, so chunks have to arrive in trajectory order for the
    // series to follow it.
    values_.insert(values_.end(), values.begin(), values.end());
}

void RgPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    // The device selection addresses selected-atom chunks; whole frames are measured on the host.
    check_atoms_in_range(selection_.view(), chunk.n_atoms, "rg selection index out of frame bounds");
    measure_cpu(chunk, false);
}

executor::PlanOutput RgPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

// ---- RadgyrPlan --------------------------------------------------------------------------------

void RadgyrPlan::push_stats(const RadgyrStats& s) {
    // The row layout is fixed by this order: rg, then max, the three axis radii and the six tensor
    // terms, as far as each is enabled. All options together give 1+1+3+6 = 11 values. finalize()
    // uses row_width() as the column count, so a column added here must be counted there too.
    values_.push_back(s.rg);
    if (include_max_) values_.push_back(s.max);
    if (include_axes_) values_.insert(values_.end(), {s.axis_x, s.axis_y, s.axis_z});
    if (include_tensor_) values_.insert(values_.end(), {s.xx, s.yy, s.zz, s.xy, s.xz, s.yz});
}

void RadgyrPlan::measure(const FrameChunk& chunk, bool selected) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        push_stats(frame_stats(chunk, f, selected, include_max_));
        ++n_frames_;
    }
}

void RadgyrPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                        const executor::Device&) {
    measure(chunk, true);
}

void RadgyrPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    check_atoms_in_range(selection_.view(), chunk.n_atoms, "radgyr selection index out of frame bounds");
    measure(chunk, false);
}

executor::PlanOutput RadgyrPlan::finalize() {
    // Values and frame count are taken out together, leaving an empty plan whose two members still
    // agree.
    return executor::Matrix{std::exchange(values_, {}), std::exchange(n_frames_, 0), row_width()};
}

// ---- RadgyrTensorPlan --------------------------------------------------------------------------

void RadgyrTensorPlan::measure(const FrameChunk& chunk, bool selected) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const RadgyrStats s = frame_stats(chunk, f, selected, false);
        // Seven values per frame, matching the column count written in finalize(); change both
        // together.
        values_.insert(values_.end(), {s.rg, s.xx, s.yy, s.zz, s.xy, s.xz, s.yz});
        ++n_frames_;
    }
}

void RadgyrTensorPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                              const executor::Device&) {
    measure(chunk, true);
}

void RadgyrTensorPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    check_atoms_in_range(selection_.view(), chunk.n_atoms, "radgyr selection index out of frame bounds");
    measure(chunk, false);
}

executor::PlanOutput RadgyrTensorPlan::finalize() {
    return executor::Matrix{std::exchange(values_, {}), std::exchange(n_frames_, 0), 7};
}

// ---- ShapeDescriptorsPlan ----------------------------------------------------------------------

void ShapeDescriptorsPlan::push_shape_stats(const RadgyrStats& s) {
    Eigen::Matrix3d t;
    // The comma initialiser fills row by row, so each off-diagonal term is given twice to make the
    // matrix symmetric, as the eigenvalue solver expects.
    t << s.xx, s.xy, s.xz, s.xy, s.yy, s.yz, s.xz, s.yz, s.zz;
    Eigen::Vector3d l = Eigen::Vector3d::Zero();
    // A tensor with NaN or infinite terms is not given to the solver; its three eigenvalues are
    // reported as NaN instead.
    if (t.allFinite()) {
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(t, Eigen::EigenvaluesOnly);
        l = eig.eigenvalues();  // ascending
    } else {
        l.setConstant(std::numeric_limits<double>::quiet_NaN());
    }
    const double l1 = l(0), l2 = l(1), l3 = l(2);
    const double trace = l1 + l2 + l3;
    constexpr double kEps = std::numeric_limits<double>::epsilon();
    // Relative shape anisotropy, from 0 for equal eigenvalues to 1 for points on a line: (3,3,3)
    // gives 1.5*27/81-0.5 = 0 and (0,0,9) gives 1.5*81/81-0.5 = 1. The test on the trace avoids
    // dividing by zero when all atoms coincide.
    const double anisotropy =
        std::abs(trace) > kEps ? 1.5 * (l1 * l1 + l2 * l2 + l3 * l3) / (trace * trace) - 0.5 : 0.0;
    // Columns are rg, the eigenvalues in ascending order, asphericity, acylindricity and
    // anisotropy. Eigenvalues 1, 2, 6 give rg 3, asphericity 6-1.5 = 4.5 and acylindricity 1. The
    // clamp keeps a trace that rounding pushed just below zero from turning rg into NaN.
    values_.insert(values_.end(), {static_cast<float>(std::sqrt(std::max(trace, 0.0))), static_cast<float>(l1),
                                   static_cast<float>(l2), static_cast<float>(l3),
                                   static_cast<float>(l3 - 0.5 * (l1 + l2)), static_cast<float>(l2 - l1),
                                   static_cast<float>(anisotropy)});
    ++n_frames_;
}

void ShapeDescriptorsPlan::measure(const FrameChunk& chunk, bool selected) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) push_shape_stats(frame_stats(chunk, f, selected, false));
}

void ShapeDescriptorsPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                                  const System&, const executor::Device&) {
    measure(chunk, true);
}

void ShapeDescriptorsPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    check_atoms_in_range(selection_.view(), chunk.n_atoms, "shape selection index out of frame bounds");
    measure(chunk, false);
}

executor::PlanOutput ShapeDescriptorsPlan::finalize() {
    // The 7 is the number of values push_shape_stats() appends per frame.
    return executor::Matrix{std::exchange(values_, {}), std::exchange(n_frames_, 0), 7};
}

}  // namespace quor_engine::plans
