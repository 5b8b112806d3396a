// PDBx/mmCIF: a line-oriented subset of CIF. Loops, their column names and values are
// recognised; rows of `_atom_site` loops become atoms. The file is streamed: only the values of
// the current loop that do not yet form a row are held.

#include "vorn_structure/pdbx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quor_core/elements.hpp"
#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"
#include "quor_core/math.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_structure {

namespace {

// `raw` without its trailing white space (Unicode white space included).
std::string_view trim_end(std::string_view raw) {
    const std::string_view t = quor_core::trim_white_space(raw);
    return raw.substr(0, static_cast<std::size_t>(t.data() - raw.data()) + t.size());
}

// The values of a loop that have not formed a row yet, stored back to back in one buffer.
class PendingValues {
public:
    void push(std::string_view v) {
        spans_.push_back({text_.size(), v.size()});
        text_.append(v);
    }
    std::size_t size() const noexcept { return spans_.size() - head_; }
    std::string_view operator[](std::size_t i) const noexcept {
        const auto [offset, length] = spans_[head_ + i];
        return std::string_view(text_).substr(offset, length);
    }
    void drop_front(std::size_t n) noexcept { head_ += n; }
    // Forgets the dropped values, keeping the rest (fewer than one row) at the front.
    void compact() {
        if (head_ == 0) return;
        if (head_ == spans_.size()) {
            clear();
            return;
        }
        const std::size_t base = spans_[head_].first;
        text_.erase(0, base);
        spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(head_));
        for (auto& s : spans_) s.first -= base;
        head_ = 0;
    }
    void clear() noexcept {
        text_.clear();
        spans_.clear();
        head_ = 0;
    }

private:
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    std::size_t head_ = 0;
};

bool is_cif_space(std::string_view line, std::size_t i, std::size_t& width) {
    const char c = line[i];
    width = static_cast<unsigned char>(c) < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0)
                                                 : quor_core::white_space_length(line, i);
    return width != 0;
}

// Splits a value line into values by the CIF rules: white space separates; a quote (' or ") at
// the start of a value opens a quoted value, closed by the same quote followed by white space or
// the end of the line, so "O5'" is O5' and a quote inside a value (O5') is part of it. A closed
// quoted value counts even when empty ('' is the empty text other writers use, e.g. for a blank
// chain); a quote left open at the end of the line still yields its text when that is not empty.
void split_values(std::string_view line, PendingValues& out) {
    const std::size_t n = line.size();
    std::size_t start = std::string_view::npos;
    char quote = 0;
    std::size_t i = 0;
    while (i < n) {
        const char c = line[i];
        std::size_t ws = 0;
        if (quote != 0) {
            std::size_t next_ws = 0;
            if (c == quote && (i + 1 == n || is_cif_space(line, i + 1, next_ws))) {
                out.push(line.substr(start, i - start));
                start = std::string_view::npos;
                quote = 0;
            }
            ++i;
            continue;
        }
        if (is_cif_space(line, i, ws)) {
            if (start != std::string_view::npos) out.push(line.substr(start, i - start));
            start = std::string_view::npos;
            i += ws;
            continue;
        }
        if (start == std::string_view::npos) {
            // A '#' that starts a word starts a comment, to the end of the line (as gemmi reads it).
            if (c == '#') break;
            if (c == '\'' || c == '"') quote = c;
            start = quote != 0 ? i + 1 : i;
        }
        ++i;
    }
    if (start != std::string_view::npos && n > start) out.push(line.substr(start, n - start));
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Positions of the columns an atom is built from, looked up by name in the loop's column list
// (first match); for fields with two candidate columns, the first one present.
struct AtomSiteColumns {
    std::size_t x = kNone, y = kNone, z = kNone;
    std::size_t name = kNone, element = kNone, resname = kNone, group = kNone;
    std::size_t label_seq = kNone, auth_seq = kNone;
    std::size_t model = kNone;
    std::size_t alt = kNone, insertion_code = kNone;
    std::size_t label_asym = kNone, auth_asym = kNone, label_atom = kNone;

    static AtomSiteColumns of(const std::vector<std::string>& columns) {
        auto find = [&](std::string_view name) {
            const auto it = std::find(columns.begin(), columns.end(), name);
            return it == columns.end() ? kNone : static_cast<std::size_t>(it - columns.begin());
        };
        auto either = [&](std::string_view first, std::string_view second) {
            const std::size_t i = find(first);
            return i != kNone ? i : find(second);
        };
        AtomSiteColumns c;
        c.x = find("_atom_site.Cartn_x");
        c.y = find("_atom_site.Cartn_y");
        c.z = find("_atom_site.Cartn_z");
        c.name = either("_atom_site.label_atom_id", "_atom_site.auth_atom_id");
        c.element = find("_atom_site.type_symbol");
        c.resname = either("_atom_site.label_comp_id", "_atom_site.auth_comp_id");
        c.label_seq = find("_atom_site.label_seq_id");
        c.auth_seq = find("_atom_site.auth_seq_id");
        c.group = find("_atom_site.group_PDB");
        c.model = find("_atom_site.pdbx_PDB_model_num");
        c.alt = find("_atom_site.label_alt_id");
        c.insertion_code = find("_atom_site.pdbx_PDB_ins_code");
        c.label_asym = find("_atom_site.label_asym_id");
        c.auth_asym = find("_atom_site.auth_asym_id");
        c.label_atom = c.name;
        return c;
    }
};

// The `_struct_conn` links to a symmetry mate passed over on this thread since the last take.
thread_local std::vector<std::string> symmetry_links_passed_over;

// One side of a `_struct_conn` row, named as `_atom_site` names atoms: by author chain, residue
// number and insertion code when the row gives them, else by label chain and sequence number.
struct ConnPartner {
    std::string auth_key, label_key;
};

// The texts that name an atom: CIF's unknown (?) and inapplicable (.) values as empty text.
std::string atom_key(std::string_view chain, std::string_view seq, std::string_view code, std::string_view atom) {
    std::string key;
    for (const std::string_view part : {chain, seq, code, atom}) {
        if (part != "?" && part != ".") key.append(part);
        key += '\x1f';
    }
    return key;
}


// A coordinate of a row: nothing for CIF's unknown (?) and inapplicable (.) values; any other
// text that is not a number means the row is not what its columns say.
std::optional<float> pdbx_coordinate(std::string_view value, const char* message) {
    if (value == "?" || value == ".") return std::nullopt;
    const auto v = quor_core::parse_f32(value);
    if (!v) throw StructureError::parse(message);
    return v;
}

// CIF's unknown (?) and inapplicable (.) values, and an empty one.
bool is_null_value(std::string_view v) { return v.empty() || v == "?" || v == "."; }

// Alternate locations: the first conformer of each residue, as the PDB reader chooses it.
class FirstAltLoc {
public:
    bool keep(const PendingValues& row, const AtomSiteColumns& c) {
        if (c.alt == kNone) return true;
        key_.clear();
        for (const std::size_t column : {c.auth_asym, c.label_asym, c.label_seq, c.auth_seq, c.insertion_code}) {
            if (column != kNone) key_.append(row[column]);
            key_ += '\x1f';
        }
        const std::string_view letter = is_null_value(row[c.alt]) ? std::string_view() : row[c.alt];
        return chooser_.keep(key_, c.name != kNone ? row[c.name] : std::string_view(), letter);
    }

private:
    quor_core::AltLocChooser chooser_;
    std::string key_;
};

// Builds the atom of one row (the first `columns count` pending values); rows whose coordinates
// are unknown give nothing.
void convert_row(const PendingValues& row, const AtomSiteColumns& c, MoleculeData& molecule, const textio::LineInput& input,
                 FirstAltLoc& alt_locs, std::map<std::string, std::size_t, std::less<>>& atom_keys) {
    if (c.x == kNone || c.y == kNone || c.z == kNone) return;
    if (!alt_locs.keep(row, c)) return;
    const auto x = pdbx_coordinate(row[c.x], "bad pdbx x");
    const auto y = pdbx_coordinate(row[c.y], "bad pdbx y");
    const auto z = pdbx_coordinate(row[c.z], "bad pdbx z");
    if (!x || !y || !z) return;
    // The names `_struct_conn` rows give the atom, for the bonds they list.
    const auto value = [&](std::size_t column) { return column != kNone ? row[column] : std::string_view(); };
    const std::size_t index = molecule.atoms.size();
    if (c.auth_asym != kNone && c.auth_seq != kNone) {
        atom_keys.try_emplace("a" + atom_key(value(c.auth_asym), value(c.auth_seq), value(c.insertion_code),
                                             value(c.label_atom)),
                              index);
    }
    if (c.label_asym != kNone && c.label_seq != kNone) {
        atom_keys.try_emplace("l" + atom_key(value(c.label_asym), value(c.label_seq), "", value(c.label_atom)), index);
    }
    AtomRecord& atom = molecule.atoms.emplace_back();
    atom.position = {input.finite(*x, row[c.x], "x"), input.finite(*y, row[c.y], "y"), input.finite(*z, row[c.z], "z")};
    atom.name = c.name != kNone ? row[c.name] : std::string_view("X");
    atom.element = c.element != kNone ? row[c.element] : std::string_view(atom.name);
    atom.resname = c.resname != kNone ? row[c.resname] : std::string_view("MOL");
    // Chains and residue numbers by the author fields, as the entry's PDB file gives them (and
    // gemmi, Biopython and MDAnalysis read them), the label fields where the author ones are absent
    // or hold no value ("." as ParmEd writes a label chain, "." for a water's label number).
    for (const std::size_t column : {c.auth_asym, c.label_asym}) {
        if (column == kNone || is_null_value(row[column])) continue;
        atom.chain = textio::first_char(row[column]);
        break;
    }
    std::optional<std::int32_t> resid;
    if (c.auth_seq != kNone) resid = quor_core::parse_i32(row[c.auth_seq]);
    if (!resid && c.label_seq != kNone) resid = quor_core::parse_i32(row[c.label_seq]);
    atom.resid = resid.value_or(1);
    if (c.group != kNone && quor_core::iequals_ascii(row[c.group], "HETATM")) atom.record_kind = RecordKind::Hetatm;
    // The alternate location and insertion code, as the PDB reader keeps them.
    const bool has_alt = c.alt != kNone && !is_null_value(row[c.alt]);
    const bool has_code = c.insertion_code != kNone && !is_null_value(row[c.insertion_code]);
    if (has_alt || has_code) {
        AtomDetails& details = atom.details.emplace();
        if (has_alt) details.alt_loc = textio::first_char(row[c.alt]);
        if (has_code) details.insertion_code = textio::first_char(row[c.insertion_code]);
    }
}

class AtomSiteReader {
public:
    // `input` tells the line a row ends on.
    explicit AtomSiteReader(const textio::LineInput& input) : input_(input) {}

    void line(std::string_view raw) {
        if (in_text_) {
            if (!raw.empty() && raw.front() == ';') {
                in_text_ = false;
                if (in_loop_) add_value(text_);
            } else {
                if (!text_first_line_) text_ += '\n';
                text_first_line_ = false;
                text_.append(trim_end(raw));
            }
            return;
        }
        const std::string_view t = quor_core::trim_white_space(raw);
        if (t.empty() || t.front() == '#') return;
        if (t.starts_with("loop_")) {
            end_loop();
            in_loop_ = true;
            return;
        }
        if (t.starts_with("data_")) {
            end_loop();
            return;
        }
        if (raw.front() == ';') {  // a text field; its opening line adds nothing
            in_text_ = true;
            text_first_line_ = true;
            text_.clear();
            return;
        }
        if (t.front() == '_') {
            // A tag after the loop's values begins an item outside the loop.
            if (loop_has_values_) end_loop();
            std::string_view name = t;
            for (std::size_t i = 0; i < name.size(); ++i) {
                std::size_t ws = 0;
                if (is_cif_space(name, i, ws)) {
                    name = name.substr(0, i);
                    break;
                }
            }
            if (!in_loop_) {
                // Items of one value: the cell, and a single `_struct_conn` row written as items.
                if (name.starts_with("_cell.") || name.starts_with("_struct_conn.")) {
                    PendingValues values;
                    split_values(t.substr(name.size()), values);
                    if (values.size() == 1) items_[std::string(name)] = std::string(values[0]);
                }
                return;
            }
            columns_.emplace_back(name);
            if (name.size() > 10 && name.starts_with("_atom_site.")) atom_site_ = true;
            if (name.starts_with("_struct_conn.")) struct_conn_ = true;
            columns_changed_ = true;
            return;
        }
        if (!in_loop_) return;
        loop_has_values_ = true;
        split_values(raw, pending_);
        cut_rows();
    }

    // A text field still open takes the rest of the file. Then the cell and the bonds.
    void finish() {
        if (in_text_) {
            in_text_ = false;
            if (in_loop_) add_value(text_);
        }
        end_loop();
        if (items_.count("_struct_conn.conn_type_id")) {
            columns_.clear();
            for (const auto& [name, v] : items_) {
                if (!name.starts_with("_struct_conn.")) continue;
                columns_.push_back(name);
                pending_.push(v);
            }
            struct_conn_row();
            pending_.clear();
            columns_.clear();
        }
        finish_cell();
        finish_bonds();
    }

    MoleculeData molecule;

private:
    void add_value(std::string_view v) {
        loop_has_values_ = true;
        pending_.push(v);
        cut_rows();
    }

    void cut_rows() {
        if (struct_conn_) {
            while (pending_.size() >= columns_.size()) {
                struct_conn_row();
                pending_.drop_front(columns_.size());
            }
            pending_.compact();
            return;
        }
        if (!atom_site_) return;
        const std::size_t n = columns_.size();
        if (columns_changed_) {
            at_ = AtomSiteColumns::of(columns_);
            columns_changed_ = false;
        }
        while (pending_.size() >= n) {
            if (in_first_model()) convert_row(pending_, at_, molecule, input_, alt_locs_, atom_keys_);
            pending_.drop_front(n);
        }
        pending_.compact();
    }

    // An NMR entry holds one structure per model: the first model's rows are the structure, as
    // for PDB files; reading the later ones too would stack a copy of every atom on the first.
    bool in_first_model() {
        if (at_.model == kNone) return true;
        const std::string_view model = pending_[at_.model];
        if (!first_model_) first_model_ = std::string(model);
        return model == *first_model_;
    }

    // Values left over at the end of an `_atom_site` loop mean that a line of it held more or
    // fewer values than its columns, and every row after that line is out of step.
    void end_loop() {
        if (atom_site_ && pending_.size() != 0) {
            throw StructureError::parse("pdbx _atom_site loop ends inside a row (" + std::to_string(pending_.size()) +
                                        " of " + std::to_string(columns_.size()) + " values)");
        }
        // So do they in a `_struct_conn` loop, whose rows would otherwise pair the wrong atoms or
        // be lost (gemmi refuses such a loop).
        if (struct_conn_ && pending_.size() != 0) {
            throw StructureError::parse("pdbx _struct_conn loop ends inside a row (" + std::to_string(pending_.size()) +
                                        " of " + std::to_string(columns_.size()) + " values)");
        }
        in_loop_ = false;
        atom_site_ = false;
        struct_conn_ = false;
        loop_has_values_ = false;
        columns_.clear();
        pending_.clear();
        columns_changed_ = true;
    }

    // The covalent, disulfide and metal links of a `_struct_conn` row (the bonds PDB files give as
    // CONECT records), kept by the names of their two atoms; hydrogen bonds and mismatches are not
    // bonds.
    void struct_conn_row() {
        const auto column = [&](std::string_view name) -> std::string_view {
            for (std::size_t i = 0; i < columns_.size(); ++i)
                if (columns_[i].size() == 13 + name.size() && columns_[i].compare(13, std::string::npos, name) == 0)
                    return pending_[i];
            return {};
        };
        const std::string_view type = column("conn_type_id");
        if (!quor_core::istarts_with_ascii(type, "covale") && !quor_core::istarts_with_ascii(type, "disulf") &&
            !quor_core::istarts_with_ascii(type, "metalc"))
            return;
        // A link whose partners stand under different symmetry operations joins an atom of the
        // file to one of a neighbouring copy in the crystal, not to the file's own atom.
        const std::string_view sym1 = column("ptnr1_symmetry"), sym2 = column("ptnr2_symmetry");
        const auto given = [](std::string_view v) { return !v.empty() && v != "?" && v != "."; };
        if (given(sym1) && given(sym2) && sym1 != sym2) {
            std::string named;
            for (int k = 1; k <= 2; ++k) {
                const std::string p = "ptnr" + std::to_string(k) + "_";
                const auto either = [&](const char* item) {
                    const std::string_view author = column(p + "auth_" + item);
                    return std::string(given(author) ? author : column(p + "label_" + item));
                };
                if (k == 2) named += " - ";
                named += either("comp_id") + " " + either("asym_id") + " " + either("seq_id") + " " +
                         std::string(column(p + "label_atom_id")) + " (" + std::string(k == 1 ? sym1 : sym2) + ")";
            }
            symmetry_links_passed_over.push_back(std::move(named));
            return;
        }
        std::array<ConnPartner, 2> partners;
        for (int k = 0; k < 2; ++k) {
            const std::string p = "ptnr" + std::to_string(k + 1) + "_";
            const std::string_view atom = column(p + "label_atom_id");
            const std::string_view auth_asym = column(p + "auth_asym_id");
            const std::string_view auth_seq = column(p + "auth_seq_id");
            if (!auth_asym.empty() && !auth_seq.empty())
                partners[k].auth_key =
                    "a" + atom_key(auth_asym, auth_seq, column("pdbx_" + p + "PDB_ins_code"), atom);
            partners[k].label_key = "l" + atom_key(column(p + "label_asym_id"), column(p + "label_seq_id"), "", atom);
        }
        conns_.push_back(std::move(partners));
    }

    void finish_cell() {
        // A cell needs its three edges; angles not given are right angles.
        const auto number = [&](const char* name, std::optional<float> fallback) -> std::optional<float> {
            const auto it = items_.find(name);
            if (it == items_.end() || is_null_value(it->second)) return fallback;
            return quor_core::parse_f32(it->second);
        };
        const auto a = number("_cell.length_a", std::nullopt), b = number("_cell.length_b", std::nullopt),
                   c = number("_cell.length_c", std::nullopt);
        const auto alpha = number("_cell.angle_alpha", 90.0f), beta = number("_cell.angle_beta", 90.0f),
                   gamma = number("_cell.angle_gamma", 90.0f);
        if (!a || !b || !c || !alpha || !beta || !gamma) return;
        molecule.box = textio::cell_read_unless_placeholder(*a, *b, *c, *alpha, *beta, *gamma,
                                                              molecule.cells_read_as_none);
    }

    void finish_bonds() {
        const auto find = [&](const ConnPartner& p) -> std::optional<std::size_t> {
            for (const std::string* key : {&p.auth_key, &p.label_key}) {
                if (key->empty()) continue;
                const auto it = atom_keys_.find(*key);
                if (it != atom_keys_.end()) return it->second;
            }
            return std::nullopt;
        };
        for (const auto& [first, second] : conns_) {
            const auto i = find(first), j = find(second);
            if (!i || !j || *i == *j) continue;
            molecule.bonds.emplace_back(std::min(*i, *j), std::max(*i, *j));
        }
        std::sort(molecule.bonds.begin(), molecule.bonds.end());
        molecule.bonds.erase(std::unique(molecule.bonds.begin(), molecule.bonds.end()), molecule.bonds.end());
    }

    const textio::LineInput& input_;
    bool in_loop_ = false;
    bool atom_site_ = false;
    bool struct_conn_ = false;
    std::map<std::string, std::string, std::less<>> items_;
    std::map<std::string, std::size_t, std::less<>> atom_keys_;
    std::vector<std::array<ConnPartner, 2>> conns_;
    bool loop_has_values_ = false;
    bool in_text_ = false;
    bool text_first_line_ = true;
    bool columns_changed_ = true;
    std::string text_;
    std::vector<std::string> columns_;
    PendingValues pending_;
    AtomSiteColumns at_;
    std::optional<std::string> first_model_;
    FirstAltLoc alt_locs_;
};

// ---- writing ----

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == ' ' || (b >= '\t' && b <= '\r') || (b >= 0x80 && quor_core::white_space_length(s, i) != 0)) return true;
    }
    return false;
}


// Appends a text value of a row so that it reads back as one value: plain when it can stand
// alone, quoted when it is empty, holds white space or quotes or would read as CIF syntax, and as
// a text field when it holds both kinds of quote.
void append_value(std::string& out, std::string_view v) {
    if (v.empty()) {
        out += "\"\"";
        return;
    }
    const bool has_double = v.find('"') != std::string_view::npos;
    const bool has_single = v.find('\'') != std::string_view::npos;
    bool plain = !has_double && !has_single && !has_white_space(v) &&
                 std::string_view("_#$;[]").find(v.front()) == std::string_view::npos;
    for (std::string_view reserved : {"data_", "loop_", "save_", "global_", "stop_"}) {
        if (quor_core::istarts_with_ascii(v, reserved)) plain = false;
    }
    if (plain) {
        out.append(v);
    } else if (!has_double) {
        out += '"';
        out.append(v);
        out += '"';
    } else if (!has_single) {
        out += '\'';
        out.append(v);
        out += '\'';
    } else {
        out += "\n;\n";  // the text of the opening line is not part of the value
        out.append(v);
        out += "\n;\n";
    }
}

// The bonds between atoms of different residues as `_struct_conn` rows, the way mmCIF readers
// (gemmi, OpenMM, PyMOL) take links that no residue's chemistry implies: "disulf" between two
// sulfurs, "covale" otherwise. Bonds within a residue are its chemistry and are not listed.
void append_struct_conn(std::string& out, const PackOutput& record) {
    const auto n = record.atoms.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> links;
    for (const auto& [a, b] : record.bonds) {
        if (a >= n || b >= n || a == b) continue;
        const AtomRecord& x = record.atoms[a];
        const AtomRecord& y = record.atoms[b];
        if (x.chain == y.chain && x.resid == y.resid && x.resname == y.resname) continue;
        links.emplace_back(a, b);
    }
    if (links.empty()) return;
    out += "loop_\n_struct_conn.id\n_struct_conn.conn_type_id\n";
    for (const char* partner : {"1", "2"}) {
        for (const char* item : {"label_asym_id", "label_comp_id", "label_seq_id", "label_atom_id", "auth_asym_id",
                                 "auth_comp_id", "auth_seq_id", "auth_atom_id", "symmetry"}) {
            out += "_struct_conn.ptnr";
            out += partner;
            out += '_';
            out += item;
            out += '\n';
        }
    }
    out += "_struct_conn.pdbx_dist_value\n";
    std::size_t disulfides = 0;
    std::size_t covalent = 0;
    for (const auto& [a, b] : links) {
        const AtomRecord& x = record.atoms[a];
        const AtomRecord& y = record.atoms[b];
        const bool disulf = quor_core::normalize_element(x.element) == std::optional<std::string>("S") &&
                            quor_core::normalize_element(y.element) == std::optional<std::string>("S");
        out += disulf ? "disulf" + std::to_string(++disulfides) + " disulf" : "covale" + std::to_string(++covalent) + " covale";
        for (const AtomRecord* atom : {&x, &y}) {
            for (int twice = 0; twice < 2; ++twice) {
                out += ' ';
                append_value(out, utf8_char(atom->chain));
                out += ' ';
                append_value(out, atom->resname);
                out += ' ';
                textio::append_int(out, atom->resid);
                out += ' ';
                append_value(out, atom->name);
            }
            out += " 1_555";
        }
        out += ' ';
        float d2 = 0.0f;
        for (int k = 0; k < 3; ++k) d2 += (x.position[k] - y.position[k]) * (x.position[k] - y.position[k]);
        textio::append_fixed(out, std::sqrt(d2), 3);
        out += '\n';
    }
}

}  // namespace

MoleculeData read_pdbx(const std::filesystem::path& path) {
    // The links passed over are those of the latest read: a reader that never takes them holds
    // no more than one file's.
    symmetry_links_passed_over.clear();
    textio::LineInput input(path);
    AtomSiteReader reader(input);
    std::string_view raw;
    while (input.next(raw)) reader.line(raw);
    reader.finish();
    if (reader.molecule.atoms.empty()) throw StructureError::parse("no atoms found in pdbx");
    return std::move(reader.molecule);
}

void write_pdbx(const PackOutput& record, const std::filesystem::path& path, float scale, float box_margin,
                bool write_bonds) {
    Mat3 cell{};
    if (record.box) {
        cell = *record.box;
    } else {
        for (int k = 0; k < 3; ++k) cell[k][k] = record.box_lengths[k] + box_margin;
    }
    // A structure without a cell (a built peptide) is written without one: a cell of zero lengths
    // is no cell, and readers that take its volume divide by it.
    bool has_cell = false;
    for (int k = 0; k < 3; ++k) has_cell = has_cell || quor_core::dot(cell[k], cell[k]) > 0.0f;

    textio::OutputFile file(path);
    std::string& out = file.buffer();
    out += "data_vorn_pack\n";
    if (has_cell) {
        static constexpr std::array<const char*, 6> kNames{"_cell.length_a ",    "_cell.length_b ",
                                                           "_cell.length_c ",    "_cell.angle_alpha ",
                                                           "_cell.angle_beta ",  "_cell.angle_gamma "};
        const textio::CellParameters p = textio::cell_parameters(cell);
        const float values[6] = {p.a * scale, p.b * scale, p.c * scale, p.alpha, p.beta, p.gamma};
        for (int k = 0; k < 6; ++k) {
            out += kNames[k];
            textio::append_fixed(out, values[k], k < 3 ? 3 : 2);
            out += '\n';
        }
        out += "_symmetry.space_group_name_H-M 'P 1'\n";
    }
    out += "loop_\n"
           "_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n_atom_site.label_atom_id\n"
           "_atom_site.label_comp_id\n_atom_site.label_asym_id\n_atom_site.label_seq_id\n"
           "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
           // Further columns that other readers need to build models, residues and chains.
           "_atom_site.label_alt_id\n_atom_site.pdbx_PDB_ins_code\n_atom_site.occupancy\n"
           "_atom_site.B_iso_or_equiv\n_atom_site.auth_seq_id\n_atom_site.auth_comp_id\n"
           "_atom_site.auth_asym_id\n_atom_site.auth_atom_id\n_atom_site.pdbx_PDB_model_num\n";

    std::uint64_t id = 0;
    for (const AtomRecord& atom : record.atoms) {
        out += "ATOM ";
        textio::append_uint(out, ++id);
        out += ' ';
        append_value(out, atom.element);
        out += ' ';
        append_value(out, atom.name);
        out += ' ';
        append_value(out, atom.resname);
        out += ' ';
        append_value(out, utf8_char(atom.chain));
        out += ' ';
        textio::append_int(out, atom.resid);
        for (int k = 0; k < 3; ++k) {
            out += ' ';
            textio::append_fixed(out, atom.position[k] * scale, 3);
        }
        const AtomDetails* d = atom.details ? &*atom.details : nullptr;
        out += ' ';
        out += d && d->alt_loc && textio::is_ascii_alnum(*d->alt_loc) ? static_cast<char>(*d->alt_loc) : '.';
        out += ' ';
        out += d && d->insertion_code && textio::is_ascii_alnum(*d->insertion_code)
                   ? static_cast<char>(*d->insertion_code)
                   : '?';
        out += ' ';
        textio::append_fixed(out, d && d->occupancy ? *d->occupancy : 1.0f, 2);
        out += ' ';
        textio::append_fixed(out, d && d->b_factor ? *d->b_factor : 0.0f, 2);
        out += ' ';
        textio::append_int(out, atom.resid);
        out += ' ';
        append_value(out, atom.resname);
        out += ' ';
        append_value(out, utf8_char(atom.chain));
        out += ' ';
        append_value(out, atom.name);
        out += " 1\n";
        file.flush_if_full();
    }
    if (write_bonds) append_struct_conn(out, record);
    file.close();
}

std::vector<std::string> take_symmetry_links_passed_over() {
    std::vector<std::string> out;
    out.swap(symmetry_links_passed_over);
    return out;
}

}  // namespace vorn_structure
