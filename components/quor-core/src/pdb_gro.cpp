#include "quor_core/pdb_gro.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "quor_core/elements.hpp"
#include "quor_core/error.hpp"

namespace quor_core {

namespace {

// ---- columns ----

void check_boundary(std::string_view line, std::size_t pos) {
    if (pos < line.size() && is_utf8_continuation(static_cast<unsigned char>(line[pos]))) {
        throw TrajError::parse("column " + std::to_string(pos) + " falls inside a multi-byte character");
    }
}

// The raw bytes of [start, min(end, size)) of a line at least `start` long.
std::string_view raw_range(std::string_view line, std::size_t start, std::size_t end) {
    const std::size_t stop = std::max(start, std::min(end, line.size()));
    check_boundary(line, start);
    check_boundary(line, stop);
    return line.substr(start, stop - start);
}

std::string missing_field(std::string_view field) { return "missing " + std::string(field) + " field"; }

std::string invalid_field(std::string_view field, std::string_view text) {
    return "invalid " + std::string(field) + " '" + std::string(text) + "'";
}

bool starts_with(std::string_view line, std::string_view tag) noexcept { return line.substr(0, tag.size()) == tag; }

// `value` (read from `text`) converted by `scale`, when that is finite; else the Parse error naming
// the file and line.
float finite(float value, std::string_view text, std::string_view field, std::string_view source, std::uint64_t line,
             float scale = 1.0f) {
    const auto converted = finite_after_conversion(value, scale);
    if (!converted) throw TrajError::parse(non_finite_number_message(source, line, field, trim_white_space(text)));
    return *converted;
}

// The Io error of a file that could not be opened: "{path}: {the system's text for errnum}".
TrajError file_error(int errnum, const std::filesystem::path& path) {
    return TrajError(std::error_code(errnum, std::generic_category()), path.string() + ": " + std::strerror(errnum));
}

// Large buffered input file; open failures carry the operating system's error.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path) : buffer_(new char[kBufferSize]) {
        stream_.rdbuf()->pubsetbuf(buffer_.get(), kBufferSize);
        errno = 0;
        stream_.open(path, std::ios::in | std::ios::binary);
        if (!stream_.is_open()) throw file_error(errno != 0 ? errno : EIO, path);
    }
    std::istream& stream() noexcept { return stream_; }

private:
    static constexpr std::size_t kBufferSize = 1 << 16;
    std::unique_ptr<char[]> buffer_;
    std::ifstream stream_;
};

// Cap on the atoms reserved up front from a GRO atom count, so that an absurd count cannot
// exhaust memory before any line is read; longer lists grow as usual.
constexpr std::size_t kGroReserveCap = std::size_t{1} << 16;

}  // namespace

// ---- column helpers ----

std::optional<char32_t> slice_char(std::string_view line, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; i < line.size(); ++k) {
        const char32_t c = decode_utf8(line, i);
        if (k == n) return c;
    }
    return std::nullopt;
}

std::optional<std::string_view> slice_trim_opt(std::string_view line, std::size_t start, std::size_t end) {
    if (line.size() < start) return std::nullopt;
    return trim_white_space(raw_range(line, start, end));
}

std::string_view slice_trim(std::string_view line, std::size_t start, std::size_t end) {
    if (line.size() < start) throw TrajError::parse("line too short");
    return trim_white_space(raw_range(line, start, end));
}

std::string_view slice_required(std::string_view line, std::size_t start, std::size_t end, std::string_view field,
                                bool strict) {
    if (line.size() < start) {
        if (strict) throw TrajError::parse(missing_field(field));
        return {};
    }
    return trim_white_space(raw_range(line, start, end));
}

std::optional<std::int32_t> slice_int(std::string_view line, std::size_t start, std::size_t end) {
    const auto text = slice_trim_opt(line, start, end);
    if (!text || text->empty()) return std::nullopt;
    return parse_i32(*text);
}

float parse_float(std::optional<std::string_view> text, std::string_view field) {
    if (!text) throw TrajError::parse(missing_field(field));
    const auto value = parse_f32(*text);
    if (!value) throw TrajError::parse(invalid_field(field, *text));
    return *value;
}

// The coordinate in the 8 columns from `start`, which must be there and be a finite number; `line`
// and `source` name the place in messages.
float column_coordinate(std::string_view l, std::size_t start, std::string_view field, std::string_view source,
                        std::uint64_t line, float scale = 1.0f, std::size_t width = 8) {
    const auto text = slice_trim_opt(l, start, start + width);
    const float value = parse_float(text, field);  // a missing field fails here
    return finite(value, *text, field, source, line, scale);
}

std::optional<float> parse_float_opt(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    return parse_f32(t);
}

std::optional<std::int32_t> parse_int_opt(std::optional<std::string_view> text, std::string_view field, bool strict) {
    if (!text || text->empty()) {
        if (strict) throw TrajError::parse(missing_field(field));
        return std::nullopt;
    }
    const auto value = parse_i32(*text);
    if (!value && strict) throw TrajError::parse(invalid_field(field, *text));
    return value;
}

std::optional<std::int64_t> parse_pdb_serial(std::string_view raw) {
    const std::string_view text = trim_white_space(raw);
    if (text.empty()) return std::nullopt;
    if (const auto v = parse_i32(text)) return *v;
    // Hybrid-36 of width 5: A0000-ZZZZZ follow 99,999, then a0000-zzzzz. The first character is a
    // letter and the rest share its case (digits aside).
    if (text.size() != 5) return std::nullopt;
    const bool upper = text[0] >= 'A' && text[0] <= 'Z';
    const bool lower = text[0] >= 'a' && text[0] <= 'z';
    if (!upper && !lower) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (upper && c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        } else if (lower && c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 36 + digit;
    }
    constexpr std::int64_t kA0000 = 10LL * 36 * 36 * 36 * 36;  // "A0000" read in base 36
    constexpr std::int64_t kSpan = 26LL * 36 * 36 * 36 * 36;   // values of one letter case
    value = value - kA0000 + 100000;
    if (lower) value += kSpan;
    return value;
}

bool is_pdb_frame_end(std::string_view line) {
    if (line.substr(0, 6) == "ENDMDL") return true;
    return line.substr(0, 3) == "END" && trim_white_space(line.substr(3)).empty();
}

bool PdbAltLocFilter::accept(std::string_view line) {
    const auto alt_loc = slice_char(line, 16);
    if (!alt_loc || *alt_loc == U' ') return true;
    // The atom: chain (column 22), residue number and insertion code (23-27), name (13-16).
    std::string key;
    key.reserve(16);
    if (line.size() >= 27) {
        key.append(line.substr(21, 6));
    } else if (line.size() > 21) {
        key.append(line.substr(21));
    }
    key += '|';
    key.append(trim_white_space(line.substr(12, std::min<std::size_t>(line.size(), 16) - 12)));
    const auto [it, inserted] = first_letter_.try_emplace(std::move(key), *alt_loc);
    return inserted || it->second == *alt_loc;
}

namespace {

// The serials of a CONECT line read in its five-column fields, when each non-blank field is one
// serial (a field with a blank inside it is not); nothing otherwise.
bool conect_fields(std::string_view line, std::size_t end, std::vector<std::optional<std::int64_t>>& values) {
    values.clear();
    for (std::size_t start = 6; start < end; start += 5) {
        if (!is_char_boundary(line, start)) return false;
        const std::size_t stop = std::min(start + 5, line.size());
        if (!is_char_boundary(line, stop)) return false;
        const std::string_view field = trim_white_space(line.substr(start, stop - start));
        if (field.empty()) {
            values.push_back(std::nullopt);
            continue;
        }
        if (field.find_first_of(" \t") != std::string_view::npos) return false;
        const auto v = parse_pdb_serial(field);
        if (!v) return false;
        values.push_back(v);
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> parse_conect(
    const std::vector<std::string>& lines, const std::unordered_map<std::int64_t, std::size_t>& serial_to_index,
    bool conect_fixed_columns) {
    std::vector<std::pair<std::size_t, std::size_t>> bonds;
    std::vector<std::optional<std::int64_t>> values;
    for (const std::string& raw : lines) {
        const std::string_view line = raw;
        if (conect_fixed_columns) {
            values.clear();
            for (std::size_t start = 6; start < 36; start += 5) values.push_back(slice_int(line, start, start + 5));
        } else {
            // The fixed fields first, as the format defines them (serials of five digits run
            // together there); a line written as words with other spacing does not split into
            // fields and is read as words.
            const std::size_t end = line.find_last_not_of(" \t") == std::string_view::npos
                                        ? 0
                                        : line.find_last_not_of(" \t") + 1;
            if (!conect_fields(line, end, values)) {
                values.clear();
                bool first = true;
                for_each_word(line, [&](std::string_view word) {
                    if (first) {
                        first = false;
                        return;
                    }
                    if (auto v = parse_pdb_serial(word)) values.push_back(v);
                });
            }
        }
        if (values.empty() || !values[0]) continue;
        const auto head = serial_to_index.find(*values[0]);
        if (head == serial_to_index.end()) continue;
        const std::size_t e = head->second;
        for (std::size_t k = 1; k < values.size(); ++k) {
            if (!values[k]) continue;
            const auto other = serial_to_index.find(*values[k]);
            if (other == serial_to_index.end() || other->second == e) continue;
            bonds.emplace_back(std::min(e, other->second), std::max(e, other->second));
        }
    }
    std::sort(bonds.begin(), bonds.end());
    bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
    return bonds;
}

std::optional<Mat3f> parse_gro_box_line(std::string_view line, bool strict) {
    const std::string_view text = trim_white_space(line);
    if (text.empty()) {
        if (strict) throw TrajError::parse("GRO missing box line");
        return std::nullopt;
    }
    float g[9];
    std::size_t count = 0;
    for_each_word(text, [&](std::string_view word) {
        const auto v = parse_f32(word);
        if (!v) throw TrajError::parse("invalid GRO box value '" + std::string(word) + "'");
        if (count < 9) g[count] = *v;
        ++count;
    });
    if (count == 3) return Mat3f{{{g[0], 0.0f, 0.0f}, {0.0f, g[1], 0.0f}, {0.0f, 0.0f, g[2]}}};
    if (count == 9) return Mat3f{{{g[0], g[3], g[4]}, {g[5], g[1], g[6]}, {g[7], g[8], g[2]}}};
    if (strict) throw TrajError::parse("GRO box line must contain 3 or 9 values");
    return std::nullopt;
}

// ---- parsers ----

PdbParseResult parse_pdb_reader(std::istream& in, const PdbParseOptions& options) {
    PdbParseResult result;
    std::unordered_map<std::int64_t, std::size_t> serial_to_index;
    std::vector<std::string> conect_lines;
    PdbAltLocFilter alt_locs;
    bool seen_model = false;
    bool in_model = false;
    bool ter_armed = false;
    // With first_model_only, set once the first model has ended: later lines are read only for
    // their CONECT records, which GROMACS and others write after the last ENDMDL.
    bool first_model_done = false;
    const bool strict = options.strict;

    std::string line;
    std::uint64_t line_number = 0;
    while (read_line(in, line)) {
        ++line_number;
        const std::string_view l = strip_line_end(std::string_view(line));
        if (starts_with(l, "CONECT")) {
            if (options.read_conect) conect_lines.emplace_back(l);
            continue;
        }
        if (first_model_done) continue;
        if (starts_with(l, "CRYST1")) {
            if (result.cryst1.empty()) result.cryst1 = l;
            continue;
        }
        if (starts_with(l, "MODEL") || starts_with(l, "ENDMDL")) {
            alt_locs.reset();
            if (options.first_model_only && (seen_model || !result.atoms.empty())) {
                if (!options.read_conect) break;
                first_model_done = true;
                continue;
            }
            if (starts_with(l, "MODEL")) {
                in_model = seen_model = true;
            } else if (seen_model) {
                in_model = false;
            }
            continue;
        }
        if (is_pdb_frame_end(l)) {
            // Frames written one after another, each closed by END, are models without MODEL
            // records.
            alt_locs.reset();
            if (options.first_model_only && !result.atoms.empty()) {
                if (!options.read_conect) break;
                first_model_done = true;
            }
            continue;
        }
        if (seen_model && !in_model) continue;  // between models
        if (starts_with(l, "TER")) {
            if (ter_armed) result.ter_indices.push_back(result.atoms.size() - 1);
            continue;
        }
        const bool hetatm = starts_with(l, "HETATM");
        if (!hetatm && !starts_with(l, "ATOM")) continue;

        // Each atom's first conformer survives, whatever its letter.
        if (!alt_locs.accept(l)) continue;
        const auto alt_loc = slice_char(l, 16);

        PdbAtom atom;
        atom.hetatm = hetatm;
        atom.alt_loc = alt_loc.value_or(U' ');
        // The serial only serves CONECT records: one that is not a number (blank, "*****", a
        // hexadecimal serial past 99,999) leaves the atom known by its position.
        const auto serial_text = slice_trim_opt(l, 6, 11);
        const auto serial = serial_text ? parse_pdb_serial(*serial_text) : std::nullopt;
        atom.name = slice_required(l, 12, 16, "name", strict);
        // Columns 18-20, and 21 when a four-letter name (CHARMM POPC, TIP3) fills it.
        atom.resname = slice_required(l, 17, 21, "resname", strict);
        atom.chain = slice_char(l, 21).value_or(U' ');
        atom.resid = parse_int_opt(slice_trim_opt(l, 22, 26), "resid", strict).value_or(1);
        atom.x = column_coordinate(l, 30, "x", options.source_name, line_number);
        atom.y = column_coordinate(l, 38, "y", options.source_name, line_number);
        atom.z = column_coordinate(l, 46, "z", options.source_name, line_number);
        atom.occupancy = parse_float_opt(slice_trim_opt(l, 54, 60)).value_or(1.0f);
        atom.b_factor = parse_float_opt(slice_trim_opt(l, 60, 66)).value_or(0.0f);
        atom.segid = slice_required(l, 72, 76, "segid", false);
        const auto element_text = slice_trim_opt(l, 76, 78);
        atom.charge = slice_trim_opt(l, 78, 80).value_or(std::string_view{});
        std::optional<std::string> element;
        if (element_text) element = normalize_element(*element_text);
        if (!element) element = infer_element_from_atom_name(atom.name, atom.resname);
        if (element) atom.element = std::move(*element);
        atom.insertion_code = slice_char(l, 26).value_or(U' ');

        const std::size_t index = result.atoms.size();
        const bool serial_fits = serial && *serial >= INT32_MIN && *serial <= INT32_MAX;
        atom.serial = serial_fits ? static_cast<std::int32_t>(*serial) : static_cast<std::int32_t>(index + 1);
        if (options.read_conect && serial) serial_to_index.insert_or_assign(*serial, index);
        result.atoms.push_back(std::move(atom));
        ter_armed = options.record_ter;
    }

    if (result.atoms.empty()) throw TrajError::parse("no atoms found in PDB");
    if (options.read_conect) result.bonds = parse_conect(conect_lines, serial_to_index, options.conect_fixed_columns);
    std::sort(result.ter_indices.begin(), result.ter_indices.end());
    result.ter_indices.erase(std::unique(result.ter_indices.begin(), result.ter_indices.end()),
                             result.ter_indices.end());
    return result;
}

namespace {

// Width of the coordinate fields of a GRO atom line: the distance between the first two decimal
// points from byte 20. GROMACS writes n + 5 columns for n decimals (8 for the usual 3; ParmEd and
// `gmx editconf -ndec` write 4 or 5); 8 when the line does not show it.
std::size_t gro_coordinate_width(std::string_view l) {
    const std::size_t first = l.find('.', 20);
    if (first == std::string_view::npos) return 8;
    const std::size_t second = l.find('.', first + 1);
    return second == std::string_view::npos || second - first < 8 ? 8 : second - first;
}

}  // namespace

GroParseResult parse_gro_reader(std::istream& in, bool strict, std::string_view source_name, float length_scale) {
    GroParseResult result;
    std::string line;
    read_line(in, line);  // title
    read_line(in, line);
    const std::string_view count_text = trim_white_space(line);
    const auto count = parse_usize(count_text);
    if (!count) throw TrajError::parse("invalid atom count '" + std::string(count_text) + "'");
    result.atoms.reserve(std::min(*count, kGroReserveCap));

    std::vector<std::string_view> words;
    for (std::size_t n = 0; n < *count; ++n) {
        if (!read_line(in, line)) {
            if (strict) throw TrajError::parse("GRO atom line too short");
            // A file that ends inside its atom lines is cut short, not a smaller structure.
            throw TrajError::parse("GRO file ends after " + std::to_string(n) + " of " + std::to_string(*count) +
                                   " atom lines");
        }
        const std::string_view l = line;  // the length includes the line end
        GroAtom atom;
        if (l.size() < 20) {
            if (strict) throw TrajError::parse("GRO atom line too short");
            continue;
        }
        if (l.size() < 44) {
            words.clear();
            for_each_word(l, [&](std::string_view w) { words.push_back(w); });
            if (words.size() < 6) {
                if (strict) throw TrajError::parse("GRO atom line too short");
                continue;
            }
            atom.resid = parse_i32(words[0]).value_or(1);
            atom.resname = words[1];
            atom.name = words[2];
            const auto x = parse_f32(words[3]);
            if (!x) throw TrajError::parse("bad gro x");
            const auto y = parse_f32(words[4]);
            if (!y) throw TrajError::parse("bad gro y");
            const auto z = parse_f32(words[5]);
            if (!z) throw TrajError::parse("bad gro z");
            atom.x = finite(*x, words[3], "x", source_name, n + 3, length_scale);
            atom.y = finite(*y, words[4], "y", source_name, n + 3, length_scale);
            atom.z = finite(*z, words[5], "z", source_name, n + 3, length_scale);
        } else {
            atom.resid = slice_int(l, 0, 5).value_or(1);
            atom.resname = slice_trim(l, 5, 10);
            atom.name = slice_trim(l, 10, 15);
            const std::size_t w = gro_coordinate_width(l);
            atom.x = column_coordinate(l, 20, "x", source_name, n + 3, length_scale, w);
            atom.y = column_coordinate(l, 20 + w, "y", source_name, n + 3, length_scale, w);
            atom.z = column_coordinate(l, 20 + 2 * w, "z", source_name, n + 3, length_scale, w);
        }
        if (auto element = infer_element_from_atom_name(atom.name, atom.resname)) atom.element = std::move(*element);
        result.atoms.push_back(std::move(atom));
    }

    read_line(in, line);  // empty at the end of the input
    for_each_word(line, [&](std::string_view word) {
        if (const auto v = parse_f32(word); v && !finite_after_conversion(*v, length_scale))
            throw TrajError::parse(non_finite_number_message(source_name, *count + 3, "box", word));
    });
    result.box = parse_gro_box_line(line, strict);
    if (result.box)
        for (auto& row : *result.box)
            for (float& v : row) v *= length_scale;
    if (result.atoms.empty()) throw TrajError::parse("no atoms found in GRO");
    return result;
}

PdbParseResult parse_pdb_file(const std::filesystem::path& path, const PdbParseOptions& options) {
    InputFile file(path);
    PdbParseOptions named = options;
    if (named.source_name.empty()) named.source_name = path.string();
    return parse_pdb_reader(file.stream(), named);
}

GroParseResult parse_gro_file(const std::filesystem::path& path, bool strict) {
    InputFile file(path);
    return parse_gro_reader(file.stream(), strict, path.string());
}

}  // namespace quor_core
