#pragma once
// Point mutation and disulfide detection on peptide structures.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vorn_pep/residue.hpp"

namespace vorn_pep {

struct Mutation {
    ResName source = ResName::GLY;
    std::uint64_t position = 0;  // 1-based over the non-cap residues of the structure
    ResName target = ResName::GLY;
};

// "A5G": source letter, position, target letter (upper case). Throws PepError.
Mutation parse_mutation_spec(std::string_view text);
// Replaces the residue at the position by the target type, keeping N, CA, C, O and OXT. Throws
// PepError; on failure the structure is unchanged.
void mutate_residue_checked(Structure& structure, std::optional<ResName> expected, std::uint64_t position,
                            ResName target);
// Pairs cysteines whose SG atoms are closer than 2.5 Å (greedily, in order), marks them CYX and
// records the bonds; returns the number of pairs.
std::size_t detect_disulfides(Structure& structure);

}  // namespace vorn_pep
