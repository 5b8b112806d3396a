#pragma once
// The two steps of reading a GRO file, for the readers that build a molecule and the one that
// builds an analysis system straight from the parsed atoms.

#include <filesystem>

#include "quor_core/pdb_gro.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_structure {

// The parsed file (ångström), every parser failure a parse error.
quor_core::GroParseResult read_gro_atoms(const std::filesystem::path& path, bool strict);

// The record of one parsed atom; its strings are moved out.
AtomRecord gro_atom_record(quor_core::GroAtom& atom);

}  // namespace vorn_structure
