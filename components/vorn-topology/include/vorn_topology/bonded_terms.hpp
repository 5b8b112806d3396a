#pragma once
// The atom-level content that the builder derives when it writes a topology graph: element
// typing of each atom and the bonded terms, exclusions, branch points and inter-residue links
// implied by the bonds.

#include <optional>
#include <string>
#include <string_view>

#include "vorn_topology/graph.hpp"

namespace vorn_topology {

// Element symbol from an element text: blanks dropped, first ASCII letter upper-cased, the next
// ASCII letter (if any) lower-cased, other characters skipped; absent without any letter.
std::optional<std::string> normalize_element_symbol(std::string_view element);
// Standard atomic mass of a normalised chemical symbol, 12.0 for any other text.
float topology_atom_mass(std::string_view symbol);
// Atomic number used for typing (H, B, C, N, O, F, Si, P, S, Cl, Br, I), 0 for any other.
int topology_atom_type_index(std::string_view symbol);

// From `atoms` (index, name, element, resid, resname, charge_e, position) and `bonds`, fills each
// atom's mass, typing and neighbours, and the graph's angles, dihedrals, impropers, exclusions,
// branch points, inter-residue bonds, residue connections and non-bonded typing.
void derive_atom_terms(TopologyGraph& graph);

}  // namespace vorn_topology
