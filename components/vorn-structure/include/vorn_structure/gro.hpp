#pragma once
// GRO files of the GROMACS tools: one frame read through the core GRO parser (nanometres to
// ångström) and written in fixed columns.

#include <filesystem>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

MoleculeData read_gro_with_strict(const std::filesystem::path& path, bool strict);

// Coordinates and box are multiplied by `scale` (0.1 turns the records' ångström into nm).
void write_gro(const PackOutput& record, const std::filesystem::path& path, float scale, float box_margin);

}  // namespace vorn_structure
