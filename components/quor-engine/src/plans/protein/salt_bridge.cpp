// Charge-centre distances of charged groups.

#include "quor_engine/plans/protein/salt_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/charges.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// Tracks the distance between the charge centres of every pair of charged groups over the frames.
// init checks the options, builds the groups, drops the neutral ones and lists the pairs, and that
// pair order fixes the layout of distances_. process_chunk places each centre, appends one
// distance per pair and updates the pair's minimum and contact count. finalize uses those minima
// to choose the reported columns, so it has to run after the last chunk and leaves pairs_ cut down
// to the reported pairs.
void check_positive(const std::optional<double>& value, const char* message) {
    if (value && !(std::isfinite(*value) && *value > 0.0)) throw TrajError::parse(message);
}

std::string group_label(const quor_core::System& system, std::size_t atom, GroupBy by) {
    const auto& t = system.atoms();
    const std::string residue = interned_text_or(system, t.residue_name_ids[atom], "RES") +
                                std::to_string(t.residue_numbers[atom]);
    const auto chain = [&] {
        const auto text = system.interner().resolve(t.chain_ids[atom]);
        // A chain whose name is missing or empty is shown by its numeric id, so the label is never
        // blank.
        return text && !text->empty() ? std::string(*text) : std::to_string(t.chain_ids[atom]);
    };
    switch (by.kind) {
        // The atom number is counted from one: atom index 41 in residue LYS 5 gives LYS5-42.
        case GroupBy::Atom: return residue + "-" + std::to_string(atom + 1);
        case GroupBy::Resid: return residue;
        case GroupBy::Chain: return "chain:" + chain();
        case GroupBy::ResidChain: return residue + "@" + chain();
    }
    return residue;
}

}  // namespace

void SaltBridgePlan::init(const quor_core::System& system, const executor::Device&) {
    times_.clear();
    distances_.clear();
    n_frames_ = 0;
    whole_ = {};
    whole_ready_ = false;
    // Charges are looked up by system atom index, so there must be exactly one per atom, not one
    // per selected atom.
    if (options_.charges.size() != system.n_atoms())
        throw TrajError::mismatch(
            charges_refusal("charges length does not match atom count", options_.charges.size(), system.n_atoms()));
    for (double q : options_.charges)
        if (!std::isfinite(q)) throw TrajError::parse("saltbr charges must contain only finite values");
    check_positive(options_.truncate, "saltbr truncate must be finite and > 0");
    check_positive(options_.contact_cutoff, "saltbr contact_cutoff must be finite and > 0");
    check_positive(options_.length_scale, "saltbr length_scale must be finite and > 0");

    const GroupMap map = GroupSpec{selection_, std::nullopt, options_.group_by}.build(system);
    groups_.clear();
    pairs_.clear();
    for (const auto& atoms : map.groups) {
        double q = 0.0;
        for (std::size_t a : atoms) q += options_.charges[a];
        // Charges of 0.5 and -0.5 cancel and the group is left out. process_chunk divides by the
        // net charge, so a group near zero would have no usable centre.
        if (!(std::abs(q) > 1e-5)) continue;
        groups_.push_back({atoms, group_label(system, atoms.front(), options_.group_by), q, q > 0.0 ? 1 : -1});
    }
    if (groups_.size() < 2) throw TrajError::mismatch("saltbr requires at least two non-neutral charged groups");
    // Every pair of groups, each with its label: thousands of groups take seconds to list.
    quor_core::CancelPoll poll(std::uint64_t{1} << 16);
    for (std::size_t i = 0; i < groups_.size(); ++i)
        for (std::size_t j = i + 1; j < groups_.size(); ++j) {
            poll.tick();
            const int si = groups_[i].sign, sj = groups_[j].sign;
            const std::uint8_t cls = si != sj ? kOpposite : (si > 0 ? kBothPositive : kBothNegative);
            // Four groups give six pairs, in the order 0-1, 0-2, 0-3, 1-2, 1-3, 2-3. The minimum
            // starts at infinity so that the first finite distance replaces it.
            pairs_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                              groups_[i].label + ":" + groups_[j].label, cls, std::numeric_limits<float>::infinity(),
                              0});
        }
}

void SaltBridgePlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                                   const executor::Device&) {
    const double scale = options_.length_scale;
    // A charge centre of a residue or chain the cell cuts is taken over the group made whole.
    if (!whole_ready_ && chunk.n_frames > 0 && chunk.n_atoms == system.n_atoms()) {
        // Set before the build, so whole_ is made at most once per init, from the first frame that
        // arrives. If all groups are single atoms, whole_ stays empty and the raw coordinates are
        // used below.
        whole_ready_ = true;
        std::vector<std::vector<std::size_t>> lists;
        for (const auto& g : groups_) lists.push_back(g.atoms);
        if (std::any_of(lists.begin(), lists.end(), [](const auto& g) { return g.size() > 1; }))
            whole_ = WholeGroups(system, lists, chunk.frame(0), chunk.box_of(0));
    }
    std::vector<Vec3d> centres(groups_.size()), placed;
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);  // a frame of thousands of groups takes tenths of a second
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
        // Without a stored time the frame number stands in. It comes from n_frames_, which runs on
        // across chunks, and not from f, which restarts in each.
        times_.push_back(has_time ? (*chunk.time_ps)[f] : static_cast<float>(n_frames_));
        const auto rows = chunk.frame(f);
        const FrameCell cell(chunk.box_of(f));
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            const std::vector<std::size_t>& atoms = groups_[g].atoms;
            Vec3d sum{};
            if (cell.periodic() && atoms.size() > 1 && g < whole_.size()) {
                // Placed at scale 1.0, in the units of the coordinates, because length_scale is
                // applied once when the centre is formed.
                whole_.positions(g, rows, cell, 1.0, placed);
                for (std::size_t e = 0; e < atoms.size() && e < placed.size(); ++e)
                    for (int k = 0; k < 3; ++k) sum[k] += options_.charges[atoms[e]] * placed[e][k];
            } else {
                for (std::size_t a : atoms)
                    for (int k = 0; k < 3; ++k) sum[k] += options_.charges[a] * static_cast<double>(rows[a][k]);
            }
            // Dividing by the signed net charge also works for negative groups: -0.8 at x = 1 and
            // -0.2 at x = 2 sum to -1.2, and over -1.0 this gives 1.2. With mixed signs the centre
            // can lie outside the group: 1.5 at 0 and -0.5 at 2 give -1.
            for (int k = 0; k < 3; ++k) centres[g][k] = scale * sum[k] / groups_[g].charge;
        }
        // The centres are already scaled, so the box must be scaled by the same factor for the
        // wrap to fit.
        const quor_core::MinimumImage image(chunk.box_of(f), scale);
        for (auto& p : pairs_) {
            poll.tick();
            const Vec3d d = image.delta(centres[p.group_i], centres[p.group_j]);
            const auto r = static_cast<float>(std::sqrt(quor_core::dot(d, d)));
            distances_.push_back(r);
            if (r < p.min_distance) p.min_distance = r;
            // The cutoff is in scaled units and strict, so a distance equal to it is no contact.
            if (options_.contact_cutoff && r < *options_.contact_cutoff) ++p.contact_count;
        }
        ++n_frames_;
    }
}

executor::PlanOutput SaltBridgePlan::finalize() {
    const std::size_t n_pairs = pairs_.size();
    std::vector<std::size_t> kept;
    // One frame below truncate keeps the pair for all frames, including those where it lies
    // farther apart.
    for (std::size_t k = 0; k < n_pairs; ++k)
        if (!options_.truncate || pairs_[k].min_distance < *options_.truncate) kept.push_back(k);
    executor::TimeSeries out;
    out.rows = n_frames_;
    out.cols = kept.size();
    out.data.reserve(n_frames_ * kept.size());
    for (std::size_t f = 0; f < n_frames_; ++f)
        for (std::size_t k : kept) out.data.push_back(distances_[f * n_pairs + k]);
    std::vector<SaltBridgePair> reported;
    reported.reserve(kept.size());
    for (std::size_t k : kept) reported.push_back(std::move(pairs_[k]));
    // Replaced only after the distances are copied, so that pairs_ now matches the output columns
    // one to one. The full list returns with the next init.
    pairs_ = std::move(reported);
    out.time = std::move(times_);
    times_ = {};
    distances_ = {};
    n_frames_ = 0;
    return out;
}

}  // namespace quor_engine::plans
