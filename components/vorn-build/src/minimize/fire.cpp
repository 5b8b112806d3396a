// FIRE stage and bond-length projection.

#include "vorn_build/minimize/fire.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include "quor_core/math.hpp"

namespace vorn_build::minimize {

namespace {

// Relaxes atom positions with a damped velocity descent whose time step adapts as it goes, and
// pulls bonds back towards their tabulated lengths. Both run_fire_stage overloads wrap their kind
// of pair data in a callable and hand it to fire_stage, which owns the loop. Each attempt turns
// the gradient into accelerations, updates velocities, builds a capped displacement on a copy,
// projects its bonds, recentres it and evaluates it. The copy replaces the caller's positions only
// when it passes the acceptance test; otherwise velocities are cleared and the time step shrinks.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates at the maximum instead of wrapping to 0, so a counter never falls back below a limit
// it has reached.
void bump(std::uint64_t& c) noexcept {
    if (c < kMax) ++c;
}

// The parameter row of bond b when it has a type number and both parameter lists reach it.
bool bond_row(const vorn_structure::AmberTopology& t, std::size_t b, std::size_t& row) noexcept {
    if (b >= t.bond_type_indices.size()) return false;
    const std::uint64_t type = t.bond_type_indices[b];
    // Type numbers are 1-based, so type 3 reads row 2. Type 0 is mapped to row 0, since
    // subtracting 1 would wrap to a huge index.
    row = type == 0 ? 0 : static_cast<std::size_t>(type - 1);
    return row < t.bond_force_constants.size() && row < t.bond_equil_values.size();
}

bool finite_evaluation(const EnergyEvaluation& e) noexcept {
    if (!std::isfinite(e.energy) || !std::isfinite(e.max_gradient_norm)) return false;
    for (const Vec3& g : e.gradient)
        if (!std::isfinite(g[0]) || !std::isfinite(g[1]) || !std::isfinite(g[2])) return false;
    return true;
}

}  // namespace

// An atom beyond the end of the list counts as 12. Masses of 1 or less, and NaN, which fails the
// comparison, become 1, so dividing by the result cannot blow up.
float effective_mass(const std::vector<float>& masses, std::size_t i) noexcept {
    if (i >= masses.size()) return 12.0f;
    const float m = masses[i];
    return (m > 1.0f) ? m : 1.0f;
}

// Largest absolute difference between a bond's length and its table value. Bonds without a
// parameter row or with an atom outside x are skipped, so the result is 0 when none qualify.
float bond_deviation(const std::vector<Vec3>& x, const vorn_structure::AmberTopology& t) {
    float worst = 0.0f;
    for (std::size_t b = 0; b < t.bonds.size(); ++b) {
        std::size_t row = 0;
        if (!bond_row(t, b, row)) continue;
        const auto& [i, j] = t.bonds[b];
        if (i >= x.size() || j >= x.size()) continue;
        const Vec3 d{x[j][0] - x[i][0], x[j][1] - x[i][1], x[j][2] - x[i][2]};
        const float dev = std::fabs(quor_core::norm(d) - t.bond_equil_values[row]);
        if (dev > worst) worst = dev;
    }
    return worst;
}

// Corrects bonds one after another in place, so a later bond sees atoms already moved by an
// earlier one and can disturb it again; repeated passes reduce what remains. The cap limits the
// correction of one bond in one pass, not the total.
void project_bond_lengths(std::vector<Vec3>& x, const vorn_structure::AmberTopology& t,
                          const std::vector<float>& masses, std::uint64_t passes, float cap) {
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        for (std::size_t b = 0; b < t.bonds.size(); ++b) {
            std::size_t row = 0;
            if (!bond_row(t, b, row)) continue;
            const auto& [a, c] = t.bonds[b];
            if (a >= x.size() || c >= x.size()) continue;
            const Vec3 d{x[c][0] - x[a][0], x[c][1] - x[a][1], x[c][2] - x[a][2]};
            const float r = std::max(quor_core::norm(d), 1e-6f);
            const float e = r - t.bond_equil_values[row];
            // Written as a negation so that a NaN error is skipped as well as one that is already
            // negligible.
            if (!(std::fabs(e) > 1e-4f)) continue;
            const float move = std::min(std::fabs(e), cap);
            // Scales d so that the correction has length min(|e|, cap), with the sign of e. For r
            // = 1.2, a table value of 1.0 and a cap of 0.05, f is (0.2 / 1.2) * (0.05 / 0.2),
            // about 0.042, and d * f is 0.05 long.
            const float f = (e / r) * (move / std::max(std::fabs(e), 1e-6f));
            const float ma = effective_mass(masses, a), mc = effective_mass(masses, c);
            // Each atom's share uses the other atom's mass, so the lighter one moves more and the
            // pair's centre of mass stays put. With masses 12 and 1 the shares are 1/13 and 12/13.
            const float wa = mc / (ma + mc), wc = ma / (ma + mc);
            for (int k = 0; k < 3; ++k) {
                const float m = d[k] * f;
                x[a][k] += wa * m;
                x[c][k] -= wc * m;
            }
        }
    }
}

Vec3 centroid(const std::vector<Vec3>& x) noexcept {
    Vec3 c{0, 0, 0};
    if (x.empty()) return c;
    for (const Vec3& p : x)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    for (int k = 0; k < 3; ++k) c[k] /= static_cast<float>(x.size());
    return c;
}

// Shifts all points equally, so distances are unchanged. The centroid is unweighted, so the anchor
// must be a plain average too.
void recentre(std::vector<Vec3>& x, const Vec3& anchor) noexcept {
    if (x.empty()) return;
    const Vec3 c = centroid(x);
    const Vec3 shift{anchor[0] - c[0], anchor[1] - c[1], anchor[2] - c[2]};
    for (Vec3& p : x)
        for (int k = 0; k < 3; ++k) p[k] += shift[k];
}

namespace {

// `evaluate(positions, weights)` gives the energy evaluation of the stage's pairs.
template <class Evaluate>
FireStageResult fire_stage(std::vector<Vec3>& x, const vorn_structure::AmberTopology& top, Evaluate&& evaluate,
                           const std::vector<float>& masses, const FireStageSettings& st) {
    FireStageResult result;
    result.evaluation = evaluate(x, st.weights);
    if (st.max_steps == 0) {
        result.termination_reason = "not_requested";
        return result;
    }
    if (!finite_evaluation(result.evaluation)) {
        result.termination_reason = "nonfinite_initial_energy";
        return result;
    }
    const std::size_t n = x.size();
    std::vector<Vec3> v(n, Vec3{0, 0, 0}), acc(n), disp(n), trial;
    const float s = std::clamp(st.step_scale, 0.15f, 1.0f);
    float dt = std::max(0.018f * s, 0.002f);
    const float dt_max = std::max(0.24f * s, dt);
    float alpha = 0.1f;
    std::uint64_t positive = 0, attempts = 0;
    result.termination_reason = "max_steps";
    float deviation = bond_deviation(x, top);
    // An alias, so the reported evaluation is replaced together with x and describes the returned
    // positions at every exit.
    EnergyEvaluation& cur = result.evaluation;

    for (;;) {
        // A new cycle after an acceptance (or at the start).
        const float tolerance = std::max(deviation, 0.08f);
        if (cur.max_gradient_norm <= 0.05f) {
            result.termination_reason = "converged_force";
            return result;
        }
        // Lets the energy rise a little: from 2000 up to 2100, and from -50 up to -45, where the
        // floor of 100 applies.
        const float limit = cur.energy + 0.05f * std::max(std::fabs(cur.energy), 100.0f);
        for (;;) {
            bump(attempts);
            for (std::size_t i = 0; i < n; ++i) {
                const float m = effective_mass(masses, i);
                for (int k = 0; k < 3; ++k) acc[i][k] = -cur.gradient[i][k] / m;
            }
            float a_norm = 0.0f, power = 0.0f, v_norm2 = 0.0f;
            {
                float sum = 0.0f;
                for (std::size_t i = 0; i < n; ++i)
                    for (int k = 0; k < 3; ++k) {
                        sum += acc[i][k] * acc[i][k];
                        power += v[i][k] * acc[i][k];
                        v_norm2 += v[i][k] * v[i][k];
                    }
                a_norm = std::sqrt(sum);
            }
            if (!(a_norm > 1e-10f) || !std::isfinite(a_norm)) {
                result.termination_reason = "flat_force";
                return result;
            }
            // Velocity no longer points downhill, so motion restarts from rest with a smaller dt.
            // Velocities start at zero, giving zero power, and the accepted_steps test keeps that
            // from halving dt before any progress.
            if (power <= 0.0f) {
                if (result.accepted_steps > 0) {
                    dt *= 0.5f;
                    std::fill(v.begin(), v.end(), Vec3{0, 0, 0});
                    positive = 0;
                    alpha = 0.1f;
                }
            } else {
                const float v_norm = std::sqrt(v_norm2);
                // Turns the velocity towards the force direction while roughly keeping its size; a
                // vanishing velocity has nothing to turn.
                if (v_norm > 1e-12f && std::isfinite(v_norm)) {
                    for (std::size_t i = 0; i < n; ++i)
                        for (int k = 0; k < 3; ++k)
                            v[i][k] = (1.0f - alpha) * v[i][k] + alpha * (v_norm / a_norm) * acc[i][k];
                }
                bump(positive);
                // dt grows only from the sixth downhill attempt in a row, and alpha then decays so
                // that steering weakens.
                if (positive >= 6) {
                    dt = std::min(1.1f * dt, dt_max);
                    alpha *= 0.99f;
                }
            }
            float longest = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                for (int k = 0; k < 3; ++k) {
                    v[i][k] += dt * acc[i][k];
                    disp[i][k] = dt * v[i][k];
                }
                if (!std::isfinite(disp[i][0]) || !std::isfinite(disp[i][1]) || !std::isfinite(disp[i][2]))
                    disp[i] = {0, 0, 0};
                const float l = quor_core::norm(disp[i]);
                // Caps each atom separately, shortening its displacement without changing its
                // direction. The stored velocity is not cut.
                if (l > st.max_step && l > 1e-6f) {
                    const float f = st.max_step / l;
                    for (int k = 0; k < 3; ++k) disp[i][k] *= f;
                }
                longest = std::max(longest, quor_core::norm(disp[i]));
            }
            if (longest <= 1e-9f) {
                result.termination_reason = "flat_step";
                return result;
            }
            trial = x;
            for (std::size_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) trial[i][k] += disp[i][k];
            if (st.projection_passes > 0)
                project_bond_lengths(trial, top, masses, st.projection_passes, st.projection_factor);
            // Must follow the projection, whose mass-weighted moves can shift the unweighted
            // centroid, and precede the evaluation, so that the energy belongs to the exact
            // positions kept.
            recentre(trial, st.anchor);
            EnergyEvaluation next = evaluate(trial, st.weights);
            const float next_deviation = bond_deviation(trial, top);
            // A lower maximum gradient can excuse an energy above the limit, but nothing excuses a
            // non-finite result or too large a bond error.
            if (finite_evaluation(next) && next_deviation <= tolerance &&
                (next.energy <= limit || next.max_gradient_norm < cur.max_gradient_norm)) {
                x.swap(trial);
                cur = std::move(next);
                deviation = next_deviation;
                bump(result.accepted_steps);
                bump(result.steps_executed);
                // Rejected attempts count towards max_steps too, so it bounds the evaluations
                // after the initial one.
                if (attempts >= st.max_steps) return result;  // "max_steps"
                break;
            }
            std::fill(v.begin(), v.end(), Vec3{0, 0, 0});
            bump(result.rejected_steps);
            dt *= 0.5f;
            // Ends a run of rejections. From dt = 0.018 with nothing accepted yet, the 18th
            // halving gives about 7e-8 and stops here.
            if (dt <= 1e-7f) {
                result.termination_reason = "unstable_step";
                return result;
            }
            alpha = 0.1f;
            positive = 0;
            if (attempts >= st.max_steps) return result;  // "max_steps"
        }
    }
}

}  // namespace

FireStageResult run_fire_stage(std::vector<Vec3>& x, const vorn_structure::AmberTopology& top,
                               const std::vector<NonbondedPair>& pairs, const std::vector<float>& masses,
                               const FireStageSettings& st) {
    const auto evaluate = [&](const std::vector<Vec3>& p, const EnergyWeights& w) {
        return evaluate_energy_weighted(p, top, pairs, w);
    };
    return fire_stage(x, top, evaluate, masses, st);
}

// The model is taken by non-const reference because it carries the work buffers that
// add_model_pair_terms resizes and overwrites.
FireStageResult run_fire_stage(std::vector<Vec3>& x, const vorn_structure::AmberTopology& top, NonbondedModel& pairs,
                               const std::vector<float>& masses, const FireStageSettings& st) {
    const auto evaluate = [&](const std::vector<Vec3>& p, const EnergyWeights& w) {
        return evaluate_energy_weighted(p, top, pairs, w);
    };
    return fire_stage(x, top, evaluate, masses, st);
}

}  // namespace vorn_build::minimize
