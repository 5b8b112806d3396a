// The DRID descriptor.

#include "quor_engine/plans/geometry/drid.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;

// Works in positions within the selection, not atom numbers: partners_[j] lists the positions
// whose distances describe position j, and process_chunk_selected uses the same positions as row
// numbers. The lists are built once because they depend on the bonds and not on the coordinates;
// without exclusions they hold n * (n - 1) entries.
void DridPlan::init(const System& system, const executor::Device&) {
    values_.clear();
    n_frames_ = 0;
    const std::span<const std::uint32_t> sel = selection_.view();
    const std::size_t n = sel.size();
    // Maps an atom number to its position in the selection, with -1 for an unselected atom, so a
    // bond with an end outside the selection is skipped below.
    std::vector<std::int64_t> position(system.n_atoms(), -1);
    for (std::size_t i = 0; i < n; ++i)
        if (sel[i] < position.size()) position[sel[i]] = static_cast<std::int64_t>(i);
    std::set<std::pair<std::size_t, std::size_t>> excluded;
    if (exclude_bonds_) {
        for (const auto& [a, b] : system.bonds()) {
            if (a >= position.size() || b >= position.size() || position[a] < 0 || position[b] < 0) continue;
            const auto i = static_cast<std::size_t>(position[a]), k = static_cast<std::size_t>(position[b]);
            // The smaller position goes first, as in the lookup below, so one entry excludes both
            // directions: a bond between positions 5 and 2 is stored as (2, 5).
            excluded.emplace(std::min(i, k), std::max(i, k));
        }
    }
    partners_.assign(n, {});
    // Every pair, here and in each frame: thousands of atoms take tenths of a second, so polled
    // as they go.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t j = 0; j < n; ++j) {
        poll.tick(n);
        for (std::size_t i = 0; i < n; ++i)
            if (i != j && !excluded.contains({std::min(i, j), std::max(i, j)}))
                partners_[j].push_back(static_cast<std::uint32_t>(i));
    }
}

void DridPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                      const executor::Device&) {
    constexpr double kEps = 2.220446049250313e-16;
    std::vector<double> inv;
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const std::span<const Row4> rows = chunk.frame(f);
        for (std::size_t j = 0; j < partners_.size() && j < rows.size(); ++j) {
            // The extra 1 lets an atom without partners still advance the poll.
            poll.tick(partners_[j].size() + 1);
            inv.clear();
            for (const std::uint32_t i : partners_[j]) {
                double d2 = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double d = static_cast<double>(rows[i][k]) - static_cast<double>(rows[j][k]);
                    d2 += d * d;
                }
                // Atoms closer than about 1.5e-8 are left out, which keeps the reciprocal finite;
                // a NaN distance fails the comparison and is left out too.
                if (d2 > kEps) inv.push_back(1.0 / std::sqrt(d2));
            }
            // An atom with no usable distance keeps three zeros, so the row width does not change.
            double mu = 0.0, sigma = 0.0, kappa = 0.0;
            if (!inv.empty()) {
                const double k = static_cast<double>(inv.size());
                for (const double v : inv) mu += v;
                mu /= k;
                double s2 = 0.0, s3 = 0.0;
                for (const double v : inv) {
                    const double h = v - mu;
                    s2 += h * h;
                    s3 += h * h * h;
                }
                // Both moments divide by the full count k. For inverse distances 1, 1 and 4, mu is
                // 2, s2 and s3 are both 6, sigma is sqrt(2) = 1.414 and kappa is cbrt(2) = 1.26.
                sigma = std::sqrt(s2 / k);
                const double t = s3 / k;
                // The cube root keeps the sign of the skew and brings it back to the unit of mu; a
                // third moment at rounding level counts as zero, since its root would magnify it
                // to about 1e-5.
                kappa = std::abs(t) < 1e-15 ? 0.0 : std::cbrt(t);
            }
            values_.insert(values_.end(), {static_cast<float>(mu), static_cast<float>(sigma), static_cast<float>(kappa)});
        }
        ++n_frames_;
    }
}

executor::PlanOutput DridPlan::finalize() {
    return executor::Matrix{std::exchange(values_, {}), n_frames_, 3 * selection_.size()};
}

}  // namespace quor_engine::plans
