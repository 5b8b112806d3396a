// Angle and dihedral plans over selection centres.

#include "quor_engine/plans/geometry/angle.hpp"

#include <algorithm>
#include <utility>

#include "quor_core/centers.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/geometry_math.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using executor::Series;
using quor_core::FrameChunk;
using quor_core::System;

// Measures one angle or one dihedral per frame between the centres of three or four atom
// selections. init prepares one of two routes: site groups uploaded to the device, or, without a
// GPU, a compact atom list in SiteRows so that just the rows of the sites need to be read.
// process_chunk works on whole frames, on the device where it can and otherwise on the host, while
// process_chunk_selected expects rows in the order of that list. Both append to values_ in frame
// order and finalize hands the series over, so init comes before the first chunk.
struct SiteGpuState {
    SiteGroups sites;
};

namespace {

template <std::size_t N>
std::array<Vec3d, N> sites(const std::array<quor_core::Selection, N>& sels, const FrameChunk& chunk, std::size_t f,
                           const System& system, bool mass_weighted) {
    std::array<Vec3d, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = quor_core::center_of_selection(chunk, f, sels[i].view(), system.atoms().masses, mass_weighted);
    return out;
}

template <std::size_t N>
std::unique_ptr<SiteGpuState> site_state(const executor::Device& device, const System& system,
                                         const std::array<quor_core::Selection, N>& sels, bool mass_weighted) {
    // A null state is how the rest of the plan learns that there is no device: init then builds
    // the row list instead, and process_chunk takes the host loop.
    if (!device.gpu()) return nullptr;
    std::array<std::span<const std::uint32_t>, N> lists;
    for (std::size_t i = 0; i < N; ++i) lists[i] = sels[i].view();
    return std::make_unique<SiteGpuState>(SiteGpuState{upload_site_groups(*device.gpu(), system, lists, mass_weighted)});
}

// The sites of every frame of the chunk, computed on the device.
std::vector<quor_gpu::Float4> device_sites(const quor_gpu::GpuContext& gpu, const SiteGpuState& state,
                                           const FrameChunk& chunk) {
    const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
    return site_centres(gpu, state.sites, coords, chunk);
}

}  // namespace

// Fills three matching members: atoms is the list to read, masses[i] belongs to atoms[i], and
// sites[s] holds the positions of site s within atoms. Leaving atoms empty signals that whole
// frames have to be read.
void SiteRows::build(std::span<const quor_core::Selection> sels, const System& system, bool mass_weighted) {
    atoms.clear();
    sites.clear();
    masses.clear();
    const std::span<const float> system_masses = system.atoms().masses;
    // The whole-frame centre passes over atoms outside the frame, and with its weights over atoms
    // without a mass; a list of the sites' atoms cannot: such sites read whole frames.
    const std::size_t limit = mass_weighted ? std::min(system.n_atoms(), system_masses.size()) : system.n_atoms();
    // The check runs over the whole input before anything is added, so a rejected list leaves the
    // three members empty rather than half built. With 100 atoms and 80 masses, atom 90 is
    // accepted for plain centres but rejected for mass-weighted ones.
    for (const quor_core::Selection& sel : sels)
        for (const std::uint32_t a : sel.view())
            if (a >= limit) return;
    AtomUnion listed;
    for (const quor_core::Selection& sel : sels) sites.push_back(listed.add(sel.view()));
    atoms = listed.take();
    masses.reserve(atoms.size());
    // The zero can occur just for unweighted centres, since with weighting the limit above has
    // already ruled out atoms without a mass; it keeps masses as long as atoms.
    for (const std::uint32_t a : atoms) masses.push_back(a < system_masses.size() ? system_masses[a] : 0.0f);
}

std::optional<std::span<const std::uint32_t>> SiteRows::io_selection() const {
    if (atoms.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(atoms);
}

// The chunk must hold the rows in the order of atoms, since sites[i] and masses are indexed by
// position in that list, not by atom number. Frames lie one after another: with 5 atoms per frame,
// frame 2 starts at row 10.
Vec3d SiteRows::centre(std::size_t i, const FrameChunk& chunk, std::size_t frame, bool mass_weighted) const {
    // The same sums in the same order as over the whole frame: each site's atoms in selection order,
    // weighed by the same masses.
    const std::span<const quor_core::Row4> rows =
        std::span<const quor_core::Row4>(chunk.coords).subspan(frame * chunk.n_atoms, chunk.n_atoms);
    return quor_core::center_of_coords(rows, sites[i], masses, mass_weighted);
}

AnglePlan::AnglePlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                     bool mass_weighted, bool pbc, bool degrees)
    : sels_{std::move(sel_a), std::move(sel_b), std::move(sel_c)},
      mass_weighted_(mass_weighted),
      pbc_(pbc),
      degrees_(degrees) {}
AnglePlan::~AnglePlan() = default;
AnglePlan::AnglePlan(AnglePlan&&) noexcept = default;

void AnglePlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    gpu_state_.reset();
    gpu_state_ = site_state(device, system, sels_, mass_weighted_);
    rows_ = {};
    // The list serves host reads alone; with a device state it stays empty, because the device
    // path works on whole frames.
    if (!gpu_state_) rows_.build(sels_, system, mass_weighted_);
}

void AnglePlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    // A chunk that fails device_images falls through to the host loop, so one run can mix both
    // routes while values_ stays in frame order.
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const std::vector<quor_gpu::Float4> sites = device_sites(*device.gpu(), *gpu_state_, chunk);
        const std::vector<quor_gpu::Float4> boxes = quor_gpu::convert_coords(chunk_boxes(chunk, pbc_));
        const std::vector<float> v = device.gpu()->angle_from_coms(sites, chunk.n_frames, boxes, degrees_);
        values_.insert(values_.end(), v.begin(), v.end());
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto [a, b, c] = sites(sels_, chunk, f, system, mass_weighted_);
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        // Both legs are taken from b, so the angle is the one at the second site; they are imaged
        // separately, after the centres have been formed.
        const Vec3d u = image.delta(b, a);
        const Vec3d v = image.delta(b, c);
        values_.push_back(quor_core::angle_from_vectors(u, v, degrees_));
    }
}

void AnglePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                       const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d a = rows_.centre(0, chunk, f, mass_weighted_);
        const Vec3d b = rows_.centre(1, chunk, f, mass_weighted_);
        const Vec3d c = rows_.centre(2, chunk, f, mass_weighted_);
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        values_.push_back(quor_core::angle_from_vectors(image.delta(b, a), image.delta(b, c), degrees_));
    }
}

// The exchange leaves values_ empty, so a second call would return an empty series instead of
// repeating the first.
executor::PlanOutput AnglePlan::finalize() { return Series{std::exchange(values_, {})}; }

DihedralPlan::DihedralPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                           quor_core::Selection sel_d, bool mass_weighted, bool pbc, bool degrees, bool range360)
    : sels_{std::move(sel_a), std::move(sel_b), std::move(sel_c), std::move(sel_d)},
      mass_weighted_(mass_weighted),
      pbc_(pbc),
      degrees_(degrees),
      range360_(range360) {}
DihedralPlan::~DihedralPlan() = default;
DihedralPlan::DihedralPlan(DihedralPlan&&) noexcept = default;

void DihedralPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    gpu_state_.reset();
    gpu_state_ = site_state(device, system, sels_, mass_weighted_);
    rows_ = {};
    if (!gpu_state_) rows_.build(sels_, system, mass_weighted_);
}

void DihedralPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const std::vector<quor_gpu::Float4> sites = device_sites(*device.gpu(), *gpu_state_, chunk);
        const std::vector<quor_gpu::Float4> boxes = quor_gpu::convert_coords(chunk_boxes(chunk, pbc_));
        const std::vector<float> v =
            device.gpu()->dihedral_from_coms(sites, chunk.n_frames, boxes, degrees_, range360_);
        values_.insert(values_.end(), v.begin(), v.end());
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Sites keep the constructor's order, with b and c as the middle pair. They are passed on
        // unimaged, together with the chunk and frame they came from.
        const auto [a, b, c, d] = sites(sels_, chunk, f, system, mass_weighted_);
        values_.push_back(dihedral_value(a, b, c, d, pbc_, &chunk, f, degrees_, range360_));
    }
}

void DihedralPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                          const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::array<Vec3d, 4> s;
        for (std::size_t i = 0; i < 4; ++i) s[i] = rows_.centre(i, chunk, f, mass_weighted_);
        values_.push_back(dihedral_value(s[0], s[1], s[2], s[3], pbc_, &chunk, f, degrees_, range360_));
    }
}

executor::PlanOutput DihedralPlan::finalize() { return Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
