// Residue roles, the provenance document, chemistry-hint and bead-count warnings, and the bead
// connections of a mapped source.

#include "vorn_cg/source_map/mapping.hpp"

#include "source_map/util.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/model/molecule.hpp"
#include "vorn_structure/records.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vorn_cg::source_map {

// Reports on a mapping and derives which beads are connected. Polymer handling, switched on by the
// enabled flag or by the polymer_residue_graph strategy, decides the residue roles, and those
// roles both label the provenance residues and select the expected bead counts. The checks hand
// JSON warnings to a shared list, or fail, depending on the request's policies. Bead connections
// come from atom bonds, residue order or atom groups, and each way returns pairs with the smaller
// index first, sorted and without repeats.
bool source_polymer_enabled(const agent::SourceRequest& request) {
    return (request.polymer && request.polymer->enabled.value_or(false)) ||
           (request.mapping && request.mapping->strategy && *request.mapping->strategy == "polymer_residue_graph");
}

// An explicit value in the polymer section wins over one in the mapping section, and with neither
// the answer is true. Without polymer handling it is false even when a section asks for it,
// because all roles are standalone then.
bool source_terminal_aware(const agent::SourceRequest& request) {
    if (!source_polymer_enabled(request)) return false;
    if (request.polymer && request.polymer->terminal_aware) return *request.polymer->terminal_aware;
    if (request.mapping && request.mapping->terminal_aware) return *request.mapping->terminal_aware;
    return true;
}

std::string residue_role(std::size_t index, std::size_t count, bool polymer) {
    if (!polymer) return "standalone";
    // Head is tested before tail, so a polymer of one residue is a head and has no tail. Three
    // residues give head, middle, tail.
    if (index == 0) return "head";
    if (index + 1 == count) return "tail";
    return "middle";
}

std::string chain_text(char32_t c) {
    std::string out;
    vorn_structure::append_utf8_char(out, c);
    return out;
}

namespace {

// An absent value becomes null, so the key stays in the document and readers can tell unset from
// empty text.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json hint_json(const agent::ChemistryHintRequest& hint) {
    return Json{{"kind", hint.kind}, {"scope", hint.scope}, {"value", optional_text(hint.value)}, {"path", optional_text(hint.path)}};
}

std::string hint_mode(const agent::SourceRequest& request) {
    return request.chemistry_policy && request.chemistry_policy->hint_mode ? *request.chemistry_policy->hint_mode : "validate";
}

std::string conflict_policy(const agent::SourceRequest& request) {
    return request.chemistry_policy && request.chemistry_policy->on_conflict ? *request.chemistry_policy->on_conflict : "warn";
}

}  // namespace

// Gathers the lists first and then moves them into one document. Residues and their atoms come
// from residues, while the selected atoms and the atom-to-bead list come from atom_to_bead, so an
// atom in no bead appears under its residue but not in the selection. residue_entries is passed
// through as given.
Json source_mapping_provenance(const agent::SourceRequest& request, const agent::SourceHandoff& handoff,
                               const std::vector<SourceResidue>& residues, const std::vector<AtomRecord>& atoms,
                               std::vector<Json> residue_entries, const AtomToBead& atom_to_bead, std::string_view mode) {
    const bool polymer = source_polymer_enabled(request);
    const auto* source = request.source ? &*request.source : nullptr;
    const bool declared = source && (source->selection || source->target_selection);

    Json selected = Json::array();
    Json atom_beads = Json::array();
    for (const auto& [atom, bead] : atom_to_bead) {
        selected.push_back(atom);
        atom_beads.push_back(Json{{"aa_atom_index", atom}, {"cg_bead_index", bead}});
    }

    Json name_counts = Json::object();
    Json residue_list = Json::array();
    for (std::size_t k = 0; k < residues.size(); ++k) {
        const auto& r = residues[k];
        name_counts[r.resname] = name_counts.value(r.resname, std::uint64_t{0}) + 1;
        Json names = Json::array();
        for (const auto atom : r.atom_indices) names.push_back(std::string(quor_core::trim_ascii(atoms.at(atom).name)));
        // residue_index is the position in the list, which the role depends on, while resid is the
        // number the source residue carries and need not match it.
        residue_list.push_back(Json{{"residue_index", k},
                                    {"role", residue_role(k, residues.size(), polymer)},
                                    {"resid", r.resid},
                                    {"resname", r.resname},
                                    {"chain", chain_text(r.chain)},
                                    {"atom_count", r.atom_indices.size()},
                                    {"atom_indices", r.atom_indices},
                                    {"atom_names", std::move(names)}});
    }

    Json hints = Json::array();
    for (const auto& hint : request.chemistry_hints) hints.push_back(hint_json(hint));
    // Null means that the request had no policy section; a section with unset members gives an
    // object holding nulls.
    Json policy = nullptr;
    if (request.chemistry_policy)
        policy = Json{{"hint_mode", optional_text(request.chemistry_policy->hint_mode)},
                      {"on_conflict", optional_text(request.chemistry_policy->on_conflict)}};

    return Json{
        {"mapping_mode", mode},
        {"source_coordinates", handoff.coordinates},
        {"source_topology", optional_text(handoff.topology)},
        {"source_trajectory", optional_text(handoff.trajectory)},
        {"selection",
         {{"target_selection", source ? optional_text(source->target_selection) : Json(nullptr)},
          {"selection", source ? optional_text(source->selection) : Json(nullptr)},
          {"policy", declared ? "source.selection/source.target_selection declared; provenance records atoms mapped by the "
                                "resolved source coordinates"
                              : "default_all_source_coordinate_atoms_and_residues"},
          {"default_scope", "all atoms and residues in resolved source coordinates"},
          {"selected_atom_count", atom_to_bead.size()},
          {"selected_residue_count", residues.size()},
          {"selected_atom_indices", std::move(selected)}}},
        {"residue_interpretation",
         {{"terminal_aware", source_terminal_aware(request)},
          {"polymer_enabled", polymer},
          {"role_mode", request.polymer && request.polymer->role_mode ? *request.polymer->role_mode : "infer"},
          {"end_group_policy",
           request.polymer && request.polymer->end_group_policy ? *request.polymer->end_group_policy : "preserve"},
          {"repeat_unit_hint", request.mapping ? optional_text(request.mapping->repeat_unit_hint) : Json(nullptr)},
          {"repeat_unit_interpretation",
           polymer ? "one source residue is treated as one polymer repeat/terminal unit for source-driven polymer mapping"
                   : "structure input is treated as standalone residue/molecule mapping"},
          {"residue_count", residues.size()},
          {"residue_name_counts", std::move(name_counts)},
          {"residues", std::move(residue_list)}}},
        {"residue_to_bead_map", std::move(residue_entries)},
        {"chemistry_hints", std::move(hints)},
        {"chemistry_policy", std::move(policy)},
        {"aa_atom_to_cg_bead", std::move(atom_beads)},
    };
}

// Just the exact value error makes the conflict a failure; an unset policy or another text is
// passed on as warn. The severity inside the warning is set by the caller and is not changed here.
void handle_chemistry_warning(const agent::SourceRequest& request, Json warning, Warnings& warnings) {
    const bool fail = request.chemistry_policy && request.chemistry_policy->on_conflict &&
                      *request.chemistry_policy->on_conflict == "error";
    detail::warn_or_fail(fail ? "error" : "warn", std::move(warning), warnings);
}

// Compares the number of aromatic rings in each SMILES hint with the number found in the source
// molecule. Hints of other kinds are only counted in the first entry.
void append_chemistry_hint_warnings(const agent::SourceRequest& request, const MoleculeData& molecule, Warnings& warnings) {
    if (request.chemistry_hints.empty()) return;
    const std::string mode = hint_mode(request);
    const std::string policy = conflict_policy(request);
    warnings.push_back(Json{{"code", "vorn_cg.chemistry_hints_recorded"},
                            {"severity", "info"},
                            {"message", "chemistry hints were accepted and recorded in provenance; auto mapping uses source "
                                        "geometry unless template or ndx mapping is selected"},
                            {"hint_count", request.chemistry_hints.size()},
                            {"hint_mode", mode}});
    for (const auto& hint : request.chemistry_hints) {
        if (hint.kind != "smiles") continue;
        std::size_t h = 0;
        try {
            h = Molecule::from_smiles(hint.value.value_or("")).aromatic_ring_count();
        } catch (const std::exception& e) {
            // A hint that cannot be parsed follows the conflict policy too. If that lets it
            // through, the remaining hints are still checked.
            handle_chemistry_warning(request,
                                     Json{{"code", "vorn_cg.chemistry_hint_invalid_smiles"},
                                          {"severity", policy},
                                          {"message", "SMILES chemistry hint could not be parsed"},
                                          {"scope", hint.scope},
                                          {"error", e.what()}},
                                     warnings);
            continue;
        }
        // A hint without aromatic rings has nothing to confirm; every source would pass the
        // comparison below.
        if (h == 0) continue;
        std::vector<std::string> elements;
        std::vector<std::pair<std::size_t, std::size_t>> bonds;
        std::vector<std::array<float, 3>> positions;
        // Elements and positions are filled in atom order, because the bonds refer to atoms by
        // index.
        for (const auto& atom : molecule.atoms) {
            elements.push_back(source_atom_element(atom));
            positions.push_back(atom.position);
        }
        for (const auto& [a, b] : molecule.bonds) bonds.emplace_back(a, b);
        std::optional<std::vector<std::array<float, 3>>> pos;
        if (!positions.empty()) pos = std::move(positions);
        const std::size_t g = Molecule::from_elements_bonds_and_positions(elements, bonds, pos).aromatic_ring_count();
        // Only a shortfall contradicts the hint: 1 ring in the hint passes against 3 in the
        // source, while 2 against 1 is a conflict. Counts are compared, not which atoms form the
        // rings.
        if (g >= h) {
            warnings.push_back(Json{{"code", "vorn_cg.chemistry_hint_validated"},
                                    {"severity", "info"},
                                    {"message", "SMILES chemistry hint aromaticity is consistent with source geometry"},
                                    {"hint_kind", hint.kind},
                                    {"hint_scope", hint.scope},
                                    {"hint_aromatic_six_ring_count", h},
                                    {"geometry_aromatic_six_ring_count", g}});
        } else {
            handle_chemistry_warning(
                request,
                Json{{"code", "vorn_cg.chemistry_hint_geometry_conflict"},
                     {"severity", policy},
                     {"message", "SMILES hint contains more aromatic six-rings than source geometry supports; check bond "
                                 "inference, protonation/capping, or whether the input structure is minimized"},
                     {"hint_kind", hint.kind},
                     {"hint_scope", hint.scope},
                     {"hint_aromatic_six_ring_count", h},
                     {"geometry_aromatic_six_ring_count", g},
                     {"hint_mode", mode}},
                warnings);
        }
    }
}

// Compares each residue's bead count with the count expected for its role. With middle expected as
// 2 and four polymer residues holding 1, 2, 3 and 1 beads, only the third is reported, as 3
// against 2; head and tail have no entry and are skipped. Without polymer handling just the
// standalone entry can match.
void append_bead_count_mismatch_warnings(const std::optional<agent::CgMappingRequest>& mapping,
                                         const std::vector<SourceResidue>& residues,
                                         const std::vector<std::vector<std::size_t>>& residue_beads, bool polymer,
                                         Warnings& warnings) {
    if (!mapping || mapping->expected_beads_per_role.empty() || residues.empty()) return;
    // Unset means error here, stricter than the warn default of the chemistry hints.
    const std::string policy = mapping->on_bead_count_mismatch.value_or("error");
    for (std::size_t k = 0; k < residues.size(); ++k) {
        const std::string role = residue_role(k, residues.size(), polymer);
        const auto found = mapping->expected_beads_per_role.find(role);
        if (found == mapping->expected_beads_per_role.end()) continue;
        // A residue past the end of residue_beads counts as having no beads, so it still
        // mismatches a nonzero expectation.
        const std::uint64_t actual = k < residue_beads.size() ? residue_beads[k].size() : 0;
        if (actual == found->second) continue;
        const auto& r = residues[k];
        detail::warn_or_fail(policy,
                             Json{{"code", "vorn_cg.bead_count_mismatch"},
                                  {"severity", policy},
                                  {"message", "mapped bead count does not match mapping.expected_beads_per_role"},
                                  {"residue_index", k},
                                  {"resid", r.resid},
                                  {"resname", r.resname},
                                  {"chain", chain_text(r.chain)},
                                  {"role", role},
                                  {"expected_bead_count", found->second},
                                  {"actual_bead_count", actual}},
                             warnings);
    }
}

namespace {

// Puts the smaller index first, so that (5, 2) and (2, 5) become the same pair and sort_unique can
// merge them.
BeadPair ordered(std::size_t a, std::size_t b) { return a < b ? BeadPair{a, b} : BeadPair{b, a}; }

void sort_unique(std::vector<BeadPair>& pairs) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// Neighbours inside each residue's bead list, then last-to-first across successive residues
// that have beads.
void chain_residue_beads(const std::vector<std::vector<std::size_t>>& residue_beads, std::vector<BeadPair>& out) {
    // For residues with beads {0, 1}, {} and {2, 3} the pairs are (0, 1) and (2, 3) here, then (1,
    // 2) from the second loop. Starting at 1 leaves empty and single-bead residues without a pair.
    for (const auto& beads : residue_beads)
        for (std::size_t k = 1; k < beads.size(); ++k) out.push_back(ordered(beads[k - 1], beads[k]));
    const std::vector<std::size_t>* previous = nullptr;
    for (const auto& beads : residue_beads) {
        // previous is not moved on an empty residue, so the chain bridges it.
        if (beads.empty()) continue;
        if (previous) out.push_back(ordered(previous->back(), beads.front()));
        previous = &beads;
    }
}

}  // namespace

// Works in two passes over the bonds. The first joins beads bonded directly and merges bonded
// atoms of no bead into groups; the second finds the beads each such group touches and pairs them.
// Take atom 1 in bead 0, atom 5 in bead 1 and bonds 1-3, 3-4, 4-5: atoms 3 and 4 form a group with
// root 3, which touches beads 0 and 1, giving (0, 1).
std::vector<BeadPair> source_connections_from_mapping(const std::vector<BondPair>& bonds, const AtomToBead& atom_to_bead,
                                                      const std::vector<std::vector<std::size_t>>& residue_beads) {
    std::vector<BeadPair> out;
    if (bonds.empty()) {
        // Nothing but residue order to go on.
        chain_residue_beads(residue_beads, out);
        sort_unique(out);
        return out;
    }
    // Atom bonds alone join beads, directly or through atoms that belong to no bead; residue
    // order would join beads that no bond joins (two methyl groups across a ring, the ends of
    // neighbouring copies).
    std::map<std::uint64_t, std::uint64_t> parent;  // atoms in no bead, joined by their bonds
    // Union-find root lookup that shortens the path as it climbs. The atom must already be in
    // parent, or at() throws.
    const auto find = [&](std::uint64_t a) {
        while (parent.at(a) != a) a = parent[a] = parent.at(parent.at(a));
        return a;
    };
    for (const auto& [a, b] : bonds) {
        const auto fa = atom_to_bead.find(a), fb = atom_to_bead.find(b);
        const bool ma = fa != atom_to_bead.end(), mb = fb != atom_to_bead.end();
        if (ma && mb) {
            if (fa->second != fb->second) out.push_back(ordered(fa->second, fb->second));
            continue;
        }
        // emplace leaves an atom that is already present alone, so its link to a group survives
        // later bonds.
        if (!ma) parent.emplace(a, a);
        if (!mb) parent.emplace(b, b);
        if (!ma && !mb) {
            const auto ra = find(a), rb = find(b);
            // The lower root wins, so a group is named by its smallest atom whatever the order of
            // the bonds: 7-9 then 9-4 ends with root 4.
            if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
        }
    }
    if (!parent.empty()) {
        std::map<std::uint64_t, std::vector<std::size_t>> touching;  // per unmapped group, its beads
        // Needs the finished groups: a root looked up during the first pass could still change
        // when a later bond merges two groups.
        for (const auto& [a, b] : bonds) {
            const auto fa = atom_to_bead.find(a), fb = atom_to_bead.find(b);
            if (fa != atom_to_bead.end() && fb == atom_to_bead.end()) touching[find(b)].push_back(fa->second);
            if (fb != atom_to_bead.end() && fa == atom_to_bead.end()) touching[find(a)].push_back(fb->second);
        }
        for (auto& [group, beads] : touching) {
            // A bead can touch a group through several bonds; without removing repeats it would be
            // paired with itself.
            std::sort(beads.begin(), beads.end());
            beads.erase(std::unique(beads.begin(), beads.end()), beads.end());
            // Every pair is joined, not just neighbours: beads 0, 1 and 2 give (0, 1), (0, 2) and
            // (1, 2).
            for (std::size_t x = 0; x < beads.size(); ++x)
                for (std::size_t y = x + 1; y < beads.size(); ++y) out.push_back(ordered(beads[x], beads[y]));
        }
    }
    sort_unique(out);
    return out;
}

// Uses residue order alone and takes no bonds, so each residue's beads form a line in list order
// and successive residues are joined end to start.
std::vector<BeadPair> template_authority_connections(const std::vector<std::vector<std::size_t>>& residue_beads) {
    std::vector<BeadPair> out;
    chain_residue_beads(residue_beads, out);
    sort_unique(out);
    return out;
}

// Atoms may belong to several groups, so a bond joins every differing pair of groups at its two
// ends. With groups {0, 1} and {1, 2}, the bond 1-2 sees groups 0 and 1 at atom 1 and group 1 at
// atom 2, giving (0, 1). Unlike in source_connections_from_mapping, atoms outside all groups do
// not bridge groups.
std::vector<BeadPair> source_connections_from_atom_groups(const std::vector<BondPair>& bonds,
                                                          const std::vector<std::vector<std::size_t>>& groups,
                                                          std::size_t atom_count) {
    std::vector<std::vector<std::size_t>> groups_of(atom_count);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const auto atom : groups[g])
            if (atom < atom_count) groups_of[atom].push_back(g);
    std::vector<BeadPair> out;
    for (const auto& [a, b] : bonds) {
        if (a >= atom_count || b >= atom_count) continue;
        for (const auto x : groups_of[a])
            for (const auto y : groups_of[b])
                if (x != y) out.push_back(ordered(x, y));
    }
    sort_unique(out);
    return out;
}

}  // namespace vorn_cg::source_map
