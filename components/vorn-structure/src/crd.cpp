/*
 * Reads and writes CHARMM CRD coordinate files. read_crd skips title lines, takes the declared
 * atom count, then turns each following line into an atom by splitting it at white space.
 * write_crd emits the extended layout with fixed column widths, in the same field order that
 * read_crd expects.
 */
#include "vorn_structure/crd.hpp"

#include <vector>

#include "quor_core/elements.hpp"
#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

// Trims before cutting, so that leading blanks do not use up the eight bytes that a text column
// holds.
std::string_view trim_len(std::string_view text) { return textio::first_bytes(quor_core::trim_white_space(text), 8); }

MoleculeData read_crd(const std::filesystem::path& path) {
    textio::LineInput input(path);
    MoleculeData molecule;
    bool have_count = false;
    std::uint64_t declared = 0;
    std::vector<std::string_view> f;
    std::string_view raw;
    while (input.next(raw)) {
        const std::string_view line = quor_core::trim_white_space(raw);
        if (line.empty() || line.front() == '*') continue;
        quor_core::split_words(line, f);
        if (!have_count) {
            // The count line marks where the atom lines begin; anything after the count ("EXT")
            // is not read.
            if (const auto count = f.empty() ? std::nullopt : quor_core::parse_usize(f[0])) {
                // Until a line starts with a number, lines are passed over; from this point they
                // are atom lines.
                have_count = true;
                declared = *count;
            }
            continue;
        }
        // Coordinates end at the seventh word, so a shorter line cannot be an atom. It is skipped,
        // and the count comparison after the loop works on the atoms really added.
        if (f.size() < 7) continue;
        const auto x = quor_core::parse_f32(f[4]);
        if (!x) throw StructureError::parse("bad crd x");
        const auto y = quor_core::parse_f32(f[5]);
        if (!y) throw StructureError::parse("bad crd y");
        const auto z = quor_core::parse_f32(f[6]);
        if (!z) throw StructureError::parse("bad crd z");
        // Added only once all three coordinates have parsed. A bad coordinate is an error, whereas
        // an unreadable residue number falls back to 1.
        AtomRecord& atom = molecule.atoms.emplace_back();
        atom.resid = quor_core::parse_i32(f[1]).value_or(1);
        atom.resname = f[2];
        atom.name = f[3];
        atom.position = {input.finite(*x, f[4], "x"), input.finite(*y, f[5], "y"), input.finite(*z, f[6], "z")};
        if (f.size() > 7) atom.segid = f[7];
        // Only a complete line has a weighting column.
        atom.charge = f.size() >= 10 ? quor_core::parse_f32(f[9]).value_or(0.0f) : 0.0f;
        // The format has no element column, so the element is inferred from the atom and residue
        // names, with "X" when that gives nothing.
        auto element = quor_core::infer_element_from_atom_name(atom.name, atom.resname);
        atom.element = element ? std::move(*element) : std::string("X");
    }
    if (molecule.atoms.empty()) throw StructureError::parse("no atoms found in crd");
    textio::check_declared_atoms("crd", declared, molecule.atoms.size());
    return molecule;
}

void write_crd(const PackOutput& record, const std::filesystem::path& path, float scale) {
    textio::OutputFile file(path);
    std::string& out = file.buffer();
    // Lines starting with '*' are the title block, which read_crd skips to reach the count.
    out += "* TITLE vorn-pack\n* Packmol-style CHARMM CRD export\n*\n";
    textio::append_uint(out, record.atoms.size(), 10);
    out += " EXT\n";
    std::string resid_text;
    std::string segid_text;
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        const AtomRecord& atom = record.atoms[i];
        textio::append_uint(out, i + 1, 10);
        textio::append_int(out, atom.resid, 10);
        out += "  ";
        textio::append_left(out, trim_len(atom.resname), 8);
        out += "  ";
        textio::append_left(out, trim_len(atom.name), 8);
        // The scale applies to positions only; record itself stays unchanged.
        for (int k = 0; k < 3; ++k) textio::append_fixed(out, atom.position[k] * scale, 10, 20);
        out += "  ";
        // The segment id, else the chain: a segment per chain, as CHARMM and MDAnalysis take them
        // (the residue name would make every residue a segment of its own).
        segid_text.clear();
        if (!quor_core::trim_white_space(atom.segid).empty()) {
            segid_text = trim_len(atom.segid);
        } else {
            // A blank chain becomes "A", because an empty segment column would vanish when the
            // line is split into words and shift the fields after it.
            append_utf8_char(segid_text, atom.chain == U' ' ? U'A' : atom.chain);
        }
        textio::append_left(out, segid_text, 8);
        out += "  ";
        // The residue number is written a second time, as the left-aligned text identifier that
        // follows the segment.
        resid_text = std::to_string(atom.resid);
        textio::append_left(out, trim_len(resid_text), 8);
        // The charge goes into the weighting column, the tenth word, where read_crd looks for it.
        textio::append_fixed(out, atom.charge, 10, 20);
        out += '\n';
        file.flush_if_full();
    }
    file.close();
}

}  // namespace vorn_structure
