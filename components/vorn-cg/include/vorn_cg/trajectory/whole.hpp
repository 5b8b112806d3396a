#pragma once
// Molecules made whole across periodic boundaries by walking a connectivity graph: every newly
// reached point moves to the periodic image nearest to the point it was reached from.

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/trajectory/options.hpp"

namespace vorn_cg {

using Connections = std::vector<std::pair<std::size_t, std::size_t>>;

// Bond and constraint members and (site, defining bead) pairs of the virtual sites; lower index
// first, sorted, unique.
Connections bonded_whole_connections(const BondedTermSet& terms);

// Bonds of the options' topology over trajectory atoms (lower index first, sorted, unique), or
// the chain through the source atoms when the topology gives none or has no bond reader. Empty
// without a topology. Throws CgError.
Connections resolve_source_whole_connections(const NativeTrajectoryOptions& options, std::size_t atom_count);

// A copy of `points` with every connected component whole, anchored at its lowest point. Throws
// CgError for a connection outside the points or a box without a usable image.
std::vector<quor_core::Row3> make_whole_by_bonded_connectivity(const std::vector<quor_core::Row3>& points,
                                                               const Connections& connections,
                                                               const quor_core::FrameBox& box);

// The same over four-value rows; the fourth value of every row is carried through.
std::vector<quor_core::Row4> make_source_whole_by_bonded_connectivity(std::span<const quor_core::Row4> points,
                                                                      const Connections& connections,
                                                                      const quor_core::FrameBox& box);

}  // namespace vorn_cg
