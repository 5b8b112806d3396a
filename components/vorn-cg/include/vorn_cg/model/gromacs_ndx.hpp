#pragma once
// GROMACS index files (.ndx) read as bead mappings: each named section is one bead listing the
// atoms that make it up.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cg {

struct GromacsNdxMapping {
    std::vector<std::string> bead_names;               // section names in file order, repeats allowed
    std::vector<std::vector<std::size_t>> atom_groups;  // 0-based atom indices per section, never empty

    bool operator==(const GromacsNdxMapping&) const = default;
};

// Throws CgError with the first offending line's message.
GromacsNdxMapping parse_gromacs_ndx_mapping(std::string_view text);

// Throws CgError whose context is "failed to read Gromacs NDX mapping '{path}'" or "failed to parse
// Gromacs NDX mapping '{path}'" and whose cause is the I/O or parser message.
GromacsNdxMapping read_gromacs_ndx_mapping(const std::filesystem::path& path);

}  // namespace vorn_cg
