/*
 * Checks measure_diameter against a quadratic reference loop that looks at every atom pair. Each
 * test builds a template from a point list, setting only atom positions, lets measure_diameter
 * store its result in the template, and compares with exact equality, no tolerance. Small and
 * degenerate sets come first, then six random clouds of 1500 atoms, then NaN and infinite
 * coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pack_ops.hpp"

namespace diameter_test {
namespace {

using vorn_pack::MoleculeTemplate;

// The diameter as the plain loop over every pair finds it.
float diameter_by_every_pair(const MoleculeTemplate& t) {
    float d = 0.0f;
    for (std::size_t i = 0; i < t.atoms.size(); ++i) {
        for (std::size_t j = i + 1; j < t.atoms.size(); ++j) {
            const auto& p = t.atoms[i].position;
            const auto& q = t.atoms[j].position;
            const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            // fmax returns the other argument when one is NaN, so a pair with a NaN distance
            // leaves d unchanged: atoms at x = 0, NaN and 2 give 2.
            d = std::fmax(d, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    }
    // Empty, single-atom and fully coincident templates all end at 0 and report 1 instead.
    return d == 0.0f ? 1.0f : d;
}

MoleculeTemplate molecule_of(const std::vector<vorn_pack::Row3>& positions) {
    MoleculeTemplate t;
    for (const auto& p : positions) {
        t.atoms.emplace_back();
        t.atoms.back().position = p;
    }
    return t;
}

TEST(TemplateDiameter, EqualsTheLongestPairBitForBit) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<vorn_pack::Row3>> cases = {
        {}, {{1.0f, 2.0f, 3.0f}}, {{2.0f, 2.0f, 2.0f}, {2.0f, 2.0f, 2.0f}},                 // no pair, one atom, one point
        {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}, {-0.5f, 0.0f, 0.0f}},  // a line
    };
    // Near 5000 neighbouring floats are about 0.0005 apart, so the shifted clouds have coarsely
    // rounded coordinates and more nearly equal distances.
    for (float offset : {0.0f, 5000.0f}) {
        for (int shape = 0; shape < 3; ++shape) {
            std::vector<vorn_pack::Row3> points;
            for (int i = 0; i < 1500; ++i) {
                vorn_pack::Row3 p{u(rng), u(rng), u(rng)};
                if (shape == 1) {  // a sphere's surface: every atom is nearly as far out as the farthest
                    const float r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                    for (float& c : p) c /= r;
                }
                if (shape == 2) p = {std::round(10.0f * p[0]), std::round(10.0f * p[1]), std::round(10.0f * p[2])};  // a lattice, many ties
                for (float& c : p) c = 7.0f * c + offset;
                points.push_back(p);
            }
            cases.push_back(points);
        }
    }
    for (const auto& points : cases) {
        MoleculeTemplate t = molecule_of(points);
        vorn_pack::measure_diameter(t);
        EXPECT_EQ(t.diameter, diameter_by_every_pair(t)) << points.size() << " atoms";
    }
}

TEST(TemplateDiameter, CoordinatesThatAreNotFiniteTakeThePlainLoop) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& points : std::vector<std::vector<vorn_pack::Row3>>{
             {{0.0f, 0.0f, 0.0f}, {nan, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}}, {{0.0f, 0.0f, 0.0f}, {inf, 0.0f, 0.0f}}}) {
        MoleculeTemplate t = molecule_of(points);
        vorn_pack::measure_diameter(t);
        // The infinite case must give infinity on both sides; a NaN result would fail, since NaN
        // equals nothing.
        EXPECT_EQ(t.diameter, diameter_by_every_pair(t));
    }
}

}  // namespace
}  // namespace diameter_test
