// The direct pair energy: 12-6 Lennard-Jones plus plain Coulomb within a cut-off, with minimum
// images and pair exceptions.

#include <cmath>
#include <optional>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "state.hpp"

namespace quor_engine::plans::gist {

using quor_core::FrameChunk;
using quor_core::TrajError;

// An empty result means the pair is not counted: the atoms coincide or lie beyond the cut-off.
// Indices are not checked here; callers do that first.
std::optional<double> GistDirectPlan::pair_energy(std::span<const quor_core::Row4> rows, std::uint32_t i,
                                                  std::uint32_t j, const GistBox& box, double coulomb) const {
    Vec3d d;
    // Scaling comes before everything else, so the box, cutoff_ and the sigmas must all be in the
    // scaled unit.
    for (int k = 0; k < 3; ++k) d[k] = (static_cast<double>(rows[i][k]) - static_cast<double>(rows[j][k])) * length_scale;
    if (box.mode == 1) {
        // Shifts by the nearest whole number of box lengths: with length 10, a difference of 7
        // rounds to one box and becomes -3. An axis of length zero is left unwrapped.
        for (int k = 0; k < 3; ++k)
            if (box.lengths[k] > 0.0) d[k] -= std::round(d[k] / box.lengths[k]) * box.lengths[k];
    } else if (box.mode == 2) {
        d = quor_core::nearest_image(d, quor_core::CellPair{box.cell, box.inverse});
    }
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // Also drops a NaN distance, and keeps r from being zero in the divisions below.
    if (!(r2 > 0.0)) return std::nullopt;
    const double r = std::sqrt(r2);
    // A pair exactly at the cut-off still counts.
    if (r > cutoff_) return std::nullopt;
    PairParams p;
    // An exception replaces all three parameters instead of scaling them, so one with zero charge
    // product and zero epsilon switches the pair off.
    if (const auto it = exceptions_.find(pair_key(i, j)); it != exceptions_.end()) {
        p = it->second;
    } else {
        // Arithmetic mean for sigma, geometric mean for epsilon: sigmas 3 and 1 give 2, epsilons 4
        // and 1 give 2.
        p = {charges_[i] * charges_[j], (sigmas_[i] + sigmas_[j]) * 0.5, std::sqrt(epsilons_[i] * epsilons_[j])};
    }
    double e = 0.0;
    if (p.sigma != 0.0 && p.epsilon != 0.0) {
        // With x6 = 0.5 and epsilon 0.5 the term is (0.25 - 0.5) * 2 = -0.5, the bottom of the
        // well.
        const double x = p.sigma / r, x2 = x * x, x6 = x2 * x2 * x2;
        e = (x6 * x6 - x6) * (4.0 * p.epsilon);
    }
    if (p.charge_product != 0.0) e += coulomb * p.charge_product / r;
    return e;
}

// Every i of a meets every j of b, so passing one group as both would count its pairs twice;
// process_chunk passes each pair of waters once.
double GistDirectPlan::group_energy(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> a,
                                    std::span<const std::uint32_t> b, const GistBox& box) const {
    const auto rows = chunk.frame(frame);
    const double coulomb = coulomb_factor(length_scale);
    double total = 0.0;
    for (const std::uint32_t i : a) {
        for (const std::uint32_t j : b) {
            if (i == j) continue;
            // solute_energies returns false on a bad index so that this walk reaches it and
            // throws.
            if (i >= chunk.n_atoms || j >= chunk.n_atoms)
                throw TrajError::mismatch("gist atom index out of bounds for frame");
            if (i >= charges_.size() || j >= charges_.size())
                throw TrajError::mismatch("gist atom index out of nonbonded parameter bounds");
            if (const auto e = pair_energy(rows, i, j, box, coulomb)) total += *e;
        }
    }
    return total;
}

}  // namespace quor_engine::plans::gist
