// Helix geometry of one helical fragment per frame.

#include "quor_engine/plans/protein/helix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <limits>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// Measures one helical stretch of a protein chain in each frame and collects its geometry as
// per-frame lists plus per-residue rows. init validates the options, builds the backbone model and
// either pins a fixed residue range or checks that a search can work. For each frame,
// process_chunk computes backbone values, picks the fragment (fixed, cached or newly searched) and
// hands both to record, which appends one entry to every list and then advances out_.frames.
// finalize turns the per-residue sums into averages and hands the result over, so init must run
// first and finalize last.
constexpr double kHelixNaN = std::numeric_limits<double>::quiet_NaN();

// The rotation taking the unit vector a onto +z.
quor_core::Mat3d rotation_onto_z(const Vec3d& a) {
    // Cosine and sine are passed separately, so the half-turn case below can supply its own pair
    // without going through acos. k must have unit length for the matrix to be a rotation.
    const auto rodrigues = [](const Vec3d& k, double c, double s) {
        const double t = 1.0 - c;
        return quor_core::Mat3d{{{c + t * k[0] * k[0], t * k[0] * k[1] - s * k[2], t * k[0] * k[2] + s * k[1]},
                                 {t * k[1] * k[0] + s * k[2], c + t * k[1] * k[1], t * k[1] * k[2] - s * k[0]},
                                 {t * k[2] * k[0] - s * k[1], t * k[2] * k[1] + s * k[0], c + t * k[2] * k[2]}}};
    };
    // This is the cross product of a with +z, so its length is the sine of the angle between them
    // and it vanishes when a already lies on the z axis, in either direction.
    const Vec3d k{a[1], -a[0], 0.0};
    const double cos_t = std::clamp(a[2], -1.0, 1.0);
    const double klen = quor_core::norm(k);
    if (klen > 1e-12) {
        const double theta = std::acos(cos_t);
        return rodrigues({k[0] / klen, k[1] / klen, 0.0}, cos_t, std::sin(theta));
    }
    // With no usable cross product, a positive z component means a is already on +z. Otherwise a
    // half turn is needed about some axis perpendicular to a; crossing with x, or with y when a
    // lies close to x, keeps that product from being nearly zero.
    if (cos_t > 0.0) return identity3();
    const Vec3d axis = std::abs(a[0]) < 0.9 ? quor_core::cross(a, {1, 0, 0}) : quor_core::cross(a, {0, 1, 0});
    const double alen = quor_core::norm(axis);
    const Vec3d u = alen > 1e-12 ? Vec3d{axis[0] / alen, axis[1] / alen, axis[2] / alen} : Vec3d{0, 0, 0};
    // Rodrigues' formula at theta = pi as evaluated in floating point.
    return rodrigues(u, -1.0, 1.2246467991473532e-16);
}

// Averages get(r) over the inclusive range s..e, skipping missing and non-finite values in both
// the sum and the count. Values 3, missing and 5 give 4, and a range with nothing usable gives NaN
// rather than zero.
template <class Get>
double mean_of(std::size_t s, std::size_t e, Get&& get) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t r = s; r <= e; ++r) {
        const std::optional<double> v = get(r);
        if (v && std::isfinite(*v)) {
            sum += *v;
            ++count;
        }
    }
    return count ? sum / static_cast<double>(count) : kHelixNaN;
}

}  // namespace

// Checks the length scale, rebuilds the model from the selection and clears the state of an
// earlier run. Giving both range ends fixes the fragment, giving one is an error, and giving
// neither leaves the choice to search.
void HelixPlan::init(const quor_core::System& system, const executor::Device&) {
    scale_ = options_.length_scale.value_or(1.0);
    if (!std::isfinite(scale_) || scale_ <= 0.0) throw TrajError::parse("helix length_scale must be finite and > 0");
    model_ = build_backbone_model(system, selection_);
    fixed_.reset();
    cached_.reset();
    const auto& start = options_.residue_start;
    const auto& end = options_.residue_end;
    if (start && end) {
        if (*end < *start) throw TrajError::parse("helix residue_end must be >= residue_start");
        // Returns the position of the first residue with this number, so a number that occurs
        // again later in the model resolves to its first occurrence.
        const auto find = [&](std::int32_t resid) -> std::optional<std::size_t> {
            for (std::size_t k = 0; k < model_.residues.size(); ++k)
                if (model_.residues[k].resid == resid) return k;
            return std::nullopt;
        };
        const auto i = find(*start);
        if (!i) throw TrajError::mismatch("helix residue_start " + std::to_string(*start) + " not found");
        const auto k = find(*end);
        if (!k) throw TrajError::mismatch("helix residue_end " + std::to_string(*end) + " not found");
        bool contiguous = *k >= *i && model_.residues[*k].segment == model_.residues[*i].segment;
        // Each residue must name the one just before it as its predecessor; increasing positions
        // alone would let a chain break through. The loop stops at the first broken link.
        for (std::size_t m = *i + 1; contiguous && m <= *k; ++m) contiguous = model_.residues[m].prev == m - 1;
        if (!contiguous) throw TrajError::mismatch("helix residue range must be a contiguous single-chain fragment");
        fixed_ = cached_ = Fragment{*i, *k};
    } else if (start || end) {
        throw TrajError::parse("helix residue_start and residue_end must be set together");
    } else if (!model_.residues.empty()) {
        // The search reads helices from phi, psi and O(i)-N(i+4) contacts: a trace without those
        // atoms (a CA-only model) would find no helix in any frame.
        bool searchable = false;
        bool has_n = false, has_c = false, has_o = false, has_ca = false;
        for (const auto& r : model_.residues) {
            has_n = has_n || r.n.has_value();
            has_ca = has_ca || r.ca.has_value();
            has_c = has_c || r.c.has_value();
            has_o = has_o || r.o.has_value();
            searchable = searchable || (r.n && r.ca && r.c && r.o);
        }
        // One complete residue is enough to allow the search. An empty model never gets here,
        // because process_chunk simply skips its frames.
        if (!searchable) {
            std::string missing;
            for (const auto& [present, name] : {std::pair{has_n, "N"}, {has_ca, "CA"}, {has_c, "C"}, {has_o, "O"}})
                if (!present) missing += (missing.empty() ? "" : ", ") + std::string(name);
            // Atoms can each be present somewhere without sharing a residue, which needs its own
            // wording. With only N and CA present, the text becomes "C, O missing in the
            // selection".
            missing = missing.empty() ? "no residue has all four" : missing + " missing in the selection";
            throw TrajError::mismatch("helix search needs the backbone atoms N, CA, C and O of each residue (" + missing +
                                      "); give residue_start and residue_end to fit a fixed fragment");
        }
    }
    const std::size_t n = model_.residues.size();
    out_ = executor::HelixOutput{};
    // The three per-residue accumulators are indexed like model_.residues and run across all
    // chunks until finalize reads them.
    helix_counts_.assign(n, 0);
    coupling_sums_.assign(n, 0.0);
    coupling_counts_.assign(n, 0);
}

// Scans the helix flags once and returns the longest run, as inclusive positions. A run ends at an
// unflagged residue, a missing predecessor link or a change of segment, so it cannot span two
// chains.
std::optional<HelixPlan::Fragment> HelixPlan::search(const BackboneFrame& frame) const {
    const auto& res = model_.residues;
    const std::vector<bool> flags = helix_flags(res, frame);
    std::optional<Fragment> best;
    for (std::size_t i = 0; i < res.size();) {
        if (!flags[i]) {
            ++i;
            continue;
        }
        std::size_t e = i;
        while (e + 1 < res.size() && flags[e + 1] && res[e + 1].prev == e && res[e + 1].segment == res[i].segment) ++e;
        // The strict comparison keeps the earlier of two equally long runs: with 3..7 and 10..14,
        // both differ by 4 and 3..7 stays.
        if (!best || e - i > best->second - best->first) best = Fragment{i, e};
        i = e + 1;
    }
    return best;
}

void HelixPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const executor::Device&) {
    if (model_.residues.empty()) return;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (f < chunk.box.size() && chunk.box[f].kind != quor_core::FrameBox::Kind::None) out_.used_box = true;
        const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
        // Without a time for this frame, its running number stands in. out_.frames counts across
        // chunks, so the fallback keeps rising where f would restart at zero.
        out_.time.push_back(has_time ? (*chunk.time_ps)[f] : static_cast<float>(out_.frames));
        const BackboneFrame frame = compute_backbone_frame(model_, chunk, f, BackboneDetail::BondsOnly);

        for (std::size_t r = 0; r < model_.residues.size(); ++r) {
            // Both angles are needed, so residues lacking one, such as chain ends, add neither to
            // the sum nor to the count. This covers the whole model, whether or not a residue is
            // in the fragment.
            if (!frame.phi[r] || !frame.psi[r]) continue;
            const double phi = *frame.phi[r] / quor_core::kRadToDeg<double>, psi = *frame.psi[r] / quor_core::kRadToDeg<double>;
            const double p138 = psi + 138.0 / quor_core::kRadToDeg<double>;
            // Angle-dependent part of the coupling, in radians; finalize adds the constant 140.3
            // after averaging. For phi -60 and psi -45 the terms are about 4.08, 1.40 and 1.00,
            // giving 146.8 in the end.
            coupling_sums_[r] += -4.1 * std::cos(2.0 * p138) + 1.4 * std::sin(p138) +
                                 2.0 * std::cos(2.0 * (phi + 30.0 / quor_core::kRadToDeg<double>));
            ++coupling_counts_[r];
        }

        std::optional<Fragment> fragment;
        // A fixed range wins over everything, including check_each_frame. After that comes a
        // search per frame, then the remembered fragment.
        if (fixed_) {
            fragment = fixed_;
        } else if (options_.check_each_frame) {
            fragment = search(frame);
        } else if (cached_) {
            fragment = cached_;
        } else {
            // A search that finds nothing leaves cached_ empty, so the next frame searches again;
            // the first fragment found is then kept for the remaining frames.
            fragment = cached_ = search(frame);
        }
        record(frame, fragment);
    }
}

// Appends exactly one entry per frame to each scalar list and one row of n values to each
// per-residue list, even without a fragment. Quantities that cannot be computed stay NaN, which
// keeps the lists aligned by frame.
void HelixPlan::record(const BackboneFrame& frame, const std::optional<Fragment>& fragment) {
    const std::size_t n = model_.residues.size();
    std::vector<std::uint8_t> mask(n, 0);
    std::vector<float> deviation_row(n, std::numeric_limits<float>::quiet_NaN());
    std::array<double, 13> values;
    values.fill(kHelixNaN);
    if (fragment) {
        const auto [s, e] = *fragment;
        for (std::size_t r = s; r <= e; ++r) {
            mask[r] = 1;
            ++helix_counts_[r];
        }
        std::vector<Vec3d> p;
        for (std::size_t r = s; r <= e; ++r)
            if (frame.ca[r]) p.push_back(*frame.ca[r]);
        const std::size_t m = p.size();
        // Dipole over every residue of the fragment.
        Vec3d dipole{};
        const auto add = [&](const OptPoint& x, double w) {
            if (x)
                for (int k = 0; k < 3; ++k) dipole[k] += w * (*x)[k];
        };
        // The four weights of a complete residue add up to zero, so shifting all coordinates by
        // the same vector leaves the dipole unchanged.
        for (std::size_t r = s; r <= e; ++r) {
            add(frame.c[r], 0.42);
            add(frame.o[r], -0.42);
            add(frame.n[r], -0.20);
            add(frame.h[r], 0.20);
        }
        // Twist and rise divide by m - 1, so two CA positions are the minimum. Below that, all
        // thirteen values stay NaN, although the fragment's ends and mask are still recorded.
        if (m >= 2) {
            std::vector<Vec3d> q(m);
            std::vector<quor_core::Row4> p4(m), q4(m);
            for (std::size_t i = 0; i < m; ++i) {
                // Ideal helix along z to fit against: 100 degrees and 1.5 of rise per point at
                // radius 2.3. Point 2, for example, sits at 200 degrees and height 3.0.
                const double a = 100.0 * static_cast<double>(i) / quor_core::kRadToDeg<double>;
                q[i] = {2.3 * std::cos(a), 2.3 * std::sin(a), 1.5 * static_cast<double>(i)};
                p4[i] = {static_cast<float>(p[i][0]), static_cast<float>(p[i][1]), static_cast<float>(p[i][2]), 1.0f};
                q4[i] = {static_cast<float>(q[i][0]), static_cast<float>(q[i][1]), static_cast<float>(q[i][2]), 1.0f};
            }
            const KabschFit fit = kabsch_rotation_weighted(p4, q4, std::nullopt);
            FitResult result;
            double sq = 0.0;
            for (std::size_t i = 0; i < m; ++i) {
                // Moves each point by the fit: subtract the fragment's centroid, rotate, then add
                // the ideal helix's centroid. The remaining distance to the ideal point is the
                // deviation.
                const Vec3d x = mat_vec(fit.rotation, quor_core::sub(p[i], fit.centroid_a));
                const Vec3d fitted{x[0] + fit.centroid_b[0], x[1] + fit.centroid_b[1], x[2] + fit.centroid_b[2]};
                const double d = quor_core::norm(quor_core::sub(fitted, q[i]));
                result.fitted.push_back(fitted);
                result.deviations.push_back(d);
                sq += d * d;
            }
            result.rmsd = std::sqrt(sq / static_cast<double>(m));

            // The fragment in its own axis frame: axis from the first to the last CA along +z, the
            // first point in the x-z half-plane.
            Vec3d c{};
            for (const auto& x : p)
                for (int k = 0; k < 3; ++k) c[k] += x[k] / static_cast<double>(m);
            const Vec3d span = quor_core::sub(p[m - 1], p[0]);
            const double slen = quor_core::norm(span);
            const Vec3d axis = slen > 1e-12 ? Vec3d{span[0] / slen, span[1] / slen, span[2] / slen} : Vec3d{0, 0, 0};
            const auto t = rotation_onto_z(axis);
            std::vector<Vec3d> r(m);
            for (std::size_t i = 0; i < m; ++i) r[i] = mat_vec(t, quor_core::sub(p[i], c));
            // Turning about z by -phi0 brings the first point to y = 0 with x not negative. A
            // first point at (0, 2) has phi0 = 90 degrees and lands on (2, 0).
            const double phi0 = std::atan2(r[0][1], r[0][0]);
            const double cp = std::cos(phi0), sp = std::sin(phi0);
            for (auto& x : r) x = {x[0] * cp + x[1] * sp, x[1] * cp - x[0] * sp, x[2]};

            // In both choices the helix axis is the z axis, which is why the distance from z
            // serves as radius and the angle in the x-y plane as twist.
            const std::vector<Vec3d>& g = options_.fit ? result.fitted : r;
            double radius = 0.0, twist = 0.0, rise = 0.0;
            for (std::size_t i = 0; i < m; ++i) radius += std::hypot(g[i][0], g[i][1]);
            for (std::size_t i = 1; i < m; ++i) {
                // The difference of two atan2 results can be off by a full turn. It is brought
                // into -90..270, a window placed around the expected 100 degrees: going from 150
                // to -110 gives -260, which becomes 100.
                double delta = (std::atan2(g[i][1], g[i][0]) - std::atan2(g[i - 1][1], g[i - 1][0])) * quor_core::kRadToDeg<double>;
                if (delta < -90.0) {
                    delta += 360.0;
                } else if (delta > 270.0) {
                    delta -= 360.0;
                }
                twist += delta;
                // These steps telescope, so the mean rise depends only on the heights of the first
                // and last points.
                rise += g[i][2] - g[i - 1][2];
            }
            values[0] = radius / static_cast<double>(m) * scale_;
            values[1] = twist / static_cast<double>(m - 1);
            values[2] = rise / static_cast<double>(m - 1) * scale_;
            values[3] = quor_core::norm(quor_core::sub(g[0], g[m - 1])) * scale_;
            values[5] = result.rmsd * scale_;
            if (m >= 4) {
                double sum = 0.0;
                std::size_t count = 0;
                // Each run of four consecutive points gives one dihedral, so ten points give up to
                // seven. If none is usable, the value stays NaN.
                for (std::size_t i = 0; i + 3 < m; ++i) {
                    const auto v = dihedral(g[i], g[i + 1], g[i + 2], g[i + 3]);
                    if (v && std::isfinite(*v)) {
                        sum += *v;
                        ++count;
                    }
                }
                if (count) values[6] = sum / static_cast<double>(count);
            }
            for (std::size_t k = 0; k < m && s + k < n; ++k)
                deviation_row[s + k] = static_cast<float>(result.deviations[k] * scale_);
            values[4] = quor_core::norm(dipole) * scale_;
            values[7] = mean_of(s, e, [&](std::size_t x) { return frame.phi[x]; });
            values[8] = mean_of(s, e, [&](std::size_t x) { return frame.psi[x]; });
            values[9] = mean_of(s, e, [&](std::size_t x) { return frame.o_to_n3[x]; }) * scale_;
            values[10] = mean_of(s, e, [&](std::size_t x) { return frame.o_to_n4[x]; }) * scale_;
            values[11] = mean_of(s, e, [&](std::size_t x) { return frame.o_to_n5[x]; }) * scale_;
            // This is a sum over the fragment, not a mean, so it grows with fragment length and is
            // zero rather than NaN when no residue contributes.
            double weights = 0.0;
            for (std::size_t x = s; x <= e; ++x)
                if (frame.phi[x] && frame.psi[x])
                    if (const auto w = average_phi_psi_weights(*frame.phi[x], *frame.psi[x])) weights += *w;
            values[12] = weights;
        }
        out_.fragment_start.push_back(model_.residues[s].resid);
        out_.fragment_end.push_back(model_.residues[e].resid);
    } else {
        out_.fragment_start.push_back(-1);
        out_.fragment_end.push_back(-1);
    }
    // The order here must match the indices used in values above, for example 4 for the dipole and
    // 5 for the RMSD; moving one entry alone would swap results silently.
    std::vector<float>* lists[13] = {&out_.radius, &out_.twist, &out_.rise,  &out_.length, &out_.dipole,
                                     &out_.rmsd,   &out_.ca_phi, &out_.phi,  &out_.psi,    &out_.hb3,
                                     &out_.hb4,    &out_.hb5,   &out_.ellipticity};
    for (int k = 0; k < 13; ++k) lists[k]->push_back(static_cast<float>(values[k]));
    // Rows are stored one after another, so residue r of frame f is at f * n + r.
    out_.fragment_mask.insert(out_.fragment_mask.end(), mask.begin(), mask.end());
    out_.residue_rmsd.insert(out_.residue_rmsd.end(), deviation_row.begin(), deviation_row.end());
    ++out_.frames;
}

// Moves the collected output out and leaves an empty one behind, then fills in the per-residue
// averages. The frame count must therefore be read from out, not out_.
executor::PlanOutput HelixPlan::finalize() {
    const std::size_t n = model_.residues.size();
    executor::HelixOutput out = std::move(out_);
    out_ = executor::HelixOutput{};
    out.labels = model_.labels;
    out.residues = n;
    out.helicity_fraction.assign(n, 0.0f);
    out.jca_ha.assign(n, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t r = 0; r < n; ++r) {
        // With no frames the fraction stays 0, while a residue that never had both angles keeps a
        // NaN coupling. A residue in the fragment for 30 of 40 frames gets 0.75.
        if (out.frames > 0)
            out.helicity_fraction[r] = static_cast<float>(helix_counts_[r]) / static_cast<float>(out.frames);
        if (coupling_counts_[r] > 0)
            out.jca_ha[r] =
                static_cast<float>(coupling_sums_[r] / static_cast<double>(coupling_counts_[r]) + 140.3);
    }
    out.fit = options_.fit;
    out.check_each_frame = options_.check_each_frame;
    out.length_scale = static_cast<float>(scale_);
    return out;
}

}  // namespace quor_engine::plans
