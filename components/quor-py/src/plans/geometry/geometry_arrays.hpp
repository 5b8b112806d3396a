#pragma once
// The geometry functions that work on NumPy arrays alone: lowest envelope of a point cloud,
// wrapping of per-frame vectors, aggregation of per-atom values, condensed pair distances and
// gathering of chosen atoms.
#include <nanobind/nanobind.h>

namespace quor_py::geometry {
// lowestcurve_array, apply_orthorhombic_pbc_vectors, fluct_aggregate_array, pair_distances_array,
// closest_gather_array, in that order.
void register_array_functions(nanobind::module_& m);
}  // namespace quor_py::geometry
