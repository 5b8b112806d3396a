#pragma once
// One molecule type read from GROMACS topology text (.top/.itp): its atoms with their charges,
// bonded terms and virtual sites. The parser is narrow: it reads the sections below for the one
// molecule type asked for and ignores everything else. The text is first run through the
// topology preprocessor as grompp runs it (#define, #undef, #ifdef, #ifndef, #else, #endif with
// the defines the topology makes itself; defined macros substituted on data lines), so only the
// lines grompp reads are read.
//
// Atom numbers are kept as written (normally 1-based) and never cross-checked. Units are those of
// the file. Every failure throws ChargeError with the message text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_common/error.hpp"

namespace vorn_common {

// One `[ atoms ]` line. As grompp reads it, the charge and mass columns may be left out: a line of
// six fields takes its charge and its mass from the atom type, one of seven its mass.
struct GromacsAtomTopology {
    std::uint64_t nr = 0;
    std::string atom_type;
    std::int64_t residue_nr = 0;  // may be negative
    std::string residue_name;
    std::string atom_name;
    std::uint64_t charge_group = 0;
    float charge = 0.0f;  // elementary charges: the charge column, else the atom type's
    // The mass column, else the mass of the atom type; absent when the topology gives neither
    // (an .itp read without its force field).
    std::optional<float> mass;
    char insertion_code = ' ';  // the letter pdb2gmx writes after the residue number ("163A")
    // The atom type's atomic number (the at.num column of [ atomtypes ]; 0 or less for a dummy
    // that is no atom of any element); absent when the topology's atom types give none.
    std::optional<std::int64_t> atomic_number = std::nullopt;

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

// One `[ settles ]` line: a rigid water whose oxygen is `atom`, its hydrogens the two atoms after it.
struct GromacsSettleTopology {
    std::uint64_t atom = 0;
    std::uint64_t function = 1;
    std::optional<float> oh_distance;
    std::optional<float> hh_distance;

    bool operator==(const GromacsSettleTopology&) const = default;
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
    // defining atom, as written. Otherwise empty. A `[ virtual_sites3 ]` line of function -3 or
    // -4 (the mirrored site pdb2gmx writes for -vsite hydrogens) reads as function 3 or 4 with
    // its parameters mirrored as grompp mirrors them (angle 360 - a, out-of-plane factor -c).
    std::vector<float> parameters;

    bool operator==(const GromacsVirtualSiteTopology&) const = default;
};

struct GromacsMoleculeTopology {
    std::string name;
    std::vector<GromacsAtomTopology> atoms;  // never empty in a parsed value
    std::vector<GromacsConstraintTopology> constraints;
    std::vector<GromacsSettleTopology> settles;
    std::vector<GromacsBondTopology> bonds;
    std::vector<GromacsAngleTopology> angles;
    std::vector<GromacsDihedralTopology> dihedrals;
    std::vector<GromacsVirtualSiteTopology> virtual_sites;  // all four kinds, in text order

    bool operator==(const GromacsMoleculeTopology&) const = default;
};

// A topology as grompp's preprocessor leaves it. Directive lines and the lines of inactive
// branches are not kept; every kept line ends in "\n" and remembers the file and line it was
// written on, so messages name the place as written.
struct PreprocessedTopology {
    struct Origin {
        std::uint32_t file = 0;  // index into `files`
        std::uint64_t line = 0;  // 1-based line of that file
    };
    std::string text;
    std::vector<std::string> files;  // as opened: the top file as passed, includes as found
    std::vector<Origin> origins;     // one for each line of `text`

    // "line {n} of '{file}'" for the 1-based line `text_line` of `text`; "line {n}" when the
    // text was given without a file.
    std::string place(std::uint64_t text_line) const;
};

// The topology file with its includes spliced in where grompp finds them: a quoted include
// beside the including file first, then (quoted or in angle brackets) in every folder of GMXLIB
// (separated by ':') and in the installed GROMACS library (`$GMXDATA/top`, else `share/gromacs/top`
// beside a `gmx` found on PATH). Includes in inactive branches are not followed. Fails on a file
// found nowhere (naming the including file and line), on include cycles, on an #else or #endif
// that closes no #ifdef or #ifndef of its own file, and on the bounds of the plain include
// expansion. Conditionals a file leaves open end with it, as grompp lets them.
PreprocessedTopology preprocess_gromacs_topology(const std::filesystem::path& path);

// The same evaluation over text already in memory, with no include followed. The result keeps
// one line for each input line (directive lines as written, inactive lines as a lone "#"; a line
// continued on later ones stands joined at its first line, each later one as a "#", the
// directives met meanwhile after it), so line numbers and blank-line grouping stay those of the
// input.
PreprocessedTopology preprocess_gromacs_topology_text(std::string_view text);

// The molecule type named `molecule_name` (exact, case-sensitive) from preprocessed text. A
// second `[ moleculetype ]` of the same name is refused, as grompp refuses it. Terms under
// `[ intermolecular_interactions ]` belong to no molecule type and are never read.
GromacsMoleculeTopology parse_gromacs_molecule_topology(const PreprocessedTopology& topology,
                                                        std::string_view molecule_name);

// The same over raw text: preprocessed first, line numbers in messages 1-based over the text.
GromacsMoleculeTopology parse_gromacs_molecule_topology(std::string_view text, std::string_view molecule_name);

// One molecule type as its source writes it, for copying into another topology: the
// `[ moleculetype ]` line's exclusion count and every line of the block after it (all sections,
// macros substituted, inactive branches left out), up to the next molecule type or the system
// sections. The block is checked by the parser first.
struct GromacsMoleculeTypeText {
    std::string name;
    std::string nrexcl;              // as written
    std::vector<std::string> lines;  // section headers and data lines, without line ends
};
GromacsMoleculeTypeText gromacs_molecule_type_text(const PreprocessedTopology& topology,
                                                   std::string_view molecule_name);

// One `[ molecules ]` line: the molecule type it names, resolved as grompp resolves it (the
// type of that exact name, else the one type whose name differs only in letter case), the count,
// and the line of the preprocessed text (1-based, for `PreprocessedTopology::place`).
struct GromacsSystemMolecule {
    std::string name;
    std::uint64_t count = 0;
    std::uint64_t line = 0;
};
std::vector<GromacsSystemMolecule> gromacs_system_molecule_lines(const PreprocessedTopology& topology);

// The `[ molecules ]` lines of the system: (molecule type, count) in order, names resolved as above.
std::vector<std::pair<std::string, std::uint64_t>> gromacs_system_molecules(const PreprocessedTopology& topology);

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

// Preprocesses the file (includes, conditionals, macros) and parses the molecule type.
GromacsMoleculeTopology read_gromacs_molecule_topology(const std::filesystem::path& path,
                                                       std::string_view molecule_name);

}  // namespace vorn_common
