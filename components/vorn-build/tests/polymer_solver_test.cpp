#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "vorn_build/polymer_solver.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_pack/error.hpp"

namespace {

using namespace vorn_build::polymer;
using vorn_structure::PackOutput;

PackOutput points(const std::vector<std::array<float, 3>>& xyz, std::vector<vorn_structure::BondPair> bonds = {}) {
    PackOutput out;
    for (const auto& p : xyz) {
        vorn_structure::AtomRecord a;
        a.name = "C";
        a.position = p;
        out.atoms.push_back(a);
    }
    out.bonds = std::move(bonds);
    return out;
}

RotatableEdge edge(std::string mode, std::vector<std::size_t> moving, std::size_t parent = 0, std::size_t child = 1) {
    RotatableEdge e;
    e.moving_atoms = std::move(moving);
    e.parent_atom = parent;
    e.child_atom = child;
    e.torsion_mode = std::move(mode);
    return e;
}

TEST(RotatableSolver, CandidateTables) {
    using V = std::vector<float>;
    EXPECT_EQ(solver_candidate_angles_deg(edge("trans", {})), (V{-120, -60, 0, 60, 120, 180}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("cis", {})), (V{-60, -30, 0, 30, 60, 180}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("fixed_deg", {})), (V{-30, 0, 30}));
    auto fixed = edge("fixed_deg", {});
    fixed.torsion_deg = 90.0f;
    EXPECT_EQ(solver_candidate_angles_deg(fixed), (V{0, 60, 90, 120}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("gauche_minus", {})), (V{-120, -90, -60, 0, 60}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("Trans", {})), (V{-120, -60, 0, 60, 120, 180}));
    auto window = edge("sample_window", {});
    window.torsion_window_deg = std::pair{10.0f, 10.0f};
    EXPECT_EQ(solver_candidate_angles_deg(window), (V{0, 10}));
    window.torsion_window_deg.reset();
    EXPECT_EQ(solver_candidate_angles_deg(window), (V{-180, -120, -60, 0, 60, 120, 180}));
    // A reversed window gives the same set.
    window.torsion_window_deg = std::pair{60.0f, -60.0f};
    EXPECT_EQ(solver_candidate_angles_deg(window), (V{-60, -40, -20, 0, 20, 40, 60}));
}

TEST(RotatableSolver, RotationFollowsRightHandRule) {
    auto s = points({{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {5, 5, 5}});
    rotate_edge(s.atoms, edge("trans", {2, 99}), 90.0f);  // out-of-range moving atoms are skipped
    EXPECT_NEAR(s.atoms[2].position[0], 0.0f, 1e-6f);
    EXPECT_NEAR(s.atoms[2].position[1], 1.0f, 1e-6f);
    EXPECT_NEAR(s.atoms[2].position[2], 1.0f, 1e-6f);
    EXPECT_EQ(s.atoms[3].position, (std::array<float, 3>{5, 5, 5}));
    // A zero turn never looks at the attach atoms; a degenerate axis keeps the coordinates.
    EXPECT_NO_THROW(rotate_edge(s.atoms, edge("trans", {2}, 50, 60), 0.0f));
    auto flat = points({{1, 1, 1}, {1, 1, 1}, {2, 2, 2}});
    rotate_edge(flat.atoms, edge("trans", {2}), 90.0f);
    EXPECT_EQ(flat.atoms[2].position, (std::array<float, 3>{2, 2, 2}));
}

TEST(RotatableSolver, TurnsAClashingBranchClear) {
    // 3-0-1-2: atom 2 sits on atom 3; turning the branch {2} about 0->1 clears it.
    const auto start = points({{0, 0, 0}, {1.5f, 0, 0}, {1.5f, 1, 0}, {1.5f, 1.2f, 0}}, {{0, 1}, {1, 2}, {0, 3}});
    auto s = start;
    const auto r = solve_rotatable_edges(s, {}, {edge("trans", {2})}, 42);
    EXPECT_EQ(r.termination_reason, "qc_passed");
    EXPECT_EQ(r.passes_executed, 1u);
    EXPECT_EQ(r.candidate_evaluations, 6u);
    EXPECT_EQ(r.accepted_moves, 1u);
    EXPECT_EQ(r.seed, 42u);
    EXPECT_EQ(r.rotatable_edge_count, 1u);
    // Ties keep the first candidate in ascending order: -120 degrees.
    EXPECT_NEAR(s.atoms[2].position[1], -0.5f, 1e-5f);
    EXPECT_NEAR(s.atoms[2].position[2], -0.8660254f, 1e-5f);
    EXPECT_EQ(s.atoms[3].position, start.atoms[3].position);
    EXPECT_FLOAT_EQ(r.best_score, build_solver_score(s, recompute_build_qc_report(s, {})));

    // Already passing: nothing moves.
    auto again = s;
    const auto r2 = solve_rotatable_edges(again, {}, {edge("trans", {2})}, 1);
    EXPECT_EQ(r2.termination_reason, "qc_already_passed");
    EXPECT_EQ(r2.passes_executed, 0u);
    EXPECT_EQ(r2.candidate_evaluations, 0u);
    EXPECT_EQ(again, s);

    // Failing with no edges.
    auto none = start;
    const auto r3 = solve_rotatable_edges(none, {}, {}, 0);
    EXPECT_EQ(r3.termination_reason, "no_improvement");
    EXPECT_EQ(r3.passes_executed, 1u);
    EXPECT_EQ(r3.candidate_evaluations, 0u);
    EXPECT_EQ(none, start);

    // An attach atom the structure lacks.
    auto bad = start;
    try {
        solve_rotatable_edges(bad, {}, {edge("trans", {2}, 0, 9)}, 0);
        FAIL();
    } catch (const vorn_pack::PackError& e) {
        EXPECT_EQ(e.kind(), vorn_pack::PackError::Kind::InvalidConfig);
        EXPECT_STREQ(e.what(), "invalid config: solver child attach atom index out of range");
    }
    try {
        solve_rotatable_edges(bad, {}, {edge("trans", {2}, 9, 0)}, 0);
        FAIL();
    } catch (const vorn_pack::PackError& e) {
        EXPECT_STREQ(e.what(), "invalid config: solver parent attach atom index out of range");
    }
}

TEST(RotatableSolver, BudgetAndNoImprovement) {
    // A clash no edge can clear, and a far branch whose turns keep bringing it nearer the origin.
    const auto start = points({{1000, 0, 0}, {1000, 0, 1}, {2000, 0, 1}, {-5, -5, 0}, {-5, -5, 0.1f}},
                              {{0, 1}, {1, 2}});
    auto s = start;
    auto e = edge("fixed_deg", {2});
    const auto r = solve_rotatable_edges(s, {}, {e}, 7);
    EXPECT_EQ(r.termination_reason, "pass_budget_exhausted");
    EXPECT_EQ(r.passes_executed, 3u);
    EXPECT_EQ(r.accepted_moves, 3u);
    EXPECT_EQ(r.candidate_evaluations, 9u);
    // Three turns of -30 degrees about +z through (1000, 0).
    EXPECT_NEAR(s.atoms[2].position[0], 1000.0f, 0.05f);
    EXPECT_NEAR(s.atoms[2].position[1], -1000.0f, 0.05f);

    // Moving nothing never improves.
    auto still = start;
    const auto r2 = solve_rotatable_edges(still, {}, {edge("trans", {})}, 7);
    EXPECT_EQ(r2.termination_reason, "no_improvement");
    EXPECT_EQ(r2.passes_executed, 1u);
    EXPECT_EQ(r2.candidate_evaluations, 6u);
    EXPECT_EQ(r2.accepted_moves, 0u);
    EXPECT_EQ(still, start);
}

TEST(RotatableSolver, ScoreTerms) {
    auto s = points({{3, 4, 0}, {0, 0, 0}});
    BuildQcReport r;
    r.severe_nonbonded_clash_count = 2;
    r.severe_bond_violations.push_back({"e", 1, 2, "C", "C", 5.0f, 1.5f});
    r.min_nonbonded_distance_angstrom = 0.7f;
    EXPECT_FLOAT_EQ(build_solver_score(s, r), 200000.0f + 1000000.0f + 3500.0f + 250.0f + 0.025f);
    r = {};
    r.min_nonbonded_distance_angstrom = 1.2f;
    EXPECT_FLOAT_EQ(build_solver_score(s, r), 0.025f);
    EXPECT_FLOAT_EQ(build_solver_score(PackOutput{}, BuildQcReport{}), 0.0f);
}

TEST(RotatableSolver, ReportJson) {
    BuildSolverReport r;
    r.seed = 18446744073709551615ull;
    r.passes_executed = 1;
    r.rotatable_edge_count = 2;
    r.candidate_evaluations = 12;
    r.accepted_moves = 1;
    r.termination_reason = "qc_passed";
    r.best_score = 0.1f;
    std::ostringstream text;
    write_build_solver_report(text, r);
    EXPECT_EQ(text.str(),
              "{\"enabled\":true,\"mode\":\"torsion_solve\",\"seed\":18446744073709551615,\"passes_requested\":3,"
              "\"passes_executed\":1,\"rotatable_edge_count\":2,\"candidate_evaluations\":12,\"accepted_moves\":1,"
              "\"termination_reason\":\"qc_passed\",\"best_score\":0.1,\"hard_fail_reason\":null}");
    const auto j = build_solver_report_to_json(r);
    EXPECT_EQ(j.begin().key(), "accepted_moves");
    EXPECT_EQ(std::prev(j.end()).key(), "termination_reason");
    EXPECT_EQ(j.size(), 11u);
    EXPECT_TRUE(j["hard_fail_reason"].is_null());
    EXPECT_EQ(j["best_score"].get<double>(), static_cast<double>(0.1f));
}

}  // namespace
