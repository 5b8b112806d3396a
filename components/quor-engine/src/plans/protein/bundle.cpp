// Helix bundle geometry per frame.

#include "quor_engine/plans/protein/bundle.hpp"

#include <algorithm>
#include <cmath>

#include "quor_core/error.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// Rounding can push a ratio or dot product just past 1, where asin returns NaN; the clamp prevents
// that.
double asin_deg(double x) { return std::asin(std::clamp(x, -1.0, 1.0)) * quor_core::kRadToDeg<double>; }

// Vectors are stored flat, as three floats each. The default scale of 1 suits unit vectors, which
// must not take the length scale.
void push3(std::vector<float>& out, const Vec3d& v, double scale = 1.0) {
    for (double x : v) out.push_back(static_cast<float>(x * scale));
}

// Blocks of `per` consecutive entries of `atoms`, one per axis, offset by `base`.
std::vector<std::vector<std::size_t>> blocks(std::span<const std::uint32_t> atoms, std::size_t n_axes,
                                             std::size_t base, bool positions) {
    // The division must leave no remainder, or the trailing atoms would belong to no axis; init
    // checks this first. For atoms {7, 9, 12, 15}, two axes and a base of 4, the blocks are {7, 9}
    // and {12, 15}, or {4, 5} and {6, 7} when positions are asked for.
    const std::size_t per = atoms.size() / n_axes;
    std::vector<std::vector<std::size_t>> out(n_axes);
    for (std::size_t i = 0; i < n_axes; ++i)
        for (std::size_t k = i * per; k < (i + 1) * per; ++k) out[i].push_back(positions ? base + k : atoms[k]);
    return out;
}

// The bases assume the atoms are stored as top, then bottom, then kink. init builds io_selection_
// in that order, and changing one without the other would make the position groups point at wrong
// atoms.
std::vector<AxisGroups> make_groups(std::span<const std::uint32_t> top, std::span<const std::uint32_t> bottom,
                                    const std::optional<std::span<const std::uint32_t>>& kink, std::size_t n_axes,
                                    bool positions) {
    const auto t = blocks(top, n_axes, 0, positions);
    const auto b = blocks(bottom, n_axes, top.size(), positions);
    std::vector<AxisGroups> out(n_axes);
    for (std::size_t i = 0; i < n_axes; ++i) {
        out[i].top = t[i];
        out[i].bottom = b[i];
    }
    if (kink) {
        const auto k = blocks(*kink, n_axes, top.size() + bottom.size(), positions);
        for (std::size_t i = 0; i < n_axes; ++i) out[i].kink = k[i];
    }
    return out;
}

}  // namespace

// The two overloads let the setter be chained on a named plan or on a temporary; the second calls
// this one and passes the plan on as an rvalue.
BundlePlan& BundlePlan::with_kink_selection(quor_core::Selection kink) & {
    kink_ = std::move(kink);
    return *this;
}

BundlePlan&& BundlePlan::with_kink_selection(quor_core::Selection kink) && {
    with_kink_selection(std::move(kink));
    return std::move(*this);
}

// Checks the selections, then prepares two sets of groups for the same helices: groups_ holds atom
// indices for full frames, and local_groups_ holds positions for frames that carry only the
// selected atoms. A repeated call rebuilds these and drops earlier results.
void BundlePlan::init(const quor_core::System& system, const executor::Device& device) {
    if (n_axes_ == 0) throw TrajError::parse("bundle n_axes must be > 0");
    scale_ = length_scale_.value_or(1.0);
    if (!std::isfinite(scale_) || scale_ <= 0.0) throw TrajError::parse("bundle length_scale must be finite and > 0");
    if (top_.size() == 0 || bottom_.size() == 0)
        throw TrajError::mismatch("bundle top and bottom selections must be non-empty");
    if (top_.size() % n_axes_ != 0 || bottom_.size() % n_axes_ != 0)
        throw TrajError::mismatch("bundle selection sizes must be divisible by n_axes");
    if (kink_ && (kink_->size() == 0 || kink_->size() % n_axes_ != 0))
        throw TrajError::mismatch("bundle kink selection size must be divisible by n_axes");

    labels_.clear();
    for (std::size_t i = 0; i < n_axes_; ++i) labels_.push_back("axis_" + std::to_string(i + 1));
    std::optional<std::span<const std::uint32_t>> kink;
    if (kink_) kink = kink_->view();
    groups_ = make_groups(top_.view(), bottom_.view(), kink, n_axes_, false);
    local_groups_ = make_groups(top_.view(), bottom_.view(), kink, n_axes_, true);
    io_selection_.assign(top_.view().begin(), top_.view().end());
    io_selection_.insert(io_selection_.end(), bottom_.view().begin(), bottom_.view().end());
    if (kink_) io_selection_.insert(io_selection_.end(), kink_->view().begin(), kink_->view().end());
    io_weights_.clear();
    const auto& masses = system.atoms().masses;
    // Weights follow the order of io_selection_, so one position finds both an atom's row and its
    // mass. An atom without a mass gets 1, the same weight that process gives an index past the
    // end of the masses.
    for (std::uint32_t a : io_selection_) io_weights_.push_back(a < masses.size() ? masses[a] : 1.0f);
    // Reduced frames are used only on the CPU. On other devices io_selection returns nothing and
    // process_chunk_selected falls back to whole frames.
    selected_input_ = device.is_cpu();
    out_ = executor::BundleOutput{};
}

// The returned span points into io_selection_, so it is valid only until init rebuilds that
// vector.
std::optional<std::span<const std::uint32_t>> BundlePlan::io_selection() const {
    if (!selected_input_) return std::nullopt;
    return std::span<const std::uint32_t>(io_selection_);
}

void BundlePlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                               const executor::Device&) {
    process(chunk, groups_, system.atoms().masses);
}

void BundlePlan::process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                        const quor_core::System& system, const executor::Device& device) {
    if (!selected_input_) {
        process_chunk(chunk, system, device);
        return;
    }
    // The order and the length must both match, because local_groups_ stores positions rather than
    // atom indices. The same atoms in another order would be assigned to the wrong helices without
    // this check.
    if (!std::equal(atoms.begin(), atoms.end(), io_selection_.begin(), io_selection_.end()))
        throw TrajError::mismatch("bundle selected chunk does not match expected IO selection");
    process(chunk, local_groups_, io_weights_);
}

// The groups and masses must use the same numbering as the chunk's rows: atom indices with system
// masses, or positions with io_weights_. Each frame goes through the same steps: group centres,
// shift to the bundle centre, optional rotation onto z, then the values per helix.
void BundlePlan::process(const quor_core::FrameChunk& chunk, const std::vector<AxisGroups>& groups,
                         std::span<const float> masses) {
    const std::size_t n = groups.size();
    const bool has_kink = kink_.has_value();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const quor_core::FrameBox box = chunk.box_of(f);
        if (box.kind == quor_core::FrameBox::Kind::Triclinic) quor_core::cell_and_inv_from_box(box);
        const auto rows = chunk.frame(f);
        const auto at = [&](std::size_t a) -> Vec3d {
            return {static_cast<double>(rows[a][0]), static_cast<double>(rows[a][1]), static_cast<double>(rows[a][2])};
        };
        const auto centre = [&](const std::vector<std::size_t>& group) -> Vec3d {
            if (group.empty()) return {0, 0, 0};
            // Atoms are placed at their nearest image to the group's first atom, so a group split
            // by the cell edge stays together. In a cell of 10, atoms at 9.8 and 0.2 are averaged
            // as 9.8 and 10.2, giving 10.0 rather than 5.0.
            const Vec3d r0 = at(group.front());
            Vec3d sum{}, plain{};
            double total = 0.0;
            for (std::size_t a : group) {
                const Vec3d d = quor_core::minimum_image_displacement(quor_core::sub(at(a), r0), box, 1.0);
                // Negative masses count as zero. Without mass weighting each atom weighs 1, which
                // gives the geometric centre.
                const double w = mass_weighted_ && a < masses.size() ? std::max(static_cast<double>(masses[a]), 0.0)
                                                                     : 1.0;
                for (int k = 0; k < 3; ++k) {
                    sum[k] += w * (r0[k] + d[k]);
                    plain[k] += r0[k] + d[k];
                }
                total += w;
            }
            // A massless group takes its geometric centre.
            if (!(total > 0.0)) total = 0.0, sum = plain;
            const double n = total > 0.0 ? total : static_cast<double>(group.size());
            return Vec3d{sum[0] / n, sum[1] / n, sum[2] / n};
        };
        std::vector<Vec3d> top(n), bottom(n), kink(has_kink ? n : 0);
        for (std::size_t i = 0; i < n; ++i) {
            top[i] = centre(groups[i].top);
            bottom[i] = centre(groups[i].bottom);
            if (has_kink) kink[i] = centre(*groups[i].kink);
        }
        if (box.kind != quor_core::FrameBox::Kind::None) out_.used_box = true;
        const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
        out_.time.push_back(has_time ? (*chunk.time_ps)[f] : static_cast<float>(out_.frames));

        Vec3d tbar{}, bbar{};
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) {
                tbar[k] += top[i][k] / static_cast<double>(n);
                bbar[k] += bottom[i][k] / static_cast<double>(n);
            }
        // The bundle centre lies midway between the mean top and the mean bottom, so each helix
        // counts equally whatever its number of atoms. The axis points from there to the mean top,
        // and is zero if the two means coincide.
        const Vec3d c{(tbar[0] + bbar[0]) / 2, (tbar[1] + bbar[1]) / 2, (tbar[2] + bbar[2]) / 2};
        const Vec3d axis = quor_core::unit_or_zero(quor_core::sub(tbar, c), 1e-12);
        // These pointers refer to elements of top, bottom and kink, so those vectors must not be
        // resized before the rotations are done.
        std::vector<Vec3d*> points;
        for (std::size_t i = 0; i < n; ++i) {
            // The shift has to come before the rotations, which turn the points about the origin.
            top[i] = quor_core::sub(top[i], c);
            bottom[i] = quor_core::sub(bottom[i], c);
            points.push_back(&top[i]);
            points.push_back(&bottom[i]);
            if (has_kink) {
                kink[i] = quor_core::sub(kink[i], c);
                points.push_back(&kink[i]);
            }
        }
        if (!use_z_reference_) {
            Vec3d a = axis;
            // The first turn, about x, removes the axis's y component: (0, 1, 0) has rho 1, cx 0
            // and sx 1, and becomes (0, 0, 1). An axis already along x has no angle to compute
            // here, so it is left to the second turn.
            const double rho = std::hypot(a[1], a[2]);
            if (rho > 1e-12) {
                const double cx = a[2] / rho, sx = a[1] / rho;
                for (Vec3d* p : points) *p = {(*p)[0], cx * (*p)[1] - sx * (*p)[2], sx * (*p)[1] + cx * (*p)[2]};
                a = {a[0], 0.0, rho};
            }
            const double len = quor_core::norm(a);
            if (len > 1e-12) {
                // The second turn, about y, removes what is left of x: (0.6, 0, 0.8) gives x = 0.8
                // * 0.6 - 0.6 * 0.8 = 0 and z = 1. A zero axis skips both turns and leaves the
                // points unrotated.
                const double cy = a[2] / len, sy = a[0] / len;
                for (Vec3d* p : points) *p = {cy * (*p)[0] - sy * (*p)[2], (*p)[1], sy * (*p)[0] + cy * (*p)[2]};
            }
        }
        // The axis is recorded as it was before the rotation, in the orientation of the input
        // frame.
        push3(out_.reference_axis, axis);
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3d& t = top[i];
            const Vec3d& b = bottom[i];
            const Vec3d m{(t[0] + b[0]) / 2, (t[1] + b[1]) / 2, (t[2] + b[2]) / 2};
            const Vec3d v = quor_core::sub(t, b);
            const double len = quor_core::norm(v);
            // The direction runs from bottom to top. If the two centres coincide it is zero, and
            // the tilt below then comes out as acos(0), 90 degrees.
            const Vec3d u = len > 1e-12 ? Vec3d{v[0] / len, v[1] / len, v[2] / len} : Vec3d{0, 0, 0};
            push3(out_.top, t, scale_);
            push3(out_.bottom, b, scale_);
            push3(out_.mid, m, scale_);
            push3(out_.direction, u);
            out_.length.push_back(static_cast<float>(len * scale_));
            out_.distance.push_back(static_cast<float>(quor_core::norm(m) * scale_));
            out_.z_shift.push_back(static_cast<float>(m[2] * scale_));
            out_.tilt.push_back(static_cast<float>(std::acos(std::clamp(u[2], -1.0, 1.0)) * quor_core::kRadToDeg<double>));
            const double mr = std::hypot(m[0], m[1]);
            // The radial direction points from the z axis to the helix midpoint within the x-y
            // plane. A midpoint on the axis has no such direction, so the zero vector makes both
            // tilt components 0.
            const Vec3d radial = mr > 1e-12 ? Vec3d{m[0] / mr, m[1] / mr, 0.0} : Vec3d{0, 0, 0};
            // This is the radial direction turned a quarter turn clockwise seen from +z, so (1, 0,
            // 0) gives (0, -1, 0). The signs of the lateral values depend on that choice.
            const Vec3d lateral{radial[1], -radial[0], 0.0};
            // Measures the signed tilt within the plane of `dir` and z, leaving out any lean
            // across that plane. Equal parts of 0.5 along `dir` and z give 45 degrees. The ratio
            // is skipped when the helix has no part in the plane, as it would divide by zero.
            const auto component = [&](const Vec3d& dir) {
                const double p = quor_core::dot(u, dir);
                const double h = std::hypot(p, u[2]);
                return h > 1e-12 ? asin_deg(p / h) : 0.0;
            };
            out_.radial_tilt.push_back(static_cast<float>(component(radial)));
            out_.lateral_tilt.push_back(static_cast<float>(component(lateral)));
            if (has_kink) {
                const Vec3d& k = kink[i];
                push3(out_.kink, k, scale_);
                // Both segments point upwards, from kink to top and from bottom to kink, so a
                // straight helix has a kink angle of 0 rather than 180.
                const Vec3d u1 = quor_core::unit_or_zero(quor_core::sub(t, k), 1e-12);
                const Vec3d u2 = quor_core::unit_or_zero(quor_core::sub(k, b), 1e-12);
                out_.kink_angle.push_back(
                    static_cast<float>(std::acos(std::clamp(quor_core::dot(u1, u2), -1.0, 1.0)) * quor_core::kRadToDeg<double>));
                // The length of this cross product is the sine of the kink angle, and it stands at
                // right angles to the plane of the bend. Its radial and lateral parts therefore
                // tell which way the helix bends, with signs.
                const Vec3d cr = quor_core::cross(u1, u2);
                out_.kink_radial.push_back(static_cast<float>(asin_deg(quor_core::dot(cr, radial))));
                out_.kink_lateral.push_back(static_cast<float>(asin_deg(quor_core::dot(cr, lateral))));
            }
        }
        // The count rises only at the end of the frame because it also serves as the time of a
        // frame that has none.
        ++out_.frames;
    }
}

executor::PlanOutput BundlePlan::finalize() {
    executor::BundleOutput out = std::move(out_);
    // The fresh output leaves the plan with no frames after the results are moved out. The labels
    // are copied rather than moved, so they stay with the plan.
    out_ = executor::BundleOutput{};
    out.labels = labels_;
    out.axes = n_axes_;
    out.has_kink = kink_.has_value();
    out.use_z_reference = use_z_reference_;
    out.mass_weighted = mass_weighted_;
    out.length_scale = static_cast<float>(scale_);
    return out;
}

}  // namespace quor_engine::plans
