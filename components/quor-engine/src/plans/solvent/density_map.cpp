// Density maps over a plane and linear densities along an axis.

#include "quor_engine/plans/solvent/density_map.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_engine/plans/charges.hpp"
#include "quor_engine/plans/solvent/binning.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Bins beyond this many would take more than a gibibyte of accumulators: refused, not allocated.
constexpr double kMaxBins = static_cast<double>(1ull << 27);

// One nm is 10 Å, so a density per Å^2 times 100 is one per nm^2, and a density per Å^3 times 1000
// is one per nm^3.
constexpr double kA2PerNm2 = 100.0;
constexpr double kA3PerNm3 = 1000.0;

// Option words are compared without regard to ASCII case or surrounding blanks.
std::string lower_trimmed(std::string_view text) { return quor_core::ascii_lower(quor_core::trim_ascii(text)); }

// The frame's orthorhombic box; none for another kind, or for a box with a zero edge, whose area or
// length would normalise the densities to infinity.
const FrameBox* orthorhombic(const FrameChunk& chunk, std::size_t f) {
    // The box list may be shorter than the chunk's frames; a frame past its end is treated as
    // having no box.
    if (f < chunk.box.size() && chunk.box[f].kind == FrameBox::Kind::Orthorhombic &&
        !quor_core::is_flat_box(chunk.box[f]))
        return &chunk.box[f];
    return nullptr;
}


// The slab geometry of frame `f`'s cell along `axis` (cell_slab).
std::optional<CellSlab> slab_of(const FrameChunk& chunk, std::size_t f, std::size_t axis) {
    return cell_slab(chunk.box_of(f), axis);
}


double coord(const FrameChunk& chunk, std::size_t f, std::uint32_t atom, std::size_t axis, double s) {
    // Coordinates lie frame after frame, and `atom` is an index into the whole system, not a place
    // in the selection.
    return static_cast<double>(chunk.coords[f * chunk.n_atoms + atom][axis]) * s;
}

// The bin count from an extent and a target width; `what` prefixes the size error.
std::size_t count_for(double extent, double bin, const char* too_large) {
    // Rounded to the nearest count, so the real bin width can differ from the one asked for: an
    // extent of 10.4 with bin 1 gives 10 bins of 1.04.
    const double n = std::round(extent / bin);
    // Written as a negation so that a NaN count is refused too, before the cast to an integer.
    if (!(n <= kMaxBins)) throw TrajError::mismatch(too_large);
    // An extent under half a bin rounds to zero and still gets one bin.
    return std::max<std::size_t>(static_cast<std::size_t>(n), 1);
}

// Periodic bin of p in [0, l) with n bins; nothing for a non-finite p.
std::optional<std::size_t> wrapped_bin(double p, double l, std::size_t n) {
    if (!std::isfinite(p) || !std::isfinite(l) || !(l > 0.0)) return std::nullopt;
    // fmod keeps the sign of p, hence the shift on the next line. With l = 10 and n = 5, p = -1
    // becomes 9 and falls in bin 4.
    p = std::fmod(p, l);
    if (p < 0.0) p += l;
    const double k = std::floor(p / l * static_cast<double>(n));
    // A tiny negative p can round to exactly l after the shift, which would give bin n; the clamp
    // puts it in the last bin.
    return std::min(static_cast<std::size_t>(std::max(k, 0.0)), n - 1);
}

// Bin of p in [lo, hi] with n bins (hi in the last); nothing outside or for a non-finite p.
std::optional<std::size_t> bounded_bin(double p, double lo, double hi, std::size_t n) {
    if (!std::isfinite(p) || p < lo || p > hi) return std::nullopt;
    // Taken before the division, which also covers a range of zero width, where p, lo and hi are
    // equal.
    if (p == hi) return n - 1;
    // With n = 4 over 2 to 10, p = 5 gives 4 * 3 / 8 = 1.5, so bin 1.
    const double k = std::floor(static_cast<double>(n) * (p - lo) / (hi - lo));
    return std::min(static_cast<std::size_t>(std::max(k, 0.0)), n - 1);
}

// Done once from init, because coord reads the frame without a bounds check of its own.
void check_indices(const quor_core::Selection& sel, std::size_t limit, const char* message) {
    for (const std::uint32_t a : sel.view())
        if (a >= limit) throw TrajError::mismatch(message);
}

}  // namespace

std::size_t parse_axis_text(std::string_view text) {
    const std::string t = lower_trimmed(text);
    if (t == "x") return 0;
    if (t == "y") return 1;
    if (t == "z") return 2;
    // An unknown word gives 3 instead of an error; both plans refuse an axis above 2 in init.
    return 3;
}

DensityUnit parse_density_unit(std::string_view text) {
    const std::string t = lower_trimmed(text);
    if (t == "nm-3" || t == "number" || t == "number_density") return DensityUnit::NumberDensity;
    if (t == "nm-2" || t == "area_density" || t == "column_density") return DensityUnit::AreaDensity;
    if (t == "count") return DensityUnit::Count;
    throw TrajError::parse("densmap unit must be one of nm-3, nm-2, count");
}

DensityWeight parse_density_weight(std::string_view text) {
    const std::string t = lower_trimmed(text);
    // Here "count" means that each atom weighs one; in parse_density_norm the same word asks for
    // sums that are not divided by volume.
    if (t == "number" || t == "count") return DensityWeight::Number;
    if (t == "mass") return DensityWeight::Mass;
    if (t == "charge") return DensityWeight::Charge;
    throw TrajError::parse("lineardensity weight must be one of number, mass, charge");
}

DensityNorm parse_density_norm(std::string_view text) {
    const std::string t = lower_trimmed(text);
    if (t == "count" || t == "raw") return DensityNorm::Count;
    if (t == "density" || t == "volume") return DensityNorm::Density;
    throw TrajError::parse("lineardensity norm must be one of count, density");
}

// ---- Density map ---------------------------------------------------------------------------------

void DensityMapPlan::init(const System& system, const executor::Device&) {
    // Everything that does not depend on a frame is checked here, so a bad option stops the run
    // before the trajectory is read. The grid itself waits for first_frame.
    if (opt_.average > 2) throw TrajError::parse("densmap average axis must be 0, 1, or 2");
    if (!std::isfinite(opt_.bin) || !(opt_.bin > 0.0)) throw TrajError::parse("densmap bin must be finite and > 0");
    if (!std::isfinite(opt_.length_scale) || !(opt_.length_scale > 0.0))
        throw TrajError::parse("densmap length_scale must be finite and > 0");
    if (opt_.n1 && *opt_.n1 == 0) throw TrajError::parse("densmap n1 must be > 0");
    if (opt_.n2 && *opt_.n2 == 0) throw TrajError::parse("densmap n2 must be > 0");
    if (opt_.xmin && opt_.xmax &&
        (!std::isfinite(*opt_.xmin) || !std::isfinite(*opt_.xmax) || *opt_.xmax < *opt_.xmin))
        throw TrajError::parse("densmap requires finite xmin/xmax with xmax >= xmin");
    // The product is taken in double, where it cannot wrap round as an integer product could.
    // first_frame repeats the test, since a count not given here is known only then.
    if (opt_.n1 && opt_.n2 && static_cast<double>(*opt_.n1) * static_cast<double>(*opt_.n2) > kMaxBins)
        throw TrajError::parse("densmap n1 x n2 is too large");
    check_indices(selection_, system.n_atoms(), "densmap atom index out of bounds");
    // The plane takes the two other axes in rising order: averaging over 0 leaves 1 and 2, over 1
    // leaves 0 and 2, over 2 leaves 0 and 1.
    axis1_ = opt_.average == 0 ? 1 : 0;
    axis2_ = opt_.average == 2 ? 1 : 2;
    n1_ = n2_ = 0;
    lo1_ = hi1_ = lo2_ = hi2_ = span_ = 0.0;
    grid_.clear();
    sum_l1_ = sum_l2_ = 0.0;
    n_frames_ = 0;
    // With this flag down, the next frame with a selection to bin lays out the grid anew.
    used_box_ = initialised_ = false;
}

// Fixes the grid and the way of binning for the whole run from one frame. A rectangular box comes
// first, then the brick of a triclinic cell, and without either the bounds of the selected atoms.
void DensityMapPlan::first_frame(const FrameChunk& chunk, std::size_t f) {
    const double s = opt_.length_scale;
    const char* too_large = "densmap grid is too large";
    auto count = [&](std::optional<std::size_t> given, double extent) -> std::size_t {
        // A count given by the user wins and skips the extent test, which is needed only to derive
        // a count from the bin width.
        if (given) return *given;
        if (!std::isfinite(extent) || !(extent > 0.0)) throw TrajError::mismatch("densmap requires positive spatial extent");
        return count_for(extent, opt_.bin, too_large);
    };
    // The brick spans the first two diagonal entries of the cell in x and y, so it serves only the
    // map averaged along z.
    const auto brick = opt_.average == 2 ? brick_cell(chunk.box_of(f)) : std::nullopt;
    // Refused here, as the last branch would otherwise take a triclinic frame for one without a
    // box and bin its atoms unwrapped.
    if (!orthorhombic(chunk, f) && !brick && f < chunk.box.size() && chunk.box[f].kind == FrameBox::Kind::Triclinic)
        throw TrajError::mismatch(
            "densmap of a triclinic cell averages along z of a cell as GROMACS writes it (a along x, b in the x-y "
            "plane): average \"z\", or wrap the frames into a rectangular brick first (gmx trjconv -ur rect) and "
            "pass them without a box");
    if (const FrameBox* box = orthorhombic(chunk, f)) {
        used_box_ = true;
        lo1_ = lo2_ = 0.0;
        hi1_ = static_cast<double>(box->lengths[axis1_]) * s;
        hi2_ = static_cast<double>(box->lengths[axis2_]) * s;
        span_ = static_cast<double>(box->lengths[opt_.average]) * s;
        sum_l1_ = sum_l2_ = 0.0;
        n1_ = count(opt_.n1, hi1_);
        n2_ = count(opt_.n2, hi2_);
    } else if (brick) {
        // The grid spans the brick of the cell, and every position is put into it.
        used_box_ = true;
        lo1_ = lo2_ = 0.0;
        hi1_ = static_cast<double>((*brick)[0][0]) * s;
        hi2_ = static_cast<double>((*brick)[1][1]) * s;
        span_ = static_cast<double>((*brick)[2][2]) * s;
        sum_l1_ = sum_l2_ = 0.0;
        n1_ = count(opt_.n1, hi1_);
        n2_ = count(opt_.n2, hi2_);
    } else {
        used_box_ = false;
        double lo[3], hi[3];
        // Starting from an inverted infinite range lets the first finite atom set both ends.
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::numeric_limits<double>::infinity();
            hi[k] = -lo[k];
        }
        bool finite = true;
        for (const std::uint32_t a : selection_.view())
            for (std::size_t k = 0; k < 3; ++k) {
                const double c = coord(chunk, f, a, k, s);
                // Tracked on its own, because min and max in this argument order pass over a NaN
                // and the bounds would not show it.
                finite = finite && std::isfinite(c);
                lo[k] = std::min(lo[k], c);
                hi[k] = std::max(hi[k], c);
            }
        if (!finite) throw TrajError::mismatch("densmap could not determine bounds from the selected atoms");
        lo1_ = lo[axis1_];
        // Atoms that all share one coordinate span nothing, so the range is widened to one bin.
        hi1_ = hi[axis1_] > lo1_ ? hi[axis1_] : lo1_ + opt_.bin;
        lo2_ = lo[axis2_];
        hi2_ = hi[axis2_] > lo2_ ? hi[axis2_] : lo2_ + opt_.bin;
        const std::size_t c = opt_.average;
        // The thickness along the averaging axis is that of the selected atoms in this first
        // frame, and frames without a box keep using it.
        span_ = hi[c] > lo[c] ? hi[c] - lo[c] : opt_.bin;
        n1_ = count(opt_.n1, hi1_ - lo1_);
        n2_ = count(opt_.n2, hi2_ - lo2_);
    }
    // Tested before the allocation, as the limit on each derived count does not bound their
    // product.
    if (static_cast<double>(n1_) * static_cast<double>(n2_) > kMaxBins) throw TrajError::mismatch(too_large);
    grid_.assign(n1_ * n2_, 0.0);
    initialised_ = true;
}

void DensityMapPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    // With nothing selected the frames are only counted and no grid is laid out; finalize then
    // returns its header fields without a matrix.
    if (selection_.size() == 0) {
        n_frames_ += chunk.n_frames;
        return;
    }
    const double s = opt_.length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (!initialised_) first_frame(chunk, f);
        double l1 = hi1_ - lo1_, l2 = hi2_ - lo2_, span = span_;
        std::optional<quor_core::Mat3f> brick;
        // The first frame decided whether boxes are used, and each later frame has to follow,
        // because wrapped and bounded bins cannot share one grid.
        if (used_box_) {
            const FrameBox* box = orthorhombic(chunk, f);
            if (!box && opt_.average == 2) brick = brick_cell(chunk.box_of(f));
            if (!box && !brick)
                throw TrajError::mismatch("densmap currently requires orthorhombic boxes when box metadata is present");
            l1 = box ? static_cast<double>(box->lengths[axis1_]) * s : static_cast<double>((*brick)[0][0]) * s;
            l2 = box ? static_cast<double>(box->lengths[axis2_]) * s : static_cast<double>((*brick)[1][1]) * s;
            span = box ? static_cast<double>(box->lengths[opt_.average]) * s : static_cast<double>((*brick)[2][2]) * s;
            // Summed so that finalize can label the axes with the mean edges over the run.
            sum_l1_ += l1;
            sum_l2_ += l2;
        }
        // Both weights below divide by the area, so a zero or non-finite one is refused first.
        const double area = l1 * l2;
        if (!std::isfinite(area) || !(area > 0.0)) throw TrajError::mismatch("densmap requires positive planar extent");
        // Cells are measured in the scaled unit (Å times length_scale); the densities are reported
        // in the units their labels name, per nm^2 and per nm^3 of the trajectory's own space.
        const double cells = static_cast<double>(n1_) * static_cast<double>(n2_);
        // A plain count adds one for each atom.
        double weight = 1.0;
        // This is one over the area of a grid cell. At scale 1, 10 x 10 cells over 50 x 50 Å are 5
        // x 5 Å each, and the weight is 100 / 2500 * 100 = 4 per nm^2.
        if (opt_.unit == DensityUnit::AreaDensity) weight = cells / area * (kA2PerNm2 * s * s);
        if (opt_.unit == DensityUnit::NumberDensity) {
            if (!std::isfinite(span) || !(span > 0.0))
                throw TrajError::mismatch("densmap requires positive averaging-axis span");
            // The same with the thickness included: for that grid and a span of 40 Å, 100 / (40 *
            // 2500) * 1000 = 1 per nm^3.
            weight = cells / (span * area) * (kA3PerNm3 * s * s * s);
        }
        for (const std::uint32_t a : selection_.view()) {
            const double c = coord(chunk, f, a, opt_.average, s);
            // The limits are inclusive, in scaled units, and compared with the coordinate as
            // stored, before any wrapping. The span in the weight is not cut down to them.
            if ((opt_.xmin && c < *opt_.xmin) || (opt_.xmax && c > *opt_.xmax)) continue;
            double p1 = coord(chunk, f, a, axis1_, s), p2 = coord(chunk, f, a, axis2_, s);
            if (brick) {
                // All three coordinates go in, because a shift along the third cell vector may
                // also move x and y.
                const auto p = into_brick({coord(chunk, f, a, 0, s), coord(chunk, f, a, 1, s), c}, *brick, s);
                p1 = p[0];
                p2 = p[1];
            }
            // Wrapping uses this frame's own edges, so a bin stands for a fixed fraction of the
            // cell even when the cell changes size.
            const auto i1 = used_box_ ? wrapped_bin(p1, l1, n1_) : bounded_bin(p1, lo1_, hi1_, n1_);
            const auto i2 = used_box_ ? wrapped_bin(p2, l2, n2_) : bounded_bin(p2, lo2_, hi2_, n2_);
            // The first plane axis is the slow index, which finalize keeps as the rows. An atom
            // outside the bounds adds nothing, yet its frame still counts in the average.
            if (i1 && i2) grid_[*i1 * n2_ + *i2] += weight;
        }
        ++n_frames_;
    }
}

executor::PlanOutput DensityMapPlan::finalize() {
    executor::DensityMapOutput out;
    out.unit = opt_.unit == DensityUnit::Count ? "count" : opt_.unit == DensityUnit::AreaDensity ? "nm-2" : "nm-3";
    out.plane_axes = {axis1_, axis2_};
    out.average_axis = opt_.average;
    out.n_frames = n_frames_;
    out.length_scale = static_cast<float>(opt_.length_scale);
    out.used_box = used_box_;
    if (n_frames_ == 0) {
        // A run over no frames (a reader already at its end). The grid's place comes from the first
        // frame, so there are no bounds or centres; cells given by count keep it, averaging nothing.
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        out.rows = opt_.n1.value_or(0);
        out.cols = opt_.n2.value_or(0);
        out.axis1.assign(out.rows, nan);
        out.axis2.assign(out.cols, nan);
        out.matrix.assign(out.rows * out.cols, nan);
        out.bounds.fill(nan);
        out.bin_width.fill(nan);
        return out;
    }
    // Frames were counted but no grid was laid out, as happens with an empty selection.
    if (n1_ == 0 || n2_ == 0) return out;
    const double frames = static_cast<double>(n_frames_);
    // Edges of 50 and 52 over two frames label the axis from 0 to 51. Without a box the bounds of
    // the first frame stand unchanged.
    const double lo1 = used_box_ ? 0.0 : lo1_, hi1 = used_box_ ? sum_l1_ / frames : hi1_;
    const double lo2 = used_box_ ? 0.0 : lo2_, hi2 = used_box_ ? sum_l2_ / frames : hi2_;
    out.axis1 = build_centers(n1_, lo1, hi1);
    out.axis2 = build_centers(n2_, lo2, hi2);
    out.rows = n1_;
    out.cols = n2_;
    out.bounds = {static_cast<float>(lo1), static_cast<float>(hi1), static_cast<float>(lo2), static_cast<float>(hi2)};
    out.bin_width = {static_cast<float>((hi1 - lo1) / static_cast<double>(n1_)),
                     static_cast<float>((hi2 - lo2) / static_cast<double>(n2_))};
    const float inv = 1.0f / static_cast<float>(n_frames_);
    out.matrix.reserve(grid_.size());
    // The sums are kept in double and narrowed only here, as they are divided by the number of
    // frames.
    for (const double v : grid_) out.matrix.push_back(static_cast<float>(v) * inv);
    // The grid is released but initialised_ stays set, so init has to run before this plan takes
    // more chunks.
    grid_.clear();
    return out;
}

// ---- Linear density ------------------------------------------------------------------------------

LinearDensityPlan LinearDensityPlan::with_charges(std::vector<double> charges) && {
    // Held as given, in the order of the system's atoms; their number is compared with the
    // system's only in init.
    charges_ = std::move(charges);
    return std::move(*this);
}

void LinearDensityPlan::init(const System& system, const executor::Device&) {
    if (opt_.axis > 2) throw TrajError::parse("lineardensity axis must be 0, 1, or 2");
    if (!std::isfinite(opt_.bin) || !(opt_.bin > 0.0)) throw TrajError::parse("lineardensity bin must be finite and > 0");
    if (!std::isfinite(opt_.length_scale) || !(opt_.length_scale > 0.0))
        throw TrajError::parse("lineardensity length_scale must be finite and > 0");
    if (opt_.range && (!std::isfinite(opt_.range->first) || !std::isfinite(opt_.range->second) ||
                       !(opt_.range->second > opt_.range->first)))
        throw TrajError::parse("lineardensity range must be finite with max > min");
    if (opt_.cross_section_area && (!std::isfinite(*opt_.cross_section_area) || !(*opt_.cross_section_area > 0.0)))
        throw TrajError::parse("lineardensity cross_section_area must be finite and > 0");
    // The highest index allowed, narrowed below to the atoms that have the chosen weight.
    std::size_t limit = system.n_atoms();
    const auto& masses = system.atoms().masses;
    if (opt_.weight == DensityWeight::Charge) {
        if (!charges_ || charges_->size() != system.n_atoms())
            throw TrajError::mismatch(charges_refusal("lineardensity charge weighting requires one charge per atom",
                                                      charges_ ? charges_->size() : 0, system.n_atoms()));
        limit = charges_->size();
    } else if (opt_.weight == DensityWeight::Mass) {
        if (masses.size() < system.n_atoms())
            throw TrajError::mismatch("lineardensity mass weighting requires per-atom masses");
        limit = std::min(masses.size(), system.n_atoms());
    }
    check_indices(selection_, limit, "lineardensity atom index out of bounds");
    // One weight for each selected atom, in selection order, so that process_chunk can read
    // weights_[k] beside atoms[k] without asking which kind it is.
    weights_.clear();
    for (const std::uint32_t a : selection_.view())
        weights_.push_back(opt_.weight == DensityWeight::Charge ? (*charges_)[a]
                           : opt_.weight == DensityWeight::Mass ? static_cast<double>(masses[a])
                                                                : 1.0);
    n_ = 0;
    lo_ = hi_ = 0.0;
    norm_acc_.clear();
    raw_acc_.clear();
    extent_sum_ = 0.0;
    n_frames_ = 0;
    // As in the density map, the slices are laid out by the first frame that has atoms to bin.
    used_box_ = initialised_ = false;
}

void LinearDensityPlan::first_frame(const FrameChunk& chunk, std::size_t f) {
    const double s = opt_.length_scale;
    const char* too_large = "lineardensity slice count is too large";
    const char* no_extent = "lineardensity requires positive spatial extent";
    // A given range comes before the cell: positions are then not wrapped, and atoms outside it
    // are left out.
    if (opt_.range) {
        used_box_ = false;
        lo_ = opt_.range->first;
        hi_ = opt_.range->second;
    } else if (const std::optional<CellSlab> slab = slab_of(chunk, f, opt_.axis)) {
        used_box_ = true;
        lo_ = 0.0;
        // The slab's length is unscaled, unlike a given range, which is taken in scaled units
        // already.
        hi_ = slab->length * s;
        if (!std::isfinite(hi_) || !(hi_ > 0.0)) throw TrajError::mismatch(no_extent);
    } else {
        used_box_ = false;
        // Without a range or a usable cell, the slices cover the selected atoms of this frame, and
        // atoms that later move outside are dropped.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const std::uint32_t a : selection_.view()) {
            const double z = coord(chunk, f, a, opt_.axis, s);
            if (!std::isfinite(z)) throw TrajError::mismatch("lineardensity could not determine bounds from selected atoms");
            lo = std::min(lo, z);
            hi = std::max(hi, z);
        }
        lo_ = lo;
        // Atoms at one height get a range one bin thick.
        hi_ = hi > lo ? hi : lo + opt_.bin;
        if (!std::isfinite(hi_ - lo_) || !(hi_ - lo_ > 0.0)) throw TrajError::mismatch(no_extent);
    }
    // The count stays fixed for the run, even when a changing box later stretches or shrinks the
    // slices.
    n_ = count_for(hi_ - lo_, opt_.bin, too_large);
    norm_acc_.assign(n_, 0.0);
    raw_acc_.assign(n_, 0.0);
    initialised_ = true;
}

void LinearDensityPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    if (selection_.size() == 0) {
        n_frames_ += chunk.n_frames;
        return;
    }
    const double s = opt_.length_scale;
    const std::size_t ax = opt_.axis;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (!initialised_) first_frame(chunk, f);
        // Looked up even when the slices do not follow the box, since its area can still normalise
        // the density.
        const std::optional<CellSlab> slab = slab_of(chunk, f, ax);
        double length = hi_ - lo_;
        if (used_box_) {
            // Slices laid out from a cell need a cell length in each later frame to wrap by.
            if (!slab) throw TrajError::mismatch("lineardensity requires orthorhombic boxes after box initialization");
            length = slab->length * s;
        }
        double u = 1.0;
        if (opt_.norm == DensityNorm::Density) {
            // Slices that follow the box are fractions of this frame's box length, so under pressure
            // coupling their thickness changes with it: `bin` stands for the first frame's slices.
            const double width = used_box_ ? opt_.bin * (length / hi_) : opt_.bin;
            // A given area wins over the cell's and is used as it stands, in scaled units; the
            // cell's area is still unscaled and takes s twice.
            if (opt_.cross_section_area) {
                u = 1.0 / (*opt_.cross_section_area * width);
            } else if (slab) {
                u = 1.0 / (slab->area * s * s * width);
            } else {
                // Reached only when a density is asked for and there is no area to divide by;
                // plain counts need neither a box nor an area.
                throw TrajError::mismatch(
                    f < chunk.box.size() && chunk.box[f].kind == FrameBox::Kind::Triclinic
                        ? "lineardensity density normalization requires box metadata or cross_section_area; this "
                          "frame's cell is triclinic, whose slabs the plan takes along z (GROMACS's layout): run "
                          "with axis=\"z\", or rotate the frames so that the axis is z"
                        : "lineardensity density normalization requires box metadata or cross_section_area");
            }
        }
        // Summed for the mean length that finalize uses when the slices follow the box.
        extent_sum_ += length;
        const auto atoms = selection_.view();
        for (std::size_t k = 0; k < atoms.size(); ++k) {
            const double z = coord(chunk, f, atoms[k], ax, s);
            const auto slice = used_box_ ? wrapped_bin(z, length, n_) : bounded_bin(z, lo_, hi_, n_);
            if (!slice) continue;
            // Both sums are kept in one pass. Under the count norm u stays 1, so the two are
            // equal.
            raw_acc_[*slice] += weights_[k];
            // Scaled frame by frame, because the slice volume may change with the box and one
            // division at the end would not give the same mean.
            norm_acc_[*slice] += weights_[k] * u;
        }
        ++n_frames_;
    }
}

executor::PlanOutput LinearDensityPlan::finalize() {
    executor::Matrix out;
    out.cols = 3;
    // No frames, or no selected atoms and so no slices, give a matrix of three columns and no
    // rows.
    if (n_frames_ == 0 || n_ == 0) return out;
    const double frames = static_cast<double>(n_frames_);
    // The labels run to the mean box length, or keep the fixed bounds when the slices do not
    // follow the box.
    const double lo = used_box_ ? 0.0 : lo_, hi = used_box_ ? extent_sum_ / frames : hi_;
    const std::vector<float> centres = build_centers(n_, lo, hi);
    out.rows = n_;
    // Each row holds the slice centre, the normalised mean and the raw mean, both taken over all
    // frames counted, including those where the slice was empty.
    for (std::size_t i = 0; i < n_; ++i)
        out.data.insert(out.data.end(), {centres[i], static_cast<float>(norm_acc_[i] / frames),
                                         static_cast<float>(raw_acc_[i] / frames)});
    return out;
}

}  // namespace quor_engine::plans
