// Water dipole orientation per slice along one axis.

#include "quor_engine/plans/solvent/water_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/charges.hpp"
#include "quor_engine/plans/solvent/binning.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// e x nm to debye; positions are in Å times length_scale, so e x (scaled unit) to debye is this
// over 10 length_scale.
constexpr double kWaterOrderDebyePerENm = 48.02689838129496;
// Upper limit of 2^27 (134,217,728) slices, tested before the accumulators are allocated, so an
// extreme span-to-bin ratio gives an error instead of a huge allocation.
constexpr std::size_t kWaterOrderMaxSlices = std::size_t{1} << 27;

// Null means the frame has no usable box, either because the chunk holds no entry for it or
// because its kind is None. The pointer refers into the chunk and is valid only as long as the
// chunk's box storage.
const FrameBox* frame_box(const FrameChunk& chunk, std::size_t f) {
    if (f >= chunk.box.size() || chunk.box[f].kind == FrameBox::Kind::None) return nullptr;
    return &chunk.box[f];
}

}  // namespace

// The index and charge-length checks here are what let process_chunk index rows and charges_
// without testing again. Accumulators are reset only after every check passes, so a throw leaves
// earlier results untouched.
void WaterOrderPlan::init(const System& system, const executor::Device&) {
    if (opt_.axis > 2) throw TrajError::parse("h2order axis must be 0, 1, or 2");
    if (!std::isfinite(opt_.bin) || !(opt_.bin > 0.0)) throw TrajError::parse("h2order bin must be finite and > 0");
    if (!std::isfinite(opt_.length_scale) || !(opt_.length_scale > 0.0))
        throw TrajError::parse("h2order length_scale must be finite and > 0");
    if (h1_.size() != o_.size() || h2_.size() != o_.size())
        throw TrajError::mismatch("h2order oxygen/hydrogen index vectors must have identical length");
    if (charges_.size() != system.n_atoms())
        throw TrajError::mismatch(charges_refusal("h2order charges length must match system atom count", charges_.size(), system.n_atoms()));
    for (const double q : charges_)
        if (!std::isfinite(q)) throw TrajError::parse("h2order charges must contain only finite values");
    for (const auto* list : {&o_, &h1_, &h2_})
        for (const std::uint32_t a : *list)
            if (a >= system.n_atoms()) throw TrajError::mismatch("h2order water atom index out of bounds");
    if (opt_.n_slices && *opt_.n_slices == 0) throw TrajError::parse("h2order n_slices must be > 0");
    n_ = 0;
    initialised_ = used_box_ = false;
    lo_ = hi_ = span_sum_ = 0.0;
    n_frames_ = 0;
    cos_sum_.clear();
    dipole_sum_.clear();
    counts_.clear();
}

// Fixes the slice count and the choice between box and oxygen bounds for the whole run. Later
// frames reuse both, because initialised_ stays set until the next init.
void WaterOrderPlan::first_frame(const FrameChunk& chunk, std::size_t f) {
    const double s = opt_.length_scale;
    double span = 0.0;
    if (const FrameBox* box = frame_box(chunk, f)) {
        used_box_ = true;
        span = box_axis_length(*box, opt_.axis) * s;
    } else {
        const auto rows = chunk.frame(f);
        // Starting from inverted infinities, a NaN coordinate changes neither bound, while an
        // infinite one, or no usable oxygen, is caught by the finite test below.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const std::uint32_t o : o_) {
            const double z = static_cast<double>(rows[o][opt_.axis]) * s;
            lo = std::min(lo, z);
            hi = std::max(hi, z);
        }
        if (!std::isfinite(lo) || !std::isfinite(hi))
            throw TrajError::mismatch("h2order could not determine bounds from oxygen positions");
        lo_ = lo;
        // Oxygens all in one plane would give zero extent, so the range becomes one bin wide: lo =
        // hi = 5 with bin 0.5 gives 5 to 5.5.
        hi_ = lo < hi ? hi : lo + opt_.bin;
        span = hi_ - lo_;
    }
    if (opt_.n_slices) {
        n_ = *opt_.n_slices;
    } else {
        if (!std::isfinite(span) || !(span > 0.0)) throw TrajError::mismatch("h2order requires positive spatial extent");
        // The bin is a target, not the exact width: a span of 30.2 with bin 0.5 rounds 60.4 to 60
        // slices of about 0.503. Capping at 1e18 keeps the cast to an integer defined, and the
        // slice limit then rejects such a value.
        const double r = std::round(span / opt_.bin);
        n_ = r >= 1.0 ? static_cast<std::size_t>(std::min(r, 1e18)) : 1;
    }
    if (n_ > kWaterOrderMaxSlices) throw TrajError::mismatch("h2order slice count is too large");
    cos_sum_.assign(n_, 0.0);
    dipole_sum_.assign(3 * n_, 0.0);
    counts_.assign(n_, 0);
    initialised_ = true;
}

void WaterOrderPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    // Without waters the frames are still counted but initialised_ stays false, so finalize
    // returns metadata with no profile.
    if (o_.empty()) {
        n_frames_ += chunk.n_frames;
        return;
    }
    const double s = opt_.length_scale;
    const std::size_t ax = opt_.axis;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (!initialised_) first_frame(chunk, f);
        const FrameBox* box = frame_box(chunk, f);
        double span = hi_ - lo_;
        // Once the first frame has set box mode, each later frame needs a box too. Its own length
        // is used, so slices are fractions of the current box and follow its changes.
        if (used_box_) {
            if (!box)
                throw TrajError::mismatch(
                    "h2order currently requires orthorhombic or triclinic boxes when box metadata is present");
            span = box_axis_length(*box, ax) * s;
        }
        const FrameBox image = box ? *box : FrameBox::none();
        const auto rows = chunk.frame(f);
        const auto scaled = [&](std::uint32_t a) {
            return Vec3d{rows[a][0] * s, rows[a][1] * s, rows[a][2] * s};
        };
        for (std::size_t w = 0; w < o_.size(); ++w) {
            const double z = static_cast<double>(rows[o_[w]][ax]) * s;
            std::size_t slice = 0;
            if (used_box_) {
                if (!std::isfinite(z) || !std::isfinite(span) || !(span > 0.0)) continue;
                // fmod keeps the sign of z, so negatives are shifted up: z = -1 in a span of 40
                // becomes 39, and with 8 slices 7.8 floors to slice 7. The clamp below covers a
                // remainder that rounds up to the span itself.
                double r = std::fmod(z, span);
                if (r < 0.0) r += span;
                const double k = std::floor(r / span * static_cast<double>(n_));
                slice = k > 0.0 ? std::min(static_cast<std::size_t>(std::min(k, 1e18)), n_ - 1) : 0;
            } else {
                // The range comes from the first frame, so an oxygen that later leaves it is
                // skipped and adds to neither sums nor counts.
                if (!std::isfinite(z) || !std::isfinite(lo_) || !std::isfinite(hi_) || lo_ >= hi_ || z < lo_ || z > hi_)
                    continue;
                const double k = std::floor((z - lo_) / (hi_ - lo_) * static_cast<double>(n_));
                // The upper edge is inclusive; z == hi_ would otherwise compute index n_, one past
                // the end.
                slice = z == hi_ ? n_ - 1 : std::min(static_cast<std::size_t>(std::max(k, 0.0)), n_ - 1);
            }
            const Vec3d ro = scaled(o_[w]);
            Vec3d mu{0.0, 0.0, 0.0};
            // Hydrogens are taken at their image nearest the oxygen, so a molecule split across
            // the boundary is rejoined. The ro terms cancel only when the three charges sum to
            // zero, as with -0.8, 0.4 and 0.4; otherwise mu depends on the origin.
            for (const std::uint32_t a : {o_[w], h1_[w], h2_[w]}) {
                const Vec3d d = quor_core::minimum_image_vector(ro, scaled(a), image, s);
                for (int c = 0; c < 3; ++c) mu[c] += charges_[a] * (ro[c] + d[c]);
            }
            const double m2 = mu[0] * mu[0] + mu[1] * mu[1] + mu[2] * mu[2];
            // A zero dipole has no direction and adds 0, but the water is still counted and so
            // pulls the mean cosine towards zero.
            cos_sum_[slice] += m2 > 0.0 ? mu[ax] / std::sqrt(m2) : 0.0;
            // Dividing by s undoes the coordinate scaling: the factor is about 4.80 for s = 1 and
            // about 48.0 for s = 0.1.
            for (int c = 0; c < 3; ++c) dipole_sum_[3 * slice + c] += kWaterOrderDebyePerENm / (10.0 * s) * mu[c];
            if (counts_[slice] != std::numeric_limits<std::uint64_t>::max()) ++counts_[slice];
        }
        span_sum_ += span;
        ++n_frames_;
    }
}

executor::PlanOutput WaterOrderPlan::finalize() {
    executor::H2OrderOutput out;
    out.axis = opt_.axis;
    out.n_frames = n_frames_;
    out.length_scale = static_cast<float>(opt_.length_scale);
    out.used_box = used_box_;
    out.dipole_cols = 3;
    if (n_frames_ == 0 || !initialised_) return out;
    const double lower = used_box_ ? 0.0 : lo_;
    // Box lengths may vary between frames, so the reported axis uses their mean: 30 and 32 give an
    // upper bound of 31.
    const double upper = used_box_ ? span_sum_ / static_cast<double>(n_frames_) : hi_;
    out.coordinate = build_centers(n_, lower, upper);
    out.slice_width = static_cast<float>((upper - lower) / static_cast<double>(n_));
    out.bounds = {static_cast<float>(lower), static_cast<float>(upper)};
    out.order.assign(n_, 0.0f);
    out.dipole.assign(3 * n_, 0.0f);
    for (std::size_t i = 0; i < n_; ++i) {
        // Empty slices keep order and dipole at 0; only their zero count tells them from a true
        // zero mean.
        if (counts_[i] == 0) continue;
        const double c = static_cast<double>(counts_[i]);
        out.order[i] = static_cast<float>(cos_sum_[i] / c);
        for (int k = 0; k < 3; ++k) out.dipole[3 * i + k] = static_cast<float>(dipole_sum_[3 * i + k] / c);
    }
    // Hands the counts over and leaves counts_ empty, so this must follow the averaging loop, and
    // init must run before the plan is used again.
    out.counts = std::exchange(counts_, {});
    out.dipole_rows = n_;
    return out;
}

}  // namespace quor_engine::plans
