#pragma once
// Peptide structures to and from the structure file readers and writers.

#include <optional>
#include <string>
#include <string_view>

#include "vorn_pep/residue.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_pep {

// Output format from the end of the path (lower-cased): "pdb" unless a known suffix says otherwise.
std::string infer_format(std::string_view path);
// Reads any structure file the structure readers know (by extension). Throws PepError.
Structure read_structure(const std::string& path);
Structure molecule_data_to_structure(vorn_structure::MoleculeData molecule);
vorn_structure::PackOutput structure_to_pack_output(const Structure& structure);
// Writes one file; the format from the path when none is given. Throws PepError.
void write_structure(const Structure& structure, const std::string& path,
                     const std::optional<std::string>& format = std::nullopt);
// Prints the file text of the format on standard output. Throws PepError.
void write_structure_stdout(const Structure& structure, const std::string& format);

}  // namespace vorn_pep
