#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <string>

#include "gencan.hpp"
#include "gencan_objective.hpp"
#include "movebad.hpp"
#include "movebad_fixture.hpp"
#include "quor_core/constraint_penalty.hpp"
#include "quor_core/quaternion.hpp"
#include "relax.hpp"
#include "spatial_hash.hpp"

namespace engine_test {

namespace {

using namespace vorn_pack;
using quor_core::Quaternion;

Row3 mat_apply(const std::array<Row3, 3>& r, const Row3& l) {
    return {r[0][0] * l[0] + r[0][1] * l[1] + r[0][2] * l[2], r[1][0] * l[0] + r[1][1] * l[1] + r[1][2] * l[2],
            r[2][0] * l[0] + r[2][1] * l[1] + r[2][2] * l[2]};
}

void expect_near3(const Row3& a, const Row3& b, float tol = 1e-6f) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

TEST(RigidBody, RotationExamplesAndQuaternionAgreement) {
    const float half_pi = 1.5707964f;
    expect_near3(mat_apply(euler_matrix(0, 0, 0), {1, 2, 3}), {1, 2, 3});
    expect_near3(mat_apply(euler_matrix(half_pi, 0, 0), {1, 0, 0}), {0, -1, 0});
    expect_near3(mat_apply(euler_matrix(0, 0, half_pi), {0, 1, 0}), {0, 0, -1});
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> angle(-3.0f, 3.0f);
    for (int i = 0; i < 50; ++i) {
        const float a = angle(gen), b = angle(gen), c = std::fabs(angle(gen));
        const Quaternion q = Quaternion::from_packmol_euler(a, b, c);
        const Row3 v{0.3f, -1.2f, 2.0f};
        expect_near3(rotate(q, v), mat_apply(euler_matrix(a, b, c), v), 2e-5f);
        const auto back = Quaternion::to_packmol_euler(q);
        expect_near3(mat_apply(euler_matrix(back[0], back[1], back[2]), v), mat_apply(euler_matrix(a, b, c), v), 5e-5f);
    }
}

// Three molecules of three atoms with radius 1.5, two structures-worth of constraints.
struct Fixture {
    std::vector<AtomRecord> atoms;
    std::vector<Row3> positions;
    std::vector<AtomParams> params;
    std::vector<MolInfo> mols;
    std::vector<Pose> poses;
};

Fixture random_fixture(unsigned seed, int nmol) {
    Fixture f;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const std::vector<Row3> local{{0, 0, 0}, {0.96f, 0, 0}, {-0.24f, 0.93f, 0}};
    for (int m = 0; m < nmol; ++m) {
        MolInfo info;
        info.active = info.movable = info.rotate = true;
        info.local_coords = local;
        for (int j = 0; j < 3; ++j) {
            info.atom_indices.push_back(f.atoms.size());
            AtomRecord a;
            a.mol_id = m + 1;
            f.atoms.push_back(a);
            f.positions.push_back({0, 0, 0});
            AtomParams p;
            p.radius = 1.5f;
            f.params.push_back(p);
        }
        info.constraints.push_back({quor_core::ConstraintMode::Inside, quor_core::shape::Sphere{{3, 3, 3}, 2.5f}});
        f.mols.push_back(info);
        f.poses.push_back({6 * u(gen), 6 * u(gen), 6 * u(gen), 6 * u(gen) - 3, 6 * u(gen) - 3, 3 * u(gen)});
    }
    return f;
}

TEST(Objective, GradientMatchesFiniteDifferences) {
    for (bool periodic : {false, true}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            Fixture f = random_fixture(seed, 5);
            std::optional<quor_core::PbcBox> pbc;
            if (periodic) pbc = quor_core::PbcBox::from_size({7, 7, 7});
            std::vector<float> x = pack_variables(f.poses, f.mols);
            ObjectiveBuffer buf;
            auto value = [&](const std::vector<float>& v) {
                update_positions(v, f.poses, f.mols, f.atoms, f.positions);
                return compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, pbc, false, true}, buf, false)
                    .value;
            };
            update_positions(x, f.poses, f.mols, f.atoms, f.positions);
            buf.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
            compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, pbc, false, true}, buf, true);
            std::vector<float> g;
            compute_gradient_from_grad_pos_into(buf.grad_pos, x, f.mols, g);
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Central differences in double around the f32 function, step large enough for f32.
                const float h = 1e-2f;
                std::vector<float> xp = x, xm = x;
                xp[i] += h;
                xm[i] -= h;
                const double fd = (static_cast<double>(value(xp)) - value(xm)) / (2.0 * h);
                EXPECT_NEAR(g[i], fd, 2e-2 * std::max(1.0, std::fabs(fd))) << "periodic " << periodic << " var " << i;
            }
        }
    }
    EXPECT_EQ(format_exp3(0.025f), "2.500e-2");
    EXPECT_EQ(format_exp3(1234.5f), "1.234e3");
}

TEST(Objective, GradientCheckTellsCorrectFromBrokenGradients) {
    // Forty waters spread over a box a little too small for them, as at the start of an
    // optimisation: many small gradient components beside large ones.
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Fixture f = random_fixture(seed, 40);
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (std::size_t m = 0; m < f.mols.size(); ++m) {
            f.mols[m].constraints = {{quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {9, 9, 9}}}};
            f.poses[m] = {10 * u(gen), 10 * u(gen), 10 * u(gen), 6 * u(gen) - 3, 6 * u(gen) - 3, 3 * u(gen)};
        }
        for (AtomParams& p : f.params) p.radius = 1.0f;
        std::vector<float> x = pack_variables(f.poses, f.mols);
        ObjectiveBuffer buf;
        std::vector<float> xv;
        auto value = [&](std::span<const float> v) {
            xv.assign(v.begin(), v.end());
            update_positions(xv, f.poses, f.mols, f.atoms, f.positions);
            return compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.0f, f.mols, nullptr, std::nullopt, false, true}, buf, false)
                .value;
        };
        update_positions(x, f.poses, f.mols, f.atoms, f.positions);
        buf.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
        const float f0 = compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.0f, f.mols, nullptr, std::nullopt, false, true}, buf, true)
                             .value;
        std::vector<float> g;
        compute_gradient_from_grad_pos_into(buf.grad_pos, x, f.mols, g);
        const std::size_t n = x.size();
        std::size_t tiny = 0;
        for (float v : g) tiny += std::fabs(v) < 1e-3f * f0;
        EXPECT_GT(tiny, n / 10) << seed << " f " << f0;
        EXPECT_LE(gradient_check_error(x, g, n, value), 0.01f) << seed;
        // Broken gradients: every component 5 % too large, one sign flipped, one term lost.
        std::vector<float> scaled = g;
        for (float& v : scaled) v *= 1.05f;
        EXPECT_GT(gradient_check_error(x, scaled, n, value), 0.01f) << seed;
        std::size_t big = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::fabs(g[i]) > std::fabs(g[big])) big = i;
        }
        std::vector<float> flipped = g;
        flipped[big] = -flipped[big];
        EXPECT_GT(gradient_check_error(x, flipped, n, value), 0.01f) << seed;
        std::vector<float> lost = g;
        lost[big] = 0.0f;
        EXPECT_GT(gradient_check_error(x, lost, n, value), 0.01f) << seed;
    }
}

Evaluation two_atoms(const Row3& a, const Row3& b, float radius, const std::optional<quor_core::PbcBox>& pbc,
                     bool movable = true, int mol_b = 2) {
    std::vector<AtomRecord> atoms(2);
    atoms[0].mol_id = 1;
    atoms[1].mol_id = mol_b;
    std::vector<Row3> pos{a, b};
    std::vector<AtomParams> params(2);
    params[0].radius = params[1].radius = radius;
    std::vector<MolInfo> mols(2);
    mols[0].movable = movable;
    mols[1].movable = movable;
    ObjectiveBuffer buf;
    return compute_penalty({atoms, pos, params, 1.7320508f, radius, mols, nullptr, pbc, false, true}, buf, false);
}

TEST(Objective, PairEdgeCases) {
    const Evaluation coincident = two_atoms({1, 1, 1}, {1, 1, 1}, 1.0f, std::nullopt);
    EXPECT_FLOAT_EQ(coincident.value, 16.0f);
    EXPECT_FLOAT_EQ(coincident.max_overlap, 2.0f);
    EXPECT_EQ(two_atoms({1, 1, 1}, {1, 1, 1}, 1.0f, std::nullopt, true, 1).value, 0.0f);  // same molecule
    EXPECT_EQ(two_atoms({1, 1, 1}, {1, 1, 1}, 1.0f, std::nullopt, false).value, 0.0f);    // two fixed molecules
    EXPECT_EQ(two_atoms({0, 0, 0}, {2, 0, 0}, 1.0f, std::nullopt).value, 0.0f);           // exactly touching
    const auto box = quor_core::PbcBox::from_size({10, 10, 10});
    const Evaluation image = two_atoms({0.5f, 5, 5}, {9.5f, 5, 5}, 1.0f, box);
    EXPECT_FLOAT_EQ(image.max_overlap, 1.0f);
    EXPECT_FLOAT_EQ(image.value, 9.0f);  // (1 - 4)^2
    EXPECT_EQ(two_atoms({0.5f, 5, 5}, {9.5f, 5, 5}, 1.0f, std::nullopt).value, 0.0f);
    // A periodic box two cells wide: a pair across the cell border counts once, as inside one cell.
    const auto narrow = quor_core::PbcBox::from_size({6, 6, 6});
    const float once = (0.7f * 0.7f - 4.0f) * (0.7f * 0.7f - 4.0f);
    EXPECT_NEAR(two_atoms({2.9f, 1, 1}, {3.6f, 1, 1}, 1.0f, narrow).value, once, 1e-4f);
    EXPECT_NEAR(two_atoms({2.0f, 1, 1}, {2.7f, 1, 1}, 1.0f, narrow).value, once, 1e-4f);
    // A box that is not a whole number of cells: the pair across the periodic face is still seen
    // (cell size 2 * 1.1 * sqrt(3) = 3.81; 31 / 3.81 = 8.1).
    const auto wide = quor_core::PbcBox::from_size({31, 31, 31});
    EXPECT_NEAR(two_atoms({30.4f, 5, 5}, {0.1f, 5, 5}, 1.1f, wide).max_overlap, 2.2f - 0.7f, 1e-4f);
}

TEST(Objective, GridBeyondSignedCellNumbersScansAllPairs) {
    // Atoms some 8e6 A apart: about 2.3e6 cells of 3.46 A on each axis, 1.3e19 cells in all,
    // beyond the signed 64-bit cell numbers (found by fuzzing with a tolerance of 2.3e8 A). The
    // close pair is moved across cell borders along each axis.
    for (int axis = 0; axis < 3; ++axis) {
        for (int step = 0; step < 8; ++step) {
            std::vector<AtomRecord> atoms(3);
            for (int i = 0; i < 3; ++i) atoms[static_cast<std::size_t>(i)].mol_id = i + 1;
            const float far = 8.1e6f;
            Row3 a{far, far, far};
            a[axis] += 0.5f * static_cast<float>(step);
            Row3 b = a;
            b[axis] += 1.0f;
            std::vector<Row3> pos{{0, 0, 0}, a, b};
            std::vector<AtomParams> params(3);
            for (AtomParams& p : params) p.radius = 1.0f;
            std::vector<MolInfo> mols(3);
            for (MolInfo& m : mols) m.movable = true;
            ObjectiveBuffer buf;
            buf.grad_pos.assign(3, Row3{0, 0, 0});
            const Evaluation e = compute_penalty({atoms, pos, params, 1.7320508f, 1.0f, mols, nullptr, std::nullopt, false, true}, buf, true);
            EXPECT_FLOAT_EQ(e.value, 9.0f) << axis << " " << step;  // (1 - 4)^2 for the one close pair
            EXPECT_FLOAT_EQ(e.max_overlap, 1.0f) << axis << " " << step;
            EXPECT_FLOAT_EQ(buf.grad_pos[1][axis], 12.0f) << axis << " " << step;  // 2 (d^2 - 4) 2 (a - b)
            EXPECT_EQ(buf.grad_pos[0], (Row3{0, 0, 0}));
        }
    }
}

TEST(Objective, DenseAndSparseGridsAgree) {
    // Same atoms; the far outlier makes the bounding box need more cells than max(1024, 8n).
    Fixture f = random_fixture(9, 40);
    std::vector<float> x = pack_variables(f.poses, f.mols);
    update_positions(x, f.poses, f.mols, f.atoms, f.positions);
    ObjectiveBuffer dense_buf, sparse_buf;
    const Evaluation dense = compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, std::nullopt, false, true}, dense_buf, false);
    f.atoms.push_back(AtomRecord{});
    f.atoms.back().mol_id = 999;  // no molecule record: never interacts
    f.positions.push_back({500, 500, 500});
    f.params.push_back(AtomParams{});
    const Evaluation sparse = compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, std::nullopt, false, true}, sparse_buf, false);
    EXPECT_FALSE(sparse_buf.bucket_order.empty());
    EXPECT_NEAR(sparse.value, dense.value, 1e-4f * dense.value);
    EXPECT_EQ(sparse.max_overlap, dense.max_overlap);
    EXPECT_EQ(sparse.max_constraint, dense.max_constraint);
}

// An evaluation through a kept buffer against a fresh one: the value, the largest overlap and each
// atom's gradient.
void expect_same_evaluation(const Evaluation& a, const Evaluation& b, const ObjectiveBuffer& kept,
                            const ObjectiveBuffer& fresh, std::size_t atoms, bool periodic, int round) {
    EXPECT_NEAR(a.value, b.value, 1e-5f * std::max(1.0f, b.value)) << periodic << " round " << round;
    EXPECT_EQ(a.max_overlap, b.max_overlap) << periodic << " round " << round;
    for (std::size_t i = 0; i < atoms; ++i) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(kept.grad_pos[i][c], fresh.grad_pos[i][c], 1e-4f * std::max(1.0f, std::fabs(fresh.grad_pos[i][c])))
                << periodic << " round " << round << " atom " << i;
        }
    }
}

// One buffer kept across calls, as GENCAN keeps it, against a fresh buffer at every call: small
// steps reuse the listed pairs, large steps, another atom subset and grown radii list them again,
// and the value, largest overlap and gradient stay those of a fresh evaluation.
TEST(Objective, KeptBufferMatchesFreshEvaluations) {
    for (bool periodic : {false, true}) {
        Fixture f = random_fixture(21, 40);
        std::optional<quor_core::PbcBox> pbc;
        if (periodic) pbc = quor_core::PbcBox::from_size({7, 7, 7});
        std::vector<float> x = pack_variables(f.poses, f.mols);
        std::mt19937 gen(3);
        std::normal_distribution<float> step(0.0f, 1.0f);
        std::vector<std::size_t> even, odd;
        for (std::size_t i = 0; i < f.atoms.size(); ++i) (i % 2 ? odd : even).push_back(i);
        ObjectiveBuffer kept;
        const float sizes[] = {1e-3f, 0.02f, 0.02f, 0.3f, 1e-3f, 2.0f, 0.01f};
        for (int round = 0; round < 28; ++round) {
            for (float& v : x) v += sizes[round % 7] * step(gen);
            if (round == 14) {
                for (AtomParams& p : f.params) p.radius = 1.8f;
            }
            const std::vector<std::size_t>* considered = (round / 4) % 3 != 1 ? nullptr : round % 2 ? &odd : &even;
            update_positions(x, f.poses, f.mols, f.atoms, f.positions);
            ObjectiveBuffer fresh;
            kept.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
            fresh.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
            const float r = f.params[0].radius;
            const Evaluation a = compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, r, f.mols, considered, pbc, false, true}, kept, true);
            const Evaluation b = compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, r, f.mols, considered, pbc, false, true}, fresh, true);
            expect_same_evaluation(a, b, kept, fresh, f.atoms.size(), periodic, round);
        }
    }
}

// A kept buffer where only a few molecules take long steps (as a line search moves a packing
// near its end): those atoms are listed again on their own, round after round, until so many have
// been that the whole list is made again; the value, largest overlap and gradient stay those of a
// fresh evaluation, periodic or not, with fixed molecules among them.
TEST(Objective, FewLongStepsMatchFreshEvaluations) {
    for (bool periodic : {false, true}) {
        Fixture f = random_fixture(8, 300);
        std::mt19937 gen(periodic ? 17 : 4);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (std::size_t m = 0; m < f.mols.size(); ++m) {
            for (int k = 0; k < 3; ++k) f.poses[m][k] = 16.0f * u(gen);
            if (m % 11 == 0) f.mols[m].movable = false;
        }
        std::optional<quor_core::PbcBox> pbc;
        if (periodic) pbc = quor_core::PbcBox::from_size({16, 16, 16});
        std::vector<float> x = pack_variables(f.poses, f.mols);
        std::normal_distribution<float> jitter(0.0f, 1.0f);
        ObjectiveBuffer kept;
        kept.params_fixed = true;  // as the optimiser keeps it
        for (int round = 0; round < 40; ++round) {
            if (round > 0) {
                for (float& v : x) v += 1e-3f * jitter(gen);
                // Five movable molecules each take a long step, some across the faces.
                for (int t = 0; t < 5; ++t) {
                    const std::size_t m = 1 + static_cast<std::size_t>(u(gen) * 290.0f);
                    if (!f.mols[m].movable) continue;
                    for (int k = 0; k < 3; ++k) x[6 * m + k] += 2.0f * jitter(gen);
                    x[6 * m + 3] += jitter(gen);
                }
            }
            update_positions(x, f.poses, f.mols, f.atoms, f.positions);
            ObjectiveBuffer fresh;
            kept.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
            fresh.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
            const Evaluation a =
                compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, pbc, false, true}, kept, true);
            const Evaluation b = compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, pbc, false, true}, fresh, true);
            ASSERT_GT(b.max_overlap, 0.0f);
            expect_same_evaluation(a, b, kept, fresh, f.atoms.size(), periodic, round);
        }
    }
}

// The listed pairs against every pair by the plain rule, on grids of three and more cells per
// axis: molecules placed up to a box beyond the periodic faces, fixed molecules and an atom
// without a molecule record.
TEST(Objective, ListedPairsMatchAllPairs) {
    for (const float edge : {0.0f, 11.5f, 20.0f}) {
        Fixture f = random_fixture(5, 90);
        std::optional<quor_core::PbcBox> pbc;
        if (edge > 0.0f) pbc = quor_core::PbcBox::from_size({edge, edge, edge});
        const float span = edge > 0.0f ? edge : 12.0f;
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(-span, 2.0f * span);
        for (std::size_t m = 0; m < f.mols.size(); ++m) {
            for (int k = 0; k < 3; ++k) f.poses[m][k] = u(gen);
            if (m % 7 == 0) f.mols[m].movable = false;
        }
        std::vector<float> x = pack_variables(f.poses, f.mols);
        update_positions(x, f.poses, f.mols, f.atoms, f.positions);
        f.atoms[4].mol_id = 999;
        ObjectiveBuffer buf;
        buf.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
        const Evaluation got =
            compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, pbc, false, true}, buf, true);
        double value = 0.0;
        float max_overlap = 0.0f;
        std::vector<Row3> grad(f.atoms.size(), Row3{0, 0, 0});
        auto mol_of = [&](std::size_t i) { return f.atoms[i].mol_id == 999 ? -1 : f.atoms[i].mol_id - 1; };
        for (std::size_t i = 0; i < f.atoms.size(); ++i) {
            for (std::size_t j = i + 1; j < f.atoms.size(); ++j) {
                const int mi = mol_of(i), mj = mol_of(j);
                if (mi < 0 || mj < 0 || mi == mj || (!f.mols[mi].movable && !f.mols[mj].movable)) continue;
                Row3 d;
                for (int k = 0; k < 3; ++k) {
                    d[k] = f.positions[i][k] - f.positions[j][k];
                    if (pbc) d[k] -= std::round(d[k] / edge) * edge;
                }
                const float d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                if (d2 >= 9.0f) continue;
                const float diff = d2 - 9.0f;
                value += static_cast<double>(diff) * diff;
                max_overlap = std::max(max_overlap, 3.0f - std::sqrt(d2));
                for (int k = 0; k < 3; ++k) {
                    grad[i][k] += 4.0f * diff * d[k];
                    grad[j][k] -= 4.0f * diff * d[k];
                }
            }
        }
        ASSERT_GT(value, 0.0) << edge;
        // Only the constraint penalty comes on top of the pairs.
        double constraints = 0.0;
        for (const MolInfo& m : f.mols) {
            for (std::size_t k : m.atom_indices) {
                constraints += quor_core::penalty_and_grad(f.positions[k], m.constraints[0]).value;
            }
        }
        EXPECT_NEAR(got.value, value + constraints, 1e-5 * (value + constraints)) << edge;
        EXPECT_NEAR(got.max_overlap, max_overlap, 1e-5f) << edge;
        ObjectiveBuffer none;
        none.grad_pos.assign(f.atoms.size(), Row3{0, 0, 0});
        compute_penalty({f.atoms, f.positions, f.params, 1.7320508f, 1.5f, f.mols, nullptr, pbc, false, false}, none, true);
        for (std::size_t i = 0; i < f.atoms.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                const float pair_grad = buf.grad_pos[i][k] - none.grad_pos[i][k];
                EXPECT_NEAR(pair_grad, grad[i][k], 1e-3f * std::max(1.0f, std::fabs(grad[i][k]))) << edge << " " << i;
            }
        }
    }
}

TEST(RigidBody, BoundsPinAndProject) {
    std::vector<MolInfo> mols(1);
    mols[0].active = true;
    std::vector<Pose> poses{{1, 2, 3, 0.1f, 0.2f, 0.3f}};
    Bounds b = build_bounds(mols, poses);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(b.lower[k], b.upper[k]);
    const std::vector<float> x(poses[0].begin(), poses[0].end());
    EXPECT_EQ(project_step(x, std::vector<float>(6, 5.0f), b, 1.0f), x);
    mols[0].movable = mols[0].rotate = true;
    mols[0].rot_bounds = RotBounds{{{0, 1}, {0, 1}, {0, 1}}};
    b = build_bounds(mols, poses);
    EXPECT_EQ(b.upper[0], kUnbounded);
    EXPECT_EQ(project_step(x, std::vector<float>(6, 5.0f), b, 1.0f)[3], 1.0f);
}

TEST(Movebad, IndexDrawAndCounts) {
    std::vector<AtomRecord> atoms(4);
    atoms[0].mol_id = 0;  // counts as molecule 1
    atoms[1].mol_id = 1;
    atoms[2].mol_id = 2;
    atoms[3].mol_id = 7;  // beyond the molecule count
    const MovebadIndex idx = build_movebad_index(atoms, {1, 0}, 2, 2);
    EXPECT_EQ(idx.molecules_by_structure[0], (std::vector<std::int32_t>{2}));
    EXPECT_EQ(idx.molecules_by_structure[1], (std::vector<std::int32_t>{1}));
    EXPECT_EQ(idx.atoms_by_molecule[0], (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(idx.atoms_by_molecule[1], (std::vector<std::size_t>{2}));
    auto rng = quor_core::ChaChaRng::seed_from_u64(3);
    for (int i = 0; i < 100; ++i) EXPECT_LT(draw_index(rng, 7), 7u);
    EXPECT_EQ(draw_index(rng, 1), 0u);
}

TEST(Relax, CoincidentDirectionAndPushApart) {
    expect_near3(coincident_direction(1, 0), {-0.019560f, -0.712538f, 0.701361f}, 1e-5f);
    PackConfig cfg;
    cfg.relax_steps = 1;
    cfg.relax_step = 0.5f;
    cfg.structures.resize(1);
    std::vector<AtomRecord> atoms(2);
    atoms[0].mol_id = 1;
    atoms[1].mol_id = 2;
    std::vector<Row3> pos{{10, 10, 10}, {11.5f, 10, 10}};
    atoms[0].position = pos[0];
    atoms[1].position = pos[1];
    std::vector<AtomParams> params(2);
    std::vector<Pose> poses{{10, 10, 10, 0.1f, 0.2f, 0.3f}, {11.5f, 10, 10, 0, 0, 0}};
    std::vector<TemplateEntry> templates(1);
    templates[0].templ.radius = 0.0f;
    const std::vector<std::size_t> structures{0, 0};
    const Row3 origin{0, 0, 0}, size{30, 30, 30};
    const std::optional<quor_core::PbcBox> pbc;
    RelaxState st{cfg, atoms, pos, params, poses, 1.0f, 2, structures, templates, origin, size, pbc};
    relax_overlaps(st);
    EXPECT_FLOAT_EQ(pos[0][0], 9.875f);
    EXPECT_FLOAT_EQ(pos[1][0], 11.625f);
    EXPECT_FLOAT_EQ(poses[0][3], 0.1f);  // angles untouched
    EXPECT_EQ(atoms[1].position, pos[1]);
    cfg.structures[0].fixed = true;  // fixed molecules never move
    relax_overlaps(st);
    EXPECT_FLOAT_EQ(pos[0][0], 9.875f);
}

TEST(OverlapQueries, GridEdgeCases) {
    quor_core::SpatialHashGrid grid({0, 0, 0}, {10, 10, 10}, 3.5f);
    std::vector<Row3> placed{{5, 5, 5}};
    std::vector<AtomParams> params(1);
    grid.insert(0, placed[0]);
    std::vector<AtomParams> cand_params(1);
    const std::vector<Row3> touching{{7, 5, 5}};
    EXPECT_FALSE(overlaps_params(grid, touching, cand_params, placed, params));
    EXPECT_EQ(overlap_penalty_params(grid, touching, cand_params, placed, params), 0.0f);
    const std::vector<Row3> same{{5, 5, 5}};
    EXPECT_TRUE(overlaps_params(grid, same, cand_params, placed, params));
    EXPECT_NEAR(overlap_penalty_params(grid, same, cand_params, placed, params), (2.0f - 1e-6f) * (2.0f - 1e-6f), 1e-5f);
    EXPECT_TRUE(std::isinf(overlaps_short_tol_params(grid, same, cand_params, placed, params)));
    // Far outside the grid: searched from the nearest border cell.
    quor_core::SpatialHashGrid border({0, 0, 0}, {10, 10, 10}, 3.5f);
    std::vector<Row3> edge{{0.5f, 0.5f, 0.5f}};
    border.insert(0, edge[0]);
    const std::vector<Row3> far{{-100, -100, -100}};
    EXPECT_FALSE(overlaps_params(border, far, cand_params, edge, params));
    EXPECT_EQ(overlap_penalty_params(border, std::vector<Row3>{}, cand_params, edge, params), 0.0f);
    // A bound on the sum: below the full sum it stops at or above the bound, above it changes nothing.
    std::vector<Row3> several{{5, 5, 5}, {5.5f, 5, 5}, {6, 5, 5}};
    std::vector<AtomParams> several_params(3);
    quor_core::SpatialHashGrid crowd({0, 0, 0}, {10, 10, 10}, 3.5f);
    for (std::size_t i = 0; i < several.size(); ++i) crowd.insert(i, several[i]);
    const std::vector<Row3> probe{{5.2f, 5, 5}, {5.8f, 5, 5}};
    const float full = overlap_penalty_params(crowd, probe, several_params, several, several_params);
    ASSERT_GT(full, 1.0f);
    EXPECT_EQ(overlap_penalty_params(crowd, probe, several_params, several, several_params, full * 2.0f), full);
    EXPECT_EQ(overlap_penalty_params(crowd, probe, several_params, several, several_params, full), full);
    const float stopped = overlap_penalty_params(crowd, probe, several_params, several, several_params, 1.0f);
    EXPECT_GE(stopped, 1.0f);
    EXPECT_LT(stopped, full);
}

}  // namespace

namespace {

// Ten one-atom molecules of one structure, coincident in pairs (1, 2), (3, 4), ...: every one is
// bad with the same score.
struct MovebadFixture : movebad_fixture::MovebadFixture {
    MovebadFixture()
        : movebad_fixture::MovebadFixture([](int m) { return Row3{5.0f + 4.0f * static_cast<float>(m / 2), 20, 20}; },
                                          {0, 0, 0}, {40, 40, 40}) {}
};

TEST(Movebad, AllBadMovesOneNextToTheBestGuide) {
    MovebadFixture f;
    f.templates[0].templ.diameter = 1.0f;
    const auto before = f.positions;
    MovebadState st = f.state();
    run_movebad_pass(st, std::nullopt, true);
    // last = max(1, floor(min(10/10, 0.05) * 10)) = 1: the worst entry moves, which among equal
    // scores is the highest molecule number; its guide is the first entry, molecule 1. It lands
    // beside the guide, not over it: half its diameter plus one contact distance (2 x radius 1).
    for (int m = 0; m < 9; ++m) EXPECT_EQ(f.positions[m], before[m]) << m;
    EXPECT_NE(f.positions[9], before[9]);
    float d2 = 0.0f;
    for (int k = 0; k < 3; ++k) d2 += (f.positions[9][k] - before[0][k]) * (f.positions[9][k] - before[0][k]);
    EXPECT_NEAR(std::sqrt(d2), 2.5f, 1e-4f);
    EXPECT_EQ(f.atoms[9].position, f.positions[9]);
    EXPECT_EQ(f.poses[9][0], f.positions[9][0]);
}

TEST(Movebad, ALoneMoleculeOverlappedByOthersStaysWhileTheyMove) {
    // Molecule 1 becomes the one molecule of a second structure (a solvated protein among its
    // solvent); it coincides with molecule 2 of the first. A pass over all structures moves one
    // of the first structure's molecules and leaves the lone one where it is.
    MovebadFixture f;
    f.cfg.structures.resize(2);
    f.cfg.structures[0].count = 9;
    f.cfg.structures[1].count = 1;
    f.templates.resize(2, f.templates[0]);
    for (auto& t : f.templates) t.templ.diameter = 1.0f;
    f.structures[0] = 1;
    f.index = build_movebad_index(f.atoms, f.structures, 10, 2);
    const auto before = f.positions;
    MovebadState st = f.state();
    run_movebad_pass(st, std::nullopt, true);
    EXPECT_EQ(f.positions[0], before[0]);
    EXPECT_EQ(f.poses[0][0], before[0][0]);
    int moved = 0;
    for (int m = 1; m < 10; ++m) moved += f.positions[m] != before[m];
    EXPECT_EQ(moved, 1);
}

TEST(Movebad, NothingBadOrNoFractionDrawsNothing) {
    MovebadFixture f;
    f.cfg.movefrac = 0.0f;
    const auto state_before = f.rng.state();
    MovebadState st = f.state();
    run_movebad_pass(st, std::nullopt, true);
    EXPECT_EQ(f.rng.state(), state_before);
    f.cfg.movefrac = 0.05f;
    for (int m = 0; m < 10; ++m) f.positions[m][0] = 10.0f * static_cast<float>(m);  // far apart, grid stale
    for (auto& a : f.atoms) a.position = f.positions[static_cast<std::size_t>(a.mol_id - 1)];
    f.grid.clear();
    for (int m = 0; m < 10; ++m) f.grid.insert(static_cast<std::size_t>(m), f.positions[m]);
    MovebadState st2 = f.state();
    run_movebad_pass(st2, std::nullopt, true);
    EXPECT_EQ(f.rng.state(), state_before);
}

}  // namespace

}  // namespace engine_test
