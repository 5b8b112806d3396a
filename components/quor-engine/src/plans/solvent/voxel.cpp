// Voxel count grids: counts per voxel of a region that follows a centre selection.

#include "quor_engine/plans/solvent/voxel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "quor_core/error.hpp"
#include "quor_core/huge_pages.hpp"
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
    if (!(f > 0.0)) return 0;
    if (f >= 1.8e19) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(f);
}

// Voxels along an axis: as many as cover the region, ceil(region / unit), at least one. A ratio
// that rounding lifts just above a whole number (0.9 / 0.3) counts as that number.
std::size_t axis_count(double region, double unit) {
    const double q = region / unit;
    return std::max<std::size_t>(saturating_floor(std::ceil(q - 1e-9 * std::max(1.0, std::abs(q)))), 1);
}

// The extent the voxels cover along each axis: the count times the voxel, at least the region.
Vec3d3 covered_extent(const Vec3d3& unit, const std::array<std::size_t, 3>& dims) {
    return {unit[0] * static_cast<double>(dims[0]), unit[1] * static_cast<double>(dims[1]),
            unit[2] * static_cast<double>(dims[2])};
}

// The region's lower corner: (mean of the centre atoms - shift) * scale, the origin without atoms.
std::array<double, 3> region_corner(const FrameChunk& chunk, std::size_t f, std::span<const std::uint32_t> atoms,
                                    const Vec3d3& shift, double scale) {
    std::array<double, 3> c{0, 0, 0};
    if (atoms.empty()) return c;
    const auto rows = chunk.frame(f);
    for (const std::uint32_t a : atoms)
        for (int k = 0; k < 3; ++k) c[k] += static_cast<double>(rows[a][k]);
    for (int k = 0; k < 3; ++k) c[k] = (c[k] / static_cast<double>(atoms.size()) - shift[k]) * scale;
    return c;
}

// The voxel of p (region frame), binned as numpy's histogramdd bins on the edges 0, unit, ...,
// dims * unit: voxel i of an axis holds i * unit <= p < (i + 1) * unit, and the last one also a
// point exactly on the grid's upper face.
std::optional<std::array<std::size_t, 3>> voxel_of(const std::array<double, 3>& p, const Vec3d3& unit,
                                                   const std::array<std::size_t, 3>& dims) {
    std::array<std::size_t, 3> idx{};
    for (int k = 0; k < 3; ++k) {
        if (!(p[k] >= 0.0 && p[k] <= unit[k] * static_cast<double>(dims[k]))) return std::nullopt;
        idx[k] = std::min(saturating_floor(p[k] / unit[k]), dims[k] - 1);
    }
    return idx;
}

void check_atoms(const quor_core::Selection& a, const quor_core::Selection& b, std::size_t n) {
    for (const auto* s : {&a, &b})
        for (const std::uint32_t i : s->view())
            if (i >= n) throw TrajError::mismatch("voxel selection index out of bounds");
}

}  // namespace

std::array<std::size_t, 3> voxel_dims(const Vec3d3& box_unit, const Vec3d3& region_size) {
    return {axis_count(region_size[0], box_unit[0]), axis_count(region_size[1], box_unit[1]),
            axis_count(region_size[2], box_unit[2])};
}

namespace {

// Every sum of squared counts up to this is held exactly by a float, and so is every sum of counts.
constexpr double kExactInFloat = static_cast<double>(std::uint32_t{1} << 24);

// n zeros in a buffer advised for huge pages when it is large (a grid of millions of voxels then
// costs a few page faults instead of thousands).
template <class T>
void zeros(std::vector<T>& v, std::size_t n) {
    std::vector<T>().swap(v);
    quor_core::reserve_advised(v, n);
    v.resize(n);
}

}  // namespace

void VoxelStats::reset(std::size_t n) {
    n_voxels_ = n;
    zeros(sum_, n);
    zeros(square_, n);
    wide_.assign((n + kBlock - 1) / kBlock, {});
    zeros(first_, n);
    zeros(last_, n);
    zeros(min_, n);
    zeros(max_, n);
    touched_.clear();
    alive_.clear();
    last_whole_ = alive_known_ = false;
    n_frames_ = 0;
}

void VoxelStats::accumulate(std::size_t v, std::uint32_t count) {
    const double c = count;
    if (square_[v] < 0.0f) {
        double* w = wide_[v / kBlock].data() + 2 * (v % kBlock);
        w[0] += c;
        w[1] += c * c;
        return;
    }
    const double sum = static_cast<double>(sum_[v]) + c, square = static_cast<double>(square_[v]) + c * c;
    if (square <= kExactInFloat) {
        // count >= 1, so the sum is at most the sum of squares: both are exact.
        sum_[v] = static_cast<float>(sum);
        square_[v] = static_cast<float>(square);
        return;
    }
    std::vector<double>& block = wide_[v / kBlock];
    if (block.empty()) block.assign(2 * std::min(kBlock, n_voxels_ - v / kBlock * kBlock), 0.0);
    block[2 * (v % kBlock)] = sum;
    block[2 * (v % kBlock) + 1] = square;
    square_[v] = -1.0f;
}

std::pair<double, double> VoxelStats::sums_of(std::size_t v) const {
    if (square_[v] < 0.0f) {
        const double* w = wide_[v / kBlock].data() + 2 * (v % kBlock);
        return {w[0], w[1]};
    }
    return {static_cast<double>(sum_[v]), static_cast<double>(square_[v])};
}

void VoxelStats::add(const std::vector<std::uint32_t>& values) {
    if (n_frames_ == 0) {
        first_ = values;
        min_ = values;
        max_ = values;
    } else {
        for (std::size_t v = 0; v < values.size(); ++v) {
            min_[v] = std::min(min_[v], values[v]);
            max_[v] = std::max(max_[v], values[v]);
        }
    }
    last_ = values;
    last_whole_ = true;
    alive_known_ = false;
    touched_.clear();
    for (std::size_t v = 0; v < values.size(); ++v)
        if (values[v] != 0) accumulate(v, values[v]);
    ++n_frames_;
}

void VoxelStats::add_hits(std::span<const std::size_t> voxels) {
    // last_ becomes this frame's counts: the previous frame's are cleared where they were set.
    if (last_whole_)
        std::fill(last_.begin(), last_.end(), 0u);
    else
        for (const std::size_t v : touched_) last_[v] = 0;
    last_whole_ = false;
    touched_.clear();
    for (const std::size_t v : voxels)
        if (last_[v]++ == 0) touched_.push_back(v);
    if (n_frames_ == 0) {
        for (const std::size_t v : touched_) first_[v] = min_[v] = max_[v] = last_[v];
        alive_ = touched_;
        alive_known_ = true;
    } else {
        for (const std::size_t v : touched_) max_[v] = std::max(max_[v], last_[v]);
        // A voxel's minimum drops to zero, for good, in the first frame that misses it.
        if (!alive_known_) {
            alive_.clear();
            for (std::size_t v = 0; v < n_voxels_; ++v)
                if (min_[v] != 0) alive_.push_back(v);
            alive_known_ = true;
        }
        std::size_t kept = 0;
        for (const std::size_t v : alive_) {
            min_[v] = std::min(min_[v], last_[v]);
            if (min_[v] != 0) alive_[kept++] = v;
        }
        alive_.resize(kept);
    }
    for (const std::size_t v : touched_) accumulate(v, last_[v]);
    ++n_frames_;
}

double VoxelStats::frames_or_nan() const noexcept {
    // A run over no frames (a reader already at its end) keeps the grid's shape: no mean or spread,
    // the counts as reset.
    return n_frames_ == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(n_frames_);
}

namespace {

// The mean and population deviation over n frames of a voxel's sum and sum of squares.
std::pair<float, float> moments(double sum, double square, double n) {
    const double mean = sum / n;
    return {static_cast<float>(mean), static_cast<float>(std::sqrt(std::max(square / n - mean * mean, 0.0)))};
}

}  // namespace

executor::GridOutput VoxelStats::output(std::array<std::size_t, 3> dims) const {
    executor::GridOutput out;
    out.dims = dims;
    out.mean.resize(n_voxels_);
    out.std.resize(n_voxels_);
    const double n = frames_or_nan();
    for (std::size_t v = 0; v < n_voxels_; ++v) {
        const auto [sum, square] = sums_of(v);
        std::tie(out.mean[v], out.std[v]) = moments(sum, square, n);
    }
    out.first = first_;
    out.last = last_;
    out.min = min_;
    out.max = max_;
    return out;
}

executor::GridOutput VoxelStats::take_output(std::array<std::size_t, 3> dims, std::optional<float> scale) {
    // The sums become the mean and deviation in place, and every grid is moved, not copied: the
    // peak is the output's own size.
    const double n = frames_or_nan();
    // An empty voxel's mean and deviation are zero, as its sums are (a finite scale keeps them).
    const bool skip_empty = n_frames_ != 0 && (!scale || std::isfinite(*scale));
    for (std::size_t v = 0; v < n_voxels_; ++v) {
        if (skip_empty && sum_[v] == 0.0f && square_[v] == 0.0f) continue;
        const auto [sum, square] = sums_of(v);
        auto [mean, spread] = moments(sum, square, n);
        if (scale) {
            mean *= *scale;
            spread *= *scale;
        }
        sum_[v] = mean;
        square_[v] = spread;
    }
    executor::GridOutput out;
    out.dims = dims;
    out.mean = std::move(sum_);
    out.std = std::move(square_);
    out.first = std::move(first_);
    out.last = std::move(last_);
    out.min = std::move(min_);
    out.max = std::move(max_);
    reset(0);
    return out;
}

struct WaterCountGpuState {
    quor_gpu::GpuSelection selection;
    quor_gpu::DeviceBuffer<std::uint32_t> counts;
};

WaterCountPlan::WaterCountPlan(quor_core::Selection selection, quor_core::Selection center, Vec3d3 box_unit,
                               Vec3d3 region_size)
    : selection_(std::move(selection)), center_(std::move(center)), unit_(box_unit), region_(region_size) {
    dims_ = voxel_dims(unit_, region_);
    const double total = static_cast<double>(dims_[0]) * static_cast<double>(dims_[1]) * static_cast<double>(dims_[2]);
    n_voxels_ = total <= static_cast<double>(kMaxVoxels) ? dims_[0] * dims_[1] * dims_[2] : 0;
}
WaterCountPlan::~WaterCountPlan() = default;
WaterCountPlan::WaterCountPlan(WaterCountPlan&&) noexcept = default;

void WaterCountPlan::init(const System& system, const executor::Device& device) {
    if (n_voxels_ == 0) throw TrajError::mismatch("voxel grid is too large");
    check_atoms(selection_, center_, system.n_atoms());
    stats_.reset(n_voxels_);
    gpu_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        for (const std::size_t d : dims_)
            if (d >= (std::size_t{1} << 31)) throw TrajError::mismatch("voxel grid is too large");
        gpu_ = std::make_unique<WaterCountGpuState>(
            WaterCountGpuState{gpu->selection(selection_.view()), gpu->alloc_counts_u32(n_voxels_)});
    }
}

void WaterCountPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (gpu && gpu_) {
        if (chunk.n_frames == 0) return;
        const quor_gpu::GpuCoords coords = gpu->upload_coords(quor_gpu::convert_coords(chunk.coords));
        auto f32 = [](const std::array<double, 3>& v) {
            return std::array<float, 3>{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
        };
        const std::array<int, 3> dims{static_cast<int>(dims_[0]), static_cast<int>(dims_[1]), static_cast<int>(dims_[2])};
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            gpu->reset_counts_u32(gpu_->counts);
            gpu->water_count_frame(coords, static_cast<int>(chunk.n_atoms), static_cast<int>(f), gpu_->selection,
                                   static_cast<float>(length_scale), f32(region_corner(chunk, f, center_.view(), shift, length_scale)), f32(unit_),
                                   f32(covered_extent(unit_, dims_)),
                                   dims, gpu_->counts);
            stats_.add(gpu->read_counts_u32(gpu_->counts));
        }
        return;
    }
    std::vector<std::size_t> hits;
    hits.reserve(selection_.size());
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        hits.clear();
        const std::array<double, 3> c = region_corner(chunk, f, center_.view(), shift, length_scale);
        const auto rows = chunk.frame(f);
        for (const std::uint32_t a : selection_.view()) {
            std::array<double, 3> p;
            for (int k = 0; k < 3; ++k) p[k] = static_cast<double>(rows[a][k]) * length_scale - c[k];
            if (const auto idx = voxel_of(p, unit_, dims_))
                hits.push_back((*idx)[0] + dims_[0] * ((*idx)[1] + dims_[1] * (*idx)[2]));
        }
        stats_.add_hits(hits);
    }
}

executor::PlanOutput WaterCountPlan::finalize(std::optional<float> scale) { return stats_.take_output(dims_, scale); }

void VolmapPlan::init(const System& system, const executor::Device& device) {
    if (!(volume_ > 0.0)) throw TrajError::mismatch(std::string(tag_) + " requires positive voxel volume");
    counts_.init(system, device);
}

executor::PlanOutput VolmapPlan::finalize() { return counts_.finalize(static_cast<float>(1.0 / volume_)); }

// ---- Free volume ---------------------------------------------------------------------------------

void FreeVolumePlan::init(const System& system, const executor::Device&) {
    check_atoms(selection_, center_, system.n_atoms());
    const Vec3d3 unit = unit_.value_or(Vec3d3{1.0, 1.0, 1.0});
    if (!region_) {
        const auto& ref = system.positions0();
        const auto atoms = center_.view();
        if (!ref || atoms.empty() || std::any_of(atoms.begin(), atoms.end(), [&](std::uint32_t a) { return a >= ref->size(); }))
            throw TrajError::mismatch(
                "free_volume could not auto-detect region_size: no positions available. Please provide region_size "
                "explicitly or ensure the system has initial coordinates.");
        Vec3d3 region{};
        for (int k = 0; k < 3; ++k) {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (const std::uint32_t a : atoms) {
                lo = std::min(lo, static_cast<double>((*ref)[a][k]));
                hi = std::max(hi, static_cast<double>((*ref)[a][k]));
            }
            const double pad = 0.1 * (hi - lo);
            region[k] = std::max((hi + pad) - (lo - pad), 1.0);
        }
        region_ = region;
    }
    for (const double u : unit)
        if (!(u > 0.0)) throw TrajError::mismatch("free_volume requires positive box_unit");
    for (const double r : *region_)
        if (!(r > 0.0)) throw TrajError::mismatch("free_volume requires positive region_size");
    dims_ = voxel_dims(unit, *region_);
    if (static_cast<double>(dims_[0]) * static_cast<double>(dims_[1]) * static_cast<double>(dims_[2]) >
        static_cast<double>(kMaxVoxels))
        throw TrajError::mismatch("voxel grid is too large");
    unit_ = unit;
    if (!shift) shift = Vec3d3{(*region_)[0] / 2, (*region_)[1] / 2, (*region_)[2] / 2};
    stats_.reset(dims_[0] * dims_[1] * dims_[2]);
}

void FreeVolumePlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const Vec3d3& u = *unit_;
    const std::size_t nx = dims_[0], ny = dims_[1];
    std::vector<std::uint32_t> free(nx * ny * dims_[2]);
    const double w = probe_radius, w2 = w * w;
    std::array<long, 3> reach{};
    for (int k = 0; k < 3; ++k) reach[k] = w > 0.0 ? static_cast<long>(std::ceil(w / u[k])) : 0;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::fill(free.begin(), free.end(), 1u);
        const std::array<double, 3> c = region_corner(chunk, f, center_.view(), *shift, length_scale);
        const auto rows = chunk.frame(f);
        for (const std::uint32_t a : selection_.view()) {
            std::array<double, 3> p;
            for (int k = 0; k < 3; ++k) p[k] = static_cast<double>(rows[a][k]) * length_scale - c[k];
            if (!(w > 0.0)) {
                if (const auto idx = voxel_of(p, u, dims_)) free[(*idx)[0] + nx * ((*idx)[1] + ny * (*idx)[2])] = 0;
                continue;
            }
            // The voxel centres within the probe's reach, whether or not the atom itself lies in
            // the region: an atom just outside a face still occupies the centres next to it.
            bool reaches = true;
            auto range = [&](int k) {
                if (!std::isfinite(p[k])) {
                    reaches = false;
                    return std::pair{0L, -1L};
                }
                const double cells = std::floor(p[k] / u[k]);
                const double last = static_cast<double>(dims_[k]) - 1.0;
                const double lo = std::max(cells - static_cast<double>(reach[k]), 0.0);
                const double hi = std::min(cells + static_cast<double>(reach[k]), last);
                if (lo > hi) reaches = false;
                return std::pair{static_cast<long>(lo), static_cast<long>(hi)};
            };
            const auto [x0, x1] = range(0);
            const auto [y0, y1] = range(1);
            const auto [z0, z1] = range(2);
            if (!reaches) continue;
            for (long jz = z0; jz <= z1; ++jz) {
                const double dz = (static_cast<double>(jz) + 0.5) * u[2] - p[2];
                if (dz * dz > w2) continue;
                for (long jy = y0; jy <= y1; ++jy) {
                    const double dy = (static_cast<double>(jy) + 0.5) * u[1] - p[1];
                    if (dz * dz + dy * dy > w2) continue;
                    for (long jx = x0; jx <= x1; ++jx) {
                        const double dx = (static_cast<double>(jx) + 0.5) * u[0] - p[0];
                        if (dx * dx + dy * dy + dz * dz <= w2)
                            free[static_cast<std::size_t>(jx) + nx * (static_cast<std::size_t>(jy) + ny * static_cast<std::size_t>(jz))] = 0;
                    }
                }
            }
        }
        stats_.add(free);
    }
}

}  // namespace quor_engine::plans
