// Inner loops of per-frame plans. The file is built without errno reporting for square roots (its
// own compile options), so that loops holding one run on vectors; each kernel is made twice, for
// plain x86-64 and for AVX2 (as target clones, or for the frame sums an AVX2 form of their own),
// chosen when the program first runs it. Both builds give the same values: the same operations in
// the same order, no multiply-add fused.
#include "plans/frame_kernels.hpp"

#include "quor_core/cpu_features.hpp"
#include "quor_core/math.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
// Set only for GCC on x86-64. Clang also defines __GNUC__, so it is excluded by name; it still
// takes the vector-extension branches guarded by __GNUC__ alone.
#define QUOR_FRAME_KERNELS_AVX2 1
#endif

namespace quor_engine::plans::detail {

#if defined(__GNUC__)
namespace {

using F4 = float __attribute__((vector_size(16)));
using D4 = double __attribute__((vector_size(32)));

// Rows rows[at[0..3]] turned around: the x, y and z of the four atoms, one vector each (lane l the
// l-th atom), widened to double less `shift`.
[[gnu::always_inline]] inline void four_rows_by_axis(const quor_core::Row4* rows, const auto* at, const double shift[3],
                                                     D4& x, D4& y, D4& z) {
    using I4 = int __attribute__((vector_size(16)));
    // The rows are copied by memcpy because the list can name any rows, which need not be
    // neighbours, and the copy asks for no alignment beyond that of Row4.
    F4 p0, p1, p2, p3;
    std::memcpy(&p0, &rows[at[0]], sizeof p0);
    std::memcpy(&p1, &rows[at[1]], sizeof p1);
    std::memcpy(&p2, &rows[at[2]], sizeof p2);
    std::memcpy(&p3, &rows[at[3]], sizeof p3);
    // A 4 by 4 transpose without its last row. lo01 becomes x0 x1 y0 y1 and hi01 becomes z0 z1 w0
    // w1, with the same for atoms 2 and 3. Joining the first halves of lo01 and lo23 gives x0 x1
    // x2 x3, and the second halves give the y values.
    const F4 lo01 = __builtin_shuffle(p0, p1, I4{0, 4, 1, 5});
    const F4 lo23 = __builtin_shuffle(p2, p3, I4{0, 4, 1, 5});
    const F4 hi01 = __builtin_shuffle(p0, p1, I4{2, 6, 3, 7});
    const F4 hi23 = __builtin_shuffle(p2, p3, I4{2, 6, 3, 7});
    // Widening comes before the subtraction, so the shift is taken off in double precision.
    x = __builtin_convertvector(__builtin_shuffle(lo01, lo23, I4{0, 1, 4, 5}), D4) - shift[0];
    y = __builtin_convertvector(__builtin_shuffle(lo01, lo23, I4{2, 3, 6, 7}), D4) - shift[1];
    z = __builtin_convertvector(__builtin_shuffle(hi01, hi23, I4{0, 1, 4, 5}), D4) - shift[2];
}

}  // namespace
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Writes the n * (n - 1) / 2 distances of all pairs i < j, row by row: for n = 4 the order is 01,
// 02, 03, 12, 13, 23. The coordinates come as one array per axis so that the inner loop reads
// consecutive floats.
__attribute__((target_clones("avx2", "default")))
#endif
void pair_distances_by_axis(const float* x, const float* y, const float* z, std::size_t n, double* out) {
    // The bound is i + 1 < n and not i < n - 1, which would wrap for n = 0. With fewer than two
    // points nothing is written.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const float xi = x[i], yi = y[i], zi = z[i];
        const float* xj = x + i + 1;
        const float* yj = y + i + 1;
        const float* zj = z + i + 1;
        const std::size_t m = n - i - 1;
        for (std::size_t j = 0; j < m; ++j) {
            // The difference is rounded in float and then widened. Widening first would give
            // slightly different distances.
            const double dx = static_cast<double>(xj[j] - xi);
            const double dy = static_cast<double>(yj[j] - yi);
            const double dz = static_cast<double>(zj[j] - zi);
            out[j] = std::sqrt(dx * dx + dy * dy + dz * dz);
        }
        // Row i fills m = n - i - 1 entries, so out then points at the first pair of row i + 1.
        out += m;
    }
}

namespace {

// add_distances_from with the axes Wrap (bit k for axis k) taken to their nearest image.
template <unsigned Wrap>
[[gnu::always_inline]] inline void distances_from(const float* x, const float* y, const float* z, std::size_t n,
                                                  std::size_t a, const double* lengths, double* sum) {
    // Adds to sum[b] the distance from point a to each later point b; entries up to and including
    // a are left alone. Wrap is a template argument, so the loop holds no test of which axes are
    // periodic.
    const float xa = x[a], ya = y[a], za = z[a];
    // An axis that is not wrapped gets a length of 1.0 that goes unused, and lengths itself is not
    // read for it, which lets the caller pass null when no axis is wrapped.
    const double lx = (Wrap & 1u) ? lengths[0] : 1.0;
    const double ly = (Wrap & 2u) ? lengths[1] : 1.0;
    const double lz = (Wrap & 4u) ? lengths[2] : 1.0;
    for (std::size_t b = a + 1; b < n; ++b) {
        double dx = static_cast<double>(x[b] - xa);
        double dy = static_cast<double>(y[b] - ya);
        double dz = static_cast<double>(z[b] - za);
        // Nearest image along one axis: with length 10 a difference of 7 becomes 7 - 10 *
        // round(0.7) = -3. The division by the length requires it to be non-zero, which the caller
        // below ensures for every wrapped axis.
        if constexpr ((Wrap & 1u) != 0) dx -= lx * std::round(dx / lx);
        if constexpr ((Wrap & 2u) != 0) dy -= ly * std::round(dy / ly);
        if constexpr ((Wrap & 4u) != 0) dz -= lz * std::round(dz / lz);
        sum[b] += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Adds the distances from point a to the points after it onto sum, with periodic axes taken to
// their nearest image. Calling it for each a in turn covers each pair once.
__attribute__((target_clones("avx2", "default")))
#endif
void add_distances_from(const float* x, const float* y, const float* z, std::size_t n, std::size_t a,
                        const double* lengths, double* sum) {
    // Bit k is set when axis k has a positive length. Lengths {10, 0, 30} give wrap = 5, so x and
    // z are wrapped and y is not; null lengths give 0.
    unsigned wrap = 0;
    if (lengths != nullptr)
        for (unsigned k = 0; k < 3; ++k)
            if (lengths[k] > 0.0) wrap |= 1u << k;
    // Turns the run-time mask into a compile-time one. The mask has three bits, so after the seven
    // listed cases the default can only be 6.
    switch (wrap) {
        case 0: return distances_from<0>(x, y, z, n, a, lengths, sum);
        case 7: return distances_from<7>(x, y, z, n, a, lengths, sum);
        case 1: return distances_from<1>(x, y, z, n, a, lengths, sum);
        case 2: return distances_from<2>(x, y, z, n, a, lengths, sum);
        case 3: return distances_from<3>(x, y, z, n, a, lengths, sum);
        case 4: return distances_from<4>(x, y, z, n, a, lengths, sum);
        case 5: return distances_from<5>(x, y, z, n, a, lengths, sum);
        default: return distances_from<6>(x, y, z, n, a, lengths, sum);
    }
}

#if defined(QUOR_FRAME_KERNELS_AVX2)
namespace {

// The per-atom sums over frames of add_positions and add_displacements with AVX2, in the same
// order and so to the same values: one row widened to double by one instruction; without an
// index list two neighbouring rows come in one load.
template <bool Squares>
__attribute__((target("avx2"))) void frame_sums_avx2(const quor_core::Row4* rows, std::size_t stride,
                                                     std::size_t n_frames, const std::uint32_t* index,
                                                     std::size_t n, const std::array<double, 4>* shift,
                                                     std::array<double, 4>* sum, std::array<double, 4>* sum_sq) {
    // j is a place in the caller's list: shift, sum and sum_sq are indexed by j, while index[j]
    // picks the row. Without Squares the pointers shift and sum_sq are null, so each read of them
    // depends on that flag.
    std::size_t j = 0;
    if (!index) {
        for (; j + 2 <= n; j += 2) {
            // Two neighbouring atoms are carried through all frames with their sums in registers,
            // and memory is written once after the last frame.
            const __m256d b0 = Squares ? _mm256_loadu_pd(shift[j].data()) : _mm256_setzero_pd();
            const __m256d b1 = Squares ? _mm256_loadu_pd(shift[j + 1].data()) : _mm256_setzero_pd();
            __m256d s0 = _mm256_loadu_pd(sum[j].data()), s1 = _mm256_loadu_pd(sum[j + 1].data());
            __m256d q0 = Squares ? _mm256_loadu_pd(sum_sq[j].data()) : _mm256_setzero_pd();
            __m256d q1 = Squares ? _mm256_loadu_pd(sum_sq[j + 1].data()) : _mm256_setzero_pd();
            const float* p = rows[j].data();
            for (std::size_t f = 0; f < n_frames; ++f) {
                // Eight floats cover rows j and j + 1 of frame f, four each. This works because
                // without an index list the two rows lie side by side. A frame further on is 4 *
                // stride floats away, as stride counts rows.
                const __m256 v = _mm256_loadu_ps(p + 4 * f * stride);
                __m256d d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
                __m256d d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
                if constexpr (Squares) {
                    d0 = _mm256_sub_pd(d0, b0);
                    d1 = _mm256_sub_pd(d1, b1);
                    // The product and the sum are separate instructions on purpose: a fused form
                    // would round once instead of twice and give values other than the plain
                    // build's.
                    q0 = _mm256_add_pd(q0, _mm256_mul_pd(d0, d0));
                    q1 = _mm256_add_pd(q1, _mm256_mul_pd(d1, d1));
                }
                s0 = _mm256_add_pd(s0, d0);
                s1 = _mm256_add_pd(s1, d1);
            }
            _mm256_storeu_pd(sum[j].data(), s0);
            _mm256_storeu_pd(sum[j + 1].data(), s1);
            if constexpr (Squares) {
                _mm256_storeu_pd(sum_sq[j].data(), q0);
                _mm256_storeu_pd(sum_sq[j + 1].data(), q1);
            }
        }
    }
    // Takes the atoms one by one: all of them when there is an index list, otherwise the last one
    // of an odd n.
    for (; j < n; ++j) {
        const float* p = rows[index ? index[j] : j].data();
        const __m256d b = Squares ? _mm256_loadu_pd(shift[j].data()) : _mm256_setzero_pd();
        __m256d s = _mm256_loadu_pd(sum[j].data());
        __m256d q = Squares ? _mm256_loadu_pd(sum_sq[j].data()) : _mm256_setzero_pd();
        for (std::size_t f = 0; f < n_frames; ++f) {
            __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(p + 4 * f * stride));
            if constexpr (Squares) {
                d = _mm256_sub_pd(d, b);
                q = _mm256_add_pd(q, _mm256_mul_pd(d, d));
            }
            s = _mm256_add_pd(s, d);
        }
        _mm256_storeu_pd(sum[j].data(), s);
        if constexpr (Squares) _mm256_storeu_pd(sum_sq[j].data(), q);
    }
}

}  // namespace
#endif

// For each listed atom, adds over all frames the displacement from shift[j] to sum[j] and its
// square to sum_sq[j], lane by lane and including the fourth. The sums are added to and not
// cleared, so a series can be given in several calls. A null index means atoms 0 to n - 1.
void add_displacements(const quor_core::Row4* rows, std::size_t stride, std::size_t n_frames,
                       const std::uint32_t* index, std::size_t n, const std::array<double, 4>* shift,
                       std::array<double, 4>* sum, std::array<double, 4>* sum_sq) {
#if defined(QUOR_FRAME_KERNELS_AVX2)
    // The test is made at run time, so one binary serves processors with and without AVX2.
    if (quor_core::have_avx2()) return frame_sums_avx2<true>(rows, stride, n_frames, index, n, shift, sum, sum_sq);
#endif
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    // Atom by atom, its sums held in registers over the frames (added in frame order, as frame by
    // frame would add them); one loop with the index list and one without.
    const auto run = [&](auto indexed) __attribute__((always_inline)) {
        for (std::size_t j = 0; j < n; ++j) {
            // The flag is part of the argument's type, so the choice is settled at compile time
            // and the unindexed loop never touches index.
            const std::size_t at = decltype(indexed)::value ? index[j] : j;
            D4 base, s, q;
            std::memcpy(&base, &shift[j], sizeof base);
            std::memcpy(&s, &sum[j], sizeof s);
            std::memcpy(&q, &sum_sq[j], sizeof q);
            // The frame loop is the inner one, but for a given atom the additions still run in
            // frame order, which fixes the rounding.
            for (std::size_t f = 0; f < n_frames; ++f) {
                F4 p;
                std::memcpy(&p, &rows[f * stride + at], sizeof p);
                const D4 d = __builtin_convertvector(p, D4) - base;
                s += d;
                q += d * d;
            }
            std::memcpy(&sum[j], &s, sizeof s);
            std::memcpy(&sum_sq[j], &q, sizeof q);
        }
    };
    index ? run(std::true_type{}) : run(std::false_type{});
#else
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t f = 0; f < n_frames; ++f) {
            const quor_core::Row4& p = rows[f * stride + (index ? index[j] : j)];
            for (int a = 0; a < 4; ++a) {
                const double d = static_cast<double>(p[a]) - shift[j][a];
                sum[j][a] += d;
                sum_sq[j][a] += d * d;
            }
        }
    }
#endif
}

// The plain-sum counterpart of add_displacements: it adds each atom's position over the frames to
// sum[j], with no shift and no squares. Here too the earlier content of sum is kept.
void add_positions(const quor_core::Row4* rows, std::size_t stride, std::size_t n_frames, const std::uint32_t* index,
                   std::size_t n, std::array<double, 4>* sum) {
#if defined(QUOR_FRAME_KERNELS_AVX2)
    // Shift and squares are passed as null, which is allowed because the false instantiation does
    // not read them.
    if (quor_core::have_avx2()) return frame_sums_avx2<false>(rows, stride, n_frames, index, n, nullptr, sum, nullptr);
#endif
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    const auto run = [&](auto indexed) __attribute__((always_inline)) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t at = decltype(indexed)::value ? index[j] : j;
            D4 s;
            std::memcpy(&s, &sum[j], sizeof s);
            for (std::size_t f = 0; f < n_frames; ++f) {
                F4 p;
                std::memcpy(&p, &rows[f * stride + at], sizeof p);
                s += __builtin_convertvector(p, D4);
            }
            std::memcpy(&sum[j], &s, sizeof s);
        }
    };
    index ? run(std::true_type{}) : run(std::false_type{});
#else
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t f = 0; f < n_frames; ++f)
            for (int a = 0; a < 4; ++a) sum[j][a] += static_cast<double>(rows[f * stride + (index ? index[j] : j)][a]);
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Two passes over the atoms, the first for the weight and the centre, the second for the second
// moments about that centre. The result holds the total weight in out[0], the centre in 1 to 3,
// the weighted xx, yy, zz, xy, xz, yz sums in 4 to 9 and the largest squared distance in 10. The
// moments are not divided by the weight.
__attribute__((target_clones("avx2", "default")))
#endif
void gyration_sums(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, const float* masses,
                   bool with_max, double out[11]) {
    // Cleared first because the early return for no atoms or zero weight leaves the rest of out as
    // it is here.
    for (int e = 0; e < 11; ++e) out[e] = 0.0;
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    using I4 = long long __attribute__((vector_size(32)));
    using Yes = std::true_type;
    using No = std::false_type;
    // One loop per kind of input (an index list or not, masses or not), so that no test of either
    // is left in the loops; without masses every weight is 1, and 1 * x is x.
    const auto sums = [&](auto indexed, auto weighted) __attribute__((always_inline)) {
        // Row k widened into `d`, in place: four doubles returned by value would travel in an AVX
        // register where the build has AVX and in memory where it has not, two ways of passing them.
        const auto row = [&](std::size_t k, D4& d) __attribute__((always_inline)) {
            F4 p;
            std::memcpy(&p, &rows[decltype(indexed)::value ? index[k] : k], sizeof p);
            d = __builtin_convertvector(p, D4);
        };
        // Four running sums of every quantity, over k = 0, 1, 2, 3 (mod 4), joined as (0 + 1) + (2 + 3).
        double t[4] = {0.0, 0.0, 0.0, 0.0};
        D4 cs[4] = {};
        // Splitting the sum over four lanes in a fixed pattern makes the rounding depend on k
        // alone and not on the vector width of the build.
        quor_core::visit_in_four_lanes(n, [&](std::size_t k, auto lane) __attribute__((always_inline)) {
            D4 r;
            row(k, r);
            if constexpr (decltype(weighted)::value) {
                const double w = static_cast<double>(masses[k]);
                t[lane] += w;
                cs[lane] += w * r;
            } else {
                t[lane] += 1.0;
                cs[lane] += r;
            }
        });
        const double total = (t[0] + t[1]) + (t[2] + t[3]);
        D4 c = (cs[0] + cs[1]) + (cs[2] + cs[3]);
        out[0] = total;
        // out[0] is already written, so a caller can recognise this case by a total of zero. Going
        // on would divide by it.
        if (n == 0 || total == 0.0) return;
        c /= total;
        // Lanes: (xx, yy, zz, -) from wd * d, (xy, xz, yz, -) from (wdx, wdx, wdy) * (dy, dz, dz).
        const auto spread = [&](auto with_largest) __attribute__((always_inline)) {
            // The largest distance ignores the weights. It stays 0 when with_max is false, so
            // out[10] is then 0.
            double max_sq = 0.0;
            const auto add = [&](std::size_t k, D4& diag, D4& off) __attribute__((always_inline)) {
                D4 d;
                row(k, d);
                d -= c;
                D4 wd = d;
                // The weight multiplies one factor of each product only, so that the moment is w *
                // dx * dy and not w squared.
                if constexpr (decltype(weighted)::value) wd = static_cast<double>(masses[k]) * d;
                diag += wd * d;
                off += __builtin_shuffle(wd, I4{0, 0, 1, 3}) * __builtin_shuffle(d, I4{1, 2, 2, 3});
                if constexpr (decltype(with_largest)::value) {
                    const D4 sq = d * d;
                    max_sq = std::max(max_sq, sq[0] + sq[1] + sq[2]);
                }
            };
            D4 g[4] = {}, o[4] = {};
            quor_core::visit_in_four_lanes(n, [&](std::size_t k, auto lane) __attribute__((always_inline)) {
                add(k, g[lane], o[lane]);
            });
            const D4 diag = (g[0] + g[1]) + (g[2] + g[3]);
            const D4 off = (o[0] + o[1]) + (o[2] + o[3]);
            out[4] = diag[0];
            out[5] = diag[1];
            out[6] = diag[2];
            out[7] = off[0];
            out[8] = off[1];
            out[9] = off[2];
            out[10] = max_sq;
        };
        // As with the index and the masses, the flag becomes a type, which keeps its test out of
        // the atom loop.
        with_max ? spread(Yes{}) : spread(No{});
        for (int a = 0; a < 3; ++a) out[1 + a] = c[a];
    };
    // All four combinations are instantiated; the pointers are tested once here, and an absent one
    // is never read.
    if (index)
        masses ? sums(Yes{}, Yes{}) : sums(Yes{}, No{});
    else
        masses ? sums(No{}, Yes{}) : sums(No{}, No{});
#else
    double total = 0.0, c[3] = {0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        const double w = masses ? static_cast<double>(masses[k]) : 1.0;
        const quor_core::Row4& r = rows[index ? index[k] : k];
        total += w;
        for (int a = 0; a < 3; ++a) c[a] += w * r[a];
    }
    out[0] = total;
    // Same early return as in the vector form, before the division by the total weight.
    if (n == 0 || total == 0.0) return;
    for (double& v : c) v /= total;
    double max_sq = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double w = masses ? static_cast<double>(masses[k]) : 1.0;
        const quor_core::Row4& r = rows[index ? index[k] : k];
        const double dx = r[0] - c[0], dy = r[1] - c[1], dz = r[2] - c[2];
        out[4] += w * dx * dx;
        out[5] += w * dy * dy;
        out[6] += w * dz * dz;
        out[7] += w * dx * dy;
        out[8] += w * dx * dz;
        out[9] += w * dy * dz;
        if (with_max) max_sq = std::max(max_sq, dx * dx + dy * dy + dz * dz);
    }
    for (int a = 0; a < 3; ++a) out[1 + a] = c[a];
    out[10] = max_sq;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Gets the total weight, the centre and the inertia tensor in a single pass. Positions are
// measured from the first listed atom, which keeps the sums small, and the moments are moved to
// the true centre at the end. Unlike gyration_sums it needs an index list, and its weights are
// doubles.
__attribute__((target_clones("avx2", "default")))
#endif
double centred_inertia(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, const double* weights,
                       double centre[3], double t[6]) {
    for (int a = 0; a < 3; ++a) centre[a] = 0.0;
    for (int e = 0; e < 6; ++e) t[e] = 0.0;
    // Must come before index[0] is read. The centre and the tensor have already been set to zero.
    if (n == 0) return 0.0;
    const quor_core::Row4& first = rows[index[0]];
    const double r0[3] = {first[0], first[1], first[2]};
    // The ten sums, lane l holding the rows k = l (mod 4): the weight, w d, and w d_a d_b.
    double m[4] = {}, sx[4] = {}, sy[4] = {}, sz[4] = {};
    double xx[4] = {}, yy[4] = {}, zz[4] = {}, xy[4] = {}, xz[4] = {}, yz[4] = {};
    std::size_t k = 0;
#if defined(__GNUC__)
    // Four rows at a time, one atom per lane.
    const auto body = [&](auto weighted) __attribute__((always_inline)) {
        D4 vm = {}, vx = {}, vy = {}, vz = {}, vxx = {}, vyy = {}, vzz = {}, vxy = {}, vxz = {}, vyz = {};
        // k is shared with the scalar loop further down, which goes on from where this one stops.
        for (; k + 4 <= n; k += 4) {
            D4 dx, dy, dz;
            four_rows_by_axis(rows, index + k, r0, dx, dy, dz);
            // Without weights the weighted differences are the plain ones, and the weight sum just
            // counts 1 per lane.
            D4 wx = dx, wy = dy, wz = dz;
            if constexpr (decltype(weighted)::value) {
                D4 w;
                std::memcpy(&w, weights + k, sizeof w);
                vm += w;
                wx = w * dx;
                wy = w * dy;
                wz = w * dz;
            } else {
                vm += 1.0;
            }
            vx += wx;
            vy += wy;
            vz += wz;
            vxx += wx * dx;
            vyy += wy * dy;
            vzz += wz * dz;
            vxy += wx * dy;
            vxz += wx * dz;
            vyz += wy * dz;
        }
        for (int l = 0; l < 4; ++l) {
            m[l] = vm[l];
            sx[l] = vx[l];
            sy[l] = vy[l];
            sz[l] = vz[l];
            xx[l] = vxx[l];
            yy[l] = vyy[l];
            zz[l] = vzz[l];
            xy[l] = vxy[l];
            xz[l] = vxz[l];
            yz[l] = vyz[l];
        }
    };
    weights ? body(std::true_type{}) : body(std::false_type{});
#endif
    // Handles the last n % 4 rows, or all of them without the vector branch. k is a multiple of 4
    // on entry, so starting at l = 0 puts row k in lane k % 4: with n = 6, rows 4 and 5 go to
    // lanes 0 and 1.
    for (std::size_t l = 0; k < n; ++k, l = (l + 1) % 4) {
        const quor_core::Row4& p = rows[index[k]];
        const double w = weights ? weights[k] : 1.0;
        const double dx = p[0] - r0[0], dy = p[1] - r0[1], dz = p[2] - r0[2];
        const double wx = w * dx, wy = w * dy, wz = w * dz;
        m[l] += w;
        sx[l] += wx;
        sy[l] += wy;
        sz[l] += wz;
        xx[l] += wx * dx;
        yy[l] += wy * dy;
        zz[l] += wz * dz;
        xy[l] += wx * dy;
        xz[l] += wx * dz;
        yz[l] += wy * dz;
    }
    const auto join = [](const double (&v)[4]) { return (v[0] + v[1]) + (v[2] + v[3]); };
    const double total = join(m);
    // Weights adding up to zero give no centre, so the function returns before dividing and leaves
    // the centre and tensor at zero.
    if (total == 0.0) return total;
    const double s[3] = {join(sx), join(sy), join(sz)};
    const double off[3] = {s[0] / total, s[1] / total, s[2] / total};
    // The offset was measured from the first atom, so that atom's position is added back.
    for (int a = 0; a < 3; ++a) centre[a] = r0[a] + off[a];
    // The second moments about the centre: S_ab - s_a s_b / M.
    const double cxx = join(xx) - s[0] * off[0], cyy = join(yy) - s[1] * off[1], czz = join(zz) - s[2] * off[2];
    // Two unit weights at x = 10 and 12 give s = 2, M = 2, offset 1 and centre 11; xx is 4, and
    // cxx = 4 - 2 * 1 = 2. The tensor is then 0, 2, 2 on the diagonal. t holds xx, yy, zz, xy, xz,
    // yz, the last three with the minus sign of the inertia tensor.
    t[0] = cyy + czz;
    t[1] = cxx + czz;
    t[2] = cxx + cyy;
    t[3] = -(join(xy) - s[0] * off[1]);
    t[4] = -(join(xz) - s[0] * off[2]);
    t[5] = -(join(yz) - s[1] * off[2]);
    return total;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Sum over the listed atoms of the squared distance between the moved frame and the reference. It
// is neither averaged nor rooted, which is left to the caller. Both row sets are indexed by the
// same atom number, so the reference must hold rows up to the largest atom listed.
__attribute__((target_clones("avx2", "default")))
#endif
double squared_deviation(const quor_core::Row4* rows, const quor_core::Row4* reference, const std::uint32_t* atoms,
                         std::size_t n, const std::array<std::array<double, 3>, 3>* rotation,
                         const std::array<double, 3>& ca, const std::array<double, 3>& cb) {
    double s = 0.0;
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    using I4 = long long __attribute__((vector_size(32)));
    // A row widened into `d` in place, as in the sums above.
    const auto row = [](const quor_core::Row4& r, D4& d) {
        F4 p;
        std::memcpy(&p, &r, sizeof p);
        d = __builtin_convertvector(p, D4);
    };
    // With a rotation each row is centred on ca, turned, and compared with the reference row
    // centred on cb.
    if (rotation) {
        // (R v)_i = R_i0 v0 + R_i1 v1 + R_i2 v2, lane i, the three columns of R as vectors.
        const auto& m = *rotation;
        const D4 c0 = {m[0][0], m[1][0], m[2][0], 0.0}, c1 = {m[0][1], m[1][1], m[2][1], 0.0},
                 c2 = {m[0][2], m[1][2], m[2][2], 0.0};
        const D4 va = {ca[0], ca[1], ca[2], 0.0}, vb = {cb[0], cb[1], cb[2], 0.0};
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t a = atoms[k];
            D4 d, r;
            row(rows[a], d);
            row(reference[a], r);
            d -= va;
            // Each column is scaled by one broadcast component of d, added as (first + second) +
            // third, the order of the scalar row sums.
            const D4 moved = (c0 * __builtin_shuffle(d, I4{0, 0, 0, 0}) + c1 * __builtin_shuffle(d, I4{1, 1, 1, 1})) +
                             c2 * __builtin_shuffle(d, I4{2, 2, 2, 2});
            const D4 e = moved - (r - vb);
            const D4 sq = e * e;
            // The fourth lane carries whatever the rows' fourth values give, so it is left out of
            // the sum.
            s += (sq[0] + sq[1]) + sq[2];
        }
        return s;
    }
    // Without a rotation the rows are compared as they stand; ca and cb are not used.
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t a = atoms[k];
        D4 p, r;
        row(rows[a], p);
        row(reference[a], r);
        const D4 e = p - r;
        const D4 sq = e * e;
        s += (sq[0] + sq[1]) + sq[2];
    }
#else
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t a = atoms[k];
        double e[3];
        for (int i = 0; i < 3; ++i) {
            const double p = rows[a][i], r = reference[a][i];
            if (rotation) {
                const auto& m = *rotation;
                e[i] = (m[i][0] * (rows[a][0] - ca[0]) + m[i][1] * (rows[a][1] - ca[1]) + m[i][2] * (rows[a][2] - ca[2])) -
                       (r - cb[i]);
            } else {
                e[i] = p - r;
            }
        }
        s += e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    }
#endif
    return s;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Four dot products of x in one pass. The modes are interleaved, so value k of mode l is modes4[4
// * k + l]: for l = 1 and n = 2 the result is x[0] * modes4[1] + x[1] * modes4[5]. out is
// overwritten, and n = 0 gives zeros.
__attribute__((target_clones("avx2", "default")))
#endif
void dot4(const double* x, const double* modes4, std::size_t n, double out[4]) {
#if defined(__GNUC__)
    using D4 = double __attribute__((vector_size(32)));
    D4 p = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        D4 m;
        std::memcpy(&m, modes4 + 4 * k, sizeof m);
        // One x value is multiplied into all four lanes, and each lane adds in the order of k, as
        // the scalar loop does.
        p += x[k] * m;
    }
    for (int l = 0; l < 4; ++l) out[l] = p[l];
#else
    for (int l = 0; l < 4; ++l) {
        double p = 0.0;
        for (std::size_t k = 0; k < n; ++k) p += x[k] * modes4[4 * k + l];
        out[l] = p;
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// First step of a superposition: weighted coordinate sums of both structures and the weight sum.
// All of them are added to what the caller passes in, so they must be zeroed before the first
// call, and a long list can be taken in pieces. Dividing by total to get the centres is left to
// the caller.
__attribute__((target_clones("avx2", "default")))
#endif
void superpose_sums(const quor_core::Row4* a, const quor_core::Row4* b, std::size_t n, const float* weights,
                    double sa[3], double sb[3], double& total) {
#if defined(__GNUC__)
    // One vector a sum (the fourth lane unused): each lane the scalar sum it stands for.
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    D4 va = {sa[0], sa[1], sa[2], 0.0}, vb = {sb[0], sb[1], sb[2], 0.0};
    double t = total;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights ? static_cast<double>(weights[i]) : 1.0;
        F4 pa, pb;
        std::memcpy(&pa, &a[i], sizeof pa);
        std::memcpy(&pb, &b[i], sizeof pb);
        va += w * __builtin_convertvector(pa, D4);
        vb += w * __builtin_convertvector(pb, D4);
        t += w;
    }
    // The three used lanes go back to the caller's arrays; the fourth lane, which gathered the
    // rows' fourth values, is dropped.
    for (int k = 0; k < 3; ++k) {
        sa[k] = va[k];
        sb[k] = vb[k];
    }
    total = t;
#else
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights ? static_cast<double>(weights[i]) : 1.0;
        for (int k = 0; k < 3; ++k) {
            sa[k] += w * a[i][k];
            sb[k] += w * b[i][k];
        }
        total += w;
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Adds the 3 by 3 covariance of two centred structures onto h, which the caller must have set.
// Entry h[3 * r + c] pairs axis r of a with axis c of b, so swapping a and b transposes the
// matrix. The centres ca and cb have to be known beforehand.
__attribute__((target_clones("avx2", "default")))
#endif
void superpose_covariance(const quor_core::Row4* a, const quor_core::Row4* b, std::size_t n, const float* weights,
                          const double ca[3], const double cb[3], double h[9]) {
#if defined(__GNUC__)
    // A row of h a vector: h[r][.] += (w p_r) q, lane c the scalar sum h[r][c].
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    const D4 va = {ca[0], ca[1], ca[2], 0.0}, vb = {cb[0], cb[1], cb[2], 0.0};
    D4 h0 = {h[0], h[1], h[2], 0.0}, h1 = {h[3], h[4], h[5], 0.0}, h2 = {h[6], h[7], h[8], 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights ? static_cast<double>(weights[i]) : 1.0;
        F4 pa, pb;
        std::memcpy(&pa, &a[i], sizeof pa);
        std::memcpy(&pb, &b[i], sizeof pb);
        const D4 p = __builtin_convertvector(pa, D4) - va;
        const D4 q = __builtin_convertvector(pb, D4) - vb;
        // p[0] is combined with the weight first, so the rounding matches w * p[r] * q[c] in the
        // scalar form, which is evaluated from left to right.
        h0 += (w * p[0]) * q;
        h1 += (w * p[1]) * q;
        h2 += (w * p[2]) * q;
    }
    for (int c = 0; c < 3; ++c) {
        h[c] = h0[c];
        h[3 + c] = h1[c];
        h[6 + c] = h2[c];
    }
#else
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights ? static_cast<double>(weights[i]) : 1.0;
        double p[3], q[3];
        for (int k = 0; k < 3; ++k) {
            p[k] = a[i][k] - ca[k];
            q[k] = b[i][k] - cb[k];
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h[3 * r + c] += w * p[r] * q[c];
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Applies the rotation, then adds t, in double, and rounds to float once at the end. The rows are
// four floats wide but the output is packed three to a row, so out needs 3 * n floats.
__attribute__((target_clones("avx2", "default")))
#endif
void transform_rows(const quor_core::Row4* rows, std::size_t n, const std::array<std::array<double, 3>, 3>& r,
                    const std::array<double, 3>& t, float* out) {
#if defined(__GNUC__)
    // The rotation by columns: lane i of the result is row i's sum, in its order.
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    const D4 c0 = {r[0][0], r[1][0], r[2][0], 0.0}, c1 = {r[0][1], r[1][1], r[2][1], 0.0},
             c2 = {r[0][2], r[1][2], r[2][2], 0.0}, vt = {t[0], t[1], t[2], 0.0};
    for (std::size_t j = 0; j < n; ++j) {
        const D4 v = ((c0 * static_cast<double>(rows[j][0]) + c1 * static_cast<double>(rows[j][1])) +
                      c2 * static_cast<double>(rows[j][2])) + vt;
        const F4 f = __builtin_convertvector(v, F4);
        // Three lanes are copied and not four, so the last row writes nothing past the end of out.
        std::memcpy(out + 3 * j, &f, 3 * sizeof(float));
    }
#else
    for (std::size_t j = 0; j < n; ++j)
        for (int i = 0; i < 3; ++i)
            out[3 * j + i] = static_cast<float>(r[i][0] * rows[j][0] + r[i][1] * rows[j][1] + r[i][2] * rows[j][2] + t[i]);
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Adds one shift to all rows and writes them stride floats apart, with the sum taken in double
// before rounding.
__attribute__((target_clones("avx2", "default")))
#endif
void shift_rows(const quor_core::Row4* rows, std::size_t n, const std::array<double, 3>& shift, float* out,
                std::size_t stride) {
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    const D4 s = {shift[0], shift[1], shift[2], 0.0};
    // Into rows three wide, every row but the last is stored four wide, its fourth value landing
    // where the next row is stored after it.
    const std::size_t wide = stride == 3 && n > 0 ? n - 1 : 0;
    for (std::size_t j = 0; j < n; ++j) {
        F4 p;
        std::memcpy(&p, &rows[j], sizeof p);
        const F4 moved = __builtin_convertvector(__builtin_convertvector(p, D4) + s, F4);
        // For n = 5 and stride 3, rows 0 to 3 write 16 bytes and row 4 writes 12, ending exactly
        // at float 15. The rows must be stored in rising order, since each one overwrites the
        // spare fourth value of the row before it. With any other stride, 12 bytes are written and
        // the gap is left untouched.
        std::memcpy(out + stride * j, &moved, j < wide ? sizeof moved : 3 * sizeof(float));
    }
#else
    for (std::size_t j = 0; j < n; ++j)
        for (int k = 0; k < 3; ++k) out[stride * j + k] = static_cast<float>(rows[j][k] + shift[k]);
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// One step of a sliding mean. sums holds the window's totals in double, 3 per atom, and old the
// window's outgoing frame, whose place the new frame takes. With a total of 6, an old value of 1,
// a new value of 4 and div = 3, the total becomes 9 and the output 3.
__attribute__((target_clones("avx2", "default")))
#endif
void running_mean_step(const quor_core::Row4* rows, std::size_t n, double* sums, float* old, bool drop_old,
                       double div, float* out) {
    if (drop_old) {
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t i = 3 * a + k;
                const float x = rows[a][k];
                // The old value is read here and overwritten on the next line, so the two must not
                // change places. old may not be null in this branch.
                sums[i] = sums[i] - static_cast<double>(old[i]) + static_cast<double>(x);
                old[i] = x;
            }
    } else {
        // While the window is still filling nothing leaves it, so the frame is only added, and it
        // is kept in old when the caller supplies a place for it.
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t k = 0; k < 3; ++k) sums[3 * a + k] += static_cast<double>(rows[a][k]);
        if (old != nullptr)
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t k = 0; k < 3; ++k) old[3 * a + k] = rows[a][k];
    }
    // The divisor comes from the caller, so a window that is not yet full can be averaged over the
    // frames it holds.
    for (std::size_t i = 0; i < 3 * n; ++i) out[i] = static_cast<float>(sums[i] / div);
}

namespace {

// list_near from `j` on, one entry at a time.
std::size_t list_near_from(std::size_t j, const float* x, const float* y, const float* z, std::size_t n,
                           const float p[3], float reach2, std::uint32_t* out, std::size_t found) {
    // Also finishes the vector forms: they pass the first index not yet tested and the number
    // already found, and the results are appended after theirs. A point exactly at the reach is
    // listed.
    for (; j < n; ++j) {
        const float dx = x[j] - p[0];
        const float dy = y[j] - p[1];
        const float dz = z[j] - p[2];
        if (dx * dx + dy * dy + dz * dz <= reach2) out[found++] = static_cast<std::uint32_t>(j);
    }
    return found;
}

#if defined(QUOR_FRAME_KERNELS_AVX2)
// Eight entries at a time; few are near, so a group none of which is passes by one test.
__attribute__((target("avx2"))) std::size_t list_near_avx2(const float* x, const float* y, const float* z,
                                                           std::size_t n, const float p[3], float reach2,
                                                           std::uint32_t* out) {
    const __m256 px = _mm256_set1_ps(p[0]), py = _mm256_set1_ps(p[1]), pz = _mm256_set1_ps(p[2]);
    const __m256 reach = _mm256_set1_ps(reach2);
    std::size_t j = 0, found = 0;
    // The last n % 8 points are left to list_near_from, so no load goes past the arrays.
    for (; j + 8 <= n; j += 8) {
        const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(x + j), px);
        const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(y + j), py);
        const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(z + j), pz);
        const __m256 d2 =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
        // Each set bit stands for one near point, taken from the lowest up, and near & (near - 1)
        // clears the bit just used. With j = 16 and bits 2 and 5 set, 18 and then 21 are listed,
        // so the indices come out in rising order. The ordered comparison is false for NaN, as in
        // the scalar test.
        for (auto near = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d2, reach, _CMP_LE_OQ))); near != 0;
             near &= near - 1)
            out[found++] = static_cast<std::uint32_t>(j + static_cast<std::size_t>(__builtin_ctz(near)));
    }
    return list_near_from(j, x, y, z, n, p, reach2, out, found);
}
#endif

}  // namespace

// Lists the indices of the points whose squared distance from p is at most reach2, in rising
// order, and returns how many there are. out must have room for n entries, since all points may be
// near. The forms all calculate in float with the same order of operations, so they agree on
// points at the edge.
std::size_t list_near(const float* x, const float* y, const float* z, std::size_t n, const float p[3], float reach2,
                      std::uint32_t* out) {
#if defined(QUOR_FRAME_KERNELS_AVX2)
    if (quor_core::have_avx2()) return list_near_avx2(x, y, z, n, p, reach2, out);
    // Four at a time in the plain build.
    const __m128 px = _mm_set1_ps(p[0]), py = _mm_set1_ps(p[1]), pz = _mm_set1_ps(p[2]);
    // Four lanes need just the 128-bit instructions that each x86-64 processor has, so no further
    // feature test is needed here.
    const __m128 reach = _mm_set1_ps(reach2);
    std::size_t j = 0, found = 0;
    for (; j + 4 <= n; j += 4) {
        const __m128 dx = _mm_sub_ps(_mm_loadu_ps(x + j), px);
        const __m128 dy = _mm_sub_ps(_mm_loadu_ps(y + j), py);
        const __m128 dz = _mm_sub_ps(_mm_loadu_ps(z + j), pz);
        const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        for (auto near = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(d2, reach))); near != 0; near &= near - 1)
            out[found++] = static_cast<std::uint32_t>(j + static_cast<std::size_t>(__builtin_ctz(near)));
    }
    return list_near_from(j, x, y, z, n, p, reach2, out, found);
#else
    return list_near_from(0, x, y, z, n, p, reach2, out, 0);
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Counts the points within the cutoff of p, leaving out any whose entry in atom equals skip, for
// instance the atom at p itself. The test includes the cutoff and is made in double, unlike that
// of list_near, so the two can differ for points at the very edge.
__attribute__((target_clones("avx2", "default")))
#endif
std::size_t count_within(const float* x, const float* y, const float* z, const std::uint32_t* atom, std::size_t n,
                         const double p[3], double cut2, std::uint32_t skip) {
    std::size_t j = 0;
    std::size_t count = 0;
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using U4 = std::uint32_t __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    using L4 = std::int64_t __attribute__((vector_size(32)));
    const D4 px = {p[0], p[0], p[0], p[0]}, py = {p[1], p[1], p[1], p[1]}, pz = {p[2], p[2], p[2], p[2]};
    const D4 reach = {cut2, cut2, cut2, cut2};
    // Vector comparisons give -1 for true and 0 for false, so these lanes count downwards.
    L4 hits = {0, 0, 0, 0};
    for (; j + 4 <= n; j += 4) {
        F4 fx, fy, fz;
        U4 a;
        std::memcpy(&fx, x + j, sizeof fx);
        std::memcpy(&fy, y + j, sizeof fy);
        std::memcpy(&fz, z + j, sizeof fz);
        std::memcpy(&a, atom + j, sizeof a);
        const D4 dx = __builtin_convertvector(fx, D4) - px;
        const D4 dy = __builtin_convertvector(fy, D4) - py;
        const D4 dz = __builtin_convertvector(fz, D4) - pz;
        const D4 d2 = dx * dx + dy * dy + dz * dz;
        // The 32-bit atom comparison is widened to 64 bits to match the lanes of the distance
        // comparison; converting -1 keeps all bits set, so the two masks can be combined.
        const L4 other = __builtin_convertvector(a != skip, L4);  // -1 where the atom is not `skip`
        hits += (d2 <= reach) & other;
    }
    // Lanes of -3, -2, -3 and -1 give a count of 9. The loop below adds the last n % 4 points to
    // it.
    count = static_cast<std::size_t>(-(hits[0] + hits[1] + hits[2] + hits[3]));
#endif
    for (; j < n; ++j) {
        const double dx = static_cast<double>(x[j]) - p[0];
        const double dy = static_cast<double>(y[j]) - p[1];
        const double dz = static_cast<double>(z[j]) - p[2];
        if (atom[j] != skip && dx * dx + dy * dy + dz * dz <= cut2) ++count;
    }
    return count;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Adds the sum over n vectors of v[r] * v[c] onto product for the columns c_begin to c_end - 1.
// Entry (r, c) lies at c * dim + r, and just the part with r >= c is written; mirroring it is left
// to the caller. Disjoint column ranges write disjoint entries, so the work can be divided by
// columns.
__attribute__((target_clones("avx2", "default")))
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_outer_products(const double* vectors, std::size_t dim, std::size_t n, double* product, std::size_t c_begin,
                        std::size_t c_end) {
    // One entry by itself. The sum starts from zero and reaches product in a single addition, as
    // in the blocks below, so an entry's value does not depend on which loop made it.
    const auto one = [&](std::size_t r, std::size_t c) {
        double s = 0.0;
        for (std::size_t f = 0; f < n; ++f) s += vectors[f * dim + r] * vectors[f * dim + c];
        product[c * dim + r] += s;
    };
    // Lets a caller round the end of a range up without stepping over the last column.
    c_end = std::min(c_end, dim);
    std::size_t c = c_begin;
#if defined(__GNUC__)
    using D4 = double __attribute__((vector_size(32)));
    // Four columns at a time, eight (then four) rows at a time below their diagonal block, each
    // entry its own running sum.
    for (; c + 4 <= c_end; c += 4) {
        // The lower triangle of the 4 by 4 block on the diagonal, ten entries, done singly because
        // the rows below start together only after it. For dim = 10 and c = 0 this covers rows 0
        // to 3, the four-row loop takes 4 to 7, and rows 8 and 9 are again done singly.
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t r = c + j; r < c + 4; ++r) one(r, c + j);
        std::size_t r = c + 4;
        for (; r + 8 <= dim; r += 8) {
            // s[j] gathers rows r to r + 3 of column c + j, and s[4 + j] rows r + 4 to r + 7. All
            // eight are summed over the vectors before product is touched.
            D4 s[8] = {};
            for (std::size_t f = 0; f < n; ++f) {
                const double* v = vectors + f * dim;
                D4 x, y;
                std::memcpy(&x, v + r, sizeof x);
                std::memcpy(&y, v + r + 4, sizeof y);
                for (std::size_t j = 0; j < 4; ++j) {
                    s[j] += x * v[c + j];
                    s[4 + j] += y * v[c + j];
                }
            }
            for (std::size_t j = 0; j < 4; ++j)
                for (std::size_t h = 0; h < 2; ++h) {
                    D4 p;
                    double* at = product + (c + j) * dim + r + 4 * h;
                    std::memcpy(&p, at, sizeof p);
                    p += s[4 * h + j];
                    std::memcpy(at, &p, sizeof p);
                }
        }
        for (; r + 4 <= dim; r += 4) {
            D4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
            for (std::size_t f = 0; f < n; ++f) {
                const double* v = vectors + f * dim;
                D4 x;
                std::memcpy(&x, v + r, sizeof x);
                s0 += x * v[c];
                s1 += x * v[c + 1];
                s2 += x * v[c + 2];
                s3 += x * v[c + 3];
            }
            const D4* sums[4] = {&s0, &s1, &s2, &s3};
            for (std::size_t j = 0; j < 4; ++j) {
                D4 p;
                std::memcpy(&p, product + (c + j) * dim + r, sizeof p);
                p += *sums[j];
                std::memcpy(product + (c + j) * dim + r, &p, sizeof p);
            }
        }
        for (; r < dim; ++r)
            for (std::size_t j = 0; j < 4; ++j) one(r, c + j);
    }
#endif
    // The columns that do not fill a group of four, or all of them without the vector branch.
    for (; c < c_end; ++c)
        for (std::size_t r = c; r < dim; ++r) one(r, c);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Works on one column of a symmetric matrix from its diagonal down, col[0] being the diagonal. It
// first subtracts the rank-two update v * wj + w * vj, then uses the updated column for its share
// of a matrix-vector product: y[i] gains col[i] * xj, and the dot product of col and x is
// returned. Null v skips the update and null x the product; w must be given whenever v is.
__attribute__((target_clones("avx2", "default")))
#endif
double reduce_column(double* col, std::size_t len, const double* v, const double* w, double vj, double wj,
                     const double* x, double xj, double* y) {
    if (len == 0) return 0.0;
    // The diagonal is updated apart from the rest because the loops below start at 1. It enters
    // the returned sum once and adds nothing to y[0], which would count it twice.
    if (v) col[0] -= v[0] * wj + w[0] * vj;
    if (!x) {
        if (v)
            for (std::size_t i = 1; i < len; ++i) col[i] -= v[i] * wj + w[i] * vj;
        return 0.0;
    }
    const double diagonal = col[0] * x[0];
    std::size_t i = 1;
    double tail = 0.0;
#if defined(__GNUC__)
    using D4 = double __attribute__((vector_size(32)));
    const D4 vjv = {vj, vj, vj, vj}, wjv = {wj, wj, wj, wj}, xjv = {xj, xj, xj, xj};
    D4 t = {0.0, 0.0, 0.0, 0.0};
    // Update and product share one pass, so each entry is loaded once. The order matters, as c
    // must hold the updated value before it is used for y and the sum.
    for (; i + 4 <= len; i += 4) {
        D4 c, xi, yi;
        std::memcpy(&c, col + i, sizeof c);
        if (v) {
            D4 vi, wi;
            std::memcpy(&vi, v + i, sizeof vi);
            std::memcpy(&wi, w + i, sizeof wi);
            c -= vi * wjv + wi * vjv;
            std::memcpy(col + i, &c, sizeof c);
        }
        std::memcpy(&xi, x + i, sizeof xi);
        std::memcpy(&yi, y + i, sizeof yi);
        yi += c * xjv;
        std::memcpy(y + i, &yi, sizeof yi);
        t += c * xi;
    }
    tail = (t[0] + t[1]) + (t[2] + t[3]);
#endif
    // With col = {4, 1, 2}, no update, x = {1, 2, 3} and xj = 1, y[1] gains 1, y[2] gains 2 and
    // the result is 4 + (2 + 6) = 12.
    double rest = 0.0;
    for (; i < len; ++i) {
        if (v) col[i] -= v[i] * wj + w[i] * vj;
        y[i] += col[i] * xj;
        rest += col[i] * x[i];
    }
    return diagonal + (tail + rest);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Sums for fitting rows onto a reference in one pass: out[0..2] is the sum of the shifted
// positions p, out[3] that of |p| squared, and out[4..12] the products p_a * q_b, row by row.
// positions selects the rows, while the reference arrays are read by k, so they must be stored in
// the order of the selection. out is overwritten.
__attribute__((target_clones("avx2", "default")))
#endif
void superposition_sums(const quor_core::Row4* rows, const std::size_t* positions, std::size_t n,
                        const ReferenceAxes& reference, const double shift[3], double out[13]) {
    // Lane l of every sum holds the rows k = l (mod 4); part[l][e] for the rows the vectors leave.
    double part[4][13] = {};
    std::size_t k = 0;
    const double* qx = reference.x;
    const double* qy = reference.y;
    const double* qz = reference.z;
#if defined(__GNUC__)
    {
        // Four rows at a time, one atom per lane.
        D4 px = {}, py = {}, pz = {}, sq = {};
        D4 h[9] = {};
        for (; k + 4 <= n; k += 4) {
            D4 x, y, z;
            // The shift is taken off the rows alone; the reference values are used as given.
            four_rows_by_axis(rows, positions + k, shift, x, y, z);
            D4 ax, ay, az;
            std::memcpy(&ax, qx + k, sizeof ax);
            std::memcpy(&ay, qy + k, sizeof ay);
            std::memcpy(&az, qz + k, sizeof az);
            px += x;
            py += y;
            pz += z;
            sq += (x * x + y * y) + z * z;
            h[0] += x * ax;
            h[1] += x * ay;
            h[2] += x * az;
            h[3] += y * ax;
            h[4] += y * ay;
            h[5] += y * az;
            h[6] += z * ax;
            h[7] += z * ay;
            h[8] += z * az;
        }
        // The vector sums are moved into the lanes of part, so that the scalar loop can add the
        // remaining rows to the same lanes.
        for (int l = 0; l < 4; ++l) {
            part[l][0] = px[l];
            part[l][1] = py[l];
            part[l][2] = pz[l];
            part[l][3] = sq[l];
            for (int e = 0; e < 9; ++e) part[l][4 + e] = h[e][l];
        }
    }
#endif
    // Goes on with the rows the vectors left. As k is then a multiple of 4, l starts at 0 and row
    // k again falls into lane k % 4.
    for (std::size_t l = 0; k < n; ++k, l = (l + 1) % 4) {
        double* s = part[l];
        const quor_core::Row4& r = rows[positions[k]];
        const double p[3] = {r[0] - shift[0], r[1] - shift[1], r[2] - shift[2]};
        const double q[3] = {qx[k], qy[k], qz[k]};
        for (int a = 0; a < 3; ++a) s[a] += p[a];
        s[3] += (p[0] * p[0] + p[1] * p[1]) + p[2] * p[2];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) s[4 + 3 * a + b] += p[a] * q[b];
    }
    // Joins the lanes as (0 + 1) + (2 + 3); another grouping could change the last bits.
    for (int e = 0; e < 13; ++e) out[e] = (part[0][e] + part[1][e]) + (part[2][e] + part[3][e]);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Root of the weighted mean squared distance from the weighted centre, with all arithmetic in
// float. Two unit masses at x = 0 and 2 have their centre at 1 and a radius of sqrt(2 / 2) = 1.
// Null masses count as 1, and a null index means the first n rows.
__attribute__((target_clones("avx2", "default")))
#endif
float radius_of_gyration(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, const float* masses) {
    if (n == 0) return 0.0f;
    const auto weight = [&](std::size_t k) __attribute__((always_inline)) { return masses ? masses[k] : 1.0f; };
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    // Lanes (w x, w y, w z, w): the position's fourth lane taken as 1.
    const auto row = [&](std::size_t k) __attribute__((always_inline)) {
        F4 p;
        std::memcpy(&p, &rows[index ? index[k] : k], sizeof p);
        // Overwriting the fourth value with 1 makes the weighted sum gather the total mass in that
        // lane, along with the three coordinates.
        p[3] = 1.0f;
        return p;
    };
    const auto gather = [&](std::size_t k, F4& acc) __attribute__((always_inline)) { acc += weight(k) * row(k); };
    F4 a[4] = {};
    quor_core::visit_in_four_lanes(n, [&](std::size_t k, auto lane) __attribute__((always_inline)) { gather(k, a[lane]); });
    const F4 sums = (a[0] + a[1]) + (a[2] + a[3]);
    const float m = sums[3];
    // Returns 0 before the divisions by the mass, the same answer as for an empty selection.
    if (m == 0.0f) return 0.0f;
    const F4 c = {sums[0] / m, sums[1] / m, sums[2] / m, 1.0f};
    const auto spread = [&](std::size_t k, float& s) __attribute__((always_inline)) {
        const F4 d = row(k) - c;
        const F4 dd = d * d;
        // The distances are taken in a second pass because they need the finished centre; the
        // fourth lane is left out of them.
        s += weight(k) * ((dd[0] + dd[1]) + dd[2]);
    };
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    quor_core::visit_in_four_lanes(n, [&](std::size_t k, auto lane) __attribute__((always_inline)) { spread(k, s[lane]); });
    return std::sqrt(((s[0] + s[1]) + (s[2] + s[3])) / m);
#else
    float m[4] = {}, cx[4] = {}, cy[4] = {}, cz[4] = {}, s[4] = {};
    // k & 3 picks the lane, so the scalar form groups its sums in fours as well and joins them in
    // the same order.
    for (std::size_t k = 0; k < n; ++k) {
        const quor_core::Row4& r = rows[index ? index[k] : k];
        const float w = weight(k);
        m[k & 3] += w;
        cx[k & 3] += w * r[0];
        cy[k & 3] += w * r[1];
        cz[k & 3] += w * r[2];
    }
    const auto join = [](const float* v) { return (v[0] + v[1]) + (v[2] + v[3]); };
    const float total = join(m);
    if (total == 0.0f) return 0.0f;
    const float c[3] = {join(cx) / total, join(cy) / total, join(cz) / total};
    for (std::size_t k = 0; k < n; ++k) {
        const quor_core::Row4& r = rows[index ? index[k] : k];
        const float dx = r[0] - c[0], dy = r[1] - c[1], dz = r[2] - c[2];
        s[k & 3] += weight(k) * (dx * dx + dy * dy + dz * dz);
    }
    return std::sqrt(join(s) / total);
#endif
}

}  // namespace quor_engine::plans::detail
