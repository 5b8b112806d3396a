/*
 * Tests the minimizer from a single FIRE stage up to the full schedule that
 * minimize_synthetic_topology picks by system and residue size. Carbon chains built by the helpers
 * supply a topology and matching stretched coordinates, which the code under test moves in place.
 * The tests then recompute energy, bond deviation and centroid from the final coordinates, so a
 * report that has drifted from the positions is noticed. Smaller tests pin the bond projection,
 * step budgets and mass fallbacks to worked numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vorn_build/minimize/fire.hpp"
#include "vorn_build/minimize/schedule.hpp"

namespace minimize_fire_test {

namespace {

using namespace vorn_build::minimize;
using vorn_structure::AmberTopology;
using vorn_structure::AtomRecord;

// A zig-zag carbon chain of n atoms: bonds, angles, dihedrals, AMBER-style exclusions, one LJ type.
AmberTopology chain_topology(std::size_t n) {
    AmberTopology t;
    for (std::size_t i = 0; i < n; ++i) {
        t.atom_names.push_back("C" + std::to_string(i));
        t.masses.push_back(12.01f);
        t.charges.push_back(i % 2 ? 0.05f : -0.05f);
        t.atom_type_indices.push_back(1);
    }
    t.nonbonded_parm_index = {1};
    // These put the pair energy's minimum at 2^(1/6) * 3.4, about 3.82, with a depth of 0.1.
    const float eps = 0.1f, sigma = 3.4f;
    t.lennard_jones_acoef = {4 * eps * std::pow(sigma, 12.0f)};
    t.lennard_jones_bcoef = {4 * eps * std::pow(sigma, 6.0f)};
    t.lennard_jones_14_acoef = t.lennard_jones_acoef;
    t.lennard_jones_14_bcoef = t.lennard_jones_bcoef;
    t.bond_force_constants = {300.0f};
    t.bond_equil_values = {1.53f};
    t.angle_force_constants = {60.0f};
    t.angle_equil_values = {1.91f};
    t.dihedral_force_constants = {0.3f};
    t.dihedral_periodicities = {3.0f};
    t.dihedral_phases = {0.0f};
    t.scee_scale_factors = {1.2f};
    t.scnb_scale_factors = {2.0f};
    t.excluded_atoms.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The comma operator puts both pushes under the condition, so each bond gets its type
        // index and the two lists stay the same length; angles and dihedrals work alike.
        if (i + 1 < n) t.bonds.push_back({i, i + 1}), t.bond_type_indices.push_back(1);
        if (i + 2 < n) t.angles.push_back({i, i + 1, i + 2}), t.angle_type_indices.push_back(1);
        if (i + 3 < n) t.dihedrals.push_back({i, i + 1, i + 2, i + 3}), t.dihedral_type_indices.push_back(1);
        // Entries are 1-based and name later atoms only. With n = 6, atom 3 lists 5 and 6, and
        // atom 5, which has no later partner, gets the placeholder 0.
        for (std::size_t k = 1; k <= 3 && i + k < n; ++k) t.excluded_atoms[i].push_back(i + k + 1);
        if (t.excluded_atoms[i].empty()) t.excluded_atoms[i].push_back(0);
    }
    return t;
}

// Stretched zig-zag positions.
std::vector<Vec3> chain_positions(std::size_t n, float spacing = 1.4f) {
    // At the default spacing neighbours are about 1.67 apart against an equilibrium length of
    // 1.53, so the bonds start out stretched.
    std::vector<Vec3> x;
    for (std::size_t i = 0; i < n; ++i)
        x.push_back({spacing * static_cast<float>(i), (i % 2) ? 0.9f : 0.0f, 0.05f * static_cast<float>(i % 3)});
    return x;
}

std::vector<AtomRecord> chain_atoms(std::size_t n, std::size_t per_residue, float spacing = 1.4f) {
    std::vector<AtomRecord> atoms;
    const auto x = chain_positions(n, spacing);
    for (std::size_t i = 0; i < n; ++i) {
        AtomRecord a;
        a.name = "C";
        a.element = "C";
        // Residue numbers start at 1. With 20 atoms and 4 per residue they run from 1 to 5.
        a.resid = static_cast<std::int32_t>(i / per_residue + 1);
        a.position = x[i];
        atoms.push_back(a);
    }
    return atoms;
}

TEST(FireStage, EarlyExits) {
    const auto top = chain_topology(6);
    auto x = chain_positions(6);
    const auto start = x;
    FireStageSettings st;
    st.weights = {1, 1, 1, 1, 0, 0};
    // No step budget is set yet. The stage still evaluates the starting positions and returns that
    // result.
    auto r = run_fire_stage(x, top, {}, top.masses, st);
    EXPECT_EQ(r.termination_reason, "not_requested");
    EXPECT_EQ(r.evaluation, evaluate_energy_weighted(start, top, {}, st.weights));
    EXPECT_EQ(r.accepted_steps + r.rejected_steps + r.steps_executed, 0u);
    EXPECT_EQ(x, start);

    st.max_steps = 10;
    x[2][0] = std::numeric_limits<float>::quiet_NaN();
    const auto bad = x;
    r = run_fire_stage(x, top, {}, top.masses, st);
    EXPECT_EQ(r.termination_reason, "nonfinite_initial_energy");
    // NaN does not equal itself, so comparing the vectors would fail even on untouched positions;
    // comparing bytes does not.
    EXPECT_EQ(std::memcmp(x.data(), bad.data(), sizeof(Vec3) * x.size()), 0);

    std::vector<Vec3> empty;
    EXPECT_EQ(run_fire_stage(empty, AmberTopology{}, {}, {}, st).termination_reason, "converged_force");
}

TEST(FireStage, RelaxesStretchedChainAndPinsCentroid) {
    const auto top = chain_topology(8);
    auto x = chain_positions(8);
    const Vec3 anchor = centroid(x);
    // Both nonbonded weights are 0, so the empty pair list leaves nothing out of the energy.
    FireStageSettings st{0.45f, 0.072f, 0.2f, 8, anchor, {1, 1, 1, 1, 0, 0}, 200};
    const float before = evaluate_energy_weighted(x, top, {}, st.weights).energy;
    const auto r = run_fire_stage(x, top, {}, top.masses, st);
    EXPECT_GT(r.accepted_steps, 0u);
    EXPECT_EQ(r.steps_executed, r.accepted_steps);
    EXPECT_LT(r.evaluation.energy, 0.05f * before);
    // The returned evaluation must belong to the final positions, not to an earlier or rejected
    // step.
    EXPECT_EQ(r.evaluation, evaluate_energy_weighted(x, top, {}, st.weights));
    EXPECT_LT(bond_deviation(x, top), 0.05f);
    const Vec3 c = centroid(x);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], anchor[k], 1e-4f);
}

TEST(FireStage, RejectionsEndInUnstableStep) {
    // Two strongly repelling bonded atoms with a force-free bond at its length: every capped step
    // stretches the bond past the 0.08 A tolerance and is rejected.
    AmberTopology top;
    top.atom_names = {"A", "B"};
    top.charges = {1e6f, 1e6f};
    top.bonds = {{0, 1}};
    top.bond_type_indices = {1};
    top.bond_force_constants = {0.0f};
    top.bond_equil_values = {1.0f};
    std::vector<Vec3> x = {{0, 0, 0}, {1, 0, 0}};
    const auto start = x;
    const std::vector<NonbondedPair> pairs = {{0, 1, 0, 0, 1}};
    FireStageSettings st{0.45f, 0.1f, 0.1f, 0, centroid(x), {1, 0, 0, 0, 0, 1}, 100};
    const auto r = run_fire_stage(x, top, pairs, {1.0f, 1.0f}, st);
    EXPECT_EQ(r.termination_reason, "unstable_step");
    // No step is accepted in between, and the 17th rejection ends the stage long before the budget
    // of 100 runs out. The positions are back at the start.
    EXPECT_EQ(r.rejected_steps, 17u);
    EXPECT_EQ(r.accepted_steps, 0u);
    EXPECT_EQ(x, start);
    st.max_steps = 5;
    // Rejected steps use up the budget as well, so five of them end the stage before the rejection
    // limit does.
    const auto five = run_fire_stage(x, top, pairs, {1.0f, 1.0f}, st);
    EXPECT_EQ(five.termination_reason, "max_steps");
    EXPECT_EQ(five.rejected_steps, 5u);
}

TEST(FireStage, BondProjection) {
    AmberTopology top;
    top.bonds = {{0, 1}};
    top.bond_type_indices = {1};
    top.bond_force_constants = {300};
    top.bond_equil_values = {1.5f};
    std::vector<Vec3> x = {{0, 0, 0}, {2, 0, 0}};
    // The excess of 0.5 is shared inversely to mass: with masses 12 and 1 the heavy atom moves 0.5
    // / 13 and the light one 0.5 * 12 / 13.
    project_bond_lengths(x, top, {12.0f, 0.5f}, 1, 1.0f);  // the light atom counts as mass 1
    EXPECT_NEAR(x[0][0], 0.5f / 13.0f, 1e-6f);
    EXPECT_NEAR(x[1][0], 2.0f - 0.5f * 12.0f / 13.0f, 1e-6f);
    // Capped correction, and no move within 1e-4 of the length.
    x = {{0, 0, 0}, {2, 0, 0}};
    // Without masses both atoms count as 12 and move equally. The cap limits the whole correction,
    // so the distance goes from 2.0 to 1.9.
    project_bond_lengths(x, top, {}, 1, 0.1f);
    EXPECT_NEAR(x[1][0] - x[0][0], 1.9f, 1e-6f);
    x = {{0, 0, 0}, {1.50005f, 0, 0}};
    const auto close = x;
    project_bond_lengths(x, top, {}, 4, 0.1f);
    EXPECT_EQ(x, close);
    // A bond without a type number is never corrected.
    top.bond_type_indices.clear();
    x = {{0, 0, 0}, {2, 0, 0}};
    project_bond_lengths(x, top, {}, 4, 0.1f);
    EXPECT_EQ(x[1][0], 2.0f);
    EXPECT_EQ(effective_mass({0.3f}, 0), 1.0f);
    EXPECT_EQ(effective_mass({0.3f}, 1), 12.0f);
}

TEST(MinimizationSchedule, BudgetsAndMasses) {
    using B = std::array<std::uint64_t, 4>;
    // The stages get 20, 25, 25 and 30 percent, and the parts add up to the total. Tiny budgets go
    // to the earlier stages first: 3 steps become 1, 1, 1 and 0.
    EXPECT_EQ(staged_fire_budgets(720), (B{144, 180, 180, 216}));
    EXPECT_EQ(staged_fire_budgets(420), (B{84, 105, 105, 126}));
    EXPECT_EQ(staged_fire_budgets(1), (B{1, 0, 0, 0}));
    EXPECT_EQ(staged_fire_budgets(0), (B{0, 0, 0, 0}));
    EXPECT_EQ(staged_fire_budgets(3), (B{1, 1, 1, 0}));

    auto atoms = chain_atoms(3, 3);
    atoms[1].element = "o";
    atoms[2].element = "Qq";
    AmberTopology top;
    // A mass of zero counts as absent, as do the two missing entries. The element then decides,
    // whatever its case, and an unknown one gets 12.
    top.masses = {0.0f};
    const auto m = minimization_masses(atoms, top);
    EXPECT_NEAR(m[0], 12.011f, 1e-3f);
    EXPECT_NEAR(m[1], 15.999f, 1e-2f);
    EXPECT_EQ(m[2], 12.0f);

    // All three atoms share residue number 1, so the result of 2 shows that the chain also
    // separates residues.
    atoms[2].chain = U'B';
    EXPECT_EQ(max_atoms_per_residue(atoms), 2u);
    EXPECT_EQ(max_atoms_per_residue({}), 0u);
}

TEST(MinimizationSchedule, StrategyBySize) {
    // Small residues: staged FIRE up to 768 atoms, bonded cleanup above. With a zero budget the
    // staged schedule runs no stage; the cleanup's second stage still takes 16 steps.
    for (const std::size_t n : {768u, 769u}) {
        // Both sizes use residues of 4 atoms, so only the atom count can change the strategy.
        auto atoms = chain_atoms(n, 4);
        const auto r = minimize_synthetic_topology(atoms, chain_topology(n), 0, 0.45f);
        if (n == 768) {
            EXPECT_EQ(r.steps_executed + r.rejected_line_search_steps, 0u);
        } else {
            EXPECT_GT(r.steps_executed + r.rejected_line_search_steps, 0u);
            EXPECT_LE(r.steps_executed + r.rejected_line_search_steps, 16u);
        }
        EXPECT_EQ(r.movable_atom_count, n);  // the opening projections move every atom
    }
}

TEST(MinimizationSchedule, StagedAndLineSearchRelaxTheChain) {
    // The two residue sizes fall on either side of the choice between the staged schedule and the
    // line search.
    for (const std::size_t per_residue : {4u, 5u}) {
        auto atoms = chain_atoms(20, per_residue);
        const auto top = chain_topology(20);
        const auto r = minimize_synthetic_topology(atoms, top, 720, 0.45f);
        SCOPED_TRACE(per_residue);
        EXPECT_LT(r.final_energy_kcal_mol, r.initial_energy_kcal_mol);
        EXPECT_GT(r.steps_executed, 0u);
        EXPECT_EQ(r.steps_executed, r.accepted_line_search_steps);
        std::vector<Vec3> x;
        for (const auto& a : atoms) x.push_back(a.position);
        EXPECT_LT(bond_deviation(x, top), 0.08f);
        // Recomputing with full weights and a fresh pair list ties the reported energy to the
        // coordinates written back into the atoms.
        EXPECT_NEAR(r.final_energy_kcal_mol, evaluate_energy_weighted(x, top, build_nonbonded_pairs(top), kFullWeights).energy,
                    1e-3f * std::fabs(r.final_energy_kcal_mol) + 1e-3f);
        const Vec3 c = centroid(x), c0 = centroid(chain_positions(20));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], c0[k], 1e-3f);
    }
}

TEST(MinimizationSchedule, LineSearchEdges) {
    // Zero budget: projections and recentring only.
    auto atoms = chain_atoms(10, 5);
    const auto top = chain_topology(10);
    auto r = minimize_synthetic_topology(atoms, top, 0, 0.45f);
    EXPECT_EQ(r.termination_reason, "max_steps");
    EXPECT_EQ(r.steps_executed, 0u);
    EXPECT_EQ(r.rejected_line_search_steps, 0u);
    // Atoms shifted by the projections count as movable even though no step was taken.
    EXPECT_GT(r.movable_atom_count, 0u);

    // Nothing to relax: converged at once.
    auto lonely = chain_atoms(5, 5, 6.0f);
    // With no bonds, charges or coefficients there is no force to follow and no length to project,
    // so the atoms stay put and none counts as movable.
    AmberTopology none;
    none.atom_names.assign(5, "C");
    r = minimize_synthetic_topology(lonely, none, 720, 0.45f);
    EXPECT_EQ(r.termination_reason, "converged_force");
    EXPECT_EQ(r.steps_executed, 0u);
    EXPECT_EQ(r.movable_atom_count, 0u);
}

}  // namespace

}  // namespace minimize_fire_test
