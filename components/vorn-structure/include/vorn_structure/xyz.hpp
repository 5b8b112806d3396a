#pragma once
// Plain XYZ files: atom count, comment, one "symbol x y z" line per atom (ångström).

#include <filesystem>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

MoleculeData read_xyz(const std::filesystem::path& path);
void write_xyz(const PackOutput& record, const std::filesystem::path& path, float scale);

}  // namespace vorn_structure
