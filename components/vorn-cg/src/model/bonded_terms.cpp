// Bonded-term sets: from bead connections, from GROMACS topology text and from a parsed molecule
// type.

#include "vorn_cg/model/bonded_terms.hpp"

#include <algorithm>

#include "vorn_common/text_util.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/model/parameters.hpp"
#include "vorn_common/error.hpp"
#include "vorn_common/gromacs_topology.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_cg {

namespace {

using vorn_common::text::split_ws;
using quor_core::trim_ascii;

std::size_t zero_based(std::uint64_t one_based) {
    return one_based == 0 ? 0 : static_cast<std::size_t>(one_based - 1);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// GROMACS states virtual-site distances in nm (and the out-of-plane constant of virtual_sites3
// function 4 in 1/nm); bead coordinates here are in ångström.
std::vector<double> virtual_site_parameters_in_angstrom(const vorn_common::GromacsVirtualSiteTopology& vs) {
    std::vector<double> p(vs.parameters.begin(), vs.parameters.end());
    auto scale = [&](std::size_t index, double factor) {
        if (index < p.size()) p[index] *= factor;
    };
    if (vs.kind == "2" && vs.function == 2) scale(0, 10.0);
    if (vs.kind == "3" && vs.function == 2) scale(1, 10.0);
    if (vs.kind == "3" && vs.function == 3) scale(1, 10.0);
    if (vs.kind == "3" && vs.function == 4) scale(2, 0.1);
    if (vs.kind == "4" && vs.function == 2) scale(2, 10.0);
    return p;
}

template <class Group>
void open_group_if_needed(std::vector<Group>& groups, bool start_new_group, std::optional<std::string>& pending_label,
                          std::string_view prefix) {
    if (start_new_group || groups.empty()) {
        Group g;
        g.label = pending_label ? std::move(*pending_label)
                                : std::string(prefix) + "_" + std::to_string(groups.size() + 1);
        groups.push_back(std::move(g));
    }
    pending_label.reset();
}

std::optional<std::string_view> token_at(const std::vector<std::string_view>& tokens, std::size_t i) {
    if (i < tokens.size()) return tokens[i];
    return std::nullopt;
}

}  // namespace

std::size_t parse_one_based_index(std::optional<std::string_view> token, std::string_view context) {
    if (!token) throw CgError(std::string(context) + " is missing bead index");
    const auto value = vorn_common::text::parse_unsigned(*token);
    if (!value) throw CgError(std::string(context) + " has invalid bead index '" + std::string(*token) + "'");
    if (*value == 0) throw CgError(std::string(context) + " bead indices must start from 1");
    return *value - 1;
}

void push_bond_group_member(std::vector<BondTermGroup>& groups, const std::vector<std::string_view>& tokens,
                            bool start_new_group, std::optional<std::string> pending_label, std::string_view prefix) {
    const std::size_t i = parse_one_based_index(token_at(tokens, 0), prefix);
    const std::size_t j = parse_one_based_index(token_at(tokens, 1), prefix);
    open_group_if_needed(groups, start_new_group, pending_label, prefix);
    groups.back().members.push_back({i, j});
}

BondedTermSet BondedTermSet::from_connections(std::size_t bead_count,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& connections) {
    BondedTermSet set;
    for (const auto& [i, j] : connections)
        set.bonds.push_back(BondTermGroup{"bond_" + std::to_string(i) + "_" + std::to_string(j), {{i, j}}});
    const BondedTermDefinitions defs = bonded_term_definitions(bead_count, connections);
    for (const auto& a : defs.angles)
        set.angles.push_back(AngleTermGroup{
            "angle_" + std::to_string(a[0]) + "_" + std::to_string(a[1]) + "_" + std::to_string(a[2]), {a}});
    for (const auto& d : defs.dihedrals)
        set.dihedrals.push_back(DihedralTermGroup{"dihedral_" + std::to_string(d[0]) + "_" + std::to_string(d[1]) +
                                                      "_" + std::to_string(d[2]) + "_" + std::to_string(d[3]),
                                                  {d}});
    return set;
}

BondedTermSet BondedTermSet::from_gromacs_molecule_topology(const vorn_common::GromacsMoleculeTopology& top) {
    BondedTermSet set;
    for (const auto& c : top.constraints)
        set.constraints.push_back(BondTermGroup{
            "constraint_" + num(c.atom_i) + "_" + num(c.atom_j) + "_f" + num(c.function),
            {{zero_based(c.atom_i), zero_based(c.atom_j)}}});
    for (const auto& b : top.bonds)
        set.bonds.push_back(BondTermGroup{"bond_" + num(b.atom_i) + "_" + num(b.atom_j) + "_f" + num(b.function),
                                          {{zero_based(b.atom_i), zero_based(b.atom_j)}}});
    for (const auto& a : top.angles)
        set.angles.push_back(AngleTermGroup{
            "angle_" + num(a.atom_i) + "_" + num(a.atom_j) + "_" + num(a.atom_k) + "_f" + num(a.function),
            {{zero_based(a.atom_i), zero_based(a.atom_j), zero_based(a.atom_k)}}});
    for (const auto& d : top.dihedrals)
        set.dihedrals.push_back(DihedralTermGroup{"dihedral_" + num(d.atom_i) + "_" + num(d.atom_j) + "_" +
                                                      num(d.atom_k) + "_" + num(d.atom_l) + "_f" + num(d.function),
                                                  {{zero_based(d.atom_i), zero_based(d.atom_j), zero_based(d.atom_k),
                                                    zero_based(d.atom_l)}}});
    for (const auto& vs : top.virtual_sites) {
        VirtualSiteTerm term;
        term.kind = vs.kind;
        for (std::uint64_t a : vs.defining_atoms) term.defining_beads.push_back(zero_based(a));
        term.parameters = virtual_site_parameters_in_angstrom(vs);
        term.site = zero_based(vs.site_atom);
        term.function = static_cast<unsigned>(vs.function);
        set.virtual_sites.push_back(std::move(term));
    }
    return set;
}

BondedTermSet BondedTermSet::from_gromacs_topology_str(std::string_view raw_text, std::string_view molecule_type) {
    // The lines grompp reads: conditional blocks resolved and macros substituted, one line for
    // each line of the text, so the blank lines that part groups stay where they were written.
    vorn_common::PreprocessedTopology preprocessed;
    try {
        preprocessed = vorn_common::preprocess_gromacs_topology_text(raw_text);
    } catch (const vorn_common::ChargeError& e) {
        throw CgError(e.what());
    }
    return from_gromacs_topology(preprocessed, molecule_type);
}

BondedTermSet BondedTermSet::from_gromacs_topology(const vorn_common::PreprocessedTopology& preprocessed,
                                                   std::string_view molecule_type) {
    // Directive lines and inactive branches are gone or stand as lone "#" lines; either way they
    // leave the grouping below untouched.
    vorn_common::GromacsMoleculeTopology parsed;
    try {
        parsed = vorn_common::parse_gromacs_molecule_topology(preprocessed, molecule_type);
    } catch (const vorn_common::ChargeError& e) {
        throw CgError(e.what());
    }
    const std::string_view text = preprocessed.text;

    enum class Section { Ignored, MoleculeType, Constraints, Bonds, Angles, Dihedrals };
    Section section = Section::Ignored;
    bool active = false;
    bool start_new_group = false;
    std::optional<std::string> pending_label;
    std::vector<BondTermGroup> constraints, bonds;
    std::vector<AngleTermGroup> angles;
    std::vector<DihedralTermGroup> dihedrals;

    vorn_common::text::for_each_line(text, [&](std::string_view line) {
        const std::size_t semicolon = line.find(';');
        const std::string_view content = trim_ascii(line.substr(0, semicolon));
        std::optional<std::string_view> comment;
        if (semicolon != std::string_view::npos) comment = trim_ascii(line.substr(semicolon + 1));

        // Directive lines and the lines of inactive branches (kept as a lone "#") are not terms;
        // the molecule-type parser skips them as well. They leave the grouping state untouched.
        if (!content.empty() && content.front() == '#') return;
        if (content.empty()) {
            if (comment && !comment->empty()) pending_label = std::string(*comment);
            start_new_group = true;
            return;
        }
        if (content.front() == '[' && content.back() == ']') {
            std::string_view name = content;
            while (!name.empty() && name.front() == '[') name.remove_prefix(1);
            while (!name.empty() && name.back() == ']') name.remove_suffix(1);
            std::string lower = quor_core::ascii_lower(trim_ascii(name));
            if (lower == "moleculetype") {
                section = Section::MoleculeType;
                active = false;
            } else if (lower == "intermolecular_interactions" || lower == "system" || lower == "molecules") {
                // Terms between molecules, and the system's own sections, belong to no molecule type.
                section = Section::Ignored;
                active = false;
            } else if (lower == "constraints") {
                section = Section::Constraints;
            } else if (lower == "bonds") {
                section = Section::Bonds;
            } else if (lower == "angles") {
                section = Section::Angles;
            } else if (lower == "dihedrals") {
                section = Section::Dihedrals;
            } else {
                section = Section::Ignored;
            }
            pending_label.reset();
            start_new_group = true;
            return;
        }
        const std::vector<std::string_view> tokens = split_ws(content);
        if (section == Section::MoleculeType) {
            active = !tokens.empty() && tokens[0] == molecule_type;
            pending_label.reset();
            start_new_group = false;
            return;
        }
        if (!active) {
            start_new_group = false;
            return;
        }
        switch (section) {
            case Section::Constraints:
                push_bond_group_member(constraints, tokens, start_new_group, std::move(pending_label),
                                       "constraint_group");
                break;
            case Section::Bonds:
                push_bond_group_member(bonds, tokens, start_new_group, std::move(pending_label), "bond_group");
                break;
            case Section::Angles: {
                std::array<std::size_t, 3> m{};
                for (std::size_t t = 0; t < 3; ++t) m[t] = parse_one_based_index(token_at(tokens, t), "angle_group");
                open_group_if_needed(angles, start_new_group, pending_label, "angle_group");
                angles.back().members.push_back(m);
                break;
            }
            case Section::Dihedrals: {
                std::array<std::size_t, 4> m{};
                for (std::size_t t = 0; t < 4; ++t)
                    m[t] = parse_one_based_index(token_at(tokens, t), "dihedral_group");
                open_group_if_needed(dihedrals, start_new_group, pending_label, "dihedral_group");
                dihedrals.back().members.push_back(m);
                break;
            }
            default: break;
        }
        pending_label.reset();
        start_new_group = false;
    });

    BondedTermSet from_parsed = from_gromacs_molecule_topology(parsed);
    if (constraints.empty() && bonds.empty() && angles.empty() && dihedrals.empty()) return from_parsed;
    BondedTermSet set;
    set.constraints = std::move(constraints);
    set.bonds = std::move(bonds);
    set.angles = std::move(angles);
    set.dihedrals = std::move(dihedrals);
    set.virtual_sites = std::move(from_parsed.virtual_sites);
    return set;
}

}  // namespace vorn_cg
