#include "quor_core/geometry.hpp"
#include "quor_core/math.hpp"

#include <cstring>

namespace quor_core {

namespace {

// The sums (w x, w y, w z, w) over the listed rows in range, as four lanes of one vector, each
// lane four running sums over the list (k = 0, 1, 2, 3 mod 4, in order) joined as (s0 + s1) +
// (s2 + s3). Made twice, for plain x86-64 and for AVX2 (no multiply-add fused in either, the same
// values), chosen when the program loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void weighted_sums(const Row4* coords, std::size_t n, const std::uint32_t* indices, std::size_t count,
                   const float* masses, std::size_t n_masses, double out[4]) noexcept {
#if defined(__GNUC__)
    using F4 = float __attribute__((vector_size(16)));
    using D4 = double __attribute__((vector_size(32)));
    const auto add = [&](std::size_t k, D4& acc) __attribute__((always_inline)) {
        const std::uint32_t i = indices[k];
        if (i >= n || (masses && i >= n_masses)) return;
        F4 p;
        std::memcpy(&p, &coords[i], sizeof p);
        D4 r = __builtin_convertvector(p, D4);
        r[3] = 1.0;
        if (masses)
            acc += static_cast<double>(masses[i]) * r;
        else
            acc += r;
    };
    D4 a[4] = {};
    visit_in_four_lanes(count, [&](std::size_t k, auto lane) __attribute__((always_inline)) { add(k, a[lane]); });
    const D4 acc = (a[0] + a[1]) + (a[2] + a[3]);
    for (int a = 0; a < 4; ++a) out[a] = acc[a];
#else
    for (int a = 0; a < 4; ++a) out[a] = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = indices[k];
        if (i >= n || (masses && i >= n_masses)) continue;
        const Row4& r = coords[i];
        const double w = masses ? static_cast<double>(masses[i]) : 1.0;
        for (int a = 0; a < 3; ++a) out[a] += w * static_cast<double>(r[a]);
        out[3] += w;
    }
#endif
}

}  // namespace

Vec3d center_of_coords(std::span<const Row4> coords, std::span<const std::uint32_t> indices,
                       std::span<const float> masses, bool mass_weighted) noexcept {
    double s[4];
    weighted_sums(coords.data(), coords.size(), indices.data(), indices.size(), mass_weighted ? masses.data() : nullptr,
                  masses.size(), s);
    const double total = s[3];
    // Atoms whose masses sum to nothing (beads no element names) have no centre of mass: they
    // take their geometric centre, never the origin.
    if (mass_weighted && !(total > 0.0)) return center_of_coords(coords, indices, masses, false);
    if (total == 0.0) return {0.0, 0.0, 0.0};
    return {s[0] / total, s[1] / total, s[2] / total};
}

}  // namespace quor_core
