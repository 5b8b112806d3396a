#pragma once
// The operations on float 3-vectors that the builder's geometry shares (layout, chain growth,
// quality checks, the minimiser's terms and the artefact checks), under the builder's names.

#include <array>

#include "quor_core/math.hpp"

namespace vorn_build::vec3 {

using V = std::array<float, 3>;

using quor_core::add;
using quor_core::cross;
using quor_core::dot;
using quor_core::norm;
using quor_core::scale;
using quor_core::sub;

}  // namespace vorn_build::vec3
