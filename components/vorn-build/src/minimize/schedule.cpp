// Synthetic-topology minimisation schedule.

#include "vorn_build/minimize/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "quor_core/elements.hpp"

namespace vorn_build::minimize {

namespace {

constexpr std::uint64_t kScheduleMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kConvergedForce = 0.05f;

void add_to(std::uint64_t& c, std::uint64_t v) noexcept { c = (c > kScheduleMax - v) ? kScheduleMax : c + v; }

bool schedule_finite_evaluation(const EnergyEvaluation& e) noexcept {
    if (!std::isfinite(e.energy) || !std::isfinite(e.max_gradient_norm)) return false;
    for (const Vec3& g : e.gradient)
        if (!std::isfinite(g[0]) || !std::isfinite(g[1]) || !std::isfinite(g[2])) return false;
    return true;
}

void add_counts(SyntheticMinimizationReport& r, const FireStageResult& s) noexcept {
    add_to(r.steps_executed, s.steps_executed);
    add_to(r.accepted_line_search_steps, s.accepted_steps);
    add_to(r.rejected_line_search_steps, s.rejected_steps);
}

struct Work {
    std::vector<Vec3> x;
    Vec3 anchor{};
    std::vector<float> masses;
};

void large_system_cleanup(Work& w, const vorn_structure::AmberTopology& top, std::uint64_t n_steps, float scale,
                          SyntheticMinimizationReport& r) {
    const float s = std::clamp(scale, 0.15f, 1.0f);
    const std::vector<NonbondedPair> none;
    const EnergyEvaluation start = evaluate_energy_weighted(w.x, top, none, kBondedWeights);
    r.initial_energy_kcal_mol = start.energy;
    r.initial_max_force = start.max_gradient_norm;
    project_bond_lengths(w.x, top, w.masses, 16, 0.25f);
    project_bond_lengths(w.x, top, w.masses, 8, 0.1f);
    recentre(w.x, w.anchor);
    FireStageSettings one{scale, std::clamp(0.14f * s, 0.02f, 0.1f), 0.16f, 8, w.anchor, kBondsOnlyWeights,
                          std::min<std::uint64_t>(n_steps, 96)};
    add_counts(r, run_fire_stage(w.x, top, none, w.masses, one));
    FireStageSettings two{scale, std::clamp(0.1f * s, 0.02f, 0.08f), 0.1f, 4, w.anchor, kBondedWeights,
                          std::clamp<std::uint64_t>(n_steps / 4, 16, 96)};
    const FireStageResult last = run_fire_stage(w.x, top, none, w.masses, two);
    add_counts(r, last);
    r.termination_reason = last.termination_reason;
    r.final_energy_kcal_mol = last.evaluation.energy;
    r.final_max_force = last.evaluation.max_gradient_norm;
}

void staged_fire(Work& w, const vorn_structure::AmberTopology& top, std::uint64_t n_steps, float scale,
                 SyntheticMinimizationReport& r) {
    const float s = std::clamp(scale, 0.15f, 1.0f);
    NonbondedModel pairs(top);
    const EnergyEvaluation start = evaluate_energy_weighted(w.x, top, pairs, kFullWeights);
    r.initial_energy_kcal_mol = start.energy;
    r.initial_max_force = start.max_gradient_norm;
    project_bond_lengths(w.x, top, w.masses, 12, 0.25f);
    project_bond_lengths(w.x, top, w.masses, 8, 0.12f);
    recentre(w.x, w.anchor);
    r.termination_reason = "max_steps";
    const auto budgets = staged_fire_budgets(n_steps);
    const std::array<FireStageSettings, 4> stages{{
        {scale, std::clamp(0.16f * s, 0.03f, 0.12f), 0.2f, 8, w.anchor, kBondsOnlyWeights, budgets[0]},
        {scale, std::clamp(0.12f * s, 0.02f, 0.1f), 0.15f, 6, w.anchor, kBondedWeights, budgets[1]},
        {scale, std::clamp(0.1f * s, 0.02f, 0.08f), 0.1f, 4, w.anchor, kQuarterNonbondedWeights, budgets[2]},
        {scale, std::clamp(0.08f * s, 0.015f, 0.06f), 0.08f, 4, w.anchor, kFullWeights, budgets[3]},
    }};
    for (const FireStageSettings& stage : stages) {
        if (stage.max_steps == 0) continue;
        const FireStageResult res = run_fire_stage(w.x, top, pairs, w.masses, stage);
        r.termination_reason = res.termination_reason;
        add_counts(r, res);
        if (!schedule_finite_evaluation(res.evaluation) || res.termination_reason == "unstable_step" ||
            res.termination_reason == "nonfinite_initial_energy")
            break;
        if (evaluate_energy_weighted(w.x, top, pairs, kFullWeights).max_gradient_norm <= kConvergedForce) {
            r.termination_reason = "converged_force";
            break;
        }
    }
    project_bond_lengths(w.x, top, w.masses, 24, 0.2f);
    project_bond_lengths(w.x, top, w.masses, 12, 0.08f);
    recentre(w.x, w.anchor);
    const EnergyEvaluation end = evaluate_energy_weighted(w.x, top, pairs, kFullWeights);
    r.final_energy_kcal_mol = end.energy;
    r.final_max_force = end.max_gradient_norm;
    if (end.max_gradient_norm <= kConvergedForce) r.termination_reason = "converged_force";
}

void line_search(Work& w, const vorn_structure::AmberTopology& top, std::uint64_t n_steps, float scale,
                 SyntheticMinimizationReport& r, const EnergyWeights& weights = kFullWeights) {
    const float s = std::clamp(scale, 0.15f, 1.0f);
    NonbondedModel pairs(top);
    const EnergyEvaluation start = evaluate_energy_weighted(w.x, top, pairs, weights);
    r.initial_energy_kcal_mol = start.energy;
    r.initial_max_force = start.max_gradient_norm;
    project_bond_lengths(w.x, top, w.masses, 12, 0.25f);
    project_bond_lengths(w.x, top, w.masses, 8, 0.12f);
    recentre(w.x, w.anchor);
    EnergyEvaluation cur = evaluate_energy_weighted(w.x, top, pairs, weights);
    r.termination_reason = "max_steps";
    const std::uint64_t limit = std::min<std::uint64_t>(n_steps, 160);
    const float trial_length = std::clamp(0.2f * s, 0.02f, 0.12f);
    const std::size_t n = w.x.size();
    std::vector<Vec3> dir(n), trial;
    std::uint64_t iterations = 0;
    while (limit > 0) {
        if (cur.max_gradient_norm <= kConvergedForce) {
            r.termination_reason = "converged_force";
            break;
        }
        float longest = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float m = std::max(i < w.masses.size() ? w.masses[i] : 12.0f, 1.0f);
            for (int k = 0; k < 3; ++k) dir[i][k] = -cur.gradient[i][k] / m;
            const float l = std::sqrt(dir[i][0] * dir[i][0] + dir[i][1] * dir[i][1] + dir[i][2] * dir[i][2]);
            if (std::isfinite(l)) longest = std::max(longest, l);
        }
        if (longest <= 1e-8f) {
            r.termination_reason = "flat_direction";
            break;
        }
        ++iterations;
        float alpha = trial_length / longest;
        bool accepted = false;
        for (int attempt = 0; attempt < 12; ++attempt) {
            trial = w.x;
            for (std::size_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) trial[i][k] += alpha * dir[i][k];
            project_bond_lengths(trial, top, w.masses, 1, 0.08f);
            project_bond_lengths(trial, top, w.masses, 1, 0.08f);
            project_bond_lengths(trial, top, w.masses, 1, 0.04f);
            recentre(trial, w.anchor);
            EnergyEvaluation next = evaluate_energy_weighted(trial, top, pairs, weights);
            if (schedule_finite_evaluation(next) && next.energy < cur.energy - 1e-4f) {
                w.x.swap(trial);
                cur = std::move(next);
                add_to(r.steps_executed, 1);
                add_to(r.accepted_line_search_steps, 1);
                accepted = true;
                break;
            }
            add_to(r.rejected_line_search_steps, 1);
            alpha *= 0.5f;
        }
        if (!accepted) {
            r.termination_reason = "line_search_failed";
            break;
        }
        if (iterations >= limit) break;
    }
    r.final_energy_kcal_mol = cur.energy;
    r.final_max_force = cur.max_gradient_norm;
}

}  // namespace

std::size_t max_atoms_per_residue(const std::vector<vorn_structure::AtomRecord>& atoms) {
    std::map<std::pair<char32_t, std::int32_t>, std::size_t> counts;
    std::size_t best = 0;
    for (const auto& a : atoms) best = std::max(best, ++counts[{a.chain, a.resid}]);
    return best;
}

std::vector<float> minimization_masses(const std::vector<vorn_structure::AtomRecord>& atoms,
                                       const vorn_structure::AmberTopology& topology) {
    std::vector<float> masses(atoms.size(), 12.0f);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (i < topology.masses.size() && topology.masses[i] > 0.0f) {
            masses[i] = topology.masses[i];
            continue;
        }
        if (const auto symbol = quor_core::normalize_element(atoms[i].element)) {
            const float m = quor_core::mass_for_element(*symbol);
            if (m > 0.0f) masses[i] = m;
        }
    }
    return masses;
}

std::array<std::uint64_t, 4> staged_fire_budgets(std::uint64_t n) noexcept {
    const auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    const std::uint64_t b1 = std::min(std::max<std::uint64_t>(n / 5, 1), n);
    const std::uint64_t q = std::max<std::uint64_t>(n / 4, 1);
    const std::uint64_t b2 = std::min(q, less(n, b1));
    const std::uint64_t b3 = std::min(q, less(less(n, b1), b2));
    const std::uint64_t b4 = less(less(less(n, b1), b2), b3);
    return {b1, b2, b3, b4};
}

namespace {

// Runs `stage` on the atoms' positions and writes them back.
template <class Stage>
SyntheticMinimizationReport on_positions(std::vector<vorn_structure::AtomRecord>& atoms,
                                         const vorn_structure::AmberTopology& topology, Stage&& stage) {
    Work w;
    w.x.reserve(atoms.size());
    for (const auto& a : atoms) w.x.push_back(a.position);
    const std::vector<Vec3> start = w.x;
    w.anchor = centroid(start);
    w.masses = minimization_masses(atoms, topology);
    SyntheticMinimizationReport r;
    stage(w, r);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        atoms[i].position = w.x[i];
        const float dx = w.x[i][0] - start[i][0], dy = w.x[i][1] - start[i][1], dz = w.x[i][2] - start[i][2];
        if (std::sqrt(dx * dx + dy * dy + dz * dz) > 1e-4f) add_to(r.movable_atom_count, 1);
    }
    return r;
}

}  // namespace

SyntheticMinimizationReport minimize_synthetic_topology(std::vector<vorn_structure::AtomRecord>& atoms,
                                                        const vorn_structure::AmberTopology& topology,
                                                        std::uint64_t max_steps, float step_scale) {
    const std::size_t residue = max_atoms_per_residue(atoms);
    return on_positions(atoms, topology, [&](Work& w, SyntheticMinimizationReport& r) {
        if (residue >= 5)
            line_search(w, topology, max_steps, step_scale, r);
        else if (atoms.size() > 768)
            large_system_cleanup(w, topology, max_steps, step_scale, r);
        else
            staged_fire(w, topology, max_steps, step_scale, r);
    });
}

SyntheticMinimizationReport minimize_synthetic_topology_angles(std::vector<vorn_structure::AtomRecord>& atoms,
                                                               const vorn_structure::AmberTopology& topology,
                                                               std::uint64_t max_steps, float step_scale) {
    return on_positions(atoms, topology, [&](Work& w, SyntheticMinimizationReport& r) {
        line_search(w, topology, max_steps, step_scale, r, kTopologyAngleWeights);
    });
}

}  // namespace vorn_build::minimize
