#pragma once
// PDB and PDBQT structure files: reading through the core PDB line parser, and writing ATOM,
// HETATM, TER, CONECT and CRYST1 records in fixed columns. Every value that does not fit the
// columns is refused with an Invalid error whose message contains "use mmcif".

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// Switches of the PDB line parser, in the parser's order.
struct PdbReadOptions {
    bool read_conect = false;           // CONECT records become bonds
    bool conect_fixed_columns = false;  // CONECT serials from columns 7-11, 12-16, ... instead of words
    bool record_ter = false;            // TER records go to ter_after
    bool strict = false;                // missing or unreadable serial, name, resname, resid are errors
    bool first_model_only = false;      // stop at the end of the first MODEL
    bool pdbqt = false;                 // PDBQT: partial charges in columns 71-76, AutoDock types in 78-79
};

MoleculeData read_pdb_with_options(const std::filesystem::path& path, const PdbReadOptions& options);
// The same, each atom handed to `sink` in file order as it is read rather than kept: the molecule
// returned holds the bonds, chain termini and cell, and no atoms. A reader that builds its own
// columns from the atoms so never holds every atom's record at once.
MoleculeData read_pdb_each_atom(const std::filesystem::path& path, const PdbReadOptions& options,
                                const std::function<void(AtomRecord&&)>& sink);

// The lines of a PDB file that open with `record` ("SSBOND", "LINK  "), in file order, read as the
// structure reader reads the file: a gzip- or bzip2-compressed file as the text it holds.
// Throws StructureError (Io) when the file cannot be read.
std::vector<std::string> read_pdb_record_lines(const std::filesystem::path& path, std::string_view record);

// Writes the record as PDB. All checks run before the file is created. A CRYST1 line is written
// when `write_cell` is set or the record has a cell (a matrix or three positive box lengths);
// CONECT lines whenever the record has bonds (`write_conect` asks for nothing more).
void write_pdb(const PackOutput& record, const std::filesystem::path& path, bool write_cell, bool write_conect,
               float scale, float box_margin, bool hexadecimal_indices, bool strict);

// Writes the record as PDB whatever its size, as GROMACS and MDAnalysis write large systems:
// serials and residue numbers that do not fit their columns wrap (`pdb_wrapped_serial`,
// `pdb_wrapped_resid`), so nothing falls back to mmCIF. A CRYST1 line is always written. CONECT
// records name atoms by serial, so only the bonds between the first 99,999 atoms can be written;
// a REMARK line counts the bonds left out.
void write_pdb_wrapped(const PackOutput& record, const std::filesystem::path& path, float scale);

// Columns 13-16 of an ATOM or HETATM line: the atom name (its first 4 characters) placed as PDB
// files place it, the element symbol in columns 13-14. A one-letter element with a name shorter
// than four characters starts in column 14 (" CA ", " OW "); four-character names, names that
// begin with a digit ("1HB ") and names of two-letter elements ("CL  ", "FE  ") start in column 13.
void append_pdb_atom_name(std::string& out, std::string_view name, std::string_view element);

// Columns 18-21 of an ATOM, HETATM or TER line: a residue name of up to three characters
// right-aligned in columns 18-20 and a blank column 21; a name of four characters (CHARMM's and
// GROMACS's POPC, TIP3, CHOL) fills columns 18-21. Longer names keep their first four characters.
// Beside a four-character name the chain column 22 is left blank, as CHARMM writes it: readers
// that take columns 21-22 for the chain would otherwise read the name's last letter and the
// chain as one chain id. The chain then goes to the segment columns when the atom has no segment.
void append_pdb_residue_name(std::string& out, std::string_view resname);
// Whether `append_pdb_residue_name` fills column 21 with the name: writers then leave the chain
// column blank and put the chain in the segment columns.
bool pdb_four_letter_residue(std::string_view resname);

// Numbers for writers that must keep every field in its columns whatever the system's size (no
// mmCIF to fall back to), wrapped as GROMACS and MDAnalysis wrap them: serials modulo 100,000,
// residue numbers outside -999..9999 modulo 10,000.
std::int64_t pdb_wrapped_serial(std::int64_t serial);
std::int64_t pdb_wrapped_resid(std::int64_t resid);

// One ATOM line, newline included, for writers that hold no per-atom details and keep every field
// in its columns whatever the system's size: serial and residue number wrapped as
// `write_pdb_wrapped` wraps them, occupancy 1.00 and B-factor 0.00, the coordinates (ångström) to
// three decimals from their double values, `chain` in column 22 or, beside a four-letter residue
// name, in the segment columns 73-76, and the first two characters of `element` right-aligned in
// columns 77-78. The line ends there: no charge columns.
void append_pdb_atom_line(std::string& out, std::int64_t serial, std::string_view name, std::string_view resname,
                          std::string_view chain, std::int64_t resid, const std::array<double, 3>& position,
                          std::string_view element);

// Appends one CONECT line for `serial` and one to four partner serials to `out`.
void write_conect_line(std::string& out, std::uint64_t serial, std::span<const std::uint64_t> partners,
                       bool hexadecimal);

}  // namespace vorn_structure
