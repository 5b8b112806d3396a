// Voxel count grids: counts per voxel of a region that follows a centre selection.

#include "quor_engine/plans/voxel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "quor_core/error.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Grids beyond this many voxels would take gibibytes of statistics: refused at init.
constexpr std::size_t kMaxVoxels = std::size_t{1} << 27;

// floor(v) as an unsigned count, saturating: negative and NaN to 0, too large to the maximum.
std::size_t saturating_floor(double v) {
    const double f = std::floor(v);
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (!(f > 0.0)) return 0;
    // The limit lies just below 2^64, because converting a double outside the range of size_t is
    // undefined.
    if (f >= 1.8e19) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(f);
}

// One voxel more than the whole units that fit, so that a point exactly on the far face has a
// place. A region of 10 with unit 2.5 gives 5 voxels, and p = 10 falls in index 4. The smallest
// result is 2.
std::size_t axis_count(double region, double unit) {
    const std::size_t k = std::max<std::size_t>(saturating_floor(region / unit), 1);
    return k == std::numeric_limits<std::size_t>::max() ? k : k + 1;
}

}  // namespace

// Device copy of the counted selection and one counter per voxel, reused for each frame.
struct WaterCountGpuState {
    quor_gpu::GpuSelection selection;
    quor_gpu::DeviceBuffer<std::uint32_t> counts;
};

WaterCountPlan::WaterCountPlan(quor_core::Selection selection, quor_core::Selection center, Vec3d3 box_unit,
                               Vec3d3 region_size)
    : selection_(std::move(selection)), center_(std::move(center)), unit_(box_unit), region_(region_size) {
    for (int k = 0; k < 3; ++k) dims_[k] = axis_count(region_[k], unit_[k]);
    // The product is taken in double, where it cannot wrap, before it is trusted in size_t. A size
    // of 0 marks a refused grid; the constructor does not throw, and init reports it.
    const double total = static_cast<double>(dims_[0]) * static_cast<double>(dims_[1]) * static_cast<double>(dims_[2]);
    n_voxels_ = total <= static_cast<double>(kMaxVoxels) ? dims_[0] * dims_[1] * dims_[2] : 0;
}
WaterCountPlan::~WaterCountPlan() = default;
WaterCountPlan::WaterCountPlan(WaterCountPlan&&) noexcept = default;

// Checks the grid and both selections, then zeroes the statistics so that the plan can start
// again. The index check matters because later steps read rows[a] without one.
void WaterCountPlan::init(const System& system, const executor::Device& device) {
    if (n_voxels_ == 0) throw TrajError::mismatch("voxel grid is too large");
    for (const auto* s : {&selection_, &center_})
        for (const std::uint32_t a : s->view())
            if (a >= system.n_atoms()) throw TrajError::mismatch("voxel selection index out of bounds");
    sum_.assign(n_voxels_, 0.0);
    sum_sq_.assign(n_voxels_, 0.0);
    first_.assign(n_voxels_, 0);
    last_.assign(n_voxels_, 0);
    min_.assign(n_voxels_, 0);
    max_.assign(n_voxels_, 0);
    n_frames_ = 0;
    gpu_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        for (const std::size_t d : dims_)
            if (d >= (std::size_t{1} << 31)) throw TrajError::mismatch("voxel grid is too large");
        gpu_ = std::make_unique<WaterCountGpuState>(
            WaterCountGpuState{gpu->selection(selection_.view()), gpu->alloc_counts_u32(n_voxels_)});
    }
}

// Low corner of the region in scaled units: the unweighted mean of the centre atoms, less shift,
// times length_scale. A mean of 20, a shift of 5 and a scale of 0.1 give 1.5. With an empty centre
// selection the corner stays at the origin and shift is not applied.
std::array<double, 3> WaterCountPlan::corner(const FrameChunk& chunk, std::size_t f) const {
    std::array<double, 3> c{0, 0, 0};
    const auto atoms = center_.view();
    if (atoms.empty()) return c;
    const auto rows = chunk.frame(f);
    for (const std::uint32_t a : atoms)
        for (int k = 0; k < 3; ++k) c[k] += static_cast<double>(rows[a][k]);
    for (int k = 0; k < 3; ++k) c[k] = (c[k] / static_cast<double>(atoms.size()) - shift[k]) * length_scale;
    return c;
}

// Folds one frame of counts, n_voxels_ long, into the running statistics; both the device and the
// CPU path end here.
void WaterCountPlan::accumulate(const std::vector<std::uint32_t>& counts) {
    // The first frame seeds the minima, since the zeros from init would otherwise remain the
    // minimum for good. This depends on n_frames_ being raised last.
    if (n_frames_ == 0) {
        first_ = counts;
        min_ = counts;
        max_ = counts;
    }
    last_ = counts;
    for (std::size_t v = 0; v < n_voxels_; ++v) {
        const double c = counts[v];
        sum_[v] += c;
        sum_sq_[v] += c * c;
        min_[v] = std::min(min_[v], counts[v]);
        max_[v] = std::max(max_[v], counts[v]);
    }
    ++n_frames_;
}

void WaterCountPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    std::vector<std::uint32_t> counts(n_voxels_);
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (gpu && gpu_) {
        if (chunk.n_frames == 0) return;
        const quor_gpu::GpuCoords coords = gpu->upload_coords(quor_gpu::convert_coords(chunk.coords));
        auto f32 = [](const std::array<double, 3>& v) {
            return std::array<float, 3>{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
        };
        const std::array<int, 3> dims{static_cast<int>(dims_[0]), static_cast<int>(dims_[1]), static_cast<int>(dims_[2])};
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            // The buffer serves all frames, so it is cleared before each one; otherwise the counts
            // would add up over the chunk.
            gpu->reset_counts_u32(gpu_->counts);
            gpu->water_count_frame(coords, static_cast<int>(chunk.n_atoms), static_cast<int>(f), gpu_->selection,
                                   static_cast<float>(length_scale), f32(corner(chunk, f)), f32(unit_), f32(region_),
                                   dims, gpu_->counts);
            accumulate(gpu->read_counts_u32(gpu_->counts));
        }
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::fill(counts.begin(), counts.end(), 0u);
        const std::array<double, 3> c = corner(chunk, f);
        const auto rows = chunk.frame(f);
        for (const std::uint32_t a : selection_.view()) {
            std::size_t idx[3];
            bool inside = true;
            for (int k = 0; k < 3 && inside; ++k) {
                // The atom is scaled before the corner is taken off, because corner returns scaled
                // values. With scale 0.1 and corner 1.5, x = 17 gives p = 0.2.
                const double p = static_cast<double>(rows[a][k]) * length_scale - c[k];
                inside = p >= 0.0 && p <= region_[k];
                idx[k] = inside ? saturating_floor(p / unit_[k]) : 0;
                // Rounding in p / unit_ could reach past the last voxel, so the index is checked
                // as well as the position.
                inside = inside && idx[k] < dims_[k];
            }
            // x runs fastest: with dims 5, 5, 5 the voxel (1, 2, 3) is 1 + 5 * (2 + 5 * 3) = 86.
            if (inside) ++counts[idx[0] + dims_[0] * (idx[1] + dims_[1] * idx[2])];
        }
        accumulate(counts);
    }
}

executor::PlanOutput WaterCountPlan::finalize() {
    if (n_frames_ == 0) throw TrajError::mismatch("no frames processed");
    executor::GridOutput out;
    out.dims = dims_;
    out.mean.resize(n_voxels_);
    out.std.resize(n_voxels_);
    const double n = static_cast<double>(n_frames_);
    for (std::size_t v = 0; v < n_voxels_; ++v) {
        const double mean = sum_[v] / n;
        out.mean[v] = static_cast<float>(mean);
        // Population deviation from the two sums: counts 1 and 3 give mean 2 and sqrt(10 / 2 - 4)
        // = 1. Rounding can push the difference slightly below zero for a constant count, hence
        // the clamp before the root.
        out.std[v] = static_cast<float>(std::sqrt(std::max(sum_sq_[v] / n - mean * mean, 0.0)));
    }
    out.first = first_;
    out.last = last_;
    out.min = min_;
    out.max = max_;
    return out;
}

void VolmapPlan::init(const System& system, const executor::Device& device) {
    // The negated test refuses NaN along with zero and negative volumes.
    if (!(volume_ > 0.0)) throw TrajError::mismatch(std::string(tag_) + " requires positive voxel volume");
    counts_.init(system, device);
}

executor::PlanOutput VolmapPlan::finalize() {
    executor::PlanOutput out = counts_.finalize();
    auto& grid = std::get<executor::GridOutput>(out);
    // Mean and deviation both scale linearly with the count, so one factor serves for both. The
    // first, last, min and max grids remain plain counts.
    const float inv = static_cast<float>(1.0 / volume_);
    for (float& v : grid.mean) v *= inv;
    for (float& v : grid.std) v *= inv;
    return out;
}

}  // namespace quor_engine::plans
