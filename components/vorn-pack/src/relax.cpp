/*
 * Pushes overlapping molecules apart in repeated sweeps, moving each as a rigid body by
 * translation alone. A sweep rebuilds the cell grid from the current positions, sums a push for
 * each molecule from its overlapping atom pairs, then moves the molecules one after another. The
 * sweeps end when the deepest overlap is within the precision or the step count runs out.
 * Positions, atom records and poses belong to the caller and are changed in place, so the three
 * must move together.
 */
#include "relax.hpp"

#include <cmath>
#include <limits>

#include "quor_core/cancel.hpp"
#include "quor_core/spatial_hash_grid.hpp"
#include "spatial_hash.hpp"

namespace vorn_pack {

// Hashes the index pair into 32 bits, with unsigned wrap-around, and maps the low three bytes from
// 0..255 onto -1..1, so the same pair gets the same direction on every run. For a=1, j=0 the bytes
// are 124, 0 and 253, giving about (-0.03, -1, 0.98) before normalising.
Row3 coincident_direction(std::size_t a, std::size_t j) {
    const auto w = static_cast<std::uint32_t>(static_cast<std::uint32_t>(a) * 1284865837u + static_cast<std::uint32_t>(j) -
                                              144211633u);
    const float b0 = static_cast<float>(w & 0xFF);
    const float b1 = static_cast<float>((w >> 8) & 0xFF);
    const float b2 = static_cast<float>((w >> 16) & 0xFF);
    const Row3 v{2.0f * (b0 / 255.0f) - 1.0f, 2.0f * (b1 / 255.0f) - 1.0f, 2.0f * (b2 / 255.0f) - 1.0f};
    const float len = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    if (len > 0.000001f) {
        const float inv = 1.0f / len;
        return {v[0] * inv, v[1] * inv, v[2] * inv};
    }
    return {1.0f, 0.0f, 0.0f};
}

void relax_overlaps(RelaxState& st) {
    const PackConfig& cfg = st.config;
    const std::size_t steps = cfg.relax_steps.value_or(0);
    const float step = cfg.relax_step.value_or(0.5f);
    // Relaxation is opt-in: an unset relax_steps counts as zero and leaves everything untouched.
    if (steps == 0 || st.atoms.empty() || step <= 0.0f || st.molecule_count == 0) return;
    const float precision = cfg.precision.value_or(0.01f);
    const std::size_t nmol = st.molecule_count;
    std::vector<std::vector<std::size_t>> mol_atoms(nmol);
    for (std::size_t a = 0; a < st.atoms.size(); ++a) {
        // Molecule ids are one-based. An id below 1 counts as molecule 1, and an atom whose id is
        // past the molecule count is left out.
        const auto m = static_cast<std::size_t>(std::max(st.atoms[a].mol_id, 1) - 1);
        if (m < nmol) mol_atoms[m].push_back(a);
    }
    std::vector<float> mol_radius(nmol, 0.0f);
    std::vector<std::uint8_t> movable(nmol, 1);
    // A molecule without a known template keeps radius 0 and stays movable.
    for (std::size_t j = 0; j < st.mol_structures.size() && j < nmol; ++j) {
        const std::size_t k = st.mol_structures[j];
        if (k < st.templates.size()) {
            mol_radius[j] = st.templates[k].templ.radius;
            movable[j] = cfg.structures[k].fixed ? 0 : 1;
        }
    }
    float maxrad = 0.0f;
    for (const AtomParams& p : st.params) {
        if (!std::isnan(p.radius)) maxrad = std::max(maxrad, p.radius);
    }
    if (maxrad <= 0.0f) return;
    const float f = cfg.fbins.value_or(1.7320508f);
    // Two radii add up to at most 2 * maxrad, so while radius_scale * f is at least 1 the 27-cell
    // walk reaches every overlapping pair. The floor keeps the cell width above zero.
    const float cell = std::fmax(st.radius_scale * (f * (2.0f * maxrad)), 0.000001f);
    std::vector<Row3> push(nmol);
    std::vector<Row3> trial;
    for (std::size_t sweep = 1; sweep <= steps; ++sweep) {
        quor_core::poll_cancel();
        std::fill(push.begin(), push.end(), Row3{0.0f, 0.0f, 0.0f});
        float largest = 0.0f;
        const float inf = std::numeric_limits<float>::infinity();
        Row3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
        for (const Row3& p : st.positions) {
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::fmin(lo[k], p[k]);
                hi[k] = std::fmax(hi[k], p[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            lo[k] -= cell;
            hi[k] += cell;
        }
        quor_core::SpatialHashGrid grid(lo, hi, cell);
        // Each atom looks for neighbours before it is inserted, so it meets only lower indices and
        // a pair is pushed once, not twice.
        for (std::size_t a = 0; a < st.positions.size(); ++a) {
            const std::int32_t ma_id = std::max(st.atoms[a].mol_id, 1);
            for_each_neighbor(grid, st.positions[a], [&](std::size_t j) {
                const std::int32_t mj_id = std::max(st.atoms[j].mol_id, 1);
                const auto A = static_cast<std::size_t>(ma_id - 1);
                const auto J = static_cast<std::size_t>(mj_id - 1);
                // Atoms of one molecule keep their distances, so they never push each other.
                // Returning true goes on with the walk.
                if (ma_id == mj_id || A >= nmol || J >= nmol) return true;
                const Row3 d{st.positions[a][0] - st.positions[j][0], st.positions[a][1] - st.positions[j][1],
                             st.positions[a][2] - st.positions[j][2]};
                const float d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
                const float r = st.params[a].radius + st.params[j].radius;
                if (d2 >= r * r) return true;
                const float dist = std::sqrt(d2);
                const float o = r - dist;
                largest = std::fmax(largest, o);
                Row3 n;
                if (dist > 0.000001f) {
                    const float inv = 1.0f / dist;
                    n = {d[0] * inv, d[1] * inv, d[2] * inv};
                } else {
                    n = coincident_direction(a, j);
                }
                // The direction n points from j to a, so A moves along it and J against it. Radii
                // summing to 3 at distance 2.4 overlap by 0.6: two movable molecules take 0.3
                // each, while a movable one beside a fixed one takes all 0.6.
                if (movable[A] && movable[J]) {
                    for (int k = 0; k < 3; ++k) {
                        push[A][k] += (0.5f * o) * n[k];
                        push[J][k] -= (0.5f * o) * n[k];
                    }
                } else if (movable[A]) {
                    for (int k = 0; k < 3; ++k) push[A][k] += o * n[k];
                } else if (movable[J]) {
                    for (int k = 0; k < 3; ++k) push[J][k] -= o * n[k];
                }
                return true;
            });
            grid.insert(a, st.positions[a]);
        }
        // The overlap was measured on the positions this sweep started from, so a run that is
        // already good enough returns without moving anything.
        if (largest <= precision) return;
        for (std::size_t i = 0; i < nmol; ++i) {
            if (!movable[i]) continue;
            // The push is averaged over all atoms of the molecule, not just the overlapping ones:
            // a summed push of 0.6 on three atoms with step 0.5 moves it by 0.1.
            const float kcount = mol_atoms[i].empty() ? 1.0f : static_cast<float>(mol_atoms[i].size());
            const float scale = step / kcount;
            const Row3 s{push[i][0] * scale, push[i][1] * scale, push[i][2] * scale};
            if (std::sqrt((s[0] * s[0] + s[1] * s[1]) + s[2] * s[2]) <= 0.000001f) continue;
            Row3 c{};
            const float r = mol_radius[i];
            for (int k = 0; k < 3; ++k) {
                c[k] = st.poses[i][k] + s[k];
                // Keeps the molecule's bounding sphere inside the box: with origin 0, size 10 and
                // radius 2 the centre stays within 2..8. An axis too short for the sphere is not
                // clamped.
                if (st.box_size[k] > 2.0f * r) {
                    c[k] = std::fmin(st.origin[k] + st.box_size[k] - r, std::fmax(st.origin[k] + r, c[k]));
                }
            }
            // The clamp may have shortened the move, so the atoms must follow the pose's real
            // displacement, not s.
            const Row3 t{c[0] - st.poses[i][0], c[1] - st.poses[i][1], c[2] - st.poses[i][2]};
            if (std::sqrt((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2]) <= 0.000001f) continue;
            trial.clear();
            for (std::size_t a : mol_atoms[i]) {
                trial.push_back({st.positions[a][0] + t[0], st.positions[a][1] + t[1], st.positions[a][2] + t[2]});
            }
            const std::size_t k = i < st.mol_structures.size() ? st.mol_structures[i] : 0;
            // A move is taken whole or not at all: if the shifted atoms break the structure's
            // constraints, the molecule stays put for this sweep.
            if (!satisfies_structure_constraints(trial, cfg.structures[k], st.pbc)) continue;
            for (std::size_t q = 0; q < mol_atoms[i].size(); ++q) {
                st.positions[mol_atoms[i][q]] = trial[q];
                st.atoms[mol_atoms[i][q]].position = trial[q];
            }
            for (int a = 0; a < 3; ++a) st.poses[i][a] += t[a];
        }
    }
}

}  // namespace vorn_pack
