#pragma once
// Van der Waals overlap statistics of a built polymer: pairs of atoms whose scaled van der Waals
// spheres overlap, directly bonded (1-2) and common-neighbour (1-3) pairs excluded.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

inline constexpr const char* kOverlapMetricName = "vdw_overlap_pairs_excluding_1_2_and_1_3";

struct RelaxTopologyContext {
    std::vector<std::vector<std::size_t>> adjacency;  // per atom, ascending, unique
    std::set<std::pair<std::size_t, std::size_t>> excluded_pairs;  // (lo, hi)

    bool operator==(const RelaxTopologyContext&) const = default;
};

struct OverlapPair {
    std::uint64_t i = 0;  // i < j
    std::uint64_t j = 0;
    float distance_angstrom = 0.0f;
    float overlap_angstrom = 0.0f;  // > 0.0001

    bool operator==(const OverlapPair&) const = default;
};

struct OverlapStats {
    std::vector<OverlapPair> pairs;  // only when asked for
    std::uint64_t overlap_pairs = 0;
    float max_overlap_angstrom = 0.0f;

    bool operator==(const OverlapStats&) const = default;
};

// C 1.7, H 1.2, N 1.55, O 1.52, P 1.8, S 1.8 (trimmed, upper-cased, one letter); 1.6 otherwise.
float atom_vdw_radius(std::string_view element) noexcept;

// Neighbour lists per atom (ends beyond the count left out), and the 1-2 and 1-3 pairs.
RelaxTopologyContext build_relax_topology_context(std::size_t atom_count,
                                                  const std::vector<vorn_structure::BondPair>& bonds);

// Overlapping pairs at `scale`; empty statistics when the position count differs from the atoms.
OverlapStats collect_overlap_stats(const std::vector<vorn_structure::AtomRecord>& atoms,
                                   const std::vector<std::array<float, 3>>& positions,
                                   const RelaxTopologyContext& context, float scale, bool keep_pairs);

}  // namespace vorn_build::polymer
