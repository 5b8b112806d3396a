// Angle and dihedral plans over selection centres.

#include "quor_engine/plans/angle.hpp"

#include <utility>

#include "quor_core/centers.hpp"
#include "quor_core/geometry_math.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry_math.hpp"

namespace quor_engine::plans {

using executor::Series;
using quor_core::FrameChunk;
using quor_core::System;

struct SiteGpuState {};

namespace {

template <std::size_t N>
std::array<Vec3d, N> sites(const std::array<quor_core::Selection, N>& sels, const FrameChunk& chunk, std::size_t f,
                           const System& system, bool mass_weighted) {
    std::array<Vec3d, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = quor_core::center_of_selection(chunk, f, sels[i].view(), system.atoms().masses, mass_weighted);
    return out;
}

}  // namespace

AnglePlan::AnglePlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                     bool mass_weighted, bool pbc, bool degrees)
    : sels_{std::move(sel_a), std::move(sel_b), std::move(sel_c)},
      mass_weighted_(mass_weighted),
      pbc_(pbc),
      degrees_(degrees) {}
AnglePlan::~AnglePlan() = default;
AnglePlan::AnglePlan(AnglePlan&&) noexcept = default;

void AnglePlan::init(const System&, const executor::Device&) {
    values_.clear();
    gpu_state_.reset();
}

void AnglePlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto [a, b, c] = sites(sels_, chunk, f, system, mass_weighted_);
        const std::optional<Vec3d> lengths = frame_pbc_lengths(chunk, f, pbc_);
        const Vec3d u = quor_core::minimum_image_delta(b, a, lengths);
        const Vec3d v = quor_core::minimum_image_delta(b, c, lengths);
        values_.push_back(quor_core::angle_from_vectors(u, v, degrees_));
    }
}

executor::PlanOutput AnglePlan::finalize() { return Series{std::exchange(values_, {})}; }

DihedralPlan::DihedralPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                           quor_core::Selection sel_d, bool mass_weighted, bool pbc, bool degrees, bool range360)
    : sels_{std::move(sel_a), std::move(sel_b), std::move(sel_c), std::move(sel_d)},
      mass_weighted_(mass_weighted),
      pbc_(pbc),
      degrees_(degrees),
      range360_(range360) {}
DihedralPlan::~DihedralPlan() = default;
DihedralPlan::DihedralPlan(DihedralPlan&&) noexcept = default;

void DihedralPlan::init(const System&, const executor::Device&) {
    values_.clear();
    gpu_state_.reset();
}

void DihedralPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto [a, b, c, d] = sites(sels_, chunk, f, system, mass_weighted_);
        values_.push_back(dihedral_value(a, b, c, d, pbc_, &chunk, f, degrees_, range360_));
    }
}

executor::PlanOutput DihedralPlan::finalize() { return Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
