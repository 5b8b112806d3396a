// Shell histogram and window dipole statistics of solvent molecules around a solute.

#include "quor_engine/plans/solvent/solvent_polarization.hpp"
#include "quor_engine/plans/solvent/binning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/math.hpp"
#include "quor_engine/plans/charges.hpp"
#include "quor_engine/plans/solvent/solvent_orientation.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// e x nm to debye; positions are in Å times length_scale, so e x (scaled unit) to debye is this
// over 10 length_scale.
constexpr double kDebyePerENm = 48.02689838129496;
// Counts solvent molecules by distance from the solute and, for those inside a distance window,
// averages their dipoles and how these point away from it. Molecules sit in one flat atom list cut
// up by offsets, filled from triplets or supplied whole. For each frame a molecule is made whole
// across the box, matched to its nearest reference point, counted in a shell and, if in the
// window, added to the dipole sums. init checks the offsets that the frame loop relies on, the
// first frame sizes the shells, and finalize averages. The constant caps the shell count.
constexpr std::size_t kMaxShells = std::size_t{1} << 27;

}  // namespace

// Stores triplets in the general molecule layout, so the frame loop needs no special case for
// them. Lists of unequal length are only noted here; init raises the error.
SolventPolarizationPlan::SolventPolarizationPlan(quor_core::Selection solute, const std::vector<std::uint32_t>& atom1,
                                                 const std::vector<std::uint32_t>& atom2,
                                                 const std::vector<std::uint32_t>& atom3, std::vector<double> charges,
                                                 double r_min, double r_max, double bin)
    : solute_(std::move(solute)), charges_(std::move(charges)), r_min_(r_min), r_max_(r_max), bin_(bin) {
    uneven_triplets_ = atom2.size() != atom1.size() || atom3.size() != atom1.size();
    // The shortest list sets the loop length, which keeps the reads in range until init refuses
    // the input.
    const std::size_t n = std::min({atom1.size(), atom2.size(), atom3.size()});
    // There is one more offset than molecules: two triplets give 0, 3, 6.
    offsets_.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
        atoms_.insert(atoms_.end(), {atom1[i], atom2[i], atom3[i]});
        offsets_.push_back(atoms_.size());
    }
}

// Swaps the triplets for molecules of other sizes and consumes the plan it is called on. The
// uneven flag is dropped because it described the replaced lists; init checks the new offsets.
SolventPolarizationPlan SolventPolarizationPlan::with_molecules(std::vector<std::uint32_t> atoms,
                                                                std::vector<std::size_t> offsets,
                                                                std::array<std::size_t, 3> direction) && {
    atoms_ = std::move(atoms);
    offsets_ = std::move(offsets);
    direction_ = direction;
    uneven_triplets_ = false;
    return std::move(*this);
}

// Refuses bad input and clears the sums so that the plan can be run again. The frame loop reads
// atoms, charges and offsets unchecked, so it depends on these tests.
void SolventPolarizationPlan::init(const System& system, const executor::Device&) {
    if (solute_.size() == 0) throw TrajError::mismatch("spol requires a non-empty solute selection");
    if (uneven_triplets_) throw TrajError::mismatch("spol solvent triplet index vectors must have identical length");
    if (charges_.size() != system.n_atoms())
        throw TrajError::mismatch(
            charges_refusal("spol charges length must match system atom count", charges_.size(), system.n_atoms()));
    for (const double q : charges_)
        if (!std::isfinite(q)) throw TrajError::parse("spol charges must contain only finite values");
    if (!std::isfinite(r_min_) || r_min_ < 0.0) throw TrajError::parse("spol r_min must be finite and >= 0");
    if (!std::isfinite(r_max_) || !(r_max_ > r_min_)) throw TrajError::parse("spol r_max must be finite and > r_min");
    if (!std::isfinite(bin_) || !(bin_ > 0.0)) throw TrajError::parse("spol bin must be finite and > 0");
    if (!std::isfinite(refdip)) throw TrajError::parse("spol refdip must be finite");
    if (r_hist_max && (!std::isfinite(*r_hist_max) || !(*r_hist_max > 0.0)))
        throw TrajError::parse("spol r_hist_max must be finite and > 0");
    if (!std::isfinite(length_scale) || !(length_scale > 0.0))
        throw TrajError::parse("spol length_scale must be finite and > 0");
    if (system.atoms().masses.size() != system.n_atoms())
        throw TrajError::mismatch("spol requires per-atom masses for COM reference mode");
    // Together these checks make the offsets cut the whole atom list into consecutive pieces,
    // without gaps or overlaps.
    if (offsets_.empty() || offsets_.front() != 0) throw TrajError::mismatch("spol molecule_offsets must start at 0");
    if (offsets_.back() != atoms_.size())
        throw TrajError::mismatch("spol molecule_offsets must end at molecule_atoms length");
    for (std::size_t k = 1; k < offsets_.size(); ++k)
        if (offsets_[k] < offsets_[k - 1]) throw TrajError::mismatch("spol molecule_offsets must be non-decreasing");
    if (offsets_.size() < 2) throw TrajError::mismatch("spol requires at least one solvent molecule");
    // These are positions within a molecule, so the largest must fit even the smallest one: a size
    // of 3 allows values up to 2.
    const std::size_t largest = std::max({direction_[0], direction_[1], direction_[2], reference_atom});
    for (std::size_t k = 0; k + 1 < offsets_.size(); ++k) {
        const std::size_t size = offsets_[k + 1] - offsets_[k];
        if (size == 0) throw TrajError::mismatch("spol molecule_offsets may not contain empty molecules");
        if (largest >= size) throw TrajError::mismatch("spol reference_atom/direction_atom exceeds molecule size");
    }
    for (const std::uint32_t a : atoms_)
        if (a >= system.n_atoms()) throw TrajError::mismatch("spol atom index out of bounds");
    for (const std::uint32_t a : solute_.view())
        if (a >= system.n_atoms()) throw TrajError::mismatch("spol atom index out of bounds");
    ready_ = used_box_ = false;
    nb_ = 0;
    hmax_ = 0.0;
    shells_.clear();
    window_count_ = 0;
    sum_mu_ = sum_mu2_ = sum_radial_ = sum_polar_ = 0.0;
    n_frames_ = 0;
}

// Unlike the orientation plan, this one counts each molecule at most once per frame, against its
// nearest reference point.
void SolventPolarizationPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    const double s = length_scale;
    const auto masses = std::span<const float>(system.atoms().masses);
    std::vector<Vec3d> whole;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const FrameBox box = chunk.box_of(f);
        if (!ready_) {
            // The histogram length is the explicit option if given, just under half the shortest
            // box axis if there is a box, and otherwise ten times r_max.
            double h = 10.0 * r_max_;
            if (r_hist_max) {
                h = *r_hist_max;
            } else if (box.kind != FrameBox::Kind::None) {
                h = 0.495 * shortest_box_axis(box) * s;
            }
            if (!std::isfinite(h) || !(h > 0.0)) throw TrajError::parse("spol requires positive histogram extent");
            const double nb = std::ceil(h / bin_);
            // The negated comparison refuses NaN as well as an oversized count.
            if (!(nb <= static_cast<double>(kMaxShells))) throw TrajError::mismatch("spol shell count is too large");
            nb_ = nb >= 1.0 ? static_cast<std::size_t>(nb) : 1;
            // Rounded up to whole shells: a length of 1.485 with bin 0.02 gives 75 shells reaching
            // 1.5.
            hmax_ = static_cast<double>(nb_) * bin_;
            shells_.assign(nb_, 0);
            ready_ = true;
        }
        if (box.kind != FrameBox::Kind::None) used_box_ = true;
        const auto frame = chunk.frame(f);
        const auto refs = reference_positions(frame, solute_.view(), masses, s, box, use_com);
        const auto scaled = [&](std::uint32_t a) { return Vec3d{frame[a][0] * s, frame[a][1] * s, frame[a][2] * s}; };
        for (std::size_t k = 0; k + 1 < offsets_.size(); ++k) {
            const std::size_t begin = offsets_[k], end = offsets_[k + 1];
            const Vec3d anchor = scaled(atoms_[begin]);
            // whole holds the molecule's atoms in list order, starting with the anchor, so atom j
            // of the flat list is at j - begin. The buffer is reused between molecules.
            whole.assign(1, anchor);
            double qsum = 0.0;
            for (std::size_t j = begin; j < end; ++j) {
                qsum += charges_[atoms_[j]];
                if (j == begin) continue;
                // Atoms are placed at their nearest image to the first atom, since a dipole taken
                // across a box edge would be far too large.
                const Vec3d d = quor_core::minimum_image_vector(anchor, scaled(atoms_[j]), box, s);
                whole.push_back({anchor[0] + d[0], anchor[1] + d[1], anchor[2] + d[2]});
            }
            const Vec3d& pref = whole[reference_atom];
            Vec3d r{0.0, 0.0, 0.0};
            double best = std::numeric_limits<double>::infinity();
            for (const Vec3d& p : refs) {
                const Vec3d d = quor_core::minimum_image_vector(p, pref, box, s);
                const double d2 = quor_core::dot(d, d);
                // Keeps the shortest vector, pointing from the reference to the molecule. NaN
                // never wins, so best then stays infinite and both tests below reject the
                // molecule.
                if (d2 < best) {
                    best = d2;
                    r = d;
                }
            }
            const double dist = std::sqrt(best);
            // The shell histogram does not depend on the r_min to r_max window and also takes
            // molecules at zero distance, so it comes before the window test.
            if (hmax_ > dist) {
                const double shell = std::floor(dist / bin_);
                // Limits the index before the cast and again to the last shell, in case rounding
                // in the division reaches nb_.
                auto& count = shells_[std::min(static_cast<std::size_t>(std::min(shell, 1e18)), nb_ - 1)];
                if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
            }
            // Zero distance is skipped because rhat divides by it; otherwise the window includes
            // r_min and excludes r_max.
            if (!(best > 0.0) || dist < r_min_ || !(dist < r_max_)) continue;
            // Subtracting the mean charge makes the charges sum to zero, so the dipole of a
            // charged molecule does not depend on where the origin lies.
            const double qmean = qsum / static_cast<double>(end - begin);
            Vec3d mu{0.0, 0.0, 0.0};
            for (std::size_t j = begin; j < end; ++j)
                for (int c = 0; c < 3; ++c) mu[c] += (charges_[atoms_[j]] - qmean) * whole[j - begin][c];
            // The length scale cancels out: charges of +1 and -1 set 1 Å apart give about 4.80
            // debye with a scale of 1 or 0.1.
            for (double& c : mu) c *= kDebyePerENm / (10.0 * s);
            Vec3d e{0.0, 0.0, 0.0};
            for (int c = 0; c < 3; ++c)
                e[c] = 0.5 * (whole[direction_[1]][c] + whole[direction_[2]][c]) - whole[direction_[0]][c];
            const double elen = std::sqrt(quor_core::dot(e, e));
            // A zero-length direction stays zero, so no reference dipole is subtracted for it.
            for (double& c : e) c = elen > 0.0 ? c / elen : 0.0;
            const Vec3d rhat{r[0] / dist, r[1] / dist, r[2] / dist};
            const double m2 = quor_core::dot(mu, mu);
            sum_mu_ += std::sqrt(m2);
            sum_mu2_ += m2;
            sum_radial_ += quor_core::dot(mu, rhat);
            // Takes away a dipole of size refdip along the molecule's own axis, so the projection
            // on rhat measures what is left beyond that reference.
            const Vec3d polar{mu[0] - refdip * e[0], mu[1] - refdip * e[1], mu[2] - refdip * e[2]};
            sum_polar_ += quor_core::dot(polar, rhat);
            if (window_count_ != std::numeric_limits<std::uint64_t>::max()) ++window_count_;
        }
        ++n_frames_;
    }
}

// Turns the sums into per-frame counts and per-molecule averages.
executor::PlanOutput SolventPolarizationPlan::finalize() {
    executor::SpolOutput out;
    out.dipole_unit = "debye";
    out.r_window = {static_cast<float>(r_min_), static_cast<float>(r_max_)};
    out.reference_atom = reference_atom;
    out.bin_width = static_cast<float>(bin_);
    out.refdip = static_cast<float>(refdip);
    out.length_scale = static_cast<float>(length_scale);
    out.use_com = use_com;
    out.used_box = used_box_;
    // With no frames, only the settings filled in above are returned.
    if (n_frames_ == 0 || !ready_) return out;
    out.n_frames = n_frames_;
    const float frames = static_cast<float>(n_frames_);
    std::uint64_t running = 0;
    for (std::size_t k = 0; k < nb_; ++k) {
        // r is the outer edge of the shell, which matches the running count beside it; with bin
        // 0.02 the first value is 0.02.
        out.r.push_back(static_cast<float>(static_cast<double>(k + 1) * bin_));
        // Compares against the room that is left, because adding first could already wrap around.
        running = running > std::numeric_limits<std::uint64_t>::max() - shells_[k]
                      ? std::numeric_limits<std::uint64_t>::max()
                      : running + shells_[k];
        out.cumulative_count.push_back(static_cast<float>(running) / frames);
        out.shell_count_per_frame.push_back(static_cast<float>(shells_[k]) / frames);
    }
    // Handed over after the loop has read it; init has to run before the plan is used again.
    out.shell_count = std::exchange(shells_, {});
    out.window_count = window_count_;
    out.average_shell_size = static_cast<float>(static_cast<double>(window_count_) / static_cast<double>(n_frames_));
    // With an empty window the averages are left as the output type initialises them, which avoids
    // dividing by zero.
    if (window_count_ > 0) {
        const double n = static_cast<double>(window_count_);
        const double mean = sum_mu_ / n;
        out.average_dipole = static_cast<float>(mean);
        // Rounding can make the variance slightly negative when the dipoles are nearly equal, and
        // the square root would then be NaN. Dipoles of 2 and 3 give 6.5 - 6.25 = 0.25, so 0.5.
        out.dipole_std = static_cast<float>(std::sqrt(std::max(sum_mu2_ / n - mean * mean, 0.0)));
        out.average_radial_dipole = static_cast<float>(sum_radial_ / n);
        out.average_radial_polarization = static_cast<float>(sum_polar_ / n);
    }
    // Reports the extent after rounding up to whole shells, not the length asked for.
    out.r_hist_max = static_cast<float>(hmax_);
    return out;
}

}  // namespace quor_engine::plans
