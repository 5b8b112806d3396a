// Ion randomisation.

#include "quor_engine/plans/geometry/randomize.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

// Swaps ion residues with randomly drawn solvent residues in each frame and returns the
// coordinates of the whole system as one flat series. The init step sorts residues into ions,
// residues that hold `around` atoms, and solvent. Each chunk then filters the solvent by distance,
// draws a partner for each ion and exchanges the two by translation. The generator restarts in
// init and runs on across frames and chunks, so a seed repeats its result only when frames arrive
// in the same order.
struct RandomizeGpuState {
    quor_gpu::GpuSelection around;
};

// Scales a uniform draw to an index: with n = 5 and a draw of 0.73, x is 3.65 and the result is 3.
// n must be at least 1, since n - 1 wraps at zero; the caller checks its list for emptiness first.
std::size_t SeededDraws::pick(std::size_t n) noexcept {
    const double x = uniform() * static_cast<double>(n);
    // Casting a double beyond the integer's range is undefined, so large values saturate before
    // the cast.
    const std::size_t k = x >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                              ? std::numeric_limits<std::size_t>::max()
                              : static_cast<std::size_t>(x);
    // Holds the index inside the list even if the product rounds up to n.
    return std::min(n - 1, k);
}

namespace {

double clamp_distance(double v) { return v >= 0.0 ? v : 0.0; }  // NaN and negatives give 0

}  // namespace

// Without a seed the plan uses 0, so unseeded runs repeat each other too.
RandomizeIonsPlan::RandomizeIonsPlan(quor_core::Selection selection, std::optional<std::uint64_t> seed)
    : selection_(std::move(selection)), seed_(seed.value_or(0)), rng_(seed_) {}
RandomizeIonsPlan::~RandomizeIonsPlan() = default;
RandomizeIonsPlan::RandomizeIonsPlan(RandomizeIonsPlan&&) noexcept = default;

// Consumes the plan and returns it, so calls can be chained on a temporary. A distance that clamps
// to 0 switches its constraint off, because both are tested with > 0.
RandomizeIonsPlan RandomizeIonsPlan::with_around(std::optional<quor_core::Selection> around, bool noimage, double by,
                                                   double overlap) && {
    around_ = std::move(around);
    noimage_ = noimage;
    by_ = clamp_distance(by);
    overlap_ = clamp_distance(overlap);
    return std::move(*this);
}

RandomizeIonsPlan RandomizeIonsPlan::with_max_attempts(std::size_t count) && {
    // At least one attempt is needed: with zero the search loop would not run and a spacing test
    // could not succeed.
    max_attempts_ = std::max<std::size_t>(count, 1);
    return std::move(*this);
}

void RandomizeIonsPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    // Restarting the generator makes a second run after init repeat the first.
    rng_ = SeededDraws(seed_);
    const std::size_t n = system.n_atoms();
    std::vector<bool> ion_mask(n, false);
    for (const std::uint32_t a : selection_.view())
        if (a < n) ion_mask[a] = true;
    // Residues as runs of atoms: waters whose numbers wrap stay apart.
    const std::vector<std::uint32_t> resid = quor_core::residue_runs(system.atoms());
    // The ordered map fixes the order of the solvent list, and with it which residue a given draw
    // selects.
    std::map<std::uint32_t, std::vector<std::uint32_t>> groups;
    for (std::uint32_t a = 0; a < n; ++a) groups[a < resid.size() ? resid[a] : 0].push_back(a);
    auto resid_of = [&](std::uint32_t a) { return a < resid.size() ? resid[a] : 0u; };
    std::map<std::uint32_t, std::uint32_t> ion_anchor;
    // The first selected atom of a residue becomes its anchor and later ones are ignored.
    // Selecting atoms 10 and 11 of one residue gives one ion anchored at 10, and the whole residue
    // moves with it.
    for (const std::uint32_t a : selection_.view())
        if (a < n) ion_anchor.try_emplace(resid_of(a), a);
    ion_residues_.clear();
    for (const auto& [r, anchor] : ion_anchor) ion_residues_.push_back({groups[r], anchor});
    around_atoms_.clear();
    std::set<std::uint32_t> protected_residues;
    // Selected ions are left out of the `around` atoms because they move themselves. The residue
    // of a kept atom is protected, so it is not drawn as solvent.
    if (around_)
        for (const std::uint32_t a : around_->view())
            if (!(a < n && ion_mask[a])) {
                around_atoms_.push_back(a);
                protected_residues.insert(resid_of(a));
            }
    solvent_residues_.clear();
    // Solvent is whatever remains: no residue name is tested. The first atom stands for the
    // residue in distances and swaps.
    for (const auto& [r, atoms] : groups)
        if (!ion_anchor.contains(r) && !protected_residues.contains(r)) solvent_residues_.push_back({atoms, atoms.front()});
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu(); gpu && !around_atoms_.empty())
        gpu_state_ = std::make_unique<RandomizeGpuState>(RandomizeGpuState{gpu->selection(around_atoms_)});
}

void RandomizeIonsPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    const std::size_t n = chunk.n_atoms;
    // With no ions to move, the coordinates pass through unchanged in the same flat x, y, z
    // layout.
    if (ion_residues_.empty()) {
        const std::span<const Row4> rows(chunk.coords.data(), chunk.n_frames * n);
        for (const Row4& r : rows) values_.insert(values_.end(), r.begin(), r.begin() + 3);
        return;
    }
    // Minimum distances of the solvent anchors to the `around` atoms, from the device.
    std::vector<float> table;
    const bool use_table = gpu_state_ && device.gpu() && by_ > 0.0 && !around_atoms_.empty() && !solvent_residues_.empty();
    if (use_table) {
        std::vector<quor_gpu::Float4> points;
        // Points are laid out frame by frame, so solvent i of frame f has entry f * count + i in
        // the table: with 3 solvents, frame 2 and solvent 1 give entry 7.
        for (std::size_t f = 0; f < chunk.n_frames; ++f)
            for (const Residue& s : solvent_residues_) {
                const Row4& p = chunk.coords[f * n + s.anchor];
                points.push_back({p[0], p[1], p[2], 0.0f});
            }
        CellRows cells;
        // Without imaging the matrices are mere filler, three rows a frame, and the last argument
        // of the call turns imaging off.
        if (noimage_) {
            cells.cell.assign(3 * chunk.n_frames, Row4{});
            cells.inv.assign(3 * chunk.n_frames, Row4{});
        } else {
            cells = chunk_cell_mats(chunk);
        }
        table = device.gpu()->min_distance_points(chunk_float4(chunk), n, chunk.n_frames, gpu_state_->around, points,
                                                  quor_gpu::convert_coords(cells.cell),
                                                  quor_gpu::convert_coords(cells.inv), !noimage_);
    }

    std::vector<Vec3d> work(n);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Each frame starts from its own input coordinates, so swaps do not carry over to the next
        // one.
        for (std::size_t a = 0; a < n; ++a) work[a] = chunk_point(chunk, f, a);
        std::optional<quor_core::CellPair> cell;
        if (!noimage_) cell = quor_core::cell_and_inv_from_box(chunk.box_of(f));
        // Falls back to the plain distance when imaging is off or the frame yields no cell.
        auto distance = [&](const Vec3d& p, const Vec3d& q) {
            const Vec3d d = quor_core::sub(p, q);
            return norm(cell ? fractional_minimum_image(d, *cell) : d);
        };
        if (solvent_residues_.empty()) throw TrajError::mismatch("randomize_ions requires solvent residues");

        // Holds positions in solvent_residues_, not atom numbers. The filter runs before any swap,
        // so the device table, measured on the input coordinates, still fits.
        std::vector<std::size_t> available;
        for (std::size_t i = 0; i < solvent_residues_.size(); ++i) {
            bool ok = true;
            if (by_ > 0.0 && !around_atoms_.empty()) {
                double m;
                if (use_table) {
                    m = table[f * solvent_residues_.size() + i];
                } else {
                    m = std::numeric_limits<double>::infinity();
                    for (const std::uint32_t a : around_atoms_) {
                        const double d = distance(work[solvent_residues_[i].anchor], work[a]);
                        if (d < m) m = d;
                    }
                }
                // The limit itself passes: with by = 4, an anchor at 4.0 stays and one at 3.9 is
                // dropped.
                ok = m >= by_;
            }
            if (ok) available.push_back(i);
        }
        if (available.empty()) throw TrajError::mismatch("randomize_ions: no solvent residues satisfy around/by constraints");

        std::vector<Vec3d> placed;
        for (const Residue& ion : ion_residues_) {
            if (available.empty()) throw TrajError::mismatch("randomize_ions: failed to place ion within max_attempts");
            std::size_t chosen = 0;
            // Spacing is tested only against ions already placed in this frame, so the first ion
            // takes any available solvent.
            if (overlap_ > 0.0 && !placed.empty()) {
                bool found = false;
                // Every attempt draws from the full list again, rejected candidates included.
                for (std::size_t attempt = 0; attempt < max_attempts_ && !found; ++attempt) {
                    chosen = rng_.pick(available.size());
                    const Vec3d& p = work[solvent_residues_[available[chosen]].anchor];
                    found = true;
                    for (const Vec3d& q : placed)
                        if (overlap_ > distance(p, q)) found = false;
                }
                if (!found) throw TrajError::mismatch("randomize_ions: failed to place ion within max_attempts");
            } else {
                chosen = rng_.pick(available.size());
            }
            const Residue& solvent = solvent_residues_[available[chosen]];
            // The target is copied, because the swap below overwrites the solvent anchor's
            // position, and `placed` needs the old one.
            const Vec3d target = work[solvent.anchor];
            // One shift serves both moves: an ion at (1, 1, 1) and a solvent at (4, 1, 3) give (3,
            // 0, 2), added to the ion's atoms and taken from the solvent's. Both residues keep
            // their shape and orientation.
            const Vec3d delta = quor_core::sub(target, work[ion.anchor]);
            for (const std::uint32_t a : ion.atoms)
                for (int k = 0; k < 3; ++k) work[a][k] += delta[k];
            for (const std::uint32_t a : solvent.atoms)
                for (int k = 0; k < 3; ++k) work[a][k] -= delta[k];
            // Removes the used solvent so that no second ion lands there. The last entry fills the
            // gap: {2, 5, 7, 9} with chosen = 1 becomes {2, 9, 7}. The changed order affects later
            // draws.
            available[chosen] = available.back();
            available.pop_back();
            placed.push_back(target);
        }
        for (const Vec3d& p : work)
            for (const double v : p) values_.push_back(static_cast<float>(v));
    }
}

executor::PlanOutput RandomizeIonsPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
