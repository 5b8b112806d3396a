#pragma once
// CHARMM coordinate files: read in the standard and the extended layout, written extended
// with the partial charge in the weighting column.

#include <filesystem>
#include <string_view>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

MoleculeData read_crd(const std::filesystem::path& path);
void write_crd(const PackOutput& record, const std::filesystem::path& path, float scale);
// The text trimmed and cut to its first 8 bytes (on a character boundary).
std::string_view trim_len(std::string_view text);

}  // namespace vorn_structure
