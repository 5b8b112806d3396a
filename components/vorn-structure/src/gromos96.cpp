/*
 * Reads and writes GROMOS96 text, with nanometres in the file and ångström in memory. The reader
 * is a small state machine: a keyword line sets the mode, and the lines after it are parsed by
 * that mode into atoms or the cell. The writer first checks that the numbers fit their columns,
 * then puts out the title, the positions and the box, leaving the change of unit to the scale it
 * is given.
 */
#include "vorn_structure/gromos96.hpp"

#include <vector>

#include "quor_core/elements.hpp"
#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

// Ignore covers both the skipped blocks and the stretch between an END and the next keyword.
enum class Mode { Ignore, Position, PositionRed, Box };

// Returns false and leaves the mode alone for a line that is data. A block name not listed here is
// no keyword either: after an END the mode is Ignore, so such a block is skipped line by line up
// to the next keyword.
bool keyword_mode(std::string_view line, Mode& mode) {
    if (line == "TITLE" || line == "TIMESTEP" || line == "VELOCITY" || line == "VELOCITYRED" || line == "END") {
        mode = Mode::Ignore;
    } else if (line == "POSITION") {
        mode = Mode::Position;
    } else if (line == "POSITIONRED") {
        mode = Mode::PositionRed;
    } else if (line == "BOX") {
        mode = Mode::Box;
    } else {
        return false;
    }
    return true;
}

// A length in nm, as a finite number of ångström.
float coordinate(std::string_view token, const char* message, const textio::LineInput& input, std::string_view field) {
    const auto v = quor_core::parse_f32(token);
    if (!v) throw StructureError::parse(message);
    // The factor 10 takes nanometres to ångström, so "1.25" comes back as 12.5.
    return input.finite(*v, token, field, 10.0f);
}

// Full position line: residue number, residue name, atom name, atom number, x, y, z.
void parse_position_line(std::string_view line, const std::vector<std::string_view>& words, AtomRecord& atom,
                         const textio::LineInput& input) {
    // Fields are split at white space, not by column. The fourth word, the atom number, is not
    // read, and words after the seventh are ignored.
    if (words.size() < 7) throw StructureError::parse("invalid gromos96 POSITION line: " + std::string(line));
    const auto resid = quor_core::parse_i32(words[0]);
    if (!resid) throw StructureError::parse("bad gromos96 residue id");
    atom.resid = *resid;
    atom.resname = words[1];
    atom.name = words[2];
    atom.position = {coordinate(words[4], "bad gromos96 x", input, "x"), coordinate(words[5], "bad gromos96 y", input, "y"),
                     coordinate(words[6], "bad gromos96 z", input, "z")};
    // The line has no element field, so the element is inferred from the two names, which must be
    // set by now; "X" stands for an unknown one.
    auto element = quor_core::infer_element_from_atom_name(atom.name, atom.resname);
    atom.element = element ? std::move(*element) : std::string("X");
}

}  // namespace

MoleculeData read_gromos96(const std::filesystem::path& path) {
    textio::LineInput input(path);
    MoleculeData molecule;
    Mode mode = Mode::Ignore;
    std::vector<std::string_view> words;
    std::string_view raw;
    // The title is free text, in whatever encoding its writer used (gmx trjconv copies it from the
    // run's input); every other line is checked to be UTF-8.
    bool title = false;
    // The flag chooses how the next line is read, so it is set on the TITLE line itself and holds
    // until another keyword is met.
    while (title ? input.next_unchecked(raw) : input.next(raw)) {
        const std::string_view line = quor_core::trim_white_space(raw);
        if (line.empty()) continue;
        if (keyword_mode(line, mode)) {
            title = line == "TITLE";
            continue;
        }
        switch (mode) {
            case Mode::Ignore: break;
            case Mode::Position: {
                quor_core::split_words(line, words);
                // The record is added first and filled in place. If parsing throws, the whole
                // local molecule is dropped, so no half-filled atom gets out.
                AtomRecord& atom = molecule.atoms.emplace_back();
                parse_position_line(line, words, atom, input);
                break;
            }
            case Mode::PositionRed: {
                quor_core::split_words(line, words);
                if (words.size() < 3) {
                    throw StructureError::parse("invalid gromos96 POSITIONRED line: " + std::string(line));
                }
                const Vec3 position{coordinate(words[0], "bad gromos96 x", input, "x"),
                                    coordinate(words[1], "bad gromos96 y", input, "y"),
                                    coordinate(words[2], "bad gromos96 z", input, "z")};
                // This block carries coordinates only, so names are made up from a number that
                // starts at 1: "X1", "X2" and so on.
                const std::size_t index = molecule.atoms.size() + 1;
                AtomRecord& atom = molecule.atoms.emplace_back();
                atom.position = position;
                atom.name.assign(1, 'X');
                atom.name.append(std::to_string(index));
                atom.element.assign(1, 'X');
                atom.resname.assign("MOL");
                break;
            }
            case Mode::Box: {
                quor_core::split_words(line, words);
                float v[9];
                // Words past the ninth are still parsed but not stored, which keeps v within
                // bounds; the count is judged after the loop.
                for (std::size_t k = 0; k < words.size(); ++k) {
                    const auto value = quor_core::parse_f32(words[k]);
                    if (!value) throw StructureError::parse("bad gromos96 box value");
                    if (k < 9) v[k] = input.finite(*value, words[k], "box", 10.0f);
                }
                // v is not initialised, so its entries may be read only once the word count shows
                // they were filled.
                if (words.size() == 3) {
                    molecule.box = Mat3{{{v[0], 0.0f, 0.0f}, {0.0f, v[1], 0.0f}, {0.0f, 0.0f, v[2]}}};
                } else if (words.size() == 9) {
                    // The file lists the diagonal first, then xy xz yx yz zx zy. "5 5 5 0 0 1 0 2
                    // 3" gives the rows (50, 0, 0), (10, 50, 0) and (20, 30, 50) in ångström.
                    molecule.box = Mat3{{{v[0], v[3], v[4]}, {v[5], v[1], v[6]}, {v[7], v[8], v[2]}}};
                } else {
                    throw StructureError::parse("gromos96 BOX section must have 3 or 9 values");
                }
                break;
            }
        }
    }
    if (molecule.atoms.empty()) throw StructureError::parse("no atoms found in gromos96");
    return molecule;
}

void write_box_section(std::string& out, const PackOutput& record, float scale, float box_margin) {
    const Mat3 box = textio::gromacs_box(record, scale, box_margin);
    out += "BOX\n";
    textio::append_fixed(out, box[0][0], 9, 15);
    textio::append_fixed(out, box[1][1], 9, 15);
    textio::append_fixed(out, box[2][2], 9, 15);
    // A rectangular cell gets three values, any other nine, in the order that read_gromos96
    // expects.
    if (textio::has_off_diagonal(box)) {
        const float rest[6] = {box[0][1], box[0][2], box[1][0], box[1][2], box[2][0], box[2][1]};
        for (float v : rest) textio::append_fixed(out, v, 9, 15);
    }
    // The values share one line, so the break comes before END.
    out += "\nEND\n";
}

void write_gromos96(const PackOutput& record, const std::filesystem::path& path, float scale, float box_margin) {
    // Every value leaves a blank in its 15 columns, so that the fields stay apart (readers, gmx's
    // among them, split them at white space). Checked before the file is made.
    textio::check_fixed_columns(record, "gromos96", scale, box_margin, 9, 14, true);
    textio::OutputFile file(path);
    std::string& out = file.buffer();
    out += "TITLE\nvorn_pack\nEND\nPOSITION\n";
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        const AtomRecord& atom = record.atoms[i];
        textio::append_int(out, textio::five_column_resid(atom.resid), 5);
        out += ' ';
        textio::append_left(out, textio::first_bytes(quor_core::trim_white_space(atom.resname), 5), 5);
        out += ' ';
        textio::append_left(out, textio::first_bytes(quor_core::trim_white_space(atom.name), 5), 5);
        // Wraps to stay within seven digits: atom 10,000,000 is written as 0. The reader above
        // skips this field, so nothing is lost on reading back.
        textio::append_uint(out, (i + 1) % 10'000'000, 7);
        textio::append_fixed(out, atom.position[0] * scale, 9, 15);
        textio::append_fixed(out, atom.position[1] * scale, 9, 15);
        textio::append_fixed(out, atom.position[2] * scale, 9, 15);
        out += '\n';
        file.flush_if_full();
    }
    out += "END\n";
    write_box_section(out, record, scale, box_margin);
    file.close();
}

}  // namespace vorn_structure
