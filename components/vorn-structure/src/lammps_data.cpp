#include "vorn_structure/lammps_data.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "line_tokens.hpp"
#include "quor_core/elements.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

enum class Section : std::uint8_t { Header, Masses, Atoms, Bonds, Ignored };
enum class AtomStyle : std::uint8_t { None, Full, Molecular, Charge, Atomic };

// Column positions of one atom style; -1 where the style has no such column.
struct StyleColumns {
    int molecule, type, charge, x;
    std::size_t min_tokens;
    const char* short_message;  // for a hinted style whose line is too short
};

StyleColumns columns_of(AtomStyle style) {
    switch (style) {
        case AtomStyle::Full: return {1, 2, 3, 4, 7, "bad lammps full atom line"};
        case AtomStyle::Molecular: return {1, 2, -1, 3, 6, "bad lammps molecular atom line"};
        case AtomStyle::Charge: return {-1, 1, 2, 3, 6, "bad lammps charge atom line"};
        default: return {-1, 1, -1, 2, 5, "bad lammps atomic atom line"};
    }
}

LammpsAtomLine parse_style(std::span<const std::string_view> tokens, AtomStyle style) {
    const StyleColumns c = columns_of(style);
    if (tokens.size() < c.min_tokens) throw StructureError::parse(c.short_message);
    LammpsAtomLine line;
    const auto id = quor_core::parse_i32(tokens[0]);
    if (!id) throw StructureError::parse("bad atom id");
    line.id = *id;
    if (c.molecule >= 0) line.molecule = quor_core::parse_i32(tokens[c.molecule]).value_or(1);
    line.type = quor_core::parse_i32(tokens[c.type]).value_or(1);
    if (c.charge >= 0) line.charge = quor_core::parse_f32(tokens[c.charge]).value_or(0.0f);
    static const char* const kBad[3] = {"bad lammps x", "bad lammps y", "bad lammps z"};
    float xyz[3];
    for (int k = 0; k < 3; ++k) {
        const auto v = quor_core::parse_f32(tokens[c.x + k]);
        if (!v) throw StructureError::parse(kBad[k]);
        xyz[k] = *v;
    }
    line.x = xyz[0], line.y = xyz[1], line.z = xyz[2];
    return line;
}

AtomStyle style_from_hint(std::string_view hint) {
    if (hint == "full") return AtomStyle::Full;
    if (hint == "molecular") return AtomStyle::Molecular;
    if (hint == "charge") return AtomStyle::Charge;
    if (hint == "atomic") return AtomStyle::Atomic;
    return AtomStyle::None;
}

// The atom style named after the first "#" of an "Atoms" line, lower-cased; empty without "#".
std::string atom_style_hint(std::string_view line) {
    const std::size_t hash = line.find('#');
    if (hash == std::string_view::npos) return {};
    std::string_view rest = line.substr(hash + 1);
    rest = rest.substr(0, rest.find('#'));
    std::string hint(quor_core::trim_white_space(rest));
    for (char& ch : hint) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return hint;
}

std::string_view first_word(std::string_view text) {
    std::string_view word;
    bool found = false;
    quor_core::for_each_word(text, [&](std::string_view tok) {
        if (!found) word = tok, found = true;
    });
    return word;
}

}  // namespace

LammpsAtomLine parse_charge(std::span<const std::string_view> tokens) { return parse_style(tokens, AtomStyle::Charge); }

LammpsAtomLine parse_molecular(std::span<const std::string_view> tokens) {
    return parse_style(tokens, AtomStyle::Molecular);
}

MoleculeData read_lammps_data(const std::string& path) {
    Section section = Section::Header;
    AtomStyle hinted = AtomStyle::None;
    std::unordered_map<std::int32_t, std::string> type_elements;
    std::unordered_map<std::int32_t, std::size_t> id_to_index;
    std::vector<std::pair<std::int32_t, std::int32_t>> raw_bonds;
    MoleculeData molecule;
    std::vector<std::string_view> tokens;
    std::uint64_t declared_atoms = 0;

    textio::LineInput reader(path);
    std::string_view raw;
    while (reader.next(raw)) {
        const std::string_view line = quor_core::trim_white_space(raw);
        if (line.empty()) continue;
        const std::string_view word = first_word(line);
        if (word == "Masses") {
            section = Section::Masses;
            continue;
        }
        if (word == "Atoms") {
            section = Section::Atoms;
            hinted = style_from_hint(atom_style_hint(line));
            continue;
        }
        if (word == "Bonds") {
            section = Section::Bonds;
            continue;
        }
        if (word == "Angles" || word == "Dihedrals" || word == "Impropers" || word == "Velocities") {
            section = Section::Ignored;
            continue;
        }
        if (line[0] == '#') continue;

        switch (section) {
            case Section::Header: {
                // Of the header only the atom count is read: "{count} atoms".
                tokens.clear();
                quor_core::for_each_word(line, [&](std::string_view tok) { tokens.push_back(tok); });
                if (tokens.size() >= 2 && tokens[1] == "atoms") {
                    if (const auto count = quor_core::parse_usize(tokens[0])) declared_atoms = *count;
                }
                break;
            }
            case Section::Ignored: break;
            case Section::Masses: {
                const std::size_t hash = line.find('#');
                tokens.clear();
                quor_core::for_each_word(line.substr(0, hash), [&](std::string_view tok) { tokens.push_back(tok); });
                if (tokens.size() < 2) break;
                const auto type = quor_core::parse_i32(tokens[0]);
                const auto mass = quor_core::parse_f32(tokens[1]);
                if (!type || !mass) break;
                std::string element;
                if (hash != std::string_view::npos) {
                    std::string_view comment = line.substr(hash + 1);
                    comment = comment.substr(0, comment.find('#'));
                    element = std::string(first_word(comment));
                }
                if (element.empty()) {
                    element = quor_core::infer_element_from_mass(*mass).value_or("T" + std::to_string(*type));
                }
                type_elements[*type] = std::move(element);
                break;
            }
            case Section::Atoms: {
                tokens.clear();
                quor_core::for_each_word(line, [&](std::string_view tok) { tokens.push_back(tok); });
                if (tokens.size() < 5) break;
                AtomStyle style = hinted;
                if (style == AtomStyle::None) {
                    if (tokens.size() >= 7) style = AtomStyle::Full;
                    else if (tokens.size() == 6) style = quor_core::parse_i32(tokens[2]) ? AtomStyle::Molecular : AtomStyle::Charge;
                    else style = AtomStyle::Atomic;
                }
                const LammpsAtomLine parsed = parse_style(tokens, style);
                AtomRecord atom;
                const auto known = type_elements.find(parsed.type);
                atom.element = known != type_elements.end() ? known->second : "T" + std::to_string(parsed.type);
                atom.name = atom.element;
                atom.resname = "MOL";
                atom.chain = U'A';
                atom.resid = parsed.molecule;
                atom.mol_id = parsed.molecule;
                atom.charge = parsed.charge;
                atom.position = {parsed.x, parsed.y, parsed.z};
                id_to_index[parsed.id] = molecule.atoms.size();
                molecule.atoms.push_back(std::move(atom));
                break;
            }
            case Section::Bonds: {
                tokens.clear();
                quor_core::for_each_word(line, [&](std::string_view tok) { tokens.push_back(tok); });
                if (tokens.size() < 4) break;
                const auto a = quor_core::parse_i32(tokens[2]);
                const auto b = quor_core::parse_i32(tokens[3]);
                if (a && b) raw_bonds.emplace_back(*a, *b);
                break;
            }
        }
    }
    if (molecule.atoms.empty()) throw StructureError::parse("no atoms found in lammps data");
    textio::check_declared_atoms("lammps data", declared_atoms, molecule.atoms.size());
    for (const auto& [a, b] : raw_bonds) {
        const auto ia = id_to_index.find(a);
        const auto ib = id_to_index.find(b);
        if (ia != id_to_index.end() && ib != id_to_index.end()) molecule.bonds.emplace_back(ia->second, ib->second);
    }
    return molecule;
}

void write_lammps(const PackOutput& record, const std::string& path, float scale, float box_margin) {
    // The cell, in the restricted form of LAMMPS: a along x, b in the xy plane.
    const Mat3 cell = textio::gromacs_box(record, scale, box_margin);
    const float size = std::max({1.0f, std::fabs(cell[0][0]), std::fabs(cell[1][1]), std::fabs(cell[2][2])});
    const auto off = [&](float v) { return std::fabs(v) > 1e-6f * size; };
    if (off(cell[0][1]) || off(cell[0][2]) || off(cell[1][2])) {
        throw StructureError::invalid("lammps data needs a cell whose first vector lies along x and second in the xy plane");
    }
    const bool tilted = textio::has_off_diagonal(cell);
    for (const auto& [a, b] : record.bonds) {
        if (a >= record.atoms.size() || b >= record.atoms.size()) {
            throw StructureError::invalid("lammps bond references atom outside atom table");
        }
    }

    DirectFile file(path);
    // Types by element, in order of first appearance.
    std::vector<std::string> elements;
    std::unordered_map<std::string, std::size_t> type_of;
    std::vector<std::size_t> atom_types;
    atom_types.reserve(record.atoms.size());
    for (const AtomRecord& atom : record.atoms) {
        auto [it, inserted] = type_of.try_emplace(atom.element, elements.size() + 1);
        if (inserted) elements.push_back(atom.element);
        atom_types.push_back(it->second);
    }

    detail::ChunkedOutput out(file);
    std::string& text = out.text();
    const bool with_bonds = !record.bonds.empty();
    text += "vorn_pack lammps data\n\n";
    text += std::to_string(record.atoms.size()) + " atoms\n";
    if (with_bonds) text += std::to_string(record.bonds.size()) + " bonds\n";
    text += std::to_string(elements.size()) + " atom types\n";
    if (with_bonds) text += "1 bond types\n";
    text += '\n';
    static const char* const kAxes[3] = {" xlo xhi\n", " ylo yhi\n", " zlo zhi\n"};
    for (int k = 0; k < 3; ++k) {
        text += "0.0 ";
        detail::append_fixed(text, cell[k][k], 6);
        text += kAxes[k];
    }
    if (tilted) {
        for (float tilt : {cell[1][0], cell[2][0], cell[2][1]}) {
            detail::append_fixed(text, tilt, 6);
            text += ' ';
        }
        text += "xy xz yz\n";
    }
    text += "\nMasses\n\n";
    for (std::size_t t = 0; t < elements.size(); ++t) {
        // Elements without a tabulated mass keep the placeholder 1.0 (LAMMPS needs a positive mass).
        const float mass = quor_core::mass_for_element(elements[t]);
        text += std::to_string(t + 1) + ' ';
        if (mass > 0.0f) {
            detail::append_fixed(text, mass, 4);
        } else {
            text += "1.0";
        }
        text += " # " + elements[t] + "\n";
        out.maybe_flush();
    }
    text += "\nAtoms # full\n\n";
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        const AtomRecord& atom = record.atoms[i];
        text += std::to_string(i + 1);
        text += ' ';
        text += std::to_string(atom.mol_id < 2 ? 1 : atom.mol_id);
        text += ' ';
        text += std::to_string(atom_types[i]);
        text += ' ';
        detail::append_fixed(text, atom.charge, 4);
        for (float v : atom.position) {
            text += ' ';
            detail::append_fixed(text, v * scale, 6);
        }
        text += '\n';
        out.maybe_flush();
    }
    if (with_bonds) {
        text += "\nBonds\n\n";
        for (std::size_t i = 0; i < record.bonds.size(); ++i) {
            text += std::to_string(i + 1) + " 1 " + std::to_string(record.bonds[i].first + 1) + ' ' +
                    std::to_string(record.bonds[i].second + 1) + '\n';
            out.maybe_flush();
        }
    }
    out.flush();
    file.close();
}

}  // namespace vorn_structure
