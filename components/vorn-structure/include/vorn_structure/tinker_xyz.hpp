#pragma once
// Tinker XYZ coordinate files (read only): names and coordinates; types and connectivity are
// not read.

#include <filesystem>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

MoleculeData read_tinker_xyz(const std::filesystem::path& path);

}  // namespace vorn_structure
