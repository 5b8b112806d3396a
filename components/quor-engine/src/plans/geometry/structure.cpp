// Atom mapping, structure checks and stripping.

#include "quor_engine/plans/geometry/structure.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/growth.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/centers.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;

// One state type serves three plans, each filling only its part: the atom map uploads both
// selections, stripping only the first, and the chirality check only the site groups, which is why
// those are optional.
struct StructureGpuState {
    quor_gpu::GpuSelection a, b;
    std::optional<SiteGroups> sites;
};

namespace {

// Turns an empty selection into no selection at all. The plans that use it pair this with a
// process_chunk that reads no coordinates, so an empty selection still yields a result with the
// right number of frames.
std::optional<std::span<const std::uint32_t>> nonempty(const quor_core::Selection& s) {
    if (s.size() == 0) return std::nullopt;
    return s.view();
}

}  // namespace

// ---- AtomMapPlan ----------------------------------------------------------------------------------

AtomMapPlan::AtomMapPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool pbc)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), pbc_(pbc) {}
// The destructor and move constructor are defined here because StructureGpuState is complete only
// in this file, and destroying the held state needs its full type.
AtomMapPlan::~AtomMapPlan() = default;
AtomMapPlan::AtomMapPlan(AtomMapPlan&&) noexcept = default;

// Clears what an earlier run left, so the same plan can run again. On a GPU both selections are
// uploaded once here and then reused for each chunk.
void AtomMapPlan::init(const System&, const executor::Device& device) {
    values_.clear();
    n_frames_ = 0;
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        auto state = std::make_unique<StructureGpuState>();
        state->a = gpu->selection(sel_a_.view());
        state->b = gpu->selection(sel_b_.view());
        gpu_state_ = std::move(state);
    }
}

// Appends, frame by frame, one value for each atom of the first selection: the index of the
// nearest atom of the second. Each way through must add n_frames * a.size() values and advance
// n_frames_ by the chunk's frames, or the matrix built in finalize would not match its stated
// shape.
void AtomMapPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    const std::span<const std::uint32_t> a = sel_a_.view(), b = sel_b_.view();
    // Rows have no columns here, so only the frame count moves and the result is an n by 0 matrix.
    if (a.empty()) {
        n_frames_ += chunk.n_frames;
        return;
    }
    // With no candidates there is no nearest atom, and -1 marks this, as it cannot be an atom
    // index. Four frames of 3 atoms append 12 such values.
    if (b.empty()) {
        values_.insert(values_.end(), chunk.n_frames * a.size(), -1.0f);
        n_frames_ += chunk.n_frames;
        return;
    }
    // Having a GPU is not enough: device_images must also accept the chunk with this pbc setting.
    // Otherwise the chunk falls through to the loop below, so one run may mix both ways.
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const std::vector<float> out =
            device.gpu()->atom_map_pairs(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->a,
                                         gpu_state_->b, quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)));
        values_.insert(values_.end(), out.begin(), out.end());
        n_frames_ += chunk.n_frames;
        return;
    }
    // Every pair is measured: a frame of thousands of atoms in a triclinic cell takes seconds.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        // The image is built once per frame, since the box may change from one frame to the next.
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        const std::span<const Row4> rows = chunk.frame(f);
        for (const std::uint32_t i : a) {
            // Counts the pairs about to be measured rather than the atoms, so the spacing of
            // cancel checks follows the real work however long the second selection is.
            poll.tick(b.size());
            double best = std::numeric_limits<double>::infinity();
            // Starting from a real candidate means a valid index comes out even if no distance
            // compares below infinity, as happens when the coordinates are NaN.
            std::uint32_t winner = b.front();
            for (const std::uint32_t k : b) {
                Vec3d d{};
                for (int x = 0; x < 3; ++x) d[x] = static_cast<double>(rows[k][x] - rows[i][x]);
                const double r = norm(image(d));
                // The strict comparison lets the earlier candidate win a tie: with candidates 7
                // then 2, both at distance 3.0, the answer is 7. A NaN distance never wins.
                if (r < best) {
                    best = r;
                    winner = k;
                }
            }
            // Stores the atom's own index, not its place in the selection: if the second of
            // candidates {5, 9} is nearest, 9 is stored.
            values_.push_back(static_cast<float>(winner));
        }
        ++n_frames_;
    }
}

executor::PlanOutput AtomMapPlan::finalize() {
    return executor::Matrix{std::exchange(values_, {}), n_frames_, sel_a_.size()};
}

// ---- CheckChiralityPlan ---------------------------------------------------------------------------

CheckChiralityPlan::CheckChiralityPlan(std::vector<std::array<quor_core::Selection, 4>> centers, bool mass_weighted)
    : centers_(std::move(centers)), mass_weighted_(mass_weighted) {}
CheckChiralityPlan::~CheckChiralityPlan() = default;
CheckChiralityPlan::CheckChiralityPlan(CheckChiralityPlan&&) noexcept = default;

// The four selections of each centre are laid end to end, so centre c owns lists 4c to 4c+3. The
// GPU volume step depends on this grouping. Mass weighting is settled at upload, not per chunk.
void CheckChiralityPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    n_frames_ = 0;
    gpu_state_.reset();
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu || centers_.empty()) return;
    std::vector<std::span<const std::uint32_t>> lists;
    for (const auto& c : centers_)
        for (const auto& s : c) lists.push_back(s.view());
    auto state = std::make_unique<StructureGpuState>();
    state->sites = upload_site_groups(*gpu, system, lists, mass_weighted_);
    gpu_state_ = std::move(state);
}

void CheckChiralityPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    // Without centres init uploads nothing, and counting the frames still gives finalize its n by
    // 0 shape.
    if (centers_.empty()) {
        n_frames_ += chunk.n_frames;
        return;
    }
    if (gpu_state_ && device.gpu()) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        // Two steps on the GPU: the sites are first reduced to their centres, then each group of
        // four centres becomes one signed volume, in the same frame-then-centre order as the loop
        // below.
        const std::vector<quor_gpu::Float4> centres = site_centres(gpu, *gpu_state_->sites, coords, chunk);
        const std::vector<float> v = gpu.chirality_volume(centres, chunk.n_frames, centers_.size());
        values_.insert(values_.end(), v.begin(), v.end());
        n_frames_ += chunk.n_frames;
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        for (const auto& c : centers_) {
            std::array<Vec3d, 4> p{};
            for (int k = 0; k < 4; ++k)
                p[k] = quor_core::center_of_selection(chunk, f, c[k].view(), system.atoms().masses, mass_weighted_);
            // The triple product (ab x ac) . ad is six times the signed volume of the tetrahedron,
            // and its sign tells the handedness. With p[0] at the origin and the others on the
            // unit x, y and z axes it is +1; swapping any two points makes it -1. Four points in
            // one plane give 0. The edges are plain differences, with no periodic image taken.
            const Vec3d ab = quor_core::sub(p[1], p[0]), ac = quor_core::sub(p[2], p[0]), ad = quor_core::sub(p[3], p[0]);
            values_.push_back(static_cast<float>(quor_core::dot(quor_core::cross(ab, ac), ad)));
        }
        ++n_frames_;
    }
}

executor::PlanOutput CheckChiralityPlan::finalize() {
    return executor::Matrix{std::exchange(values_, {}), n_frames_, centers_.size()};
}

// ---- CheckStructurePlan ---------------------------------------------------------------------------

void CheckStructurePlan::init(const System&, const executor::Device&) { values_.clear(); }

std::optional<std::span<const std::uint32_t>> CheckStructurePlan::io_selection() const { return nonempty(selection_); }

// The route for whole frames, which io_selection asks for when the selection is empty: no atoms
// are checked, so each frame reports zero bad ones.
void CheckStructurePlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    values_.insert(values_.end(), chunk.n_frames, 0.0f);
}

// The chunk's rows are already the selected atoms, so each row is checked and the index list is
// not needed.
void CheckStructurePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                                const System&, const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::size_t bad = 0;
        // An atom counts once however many of its coordinates are not finite: (NaN, inf, 0) adds
        // 1, not 2. The fourth value of the row is not looked at.
        for (const Row4& r : chunk.frame(f))
            if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) ++bad;
        values_.push_back(static_cast<float>(bad));
    }
}

executor::PlanOutput CheckStructurePlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

// ---- Stripping ------------------------------------------------------------------------------------

StripPlan::StripPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
StripPlan::~StripPlan() = default;
StripPlan::StripPlan(StripPlan&&) noexcept = default;

void StripPlan::init(const System&, const executor::Device& device) {
    values_.clear();
    gpu_state_.reset();
    // Only the first selection is filled; the second and the site groups stay empty for this plan.
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<StructureGpuState>(StructureGpuState{gpu->selection(selection_.view()), {}, {}});
}

void StripPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (gpu_state_ && device.gpu()) {
        const std::vector<float> out =
            device.gpu()->gather_selection(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->a);
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        // Copies x, y and z and drops the row's fourth value. Atoms come out in selection order,
        // so 2 frames of 5 selected atoms append 30 floats.
        for (const std::uint32_t a : selection_.view()) values_.insert(values_.end(), rows[a].begin(), rows[a].begin() + 3);
    }
}

executor::PlanOutput StripPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

void StripTrajectoryPlan::init(const System&, const executor::Device&) {
    values_.clear();
    frames_.reset(selection_.size());
}

std::optional<std::span<const std::uint32_t>> StripTrajectoryPlan::io_selection() const {
    return nonempty(selection_);
}

// Reached with an empty selection: there are no coordinates to keep, but the frames themselves are
// still recorded.
void StripTrajectoryPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    frames_.record(chunk);
}

void StripTrajectoryPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                                 const System&, const executor::Device&) {
    // The frames lie back to back in the chunk, so a single span covers them all and the copy
    // needs no loop over frames.
    const std::span<const Row4> rows(chunk.coords.data(), chunk.n_frames * chunk.n_atoms);
    // Room for the run at once where its frames are known; else the list grows as plain lists do.
    if (const std::size_t expected = run_values(frames_room_, chunk.n_atoms * 3); expected != 0)
        reserve_more(values_, rows.size() * 3, expected);
    else
        quor_core::reserve_more_of(values_, rows.size() * 3);
    for (const Row4& r : rows) values_.insert(values_.end(), r.begin(), r.begin() + 3);
    frames_.record(chunk);
}

// Hands the coordinates to the frame records, which were kept chunk by chunk alongside them, and
// leaves the list empty.
executor::PlanOutput StripTrajectoryPlan::finalize() { return frames_.take(std::exchange(values_, {})); }

}  // namespace quor_engine::plans
