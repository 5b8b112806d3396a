// Synthetic bonded energy and forces.

#include "vorn_build/minimize/energy.hpp"

#include "minimize/pairs.hpp"
#include "polymer/cell_groups.hpp"
#include "quor_core/cancel.hpp"
#include "vec3_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <utility>

namespace vorn_build::minimize {

namespace {

using vec3::add, vec3::cross, vec3::dot, vec3::norm, vec3::scale, vec3::sub;
void add_to(Vec3& a, const Vec3& b) noexcept {
    a[0] += b[0];
    a[1] += b[1];
    a[2] += b[2];
}
void sub_from(Vec3& a, const Vec3& b) noexcept {
    a[0] -= b[0];
    a[1] -= b[1];
    a[2] -= b[2];
}

// Parameter row of a 1-based type number (0 also selects row 0).
std::size_t row_of(std::uint64_t t) noexcept { return t == 0 ? 0 : static_cast<std::size_t>(t - 1); }

// Topology indices and the coordinate list arrive separately, so callers test the indices here
// before they subscript the coordinates.
template <std::size_t K>
bool within(const std::array<std::uint64_t, K>& idx, std::size_t n) noexcept {
    for (std::uint64_t i : idx)
        if (i >= n) return false;
    return true;
}

// The inputs are forces, the negative gradient, while g collects the gradient, hence the
// subtraction. Without forces g stays as it is. The caller must already have checked that the four
// indices lie within g.
void add_dihedral_forces(std::vector<Vec3>& g, const std::array<std::uint64_t, 4>& q,
                         const std::optional<std::array<Vec3, 4>>& forces) {
    if (!forces) return;
    for (std::size_t a = 0; a < 4; ++a) sub_from(g[q[a]], (*forces)[a]);
}

}  // namespace

// Signed angle in radians about the p1-p2 axis, from the normals of the two planes. With p0 =
// (1,0,0), p1 = (0,0,0), p2 = (0,0,1) and p3 = (0,1,1) the normals are (0,1,0) and (-1,0,0), and
// the result is -pi/2. torsion_gradient_forces relies on this sign.
std::optional<float> dihedral_angle(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    const Vec3 b1 = sub(p1, p0), b2 = sub(p2, p1), b3 = sub(p3, p2);
    const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
    const float lb2 = norm(b2), ln1 = norm(n1), ln2 = norm(n2);
    // Three atoms in a line, or two on one spot, span no plane, so the angle is undefined.
    if (lb2 <= 1e-6f || ln1 <= 1e-6f || ln2 <= 1e-6f) return std::nullopt;
    const Vec3 u1 = scale(n1, 1.0f / ln1), u2 = scale(n2, 1.0f / ln2), ub2 = scale(b2, 1.0f / lb2);
    // atan2 keeps the sign and stays accurate near 0 and pi, where acos of the dot product would
    // not.
    return std::atan2(dot(cross(u1, ub2), u2), dot(u1, u2));
}

// Forces on the four atoms for s = dE/dphi, with phi as dihedral_angle gives it. The outer atoms
// are pushed along the plane normals, and the inner two take up the rest.
std::optional<std::array<Vec3, 4>> torsion_gradient_forces(const Vec3& p0, const Vec3& p1, const Vec3& p2,
                                                           const Vec3& p3, float s) {
    const Vec3 b1 = sub(p1, p0), b2 = sub(p2, p1), b3 = sub(p3, p2);
    const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
    const float b2sq = dot(b2, b2), n1sq = dot(n1, n1), n2sq = dot(n2, n2);
    const float lb2 = std::sqrt(b2sq);
    // The limits apply to squared lengths, so a plane normal of length 0.001 or less already gives
    // no forces.
    if (b2sq <= 1e-6f || lb2 <= 1e-6f || n1sq <= 1e-6f || n2sq <= 1e-6f) return std::nullopt;
    const float p = dot(b1, b2) / b2sq;
    const float q = dot(b3, b2) / b2sq;
    const Vec3 f0 = scale(n1, -s * lb2 / n1sq);
    const Vec3 f3 = scale(n2, s * lb2 / n2sq);
    // p and q are the shares of b1 and b3 along b2. With these weights the four forces add up to
    // zero and exert no net torque, so a torsion can neither shift nor spin the molecule.
    const Vec3 f1 = add(scale(f0, -(1.0f + p)), scale(f3, q));
    const Vec3 f2 = sub(scale(f0, p), scale(f3, 1.0f + q));
    return std::array<Vec3, 4>{f0, f1, f2, f3};
}

namespace {

// The bonded terms, in the order bonds, angles, torsions, impropers.
void add_bonded_terms(const std::vector<Vec3>& x, const vorn_structure::AmberTopology& top, const EnergyWeights& w,
                      float& energy, std::vector<Vec3>& g) {
    const std::size_t n = x.size();
    // A term whose weight is zero or negative is skipped outright and adds neither energy nor
    // gradient.
    if (w.bond > 0.0f) {
        for (std::size_t b = 0; b < top.bonds.size(); ++b) {
            // A bond without a type, without a parameter row or with an atom beyond the
            // coordinates is passed over rather than treated as an error; angles below follow the
            // same rule.
            if (b >= top.bond_type_indices.size()) continue;
            const std::size_t row = row_of(top.bond_type_indices[b]);
            if (row >= top.bond_force_constants.size() || row >= top.bond_equil_values.size()) continue;
            const auto& [i, j] = top.bonds[b];
            if (i >= n || j >= n) continue;
            const float k = top.bond_force_constants[row], r0 = top.bond_equil_values[row];
            const Vec3 d = sub(x[i], x[j]);
            // The floor avoids a division by zero. Coinciding atoms still cost energy, but d is
            // zero, so they get no gradient.
            const float r = std::max(norm(d), 1e-6f);
            // With k = 310, r0 = 1.53, r = 3.0 and weight 1 this adds 155 * 1.47 * 1.47, about
            // 334.9, and the gradient has length 310 * 1.47 = 455.7.
            energy += 0.5f * w.bond * k * (r - r0) * (r - r0);
            const Vec3 v = scale(d, w.bond * k * (r - r0) / r);
            // Equal and opposite contributions keep the summed gradient of the pair at zero.
            add_to(g[i], v);
            sub_from(g[j], v);
        }
    }
    if (w.angle > 0.0f) {
        for (std::size_t a = 0; a < top.angles.size(); ++a) {
            if (a >= top.angle_type_indices.size()) continue;
            const std::size_t row = row_of(top.angle_type_indices[a]);
            if (row >= top.angle_force_constants.size() || row >= top.angle_equil_values.size()) continue;
            if (!within(top.angles[a], n)) continue;
            // The middle index j is the vertex of the angle.
            const auto& [i, j, k3] = top.angles[a];
            const float k = top.angle_force_constants[row], t0 = top.angle_equil_values[row];
            const Vec3 u = sub(x[i], x[j]), v = sub(x[k3], x[j]);
            const float lu = norm(u), lv = norm(v);
            if (lu <= 1e-6f || lv <= 1e-6f) continue;
            const Vec3 uh = scale(u, 1.0f / lu), vh = scale(v, 1.0f / lv);
            // Rounding can push the dot product just past 1 in size, where acos would return NaN.
            const float c = std::clamp(dot(uh, vh), -1.0f, 1.0f);
            const float theta = std::acos(c);
            energy += 0.5f * w.angle * k * (theta - t0) * (theta - t0);
            // The gradient divides by sin(theta), which vanishes for straight and folded angles,
            // hence the floor. At exactly 180 degrees c is -1 and vh is -uh, so the bracket below
            // is zero and the angle gets energy but no gradient.
            const float s = std::max(std::sqrt(1.0f - c * c), 1e-4f);
            const float dd = w.angle * k * (theta - t0);
            const Vec3 gi = scale(sub(scale(uh, c), vh), dd / (lu * s));
            const Vec3 gk = scale(sub(scale(vh, c), uh), dd / (lv * s));
            add_to(g[i], gi);
            add_to(g[k3], gk);
            // The vertex takes the negative sum, so an angle term does not move the molecule as a
            // whole.
            sub_from(g[j], add(gi, gk));
        }
    }
    // Shared by torsions and impropers, which draw on the same parameter table. An entry beyond
    // the type list falls back to row 0, unlike bonds and angles, which are skipped. All three
    // parameter lists must hold the row.
    const auto dihedral_row = [&](const std::vector<std::uint64_t>& types, std::size_t t) -> std::optional<std::size_t> {
        const std::size_t row = t < types.size() ? row_of(types[t]) : 0;
        if (row >= top.dihedral_force_constants.size() || row >= top.dihedral_periodicities.size() ||
            row >= top.dihedral_phases.size())
            return std::nullopt;
        return row;
    };
    if (w.torsion > 0.0f) {
        for (std::size_t t = 0; t < top.dihedrals.size(); ++t) {
            const auto row = dihedral_row(top.dihedral_type_indices, t);
            if (!row || !within(top.dihedrals[t], n)) continue;
            const auto& q = top.dihedrals[t];
            const auto phi = dihedral_angle(x[q[0]], x[q[1]], x[q[2]], x[q[3]]);
            if (!phi) continue;
            const float k = top.dihedral_force_constants[*row], per = top.dihedral_periodicities[*row],
                        phase = top.dihedral_phases[*row];
            // With k = 2, periodicity 3, phase 0 and weight 1 this gives 2 at phi = 0 and 0 at phi
            // = pi/3.
            energy += 0.5f * w.torsion * k * (1.0f + std::cos(per * *phi - phase));
            // The derivative of the line above by phi; the two must change together or the
            // minimiser gets a gradient that does not fit the energy.
            const float de = -0.5f * w.torsion * k * per * std::sin(per * *phi - phase);
            add_dihedral_forces(g, q, torsion_gradient_forces(x[q[0]], x[q[1]], x[q[2]], x[q[3]], de));
        }
    }
    if (w.improper > 0.0f) {
        constexpr float pi = std::numbers::pi_v<float>;
        for (std::size_t t = 0; t < top.impropers.size(); ++t) {
            const auto row = dihedral_row(top.improper_type_indices, t);
            if (!row || !within(top.impropers[t], n)) continue;
            const auto& q = top.impropers[t];
            const auto phi = dihedral_angle(x[q[0]], x[q[1]], x[q[2]], x[q[3]]);
            if (!phi) continue;
            // Impropers are harmonic about the phase, which serves as the rest angle; the
            // periodicity is not used.
            const float k = top.dihedral_force_constants[*row];
            // The difference is brought into (-pi, pi] so that the shorter way round counts. For
            // phi = -3.0 and phase 3.1, h = -6.1 becomes about 0.18.
            float h = *phi - top.dihedral_phases[*row];
            // Adding 2 pi to an infinite value leaves it infinite, so without this test the loops
            // would not end.
            if (std::isfinite(h)) {
                while (h <= -pi) h += 2.0f * pi;
                while (h > pi) h -= 2.0f * pi;
            }
            energy += 0.5f * w.improper * k * h * h;
            add_dihedral_forces(g, q, torsion_gradient_forces(x[q[0]], x[q[1]], x[q[2]], x[q[3]], w.improper * k * h));
        }
    }
}

// One charge above 1e-4 in size turns the Coulomb sum on for the whole system; a topology without
// charges leaves it off.
bool coulomb_switched_on(const vorn_structure::AmberTopology& top, const EnergyWeights& w) {
    return w.coulomb > 0.0f &&
           std::any_of(top.charges.begin(), top.charges.end(), [](float q) { return std::fabs(q) > 1e-4f; });
}

// The terms of the listed pairs. With `cut`, a pair kPairCutoff or more apart is passed over and
// each other pair's energy is taken less its value at kPairCutoff.
void add_pair_list_terms(const std::vector<Vec3>& x, const vorn_structure::AmberTopology& top,
                         const std::vector<NonbondedPair>& pairs, const EnergyWeights& w, float& energy,
                         std::vector<Vec3>& g, bool cut = false) {
    const std::size_t n = x.size();
    constexpr float rc = kPairCutoff, rc6 = rc * rc * rc * rc * rc * rc, rc12 = rc6 * rc6;
    if ((w.lj > 0.0f || w.coulomb > 0.0f) && !pairs.empty()) {
        const bool coulomb = coulomb_switched_on(top, w);
        // Atoms beyond the charge list count as neutral.
        const auto charge = [&](std::size_t i) { return i < top.charges.size() ? top.charges[i] : 0.0f; };
        for (const NonbondedPair& p : pairs) {
            if (p.i >= n || p.j >= n) continue;
            const Vec3 d = sub(x[p.i], x[p.j]);
            const float length = norm(d);
            if (cut && length >= rc) continue;
            // Holding r at 0.6 or more keeps the high inverse powers finite when atoms nearly
            // overlap. The vector d keeps its true length, so atoms on the same spot get a zero
            // gradient.
            const float r = std::max(length, 0.6f);
            if (w.lj > 0.0f && (std::fabs(p.lj_a) > 1e-8f || std::fabs(p.lj_b) > 1e-8f)) {
                const float r2 = r * r, r6 = r2 * r2 * r2, r8 = r6 * r2, r12 = r6 * r6, r14 = r12 * r2;
                // With lj_a = 1, lj_b = 0.5, r = 1 and weight 1 the energy is 0.5, and the factor
                // on d below is 3 - 12 = -9: the gradient on p.i points towards p.j, so a downhill
                // step moves them apart.
                energy += w.lj * (p.lj_a / r12 - p.lj_b / r6);
                // Subtracting a constant per pair leaves the gradient unchanged and lets the
                // energy reach zero at the cutoff instead of jumping there.
                if (cut) energy -= w.lj * (p.lj_a / rc12 - p.lj_b / rc6);
                const Vec3 v = scale(d, w.lj * (6.0f * p.lj_b / r8 - 12.0f * p.lj_a / r14));
                add_to(g[p.i], v);
                sub_from(g[p.j], v);
            }
            if (coulomb) {
                const float qi = charge(p.i), qj = charge(p.j);
                // This leaves the whole loop body, which is harmless only while the Coulomb term
                // comes last; a term added after it would be skipped for neutral pairs.
                if (std::fabs(qi) <= 1e-8f && std::fabs(qj) <= 1e-8f) continue;
                const float kk = p.coulomb_scale * kCoulombConstant;
                energy += w.coulomb * kk * qi * qj / r;
                if (cut) energy -= w.coulomb * kk * qi * qj / rc;
                const Vec3 v = scale(d, w.coulomb * kk * qi * qj / (r * r * r));
                // The signs are the reverse of the Lennard-Jones part because v is built here
                // without the minus sign of the derivative of 1/r. Like charges therefore move
                // apart on a downhill step.
                sub_from(g[p.i], v);
                add_to(g[p.j], v);
            }
        }
    }
}

// Non-finite norms are passed over, so the result is a finite number even when some gradients are
// not; an empty list gives 0.
float max_norm(const std::vector<Vec3>& g) noexcept {
    float mx = 0.0f;
    for (const Vec3& gi : g) {
        const float l = norm(gi);
        if (std::isfinite(l) && l > mx) mx = l;
    }
    return mx;
}

}  // namespace

// Sums over the caller's pair list in full, with no cutoff. The gradient has one entry per
// coordinate and points uphill, so a minimiser steps against it.
EnergyEvaluation evaluate_energy_weighted(const std::vector<Vec3>& x, const vorn_structure::AmberTopology& top,
                                          const std::vector<NonbondedPair>& pairs, const EnergyWeights& w) {
    quor_core::poll_cancel();  // every minimiser step evaluates the energy
    EnergyEvaluation ev;
    ev.gradient.assign(x.size(), Vec3{0, 0, 0});
    float energy = 0.0f;
    add_bonded_terms(x, top, w, energy, ev.gradient);
    add_pair_list_terms(x, top, pairs, w, energy, ev.gradient);
    ev.energy = energy;
    ev.max_gradient_norm = max_norm(ev.gradient);
    return ev;
}

namespace {

// The rules of the pair list: which pairs it holds and with which coefficients.
class PairRules {
public:
    using Key = std::pair<std::size_t, std::size_t>;

    explicit PairRules(const vorn_structure::AmberTopology& top) : top_(top) {
        const std::size_t n = top.atom_names.size();
        // Collects the end atoms of each dihedral that has parameters as a 1-4 pair. The ends are
        // not compared with the atom count here, so code that walks one_four must do so itself.
        for (std::size_t t = 0; t < top.dihedrals.size(); ++t) {
            const std::size_t row = t < top.dihedral_type_indices.size() ? row_of(top.dihedral_type_indices[t]) : 0;
            if (row >= top.dihedral_force_constants.size() || row >= top.dihedral_periodicities.size() ||
                row >= top.dihedral_phases.size())
                continue;
            const auto& q = top.dihedrals[t];
            // The smaller index goes first, so a dihedral listed backwards gives the same key.
            const Key key{std::min(q[0], q[3]), std::max(q[0], q[3])};
            // The fallbacks 1.2 and 2.0 are the usual AMBER 1-4 divisors, used when the topology
            // carries no factors for the row.
            const float scee = row < top.scee_scale_factors.size() ? top.scee_scale_factors[row] : 1.2f;
            const float scnb = row < top.scnb_scale_factors.size() ? top.scnb_scale_factors[row] : 2.0f;
            one_four.try_emplace(key, scee, scnb);
        }
        for (std::size_t a = 0; a < top.excluded_atoms.size(); ++a)
            for (std::uint64_t e : top.excluded_atoms[a]) {
                // Entries are 1-based, and 0 is the filler for an atom that excludes nothing.
                if (e == 0) continue;
                const std::uint64_t b = e - 1;
                if (b == a || b >= n) continue;
                // Ordering the pair folds mirrored entries together: the lists {2}, {1, 3}, {2}
                // leave just (0, 1) and (1, 2).
                excluded.emplace(std::min<std::size_t>(a, b), std::max<std::size_t>(a, b));
            }
        ntypes_ = vorn_structure::lennard_jones_type_count(top);
    }

    // Type number minus one, 0 for type 0 or an atom beyond the type list.
    std::uint64_t type_of(std::size_t i) const noexcept {
        if (i >= top_.atom_type_indices.size() || top_.atom_type_indices[i] == 0) return 0;
        return top_.atom_type_indices[i] - 1;
    }

    // The pair (i, j), i < j, as the list holds it; absent when the list leaves it out.
    std::optional<NonbondedPair> pair(std::size_t i, std::size_t j) const {
        const Key key{i, j};
        const auto fourteen = one_four.find(key);
        // The 1-4 rule wins over the exclusion: such pairs are usually in the exclusion lists as
        // well, yet must be kept with scaled terms.
        if (fourteen == one_four.end() && excluded.contains(key)) return std::nullopt;
        return with_types(i, j, type_of(i), type_of(j), fourteen == one_four.end() ? nullptr : &fourteen->second);
    }

    // A pair of atoms of the given types, 1-4 scaled with (SCEE, SCNB) when given; absent when its
    // parameter index overflows.
    std::optional<NonbondedPair> with_types(std::size_t i, std::size_t j, std::uint64_t ti, std::uint64_t tj,
                                            const std::pair<float, float>* fourteen) const {
        // Tests ti * ntypes_ + tj for overflow before computing it; the zero test guards the
        // division.
        if (ntypes_ != 0 && ti > (std::numeric_limits<std::uint64_t>::max() - tj) / ntypes_) return std::nullopt;
        const auto at = [](const std::vector<float>& v, std::uint64_t row, float fallback) {
            return row < v.size() ? v[row] : fallback;
        };
        // Row-major place in the square type table: with two types, ti = 1 and tj = 0 give 2. If
        // the index table is too short, this place serves directly as the coefficient row.
        const std::uint64_t m = ti * ntypes_ + tj;
        std::uint64_t row = m;
        bool lj_known = true;
        if (m < top_.nonbonded_parm_index.size()) {
            const std::int64_t entry = top_.nonbonded_parm_index[m];
            // Negative entries mark 10-12 hydrogen-bond pairs, which carry no 12-6 terms.
            if (entry < 0) lj_known = false;
            // Entries are 1-based, so 3 selects row 2; a 0 selects row 0.
            row = entry > 0 ? static_cast<std::uint64_t>(entry - 1) : 0;
        }
        const float a = lj_known ? at(top_.lennard_jones_acoef, row, 0.0f) : 0.0f;
        const float b = lj_known ? at(top_.lennard_jones_bcoef, row, 0.0f) : 0.0f;
        NonbondedPair p{i, j, a, b, 1.0f};
        if (fourteen) {
            const auto [scee, scnb] = *fourteen;
            const float a14 = lj_known ? at(top_.lennard_jones_14_acoef, row, a) : 0.0f;
            const float b14 = lj_known ? at(top_.lennard_jones_14_bcoef, row, b) : 0.0f;
            // Equal values mean the 1-4 tables hold no scaling of their own, or are absent, so
            // SCNB is applied here. Tables that differ are taken as already scaled. With a = 1.0
            // and a14 = 0.8 the pair gets 0.8; with no 1-4 table and SCNB 2.0 it gets 0.5.
            if (std::fabs(a14 - a) <= 1e-6f && std::fabs(b14 - b) <= 1e-6f) {
                const float s = std::fabs(scnb) <= 1e-8f ? 1.0f : scnb;
                p.lj_a = a / s;
                p.lj_b = b / s;
            } else {
                p.lj_a = a14;
                p.lj_b = b14;
            }
            // SCEE is a divisor, so 1.2 gives a factor of about 0.833; a zero factor means no
            // scaling.
            p.coulomb_scale = std::fabs(scee) <= 1e-8f ? 1.0f : 1.0f / scee;
        }
        return p;
    }

    std::map<Key, std::pair<float, float>> one_four;  // first dihedral of a key sets (SCEE, SCNB)
    // 0-based keys with the smaller index first; a lookup with the indices swapped would find
    // nothing.
    std::set<Key> excluded;

private:
    // Held by reference, so the topology must outlive this object.
    const vorn_structure::AmberTopology& top_;
    std::uint64_t ntypes_ = 0;
};

// All 32 bits set, so the flag can also serve as a bit mask over a 32-bit word.
constexpr std::uint32_t kOn = 0xFFFFFFFFu;

// Uses the same 1e-8 limit as add_pair_list_terms, so the same pairs count as having Lennard-Jones
// terms in both.
std::uint32_t lj_mask(float a, float b) noexcept {
    return (std::fabs(a) > 1e-8f || std::fabs(b) > 1e-8f) ? kOn : 0u;
}

// Above this many type-class entries (classes × atoms) a model keeps the plain pair list.
constexpr std::size_t kMaxClassEntries = std::size_t{1} << 24;

}  // namespace

// Visits each i < j once, so time and memory grow with the square of the atom count: four atoms
// give up to six pairs.
std::vector<NonbondedPair> build_nonbonded_pairs(const vorn_structure::AmberTopology& top) {
    const std::size_t n = top.atom_names.size();
    const PairRules rules(top);
    std::vector<NonbondedPair> out;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (const auto p = rules.pair(i, j)) out.push_back(*p);
    return out;
}

// Prepares one of three ways to sum the pairs: a plain list when the class tables would grow too
// large, a near-pair list with a cutoff above kDirectSumAtoms atoms, or a direct sum over the
// tables. Coefficients are stored per class of the first atom and per second atom, and the 1-4 and
// excluded pairs are kept apart as partners.
NonbondedModel::NonbondedModel(const vorn_structure::AmberTopology& top) : atom_count_(top.atom_names.size()) {
    const std::size_t n = atom_count_;
    const PairRules rules(top);
    // Type classes: the distinct types of the atoms, in order of first appearance.
    std::map<std::uint64_t, std::size_t> classes;
    std::vector<std::uint64_t> class_type;
    class_of_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Types 5, 2, 5 become classes 0, 1, 0 with class_type {5, 2}.
        const auto [it, fresh] = classes.try_emplace(rules.type_of(i), class_type.size());
        if (fresh) class_type.push_back(it->first);
        class_of_[i] = it->second;
    }
    const std::size_t nc = class_type.size();
    cutoff_ = n > kDirectSumAtoms;
    // Dividing avoids overflow in nc * n, and nc is zero exactly when n is, so the first test
    // guards the division. For 100000 atoms the limit is 167 classes.
    if (nc != 0 && nc > kMaxClassEntries / n) {
        // evaluate_energy_weighted tests this flag before cutoff_, so the plain list is summed
        // without a cutoff even for a large system.
        plain_list_ = true;
        pairs_ = build_nonbonded_pairs(top);
        return;
    }
    // Ordinary pairs by the two classes, then spread over the second atom.
    std::vector<std::optional<NonbondedPair>> by_classes(nc * nc);
    for (std::size_t a = 0; a < nc; ++a)
        for (std::size_t b = 0; b < nc; ++b)
            by_classes[a * nc + b] = rules.with_types(0, 1, class_type[a], class_type[b], nullptr);
    lj_a_.assign(nc * n, 0.0f);
    lj_b_.assign(nc * n, 0.0f);
    lj_on_.assign(nc * n, 0u);
    pair_on_.assign(nc * n, 0u);
    for (std::size_t c = 0; c < nc; ++c)
        for (std::size_t j = 0; j < n; ++j) {
            const auto& p = by_classes[c * nc + class_of_[j]];
            // A pair whose parameter index overflows keeps the zero flags set above and so stays
            // out of the sums.
            if (!p) continue;
            lj_a_[c * n + j] = p->lj_a;
            lj_b_[c * n + j] = p->lj_b;
            lj_on_[c * n + j] = lj_mask(p->lj_a, p->lj_b);
            pair_on_[c * n + j] = kOn;
        }
    // Partners that the class rule does not give: 1-4 pairs and excluded pairs.
    std::set<PairRules::Key> special(rules.excluded.begin(), rules.excluded.end());
    for (const auto& [key, value] : rules.one_four)
        if (key.first < key.second && key.second < n) special.insert(key);
    partner_start_.assign(n + 1, 0);
    // Counts per first atom, then running sums. Keys (0,1), (0,3), (2,3) with four atoms give the
    // starts 0, 2, 2, 3, 3, so the partners of atom i lie in [start[i], start[i + 1]).
    for (const auto& key : special) ++partner_start_[key.first + 1];
    for (std::size_t i = 0; i < n; ++i) partner_start_[i + 1] += partner_start_[i];
    partners_.reserve(special.size());
    for (const auto& [i, j] : special) {  // ascending (i, j)
        Partner partner;
        partner.j = j;
        // An excluded pair that is not a 1-4 pair yields nothing here but is still stored, so that
        // list_near_pairs finds it and does not fall back to the class coefficients.
        if (const auto p = rules.pair(i, j)) {
            partner.lj_a = p->lj_a;
            partner.lj_b = p->lj_b;
            partner.coulomb_scale = p->coulomb_scale;
            partner.lj_on = lj_mask(p->lj_a, p->lj_b);
            partner.pair_on = kOn;
        }
        partners_.push_back(partner);
    }
    charge_.assign(n, 0.0f);
    charge_on_.assign(n, 0u);
    // Atoms beyond the charge list stay neutral.
    for (std::size_t i = 0; i < n && i < top.charges.size(); ++i) {
        charge_[i] = top.charges[i];
        charge_on_[i] = std::fabs(top.charges[i]) > 1e-8f ? kOn : 0u;
    }
}

// Rebuilds the near-pair list for the first m atoms, which must not exceed the model's atom count
// or the coordinates. Reaching past the cutoff by the skin lets the list serve several steps
// before it must be renewed.
void NonbondedModel::list_near_pairs(const std::vector<Vec3>& x, std::size_t m) {
    constexpr float reach = kPairCutoff + kPairSkin;
    const detail::CellGroups groups(m, reach, [&](std::size_t i) -> const Vec3& { return x[i]; });
    // The pairs found, by their first atom, each atom's partners then put in ascending order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    groups.for_each_pair([&](std::size_t a, std::size_t b, int) {
        const float dx = groups.x[b] - groups.x[a], dy = groups.y[b] - groups.y[a], dz = groups.z[b] - groups.z[a];
        // Written as a negated comparison so that a NaN distance is dropped too.
        if (!(dx * dx + dy * dy + dz * dz < reach * reach)) return;
        // The grouping reorders the atoms, so its positions are mapped back to atom numbers before
        // the pair is ordered.
        const std::size_t i = groups.point[a], j = groups.point[b];
        found.emplace_back(static_cast<std::uint32_t>(std::min(i, j)), static_cast<std::uint32_t>(std::max(i, j)));
    });
    // A counting sort by first atom: counts, running sums, then placement through a moving cursor
    // per atom.
    std::vector<std::size_t> start(m + 1, 0);
    for (const auto& [i, j] : found) ++start[i + 1];
    for (std::size_t i = 0; i < m; ++i) start[i + 1] += start[i];
    std::vector<std::uint32_t> partner(found.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const auto& [i, j] : found) partner[fill[i]++] = j;
    near_.clear();
    for (std::size_t i = 0; i < m; ++i) {
        // Ascending partners let the loop below walk them alongside the partners_ entries, which
        // are also ascending, with a single forward cursor.
        std::sort(partner.begin() + static_cast<std::ptrdiff_t>(start[i]), partner.begin() + static_cast<std::ptrdiff_t>(start[i + 1]));
        const std::size_t row = class_of_[i] * atom_count_;
        std::size_t special = partner_start_[i];
        for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
            const std::size_t j = partner[k];
            while (special < partner_start_[i + 1] && partners_[special].j < j) ++special;
            if (special < partner_start_[i + 1] && partners_[special].j == j) {
                const Partner& p = partners_[special];
                // A special pair is settled here whether or not it is kept, so an excluded one
                // never reaches the class row below.
                if (p.pair_on) near_.push_back({i, j, p.lj_a, p.lj_b, p.coulomb_scale});
            } else if (pair_on_[row + j]) {
                near_.push_back({i, j, lj_a_[row + j], lj_b_[row + j], 1.0f});
            }
        }
    }
    // These positions are the reference for the staleness test, and their number tells that test
    // whether the list fits the current atoms.
    listed_at_.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m));
}

// The topology must be the one the model was built from, since bonded terms and near-pair charges
// are read from it while the coefficients come from the model. A call may rebuild the near-pair
// list inside the model, so concurrent calls must not share one.
EnergyEvaluation evaluate_energy_weighted(const std::vector<Vec3>& x, const vorn_structure::AmberTopology& top,
                                          NonbondedModel& model, const EnergyWeights& w) {
    quor_core::poll_cancel();  // every minimiser step evaluates the energy
    EnergyEvaluation ev;
    ev.gradient.assign(x.size(), Vec3{0, 0, 0});
    float energy = 0.0f;
    add_bonded_terms(x, top, w, energy, ev.gradient);
    if (model.plain_list_) {
        add_pair_list_terms(x, top, model.pairs_, w, energy, ev.gradient);
    } else if (model.cutoff_) {
        if (w.lj > 0.0f || w.coulomb > 0.0f) {
            // Listed again once an atom has moved half the skin: no pair left out can then have
            // come within the cutoff. An atom off the finite coordinates makes the energy no number,
            // as the sum over every pair would.
            const std::size_t m = std::min(model.atom_count_, x.size());
            constexpr float half_skin2 = 0.25f * kPairSkin * kPairSkin;
            // A model that has not listed pairs yet, or listed them for another number of atoms,
            // is renewed before the positions are compared.
            bool stale = model.listed_at_.size() != m;
            bool finite = true;
            for (std::size_t i = 0; i < m; ++i) {
                if (!std::isfinite(x[i][0]) || !std::isfinite(x[i][1]) || !std::isfinite(x[i][2])) finite = false;
                // Comes after the finiteness test on purpose: each atom is checked for finite
                // coordinates even once the list is known to be stale, and a size mismatch must
                // not reach the subscript below.
                if (stale) continue;
                const Vec3 d = sub(x[i], model.listed_at_[i]);
                // Negated so that a NaN displacement also counts as stale.
                if (!(dot(d, d) <= half_skin2)) stale = true;
            }
            if (stale) model.list_near_pairs(x, m);
            // Pairs between the cutoff and the outer reach are in the list but add nothing until
            // they come closer.
            add_pair_list_terms(x, top, model.near_, w, energy, ev.gradient, true);
            // Atoms without finite positions drop out of the near list, so the sum alone might
            // look valid; NaN lets the caller see the failure.
            if (!finite) energy = std::numeric_limits<float>::quiet_NaN();
        }
    } else {
        add_model_pair_terms(x, model, w, coulomb_switched_on(top, w), energy, ev.gradient);
    }
    ev.energy = energy;
    ev.max_gradient_norm = max_norm(ev.gradient);
    return ev;
}

}  // namespace vorn_build::minimize
