#include "vorn_structure/gro.hpp"

#include <utility>

#include "gro_parse.hpp"
#include "input_stream.hpp"
#include "quor_core/elements.hpp"
#include "quor_core/pdb_gro.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

quor_core::GroParseResult read_gro_atoms(const std::filesystem::path& path, bool strict) {
    textio::InputStream input(path);
    try {
        // Read in ångström: every coordinate and box value is checked after the conversion from nm.
        return quor_core::parse_gro_reader(input.stream(), strict, path.string(), 10.0f);
    } catch (const quor_core::TrajError& e) {
        // Every parser failure is a parse error, read failures included; a parse message is
        // not prefixed twice.
        if (e.kind() == quor_core::TrajError::Kind::Parse) throw StructureError::parse(e.message());
        throw StructureError::parse(e.what());
    }
}

AtomRecord gro_atom_record(quor_core::GroAtom& a) {
    AtomRecord r;
    if (a.element.empty()) {
        auto element = quor_core::infer_element_from_atom_name(a.name, a.resname);
        r.element = element ? std::move(*element) : std::string("X");
    } else {
        r.element = std::move(a.element);
    }
    r.name = std::move(a.name);
    r.resname = a.resname.empty() ? std::string("MOL") : std::move(a.resname);
    r.resid = a.resid;
    r.chain = U'A';
    r.position = {a.x, a.y, a.z};
    return r;
}

MoleculeData read_gro_with_strict(const std::filesystem::path& path, bool strict) {
    quor_core::GroParseResult parsed = read_gro_atoms(path, strict);
    MoleculeData molecule;
    molecule.atoms.reserve(parsed.atoms.size());
    for (quor_core::GroAtom& a : parsed.atoms) molecule.atoms.push_back(gro_atom_record(a));
    if (parsed.box) {
        Mat3 box{};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) box[r][c] = (*parsed.box)[r][c];
        }
        // A box line of zeros is how GROMACS and our writers say "no box".
        bool all_zero = true;
        for (const auto& row : box) {
            for (float v : row) all_zero = all_zero && v == 0.0f;
        }
        if (!all_zero) molecule.box = box;
    }
    return molecule;
}

void write_gro(const PackOutput& record, const std::filesystem::path& path, float scale, float box_margin) {
    // The coordinate columns hold -999.999 to 9999.999: a wider number would push the rest of the
    // line out of its columns. Checked before the file is made.
    textio::check_fixed_columns(record, "gro", scale, box_margin, 3, 8, false);
    textio::OutputFile file(path);
    std::string& out = file.buffer();
    out += "vorn_pack\n";
    textio::append_uint(out, record.atoms.size(), 5);
    out += '\n';
    for (std::size_t i = 0; i < record.atoms.size(); ++i) {
        const AtomRecord& atom = record.atoms[i];
        textio::append_int(out, textio::five_column_resid(atom.resid), 5);
        textio::append_left(out, textio::first_bytes(quor_core::trim_white_space(atom.resname), 5), 5);
        textio::append_right(out, textio::first_bytes(quor_core::trim_white_space(atom.name), 5), 5);
        textio::append_uint(out, (i + 1) % 100000, 5);
        textio::append_fixed(out, atom.position[0] * scale, 3, 8);
        textio::append_fixed(out, atom.position[1] * scale, 3, 8);
        textio::append_fixed(out, atom.position[2] * scale, 3, 8);
        out += '\n';
        file.flush_if_full();
    }

    const Mat3 box = textio::gromacs_box(record, scale, box_margin);
    textio::append_fixed(out, box[0][0], 5);
    out += ' ';
    textio::append_fixed(out, box[1][1], 5);
    out += ' ';
    textio::append_fixed(out, box[2][2], 5);
    if (textio::has_off_diagonal(box)) {
        // xy xz yx yz zx zy
        const float rest[6] = {box[0][1], box[0][2], box[1][0], box[1][2], box[2][0], box[2][1]};
        for (float v : rest) {
            out += ' ';
            textio::append_fixed(out, v, 5);
        }
    }
    out += '\n';
    file.close();
}

std::int64_t gro_written_resid(std::int64_t resid) { return textio::five_column_resid(resid); }

}  // namespace vorn_structure
