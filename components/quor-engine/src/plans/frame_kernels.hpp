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

// For each b with a < b < n: sum[b] += the distance of points a and b stored by axis, as a plain
// loop gives it: the difference b - a in single precision, then in double; with `lengths` (an
// orthorhombic box) each axis k whose length is positive becomes d - lengths[k] round(d / lengths[k]);
// the root of (dx^2 + dy^2) + dz^2 in double.
void add_distances_from(const float* x, const float* y, const float* z, std::size_t n, std::size_t a,
                        const double* lengths, double* sum);

// For each j < n and each of `n_frames` frames, one after another `stride` rows apart, with p the
// frame's row index ? index[j] : j in double: d = p - shift[j], then sum[j] += d and
// sum_sq[j] += d * d, lane by lane (the fourth lane included), frame after frame.
void add_displacements(const quor_core::Row4* rows, std::size_t stride, std::size_t n_frames,
                       const std::uint32_t* index, std::size_t n, const std::array<double, 4>* shift,
                       std::array<double, 4>* sum, std::array<double, 4>* sum_sq);

// For each j < n and each of `n_frames` frames, `stride` rows apart: sum[j] += the frame's row
// index ? index[j] : j in double, lane by lane, frame after frame.
void add_positions(const quor_core::Row4* rows, std::size_t stride, std::size_t n_frames, const std::uint32_t* index,
                   std::size_t n, std::array<double, 4>* sum);

// The gyration sums of n rows (rows[index ? index[k] : k], weights w_k = masses ? masses[k] : 1):
// out[0] the total weight, out[1..3] the centre (sum w_k r_k / total), out[4..9] the tensor sums
// sum w_k d_a d_b (xx, yy, zz, xy, xz, yz, not yet divided by the total) of d = r - centre, and
// out[10] the largest |d|^2 when `with_max` (else 0). Every sum is in double, as four running sums
// over k = 0, 1, 2, 3 (mod 4), in order, joined as (s0 + s1) + (s2 + s3).
// With no rows or a total of 0, out[0] is that total and the rest is 0.
void gyration_sums(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, const float* masses,
                   bool with_max, double out[11]);

// The weighted centre and inertia tensor of n rows (rows[index[k]], weights w_k = weights ?
// weights[k] : 1), in one pass: with d = r - r0 taken from the first row r0 (so that no sum grows
// with the distance from the origin), M = sum w, s = sum w d and S = sum w d d^T in double, as four
// running sums over k = 0, 1, 2, 3 (mod 4), joined as (s0 + s1) + (s2 + s3). Then centre = r0 + s / M
// and, about it, S - s s^T / M gives t[0..2] = Syy + Szz, Sxx + Szz, Sxx + Syy and t[3..5] = -Sxy,
// -Sxz, -Syz. Returns M. With no rows, or M = 0, the centre and t are 0.
double centred_inertia(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, const double* weights,
                       double centre[3], double t[6]);

// sum over the listed atoms a (in order) of |e|^2, e = R (p_a - ca) - (r_a - cb) with `rotation`
// row-major, or e = p_a - r_a without it; p from `rows`, r from `reference`, all in double.
double squared_deviation(const quor_core::Row4* rows, const quor_core::Row4* reference, const std::uint32_t* atoms,
                         std::size_t n, const std::array<std::array<double, 3>, 3>* rotation,
                         const std::array<double, 3>& ca, const std::array<double, 3>& cb);

// Four dot products at once: out[l] = sum over k < n (in order) of x[k] * modes4[4 k + l], each its
// own running sum, as four plain loops over k give them.
void dot4(const double* x, const double* modes4, std::size_t n, double out[4]);

// One frame of a running mean, for each of n atoms a and axis k (i = 3 a + k, x = rows[a][k] in
// double): sums[i] = drop_old ? sums[i] - old[i] + x : sums[i] + x; then old[i] = x when `old` is
// given, and out[i] = sums[i] / div as float.
void running_mean_step(const quor_core::Row4* rows, std::size_t n, double* sums, float* old, bool drop_old,
                       double div, float* out);

// The sums of a weighted superposition of n pairs (a_i, b_i), w_i = weights ? weights[i] : 1, each in
// double and in order: sa += w a_i, sb += w b_i, total += w (three values each of sa and sb).
void superpose_sums(const quor_core::Row4* a, const quor_core::Row4* b, std::size_t n, const float* weights,
                    double sa[3], double sb[3], double& total);

// h[3 r + c] += (w_i p_r) q_c over the n pairs in order, p = a_i - ca and q = b_i - cb in double.
void superpose_covariance(const quor_core::Row4* a, const quor_core::Row4* b, std::size_t n, const float* weights,
                          const double ca[3], const double cb[3], double h[9]);

// out[3 j + i] = ((r[i][0] x + r[i][1] y) + r[i][2] z) + t[i] as float for each of the n rows
// (x, y, z) in double: the rows moved by the rotation `r` (row-major) and translation `t`.
void transform_rows(const quor_core::Row4* rows, std::size_t n, const std::array<std::array<double, 3>, 3>& r,
                    const std::array<double, 3>& t, float* out);

// out[stride j + k] = (float)((double)rows[j][k] + shift[k]) for k < 3 and each of the n rows: the
// rows moved by `shift`, packed (stride 3) or into rows of four (stride 4, the fourth lane left as
// it is; `out` may be the rows themselves).
void shift_rows(const quor_core::Row4* rows, std::size_t n, const std::array<double, 3>& shift, float* out,
                std::size_t stride);

// The j < n with (x[j] - p[0])^2 + (y[j] - p[1])^2 + (z[j] - p[2])^2 <= reach2, all in single
// precision, written in ascending order into `out` (room for n); returns how many. A sum that is
// not a number is out of reach.
std::size_t list_near(const float* x, const float* y, const float* z, std::size_t n, const float p[3], float reach2,
                      std::uint32_t* out);

// How many j < n have atom[j] != skip and (x[j] - p[0])^2 + (y[j] - p[1])^2 + (z[j] - p[2])^2 <= cut2,
// each difference in double (x widened); a sum that is not a number counts as out of reach.
std::size_t count_within(const float* x, const float* y, const float* z, const std::uint32_t* atom, std::size_t n,
                         const double p[3], double cut2, std::uint32_t skip);

// The lower triangle of the dim x dim column-major `product` grows by the outer products of the
// n vectors of dim values in `vectors` (one after another): for every r >= c, product[c dim + r]
// += s, s the sum over the vectors in order of v[r] v[c], begun at 0; only the columns c_begin <=
// c < c_end where those are given.
void add_outer_products(const double* vectors, std::size_t dim, std::size_t n, double* product, std::size_t c_begin = 0,
                        std::size_t c_end = static_cast<std::size_t>(-1));

// One column of a symmetric matrix's lower triangle, col[0] on the diagonal and col[i] i rows
// below it, through one step of a reduction. With `v` (and `w`): col[i] -= v[i] wj + w[i] vj.
// With `x`: the new values multiply x into y (the product of the symmetric matrix these columns
// make with x): y[i] += col[i] xj for i >= 1, and the return value is col[0] x[0] plus the sum
// over i >= 1 (in order) of col[i] x[i], the entry on the diagonal's row; 0 without `x`.
double reduce_column(double* col, std::size_t len, const double* v, const double* w, double vj, double wj,
                     const double* x, double xj, double* y);

// A reference stored by axis: the k-th point is (x[k], y[k], z[k]).
struct ReferenceAxes {
    const double* x;
    const double* y;
    const double* z;
};

// The sums of a superposition onto a centred reference, over the n rows rows[positions[k]] with
// p = row - shift (in double) and q the reference's k-th point: out[0..2] the sum of p, out[3] the
// sum of |p|^2 (each (px^2 + py^2) + pz^2) and out[4..12] the sums p_a q_b (row-major, a the row),
// each as four running sums over k = 0, 1, 2, 3 (mod 4), in order, joined as (s0 + s1) + (s2 + s3).
void superposition_sums(const quor_core::Row4* rows, const std::size_t* positions, std::size_t n,
                        const ReferenceAxes& reference, const double shift[3], double out[13]);

// The radius of gyration of n rows (rows[index ? index[k] : k], weights w_k = masses ? masses[k]
// : 1) in single precision: the total weight m, the centre c = sum w r / m, then sqrt(sum w |r -
// c|^2 / m), each |d|^2 as (dx^2 + dy^2) + dz^2; every sum as four running sums over k = 0, 1, 2,
// 3 (mod 4), in order, joined as (s0 + s1) + (s2 + s3). 0 with no rows or a total weight of 0.
float radius_of_gyration(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, const float* masses);

}  // namespace quor_engine::plans::detail
