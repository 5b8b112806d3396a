#pragma once
// PDBx/mmCIF files: the rows of the `_atom_site` loop are read; a minimal file with a unit cell
// and an `_atom_site` loop is written.

#include <filesystem>
#include <string>
#include <vector>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// Every `_atom_site` row of the first model (the model number of the first row) with readable
// Cartesian coordinates, in file order (all alternate locations). Items outside loops, bonds and
// the cell are not read. Throws StructureError (Io; Parse "no atoms found in pdbx").
MoleculeData read_pdbx(const std::filesystem::path& path);

// The `_struct_conn` links that the latest `read_pdbx` on this thread passed over because their two
// partners stand under different symmetry operations (a bridge to a neighbouring copy in the
// crystal, no bond of the file's atoms), each named "CYS A 26 SG (1_555) - CYS A 84 SG (3_655)";
// the take empties the list.
std::vector<std::string> take_symmetry_links_passed_over();

// Writes data_vorn_pack with the cell (the record's box, else the box lengths plus `box_margin`;
// lengths times `scale`) and space group P 1 when that cell has a non-zero vector, one ATOM row
// per atom (coordinates times `scale`) and, with `write_bonds`, the record's bonds between atoms
// of different residues as `_struct_conn` rows. Throws StructureError (Io); what was written
// before a failure stays in the file.
void write_pdbx(const PackOutput& record, const std::filesystem::path& path, float scale, float box_margin,
                bool write_bonds = false);

}  // namespace vorn_structure
