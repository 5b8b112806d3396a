#include "vorn_structure/amber_coordinates.hpp"

#include <charconv>

#include "line_tokens.hpp"
#include "text_io.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

// The first character of a text as its own text ("X" for an empty text).
std::string amber_coordinates_first_char(const std::string& text) {
    if (text.empty()) return "X";
    std::size_t len = 1;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 >= 0xF0) len = 4;
    else if (b0 >= 0xE0) len = 3;
    else if (b0 >= 0xC0) len = 2;
    return text.substr(0, std::min(len, text.size()));
}

// Calls `take` with each value of a coordinate line. The format is six fixed 12-column fields a
// line, and a value of -100 or less (or 1000 or more) fills its field and touches the one before
// it, so the line is cut into 12-column fields when each of them holds one number; otherwise
// (free-format files written by hand or by other tools) it is split at white space.
template <class Take>
void for_each_value(std::string_view line, Take&& take) {
    constexpr std::size_t kWidth = 12;
    const std::string_view words = quor_core::trim_white_space(line);
    const std::size_t end = static_cast<std::size_t>(words.data() - line.data()) + words.size();
    const std::string_view trimmed = line.substr(0, end);
    bool columns = !trimmed.empty();
    for (std::size_t start = 0; columns && start < trimmed.size(); start += kWidth) {
        const std::string_view field = quor_core::trim_white_space(trimmed.substr(start, kWidth));
        bool one_word = !field.empty();
        quor_core::for_each_word(field, [&](std::string_view w) { one_word = one_word && w.size() == field.size(); });
        columns = one_word && quor_core::parse_f32(field).has_value();
    }
    if (!columns) {
        quor_core::for_each_word(line, take);
        return;
    }
    for (std::size_t start = 0; start < trimmed.size(); start += kWidth) {
        take(quor_core::trim_white_space(trimmed.substr(start, kWidth)));
    }
}

}  // namespace

MoleculeData read_amber_inpcrd(const std::string& path, const std::optional<std::string>& topology_path) {
    std::optional<std::uint64_t> count;
    std::vector<float> values;
    std::string bad_token;
    bool bad = false;
    // Values past the coordinates: velocities (3N) and the box line (a b c alpha beta gamma) last.
    std::uint64_t extra = 0;
    float tail[6] = {};
    {
        textio::LineInput reader(path);
        auto take = [&](std::string_view tok) {
            if (bad) return;
            if (auto v = quor_core::parse_f32(tok)) {
                // With a count only the coordinates are kept; the rest must still convert.
                if (!count || values.size() < 3 * *count) {
                    values.push_back(reader.finite(*v, tok, "coordinate"));
                } else {
                    tail[extra % 6] = *v;
                    ++extra;
                }
            } else {
                bad = true;
                bad_token = tok;
            }
        };
        std::string_view line;
        if (!reader.next_unchecked(line) || !reader.next(line)) throw StructureError::parse("amber inpcrd missing atom count");
        std::string_view first;
        bool any = false;
        quor_core::for_each_word(line, [&](std::string_view tok) {
            if (!any) first = tok;
            any = true;
        });
        if (any) count = quor_core::parse_u64(first);
        if (count && *count > (std::uint64_t{1} << 60)) count = std::uint64_t{1} << 60;  // keeps 3N representable
        if (!count) for_each_value(line, take);
        while (reader.next(line)) for_each_value(line, take);
    }
    if (bad) throw StructureError::parse("invalid coordinate value: " + bad_token);
    std::uint64_t n;
    if (count) {
        n = *count;
        if (values.size() < 3 * n) throw StructureError::parse("amber inpcrd does not contain enough coordinates");
    } else {
        if (values.size() % 3 != 0) throw StructureError::parse("amber inpcrd coordinate count is not divisible by 3");
        n = values.size() / 3;
    }
    std::optional<AmberTopology> top;
    if (topology_path) top = parse_prmtop(*topology_path, n);
    if (n == 0) throw StructureError::parse("no atoms found in amber inpcrd");

    MoleculeData molecule;
    molecule.atoms.resize(static_cast<std::size_t>(n));
    for (std::size_t j = 0; j < n; ++j) {
        AtomRecord& atom = molecule.atoms[j];
        atom.position = {values[3 * j], values[3 * j + 1], values[3 * j + 2]};
        atom.chain = U'A';
        atom.mol_id = 1;
        atom.record_kind = RecordKind::Atom;
        if (!top) {
            static const std::string kUnknown = "X", kResidue = "MOL";
            atom.name = kUnknown;
            atom.element = kUnknown;
            atom.resname = kResidue;
            atom.resid = 1;
            continue;
        }
        atom.name = j < top->atom_names.size() ? top->atom_names[j] : std::string("X");
        const std::int32_t z = j < top->atomic_numbers.size() ? top->atomic_numbers[j] : 0;
        const std::string_view symbol = element_symbol_for_atomic_number(z);
        atom.element = !symbol.empty() ? std::string(symbol) : amber_coordinates_first_char(atom.name);
        const std::uint64_t r = residue_number_for_atom(top->residue_pointers, j);
        atom.resid = static_cast<std::int32_t>(r);
        atom.resname = r - 1 < top->residue_labels.size() ? top->residue_labels[r - 1] : std::string("MOL");
        atom.charge = j < top->charges.size() ? top->charges[j] : 0.0f;
        if (top->residue_chain_ids.size() >= top->residue_labels.size() && r - 1 < top->residue_chain_ids.size()) {
            const std::string_view chain = quor_core::trim_white_space(top->residue_chain_ids[r - 1]);
            atom.chain = chain.empty() ? U' ' : textio::first_char(chain);
        }
    }
    if (top) {
        molecule.bonds.reserve(top->bonds.size());
        for (const auto& b : top->bonds) molecule.bonds.emplace_back(b[0], b[1]);
    }
    // The periodic box closes the file: six values after the coordinates, or after the
    // velocities. (Six values after the coordinates of two atoms are their velocities.)
    if (count && (extra == 3 * n + 6 || (extra == 6 && 3 * n != 6))) {
        float v[6];
        for (int k = 0; k < 6; ++k) v[k] = tail[(extra - 6 + k) % 6];
        molecule.box = textio::cell_read_unless_placeholder(v[0], v[1], v[2], v[3], v[4], v[5],
                                                                  molecule.cells_read_as_none);
    }
    return molecule;
}

void write_amber_inpcrd(const PackOutput& record, const std::string& path, float scale) {
    DirectFile file(path);
    detail::ChunkedOutput out(file);
    std::string& text = out.text();
    text += "TITLE vorn-pack\n";
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, record.atoms.size());
    (void)ec;
    detail::append_right(text, std::string_view(buf, static_cast<std::size_t>(p - buf)), 6);
    text += '\n';
    std::string field;
    std::size_t k = 0;
    for (const AtomRecord& atom : record.atoms) {
        for (float v : atom.position) {
            field.clear();
            detail::append_fixed(field, v * scale, 7);
            detail::append_right(text, field, 12);
            if (++k % 6 == 0) {
                text += '\n';
                out.maybe_flush();
            }
        }
    }
    if (k % 6 != 0) text += '\n';
    out.flush();
    file.close();
}

}  // namespace vorn_structure
