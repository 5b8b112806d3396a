// Local helix geometry and residue orientation per frame.

#include "quor_engine/plans/protein/helix_orientation.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// Derives a local helix axis, centre, radius, twist and rise from every four consecutive CA atoms,
// and measures how each residue has turned against a reference frame. init checks the selections
// and fixes the atom order; both chunk entry points then reduce to index lists for process, which
// does all the work. For each frame, process makes the chain whole, computes window values,
// spreads them over residues, builds a three-vector basis per residue and compares it with the
// first or the previous frame's basis. Frames must arrive in order, since those stored bases and
// out_.frames carry over between chunks until finalize.
quor_core::Row4 point(const Vec3d& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), 0.0f};
}

}  // namespace

HelixOrientationPlan& HelixOrientationPlan::with_sidechain_selection(quor_core::Selection sidechains) & {
    sidechains_ = std::move(sidechains);
    return *this;
}

// Inside the function *this is an lvalue, so the call picks the overload above rather than
// recursing. This version lets the setter be chained on a temporary.
HelixOrientationPlan&& HelixOrientationPlan::with_sidechain_selection(quor_core::Selection sidechains) && {
    with_sidechain_selection(std::move(sidechains));
    return std::move(*this);
}

// Checks everything process relies on without testing again: at least four CA atoms, valid
// indices, one chain, consecutive residues and, if given, one sidechain atom per CA in the same
// order. Throws at the first violation.
void HelixOrientationPlan::init(const quor_core::System& system, const executor::Device& device) {
    scale_ = length_scale_.value_or(1.0);
    if (!std::isfinite(scale_) || scale_ <= 0.0)
        throw TrajError::parse("helixorient length_scale must be finite and > 0");
    ca_atoms_.clear();
    sc_atoms_.clear();
    io_selection_.clear();
    out_ = executor::HelixOrientOutput{};
    out_.use_sidechain = sidechains_.has_value();
    const auto ca = ca_.view();
    // A window spans four CA atoms, and process computes n - 3 in unsigned arithmetic, so a
    // shorter selection would wrap to a huge count.
    if (ca.size() < 4) throw TrajError::mismatch("helixorient requires at least 4 Calpha atoms");
    if (sidechains_ && sidechains_->size() != ca.size())
        throw TrajError::mismatch("helixorient sidechain selection must match Calpha selection length");
    const auto& t = system.atoms();
    const std::size_t n_atoms = system.n_atoms();
    std::unordered_set<std::size_t> seen_ca, seen_sc;
    for (std::size_t j = 0; j < ca.size(); ++j) {
        const std::size_t v = ca[j];
        if (v >= n_atoms) throw TrajError::mismatch("helixorient Calpha atom index out of bounds");
        if (!seen_ca.insert(v).second)
            throw TrajError::mismatch("helixorient Calpha selection must not contain duplicate atoms");
        const auto name = system.interner().resolve(t.atom_name_ids[v]);
        // Accepts the two-letter name in either case; an atom whose name cannot be resolved is
        // rejected as well.
        const bool is_ca = name && name->size() == 2 && ((*name)[0] == 'C' || (*name)[0] == 'c') &&
                           ((*name)[1] == 'A' || (*name)[1] == 'a');
        if (!is_ca) throw TrajError::mismatch("helixorient selection must contain only Calpha atoms");
        if (j >= 1) {
            if (t.chain_ids[v] != t.chain_ids[ca[0]])
                throw TrajError::mismatch("helixorient requires Calpha atoms from a single continuous chain");
            // Numbers must rise by exactly one in selection order, so 10, 11, 13 fails at 13. The
            // sum is done in 64 bits so that the largest residue number cannot overflow.
            if (static_cast<std::int64_t>(t.residue_numbers[v]) != t.residue_numbers[ca[j - 1]] + std::int64_t{1})
                throw TrajError::mismatch("helixorient requires Calpha atoms from consecutive residues");
        }
        if (sidechains_) {
            const std::size_t w = sidechains_->view()[j];
            if (w >= n_atoms) throw TrajError::mismatch("helixorient sidechain atom index out of bounds");
            if (!seen_sc.insert(w).second)
                throw TrajError::mismatch("helixorient sidechain selection must not contain duplicate atoms");
            // Pairing is by position: entry j of the sidechain selection must belong to the
            // residue of CA number j, or its vector would be attached to the wrong residue.
            if (t.chain_ids[w] != t.chain_ids[v] || t.residue_numbers[w] != t.residue_numbers[v])
                throw TrajError::mismatch("helixorient sidechain atoms must match Calpha residue identities");
            if (w == v) throw TrajError::mismatch("helixorient sidechain atoms must be distinct from Calpha atoms");
            sc_atoms_.push_back(w);
        }
        out_.labels.push_back(interned_text_or(system, t.residue_name_ids[v], "RES") + ":" +
                              std::to_string(t.residue_numbers[v]));
        ca_atoms_.push_back(v);
    }
    // All CA atoms come first, then all sidechain atoms. process_chunk_selected depends on this
    // layout to find its rows.
    for (std::size_t v : ca_atoms_) io_selection_.push_back(static_cast<std::uint32_t>(v));
    for (std::size_t w : sc_atoms_) io_selection_.push_back(static_cast<std::uint32_t>(w));
    selected_input_ = device.is_cpu();
    // Dropping the stored bases keeps a new run from being compared with frames of an earlier one.
    first_.reset();
    previous_.reset();
}

// Offers the reduced atom list only when init ran for a CPU device. The span views a member, so it
// is valid only until init refills that list.
std::optional<std::span<const std::uint32_t>> HelixOrientationPlan::io_selection() const {
    if (!selected_input_) return std::nullopt;
    return std::span<const std::uint32_t>(io_selection_);
}

void HelixOrientationPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&,
                                         const executor::Device&) {
    process(chunk, ca_atoms_, sc_atoms_);
}

// Handles chunks that hold just the requested atoms, where row numbers are no longer system atom
// indices. Without reduced input it falls back to the full path.
void HelixOrientationPlan::process_chunk_selected(const quor_core::FrameChunk& chunk,
                                                  std::span<const std::uint32_t> atoms,
                                                  const quor_core::System& system, const executor::Device& device) {
    if (!selected_input_) {
        process_chunk(chunk, system, device);
        return;
    }
    // The atoms must match in order as well as content, because rows are addressed by position
    // from here on.
    if (!std::equal(atoms.begin(), atoms.end(), io_selection_.begin(), io_selection_.end()))
        throw TrajError::mismatch("helixorient selected chunk does not match expected IO selection");
    const std::size_t n = ca_atoms_.size();
    std::vector<std::size_t> ca(n), sc(sc_atoms_.empty() ? 0 : n);
    // Rows follow the layout built in init: with five CA atoms, they are rows 0 to 4 and the
    // sidechain atoms rows 5 to 9.
    std::iota(ca.begin(), ca.end(), std::size_t{0});
    std::iota(sc.begin(), sc.end(), n);
    process(chunk, ca, sc);
}

// Appends n entries per frame to each per-residue list, or 3n for vectors, whichever entry point
// called it. The index lists refer to rows of this chunk.
void HelixOrientationPlan::process(const quor_core::FrameChunk& chunk, std::span<const std::size_t> ca_index,
                                   std::span<const std::size_t> sc_index) {
    const std::size_t n = ca_index.size();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();  // Ctrl-C heeded frame by frame: a frame of a long chain is real work
        const quor_core::FrameBox box = chunk.box_of(f);
        if (box.kind != quor_core::FrameBox::Kind::None) out_.used_box = true;
        const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
        out_.time.push_back(has_time ? (*chunk.time_ps)[f] : static_cast<float>(out_.frames));
        const FrameWrap wrap(box);
        const auto rows = chunk.frame(f);
        const auto raw = [&](std::size_t i) -> Vec3d {
            return {static_cast<double>(rows[i][0]), static_cast<double>(rows[i][1]), static_cast<double>(rows[i][2])};
        };
        std::vector<Vec3d> x(n), y;
        x[0] = raw(ca_index[0]);
        // Each CA is placed by its wrapped step from the one before, starting from the first raw
        // position, so a chain crossing the box edge stays in one piece. Wrapping positions one by
        // one could split it and spoil the differences below.
        for (std::size_t i = 1; i < n; ++i)
            x[i] = quor_core::add(x[i - 1], wrap(quor_core::sub(raw(ca_index[i]), raw(ca_index[i - 1]))));
        if (!sc_index.empty()) {
            y.resize(n);
            // Sidechain atoms are placed relative to their own CA's rebuilt position, keeping both
            // in the same image.
            for (std::size_t i = 0; i < n; ++i)
                y[i] = quor_core::add(x[i], wrap(quor_core::sub(raw(sc_index[i]), raw(ca_index[i]))));
        }

        // Local windows of four CA atoms.
        const std::size_t windows = n - 3;
        std::vector<Vec3d> a(windows), centre(n, Vec3d{0, 0, 0});
        std::vector<double> twist_w(windows), radius_w(windows), rise_w(windows);
        for (std::size_t w = 0; w < windows; ++w) {
            const Vec3d r12 = quor_core::sub(x[w + 1], x[w]);
            const Vec3d r23 = quor_core::sub(x[w + 2], x[w + 1]);
            const Vec3d r34 = quor_core::sub(x[w + 3], x[w + 2]);
            // On a regular helix this second difference points from the axis straight out through
            // the middle atom, here x[w + 1], and d24 does the same for x[w + 2]. Their cross
            // product therefore runs along the axis and the angle between them is the twist per
            // residue.
            const Vec3d d13 = quor_core::sub(r12, r23);
            const Vec3d d24 = quor_core::sub(r23, r34);
            const double l13 = quor_core::norm(d13), l24 = quor_core::norm(d24);
            a[w] = quor_core::unit_by_reciprocal_or_zero(quor_core::cross(d13, d24), 1e-12);
            const double c = std::clamp(quor_core::dot(d13, d24) / (l13 * l24), -1.0, 1.0);
            twist_w[w] = std::acos(c) * quor_core::kRadToDeg<double>;
            const double denom = 2.0 * (1.0 - c);
            // On a regular helix each difference has length 2r(1 - cos twist), which is solved
            // here for r. With r = 2.3 and a twist of 100 degrees, the length is about 5.40 and
            // the denominator 2.35, giving 2.3 back. Parallel differences make the denominator
            // vanish and give radius 0.
            radius_w[w] = std::abs(denom) < 1e-12 ? 0.0 : std::sqrt(l13 * l24) / denom;
            // The middle step projected on the local axis; the absolute value drops the sign, so
            // rise does not show direction.
            rise_w[w] = std::abs(quor_core::dot(r23, a[w]));
            const double f13 = l13 > 1e-12 ? radius_w[w] / l13 : 0.0;
            const double f24 = l24 > 1e-12 ? radius_w[w] / l24 : 0.0;
            // Steps inward from each middle atom by the radius. Neighbouring windows share an
            // atom, and the later window's value stays: for six atoms, centre 2 ends up from
            // window 1. The first and last centres remain zero.
            centre[w + 1] = quor_core::sub(x[w + 1], quor_core::scale(d13, f13));
            centre[w + 2] = quor_core::sub(x[w + 2], quor_core::scale(d24, f24));
        }
        // Spreads window values over residues: an inner residue averages the two windows in which
        // it is a middle atom, its outer neighbours have just one, and the chain ends get 0. For n
        // = 6, residue 1 takes v[0], residue 2 the mean of v[0] and v[1], and residue 4 takes
        // v[2].
        const auto per_residue = [&](const std::vector<double>& v, std::size_t k) -> double {
            if (k == 0 || k == n - 1) return 0.0;
            if (k == 1) return v[0];
            if (k == n - 2) return v[n - 4];
            return 0.5 * (v[k - 2] + v[k - 1]);
        };
        FrameBasis basis;
        for (std::size_t k = 0; k < n; ++k) {
            Vec3d axis;
            // Unlike the scalar values, the axis is also filled at the two chain ends, from the
            // nearest window.
            if (k <= 1) {
                axis = a[0];
            } else if (k >= n - 2) {
                axis = a[n - 4];
            } else {
                axis = quor_core::scale(quor_core::add(a[k - 2], a[k - 1]), 0.5);
            }
            // The mean of two unit vectors is shorter than one unless they agree, so it is
            // normalised again.
            axis = quor_core::unit_by_reciprocal_or_zero(axis, 1e-12);
            Vec3d rv{0, 0, 0}, normal{0, 0, 0};
            if (k >= 1 && k + 1 < n) {
                // Points from the helix centre to the sidechain atom if one was selected,
                // otherwise to the CA. The chain ends have no centre and keep zero vectors.
                rv = quor_core::unit_by_reciprocal_or_zero(quor_core::sub(y.empty() ? x[k] : y[k], centre[k]), 1e-12);
                normal = quor_core::cross(axis, rv);
            }
            // Angle between the axes of the two windows meeting at this residue; it needs two
            // windows, so the two residues at each end report 0.
            const double bending =
                (k >= 2 && k + 2 < n) ? std::acos(std::clamp(quor_core::dot(a[k - 2], a[k - 1]), -1.0, 1.0)) * quor_core::kRadToDeg<double>
                                      : 0.0;
            for (int j = 0; j < 3; ++j) {
                out_.axis.push_back(static_cast<float>(axis[j]));
                // Only lengths are multiplied by scale_; directions and angles are left as they
                // are.
                out_.center.push_back(static_cast<float>(centre[k][j] * scale_));
                out_.residue_vector.push_back(static_cast<float>(rv[j]));
                out_.normal.push_back(static_cast<float>(normal[j]));
            }
            out_.rise.push_back(static_cast<float>(per_residue(rise_w, k) * scale_));
            out_.radius.push_back(static_cast<float>(per_residue(radius_w, k) * scale_));
            out_.twist.push_back(static_cast<float>(per_residue(twist_w, k)));
            out_.bending.push_back(static_cast<float>(bending));
            basis.axis.push_back(axis);
            basis.residue_vector.push_back(rv);
            basis.normal.push_back(normal);
        }

        std::vector<double> theta1(n, 0.0), theta2(n, 0.0), theta3(n, 0.0);
        // The first frame has nothing to compare with, so its angles stay 0 and its basis becomes
        // the fixed reference.
        if (out_.frames > 0) {
            // This is a reference to the member, not a copy, so previous_ may be replaced only
            // after the loop below has finished.
            const std::optional<FrameBasis>& ref = incremental_ ? previous_ : first_;
            if (!ref)
                throw TrajError::mismatch(incremental_ ? "helixorient missing previous frame basis"
                                                       : "helixorient missing first frame basis");
            const std::size_t m = std::min(ref->axis.size(), n);
            const std::array<quor_core::Row4, 3> e{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
            // Skips both chain ends, whose residue vector and normal are zero and define no
            // orientation. Writing k + 2 <= m avoids an unsigned subtraction.
            for (std::size_t k = 1; k + 2 <= m; ++k) {
                const std::array<quor_core::Row4, 3> pa{point(ref->axis[k]), point(ref->residue_vector[k]),
                                                        point(ref->normal[k])};
                // Rotates the reference basis onto the coordinate axes: helix axis to x, residue
                // vector to y, normal to z. The angles below are thus measured relative to the
                // residue, not to the simulation box.
                const Mat3d r1 = kabsch_rotation_weighted(pa, e, std::nullopt).rotation;
                // The reference passes through float on its way into point, so the current basis
                // is rounded alike. Two identical bases then give identical inputs to the second
                // fit.
                const auto narrow = [](const Vec3d& v) {
                    return Vec3d{static_cast<double>(static_cast<float>(v[0])),
                                 static_cast<double>(static_cast<float>(v[1])),
                                 static_cast<double>(static_cast<float>(v[2]))};
                };
                const auto rotate = [&](const quor_core::Row4& p) {
                    return point(mat_vec(r1, {static_cast<double>(p[0]), static_cast<double>(p[1]),
                                              static_cast<double>(p[2])}));
                };
                const std::array<quor_core::Row4, 3> b_ref{rotate(pa[0]), rotate(pa[1]), rotate(pa[2])};
                const std::array<quor_core::Row4, 3> b_cur{point(mat_vec(r1, narrow(basis.axis[k]))),
                                                           point(mat_vec(r1, narrow(basis.residue_vector[k]))),
                                                           point(mat_vec(r1, narrow(basis.normal[k])))};
                // This rotation takes the current basis back onto the reference, so the angles'
                // signs describe that direction.
                const Mat3d r2 = kabsch_rotation_weighted(b_cur, b_ref, std::nullopt).rotation;
                // Splits the rotation into three angles. A pure turn of 30 degrees about the helix
                // axis, the local x, leaves r2[0][1] and r2[0][2] at 0 and gives theta3 = 30 with
                // the other two 0. The clamp keeps rounding just beyond 1 from turning asin into
                // NaN.
                theta1[k] = std::atan2(r2[0][2], r2[0][0]) * quor_core::kRadToDeg<double>;
                theta2[k] = std::asin(std::clamp(-r2[0][1], -1.0, 1.0)) * quor_core::kRadToDeg<double>;
                theta3[k] = std::atan2(r2[2][1], r2[1][1]) * quor_core::kRadToDeg<double>;
            }
        } else {
            first_ = basis;
        }
        for (std::size_t k = 0; k < n; ++k) {
            // Combines the two angles that move the helix axis, so 3 and 4 degrees give a tilt of
            // 5; the turn about the axis is reported separately as rotation.
            out_.tilt.push_back(static_cast<float>(std::sqrt(theta1[k] * theta1[k] + theta2[k] * theta2[k])));
            out_.rotation.push_back(static_cast<float>(theta3[k]));
            out_.theta1.push_back(static_cast<float>(theta1[k]));
            out_.theta2.push_back(static_cast<float>(theta2[k]));
            out_.theta3.push_back(static_cast<float>(theta3[k]));
        }
        // Kept in both modes, though only the incremental one reads it. The move empties basis, so
        // it has to come after every use.
        previous_ = std::move(basis);
        ++out_.frames;
    }
}

// Hands over the collected output and keeps labels and the sidechain flag for further frames. The
// fresh frame count of 0 makes the next frame processed a new reference.
executor::PlanOutput HelixOrientationPlan::finalize() {
    executor::HelixOrientOutput out = std::move(out_);
    out_ = executor::HelixOrientOutput{};
    out_.labels = out.labels;
    out_.use_sidechain = out.use_sidechain;
    out.residues = ca_atoms_.size();
    out.incremental = incremental_;
    out.length_scale = static_cast<float>(scale_);
    return out;
}

}  // namespace quor_engine::plans
