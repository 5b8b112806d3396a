#include "quor_core/elements.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "quor_core/ascii_text.hpp"
#include "quor_core/element_tables.hpp"

namespace quor_core {

namespace {

using element_tables::kHydrogenIsotopes;
using element_tables::kStandardMasses;
using element_tables::kSymbols;

// Atomic number of one of the 118 symbols, the isotopes not counted: guesses from names never
// make a deuterium of a name's D.
std::int64_t standard_atomic_number(std::string_view symbol) noexcept {
    const auto it = std::find(std::begin(kSymbols), std::end(kSymbols), symbol);
    return it == std::end(kSymbols) ? 0 : static_cast<std::int64_t>(it - std::begin(kSymbols)) + 1;
}

const element_tables::IsotopeSymbol* hydrogen_isotope(std::string_view symbol) noexcept {
    for (const auto& row : kHydrogenIsotopes)
        if (row.symbol == symbol) return &row;
    return nullptr;
}

// Tested in this order when guessing from a mass; the first of equally close candidates wins.
constexpr std::array<std::string_view, 11> kMassCandidates{"C", "H", "N", "O", "P", "S", "Cl", "Na", "K", "Ca", "Mg"};

// Residues whose atoms are all named after their element's one-letter symbol: amino acids (with
// the protonation and naming variants of the AMBER, CHARMM, GROMOS and OPLS force fields, their
// N- and C-terminal forms and the usual caps), nucleotides and water models.
const std::unordered_set<std::string>& standard_residues() {
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> out;
        constexpr std::string_view kAmino[] = {
            "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET", "PHE",
            "PRO", "SER", "THR", "TRP", "TYR", "VAL", "HID", "HIE", "HIP", "HSD", "HSE", "HSP", "CYX", "CYM",
            "ASH", "GLH", "LYN", "ARN", "HYP"};
        for (std::string_view a : kAmino) {
            out.emplace(a);
            out.emplace(std::string("N").append(a));  // AMBER terminal residues
            out.emplace(std::string("C").append(a));
        }
        constexpr std::string_view kOther[] = {
            // GROMOS/OPLS residue variants and caps
            "HISA", "HISB", "HISD", "HISE", "HISH", "HIS1", "HIS2", "CYS1", "CYS2", "CYSH", "ASPH", "GLUH", "LYSH",
            "ARGN", "ACE", "NME", "NMA", "NHE", "NH2",
            // nucleotides (DNA, RNA, their terminal forms, CHARMM names)
            "DA", "DC", "DG", "DT", "DU", "A", "C", "G", "T", "U", "RA", "RC", "RG", "RU", "DA5", "DC5", "DG5",
            "DT5", "DA3", "DC3", "DG3", "DT3", "DAN", "DCN", "DGN", "DTN", "RA5", "RC5", "RG5", "RU5", "RA3", "RC3",
            "RG3", "RU3", "RAN", "RCN", "RGN", "RUN", "A5", "C5", "G5", "U5", "A3", "C3", "G3", "U3", "AN", "CN",
            "GN", "UN", "ADE", "CYT", "GUA", "THY", "URA",
            // water
            "SOL", "HOH", "WAT", "H2O", "DOD", "TIP", "TIP3", "TIP4", "TIP5", "TIP3P", "TIP4P", "TIP5P", "T3P",
            "T4P", "T5P", "TP3", "TP4", "TP5", "SPC", "SPCE", "OPC", "OPC3"};
        for (std::string_view o : kOther) out.emplace(o);
        return out;
    }();
    return names;
}

// Single-atom ion residues whose name is not the element symbol (CHARMM and others).
std::optional<std::string_view> ion_residue_element(std::string_view upper_letters) {
    static const std::unordered_map<std::string_view, std::string_view> ions = {
        {"SOD", "Na"}, {"POT", "K"}, {"CLA", "Cl"}, {"CAL", "Ca"}, {"CES", "Cs"}, {"LIT", "Li"},
        {"RUB", "Rb"}, {"BAR", "Ba"}, {"IOD", "I"},  {"FLU", "F"}};
    const auto it = ions.find(upper_letters);
    if (it == ions.end()) return std::nullopt;
    return it->second;
}

// Whether a structure of molecules may hold the element: those of the first six periods up to
// bismuth that occur in nature (not technetium, not promethium), thorium and uranium. The heavier
// ones exist only as a few atoms in a laboratory, so a name that spells one (MC of a methyl
// group's dummy mass, moscovium) is not naming it.
bool in_molecular_structures(std::int64_t z) noexcept {
    return (z >= 1 && z <= 83 && z != 43 && z != 61) || z == 90 || z == 92;
}

// The symbol spelled by one or two letters in any case ("ZN" gives "Zn"), when it is one that
// structures of molecules hold.
std::optional<std::string> symbol_from_letters(std::string_view letters) {
    if (letters.empty() || letters.size() > 2) return std::nullopt;
    std::string out(1, ascii_upper(letters[0]));
    if (letters.size() == 2) out.push_back(ascii_lower(letters[1]));
    if (!in_molecular_structures(standard_atomic_number(out))) return std::nullopt;
    return out;
}

std::string upper_ascii_letters(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_ascii_letter(c)) out.push_back(ascii_upper(c));
    }
    return out;
}

}  // namespace

float mass_for_element(std::string_view symbol) noexcept {
    if (const auto* isotope = hydrogen_isotope(symbol)) return isotope->mass;
    const std::int64_t z = standard_atomic_number(symbol);
    return z > 0 ? kStandardMasses[z - 1] : 0.0f;
}

std::int64_t atomic_number_for_element(std::string_view symbol) noexcept {
    if (hydrogen_isotope(symbol)) return 1;
    return standard_atomic_number(symbol);
}

std::optional<std::string> normalize_element(std::string_view text) {
    // Bytes of multi-byte characters (white space included) are never ASCII letters, so skipping
    // non-letters also covers trimming.
    std::string out;
    for (char c : text) {
        if (!is_ascii_letter(c)) continue;
        if (out.empty()) {
            out.push_back(ascii_upper(c));
        } else {
            out.push_back(ascii_lower(c));
            break;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> infer_element_from_mass(float mass) {
    std::string_view best;
    float best_distance = 0.0f;
    for (std::string_view symbol : kMassCandidates) {
        const float d = std::fabs(mass - mass_for_element(symbol));
        if (!(d < 1.0f)) continue;
        if (best.empty() || d < best_distance) {
            best = symbol;
            best_distance = d;
        }
    }
    if (best.empty()) return std::nullopt;
    return std::string(best);
}

std::string_view element_symbol_for_atomic_number(std::int64_t z) noexcept {
    if (z < 1 || z > 118) return {};
    return kSymbols[z - 1];
}

bool is_element_symbol(std::string_view text) noexcept { return atomic_number_for_element(text) != 0; }

std::optional<std::string> element_named_by(std::string_view text) {
    auto symbol = normalize_element(text);
    if (symbol && !is_element_symbol(*symbol)) symbol.reset();
    return symbol;
}

std::optional<std::string> infer_element_from_atom_name(std::string_view name, std::string_view resname) {
    const std::string letters = upper_ascii_letters(name);
    if (letters.empty()) return std::nullopt;
    const char lead = letters[0];
    const auto is_organic = [](char c) { return c == 'H' || c == 'C' || c == 'N' || c == 'O' || c == 'S' || c == 'P'; };

    std::string residue;
    for (char c : resname) {
        if (c != ' ' && c != '\t') residue.push_back(ascii_upper(c));
    }
    if (standard_residues().count(residue)) {
        if (is_organic(lead)) return std::string(1, lead);
        // Nothing else of a standard residue is an atom of an element: the dummy masses of
        // virtual-site hydrogens (MN1 and MNZ1 of an amine, MCB1 of a methyl), TIP4P's MW.
        return std::nullopt;
    }

    // A single-atom ion is named like its residue (NA in NA, SOD in SOD, ZN in ZN2), or stands in
    // Martini's and CHARMM's residue ION under its own name (NA, CL, CA, ...).
    if (letters == upper_ascii_letters(resname) || (residue == "ION" && letters.size() <= 3)) {
        if (auto ion = ion_residue_element(letters)) return std::string(*ion);
        if (auto symbol = symbol_from_letters(letters)) return symbol;
    }
    // A name written in symbol case: "Cl1", "Na+", "Fe".
    std::string_view written = name;
    while (!written.empty() && !is_ascii_letter(written.front())) written.remove_prefix(1);
    if (written.size() >= 2 && is_ascii_upper(written[0]) && is_ascii_lower(written[1])) {
        if (auto symbol = symbol_from_letters(written.substr(0, 2))) return symbol;
    }
    const std::string_view first_two = std::string_view(letters).substr(0, 2);
    if (first_two == "CL" || first_two == "BR") return symbol_from_letters(first_two);
    if (is_organic(lead)) return std::string(1, lead);
    if (auto symbol = symbol_from_letters(first_two)) return symbol;
    return symbol_from_letters(std::string_view(letters).substr(0, 1));
}

}  // namespace quor_core
