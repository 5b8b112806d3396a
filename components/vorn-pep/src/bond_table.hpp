#pragma once
// Every covalent bond of a peptide structure, for the formats that list them all.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn_pep/residue.hpp"

namespace vorn_pep {

struct PeptideBonds {
    // Atom indices in the order the structure writes its atoms (chains, residues, atoms).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds;
    std::vector<std::string> orders;  // SYBYL bond types, one per bond: "1", "2", "am", "ar"
    std::vector<std::string> types;   // SYBYL atom types, one per atom
};

// The bonds of each residue by atom name (backbone, side chain and ring closures; an atom these
// leave unbonded to the closest atom of its residue, within 1.3 Å for a hydrogen and 2.0 Å
// otherwise), the peptide bonds between consecutive
// residues of a chain whose C and N stand within 2 Å, and the recorded disulfides.
PeptideBonds peptide_bonds(const Structure& structure);

}  // namespace vorn_pep
