#pragma once
// Virtual beads of mapped trajectories, constructed each frame from other beads as GROMACS
// constructs them (virtual_sites2/3/4/n). Unit-free: distance parameters must be in the unit of the
// coordinates (BondedTermSet converts GROMACS's nanometres to ångström when it reads a topology).
//
//   "2"/1  2     (1 − a)·x_i + a·x_j
//   "2"/2  2fd   x_i + a·r̂_ij
//   "3"/1  3     x_i + a·r_ij + b·r_ik
//   "3"/2  3fd   x_i + b·v̂,  v = r_ij + a·r_jk
//   "3"/3  3fad  x_i + d·cosθ·r̂_ij + d·sinθ·p̂,  p = r_jk − (r_ij·r_jk / |r_ij|²)·r_ij
//   "3"/4  3out  x_i + a·r_ij + b·r_ik + c·(r_ij × r_ik)
//   "4"/2  4fdn  x_i + c·m̂,  m = (a·r_ik − r_ij) × (b·r_il − r_ij)
//   "n"/1,2,3    centre of geometry, of mass, of weights

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "vorn_cg/model/bonded_terms.hpp"

namespace vorn_cg {

// Extends `coordinates` to 1 + the largest site and computes every site in order (a site may use
// an earlier one). Throws CgError with the first failing term's message; sites computed before it
// are already written.
void apply_virtual_sites(std::vector<std::array<float, 3>>& coordinates, const BondedTermSet& terms,
                         const std::optional<std::vector<double>>& masses);

// Centre of `beads` weighted by their masses (1.0 where no positive finite mass is known).
std::array<float, 3> weighted_center(const std::vector<std::array<float, 3>>& coordinates,
                                     const std::vector<std::size_t>& beads,
                                     const std::optional<std::vector<double>>& masses);

}  // namespace vorn_cg
