/*
 * Rebuilds the parts of a topology graph that follow from its atoms and bonds. One pass turns the
 * bonds into sorted neighbour lists, and the angles, impropers, branch points, dihedrals and
 * exclusions are then enumerated from those lists; links between residues come straight from the
 * bonds. Atom numbers are 1-based throughout, so atom b sits at atoms[b - 1]. The element helpers
 * supply mass and type, with fallbacks for symbols that are not recognised.
 */
#include "vorn_topology/bonded_terms.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "quor_core/elements.hpp"
#include "quor_core/element_tables.hpp"

namespace vorn_topology {

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes outside
// ASCII are not letters.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Keeps the first two letters, skipping whatever stands before or between them, and fixes their
// case: "CL1" gives "Cl" and "2HB" gives "Hb". Text without a letter gives nullopt.
std::optional<std::string> normalize_element_symbol(std::string_view element) {
    std::string out;
    for (char c : element) {
        if (!ascii_letter(c)) continue;
        if (out.empty()) {
            out.push_back(static_cast<char>(c >= 'a' ? c - 32 : c));
        } else {
            // Only letters get this far, and the uppercase ones all sort before the lowercase
            // ones, so one comparison settles the case.
            out.push_back(static_cast<char>(c <= 'Z' ? c + 32 : c));
            break;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A table mass that is zero or negative is replaced by 12.0, so the result is always positive.
float topology_atom_mass(std::string_view symbol) {
    const float mass = quor_core::mass_for_element(symbol);
    return mass > 0.0f ? mass : 12.0f;
}

int topology_atom_type_index(std::string_view symbol) {
    return quor_core::element_value_or(quor_core::element_tables::kTopologyTypedElements, symbol, 0);
}

// Old derived lists are cleared first, so calling this again after editing atoms or bonds does not
// pile up entries. Position in g.atoms decides an atom's number; the stored atom.index is not
// consulted.
void derive_atom_terms(TopologyGraph& g) {
    const std::size_t n = g.atoms.size();
    // One extra slot lets 1-based atom numbers index directly; slot 0 stays empty.
    std::vector<std::vector<std::uint64_t>> nb(n + 1);
    for (const Bond& bond : g.bonds) {
        // Bonds that point outside 1..n or join an atom to itself are passed over without an
        // error.
        if (bond.a < 1 || bond.b < 1 || bond.a > n || bond.b > n || bond.a == bond.b) continue;
        nb[bond.a].push_back(bond.b);
        nb[bond.b].push_back(bond.a);
    }
    // Later loops rely on ascending lists without repeats: a bond listed twice would otherwise
    // double angles and raise the degree of a branch point.
    for (auto& list : nb) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    g.nonbonded_typing = {};
    for (std::size_t i = 0; i < n; ++i) {
        Atom& atom = g.atoms[i];
        const auto symbol = normalize_element_symbol(atom.element);
        std::string text = symbol.value_or(std::string(atom.element));
        // Without a letter the raw text is kept, trimmed of blanks, as the type name: " * "
        // becomes "*".
        if (!symbol) {
            const auto first = text.find_first_not_of(" \t\r\n");
            const auto last = text.find_last_not_of(" \t\r\n");
            text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        }
        atom.mass = symbol ? topology_atom_mass(*symbol) : 12.0f;
        atom.atom_type_index = symbol ? topology_atom_type_index(*symbol) : 0;
        atom.amber_atom_type = text;
        atom.lj_class = text;
        atom.neighbors = nb[i + 1];
        g.nonbonded_typing.atom_type_indices.push_back(atom.atom_type_index);
        g.nonbonded_typing.amber_atom_types.push_back(atom.amber_atom_type);
        g.nonbonded_typing.lj_classes.push_back(atom.lj_class);
    }

    g.angles.clear();
    g.impropers.clear();
    g.branch_points.clear();
    for (std::uint64_t b = 1; b <= n; ++b) {
        const auto& list = nb[b];
        // Neighbours {2, 5, 7} of atom 4 give 2-4-5, 2-4-7 and 5-4-7, each pair once.
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j) g.angles.push_back({list[i], b, list[j]});
        // Each choice of three neighbours gives an improper with the centre second, so four
        // neighbours yield four impropers.
        if (list.size() >= 3) {
            for (std::size_t i = 0; i < list.size(); ++i)
                for (std::size_t j = i + 1; j < list.size(); ++j)
                    for (std::size_t k = j + 1; k < list.size(); ++k)
                        g.impropers.push_back({list[i], b, list[j], list[k]});
            const Atom& atom = g.atoms[b - 1];
            g.branch_points.push_back({b, list.size(), atom.resid, atom.name});
        }
    }
    auto by_abc = [](const Angle& x, const Angle& y) {
        return std::tie(x.a, x.b, x.c) < std::tie(y.a, y.b, y.c);
    };
    auto by_abcd = [](const Torsion& x, const Torsion& y) {
        return std::tie(x.a, x.b, x.c, x.d) < std::tie(y.a, y.b, y.c, y.d);
    };
    std::sort(g.angles.begin(), g.angles.end(), by_abc);
    std::sort(g.impropers.begin(), g.impropers.end(), by_abcd);

    g.dihedrals.clear();
    for (std::uint64_t b = 1; b <= n; ++b) {
        for (std::uint64_t c : nb[b]) {
            if (c <= b) continue;  // each central bond once
            for (std::uint64_t a : nb[b]) {
                if (a == c) continue;
                // Leaving out d == a drops the closed path around a three-membered ring; the
                // smaller end atom goes first, so 9-2-3-1 is stored as 1-3-2-9.
                for (std::uint64_t d : nb[c]) {
                    if (d == b || d == a) continue;
                    g.dihedrals.push_back(d < a ? Torsion{d, c, b, a} : Torsion{a, b, c, d});
                }
            }
        }
    }
    std::sort(g.dihedrals.begin(), g.dihedrals.end(), by_abcd);
    g.dihedrals.erase(std::unique(g.dihedrals.begin(), g.dihedrals.end()), g.dihedrals.end());

    g.exclusions.clear();
    g.exclusions.reserve(n);
    // Collects atoms up to three bonds away. In the chain 1-2-3-4-5, atom 1 excludes 2, 3 and 4.
    // The walk also steps back to its start, hence the removal of i.
    for (std::uint64_t i = 1; i <= n; ++i) {
        std::vector<std::uint64_t> reach;
        for (std::uint64_t j : nb[i]) {
            reach.push_back(j);
            for (std::uint64_t k : nb[j]) {
                reach.push_back(k);
                for (std::uint64_t l : nb[k]) reach.push_back(l);
            }
        }
        std::sort(reach.begin(), reach.end());
        reach.erase(std::unique(reach.begin(), reach.end()), reach.end());
        reach.erase(std::remove(reach.begin(), reach.end(), i), reach.end());
        g.exclusions.push_back({i, std::move(reach)});
    }

    g.inter_residue_bonds.clear();
    // Two bonds between residues 3 and 7, whichever way round, leave one connection (3, 7),
    // whereas inter_residue_bonds keeps both.
    std::set<std::pair<std::uint64_t, std::uint64_t>> links;
    for (const Bond& bond : g.bonds) {
        if (bond.a < 1 || bond.b < 1 || bond.a > n || bond.b > n) continue;
        const std::int32_t ra = g.atoms[bond.a - 1].resid;
        const std::int32_t rb = g.atoms[bond.b - 1].resid;
        if (ra == rb) continue;
        g.inter_residue_bonds.push_back({bond.a, bond.b, ra, rb});
        const auto lo = static_cast<std::uint64_t>(std::min(ra, rb));
        const auto hi = static_cast<std::uint64_t>(std::max(ra, rb));
        links.insert({lo, hi});
    }
    g.residue_connections.clear();
    for (const auto& [a, b] : links) g.residue_connections.push_back({a, b});
}

}  // namespace vorn_topology
