// Radial orientation profiles of three-atom solvent molecules around a solute.

#include "quor_engine/plans/solvent/solvent_orientation.hpp"
#include "quor_engine/plans/solvent/binning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quor_core/error.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// Bins how three-atom solvent molecules are turned relative to a solute, both as a profile over
// distance and as angle histograms inside a distance window. The first frame processed fixes the
// number of bins, and each pair of reference position and molecule then adds two cosines to the
// shared sums. References are the single solute atoms or one mass-weighted centre, worked out
// again for each frame. init must run before the first chunk because it validates the indices and
// clears the sums, which finalize then normalises.
constexpr std::size_t kSolventOrientationMaxBins = std::size_t{1} << 27;

// cos of the angle between r (length d) and v, clamped; 0 for a zero-length v.
double cos_with(const Vec3d& r, double d, const Vec3d& v) {
    // The caller must pass a d above zero, since it is used as a divisor below; process_chunk
    // skips pairs at zero distance for that reason.
    const double n2 = quor_core::dot(v, v);
    if (!(n2 > 0.0)) return 0.0;
    // Rounding can push the ratio slightly past 1 for parallel vectors, hence the clamp.
    return std::clamp(quor_core::dot(r, v) / (d * std::sqrt(n2)), -1.0, 1.0);
}

// A bin count from a ratio, rounded or ceiled, at least 1; refuses counts that would not fit.
std::size_t bin_count(double value) {
    // The negated test refuses NaN as well as large values.
    if (!(value <= static_cast<double>(kSolventOrientationMaxBins))) throw TrajError::mismatch("sorient bin count is too large");
    // The cast truncates, so callers round or ceil the ratio before passing it.
    return value >= 1.0 ? static_cast<std::size_t>(value) : 1;
}

void solvent_orientation_bump(std::uint64_t& c) {
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}

Vec3d solvent_orientation_scaled(std::span<const Row4> frame, std::uint32_t a, double s) {
    return {frame[a][0] * s, frame[a][1] * s, frame[a][2] * s};
}

}  // namespace

// Gives one point per solute atom, or a single weighted centre when use_com is set. The
// polarization plan gets its reference points here too.
std::vector<Vec3d> reference_positions(std::span<const Row4> frame, std::span<const std::uint32_t> solute,
                                       std::span<const float> masses, double s, const FrameBox& box, bool use_com) {
    std::vector<Vec3d> out;
    if (!use_com) {
        out.reserve(solute.size());
        for (const std::uint32_t a : solute) out.push_back(solvent_orientation_scaled(frame, a, s));
        return out;
    }
    // Returning early protects the read of solute[0] below.
    if (solute.empty()) return out;
    const Vec3d p0 = solvent_orientation_scaled(frame, solute[0], s);
    Vec3d sum{0.0, 0.0, 0.0};
    double wsum = 0.0;
    for (std::size_t k = 0; k < solute.size(); ++k) {
        const std::uint32_t a = solute[k];
        Vec3d p = p0;
        if (k > 0) {
            // Each atom is placed at its nearest image to the first one, so a solute split by the
            // box edge is averaged whole. In a box of 10, equal masses at 9.5 and 0.5 become 9.5
            // and 10.5, with the centre at 10 rather than 5.
            const Vec3d d = quor_core::minimum_image_vector(p0, solvent_orientation_scaled(frame, a, s), box, s);
            for (int c = 0; c < 3; ++c) p[c] += d[c];
        }
        const double m = a < masses.size() ? static_cast<double>(masses[a]) : 0.0;
        // Atoms with no positive mass weigh 1, which keeps the weight sum above zero.
        const double w = m > 0.0 ? m : 1.0;
        for (int c = 0; c < 3; ++c) sum[c] += w * p[c];
        wsum += w;
    }
    out.push_back({sum[0] / wsum, sum[1] / wsum, sum[2] / wsum});
    return out;
}

// Validates options and indices, then clears the sums so that the plan can be run again. Bin
// arrays are left empty until the first frame, whose box may set their size.
void SolventOrientationPlan::init(const System& system, const executor::Device&) {
    if (solute_.size() == 0) throw TrajError::mismatch("sorient requires a non-empty solute selection");
    // The three lists are read in parallel, entry i of each forming one molecule.
    if (a2_.size() != a1_.size() || a3_.size() != a1_.size())
        throw TrajError::mismatch("sorient solvent triplet index vectors must have identical length");
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!finite(opt_.r_min) || opt_.r_min < 0.0) throw TrajError::parse("sorient r_min must be finite and >= 0");
    if (!finite(opt_.r_max) || !(opt_.r_max > opt_.r_min)) throw TrajError::parse("sorient r_max must be finite and > r_min");
    if (!finite(opt_.cbin) || !(opt_.cbin > 0.0)) throw TrajError::parse("sorient cbin must be finite and > 0");
    if (!finite(opt_.rbin) || !(opt_.rbin > 0.0)) throw TrajError::parse("sorient rbin must be finite and > 0");
    if (opt_.r_profile_max && (!finite(*opt_.r_profile_max) || !(*opt_.r_profile_max > 0.0)))
        throw TrajError::parse("sorient r_profile_max must be finite and > 0");
    if (!finite(opt_.length_scale) || !(opt_.length_scale > 0.0))
        throw TrajError::parse("sorient length_scale must be finite and > 0");
    if (system.atoms().masses.size() != system.n_atoms())
        throw TrajError::mismatch("sorient requires per-atom masses for COM reference mode");
    for (const auto* list : {&a1_, &a2_, &a3_})
        for (const std::uint32_t a : *list)
            if (a >= system.n_atoms()) throw TrajError::mismatch("sorient atom index out of bounds");
    for (const std::uint32_t a : solute_.view())
        if (a >= system.n_atoms()) throw TrajError::mismatch("sorient atom index out of bounds");
    // finalize divides by this number, so it has to match how many points reference_positions
    // returns.
    n_refs_ = opt_.use_com ? 1 : solute_.size();
    ready_ = used_box_ = false;
    ncos_ = nabs_ = nr_ = 0;
    pmax_ = 0.0;
    r_cos_.clear();
    r_p2_.clear();
    r_count_.clear();
    cos_hist_.clear();
    abs_hist_.clear();
    window_count_ = 0;
    window_cos_ = window_p2_ = 0.0;
    n_frames_ = 0;
}

// Chooses the profile length in order of preference: the explicit option, just under half the
// shortest box axis, or ten times r_max when there is no box.
void SolventOrientationPlan::set_up_bins(const FrameBox& box) {
    double pmax0 = 10.0 * opt_.r_max;
    if (opt_.r_profile_max) {
        pmax0 = *opt_.r_profile_max;
    } else if (box.kind != FrameBox::Kind::None) {
        // Staying below half the box keeps the profile within the range where the nearest image is
        // unambiguous. An axis of 30 with a length scale of 0.1 gives 1.485.
        pmax0 = 0.495 * shortest_box_axis(box) * opt_.length_scale;
    }
    if (!std::isfinite(pmax0) || !(pmax0 > 0.0)) throw TrajError::parse("sorient requires positive radial profile extent");
    // The cosine spans 2 and its absolute value spans 1, so a cbin of 0.02 gives 100 and 50 bins.
    ncos_ = bin_count(std::round(2.0 / opt_.cbin));
    nabs_ = bin_count(std::round(1.0 / opt_.cbin));
    nr_ = bin_count(std::ceil(pmax0 / opt_.rbin));
    // The length is rounded up to whole bins: 1.485 with rbin 0.02 needs 75 bins, so the profile
    // reaches 1.5.
    pmax_ = static_cast<double>(nr_) * opt_.rbin;
    r_cos_.assign(nr_, 0.0);
    r_p2_.assign(nr_, 0.0);
    r_count_.assign(nr_, 0);
    cos_hist_.assign(ncos_, 0);
    abs_hist_.assign(nabs_, 0);
    ready_ = true;
}

// Visits each molecule once per reference point, so with several solute atoms one molecule can be
// counted several times in a frame. finalize accounts for this through n_refs_.
void SolventOrientationPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    const double s = opt_.length_scale;
    const auto masses = std::span<const float>(system.atoms().masses);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const FrameBox box = chunk.box_of(f);
        if (!ready_) set_up_bins(box);
        if (box.kind != FrameBox::Kind::None) used_box_ = true;
        const auto frame = chunk.frame(f);
        const auto refs = reference_positions(frame, solute_.view(), masses, s, box, opt_.use_com);
        const auto image = [&](const Vec3d& a, const Vec3d& b) { return quor_core::minimum_image_vector(a, b, box, s); };
        for (const Vec3d& p : refs) {
            for (std::size_t i = 0; i < a1_.size(); ++i) {
                const Vec3d x1 = solvent_orientation_scaled(frame, a1_[i], s);
                const Vec3d r = image(p, x1);
                const double d2 = quor_core::dot(r, r);
                // Drops pairs beyond the profile and pairs at zero distance, which have no
                // direction. The window statistics below therefore cannot reach past pmax_ either.
                if (d2 > pmax_ * pmax_ || !(d2 > 0.0)) continue;
                const double d = std::sqrt(d2);
                const Vec3d x2 = solvent_orientation_scaled(frame, a2_[i], s), x3 = solvent_orientation_scaled(frame, a3_[i], s);
                // Taking nearest images inside the molecule rejoins one that the box edge has
                // split.
                const Vec3d b12 = image(x1, x2), b13 = image(x1, x3);
                // The sum of both bond vectors points from the first atom between the other two.
                const Vec3d sum{b12[0] + b13[0], b12[1] + b13[1], b12[2] + b13[2]};
                double c1 = 0.0, c2 = 0.0;
                // When the two bonds cancel there is no such direction, and both cosines stay 0.
                if (quor_core::dot(sum, sum) > 0.0) {
                    c1 = cos_with(r, d, sum);
                    // The second direction is either the line from atom 2 to atom 3 or the normal
                    // of the molecular plane; crossing the sum with b13 equals b12 x b13, because
                    // b13 x b13 is zero.
                    c2 = opt_.use_vector23 ? cos_with(r, d, image(x2, x3)) : cos_with(r, d, quor_core::cross(sum, b13));
                }
                // Runs from -1 for a perpendicular direction to 2 for a parallel one, and averages
                // to 0 over random orientations.
                const double p2 = 3.0 * c2 * c2 - 1.0;
                const double kr = std::floor(d / opt_.rbin);
                // A distance exactly at pmax_ would give index nr_, so it is moved into the last
                // bin. The inner limit keeps the cast in range.
                const std::size_t k = std::min(static_cast<std::size_t>(std::min(kr, 1e18)), nr_ - 1);
                r_cos_[k] += c1;
                r_p2_[k] += p2;
                solvent_orientation_bump(r_count_[k]);
                // The radial profile has already been updated, so this half-open window [r_min,
                // r_max) limits only the histograms and window means.
                if (d < opt_.r_min || !(d < opt_.r_max)) continue;
                std::size_t jc = 0, ja = 0;
                if (ncos_ > 1) {
                    // Moves the cosine from [-1, 1] to [0, 1]: with 100 bins, 0.5 becomes 0.75 and
                    // falls in bin 75. A cosine of exactly 1 goes to the last bin.
                    const double u = (c1 + 1.0) * 0.5;
                    jc = u >= 1.0 ? ncos_ - 1
                                  : std::min(static_cast<std::size_t>(std::floor(static_cast<double>(ncos_) * std::max(u, 0.0))),
                                             ncos_ - 1);
                }
                if (nabs_ >= 2) {
                    const double a = std::fabs(c2);
                    ja = a >= 1.0 ? nabs_ - 1
                                  : std::min(static_cast<std::size_t>(std::floor(static_cast<double>(nabs_) * a)), nabs_ - 1);
                }
                solvent_orientation_bump(cos_hist_[jc]);
                solvent_orientation_bump(abs_hist_[ja]);
                solvent_orientation_bump(window_count_);
                window_cos_ += c1;
                window_p2_ += p2;
            }
        }
        ++n_frames_;
    }
}

// Converts the sums into bin centres, distributions and averages.
executor::PlanOutput SolventOrientationPlan::finalize() {
    executor::SOrientOutput out;
    out.r_window = {static_cast<float>(opt_.r_min), static_cast<float>(opt_.r_max)};
    out.cbin = static_cast<float>(opt_.cbin);
    out.rbin = static_cast<float>(opt_.rbin);
    out.use_vector23 = opt_.use_vector23;
    out.use_com = opt_.use_com;
    out.n_frames = n_frames_;
    out.n_reference_positions = n_refs_;
    out.used_box = used_box_;
    out.length_scale = static_cast<float>(opt_.length_scale);
    // Without frames the output holds only the settings.
    if (n_frames_ == 0 || !ready_) return out;

    // The number of reference points times frames, so cumulative values and the shell size are per
    // reference point and frame.
    const double norm = static_cast<double>(std::max<std::size_t>(n_refs_, 1)) *
                        static_cast<double>(std::max<std::size_t>(n_frames_, 1));
    const double wc = static_cast<double>(window_count_);
    for (std::size_t j = 0; j < ncos_; ++j) {
        // The width comes from the real bin count, which rounding can separate from cbin: a cbin
        // of 0.3 gives 7 bins of about 0.286. Dividing by it makes the distribution integrate to
        // 1.
        const double width = 2.0 / static_cast<double>(ncos_);
        out.cos_theta1.push_back(static_cast<float>((static_cast<double>(j) + 0.5) * width - 1.0));
        out.cos_theta1_distribution.push_back(
            window_count_ ? static_cast<float>(static_cast<double>(cos_hist_[j]) / (wc * width)) : 0.0f);
    }
    for (std::size_t j = 0; j < nabs_; ++j) {
        const double n = static_cast<double>(nabs_);
        out.abs_cos_theta2.push_back(static_cast<float>((static_cast<double>(j) + 0.5) / n));
        out.abs_cos_theta2_distribution.push_back(
            window_count_ ? static_cast<float>(static_cast<double>(abs_hist_[j]) / (wc / n)) : 0.0f);
    }
    double cum_cos = 0.0, cum_p2 = 0.0;
    for (std::size_t k = 0; k < nr_; ++k) {
        const double c = static_cast<double>(r_count_[k]);
        out.r.push_back(static_cast<float>((static_cast<double>(k) + 0.5) * opt_.rbin));
        // Bins without pairs report 0 instead of dividing by zero.
        out.mean_cos_theta1.push_back(r_count_[k] ? static_cast<float>(r_cos_[k] / c) : 0.0f);
        out.mean_p2_theta2.push_back(r_count_[k] ? static_cast<float>(r_p2_[k] / c) : 0.0f);
        out.cumulative_r.push_back(static_cast<float>(static_cast<double>(k + 1) * opt_.rbin));
        cum_cos += r_cos_[k];
        cum_p2 += r_p2_[k];
        // Sums the raw cosines up to this bin's outer edge and divides by norm, not by the pair
        // count, so it grows with the number of molecules as well as their alignment.
        out.cumulative_cos_theta1.push_back(static_cast<float>(cum_cos / norm));
        out.cumulative_p2_theta2.push_back(static_cast<float>(cum_p2 / norm));
        // Pairs per frame and unit of distance, summed over the reference points and not divided
        // by their number.
        out.count_density.push_back(static_cast<float>(c / (static_cast<double>(n_frames_) * opt_.rbin)));
    }
    // Moved out only after the loop above has read it; init has to run before the plan is used
    // again.
    out.counts = std::exchange(r_count_, {});
    out.window_count = window_count_;
    out.average_shell_size = static_cast<float>(wc / norm);
    out.window_mean_cos_theta1 = window_count_ ? static_cast<float>(window_cos_ / wc) : 0.0f;
    out.window_mean_p2_theta2 = window_count_ ? static_cast<float>(window_p2_ / wc) : 0.0f;
    out.r_profile_max = static_cast<float>(pmax_);
    return out;
}

}  // namespace quor_engine::plans
