#pragma once
// One molecule type read from GROMACS topology text (.top/.itp): its atoms with their charges,
// bonded terms and virtual sites. The parser is narrow: it reads the sections below for the one
// molecule type asked for and ignores everything else; preprocessor lines are skipped without
// being evaluated, so every branch of an #ifdef block is read.
//
// Atom numbers are kept as written (normally 1-based) and never cross-checked. Units are those of
// the file. Every failure throws ChargeError with the message text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_common/error.hpp"

namespace vorn_common {

struct GromacsAtomTopology {
    std::uint64_t nr = 0;
    std::string atom_type;
    std::uint64_t residue_nr = 0;
    std::string residue_name;
    std::string atom_name;
    std::uint64_t charge_group = 0;
    float charge = 0.0f;  // elementary charges

    bool operator==(const GromacsAtomTopology&) const = default;
};

struct GromacsBondTopology {
    std::uint64_t atom_i = 0;
    std::uint64_t atom_j = 0;
    std::uint64_t function = 1;
    std::optional<float> length;
    std::optional<float> force;

    bool operator==(const GromacsBondTopology&) const = default;
};

struct GromacsConstraintTopology {
    std::uint64_t atom_i = 0;
    std::uint64_t atom_j = 0;
    std::uint64_t function = 1;
    std::optional<float> length;

    bool operator==(const GromacsConstraintTopology&) const = default;
};

struct GromacsAngleTopology {
    std::uint64_t atom_i = 0;
    std::uint64_t atom_j = 0;
    std::uint64_t atom_k = 0;
    std::uint64_t function = 2;
    std::optional<float> value;  // equilibrium angle as written
    std::optional<float> force;

    bool operator==(const GromacsAngleTopology&) const = default;
};

struct GromacsDihedralTopology {
    std::uint64_t atom_i = 0;
    std::uint64_t atom_j = 0;
    std::uint64_t atom_k = 0;
    std::uint64_t atom_l = 0;
    std::uint64_t function = 1;
    std::optional<float> phase;
    std::optional<float> force;
    std::optional<std::uint64_t> multiplicity;

    bool operator==(const GromacsDihedralTopology&) const = default;
};

struct GromacsVirtualSiteTopology {
    std::string kind;  // "2", "3", "4" or "n": the suffix of the section
    std::uint64_t site_atom = 0;
    std::uint64_t function = 0;
    std::vector<std::uint64_t> defining_atoms;
    // Kinds 2-4: every column after the function type. Kind n with function 3: one weight per
    // defining atom, as written. Otherwise empty.
    std::vector<float> parameters;

    bool operator==(const GromacsVirtualSiteTopology&) const = default;
};

struct GromacsMoleculeTopology {
    std::string name;
    std::vector<GromacsAtomTopology> atoms;  // never empty in a parsed value
    std::vector<GromacsConstraintTopology> constraints;
    std::vector<GromacsBondTopology> bonds;
    std::vector<GromacsAngleTopology> angles;
    std::vector<GromacsDihedralTopology> dihedrals;
    std::vector<GromacsVirtualSiteTopology> virtual_sites;  // all four kinds, in text order

    bool operator==(const GromacsMoleculeTopology&) const = default;
};

// The molecule type named `molecule_name` (exact, case-sensitive). Line numbers in messages are
// 1-based over the whole text. Lines of all blocks with that name are gathered into one record.
GromacsMoleculeTopology parse_gromacs_molecule_topology(std::string_view text, std::string_view molecule_name);

// One `[ bonds ]` line, comment removed and trimmed. `line_number` and `molecule_name` only fill
// messages.
GromacsBondTopology parse_gromacs_bond_topology_line(std::string_view line, std::uint64_t line_number,
                                                     std::string_view molecule_name);

// One line of `[ virtual_sites2 ]`, `[ virtual_sites3 ]` or `[ virtual_sites4 ]`: `kind` is
// "2", "3" or "4", `function_column` the 0-based field of the function type
// (`defining_atom_count` + 1).
GromacsVirtualSiteTopology parse_gromacs_virtual_site_topology_line(std::string_view line, std::uint64_t line_number,
                                                                    std::string_view molecule_name,
                                                                    std::string_view kind,
                                                                    std::size_t defining_atom_count,
                                                                    std::size_t function_column);

// One field as a 32-bit float or an unsigned 64-bit integer (instantiated for float and
// std::uint64_t). On failure: "topology line {line} for molecule '{name}' has invalid {label}
// '{field}': {reason}".
template <class T>
T parse_gromacs_field(std::string_view field_text, std::string_view label, std::uint64_t line_number,
                      std::string_view molecule_name);

extern template float parse_gromacs_field<float>(std::string_view, std::string_view, std::uint64_t,
                                                 std::string_view);
extern template std::uint64_t parse_gromacs_field<std::uint64_t>(std::string_view, std::string_view, std::uint64_t,
                                                                 std::string_view);

// Canonical paths of the files being expanded on the current include chain.
using TopologyOpenPaths = std::set<std::filesystem::path>;

// The file's text with every quoted #include replaced by the expanded text of the included file
// (relative to the including file's folder) and one empty line. Line endings become "\n" and every
// line ends with one. Angle-bracket includes and other preprocessor lines are copied through.
// `open_paths` must be empty on entry from outside; it is empty again after a successful call.
std::string read_gromacs_topology_with_local_includes(const std::filesystem::path& path,
                                                      TopologyOpenPaths& open_paths);

// Reads the file with its local includes and parses the molecule type from the whole text.
GromacsMoleculeTopology read_gromacs_molecule_topology(const std::filesystem::path& path,
                                                       std::string_view molecule_name);

}  // namespace vorn_common
