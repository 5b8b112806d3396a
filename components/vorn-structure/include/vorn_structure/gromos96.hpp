#pragma once
// GROMOS96 coordinate files: TITLE, POSITION/POSITIONRED and BOX blocks, nanometres in the file.

#include <filesystem>
#include <string>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

MoleculeData read_gromos96(const std::filesystem::path& path);
void write_gromos96(const PackOutput& record, const std::filesystem::path& path, float scale, float box_margin);
// Appends the BOX block and its closing END to `out`.
void write_box_section(std::string& out, const PackOutput& record, float scale, float box_margin);

}  // namespace vorn_structure
