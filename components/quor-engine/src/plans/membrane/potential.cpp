// Charge-density slices, field and potential along one axis.

#include "quor_engine/plans/membrane/potential.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/charges.hpp"
#include "quor_engine/plans/solvent/binning.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// e / (eps0 * 1 nm) in volts.
// The refusal of a triclinic cell the plan cannot slice, and the way.
constexpr const char* kTriclinicSlabWay =
    "potential currently requires orthorhombic boxes when box metadata is present; this frame's cell is triclinic, "
    "whose slabs the plan takes along z (GROMACS's layout: a along x, b in the x-y plane): run with axis=\"z\", or "
    "rotate the frames so that the axis is z";

constexpr double kFieldFactor = 18.095128179727826;
// Nanometres in one ångström.
constexpr double kNmPerAngstrom = 0.1;
// This is the smallest normal double, so occupied() treats zero and subnormal densities alike as
// empty.
constexpr double kTiny = 2.2250738585072014e-308;
// Slices beyond this are refused rather than allocated.
constexpr std::size_t kMaxSlices = std::size_t{1} << 27;

// The sum stops at the largest value instead of wrapping to a small one, so huge discard counts
// still fail the comparison with the slice count.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The two axes perpendicular to `axis`, in the order the plan reports its extents.
std::array<std::size_t, 2> perpendicular(std::size_t axis) {
    if (axis == 0) return {2, 1};
    if (axis == 1) return {2, 0};
    return {1, 0};
}

// An offset of 2.5 in a span of 10 with 4 slices gives slice 1. Negative and NaN offsets go to
// slice 0, and an offset equal to the span goes to the last slice. The cap at 1e18 comes before
// the cast because converting a double that is too large for the integer type is undefined.
std::size_t slice_of(double offset, double span, std::size_t n) {
    const double s = std::floor(offset / span * static_cast<double>(n));
    if (!(s > 0.0)) return 0;
    return std::min(static_cast<std::size_t>(std::min(s, 1e18)), n - 1);
}

// Both ends of a pair are written at once from their old values, and the middle entry of an odd
// length stays as it is: {1, 2, 5} becomes {3, 2, 3}.
void mirror_average(std::vector<double>& x) {
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n / 2; ++i) x[i] = x[n - 1 - i] = (x[i] + x[n - 1 - i]) / 2.0;
}

// Indices of the slices whose density is not zero.
std::vector<std::size_t> occupied(const std::vector<double>& rho) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rho.size(); ++i)
        if (std::fabs(rho[i]) >= kTiny) out.push_back(i);
    return out;
}

// Only the listed slices take part in the mean and are shifted, so empty slices stay at zero. With
// slices 1 and 2 listed, {0, 2, 4, 0} becomes {0, -1, 1, 0}.
void subtract_mean(std::vector<double>& x, const std::vector<std::size_t>& where) {
    if (where.empty()) return;
    double mean = 0.0;
    for (const std::size_t i : where) mean += x[i];
    mean /= static_cast<double>(where.size());
    for (const std::size_t i : where) x[i] -= mean;
}

}  // namespace

// A running trapezoid sum that starts at zero on slice `start`. Slices outside the kept window
// stay zero. For values {1, 3, 5}, dx 2 and no discards the result is {0, 4, 12}.
std::vector<double> integrate_profile(std::span<const double> values, std::size_t start, std::size_t end_discard,
                                      double dx) {
    const std::size_t n = values.size();
    std::vector<double> out(n, 0.0);
    // The comparison keeps the unsigned subtraction from wrapping when more slices are discarded
    // than exist. The loop then does not run and the result is all zeros.
    const std::size_t stop = n > end_discard ? n - end_discard : 0;
    double acc = 0.0;
    for (std::size_t j = start + 1; j < stop; ++j) {
        acc += dx * (values[j - 1] + values[j]) / 2.0;
        out[j] = acc;
    }
    return out;
}

// The options, charges and indices are checked here because the frame loop uses them unchecked.
// The slice layout is not known yet: it is left unset until the first frame supplies a cell or
// atom bounds.
void PotentialPlan::init(const System& system, const executor::Device&) {
    if (opt_.axis > 2) throw TrajError::parse("potential axis must be 0, 1, or 2");
    if (!std::isfinite(opt_.bin) || !(opt_.bin > 0.0)) throw TrajError::parse("potential bin must be finite and > 0");
    if (!std::isfinite(opt_.length_scale) || !(opt_.length_scale > 0.0))
        throw TrajError::parse("potential length_scale must be finite and > 0");
    if (charges_.size() != system.n_atoms())
        throw TrajError::mismatch(charges_refusal("potential charges length must match system atom count", charges_.size(), system.n_atoms()));
    for (const double q : charges_)
        if (!std::isfinite(q)) throw TrajError::parse("potential charges must contain only finite values");
    // Discards can be checked now only if the slice count was given. Otherwise first_frame repeats
    // the check once it has derived the count.
    if (opt_.n_slices) {
        if (*opt_.n_slices == 0) throw TrajError::parse("potential n_slices must be > 0");
        if (saturating_add(opt_.discard_start, opt_.discard_end) >= *opt_.n_slices)
            throw TrajError::parse("potential discard_start + discard_end must be smaller than n_slices");
    }
    for (const std::uint32_t a : selection_.view())
        if (a >= system.n_atoms()) throw TrajError::mismatch("potential selection index out of bounds");
    active_center_ = center_;
    // Mirror averaging pairs slices on either side of the middle, so symmetrizing forces centring.
    // With no centre selection given, the profile's own atoms serve as the centre.
    if (opt_.symmetrize && !active_center_) active_center_ = selection_;
    center_mass_.clear();
    if (active_center_) {
        const auto& masses = system.atoms().masses;
        for (const std::uint32_t a : active_center_->view()) {
            if (a >= system.n_atoms()) throw TrajError::mismatch("potential center selection index out of bounds");
            // Masses that are missing, negative or NaN become zero. An entry is still pushed for
            // each atom, because center_coordinate reads center_mass_ by position in the
            // selection.
            const double m = a < masses.size() ? static_cast<double>(masses[a]) : 0.0;
            center_mass_.push_back(m > 0.0 ? m : 0.0);
        }
    }
    centred_ = active_center_.has_value();
    n_ = 0;
    lo_ = hi_ = 0.0;
    n_frames_ = 0;
    extent_sum_ = area_ = 0.0;
    used_box_ = initialised_ = false;
    density_.clear();
}

// Gives the mass-weighted mean along the axis, the plain mean if the total mass is zero, or 0
// without centre atoms. In a boxed run the result is wrapped into [0, period), so -1 in a period
// of 10 becomes 9. A period of 0 turns the wrapping off.
double PotentialPlan::center_coordinate(std::span<const Row4> frame, double period) const {
    if (!active_center_ || active_center_->size() == 0) return 0.0;
    const auto idx = active_center_->view();
    double wsum = 0.0, msum = 0.0, plain = 0.0;
    for (std::size_t k = 0; k < idx.size(); ++k) {
        const double x = static_cast<double>(frame[idx[k]][opt_.axis]) * opt_.length_scale;
        wsum += center_mass_[k] * x;
        msum += center_mass_[k];
        plain += x;
    }
    double c = msum > 0.0 ? wsum / msum : plain / static_cast<double>(idx.size());
    if (period > 0.0 && used_box_) {
        c = std::fmod(c, period);
        if (c < 0.0) c += period;
    }
    return c;
}

// Fixes the layout for the whole run: whether boxes are used, the number of slices and the
// starting bounds. It runs once, on the first frame processed with a non-empty selection, and
// density_ keeps that size until finalize.
void PotentialPlan::first_frame(std::span<const Row4> frame, const FrameBox& box) {
    const double s = opt_.length_scale;
    const auto perp = perpendicular(opt_.axis);
    double extent = 0.0;
    // The slabs of the cell (a triclinic one as GROMACS writes it along z), as the linear density takes them.
    if (const std::optional<CellSlab> slab = cell_slab(box, opt_.axis);
        slab || box.kind == FrameBox::Kind::Orthorhombic) {
        // This choice binds later frames too, since process_chunk then refuses a frame whose box
        // gives no slab.
        used_box_ = true;
        if (slab) {
            area_ = slab->area * s * s;
            extent = slab->length * s;
        } else {
            area_ = static_cast<double>(box.lengths[perp[0]]) * box.lengths[perp[1]] * s * s;
            extent = static_cast<double>(box.lengths[opt_.axis]) * s;
        }
    } else if (box.kind == FrameBox::Kind::Triclinic) {
        throw TrajError::mismatch(kTriclinicSlabWay);
    } else {
        used_box_ = false;
        const double c = center_coordinate(frame, 0.0);
        constexpr double inf = std::numeric_limits<double>::infinity();
        double amin = inf, amax = -inf, absmax = 0.0;
        double pmin[2] = {inf, inf}, pmax[2] = {-inf, -inf};
        for (const std::uint32_t i : selection_.view()) {
            const double a = static_cast<double>(frame[i][opt_.axis]) * s - c;
            // The running value goes first on purpose: std::min and std::max return their first
            // argument when the second is NaN, so a NaN coordinate does not replace a bound
            // already found.
            amin = std::min(amin, a);
            amax = std::max(amax, a);
            absmax = std::max(absmax, std::fabs(a));
            for (int k = 0; k < 2; ++k) {
                const double p = static_cast<double>(frame[i][perp[k]]) * s;
                pmin[k] = std::min(pmin[k], p);
                pmax[k] = std::max(pmax[k], p);
            }
        }
        // No finite perpendicular range means no cross-section can be formed. The range along the
        // axis is tested only when uncentred, since the centred case builds its bounds from
        // absmax.
        bool bad = !std::isfinite(amin) && !centred_;
        for (int k = 0; k < 2; ++k) bad = bad || !std::isfinite(pmin[k]) || !std::isfinite(pmax[k]);
        if (bad) throw TrajError::mismatch("potential could not determine profile bounds from the selected atoms");
        area_ = 1.0;
        // If the atoms lie flat in a perpendicular direction, one bin width stands in for that
        // side, so the area does not collapse to zero.
        for (int k = 0; k < 2; ++k) area_ *= pmax[k] > pmin[k] ? pmax[k] - pmin[k] : opt_.bin;
        if (centred_) {
            // The range is symmetric about the centre and at least one bin wide. With the farthest
            // atom 3 away and a bin of 0.5, it runs from -3 to 3.
            const double half = std::max(2.0 * absmax, opt_.bin) / 2.0;
            lo_ = -half;
            hi_ = half;
        } else {
            lo_ = amin;
            hi_ = amax > amin ? amax : amin + opt_.bin;
        }
        extent = hi_ - lo_;
    }
    if (opt_.n_slices) {
        n_ = *opt_.n_slices;
    } else {
        if (!std::isfinite(extent) || !(extent > 0.0)) throw TrajError::mismatch("potential requires positive spatial extent");
        // The count is rounded, so the real slice width can differ from the requested bin: an
        // extent of 10 with a bin of 0.3 gives 33 slices about 0.303 wide. An extent far below one
        // bin still gives one slice.
        const double r = std::round(extent / opt_.bin);
        n_ = r >= 1.0 ? static_cast<std::size_t>(std::min(r, 1e18)) : 1;
    }
    if (n_ > kMaxSlices) throw TrajError::mismatch("potential slice count is too large");
    if (saturating_add(opt_.discard_start, opt_.discard_end) >= n_)
        throw TrajError::parse("potential discard_start + discard_end must be smaller than the number of slices");
    if (used_box_) {
        // With a box the bounds follow the cell rather than the atoms. finalize replaces them with
        // bounds from the mean extent.
        lo_ = centred_ ? -extent / 2.0 : 0.0;
        hi_ = centred_ ? extent / 2.0 : extent;
    }
    density_.assign(n_, 0.0);
    initialised_ = true;
}

void PotentialPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    // With nothing selected, frames are only counted and their boxes are not looked at. n_ stays
    // 0, which makes finalize return the settings without profiles.
    if (selection_.size() == 0) {
        n_frames_ += chunk.n_frames;
        return;
    }
    const double s = opt_.length_scale;
    const auto perp = perpendicular(opt_.axis);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const auto frame = chunk.frame(f);
        const FrameBox box = chunk.box_of(f);
        // This waits for a real frame because both the box kind and the atom bounds come from its
        // data.
        if (!initialised_) first_frame(frame, box);
        double extent = 0.0, area = area_;
        // The cell is measured again in each frame, so slices stretch with a changing box while
        // their number stays fixed. Without a box the extent and area of the first frame are kept.
        if (used_box_) {
            const std::optional<CellSlab> slab = cell_slab(box, opt_.axis);
            // The triclinic case is tested first so that its more specific message is thrown; the
            // next test would catch it as well.
            if (box.kind == FrameBox::Kind::Triclinic && !slab) throw TrajError::mismatch(kTriclinicSlabWay);
            if (box.kind != FrameBox::Kind::Orthorhombic && !slab)
                throw TrajError::mismatch("potential currently requires orthorhombic boxes when box metadata is present");
            if (slab) {
                extent = slab->length * s;
                area = slab->area * s * s;
            } else {
                extent = static_cast<double>(box.lengths[opt_.axis]) * s;
                area = static_cast<double>(box.lengths[perp[0]]) * box.lengths[perp[1]] * s * s;
            }
        } else {
            extent = hi_ - lo_;
        }
        if (!std::isfinite(extent) || !(extent > 0.0)) throw TrajError::mismatch("potential requires positive axis extent");
        if (!std::isfinite(area) || !(area > 0.0))
            throw TrajError::mismatch("potential requires positive cross-sectional area");
        // Charges are divided by the slice volume of their own frame, before averaging over
        // frames. An area of 100, an extent of 50 and 100 slices give a volume of 50, so a charge
        // of 0.5 adds 0.01.
        const double volume = area * extent / static_cast<double>(n_);
        if (!std::isfinite(volume) || volume == 0.0) throw TrajError::mismatch("potential requires positive slice volume");
        const double c = center_coordinate(frame, extent);
        const bool bounded = std::isfinite(lo_) && std::isfinite(hi_) && lo_ < hi_;
        for (const std::uint32_t i : selection_.view()) {
            const double z = static_cast<double>(frame[i][opt_.axis]) * s;
            std::size_t slice = 0;
            if (used_box_ && centred_) {
                // This finds the periodic offset from the centre, in the range from -extent/2 to
                // extent/2. With z = 9, c = 1 and an extent of 10, the offset 8 becomes -2, which
                // lands in slice 3 of 10. The half extent is added before fmod so that the wrap
                // falls at the cell edge and the centre sits mid-profile.
                double w = std::fmod(z - c + extent / 2.0, extent);
                if (w < 0.0) w += extent;
                w -= extent / 2.0;
                if (!std::isfinite(w)) continue;
                // Adding the extent to a tiny negative remainder can round to the full extent.
                // Such an atom belongs to the last slice.
                slice = w == extent / 2.0 ? n_ - 1 : slice_of(w + extent / 2.0, extent, n_);
            } else if (used_box_) {
                if (!std::isfinite(z)) continue;
                double w = std::fmod(z, extent);
                // fmod keeps the sign of its first argument, so a negative coordinate needs one
                // extent added: -1 in a cell of 10 becomes 9.
                if (w < 0.0) w += extent;
                slice = slice_of(w, extent, n_);
            } else {
                const double w = centred_ ? z - c : z;
                // Nothing wraps without a box. Atoms that move outside the bounds fixed on the
                // first frame are left out, while one exactly on the upper bound is kept in the
                // last slice.
                if (!bounded || !std::isfinite(w) || w < lo_ || w > hi_) continue;
                slice = w == hi_ ? n_ - 1 : slice_of(w - lo_, hi_ - lo_, n_);
            }
            density_[slice] += charges_[i] / volume;
        }
        extent_sum_ += extent;
        ++n_frames_;
    }
}

executor::PlanOutput PotentialPlan::finalize() {
    executor::PotentialOutput out;
    out.axis = opt_.axis;
    out.n_frames = n_frames_;
    out.discard_start = opt_.discard_start;
    out.discard_end = opt_.discard_end;
    out.length_scale = static_cast<float>(opt_.length_scale);
    out.used_box = used_box_;
    out.centered = centred_;
    out.symmetrized = opt_.symmetrize;
    out.corrected = opt_.correct;
    if (n_frames_ == 0 || n_ == 0) return out;

    double lo = lo_, hi = hi_;
    if (used_box_) {
        // Atoms were binned by their fraction of each frame's cell, so the profile is laid out on
        // the mean extent of the run.
        const double mean = extent_sum_ / static_cast<double>(n_frames_);
        lo = centred_ ? -mean / 2.0 : 0.0;
        hi = centred_ ? mean / 2.0 : mean;
    }
    const double dx = (hi - lo) / static_cast<double>(n_);
    std::vector<double> rho = std::exchange(density_, {});
    for (double& v : rho) v /= static_cast<double>(n_frames_);
    // The occupied slices are listed before the density is shifted. Removing their mean makes
    // their densities sum to zero, which takes out net charge before the first integration.
    const auto nonzero = opt_.correct ? occupied(rho) : std::vector<std::size_t>{};
    subtract_mean(rho, nonzero);
    std::vector<double> field = integrate_profile(rho, opt_.discard_start, opt_.discard_end, dx);
    if (opt_.correct) subtract_mean(field, occupied(rho));
    // The potential is integrated from the field while it is still in raw units. Scaling the field
    // first would apply the field's factor to the potential as well.
    std::vector<double> potential = integrate_profile(field, opt_.discard_start, opt_.discard_end, dx);
    // Coordinates times length_scale are in ångström (the scale takes nanometre or other input to
    // ångström), so the integrals over them are in units of 1 Å = 0.1 nm whatever the scale:
    // e / (eps0 Å) = kFieldFactor (nm / Å) V, and the field has one more 1/Å, taken to 1/nm.
    const double nm_per_unit = kNmPerAngstrom;
    // The squared 0.1 makes the field factor about 1809.5, while the potential below is scaled by
    // about -180.95. The minus sign is there because the potential is the negative integral of the
    // field.
    for (double& v : field) v *= kFieldFactor / (nm_per_unit * nm_per_unit);
    for (double& v : potential) v *= -kFieldFactor / nm_per_unit;
    // Averaging comes after both integrations, so the integrals are built from the density before
    // it is mirrored.
    if (opt_.symmetrize) {
        mirror_average(rho);
        mirror_average(field);
        mirror_average(potential);
    }
    const auto narrow = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
    out.coordinate = build_centers(n_, lo, hi);
    out.charge_density = narrow(rho);
    out.field = narrow(field);
    out.potential = narrow(potential);
    out.bounds = {static_cast<float>(lo), static_cast<float>(hi)};
    out.slice_width = static_cast<float>(dx);
    return out;
}

}  // namespace quor_engine::plans
