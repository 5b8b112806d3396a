/*
 * Exercises the conversion between quaternions and three Euler angles in both directions, plus the
 * drawing of random quaternions. Where several angle triples or both signs of a quaternion can
 * describe one rotation, results are turned into 3x3 matrices and compared entry by entry. The
 * reference matrix is multiplied out from sines and cosines in double precision, so it shares no
 * formula with the quaternion path. Scripted 32-bit words and a seeded generator drive the random
 * tests, which also pin how many words a draw consumes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quor_core/chacha.hpp"
#include "quor_core/quaternion.hpp"

namespace quaternion_test {

using quor_core::Quaternion;

namespace {

using Mat = std::array<std::array<float, 3>, 3>;

// Needs a unit quaternion, since nothing is normalised here. Each entry is built from products of
// two components, so q and -q give the same matrix.
Mat matrix_of(const Quaternion& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
             {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
             {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

// Rz(-b) Rx(-c) Rz(-a), multiplied out numerically from the elementary rotations.
Mat matrix_of_angles(float a, float b, float c) {
    auto rz = [](double t) {
        return std::array<std::array<double, 3>, 3>{
            {{std::cos(t), -std::sin(t), 0}, {std::sin(t), std::cos(t), 0}, {0, 0, 1}}};
    };
    auto rx = [](double t) {
        return std::array<std::array<double, 3>, 3>{
            {{1, 0, 0}, {0, std::cos(t), -std::sin(t)}, {0, std::sin(t), std::cos(t)}}};
    };
    auto mul = [](const auto& p, const auto& q) {
        std::array<std::array<double, 3>, 3> r{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) r[i][j] += p[i][k] * q[k][j];
        return r;
    };
    // The rightmost factor acts first: a about z, then c about x, then b about z. With c = 0 the
    // product collapses to Rz(-(a+b)), so only the sum of a and b can be recovered.
    const auto m = mul(mul(rz(-b), rx(-c)), rz(-a));
    Mat out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = static_cast<float>(m[i][j]);
    return out;
}

void expect_same_rotation(const Mat& a, const Mat& b, float tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << i << "," << j;
}

// Stands in for a generator. The counter shows how many words were taken, and at() throws if a
// draw asks for more than were supplied.
struct FixedWords {
    std::vector<std::uint32_t> words;
    std::size_t next = 0;
    std::uint32_t next_u32() { return words.at(next++); }
};

}  // namespace

TEST(Quaternion, FromPackmolEulerKnownValues) {
    // Half angles give the numbers: sin(0.15) = 0.149438 and cos(0.15) = 0.988771. Comparing
    // components, not matrices, also fixes the sign of the quaternion.
    struct Case {
        std::array<float, 3> angles;
        Quaternion q;
    } cases[] = {
        {{0.3f, 0.0f, 0.0f}, {0.0f, 0.0f, -0.149438f, 0.988771f}},  // -0.3 about z
        {{0.0f, 0.0f, 0.3f}, {-0.149438f, 0.0f, 0.0f, 0.988771f}},  // -0.3 about x
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        const Quaternion q = Quaternion::from_packmol_euler(c.angles[0], c.angles[1], c.angles[2]);
        EXPECT_NEAR(q.x, c.q.x, 1e-6f);
        EXPECT_NEAR(q.y, c.q.y, 1e-6f);
        EXPECT_NEAR(q.z, c.q.z, 1e-6f);
        EXPECT_NEAR(q.w, c.q.w, 1e-6f);
    }
}

TEST(Quaternion, FromPackmolEulerMatchesAngleMatrixInEveryBranch) {
    // Angles chosen so that the trace is positive, and so that each diagonal element leads.
    const std::array<std::array<float, 3>, 6> triples{{
        {0.2f, 0.1f, 0.3f}, {0.0f, 0.0f, 3.0f}, {3.0f, 0.0f, 3.0f}, {1.5f, 1.6f, 0.0f},
        {-2.0f, 2.5f, 1.0f}, {3.1f, -3.1f, 2.9f}}};
    for (const auto& t : triples) {
        const Quaternion q = Quaternion::from_packmol_euler(t[0], t[1], t[2]);
        // Checked separately because matrix_of relies on unit length.
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6f);
        expect_same_rotation(matrix_of(q), matrix_of_angles(t[0], t[1], t[2]), 2e-6f);
    }
}

TEST(Quaternion, ToPackmolEulerKnownValues) {
    const auto id = Quaternion::to_packmol_euler(Quaternion::identity());
    EXPECT_EQ(std::abs(id[0]), 0.0f);
    EXPECT_EQ(id[1], 0.0f);
    EXPECT_EQ(id[2], 0.0f);

    // With the third angle 0 only 0.4 + 0.3 is determined; the conversion must put the whole 0.7
    // in the first angle and 0 in the second.
    const auto summed = Quaternion::to_packmol_euler(Quaternion::from_packmol_euler(0.4f, 0.3f, 0.0f));
    EXPECT_NEAR(summed[0], 0.7f, 1e-6f);
    EXPECT_EQ(summed[1], 0.0f);
    EXPECT_EQ(summed[2], 0.0f);

    // This is a turn of +0.4 about x, whereas the third angle turns by -c. Half turns about z on
    // both sides flip the sign, hence pi, pi, 0.4.
    const auto about_x = Quaternion::to_packmol_euler({std::sin(0.2f), 0.0f, 0.0f, std::cos(0.2f)});
    EXPECT_NEAR(about_x[0], 3.1415927f, 1e-6f);
    EXPECT_NEAR(about_x[1], 3.1415927f, 1e-6f);
    EXPECT_NEAR(about_x[2], 0.4f, 1e-6f);
}

TEST(Quaternion, EulerRoundTrip) {
    // The third angle runs from 0.01 to about 2.97, clear of 0 and pi, where the other two angles
    // are no longer unique.
    for (float c = 0.01f; c < 3.1315f; c += 0.37f) {
        for (float a = -3.1f; a <= 3.14f; a += 0.53f) {
            for (float b = -3.1f; b <= 3.14f; b += 0.71f) {
                const auto back = Quaternion::to_packmol_euler(Quaternion::from_packmol_euler(a, b, c));
                ASSERT_NEAR(back[0], a, 1e-4f) << a << " " << b << " " << c;
                ASSERT_NEAR(back[1], b, 1e-4f) << a << " " << b << " " << c;
                ASSERT_NEAR(back[2], c, 1e-4f) << a << " " << b << " " << c;
            }
        }
    }
}

TEST(Quaternion, HalfTurnAboutHorizontalAxisMapsBack) {
    // M33 = -1: the third angle is pi, the second 0, and the first must restore the rotation.
    // When x^2 + y^2 rounds below 1, M33 lands one step above -1 while M31 and M32 stay exactly 0;
    // the third angle then carries that rounding (about 5e-4) but the rotation must still match.
    for (float phi : {0.0f, 0.4f, 1.3f, 2.0f, 3.0f, -1.1f}) {
        const Quaternion q{std::cos(phi), std::sin(phi), 0.0f, 0.0f};
        const auto t = Quaternion::to_packmol_euler(q);
        EXPECT_EQ(t[1], 0.0f);
        EXPECT_NEAR(t[2], 3.1415927f, 1e-3f);
        expect_same_rotation(matrix_of(Quaternion::from_packmol_euler(t[0], t[1], t[2])), matrix_of(q), 1e-3f);
    }
    // Here the third angle must be exactly the float nearest pi, so the rotation is held to 1e-5
    // instead of 1e-3.
    const auto exact = Quaternion::to_packmol_euler({0.6f, 0.8f, 0.0f, 0.0f});
    EXPECT_EQ(exact[2], 3.1415927f);
    expect_same_rotation(matrix_of(Quaternion::from_packmol_euler(exact[0], exact[1], exact[2])),
                         matrix_of({0.6f, 0.8f, 0.0f, 0.0f}), 1e-5f);
}

TEST(Quaternion, RandomUsesThreeWords) {
    // The fourth word, 99, must stay unread.
    FixedWords zeros{{0, 0, 0, 99}};
    EXPECT_EQ(Quaternion::random(zeros), (Quaternion{0.0f, 1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(zeros.next, 3u);

    // As a fraction of 2^32 the first word is 2^-24 short of 1; the square root of that gap, about
    // 2.44e-4, fits under the 3e-4 bound.
    FixedWords high{{0xffffff00u, 0x40000000u, 0x20000000u}};
    const Quaternion q = Quaternion::random(high);
    EXPECT_LT(std::abs(q.x), 3e-4f);
    EXPECT_LT(std::abs(q.y), 3e-4f);
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6f);

    quor_core::ChaChaRng rng = quor_core::ChaChaRng::seed_from_u64(1);
    for (int i = 0; i < 100; ++i) {
        const Quaternion r = Quaternion::random(rng);
        ASSERT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0f, 1e-5f);
    }
    // 100 draws of three words each; a draw that rejected and retried would push the count past
    // 300.
    EXPECT_EQ(rng.word_pos(), 300u);
}

}  // namespace quaternion_test
