#include "quor_core/pdb_gro.hpp"

#include <algorithm>
#include <map>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "quor_core/elements.hpp"
#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"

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

namespace {

// The value of `text` as hexadecimal digits (either case), when it is one.
std::optional<std::int64_t> parse_hexadecimal(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Hybrid-36 of `width` characters: after the largest decimal number of that width come A00..0 to
// ZZ..Z, then a00..0 to zz..z. The first character is a letter and the rest share its case
// (digits aside).
std::optional<std::int64_t> parse_hybrid36(std::string_view text, std::size_t width) {
    if (text.size() != width) return std::nullopt;
    const bool upper = text[0] >= 'A' && text[0] <= 'Z';
    const bool lower = text[0] >= 'a' && text[0] <= 'z';
    if (!upper && !lower) return std::nullopt;
    std::int64_t value = 0;
    std::int64_t power = 1;  // 36^(width - 1)
    for (std::size_t k = 1; k < width; ++k) power *= 36;
    std::int64_t decimal_limit = 1;  // 10^width
    for (std::size_t k = 0; k < width; ++k) decimal_limit *= 10;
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
    value = value - 10 * power + decimal_limit;  // "A0..0" is the first number past the decimals
    if (lower) value += 26 * power;
    return value;
}

// Whether columns 23-27 of an atom record hold five digits and columns 28-30 are blank.
bool five_digit_residue_number(std::string_view line) {
    if (line.size() < 30) return false;
    const std::string_view digits = line.substr(22, 5), gap = line.substr(27, 3);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' '; });
}

bool has_upper_case_letter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::optional<std::int64_t> parse_pdb_serial(std::string_view raw) {
    const std::string_view text = trim_white_space(raw);
    if (text.empty()) return std::nullopt;
    if (const auto v = parse_i32(text)) return *v;
    return parse_hybrid36(text, 5);
}

PdbNumberReader::PdbNumberReader(std::size_t width) : width_(width) {
    for (std::size_t k = 0; k < width; ++k) limit_ *= 10;
}

std::optional<std::int64_t> PdbNumberReader::read(std::string_view raw) {
    const std::string_view text = trim_white_space(raw);
    if (text.empty()) return std::nullopt;
    const auto decimal = parse_i64(text);
    const auto hexadecimal = text.size() <= width_ ? parse_hexadecimal(text) : std::nullopt;
    std::optional<std::int64_t> value;
    if (decimal) {
        // VMD writes the numbers past the width in hexadecimal, digits only for most of them
        // ("2710" after residue 9999 is 10,000): the first is the one that follows the largest
        // decimal number, and later fields read as hexadecimal wherever that is past the width.
        if (hexadecimal && !hexadecimal_ && last_ && *last_ >= limit_ - 1 && *hexadecimal == *last_ + 1 &&
            *decimal != *last_ + 1) {
            hexadecimal_ = true;
        }
        value = hexadecimal_ && hexadecimal && *hexadecimal >= limit_ ? *hexadecimal : *decimal;
    } else if (hexadecimal_ && hexadecimal &&
               (!has_upper_case_letter(text) || (last_ && *hexadecimal >= *last_ && *hexadecimal - *last_ <= 1))) {
        // Upper-case digits ("A000" past 40,959, as this system's writer spells them) read as
        // hexadecimal where they follow the number before; elsewhere they may be hybrid-36.
        value = *hexadecimal;
    } else if (const auto h36 = parse_hybrid36(text, width_)) {
        // One letter repeated ("XXXX") is the placeholder some writers put in a field too narrow
        // for its number, unless it follows the number before it. "ZZZZ" and "zzzz" are the
        // largest numbers of their kind, as gemmi reads them.
        const bool repeated = text[0] != 'Z' && text[0] != 'z' &&
                              std::all_of(text.begin(), text.end(), [&](char c) { return c == text[0]; });
        if (!repeated || (last_ && *h36 >= *last_ && *h36 - *last_ <= 1)) value = *h36;
    } else if (hexadecimal && *hexadecimal >= limit_) {
        hexadecimal_ = true;
        value = *hexadecimal;
    }
    if (value) last_ = value;
    return value;
}

bool is_pdb_frame_end(std::string_view line) {
    if (line.substr(0, 6) == "ENDMDL") return true;
    return line.substr(0, 3) == "END" && trim_white_space(line.substr(3)).empty();
}

bool AltLocChooser::keep(std::string_view residue, std::string_view name, std::string_view letter) {
    if (residue != current_) {
        current_.assign(residue);
        current_names_.clear();
    }
    const auto named = [&](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const auto it = residues_.find(current_);
    if (letter.empty()) {
        // A name already read with a letter is a second conformer of that atom.
        if (it != residues_.end()) {
            if (named(it->second.names)) return false;
            it->second.names.emplace_back(name);
        }
        current_names_.emplace_back(name);
        return true;
    }
    Residue& r = it != residues_.end() ? it->second : residues_[current_];
    if (r.names.empty() && r.letter.empty()) r.names = current_names_;
    if (r.letter.empty()) r.letter.assign(letter);
    if (letter != r.letter || named(r.names)) return false;
    r.names.emplace_back(name);
    return true;
}

void AltLocChooser::reset() {
    residues_.clear();
    current_.clear();
    current_names_.clear();
}

bool PdbAltLocFilter::accept(std::string_view line) {
    // Column 17: the letter; 22-27: chain, residue number and insertion code; 13-16: the name.
    const auto columns = [&](std::size_t start, std::size_t end) {
        if (line.size() <= start) return std::string_view();
        return line.substr(start, std::min(end, line.size()) - start);
    };
    const std::string_view letter = trim_white_space(columns(16, 17));
    return chooser_.keep(columns(21, 27), trim_white_space(columns(12, 16)), letter);
}

namespace {

// The atom a CONECT field names: its serial field as written, else its serial read as a number.
struct ConectLookup {
    const std::unordered_map<std::int64_t, std::size_t>& by_number;
    const std::unordered_map<std::string, std::size_t>* by_text;

    bool known_text(std::string_view field) const {
        return by_text != nullptr && by_text->find(std::string(field)) != by_text->end();
    }
    // A field's number: decimal or hybrid-36, else VMD's hexadecimal past 99,999.
    static std::optional<std::int64_t> number(std::string_view field) {
        if (const auto v = parse_pdb_serial(field)) return v;
        const auto hexadecimal = parse_hexadecimal(field);
        if (hexadecimal && *hexadecimal >= 100000) return hexadecimal;
        return std::nullopt;
    }
    bool known(std::string_view field) const { return known_text(field) || number(field); }
    std::optional<std::size_t> find(std::string_view field) const {
        if (by_text != nullptr) {
            if (const auto it = by_text->find(std::string(field)); it != by_text->end()) return it->second;
        }
        const auto v = number(field);
        if (!v) return std::nullopt;
        const auto it = by_number.find(*v);
        if (it == by_number.end()) return std::nullopt;
        return it->second;
    }
};

// The fields of a CONECT line read in its five-column fields, when each non-blank field is one
// serial or an atom's serial field (a field with a blank inside it is not); false otherwise.
// Fields are right-aligned, so a line whose text ends inside a field, or a field that begins
// with a zero, is not written in them: MDTraj runs six-digit serials together past 99,999 atoms
// ("CONECT100199100198"), which cut into five columns would name unrelated atoms.
bool conect_fields(std::string_view line, std::size_t end, const ConectLookup& lookup,
                   std::vector<std::optional<std::string_view>>& values, bool serials_wrapped) {
    values.clear();
    if (end > 6 && (end - 6) % 5 != 0) return false;
    if (serials_wrapped && end > 6 && (end - 6) % 6 == 0) {
        const std::string_view digits = line.substr(6, end - 6);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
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
        if (field.size() > 1 && field.front() == '0') return false;
        if (!lookup.known(field)) return false;
        values.push_back(field);
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> parse_conect(
    const std::vector<std::string>& lines, const std::unordered_map<std::int64_t, std::size_t>& serial_to_index,
    bool conect_fixed_columns, const std::unordered_map<std::string, std::size_t>* text_to_index,
    bool serials_wrapped, std::vector<std::uint8_t>* orders) {
    const ConectLookup lookup{serial_to_index, text_to_index};
    std::vector<std::pair<std::size_t, std::size_t>> bonds;
    // (listing atom, listed atom), once per mention, for the orders.
    std::vector<std::pair<std::size_t, std::size_t>> mentions;
    std::vector<std::optional<std::string_view>> values;
    for (const std::string& raw : lines) {
        const std::string_view line = raw;
        if (conect_fixed_columns) {
            values.clear();
            for (std::size_t start = 6; start < 36; start += 5) {
                const auto field = slice_trim_opt(line, start, start + 5);
                values.push_back(field && !field->empty() ? field : std::nullopt);
            }
        } else {
            // The fixed fields first, as the format defines them (serials of five digits run
            // together there); a line written as words with other spacing does not split into
            // fields and is read as words.
            const std::size_t end = line.find_last_not_of(" \t") == std::string_view::npos
                                        ? 0
                                        : line.find_last_not_of(" \t") + 1;
            if (!conect_fields(line, end, lookup, values, serials_wrapped)) {
                values.clear();
                bool first = true;
                for_each_word(line, [&](std::string_view word) {
                    if (first) {
                        first = false;
                        return;
                    }
                    if (lookup.known(word)) values.push_back(word);
                });
            }
        }
        if (values.empty() || !values[0]) continue;
        const auto head = lookup.find(*values[0]);
        if (!head) continue;
        const std::size_t e = *head;
        for (std::size_t k = 1; k < values.size(); ++k) {
            if (!values[k]) continue;
            const auto other = lookup.find(*values[k]);
            if (!other || *other == e) continue;
            bonds.emplace_back(std::min(e, *other), std::max(e, *other));
            if (orders) mentions.emplace_back(e, *other);
        }
    }
    std::sort(bonds.begin(), bonds.end());
    bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
    if (orders) {
        orders->clear();
        std::sort(mentions.begin(), mentions.end());
        std::map<std::pair<std::size_t, std::size_t>, std::uint8_t> listed;
        bool multiple = false;
        for (std::size_t k = 0; k < mentions.size();) {
            std::size_t n = 1;
            while (k + n < mentions.size() && mentions[k + n] == mentions[k]) ++n;
            const auto [a, b] = mentions[k];
            auto& order = listed[{std::min(a, b), std::max(a, b)}];
            order = std::max<std::uint8_t>(order, static_cast<std::uint8_t>(std::min<std::size_t>(n, 3)));
            multiple = multiple || n > 1;
            k += n;
        }
        if (multiple)
            for (const auto& bond : bonds) orders->push_back(std::max<std::uint8_t>(listed[bond], 1));
    }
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

namespace {

// The element of an AutoDock atom type (PDBQT columns 78-79): A is an aromatic carbon, NA and NS
// acceptor nitrogens, OA and OS oxygens, SA sulphur, HD and HS polar hydrogens; the other types are
// element symbols.
std::optional<std::string> autodock_type_element(std::string_view type) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"A", "C"}, {"NA", "N"}, {"NS", "N"}, {"OA", "O"}, {"OS", "O"}, {"SA", "S"}, {"HD", "H"}, {"HS", "H"}};
    for (const auto& [name, element] : kTypes) {
        if (type == name) return std::string(element);
    }
    return normalize_element(type);
}

// Residue numbers of the atoms whose residue field reads as no number (blank, as VMD leaves it past
// 99,999 atoms, or "****", "XXXX"): such an atom continues the residue of the atom before it when
// that was read the same way from the same text, has the same name and chain, and does not yet hold
// an atom of its name; otherwise it opens the residue after the one before it.
class ResidueByPosition {
public:
    std::int32_t number(std::string_view text, const PdbAtom& atom) {
        const bool same = by_position_ && text == text_ && atom.resname == resname_ && atom.chain == chain_ &&
                          std::find(names_.begin(), names_.end(), atom.name) == names_.end();
        if (!same) {
            names_.clear();
            if (last_) current_ = *last_ == INT32_MAX ? *last_ : *last_ + 1;
            else current_ = 1;
        }
        names_.push_back(atom.name);
        text_ = text;
        resname_ = atom.resname;
        chain_ = atom.chain;
        by_position_ = true;
        last_ = current_;
        return current_;
    }
    void read(std::int32_t number) {
        by_position_ = false;
        last_ = number;
    }
    void reset() { *this = ResidueByPosition(); }

private:
    bool by_position_ = false;
    std::optional<std::int32_t> last_;
    std::int32_t current_ = 1;
    std::string text_;
    std::string resname_;
    char32_t chain_ = U' ';
    std::vector<std::string> names_;
};

// "{source} line {n}: {message}", unless the message names its place already.
std::string at_line(std::string_view source, std::uint64_t line, const std::string& message) {
    const std::string place = (source.empty() ? std::string() : std::string(source) + " ") + "line " +
                              std::to_string(line);
    if (message.rfind(place, 0) == 0) return message;
    return place + ": " + message;
}

// read_line, whose refusal of a line that is not UTF-8 text names `source` and the line.
bool read_line_at(std::istream& in, std::string& line, std::string_view source, std::uint64_t line_number) {
    try {
        return read_line(in, line);
    } catch (const TrajError& e) {
        if (e.kind() != TrajError::Kind::Io || e.io_code() != std::errc::illegal_byte_sequence) throw;
        throw TrajError::io(at_line(source, line_number, e.message()), e.io_code());
    }
}

}  // namespace

PdbParseResult parse_pdb_reader(std::istream& in, const PdbParseOptions& options) {
    PdbParseResult result;
    std::vector<PdbAtom> atoms;
    result = parse_pdb_reader(in, options, [&](PdbAtom&& atom) { atoms.push_back(std::move(atom)); });
    result.atoms = std::move(atoms);
    return result;
}

namespace {

// A serial field of at most eight bytes as one number: its bytes, and its length in the top byte.
std::uint64_t packed_serial_text(std::string_view text) {
    std::uint64_t key = static_cast<std::uint64_t>(text.size()) << 56;
    for (std::size_t k = 0; k < text.size() && k < 7; ++k)
        key |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[k])) << (8 * k);
    return key;
}

std::string unpacked_serial_text(std::uint64_t key) {
    std::string text(static_cast<std::size_t>(key >> 56), '\0');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>((key >> (8 * k)) & 0xFF);
    return text;
}

}  // namespace

PdbParseResult parse_pdb_reader(std::istream& in, const PdbParseOptions& options,
                                const std::function<void(PdbAtom&&)>& sink) {
    PdbParseResult result;
    std::size_t n_atoms = 0;
    // Each atom's serial, in file order, for the CONECT records; the lookup maps are built from
    // these only when the file has CONECT records. kNoSerial marks an atom without one.
    constexpr std::int64_t kNoSerial = INT64_MIN;
    std::vector<std::int64_t> atom_serials;
    // Serial fields that CONECT records may spell as the atom line does but that do not read as
    // the same number on their own (VMD's hexadecimal "18871" past 99,999, "186a0"), with the
    // atom's index. A field holds at most five bytes.
    std::vector<std::pair<std::uint64_t, std::size_t>> serial_texts;
    std::vector<std::string> conect_lines;
    PdbAltLocFilter alt_locs;
    PdbNumberReader serials(5);
    // The serial of the atom before, when it had one (a number and its flag, always set: GCC takes
    // an optional's value read across the loop's turns for one that may be unset).
    std::int64_t last_serial = 0;
    bool has_last_serial = false;
    bool serials_wrapped = false;  // 99999 followed by a smaller serial
    PdbNumberReader residues(4);
    ResidueByPosition residues_by_position;
    bool seen_model = false;
    bool in_model = false;
    bool ter_armed = false;
    // With first_model_only, set once the first model has ended: later lines are read only for
    // their CONECT records, which GROMACS and others write after the last ENDMDL.
    bool first_model_done = false;
    const bool strict = options.strict;

    std::string line;
    std::uint64_t line_number = 0;
    while (read_line_at(in, line, options.source_name, line_number + 1)) {
        ++line_number;
        const std::string_view l = strip_line_end(std::string_view(line));
        if (l.starts_with("CONECT")) {
            if (options.read_conect) conect_lines.emplace_back(l);
            continue;
        }
        if (first_model_done) continue;
        if (l.starts_with("CRYST1")) {
            if (result.cryst1.empty()) {
                try {
                    (void)cryst1_parameters(l);
                } catch (const TrajError& e) {
                    throw TrajError::parse(at_line(options.source_name, line_number, e.message()));
                }
                result.cryst1 = l;
            }
            continue;
        }
        if (l.starts_with("MODEL") || l.starts_with("ENDMDL")) {
            alt_locs.reset();
            if (options.first_model_only && (seen_model || n_atoms > 0)) {
                if (!options.read_conect) break;
                first_model_done = true;
                continue;
            }
            if (l.starts_with("MODEL")) {
                in_model = seen_model = true;
                serials = PdbNumberReader(5);
                has_last_serial = false;
                residues = PdbNumberReader(4);
                residues_by_position.reset();
            } else if (seen_model) {
                in_model = false;
            }
            continue;
        }
        if (is_pdb_frame_end(l)) {
            // Frames written one after another, each closed by END, are models without MODEL
            // records.
            alt_locs.reset();
            if (options.first_model_only && n_atoms > 0) {
                if (!options.read_conect) break;
                first_model_done = true;
            }
            continue;
        }
        if (seen_model && !in_model) continue;  // between models
        if (l.starts_with("TER")) {
            if (ter_armed) result.ter_indices.push_back(n_atoms - 1);
            continue;
        }
        const bool hetatm = l.starts_with("HETATM");
        if (!hetatm && !l.starts_with("ATOM")) continue;

        try {
            // Each atom's first conformer survives, whatever its letter.
            if (!alt_locs.accept(l)) continue;
            const auto alt_loc = slice_char(l, 16);

            PdbAtom atom;
            atom.hetatm = hetatm;
            atom.alt_loc = alt_loc.value_or(U' ');
            // The serial only serves CONECT records: one that is not a number (blank, "*****")
            // leaves the atom known by its position.
            // A serial past 99,999 left blank (VMD) or starred is the one after the serial before it.
            const auto serial_text = slice_trim_opt(l, 6, 11);
            auto serial = serial_text ? serials.read(*serial_text) : std::nullopt;
            if (!serial && has_last_serial && last_serial >= 99999 && serial_text)
                serial = last_serial + 1;
            if (serial && has_last_serial && last_serial == 99999 && *serial < last_serial) serials_wrapped = true;
            if (serial) {
                last_serial = *serial;
                has_last_serial = true;
            }
            atom.name = slice_required(l, 12, 16, "name", strict);
            // Columns 18-20, and 21 when a four-letter name (CHARMM POPC, TIP3) fills it.
            atom.resname = slice_required(l, 17, 21, "resname", strict);
            atom.chain = slice_char(l, 21).value_or(U' ');
            // NAMD and CHARMM-GUI write residue numbers past 9,999 with five digits, through the
            // insertion code's column 27 ("TIP3 10000"), the columns after it blank as usual: one
            // number then, as ParmEd reads it.
            const bool five_digit_resid = five_digit_residue_number(l);
            const std::string_view resid_text =
                five_digit_resid ? l.substr(22, 5) : slice_trim_opt(l, 22, 26).value_or(std::string_view{});
            const auto resid = residues.read(resid_text);
            if (resid && *resid >= INT32_MIN && *resid <= INT32_MAX) {
                atom.resid = static_cast<std::int32_t>(*resid);
                residues_by_position.read(atom.resid);
            } else {
                atom.resid = residues_by_position.number(resid_text, atom);
            }
            atom.x = column_coordinate(l, 30, "x", options.source_name, line_number);
            atom.y = column_coordinate(l, 38, "y", options.source_name, line_number);
            atom.z = column_coordinate(l, 46, "z", options.source_name, line_number);
            atom.occupancy = parse_float_opt(slice_trim_opt(l, 54, 60)).value_or(1.0f);
            atom.b_factor = parse_float_opt(slice_trim_opt(l, 60, 66)).value_or(0.0f);
            std::optional<std::string> element;
            // An element text that names no element of the table (OpenMM's EP of a virtual site,
            // gemmi's X, Du) is no element: the name is not asked instead.
            bool named_none = false;
            const auto take_element = [&](std::optional<std::string> text) {
                if (text && !is_element_symbol(*text)) {
                    named_none = true;
                    text.reset();
                }
                element = std::move(text);
            };
            if (options.pdbqt) {
                // Columns 71-76 hold the partial charge and 78-79 the AutoDock type; no segment.
                if (const auto charge_text = slice_trim_opt(l, 70, 76); charge_text && !charge_text->empty()) {
                    const auto charge = parse_f32(*charge_text);
                    if (!charge) throw TrajError::parse(invalid_field("partial charge", *charge_text));
                    atom.partial_charge = finite(*charge, *charge_text, "partial charge", options.source_name,
                                                 line_number);
                }
                if (const auto type = slice_trim_opt(l, 77, 79); type && !type->empty())
                    take_element(autodock_type_element(*type));
            } else {
                atom.segid = slice_required(l, 72, 76, "segid", false);
                if (const auto element_text = slice_trim_opt(l, 76, 78)) take_element(normalize_element(*element_text));
                atom.charge = slice_trim_opt(l, 78, 80).value_or(std::string_view{});
            }
            if (!element && !named_none) element = infer_element_from_atom_name(atom.name, atom.resname);
            if (element) atom.element = std::move(*element);
            atom.insertion_code = five_digit_resid ? U' ' : slice_char(l, 26).value_or(U' ');

            const std::size_t index = n_atoms;
            const bool serial_fits = serial && *serial >= INT32_MIN && *serial <= INT32_MAX;
            atom.serial = serial_fits ? static_cast<std::int32_t>(*serial) : static_cast<std::int32_t>(index + 1);
            if (options.read_conect) {
                atom_serials.push_back(serial ? *serial : kNoSerial);
                if (serial && !serial_text->empty() && parse_pdb_serial(*serial_text) != serial)
                    serial_texts.emplace_back(packed_serial_text(*serial_text), index);
            }
            sink(std::move(atom));
            ++n_atoms;
            ter_armed = options.record_ter;
        } catch (const TrajError& e) {
            if (e.kind() != TrajError::Kind::Parse) throw;
            throw TrajError::parse(at_line(options.source_name, line_number, e.message()));
        }
    }

    result.atom_count = n_atoms;
    if (n_atoms == 0) {
        throw TrajError::parse(options.source_name.empty() ? std::string("no atoms found in PDB")
                                                           : options.source_name + ": no atoms found in PDB");
    }
    if (options.read_conect && !conect_lines.empty()) {
        // A serial read twice names the later atom.
        std::unordered_map<std::int64_t, std::size_t> serial_to_index;
        serial_to_index.reserve(atom_serials.size());
        for (std::size_t i = 0; i < atom_serials.size(); ++i)
            if (atom_serials[i] != kNoSerial) serial_to_index.insert_or_assign(atom_serials[i], i);
        std::vector<std::int64_t>().swap(atom_serials);
        std::unordered_map<std::string, std::size_t> serial_text_to_index;
        for (const auto& [key, index] : serial_texts) serial_text_to_index.insert_or_assign(unpacked_serial_text(key), index);
        std::vector<std::pair<std::uint64_t, std::size_t>>().swap(serial_texts);
        result.bonds = parse_conect(conect_lines, serial_to_index, options.conect_fixed_columns,
                                    serial_text_to_index.empty() ? nullptr : &serial_text_to_index, serials_wrapped,
                                    &result.bond_orders);
    }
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
    read_line_at(in, line, source_name, 1);  // title
    read_line_at(in, line, source_name, 2);
    const std::string_view count_text = trim_white_space(line);
    const auto count = parse_usize(count_text);
    if (!count) throw TrajError::parse("invalid atom count '" + std::string(count_text) + "'");
    result.atoms.reserve(std::min(*count, kGroReserveCap));

    std::vector<std::string_view> words;
    // Residue numbers wrap past 99,999 (GROMACS writes them modulo 100,000): a number below the
    // one before, after 99,999, begins the next hundred thousand, so that residue 100,000 (written
    // 0) and those after it keep their own numbers, as MDAnalysis numbers them.
    std::int64_t resid_offset = 0;
    std::optional<std::int32_t> previous_resid;
    const auto number_on = [&](std::int32_t written) {
        if (previous_resid && *previous_resid == 99999 && written < *previous_resid) resid_offset += 100000;
        previous_resid = written;
        const std::int64_t v = written + resid_offset;
        return static_cast<std::int32_t>(std::min<std::int64_t>(v, INT32_MAX));
    };
    for (std::size_t n = 0; n < *count; ++n) {
        if (!read_line_at(in, line, source_name, n + 3)) {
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
            atom.resid = number_on(parse_i32(words[0]).value_or(1));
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
            atom.resid = number_on(slice_int(l, 0, 5).value_or(1));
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

    read_line_at(in, line, source_name, *count + 3);  // empty at the end of the input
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
