/*
 * Reads one frame of a Tinker XYZ file into a `MoleculeData`: the header count, an optional box
 * line, then atom lines that carry their bonds as serials. A single pass over the lines fills the
 * atoms and gathers two lists, serial to atom index and atom index to partner serial, since a line
 * may name a partner that comes later. Once the atom count matches the header, the serials are
 * sorted and searched to turn partners into indices, and the bonds are ordered and made unique.
 */
#include "vorn_structure/tinker_xyz.hpp"

#include <algorithm>
#include <vector>

#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

MoleculeData read_tinker_xyz(const std::filesystem::path& path) {
    textio::LineInput input(path);
    std::string_view line;
    // No line has been handed out yet, so the message takes the path alone rather than `at_line`.
    if (!input.next(line)) throw StructureError::parse(path.string() + ": tinker xyz missing header");
    std::vector<std::string_view> words;
    quor_core::split_words(line, words);
    if (words.empty()) throw StructureError::parse(input.at_line("tinker xyz missing atom count"));
    // Only the first word counts; the rest of the header is ignored. With a count of 0 the loop
    // stops at its first line, so a box line is not read either.
    const auto count = quor_core::parse_usize(words[0]);
    if (!count) {
        throw StructureError::parse(input.at_line("invalid tinker xyz count '" + std::string(words[0]) + "'"));
    }

    MoleculeData molecule;
    // Serials and bonded serials of the atom lines, resolved once every atom is read.
    std::vector<std::pair<std::int64_t, std::size_t>> serials;
    std::vector<std::pair<std::size_t, std::int64_t>> links;
    bool first_line = true;
    while (input.next_unchecked(line)) {
        // Lines after the declared atoms are never examined.
        if (molecule.atoms.size() == *count) break;
        // Checked here rather than by `next`, so that bad bytes after the last declared atom do
        // not fail the read.
        if (!quor_core::valid_utf8(line)) {
            throw StructureError::io(input.at_line("stream did not contain valid UTF-8"),
                                     std::make_error_code(std::errc::illegal_byte_sequence));
        }
        quor_core::split_words(line, words);
        // A periodic box line (a b c alpha beta gamma) may follow the header: six numbers, where
        // an atom line has a name second.
        if (first_line && words.size() == 6 && molecule.atoms.empty()) {
            // Cleared even when the line proves to be no box: "1 O 0.0 0.0 0.0 1" also has six
            // words, stops at "O" and goes on below as an atom line.
            first_line = false;
            float cell[6];
            bool numbers = true;
            for (int k = 0; k < 6 && numbers; ++k) {
                const auto v = quor_core::parse_f32(words[k]);
                numbers = v.has_value();
                if (numbers) cell[k] = input.finite(*v, words[k], "cell");
            }
            if (numbers) {
                molecule.box = textio::cell_read_unless_placeholder(cell[0], cell[1], cell[2], cell[3], cell[4],
                                                                          cell[5], molecule.cells_read_as_none);
                // The line is used up even when its cell counts as none and `box` stays empty.
                continue;
            }
        }
        if (words.empty()) continue;
        first_line = false;
        // An atom line is a serial, a name, three coordinates and the type; a shorter line, or one
        // whose name is a number (the box line of a later frame), means the frame holds fewer atom
        // lines than its header declares.
        const auto short_frame = [&](const std::string& found) {
            return StructureError::parse(input.at_line(found + " after " + std::to_string(molecule.atoms.size()) +
                                                       " of the " + std::to_string(*count) +
                                                       " atoms the header declares"));
        };
        // Five words are enough, as the type is optional.
        if (words.size() < 5) throw short_frame("line '" + std::string(quor_core::trim_white_space(line)) + "'");
        if (quor_core::parse_f32(words[1])) {
            throw short_frame("a number '" + std::string(words[1]) + "' in the atom name field");
        }
        const auto x = quor_core::parse_f32(words[2]);
        if (!x) throw StructureError::parse(input.at_line("invalid tinker x '" + std::string(words[2]) + "'"));
        const auto y = quor_core::parse_f32(words[3]);
        if (!y) throw StructureError::parse(input.at_line("invalid tinker y '" + std::string(words[3]) + "'"));
        const auto z = quor_core::parse_f32(words[4]);
        if (!z) throw StructureError::parse(input.at_line("invalid tinker z '" + std::string(words[4]) + "'"));
        AtomRecord& atom = molecule.atoms.emplace_back();
        atom.name = words[1];
        atom.element = words[1];
        atom.resname = "MOL";
        atom.position = {input.finite(*x, words[2], "x"), input.finite(*y, words[3], "y"), input.finite(*z, words[4], "z")};
        // The atom type, then the serials of the bonded atoms.
        const std::size_t index = molecule.atoms.size() - 1;
        if (words.size() >= 6) atom.type = words[5];
        // An atom whose serial does not parse is kept, but no bond can refer to it.
        if (const auto serial = quor_core::parse_i32(words[0])) serials.emplace_back(*serial, index);
        for (std::size_t k = 6; k < words.size(); ++k) {
            const auto partner = quor_core::parse_i32(words[k]);
            if (!partner) {
                throw StructureError::parse(input.at_line("invalid tinker bonded atom '" + std::string(words[k]) + "'"));
            }
            links.emplace_back(index, *partner);
        }
    }
    if (molecule.atoms.size() != *count) {
        throw StructureError::parse(path.string() + ": tinker xyz expected " + std::to_string(*count) + " atoms, found " +
                                    std::to_string(molecule.atoms.size()));
    }
    // Ordered by serial, then index, so the search from (partner, 0) finds the earliest atom of a
    // repeated serial: with (5, 1) and (5, 3), partner 5 gives index 1.
    std::sort(serials.begin(), serials.end());
    for (const auto& [i, partner] : links) {
        const auto it = std::lower_bound(serials.begin(), serials.end(), std::make_pair(partner, std::size_t{0}));
        if (it == serials.end() || it->first != partner) {
            // `i + 1` is the atom's place in the file, which may differ from its serial; `partner`
            // is a serial.
            throw StructureError::parse(path.string() + ": tinker xyz atom " + std::to_string(i + 1) + " is bonded to atom " +
                                        std::to_string(partner) + ", which the file does not hold");
        }
        // Smaller index first, so a bond listed by both atoms gives the same pair twice, which the
        // sort brings together for `unique`. An atom bonded to itself is dropped.
        if (it->second != i) molecule.bonds.emplace_back(std::min(i, it->second), std::max(i, it->second));
    }
    std::sort(molecule.bonds.begin(), molecule.bonds.end());
    molecule.bonds.erase(std::unique(molecule.bonds.begin(), molecule.bonds.end()), molecule.bonds.end());
    return molecule;
}

}  // namespace vorn_structure
