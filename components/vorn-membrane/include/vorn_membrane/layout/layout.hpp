#pragma once
// The 2-D layout of a leaflet: measurements of a point set (minimum-image differences,
// clearances, edge and exclusion overlaps, neighbour pairs), the optimiser trace and metrics,
// the periodic push-apart relaxation, and the deterministic rectangular grid.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vorn_membrane/runtime.hpp"

namespace vorn_membrane {

using LayoutXY = std::pair<float, float>;
using IndexPair = std::pair<std::size_t, std::size_t>;

// p - q reduced by the periodic axes, or by the basis when both axes are periodic and one is given.
LayoutXY layout_delta_from_xy(LayoutXY p, LayoutXY q, const LayoutRect& rect, bool periodic_x, bool periodic_y,
                              const std::optional<LayoutBasis>& basis);
float max_displacement_from_reference(const std::vector<LayoutPoint>& points, const std::vector<LayoutXY>& reference,
                                      const LayoutRect& rect, bool periodic_x, bool periodic_y,
                                      const std::optional<LayoutBasis>& basis);
std::optional<float> min_pair_clearance(const std::vector<LayoutPoint>& points, const LayoutRect& rect, bool periodic_x,
                                        bool periodic_y, const std::optional<LayoutBasis>& basis);
float max_edge_violation(const std::vector<LayoutPoint>& points, const LayoutRect& rect, bool periodic_x,
                         bool periodic_y, const std::optional<LayoutBasis>& basis);
float max_exclusion_violation(const std::vector<LayoutPoint>& points, const std::vector<ExclusionCircle>& exclusions,
                              const LayoutRect& rect, bool periodic_x, bool periodic_y,
                              const std::optional<LayoutBasis>& basis);
// Candidate pairs (i < j) for the relaxation, sorted so that a request gives the same sums in
// every run; no distance filter.
std::vector<IndexPair> neighbor_pairs_with_periodicity_basis(const std::vector<LayoutPoint>& points,
                                                             const LayoutRect& rect, bool periodic_x, bool periodic_y,
                                                             const std::optional<LayoutBasis>& basis);
OptimizerTraceSample optimizer_trace_sample(const std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                            const std::vector<ExclusionCircle>& exclusions, float step_multiplier,
                                            float max_push_angstrom, bool periodic_x, bool periodic_y,
                                            const std::optional<LayoutBasis>& basis, std::uint64_t step,
                                            const std::vector<LayoutXY>& reference);
PlacementMetrics placement_metrics(const std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                   const std::vector<ExclusionCircle>& exclusions, float max_push_angstrom,
                                   std::optional<float> optimizer_neighbor_cutoff_angstrom, bool periodic_x,
                                   bool periodic_y, const std::optional<LayoutBasis>& basis, bool relaxation_enabled,
                                   std::uint64_t relaxation_steps, std::uint64_t neighbor_search_rebuild_count,
                                   const std::vector<LayoutXY>& reference, std::vector<OptimizerTraceSample> trace);

// Projection step of a constrained leaflet: the point (with its radius) moved to an allowed
// position, or nothing when it is allowed already or no position is found.
using LayoutProjection = std::function<std::optional<LayoutPoint>(const LayoutPoint&)>;

PlacementMetrics relax_leaflet_points_periodic(std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                               const std::vector<ExclusionCircle>& exclusions,
                                               const RelaxationSettings& settings, bool periodic_x, bool periodic_y);
PlacementMetrics relax_leaflet_points_with_projector_basis(std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                                           const std::vector<ExclusionCircle>& exclusions,
                                                           const RelaxationSettings& settings, bool periodic_x,
                                                           bool periodic_y, const std::optional<LayoutBasis>& basis,
                                                           const LayoutProjection& projection);

// Grid centred on the rectangle, rows from the bottom, each row right to left, spacing sqrt(apl).
std::vector<LayoutPoint> rectangular_leaflet_grid(const std::vector<float>& radii, std::size_t n,
                                                  const LayoutRect& rect, float apl);

}  // namespace vorn_membrane
