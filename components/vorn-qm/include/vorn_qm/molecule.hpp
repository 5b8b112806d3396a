#pragma once
// The molecule an ORCA run works on: the atoms of the request's structure file with the charge,
// multiplicity and units of its molecule block.

#include "vorn_qm/records.hpp"
#include "vorn_structure/records.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn_qm {

struct QmMolecule {
    std::vector<vorn_structure::AtomRecord> atoms;  // file order; coordinates as read
    std::string units;
    std::optional<std::string> source_path;
    std::optional<std::string> source_format;
    std::int32_t charge = 0;
    std::uint32_t multiplicity = 1;

    // Reads the file of a "file" source; the error is a message for the caller to report.
    static std::variant<QmMolecule, std::string> from_spec(const contract::QmMoleculeSpec& spec);

    // "* xyz {charge} {multiplicity}", one "symbol x y z" line per atom (eight decimals), and a
    // closing "*" without line end.
    std::string to_orca_xyz_block() const;

    // {"atom_count", "source_format", "source_path", "units"}.
    nlohmann::json provenance() const;
};

// Why the regular file `path` cannot give a molecule, or nothing: it is empty, or, in a format the
// structure readers know (`format`, else the extension), the reader refuses it, it holds no atom,
// or an atom has a coordinate that is not a finite number. Any other file (a wavefunction, an
// engine's own input) is left to the engine that reads it. Every message names the file.
std::optional<std::string> molecule_file_problem(const std::string& path, const std::optional<std::string>& format);

}  // namespace vorn_qm
