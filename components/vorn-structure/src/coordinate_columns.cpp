/*
 * Finds the first coordinate that does not fit the fixed columns of an output format and words a
 * message about it. coordinate_beyond_columns scans the atoms, coordinate_fault judges and
 * describes each value, and atom_line is called only after a fault, to locate the atom in the
 * input file.
 */
#include "vorn_structure/coordinate_columns.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>

#include "quor_core/text_scan.hpp"
#include "text_io.hpp"

namespace vorn_structure {

namespace {

// A value as a message shows it: "3e+38", "-999.999".
std::string figure(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

}  // namespace

std::optional<std::uint64_t> atom_line(const std::filesystem::path& path, const std::optional<std::string>& format,
                                       std::size_t index) {
    // A given format wins over the file extension, and case does not matter.
    const std::string name =
        textio::unicode_lower(format ? *format : textio::input_format_extension(path.string()).value_or(std::string()));
    if (name == "gro") return static_cast<std::uint64_t>(index) + 3;
    if (name == "xyz") return static_cast<std::uint64_t>(index) + 3;
    if (name != "pdb" && name != "brk" && name != "ent" && name != "pdbqt" && name != "pqr") return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    std::uint64_t number = 0;
    std::size_t atoms = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.starts_with("ENDMDL")) break;  // the first model only, as the reader takes it
        if (!line.starts_with("ATOM") && !line.starts_with("HETATM")) continue;
        // Compares before counting up, so index 0 matches the first atom record. PDB-like files
        // must be scanned because other records may stand between atoms.
        if (atoms++ == index) return number;
    }
    return std::nullopt;
}

std::optional<std::string> coordinate_fault(std::size_t index, std::string_view name, int axis, double value,
                                            const CoordinateColumns& columns, int decimals) {
    static constexpr const char* kAxes[3] = {"x", "y", "z"};
    // The value as the writer rounds it is what has to fit.
    const double scale = std::pow(10.0, decimals);
    // With three decimals and a limit of 9999.999, 9999.9994 rounds to the limit and fits, while
    // 9999.9996 becomes 10000 and does not.
    const double written = decimals > 0 ? std::round(value * scale) / scale : value;
    // Infinite and NaN values are not reported as column faults.
    if (!std::isfinite(value) || (written >= columns.low && written <= columns.high)) return std::nullopt;
    return "atom " + std::to_string(index + 1) + " (" + std::string(quor_core::trim_white_space(name)) + ") has " + kAxes[axis] +
           " coordinate " + figure(value) + " " + std::string(columns.unit) + ", which " + std::string(columns.holder) +
           " cannot hold (" + figure(columns.low) + " to " + figure(columns.high) + " " + std::string(columns.unit) + ")";
}

std::optional<ColumnFault> coordinate_beyond_columns(const std::filesystem::path& path, const std::optional<std::string>& format,
                                                     const MoleculeData& molecule, const CoordinateColumns& columns) {
    for (std::size_t i = 0; i < molecule.atoms.size(); ++i) {
        const AtomRecord& atom = molecule.atoms[i];
        for (int k = 0; k < 3; ++k) {
            // Converts to the unit of the columns first, as their limits are given in it.
            const float v = atom.position[k] * columns.scale;
            if (auto what = coordinate_fault(i, atom.name, k, v, columns)) return ColumnFault{atom_line(path, format, i), std::move(*what)};
        }
    }
    return std::nullopt;
}

}  // namespace vorn_structure
