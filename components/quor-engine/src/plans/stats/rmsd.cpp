// RmsdPlan and SymmRmsdPlan: RMSD of a selection against a reference, plain or minimised over
// relabellings of equivalent atoms.
#include "quor_engine/plans/stats/rmsd.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <numeric>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "rmsd_internal.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

// Device copies of the row positions and the reference coordinates. They are uploaded together, so
// a non-null gpu_ implies that both are present.
struct RmsdGpuState {
    quor_gpu::GpuSelection selection;
    quor_gpu::GpuReference reference;
};

// ---- RmsdPlan ----------------------------------------------------------------------------------

RmsdPlan::RmsdPlan(quor_core::Selection selection, RmsdReference reference, bool align)
    : selection_(std::move(selection)), align_(align), reference_(reference) {}
// The special members are defined after RmsdGpuState, so the type owned by gpu_ is complete where
// they are generated.
RmsdPlan::~RmsdPlan() = default;
RmsdPlan::RmsdPlan(RmsdPlan&&) noexcept = default;
RmsdPlan& RmsdPlan::operator=(RmsdPlan&&) noexcept = default;

// Prepares a run and discards everything derived from an earlier one. Only a reference taken from
// the system is loaded here; a Frame0 reference has to wait for the first chunk with frames.
void RmsdPlan::init(const System& system, const executor::Device& device) {
    const std::span<const std::uint32_t> sel = selection_.view();
    // Two index lists serve the two chunk layouts. For the selection 5, 9, 12, atom_indices_ is 5,
    // 9, 12 for whole frames and io_positions_ is 0, 1, 2 for chunks that hold just the selected
    // atoms.
    atom_indices_.assign(sel.begin(), sel.end());
    io_positions_.resize(sel.size());
    std::iota(io_positions_.begin(), io_positions_.end(), std::size_t{0});
    series_.clear();
    use_selected_io_ = true;
    gpu_.reset();
    // capture_frame0() does nothing while a reference is present, so it must be cleared for a new
    // run to take its own first frame.
    reference_coords_.reset();
    centred_.reset();
    if (reference_ == RmsdReference::Frame0) return;
    const auto& ref = system.positions0();
    if (!ref) throw TrajError::mismatch("no topology reference coords");
    std::vector<Row4> rows;
    rows.reserve(sel.size());
    // Keeps one row per selected atom, so reference row k belongs to selection position k. An
    // index beyond the reference gets a default row rather than shifting the rows after it.
    for (const std::uint32_t a : sel) rows.push_back(a < ref->size() ? (*ref)[a] : Row4{});
    reference_coords_ = std::move(rows);
    upload_device_state(device);
}

std::optional<std::span<const std::uint32_t>> RmsdPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return selection_.view();
}

// Called from both places that set the reference: init() for system coordinates and
// capture_frame0() for the first frame. Without a GPU or a reference it leaves gpu_ untouched, and
// measuring stays on the host.
void RmsdPlan::upload_device_state(const executor::Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu || !reference_coords_) return;
    std::vector<std::uint32_t> positions(io_positions_.size());
    std::iota(positions.begin(), positions.end(), 0u);
    // The state is completed before it is handed to gpu_, so an upload that throws does not leave
    // a half-filled state behind.
    auto state = std::make_unique<RmsdGpuState>();
    state->selection = gpu->selection(positions);
    state->reference = gpu->reference(quor_gpu::convert_coords(*reference_coords_));
    gpu_ = std::move(state);
}

// Takes the reference from the first frame that arrives, once per run. A chunk without frames sets
// nothing, and the callers then throw if there is still no reference.
void RmsdPlan::capture_frame0(const FrameChunk& chunk, bool selected, const executor::Device& device) {
    if (reference_ != RmsdReference::Frame0 || reference_coords_ || chunk.n_frames == 0) return;
    if (selected) {
        // Limits the copy to the first frame: 3 atoms and 10 frames give 30 rows, of which the
        // first 3 are taken.
        const std::size_t n = std::min(chunk.n_atoms, chunk.coords.size());
        reference_coords_.emplace(chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
        const std::span<const Row4> first = chunk.frame(0);
        std::vector<Row4> rows;
        rows.reserve(atom_indices_.size());
        for (const std::size_t a : atom_indices_) rows.push_back(first[a]);
        reference_coords_ = std::move(rows);
    }
    // The cached centred form belongs to a particular reference and must not outlive it.
    centred_.reset();
    upload_device_state(device);
}

void RmsdPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System&,
                                      const executor::Device& device) {
    check_io_list(atoms, selection_.view(), "rmsd selected chunk does not match expected IO selection");
    // Must come before the device test below, since it can also create gpu_. In Frame0 mode the
    // captured frame is then measured like the others, against itself.
    capture_frame0(chunk, true, device);
    if (!reference_coords_) throw TrajError::mismatch("reference not initialized");
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu || !gpu_) {
        // Rows are addressed by io_positions_, because the chunk holds the selected atoms alone
        // and system-wide indices would point at the wrong rows.
        process_cpu_chunk_out(chunk, chunk.n_atoms, *reference_coords_, io_positions_, align_, series_,
                              centred_reference());
        return;
    }
    const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
    // When aligning, the device returns only a covariance and two sums of squares per frame; the
    // fitted RMSD is worked out from them on the host. Without alignment the device returns
    // finished values.
    if (align_) {
        const quor_gpu::RmsdCovariance cov =
            gpu->rmsd_covariance(coords, chunk.n_atoms, chunk.n_frames, gpu_->selection, gpu_->reference);
        const std::size_t n = gpu_->selection.n_sel;
        std::vector<float> values;
        values.reserve(cov.cov.size());
        for (std::size_t f = 0; f < cov.cov.size(); ++f)
            values.push_back(rmsd_from_cov(cov.cov[f], n, cov.sum_x2[f], cov.sum_y2[f]));
        series_.insert(series_.end(), values.begin(), values.end());
    } else {
        const std::vector<float> values =
            gpu->rmsd_raw(coords, chunk.n_atoms, chunk.n_frames, gpu_->selection, gpu_->reference);
        series_.insert(series_.end(), values.begin(), values.end());
    }
}

void RmsdPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    capture_frame0(chunk, false, device);
    if (!reference_coords_) throw TrajError::mismatch("reference not initialized");
    // The device state reads selected-atom chunks; whole frames are measured on the host.
    process_cpu_chunk_out(chunk, chunk.n_atoms, *reference_coords_, atom_indices_, align_, series_,
                          centred_reference());
}

// Builds the centred reference on first use and keeps it for later chunks. The cache test compares
// only the atom count, so code that replaces reference_coords_ has to reset centred_ itself: new
// coordinates of the same length would go unnoticed. Returns null when no fit is wanted.
const detail::CentredReference* RmsdPlan::centred_reference() {
    if (!align_ || !reference_coords_) return nullptr;
    const std::size_t n = std::min(reference_coords_->size(), atom_indices_.size());
    if (!centred_ || centred_->n != n)
        centred_ = std::make_shared<const detail::CentredReference>(detail::centre_reference(*reference_coords_, n));
    // The pointer stays owned by centred_ and must not be kept past its next reset or rebuild.
    return centred_.get();
}

// Moves the values out and leaves series_ empty.
executor::PlanOutput RmsdPlan::finalize() { return executor::Series{std::exchange(series_, {})}; }

// ---- SymmRmsdPlan ------------------------------------------------------------------------------

namespace {

// Returns k!, with 1 for k of 0 or 1, and throws once the result no longer fits in 64 bits: 20!
// fits, 21! does not.
std::uint64_t checked_factorial(std::size_t k) {
    std::uint64_t f = 1;
    for (std::uint64_t i = 2; i <= k; ++i) {
        // Dividing the limit tests the product before it is formed; after an unsigned
        // multiplication the wrap could not be told reliably.
        if (f > std::numeric_limits<std::uint64_t>::max() / i)
            throw TrajError::parse("symmetry remap permutation count overflow");
        f *= i;
    }
    return f;
}

// Visits every relabelling of the groups (the first group outermost), calling `visit` with the
// relabelling written into `perm`.
class SymmEnumerator {
public:
    // Keeps references only, so both vectors must outlive the enumerator. `perm` must hold the
    // identity beforehand, because positions outside the groups are not written.
    SymmEnumerator(const std::vector<std::vector<std::size_t>>& groups, std::vector<std::size_t>& perm)
        : groups_(groups), perm_(perm) {}

    // Recurses one level per group and calls `visit` once all groups are assigned. Groups {0,1}
    // and {2,3} give 2*2 = 4 visits; with no groups there is a single visit with `perm` unchanged.
    template <class Visit>
    void enumerate_symm_groups(std::size_t g, Visit& visit) {
        if (g == groups_.size()) {
            visit();
            return;
        }
        // A fresh working copy for each entry, as an inner group is run through again for every
        // arrangement of the groups outside it.
        std::vector<std::size_t> w = groups_[g];
        enumerate_group_values(g, w, 0, visit);
    }

private:
    template <class Visit>
    void enumerate_group_values(std::size_t g, std::vector<std::size_t>& w, std::size_t depth, Visit& visit) {
        const std::vector<std::size_t>& p = groups_[g];
        if (depth == w.size()) {
            // Writes the arrangement back to the group's own positions. For p = {1,4} and w =
            // {4,1}, perm[1] becomes 4 and perm[4] becomes 1.
            for (std::size_t i = 0; i < p.size(); ++i) perm_[p[i]] = w[i];
            enumerate_symm_groups(g + 1, visit);
            return;
        }
        // Fixes each remaining member in turn at `depth` and permutes the rest. The second swap
        // restores w, without which later turns would repeat some arrangements and miss others.
        // Since i starts at depth, the unchanged order comes first.
        for (std::size_t i = depth; i < w.size(); ++i) {
            std::swap(w[depth], w[i]);
            enumerate_group_values(g, w, depth + 1, visit);
            std::swap(w[depth], w[i]);
        }
    }

    const std::vector<std::vector<std::size_t>>& groups_;
    std::vector<std::size_t>& perm_;
};

}  // namespace

// Returns groups that are sorted, free of repeats, disjoint and at least two long, and throws when
// their relabellings exceed the limit. Group members are positions within the selection, not atom
// indices.
std::vector<std::vector<std::size_t>> normalize_symmetry_groups(const std::vector<std::vector<std::size_t>>& raw,
                                                                std::size_t n_selected,
                                                                std::size_t max_permutations) {
    if (max_permutations == 0) throw TrajError::parse("max_permutations must be positive");
    std::vector<bool> used(n_selected, false);
    std::uint64_t product = 1;
    std::vector<std::vector<std::size_t>> out;
    for (const auto& group : raw) {
        if (group.size() < 2) continue;
        std::vector<std::size_t> g = group;
        std::sort(g.begin(), g.end());
        // Repeats are removed before the ownership test, so {3,3,5} becomes {3,5} and is not
        // reported as shared. A group such as {3,3} shrinks to one member, has nothing to exchange
        // and is skipped.
        g.erase(std::unique(g.begin(), g.end()), g.end());
        if (g.size() < 2) continue;
        for (const std::size_t p : g) {
            if (p >= n_selected) throw TrajError::mismatch("symmetry group position " + std::to_string(p) + " out of selection range");
            // Groups must be disjoint: a shared position would be written by two groups, and the
            // result would no longer be a one-to-one relabelling.
            if (used[p])
                throw TrajError::mismatch("symmetry group position " + std::to_string(p) + " appears in more than one group");
            used[p] = true;
        }
        const std::uint64_t f = checked_factorial(g.size());
        // The groups vary independently, so their counts multiply: sizes 3 and 2 give 6*2 = 12.
        // The product is tested for overflow before it is formed, as in checked_factorial().
        if (product > std::numeric_limits<std::uint64_t>::max() / f)
            throw TrajError::parse("symmetry remap permutation count overflow");
        product *= f;
        out.push_back(std::move(g));
    }
    // The whole need is named at once: the product over every group, not the part counted so far.
    if (product > max_permutations)
        throw TrajError::unsupported("symmetry remap requires " + std::to_string(product) +
                                     " permutations, exceeds max_permutations=" + std::to_string(max_permutations));
    return out;
}

// Takes the plan by value and returns it with the groups set, so the caller moves a plan in.
// Positions are checked against the size of the selection the plan already holds.
SymmRmsdPlan SymmRmsdPlan::with_symmetry_groups(SymmRmsdPlan plan, const std::vector<std::vector<std::size_t>>& groups,
                                                std::size_t max_permutations) {
    plan.symmetry_groups_ = normalize_symmetry_groups(groups, plan.selection_.view().size(), max_permutations);
    plan.max_permutations_ = max_permutations;
    return plan;
}

// Counterpart of capture_frame0() for the relabelling path. It uploads nothing, because that path
// runs on the host, and it checks each atom index before reading whole frames.
void SymmRmsdPlan::ensure_symm_reference(const FrameChunk& chunk, bool selected) {
    if (reference_ != RmsdReference::Frame0 || reference_coords_ || chunk.n_frames == 0) return;
    if (selected) {
        const std::size_t n = std::min(chunk.n_atoms, chunk.coords.size());
        reference_coords_.emplace(chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(n));
        return;
    }
    const std::span<const Row4> first = chunk.frame(0);
    std::vector<Row4> rows;
    rows.reserve(atom_indices_.size());
    for (const std::size_t a : atom_indices_) {
        if (a >= chunk.n_atoms) throw TrajError::mismatch("symmrmsd reference selection index out of frame bounds");
        rows.push_back(first[a]);
    }
    reference_coords_ = std::move(rows);
}

// Tries every relabelling on every frame and stores the smallest RMSD. `positions` maps a
// selection position to a row of the frame: io_positions_ for selected chunks, atom_indices_ for
// whole ones. The work per frame grows with the product of the group factorials, which
// max_permutations bounds.
void SymmRmsdPlan::process_symm_cpu_chunk(const FrameChunk& chunk, std::span<const std::size_t> positions) {
    const std::vector<Row4>& ref = *reference_coords_;
    const std::size_t m = std::min(ref.size(), positions.size());
    std::vector<std::size_t> perm(m);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // With nothing to compare, a zero is stored so the series keeps one value per frame.
        if (m == 0) {
            series_.push_back(0.0f);
            continue;
        }
        // Each frame starts from the identity, which is what atoms outside the groups keep.
        std::iota(perm.begin(), perm.end(), std::size_t{0});
        const Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
        float best = std::numeric_limits<float>::infinity();
        // Only the frame side is relabelled, while the reference stays in order. If perm[1] is 4,
        // reference row 1 is compared with the frame's row at positions[4].
        auto x = [&](std::size_t k) -> const Row4& { return rows[positions[perm[k]]]; };
        auto y = [&](std::size_t k) -> const Row4& { return ref[k]; };
        auto visit = [&] {
            // The fit is repeated for each relabelling, because the best superposition depends on
            // which atoms are paired.
            const float v = align_ ? detail::fitted_rmsd(m, x, y) : detail::plain_rmsd(m, x, y);
            if (v < best) best = v;
        };
        SymmEnumerator(symmetry_groups_, perm).enumerate_symm_groups(0, visit);
        series_.push_back(std::isfinite(best) ? best : 0.0f);
    }
}

void SymmRmsdPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                          const System& system, const executor::Device& device) {
    // Without groups there is one labelling, so the base plan does the work and can use the GPU.
    if (symmetry_groups_.empty()) {
        RmsdPlan::process_chunk_selected(chunk, atoms, system, device);
        return;
    }
    check_io_list(atoms, selection_.view(), "symmrmsd selected chunk does not match expected IO selection");
    // Group positions run up to the selection size and index the chunk's rows directly, so a
    // narrower chunk would be read across frame boundaries.
    if (chunk.n_atoms != selection_.view().size())
        throw TrajError::mismatch("symmrmsd selected chunk atom count does not match selection");
    ensure_symm_reference(chunk, true);
    if (!reference_coords_) throw TrajError::mismatch("reference not initialized");
    process_symm_cpu_chunk(chunk, io_positions_);
}

void SymmRmsdPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    if (symmetry_groups_.empty()) {
        RmsdPlan::process_chunk(chunk, system, device);
        return;
    }
    // In Frame0 mode this has its own bounds check; the loop below also covers references loaded
    // by init() and chunks that come later.
    ensure_symm_reference(chunk, false);
    if (!reference_coords_) throw TrajError::mismatch("reference not initialized");
    // Every position must lie inside the frame before rows are read through it.
    for (const std::size_t a : atom_indices_)
        if (a >= chunk.n_atoms) throw TrajError::mismatch("symmrmsd reference selection index out of frame bounds");
    process_symm_cpu_chunk(chunk, atom_indices_);
}

}  // namespace quor_engine::plans
