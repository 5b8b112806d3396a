#pragma once
// Bounds of one include expansion of a GROMACS topology. Private to the component; the public
// entry points use the defaults, tests pass smaller ones.

#include <cstddef>
#include <filesystem>
#include <string>

#include "vorn_common/gromacs_topology.hpp"

namespace vorn_common::detail {

struct TopologyExpansionLimits {
    std::size_t max_depth = 64;                    // files open at once on one include chain
    std::size_t max_files = 10000;                 // files read, the top file included
    std::size_t max_bytes = std::size_t{256} << 20;  // expanded text
};

std::string expand_topology(const std::filesystem::path& path, TopologyOpenPaths& open_paths,
                            const TopologyExpansionLimits& limits);

}  // namespace vorn_common::detail
