// Non-bonded terms of a compact pair model.

#include "minimize/pairs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vorn_build::minimize {

namespace {

// v where the mask is all ones, +0 where it is zero.
float select(std::uint32_t mask, float v) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & mask);
}

// The model's work buffers.
struct Buffers {
    const float* x;
    const float* y;
    const float* z;
    const float* q;
    const std::uint32_t* q_on;
    float* gx;
    float* gy;
    float* gz;
    float* lj_e;
    float* lj_vx;
    float* lj_vy;
    float* lj_vz;
    float* c_e;
    float* c_vx;
    float* c_vy;
    float* c_vz;
    float w_lj, w_c;
};

// The terms of the pairs (i, lo + k) for k < count, with the coefficients a[k], b[k], the masks
// lj_on[k] and pair_on[k], and one Coulomb scale: each pair's energies and force vectors are
// stored at lo + k, and taken off (Lennard-Jones) or added to (Coulomb) the gradient of atom
// lo + k. Each computation is the pair list's, term for term; a term that the list would skip is
// stored as +0. Accumulators that start at +0 never hold -0, so adding such a zero changes nothing.
// Built twice, for plain x86-64 and for AVX2 (eight lanes), chosen when the program loads; each
// lane computes the same IEEE operations either way, and contraction into fused multiply-adds is
// off for this file.
template <bool LJ, bool Coulomb>
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void pair_terms(const Buffers& buf, std::size_t i, std::size_t lo, std::size_t count, const float* __restrict a,
                const float* __restrict b, const std::uint32_t* __restrict lj_on,
                const std::uint32_t* __restrict pair_on, float coulomb_scale) {
    const float* __restrict x = buf.x + lo;
    const float* __restrict y = buf.y + lo;
    const float* __restrict z = buf.z + lo;
    const float* __restrict q = buf.q + lo;
    const std::uint32_t* __restrict q_on = buf.q_on + lo;
    float* __restrict gx = buf.gx + lo;
    float* __restrict gy = buf.gy + lo;
    float* __restrict gz = buf.gz + lo;
    float* __restrict lj_e = buf.lj_e + lo;
    float* __restrict lj_vx = buf.lj_vx + lo;
    float* __restrict lj_vy = buf.lj_vy + lo;
    float* __restrict lj_vz = buf.lj_vz + lo;
    float* __restrict c_e = buf.c_e + lo;
    float* __restrict c_vx = buf.c_vx + lo;
    float* __restrict c_vy = buf.c_vy + lo;
    float* __restrict c_vz = buf.c_vz + lo;
    const float xi = buf.x[i], yi = buf.y[i], zi = buf.z[i], qi = buf.q[i];
    const std::uint32_t qi_on = buf.q_on[i];
    const float w_lj = buf.w_lj, w_c = buf.w_c;
    const float kk = coulomb_scale * kCoulombConstant;
    // The buffers are distinct arrays, and each k touches only entry k of each.
#pragma GCC ivdep
    for (std::size_t k = 0; k < count; ++k) {
        const float dx = xi - x[k], dy = yi - y[k], dz = zi - z[k];
        const float length = std::sqrt(dx * dx + dy * dy + dz * dz);
        const float d = length < 0.6f ? 0.6f : length;  // std::max(length, 0.6f)
        if constexpr (LJ) {
            const float r2 = d * d, r6 = r2 * r2 * r2, r8 = r6 * r2, r12 = r6 * r6, r14 = r12 * r2;
            const float e = w_lj * (a[k] / r12 - b[k] / r6);
            const float f = w_lj * (6.0f * b[k] / r8 - 12.0f * a[k] / r14);
            const float vx = select(lj_on[k], dx * f), vy = select(lj_on[k], dy * f), vz = select(lj_on[k], dz * f);
            lj_e[k] = select(lj_on[k], e);
            lj_vx[k] = vx;
            lj_vy[k] = vy;
            lj_vz[k] = vz;
            gx[k] = gx[k] - vx;
            gy[k] = gy[k] - vy;
            gz[k] = gz[k] - vz;
        }
        if constexpr (Coulomb) {
            const std::uint32_t on = pair_on[k] & (qi_on | q_on[k]);
            const float s = w_c * kk * qi * q[k];
            const float e = s / d;
            const float f = s / (d * d * d);
            const float vx = select(on, dx * f), vy = select(on, dy * f), vz = select(on, dz * f);
            c_e[k] = select(on, e);
            c_vx[k] = vx;
            c_vy[k] = vy;
            c_vz[k] = vz;
            gx[k] = gx[k] + vx;
            gy[k] = gy[k] + vy;
            gz[k] = gz[k] + vz;
        }
    }
}

}  // namespace

void add_model_pair_terms(const std::vector<Vec3>& x, NonbondedModel& model, const EnergyWeights& w, bool coulomb,
                          float& energy, std::vector<Vec3>& g) {
    const bool lj = w.lj > 0.0f;
    if (!lj && !coulomb) return;
    const std::size_t m = std::min(model.atom_count_, x.size());
    for (auto* v : {&model.x_, &model.y_, &model.z_, &model.gx_, &model.gy_, &model.gz_, &model.lj_e_,
                    &model.lj_vx_, &model.lj_vy_, &model.lj_vz_, &model.c_e_, &model.c_vx_, &model.c_vy_,
                    &model.c_vz_})
        v->resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        model.x_[i] = x[i][0];
        model.y_[i] = x[i][1];
        model.z_[i] = x[i][2];
        model.gx_[i] = g[i][0];
        model.gy_[i] = g[i][1];
        model.gz_[i] = g[i][2];
    }
    const Buffers buf{model.x_.data(),     model.y_.data(),     model.z_.data(),     model.charge_.data(),
                      model.charge_on_.data(), model.gx_.data(), model.gy_.data(),   model.gz_.data(),
                      model.lj_e_.data(),  model.lj_vx_.data(), model.lj_vy_.data(), model.lj_vz_.data(),
                      model.c_e_.data(),   model.c_vx_.data(),  model.c_vy_.data(),  model.c_vz_.data(),
                      w.lj,                w.coulomb};
    const auto row = [&]<bool LJ, bool Coulomb>(std::size_t i) {
        const std::size_t base = model.class_of_[i] * model.atom_count_;
        const float* a = model.lj_a_.data() + base;
        const float* b = model.lj_b_.data() + base;
        const std::uint32_t* lj_on = model.lj_on_.data() + base;
        const std::uint32_t* pair_on = model.pair_on_.data() + base;
        std::size_t lo = i + 1;
        for (std::size_t k = model.partner_start_[i]; k < model.partner_start_[i + 1]; ++k) {
            const NonbondedModel::Partner& p = model.partners_[k];
            if (p.j >= m) break;
            pair_terms<LJ, Coulomb>(buf, i, lo, p.j - lo, a + lo, b + lo, lj_on + lo, pair_on + lo, 1.0f);
            pair_terms<LJ, Coulomb>(buf, i, p.j, 1, &p.lj_a, &p.lj_b, &p.lj_on, &p.pair_on, p.coulomb_scale);
            lo = p.j + 1;
        }
        pair_terms<LJ, Coulomb>(buf, i, lo, m - lo, a + lo, b + lo, lj_on + lo, pair_on + lo, 1.0f);
        // The row's own sums, in pair order.
        float gxi = buf.gx[i], gyi = buf.gy[i], gzi = buf.gz[i];
        float sum = energy;
        for (std::size_t j = i + 1; j < m; ++j) {
            if constexpr (LJ) {
                sum += buf.lj_e[j];
                gxi += buf.lj_vx[j];
                gyi += buf.lj_vy[j];
                gzi += buf.lj_vz[j];
            }
            if constexpr (Coulomb) {
                sum += buf.c_e[j];
                gxi -= buf.c_vx[j];
                gyi -= buf.c_vy[j];
                gzi -= buf.c_vz[j];
            }
        }
        buf.gx[i] = gxi;
        buf.gy[i] = gyi;
        buf.gz[i] = gzi;
        energy = sum;
    };
    for (std::size_t i = 0; i < m; ++i) {
        if (lj && coulomb)
            row.template operator()<true, true>(i);
        else if (lj)
            row.template operator()<true, false>(i);
        else if (coulomb)
            row.template operator()<false, true>(i);
    }
    for (std::size_t i = 0; i < m; ++i) g[i] = {model.gx_[i], model.gy_[i], model.gz_[i]};
}

}  // namespace vorn_build::minimize
