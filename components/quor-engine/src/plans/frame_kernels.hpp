#pragma once
// Inner loops of per-frame plans, built for vectors (see frame_kernels.cpp): each gives the values
// the plain loop it stands for gives.
#include <array>
#include <cstddef>
#include <cstdint>

#include "quor_core/frame.hpp"

namespace quor_engine::plans::detail {

// The distances of every pair i < j of n points stored by axis, in that order, into `out`
// (n (n - 1) / 2 values): the difference in single precision, its square and the root in double.
void pair_distances_by_axis(const float* x, const float* y, const float* z, std::size_t n, double* out);

// For each j < n, with p the row rows[index ? index[j] : j] in double: d = p - shift[j], then
// sum[j] += d and sum_sq[j] += d * d, lane by lane (the fourth lane included).
void add_displacements(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n,
                       const std::array<double, 4>* shift, std::array<double, 4>* sum, std::array<double, 4>* sum_sq);

// For each j < n: sum[j] += the row rows[index ? index[j] : j] in double, lane by lane.
void add_positions(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, std::array<double, 4>* sum);

}  // namespace quor_engine::plans::detail
