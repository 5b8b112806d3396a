#pragma once
// The operations on float 3-vectors that the builder's geometry shares: layout, chain growth,
// quality checks, the minimiser's terms and the artefact checks all call these.

#include <array>
#include <cmath>

namespace vorn_build::vec3 {

using V = std::array<float, 3>;

inline V sub(const V& a, const V& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V add(const V& a, const V& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V scale(const V& a, float s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
inline float dot(const V& a, const V& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline V cross(const V& a, const V& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float norm(const V& a) noexcept { return std::sqrt(dot(a, a)); }

}  // namespace vorn_build::vec3
