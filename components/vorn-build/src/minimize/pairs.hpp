#pragma once
// The non-bonded terms of a compact pair model, added to an energy and gradient. Compiled on its
// own without errno reporting and with floating-point traps assumed off, so that the pair loop
// vectorises; no computed value depends on those settings.

#include <vector>

#include "vorn_build/minimize/energy.hpp"

namespace vorn_build::minimize {

// Adds the Lennard-Jones terms (when the weight is positive) and the Coulomb terms (when
// `coulomb`) of every pair of the model whose atoms are below the position count, in ascending
// (i, j) order.
void add_model_pair_terms(const std::vector<Vec3>& positions, NonbondedModel& model, const EnergyWeights& weights,
                          bool coulomb, float& energy, std::vector<Vec3>& gradient);

}  // namespace vorn_build::minimize
