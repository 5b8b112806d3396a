#pragma once
// The peptide model (structure, chains, residues, atoms) and its residue-name vocabulary.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_pep {

// Every failure of the peptide builder on user input: one line of text.
class PepError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ResName : std::uint8_t {
    GLY, ALA, SER, CYS, VAL, ILE, LEU, THR, ARG, LYS, ASP, GLU, ASN, GLN, MET, HIS, PRO, PHE, TYR, TRP, ACE, NME
};
enum class AmberVariant : std::uint8_t { CYX, HID, HIE, HIP, ASH, GLH, LYN };
enum class NonStandardKind : std::uint8_t { MSE, PCA };

std::string_view res_name_text(ResName name);
std::string_view variant_text(AmberVariant variant);
std::string_view non_standard_text(NonStandardKind kind);
ResName variant_base(AmberVariant variant);
bool is_cap(ResName name);

// Upper-cased (Unicode), exactly one of the 22 names or the 7 variant names (mapped to their
// base); not trimmed.
std::optional<ResName> res_name_from_three_letter(std::string_view text);
// A variant name (any case) gives its base with the variant; else the plain three-letter name.
std::optional<std::pair<ResName, std::optional<AmberVariant>>> parse_amber_name(std::string_view text);
// One-letter code: upper case the L form, lower case the D form (second member true).
std::optional<std::pair<ResName, bool>> parse_d_amino_acid(char32_t code);

struct Atom {
    std::string name;
    std::string element;
    std::array<double, 3> position{};

    Atom() = default;
    Atom(std::string_view name_, std::string_view element_, std::array<double, 3> position_)
        : name(name_), element(element_), position(position_) {}
};

struct Residue {
    std::vector<Atom> atoms;
    std::int32_t resid = 1;
    std::optional<char32_t> insertion_code{};  // from a structure file: "36A" is another residue than 36
    std::optional<NonStandardKind> non_standard_kind;
    std::optional<AmberVariant> variant;
    ResName res_name = ResName::GLY;

    void add_atom(Atom atom) { atoms.push_back(std::move(atom)); }
    // The first atom with exactly this name.
    const Atom* find(std::string_view name) const;
    Atom* find(std::string_view name);
    // "MSE", "PCA", the variant's letters, else the residue's own three letters.
    std::string_view output_name() const;
};

struct Chain {
    std::vector<Residue> residues;
    char32_t id = U'A';
    std::string segid{};  // from a structure file's segment column; written back as it came
};

struct DisulfideBond {
    char32_t chain_a = U'A';
    char32_t chain_b = U'A';
    std::int32_t resid_a = 0;
    std::int32_t resid_b = 0;
    // The chains by position: chains read from a file may share one letter.
    std::size_t chain_index_a = 0;
    std::size_t chain_index_b = 0;
    bool operator==(const DisulfideBond&) const = default;
};

struct Structure {
    std::vector<Chain> chains;
    std::vector<DisulfideBond> disulfides;

    // Throws PepError "duplicate chain ID '{}'" when a chain of that id exists.
    void add_chain(Chain chain);
};

// UTF-8 text of one character.
std::string char_text(char32_t c);

}  // namespace vorn_pep
