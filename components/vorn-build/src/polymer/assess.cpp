// Training-source assessment.

#include "vorn_build/polymer/assess.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "polymer/cell_groups.hpp"
#include "polymer/topology_common.hpp"
#include "quor_core/elements.hpp"
#include "quor_core/ascii_text.hpp"
#include "text.hpp"
#include "vorn_build/polymer/topology.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_structure::AtomRecord;

// Straight-line distance in the units of the positions. A NaN coordinate makes the result NaN;
// callers either test for that or use comparisons that NaN fails, so such a pair drops out.
float dist(const std::array<float, 3>& a, const std::array<float, 3>& b) noexcept {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Gives the extension without its dot and in lower case, so "run/A.PRMTOP" yields "prmtop". A path
// with no extension yields an empty string.
std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    return quor_core::ascii_lower(ext);
}

// The error_code overload keeps a filesystem error, such as a directory that cannot be read, from
// throwing: it counts as "does not exist". A directory counts as existing.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// JSON has no NaN or infinity, so a non-finite value is written as null, just like one that was
// never measured.
nlohmann::ordered_json number_or_null(const std::optional<float>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return static_cast<double>(*v);
}

// The smallest distance between two atoms that are neither bonded nor share a bonded neighbour,
// over every such pair; none when there is no such pair. Pairs are met through a cell grid: once
// the closest pair met lies within one cell size it is the closest of all (every pair that close
// shares or neighbours a cell); otherwise the cells grow until it does or one cell spans the set.
std::optional<float> min_nonbonded_distance(const std::vector<AtomRecord>& atoms, const std::vector<std::size_t>& finite,
                                            const std::vector<vorn_structure::BondPair>& bonds, const Adjacency& adjacency) {
    // Both binary searches need sorted input: bonds ascending with the smaller index first in each
    // pair, and each adjacency list ascending. In a chain A-B-C-D the pairs A-B and A-C are
    // excluded, while A-D is measured.
    const auto excluded = [&](std::size_t i, std::size_t j) {
        if (std::binary_search(bonds.begin(), bonds.end(), vorn_structure::BondPair{std::min(i, j), std::max(i, j)})) return true;
        for (std::size_t x : adjacency[i])
            if (std::binary_search(adjacency[j].begin(), adjacency[j].end(), x)) return true;
        return false;
    };
    // Longest side of the box around the finite atoms. It stays 0 when there are none, so the loop
    // below ends after its first pass.
    float extent = 0.0f;
    if (!finite.empty()) {
        std::array<float, 3> lo = atoms[finite.front()].position, hi = lo;
        for (std::size_t i : finite)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], atoms[i].position[k]);
                hi[k] = std::max(hi[k], atoms[i].position[k]);
            }
        extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    }
    // Cells run 4, 16, 64 and so on, and each pass starts afresh. With 4 Å cells a pair 5 Å apart
    // may be met while one 4.5 Å apart sits two cells away along an axis and is missed, so 5 is
    // not accepted until the 16 Å pass has covered both.
    for (float cell = 4.0f;; cell *= 4.0f) {
        std::optional<float> best;
        const vorn_build::detail::CellGroups cells(finite.size(), cell, [&](std::size_t k) -> const std::array<float, 3>& {
            return atoms[finite[k]].position;
        });
        cells.for_each_pair([&](std::size_t a, std::size_t b, int) {
            const std::size_t i = finite[cells.point[a]], j = finite[cells.point[b]];
            const float d = dist(atoms[i].position, atoms[j].position);
            // The cheap distance test comes before excluded(), so the bond searches run only for a
            // pair that would lower the minimum.
            if (std::isnan(d) || (best && *best <= d) || excluded(i, j)) return;
            best = d;
        });
        if ((best && *best <= cell) || cell > extent || !std::isfinite(cell)) return best;
    }
}

}  // namespace

// Tells whether the geometry around atom k falls between the usual shapes, so that its type or
// bond order cannot be read from it clearly. Only C, N, O and S can be flagged; an index out of
// range or an atom without neighbours gives false.
bool atom_assignment_ambiguous(const std::vector<AtomRecord>& atoms, const Adjacency& adjacency, std::size_t k) {
    if (k >= atoms.size() || k >= adjacency.size() || adjacency[k].empty()) return false;
    const std::string sym = element_symbol_or_raw(atoms[k].element);
    if (sym == "H" || sym.size() != 1) return false;
    // The fallback of 109.5 lies outside both ranges below, so an atom whose angle cannot be
    // averaged is not flagged.
    const float angle = average_neighbor_angle(atoms, adjacency, k).value_or(109.5f);
    const std::size_t deg = adjacency[k].size();
    if (sym == "C" || sym == "N") {
        // Two neighbours at 109.5 degrees read as bent and at 180 as linear, while 120 is flagged.
        // With three neighbours the doubtful band is narrower: 115 is flagged, but 109.5
        // (tetrahedral) and 120 (planar) are not.
        if (deg == 2) return angle >= 112.0f && angle < 160.0f;
        if (deg == 3) return angle >= 111.0f && angle < 119.0f;
        return false;
    }
    if ((sym == "O" || sym == "S") && deg == 1) {
        const std::size_t j = adjacency[k][0];
        if (j >= atoms.size()) return false;
        const float d = dist(atoms[k].position, atoms[j].position);
        // For a terminal O or S the bond length decides. About 1.23 Å reads as a double bond and
        // 1.43 as a single one; 1.35 lies between them and is flagged.
        return d > 1.28f && d < 1.42f;
    }
    return false;
}

// Measures the training molecule, grades it from those measures, then picks a parameter source.
// Only an "unreliable" grade leads to the other sources, tried in the order source topology, force
// field, rejection. An exception from the reads at the top leaves the function, whereas a
// PackError in the force-field branch becomes a rejection.
TrainingSourceAssessment assess_training_source(const std::string& training_path,
                                                const std::optional<std::string>& charge_manifest,
                                                const std::optional<std::string>& source_topology,
                                                const std::optional<std::string>& forcefield,
                                                const std::vector<GraphNodeSpec>& nodes,
                                                const std::map<std::string, TokenJunctionNames>& junctions) {
    const vorn_structure::MoleculeData molecule = detail::read_training_molecule(training_path);
    const std::vector<ResidueTemplate> templates = group_residues(molecule);
    const auto& atoms = molecule.atoms;
    const std::size_t n = atoms.size();
    // A copy, because it is filled in and reordered below. Bonds given by the molecule are used as
    // they are; distances are consulted only when it has none.
    std::vector<vorn_structure::BondPair> bonds = molecule.bonds;
    // Atoms with a position that is not finite take part in no pair (their distances are not numbers).
    std::vector<std::size_t> finite;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = atoms[i].position;
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) finite.push_back(i);
    }
    if (bonds.empty()) {
        // No pair bonds beyond 2.2 Å, so only atoms in neighbouring cells of that size can.
        std::vector<float> radius(n);
        for (std::size_t i = 0; i < n; ++i) radius[i] = covalent_radius_angstrom(atoms[i].element);
        const vorn_build::detail::CellGroups cells(finite.size(), 2.2f, [&](std::size_t k) -> const std::array<float, 3>& {
            return atoms[finite[k]].position;
        });
        // Radii that sum to 1.52 give a limit of 1.97 Å; a sum of 2.0 would give 2.45 and is cut
        // to 2.2. That cap must not exceed the cell size above, or bonded pairs could be missed.
        // Atoms closer than 0.35 Å are not bonded, which leaves them to the overlap check unless
        // they share a neighbour.
        cells.for_each_pair([&](std::size_t a, std::size_t b, int) {
            const std::size_t i = finite[cells.point[a]], j = finite[cells.point[b]];
            const float d = dist(atoms[i].position, atoms[j].position);
            const float lim = std::min(std::max(radius[i] + radius[j] + 0.45f, 0.9f), 2.2f);
            if (d >= 0.35f && d <= lim) bonds.emplace_back(std::min(i, j), std::max(i, j));
        });
    }
    // Puts the smaller index first, then sorts and removes repeats, so (3,1) and (1,3) become one
    // bond. min_nonbonded_distance searches this list by bisection and depends on that form.
    for (auto& b : bonds)
        if (b.first > b.second) std::swap(b.first, b.second);
    std::sort(bonds.begin(), bonds.end());
    bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
    const Adjacency adjacency = rebuild_bond_adjacency(n, bonds);
    const std::vector<UffParams> types = infer_uff_like_typing_all(atoms, adjacency);

    TrainingSourceAssessment out;
    TrainingSourceMetrics& m = out.metrics;
    std::optional<float> max_excess;
    for (const auto& [i, j] : bonds) {
        // Bonds may name atoms that do not exist; the check must come before types and atoms are
        // indexed.
        if (i >= n || j >= n) continue;
        const float order = guess_bond_order(atoms, adjacency, types, i, j);
        // The reference length is held at 0.8 Å or more, so a very short estimate cannot inflate
        // the ratio.
        const float r0 = std::max(uff_bond_length(types[i], types[j], order), 0.8f);
        const float d = dist(atoms[i].position, atoms[j].position);
        const float ratio = d / std::max(r0, 0.001f), excess = std::max(d - r0, 0.0f);
        // A NaN taken as the first value would stay the maximum, since every comparison with it is
        // false; it is therefore skipped. An infinite ratio is kept and counts as stretched.
        if (!std::isnan(ratio)) m.max_local_bond_ratio = std::max(m.max_local_bond_ratio.value_or(ratio), ratio);
        if (!std::isnan(excess)) max_excess = std::max(max_excess.value_or(excess), excess);
    }
    for (std::size_t k = 0; k < n; ++k) {
        // Hydrogens are in neither count. Any other atom adds to one count at most, with too many
        // bonds taking precedence over doubtful geometry.
        if (quor_core::normalize_element(atoms[k].element) == std::optional<std::string>("H")) continue;
        if (adjacency[k].size() > element_max_valence(atoms[k].element)) ++m.impossible_valence_count;
        else if (atom_assignment_ambiguous(atoms, adjacency, k)) ++m.ambiguous_assignment_count;
    }
    m.min_nonbonded_distance_angstrom = min_nonbonded_distance(atoms, finite, bonds, adjacency);
    // Keyed by template name, so nodes that share a template pool the junction atoms of all their
    // tokens. A token without a junction adds nothing.
    std::map<std::string, std::set<std::string>> junction_names;
    for (const auto& node : nodes) {
        const auto it = junctions.find(node.token);
        if (it == junctions.end()) continue;
        auto& set = junction_names[node.template_name];
        for (const auto& a : it->second.attach_atoms) set.insert(trim(a));
        for (const auto& a : it->second.leaving_atoms) set.insert(trim(a));
    }
    for (const auto& t : templates) {
        if (!m.junction_consistency_ok) break;
        const auto it = junction_names.find(t.name);
        if (it == junction_names.end()) continue;
        // Built from the template's own bonds, whose indices refer to t.atoms, and not from the
        // molecule-wide list above.
        std::vector<vorn_structure::BondPair> local;
        for (const auto& [i, j] : t.bonds) local.emplace_back(i, j);
        const Adjacency ta = rebuild_bond_adjacency(t.atoms.size(), local);
        std::set<std::size_t> collected;
        // Gathers the junction atoms and their direct neighbours, the atoms a junction affects.
        // One name that the template lacks settles the check as failed.
        for (const auto& name : it->second) {
            const auto at = std::find_if(t.atoms.begin(), t.atoms.end(),
                                         [&](const AtomRecord& a) { return trim(a.name) == name; });
            if (at == t.atoms.end()) {
                m.junction_consistency_ok = false;
                break;
            }
            const std::size_t k = static_cast<std::size_t>(at - t.atoms.begin());
            collected.insert(k);
            collected.insert(ta[k].begin(), ta[k].end());
        }
        // Hydrogens are held to their maximum valence here too, unlike in the molecule-wide count.
        for (std::size_t k : collected) {
            if (!m.junction_consistency_ok) break;
            if (k >= t.atoms.size()) continue;
            if (ta[k].size() > element_max_valence(t.atoms[k].element) || atom_assignment_ambiguous(t.atoms, ta, k))
                m.junction_consistency_ok = false;
        }
    }

    const bool has_bonds = !bonds.empty();
    const float ratio = m.max_local_bond_ratio.value_or(0.0f), excess = max_excess.value_or(0.0f);
    const auto min_d = m.min_nonbonded_distance_angstrom;
    // Either measure is enough. A 1.70 Å bond with a reference of 1.50 has a ratio of 1.13, below
    // 1.15, but its excess of 0.20 Å is above 0.1, so it counts as stretched though not severely.
    const bool severe_stretch = has_bonds && (ratio > 1.3f || excess > 0.25f);
    const bool stretch = has_bonds && (ratio > 1.15f || excess > 0.1f);
    if (m.impossible_valence_count > 0 || (min_d && *min_d < 0.6f) || severe_stretch) out.quality = "unreliable";
    else if (stretch || (min_d && *min_d < 0.9f) || !m.junction_consistency_ok || m.ambiguous_assignment_count > 0)
        out.quality = "risky";
    else out.quality = "trusted";
    // Reasons are recorded for every grade, in this fixed order, and a severe finding replaces its
    // milder form. The list is empty exactly when the quality is "trusted".
    if (m.impossible_valence_count > 0) out.reasons.push_back("impossible_valence_detected");
    if (!m.junction_consistency_ok) out.reasons.push_back("junction_geometry_inconsistent");
    if (min_d && *min_d < 0.6f) out.reasons.push_back("severe_nonbonded_overlap");
    else if (min_d && *min_d < 0.9f) out.reasons.push_back("tight_nonbonded_contacts");
    if (severe_stretch) out.reasons.push_back("severely_stretched_local_bonds");
    else if (stretch) out.reasons.push_back("stretched_local_bonds");
    if (m.ambiguous_assignment_count > 0) out.reasons.push_back("heuristic_assignment_required");

    // A "risky" source keeps its own parameters just as a "trusted" one does; the recorded reasons
    // tell them apart.
    if (out.quality != "unreliable") {
        out.parameter_source = "synthetic_pdb";
        return out;
    }
    // Only existence and extension are checked here; the topology is not opened. Any other
    // extension falls through to the force field.
    if (source_topology && exists(*source_topology) && lower_extension(*source_topology) == "prmtop") {
        out.reasons.push_back("switched_to_source_topology_ref");
        out.parameter_source = "source_topology_ref";
        return out;
    }
    // Once the force-field file exists this branch is final: it ends in acceptance or rejection
    // and does not reach the last fallback.
    if (forcefield && exists(*forcefield)) {
        // A trial run: each atom of the templates in use is assigned and the result dropped,
        // because only the absence of an exception matters. An atom the charge map lacks is passed
        // on without a charge.
        try {
            const FfxmlForcefield ff = parse_ffxml_forcefield(*forcefield);
            const auto training = detail::read_training_templates(training_path);
            std::optional<TemplateAtomChargeMap> charges;
            if (charge_manifest) charges = build_template_charge_map_from_manifest(training_path, *charge_manifest);
            std::set<std::string> used;
            for (const auto& node : nodes) used.insert(node.template_name);
            for (const auto& t : training) {
                if (!used.contains(t.name)) continue;
                for (const auto& a : t.atoms) {
                    const std::string name = trim(a.name);
                    std::optional<float> q;
                    if (charges)
                        if (auto it = charges->find({t.name, name}); it != charges->end()) q = it->second;
                    ffxml_assign_training_atom(ff, t.name, name, q);
                }
            }
            out.reasons.push_back("switched_to_forcefield_ref");
            out.parameter_source = "forcefield_ref";
        } catch (const vorn_pack::PackError& e) {
            out.reasons.push_back("ffxml_unsupported_feature");
            out.reasons.push_back(std::string("ffxml_validation_failed:") + e.what());
            out.parameter_source = "rejected";
        }
        return out;
    }
    out.reasons.push_back("no_strong_parameter_source_available");
    out.parameter_source = "rejected";
    return out;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output. Measures without a value appear as null and are not left out.
nlohmann::ordered_json training_source_assessment_to_json(const TrainingSourceAssessment& a) {
    nlohmann::ordered_json metrics;
    metrics["min_nonbonded_distance_angstrom"] = number_or_null(a.metrics.min_nonbonded_distance_angstrom);
    metrics["max_local_bond_ratio"] = number_or_null(a.metrics.max_local_bond_ratio);
    metrics["impossible_valence_count"] = a.metrics.impossible_valence_count;
    metrics["ambiguous_assignment_count"] = a.metrics.ambiguous_assignment_count;
    metrics["junction_consistency_ok"] = a.metrics.junction_consistency_ok;
    nlohmann::ordered_json j;
    j["quality"] = a.quality;
    j["parameter_source"] = a.parameter_source;
    j["reasons"] = a.reasons;
    j["metrics"] = std::move(metrics);
    return j;
}

}  // namespace vorn_build::polymer
