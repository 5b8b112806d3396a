#include "vorn_structure/mol2.hpp"

#include <vector>

#include "quor_core/elements.hpp"
#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

enum class Mol2Section { None, Molecule, Atom, Bond, Crysin };

// Element of an atom line: the SYBYL type before its first '.' when that is a chemical symbol as
// SYBYL spells them (or its dummy "Du"), else the element guessed from the atom and residue
// names, else "X". Force-field type names in the type column ("opls_287", GAFF's "ca", AMBER's
// "CA" and "OW") are not symbols.
std::string mol2_element(std::string_view sybyl_type, std::string_view name, std::string_view resname) {
    const std::string_view prefix = sybyl_type.substr(0, sybyl_type.find('.'));
    if (quor_core::is_element_symbol(prefix) || prefix == "Du") return std::string(prefix);
    if (auto e = quor_core::infer_element_from_atom_name(name, resname)) return std::move(*e);
    return "X";
}

void read_atom(const std::vector<std::string_view>& f, MoleculeData& molecule, const textio::LineInput& input) {
    const auto x = quor_core::parse_f32(f[2]);
    if (!x) throw StructureError::parse("bad mol2 x");
    const auto y = quor_core::parse_f32(f[3]);
    if (!y) throw StructureError::parse("bad mol2 y");
    const auto z = quor_core::parse_f32(f[4]);
    if (!z) throw StructureError::parse("bad mol2 z");
    AtomRecord& atom = molecule.atoms.emplace_back();
    atom.name = f[1];
    atom.resname = f.size() >= 8 ? std::string(f[7]) : std::string("MOL");
    atom.element = mol2_element(f[5], f[1], atom.resname);
    atom.type = f[5];
    atom.resid = f.size() >= 7 ? quor_core::parse_i32(f[6]).value_or(1) : 1;
    atom.charge = f.size() >= 9 ? quor_core::parse_f32(f[8]).value_or(0.0f) : 0.0f;
    if (f.size() >= 9) atom.charge = input.finite(atom.charge, f[8], "charge");
    atom.position = {input.finite(*x, f[2], "x"), input.finite(*y, f[3], "y"), input.finite(*z, f[4], "z")};
}

void read_bond(const std::vector<std::string_view>& f, MoleculeData& molecule) {
    const auto a = quor_core::parse_usize(f[1]);
    if (!a) throw StructureError::parse("bad mol2 bond atom id");
    const auto b = quor_core::parse_usize(f[2]);
    if (!b) throw StructureError::parse("bad mol2 bond atom id");
    if (*a == 0 || *b == 0) throw StructureError::parse("mol2 bond atom ids must be >= 1");
    molecule.bonds.emplace_back(*a - 1, *b - 1);
    molecule.bond_types.emplace_back(f[3]);
}

// The type column as written: the atom's own type when it is a SYBYL type (an element symbol or
// dummy before its first '.'), else its element, which SYBYL readers take for the type; a
// force-field type ("opls_287", "ca") would leave them without an element.
std::string_view sybyl_type(const AtomRecord& atom) {
    const std::string_view type = quor_core::trim_white_space(atom.type);
    const std::string_view prefix = type.substr(0, type.find('.'));
    if (!type.empty() && (quor_core::is_element_symbol(prefix) || prefix == "Du" || prefix == "LP" || prefix == "Any" ||
                          prefix == "Hal" || prefix == "Het" || prefix == "Hev")) {
        return type;
    }
    const std::string_view element = quor_core::trim_white_space(atom.element);
    if (element.empty() || element == "X") return "Du";
    // SYBYL has no bare C, N, O, S or P type: the generic ".3" form carries the element.
    if (element == "C") return "C.3";
    if (element == "N") return "N.3";
    if (element == "O") return "O.3";
    if (element == "S") return "S.3";
    if (element == "P") return "P.3";
    return element;
}

}  // namespace

MoleculeData read_mol2(const std::filesystem::path& path) {
    textio::LineInput input(path);
    MoleculeData molecule;
    Mol2Section section = Mol2Section::None;
    // Each MOLECULE section declares its atom count on its second line; a molecule holding fewer
    // atom lines than that is cut short.
    std::size_t molecule_line = 0;
    std::size_t molecule_first_atom = 0;
    std::uint64_t declared = 0;
    const auto check_molecule = [&] {
        textio::check_declared_atoms("mol2", declared, molecule.atoms.size() - molecule_first_atom);
    };
    std::vector<std::string_view> fields;
    std::string_view raw;
    while (input.next(raw)) {
        const std::string_view line = quor_core::trim_white_space(raw);
        if (line.empty()) continue;
        if (line.starts_with("@<TRIPOS>")) {
            if (line.starts_with("@<TRIPOS>MOLECULE")) {
                // A file of several molecules (docking poses, a ligand library, the frames of a
                // trajectory) holds one structure per molecule: the first is the structure.
                if (!molecule.atoms.empty()) break;
                check_molecule();
                molecule_line = 0;
                molecule_first_atom = molecule.atoms.size();
                declared = 0;
            }
            section = line.starts_with("@<TRIPOS>MOLECULE") ? Mol2Section::Molecule
                      : line.starts_with("@<TRIPOS>ATOM")   ? Mol2Section::Atom
                      : line.starts_with("@<TRIPOS>BOND")   ? Mol2Section::Bond
                      : line.starts_with("@<TRIPOS>CRYSIN") ? Mol2Section::Crysin
                                                             : Mol2Section::None;
            continue;
        }
        if (section == Mol2Section::None) continue;
        quor_core::split_words(line, fields);
        if (section == Mol2Section::Molecule && ++molecule_line == 2 && !fields.empty()) {
            declared = quor_core::parse_usize(fields[0]).value_or(0);
        }
        if (section == Mol2Section::Atom && fields.size() >= 6) read_atom(fields, molecule, input);
        if (section == Mol2Section::Bond && fields.size() >= 4) read_bond(fields, molecule);
        if (section == Mol2Section::Crysin && fields.size() >= 6) {
            // The cell: a b c alpha beta gamma, then the space group and setting.
            float cell[6];
            bool numbers = true;
            for (int k = 0; k < 6 && numbers; ++k) {
                const auto v = quor_core::parse_f32(fields[k]);
                numbers = v.has_value();
                if (numbers) cell[k] = input.finite(*v, fields[k], "cell");
            }
            if (!numbers) throw StructureError::parse("bad mol2 CRYSIN line");
            molecule.box = textio::cell_read_unless_placeholder(cell[0], cell[1], cell[2], cell[3], cell[4], cell[5],
                                                                      molecule.cells_read_as_none);
            section = Mol2Section::None;
        }
    }
    if (molecule.atoms.empty()) throw StructureError::parse("no atoms found in mol2");
    check_molecule();
    // Checked at the end, so a bond section may come before the atoms it names.
    const std::uint64_t n = molecule.atoms.size();
    for (const auto& [a, b] : molecule.bonds) {
        if (a >= n || b >= n) throw StructureError::parse("mol2 bond references atom outside atom table");
    }
    return molecule;
}

void write_mol2(const PackOutput& record, const std::filesystem::path& path, float scale) {
    textio::OutputFile file(path);
    std::string& out = file.buffer();
    out += "@<TRIPOS>MOLECULE\nvorn_pack\n";
    textio::append_uint(out, record.atoms.size());
    out += ' ';
    textio::append_uint(out, record.bonds.size());
    out += " 0 0 0\nSMALL\nUSER_CHARGES\n@<TRIPOS>ATOM\n";
    // "{:>7} {:<4} {:>10.4} {:>10.4} {:>10.4} {:<6} {:>4} {:<6} {:>7.4}"
    std::uint64_t id = 0;
    for (const AtomRecord& atom : record.atoms) {
        textio::append_uint(out, ++id, 7);
        out += ' ';
        textio::append_left(out, atom.name, 4);
        for (int k = 0; k < 3; ++k) {
            out += ' ';
            textio::append_fixed(out, atom.position[k] * scale, 4, 10);
        }
        out += ' ';
        textio::append_left(out, sybyl_type(atom), 6);
        out += ' ';
        textio::append_int(out, atom.resid, 4);
        out += ' ';
        textio::append_left(out, atom.resname, 6);
        out += ' ';
        textio::append_fixed(out, atom.charge, 4, 7);
        out += '\n';
        file.flush_if_full();
    }
    if (!record.bonds.empty()) {
        out += "@<TRIPOS>BOND\n";
        std::uint64_t bond_id = 0;
        const bool typed = record.bond_types.size() == record.bonds.size();
        for (std::size_t k = 0; k < record.bonds.size(); ++k) {
            const auto& [a, b] = record.bonds[k];
            textio::append_uint(out, ++bond_id, 6);
            out += ' ';
            textio::append_uint(out, a + 1, 6);
            out += ' ';
            textio::append_uint(out, b + 1, 6);
            out += ' ';
            const std::string_view bond_type = typed ? quor_core::trim_white_space(record.bond_types[k]) : "";
            out += bond_type.empty() ? std::string_view("1") : bond_type;
            out += '\n';
            file.flush_if_full();
        }
    }
    file.close();
}

}  // namespace vorn_structure
