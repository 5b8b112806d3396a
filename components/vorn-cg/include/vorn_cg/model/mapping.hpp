#pragma once
// Automatic Martini 3 style bead mapping of small molecules. Six-membered ring systems become fixed
// ring beads ("TC5" pairs for aromatic rings, "SC3" triples for aliphatic ones); in every other
// group of heavy atoms carboxyl/ester, amide and S/P-with-two-oxygens groups are cut out first and
// the rest is cut into runs of the target size in breadth-first order. A bead with a net charge
// takes the Martini 3 charged (Q) type of its charged group. Deterministic for a given atom and
// bond order; never fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn_cg/model/molecule.hpp"

namespace vorn_cg {

struct MappingOptions {
    std::size_t target_bead_size = 4;  // heavy atoms per run; 0 counts as 1
    // Partial charges of the atoms (one per atom, elementary charges), when the source carries
    // them; empty to use the atoms' formal charges. See `bead_charges_from_partial`.
    std::vector<double> atom_charges;
};

struct MappingResult {
    std::vector<std::string> bead_types;
    std::vector<std::vector<std::size_t>> bead_atoms;
    std::vector<std::pair<std::size_t, std::size_t>> connections;  // i < j, ascending
    std::vector<std::vector<std::string>> bead_features;
    std::vector<std::int32_t> bead_formal_charges;

    bool operator==(const MappingResult&) const = default;
};

MappingResult map_molecule_with_options(const Molecule& molecule, const MappingOptions& options);

// Bead type of a general (non-ring) bead.
std::string bead_type_for_group(const std::vector<Atom>& atoms, const std::vector<std::size_t>& group);

// Integer bead charges from partial atom charges: an atom in no bead (a hydrogen) adds its charge
// to the bead of the first bonded atom that has one. A bead whose partial sum reaches three
// quarters of a charge holds the units it reaches; the rest of the molecule's total, rounded to the
// nearest integer, goes unit by unit to the bead farthest from its share in that direction (the
// lower index on a tie), so the beads add up to the molecule's charge.
std::vector<std::int32_t> bead_charges_from_partial(const Molecule& molecule,
                                                    const std::vector<std::vector<std::size_t>>& bead_atoms,
                                                    const std::vector<double>& atom_charges);

// Martini 3 charged type of a bead with net charge `charge` (not 0). `size` is the bead's size
// prefix ("" regular, "S" small, "T" tiny); the charged group picks the level and label:
// phosphate Q5, carboxylate and other oxyanions Q5n, sulfonate and sulfate Q4, other anions Q5;
// ammonium by the number of hydrogens on its nitrogen (none Q2, one Q2p, two Q3p, three or more
// Q4p), amidinium and guanidinium Q3p (Q2p in a ring), other cations Q5 for one atom, else Q1.
std::string charged_bead_type(const Molecule& molecule, const std::vector<std::size_t>& group, std::int32_t charge,
                              const std::string& size);

// Chemical feature words of an atom list, each once, in ascending byte order.
std::vector<std::string> group_features(const Molecule& molecule, const std::vector<std::size_t>& group);

}  // namespace vorn_cg
