/*
 * Picks the reader or writer of a structure file from a format name. Reading takes the caller's
 * format or else the path's extension, lower-cases it and hands the path to the first branch that
 * matches. Writing validates the request, settles scale and margin, checks the numbers and then
 * calls one writer. A PDB write refused with the advice to use mmCIF is redone as mmCIF under a
 * sibling path, and the result tells the caller so.
 */
#include "vorn_structure/dispatch.hpp"

#include <cerrno>
#include <functional>

#include "text_io.hpp"
#include "vorn_structure/amber_coordinates.hpp"
#include "vorn_structure/crd.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/gro.hpp"
#include "vorn_structure/gromos96.hpp"
#include "vorn_structure/lammps_data.hpp"
#include "vorn_structure/mol2.hpp"
#include "vorn_structure/pdb.hpp"
#include "vorn_structure/pdbx.hpp"
#include "vorn_structure/pqr.hpp"
#include "vorn_structure/tinker_xyz.hpp"
#include "vorn_structure/xyz.hpp"

namespace vorn_structure {

namespace {

// Compares exactly, case included, which is why the read path lower-cases the name first.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace

namespace {

MoleculeData read_molecule_by_format(const std::filesystem::path& path, const std::optional<std::string>& format,
                                     bool ignore_conect, bool non_standard_conect,
                                     const std::optional<std::filesystem::path>& topology) {
    // A format given by the caller wins over the extension, whatever the file is called. With
    // neither, the name is empty, matches no branch and ends in the errors at the bottom.
    const std::string name =
        textio::unicode_lower(format ? *format : textio::input_format_extension(path.string()).value_or(std::string()));
    if (is_one_of(name, {"pdb", "brk", "ent"})) {
        PdbReadOptions options;
        options.read_conect = !ignore_conect;
        options.conect_fixed_columns = non_standard_conect;
        options.record_ter = true;
        // An NMR entry holds one structure per MODEL: the first is the structure, as for the
        // analysis readers; stacking them would put every model's atoms on top of each other.
        options.first_model_only = true;
        return read_pdb_with_options(path, options);
    }
    // The two CONECT arguments have no effect here: the options keep their defaults for them.
    if (name == "pdbqt") {
        PdbReadOptions options;
        options.first_model_only = true;
        options.pdbqt = true;
        return read_pdb_with_options(path, options);
    }
    if (name == "pqr") return read_pqr(path);
    if (name == "xyz") return read_xyz(path);
    if (name == "mol2") return read_mol2(path);
    if (is_one_of(name, {"cif", "pdbx", "mmcif"})) return read_pdbx(path);
    // An ARC file is Tinker's trajectory, frames of Tinker XYZ one after another: its first is read.
    if (is_one_of(name, {"txyz", "tinker", "arc"})) return read_tinker_xyz(path);
    if (is_one_of(name, {"gro"})) return read_gro_with_strict(path, false);
    if (is_one_of(name, {"g96", "gromos96"})) return read_gromos96(path);
    if (name == "crd") return read_crd(path);
    if (is_one_of(name, {"lmp", "lammps", "lammps-data"})) return read_lammps_data(path.string());
    if (is_one_of(name, {"rst", "rst7", "amber", "inpcrd"})) {
        // The one branch that uses the topology; for the other formats the argument is ignored.
        std::optional<std::string> topology_path;
        if (topology) topology_path = topology->string();
        return read_amber_inpcrd(path.string(), topology_path);
    }
    // A file that is not there is reported as such, whatever its name says about its format.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw StructureError::io_errno(ENOENT, path.string());
    throw StructureError::parse("unsupported input format: " + name);
}

}  // namespace

MoleculeData read_molecule(const std::filesystem::path& path, const std::optional<std::string>& format,
                           bool ignore_conect, bool non_standard_conect,
                           const std::optional<std::filesystem::path>& topology) {
    return textio::naming_file(
        path, [&] { return read_molecule_by_format(path, format, ignore_conect, non_standard_conect, topology); });
}

std::string fallback_mmcif_path(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    // Swaps the last extension or adds one: "out/a.pdb" and "out/a" both become "out/a.cif".
    p.replace_extension("cif");
    std::string text = p.string();
    if (!quor_core::valid_utf8(text)) {
        // Invalid sequences become U+FFFD, one per offending byte.
        std::string fixed;
        std::size_t i = 0;
        while (i < text.size()) {
            // The lead byte tells how long its sequence should be. Bytes that cannot start a
            // sequence keep length 1, fail the validity test below and are replaced.
            std::size_t len = 1;
            const auto b = static_cast<unsigned char>(text[i]);
            if (b >= 0xC2 && b <= 0xDF) len = 2;
            else if (b >= 0xE0 && b <= 0xEF) len = 3;
            else if (b >= 0xF0 && b <= 0xF4) len = 4;
            if (b < 0x80) {
                fixed += text[i++];
            } else if (i + len <= text.size() && quor_core::valid_utf8(std::string_view(text).substr(i, len))) {
                fixed.append(text, i, len);
                i += len;
            } else {
                fixed += "\xEF\xBF\xBD";
                // One byte is skipped, not the expected length, so the bytes after a broken lead
                // are judged on their own: E2 82 41 gives two replacement characters and then "A".
                ++i;
            }
        }
        text = std::move(fixed);
    }
    return text;
}

OutputWriteResult write_output(const PackOutput& record, const OutputSpec& request, bool add_box_sides,
                               bool write_conect, bool hexadecimal_indices, float box_margin) {
    request.validate();
    const std::string format = request.resolved_format();
    const bool nanometre_format = is_one_of(format, {"gro", "g96", "gromos96"});
    // Positions are held in ångström, so the nanometre formats shrink them by default: 12.5 is
    // written as 1.25. A scale in the request replaces this default for any format.
    const float scale = request.scale ? *request.scale : (nanometre_format ? 0.1f : 1.0f);
    // Without add_box_sides the margin is 0 for the writers that have no such flag as well.
    const float margin = add_box_sides ? box_margin : 0.0f;
    const std::filesystem::path path{request.path};
    OutputWriteResult result{request.path, format, false};
    // No format's reader takes a NaN or an infinity back; XYZ and CRD files hold no cell.
    textio::check_finite_output(record, format, scale, margin, !is_one_of(format, {"xyz", "crd"}));

    if (is_one_of(format, {"pdb", "brk", "ent", "pdb-strict"})) {
        try {
            write_pdb(record, path, add_box_sides, write_conect, scale, margin, hexadecimal_indices,
                      format == "pdb-strict");
            return result;
        } catch (const StructureError& e) {
            // The fallback hangs on the words "use mmcif" in the message: rewording that text
            // where it is thrown would turn the fallback off. I/O errors and other invalid data go
            // on to the caller.
            if (e.kind() != StructureError::Kind::Invalid || e.message().find("use mmcif") == std::string::npos) {
                throw;
            }
        }
        // The PDB checks ran before the file was created: write mmCIF next to it instead.
        const std::string cif_path = fallback_mmcif_path(request.path);
        write_pdbx(record, cif_path, scale, margin, write_conect);
        // Names the path and format really written, which differ from the requested ones; the true
        // flag is set for this fallback alone.
        return OutputWriteResult{cif_path, "mmcif", true};
    }
    if (format == "pqr") {
        write_pqr(record, path, add_box_sides, scale, margin);
    } else if (format == "xyz") {
        write_xyz(record, path, scale);
    } else if (format == "gro") {
        write_gro(record, path, scale, margin);
    } else if (is_one_of(format, {"g96", "gromos96"})) {
        write_gromos96(record, path, scale, margin);
    } else if (is_one_of(format, {"cif", "pdbx", "mmcif"})) {
        write_pdbx(record, path, scale, margin, write_conect);
    } else if (format == "mol2") {
        write_mol2(record, path, scale);
    } else if (format == "crd") {
        write_crd(record, path, scale);
    } else if (is_one_of(format, {"lmp", "lammps", "lammps-data"})) {
        write_lammps(record, request.path, scale, margin);
    } else if (is_one_of(format, {"rst", "rst7", "inpcrd"})) {
        write_amber_inpcrd(record, request.path, scale);
    } else {
        // Fewer names are known here than for reading: "amber", "pdbqt" and "txyz", for example,
        // have no branch above.
        throw StructureError::invalid("unsupported output format: " + format);
    }
    return result;
}

}  // namespace vorn_structure
