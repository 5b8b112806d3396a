// Residue distance matrix.

#include "quor_engine/plans/stats/mdmat.hpp"

#include <cmath>
#include <limits>

#include "pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

// Only stores the settings, with an absent length scale becoming 1.0; their ranges are checked in
// init, so a bad value throws there and not at construction.
MdmatPlan::MdmatPlan(quor_core::Selection selection, double truncate, bool include_contacts, bool include_frames,
                     std::optional<double> length_scale)
    : selection_(std::move(selection)),
      truncate_(truncate),
      length_scale_(length_scale.value_or(1.0)),
      include_contacts_(include_contacts),
      include_frames_(include_frames) {}

// Starts a run from nothing: sums, per-frame output and residue groups are rebuilt, so no state of
// an earlier run carries over. accumulate relies on the groups and on the array sizes set here.
void MdmatPlan::init(const System& system, const executor::Device&) {
    sum_.clear();
    frame_matrices_.clear();
    frame_times_.clear();
    contacts_.clear();
    frames_ = 0;
    used_box_ = false;
    // isfinite turns away NaN and infinity. Both values must be above zero because accumulate
    // divides by the scale and squares the quotient, which would hide a negative sign.
    if (!std::isfinite(truncate_) || !(truncate_ > 0.0)) throw TrajError::parse("mdmat truncate must be finite and > 0");
    if (!std::isfinite(length_scale_) || !(length_scale_ > 0.0))
        throw TrajError::parse("mdmat length_scale must be finite and > 0");
    groups_.clear();
    const std::span<const std::uint32_t> atoms = selection_.view();
    selected_.assign(atoms.begin(), atoms.end());
    use_selected_io_ = !atoms.empty();
    if (atoms.empty()) return;
    const std::size_t n = system.n_atoms();
    // Maps a system atom index to its place in the selection, with the largest size_t marking
    // atoms not selected. For a selection of 4, 7, 9, position[7] is 1.
    std::vector<std::size_t> position(n, std::numeric_limits<std::size_t>::max());
    for (std::size_t p = 0; p < atoms.size(); ++p)
        if (atoms[p] < n) position[atoms[p]] = p;
    const auto& t = system.atoms();
    auto key_equal = [&](std::size_t x, std::size_t y) {
        return t.chain_ids[x] == t.chain_ids[y] && t.residue_numbers[x] == t.residue_numbers[y] &&
               t.residue_name_ids[x] == t.residue_name_ids[y];
    };
    // A residue is an unbroken run of atoms with equal chain, number and name. The same key met
    // again after other atoms opens a second group.
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        while (end < n && key_equal(start, end)) ++end;
        ResidueGroup group;
        for (std::size_t a = start; a < end; ++a) {
            if (position[a] == std::numeric_limits<std::size_t>::max()) continue;
            // The two lists grow in step: atoms indexes a row of a full frame, positions the same
            // atom's row in a frame holding just the selection.
            group.atoms.push_back(a);
            group.positions.push_back(position[a]);
        }
        // Residues without a selected atom get no matrix row, so every group kept has at least one
        // atom.
        if (!group.atoms.empty()) {
            const std::optional<std::string_view> name = system.interner().resolve(t.residue_name_ids[start]);
            group.label = std::string(name ? *name : "RES") + ":" + std::to_string(t.residue_numbers[start]);
            groups_.push_back(std::move(group));
        }
        start = end;
    }
    const std::size_t r = groups_.size();
    sum_.assign(r * r, 0.0);
    if (include_contacts_) contacts_.assign(r * atoms.size(), 0);
}

std::optional<std::span<const std::uint32_t>> MdmatPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    // The span views selected_, which must stay unchanged while a caller holds it.
    return std::span<const std::uint32_t>(selected_);
}

// Both chunk entry points end here; `selected` tells whether rows are numbered by selection place
// or by system atom.
void MdmatPlan::accumulate(const FrameChunk& chunk, bool selected) {
    const std::size_t r = groups_.size();
    if (r == 0 || chunk.n_frames == 0) return;
    const std::size_t s = selected_.size();
    // The cutoff is given in scaled units, so it is taken back to coordinate units once and
    // compared squared. A truncate of 6 with a scale of 2 gives a cut of 3, and r2 is tested
    // against 9.
    const double cut = truncate_ / length_scale_;
    const double cut_sq = cut * cut;
    std::vector<unsigned char> flags;
    // Every atom pair of every residue pair: a frame of thousands of atoms takes seconds, so
    // polled within it.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const FrameBox box = chunk.box_of(f);
        std::optional<Vec3d> lengths;
        std::optional<quor_core::CellPair> cell;
        if (box.kind != FrameBox::Kind::None) used_box_ = true;
        if (box.kind == FrameBox::Kind::Orthorhombic) lengths = Vec3d{box.lengths[0], box.lengths[1], box.lengths[2]};
        if (box.kind == FrameBox::Kind::Triclinic) cell = quor_core::cell_and_inv_from_box(box);
        // Without a time for this frame, its running number across all chunks stands in, which is
        // why frames_ is raised at the end of the loop.
        const float time = chunk.time_ps && f < chunk.time_ps->size() ? (*chunk.time_ps)[f] : static_cast<float>(frames_);
        float* matrix = nullptr;
        if (include_frames_) {
            frame_times_.push_back(time);
            frame_matrices_.resize(frame_matrices_.size() + r * r, 0.0f);
            // Taken after the resize, which may move the storage. The diagonal is never written
            // and stays 0.
            matrix = frame_matrices_.data() + frame_matrices_.size() - r * r;
        }
        // Flags are cleared for each frame, so an atom near a residue through several pairs still
        // counts once in that frame.
        if (include_contacts_) flags.assign(r * s, 0);
        const std::span<const Row4> rows = chunk.frame(f);
        for (std::size_t e = 0; e < r; ++e) {
            const auto& ge = groups_[e];
            const auto& ie = selected ? ge.positions : ge.atoms;
            for (std::size_t g = e + 1; g < r; ++g) {
                const auto& gg = groups_[g];
                const auto& ig = selected ? gg.positions : gg.atoms;
                poll.tick(ie.size() * ig.size() + 1);
                double m = std::numeric_limits<double>::infinity();
                for (std::size_t x = 0; x < ie.size(); ++x) {
                    const Row4& pa = rows[ie[x]];
                    for (std::size_t y = 0; y < ig.size(); ++y) {
                        const Row4& pb = rows[ig[y]];
                        Vec3d d{static_cast<double>(pb[0]) - pa[0], static_cast<double>(pb[1]) - pa[1],
                                static_cast<double>(pb[2]) - pa[2]};
                        // d is already a difference, so it is imaged as seen from the origin. At
                        // most one of lengths and cell is set for a frame.
                        if (lengths) d = quor_core::minimum_image_delta(Vec3d{0, 0, 0}, d, lengths);
                        if (cell) d = fractional_minimum_image(d, *cell);
                        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                        if (include_contacts_ && r2 < cut_sq) {
                            // The row is a residue and the column an atom of the other residue, by
                            // selection place in either row numbering.
                            flags[e * s + gg.positions[y]] = 1;
                            flags[g * s + ge.positions[x]] = 1;
                        }
                        m = std::min(m, r2);
                    }
                }
                // The root is taken once per residue pair, on the smallest square. The cutoff does
                // not cap this distance; it bears on contacts alone.
                const float value = static_cast<float>(std::sqrt(m) * length_scale_);
                sum_[e * r + g] += value;
                sum_[g * r + e] += value;
                if (matrix) matrix[e * r + g] = matrix[g * r + e] = value;
            }
        }
        // Each entry becomes the number of frames in which that atom touched that residue.
        if (include_contacts_)
            for (std::size_t k = 0; k < flags.size(); ++k) contacts_[k] += flags[k];
        ++frames_;
    }
}

void MdmatPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    accumulate(chunk, false);
}

void MdmatPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                       const executor::Device&) {
    accumulate(chunk, true);
}

executor::PlanOutput MdmatPlan::finalize() {
    const std::size_t r = groups_.size();
    const std::size_t s = selected_.size();
    executor::MdmatOutput out;
    out.mean_matrix.assign(r * r, 0.0f);
    if (frames_ > 0)
        for (std::size_t k = 0; k < r * r; ++k)
            out.mean_matrix[k] = static_cast<float>(sum_[k] * (1.0 / static_cast<double>(frames_)));
    if (include_contacts_) {
        for (std::size_t e = 0; e < r; ++e) {
            std::uint32_t distinct = 0;
            double total = 0.0;
            for (std::size_t k = 0; k < s; ++k) {
                // With two frames, one atom in contact in both and another in one, distinct is 2,
                // total 3, mean 1.5 and the ratio 2 / 1.5, about 1.33.
                distinct += contacts_[e * s + k] != 0;
                total += contacts_[e * s + k];
            }
            const double mean = frames_ > 0 ? total / static_cast<double>(frames_) : 0.0;
            const auto count = static_cast<std::uint32_t>(groups_[e].atoms.size());
            out.distinct_contact_atoms.push_back(distinct);
            out.mean_contact_atoms.push_back(static_cast<float>(mean));
            // A residue without contacts gets ratio 1, avoiding 0 / 0.
            out.contact_ratio.push_back(mean == 0.0 ? 1.0f : static_cast<float>(distinct / mean));
            out.residue_atom_counts.push_back(count);
            out.mean_contact_atoms_per_residue_atom.push_back(count == 0 ? 0.0f : static_cast<float>(mean / count));
        }
    }
    for (const auto& g : groups_) out.labels.push_back(g.label);
    out.time = std::move(frame_times_);
    out.frame_matrices = std::move(frame_matrices_);
    out.with_frames = include_frames_;
    // A moved-from vector has unspecified contents, so both are emptied explicitly.
    frame_times_.clear();
    frame_matrices_.clear();
    out.frames = static_cast<std::size_t>(frames_);
    out.residues = r;
    out.truncate = static_cast<float>(truncate_);
    out.length_scale = static_cast<float>(length_scale_);
    out.used_box = used_box_;
    return out;
}

}  // namespace quor_engine::plans
