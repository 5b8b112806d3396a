#pragma once
// Automatic Martini 3 style bead mapping of small molecules. Six-membered ring systems become fixed
// ring beads ("TC5" pairs for aromatic rings, "SC3" triples for aliphatic ones); in every other
// group of heavy atoms carboxyl/ester, amide and S/P-with-two-oxygens groups are cut out first and
// the rest is cut into runs of the target size in breadth-first order. Deterministic for a given
// atom and bond order; never fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn_cg/model/molecule.hpp"

namespace vorn_cg {

struct MappingOptions {
    std::size_t target_bead_size = 4;  // heavy atoms per run; 0 counts as 1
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

// Chemical feature words of an atom list, each once, in ascending byte order.
std::vector<std::string> group_features(const Molecule& molecule, const std::vector<std::size_t>& group);

}  // namespace vorn_cg
