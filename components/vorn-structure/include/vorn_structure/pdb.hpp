#pragma once
// PDB and PDBQT structure files: reading through the core PDB line parser, and writing ATOM,
// HETATM, TER, CONECT and CRYST1 records in fixed columns. Every value that does not fit the
// columns is refused with an Invalid error whose message contains "use mmcif".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// Switches of the PDB line parser, in the parser's order.
struct PdbReadOptions {
    bool read_conect = false;           // CONECT records become bonds
    bool conect_fixed_columns = false;  // CONECT serials from columns 7-11, 12-16, ... instead of words
    bool record_ter = false;            // TER records go to ter_after
    bool strict = false;                // missing or unreadable serial, name, resname, resid are errors
    bool first_model_only = false;      // stop at the end of the first MODEL
};

MoleculeData read_pdb_with_options(const std::filesystem::path& path, const PdbReadOptions& options);

// Writes the record as PDB. All checks run before the file is created. A CRYST1 line is written
// when `write_cell` is set or the record has a cell (a matrix or three positive box lengths);
// CONECT lines whenever the record has bonds (`write_conect` asks for nothing more).
void write_pdb(const PackOutput& record, const std::filesystem::path& path, bool write_cell, bool write_conect,
               float scale, float box_margin, bool hexadecimal_indices, bool strict);

// Appends one CONECT line for `serial` and one to four partner serials to `out`.
void write_conect_line(std::string& out, std::uint64_t serial, std::span<const std::uint64_t> partners,
                       bool hexadecimal);

}  // namespace vorn_structure
