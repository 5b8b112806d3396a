// Inner loops of per-frame plans. The file is built without errno reporting for square roots (its
// own compile options), so that loops holding one run on vectors; each kernel is made twice, for
// plain x86-64 and for AVX2, chosen when the program loads. Both builds give the same values: the
// same operations in the same order, no multiply-add fused.
#include "plans/frame_kernels.hpp"

#include <cmath>
#include <cstring>

namespace quor_engine::plans::detail {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void pair_distances_by_axis(const float* x, const float* y, const float* z, std::size_t n, double* out) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const float xi = x[i], yi = y[i], zi = z[i];
        const float* xj = x + i + 1;
        const float* yj = y + i + 1;
        const float* zj = z + i + 1;
        const std::size_t m = n - i - 1;
        for (std::size_t j = 0; j < m; ++j) {
            const double dx = static_cast<double>(xj[j] - xi);
            const double dy = static_cast<double>(yj[j] - yi);
            const double dz = static_cast<double>(zj[j] - zi);
            out[j] = std::sqrt(dx * dx + dy * dy + dz * dz);
        }
        out += m;
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_displacements(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n,
                       const std::array<double, 4>* shift, std::array<double, 4>* sum, std::array<double, 4>* sum_sq) {
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    for (std::size_t j = 0; j < n; ++j) {
        F4 p;
        D4 base, s, q;
        std::memcpy(&p, &rows[index ? index[j] : j], sizeof p);
        std::memcpy(&base, &shift[j], sizeof base);
        std::memcpy(&s, &sum[j], sizeof s);
        std::memcpy(&q, &sum_sq[j], sizeof q);
        const D4 d = __builtin_convertvector(p, D4) - base;
        s += d;
        q += d * d;
        std::memcpy(&sum[j], &s, sizeof s);
        std::memcpy(&sum_sq[j], &q, sizeof q);
    }
#else
    for (std::size_t j = 0; j < n; ++j) {
        const quor_core::Row4& p = rows[index ? index[j] : j];
        for (int a = 0; a < 4; ++a) {
            const double d = static_cast<double>(p[a]) - shift[j][a];
            sum[j][a] += d;
            sum_sq[j][a] += d * d;
        }
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_positions(const quor_core::Row4* rows, const std::uint32_t* index, std::size_t n, std::array<double, 4>* sum) {
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    for (std::size_t j = 0; j < n; ++j) {
        F4 p;
        D4 s;
        std::memcpy(&p, &rows[index ? index[j] : j], sizeof p);
        std::memcpy(&s, &sum[j], sizeof s);
        s += __builtin_convertvector(p, D4);
        std::memcpy(&sum[j], &s, sizeof s);
    }
#else
    for (std::size_t j = 0; j < n; ++j)
        for (int a = 0; a < 4; ++a) sum[j][a] += static_cast<double>(rows[index ? index[j] : j][a]);
#endif
}

}  // namespace quor_engine::plans::detail
