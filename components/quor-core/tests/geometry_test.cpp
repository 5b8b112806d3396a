#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

#include "quor_core/centers.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/geometry_math.hpp"
#include "quor_core/inertia.hpp"
#include "quor_core/math.hpp"
#include "quor_core/vector_math.hpp"

namespace geometry_test {

using namespace quor_core;

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Dihedral of four points through the bond vectors the callers build.
float dihedral(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, const Vec3d& p3, bool degrees, bool range360) {
    return dihedral_from_vectors(sub(p0, p1), sub(p2, p1), sub(p3, p2), degrees, range360);
}

void expect_row3_near(const Row3& got, const Row3& want, float tol = 1e-6f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

}  // namespace

TEST(GeometryMath, Angle) {
    EXPECT_FLOAT_EQ(angle_from_vectors({1, 0, 0}, {0, 2, 0}, false), kPi / 2);
    EXPECT_FLOAT_EQ(angle_from_vectors({1, 0, 0}, {0, 2, 0}, true), 90.0f);
    EXPECT_FLOAT_EQ(angle_from_vectors({1, 0, 0}, {-3, 0, 0}, false), kPi);
    EXPECT_FLOAT_EQ(angle_from_vectors({1, 1, 0}, {1, 0, 0}, true), 45.0f);
    EXPECT_EQ(angle_from_vectors({0, 0, 0}, {1, 0, 0}, true), 0.0f);
    EXPECT_EQ(angle_from_vectors({1, 0, 0}, {0, 0, 0}, false), 0.0f);
    // Nearly parallel vectors must not leave acos's domain through rounding.
    EXPECT_FALSE(std::isnan(angle_from_vectors({1e-3, 1e-3, 1e-3}, {3e-3, 3e-3, 3e-3}, false)));
}

TEST(GeometryMath, DihedralSignAndRange) {
    const Vec3d p0{0, 1, 0}, p1{0, 0, 0}, p2{1, 0, 0};
    EXPECT_FLOAT_EQ(dihedral(p0, p1, p2, {1, 0, 1}, true, false), 90.0f);
    EXPECT_FLOAT_EQ(dihedral(p0, p1, p2, {1, 0, 1}, false, false), kPi / 2);
    EXPECT_FLOAT_EQ(dihedral(p0, p1, p2, {1, 0, -1}, true, false), -90.0f);
    EXPECT_FLOAT_EQ(dihedral(p0, p1, p2, {1, 0, -1}, true, true), 270.0f);
    EXPECT_FLOAT_EQ(dihedral(p0, p1, p2, {1, 0, -1}, false, true), 3 * kPi / 2);
    EXPECT_FLOAT_EQ(std::fabs(dihedral(p0, p1, p2, {1, -1, 0}, true, false)), 180.0f);  // trans
    EXPECT_FLOAT_EQ(dihedral(p0, p1, p2, {1, 1, 0}, true, true), 0.0f);                  // cis
    // Undefined dihedrals: a zero middle bond, coincident points, points on one line (exactly, and
    // within single-precision rounding).
    EXPECT_TRUE(std::isnan(dihedral_from_vectors({0, 1, 0}, {0, 0, 0}, {0, 0, 1}, true, true)));
    EXPECT_TRUE(std::isnan(dihedral({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true, false)));
    EXPECT_TRUE(std::isnan(dihedral({1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, false, false)));
    EXPECT_TRUE(std::isnan(dihedral({0.1, 0.7, 0.3}, {0.3, 2.1, 0.9}, {0.5, 3.5, 1.5}, {1, 0, 0}, true, false)));
    EXPECT_TRUE(std::isnan(dihedral(p0, p1, p2, {3, 0, 0}, true, false)));
    // Nearly but resolvably off the line stays a number.
    EXPECT_FALSE(std::isnan(dihedral({0, 1e-3, 0}, p1, p2, {1, 0, 1}, true, false)));
}

TEST(Inertia, PrincipalAxesAscending) {
    const PrincipalAxes d = principal_axes_from_inertia(3, 1, 2, 0, 0, 0);
    EXPECT_EQ(d.moments, (std::array<float, 3>{1, 2, 3}));
    const Vec3d want[3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(std::fabs(dot(d.axes[i], want[i])), 1.0, 1e-12) << i;

    // A full tensor: every axis is a unit eigenvector with its moment.
    const double xx = 5, yy = 4, zz = 6, xy = -1, xz = 0.5, yz = 2;
    const PrincipalAxes f = principal_axes_from_inertia(xx, yy, zz, xy, xz, yz);
    EXPECT_LT(f.moments[0], f.moments[1]);
    EXPECT_LT(f.moments[1], f.moments[2]);
    EXPECT_NEAR(double(f.moments[0]) + f.moments[1] + f.moments[2], xx + yy + zz, 1e-5);
    for (int i = 0; i < 3; ++i) {
        const Vec3d& a = f.axes[i];
        const Vec3d ma{xx * a[0] + xy * a[1] + xz * a[2], xy * a[0] + yy * a[1] + yz * a[2],
                       xz * a[0] + yz * a[1] + zz * a[2]};
        EXPECT_NEAR(dot(a, a), 1.0, 1e-12);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(ma[k], f.moments[i] * a[k], 1e-5);
    }

    // Non-finite input neither hangs nor aborts.
    const PrincipalAxes bad = principal_axes_from_inertia(std::nan(""), 1, 1, 0, 0, 0);
    EXPECT_TRUE(std::isnan(bad.moments[0]));
    const PrincipalAxes inf = principal_axes_from_inertia(1, std::numeric_limits<double>::infinity(), 1, 0, 0, 0);
    EXPECT_TRUE(std::isnan(inf.moments[2]));
}

TEST(VectorMath, RotateAboutAxis) {
    expect_row3_near(rotate_about_axis_vec3({1, 0, 0}, {0, 0, 1}, kPi / 2), {0, 1, 0});
    expect_row3_near(rotate_about_axis_vec3({1, 0, 0}, {0, 0, 5}, -kPi / 2), {0, -1, 0});  // axis normalised
    // A zero axis means x: (0, 1, 0) about x by pi/2 is (0, 0, 1).
    expect_row3_near(rotate_about_axis_vec3({0, 1, 0}, {0, 0, 0}, kPi / 2), {0, 0, 1});
    EXPECT_EQ(rotate_about_axis_vec3({0.3f, 0.1f, 2}, {0, 1, 0}, 1e-9f), (Row3{0.3f, 0.1f, 2}));
}

TEST(VectorMath, RotateFromTo) {
    expect_row3_near(rotate_from_to_vec3({1, 0, 0}, {1, 0, 0}, {0, 1, 0}), {0, 1, 0});
    expect_row3_near(rotate_from_to_vec3({0, 0, 2}, {1, 0, 0}, {0, 3, 0}), {0, 0, 2});
    // Opposite directions: half-turn about (1,0,0) x (0,1,0) = z.
    expect_row3_near(rotate_from_to_vec3({1, 0, 0}, {1, 0, 0}, {-1, 0, 0}), {-1, 0, 0});
    expect_row3_near(rotate_from_to_vec3({0, 0, 1}, {1, 0, 0}, {-1, 0, 0}), {0, 0, 1});
    // Nearly equal directions leave v unchanged; a general pair maps `from` onto `to`.
    EXPECT_EQ(rotate_from_to_vec3({1, 2, 3}, {1, 0, 0}, {1, 1e-4f, 0}), (Row3{1, 2, 3}));
    const float r = 1 / std::sqrt(3.0f);
    expect_row3_near(rotate_from_to_vec3({0, 2, 0}, {0, 1, 0}, {1, 1, 1}), {2 * r, 2 * r, 2 * r});
}

TEST(Centers, SelectionInFrame) {
    FrameChunk chunk;
    chunk.n_atoms = 3;
    chunk.n_frames = 2;
    chunk.coords = {{0, 0, 0, 1}, {2, 0, 0, 1}, {0, 6, 0, 1},  // frame 0
                    {1, 1, 1, 1}, {3, 1, 1, 1}, {1, 7, 1, 1}};  // frame 1
    const std::vector<float> masses{1, 3, 0};
    const std::vector<std::uint32_t> all{0, 1, 2};

    EXPECT_EQ(center_of_selection(chunk, 0, all, masses, false), (Vec3d{2.0 / 3, 2, 0}));
    EXPECT_EQ(center_of_selection(chunk, 1, all, masses, true), (Vec3d{2.5, 1, 1}));
    // A repeated index weighs again.
    const std::vector<std::uint32_t> twice{0, 0, 1};
    EXPECT_EQ(center_of_selection(chunk, 0, twice, masses, false), (Vec3d{2.0 / 3, 0, 0}));
    EXPECT_EQ(center_of_selection(chunk, 0, twice, masses, true), (Vec3d{1.2, 0, 0}));
    // An empty list gives the origin; atoms of zero total mass their geometric centre.
    EXPECT_EQ(center_of_selection(chunk, 0, {}, masses, false), (Vec3d{0, 0, 0}));
    EXPECT_EQ(center_of_selection(chunk, 1, std::vector<std::uint32_t>{2}, masses, true),
              center_of_selection(chunk, 1, std::vector<std::uint32_t>{2}, masses, false));
    EXPECT_EQ(center_of_selection(chunk, 1, std::vector<std::uint32_t>{2}, masses, true), (Vec3d{1, 7, 1}));
    // Indices beyond the frame, the mass list or the chunk are skipped, never read.
    const std::vector<std::uint32_t> outside{1, 3, 99};
    EXPECT_EQ(center_of_selection(chunk, 1, outside, masses, false), (Vec3d{3, 1, 1}));
    EXPECT_EQ(center_of_selection(chunk, 0, all, std::vector<float>{2}, true), (Vec3d{0, 0, 0}));
    EXPECT_EQ(center_of_selection(chunk, 2, all, masses, false), (Vec3d{0, 0, 0}));

    EXPECT_EQ(center_of_coords(chunk.coords, std::vector<std::uint32_t>{3, 4}, {}, false), (Vec3d{2, 1, 1}));
}

// The shared angle factors are the very doubles and floats the sources used to write out
// (57.29577951308232, 0.017453292f, ...): a result converted through them keeps its bits.
TEST(VectorMath, AngleFactorsKeepTheWrittenValues) {
    EXPECT_EQ(kRadToDeg<double>, 57.29577951308232);
    EXPECT_EQ(kDegToRad<double>, 0.017453292519943295);
    EXPECT_EQ(kRadToDeg<float>, 57.29578f);
    EXPECT_EQ(kDegToRad<float>, 0.017453292f);
    EXPECT_EQ(quor_core::kPi<float>, 3.1415927f);
    EXPECT_EQ(deg(quor_core::kPi<double> / 2.0), 90.0);
    EXPECT_EQ(rad(180.0f), quor_core::kPi<float>);
}

// The two unit-vector forms share the zero rule (length at or below the bound gives zero) and
// differ only in rounding.
TEST(VectorMath, UnitVectorsAndTheirZeroRule) {
    const Vec3d v{3.0, 0.0, 4.0};
    EXPECT_EQ(unit_or_zero(v, 1e-12), (Vec3d{0.6, 0.0, 0.8}));
    EXPECT_EQ(unit_by_reciprocal_or_zero(v, 1e-12), (Vec3d{3.0 * (1.0 / 5.0), 0.0, 4.0 * (1.0 / 5.0)}));
    EXPECT_EQ(unit_or_zero(v, 5.0), (Vec3d{0.0, 0.0, 0.0}));
    EXPECT_EQ(unit_by_reciprocal_or_zero(Vec3d{1e-13, 0.0, 0.0}, 1e-12), (Vec3d{0.0, 0.0, 0.0}));
    EXPECT_EQ(unit_or_zero(Vec3f{0.0f, 2.0f, 0.0f}, 1e-12f), (Vec3f{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(squared_distance(Vec3f{1.0f, 2.0f, 3.0f}, Vec3f{1.0f, 0.0f, 0.0f}), 13.0f);
    EXPECT_EQ(distance(Vec3d{1.0, 2.0, 2.0}, Vec3d{0.0, 0.0, 0.0}), 3.0);
}

// The plane cross product is the z-component of the 3-D one, for any point type with x and y, in
// that type's arithmetic: positive for a counter-clockwise turn, zero for parallel vectors.
TEST(VectorMath, PlaneCrossProductIsTheZComponentOfTheSpaceOne) {
    struct P {
        float x, y;
    };
    struct D {
        double x, y;
    };
    EXPECT_EQ(cross_2d(P{1.0f, 0.0f}, P{0.0f, 1.0f}), 1.0f);
    EXPECT_EQ(cross_2d(P{0.0f, 1.0f}, P{1.0f, 0.0f}), -1.0f);
    EXPECT_EQ(cross_2d(P{2.0f, 4.0f}, P{1.0f, 2.0f}), 0.0f);
    const P u{0.1f, 0.7f}, v{0.3f, -0.2f};
    EXPECT_EQ(cross_2d(u, v), cross(Vec3f{u.x, u.y, 0.0f}, Vec3f{v.x, v.y, 0.0f})[2]);
    static_assert(std::is_same_v<decltype(cross_2d(u, v)), float>);
    static_assert(std::is_same_v<decltype(cross_2d(D{0.1, 0.7}, D{0.3, -0.2})), double>);
    EXPECT_EQ(cross_2d(D{0.1, 0.7}, D{0.3, -0.2}), 0.1 * -0.2 - 0.7 * 0.3);
}

}  // namespace geometry_test
