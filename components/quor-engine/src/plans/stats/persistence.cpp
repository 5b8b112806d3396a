// Persistence length from the bond-vector autocorrelation.

#include <cmath>
#include <vector>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/stats/polymer.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

void PersistenceLengthPlan::init(const System& system, const executor::Device&) {
    PolymerChains chains = PolymerChains::from_selection(system, selection_);
    chains.ensure_unbranched();
    const std::size_t length = chains.ensure_equal_length();
    n_chains_ = chains.chains.size();
    length_ = length;
    correlation_.assign(length > 0 ? length - 1 : 0, 0.0);
    bond_length_sum_ = 0.0;
    bond_count_ = 0;
    frames_ = 0;
    chains_ = std::move(chains);
}

void PersistenceLengthPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    if (!chains_ || length_ < 2) {
        frames_ += chunk.n_frames;
        return;
    }
    const std::size_t bonds = length_ - 1;
    std::vector<std::array<float, 3>> unit(bonds);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();  // Ctrl-C heeded frame by frame: a frame of a long chain is real work
        const std::span<const Row4> rows = chunk.frame(f);
        for (const auto& chain : chains_->chains) {
            for (std::size_t k = 0; k < bonds; ++k) {
                const Row4& p = rows[chain[k]];
                const Row4& q = rows[chain[k + 1]];
                const float d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
                const float sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                if (sq > 0.0f) {
                    const float len = std::sqrt(sq);
                    unit[k] = {d[0] / len, d[1] / len, d[2] / len};
                    bond_length_sum_ += len;
                    ++bond_count_;
                } else {
                    unit[k] = {0.0f, 0.0f, 0.0f};
                }
            }
            for (std::size_t l = 0; l < bonds; ++l) {
                double sum = 0.0;
                for (std::size_t k = 0; k + l < bonds; ++k)
                    sum += static_cast<double>(unit[k][0]) * unit[k + l][0] + static_cast<double>(unit[k][1]) * unit[k + l][1] +
                           static_cast<double>(unit[k][2]) * unit[k + l][2];
                correlation_[l] += sum;
            }
        }
        ++frames_;
    }
}

executor::PlanOutput PersistenceLengthPlan::finalize() {
    if (length_ == 1) throw TrajError::mismatch("chain length too short");
    const std::size_t bonds = length_ > 0 ? length_ - 1 : 0;
    executor::PersistenceOutput out;
    out.bond_autocorrelation.assign(bonds, 0.0f);
    std::vector<double> samples(bonds, 0.0);
    for (std::size_t l = 0; l < bonds; ++l) {
        samples[l] = static_cast<double>(bonds - l) * static_cast<double>(n_chains_) * static_cast<double>(frames_);
        if (samples[l] > 0.0) out.bond_autocorrelation[l] = static_cast<float>(correlation_[l] / samples[l]);
    }
    out.lb = bond_count_ > 0 ? static_cast<float>(bond_length_sum_ / static_cast<double>(bond_count_)) : 0.0f;
    std::vector<float> s(bonds);
    for (std::size_t l = 0; l < bonds; ++l) s[l] = static_cast<float>(l) * out.lb;

    // ln C(s) = -s / lp, a line through the origin fitted over the lags where the correlation
    // stands above its noise: the window ends at the first lag whose mean falls to twice the
    // standard error of a mean of that many unit-vector products (variance 1/3 when uncorrelated).
    // Each point is weighted by C^2, the inverse variance of ln C for a constant noise on C, so
    // the fit follows the decay and not the tail.
    double sww = 0.0, swy = 0.0;
    for (std::size_t l = 1; l < bonds; ++l) {
        const double c = out.bond_autocorrelation[l];
        if (!(samples[l] > 0.0) || !(c > 2.0 / std::sqrt(3.0 * samples[l]))) break;
        const double w = c * c, x = s[l];
        sww += w * x * x;
        swy += w * x * std::log(c);
    }
    if (sww > 0.0 && swy < 0.0) out.lp = static_cast<float>(-sww / swy);
    out.fit.assign(bonds, 0.0f);
    if (out.lp > 0.0f) {
        for (std::size_t l = 0; l < bonds; ++l) out.fit[l] = std::exp(-s[l] / out.lp);
        out.kuhn_length = 2.0f * out.lp;
    }
    return out;
}

}  // namespace quor_engine::plans
