#include "vorn_structure/pqr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "quor_core/elements.hpp"
#include "quor_core/math.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

// The cell of a CRYST1 line; none for a blank or cut record, the placeholder cell and the cell of
// zero edges, which stand for "no cell", and numbers that make no cell (noted).
std::optional<Mat3> parse_cryst1(std::string_view line, const textio::LineInput& input,
                                 quor_core::CellsReadAsNone& noted) {
    const auto parameters = quor_core::cryst1_parameters(line);
    if (!parameters) return std::nullopt;
    const auto [a, b, c, alpha_deg, beta_deg, gamma_deg] = *parameters;
    static constexpr const char* kNames[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
    static constexpr std::size_t kStarts[7] = {6, 15, 24, 33, 40, 47, 54};
    for (std::size_t k = 0; k < 6; ++k)
        input.finite((*parameters)[k], line.substr(kStarts[k], kStarts[k + 1] - kStarts[k]), kNames[k]);
    return textio::cell_read_unless_placeholder(a, b, c, alpha_deg, beta_deg, gamma_deg, noted);
}

float pqr_number(std::string_view token, const char* field) {
    const auto value = quor_core::parse_f32(token);
    if (!value) throw StructureError::parse(std::string("invalid pqr ") + field + " '" + std::string(token) + "'");
    return *value;
}

// GROMACS writes PQR atom lines in fixed columns with the chain glued to the residue name and the
// residue number right after it ("ATOM   5446 NA    NAB1341    3.940 ..."): blank columns 12 and
// 17, a residue name ending in column 20, the chain in column 21, the residue number right-aligned in
// columns 22-25 and a blank column 26. Such a line does not split into its fields at white space.
// Other producers keep column 21 blank (PDB layout) or hold no number ending in column 25 there.
bool is_gromacs_atom_line(std::string_view line) {
    if (line.size() < 27) return false;
    for (std::size_t i = 0; i < 27; ++i) {
        if (static_cast<unsigned char>(line[i]) >= 0x80) return false;
    }
    const auto blank = [&](std::size_t i) { return line[i] == ' '; };
    if (!blank(11) || !blank(16) || blank(19) || blank(20) || !blank(25)) return false;
    if (line[24] < '0' || line[24] > '9') return false;
    return quor_core::parse_i32(quor_core::trim_white_space(line.substr(21, 4))).has_value();
}

// The fields of an atom line in either layout; `numbers` are x, y, z, charge and radius.
struct AtomFields {
    std::string_view record, serial, name, resname, resid;
    char32_t chain;
    const std::string_view* numbers;
};

// Checks and converts the fields in the reader's order: serial, record, residue number, numbers.
void fill_atom(const AtomFields& f, AtomRecord& atom, const textio::LineInput& input) {
    parse_pqr_serial(f.serial);
    if (f.record != "ATOM" && f.record != "HETATM") {
        throw StructureError::parse("unsupported pqr record type: " + std::string(f.record));
    }
    // PDB2PQR glues an insertion code to the residue number ("36A"), as the PDB columns 23-27 hold it.
    std::string_view number = f.resid;
    std::optional<char32_t> insertion_code;
    if (number.size() > 1) {
        const char last = number.back(), before = number[number.size() - 2];
        if (((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z')) && before >= '0' && before <= '9') {
            insertion_code = static_cast<char32_t>(last);
            number.remove_suffix(1);
        }
    }
    const auto resid = quor_core::parse_i32(number);
    if (!resid) throw StructureError::parse("invalid pqr residue id '" + std::string(f.resid) + "'");
    atom.resid = *resid;
    atom.position = {input.finite(pqr_number(f.numbers[0], "x"), f.numbers[0], "x"),
                     input.finite(pqr_number(f.numbers[1], "y"), f.numbers[1], "y"),
                     input.finite(pqr_number(f.numbers[2], "z"), f.numbers[2], "z")};
    atom.charge = input.finite(pqr_number(f.numbers[3], "charge"), f.numbers[3], "charge");
    const float radius = input.finite(pqr_number(f.numbers[4], "radius"), f.numbers[4], "radius");
    atom.name = f.name;
    atom.resname = f.resname;
    atom.chain = f.chain;
    atom.record_kind = f.record == "HETATM" ? RecordKind::Hetatm : RecordKind::Atom;
    auto element = quor_core::infer_element_from_atom_name(atom.name, atom.resname);
    atom.element = element ? std::move(*element) : std::string("X");
    AtomDetails& details = atom.details.emplace();
    details.radius = radius;
    if (insertion_code) details.insertion_code = insertion_code;
}

void parse_gromacs_atom_line(std::string_view line, std::vector<std::string_view>& t, AtomRecord& atom,
                             const textio::LineInput& input) {
    quor_core::split_words(line.substr(26), t);
    if (t.size() != 5) throw StructureError::parse("invalid pqr atom line: " + std::string(line));
    auto field = [&](std::size_t start, std::size_t length) {
        return quor_core::trim_white_space(line.substr(start, length));
    };
    fill_atom({field(0, 6), field(6, 5), field(12, 4), field(17, 3), field(21, 4), static_cast<char32_t>(line[20]),
               t.data()},
              atom, input);
}

void parse_atom_line(std::string_view line, const std::vector<std::string_view>& t, AtomRecord& atom,
                     const textio::LineInput& input) {
    if (t.size() < 10) throw StructureError::parse("invalid pqr atom line: " + std::string(line));
    if (t.size() > 11) throw StructureError::parse("unsupported pqr atom layout: " + std::string(line));
    const bool with_chain = t.size() == 11;
    fill_atom({t[0], t[1], t[2], t[3], t[with_chain ? 5 : 4], with_chain ? textio::first_char(t[4]) : U'A',
               t.data() + t.size() - 5},
              atom, input);
}

}  // namespace

std::int32_t parse_pqr_serial(std::string_view text) {
    const auto v = quor_core::parse_i32(text);
    if (!v) throw StructureError::parse("invalid pqr serial '" + std::string(text) + "'");
    return *v;
}

std::int32_t parse_pqr_resid(std::string_view text) {
    const auto v = quor_core::parse_i32(text);
    if (!v) throw StructureError::parse("invalid pqr residue id '" + std::string(text) + "'");
    return *v;
}

MoleculeData read_pqr(const std::filesystem::path& path) {
    textio::LineInput input(path);
    MoleculeData molecule;
    std::vector<std::string_view> tokens;
    std::string_view line;
    while (input.next(line)) {
        try {
            if (line.starts_with("CRYST1")) {
                molecule.box = parse_cryst1(line, input, molecule.cells_read_as_none);
            } else if (line.starts_with("TER")) {
                if (!molecule.atoms.empty()) molecule.ter_after.push_back(molecule.atoms.size() - 1);
            } else if (line.starts_with("ATOM") || line.starts_with("HETATM")) {
                AtomRecord atom;
                if (is_gromacs_atom_line(line)) {
                    parse_gromacs_atom_line(line, tokens, atom, input);
                } else {
                    quor_core::split_words(line, tokens);
                    parse_atom_line(line, tokens, atom, input);
                }
                molecule.atoms.push_back(std::move(atom));
            }
        } catch (...) {
            input.rethrow_at_line();
        }
    }
    if (molecule.atoms.empty()) throw StructureError::parse(path.string() + ": no atoms found in pqr");
    std::sort(molecule.ter_after.begin(), molecule.ter_after.end());
    molecule.ter_after.erase(std::unique(molecule.ter_after.begin(), molecule.ter_after.end()),
                             molecule.ter_after.end());
    return molecule;
}

void write_pqr(const PackOutput& record, const std::filesystem::path& path, bool write_cell, float scale,
               float box_margin) {
    const std::string cryst1 = write_cell ? textio::cryst1_record(record, box_margin, scale, "pqr", path) : "";
    textio::OutputFile file(path);
    std::string& out = file.buffer();
    out += cryst1;

    std::size_t pending = 0;  // next entry of ter_after
    std::string resname_field;
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        const AtomRecord& atom = record.atoms[i];
        // PQR is read by white space: serials and residue numbers are written whole, wider than
        // their columns past 99,999 and 9,999 (as MDAnalysis writes them), with a blank before.
        const std::uint64_t serial = i + 1;
        const char32_t chain = atom.chain == U' ' ? U'A' : atom.chain;
        const std::int32_t resid = atom.resid;
        textio::append_left(out, atom.record_kind == RecordKind::Hetatm ? "HETATM" : "ATOM", 6);
        // A five-digit serial would touch HETATM.
        if ((atom.record_kind == RecordKind::Hetatm && serial >= 10000) || serial > 99999) out += ' ';
        textio::append_uint(out, serial, 5);
        out += ' ';
        textio::append_left(out, textio::first_bytes(quor_core::trim_white_space(atom.name), 4), 4);
        // Blanks keep a four-character name, the residue name, the chain and a four-digit residue
        // number apart, so that the line splits into its fields again.
        out += ' ';
        resname_field.clear();
        textio::append_right(resname_field, textio::first_bytes(quor_core::trim_white_space(atom.resname), 4), 4);
        out += resname_field;
        out += ' ';
        append_utf8_char(out, chain);
        out += ' ';
        textio::append_int(out, resid, 4);
        // An insertion code that is a letter follows the number, as PDB2PQR writes it (a digit
        // would read back as part of the number).
        if (atom.details && atom.details->insertion_code) {
            const char32_t code = *atom.details->insertion_code;
            if ((code >= U'A' && code <= U'Z') || (code >= U'a' && code <= U'z')) out += static_cast<char>(code);
        }
        for (int k = 0; k < 3; ++k) {
            out += ' ';
            textio::append_fixed(out, atom.position[k] * scale, 3, 8);
        }
        // Charges and radii keep every digit they have, so that a neutral system stays neutral.
        out += ' ';
        textio::append_fixed_exact(out, atom.charge, 4, 8);
        out += ' ';
        const float radius = atom.details && atom.details->radius ? *atom.details->radius : 0.0f;
        textio::append_fixed_exact(out, radius, 4, 7);
        out += '\n';

        if (pending < record.ter_after.size() && record.ter_after[pending] == i) {
            ++pending;
            out += "TER   ";
            if (serial + 1 > 99999) out += ' ';
            textio::append_uint(out, serial + 1, 5);
            out += "      ";
            out += resname_field;
            out += ' ';
            append_utf8_char(out, chain);
            if (resid > 9999 || resid < -999) out += ' ';
            textio::append_int(out, resid, 4);
            out += '\n';
        }
        file.flush_if_full();
    }
    out += "END\n";
    file.close();
}

}  // namespace vorn_structure
