// One-letter codes, upper case for L and lower case for D amino acids.

#include "vorn_pep/residue.hpp"

namespace vorn_pep {

// Turns a one-letter code into a residue name and a flag that is true for a lower-case letter. The
// flag is taken before folding, so 'k' and 'K' share one case and differ only in the flag. The
// result is empty for a character outside the twenty cases, such as 'B', 'X' or a digit.
std::optional<std::pair<ResName, bool>> parse_d_amino_acid(char32_t code) {
    const bool d = code >= U'a' && code <= U'z';
    // The range test limits the shift to ASCII a to z: 'a' (97) becomes 'A' (65).
    const char32_t upper = d ? code - 32 : code;
    ResName name;
    switch (upper) {
        case U'A': name = ResName::ALA; break;
        case U'C': name = ResName::CYS; break;
        case U'D': name = ResName::ASP; break;
        case U'E': name = ResName::GLU; break;
        case U'F': name = ResName::PHE; break;
        case U'G': name = ResName::GLY; break;
        case U'H': name = ResName::HIS; break;
        case U'I': name = ResName::ILE; break;
        case U'K': name = ResName::LYS; break;
        case U'L': name = ResName::LEU; break;
        case U'M': name = ResName::MET; break;
        case U'N': name = ResName::ASN; break;
        case U'P': name = ResName::PRO; break;
        case U'Q': name = ResName::GLN; break;
        case U'R': name = ResName::ARG; break;
        case U'S': name = ResName::SER; break;
        case U'T': name = ResName::THR; break;
        case U'V': name = ResName::VAL; break;
        case U'W': name = ResName::TRP; break;
        case U'Y': name = ResName::TYR; break;
        default: return std::nullopt;
    }
    return std::pair<ResName, bool>{name, d};
}

}  // namespace vorn_pep
