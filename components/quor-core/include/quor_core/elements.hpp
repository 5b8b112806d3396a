#pragma once
// Chemical elements as plain texts: canonical symbols, standard masses and guesses from a mass
// or an atom name. A canonical symbol is one ASCII capital letter, optionally followed by one
// ASCII small letter. All functions are pure and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor_core {

// Standard atomic mass in g/mol of a chemical symbol (any of the 118, and deuterium D 2.014 and
// tritium T 3.016), compared byte for byte (case-sensitive); 0.0 for any other text. Normalise
// free text with normalize_element first.
float mass_for_element(std::string_view symbol) noexcept;

// Atomic number of a chemical symbol, compared byte for byte ("Si" gives 14, "D" and "T" 1); 0 for
// any other text.
std::int64_t atomic_number_for_element(std::string_view symbol) noexcept;

// The first ASCII letter of the text upper-cased, followed by the next ASCII letter lower-cased
// when there is one; everything else is skipped. Nothing when the text holds no ASCII letter.
// No element list is consulted: "CL" gives "Cl", "1HB2" gives "Hb", "OW" gives "Ow".
std::optional<std::string> normalize_element(std::string_view text);

// The closest of C, H, N, O, P, S, Cl, Na, K, Ca, Mg lying strictly less than 1.0 away (single
// precision); on a tie the one listed first wins. Nothing for NaN or when none is that close.
std::optional<std::string> infer_element_from_mass(float mass);

// Standard chemical symbol of atomic number z (H, He, ..., Og for 1 to 118); empty otherwise.
std::string_view element_symbol_for_atomic_number(std::int64_t z) noexcept;

// True when the text is exactly one of the 118 chemical symbols or D or T (case-sensitive: "Cl",
// not "CL").
bool is_element_symbol(std::string_view text) noexcept;

// The element a file's element text names: normalize_element of the text when that is a symbol
// of the table (is_element_symbol), else nothing. So "FE" gives "Fe" and "D" deuterium, while
// texts that name no element (OpenMM's "EP" of a virtual site, "X", "Du", "M", "QQ") give none.
std::optional<std::string> element_named_by(std::string_view text);

// Element guessed from an atom name and the name of its residue; always a chemical symbol that
// structures of molecules hold (up to bismuth, less technetium and promethium; thorium, uranium),
// or nothing. Inside a standard residue (amino acids with their usual protonation, terminal and
// cap variants, nucleotides, water) the name's first letter is the element when it is H, C, N,
// O, S or P, so the alpha carbon "CA" is carbon and "HE2" hydrogen, and any other name (the
// dummy masses MN1, MCB1 of virtual-site hydrogens, TIP4P's MW) has none; an atom named like its
// own residue ("NA" in NA, "CLA" in CLA) is that ion, with its two-letter symbol. Elsewhere: a
// name written in symbol case ("Cl1", "Na+") gives that symbol, CL and BR give the halogens, a
// leading H, C, N, O, S or P gives that element, then the first two letters and then the first
// letter alone are tried as a symbol.
std::optional<std::string> infer_element_from_atom_name(std::string_view name, std::string_view resname = {});

}  // namespace quor_core
