#include "vorn_structure/xyz.hpp"

#include <string>
#include <vector>

#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

MoleculeData read_xyz(const std::filesystem::path& path) {
    textio::LineInput input(path);
    std::string_view line;
    if (!input.next(line)) throw StructureError::parse(path.string() + ": xyz missing atom count");
    // The count does not bound the atom list, but a file holding fewer atoms than it declares is
    // cut short, and a count line after the declared atoms begins a later frame.
    const auto declared = quor_core::parse_usize(quor_core::trim_white_space(line));
    if (!declared) {
        throw StructureError::parse(input.at_line("invalid xyz count '" +
                                                  std::string(quor_core::trim_white_space(line)) + "'"));
    }
    try {
        input.next_unchecked(line);  // comment, whatever it holds
    } catch (const StructureError&) {
    }

    MoleculeData molecule;
    std::vector<std::string_view> words;
    while (input.next(line)) {
        quor_core::split_words(line, words);
        // Once the declared atoms are read, a count line opens the next frame of a trajectory:
        // the structure is the first frame. Before that, the first frame is cut short.
        if (words.size() == 1 && quor_core::parse_usize(words[0])) {
            if (molecule.atoms.size() >= *declared) break;
            throw StructureError::parse(input.at_line(
                "count line '" + std::string(words[0]) + "' after " + std::to_string(molecule.atoms.size()) +
                " of the " + std::to_string(*declared) + " atoms the first frame declares"));
        }
        if (words.empty()) continue;
        // Within the declared atoms a short line is an atom line missing a field; past them, lines
        // that are no atom lines are passed over.
        if (words.size() < 4 && molecule.atoms.size() >= *declared) continue;
        if (words.size() < 4) {
            throw StructureError::parse(input.at_line("xyz atom line holds " + std::to_string(words.size()) +
                                                      " of its 4 fields (element x y z)"));
        }
        static constexpr const char* kAxes[3] = {"x", "y", "z"};
        float xyz[3];
        for (int k = 0; k < 3; ++k) {
            const auto v = quor_core::parse_f32(words[static_cast<std::size_t>(k) + 1]);
            if (!v) {
                throw StructureError::parse(input.at_line("invalid xyz " + std::string(kAxes[k]) + " '" +
                                                          std::string(words[static_cast<std::size_t>(k) + 1]) + "'"));
            }
            xyz[k] = *v;
        }
        AtomRecord& atom = molecule.atoms.emplace_back();
        atom.name = words[0];
        atom.element = words[0];
        atom.resname = "MOL";
        atom.position = {input.finite(xyz[0], words[1], "x"), input.finite(xyz[1], words[2], "y"),
                         input.finite(xyz[2], words[3], "z")};
    }
    if (molecule.atoms.empty()) throw StructureError::parse(path.string() + ": no atoms found in xyz");
    textio::check_declared_atoms(path.string() + ": xyz", *declared, molecule.atoms.size());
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
