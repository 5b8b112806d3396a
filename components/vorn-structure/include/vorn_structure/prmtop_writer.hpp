#pragma once
// Minimal AMBER prmtop writer and the fixed-format section routines it is built from.
//
// write_minimal_prmtop fills what an incomplete record lacks (per-atom columns, parameter tables,
// Lennard-Jones tables) from fixed defaults and derives angles, dihedrals, impropers and exclusions
// from the bond graph when the record holds none. It never computes force-field parameters.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/direct_file.hpp"

namespace vorn_structure {

struct MinimalPrmtopOptions {
    // Derive angles, dihedrals and impropers from the bond graph when the record lists none of a
    // family. A record whose term lists are complete (a force field assigned every term it has, and
    // none may be empty by intent) sets this to false, so that nothing is added with default
    // parameters.
    bool derive_missing_terms = true;
    // A TITLE section right after the version line, holding this text (at most 80 characters, the
    // line's width). Empty: no TITLE section. Some readers refuse a file without one.
    std::string title;
};

// Writes `topology` to `path` (created or truncated once the record has been validated). Throws
// StructureError: Invalid for a record without atoms, without residue labels/pointers, or whose
// atomic numbers or charges are not one per atom; Io for file failures (a partly written file stays).
void write_minimal_prmtop(const std::string& path, const AmberTopology& topology,
                          const MinimalPrmtopOptions& options = {});

// The EXCLUDED_ATOMS_LIST the writer puts in the file, one list per atom of 1-based partners above
// the atom itself: the record's own lists when it holds one per atom, otherwise the 1-2 and 1-3
// partners of the bond graph. Code that evaluates energies from a record the writer completes must
// use these, or it models something other than the file.
std::vector<std::vector<std::uint64_t>> written_excluded_atoms(const AmberTopology& topology);

// One complete section each: "%FLAG <name>", the format line and the values in fixed columns.
// (10I8) integers, (5E16.8) reals written as d.ddddddddE<exp>, (20a4) labels cut or padded to four
// characters. An empty list writes the two header lines only. Failures throw StructureError (Io).
void write_int_section(DirectFile& file, std::string_view name, std::span<const std::uint64_t> values);
void write_isize_section(DirectFile& file, std::string_view name, std::span<const std::int64_t> values);
void write_float_section(DirectFile& file, std::string_view name, std::span<const float> values);
void write_label_section(DirectFile& file, std::string_view name, std::span<const std::string> values);

}  // namespace vorn_structure
