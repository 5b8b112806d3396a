// Training oligomer → residue templates.

#include "vorn_build/polymer/templates.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "quor_core/text_scan.hpp"
#include "quor_core/math.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_core/element_tables.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_build::polymer {

using vorn_structure::AtomRecord;

// Turns a molecule into one template per residue, with centroid and local bonds, and measures
// distances between named atoms of neighbouring templates. group_residues gathers the atoms, then
// takes bonds from the file or, where a residue has none there, from infer_local_bonds, which
// compares distances with the covalent radii given here. Templates stand in order of first
// appearance, and observed_attach_distance relies on that order when it treats consecutive entries
// as parent and child. The radius lookup ignores case and outer blanks and falls back to 0.80 for
// an empty, overlong or unlisted symbol.
float covalent_radius_angstrom(std::string_view element) noexcept {
    const std::string_view t = quor_core::trim_white_space(element);
    if (t.empty() || t.size() > 2) return 0.80f;
    return quor_core::element_value_or(quor_core::element_tables::kBuilderCovalentRadii, quor_core::ascii_lower(t), 0.80f);
}

std::vector<IndexPair> infer_local_bonds(const std::vector<AtomRecord>& atoms) {
    std::vector<float> radii;
    radii.reserve(atoms.size());
    for (const AtomRecord& a : atoms) radii.push_back(covalent_radius_angstrom(a.element));
    std::vector<IndexPair> bonds;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        for (std::size_t j = i + 1; j < atoms.size(); ++j) {
            const float d = quor_core::distance(atoms[i].position, atoms[j].position);
            // The radius sum plus 0.45 is held between 0.9 and 2.2: two fallback radii of 0.80
            // give 2.05, while two of 1.0 give 2.45 and are cut to 2.2.
            const float cutoff = std::min(std::max(radii[i] + radii[j] + 0.45f, 0.9f), 2.2f);
            if (d >= 0.35f && d <= cutoff) bonds.emplace_back(i, j);
        }
    }
    return bonds;
}

// The molecule comes by value because its atoms are moved into the templates. `places`, if given,
// receives for file atom k its template and its index there.
std::vector<ResidueTemplate> group_residues(vorn_structure::MoleculeData molecule, std::vector<IndexPair>* places) {
    using Key = std::tuple<char32_t, std::int32_t, std::string>;
    std::map<Key, std::size_t> index_of;
    std::vector<ResidueTemplate> templates;
    // For every file atom: (template index, index within the template).
    std::vector<IndexPair> place;
    place.reserve(molecule.atoms.size());

    for (AtomRecord& atom : molecule.atoms) {
        const char32_t chain = atom.chain == U' ' ? U'A' : atom.chain;
        std::string name(quor_core::trim_white_space(atom.resname));
        if (name.empty()) name = "MOL";
        // The size before the append is the index a new template will get. A known key keeps its
        // old index, so a residue's atoms need not be contiguous in the file.
        auto [it, inserted] = index_of.try_emplace(Key{chain, atom.resid, name}, templates.size());
        if (inserted) {
            ResidueTemplate t;
            t.name = name;
            templates.push_back(std::move(t));
        }
        // Taken only after the append above, which may reallocate the vector.
        ResidueTemplate& t = templates[it->second];
        atom.resname = t.name;
        atom.chain = chain;
        atom.charge = 0.0f;
        atom.mol_id = 1;
        // Must precede the append: the current size is the index this atom is about to take.
        place.emplace_back(it->second, t.atoms.size());
        t.atoms.push_back(std::move(atom));
    }
    if (templates.size() < 3) throw vorn_pack::PackError::invalid("training oligomer must contain at least 3 residues");
    if (places) *places = place;

    for (ResidueTemplate& t : templates) {
        Vec3 sum{0.0f, 0.0f, 0.0f};
        for (const AtomRecord& a : t.atoms)
            for (int k = 0; k < 3; ++k) sum[k] += a.position[k];
        const float inv = 1.0f / static_cast<float>(t.atoms.size());
        for (int k = 0; k < 3; ++k) t.centroid[k] = sum[k] * inv;
    }

    if (molecule.bonds.empty()) {
        for (ResidueTemplate& t : templates) t.bonds = infer_local_bonds(t.atoms);
        return templates;
    }
    const std::size_t n = place.size();
    // The file's bond orders: CONECT multiplicity or MOL2 bond types ("2", "3"; "ar" and "am"
    // count as single), kept per template bond.
    const bool typed = molecule.bond_types.size() == molecule.bonds.size();
    std::vector<std::map<IndexPair, std::uint8_t>> orders(templates.size());
    for (std::size_t k = 0; k < molecule.bonds.size(); ++k) {
        const auto [a, b] = molecule.bonds[k];
        if (a >= n || b >= n) continue;
        const auto [ta, ia] = place[a];
        const auto [tb, ib] = place[b];
        if (ta != tb || ia == ib) continue;
        // Ascending order makes 5-3 and 3-5 the same pair, so duplicates collapse below and share
        // one order entry.
        const IndexPair bond{std::min(ia, ib), std::max(ia, ib)};
        templates[ta].bonds.push_back(bond);
        const std::uint8_t order = typed ? vorn_structure::bond_type_order(molecule.bond_types[k]) : std::uint8_t{1};
        // A new entry starts at 0, so the highest order listed for a repeated bond wins.
        auto& kept = orders[ta][bond];
        kept = std::max(kept, order);
    }
    for (std::size_t t = 0; t < templates.size(); ++t) {
        ResidueTemplate& tpl = templates[t];
        std::sort(tpl.bonds.begin(), tpl.bonds.end());
        tpl.bonds.erase(std::unique(tpl.bonds.begin(), tpl.bonds.end()), tpl.bonds.end());
        if (tpl.bonds.empty()) {
            tpl.bonds = infer_local_bonds(tpl.atoms);
            continue;
        }
        // Orders stay empty when all the kept bonds are single; otherwise they run parallel to the
        // sorted bonds.
        if (std::any_of(orders[t].begin(), orders[t].end(), [](const auto& o) { return o.second > 1; }))
            for (const IndexPair& bond : tpl.bonds) tpl.bond_orders.push_back(std::max<std::uint8_t>(orders[t][bond], 1));
    }
    return templates;
}

std::optional<float> observed_attach_distance(const std::vector<ResidueTemplate>& training,
                                              std::string_view parent_template,
                                              std::string_view child_template,
                                              std::string_view parent_atom,
                                              std::string_view child_atom) {
    const std::string_view pa = quor_core::trim_white_space(parent_atom);
    const std::string_view ca = quor_core::trim_white_space(child_atom);
    const auto find = [](const ResidueTemplate& t, std::string_view name) -> const AtomRecord* {
        for (const AtomRecord& a : t.atoms)
            if (quor_core::trim_white_space(a.name) == name) return &a;
        return nullptr;
    };
    // The first consecutive pair with matching names and both atoms present gives the result,
    // without averaging over later ones. Writing i + 1 < size keeps an empty list from wrapping
    // around.
    for (std::size_t i = 0; i + 1 < training.size(); ++i) {
        const ResidueTemplate& p = training[i];
        const ResidueTemplate& c = training[i + 1];
        if (p.name != parent_template || c.name != child_template) continue;
        const AtomRecord* x = find(p, pa);
        const AtomRecord* y = find(c, ca);
        if (x == nullptr || y == nullptr) continue;
        return quor_core::distance(x->position, y->position);
    }
    return std::nullopt;
}

}  // namespace vorn_build::polymer
