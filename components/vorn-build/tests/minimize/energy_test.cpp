/*
 * Checks the energy evaluation behind the minimizer against independent references: central
 * differences, hand-worked values and an explicit pair list. A hand-built or random AmberTopology
 * goes through build_nonbonded_pairs, and the positions, pairs and six term weights then go to
 * evaluate_energy_weighted. That function also accepts a NonbondedModel in place of the list, and
 * the last two tests hold the model to the list's results. Random cases come from fixed seeds, so
 * adding or reordering a draw changes the cases after it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "vorn_build/minimize/energy.hpp"

namespace minimize_energy_test {

namespace {

using namespace vorn_build::minimize;
using vorn_structure::AmberTopology;

constexpr float kPi = std::numbers::pi_v<float>;

// Butane-like chain 0-1-2-3 with one bond, angle, torsion and improper type, and a fifth atom.
AmberTopology chain_topology() {
    AmberTopology t;
    t.atom_names = {"C1", "C2", "C3", "C4", "X"};
    t.charges = {0.2f, -0.1f, -0.1f, 0.3f, -0.3f};
    t.atom_type_indices = {1, 1, 1, 1, 2};
    // Two atom types make a 2 by 2 table of 1-based rows in the coefficient lists: types 1 and 1
    // use row 1, mixed pairs row 2, types 2 and 2 row 3.
    t.nonbonded_parm_index = {1, 2, 2, 3};
    t.lennard_jones_acoef = {1000.0f, 2000.0f, 3000.0f};
    t.lennard_jones_bcoef = {30.0f, 40.0f, 50.0f};
    t.lennard_jones_14_acoef = {1000.0f, 2000.0f, 3000.0f};
    t.lennard_jones_14_bcoef = {30.0f, 40.0f, 50.0f};
    t.bonds = {{0, 1}, {1, 2}, {2, 3}};
    t.bond_type_indices = {1, 1, 1};
    t.bond_force_constants = {300.0f};
    t.bond_equil_values = {1.5f};
    t.angles = {{0, 1, 2}, {1, 2, 3}};
    t.angle_type_indices = {1, 1};
    t.angle_force_constants = {50.0f};
    t.angle_equil_values = {1.9f};
    t.dihedrals = {{0, 1, 2, 3}};
    t.dihedral_type_indices = {1, 2};
    t.dihedral_force_constants = {1.4f, 10.0f};
    t.dihedral_periodicities = {3.0f, 2.0f};
    t.dihedral_phases = {0.3f, 0.5f};
    t.scee_scale_factors = {1.2f};
    t.scnb_scale_factors = {2.0f};
    t.impropers = {{0, 1, 2, 3}};
    t.improper_type_indices = {2};
    // 1-2, 1-3 and 1-4 partners listed as exclusions, AMBER style.
    t.excluded_atoms = {{2, 3, 4}, {3, 4}, {4}, {0}, {0}};
    return t;
}

std::vector<Vec3> chain_positions() {
    return {{1.4f, 0.1f, 0.0f}, {0.0f, 0.0f, 0.05f}, {-0.5f, 1.4f, 0.0f}, {-1.9f, 1.6f, 0.7f}, {1.0f, 2.5f, 1.0f}};
}

TEST(SyntheticEnergy, GradientMatchesFiniteDifferences) {
    const auto top = chain_topology();
    const auto pairs = build_nonbonded_pairs(top);
    // The weights run bond, angle, torsion, improper, Lennard-Jones, Coulomb. Switching on one at
    // a time keeps a wrong gradient in a weak term from hiding behind a stiff one.
    const std::vector<EnergyWeights> sets = {
        {1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
        {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}, {1, 1, 1, 1, 0.25f, 0.25f}};
    for (const auto& w : sets) {
        const auto x = chain_positions();
        const auto ev = evaluate_energy_weighted(x, top, pairs, w);
        // A skipped term would have zero energy and zero gradient, and so would agree with the
        // differences below; this check catches it.
        EXPECT_NE(ev.energy, 0.0f);
        for (std::size_t a = 0; a < x.size(); ++a)
            for (std::size_t c = 0; c < 3; ++c) {
                auto plus = x, minus = x;
                // The step trades truncation against rounding in the float energies. Near 100
                // floats lie about 7.6e-6 apart, which over 2h = 4e-3 becomes an error near 2e-3,
                // well under the tolerance.
                const float h = 2e-3f;
                plus[a][c] += h;
                minus[a][c] -= h;
                const double numeric = (static_cast<double>(evaluate_energy_weighted(plus, top, pairs, w).energy) -
                                        evaluate_energy_weighted(minus, top, pairs, w).energy) /
                                       (2.0 * h);
                EXPECT_NEAR(ev.gradient[a][c], numeric, 2e-2 + 2e-2 * std::fabs(numeric)) << a << " " << c;
            }
    }
}

TEST(SyntheticEnergy, DihedralConventionAndDegenerateCases) {
    const auto phi = dihedral_angle({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0.5f, 1, 0.866f});
    ASSERT_TRUE(phi);
    EXPECT_NEAR(*phi, kPi / 3, 1e-4f);
    // A trans arrangement sits where pi and -pi are the same angle, so only the magnitude is
    // compared.
    EXPECT_NEAR(std::fabs(*dihedral_angle({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {-1, 1, 0})), kPi, 1e-6f);
    // The first three atoms lie on a line and span no plane, so the result is empty rather than an
    // arbitrary angle.
    EXPECT_FALSE(dihedral_angle({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 1, 0}));
    EXPECT_FALSE(torsion_gradient_forces({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 1, 0}, 1.0f));
    const auto f = torsion_gradient_forces({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0.5f, 1, 0.866f}, 2.0f);
    ASSERT_TRUE(f);
    // A torsion exerts no net push on the four atoms, so their forces must cancel in each
    // component.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((*f)[0][c] + (*f)[1][c] + (*f)[2][c] + (*f)[3][c], 0.0f, 1e-5f);

    // Collinear torsion atoms: no energy, no force.
    auto top = chain_topology();
    const std::vector<Vec3> line = {{0, 0, 0}, {1.5f, 0, 0}, {3, 0, 0}, {4.5f, 0, 0}, {9, 9, 9}};
    const auto ev = evaluate_energy_weighted(line, top, {}, {0, 0, 1, 1, 0, 0});
    EXPECT_EQ(ev.energy, 0.0f);
    EXPECT_EQ(ev.max_gradient_norm, 0.0f);

    // A straight angle keeps a finite gradient.
    const auto straight = evaluate_energy_weighted(line, top, {}, {0, 1, 0, 0, 0, 0});
    // The derivative of an angle divides by its sine, which is zero here, so the plain formula
    // would give infinity or NaN.
    EXPECT_TRUE(std::isfinite(straight.max_gradient_norm));
    // Angles 0-1-2 and 1-2-3 are both straight and add 0.5 * 50 * 1.2416^2 = 38.54 each, about
    // 77.08 together.
    EXPECT_NEAR(straight.energy, 2 * 0.5f * 50.0f * (kPi - 1.9f) * (kPi - 1.9f), 1e-3f);
}

TEST(SyntheticEnergy, FloorsAndWraps) {
    auto top = chain_topology();
    // Coincident bonded atoms.
    std::vector<Vec3> x = {{1, 1, 1}, {1, 1, 1}};
    top.bonds = {{0, 1}};
    const auto ev = evaluate_energy_weighted(x, top, {}, {1, 0, 0, 0, 0, 0});
    // The length is floored at 1e-6, which gives nearly 150 * 2.25 = 337.5. Coincident atoms
    // define no direction to push along, hence the zero gradient.
    EXPECT_FLOAT_EQ(ev.energy, 0.5f * 300.0f * (1e-6f - 1.5f) * (1e-6f - 1.5f));
    EXPECT_EQ(ev.gradient[0], (Vec3{0, 0, 0}));

    // Improper at phi - delta = -pi counts +pi.
    top = chain_topology();
    // Impropers read the dihedral tables, and improper type 2 is entry 1. With phi at pi/3 and the
    // phase at 4 pi/3 the energy is 5 * pi^2, about 49.35.
    top.dihedral_phases[1] = kPi / 3 + kPi;
    const std::vector<Vec3> y = {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0.5f, 1, 0.8660254f}, {9, 9, 9}};
    const auto imp = evaluate_energy_weighted(y, top, {}, {0, 0, 0, 1, 0, 0});
    EXPECT_NEAR(imp.energy, 0.5f * 10.0f * kPi * kPi, 1e-2f);

    // Pairs closer than 0.6 count as 0.6 apart; tiny charges switch Coulomb off entirely.
    top = chain_topology();
    const std::vector<NonbondedPair> pair = {{0, 4, 10.0f, 1.0f, 1.0f}};
    std::vector<Vec3> z = chain_positions();
    // The atoms end up 0.1 apart. At the 0.6 floor the Lennard-Jones energy is about 4593.9 - 21.4
    // = 4572.5; at the true distance the A term alone would be 1e13.
    z[4] = {z[0][0] + 0.1f, z[0][1], z[0][2]};
    const float r = 0.6f;
    EXPECT_NEAR(evaluate_energy_weighted(z, top, pair, {0, 0, 0, 0, 1, 0}).energy,
                10.0f / std::pow(r, 12.0f) - 1.0f / std::pow(r, 6.0f), 1.0f);
    EXPECT_NEAR(evaluate_energy_weighted(z, top, pair, {0, 0, 0, 0, 0, 1}).energy, 332.0637f * 0.2f * -0.3f / r, 1e-2f);
    // Without the switch these charges would give about 2.8e-6, so the exact zero below shows that
    // the term is left out, not just small.
    top.charges = {1e-4f, -1e-4f, 0, 0, 5e-5f};
    EXPECT_EQ(evaluate_energy_weighted(z, top, pair, {0, 0, 0, 0, 0, 1}).energy, 0.0f);

    // Bonded-only weights ignore the pair list.
    top = chain_topology();
    const auto pairs = build_nonbonded_pairs(top);
    EXPECT_EQ(evaluate_energy_weighted(chain_positions(), top, pairs, {1, 1, 1, 1, 0, 0}),
              evaluate_energy_weighted(chain_positions(), top, {}, {1, 1, 1, 1, 0, 0}));
}

TEST(SyntheticEnergy, PairList) {
    // Exclusion entries are 1-based: atom 0's list {2, 3, 4} names atoms 1, 2 and 3, and an entry
    // of 0 names none. Pair 0-3 is excluded too, but returns as a 1-4 pair through the dihedral.
    const auto pairs = build_nonbonded_pairs(chain_topology());
    // 0-3 is the only 1-4 pair; 0-1, 0-2, 1-2, 1-3, 2-3 are excluded.
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    for (const auto& p : pairs) keys.emplace_back(p.i, p.j);
    // Order counts in this comparison, and the checks on pairs[0] and pairs[1] below depend on it.
    EXPECT_EQ(keys, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {0, 4}, {1, 4}, {2, 4}, {3, 4}}));
    // 1-4: same 14 and normal coefficients, so A / SCNB and B / SCNB; Coulomb 1 / SCEE.
    EXPECT_FLOAT_EQ(pairs[0].lj_a, 500.0f);
    EXPECT_FLOAT_EQ(pairs[0].lj_b, 15.0f);
    EXPECT_FLOAT_EQ(pairs[0].coulomb_scale, 1.0f / 1.2f);
    // Types 1 and 2: index 0 * 2 + 1 -> entry 2 -> row 1.
    EXPECT_EQ(pairs[1], (NonbondedPair{0, 4, 2000.0f, 40.0f, 1.0f}));

    // Distinct 1-4 tables are used unscaled.
    auto top = chain_topology();
    top.lennard_jones_14_acoef[0] = 700.0f;
    EXPECT_FLOAT_EQ(build_nonbonded_pairs(top)[0].lj_a, 700.0f);
    // Only an A entry was changed, yet B is 30 and not 15: one difference stops the SCNB division
    // for both coefficients.
    EXPECT_FLOAT_EQ(build_nonbonded_pairs(top)[0].lj_b, 30.0f);
}

// A random topology with every irregularity the pair rules handle: type 0 and atoms beyond the
// type list, negative, zero and out-of-range parameter indices, short coefficient lists, 1-4 pairs
// with and without exclusions and with distinct or zero scale factors, exclusion entries that are
// 0, the atom itself, beyond the atoms or repeated, and a charge list shorter than the atoms.
AmberTopology random_topology(std::mt19937& rng, std::size_t n) {
    const auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    AmberTopology t;
    for (std::size_t i = 0; i < n; ++i) t.atom_names.push_back("A");
    const std::size_t types = 1 + pick(4);
    // The bound is drawn again on each pass, so the list can end up to two entries short of n.
    for (std::size_t i = 0; i + pick(3) < n; ++i) t.atom_type_indices.push_back(pick(types + 1));
    // Values run from -1 to 6 while the coefficient lists hold 2 to 7 entries, so a 1-based index
    // can miss at either end.
    for (std::size_t k = 0; k + pick(3) < types * types; ++k)
        t.nonbonded_parm_index.push_back(static_cast<std::int64_t>(pick(8)) - 1);
    const auto coefficients = [&](float scale) {
        std::vector<float> v;
        for (std::size_t k = 0, len = 2 + pick(6); k < len; ++k) v.push_back(pick(6) == 0 ? 1e-9f : scale * u(rng));
        return v;
    };
    t.lennard_jones_acoef = coefficients(2000.0f);
    t.lennard_jones_bcoef = coefficients(40.0f);
    if (pick(2) == 0) {
        t.lennard_jones_14_acoef = t.lennard_jones_acoef;
        t.lennard_jones_14_bcoef = t.lennard_jones_bcoef;
    } else {
        t.lennard_jones_14_acoef = coefficients(1000.0f);
        t.lennard_jones_14_bcoef = coefficients(20.0f);
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
        t.bonds.push_back({k, k + 1});
        t.bond_type_indices.push_back(1);
    }
    t.bond_force_constants = {300.0f};
    t.bond_equil_values = {1.5f};
    t.dihedral_force_constants = {1.0f, 2.0f, 3.0f};
    t.dihedral_periodicities = {3.0f, 2.0f, 1.0f};
    t.dihedral_phases = {0.0f, 0.5f, 1.0f};
    // Types are 1-based: type 1 has both factors, type 2 a zero SCEE and no SCNB, type 3 neither.
    // The draws below also give types 0 and 4, which match no entry.
    t.scee_scale_factors = {1.2f, 0.0f};
    t.scnb_scale_factors = {2.0f};
    for (std::size_t k = 0, count = pick(2 * n); k < count; ++k) {
        t.dihedrals.push_back({pick(n), pick(n), pick(n), pick(n + 2)});
        t.dihedral_type_indices.push_back(pick(5));
    }
    t.excluded_atoms.resize(n + pick(2));
    for (std::size_t a = 0; a < t.excluded_atoms.size(); ++a)
        for (std::size_t k = 0, count = pick(5); k < count; ++k) {
            // Entries lie close to the atom: for a = 5 they run from 4 to 8, meaning atoms 3 to 7,
            // so a list can also name earlier atoms.
            const std::size_t near = a + pick(5);
            t.excluded_atoms[a].push_back(pick(7) == 0 ? 0 : pick(9) == 0 ? a + 1 : near >= 2 ? near - 1 : 0);
        }
    for (std::size_t i = 0; i + pick(3) < n; ++i) t.charges.push_back(pick(4) == 0 ? 0.0f : u(rng) - 0.5f);
    return t;
}

// Comparing bits tells 0.0 from -0.0 and accepts identical NaNs, neither of which float equality
// does. The sizes are compared before the gradients are indexed.
bool same_bits(const EnergyEvaluation& a, const EnergyEvaluation& b) {
    if (std::bit_cast<std::uint32_t>(a.energy) != std::bit_cast<std::uint32_t>(b.energy)) return false;
    if (std::bit_cast<std::uint32_t>(a.max_gradient_norm) != std::bit_cast<std::uint32_t>(b.max_gradient_norm))
        return false;
    if (a.gradient.size() != b.gradient.size()) return false;
    for (std::size_t i = 0; i < a.gradient.size(); ++i)
        for (int k = 0; k < 3; ++k)
            if (std::bit_cast<std::uint32_t>(a.gradient[i][k]) != std::bit_cast<std::uint32_t>(b.gradient[i][k]))
                return false;
    return true;
}

// The compact model evaluates to the same bits as the pair list it stands for, for every weight
// set, with one model reused across evaluations and with fewer positions than atoms.
TEST(SyntheticEnergy, CompactModelMatchesThePairListBitForBit) {
    std::mt19937 rng(3);
    const std::vector<EnergyWeights> sets = {
        {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 0.25f, 0.25f}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}, {1, 1, 1, 1, 0, 0}};
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = 2 + rng() % 70;
        const AmberTopology top = random_topology(rng, n);
        const auto pairs = build_nonbonded_pairs(top);
        // The same model serves both shapes and all weight sets, so state left over from an
        // earlier evaluation would show up as a mismatch.
        NonbondedModel model(top);
        for (int shape = 0; shape < 2; ++shape) {
            const float box = 1.0f + static_cast<float>(rng() % 12);
            std::uniform_real_distribution<float> u(-box, box);
            // The second shape drops one to three positions when n is above 3, which leaves at
            // least one.
            std::vector<Vec3> x(shape == 1 && n > 3 ? n - 1 - rng() % 3 : n);
            for (auto& p : x) p = {u(rng), u(rng), u(rng)};
            for (const auto& w : sets) {
                const auto want = evaluate_energy_weighted(x, top, pairs, w);
                const auto got = evaluate_energy_weighted(x, top, model, w);
                ASSERT_TRUE(same_bits(got, want)) << "round " << round << " shape " << shape << " energy "
                                                  << got.energy << " vs " << want.energy;
            }
        }
    }
}

// Beyond kDirectSumAtoms atoms the model counts the pairs closer than kPairCutoff, each pair's
// energy less its value there: the gradient is the pair list's over those pairs, bit for bit, and
// the energy theirs less the shifts. It stays so as the atoms move, by less than half the skin
// (the pairs listed before serve) and by more (they are listed again), and with fewer positions.
TEST(SyntheticEnergy, LargeModelCountsThePairsWithinTheCutoff) {
    std::mt19937 rng(5);
    const std::size_t n = kDirectSumAtoms + 300;
    AmberTopology top = random_topology(rng, n);
    // Filling the list to n keeps the charge lookups in the shift sum in range, since
    // random_topology may leave it short. Atoms 0, 6 and 12 then get 0.3, atoms 3, 9 and 15 get
    // -0.3.
    top.charges.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; i += 3) top.charges[i] = (i % 2 == 0 ? 0.3f : -0.3f);
    const auto all = build_nonbonded_pairs(top);
    NonbondedModel model(top);
    std::uniform_real_distribution<float> u(-32.0f, 32.0f), jiggle(-0.5f, 0.5f);
    std::vector<Vec3> x(n);
    for (auto& p : x) p = {u(rng), u(rng), u(rng)};
    const EnergyWeights w{1, 1, 1, 1, 1, 1};
    // Moves add up, and each changes a coordinate by at most half its value: 0.55 displaces an
    // atom by up to 0.48, and 6 by up to 5.2.
    for (const float move : {0.0f, 0.55f, 1.4f, 6.0f}) {
        for (auto& p : x) p = {p[0] + move * jiggle(rng), p[1] + move * jiggle(rng), p[2] + move * jiggle(rng)};
        for (const std::size_t count : {n, n - 7}) {
            const std::vector<Vec3> at(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(count));
            std::vector<NonbondedPair> within;
            double shift = 0.0;
            constexpr float rc = kPairCutoff;
            for (const NonbondedPair& p : all) {
                // Checking j alone is enough because pairs are listed with i below j.
                if (p.j >= count) continue;
                const Vec3 d{at[p.i][0] - at[p.j][0], at[p.i][1] - at[p.j][1], at[p.i][2] - at[p.j][2]};
                if (!(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < rc)) continue;
                within.push_back(p);
                // Pairs whose two coefficients are both within 1e-8 of zero have no Lennard-Jones
                // term, and so add no shift for it.
                if (std::fabs(p.lj_a) > 1e-8f || std::fabs(p.lj_b) > 1e-8f)
                    shift += p.lj_a / std::pow(rc, 12.0) - p.lj_b / std::pow(rc, 6.0);
                shift += p.coulomb_scale * kCoulombConstant * top.charges[p.i] * top.charges[p.j] / rc;
            }
            ASSERT_GT(within.size(), count);
            const auto want = evaluate_energy_weighted(at, top, within, w);
            const auto got = evaluate_energy_weighted(at, top, model, w);
            ASSERT_EQ(got.gradient.size(), want.gradient.size());
            // A constant taken off a pair's energy has no derivative, so the shift leaves the
            // gradient unchanged and an exact comparison is possible.
            for (std::size_t i = 0; i < count; ++i)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.gradient[i][k]), std::bit_cast<std::uint32_t>(want.gradient[i][k]))
                        << "move " << move << " atom " << i;
            EXPECT_NEAR(got.energy, want.energy - shift, 1e-3 * std::max(1.0, std::fabs(static_cast<double>(want.energy)))) << "move " << move;
        }
    }
}

}  // namespace

}  // namespace minimize_energy_test
