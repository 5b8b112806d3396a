#pragma once
// Chemical elements as plain texts: canonical symbols, standard masses and guesses from a mass
// or an atom name. A canonical symbol is one ASCII capital letter, optionally followed by one
// ASCII small letter. All functions are pure and cannot fail.

#include <optional>
#include <string>
#include <string_view>

namespace quor_core {

// Standard mass in g/mol of one of the 17 tabulated symbols, compared byte for byte
// (case-sensitive); 0.0 for any other text. Normalise free text with normalize_element first.
float mass_for_element(std::string_view symbol) noexcept;

// The first ASCII letter of the text upper-cased, followed by the next ASCII letter lower-cased
// when there is one; everything else is skipped. Nothing when the text holds no ASCII letter.
// No element list is consulted: "CL" gives "Cl", "1HB2" gives "Hb", "OW" gives "Ow".
std::optional<std::string> normalize_element(std::string_view text);

// The closest of C, H, N, O, P, S, Cl, Na, K, Ca, Mg lying strictly less than 1.0 away (single
// precision); on a tie the one listed first wins. Nothing for NaN or when none is that close.
std::optional<std::string> infer_element_from_mass(float mass);

// Candidate symbol from an atom name, by the rule of normalize_element ("CA" gives "Ca").
std::optional<std::string> infer_element_from_atom_name(std::string_view name);

}  // namespace quor_core
