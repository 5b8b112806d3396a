// The synthetic UFF-like topology of a built polymer, corrected by the training geometry.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "polymer/topology_common.hpp"
#include "text.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/validate.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_pack::PackError;

float synthetic_dist(const std::array<float, 3>& a, const std::array<float, 3>& b) noexcept {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

using BondKey = std::tuple<std::string, std::string, std::string>;

// Trimming and sorting the two names makes the key independent of padding and of bond direction:
// (" CB", "CA ") and ("CA", "CB") both give CA, CB.
BondKey bond_key(const std::string& resname, std::string_view a, std::string_view b) {
    std::string x = trim(a), y = trim(b);
    if (y < x) std::swap(x, y);
    return {resname, x, y};
}

bool is_o_or_s(std::int32_t z) { return z == 8 || z == 16; }

}  // namespace

// Averages bond lengths and angles over the training templates, then fills the topology in the
// order atoms, bonds, angles, dihedrals, impropers, Lennard-Jones tables. The order is needed:
// bonds record the bond orders that angles and torsions look up, and torsions read the atomic
// numbers stored with the atoms. A UFF-like value stands wherever training has no match.
AmberTopology build_polymer_synthetic_uff_topology(const PolymerBuiltArtifact& built,
                                                   const std::string& training_path,
                                                   const std::optional<std::string>& charge_manifest) {
    const std::vector<ResidueTemplate> training = detail::read_training_templates(training_path);
    // Both lists are indexed by residue, so unequal lengths would pair names with the wrong
    // templates.
    if (built.residue_templates.size() != built.residue_names.size())
        throw PackError::invalid("built polymer residue metadata is inconsistent");
    const auto& atoms = built.output.atoms;
    const auto& bonds = built.output.bonds;
    const std::size_t n = atoms.size();
    const Adjacency adjacency = rebuild_bond_adjacency(n, bonds);
    const std::vector<UffParams> types = infer_uff_like_typing_all(atoms, adjacency);

    // Each entry is a running sum and a count. Templates that share a residue name are pooled into
    // one mean.
    std::map<BondKey, std::pair<float, std::uint32_t>> lengths;
    std::map<AngleKey, std::pair<float, std::uint32_t>> angles;
    for (const ResidueTemplate& t : training) {
        for (const auto& [i, j] : t.bonds) {
            if (i >= t.atoms.size() || j >= t.atoms.size()) continue;
            auto& slot = lengths[bond_key(t.name, t.atoms[i].name, t.atoms[j].name)];
            slot.first += synthetic_dist(t.atoms[i].position, t.atoms[j].position);
            ++slot.second;
        }
        std::vector<vorn_structure::BondPair> local;
        for (const auto& [i, j] : t.bonds) local.emplace_back(i, j);
        const Adjacency ta = rebuild_bond_adjacency(t.atoms.size(), local);
        for (std::size_t b = 0; b < ta.size(); ++b) {
            const auto& nb = ta[b];
            for (std::size_t p = 0; p < nb.size(); ++p) {
                // q starts after p, so each angle at a centre is counted once and not again with
                // its arms swapped.
                for (std::size_t q = p + 1; q < nb.size(); ++q) {
                    if (nb[p] >= t.atoms.size() || nb[q] >= t.atoms.size()) continue;
                    const auto& c = t.atoms[b].position;
                    const auto& pa = t.atoms[nb[p]].position;
                    const auto& pc = t.atoms[nb[q]].position;
                    const float u[3] = {pa[0] - c[0], pa[1] - c[1], pa[2] - c[2]};
                    const float v[3] = {pc[0] - c[0], pc[1] - c[1], pc[2] - c[2]};
                    const float lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
                    const float lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                    // An arm of no length has no direction; the negated form also skips NaN.
                    if (!(lu > 1e-6f) || !(lv > 1e-6f)) continue;
                    // Rounding can carry the cosine of a straight angle just past ±1, where acos
                    // would return NaN.
                    const float cosv = std::clamp((u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (lu * lv), -1.0f, 1.0f);
                    auto& slot = angles[template_angle_key(t.name, t.atoms[nb[p]].name, t.atoms[b].name,
                                                           t.atoms[nb[q]].name)];
                    // Sums are in radians, the unit in which theta0 is passed to cos below.
                    slot.first += std::acos(cosv);
                    ++slot.second;
                }
            }
        }
    }
    // Cannot divide by zero: a slot is created only where its count is incremented at once, and
    // lookups use find, which adds no empty entries.
    const auto mean = [](const auto& slot) { return slot.first / static_cast<float>(slot.second); };

    // Template residue name of an atom's residue, else its own residue name.
    const auto template_resname = [&](std::size_t i) -> const std::string& {
        // Residue numbers start at 1; zero or negative ones are counted as the first residue.
        const std::size_t r = static_cast<std::size_t>(std::max(atoms[i].resid, 1) - 1);
        return r < built.residue_templates.size() ? built.residue_templates[r] : atoms[i].resname;
    };

    AmberTopology top;
    top.residue_labels = built.residue_names;
    top.residue_pointers = residue_pointers_from_resids(atoms, built.residue_names.size());

    std::optional<TemplateAtomChargeMap> charges;
    if (charge_manifest) charges = build_template_charge_map_from_manifest(training_path, *charge_manifest);
    // A manifest that gives only the net charges of the head, a repeat and the tail: each
    // residue's charge spread evenly over its atoms, so that the topology carries the net charge
    // those give (a placeholder distribution, not a charge model).
    std::vector<float> residue_share;
    const auto manifest = charge_manifest ? std::optional(contract::load_charge_manifest(*charge_manifest)) : std::nullopt;
    // Only a manifest without per-atom charges takes this path. residue_share stays empty
    // otherwise, and the atom loop then leaves the mapped charges alone.
    if (manifest && !manifest->atom_charges)
        if (const auto per_residue = residue_scalar_charges(*manifest, training_path, built.residue_templates)) {
            std::vector<std::uint64_t> members(per_residue->size(), 0);
            for (const auto& a : atoms)
                if (const auto r = static_cast<std::size_t>(std::max(a.resid, 1) - 1); r < members.size()) ++members[r];
            // Shares start at zero, so a residue without atoms is skipped rather than divided by.
            // A net charge of 1.0 over 20 atoms gives 0.05 each.
            residue_share.assign(per_residue->size(), 0.0f);
            for (std::size_t r = 0; r < members.size(); ++r)
                if (members[r] != 0) residue_share[r] = (*per_residue)[r] / static_cast<float>(members[r]);
        }

    std::vector<std::string> distinct;
    std::map<std::string, std::uint64_t> type_index;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = atoms[i];
        top.atom_names.push_back(a.name);
        top.atomic_numbers.push_back(static_cast<std::int32_t>(atomic_number_for_element(a.element)));
        top.masses.push_back(element_mass_amu(a.element));
        // Later sources override earlier ones: zero by default, then the template charge of the
        // atom, then the even residue share where one exists. An atom the map does not know stays
        // at zero without an error.
        float q = 0.0f;
        if (charges)
            if (auto it = charges->find({template_resname(i), trim(a.name)}); it != charges->end()) q = it->second;
        if (const auto r = static_cast<std::size_t>(std::max(a.resid, 1) - 1); r < residue_share.size()) q = residue_share[r];
        top.charges.push_back(q);
        // Type numbers start at 1 in order of first appearance. emplace leaves a known label's
        // number unchanged, and `distinct` grows only for a new label, so type t is always
        // distinct[t - 1]; the Lennard-Jones tables rely on this.
        auto [it, fresh] = type_index.emplace(types[i].label, distinct.size() + 1);
        if (fresh) distinct.push_back(types[i].label);
        top.atom_type_indices.push_back(it->second);
        top.amber_atom_types.push_back(types[i].label);
        // Half the type's x1, but at least 0.5: an x1 of 3.4 gives a radius of 1.7.
        top.radii.push_back(std::max(0.5f * types[i].x1, 0.5f));
        top.screen.push_back(0.8f);
    }

    std::map<std::pair<std::size_t, std::size_t>, float> orders;
    for (const auto& b : bonds) {
        const std::size_t i = b.first, j = b.second;
        const float bo = guess_bond_order(atoms, adjacency, types, i, j);
        const float uff = std::clamp(uff_bond_length(types[i], types[j], bo), 0.8f, 2.4f);
        std::optional<float> observed;
        // Inside a residue the template mean applies. A bond between two residues occurs in no
        // single template, so its length comes from the attachment distance observed in the
        // training set.
        if (atoms[i].resid == atoms[j].resid) {
            if (auto it = lengths.find(bond_key(template_resname(i), atoms[i].name, atoms[j].name)); it != lengths.end())
                observed = mean(it->second);
        } else {
            observed = observed_attach_distance(training, template_resname(i), template_resname(j), atoms[i].name,
                                                atoms[j].name);
        }
        // A training length is believed only within 0.35 of the UFF estimate. With an estimate of
        // 1.51, an observed 1.53 is used but 1.90 is rejected in favour of 1.51.
        const float r0 = observed && std::fabs(*observed - uff) <= 0.35f ? *observed : uff;
        // UFF stretching constant 664.12·Zi·Zj/r0³, using the length just chosen. With both
        // charges 1.9 and r0 = 1.5 it is about 710; the clamp holds extreme cases to 120 to 1200.
        const float k =
            std::clamp(664.12f * types[i].z1 * types[j].z1 / std::pow(std::max(r0, 1e-4f), 3.0f), 120.0f, 1200.0f);
        // Stored under the sorted index pair, so order_of finds it from either direction.
        orders[{std::min(i, j), std::max(i, j)}] = bo;
        top.bonds.push_back({i, j});
        // The index is 1-based and taken from the array size before the push, so it must stay
        // ahead of the two push_back calls. Each bond gets a type of its own, even when the values
        // coincide; angles and torsions are numbered the same way.
        top.bond_type_indices.push_back(top.bond_force_constants.size() + 1);
        top.bond_force_constants.push_back(k);
        top.bond_equil_values.push_back(r0);
    }
    const auto order_of = [&](std::size_t a, std::size_t b) -> std::optional<float> {
        if (auto it = orders.find({std::min(a, b), std::max(a, b)}); it != orders.end()) return it->second;
        return std::nullopt;
    };
    // The logarithm of 1 is 0, so an unknown bond is treated as single. The floor keeps log away
    // from zero.
    const auto ln_order = [&](std::size_t a, std::size_t b) {
        const auto o = order_of(a, b);
        return o ? std::log(std::max(*o, 0.001f)) : 0.0f;
    };
    // Unclamped UFF length from a bond-order logarithm.
    const auto uff_len_ln = [&](std::size_t a, std::size_t b, float ln_bo) {
        const float sum = types[a].r1 + types[b].r1;
        const float sq = std::sqrt(types[a].chi) - std::sqrt(types[b].chi);
        return sum - 0.1332f * sum * ln_bo -
               types[a].r1 * types[b].r1 * sq * sq / std::max(types[b].chi * types[b].r1 + types[a].chi * types[a].r1, 1e-6f);
    };

    for (const auto& t : rebuild_angles(adjacency)) {
        const std::size_t a = t[0], b = t[1], c = t[2];
        // The default depends on the centre atom alone. A training mean replaces it only if all
        // three atoms lie in one residue, so angles across a junction keep the type's value.
        float theta0 = types[b].theta0;
        // A straight group keeps its type's straight angle: a training residue a degree or two off
        // the line would otherwise give a cone of minima, bent all round.
        if (!is_linear_by_bonds(atoms, adjacency, b) && atoms[a].resid == atoms[b].resid &&
            atoms[b].resid == atoms[c].resid) {
            if (auto it = angles.find(template_angle_key(template_resname(b), atoms[a].name, atoms[b].name, atoms[c].name));
                it != angles.end())
                theta0 = mean(it->second);
        }
        const float rab = uff_len_ln(b, a, ln_order(a, b));
        const float rbc = uff_len_ln(b, c, ln_order(b, c));
        const float cs = std::cos(theta0);
        // Squared distance between the outer atoms by the law of cosines; the floor keeps the root
        // and the division by its fifth power finite.
        const float rac2 = std::max(rab * rab + rbc * rbc - 2.0f * rab * rbc * cs, 1e-6f);
        const float rac = std::sqrt(rac2);
        // UFF bending constant. For rab = rbc = 1.5, a right angle and unit charges, rac² is 4.5,
        // the last bracket is 6.75 and k comes to about 104.
        float k = rab * rbc *
                  (664.12f / std::max(rab * rbc, 1e-6f) * types[a].z1 * types[c].z1 / std::max(std::pow(rac, 5.0f), 1e-6f)) *
                  (3.0f * rab * rbc * (1.0f - cs * cs) - rac2 * cs);
        // std::clamp would hand a NaN through unchanged, so that case is caught first and given
        // the lower bound.
        k = std::isnan(k) ? 10.0f : std::clamp(k, 10.0f, 500.0f);
        top.angles.push_back(t);
        top.angle_type_indices.push_back(top.angle_force_constants.size() + 1);
        top.angle_force_constants.push_back(k);
        top.angle_equil_values.push_back(theta0);
    }

    const float pi = std::numbers::pi_v<float>;
    const auto hyb = [&](std::size_t i) { return hybridisation_class(atoms, adjacency, i); };
    // Dihedrals and impropers share these five parallel arrays. Any new per-torsion value has to
    // be pushed here too, or the type indices no longer line up. 1.2 and 2.0 are the customary
    // Amber divisors for 1-4 electrostatic and van der Waals terms.
    const auto push_torsion = [&](float v, float period, float phase) {
        top.dihedral_force_constants.push_back(v);
        top.dihedral_periodicities.push_back(period);
        top.dihedral_phases.push_back(phase);
        top.scee_scale_factors.push_back(1.2f);
        top.scnb_scale_factors.push_back(2.0f);
    };
    for (const auto& q : rebuild_dihedrals(adjacency, bonds)) {
        const std::size_t a = q[0], b = q[1], c = q[2], d = q[3];
        const float bo = order_of(b, c).value_or(1.0f);
        const bool single = std::fabs(bo - 1.0f) <= 0.001f;
        const Hybridisation hb = hyb(b), hc = hyb(c);
        const std::int32_t zb = top.atomic_numbers[b], zc = top.atomic_numbers[c];
        // The barrier grows with the order of the central bond. With uj = 2 on both atoms, order 1
        // gives 10 and order 1.5 about 27. Below an order of roughly 0.79 the bracket turns
        // negative, and the floor of 1 takes over.
        const auto sp2_barrier = [&] {
            return std::max(5.0f * std::sqrt(types[b].uj * types[c].uj) * (1.0f + 4.18f * std::log(std::max(bo, 0.001f))),
                            1.0f);
        };
        float v, period, phase;
        // Must be tested first, or a straight atom would fall into the mixed case at the end and
        // receive a barrier. The torsion is still appended below with zero height, so the list
        // stays complete.
        if (hb == Hybridisation::linear || hc == Hybridisation::linear) {
            // No torsion turns about a straight atom: three of its four atoms lie on one line, where
            // the angle is undefined and its forces only bend the straight group (UFF sets it to 0).
            v = 0.0f, period = 3.0f, phase = 0.0f;
        } else if (hb == Hybridisation::trigonal && hc == Hybridisation::trigonal) {
            v = sp2_barrier(), period = 2.0f, phase = pi;
        } else if (hb == Hybridisation::tetrahedral && hc == Hybridisation::tetrahedral) {
            // Two tetrahedral oxygen or sulphur atoms prefer a twofold term: 2.0 for O-O, 6.8 for
            // S-S and √13.6, about 3.7, for O-S.
            if (single && is_o_or_s(zb) && is_o_or_s(zc)) {
                const float fb = zb == 8 ? 2.0f : 6.8f, fc = zc == 8 ? 2.0f : 6.8f;
                v = std::sqrt(fb * fc), period = 2.0f, phase = 0.0f;
            } else {
                v = std::max(std::sqrt(types[b].vi * types[c].vi), 0.5f), period = 3.0f, phase = 0.0f;
            }
        } else {
            const bool b_sp3_os = hb == Hybridisation::tetrahedral && is_o_or_s(zb);
            const bool c_sp3_os = hc == Hybridisation::tetrahedral && is_o_or_s(zc);
            const bool b_sp2_other = hb == Hybridisation::trigonal && !is_o_or_s(zb);
            const bool c_sp2_other = hc == Hybridisation::trigonal && !is_o_or_s(zc);
            // From here one centre is trigonal and the other is not. An oxygen or sulphur joined
            // by a single bond to a trigonal atom of another element gets the twofold barrier with
            // phase 0, the opposite phase to the trigonal pair above.
            if (single && ((b_sp3_os && c_sp2_other) || (c_sp3_os && b_sp2_other))) {
                // The outer atoms a and d matter only in this test: a trigonal one next to a
                // single bond gives a threefold term of 2.0. What remains gets a weak sixfold term
                // of 1.0.
                v = sp2_barrier(), period = 2.0f, phase = 0.0f;
            } else if (single && (hyb(a) == Hybridisation::trigonal || hyb(d) == Hybridisation::trigonal)) {
                v = 2.0f, period = 3.0f, phase = pi;
            } else {
                v = 1.0f, period = 6.0f, phase = pi;
            }
        }
        top.dihedrals.push_back(q);
        top.dihedral_type_indices.push_back(top.dihedral_force_constants.size() + 1);
        push_torsion(v, period, phase);
    }
    for (const auto& q : rebuild_impropers(adjacency)) {
        // The centre of an improper is its second atom.
        const std::size_t c = q[1];
        // The restraint holds a trigonal centre planar; on a tetrahedral centre (four or more
        // neighbours) it would flatten the centre and bend its angles.
        if (c < adjacency.size() && adjacency[c].size() > 3) continue;
        const std::int32_t z = c < n ? top.atomic_numbers[c] : 0;
        float v = 2.0f;
        if (z == 6) {
            // Carbon bonded to an oxygen with order 1.8 or more, as in a carbonyl, is held at
            // 50/3, about 16.7. An order of 1.5 does not qualify and keeps 2.0.
            for (std::size_t nb : adjacency[c])
                if (nb < n && top.atomic_numbers[nb] == 8 && order_of(c, nb).value_or(0.0f) >= 1.8f) v = 50.0f / 3.0f;
        } else if (z == 15) {
            v = 22.0f / 3.0f;
        }
        top.impropers.push_back(q);
        // Improper types continue the dihedral numbering because they go into the same arrays:
        // after 10 dihedrals the first improper is type 11.
        top.improper_type_indices.push_back(top.dihedral_force_constants.size() + 1);
        push_torsion(v, 2.0f, pi);
    }

    const std::size_t tcount = distinct.size();
    NonbondedTables lj = pack_symmetric_lennard_jones(tcount, [&](std::size_t i, std::size_t j) {
        const UffParams a = uff_params_for_label(distinct[i]), b = uff_params_for_label(distinct[j]);
        // Geometric means of both parameters, with floors that keep the terms above zero. A =
        // D·r¹² and B = 2·D·r⁶ put a minimum of depth D at r: for r = 2 and D = 0.1, A is 409.6
        // and B is 12.8, and the energy at 2 is 0.1 - 0.2 = -0.1.
        const float r = std::max(std::sqrt(a.x1 * b.x1), 0.001f);
        const float dd = std::max(std::sqrt(a.d1 * b.d1), 1e-4f);
        return std::pair{dd * std::pow(r, 12.0f), 2.0f * dd * std::pow(r, 6.0f)};
    });
    top.nonbonded_parm_index = std::move(lj.index);
    top.lennard_jones_acoef = std::move(lj.a);
    top.lennard_jones_bcoef = std::move(lj.b);
    // The 1-4 tables repeat the general ones, so 1-4 pairs are weakened only through the scale
    // factors stored with the torsions. The copy has to follow the moves above, which fill the
    // source arrays.
    top.lennard_jones_14_acoef = top.lennard_jones_acoef;
    top.lennard_jones_14_bcoef = top.lennard_jones_bcoef;
    // Holds at least one entry, even for a structure without atoms.
    top.solty.assign(std::max<std::size_t>(tcount, 1), 0.0f);
    top.tree_chain_classification.assign(n, "M");
    top.join_array.assign(n, 0);
    top.irotat.assign(n, 0);
    // All atoms are declared as one molecule.
    top.atoms_per_molecule = {n};
    top.radius_set = "synthetic UFF-like radii";
    return top;
}

void write_polymer_prmtop_synthetic_uff_like(const PolymerBuiltArtifact& built, const std::string& training_path,
                                             const std::optional<std::string>& charge_manifest,
                                             const std::string& output_path) {
    // The topology is built completely before the writer is called, so an exception during
    // building means no write is started.
    detail::write_prmtop_as_pack(output_path, build_polymer_synthetic_uff_topology(built, training_path, charge_manifest));
}

}  // namespace vorn_build::polymer
