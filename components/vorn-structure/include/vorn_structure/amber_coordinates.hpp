#pragma once
// AMBER coordinate files (inpcrd, rst7): a title, an atom count and coordinates, read as
// white-space-separated tokens (optionally named through a companion prmtop) and written in the
// fixed 12.7 layout, six values to a line.

#include <optional>
#include <string>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// Reads the coordinates; with `topology` the atoms take names, residues, elements, charges and
// bonds from that prmtop (read with the file's atom count). Throws StructureError.
MoleculeData read_amber_inpcrd(const std::string& path, const std::optional<std::string>& topology = std::nullopt);

// Writes the atoms' coordinates times `scale` (title, count, coordinates; nothing else).
void write_amber_inpcrd(const PackOutput& record, const std::string& path, float scale);

}  // namespace vorn_structure
