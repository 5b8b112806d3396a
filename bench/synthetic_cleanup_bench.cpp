// The synthetic-topology clean-up of a polyethylene-like chain of 5,000 atoms (1,667 backbone
// carbons with two hydrogens each, residues of two CH2 groups, so the line search runs):
// - one full-weight energy evaluation (the cost of one step attempt), with the compact pair model
//   the minimiser uses and with the plain pair list it stands for;
// - the whole clean-up (`minimize_synthetic_topology`, 420 steps at scale 0.45, as for a built
//   chain of this size), with its step counts and the time per evaluation.
// The geometry is a slightly strained all-trans zigzag with UFF-like carbon and hydrogen terms.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "vorn_build/minimize/energy.hpp"
#include "vorn_build/minimize/schedule.hpp"

namespace {

using namespace vorn_build::minimize;

struct Chain {
    std::vector<vorn_structure::AtomRecord> atoms;
    vorn_structure::AmberTopology top;
};

// Lennard-Jones A and B of two UFF-like atoms (x: well depth position, d: depth), geometric mixing.
std::array<float, 2> lj(double x1, double d1, double x2, double d2) {
    const double x = std::sqrt(x1 * x2), d = std::sqrt(d1 * d2);
    return {static_cast<float>(d * std::pow(x, 12)), static_cast<float>(2 * d * std::pow(x, 6))};
}

Chain chain(std::size_t count) {
    Chain c;
    auto& t = c.top;
    std::vector<std::vector<std::size_t>> bonded;
    std::vector<std::size_t> carbons;
    const auto add = [&](const char* element, float x, float y, float z, std::int32_t resid) {
        vorn_structure::AtomRecord a;
        a.name = element;
        a.element = element;
        a.resid = resid;
        a.position = {x, y, z};
        c.atoms.push_back(a);
        t.atom_names.push_back(element);
        const bool carbon = element[0] == 'C';
        t.masses.push_back(carbon ? 12.011f : 1.008f);
        t.charges.push_back(0.0f);
        t.atom_type_indices.push_back(carbon ? 1 : 2);
        bonded.emplace_back();
        return c.atoms.size() - 1;
    };
    const auto bond = [&](std::size_t a, std::size_t b, std::uint64_t type) {
        t.bonds.push_back({a, b});
        t.bond_type_indices.push_back(type);
        bonded[a].push_back(b);
        bonded[b].push_back(a);
    };
    for (std::size_t i = 0; c.atoms.size() < count; ++i) {
        const float x = 1.27f * static_cast<float>(i), y = (i % 2) ? 0.43f : -0.43f;
        const auto resid = static_cast<std::int32_t>(i / 2 + 1);
        const std::size_t carbon = add("C", x, y, 0.0f, resid);
        if (!carbons.empty()) bond(carbons.back(), carbon, 1);
        carbons.push_back(carbon);
        for (float z : {0.89f, -0.89f})
            if (c.atoms.size() < count) bond(carbon, add("H", x, y + (y > 0 ? 0.63f : -0.63f), z, resid), 2);
    }
    t.bond_force_constants = {699.6f, 662.1f};
    t.bond_equil_values = {1.514f, 1.1094f};
    // Angles about every atom, dihedrals about every C-C bond, exclusions up to 1-4.
    const std::size_t n = c.atoms.size();
    std::vector<std::set<std::size_t>> excluded(n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t a = 0; a < bonded[j].size(); ++a) {
            excluded[std::min(j, bonded[j][a])].insert(std::max(j, bonded[j][a]));
            for (std::size_t b = a + 1; b < bonded[j].size(); ++b) {
                const std::size_t i = bonded[j][a], k = bonded[j][b];
                t.angles.push_back({i, j, k});
                t.angle_type_indices.push_back(1);
                excluded[std::min(i, k)].insert(std::max(i, k));
            }
        }
    t.angle_force_constants = {100.0f};
    t.angle_equil_values = {1.911f};
    for (std::size_t b = 0; b + 1 < carbons.size(); ++b) {
        const std::size_t j = carbons[b], k = carbons[b + 1];
        for (std::size_t i : bonded[j])
            for (std::size_t l : bonded[k]) {
                if (i == k || l == j) continue;
                t.dihedrals.push_back({i, j, k, l});
                t.dihedral_type_indices.push_back(1);
                excluded[std::min(i, l)].insert(std::max(i, l));
            }
    }
    t.dihedral_force_constants = {0.2f};
    t.dihedral_periodicities = {3.0f};
    t.dihedral_phases = {std::numbers::pi_v<float>};
    t.scee_scale_factors = {1.2f};
    t.scnb_scale_factors = {2.0f};
    t.excluded_atoms.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j : excluded[i]) t.excluded_atoms[i].push_back(j + 1);
        if (t.excluded_atoms[i].empty()) t.excluded_atoms[i].push_back(0);
    }
    const auto cc = lj(3.851, 0.105, 3.851, 0.105), ch = lj(3.851, 0.105, 2.886, 0.044),
               hh = lj(2.886, 0.044, 2.886, 0.044);
    t.nonbonded_parm_index = {1, 2, 2, 3};
    t.lennard_jones_acoef = {cc[0], ch[0], hh[0]};
    t.lennard_jones_bcoef = {cc[1], ch[1], hh[1]};
    t.lennard_jones_14_acoef = t.lennard_jones_acoef;
    t.lennard_jones_14_bcoef = t.lennard_jones_bcoef;
    return c;
}

std::vector<Vec3> positions(const Chain& c) {
    std::vector<Vec3> x;
    for (const auto& a : c.atoms) x.push_back(a.position);
    return x;
}

void BM_EvaluationCompactModel(benchmark::State& state) {
    const Chain c = chain(5'000);
    const auto x = positions(c);
    NonbondedModel model(c.top);
    for (auto _ : state) benchmark::DoNotOptimize(evaluate_energy_weighted(x, c.top, model, kFullWeights));
}
BENCHMARK(BM_EvaluationCompactModel)->Unit(benchmark::kMillisecond);

void BM_EvaluationPairList(benchmark::State& state) {
    const Chain c = chain(5'000);
    const auto x = positions(c);
    const auto pairs = build_nonbonded_pairs(c.top);
    for (auto _ : state) benchmark::DoNotOptimize(evaluate_energy_weighted(x, c.top, pairs, kFullWeights));
}
BENCHMARK(BM_EvaluationPairList)->Unit(benchmark::kMillisecond);

void BM_Cleanup5000(benchmark::State& state) {
    const Chain c = chain(5'000);
    SyntheticMinimizationReport r;
    double seconds = 0.0;
    for (auto _ : state) {
        auto atoms = c.atoms;
        const auto start = std::chrono::steady_clock::now();
        r = minimize_synthetic_topology(atoms, c.top, 420, 0.45f);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(atoms.data());
    }
    // Evaluations: two before the first step, then one per accepted or rejected trial.
    const double evaluations = 2.0 + static_cast<double>(r.accepted_line_search_steps + r.rejected_line_search_steps);
    state.counters["accepted"] = static_cast<double>(r.accepted_line_search_steps);
    state.counters["rejected"] = static_cast<double>(r.rejected_line_search_steps);
    state.counters["evaluations"] = evaluations;
    state.counters["ms_per_evaluation"] =
        1e3 * seconds / (evaluations * static_cast<double>(state.iterations()));
    state.SetLabel(r.termination_reason);
}
BENCHMARK(BM_Cleanup5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
