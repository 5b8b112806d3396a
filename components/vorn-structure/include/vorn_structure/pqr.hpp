#pragma once
// PQR files: PDB-like records with charge and radius, atom lines split at white space.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

MoleculeData read_pqr(const std::filesystem::path& path);
void write_pqr(const PackOutput& record, const std::filesystem::path& path, bool write_cell, float scale,
               float box_margin);
// A plain signed 32-bit decimal integer, else Parse "invalid pqr serial '{}'" / "invalid pqr residue id '{}'".
std::int32_t parse_pqr_serial(std::string_view text);
std::int32_t parse_pqr_resid(std::string_view text);

}  // namespace vorn_structure
