#pragma once
// Peptide structures to and from the structure file readers and writers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_pep/residue.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_pep {

// Output format from the end of the path (lower-cased): "pdb" unless a known suffix says otherwise.
std::string infer_format(std::string_view path);
// Reads any structure file the structure readers know (by extension), compressed ones (.gz, .bz2)
// included. Waters are left out, and bridges to a symmetry mate (SSBOND or `_struct_conn` rows
// naming two symmetry operations) are not made bonds; `notes`, when given, receives a sentence for
// each. Throws PepError.
Structure read_structure(const std::string& path, std::vector<std::string>* notes = nullptr);
Structure molecule_data_to_structure(vorn_structure::MoleculeData molecule);
vorn_structure::PackOutput structure_to_pack_output(const Structure& structure);
// Refuses, before anything is built, an output that cannot hold `atoms` atoms in `residues`
// residues numbered from 1 (PDB's 99,999 atoms and residue numbers up to 9999), and an output
// path holding a NUL or a line break. `path` absent: standard output, in `format` or PDB.
void check_output_capacity(std::uint64_t atoms, std::uint64_t residues, const std::optional<std::string>& path,
                           const std::optional<std::string>& format);
// Refuses ("output holds a NUL ...") a path that would name another file than it spells.
void check_output_path(const std::string& path);
// Writes one file; the format from the path when none is given. Throws PepError.
void write_structure(const Structure& structure, const std::string& path,
                     const std::optional<std::string>& format = std::nullopt);
// Prints the file text of the format on standard output. Throws PepError.
void write_structure_stdout(const Structure& structure, const std::string& format);

}  // namespace vorn_pep
