// The packing objective in a periodic box with molecules across its faces: the value against a sum
// over every image of every pair (a molecule longer than half the box meets its own images), the
// gradient against finite differences, and the closest-pair measures of the finished packing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <random>
#include <span>

#include "gencan_objective.hpp"
#include "movebad.hpp"
#include "movebad_fixture.hpp"
#include "vorn_pack/pack.hpp"

namespace periodic_images_test {

namespace {

using namespace vorn_pack;

struct System {
    std::vector<AtomRecord> atoms;
    std::vector<Row3> positions;
    std::vector<AtomParams> params;
    std::vector<MolInfo> mols;
    std::vector<Pose> poses;
    float edge = 0.0f;
};

void add_molecule(System& s, const std::vector<Row3>& local, const Pose& pose, bool movable = true) {
    MolInfo info;
    info.active = true;
    info.movable = info.rotate = movable;
    info.local_coords = local;
    for (std::size_t j = 0; j < local.size(); ++j) {
        info.atom_indices.push_back(s.atoms.size());
        AtomRecord a;
        a.mol_id = static_cast<std::int32_t>(s.mols.size()) + 1;
        s.atoms.push_back(a);
        s.positions.push_back({0, 0, 0});
        AtomParams p;
        p.radius = 1.5f;
        s.params.push_back(p);
    }
    s.mols.push_back(info);
    s.poses.push_back(pose);
}

// A zigzag chain along x whose ends come 2 A apart through the faces, laid near a face, beside
// waters centred up to a fifth of the box beyond the faces, and one fixed water.
System make_system(float edge, unsigned seed) {
    System s;
    s.edge = edge;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int links = 12;
    const float span = edge - 2.0f;
    std::vector<Row3> chain;
    for (int i = 0; i < links; ++i) chain.push_back({span * (static_cast<float>(i) / (links - 1) - 0.5f), i % 2 ? 0.4f : -0.4f, 0.0f});
    add_molecule(s, chain, {0.05f * edge, u(gen) * edge, 0.9f * edge, 0.02f, 0.03f, 0.01f});
    const std::vector<Row3> water{{0, 0, 0}, {0.96f, 0, 0}, {-0.24f, 0.93f, 0}};
    for (int m = 0; m < 6; ++m) {
        Pose p;
        for (int k = 0; k < 3; ++k) p[k] = (1.4f * u(gen) - 0.2f) * edge;
        p[3] = 6 * u(gen) - 3;
        p[4] = 6 * u(gen) - 3;
        p[5] = 3 * u(gen);
        add_molecule(s, water, p);
    }
    add_molecule(s, water, {0.5f * edge, 0.02f * edge, 0.5f * edge, 0, 0, 0}, false);
    std::vector<float> x = pack_variables(s.poses, s.mols);
    update_positions(x, s.poses, s.mols, s.atoms, s.positions);
    return s;
}

// Every pair of atoms at every image within two boxes: atoms of one molecule meet only through a
// shifted image, fixed molecules not at all.
double all_images_penalty(const System& s, float* max_overlap) {
    double sum = 0.0;
    *max_overlap = 0.0f;
    for (std::size_t i = 0; i < s.atoms.size(); ++i) {
        for (std::size_t j = i + 1; j < s.atoms.size(); ++j) {
            const int mi = s.atoms[i].mol_id - 1, mj = s.atoms[j].mol_id - 1;
            if (!s.mols[mi].movable && !s.mols[mj].movable) continue;
            const float r = s.params[i].radius + s.params[j].radius;
            for (int a = -2; a <= 2; ++a)
                for (int b = -2; b <= 2; ++b)
                    for (int c = -2; c <= 2; ++c) {
                        if (mi == mj && a == 0 && b == 0 && c == 0) continue;
                        const int n[3] = {a, b, c};
                        double d2 = 0.0;
                        for (int k = 0; k < 3; ++k) {
                            const double d = static_cast<double>(s.positions[i][k]) - s.positions[j][k] - n[k] * static_cast<double>(s.edge);
                            d2 += d * d;
                        }
                        if (d2 >= static_cast<double>(r) * r) continue;
                        const double diff = d2 - static_cast<double>(r) * r;
                        sum += diff * diff;
                        *max_overlap = std::max(*max_overlap, r - static_cast<float>(std::sqrt(d2)));
                    }
        }
    }
    return sum;
}

// The objective in a cube of `edge` against the sum over every image, value and largest overlap,
// both reported with the edge; returns the summed value and sets `max_overlap` to its overlap.
double expect_sum_over_images(const System& s, float edge, float* max_overlap) {
    const auto pbc = quor_core::PbcBox::from_size({edge, edge, edge});
    ObjectiveBuffer buf;
    const Evaluation got =
        compute_penalty({s.atoms, s.positions, s.params, 1.7320508f, 1.5f, s.mols, nullptr, pbc, false, true}, buf, false);
    const double want = all_images_penalty(s, max_overlap);
    EXPECT_NEAR(got.value, want, 1e-4 * want) << "edge " << edge;
    EXPECT_NEAR(got.max_overlap, *max_overlap, 1e-4f) << "edge " << edge;
    return want;
}

// Grids of one, two (each neighbour reached through both faces) and several cells per axis.
constexpr float kEdges[] = {7.0f, 8.0f, 12.5f, 20.0f};

TEST(PeriodicObjective, ValueIsTheSumOverEveryImage) {
    for (const float edge : kEdges) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const System s = make_system(edge, seed);
            SCOPED_TRACE("seed " + std::to_string(seed));
            float max_overlap = 0.0f;
            const double want = expect_sum_over_images(s, edge, &max_overlap);
            ASSERT_GT(want, 0.0) << "edge " << edge << " seed " << seed;
        }
    }
}

TEST(PeriodicObjective, ChainMeetsItsOwnImage) {
    // The chain alone: its ends are 2 A apart through the faces, 1 A inside the contact distance.
    for (const float edge : kEdges) {
        System s = make_system(edge, 1);
        const std::size_t chain_atoms = s.mols[0].atom_indices.size();
        s.atoms.resize(chain_atoms);
        s.positions.resize(chain_atoms);
        s.params.resize(chain_atoms);
        s.mols.resize(1);
        s.poses.resize(1);
        const auto pbc = quor_core::PbcBox::from_size({edge, edge, edge});
        float max_overlap = 0.0f;
        expect_sum_over_images(s, edge, &max_overlap);
        ASSERT_GT(max_overlap, 0.9f) << edge;
        ObjectiveBuffer buf;
        // The finished packing's measures see the same contact, and no other pair of the chain.
        EXPECT_TRUE(has_overlaps(s.atoms, 2.5f, pbc)) << edge;
        EXPECT_NEAR(smallest_distance(s.atoms, 2.5f, pbc), 3.0f - max_overlap, 1e-4f) << edge;
        EXPECT_FALSE(has_overlaps(s.atoms, 1.9f, pbc)) << edge;
        // Out of the box the chain touches nothing.
        EXPECT_EQ(compute_penalty({s.atoms, s.positions, s.params, 1.7320508f, 1.5f, s.mols, nullptr, std::nullopt, false, true}, buf, false)
                      .value,
                  0.0f);
    }
}

TEST(PeriodicObjective, GradientMatchesFiniteDifferencesAcrossFaces) {
    for (const float edge : kEdges) {
        for (unsigned seed = 1; seed <= 2; ++seed) {
            System s = make_system(edge, seed);
            const auto pbc = quor_core::PbcBox::from_size({edge, edge, edge});
            std::vector<float> x = pack_variables(s.poses, s.mols);
            // One buffer throughout, as the optimiser keeps it: the kept pair list serves the
            // nearby points of the differences.
            ObjectiveBuffer buf;
            auto value = [&](const std::vector<float>& v) {
                update_positions(v, s.poses, s.mols, s.atoms, s.positions);
                return static_cast<double>(compute_penalty({s.atoms, s.positions, s.params, 1.7320508f, 1.5f, s.mols, nullptr, pbc, false, true}, buf, false)
                                               .value);
            };
            update_positions(x, s.poses, s.mols, s.atoms, s.positions);
            buf.grad_pos.assign(s.atoms.size(), Row3{0, 0, 0});
            compute_penalty({s.atoms, s.positions, s.params, 1.7320508f, 1.5f, s.mols, nullptr, pbc, false, true}, buf, true);
            std::vector<float> g;
            compute_gradient_from_grad_pos_into(buf.grad_pos, x, s.mols, g);
            // The fixed water's variables (the last six) are pinned by their bounds.
            for (std::size_t i = 0; i + 6 < x.size(); ++i) {
                const float h = 1e-2f;
                std::vector<float> xp = x, xm = x;
                xp[i] += h;
                xm[i] -= h;
                const double fd = (value(xp) - value(xm)) / (2.0 * h);
                EXPECT_NEAR(g[i], fd, 2e-2 * std::max(1.0, std::fabs(fd))) << "edge " << edge << " seed " << seed << " var " << i;
            }
        }
    }
}

// Ten one-atom molecules of one structure in a periodic box of 40 A, 4 A apart along a line, the
// first and the last overlapping only through the faces: the pass finds them and moves one of the
// two, whichever pass it is (all structures, or the one structure alone).
TEST(PeriodicMovebad, FindsOverlapsAcrossTheFaces) {
    struct Case {
        Row3 first, last;  // where the two molecules lie that meet through the faces
        const char* what;
    };
    const Case cases[] = {{{0.3f, 20, 20}, {39.9f, 20, 20}, "one face"},
                          {{0.3f, 0.2f, 39.6f}, {39.8f, 39.9f, 0.1f}, "a corner"},
                          {{-0.5f, 20, 20}, {39.2f, 20, 20}, "one beyond the face"}};
    for (const Case& c : cases) {
        for (const bool alone : {false, true}) {
            movebad_fixture::MovebadFixture f(
                [&](int m) { return m == 0 ? c.first : m == 9 ? c.last : Row3{4.0f * static_cast<float>(m) + 2.0f, 10, 10}; },
                {-1, -1, -1}, {41, 41, 41});
            f.templates[0].templ.diameter = 1.0f;
            f.pbc = quor_core::PbcBox::from_size(f.size);
            const std::vector<Row3>& positions = f.positions;
            MovebadState st = f.state();
            const auto before = positions;
            run_movebad_pass(st, alone ? std::optional<std::size_t>(0) : std::nullopt, true);
            int moved = 0;
            for (int m = 1; m < 9; ++m) EXPECT_EQ(positions[m], before[m]) << c.what << " " << m;
            moved += positions[0] != before[0];
            moved += positions[9] != before[9];
            EXPECT_EQ(moved, 1) << c.what << (alone ? ", structure alone" : "");
        }
    }
}

// A rod longer than the box, alone in its structure and laid along a box axis, meets its own
// images end to end. Moving it as a whole changes nothing of that: it is turned off the axis.
TEST(PeriodicMovebad, TurnsAMoleculeThatMeetsItsOwnImages) {
    const Row3 size{30, 30, 30}, origin{0, 0, 0};
    const int n = 14;
    PackConfig cfg;
    cfg.structures.resize(1);
    cfg.structures[0].count = 1;
    std::vector<TemplateEntry> templates(1);
    for (int j = 0; j < n; ++j) {
        AtomRecord a;
        a.position = {3.0f * (static_cast<float>(j) - 0.5f * (n - 1)), 0, 0};
        templates[0].templ.atoms.push_back(a);
        AtomParams p;
        p.radius = 1.5f;
        templates[0].atom_params.push_back(p);
    }
    templates[0].templ.diameter = 3.0f * (n - 1);
    templates[0].templ.radius = 1.5f * (n - 1);
    std::vector<AtomRecord> atoms;
    std::vector<Row3> positions;
    std::vector<AtomParams> params = templates[0].atom_params;
    std::vector<Pose> poses{{15, 15, 15, 0, 0, 0}};
    const std::vector<std::size_t> structures{0};
    quor_core::SpatialHashGrid grid{{-10, -10, -10}, {40, 40, 40}, 3.5f};
    for (int j = 0; j < n; ++j) {
        AtomRecord a = templates[0].templ.atoms[static_cast<std::size_t>(j)];
        a.mol_id = 1;
        a.position = {15 + a.position[0], 15, 15};
        atoms.push_back(a);
        positions.push_back(a.position);
        grid.insert(static_cast<std::size_t>(j), a.position);
    }
    const MovebadIndex index = build_movebad_index(atoms, structures, 1, 1);
    const std::optional<quor_core::PbcBox> pbc = quor_core::PbcBox::from_size(size);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        std::vector<Row3> now = positions;
        std::vector<AtomRecord> records = atoms;
        std::vector<Pose> pose = poses;
        quor_core::SpatialHashGrid g = grid;
        quor_core::ChaChaRng rng = quor_core::ChaChaRng::seed_from_u64(seed);
        MovebadState st{cfg, templates, records, now, params, g, pose, size, origin, pbc, rng, structures, index};
        run_movebad_pass(st, std::optional<std::size_t>(0), true);
        const Row3 axis{now[1][0] - now[0][0], now[1][1] - now[0][1], now[1][2] - now[0][2]};
        EXPECT_LT(std::fabs(axis[0]), 3.0f * 0.999f) << "seed " << seed;
    }
}

// Waters placed in a periodic box with room to spare: each trial is scored against the placed
// molecules through the faces too, so none is laid over another's image and the optimiser, told
// after each of its steps, has nothing to do.
TEST(PeriodicPlacement, TrialsMeetThePlacedMoleculesThroughTheFaces) {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        PackConfig c;
        c.box.size = {12, 12, 12};
        c.pbc = true;
        c.seed = seed;
        StructureSpec s;
        s.path = std::string(root ? root : ".") + "/tests/data/pack/water.pdb";
        s.count = 24;
        c.structures.push_back(s);
        float first_overlap = -1.0f;
        StreamEmitter emitter;
        emitter.step = [&](float overlap, float) {
            if (first_overlap < 0.0f) first_overlap = overlap;
        };
        run_with_stream(c, emitter);
        EXPECT_EQ(first_overlap, -1.0f) << "seed " << seed;
    }
}

}  // namespace

}  // namespace periodic_images_test
