// The direct plan's device state: parameters and water lists uploaded once per run.

#include <cmath>

#include "quor_core/error.hpp"
#include "state.hpp"

namespace quor_engine::plans::gist {

using quor_core::TrajError;

namespace {

std::vector<float> to_f32(const std::vector<double>& v) { return {v.begin(), v.end()}; }

}  // namespace

void GistDirectPlan::init_gpu_state(const executor::Device& device) {
    gpu_.reset();
    const quor_gpu::GpuContext* ctx = device.gpu();
    if (ctx == nullptr) return;
    std::vector<std::uint32_t> offsets(water_offsets_.size());
    for (std::size_t w = 0; w < offsets.size(); ++w) {
        if (water_offsets_[w] > kNone) throw TrajError::mismatch("gist water offset exceeds u32 range");
        offsets[w] = static_cast<std::uint32_t>(water_offsets_[w]);
    }
    // The device applies kCoulomb to its charge products; the unit's share of the factor rides on
    // the charges (its square root on each) and on the exceptions' products.
    const double unit = coulomb_factor(length_scale) / kCoulomb;
    std::vector<double> charges(charges_);
    for (double& q : charges) q *= std::sqrt(unit);
    std::vector<std::uint32_t> ex_i, ex_j;
    std::vector<float> ex_q, ex_s, ex_e;
    for (const auto& [key, p] : exceptions_) {
        ex_i.push_back(static_cast<std::uint32_t>(key >> 32));
        ex_j.push_back(static_cast<std::uint32_t>(key & 0xFFFFFFFFu));
        ex_q.push_back(static_cast<float>(p.charge_product * unit));
        ex_s.push_back(static_cast<float>(p.sigma));
        ex_e.push_back(static_cast<float>(p.epsilon));
    }
    auto state = std::make_unique<GistDirectGpuState>(*ctx, upload_waters(*ctx, waters_));
    state->water_offsets = ctx->upload_u32(offsets);
    state->water_atoms = ctx->upload_u32(water_atoms_);
    state->solute = ctx->upload_u32(solute_);
    state->charges = ctx->upload_f32(to_f32(charges));
    state->sigmas = ctx->upload_f32(to_f32(sigmas_));
    state->epsilons = ctx->upload_f32(to_f32(epsilons_));
    state->ex_i = ctx->upload_u32(ex_i);
    state->ex_j = ctx->upload_u32(ex_j);
    state->ex_charge = ctx->upload_f32(ex_q);
    state->ex_sigma = ctx->upload_f32(ex_s);
    state->ex_epsilon = ctx->upload_f32(ex_e);
    state->n_ex = ex_i.size();
    gpu_ = std::move(state);
}

}  // namespace quor_engine::plans::gist
