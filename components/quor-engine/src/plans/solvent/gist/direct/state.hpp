#pragma once
// The direct plan's device state and the helpers its steps share.

#include <cstdint>
#include <limits>

#include "../internal.hpp"

namespace quor_engine::plans::gist {

// 1 / (4 pi eps0) in kJ mol^-1 nm e^-2.
inline constexpr double kCoulomb = 138.935456;

// The Coulomb factor for distances in the plan's scaled unit. Trajectory coordinates are ångström,
// so a scaled distance r stands for r / length_scale Å = r / (10 length_scale) nm: the factor is
// kCoulomb x 10 x length_scale (kCoulomb itself with length_scale 0.1, nanometres).
inline double coulomb_factor(double length_scale) { return kCoulomb * (10.0 * length_scale); }
inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The exception key of an unordered atom pair: smaller index high, larger low.
inline std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t lo = std::min(a, b), hi = std::max(a, b);
    return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

struct GistDirectGpuState {
    GistDirectGpuState(quor_gpu::GpuContext c, GpuWaters w) : ctx(std::move(c)), waters(std::move(w)) {}

    quor_gpu::GpuContext ctx;
    GpuWaters waters;
    quor_gpu::DeviceBuffer<std::uint32_t> water_offsets, water_atoms, solute;
    quor_gpu::GpuBufferF32 charges, sigmas, epsilons;
    quor_gpu::DeviceBuffer<std::uint32_t> ex_i, ex_j;
    quor_gpu::GpuBufferF32 ex_charge, ex_sigma, ex_epsilon;
    std::size_t n_ex = 0;
    GistHistBuffers hist;
};

}  // namespace quor_engine::plans::gist
