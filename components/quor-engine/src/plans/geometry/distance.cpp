// Distance and centre plans.

#include "quor_engine/plans/geometry/distance.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "plans/stats/pair_walk.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"
#include "quor_core/growth.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/centers.hpp"
#include "quor_core/error.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/pbc_math.hpp"

namespace quor_engine::plans {

using executor::Matrix;
using executor::Series;
using quor_core::TrajError;

// Both DistancePlan and LowestCurvePlan hold this state. The groups follow the order in which
// two_site_state lists them, A first and B second, and both come from one upload per init.
struct DistanceGpuState {
    SiteGroups sites;
};
// The two sides stay separate device selections, made once in init and reused for each chunk,
// since the kernel forms the product of a and b itself.
struct PairwiseGpuState {
    quor_gpu::GpuSelection a, b;
};
struct CenterGpuState {
    SiteGroups sites;
};
// The selection is needed by both per-atom plans, the reference only by DistanceToReferencePlan.
// DistanceToPointPlan leaves it empty, while DistanceToReferencePlan::upload always fills it,
// which is why that plan dereferences it without a test.
struct PerAtomGpuState {
    quor_gpu::GpuSelection selection;
    std::optional<quor_gpu::GpuReference> reference;
};

namespace {

// |c_b - c_a| with the minimum image of `frame` when `pbc`.
double centre_distance(const Vec3d& ca, const Vec3d& cb, const FrameChunk& chunk, std::size_t f, bool pbc) {
    // The image is taken for frame f itself, because the box can differ from frame to frame. With
    // pbc in a cubic box of edge 10, centres at x = 1 and x = 9 are 2 apart, not 8. The order of
    // ca and cb does not matter here, as only the length is kept.
    return norm(frame_minimum_image(chunk, f, pbc).delta(ca, cb));
}

// These masses are indexed by system atom number, so they go with the original selections on whole
// frames. Positions local to an IO list need the gathered preferred_weights_ instead.
std::span<const float> distance_system_masses(const System& system) { return system.atoms().masses; }

// A null result means there is no GPU, and process_chunk then takes its CPU loop.
std::unique_ptr<DistanceGpuState> two_site_state(const Device& device, const System& system, const Selection& a,
                                                 const Selection& b, bool mass_weighted) {
    if (!device.gpu()) return nullptr;
    // The order of this array fixes which centre is A and which is B in each frame's pair.
    const std::span<const std::uint32_t> lists[] = {a.view(), b.view()};
    return std::make_unique<DistanceGpuState>(DistanceGpuState{upload_site_groups(*device.gpu(), system, lists, mass_weighted)});
}

}  // namespace

// Averages every row of the frame, so the chunk must hold exactly the selected atoms, in the order
// in which weights was gathered. Masses 1 and 3 at x = 0 and x = 4 give a sum of 12 and a total of
// 4, so the centre is at 3. The fallback for a group without mass calls this function again with
// mass_weighted false, so it recurses at most once.
Vec3d center_of_all_selected_chunk(const FrameChunk& chunk, std::size_t frame, std::span<const float> weights,
                                   bool mass_weighted) noexcept {
    Vec3d sum{};
    double total = 0.0;
    const std::span<const Row4> rows = chunk.frame(frame);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        // A row beyond the end of weights counts with weight 1 instead of reading past the span.
        const double w = mass_weighted && j < weights.size() ? weights[j] : 1.0;
        for (int k = 0; k < 3; ++k) sum[k] += w * rows[j][k];
        total += w;
    }
    // A massless group takes its geometric centre.
    if (mass_weighted && !(total > 0.0)) return center_of_all_selected_chunk(chunk, frame, weights, false);
    // Unweighted, the total equals the number of rows, so it is zero only for a frame without
    // atoms. The origin is returned to avoid dividing by zero.
    if (total == 0.0) return {0.0, 0.0, 0.0};
    return {sum[0] / total, sum[1] / total, sum[2] / total};
}

// ---- DistancePlan -----------------------------------------------------------------------------------

DistancePlan::DistancePlan(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), mass_weighted_(mass_weighted), pbc_(pbc) {
    // The layout gives one atom list to read for both selections, plus the places of A and B
    // within that list. The local indices are valid only against chunks and weights laid out in
    // that same order.
    PairwiseIoLayout layout = build_pairwise_io_layout(sel_a_.view(), sel_b_.view());
    preferred_atoms_ = std::move(layout.atoms);
    local_a_ = narrow_positions(layout.positions_a);
    local_b_ = narrow_positions(layout.positions_b);
}
// The destructor and move constructor are defaulted here, where DistanceGpuState is a complete
// type, because destroying the owned state needs its full definition.
DistancePlan::~DistancePlan() = default;
DistancePlan::DistancePlan(DistancePlan&&) noexcept = default;

// Clears what an earlier run left, so the same plan can be started again. It has to run before any
// chunk, as the weights and the choice of reading mode are set here.
void DistancePlan::init(const System& system, const Device& device) {
    values_.clear();
    preferred_weights_ = gather_weights(system, preferred_atoms_);
    // Reduced reading is offered on the CPU only. The GPU groups are built from the original
    // selections, whose indices refer to whole frames.
    selected_io_ = device.is_cpu();
    // Dropping the old state first frees its device memory before the new upload. The assignment
    // alone would keep both alive for a moment.
    gpu_state_.reset();
    gpu_state_ = two_site_state(device, system, sel_a_, sel_b_, mass_weighted_);
}

// No value asks for whole frames, which then arrive through process_chunk. Otherwise the span
// borrows preferred_atoms_, so it lasts only as long as the plan keeps that vector unchanged.
std::optional<std::span<const std::uint32_t>> DistancePlan::io_selection() const {
    if (!selected_io_) return std::nullopt;
    return std::span<const std::uint32_t>(preferred_atoms_);
}

void DistancePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                          const System&, const Device&) {
    // The local positions mean nothing against another atom list, so the list is compared before
    // any row is read.
    check_io_list(atoms, preferred_atoms_, "distance selected chunk does not match expected IO selection");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // One local index picks both the row in the chunk and the entry in preferred_weights_,
        // since both follow the order of preferred_atoms_.
        const Vec3d ca = quor_core::center_of_selection(chunk, f, local_a_, preferred_weights_, mass_weighted_);
        const Vec3d cb = quor_core::center_of_selection(chunk, f, local_b_, preferred_weights_, mass_weighted_);
        values_.push_back(static_cast<float>(centre_distance(ca, cb, chunk, f, pbc_)));
    }
}

void DistancePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
    // The choice is made anew for each chunk: without uploaded state, without a GPU, or when
    // device_images turns the chunk down, the loop below handles it. Both paths append one value
    // per frame in frame order, so a run may mix them.
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::vector<quor_gpu::Float4> centres = site_centres(gpu, gpu_state_->sites, coords, chunk);
        const std::vector<Row4> boxes = chunk_boxes(chunk, pbc_);
        const std::vector<float> d = gpu.distance_from_coms(centres, chunk.n_frames, quor_gpu::convert_coords(boxes));
        values_.insert(values_.end(), d.begin(), d.end());
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Whole frames are indexed by system atom number, hence the original selections and the
        // system-wide masses rather than the local ones.
        const Vec3d ca = quor_core::center_of_selection(chunk, f, sel_a_.view(), distance_system_masses(system), mass_weighted_);
        const Vec3d cb = quor_core::center_of_selection(chunk, f, sel_b_.view(), distance_system_masses(system), mass_weighted_);
        values_.push_back(static_cast<float>(centre_distance(ca, cb, chunk, f, pbc_)));
    }
}

// The exchange hands over the buffer and leaves values_ empty, so no result is delivered twice.
PlanOutput DistancePlan::finalize() { return Series{std::exchange(values_, {})}; }

// ---- LowestCurvePlan --------------------------------------------------------------------------------

LowestCurvePlan::LowestCurvePlan(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), mass_weighted_(mass_weighted), pbc_(pbc) {}
LowestCurvePlan::~LowestCurvePlan() = default;
LowestCurvePlan::LowestCurvePlan(LowestCurvePlan&&) noexcept = default;

void LowestCurvePlan::init(const System& system, const Device& device) {
    // Starting from infinity lets the first finite distance win without a special case.
    min_distance_ = std::numeric_limits<double>::infinity();
    seen_ = false;
    gpu_state_.reset();
    gpu_state_ = two_site_state(device, system, sel_a_, sel_b_, mass_weighted_);
}

void LowestCurvePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::vector<quor_gpu::Float4> centres = site_centres(gpu, gpu_state_->sites, coords, chunk);
        const std::vector<Row4> boxes = chunk_boxes(chunk, pbc_);
        // The device reduces the whole chunk to a single minimum, so only one float comes back.
        // Chunk minima of 4.2, 3.1 and 5.0 leave 3.1 in min_distance_.
        const float d = gpu.distance_from_coms_min(centres, chunk.n_frames, quor_gpu::convert_coords(boxes));
        // A result that is not finite is dropped and does not count as seen, so it cannot disturb
        // the minimum held from other chunks.
        if (std::isfinite(d)) {
            min_distance_ = std::min(min_distance_, static_cast<double>(d));
            seen_ = true;
        }
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d ca = quor_core::center_of_selection(chunk, f, sel_a_.view(), distance_system_masses(system), mass_weighted_);
        const Vec3d cb = quor_core::center_of_selection(chunk, f, sel_b_.view(), distance_system_masses(system), mass_weighted_);
        const double d = centre_distance(ca, cb, chunk, f, pbc_);
        // A NaN distance fails this comparison and leaves the minimum alone. The frame still sets
        // seen_, which is why finalize also tests that the minimum is finite.
        if (d < min_distance_) min_distance_ = d;
        seen_ = true;
    }
}

PlanOutput LowestCurvePlan::finalize() {
    // The series has exactly one value even when no frame arrived. The starting infinity never
    // gets out: it is replaced by 0.
    const float v = seen_ && std::isfinite(min_distance_) ? static_cast<float>(min_distance_) : 0.0f;
    return Series{{v}};
}

// ---- DistanceVectorPlan -----------------------------------------------------------------------------

DistanceVectorPlan::DistanceVectorPlan(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), mass_weighted_(mass_weighted), pbc_(pbc) {
    PairwiseIoLayout layout = build_pairwise_io_layout(sel_a_.view(), sel_b_.view());
    preferred_atoms_ = std::move(layout.atoms);
    local_a_ = narrow_positions(layout.positions_a);
    local_b_ = narrow_positions(layout.positions_b);
}

void DistanceVectorPlan::init(const System& system, const Device&) {
    values_.clear();
    n_frames_ = 0;
    preferred_weights_ = gather_weights(system, preferred_atoms_);
    // The indices are tested once against the system here, before any frame is processed.
    check_atoms_in_range(sel_a_.view(), system.n_atoms(), "distance_vector atom index out of range");
    check_atoms_in_range(sel_b_.view(), system.n_atoms(), "distance_vector atom index out of range");
}

// Appends x, y and z of the vector from A to B for each frame. Without pbc, centres (1, 2, 3) and
// (4, 6, 3) append 3, 4, 0. Swapping the two centres would flip every sign.
void DistanceVectorPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                                const System&, const Device&) {
    check_io_list(atoms, preferred_atoms_, "distance_vector selected chunk does not match expected IO selection");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d ca = quor_core::center_of_selection(chunk, f, local_a_, preferred_weights_, mass_weighted_);
        const Vec3d cb = quor_core::center_of_selection(chunk, f, local_b_, preferred_weights_, mass_weighted_);
        const Vec3d d = frame_minimum_image(chunk, f, pbc_).delta(ca, cb);
        for (const double v : d) values_.push_back(static_cast<float>(v));
        // Counted together with the three values, so that values_ always holds 3 * n_frames_
        // entries, the shape finalize declares.
        ++n_frames_;
    }
}

PlanOutput DistanceVectorPlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, 3}; }

// ---- MultiDistancePlan ------------------------------------------------------------------------------

MultiDistancePlan::MultiDistancePlan(std::vector<std::pair<Selection, Selection>> pairs, bool mass_weighted, bool pbc)
    : pairs_(std::move(pairs)), mass_weighted_(mass_weighted), pbc_(pbc) {
    // One union serves all pairs, and each add returns the places of that selection's atoms in it.
    // The layouts are pushed in the order of pairs_, so entry p of both vectors describes the same
    // pair.
    AtomUnion atoms;
    for (const auto& [a, b] : pairs_) {
        PairLayout layout;
        layout.a = atoms.add(a.view());
        layout.b = atoms.add(b.view());
        pair_layouts_.push_back(std::move(layout));
    }
    // Taken only after the last pair is added, because the list must cover the atoms of all pairs.
    preferred_atoms_ = atoms.take();
}

void MultiDistancePlan::init(const System& system, const Device&) {
    values_.clear();
    n_frames_ = 0;
    preferred_weights_ = gather_weights(system, preferred_atoms_);
    for (const auto& [a, b] : pairs_) {
        check_atoms_in_range(a.view(), system.n_atoms(), "multi_distance atom index out of range");
        check_atoms_in_range(b.view(), system.n_atoms(), "multi_distance atom index out of range");
    }
}

// Does the work for both kinds of chunk. The flag must switch the weights and the index lists
// together: local positions belong to preferred_weights_, system indices to the system masses.
void MultiDistancePlan::measure(const FrameChunk& chunk, bool selected, const System& system) {
    const std::span<const float> weights = selected ? std::span<const float>(preferred_weights_) : distance_system_masses(system);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // The image depends only on the frame, so it is built once and shared by all pairs.
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        for (std::size_t p = 0; p < pairs_.size(); ++p) {
            const std::span<const std::uint32_t> a = selected ? std::span<const std::uint32_t>(pair_layouts_[p].a)
                                                               : pairs_[p].first.view();
            const std::span<const std::uint32_t> b = selected ? std::span<const std::uint32_t>(pair_layouts_[p].b)
                                                               : pairs_[p].second.view();
            const Vec3d ca = quor_core::center_of_selection(chunk, f, a, weights, mass_weighted_);
            const Vec3d cb = quor_core::center_of_selection(chunk, f, b, weights, mass_weighted_);
            // Values are stored frame by frame, with pairs in the order of pairs_. With 3 pairs,
            // pair 2 of frame 1 lands at index 1 * 3 + 2 = 5, which finalize relies on when it
            // names pairs_.size() columns.
            values_.push_back(static_cast<float>(norm(image.delta(ca, cb))));
        }
        ++n_frames_;
    }
}

void MultiDistancePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    measure(chunk, false, system);
}

void MultiDistancePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                               const System& system, const Device&) {
    // Must come before measure, which uses the pair layouts as row numbers without testing them.
    check_io_list(atoms, preferred_atoms_, "multi_distance selected chunk does not match expected IO selection");
    measure(chunk, true, system);
}

PlanOutput MultiDistancePlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, pairs_.size()}; }

// ---- PairwiseDistancePlan ---------------------------------------------------------------------------

PairwiseDistancePlan::PairwiseDistancePlan(Selection sel_a, Selection sel_b, bool pbc)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), n_pairs_(sel_a_.size() * sel_b_.size()), pbc_(pbc) {
    PairwiseIoLayout layout = build_pairwise_io_layout(sel_a_.view(), sel_b_.view());
    preferred_atoms_ = std::move(layout.atoms);
    local_a_ = narrow_positions(layout.positions_a);
    local_b_ = narrow_positions(layout.positions_b);
}
PairwiseDistancePlan::~PairwiseDistancePlan() = default;
PairwiseDistancePlan::PairwiseDistancePlan(PairwiseDistancePlan&&) noexcept = default;

// Unlike the centre plans, this one gathers no weights, as the distances run between single atoms.
void PairwiseDistancePlan::init(const System&, const Device& device) {
    values_.clear();
    n_frames_ = 0;
    // Room only: where the reader's count asks for more memory than there is, the result grows.
    if (const std::size_t total = run_values(frames_room_, n_pairs_); total != 0) {
        // The reservation only saves later regrowth, so a failed one is swallowed and values_
        // stays empty but usable.
        try {
            values_.reserve(total);
        } catch (const std::bad_alloc&) {
        }
    }
    selected_io_ = device.is_cpu();
    gpu_state_.reset();
    // The device selections keep system atom indices, so they fit whole frames only. This agrees
    // with selected_io_, which is set for the CPU alone.
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<PairwiseGpuState>(PairwiseGpuState{gpu->selection(sel_a_.view()), gpu->selection(sel_b_.view())});
}

std::optional<std::span<const std::uint32_t>> PairwiseDistancePlan::io_selection() const {
    if (!selected_io_) return std::nullopt;
    return std::span<const std::uint32_t>(preferred_atoms_);
}

// The lists a and b are row numbers in the given chunk: system indices for whole frames, local
// positions for reduced ones. The outer loop runs over a, so with 2 atoms in a and 3 in b, the
// pair (1, 2) sits in column 1 * 3 + 2 = 5.
void PairwiseDistancePlan::measure(const FrameChunk& chunk, std::span<const std::uint32_t> a,
                                   std::span<const std::uint32_t> b) {
    quor_core::reserve_more_of(values_, chunk.n_frames * n_pairs_);
    // A frame of thousands of atoms in a triclinic cell takes seconds: polled within the frame.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Asked once per frame regardless of the pair count, so many small frames can also be
        // interrupted, not just large ones.
        quor_core::poll_cancel();
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        const std::span<const Row4> rows = chunk.frame(f);
        for (const std::uint32_t i : a) {
            // A whole row of pairs is counted in one go, which keeps polling out of the innermost
            // loop.
            poll.tick(b.size());
            for (const std::uint32_t j : b) {
                Vec3d d{};
                // The subtraction happens in the type of the rows and is widened afterwards, so
                // the image and the norm work in double on an already rounded difference. An atom
                // that is in both lists gives 0 with itself.
                for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(rows[j][k] - rows[i][k]);
                values_.push_back(static_cast<float>(norm(image(d))));
            }
        }
        ++n_frames_;
    }
}

void PairwiseDistancePlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::vector<Row4> boxes = chunk_boxes(chunk, pbc_);
        // The device result is appended as it comes, so it has to hold n_pairs_ values per frame
        // in the same order as measure writes them.
        const std::vector<float> d = device.gpu()->pairwise_distance(coords, chunk.n_atoms, chunk.n_frames, gpu_state_->a,
                                                                     gpu_state_->b, quor_gpu::convert_coords(boxes));
        values_.insert(values_.end(), d.begin(), d.end());
        n_frames_ += chunk.n_frames;
        return;
    }
    measure(chunk, sel_a_.view(), sel_b_.view());
}

void PairwiseDistancePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                                  const System&, const Device&) {
    // Reduced chunks are valid only after init has chosen the CPU. This test gives the wrong mode
    // its own message before the lists are compared.
    if (!selected_io_)
        throw TrajError::mismatch("pairwise_distance selected chunk received while selected IO is disabled");
    check_io_list(atoms, preferred_atoms_, "pairwise_distance selected chunk does not match expected IO selection");
    measure(chunk, local_a_, local_b_);
}

PlanOutput PairwiseDistancePlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, n_pairs_}; }

// ---- PairListDistancePlan ---------------------------------------------------------------------------

void PairListDistancePlan::init(const System& system, const Device&) {
    values_.clear();
    n_frames_ = 0;
    // This single pass over the pairs lets process_chunk use them as row numbers without testing
    // each one in every frame.
    for (const auto& [a, b] : pairs_)
        if (a >= system.n_atoms() || b >= system.n_atoms())
            throw TrajError::mismatch("pair_list_distance atom index out of range");
}

void PairListDistancePlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
    // Grows the buffer by one value per pair and frame before the loop, so the pushes below need
    // not reallocate.
    quor_core::reserve_more_of(values_, chunk.n_frames * pairs_.size());
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);  // a long list of pairs heeds Ctrl-C within a frame
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        const std::span<const Row4> rows = chunk.frame(f);
        for (const auto& [a, b] : pairs_) {
            poll.tick();
            const Row4& ra = rows[a];
            const Row4& rb = rows[b];
            // The vector runs from a to b. Its sign is lost in the norm, so a pair given as (3, 7)
            // or (7, 3) yields the same distance.
            Vec3d d{static_cast<double>(rb[0] - ra[0]), static_cast<double>(rb[1] - ra[1]),
                    static_cast<double>(rb[2] - ra[2])};
            d = image(d);
            values_.push_back(static_cast<float>(norm(d)));
        }
        ++n_frames_;
    }
}

PlanOutput PairListDistancePlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, pairs_.size()}; }

// ---- Centre plans -----------------------------------------------------------------------------------

CenterPlan::CenterPlan(Selection selection, bool mass_weighted)
    : selection_(std::move(selection)), mass_weighted_(mass_weighted) {}
CenterPlan::~CenterPlan() = default;
CenterPlan::CenterPlan(CenterPlan&&) noexcept = default;

void CenterPlan::init(const System& system, const Device& device) {
    values_.clear();
    n_frames_ = 0;
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        // A single group, so site_centres returns one centre per frame.
        const std::span<const std::uint32_t> lists[] = {selection_.view()};
        gpu_state_ = std::make_unique<CenterGpuState>(CenterGpuState{upload_site_groups(*gpu, system, lists, mass_weighted_)});
    }
}

void CenterPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
    // There is no device_images test as in the distance plans, because no minimum image is taken
    // between centres here.
    if (gpu_state_ && device.gpu()) {
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        for (const quor_gpu::Float4& c : site_centres(*device.gpu(), gpu_state_->sites, coords, chunk)) {
            values_.insert(values_.end(), {c.x, c.y, c.z});
            // Counting the returned centres counts frames, since there is one group. The fourth
            // component of each is dropped to keep three columns.
            ++n_frames_;
        }
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d c = quor_core::center_of_selection(chunk, f, selection_.view(), distance_system_masses(system), mass_weighted_);
        for (const double v : c) values_.push_back(static_cast<float>(v));
        ++n_frames_;
    }
}

PlanOutput CenterPlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, 3}; }

void DistanceCenterToPointPlan::init(const System& system, const Device&) {
    values_.clear();
    // Gathered in selection order, which is also the row order of the reduced chunks, so weight j
    // belongs to row j.
    preferred_weights_ = gather_weights(system, selection_.view());
}

void DistanceCenterToPointPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                                       const System&, const Device&) {
    check_io_list(atoms, selection_.view(), "distance_center_to_point selected chunk does not match expected selection");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Every row of the reduced chunk belongs to the selection, so the centre is taken over the
        // whole frame without an index list.
        const Vec3d c = center_of_all_selected_chunk(chunk, f, preferred_weights_, mass_weighted_);
        values_.push_back(static_cast<float>(centre_distance(point_, c, chunk, f, pbc_)));
    }
}

PlanOutput DistanceCenterToPointPlan::finalize() { return Series{std::exchange(values_, {})}; }

// The reference centre comes either from the topology coordinates, computed here, or from the
// first frame, which is not known yet and is left to process_chunk_selected.
void DistanceCenterToReferencePlan::init(const System& system, const Device&) {
    values_.clear();
    preferred_weights_ = gather_weights(system, selection_.view());
    if (reference_frame0_) {
        // A centre kept from an earlier run would otherwise be taken for the first frame of the
        // new one.
        reference_center_.reset();
        return;
    }
    const auto& ref = system.positions0();
    if (!ref) throw TrajError::mismatch("no topology reference coords");
    Vec3d sum{};
    double total = 0.0;
    const std::span<const std::uint32_t> sel = selection_.view();
    for (std::size_t i = 0; i < sel.size(); ++i) {
        // An atom beyond the reference coordinates adds to neither sum nor total, so the centre is
        // the mean of those that are present.
        if (sel[i] >= ref->size()) continue;
        // The weight is looked up by place in the selection, the coordinates by system index.
        // Masses 2 and 6 at x = 0 and x = 4 give 24 / 8 = 3.
        const double w = mass_weighted_ ? preferred_weights_[i] : 1.0;
        for (int k = 0; k < 3; ++k) sum[k] += w * (*ref)[sel[i]][k];
        total += w;
    }
    if (total > 0.0)
        for (double& v : sum) v /= total;
    reference_center_ = sum;
}

void DistanceCenterToReferencePlan::process_chunk_selected(const FrameChunk& chunk,
                                                           std::span<const std::uint32_t> atoms, const System&,
                                                           const Device&) {
    check_io_list(atoms, selection_.view(),
                  "distance_center_to_reference selected chunk does not match expected selection");
    if (!reference_center_) {
        if (!reference_frame0_) throw TrajError::mismatch("reference not initialized");
        // A chunk without frames cannot supply the reference, so the choice waits for the next
        // one.
        if (chunk.n_frames == 0) return;
        // Set once and kept for all later chunks, so the chunks must arrive in trajectory order
        // for this to be the first frame. The loop below also measures that frame, against itself.
        reference_center_ = center_of_all_selected_chunk(chunk, 0, preferred_weights_, mass_weighted_);
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d c = center_of_all_selected_chunk(chunk, f, preferred_weights_, mass_weighted_);
        values_.push_back(static_cast<float>(centre_distance(*reference_center_, c, chunk, f, pbc_)));
    }
}

PlanOutput DistanceCenterToReferencePlan::finalize() { return Series{std::exchange(values_, {})}; }

// ---- Per-atom distances to a point or a reference --------------------------------------------------

namespace {

// Appends |atom - target(j)| of every selected atom j in every frame.
template <class Target>
void append_atom_distances(std::vector<float>& out, const FrameChunk& chunk, std::span<const std::uint32_t> sel,
                           bool pbc, Target target) {
    // The target is called with j, the place in the selection, while sel[j] picks the atom in the
    // chunk. A target backed by an array must therefore be stored in selection order. Each frame
    // adds sel.size() values.
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc);
        for (std::size_t j = 0; j < sel.size(); ++j)
            out.push_back(static_cast<float>(norm(image.delta(target(j), chunk_point(chunk, f, sel[j])))));
    }
}

}  // namespace

DistanceToPointPlan::DistanceToPointPlan(Selection selection, Vec3d point, bool pbc)
    : selection_(std::move(selection)), point_(point), pbc_(pbc) {}
DistanceToPointPlan::~DistanceToPointPlan() = default;
DistanceToPointPlan::DistanceToPointPlan(DistanceToPointPlan&&) noexcept = default;

void DistanceToPointPlan::init(const System&, const Device& device) {
    values_.clear();
    n_frames_ = 0;
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<PerAtomGpuState>(PerAtomGpuState{gpu->selection(selection_.view()), std::nullopt});
}

void DistanceToPointPlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        // The device takes the point in single precision, while the CPU branch passes point_ on
        // unchanged, so the two may differ in the last digits.
        const std::array<float, 3> p{static_cast<float>(point_[0]), static_cast<float>(point_[1]),
                                     static_cast<float>(point_[2])};
        const std::vector<float> d =
            device.gpu()->distance_to_point(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->selection, p,
                                            quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)));
        values_.insert(values_.end(), d.begin(), d.end());
    } else {
        // The target ignores j, as all atoms are measured from the same point.
        append_atom_distances(values_, chunk, selection_.view(), pbc_, [&](std::size_t) { return point_; });
    }
    n_frames_ += chunk.n_frames;
}

PlanOutput DistanceToPointPlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, selection_.size()}; }

DistanceToReferencePlan::DistanceToReferencePlan(Selection selection, bool reference_frame0, bool pbc)
    : selection_(std::move(selection)), reference_frame0_(reference_frame0), pbc_(pbc) {}
DistanceToReferencePlan::~DistanceToReferencePlan() = default;
DistanceToReferencePlan::DistanceToReferencePlan(DistanceToReferencePlan&&) noexcept = default;

// Called from init for topology coordinates and from process_chunk once the first frame is known.
// Without a GPU or a reference it does nothing, so a state that exists always has its reference.
void DistanceToReferencePlan::upload(const Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu || !reference_positions_) return;
    gpu_state_ = std::make_unique<PerAtomGpuState>(PerAtomGpuState{
        gpu->selection(selection_.view()), gpu->reference(quor_gpu::convert_coords(*reference_positions_))});
}

void DistanceToReferencePlan::init(const System& system, const Device& device) {
    values_.clear();
    n_frames_ = 0;
    gpu_state_.reset();
    // Must be empty before a run that uses the first frame, since process_chunk captures that
    // frame only while no reference is set.
    reference_positions_.reset();
    if (!reference_frame0_) {
        const auto& ref = system.positions0();
        if (!ref) throw TrajError::mismatch("no topology reference coords");
        std::vector<Row4> rows;
        // Rows are stored in selection order, so row j is the target of selected atom j. An atom
        // beyond the reference gets a zero row instead of being skipped, which would shift all
        // rows after it.
        for (const std::uint32_t a : selection_.view()) rows.push_back(a < ref->size() ? (*ref)[a] : Row4{});
        reference_positions_ = std::move(rows);
    }
    // When the first frame is to be the reference, nothing is set yet and this call returns at
    // once.
    upload(device);
}

void DistanceToReferencePlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
    if (!reference_positions_ && reference_frame0_) {
        if (chunk.n_frames == 0) return;
        std::vector<Row4> rows;
        // The coordinates of the first frame lie at the start of the chunk, so atom a is found at
        // index a without a frame offset. This needs whole frames.
        for (const std::uint32_t a : selection_.view()) rows.push_back(chunk.coords[a]);
        reference_positions_ = std::move(rows);
        // The device state could not be built in init, so it is made now, in time for this very
        // chunk.
        upload(device);
    }
    if (!reference_positions_) throw TrajError::mismatch("reference not initialized");
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const std::vector<float> d = device.gpu()->distance_to_reference(
            chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, gpu_state_->selection, *gpu_state_->reference,
            quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)));
        values_.insert(values_.end(), d.begin(), d.end());
    } else {
        const std::vector<Row4>& ref = *reference_positions_;
        append_atom_distances(values_, chunk, selection_.view(), pbc_,
                              [&](std::size_t j) { return Vec3d{ref[j][0], ref[j][1], ref[j][2]}; });
    }
    // Both branches add one row per frame, so a single count serves them. The early return above
    // skips it only for a chunk of zero frames.
    n_frames_ += chunk.n_frames;
}

PlanOutput DistanceToReferencePlan::finalize() {
    return Matrix{std::exchange(values_, {}), n_frames_, selection_.size()};
}

}  // namespace quor_engine::plans
