// The radial distribution function.

#include "quor_engine/plans/stats/rdf.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_set>

#include "pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;
using quor_core::TrajError;
using stats::BoxLengths;

PairDistIoLayout build_pairdist_io_layout(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    PairwiseIoLayout layout = build_pairwise_io_layout(a, b);
    return {std::move(layout.atoms), std::move(layout.positions_a), std::move(layout.positions_b)};
}

namespace {

std::vector<std::size_t> as_rows(std::span<const std::uint32_t> atoms) { return {atoms.begin(), atoms.end()}; }

// The key joins the chain identifier with the residue run instead of the residue number. An atom
// that any of the three tables does not cover gets no key.
std::optional<RdfResidueKey> residue_key(const System& system, std::span<const std::uint32_t> runs,
                                         std::uint32_t atom) {
    const auto& t = system.atoms();
    if (atom >= t.chain_ids.size() || atom >= runs.size() || atom >= t.residue_name_ids.size()) return std::nullopt;
    return RdfResidueKey{t.chain_ids[atom], runs[atom]};
}

// Molecule ids decide when both groups have one, and residue keys are the fallback. Groups with
// neither, such as the centre of a whole selection, count as different molecules.
bool same_molecule(const RdfGroup& g, const RdfGroup& h) {
    if (g.molecule && h.molecule) return *g.molecule == *h.molecule;
    return g.residue && h.residue && *g.residue == *h.residue;
}

// Comparing the sizes and first atoms settles most unequal pairs without walking the lists. The
// order of atoms matters, and two empty groups are equal.
bool same_atoms(const RdfGroup& g, const RdfGroup& h) {
    return g.atoms.size() == h.atoms.size() && (g.atoms.empty() || g.atoms[0] == h.atoms[0]) && g.atoms == h.atoms;
}

// The group's centre in single precision: the atom itself, else the (mass-)weighted mean in double
// precision; the origin for an empty group or a zero total weight.
std::array<float, 3> group_centre(const RdfGroup& g, std::span<const quor_core::Row4> rows,
                                  std::span<const float> masses, bool mass_weighted) {
    // A single atom is returned as stored, so its mass, even a zero one, has no influence and its
    // coordinates are not rounded again.
    if (g.atoms.size() == 1) {
        const auto& r = rows[g.atoms[0]];
        return {r[0], r[1], r[2]};
    }
    double s[3] = {0, 0, 0}, total = 0.0;
    for (const std::uint32_t a : g.atoms) {
        // An atom beyond the end of the mass table weighs 1.
        const double w = mass_weighted ? (a < masses.size() ? masses[a] : 1.0) : 1.0;
        for (int k = 0; k < 3; ++k) s[k] += w * rows[a][k];
        total += w;
    }
    // A massless group takes its geometric centre.
    if (mass_weighted && !(total > 0.0)) return group_centre(g, rows, masses, false);
    // Reached with a zero total when the group is empty. The repeated call above passes false for
    // the weighting, so it cannot recurse further.
    if (total == 0.0) return {0.0f, 0.0f, 0.0f};
    return {static_cast<float>(s[0] / total), static_cast<float>(s[1] / total), static_cast<float>(s[2] / total)};
}

}  // namespace

// Tries the groupings in a fixed order: one centre for the whole selection, molecules, residues,
// single atoms. Molecule and residue grouping fall through to the next kind when they yield no
// group. A non-empty `molecule_of` takes precedence over the System's own molecule ids.
std::vector<RdfGroup> rdf_groups(const Selection& selection, const System& system, bool center, bool byres,
                                 bool bymol, std::span<const std::uint32_t> molecule_of) {
    const std::span<const std::uint32_t> atoms = selection.view();
    std::vector<RdfGroup> out;
    if (center) {
        // The group gets neither a residue nor a molecule, so same_molecule is false for it
        // against any other group.
        out.push_back(RdfGroup{{atoms.begin(), atoms.end()}, std::nullopt, std::nullopt});
        return out;
    }
    const std::vector<std::int32_t>& mol = system.molecule_id();
    const std::vector<std::uint32_t> runs = quor_core::residue_runs(system.atoms());
    if (bymol && !molecule_of.empty()) {
        // An ordered map gives the groups in rising molecule number, whatever the order of the
        // selection. Atoms beyond the end of `molecule_of` are left out.
        std::map<std::uint32_t, std::vector<std::uint32_t>> by_molecule;
        for (const std::uint32_t a : atoms)
            if (a < molecule_of.size()) by_molecule[molecule_of[a]].push_back(a);
        for (auto& [m, list] : by_molecule)
            out.push_back(RdfGroup{std::move(list), std::nullopt, static_cast<std::int32_t>(m)});
        if (!out.empty()) return out;
    }
    if (bymol) {
        std::map<std::int32_t, std::vector<std::uint32_t>> by_id;
        for (const std::uint32_t a : atoms)
            if (a < mol.size()) by_id[mol[a]].push_back(a);
        for (auto& [id, list] : by_id) out.push_back(RdfGroup{std::move(list), std::nullopt, id});
        if (!out.empty()) return out;
        byres = true;  // molecules a System does not know (a GRO or PDB without bonds): residues
    }
    if (byres) {
        std::map<RdfResidueKey, std::vector<std::uint32_t>> by_key;
        for (const std::uint32_t a : atoms)
            if (auto key = residue_key(system, runs, a)) by_key[*key].push_back(a);
        for (auto& [key, list] : by_key) {
            // The residue takes the molecule of its first atom. Without `molecule_of` the field
            // stays empty, and same_molecule then compares residue keys.
            std::optional<std::int32_t> m;
            if (!molecule_of.empty() && list.front() < molecule_of.size())
                m = static_cast<std::int32_t>(molecule_of[list.front()]);
            out.push_back(RdfGroup{std::move(list), key, m});
        }
        if (!out.empty()) return out;
    }
    for (const std::uint32_t a : atoms) {
        std::optional<std::int32_t> m;
        // When `molecule_of` is given, an atom it does not cover stays without a molecule. The
        // System's ids are not mixed in, as the two numberings need not agree.
        if (!molecule_of.empty()) {
            if (a < molecule_of.size()) m = static_cast<std::int32_t>(molecule_of[a]);
        } else if (a < mol.size()) {
            m = mol[a];
        }
        out.push_back(RdfGroup{{a}, residue_key(system, runs, a), m});
    }
    return out;
}

// The layout and row lists are built from the members sel_a_ and sel_b_, because the parameters
// have been moved from. This depends on the selections being declared before them in the class,
// since members are initialised in declaration order.
RdfPlan::RdfPlan(Selection sel_a, Selection sel_b, std::size_t bins, bool pbc, float r_max)
    : sel_a_(std::move(sel_a)),
      sel_b_(std::move(sel_b)),
      layout_(build_pairdist_io_layout(sel_a_.view(), sel_b_.view())),
      global_a_(as_rows(sel_a_.view())),
      global_b_(as_rows(sel_b_.view())),
      counts_(bins, 0),
      bins_(bins),
      r_max_(r_max),
      pbc_(pbc) {}
RdfPlan::~RdfPlan() = default;
RdfPlan::RdfPlan(RdfPlan&&) noexcept = default;

// Resets all sums, so a plan can run again. The grouping flags, `planar` and `density` are read
// here and must be set beforehand.
void RdfPlan::init(const System& system, const executor::Device& device) {
    counts_.assign(bins_, 0);
    excluded_pairs_ = 0;
    n_frames_ = 0;
    volume_sum_ = 0.0;
    // Checked even when `volume` is set and finalize will take the density from the box.
    if (!std::isfinite(density) || !(density > 0.0)) throw TrajError::parse("rdf density must be finite and positive");
    whole_a_ = {};
    whole_b_ = {};
    whole_ready_ = false;
    if (grouped()) {
        // Groups made from the System alone. The first chunk replaces them in make_groups_whole if
        // it holds the whole system, and otherwise these stay in use.
        make_groups(system, {});
    } else {
        groups_a_.clear();
        groups_b_.clear();
        // Counts the atoms that B shares with A, each of which forms a pair with itself. With A
        // and B the same 3 atoms, 3 of the 9 pairs are excluded and 6 remain for normalisation.
        const std::unordered_set<std::uint32_t> in_a(sel_a_.view().begin(), sel_a_.view().end());
        for (const std::uint32_t b : sel_b_.view()) excluded_pairs_ += in_a.count(b);
    }
    // Grouped counting works on global atom indices, so it needs whole frames.
    use_selected_io_ = device.is_cpu() && !grouped();
    gpu_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        use_selected_io_ = false;
        // Leaving gpu_ empty sends these modes to the CPU path in process_chunk, which then reads
        // whole frames.
        if (grouped() || planar) return;
        auto state = std::make_unique<RdfGpuState>(RdfGpuState{*gpu, gpu->selection(sel_a_.view()), gpu->selection(sel_b_.view()),
                                                               gpu->alloc_counts(bins_), sel_a_.indices == sel_b_.indices});
        // The device counts are zeroed once here and accumulate over all chunks until finalize
        // reads them.
        gpu->reset_counts(state->counts);
        gpu_ = std::move(state);
    }
}

std::optional<std::span<const std::uint32_t>> RdfPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    // The rows of a selected chunk follow this list, and a_local and b_local index into it.
    return std::span<const std::uint32_t>(layout_.selected);
}

// Ungrouped: the read list the constructor built, count and list. Grouped (centres, residues,
// molecules or intramolecular exclusion): its count while the selected-reads flag is on, which it
// is only on a new plan; no list.
executor::ChunkSizing RdfPlan::chunk_sizing() const {
    if (!grouped()) return executor::ChunkSizing::count_and_list(read_list());
    const auto atoms = io_selection();
    return atoms ? executor::ChunkSizing::count(*atoms) : executor::ChunkSizing{};
}

// Must run once for each counted frame, on the CPU and device paths alike, because finalize
// divides volume_sum_ by the number of frames. It also refuses frames whose box cannot serve,
// before their lengths are used.
void RdfPlan::add_frame_box(const FrameChunk& chunk, std::size_t frame) {
    // Without imaging and without volume normalisation no box is needed, so frames lacking one are
    // accepted.
    if (!pbc_ && !volume) return;
    const FrameBox box = chunk.box_of(frame);
    // A zero edge (z alone may be zero in the planar mode) leaves no volume to normalise by and no
    // period to image with.
    const bool flat = box.lengths[0] == 0.0f || box.lengths[1] == 0.0f || (!planar && box.lengths[2] == 0.0f);
    if (box.kind == FrameBox::Kind::Triclinic && !quor_core::is_flat_box(box)) {
        // A triclinic cell's images and volume (its area in the x-y plane is not a shell's ring).
        if (planar)
            throw TrajError::mismatch(std::string("RDF requires orthorhombic box for PBC or volume normalization") +
                                      stats::kTriclinicCellWay);
        if (pbc_) stats::CellPairWalk(box, r_max_, "RDF");
        volume_sum_ += quor_core::box_volume(box);
        return;
    }
    // Reached by frames without a usable box, including a triclinic one that is flat. Imaging or
    // volume normalisation was asked for at this point, so such a frame stops the run.
    if (box.kind != FrameBox::Kind::Orthorhombic || flat)
        throw TrajError::mismatch("RDF requires orthorhombic box for PBC or volume normalization");
    const double lx = box.lengths[0], ly = box.lengths[1], lz = box.lengths[2];
    // Planar mode sums areas because finalize then normalises by the area of a ring. Both must
    // have the same dimension.
    volume_sum_ += planar ? lx * ly : lx * ly * lz;
}

namespace {

BoxLengths pbc_lengths(const FrameChunk& chunk, std::size_t frame, bool pbc) {
    // An empty result means distances are taken without imaging. With imaging on, add_frame_box
    // has to run first, since it rejects frames that have no box to read here.
    if (!pbc) return std::nullopt;
    return chunk.box[frame].lengths;
}

}  // namespace

// Counts ordered pairs of one row from each list. The lists hold global rows for whole frames or
// positions in the layout for selected chunks, and the counting is the same for both.
void RdfPlan::count_atoms(const FrameChunk& chunk, std::span<const std::size_t> a, std::span<const std::size_t> b) {
    stats::PairGrid grid;
    const float width = r_max_ / static_cast<float>(bins_);
    const float r_max = r_max_;
    // Lets the callback discard distant pairs by the squared distance and spend a square root on
    // the near ones. The exact cutoff is the later test on r itself.
    const float bound = stats::squared_bound(r_max);
    const bool shared = excluded_pairs_ > 0;  // A and B have atoms in common
    const std::size_t bins = bins_;
    std::uint64_t* counts = counts_.data();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        add_frame_box(chunk, f);
        const auto count = [&](std::size_t i, std::size_t j, float r2) {
            // Equal row numbers mean the same atom, whose zero distance would otherwise fill the
            // first bin. The comparison is skipped when the selections share no atom.
            if (!(r2 <= bound) || (shared && a[i] == b[j])) return;
            const float r = std::sqrt(r2);
            if (!(r < r_max)) return;
            const std::size_t bin = stats::truncate_bin(r / width);
            if (bin < bins) ++counts[bin];
        };
        // With no bins the width is undefined, so the pair walk is left out, but the frame's box
        // is still checked and the frame still counted.
        if (bins == 0) {
        } else if (const FrameBox box = chunk.box_of(f); pbc_ && box.kind == FrameBox::Kind::Triclinic) {
            // A triclinic cell needs images along its tilted vectors, which three edge lengths
            // cannot describe, so it has a walker of its own.
            stats::CellPairWalk(box, r_max, "RDF").walk(chunk.frame(f), a, b, count);
        } else {
            stats::walk_pairs(chunk.frame(f), a, b, pbc_lengths(chunk, f, pbc_), planar, r_max, grid, count);
        }
        ++n_frames_;
    }
}

void RdfPlan::make_groups(const System& system, std::span<const std::uint32_t> molecule_of) {
    groups_a_ = rdf_groups(sel_a_, system, center1, byres1, bymol1, molecule_of);
    groups_b_ = rdf_groups(sel_b_, system, center2, byres2, bymol2, molecule_of);
    // Counted anew with each set of groups, because finalize subtracts this number from the
    // product of the group counts. The nested loop costs one comparison for every pair of groups.
    excluded_pairs_ = 0;
    for (const RdfGroup& g : groups_a_)
        for (const RdfGroup& h : groups_b_)
            if (no_intramol ? same_molecule(g, h) : same_atoms(g, h)) ++excluded_pairs_;
}

void RdfPlan::make_groups_whole(const FrameChunk& chunk, const System& system) {
    // Set before the early return, so the attempt is made once per run. If the chunk does not hold
    // the whole system, whole_a_ and whole_b_ stay empty and centres come from the coordinates as
    // stored.
    whole_ready_ = true;
    if (chunk.n_frames == 0 || chunk.n_atoms != system.n_atoms()) return;
    // Molecules by the rule every imaging plan follows (bonds, molecule ids, residues, backbone
    // joins), found on the first frame; each group's centre is then that of its atoms made whole.
    make_groups(system, molecule_of_atoms(system, chunk.frame(0), chunk.box_of(0)));
    const auto lists = [](const std::vector<RdfGroup>& groups) {
        std::vector<std::vector<std::size_t>> out;
        for (const RdfGroup& g : groups) out.emplace_back(g.atoms.begin(), g.atoms.end());
        return out;
    };
    // Built after make_groups, since entry k here has to describe group k of the new lists.
    whole_a_ = WholeGroups(system, lists(groups_a_), chunk.frame(0), chunk.box_of(0));
    whole_b_ = WholeGroups(system, lists(groups_b_), chunk.frame(0), chunk.box_of(0));
}

void RdfPlan::count_grouped(const FrameChunk& chunk, const System& system) {
    if (!whole_ready_) make_groups_whole(chunk, system);
    const std::span<const float> masses = system.atoms().masses;
    std::vector<quor_core::Vec3d> placed;
    // The centre of group `g` of one side: its atoms made whole in the frame's cell, weighted as
    // group_centre weighs them.
    const auto whole_centre = [&](const WholeGroups& whole, const RdfGroup& g, std::size_t k,
                                  std::span<const quor_core::Row4> rows, const FrameCell& cell) {
        // Groups of one atom need no joining, and groups without an entry in `whole` fall back to
        // the plain centre.
        if (g.atoms.size() < 2 || k >= whole.size()) return group_centre(g, rows, masses, mass_weighted);
        whole.positions(k, rows, cell, 1.0, placed);
        // Sums the weighted and unweighted coordinates in one pass. Entry e of `placed` belongs to
        // atom e of the group, which is how each position finds its mass.
        double s[3] = {0, 0, 0}, p[3] = {0, 0, 0}, total = 0.0;
        for (std::size_t e = 0; e < placed.size(); ++e) {
            const std::uint32_t a = g.atoms[e];
            const double w = mass_weighted ? (a < masses.size() ? masses[a] : 1.0) : 1.0;
            for (int d = 0; d < 3; ++d) {
                s[d] += w * placed[e][d];
                p[d] += placed[e][d];
            }
            total += w;
        }
        const double n = static_cast<double>(placed.size());
        // With a zero total mass the geometric centre is used, matching group_centre.
        if (!(total > 0.0)) return std::array<float, 3>{static_cast<float>(p[0] / n), static_cast<float>(p[1] / n),
                                                        static_cast<float>(p[2] / n)};
        return std::array<float, 3>{static_cast<float>(s[0] / total), static_cast<float>(s[1] / total),
                                    static_cast<float>(s[2] / total)};
    };
    const float width = r_max_ / static_cast<float>(bins_);
    // The B centres are computed once per frame and reused for every A group, so the inner loop
    // handles distances alone.
    std::vector<std::array<float, 3>> centres_b(groups_b_.size());
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        add_frame_box(chunk, f);
        const std::optional<stats::CellPairWalk> images =
            pbc_ && chunk.box_of(f).kind == FrameBox::Kind::Triclinic
                ? std::optional<stats::CellPairWalk>(std::in_place, chunk.box_of(f), r_max_, "RDF")
                : std::nullopt;
        // Each frame uses one kind of imaging: the cell walk for a triclinic box, else the edge
        // lengths, or nothing with imaging off.
        const BoxLengths box = images ? std::nullopt : pbc_lengths(chunk, f, pbc_);
        const std::span<const quor_core::Row4> rows = chunk.frame(f);
        const FrameCell cell(chunk.box_of(f));
        for (std::size_t h = 0; h < groups_b_.size(); ++h) centres_b[h] = whole_centre(whole_b_, groups_b_[h], h, rows, cell);
        for (std::size_t k = 0; k < groups_a_.size(); ++k) {
            const RdfGroup& g = groups_a_[k];
            // Reports the work of this A group, its B partners plus its own atoms, so cancellation
            // checks follow the amount of work and not the number of groups.
            poll.tick(groups_b_.size() + g.atoms.size());
            const std::array<float, 3> cg = whole_centre(whole_a_, g, k, rows, cell);
            for (std::size_t h = 0; h < groups_b_.size(); ++h) {
                // The same group on both sides is skipped, as are groups of one molecule when
                // no_intramol is set.
                if (same_atoms(g, groups_b_[h]) || (no_intramol && same_molecule(g, groups_b_[h]))) continue;
                const std::array<float, 3>& ch = centres_b[h];
                const float r = images ? std::sqrt(images->distance_sq({static_cast<double>(ch[0] - cg[0]),
                                                                        static_cast<double>(ch[1] - cg[1]),
                                                                        static_cast<double>(ch[2] - cg[2])}))
                                       : stats::pair_distance(cg.data(), ch.data(), box, planar);
                if (!(r < r_max_)) continue;
                const std::size_t bin = stats::truncate_bin(r / width);
                if (bin < bins_) ++counts_[bin];
            }
        }
        ++n_frames_;
    }
}

// Chooses the path per chunk. Device and CPU chunks may alternate within one run, since finalize
// adds both sets of counts.
void RdfPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    // The device images per axis: a triclinic cell is counted on the CPU.
    if (!grouped() && !planar && gpu_ && device.gpu() && device_images(chunk, pbc_)) {
        std::vector<float> lengths;
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            // Checks the box and adds its volume on the host, as the CPU path does for each frame.
            // The lengths are then packed as three values per frame.
            add_frame_box(chunk, f);
            if (pbc_) lengths.insert(lengths.end(), chunk.box[f].lengths.begin(), chunk.box[f].lengths.end());
        }
        n_frames_ += chunk.n_frames;
        std::optional<std::span<const float>> box;
        if (pbc_) box = std::span<const float>(lengths);
        device.gpu()->rdf_accum(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, r_max_, gpu_->a, gpu_->b, bins_,
                                pbc_, box, gpu_->same, gpu_->counts);
        return;
    }
    if (grouped()) {
        count_grouped(chunk, system);
        return;
    }
    count_atoms(chunk, global_a_, global_b_);
}

// The local index lists fit one particular list of atoms, so a chunk read with a different list is
// refused instead of being counted with wrong rows.
void RdfPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System&,
                                     const executor::Device&) {
    if (grouped()) throw TrajError::mismatch("rdf grouped mode cannot process selected atom chunks");
    check_io_list(atoms, layout_.selected, "rdf selected chunk does not match expected IO selection");
    count_atoms(chunk, layout_.a_local, layout_.b_local);
}

executor::PlanOutput RdfPlan::finalize() {
    if (gpu_) {
        // The device's counts, with those of the chunks counted on the CPU (triclinic cells).
        const std::vector<std::uint64_t> device_counts = gpu_->gpu.read_counts(gpu_->counts);
        // Widens the host counts if the device returned more bins, so the addition below stays in
        // range.
        counts_.resize(std::max(counts_.size(), device_counts.size()), 0);
        for (std::size_t k = 0; k < device_counts.size(); ++k) counts_[k] += device_counts[k];
    }
    const bool by_group = grouped();
    const double n_a = static_cast<double>(by_group ? groups_a_.size() : sel_a_.size());
    const double n_b = static_cast<double>(by_group ? groups_b_.size() : sel_b_.size());
    // Avoids dividing by zero when no frame was processed. All counts are zero in that case.
    const double frames = n_frames_ == 0 ? 1.0 : static_cast<double>(n_frames_);
    // The number of pairs that can be counted in one frame. For 100 atoms against themselves this
    // is 10000 - 100 = 9900.
    const double pairs = std::max(n_a * n_b - static_cast<double>(excluded_pairs_), 0.0);
    double rho = 0.0;
    if (volume) {
        if (!(volume_sum_ > 0.0)) throw TrajError::mismatch("rdf box normalization requires frame box metadata");
        // Pairs per unit of mean volume, or of mean area in planar mode. 9900 pairs in a mean
        // volume of 1000 give 9.9.
        rho = pairs / (volume_sum_ / frames);
    } else if (n_b > 0.0) {
        // `density` is the number density of the second selection (the default is liquid water):
        // the ideal count of a shell is n_a times it times the shell volume.
        rho = pairs * density / n_b;
    }
    const float width = r_max_ / static_cast<float>(bins_);
    executor::RdfOutput out;
    out.r.reserve(bins_);
    out.gr.reserve(bins_);
    double running = 0.0;
    for (std::size_t i = 0; i < bins_; ++i) {
        const float lo = static_cast<float>(i) * width;
        const float hi = static_cast<float>(i + 1) * width;
        out.r.push_back(lo + 0.5f * width);
        // Ring area in planar mode, shell volume otherwise. With width 0.5 the second ring lies
        // between 0.5 and 1, and its area is pi times 0.75, about 2.36.
        const float shell = planar ? quor_core::kPi<float> * (hi * hi - lo * lo) : 4.1887903f * (hi * hi * hi - lo * lo * lo);
        const double c = static_cast<double>(counts_[i]);
        // The count expected over all frames if the pairs were spread evenly. A value that is not
        // positive leaves g at 0 instead of dividing by it.
        const double ideal = rho * shell > 0.0 ? rho * shell * frames : 0.0;
        const double g = ideal > 0.0 ? c / ideal : 0.0;
        // Dividing by the A count, the frames and the shell gives the mean number density of B
        // around one A, independent of rho.
        const double norm = n_a * frames * shell;
        const double local = norm > 0.0 ? c / norm : 0.0;
        // The sum includes the current shell, so entry i belongs to the outer edge of bin i, while
        // out.r holds the bin's centre.
        if (intrdf) {
            if (number_density) {
                running += shell * local;
            } else if (n_b > 0.0) {
                running += rho * shell * g / n_b;
            }
            out.coordination.push_back(static_cast<float>(running));
        }
        // Raw counts win over number density when both are requested, and g(r) is the default.
        out.gr.push_back(static_cast<float>(raw_rdf ? c : number_density ? local : g));
    }
    // The counts are handed over, so the plan needs init before it can run again.
    out.counts = std::move(counts_);
    counts_.clear();
    return out;
}

}  // namespace quor_engine::plans
