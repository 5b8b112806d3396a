#pragma once
// Tripos MOL2 files: the atom and bond sections of one or more small molecules. Other sections
// (MOLECULE, SUBSTRUCTURE, CRYSIN, ...) are skipped on reading and not written.

#include <filesystem>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// Atoms in file order (element from the SYBYL type, else from the name, else "X"; residue from
// the substructure columns) and bonds as 0-based pairs in file order. Bond ids count the accepted
// atom lines of the whole file from 1. Throws StructureError (Io, Parse).
MoleculeData read_mol2(const std::filesystem::path& path);

// Writes a MOLECULE header, one ATOM line per atom (coordinates times `scale`, the element in the
// atom-type column) and, when there are bonds, a BOND section of type-1 bonds. Throws
// StructureError (Io); lines written before a failure stay in the file.
void write_mol2(const PackOutput& record, const std::filesystem::path& path, float scale);

}  // namespace vorn_structure
