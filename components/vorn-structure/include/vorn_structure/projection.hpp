#pragma once
// Analysis systems from structure files and AMBER topologies.

#include <filesystem>
#include <optional>
#include <string>

#include "quor_core/system.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_structure {

// "pdb", "pdbqt", "gro", "prmtop" or "top" (an AMBER topology), by format or extension.
quor_core::System read_system_auto(const std::filesystem::path& path, const std::optional<std::string>& format);
quor_core::System system_from_molecule(const MoleculeData& molecule);
// First model, CONECT bonds and TER positions, with the given strictness.
quor_core::System read_pdb_system(const std::filesystem::path& path, bool strict);

}  // namespace vorn_structure
