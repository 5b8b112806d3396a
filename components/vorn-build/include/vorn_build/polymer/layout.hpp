#pragma once
// Seeded residue-centroid layout: one centroid per residue-graph node, grown outward from the
// root along a growth axis, self-avoiding through a spatial hash, then spring-relaxed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorn_build/polymer/graph.hpp"

namespace vorn_build::polymer {

inline constexpr std::uint64_t kLayoutSeedConstant = 0xB4A7CE11ull;

// Mode "extended", "random_walk" or any other text (plain growth). Node i uses radii[i], or 0.65
// beyond the list. Throws PackError (invalid config) for a bad root or edge, a disconnected graph
// or a node that cannot be placed.
std::vector<Vec3> layout_graph_centroids(std::size_t n, const std::vector<GraphEdgeSpec>& edges, std::size_t root,
                                         std::string_view mode, float step, const Vec3& axis, std::uint64_t seed,
                                         const std::vector<float>& radii);

}  // namespace vorn_build::polymer
