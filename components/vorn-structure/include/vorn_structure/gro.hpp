#pragma once

#include <cstdint>
// GRO files of the GROMACS tools: one frame read through the core GRO parser (nanometres to
// ångström) and written in fixed columns.

#include <filesystem>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

MoleculeData read_gro_with_strict(const std::filesystem::path& path, bool strict);

// Coordinates and box are multiplied by `scale` (0.1 turns the records' ångström into nm).
void write_gro(const PackOutput& record, const std::filesystem::path& path, float scale, float box_margin);

// A residue number as GRO and GROMOS96 writers put it in their five columns, as GROMACS writes it:
// kept when it fits (-9999 to 99999), else wrapped (modulo 100,000, or 10,000 when negative).
std::int64_t gro_written_resid(std::int64_t resid);

}  // namespace vorn_structure
