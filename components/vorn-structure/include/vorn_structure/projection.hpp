#pragma once
// Analysis systems from structure files and AMBER or GROMACS topologies.

#include <filesystem>
#include <optional>
#include <string>

#include "quor_core/system.hpp"
#include "quor_core/unit_cell.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_structure {

// A system read from a file, and the cells the read took as no cell (a PDB file's CRYST1 record
// whose numbers make none): the caller that hands the system out says so.
struct SystemRead {
    quor_core::System system;
    quor_core::CellsReadAsNone cells_read_as_none;
};

// "pdb", "pdbqt", "gro", "prmtop" or "top", by format or extension. A "top" file is a GROMACS
// topology unless its content is an AMBER topology's (see is_gromacs_topology_file).
SystemRead read_system_auto(const std::filesystem::path& path, const std::optional<std::string>& format);
quor_core::System system_from_molecule(const MoleculeData& molecule);
// Whether a readable file is a GROMACS topology rather than an AMBER one (which opens with
// %VERSION or %FLAG lines). False for a file that cannot be opened.
bool is_gromacs_topology_file(const std::filesystem::path& path);
// First model, CONECT bonds and TER positions, with the given strictness: the system of the
// file's molecule, built from the atoms as they are read.
SystemRead read_pdb_system(const std::filesystem::path& path, bool strict);

}  // namespace vorn_structure
