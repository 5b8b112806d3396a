/*
 * Reads a LAMMPS data file into a molecule and writes a packed record as one. The reader goes
 * through the lines once: keywords switch the section, other lines are parsed and counted for it.
 * Velocities and bonds name atoms by id, so they are kept raw and joined to the atoms after the
 * last line, when the counts have been checked. The writer settles the cell, the bonds and the
 * atom types before it opens the file, then puts out header, masses, atoms, velocities and bonds
 * through a chunked buffer.
 */
#include "vorn_structure/lammps_data.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "line_tokens.hpp"
#include "quor_core/elements.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

// Lines under Ignored are not parsed but may still be counted, as those of Angles are.
enum class Section : std::uint8_t { Header, Masses, Atoms, Velocities, Bonds, Ignored };
// None means that the file named no style known here; the shape of the atom line then decides.
enum class AtomStyle : std::uint8_t { None, Full, Molecular, Charge, Atomic };

// Column positions of one atom style; -1 where the style has no such column.
struct StyleColumns {
    // Columns count from 0, where the atom id stands. x is the first of three neighbouring
    // coordinate columns.
    int molecule, type, charge, x;
    // Must be at least x + 3, as parse_style checks nothing else before it indexes: full needs 4 +
    // 3 = 7, atomic 2 + 3 = 5.
    std::size_t min_tokens;
    const char* short_message;  // for a hinted style whose line is too short
};

// Read as full, "7 2 1 -0.5 1.0 2.0 3.0" is atom 7 of molecule 2, type 1, charge -0.5, with x at
// column 4.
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
    // Guards the indexing below, also for a hinted style whose line is shorter than the hint
    // promises.
    if (tokens.size() < c.min_tokens) throw StructureError::parse(c.short_message);
    LammpsAtomLine line;
    const auto id = quor_core::parse_i32(tokens[0]);
    if (!id) throw StructureError::parse("bad atom id");
    line.id = *id;
    // The id and the coordinates must parse, or the line is refused. An unreadable molecule or
    // type becomes 1 instead, and an unreadable charge 0.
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

// Expects the lower-cased hint. An unlisted style, "bond" for example, gives None and is not an
// error.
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
    // Drops a second comment, so "Atoms # Full # note" gives "full".
    rest = rest.substr(0, rest.find('#'));
    std::string hint(quor_core::trim_white_space(rest));
    for (char& ch : hint) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return hint;
}

std::string_view first_word(std::string_view text) {
    std::string_view word;
    // The callback sees the later words too, so the flag keeps them from replacing the first. Text
    // without words gives an empty view.
    bool found = false;
    quor_core::for_each_word(text, [&](std::string_view tok) {
        if (!found) word = tok, found = true;
    });
    return word;
}

}  // namespace

// Fixes the style, so the number of tokens is not used to guess one; fewer than 6 is an error.
LammpsAtomLine parse_charge(std::span<const std::string_view> tokens) { return parse_style(tokens, AtomStyle::Charge); }

LammpsAtomLine parse_molecular(std::span<const std::string_view> tokens) {
    return parse_style(tokens, AtomStyle::Molecular);
}

namespace {

// Sections whose lines are counted against the header, in the order of `kCountNames`.
enum Counted : std::size_t { kAtoms, kVelocities, kMasses, kBonds, kAngles, kDihedrals, kImpropers, kCounted };
constexpr const char* kVelocityFields[3] = {"vx", "vy", "vz"};
// Indexed by Counted, as kSectionNames is, so all three must keep the same order. The header names
// are matched against this table; "velocities" has no header count and serves the error message.
constexpr const char* kCountNames[kCounted] = {"atoms", "velocities", "atom types", "bonds",
                                               "angles", "dihedrals", "impropers"};
constexpr const char* kSectionNames[kCounted] = {"Atoms", "Velocities", "Masses", "Bonds",
                                                 "Angles", "Dihedrals", "Impropers"};

// The name of a type without an element: "T" and its number.
std::string type_label(long long type) {
    std::string label(1, 'T');
    label += std::to_string(type);
    return label;
}

// The white-space-separated words of `line` before its first "#", into `words`.
void words_before_comment(std::string_view line, std::vector<std::string_view>& words) {
    words.clear();
    quor_core::for_each_word(line.substr(0, line.find('#')), [&](std::string_view word) { words.push_back(word); });
}

// Section keywords of a data file that this reader does not read: coefficient sections ("Pair
// Coeffs", "Bond Coeffs", ...) and the body sections of other atom styles.
bool other_section(std::string_view line, std::string_view word) {
    if (word == "Ellipsoids" || word == "Lines" || word == "Triangles" || word == "Bodies" || word == "CMAP") {
        return true;
    }
    std::string_view second;
    int index = 0;
    // The comment is cut off first, so "Coeffs" counts only as the second word before a "#", as in
    // "Pair Coeffs # lj/cut".
    quor_core::for_each_word(line.substr(0, line.find('#')), [&](std::string_view tok) {
        if (index++ == 1) second = tok;
    });
    return second == "Coeffs";
}

}  // namespace

MoleculeData read_lammps_data(const std::string& path) {
    Section section = Section::Header;
    Counted counted = kCounted;  // the counted section in force, if any
    AtomStyle hinted = AtomStyle::None;
    std::unordered_map<std::int32_t, std::string> type_elements;
    std::unordered_map<std::int32_t, float> type_masses;
    // Ids may come in any order and with gaps, so they are mapped to positions in the atom list.
    // If an id is repeated, the last atom with it is the one found.
    std::unordered_map<std::int32_t, std::size_t> id_to_index;
    std::vector<std::int32_t> atom_types;
    std::vector<std::pair<std::int32_t, std::array<float, 3>>> raw_velocities;
    std::vector<std::pair<std::int32_t, std::int32_t>> raw_bonds;
    MoleculeData molecule;
    std::vector<std::string_view> tokens;
    // Empty means that the header gave no count, which is not the same as a declared 0: for the
    // sections after Atoms, an empty one skips the check.
    std::optional<std::uint64_t> declared[kCounted];
    std::uint64_t held[kCounted] = {};
    bool seen[kCounted] = {};
    std::optional<float> bounds[3];
    float tilts[3] = {};  // xy, xz, yz

    // Leaves held as it is, so a section that appears twice adds up its lines.
    const auto enter = [&](Section next, Counted c) {
        section = next;
        counted = c;
        if (c != kCounted) seen[c] = true;
    };

    textio::LineInput reader(path);
    std::string_view raw;
    while (reader.next(raw)) {
        const std::string_view line = quor_core::trim_white_space(raw);
        if (line.empty()) continue;
        const std::string_view word = first_word(line);
        if (word == "Masses") {
            enter(Section::Masses, kMasses);
            continue;
        }
        if (word == "Atoms") {
            enter(Section::Atoms, kAtoms);
            hinted = style_from_hint(atom_style_hint(line));
            continue;
        }
        if (word == "Bonds") {
            enter(Section::Bonds, kBonds);
            continue;
        }
        if (word == "Velocities") {
            enter(Section::Velocities, kVelocities);
            continue;
        }
        if (word == "Angles" || word == "Dihedrals" || word == "Impropers") {
            enter(Section::Ignored, word == "Angles" ? kAngles : word == "Dihedrals" ? kDihedrals : kImpropers);
            continue;
        }
        // Left out in the header, where a free title such as "New Coeffs" would otherwise be taken
        // for a section. These sections have no count to meet, hence kCounted.
        if (section != Section::Header && other_section(line, word)) {
            enter(Section::Ignored, kCounted);
            continue;
        }
        // Comes before the counting, so that comment lines, like blank ones, do not add to a
        // section's total.
        if (line[0] == '#') continue;
        if (counted != kCounted) ++held[counted];

        switch (section) {
            case Section::Header: {
                // Counts: "{n} atoms", "{n} bonds", ..., "{n} atom types".
                words_before_comment(line, tokens);
                // Leaves the switch, not the loop: a short title or a lone word is passed over.
                if (tokens.size() < 2) break;
                // Box: "{lo} {hi} xlo xhi" (and y, z), "{xy} {xz} {yz} xy xz yz".
                if (tokens.size() >= 4 && tokens[3].size() == 3 && tokens[3][1] == 'h' && tokens[3][2] == 'i' &&
                    tokens[2].size() == 3 && tokens[2].substr(1) == "lo" && tokens[2][0] == tokens[3][0]) {
                    // Maps x, y and z to 0, 1 and 2, so "-5.0 25.0 xlo xhi" puts 30 into
                    // bounds[0]. The range test below drops other letters.
                    const int k = tokens[2][0] - 'x';
                    const auto lo = quor_core::parse_f32(tokens[0]);
                    const auto hi = quor_core::parse_f32(tokens[1]);
                    if (k >= 0 && k < 3 && lo && hi) {
                        // Checked in a fixed order: with both bounds bad, the upper one is named.
                        const float upper = reader.finite(*hi, tokens[1], tokens[3]);
                        const float lower = reader.finite(*lo, tokens[0], tokens[2]);
                        // The length is what the cell keeps: it must be finite too.
                        const std::string both = std::string(tokens[0]) + " " + std::string(tokens[1]);
                        bounds[k] = reader.finite(upper - lower, both, std::string(tokens[2]) + " " + std::string(tokens[3]));
                    }
                    break;
                }
                if (tokens.size() >= 6 && tokens[3] == "xy" && tokens[4] == "xz" && tokens[5] == "yz") {
                    for (int k = 0; k < 3; ++k)
                        if (const auto tilt = quor_core::parse_f32(tokens[k])) tilts[k] = reader.finite(*tilt, tokens[k], tokens[3 + k]);
                    break;
                }
                const auto count = quor_core::parse_usize(tokens[0]);
                if (!count) break;
                std::string_view what = tokens[1];
                // "2 atom types" splits into three words, so the name is put together again to
                // match the table. "1 bond types" yields "bond", which matches nothing and is
                // ignored.
                if (what == "atom" && tokens.size() >= 3 && tokens[2] == "types") what = "atom types";
                for (std::size_t c = 0; c < kCounted; ++c) {
                    // The velocity count is not taken from the header; it is set from the number
                    // of atoms after reading.
                    if (c != kVelocities && what == kCountNames[c]) declared[c] = *count;
                }
                break;
            }
            case Section::Ignored: break;
            case Section::Masses: {
                const std::size_t hash = line.find('#');
                tokens.clear();
                quor_core::for_each_word(line.substr(0, hash), [&](std::string_view tok) { tokens.push_back(tok); });
                // A line with fewer than two words gives empty values here, so it ends in the same
                // error as an unreadable number.
                const auto type = tokens.size() >= 2 ? quor_core::parse_i32(tokens[0]) : std::nullopt;
                const auto mass = tokens.size() >= 2 ? quor_core::parse_f32(tokens[1]) : std::nullopt;
                if (!type || !mass) throw StructureError::parse("bad lammps mass line '" + std::string(line) + "'");
                std::string element;
                if (hash != std::string_view::npos) {
                    std::string_view comment = line.substr(hash + 1);
                    comment = comment.substr(0, comment.find('#'));
                    // The first word of the comment is taken as it stands: "1 12.011 # C aromatic"
                    // names type 1 "C".
                    element = std::string(first_word(comment));
                }
                if (element.empty()) {
                    // Without a comment the mass decides, and if no element fits it, type 3 is
                    // called "T3".
                    element = quor_core::infer_element_from_mass(*mass).value_or(type_label(*type));
                }
                type_elements[*type] = std::move(element);
                type_masses[*type] = *mass;
                break;
            }
            case Section::Atoms: {
                tokens.clear();
                quor_core::for_each_word(line, [&](std::string_view tok) { tokens.push_back(tok); });
                if (tokens.size() < 5) throw StructureError::parse("bad lammps atom line '" + std::string(line) + "'");
                AtomStyle style = hinted;
                if (style == AtomStyle::None) {
                    // Without a hint the token count decides. Molecular and charge lines both have
                    // 6, so the third word settles it: "1 1 2 0.0 0.0 0.0" has an integer type
                    // there and is molecular, "1 2 -0.5 0.0 0.0 0.0" has a charge.
                    if (tokens.size() >= 7) style = AtomStyle::Full;
                    else if (tokens.size() == 6) style = quor_core::parse_i32(tokens[2]) ? AtomStyle::Molecular : AtomStyle::Charge;
                    else style = AtomStyle::Atomic;
                }
                const LammpsAtomLine parsed = parse_style(tokens, style);
                AtomRecord atom;
                const auto known = type_elements.find(parsed.type);
                // Looked up now, so an element name from Masses reaches the atom if that section
                // came earlier; otherwise the atom gets its type label.
                atom.element = known != type_elements.end() ? known->second : type_label(parsed.type);
                atom.name = atom.element;
                atom.resname = "MOL";
                atom.chain = U'A';
                // The molecule number doubles as the residue number. write_lammps puts the residue
                // number in that column, so it survives a round trip.
                atom.resid = parsed.molecule;
                atom.mol_id = parsed.molecule;
                atom.charge = parsed.charge;
                {
                    // The column is looked up again to hand the check the token beside its parsed
                    // number.
                    const int x = columns_of(style).x;
                    atom.position = {reader.finite(parsed.x, tokens[x], "x"), reader.finite(parsed.y, tokens[x + 1], "y"),
                                     reader.finite(parsed.z, tokens[x + 2], "z")};
                }
                atom.type = std::to_string(parsed.type);
                // Must come before the push_back below: the size is then the index the new atom
                // will get.
                id_to_index[parsed.id] = molecule.atoms.size();
                atom_types.push_back(parsed.type);
                molecule.atoms.push_back(std::move(atom));
                break;
            }
            case Section::Velocities: {
                words_before_comment(line, tokens);
                std::optional<std::int32_t> id;
                std::array<float, 3> v{};
                // The id is assigned inside the condition, so ok can be true only if it holds a
                // value; the use of *id further down relies on this.
                bool ok = tokens.size() >= 4 && (id = quor_core::parse_i32(tokens[0]));
                for (int k = 0; ok && k < 3; ++k) {
                    const auto x = quor_core::parse_f32(tokens[1 + k]);
                    ok = x.has_value();
                    // Real units (ångström per femtosecond), kept in ångström per picosecond.
                    if (ok) v[k] = reader.finite(*x, tokens[1 + k], kVelocityFields[k], 1000.0f);
                }
                if (!ok) throw StructureError::parse("bad lammps velocity line '" + std::string(line) + "'");
                raw_velocities.emplace_back(*id, v);
                break;
            }
            case Section::Bonds: {
                words_before_comment(line, tokens);
                // A bond line holds its own number, a type and two atom ids: "1 1 5 6" joins atoms
                // 5 and 6. The bond type is not kept.
                const auto a = tokens.size() >= 4 ? quor_core::parse_i32(tokens[2]) : std::nullopt;
                const auto b = tokens.size() >= 4 ? quor_core::parse_i32(tokens[3]) : std::nullopt;
                if (!a || !b) throw StructureError::parse("bad lammps bond line '" + std::string(line) + "'");
                raw_bonds.emplace_back(*a, *b);
                break;
            }
        }
    }
    if (molecule.atoms.empty()) throw StructureError::parse("no atoms found in lammps data");
    textio::check_declared_atoms("lammps data", declared[kAtoms].value_or(0), molecule.atoms.size());
    // Every other count of the header is met by its section, line for line: a file cut short
    // or padded is refused. A Velocities section holds one line per atom.
    if (seen[kVelocities]) declared[kVelocities] = molecule.atoms.size();
    // Starts after kAtoms, whose count has been dealt with above.
    for (std::size_t c = kVelocities; c < kCounted; ++c) {
        if (!declared[c]) continue;
        const std::uint64_t want = *declared[c];
        // A file may declare atom types and have no Masses section at all. No other section has
        // this leave: 5 declared bonds without a Bonds section fail, as 0 is not 5.
        if (held[c] == want || (!seen[c] && c == kMasses)) continue;
        throw StructureError::parse("lammps data declares " + std::to_string(want) + " " + kCountNames[c] +
                                    " but its " + kSectionNames[c] + " section holds " + std::to_string(held[c]));
    }
    // Masses are joined here and not while the atoms are read, so they apply even if their section
    // stands after Atoms. Types without one leave the atom's mass as it was.
    for (std::size_t i = 0; i < molecule.atoms.size(); ++i) {
        const auto mass = type_masses.find(atom_types[i]);
        if (mass != type_masses.end()) molecule.atoms[i].mass = mass->second;
    }
    // Velocities, already in ångström per picosecond.
    for (const auto& [id, v] : raw_velocities) {
        const auto at = id_to_index.find(id);
        // A velocity for an id that no atom has is passed over.
        if (at == id_to_index.end()) continue;
        molecule.atoms[at->second].velocity = Vec3{v[0], v[1], v[2]};
    }
    // The cell of the header: a along x, b in the xy plane.
    if (bounds[0] && bounds[1] && bounds[2] && *bounds[0] > 0.0f && *bounds[1] > 0.0f && *bounds[2] > 0.0f) {
        // Set only if all three lengths are known and positive, else the molecule has no cell. The
        // rows are the cell vectors, so with lengths of 30 a tilt xy of 2 makes the second one (2,
        // 30, 0).
        molecule.box = Mat3{{{*bounds[0], 0.0f, 0.0f}, {tilts[0], *bounds[1], 0.0f}, {tilts[1], tilts[2], *bounds[2]}}};
    }
    // Turns file ids into positions in the atom list. A bond with an unknown end is left out.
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
    // The tolerance grows with the longest diagonal entry and never falls below that for 1: in a
    // cell of side 100, up to 0.0001 above the diagonal passes as rounding.
    const float size = std::max({1.0f, std::fabs(cell[0][0]), std::fabs(cell[1][1]), std::fabs(cell[2][2])});
    const auto off = [&](float v) { return std::fabs(v) > 1e-6f * size; };
    if (off(cell[0][1]) || off(cell[0][2]) || off(cell[1][2])) {
        throw StructureError::invalid("lammps data needs a cell whose first vector lies along x and second in the xy plane");
    }
    const bool tilted = textio::has_off_diagonal(cell);
    // Bonds hold positions counted from 0, so an index equal to the number of atoms is already
    // outside.
    for (const auto& [a, b] : record.bonds) {
        if (a >= record.atoms.size() || b >= record.atoms.size()) {
            throw StructureError::invalid("lammps bond references atom outside atom table");
        }
    }

    // Atom types: the type numbers as read when every atom carries one (a data file read back),
    // else one type per distinct pair of atom type and element, in order of first appearance.
    std::vector<std::size_t> atom_types;
    atom_types.reserve(record.atoms.size());
    bool numbered = !record.atoms.empty();
    for (const AtomRecord& atom : record.atoms) {
        const auto n = quor_core::parse_i32(atom.type);
        // The largest number sets the length of the type table and of the Masses section, so the
        // upper limit keeps one huge number from swelling both. One unsuitable atom makes all of
        // them fall back to new numbers.
        if (!n || *n < 1 || *n > 1'000'000) {
            numbered = false;
            break;
        }
        atom_types.push_back(static_cast<std::size_t>(*n));
    }
    std::size_t n_types = 0;
    if (numbered) {
        // Numbers may have gaps: types 1 and 3 give 3, and type 2 is still written, with the
        // placeholder mass and the label "T2". The list is not empty here, as numbered starts
        // false without atoms.
        n_types = *std::max_element(atom_types.begin(), atom_types.end());
    } else {
        atom_types.clear();
        std::map<std::pair<std::string, std::string>, std::size_t> type_of;
        for (const AtomRecord& atom : record.atoms) {
            // The size is taken before the insertion, so the first pair gets 1. For a pair already
            // present nothing is inserted and its old number is used.
            auto [it, inserted] = type_of.try_emplace({atom.type, atom.element}, type_of.size() + 1);
            atom_types.push_back(it->second);
        }
        n_types = type_of.size();
    }
    // Each type's element and mass from its first atom: the atom's own mass, else the element's.
    std::vector<const AtomRecord*> type_atom(n_types + 1, nullptr);
    // Slot 0 stays unused because types start at 1, and a number that no atom has keeps a null
    // pointer. The pointers refer into record, which does not change here.
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        if (!type_atom[atom_types[i]]) type_atom[atom_types[i]] = &record.atoms[i];
    }
    // One atom with a velocity is enough to write the section, as it needs a line for every atom.
    const bool with_velocities = std::any_of(record.atoms.begin(), record.atoms.end(),
                                             [](const AtomRecord& a) { return a.velocity.has_value(); });

    // Opening empties an existing file, so the cell and the bonds are checked above, while
    // refusing them still costs nothing.
    DirectFile file(path);
    detail::ChunkedOutput out(file);
    std::string& text = out.text();
    const bool with_bonds = !record.bonds.empty();
    text += "vorn_pack lammps data\n\n";
    text += std::to_string(record.atoms.size()) + " atoms\n";
    if (with_bonds) text += std::to_string(record.bonds.size()) + " bonds\n";
    text += std::to_string(n_types) + " atom types\n";
    // Every bond is written with type 1, which the Bonds section below must match.
    if (with_bonds) text += "1 bond types\n";
    text += '\n';
    static const char* const kAxes[3] = {" xlo xhi\n", " ylo yhi\n", " zlo zhi\n"};
    for (int k = 0; k < 3; ++k) {
        // The box starts at 0, so the upper bound equals the length that read_lammps_data works
        // out.
        text += "0.0 ";
        detail::append_fixed(text, cell[k][k], 6);
        text += kAxes[k];
    }
    if (tilted) {
        // Follows the order xy xz yz, which are the entries below the diagonal; those above it
        // were found negligible.
        for (float tilt : {cell[1][0], cell[2][0], cell[2][1]}) {
            detail::append_fixed(text, tilt, 6);
            text += ' ';
        }
        text += "xy xz yz\n";
    }
    text += "\nMasses\n\n";
    for (std::size_t t = 1; t <= n_types; ++t) {
        // Without a mass of its own or a tabulated one a type keeps the placeholder 1.0 (LAMMPS
        // needs a positive mass); masses are written with every digit they were read with.
        const AtomRecord* atom = type_atom[t];
        float mass = 0.0f;
        if (atom) mass = atom->mass && *atom->mass > 0.0f ? *atom->mass : quor_core::mass_for_element(atom->element);
        text += std::to_string(t) + ' ';
        text += mass > 0.0f ? textio::shortest_decimal(mass) : std::string("1.0");
        text += " # ";
        // The comment carries the element, and read_lammps_data takes it from there when the file
        // is read back.
        text += atom && !atom->element.empty() ? atom->element : type_label(static_cast<long long>(t));
        text += '\n';
        out.maybe_flush();
    }
    text += "\nAtoms # full\n\n";
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        const AtomRecord& atom = record.atoms[i];
        text += std::to_string(i + 1);
        text += ' ';
        // A negative residue number becomes 0.
        text += std::to_string(std::max(atom.resid, 0));  // molecule IDs: the residue numbers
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
    if (with_velocities) {
        // Real units: ångström per femtosecond.
        text += "\nVelocities\n\n";
        for (std::size_t i = 0; i < record.atoms.size(); ++i) {
            // Atoms without a velocity get zeros, which keeps one line per atom, the number the
            // reader asks for.
            const Vec3 v = record.atoms[i].velocity.value_or(Vec3{});
            text += std::to_string(i + 1);
            for (float c : v) {
                text += ' ';
                // Undoes the factor 1000 of the reader: 2 in memory is written as 0.002.
                text += textio::shortest_decimal(c / 1000.0f);
            }
            text += '\n';
            out.maybe_flush();
        }
    }
    if (with_bonds) {
        text += "\nBonds\n\n";
        for (std::size_t i = 0; i < record.bonds.size(); ++i) {
            // Atom ids start at 1 in the file, so a first bond between positions 0 and 4 becomes
            // "1 1 1 5".
            text += std::to_string(i + 1) + " 1 " + std::to_string(record.bonds[i].first + 1) + ' ' +
                    std::to_string(record.bonds[i].second + 1) + '\n';
            out.maybe_flush();
        }
    }
    // The last piece of text may still be waiting in out, so it has to be written before the file
    // is closed.
    out.flush();
    file.close();
}

}  // namespace vorn_structure
