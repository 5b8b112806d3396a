#pragma once
// Double-precision vectors and matrices shared by the periodic-box and geometry helpers (their
// inline operations are in math.hpp), and the centre of listed rows of a coordinate list.

#include <array>
#include <cstdint>
#include <span>

#include "quor_core/frame.hpp"
#include "quor_core/math.hpp"

namespace quor_core {

using Mat3d = std::array<std::array<double, 3>, 3>;  // row-major

// Mean of coords[i] (x, y, z widened to double) over the listed indices; a repeated index counts
// again. With `mass_weighted` each row weighs masses[i] (indexed by row, not list position).
// An empty list or a total weight of exactly 0 gives (0, 0, 0). Indices outside `coords`, or
// outside `masses` when weighting, are skipped.
Vec3d center_of_coords(std::span<const Row4> coords, std::span<const std::uint32_t> indices,
                       std::span<const float> masses, bool mass_weighted) noexcept;

}  // namespace quor_core
