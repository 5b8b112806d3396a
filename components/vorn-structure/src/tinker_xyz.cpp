#include "vorn_structure/tinker_xyz.hpp"

#include <vector>

#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

MoleculeData read_tinker_xyz(const std::filesystem::path& path) {
    textio::LineInput input(path);
    std::string_view line;
    if (!input.next(line)) throw StructureError::parse("tinker xyz missing header");
    std::vector<std::string_view> words;
    quor_core::split_words(line, words);
    if (words.empty()) throw StructureError::parse("tinker xyz missing atom count");
    const auto count = quor_core::parse_usize(words[0]);
    if (!count) throw StructureError::parse("invalid tinker xyz count");

    MoleculeData molecule;
    while (input.next_unchecked(line)) {
        // Lines after the declared atoms are never examined.
        if (molecule.atoms.size() == *count) break;
        if (!quor_core::valid_utf8(line)) {
            throw StructureError::io("stream did not contain valid UTF-8",
                                     std::make_error_code(std::errc::illegal_byte_sequence));
        }
        quor_core::split_words(line, words);
        if (words.size() < 5) continue;
        const auto x = quor_core::parse_f32(words[2]);
        if (!x) throw StructureError::parse("bad tinker x");
        const auto y = quor_core::parse_f32(words[3]);
        if (!y) throw StructureError::parse("bad tinker y");
        const auto z = quor_core::parse_f32(words[4]);
        if (!z) throw StructureError::parse("bad tinker z");
        AtomRecord& atom = molecule.atoms.emplace_back();
        atom.name = words[1];
        atom.element = words[1];
        atom.resname = "MOL";
        atom.position = {input.finite(*x, words[2], "x"), input.finite(*y, words[3], "y"), input.finite(*z, words[4], "z")};
    }
    if (molecule.atoms.size() != *count) {
        throw StructureError::parse("tinker xyz expected " + std::to_string(*count) + " atoms, found " +
                                    std::to_string(molecule.atoms.size()));
    }
    return molecule;
}

}  // namespace vorn_structure
