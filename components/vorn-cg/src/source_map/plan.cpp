// The backmap plan of a mapped source: residues joined by shared beads become one template, beads
// become bead sites, bonds become bond constraints or links, and three-neighbour atoms chirality
// constraints. Also the bead centre and the role entries of a generated mapping template.

#include "vorn_cg/source_map/mapping.hpp"

#include "vorn_common/text_util.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <tuple>

namespace vorn_cg::source_map {

namespace {

// Turns a bead mapping into a plan for placing atoms back from beads, in steps that build on each
// other. Atoms get an owning residue, beads merge residues into groups, and each group becomes one
// template whose atoms are renumbered into local slots. Bead sites, bonds, chirality and links all
// use those slots, so the grouping must be final before they are built. A bead that does not fit
// throws CgError, and the plan is returned only after validation against bead centres taken from
// the same atoms. Two separate functions give one bead's centre and the JSON of a residue
// template.
double source_distance(const AtomRecord& a, const AtomRecord& b) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        const float d = a.position[k] - b.position[k];
        sum += static_cast<double>(d) * static_cast<double>(d);
    }
    return std::sqrt(sum);
}

std::string residue_label(const SourceResidue& r) { return chain_text(r.chain) + ":" + std::to_string(r.resid) + ":" + r.resname; }

}  // namespace

// Sums in double when weighted by element mass and in float when not, so the two modes round
// differently. With no atoms the weighted form returns NaN, while the plain form returns the
// origin. Every index must lie inside atoms. Atoms at x = 0 and x = 3 with masses 1 and 2 give x =
// (0 + 6) / 3 = 2 weighted and 1.5 plain.
std::array<float, 3> mapped_bead_center(const std::vector<std::uint64_t>& atom_indices, const std::vector<AtomRecord>& atoms,
                                        bool mass_weighted) {
    if (mass_weighted) {
        double sum[3] = {0.0, 0.0, 0.0}, total = 0.0;
        for (const auto index : atom_indices) {
            const auto& atom = atoms[index];
            const double m = element_mass(atom.element);
            for (int k = 0; k < 3; ++k) sum[k] += m * static_cast<double>(atom.position[k]);
            total += m;
        }
        if (atom_indices.empty()) {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            return {nan, nan, nan};
        }
        return {static_cast<float>(sum[0] / total), static_cast<float>(sum[1] / total), static_cast<float>(sum[2] / total)};
    }
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (const auto index : atom_indices)
        for (int k = 0; k < 3; ++k) sum[k] += atoms[index].position[k];
    const float n = atom_indices.empty() ? 1.0f : static_cast<float>(atom_indices.size());
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

// With residues 0 to 3 and one bead holding atoms of residues 0 and 2, the groups are {0, 2}, {1}
// and {3}. A bond between residues 0 and 2 becomes a constraint inside template 0, and one between
// residues 0 and 1 a link from template 0 to template 1. Atoms in no bead are still carried into
// their residue's template.
backmap::BackmapPlan source_backmap_plan(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues,
                                         const std::vector<std::vector<std::uint64_t>>& beads,
                                         const std::vector<BondPair>& bonds, bool mass_weighted) {
    using backmap::BackmapPlan;
    // 1. atom owner
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // none marks an atom that no residue lists. at() throws if a residue names an atom beyond the
    // atom list.
    std::vector<std::size_t> owner(atoms.size(), none);
    for (std::size_t r = 0; r < residues.size(); ++r)
        for (const auto atom : residues[r].atom_indices) owner.at(atom) = r;
    const auto owner_of = [&](std::uint64_t atom) { return atom < owner.size() ? owner[atom] : none; };

    // 2. residues joined by beads
    std::vector<std::set<std::size_t>> joined(residues.size());
    // Covers the whole bead list, and an atom repeated within a single bead is refused as well.
    std::vector<bool> seen_atom(atoms.size(), false);
    std::set<std::uint64_t> seen_beyond;
    for (std::size_t k = 0; k < beads.size(); ++k) {
        const auto& bead = beads[k];
        if (bead.empty() || owner_of(bead.front()) == none)
            throw CgError("backmap bead " + std::to_string(k) + " has no source atoms");
        const std::size_t home = owner_of(bead.front());
        for (const auto atom : bead) {
            bool repeat = false;
            if (atom < seen_atom.size()) {
                repeat = seen_atom[atom];
                seen_atom[atom] = true;
            } else {
                repeat = !seen_beyond.insert(atom).second;
            }
            if (repeat)
                throw CgError("backmap mapping is non-invertible: source atom " + std::to_string(atom) + " belongs to multiple beads");
            const std::size_t r = owner_of(atom);
            if (r == none)
                throw CgError("backmap bead " + std::to_string(k) + " references missing source atom " + std::to_string(atom));
            // Tying each residue to that of the bead's first atom is enough, since step 3 follows
            // links through it. A bead over residues 4, 5 and 6 stores 4-5 and 4-6, and 5 still
            // reaches 6 through 4. Both directions are stored so the search can start from any of
            // them.
            if (r != home) {
                joined[home].insert(r);
                joined[r].insert(home);
            }
        }
    }

    // 3. residue groups by breadth-first visits in residue order
    std::vector<std::size_t> group_of(residues.size(), none);
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < residues.size(); ++i) {
        // A residue already reached from a lower one belongs to that group, so groups are numbered
        // in the order of their lowest residue.
        if (group_of[i] != none) continue;
        const std::size_t g = groups.size();
        groups.push_back({i});
        group_of[i] = g;
        std::deque<std::size_t> queue{i};
        while (!queue.empty()) {
            const auto r = queue.front();
            queue.pop_front();
            for (const auto next : joined[r]) {
                if (group_of[next] != none) continue;
                // Marking a residue when it is queued, not when it is taken out, keeps it from
                // being queued twice.
                group_of[next] = g;
                groups[g].push_back(next);
                queue.push_back(next);
            }
        }
        // The visits can reach residues out of order; sorting restores source order, which fixes
        // the atom order and the name of the template.
        std::sort(groups[g].begin(), groups[g].end());
    }

    // 4-5. group atoms and their slots
    std::vector<std::vector<std::uint64_t>> group_atoms(groups.size());
    std::vector<std::pair<std::size_t, std::size_t>> slot(atoms.size(), {none, none});
    for (std::size_t t = 0; t < groups.size(); ++t) {
        for (const auto r : groups[t])
            for (const auto atom : residues[r].atom_indices) group_atoms[t].push_back(atom);
        // A slot is the template and the position in that template's atom list. If group {0, 2}
        // has three atoms in residue 0, the first atom of residue 2 gets local index 3.
        for (std::size_t local = 0; local < group_atoms[t].size(); ++local) slot.at(group_atoms[t][local]) = {t, local};
    }
    const auto slot_of = [&](std::uint64_t atom) -> const std::pair<std::size_t, std::size_t>* {
        return atom < slot.size() && slot[atom].first != none ? &slot[atom] : nullptr;
    };

    BackmapPlan plan;
    plan.fudge_factor = 1.0;
    plan.templates.resize(groups.size());

    // 6. bead sites
    for (std::size_t k = 0; k < beads.size(); ++k) {
        const auto& bead = beads[k];
        if (bead.empty() || !slot_of(bead.front())) throw CgError("backmap bead " + std::to_string(k) + " has no source atoms");
        const std::size_t t = slot_of(bead.front())->first;
        backmap::BeadSite site;
        // The target is the bead's index in the whole mapping, while the site's atoms are local
        // indices into the template.
        site.target_bead_index = k;
        std::vector<double> weights;
        for (const auto atom : bead) {
            const auto* found = slot_of(atom);
            if (!found || found->first != t) throw CgError("backmap bead " + std::to_string(k) + " has inconsistent atoms");
            site.atom_indices.push_back(found->second);
            weights.push_back(element_mass(atoms[atom].element));
        }
        if (mass_weighted) site.weights = std::move(weights);
        plan.templates[t].bead_sites.push_back(std::move(site));
    }

    // 7. templates: atoms, then bond constraints in bond order, then chirality
    for (std::size_t t = 0; t < groups.size(); ++t) {
        auto& tpl = plan.templates[t];
        for (std::size_t k = 0; k < groups[t].size(); ++k) {
            if (k) tpl.name += "+";
            tpl.name += residue_label(residues[groups[t][k]]);
        }
        // These lists grow together, so one local index addresses the same atom in each of them
        // and agrees with slot.
        for (const auto atom : group_atoms[t]) {
            const auto& a = atoms[atom];
            tpl.atom_names.emplace_back(quor_core::trim_ascii(a.name));
            tpl.elements.push_back(a.element);
            tpl.residue_names.push_back(a.resname);
            tpl.residue_ids.push_back(a.resid);
            tpl.chains.push_back(chain_text(a.chain));
            tpl.source_atom_indices.push_back(atom);
            tpl.reference_coords.push_back({a.position[0], a.position[1], a.position[2]});
        }
    }
    // Neighbours are local indices in bond order, and that order later decides which three define
    // a chirality.
    std::vector<std::vector<std::vector<std::size_t>>> neighbours(groups.size());
    for (std::size_t t = 0; t < groups.size(); ++t) neighbours[t].resize(group_atoms[t].size());
    for (const auto& [a, b] : bonds) {
        const auto* sa = slot_of(a);
        const auto* sb = slot_of(b);
        // Bonds that cross templates are left for step 8, and bonds to atoms outside all residues
        // are dropped.
        if (!sa || !sb || sa->first != sb->first) continue;
        const auto t = sa->first;
        const auto i = sa->second, j = sb->second;
        plan.templates[t].bonds.push_back(backmap::BondConstraint{i, j, source_distance(atoms[a], atoms[b])});
        neighbours[t][i].push_back(j);
        neighbours[t][j].push_back(i);
    }
    for (std::size_t t = 0; t < groups.size(); ++t) {
        auto& tpl = plan.templates[t];
        const auto& p = tpl.reference_coords;
        for (std::size_t m = 0; m < neighbours[t].size(); ++m) {
            const auto& list = neighbours[t][m];
            if (list.size() < 3) continue;
            // With more than three neighbours just the first three in bond order are used.
            const auto a = list[0], b = list[1], d = list[2];
            backmap::Vec3 u, v, w;
            for (int k = 0; k < 3; ++k) {
                u[k] = p[a][k] - p[m][k];
                v[k] = p[b][k] - p[m][k];
                w[k] = p[d][k] - p[m][k];
            }
            // Triple product (u x v) . w, whose sign tells the handedness of a, b, d around m. For
            // u = (1,0,0), v = (0,1,0), w = (0,0,1) it is 1 and gives sign 1; swapping a and b
            // gives -1. Neighbours in one plane with the centre give about 0, and the threshold
            // then adds no constraint.
            const double s = (u[1] * v[2] - u[2] * v[1]) * w[0] + (u[2] * v[0] - u[0] * v[2]) * w[1] +
                             (u[0] * v[1] - u[1] * v[0]) * w[2];
            if (s > 1e-12) tpl.chirality.push_back(backmap::ChiralConstraint{m, a, b, d, 1});
            else if (s < -1e-12) tpl.chirality.push_back(backmap::ChiralConstraint{m, a, b, d, -1});
        }
    }

    // 8. links
    for (const auto& [a, b] : bonds) {
        const auto* sa = slot_of(a);
        const auto* sb = slot_of(b);
        if (!sa || !sb || sa->first == sb->first) continue;
        plan.links.push_back(backmap::Link{sa->first, sa->second, sb->first, sb->second, source_distance(atoms[a], atoms[b])});
    }
    // Sorting brings links with the same end atoms together, which unique needs because it
    // compares only adjacent entries. Direction stays as the bond gives it, so (a, b) runs from
    // a's template to b's.
    std::stable_sort(plan.links.begin(), plan.links.end(), [](const backmap::Link& x, const backmap::Link& y) {
        return std::tie(x.from_template, x.to_template, x.from_atom, x.to_atom) <
               std::tie(y.from_template, y.to_template, y.from_atom, y.to_atom);
    });
    plan.links.erase(std::unique(plan.links.begin(), plan.links.end()), plan.links.end());

    // 9. check against the source's own bead positions
    backmap::Frame frame;
    frame.reserve(beads.size());
    // One centre per bead in mapping order, so frame[k] belongs to target_bead_index k. Step 2 has
    // refused empty beads, so in plain mode total is at least 1.
    for (const auto& bead : beads) {
        double sum[3] = {0.0, 0.0, 0.0}, total = 0.0;
        for (const auto atom : bead) {
            const double m = mass_weighted ? element_mass(atoms[atom].element) : 1.0;
            for (int k = 0; k < 3; ++k) sum[k] += m * static_cast<double>(atoms[atom].position[k]);
            total += m;
        }
        frame.push_back({sum[0] / total, sum[1] / total, sum[2] / total});
    }
    if (const auto fault = plan.validate(frame)) throw CgError("generated backmap plan is invalid: " + std::string(fault->what()));
    return plan;
}

// Entries follow bead_indices, and an index beyond beads is skipped without an error, so the
// result can hold fewer beads than were asked for. An atom index beyond atoms throws through at().
Json residue_template_from_beads(std::string_view role, std::string_view resname, const std::vector<std::size_t>& bead_indices,
                                 const std::vector<SourceBeadRecord>& beads, const std::vector<AtomRecord>& atoms,
                                 const std::vector<BondPair>& bonds) {
    Json entries = Json::array();
    for (const auto index : bead_indices) {
        if (index >= beads.size()) continue;
        const auto& bead = beads[index];
        Json elements = Json::array();
        for (const auto atom : bead.atom_indices) elements.push_back(source_atom_element(atoms.at(atom)));
        Json local = Json::array();
        for (const auto& [x, y] : atom_name_bonds_for_group(bead.atom_indices, atoms, bonds)) local.push_back(Json::array({x, y}));
        entries.push_back(Json{{"name", bead.name},
                               {"bead_type", bead.bead_type},
                               {"features", bead.features},
                               {"formal_charge", bead.formal_charge},
                               {"atom_names", bead.atom_names},
                               {"elements", std::move(elements)},
                               {"local_bonds", std::move(local)},
                               {"connected", atom_group_is_connected(bead.atom_indices, bonds)}});
    }
    return Json{{"role", role}, {"resname", resname}, {"beads", std::move(entries)}};
}

}  // namespace vorn_cg::source_map
