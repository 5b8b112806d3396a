#pragma once
// Point mutation and disulfide detection on peptide structures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn_pep/residue.hpp"

namespace vorn_pep {

struct Mutation {
    ResName source = ResName::GLY;
    std::uint64_t position = 0;  // 1-based over the non-cap residues of the structure
    ResName target = ResName::GLY;
};

// "A5G": source letter, position, target letter (upper case). Throws PepError.
Mutation parse_mutation_spec(std::string_view text);
// Replaces the residue at the position by the target type, keeping N, CA, C, O and OXT. The new
// side chain keeps the old residue's handedness (D when its CB stood on the D side). Throws
// PepError; on failure the structure is unchanged.
void mutate_residue_checked(Structure& structure, std::optional<ResName> expected, std::uint64_t position,
                            ResName target);
// Pairs cysteines whose SG atoms are closer than 2.5 Å (greedily, in order), marks them CYX and
// records the bonds; returns the number of pairs.
std::size_t detect_disulfides(Structure& structure);
// The residues written CYX (the name of a bridged cysteine) that stand in no recorded disulfide,
// as "CYX 1 (chain A)", in structure order.
std::vector<std::string> unbridged_cyx(const Structure& structure);

// Closest approach between heavy atoms of different residues that are more than three bonds apart
// (bonds: within a residue by distance, and C(i)–N(i+1) of consecutive residues of a chain), plus a
// proline's CD against the previous C when closer than 2.0 Å. `only` limits the search to pairs
// with an atom of that residue (chain position, residue position) outside N, CA, C, O and OXT.
struct Contact {
    double distance = 0.0;
    std::string first;   // "CD PRO 5 (chain A)"
    std::string second;
};
// Contacts closer than this are reported as clashes by the callers.
inline constexpr double kClashDistance = 2.5;
// The closest such contact under `cutoff`, or absent when there is none.
std::optional<Contact> closest_contact(const Structure& structure,
                                       std::optional<std::pair<std::size_t, std::size_t>> only = std::nullopt,
                                       double cutoff = kClashDistance);
// Chain and residue position of the residue a mutation position names (the numbering of
// mutate_residue_checked); absent when out of range.
std::optional<std::pair<std::size_t, std::size_t>> mutation_site(const Structure& structure, std::uint64_t position);

}  // namespace vorn_pep
