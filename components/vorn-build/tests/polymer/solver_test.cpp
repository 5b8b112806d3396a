/*
 * Checks the torsion solver on small hand-worked structures and then against a slow reference. The
 * early tests pin candidate angles, rotation direction, stop reasons, score terms and both report
 * forms with numbers that can be worked out by hand. The later ones build seeded chains, turn them
 * edge by edge, and require SolverScorer's incremental scores to equal a full QC recomputation
 * exactly. The last test runs the real solver beside a plain solver built on that full check and
 * compares coordinates and counters. In the scorer tests the structure is rotated first and the
 * scorer told afterwards, so the two stay in step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <sstream>

#include "vorn_build/polymer/solver.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_pack/error.hpp"

namespace polymer_solver_test {

namespace {

using namespace vorn_build::polymer;
using vorn_structure::PackOutput;

// Atom order is the order of the coordinates, and bonds and edges refer to atoms by that
// zero-based index.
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

// The target angle and the window stay at their defaults, so a test that needs them sets them
// afterwards. Indices go in unchecked, which lets tests name atoms that do not exist.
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
    // The lists are in ascending order and hold 0, the turn that leaves the branch alone. Order
    // matters because ties go to the earlier candidate, and the length of this list explains the
    // six evaluations expected in later tests.
    EXPECT_EQ(solver_candidate_angles_deg(edge("trans", {})), (V{-120, -60, 0, 60, 120, 180}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("cis", {})), (V{-60, -30, 0, 30, 60, 180}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("fixed_deg", {})), (V{-30, 0, 30}));
    auto fixed = edge("fixed_deg", {});
    fixed.torsion_deg = 90.0f;
    // The list is the target 90, 30 degrees to either side, and 0. With no target set, as above,
    // the result is the same as for a target of 0, where the extra 0 merges with the middle value.
    EXPECT_EQ(solver_candidate_angles_deg(fixed), (V{0, 60, 90, 120}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("gauche_minus", {})), (V{-120, -90, -60, 0, 60}));
    EXPECT_EQ(solver_candidate_angles_deg(edge("Trans", {})), (V{-120, -60, 0, 60, 120, 180}));
    auto window = edge("sample_window", {});
    window.torsion_window_deg = std::pair{10.0f, 10.0f};
    // A window of zero width gives its one angle once, plus 0.
    EXPECT_EQ(solver_candidate_angles_deg(window), (V{0, 10}));
    window.torsion_window_deg.reset();
    // Without a window the samples span the full circle, and both -180 and 180 stay in the list
    // although they are the same turn.
    EXPECT_EQ(solver_candidate_angles_deg(window), (V{-180, -120, -60, 0, 60, 120, 180}));
    // A reversed window gives the same set.
    window.torsion_window_deg = std::pair{60.0f, -60.0f};
    // The 120 degree span is cut into six steps of 20. Zero already falls on a sample, so it is
    // not added twice.
    EXPECT_EQ(solver_candidate_angles_deg(window), (V{-60, -40, -20, 0, 20, 40, 60}));
}

TEST(RotatableSolver, RotationFollowsRightHandRule) {
    auto s = points({{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {5, 5, 5}});
    rotate_edge(s.atoms, edge("trans", {2, 99}), 90.0f);  // out-of-range moving atoms are skipped
    // The axis runs from parent to child, here +z. Atom 2 is offset (1, 0, 0) from it, and a
    // quarter turn makes that (0, 1, 0), so it lands on (0, 1, 1).
    EXPECT_NEAR(s.atoms[2].position[0], 0.0f, 1e-6f);
    EXPECT_NEAR(s.atoms[2].position[1], 1.0f, 1e-6f);
    EXPECT_NEAR(s.atoms[2].position[2], 1.0f, 1e-6f);
    EXPECT_EQ(s.atoms[3].position, (std::array<float, 3>{5, 5, 5}));
    // A zero turn never looks at the attach atoms; a degenerate axis keeps the coordinates.
    EXPECT_NO_THROW(rotate_edge(s.atoms, edge("trans", {2}, 50, 60), 0.0f));
    // Parent and child share one point, so there is no direction to turn about.
    auto flat = points({{1, 1, 1}, {1, 1, 1}, {2, 2, 2}});
    rotate_edge(flat.atoms, edge("trans", {2}), 90.0f);
    EXPECT_EQ(flat.atoms[2].position, (std::array<float, 3>{2, 2, 2}));
}

TEST(RotatableSolver, TurnsAClashingBranchClear) {
    // 3-0-1-2: atom 2 sits on atom 3; turning the branch {2} about 0->1 clears it.
    const auto start = points({{0, 0, 0}, {1.5f, 0, 0}, {1.5f, 1, 0}, {1.5f, 1.2f, 0}}, {{0, 1}, {1, 2}, {0, 3}});
    auto s = start;
    // Atoms 2 and 3 are three bonds apart, so their 0.2 A contact counts as a clash and the solver
    // has work to do.
    const auto r = solve_rotatable_edges(s, {}, {edge("trans", {2})}, 42);
    EXPECT_EQ(r.termination_reason, "qc_passed");
    EXPECT_EQ(r.passes_executed, 1u);
    // One edge with six trans candidates in one pass. The pass ends with a clean check, so no
    // second one is run.
    EXPECT_EQ(r.candidate_evaluations, 6u);
    EXPECT_EQ(r.accepted_moves, 1u);
    EXPECT_EQ(r.seed, 42u);
    EXPECT_EQ(r.rotatable_edge_count, 1u);
    // Ties keep the first candidate in ascending order: -120 degrees.
    EXPECT_NEAR(s.atoms[2].position[1], -0.5f, 1e-5f);
    // Atom 2 circles the x axis at radius 1, so y is cos(-120) = -0.5 and z is sin(-120) = -0.866.
    // That leaves it about 1.91 A from atom 3.
    EXPECT_NEAR(s.atoms[2].position[2], -0.8660254f, 1e-5f);
    EXPECT_EQ(s.atoms[3].position, start.atoms[3].position);
    // The reported score must match one computed afresh from the final coordinates.
    EXPECT_FLOAT_EQ(r.best_score, build_solver_score(s, recompute_build_qc_report(s, {})));

    // Already passing: nothing moves.
    auto again = s;
    const auto r2 = solve_rotatable_edges(again, {}, {edge("trans", {2})}, 1);
    // A structure that passes at the start returns before the first pass, which is why both
    // counters stay at 0.
    EXPECT_EQ(r2.termination_reason, "qc_already_passed");
    EXPECT_EQ(r2.passes_executed, 0u);
    EXPECT_EQ(r2.candidate_evaluations, 0u);
    EXPECT_EQ(again, s);

    // Failing with no edges.
    auto none = start;
    const auto r3 = solve_rotatable_edges(none, {}, {}, 0);
    EXPECT_EQ(r3.termination_reason, "no_improvement");
    // The empty pass still counts as executed; it ends the run because it improved nothing.
    EXPECT_EQ(r3.passes_executed, 1u);
    EXPECT_EQ(r3.candidate_evaluations, 0u);
    EXPECT_EQ(none, start);

    // An attach atom the structure lacks.
    auto bad = start;
    try {
        // Index 9 lies past the four atoms. A missing moving atom is skipped, but a missing attach
        // atom leaves the turn without an axis and is an error.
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
    // With no target angle this edge offers -30, 0 and 30 degrees.
    auto e = edge("fixed_deg", {2});
    const auto r = solve_rotatable_edges(s, {}, {e}, 7);
    EXPECT_EQ(r.termination_reason, "pass_budget_exhausted");
    EXPECT_EQ(r.passes_executed, 3u);
    EXPECT_EQ(r.accepted_moves, 3u);
    // Three candidates in each of three passes. The clash between atoms 3 and 4 keeps the check
    // failing while each pass still finds a better turn, so the budget is what stops the run.
    EXPECT_EQ(r.candidate_evaluations, 9u);
    // Three turns of -30 degrees about +z through (1000, 0).
    EXPECT_NEAR(s.atoms[2].position[0], 1000.0f, 0.05f);
    // The offset from the axis goes from (1000, 0) to (0, -1000) after -90 degrees in total. The
    // distance from the origin falls from 2000 to about 1932, 1732 and 1414 on the way.
    EXPECT_NEAR(s.atoms[2].position[1], -1000.0f, 0.05f);

    // Moving nothing never improves.
    auto still = start;
    const auto r2 = solve_rotatable_edges(still, {}, {edge("trans", {})}, 7);
    // With no moving atoms all six candidates score the same as the start, and an equal score is
    // not accepted.
    EXPECT_EQ(r2.termination_reason, "no_improvement");
    EXPECT_EQ(r2.passes_executed, 1u);
    EXPECT_EQ(r2.candidate_evaluations, 6u);
    EXPECT_EQ(r2.accepted_moves, 0u);
    EXPECT_EQ(still, start);
}

TEST(RotatableSolver, ScoreTerms) {
    auto s = points({{3, 4, 0}, {0, 0, 0}});
    // The report is filled by hand, so the terms can be tested although these two atoms are 5 A
    // apart and do not clash.
    BuildQcReport r;
    r.severe_nonbonded_clash_count = 2;
    r.severe_bond_violations.push_back({"e", 1, 2, "C", "C", 5.0f, 1.5f});
    r.min_nonbonded_distance_angstrom = 0.7f;
    // Near 1.2 million a float moves in steps of 0.125, so the 0.025 is lost in this sum. The next
    // check, with the large terms gone, is the one that pins it.
    EXPECT_FLOAT_EQ(build_solver_score(s, r), 200000.0f + 1000000.0f + 3500.0f + 250.0f + 0.025f);
    r = {};
    r.min_nonbonded_distance_angstrom = 1.2f;
    EXPECT_FLOAT_EQ(build_solver_score(s, r), 0.025f);
    EXPECT_FLOAT_EQ(build_solver_score(PackOutput{}, BuildQcReport{}), 0.0f);
}

TEST(RotatableSolver, ReportJson) {
    BuildSolverReport r;
    // This is the largest 64-bit unsigned value. Passing it through a double would round it and
    // change the printed digits.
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
    // The JSON object sorts its keys, unlike the streamed text above, which keeps its own field
    // order.
    EXPECT_EQ(j.begin().key(), "accepted_moves");
    EXPECT_EQ(std::prev(j.end()).key(), "termination_reason");
    EXPECT_EQ(j.size(), 11u);
    EXPECT_TRUE(j["hard_fail_reason"].is_null());
    // The object holds the float widened to double, which is not the double 0.1, while the text
    // prints the short form 0.1.
    EXPECT_EQ(j["best_score"].get<double>(), static_cast<double>(0.1f));
}

// A chain walked at random inside a small box, so that turns bring in clashes and close contacts;
// consecutive atoms bonded, a few side atoms on the way, and expected bonds of which some are
// stretched past the check's limit.
struct RandomChain {
    PackOutput structure;
    BuildQcContext context;
    std::vector<RotatableEdge> edges;
};

// Needs n of at least 25, because the closing lines index the second and third edges, which start
// at atoms 12 and 19. The same seed and n give the same chain with the same standard library.
RandomChain random_chain(unsigned seed, std::size_t n) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    RandomChain c;
    std::array<float, 3> p{0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        vorn_structure::AtomRecord a;
        a.name = "C";
        a.position = p;
        c.structure.atoms.push_back(a);
        if (i > 0) c.structure.bonds.push_back({i - 1, i});
        std::array<float, 3> step{unit(rng), unit(rng), unit(rng)};
        // The small addition keeps the division below defined for a zero step, and makes each step
        // slightly shorter than 1.5 A.
        const float len = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]) + 1e-3f;
        for (int k = 0; k < 3; ++k) {
            p[k] += 1.5f * step[k] / len;
            // Reflects the walk at the walls: 7.9 becomes 14 - 7.9 = 6.1, and -7.9 becomes -6.1. A
            // step is under 1.5 A, so one reflection is enough to bring it back inside.
            if (std::fabs(p[k]) > 7.0f) p[k] = std::copysign(14.0f, p[k]) - p[k];
        }
    }
    for (std::size_t i = 10; i < n; i += 10) {
        BuildBondExpectation e;
        e.edge_id = "e" + std::to_string(i);
        // Every third expectation spans three bonds and is expected short: turns stretch it past the limit.
        const bool span = i % 30 == 0;
        // A turn about a chain bond keeps the length of single bonds but can change a span. For
        // example, the edge about atoms 88 and 89 alters the distance from 87 to 90.
        e.parent_atom_index = span ? i - 3 : i - 1;
        e.child_atom_index = i;
        e.expected_distance_angstrom = span ? 0.2f : 1.5f;
        c.context.bonds.push_back(e);
    }
    // The child index lies past the last atom, so the full check and the scorer must both skip
    // this expectation.
    c.context.bonds.push_back({"beyond", "C", "C", 1, 2, 0, n + 5, 1.5f});
    for (std::size_t k = 5; k + 5 < n; k += 7) {
        RotatableEdge e;
        // The whole tail from the child onward moves, which keeps the chain connected beyond the
        // turned bond.
        for (std::size_t i = k; i < n; ++i) e.moving_atoms.push_back(i);
        e.parent_atom = k - 1;
        e.child_atom = k;
        e.torsion_mode = (k % 2) ? "trans" : "sample_window";
        c.edges.push_back(std::move(e));
    }
    c.edges[1].moving_atoms.push_back(n + 3);  // beyond the structure: skipped
    // A 60 degree turn of this edge therefore moves the last atom by 120, and the scorer has to
    // reproduce that.
    c.edges[2].moving_atoms.push_back(c.edges[2].moving_atoms.back());  // listed twice: turns twice
    return c;
}

// A clean helix off the origin, bonded in a line, turning at every fifth bond: no clashes and no
// expected bonds, so the radial term alone tells candidates apart.
RandomChain helix(std::size_t n) {
    RandomChain c;
    for (std::size_t i = 0; i < n; ++i) {
        vorn_structure::AtomRecord a;
        a.name = "C";
        const float t = 0.5f * static_cast<float>(i);
        // Radius 3 with half a radian and 0.45 A of rise per atom puts neighbours about 1.55 A
        // apart.
        a.position = {20.0f + 3.0f * std::cos(t), -5.0f + 3.0f * std::sin(t), 0.45f * static_cast<float>(i)};
        c.structure.atoms.push_back(a);
        if (i > 0) c.structure.bonds.push_back({i - 1, i});
    }
    for (std::size_t k = 5; k + 1 < n; k += 5) {
        RotatableEdge e;
        for (std::size_t i = k; i < n; ++i) e.moving_atoms.push_back(i);
        e.parent_atom = k - 1;
        e.child_atom = k;
        e.torsion_mode = "sample_window";
        c.edges.push_back(std::move(e));
    }
    return c;
}

struct FullTrial {
    float score;
    std::uint64_t clashes, violations;
};

// The reference for one candidate: a fresh report over the whole structure, with nothing carried
// over from earlier trials.
FullTrial full_trial(const PackOutput& s, const BuildQcContext& context) {
    const BuildQcReport r = recompute_build_qc_report(s, context);
    return {build_solver_score(s, r), r.severe_nonbonded_clash_count, r.severe_bond_violations.size()};
}

TEST(RotatableSolver, IncrementalScoresEqualTheFullCheck) {
    for (unsigned seed : {1u, 2u, 3u, 0u}) {
        const bool clean = seed == 0;
        RandomChain c = clean ? helix(80) : random_chain(seed, 240);
        SolverScorer scorer(c.structure, c.context);
        ASSERT_TRUE(scorer.usable());
        std::mt19937 rng(seed);
        std::uint64_t clashing = 0, violating = 0;
        for (int round = 0; round < 40; ++round) {
            const RotatableEdge& edge = c.edges[rng() % c.edges.size()];
            for (float delta : solver_candidate_angles_deg(edge)) {
                // Each candidate starts from the same accepted coordinates, so evaluate must leave
                // the scorer's state as it was for the next angle to match.
                PackOutput trial = c.structure;
                rotate_edge(trial.atoms, edge, delta);
                const FullTrial full = full_trial(trial, c.context);
                const SolverScorer::Trial t = scorer.evaluate(edge, delta);
                ASSERT_TRUE(t.complete);
                // Equality is exact rather than near, because a difference in the last bit could
                // change which candidate wins a tie.
                ASSERT_EQ(t.score, full.score) << "seed " << seed << " round " << round << " delta " << delta;
                ASSERT_EQ(t.clash_count, full.clashes);
                ASSERT_EQ(t.bond_violation_count, full.violations);
                // Against a bound: a trial cut short never hides a score that beats it, and one
                // that runs to the end is exact.
                for (float bound : {full.score, full.score + 1.0f, std::nextafter(full.score, 0.0f), 0.5f * full.score}) {
                    // The bounds sit at the true score, just below it, above it and at half of it,
                    // so both early stops and full runs can occur around the deciding value.
                    const SolverScorer::Trial b = scorer.evaluate(edge, delta, bound);
                    if (b.complete)
                        ASSERT_EQ(b.score, full.score);
                    else
                        ASSERT_FALSE(full.score + 0.0001f < bound) << "bound " << bound;
                    // A trial that stopped early holds a partial score, which may be low but must
                    // not exceed the full one.
                    ASSERT_LE(b.score, full.score);
                }
                clashing += full.clashes > 0;
                violating += full.violations > 0;
            }
            // Accept a turn now and then, past the scorer's periodic rebuild.
            if (round % 3 == 0) {
                rotate_edge(c.structure.atoms, edge, 60.0f);
                // The scorer is given the coordinates after the turn, so the rotation has to come
                // first. The 60 degrees is applied whether or not it improves the score.
                scorer.accept(edge, c.structure.atoms);
                const FullTrial full = full_trial(c.structure, c.context);
                ASSERT_EQ(scorer.current().score, full.score);
            }
        }
        // The random chains exercise the clash and bond terms, not only the radial one.
        if (!clean) {
            EXPECT_GT(clashing, 0u);
            EXPECT_GT(violating, 0u);
        }
    }
}

TEST(RotatableSolver, SparseChainsScoreAsTheFullCheck) {
    // The far half of a random chain moved 1,500 A away along each axis: a bounding box of about
    // a billion small cells, which the incremental scorer must still handle and score exactly.
    RandomChain c = random_chain(8, 160);
    // The bond from atom 79 to 80 becomes about 2,600 A long, so the 1.5 A expectation on that
    // pair is violated as well.
    for (std::size_t i = 80; i < c.structure.atoms.size(); ++i)
        for (float& x : c.structure.atoms[i].position) x += 1500.0f;
    SolverScorer scorer(c.structure, c.context);
    ASSERT_TRUE(scorer.usable());
    ASSERT_EQ(scorer.current().score, full_trial(c.structure, c.context).score);
    for (std::size_t k = 0; k < c.edges.size(); k += 3) {
        const RotatableEdge& edge = c.edges[k];
        for (float delta : solver_candidate_angles_deg(edge)) {
            PackOutput trial = c.structure;
            rotate_edge(trial.atoms, edge, delta);
            const FullTrial full = full_trial(trial, c.context);
            const SolverScorer::Trial t = scorer.evaluate(edge, delta);
            ASSERT_EQ(t.score, full.score) << "edge " << k << " delta " << delta;
            ASSERT_EQ(t.clash_count, full.clashes);
        }
        rotate_edge(c.structure.atoms, edge, 120.0f);
        scorer.accept(edge, c.structure.atoms);
        // Turning an early edge swings the far half through a long arc and changes the extent of
        // the structure, so usability is checked again after each accepted turn.
        ASSERT_TRUE(scorer.usable());
        ASSERT_EQ(scorer.current().score, full_trial(c.structure, c.context).score);
    }
}

// The solver as it scores every candidate with the full check.
BuildSolverReport full_check_solver(PackOutput& s, const BuildQcContext& context, const std::vector<RotatableEdge>& edges) {
    // Fills just the score, the accepted moves and the pass count. There is no early return for a
    // structure that already passes, so it matches the real solver on pass count only when the
    // start fails.
    BuildSolverReport report;
    BuildQcReport current = recompute_build_qc_report(s, context);
    float score = build_solver_score(s, current);
    const auto passes = [](const BuildQcReport& r) { return r.severe_nonbonded_clash_count == 0 && r.severe_bond_violations.empty(); };
    for (std::uint64_t pass = 0; pass < kSolverPassBudget; ++pass) {
        bool improved = false;
        for (const RotatableEdge& edge : edges) {
            PackOutput best = s;
            float best_score = score;
            BuildQcReport best_report = current;
            for (float delta : solver_candidate_angles_deg(edge)) {
                PackOutput trial = s;
                rotate_edge(trial.atoms, edge, delta);
                BuildQcReport r = recompute_build_qc_report(trial, context);
                const float v = build_solver_score(trial, r);
                // A candidate must win by more than 0.0001, so ties keep the earlier angle. In
                // float arithmetic the margin vanishes for scores above roughly 2,000, and the
                // test becomes a plain less-than there.
                if (v + 0.0001f < best_score) best_score = v, best = trial, best_report = r;
            }
            if (best_score + 0.0001f < score) {
                // The winner is committed before the next edge is tried, so edge order affects the
                // result.
                s = best, score = best_score, current = best_report, improved = true;
                ++report.accepted_moves;
            }
        }
        report.passes_executed = pass + 1;
        // Passing is tested after the whole pass, so the remaining edges may still move once the
        // last clash is gone.
        if (passes(current) || !improved) break;
    }
    report.best_score = score;
    return report;
}

TEST(RotatableSolver, SolvesAsTheFullCheckWould) {
    for (unsigned seed : {4u, 5u, 6u, 7u}) {
        RandomChain c = random_chain(seed, 160);
        PackOutput expected = c.structure;
        // The reference works on its own copy and must be given the chain before the next line
        // solves c.structure in place.
        const BuildSolverReport want = full_check_solver(expected, c.context, c.edges);
        const BuildSolverReport got = solve_rotatable_edges(c.structure, c.context, c.edges, seed);
        EXPECT_EQ(c.structure, expected) << "seed " << seed;
        EXPECT_EQ(got.best_score, want.best_score);
        EXPECT_EQ(got.accepted_moves, want.accepted_moves);
        EXPECT_EQ(got.passes_executed, want.passes_executed);
        // Guards against an empty comparison, in which both solvers agree because neither moved
        // anything.
        EXPECT_GT(got.accepted_moves, 0u);
    }
}

}  // namespace

}  // namespace polymer_solver_test
