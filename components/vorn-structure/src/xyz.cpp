#include "vorn_structure/xyz.hpp"

#include <vector>

#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

MoleculeData read_xyz(const std::filesystem::path& path) {
    textio::LineInput input(path);
    std::string_view line;
    if (!input.next(line)) throw StructureError::parse("xyz missing atom count");
    // The count does not bound the atom list, but a file holding fewer atoms than it declares is
    // cut short, and a count line after the declared atoms begins a later frame.
    const auto declared = quor_core::parse_usize(quor_core::trim_white_space(line));
    if (!declared) throw StructureError::parse("invalid xyz count");
    try {
        input.next_unchecked(line);  // comment, whatever it holds
    } catch (const StructureError&) {
    }

    MoleculeData molecule;
    std::vector<std::string_view> words;
    while (input.next(line)) {
        quor_core::split_words(line, words);
        // Once the declared atoms are read, a count line opens the next frame of a trajectory:
        // the structure is the first frame.
        if (molecule.atoms.size() >= *declared && words.size() == 1 && quor_core::parse_usize(words[0])) break;
        if (words.size() < 4) continue;
        const auto x = quor_core::parse_f32(words[1]);
        if (!x) throw StructureError::parse("bad xyz x");
        const auto y = quor_core::parse_f32(words[2]);
        if (!y) throw StructureError::parse("bad xyz y");
        const auto z = quor_core::parse_f32(words[3]);
        if (!z) throw StructureError::parse("bad xyz z");
        AtomRecord& atom = molecule.atoms.emplace_back();
        atom.name = words[0];
        atom.element = words[0];
        atom.resname = "MOL";
        atom.position = {input.finite(*x, words[1], "x"), input.finite(*y, words[2], "y"), input.finite(*z, words[3], "z")};
    }
    if (molecule.atoms.empty()) throw StructureError::parse("no atoms found in xyz");
    textio::check_declared_atoms("xyz", *declared, molecule.atoms.size());
    return molecule;
}

void write_xyz(const PackOutput& record, const std::filesystem::path& path, float scale) {
    textio::OutputFile file(path);
    std::string& out = file.buffer();
    textio::append_uint(out, record.atoms.size());
    out += "\nvorn_pack\n";
    for (const AtomRecord& atom : record.atoms) {
        out += atom.element;
        for (int k = 0; k < 3; ++k) {
            out += ' ';
            textio::append_fixed(out, atom.position[k] * scale, 6);
        }
        out += '\n';
        file.flush_if_full();
    }
    file.close();
}

}  // namespace vorn_structure
