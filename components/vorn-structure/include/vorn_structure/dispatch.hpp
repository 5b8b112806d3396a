#pragma once
// Choice of the structure reader or writer by format name, and the PDB-to-mmCIF fallback.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// Reads one structure file. `format` (else the path's extension) picks the reader; the CONECT
// switches only affect PDB, `topology` only AMBER coordinates.
MoleculeData read_molecule(const std::filesystem::path& path, const std::optional<std::string>& format,
                           bool ignore_conect, bool non_standard_conect,
                           const std::optional<std::filesystem::path>& topology);

// Writes the record as requested. A PDB write refused for fixed-column reasons is written as
// mmCIF at fallback_mmcif_path(request.path) instead.
OutputWriteResult write_output(const PackOutput& record, const OutputSpec& request, bool add_box_sides,
                               bool write_conect, bool hexadecimal_indices, float box_margin);

// The path with its extension replaced by (or extended with) "cif".
std::string fallback_mmcif_path(std::string_view path);

}  // namespace vorn_structure
