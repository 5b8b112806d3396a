/*
 * Reads PDB files into molecule data and writes packed systems back as fixed-column PDB text. On
 * reading, atoms pass one at a time from the core parser through a sink, while bonds, TER
 * positions and the cell come back together at the end; reading a whole molecule is the same path
 * with a sink that collects. On writing, the record is checked against the column widths before
 * the file is opened, then the cell, the atoms with their TER lines, the CONECT lines and END
 * follow in that order. The numbering mode set by the entry point decides whether large serials
 * and residue ids are refused, written in hexadecimal or wrapped.
 */
#include "vorn_structure/pdb.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "input_stream.hpp"
#include "quor_core/elements.hpp"
#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

using textio::append_fixed;
using textio::append_hex;
using textio::append_int;
using textio::append_right;
using quor_core::trim_white_space;

// ---- reading ----

namespace {

// The record of one parsed atom.
AtomRecord atom_record(quor_core::PdbAtom&& a) {
    AtomRecord r;
    r.name = std::move(a.name);
    r.element = std::move(a.element);
    r.resname = a.resname.empty() ? std::string("MOL") : std::move(a.resname);
    r.segid = std::move(a.segid);
    r.chain = a.chain;  // a blank chain stays blank, so that it is written back blank
    r.resid = a.resid;
    r.charge = a.partial_charge.value_or(0.0f);
    r.position = {a.x, a.y, a.z};
    r.mol_id = 1;
    r.record_kind = a.hetatm ? RecordKind::Hetatm : RecordKind::Atom;
    // The detail block is created for every atom read, even when its optional values are unset, so
    // the writer has to test each value and not just the block.
    AtomDetails& d = r.details.emplace();
    // A blank charge column leaves the value unset, which the writer turns back into two blanks.
    if (!a.charge.empty()) d.formal_charge = std::move(a.charge);
    d.occupancy = a.occupancy;
    d.b_factor = a.b_factor;
    d.alt_loc = a.alt_loc;
    d.insertion_code = a.insertion_code;
    return r;
}

}  // namespace

// The returned molecule holds no atoms: they go to the sink alone, while its bonds and TER
// positions refer to them by index. A sink that drops or reorders atoms must therefore map those
// indices itself. If the read throws, atoms already passed to the sink are not taken back.
MoleculeData read_pdb_each_atom(const std::filesystem::path& path, const PdbReadOptions& options,
                                const std::function<void(AtomRecord&&)>& sink) {
    textio::InputStream input(path);
    quor_core::PdbParseOptions parse_options;
    parse_options.read_conect = options.read_conect;
    parse_options.conect_fixed_columns = options.conect_fixed_columns;
    parse_options.record_ter = options.record_ter;
    parse_options.strict = options.strict;
    parse_options.first_model_only = options.first_model_only;
    parse_options.pdbqt = options.pdbqt;
    parse_options.source_name = path.string();

    quor_core::PdbParseResult parsed;
    try {
        parsed = quor_core::parse_pdb_reader(input.stream(), parse_options,
                                             [&](quor_core::PdbAtom&& atom) { sink(atom_record(std::move(atom))); });
    } catch (const quor_core::TrajError& e) {
        // Reading failures (including text that is not UTF-8) stay I/O errors; everything the
        // parser refuses is a parse error with the parser's message.
        if (e.kind() == quor_core::TrajError::Kind::Io) throw textio::from_traj_error(e);
        throw StructureError::parse(e.message());
    }

    MoleculeData molecule;
    molecule.bonds.reserve(parsed.bonds.size());
    for (const auto& [p, q] : parsed.bonds) molecule.bonds.emplace_back(p, q);
    // Bonds that CONECT records list more than once are multiple bonds: their orders are kept as
    // the bond types ("1", "2", "3"), as a MOL2 file gives them.
    for (const std::uint8_t order : parsed.bond_orders) molecule.bond_types.push_back(std::to_string(order));
    molecule.ter_after.assign(parsed.ter_indices.begin(), parsed.ter_indices.end());
    // The cell of the first model's CRYST1 record; the placeholder cell is none.
    if (!parsed.cryst1.empty()) molecule.box = textio::cryst1_cell(parsed.cryst1, molecule.cells_read_as_none);
    return molecule;
}

MoleculeData read_pdb_with_options(const std::filesystem::path& path, const PdbReadOptions& options) {
    std::vector<AtomRecord> atoms;
    // The atoms are collected in a separate vector because the molecule does not exist until the
    // call that fills the sink has returned.
    MoleculeData molecule = read_pdb_each_atom(path, options, [&](AtomRecord&& atom) { atoms.push_back(std::move(atom)); });
    molecule.atoms = std::move(atoms);
    return molecule;
}

// Returns matching lines whole, in file order. The record name is compared as a case-sensitive
// prefix from the first column, so "ATOM" does not match a HETATM line, and an empty name matches
// every line.
std::vector<std::string> read_pdb_record_lines(const std::filesystem::path& path, std::string_view record) {
    textio::InputStream input(path);
    std::vector<std::string> out;
    std::string line;
    try {
        while (std::getline(input.stream(), line)) {
            // std::getline removes the newline but leaves the carriage return of a CRLF file.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with(record)) out.push_back(line);
        }
    } catch (const quor_core::TrajError& e) {
        throw textio::from_traj_error(e);
    }
    // The loop ends the same way at the end of the file and on a failed read; without this test a
    // partly read file would pass for a complete one.
    if (input.stream().bad()) throw StructureError::io_errno(EIO, path.string());
    return out;
}

// ---- writing ----

namespace {

// The largest number that fits the five serial columns in decimal.
constexpr std::size_t kMaxDecimalAtoms = 99'999;

enum class Numbering { Decimal, Hexadecimal, Wrapped };

// The coordinate columns hold -999.999 to 9999.999: a wider number would push the rest of the
// line out of its columns, and no reader could read the line again. A NaN passes.
void check_written_coordinates(const AtomRecord& atom, float scale, std::string_view mode) {
    static constexpr const char* kAxes[3] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) {
        // The scaled value is tested because that is what gets printed. "-999.999" and "9999.999"
        // both fill the eight columns exactly, and an infinity of either sign is refused.
        const float v = atom.position[k] * scale;
        if (v < -999.999f || v > 9999.999f) {
            throw StructureError::invalid(std::string(mode) + kAxes[k] + " coordinate '" +
                                          textio::shortest_decimal(v) + "' exceeds fixed-column width; use mmcif");
        }
    }
}

// Throws on the first value that does not fit, and changes nothing. It has to run before writing,
// since the append functions below do not report a number or name that is too long.
void check_record(const PackOutput& record, Numbering numbering, bool strict, float scale) {
    // Wrapped numbers always fit their columns; hexadecimal ones up to FFFFF atoms and residue FFFF.
    if (strict && numbering != Numbering::Decimal) {
        throw StructureError::invalid(
            "pdb-strict does not support hexadecimal atom or residue indices; use mmcif for larger systems");
    }
    const bool wrapped = numbering == Numbering::Wrapped;
    const bool hexadecimal = numbering == Numbering::Hexadecimal;
    // Hexadecimal raises the limits to 1,048,575 atoms and residue 65,535. The lower residue limit
    // stays at -999 because negative ids are written in decimal in either mode.
    const std::size_t max_atoms = hexadecimal ? 0xFFFFF : kMaxDecimalAtoms;
    const std::int32_t max_resid = hexadecimal ? 0xFFFF : 9999;
    if (!wrapped && record.atoms.size() > max_atoms) {
        throw StructureError::invalid("pdb atom count exceeds fixed-column width; use mmcif");
    }
    for (const AtomRecord& atom : record.atoms) {
        if (!wrapped && (atom.resid < -999 || atom.resid > max_resid)) {
            throw StructureError::invalid("pdb residue id '" + std::to_string(atom.resid) +
                                          "' exceeds fixed-column width; use mmcif");
        }
        // Without strict, names, elements, segids and formal charges that are too long are cut to
        // their columns while writing, so only coordinates can still fail here. Strict refuses
        // such text instead of cutting it.
        if (!strict) {
            check_written_coordinates(atom, scale, "pdb ");
            continue;
        }
        // Four characters fill columns 18-21, as GROMACS, CHARMM and most readers take them.
        const std::string_view resname = trim_white_space(atom.resname);
        if (resname.size() > 4) {
            throw StructureError::invalid("pdb-strict residue name '" + std::string(resname) +
                                          "' exceeds 4 characters; preserve residue templates or use mmcif");
        }
        const std::string_view name = trim_white_space(atom.name);
        if (name.size() > 4) {
            throw StructureError::invalid("pdb-strict atom name '" + std::string(name) +
                                          "' exceeds 4 characters; use mmcif");
        }
        const std::string_view element = trim_white_space(atom.element);
        if (element.size() > 2) {
            throw StructureError::invalid("pdb-strict element '" + std::string(element) +
                                          "' exceeds 2 characters; use mmcif");
        }
        const std::string_view segid = trim_white_space(atom.segid);
        if (segid.size() > 4) {
            throw StructureError::invalid("pdb-strict segid '" + std::string(segid) +
                                          "' exceeds 4 characters; use mmcif");
        }
        if (atom.details && atom.details->formal_charge && trim_white_space(*atom.details->formal_charge).size() > 2) {
            throw StructureError::invalid("pdb-strict formal charge exceeds 2 characters; use mmcif");
        }
        // Strict holds the stored coordinate to the column range as well as the scaled one: 12000
        // with a scale of 0.1 is refused, although 1200.000 would fit.
        check_written_coordinates(atom, 1.0f, "pdb-strict ");
        check_written_coordinates(atom, scale, "pdb-strict ");
    }
}

// With `hexadecimal`, the numbers past the decimal width are written in hexadecimal (186A0 is
// 100,000, as VMD writes them), so that a reader reads the decimal ones as written.
void append_serial(std::string& out, std::uint64_t serial, bool hexadecimal, std::size_t width) {
    if (hexadecimal && serial > kMaxDecimalAtoms) {
        append_hex(out, serial, width);
    } else {
        textio::append_uint(out, serial, width);
    }
}

void append_serial(std::string& out, std::uint64_t serial, Numbering numbering) {
    if (numbering == Numbering::Wrapped) {
        // Serial 100000 is written as 0 and 100001 as 1, so the field never outgrows five columns,
        // but serials repeat in larger systems.
        textio::append_uint(out, static_cast<std::uint64_t>(pdb_wrapped_serial(static_cast<std::int64_t>(serial))), 5);
    } else {
        append_serial(out, serial, numbering == Numbering::Hexadecimal, 5);
    }
}

void append_resid(std::string& out, std::int32_t resid, Numbering numbering) {
    // Residue 9999 is written in decimal and 10000 as its hexadecimal form 2710, which again fits
    // four columns.
    if (numbering == Numbering::Hexadecimal && resid > 9999) {
        append_hex(out, static_cast<std::uint64_t>(resid), 4);
    } else if (numbering == Numbering::Wrapped) {
        append_int(out, pdb_wrapped_resid(resid), 4);
    } else {
        append_int(out, resid, 4);
    }
}

// Alternate location or insertion code: a letter or digit from the detail block, else a blank.
void append_detail_char(std::string& out, const std::optional<char32_t>& c) {
    // The ASCII test comes before the cast, so narrowing to one byte loses nothing and the field
    // stays one column wide.
    if (c && textio::is_ascii_alnum(*c)) {
        out += static_cast<char>(*c);
    } else {
        out += ' ';
    }
}

void append_element(std::string& out, std::string_view element) {
    const std::string_view e = trim_white_space(element);
    if (e.empty()) {
        out += "  ";
        return;
    }
    // Two bytes at most: a letter outside ASCII fills the column alone.
    const std::string_view two = textio::first_bytes(e, 2);
    // One letter goes to the right-hand column, so "c" becomes " C"; two letters get symbol case,
    // so "CL" becomes "Cl".
    if (two.size() < 2) {
        append_right(out, textio::ascii_upper(two), 2);
    } else if (static_cast<unsigned char>(two[0]) >= 0x80) {
        out += two;
    } else {
        out += textio::ascii_upper(two.substr(0, 1));
        out += textio::ascii_lower(two.substr(1, 1));
    }
}

void append_chain(std::string& out, char32_t chain) { append_utf8_char(out, chain); }

// A cell is written when the caller asks for one or the record carries one: a cell matrix, or
// three positive box lengths.
bool record_has_cell(const PackOutput& record) {
    if (record.box) return true;
    // All three lengths must be positive: a single zero or NaN means that the record carries no
    // cell.
    return record.box_lengths[0] > 0.0f && record.box_lengths[1] > 0.0f && record.box_lengths[2] > 0.0f;
}

// Fixed-point from a double (the float form would round some values differently).
void append_fixed_double(std::string& out, double value, int decimals, std::size_t width) {
    if (std::isnan(value)) return append_right(out, "NaN", width);
    if (std::isinf(value)) return append_right(out, value > 0 ? "inf" : "-inf", width);
    // The largest double has 309 digits before the point; with sign and point that leaves room for
    // 89 decimals, far more than the three asked for in this file.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

}  // namespace

// Builds one ATOM line without a PackOutput record. Serial and residue id are wrapped to fit, but
// the position is not checked: the caller keeps it within -999.999 to 9999.999. The chain is
// appended without padding, so beside a short residue name it must be exactly one character, a
// space for none.
void append_pdb_atom_line(std::string& out, std::int64_t serial, std::string_view name, std::string_view resname,
                          std::string_view chain, std::int64_t resid, const std::array<double, 3>& position,
                          std::string_view element) {
    out += "ATOM  ";
    append_int(out, pdb_wrapped_serial(serial), 5);
    out += ' ';
    append_pdb_atom_name(out, name, element);
    out += ' ';
    append_pdb_residue_name(out, resname);
    // Beside a four-letter name the chain column stays blank and the chain is the segment.
    const bool four = pdb_four_letter_residue(resname);
    out += four ? std::string_view(" ") : chain;
    append_int(out, pdb_wrapped_resid(resid), 4);
    // The first blank is the insertion code column, the other three lead up to the coordinates at
    // column 31.
    out += "    ";
    for (const double v : position) append_fixed_double(out, v, 3, 8);
    // Occupancy and B factor are fixed values here; the six blanks after them put the segment at
    // column 73 and the element at 77.
    out += "  1.00  0.00      ";
    textio::append_left(out, four ? chain : std::string_view(), 4);
    append_right(out, textio::first_bytes(element, 2), 2);
    out += '\n';
}

// Fills columns 13 to 16. A name starts in column 14 unless it needs all four columns, is empty,
// starts with a digit or begins with its own two-letter element. This is how readers tell a carbon
// alpha from calcium: "CA" with element "C" becomes " CA ", with element "CA" it becomes "CA  ".
void append_pdb_atom_name(std::string& out, std::string_view raw_name, std::string_view raw_element) {
    const std::string_view name = textio::first_bytes(trim_white_space(raw_name), 4);
    bool from_13 = name.size() >= 4 || name.empty() || (name[0] >= '0' && name[0] <= '9');
    if (!from_13) {
        const std::string_view e = trim_white_space(raw_element);
        if (e.size() == 2) {
            // The element is brought to symbol case for the lookup, and both sides are upper-cased
            // for the comparison, so "ZN", "Zn" and "zn" give the same column.
            const std::string symbol = textio::ascii_upper(e.substr(0, 1)) + textio::ascii_lower(e.substr(1, 1));
            from_13 = quor_core::is_element_symbol(symbol) && textio::ascii_upper(name.substr(0, 2)) ==
                                                                  textio::ascii_upper(e);
        }
    }
    if (from_13) {
        textio::append_left(out, name, 4);
    } else {
        out += ' ';
        textio::append_left(out, name, 3);
    }
}

// Longer names count as four-letter too, because they are cut first. The cut must stay the same as
// in append_pdb_residue_name: callers use this answer to decide whether the chain column is free.
bool pdb_four_letter_residue(std::string_view raw_resname) {
    return textio::first_bytes(trim_white_space(raw_resname), 4).size() == 4;
}

void append_pdb_residue_name(std::string& out, std::string_view raw_resname) {
    const std::string_view name = textio::first_bytes(trim_white_space(raw_resname), 4);
    if (name.size() == 4) {
        out += name;
    } else {
        // Short names are right-aligned in columns 18 to 20 and column 21 stays blank: "DA"
        // becomes " DA " and "ALA" becomes "ALA ".
        append_right(out, name, 3);
        out += ' ';
    }
}

// The remainder of a negative number is negative in C++, so the modulus is added and taken again:
// 100000 gives 0 and -1 gives 99999.
std::int64_t pdb_wrapped_serial(std::int64_t serial) { return (serial % 100000 + 100000) % 100000; }

std::int64_t pdb_wrapped_resid(std::int64_t resid) {
    // Ids that fit four columns are kept, negative ones included. Others keep their last four
    // digits, so 12345 becomes 2345, while -1000 becomes 9000.
    if (resid >= -999 && resid <= 9999) return resid;
    return (resid % 10000 + 10000) % 10000;
}

// Writes a single line and does not split it: the caller passes at most four partners, the number
// a CONECT line has columns for. Serial and partners are one-based serials, not atom indices.
void write_conect_line(std::string& out, std::uint64_t serial, std::span<const std::uint64_t> partners,
                       bool hexadecimal) {
    out += "CONECT";
    append_serial(out, serial, hexadecimal, 5);
    for (const std::uint64_t p : partners) append_serial(out, p, hexadecimal, 5);
    out += '\n';
}

namespace {

void write_pdb_numbered(const PackOutput& record, const std::filesystem::path& path, bool write_cell, float scale,
                        float box_margin, Numbering numbering, bool strict) {
    // The check and the CRYST1 text both come before the file is opened, so a record refused by
    // either does not start an output file.
    check_record(record, numbering, strict, scale);
    const bool hexadecimal_indices = numbering == Numbering::Hexadecimal;

    const std::string cryst1 = write_cell || record_has_cell(record)
                                   ? textio::cryst1_record(record, box_margin, scale, strict ? "pdb-strict" : "pdb", path)
                                   : "";
    textio::OutputFile file(path);
    std::string& out = file.buffer();
    out += cryst1;

    // TER positions are consumed in ascending order.
    std::vector<std::uint64_t> ter = record.ter_after;
    std::sort(ter.begin(), ter.end());
    std::size_t next_ter = 0;

    std::string resname_field;
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        const AtomRecord& atom = record.atoms[i];
        const AtomDetails* details = atom.details ? &*atom.details : nullptr;
        out += atom.record_kind == RecordKind::Hetatm ? "HETATM" : "ATOM  ";
        // Atom serials stay index plus one whether or not TER lines come between, and the CONECT
        // lines below count on that.
        append_serial(out, i + 1, numbering);
        out += ' ';
        append_pdb_atom_name(out, atom.name, atom.element);
        append_detail_char(out, details ? details->alt_loc : std::nullopt);
        resname_field.clear();
        append_pdb_residue_name(resname_field, atom.resname);
        out += resname_field;
        const bool four_letters = pdb_four_letter_residue(atom.resname);
        if (four_letters) {
            out += ' ';
        } else {
            append_chain(out, atom.chain);
        }
        // These offsets point into the output buffer and are used again for the TER line, so the
        // buffer must not be flushed before that line is done.
        const std::size_t resid_start = out.size();
        append_resid(out, atom.resid, numbering);
        const std::size_t resid_end = out.size();
        append_detail_char(out, details ? details->insertion_code : std::nullopt);
        out += "   ";
        append_fixed(out, atom.position[0] * scale, 3, 8);
        append_fixed(out, atom.position[1] * scale, 3, 8);
        append_fixed(out, atom.position[2] * scale, 3, 8);
        append_fixed(out, details && details->occupancy ? *details->occupancy : 1.0f, 2, 6);
        append_fixed(out, details && details->b_factor ? *details->b_factor : 0.0f, 2, 6);
        out += "      ";
        const std::string_view segid = trim_white_space(atom.segid);
        // A four-letter residue name leaves the chain column blank, so the chain moves to the
        // segment columns: residue "POPC" in chain A gets "A   " in columns 73 to 76. A segid of
        // the atom's own takes precedence.
        if (four_letters && segid.empty() && atom.chain != U' ') {
            std::string chain;
            append_chain(chain, atom.chain);
            textio::append_left(out, chain, 4);
        } else {
            textio::append_left(out, textio::first_bytes(segid, 4), 4);
        }
        append_element(out, atom.element);
        if (details && details->formal_charge) {
            append_right(out, textio::first_bytes(trim_white_space(*details->formal_charge), 2), 2);
        } else {
            out += "  ";
        }
        out += '\n';

        while (next_ter < ter.size() && ter[next_ter] < i) ++next_ter;
        // Each entry is the zero-based index of the atom that a TER line follows. Repeated entries
        // give one line: with 4 listed twice, the second is below the next index and gets skipped.
        // An entry past the last atom is never reached.
        if (next_ter < ter.size() && ter[next_ter] == i) {
            ++next_ter;
            // substr makes a copy, which is needed because appending to the buffer can move its
            // storage.
            const std::string resid_text = out.substr(resid_start, resid_end - resid_start);
            out += "TER   ";
            append_serial(out, i + 2, numbering);
            out += "      ";
            out += resname_field;
            if (four_letters) {
                out += ' ';
            } else {
                append_chain(out, atom.chain);
            }
            out += resid_text;
            out += '\n';
        }
        file.flush_if_full();
    }

    // Bonds are never dropped: CONECT lines are written whenever the record carries bonds. With
    // wrapped serials only those between atoms whose serials fit can be named.
    if (!record.bonds.empty()) {
        // Both directions of every bond, grouped by atom with the partners ascending; a double or
        // triple bond (bond type "2" or "3") names its partner two or three times, as RDKit, Open
        // Babel and gemmi write and read the order.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        pairs.reserve(record.bonds.size() * 2);
        std::size_t left_out = 0;
        // The types count only when there is one for each bond; otherwise all bonds are written as
        // single.
        const bool typed = record.bond_types.size() == record.bonds.size();
        for (std::size_t k = 0; k < record.bonds.size(); ++k) {
            const auto [p, q] = record.bonds[k];
            // Index 99998 has serial 99999, the last that is unique. A bond from it to index 99999
            // would name serial 0, so the whole bond is left out and counted.
            if (numbering == Numbering::Wrapped && std::max(p, q) >= kMaxDecimalAtoms) {
                ++left_out;
                continue;
            }
            const int times = typed ? bond_type_order(record.bond_types[k]) : 1;
            for (int t = 0; t < times; ++t) {
                // A double bond between indices 0 and 1 adds (0, 1) and (1, 0) twice each; the
                // lines then read serial 1 with partners 2 2, and serial 2 with partners 1 1.
                pairs.emplace_back(p, q);
                pairs.emplace_back(q, p);
            }
        }
        if (left_out > 0) {
            out += "REMARK     ";
            textio::append_uint(out, left_out);
            out += " bonds to atoms past serial 99999 not written as CONECT records\n";
        }
        // The grouping below takes runs of equal first indices, so it needs this order. Repeated
        // pairs must not be removed here, as they carry the bond order.
        std::sort(pairs.begin(), pairs.end());
        std::vector<std::uint64_t> partners;
        for (std::size_t k = 0; k < pairs.size();) {
            const std::uint64_t atom = pairs[k].first;
            partners.clear();
            // This inner loop moves k on to the next atom, which is why the outer loop has no step
            // of its own. Partners become one-based serials here.
            for (; k < pairs.size() && pairs[k].first == atom; ++k) partners.push_back(pairs[k].second + 1);
            // An atom with six partner entries gets two lines, with four and two partners, both
            // starting with its serial.
            for (std::size_t start = 0; start < partners.size(); start += 4) {
                const std::size_t n = std::min<std::size_t>(4, partners.size() - start);
                // With wrapped numbering this flag is false and plain decimal is enough, since
                // bonds with serials past 99999 were left out above.
                write_conect_line(out, atom + 1, std::span<const std::uint64_t>(partners.data() + start, n),
                                  hexadecimal_indices);
            }
            file.flush_if_full();
        }
    }

    out += "END\n";
    file.close();
}

}  // namespace

void write_pdb(const PackOutput& record, const std::filesystem::path& path, bool write_cell, bool write_conect,
               float scale, float box_margin, bool hexadecimal_indices, bool strict) {
    // CONECT lines are written whenever the record carries bonds.
    (void)write_conect;
    // Both modes refuse systems too large for their columns. Strict goes with decimal numbering
    // alone; combined with hexadecimal indices it makes check_record throw.
    write_pdb_numbered(record, path, write_cell, scale, box_margin,
                       hexadecimal_indices ? Numbering::Hexadecimal : Numbering::Decimal, strict);
}

// Accepts any number of atoms and any residue id by wrapping them, while coordinates must still
// fit their columns. A cell is asked for even when the record carries none, with no margin around
// the box.
void write_pdb_wrapped(const PackOutput& record, const std::filesystem::path& path, float scale) {
    textio::check_finite_output(record, "pdb", scale, 0.0f, true);
    write_pdb_numbered(record, path, true, scale, 0.0f, Numbering::Wrapped, false);
}

}  // namespace vorn_structure
