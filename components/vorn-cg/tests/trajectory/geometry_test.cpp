/*
 * Checks the placement of virtual sites and the measuring of bonds, angles and dihedrals against
 * values worked out by hand or in higher precision. The virtual-site tests pass bead positions
 * through apply_virtual_sites, which changes the vector in place, and then compare the placed site
 * or the error text. The sample tests accumulate values frame by frame into series, reduce those
 * to one entry per single-member group, and compare the resulting maps or statistics. Random input
 * uses a fixed seed, so failures repeat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vorn_cg/error.hpp"
#include "vorn_cg/trajectory/bonded.hpp"
#include "vorn_cg/trajectory/virtual_sites.hpp"

namespace trajectory_geometry_test {

namespace {

using namespace vorn_cg;
using P = std::array<float, 3>;

// Wraps the terms in a set whose other term lists stay empty. Their order is kept, which matters
// when one site is built from another.
BondedTermSet sites(std::vector<VirtualSiteTerm> terms) {
    BondedTermSet set;
    set.virtual_sites = std::move(terms);
    return set;
}

// Returns the message of a CgError, or a marker text when nothing is thrown, so a missing error
// shows up as a plain string mismatch. Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CgError& e) {
        return e.what();
    }
    return "<no error>";
}

// Compares component by component and prints the index of the one that differs.
void expect_near(const P& got, const P& want, float tol = 1e-5f) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << c;
}

TEST(CgVirtualSites, Constructions) {
    const std::vector<P> line = {{0, 0, 0}, {10, 0, 0}};
    const std::vector<P> tri = {{0, 0, 0}, {4, 0, 0}, {0, 2, 0}};
    struct Case {
        const char* name;
        std::vector<P> beads;
        VirtualSiteTerm term;
        P want;
    };
    // A term lists its kind, defining beads, parameters, site index and function number. For 3fd
    // the distance, the root of 5, equals the length of (2,1,0), so the site lands on that vector
    // itself. For 4fdn the difference vectors (-1,1,0) and (-1,0,1) have the cross product
    // (1,1,1), which scaled to length 2 gives 2/√3 = 1.1547 per component. In the last case the
    // weight -1 counts as 0, leaving only the first bead.
    const std::vector<Case> cases = {
        {"2", line, {"2", {0, 1}, {0.25}, 2, 1}, {2.5f, 0, 0}},
        {"2fd", line, {"2", {0, 1}, {3.0}, 2, 2}, {3, 0, 0}},
        // GROMACS's 3: x_i + a·r_ij + b·r_ik.
        {"3", tri, {"3", {0, 1, 2}, {0.25, 0.5}, 3, 1}, {1, 1, 0}},
        // GROMACS's 3fd: v = r_ij + a·r_jk = (4,0,0) + 0.5·(−4,2,0) = (2,1,0).
        {"3fd", tri, {"3", {0, 1, 2}, {0.5, std::sqrt(5.0)}, 3, 2}, {2, 1, 0}},
        {"3fad", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {"3", {0, 1, 2}, {90.0, 2.0}, 3, 3}, {0, 2, 0}},
        // GROMACS's 3out adds c·(r_ij × r_ik) of the raw vectors: (4,0,0) × (0,2,0) = (0,0,8).
        {"3out", tri, {"3", {0, 1, 2}, {0.0, 0.0, 0.125}, 3, 4}, {0, 0, 1}},
        {"4fdn", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {"4", {0, 1, 2, 3}, {1.0, 1.0, 2.0}, 4, 2},
         {1.1547005f, 1.1547005f, 1.1547005f}},
        {"n cog", tri, {"n", {0, 1, 2}, {}, 3, 1}, {4.0f / 3, 2.0f / 3, 0}},
        {"n com without masses", tri, {"n", {0, 1, 2}, {}, 3, 2}, {4.0f / 3, 2.0f / 3, 0}},
        {"n cow ignores negative weights", line, {"n", {0, 1}, {1.0, -1.0}, 2, 3}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Works on a copy because the call modifies the positions. Each site index equals the
        // number of beads, so the vector also has to grow by one entry.
        std::vector<P> x = c.beads;
        apply_virtual_sites(x, sites({c.term}), std::nullopt);
        SCOPED_TRACE(c.name);
        expect_near(x[c.term.site], c.want);
    }
}

TEST(CgVirtualSites, MassesExtensionAndChaining) {
    std::vector<P> x = {{0, 0, 0}, {10, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    // Site 7 over five beads extends to eight entries; a later site uses it.
    apply_virtual_sites(x, sites({{"n", {0, 1}, {}, 7, 2}, {"2", {0, 7}, {0.5}, 6, 1}}),
                        std::vector<double>{3.0, 1.0});
    // With masses 3 and 1, site 7 sits at 10 · 1/4 = 2.5. Site 6 is halfway between bead 0 and
    // site 7, at 1.25, which works only because terms are applied in list order and not by site
    // index. Entry 5 belongs to no term and is filled with zeros.
    ASSERT_EQ(x.size(), 8u);
    expect_near(x[5], {0, 0, 0});
    expect_near(x[7], {2.5f, 0, 0});
    expect_near(x[6], {1.25f, 0, 0});
    // Weights multiply nothing else: 1·x0 + 3·x1 over 4.
    std::vector<P> y = {{0, 0, 0}, {10, 0, 0}};
    // The masses 100 and 1 are there to be ignored: the weights alone give 10 · 3/4 = 7.5, while
    // multiplying by the masses would give about 0.29.
    apply_virtual_sites(y, sites({{"n", {0, 1}, {1.0, 3.0}, 2, 3}}), std::vector<double>{100.0, 1.0});
    expect_near(y[2], {7.5f, 0, 0});
    // Coincident beads: "2"/1 gives the common point.
    std::vector<P> same = {{1, 2, 3}, {1, 2, 3}};
    // Function 1 interpolates and never divides by the bead distance, so coincident beads are
    // valid here, whereas function 2 rejects them in the Messages test.
    apply_virtual_sites(same, sites({{"2", {0, 1}, {0.3}, 2, 1}}), std::nullopt);
    expect_near(same[2], {1, 2, 3});
}

TEST(CgVirtualSites, Messages) {
    const std::vector<P> tri = {{0, 0, 0}, {4, 0, 0}, {0, 2, 0}};
    const std::vector<P> same = {{1, 1, 1}, {1, 1, 1}, {0, 2, 0}};
    struct Case {
        std::vector<P> beads;
        VirtualSiteTerm term;
        std::string message;
    };
    // Messages count from one while the terms count from zero, so site 3 is reported as 4 and bead
    // 9 as 10. The first case reports a coordinate count of 4 for three beads because the vector
    // has already been extended to hold the site. The case with beads 1, 2, 2, 3 in reported
    // numbering... gives parallel difference vectors and thus a zero normal.
    const std::vector<Case> cases = {
        {tri, {"2", {0, 9}, {0.5}, 3, 1}, "virtual site 4 uses defining bead 10 but mapped coordinate count is 4"},
        {tri, {"5", {0, 1}, {0.5}, 3, 1}, "unsupported virtual site kind virtual_sites5 function 1"},
        {tri, {"3", {0, 1, 2}, {0.5, 0.5}, 3, 5}, "unsupported virtual site kind virtual_sites3 function 5"},
        {tri, {"33", {0, 1, 2}, {0.5, 0.5}, 3, 1}, "unsupported virtual site kind virtual_sites33 function 1"},
        {tri, {"3", {0, 1}, {0.5, 0.5}, 3, 1}, "virtual site 4 requires 3 defining beads"},
        {tri, {"3", {0, 1, 2}, {0.5, 0.5}, 3, 4}, "virtual site 4 requires 3 parameters"},
        {tri, {"n", {}, {}, 3, 1}, "virtual site 4 requires defining beads"},
        {tri, {"n", {0, 1}, {1.0}, 3, 3}, "virtual_sitesn function 3 for site 4 requires one weight per defining bead"},
        {same, {"2", {0, 1}, {0.5}, 3, 2}, "virtual site definition uses a zero-length vector"},
        {same, {"4", {0, 1, 2, 2}, {1.0, 1.0, 1.0}, 3, 2}, "virtual site definition uses a zero-length vector"},
        {tri, {"n", {0, 1}, {0.0, 0.0}, 3, 3}, "virtual site center has zero total weight"},
    };
    for (const Case& c : cases) {
        std::vector<P> x = c.beads;
        // The whole text is compared, so any change of wording has to be made here too.
        EXPECT_EQ(error_of([&] { apply_virtual_sites(x, sites({c.term}), std::nullopt); }), c.message);
    }
}

TEST(CgBondedSamples, MeasuresAndSeries) {
    // Collinear and coincident angles; trans, cis and reversed dihedrals.
    EXPECT_NEAR(angle_degrees({0, 0, 0}, {1, 0, 0}, {2, 0, 0}), 180.0, 1e-9);
    EXPECT_EQ(angle_degrees({1, 0, 0}, {1, 0, 0}, {2, 0, 0}), 0.0);
    // Two coincident beads give 0 whichever arm is zero and whatever the sign of the other arm.
    for (const std::array<float, 3> other : {std::array<float, 3>{2, 0, 0}, {-2, 0, 0}, {0, -1, -3}, {-1, -1, -1}}) {
        EXPECT_EQ(angle_degrees({1, 0, 0}, {1, 0, 0}, other), 0.0);
        EXPECT_EQ(angle_degrees(other, {1, 0, 0}, {1, 0, 0}), 0.0);
    }
    EXPECT_EQ(angle_degrees({1, 0, 0}, {1, 0, 0}, {1, 0, 0}), 0.0);
    // The middle bond runs along z, so the dihedral is the turn between the xy directions of the
    // outer beads: opposite for trans, equal for cis.
    const P a{1, 1, 0}, b{0, 0, 0}, c{0, 0, 1.5}, trans{-1, -1, 1.5}, cis{1, 1, 1.5};
    // The absolute value is taken because 180 and -180 describe the same geometry.
    EXPECT_NEAR(std::fabs(dihedral_degrees(a, b, c, trans)), 180.0, 1e-9);
    EXPECT_NEAR(dihedral_degrees(a, b, c, cis), 0.0, 1e-9);
    const P l{0.2f, 1, 1.7f};
    EXPECT_NEAR(dihedral_degrees(a, b, c, l), dihedral_degrees(l, c, b, a), 1e-9);
    // Coincident central beads: 0 when the arms point the same way, ±180 when opposite.
    EXPECT_NEAR(dihedral_degrees({1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}), 0.0, 1e-9);
    EXPECT_NEAR(std::fabs(dihedral_degrees({1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-1, 0, 0})), 180.0, 1e-9);

    // Groups "single" and "again" name the same bond in opposite directions, and bead 9 lies
    // outside the six-bead frame.
    const std::vector<BondTermGroup> bonds = {{"three", {{0, 1}, {1, 2}, {2, 3}}}, {"single", {{5, 2}}},
                                              {"out of range", {{0, 9}}}, {"again", {{2, 5}}}};
    GroupSeries series = empty_bond_group_values(bonds.size());
    const BeadPositions frame = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {1, 2, 3}, {0, 0, 0}, {1, 2, 4}};
    accumulate_bond_group_values(series, bonds, frame);
    accumulate_bond_group_values(series, bonds, frame);
    // Three members over two frames give six values in one series.
    EXPECT_EQ(series[0].size(), 6u);
    EXPECT_TRUE(series[2].empty());
    // The extra 99 marks the later group, which shows below whose series is kept for the shared
    // bond.
    series[3].push_back(99.0);
    const BondValueMap map = single_bond_values(bonds, std::move(series));
    ASSERT_EQ(map.size(), 2u);  // (2,5) from the later group, (0,9) with no values
    // Two frames plus the marker make three values, so the later group replaced the earlier one
    // and the series were not joined, which would give five.
    EXPECT_EQ(map.at(BondKey{2, 5}).size(), 3u);
    EXPECT_EQ(map.at(BondKey{2, 5}).back(), 99.0);

    const std::vector<AngleTermGroup> angles = {{"a", {{5, 3, 2}}}};
    GroupSeries angle_series = empty_angle_group_values(1);
    accumulate_angle_group_values(angle_series, angles, frame);
    EXPECT_EQ(single_angle_values(angles, std::move(angle_series)).count(AngleKey{5, 3, 2}), 1u);
}

TEST(CgBondedSamples, AnglesAndDihedralsAgreeWithExtendedPrecision) {
    // Random beads at every scale and orientation, plus near-collinear and near-planar ones, against
    // the same geometry in long double with the library's arc tangent.
    using L3 = std::array<long double, 3>;
    // The subtraction is done in float and widened afterwards. Widening first would change the
    // input by float rounding, far more than the 1e-9 degrees allowed below.
    const auto ld = [](const P& a, const P& b) {
        return L3{static_cast<long double>(a[0] - b[0]), static_cast<long double>(a[1] - b[1]),
                  static_cast<long double>(a[2] - b[2])};
    };
    const auto dotl = [](const L3& a, const L3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const auto crossl = [](const L3& a, const L3& b) {
        return L3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    constexpr long double kDeg = 180.0L / 3.14159265358979323846264338327950288L;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> scale(-3, 3);
    double worst_angle = 0.0, worst_dihedral = 0.0;
    for (int n = 0; n < 20000; ++n) {
        // Scales run from 0.001 to 1000 in powers of ten, since an angle must not depend on the
        // size of the geometry.
        const float s = std::pow(10.0f, static_cast<float>(scale(rng)));
        std::array<P, 4> q;
        for (auto& x : q) x = {s * unit(rng), s * unit(rng), s * unit(rng)};
        if (n % 4 == 1) q[2] = {q[1][0] + 2 * (q[1][0] - q[0][0]), q[1][1] + 2 * (q[1][1] - q[0][1]) + 1e-4f * s, q[1][2]};
        // One shared z puts the four beads in a plane, where the dihedral is 0 or 180 and its sign
        // is easily flipped by rounding.
        if (n % 4 == 2) q[3][2] = q[0][2] = q[1][2] = q[2][2];
        const L3 u = ld(q[0], q[1]), v = ld(q[2], q[1]);
        const L3 uv = crossl(u, v);
        // The arc tangent of cross length over dot product stays accurate near 0 and 180 degrees,
        // where an arc cosine loses digits.
        const long double want_angle = std::atan2(std::sqrt(dotl(uv, uv)), dotl(u, v)) * kDeg;
        worst_angle = std::max(worst_angle, std::fabs(angle_degrees(q[0], q[1], q[2]) - static_cast<double>(want_angle)));
        const L3 b1 = ld(q[1], q[0]), b2 = ld(q[2], q[1]), b3 = ld(q[3], q[2]);
        const L3 n1 = crossl(b1, b2), n2 = crossl(b2, b3);
        const long double y = std::sqrt(dotl(b2, b2)) * dotl(b1, n2), x = dotl(n1, n2);
        const long double size = std::sqrt(dotl(n1, n1) * dotl(n2, n2)) * std::sqrt(dotl(b2, b2));
        if (std::hypot(x, y) < 1e-3L * size) continue;  // nearly no defined plane: ill-conditioned
        const double d = std::fabs(dihedral_degrees(q[0], q[1], q[2], q[3]) - static_cast<double>(std::atan2(y, x) * kDeg));
        // Differences are taken around the circle: 179.9 against -179.9 gives 359.8, which counts
        // as 0.2.
        worst_dihedral = std::max(worst_dihedral, std::min(d, 360.0 - d));
    }
    EXPECT_LT(worst_angle, 1e-9);
    EXPECT_LT(worst_dihedral, 1e-9);
    // Exact quadrant boundaries.
    EXPECT_EQ(angle_degrees({1, 0, 0}, {0, 0, 0}, {0, 2, 0}), 90.0);
    EXPECT_EQ(angle_degrees({1, 0, 0}, {0, 0, 0}, {3, 0, 0}), 0.0);
    EXPECT_EQ(angle_degrees({1, 0, 0}, {0, 0, 0}, {-3, 0, 0}), 180.0);
    // These two cases fix the sign convention: moving the last bead from +z to -z turns 90 into
    // -90.
    EXPECT_EQ(dihedral_degrees({0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}), 90.0);
    EXPECT_EQ(dihedral_degrees({0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, -1}), -90.0);
}

TEST(CgBondedSamples, DihedralStatisticsFromKeptSinesAgreeWithValues) {
    // Frames of four beads: general, exact trans and cis, a zero-length middle bond and collinear
    // outer beads (no defined plane); a repeated key and a member
    // outside the frame.
    const std::vector<BeadPositions> frames = {
        {{0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1.3f, 0.4f, -0.9f}, {2, 0, 0}},
        {{0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, -1, 0}, {2, 0, 0}},
        {{0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}},
        {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-1, 0, 0}, {2, 0, 0}},
        {{-1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 0, 0}},
        {{0.2f, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0.3f, -1}, {2, 0, 0}},
    };
    // Groups "a" and "b" hold the same four beads in opposite directions and "again" repeats "b".
    // The group with two members yields no single-dihedral entry.
    const std::vector<DihedralTermGroup> groups = {{"a", {{0, 1, 2, 3}}},
                                                   {"b", {{3, 2, 1, 0}}},
                                                   {"two", {{0, 1, 2, 3}, {1, 2, 3, 4}}},
                                                   {"again", {{3, 2, 1, 0}}},
                                                   {"outside", {{0, 1, 2, 9}}},
                                                   {"last", {{1, 2, 3, 4}}}};
    GroupSeries plain = empty_dihedral_group_values(groups.size());
    GroupSeries kept = empty_dihedral_group_values(groups.size());
    DihedralUnitSeries sums;
    for (const auto& frame : frames) {
        accumulate_dihedral_group_values(plain, groups, frame);
        // This overload fills the value series and the unit sums together, so both must be fed the
        // same frames.
        accumulate_dihedral_group_values(kept, sums, groups, frame);
    }
    const auto want = bonded_stats_from_values({}, {}, single_dihedral_values(groups, plain));
    const auto got = bonded_stats_from_values({}, {}, single_dihedral_values(groups, kept),
                                              single_dihedral_unit_sums(groups, sums));
    ASSERT_EQ(got.dihedrals.size(), want.dihedrals.size());
    // The three entries are 0-1-2-3, its reverse, and 1-2-3-4. A reversed dihedral therefore keeps
    // its own key, unlike a reversed bond, and the group with bead 9 has no samples to report.
    ASSERT_EQ(got.dihedrals.size(), 3u);
    for (std::size_t i = 0; i < got.dihedrals.size(); ++i) {
        // Every frame counts, including those with a zero-length middle bond or no defined plane.
        EXPECT_EQ(got.dihedrals[i].samples, frames.size());
        EXPECT_NEAR(got.dihedrals[i].mean_deg, want.dihedrals[i].mean_deg, 1e-9) << i;
        EXPECT_NEAR(got.dihedrals[i].std_deg, want.dihedrals[i].std_deg, 1e-9) << i;
    }
}

}  // namespace

}  // namespace trajectory_geometry_test
