// Synthetic bonded energy and forces.

#include "vorn_build/minimize_energy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <utility>

namespace vorn_build::minimize {

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, float s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
float dot(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float norm(const Vec3& a) noexcept { return std::sqrt(dot(a, a)); }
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

template <std::size_t K>
bool within(const std::array<std::uint64_t, K>& idx, std::size_t n) noexcept {
    for (std::uint64_t i : idx)
        if (i >= n) return false;
    return true;
}

void add_dihedral_forces(std::vector<Vec3>& g, const std::array<std::uint64_t, 4>& q,
                         const std::optional<std::array<Vec3, 4>>& forces) {
    if (!forces) return;
    for (std::size_t a = 0; a < 4; ++a) sub_from(g[q[a]], (*forces)[a]);
}

}  // namespace

std::optional<float> dihedral_angle(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    const Vec3 b1 = sub(p1, p0), b2 = sub(p2, p1), b3 = sub(p3, p2);
    const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
    const float lb2 = norm(b2), ln1 = norm(n1), ln2 = norm(n2);
    if (lb2 <= 1e-6f || ln1 <= 1e-6f || ln2 <= 1e-6f) return std::nullopt;
    const Vec3 u1 = scale(n1, 1.0f / ln1), u2 = scale(n2, 1.0f / ln2), ub2 = scale(b2, 1.0f / lb2);
    return std::atan2(dot(cross(u1, ub2), u2), dot(u1, u2));
}

std::optional<std::array<Vec3, 4>> torsion_gradient_forces(const Vec3& p0, const Vec3& p1, const Vec3& p2,
                                                           const Vec3& p3, float s) {
    const Vec3 b1 = sub(p1, p0), b2 = sub(p2, p1), b3 = sub(p3, p2);
    const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
    const float b2sq = dot(b2, b2), n1sq = dot(n1, n1), n2sq = dot(n2, n2);
    const float lb2 = std::sqrt(b2sq);
    if (b2sq <= 1e-6f || lb2 <= 1e-6f || n1sq <= 1e-6f || n2sq <= 1e-6f) return std::nullopt;
    const float p = dot(b1, b2) / b2sq;
    const float q = dot(b3, b2) / b2sq;
    const Vec3 f0 = scale(n1, -s * lb2 / n1sq);
    const Vec3 f3 = scale(n2, s * lb2 / n2sq);
    const Vec3 f1 = add(scale(f0, -(1.0f + p)), scale(f3, q));
    const Vec3 f2 = sub(scale(f0, p), scale(f3, 1.0f + q));
    return std::array<Vec3, 4>{f0, f1, f2, f3};
}

EnergyEvaluation evaluate_energy_weighted(const std::vector<Vec3>& x, const vorn_structure::AmberTopology& top,
                                          const std::vector<NonbondedPair>& pairs, const EnergyWeights& w) {
    const std::size_t n = x.size();
    EnergyEvaluation ev;
    ev.gradient.assign(n, Vec3{0, 0, 0});
    auto& g = ev.gradient;
    float energy = 0.0f;

    if (w.bond > 0.0f) {
        for (std::size_t b = 0; b < top.bonds.size(); ++b) {
            if (b >= top.bond_type_indices.size()) continue;
            const std::size_t row = row_of(top.bond_type_indices[b]);
            if (row >= top.bond_force_constants.size() || row >= top.bond_equil_values.size()) continue;
            const auto& [i, j] = top.bonds[b];
            if (i >= n || j >= n) continue;
            const float k = top.bond_force_constants[row], r0 = top.bond_equil_values[row];
            const Vec3 d = sub(x[i], x[j]);
            const float r = std::max(norm(d), 1e-6f);
            energy += 0.5f * w.bond * k * (r - r0) * (r - r0);
            const Vec3 v = scale(d, w.bond * k * (r - r0) / r);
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
            const auto& [i, j, k3] = top.angles[a];
            const float k = top.angle_force_constants[row], t0 = top.angle_equil_values[row];
            const Vec3 u = sub(x[i], x[j]), v = sub(x[k3], x[j]);
            const float lu = norm(u), lv = norm(v);
            if (lu <= 1e-6f || lv <= 1e-6f) continue;
            const Vec3 uh = scale(u, 1.0f / lu), vh = scale(v, 1.0f / lv);
            const float c = std::clamp(dot(uh, vh), -1.0f, 1.0f);
            const float theta = std::acos(c);
            energy += 0.5f * w.angle * k * (theta - t0) * (theta - t0);
            const float s = std::max(std::sqrt(1.0f - c * c), 1e-4f);
            const float dd = w.angle * k * (theta - t0);
            const Vec3 gi = scale(sub(scale(uh, c), vh), dd / (lu * s));
            const Vec3 gk = scale(sub(scale(vh, c), uh), dd / (lv * s));
            add_to(g[i], gi);
            add_to(g[k3], gk);
            sub_from(g[j], add(gi, gk));
        }
    }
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
            energy += 0.5f * w.torsion * k * (1.0f + std::cos(per * *phi - phase));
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
            const float k = top.dihedral_force_constants[*row];
            float h = *phi - top.dihedral_phases[*row];
            if (std::isfinite(h)) {
                while (h <= -pi) h += 2.0f * pi;
                while (h > pi) h -= 2.0f * pi;
            }
            energy += 0.5f * w.improper * k * h * h;
            add_dihedral_forces(g, q, torsion_gradient_forces(x[q[0]], x[q[1]], x[q[2]], x[q[3]], w.improper * k * h));
        }
    }
    if ((w.lj > 0.0f || w.coulomb > 0.0f) && !pairs.empty()) {
        const bool coulomb =
            w.coulomb > 0.0f && std::any_of(top.charges.begin(), top.charges.end(),
                                            [](float q) { return std::fabs(q) > 1e-4f; });
        const auto charge = [&](std::size_t i) { return i < top.charges.size() ? top.charges[i] : 0.0f; };
        for (const NonbondedPair& p : pairs) {
            if (p.i >= n || p.j >= n) continue;
            const Vec3 d = sub(x[p.i], x[p.j]);
            const float r = std::max(norm(d), 0.6f);
            if (w.lj > 0.0f && (std::fabs(p.lj_a) > 1e-8f || std::fabs(p.lj_b) > 1e-8f)) {
                const float r2 = r * r, r6 = r2 * r2 * r2, r8 = r6 * r2, r12 = r6 * r6, r14 = r12 * r2;
                energy += w.lj * (p.lj_a / r12 - p.lj_b / r6);
                const Vec3 v = scale(d, w.lj * (6.0f * p.lj_b / r8 - 12.0f * p.lj_a / r14));
                add_to(g[p.i], v);
                sub_from(g[p.j], v);
            }
            if (coulomb) {
                const float qi = charge(p.i), qj = charge(p.j);
                if (std::fabs(qi) <= 1e-8f && std::fabs(qj) <= 1e-8f) continue;
                const float kk = p.coulomb_scale * kCoulombConstant;
                energy += w.coulomb * kk * qi * qj / r;
                const Vec3 v = scale(d, w.coulomb * kk * qi * qj / (r * r * r));
                sub_from(g[p.i], v);
                add_to(g[p.j], v);
            }
        }
    }
    float mx = 0.0f;
    for (const Vec3& gi : g) {
        const float l = norm(gi);
        if (std::isfinite(l) && l > mx) mx = l;
    }
    ev.energy = energy;
    ev.max_gradient_norm = mx;
    return ev;
}

std::vector<NonbondedPair> build_nonbonded_pairs(const vorn_structure::AmberTopology& top) {
    const std::size_t n = top.atom_names.size();
    using Key = std::pair<std::size_t, std::size_t>;
    std::map<Key, std::pair<float, float>> one_four;
    for (std::size_t t = 0; t < top.dihedrals.size(); ++t) {
        const std::size_t row = t < top.dihedral_type_indices.size() ? row_of(top.dihedral_type_indices[t]) : 0;
        if (row >= top.dihedral_force_constants.size() || row >= top.dihedral_periodicities.size() ||
            row >= top.dihedral_phases.size())
            continue;
        const auto& q = top.dihedrals[t];
        const Key key{std::min(q[0], q[3]), std::max(q[0], q[3])};
        const float scee = row < top.scee_scale_factors.size() ? top.scee_scale_factors[row] : 1.2f;
        const float scnb = row < top.scnb_scale_factors.size() ? top.scnb_scale_factors[row] : 2.0f;
        one_four.try_emplace(key, scee, scnb);
    }
    std::set<Key> excluded;
    for (std::size_t a = 0; a < top.excluded_atoms.size(); ++a)
        for (std::uint64_t e : top.excluded_atoms[a]) {
            if (e == 0) continue;
            const std::uint64_t b = e - 1;
            if (b == a || b >= n) continue;
            excluded.emplace(std::min<std::size_t>(a, b), std::max<std::size_t>(a, b));
        }
    std::uint64_t ntypes = 0;
    for (std::uint64_t t : top.atom_type_indices) ntypes = std::max(ntypes, t);
    const auto type_of = [&](std::size_t i) -> std::uint64_t {
        if (i >= top.atom_type_indices.size() || top.atom_type_indices[i] == 0) return 0;
        return top.atom_type_indices[i] - 1;
    };
    const auto at = [](const std::vector<float>& v, std::uint64_t row, float fallback) {
        return row < v.size() ? v[row] : fallback;
    };
    std::vector<NonbondedPair> out;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const Key key{i, j};
            const auto fourteen = one_four.find(key);
            if (fourteen == one_four.end() && excluded.contains(key)) continue;
            const std::uint64_t ti = type_of(i), tj = type_of(j);
            if (ntypes != 0 && ti > (std::numeric_limits<std::uint64_t>::max() - tj) / ntypes) continue;
            const std::uint64_t m = ti * ntypes + tj;
            std::uint64_t row = m;
            bool lj_known = true;
            if (m < top.nonbonded_parm_index.size()) {
                const std::int64_t entry = top.nonbonded_parm_index[m];
                // Negative entries mark 10-12 hydrogen-bond pairs, which carry no 12-6 terms.
                if (entry < 0) lj_known = false;
                row = entry > 0 ? static_cast<std::uint64_t>(entry - 1) : 0;
            }
            const float a = lj_known ? at(top.lennard_jones_acoef, row, 0.0f) : 0.0f;
            const float b = lj_known ? at(top.lennard_jones_bcoef, row, 0.0f) : 0.0f;
            NonbondedPair p{i, j, a, b, 1.0f};
            if (fourteen != one_four.end()) {
                const auto [scee, scnb] = fourteen->second;
                const float a14 = lj_known ? at(top.lennard_jones_14_acoef, row, a) : 0.0f;
                const float b14 = lj_known ? at(top.lennard_jones_14_bcoef, row, b) : 0.0f;
                if (std::fabs(a14 - a) <= 1e-6f && std::fabs(b14 - b) <= 1e-6f) {
                    const float s = std::fabs(scnb) <= 1e-8f ? 1.0f : scnb;
                    p.lj_a = a / s;
                    p.lj_b = b / s;
                } else {
                    p.lj_a = a14;
                    p.lj_b = b14;
                }
                p.coulomb_scale = std::fabs(scee) <= 1e-8f ? 1.0f : 1.0f / scee;
            }
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace vorn_build::minimize
