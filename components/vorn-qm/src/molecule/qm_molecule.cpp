/*
 * Loads molecules from structure files, checks such files for problems, and writes the atoms out
 * as an ORCA coordinate block or a provenance record. from_spec and molecule_file_problem read
 * with the same reader and flags, and both turn reader exceptions into message text.
 */
#include "vorn_qm/molecule.hpp"

#include "../parsers/text_scan.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace vorn_qm {

// The string alternative carries the reason for a refusal. Only sources of kind "file" with a path
// reach the reader.
std::variant<QmMolecule, std::string> QmMolecule::from_spec(const contract::QmMoleculeSpec& spec) {
    const auto& source = spec.source;
    if (source.kind != "file") return "molecule source kind '" + source.kind + "' is not implemented for QM adapter execution";
    if (!source.path) return std::string("file molecule source requires path");
    QmMolecule molecule;
    try {
        auto data = vorn_structure::read_molecule(*source.path, source.format, true, true, std::nullopt);
        molecule.atoms = std::move(data.atoms);
    } catch (const vorn_structure::StructureError& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // Units, charge and multiplicity are taken from the spec, not from the file, and the
    // coordinates are not converted here.
    molecule.units = spec.units;
    molecule.source_path = source.path;
    molecule.source_format = source.format;
    molecule.charge = spec.charge;
    molecule.multiplicity = spec.multiplicity;
    return molecule;
}

// Returns the first problem found, or nullopt when there is none to report.
std::optional<std::string> molecule_file_problem(const std::string& path, const std::optional<std::string>& format) {
    std::error_code ec;
    // On failure file_size sets ec and returns the largest value of its type, so a missing file is
    // not called empty but goes on to the reader.
    if (std::filesystem::file_size(path, ec) == 0 && !ec) return path + " is empty";
    vorn_structure::MoleculeData data;
    try {
        data = vorn_structure::read_molecule(path, format, true, true, std::nullopt);
    } catch (const vorn_structure::StructureError& e) {
        const std::string message = e.what();
        // A format the reader does not support is not counted as a problem of the file itself.
        if (message.find("unsupported input format: ") != std::string::npos) return std::nullopt;
        return message.find(path) == std::string::npos ? path + ": " + message : message;
    } catch (const std::exception& e) {
        return path + ": " + e.what();
    }
    if (data.atoms.empty()) return path + " holds no atoms";
    // Atoms are numbered from 1 in the message: index 0 is reported as atom 1.
    for (std::size_t i = 0; i < data.atoms.size(); ++i)
        for (const float x : data.atoms[i].position)
            if (!std::isfinite(x))
                return path + ": atom " + std::to_string(i + 1) + " has a coordinate that is not a finite number";
    return std::nullopt;
}

std::string QmMolecule::to_orca_xyz_block() const {
    std::string block = "* xyz " + std::to_string(charge) + " " + std::to_string(multiplicity) + "\n";
    // A value in float range takes at most 49 characters with %.8f, so three of them with spaces,
    // newline and terminator need 152.
    char coords[160];
    for (const auto& atom : atoms) {
        // An atom with a blank element is written under its trimmed name instead.
        std::string_view symbol = quor_core::trim_white_space(atom.element);
        if (symbol.empty()) symbol = quor_core::trim_white_space(atom.name);
        std::snprintf(coords, sizeof coords, " %.8f %.8f %.8f\n", static_cast<double>(atom.position[0]),
                      static_cast<double>(atom.position[1]), static_cast<double>(atom.position[2]));
        block.append(symbol);
        block.append(coords);
    }
    // The closing star carries no newline; the caller adds one if more input follows.
    block += "*";
    return block;
}

nlohmann::json QmMolecule::provenance() const {
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"atom_count", atoms.size()},
            {"source_format", text_or_null(source_format)},
            {"source_path", text_or_null(source_path)},
            {"units", units}};
}

}  // namespace vorn_qm
