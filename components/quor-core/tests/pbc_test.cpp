/*
 * Checks the periodic-boundary code: box construction, the wrapping of a displacement to its
 * nearest image, and the rounding helpers beneath it. Small cases carry answers worked out by
 * hand, while the later tests compare a quick path with a slower reference, either a brute-force
 * scan of neighbouring images or the standard library's rounding. Random inputs come from
 * generators with fixed seeds, so a failure repeats with the same numbers. Refusals go through one
 * helper that compares both the error kind and the full message, which makes the message wording
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/pbc.hpp"
#include "quor_core/pbc_math.hpp"

namespace pbc_test {

using namespace quor_core;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The failure is recorded inside the try block, after the call, so it is reached only when nothing
// was thrown. An exception of another type is not caught here and ends the test as a failure. The
// message must match as a whole, not in part.
void expect_error(const std::function<void()>& fn, TrajError::Kind kind, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.message(), message);
    }
}

// The tolerance is absolute and applies to each component on its own. A tolerance of 0.0 demands
// equal values, though it still takes 0.0 and -0.0 as equal, and a NaN on either side fails.
void expect_vec_near(const Vec3d& got, const Vec3d& want, double tol = 1e-12) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// The rows are the lattice vectors. Every entry has an exact float form, so the cell widened to
// double can be compared with plain equality.
FrameBox skewed_box() { return FrameBox::triclinic({{{10, 0, 0}, {3, 12, 0}, {2, 1.5f, 9}}}); }

}  // namespace

TEST(PbcBox, FromBoundsAndSize) {
    // The differences 4 - (-1), 3 - 2 and 1 - 0.5 are exact in float, which is why the lengths can
    // be compared without a tolerance.
    const PbcBox b = PbcBox::from_bounds({-1.0f, 2.0f, 0.5f}, {4.0f, 3.0f, 1.0f});
    EXPECT_EQ(b.min, (Row3{-1.0f, 2.0f, 0.5f}));
    EXPECT_EQ(b.max, (Row3{4.0f, 3.0f, 1.0f}));
    EXPECT_EQ(b.length, (Row3{5.0f, 1.0f, 0.5f}));

    const PbcBox s = PbcBox::from_size({5, 6, 7});
    EXPECT_EQ(s.min, (Row3{0, 0, 0}));
    EXPECT_EQ(s.max, (Row3{5, 6, 7}));
    EXPECT_EQ(s.length, (Row3{5, 6, 7}));
}

TEST(PbcBox, RejectsEmptyNegativeAndNaNExtents) {
    const auto bounds = TrajError::Kind::Invalid;
    // Only one axis is wrong in each case, so a check that looked at some of the axes would let
    // one through. NaN has to be refused too, and it compares false with everything: a test
    // written as max <= min would miss it.
    for (const Row3& max : {Row3{10, 10, 0}, Row3{10, 10, kNaN}, Row3{-1, 10, 10}}) {
        expect_error([&] { PbcBox::from_bounds({0, 0, 0}, max); }, bounds, "pbc bounds must have max > min");
    }
    for (const Row3& size : {Row3{0, 1, 1}, Row3{1, -1, 1}, Row3{1, 1, kNaN}}) {
        expect_error([&] { PbcBox::from_size(size); }, TrajError::Kind::Invalid, "pbc box size must be positive");
    }
}

TEST(PbcMath, BoxLengthsNeedsOrthorhombic) {
    EXPECT_EQ(box_lengths(FrameBox::orthorhombic(1.5f, 2, 3)), (Vec3d{1.5, 2, 3}));
    const Mat3f diag{{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}};
    // The second box has a diagonal matrix and so describes a rectangular cell, yet it is refused:
    // the kind of box decides, not its numbers.
    for (const FrameBox& box : {FrameBox::none(), FrameBox::triclinic(diag)}) {
        expect_error([&] { box_lengths(box); }, TrajError::Kind::Mismatch, "orthorhombic box required for PBC");
    }
}

TEST(PbcMath, MinimumImageDelta) {
    const Vec3d origin{0, 0, 0};
    // With period 10, 6 is 0.6 of a box and rounds to 1, giving 6 - 10 = -4. -7 rounds to -1,
    // giving 3, and 4.4 rounds to 0 and stays.
    expect_vec_near(minimum_image_delta(origin, {6, -7, 4.4}, Vec3d{10, 10, 10}), {-4, 3, 4.4});
    EXPECT_EQ(minimum_image_delta(origin, {6, -7, 4.4}, std::nullopt), (Vec3d{6, -7, 4.4}));
    // Only axes with a positive length wrap.
    EXPECT_EQ(minimum_image_delta(origin, {8, 8, 8}, Vec3d{10, 0, -3}), (Vec3d{-2, 8, 8}));
    // A NaN length counts as not positive, so the middle axis keeps its 8 and no NaN spreads into
    // the result.
    EXPECT_EQ(minimum_image_delta(origin, {8, 8, 8}, Vec3d{10, std::nan(""), 10}), (Vec3d{-2, 8, -2}));
}

TEST(PbcMath, HalvesRoundAwayFromZero) {
    // Ties of every sign and parity: round-half-even would give 5 for 25 and -5 for -25.
    const struct {
        double d, want;
    } cases[] = {{5, -5}, {-5, 5}, {15, -5}, {-15, 5}, {25, -5}, {-25, 5}, {4.999, 4.999}, {0, 0}};
    // 5 / 10 = 0.5 rounds to 1 and gives 5 - 10 = -5; 25 / 10 = 2.5 rounds to 3 and gives 25 - 30
    // = -5. The per-axis function and the one that takes a box must agree on each tie, or the
    // image would depend on the route taken.
    for (const auto& c : cases) {
        EXPECT_EQ(minimum_image_delta({0, 0, 0}, {c.d, 0, 0}, Vec3d{10, 10, 10})[0], c.want) << c.d;
        EXPECT_EQ(minimum_image_displacement({c.d, 0, 0}, FrameBox::orthorhombic(10, 10, 10), 1.0)[0], c.want) << c.d;
        // The same ties in fractional coordinates of a triclinic box.
        const Mat3f diag{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}};
        // This route multiplies by an inverse whose 0.1 has no exact binary form, so the
        // comparison allows a few units in the last place instead of asking for equality.
        EXPECT_DOUBLE_EQ(minimum_image_displacement({0, 0, c.d}, FrameBox::triclinic(diag), 1.0)[2], c.want) << c.d;
    }
}

TEST(PbcMath, CellAndInverse) {
    // A negative length keeps its sign through the inverse, 1 / -5 = -0.2. A zero length has no
    // reciprocal and is refused further down.
    const CellPair ortho = cell_and_inv_from_box(FrameBox::orthorhombic(2, 4, -5));
    EXPECT_EQ(ortho.cell, (Mat3d{{{2, 0, 0}, {0, 4, 0}, {0, 0, -5}}}));
    EXPECT_EQ(ortho.inv, (Mat3d{{{0.5, 0, 0}, {0, 0.25, 0}, {0, 0, -0.2}}}));

    const CellPair tri = cell_and_inv_from_box(skewed_box());
    EXPECT_EQ(tri.cell[2], (std::array<double, 3>{2, 1.5, 9}));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            // Row i of the cell times column j of the inverse must give the identity. The skewed
            // cell matters here: with a diagonal one, a transposed inverse would pass as well.
            for (int k = 0; k < 3; ++k) s += tri.cell[i][k] * tri.inv[k][j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
        }
    }

    // The second row is twice the first, so the determinant is 0. Building such a box is accepted;
    // the error comes when something needs its inverse, which the displacement functions do as
    // well.
    const Mat3f singular{{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}};
    const auto mismatch = TrajError::Kind::Mismatch;
    expect_error([] { cell_and_inv_from_box(FrameBox::none()); }, mismatch, "box vectors required");
    expect_error([] { cell_and_inv_from_box(FrameBox::orthorhombic(10, 0, 10)); }, mismatch,
                 "image requires nonzero box lengths");
    expect_error([&] { cell_and_inv_from_box(FrameBox::triclinic(singular)); }, mismatch, "box matrix not invertible");
    expect_error([&] { minimum_image_displacement({1, 1, 1}, FrameBox::triclinic(singular), 1.0); }, mismatch,
                 "box matrix not invertible");
    expect_error([&] { minimum_image_vector({0, 0, 0}, {1, 1, 1}, FrameBox::triclinic(singular), 1.0); }, mismatch,
                 "box matrix not invertible");
}

TEST(PbcMath, DisplacementOrthorhombic) {
    // Without a box the displacement comes back as it went in, so callers need no separate branch
    // for systems that are not periodic.
    EXPECT_EQ(minimum_image_displacement({7, -8, 3}, FrameBox::none(), 1.0), (Vec3d{7, -8, 3}));
    // Scale 0.1 turns a 10 Å box into period 1.
    expect_vec_near(minimum_image_displacement({0.5, 1.7, -0.25}, FrameBox::orthorhombic(10, 10, 10), 0.1),
                    {-0.5, -0.3, -0.25});
    // A zero length leaves its axis alone here, although the cell of that box cannot be built.
    EXPECT_EQ(minimum_image_displacement({7, 7, 7}, FrameBox::orthorhombic(10, 0, 10), 1.0), (Vec3d{-3, 7, -3}));
    // The vector runs from the first point to the second, here 7 on each axis. Two axes wrap to
    // -3, and the axis of length -10 is left alone.
    EXPECT_EQ(minimum_image_vector({1, 1, 1}, {8, 8, 8}, FrameBox::orthorhombic(10, 10, -10), 1.0),
              (Vec3d{-3, -3, 7}));
}

TEST(PbcMath, DisplacementTriclinic) {
    // The nearest image is reached by taking off the second and third lattice vectors together:
    // (3, 12, 0) + (2, 1.5, 9) = (5, 13.5, 9), and (1, 11, 8.5) less that is (-4, -2.5, -0.5).
    expect_vec_near(minimum_image_displacement({1, 11, 8.5}, skewed_box(), 1.0), {-4, -2.5, -0.5});
    expect_vec_near(minimum_image_vector({1, 1, 1}, {2, 12, 9.5}, skewed_box(), 1.0), {-4, -2.5, -0.5});
    // Scaling the box and the displacement together scales the result.
    expect_vec_near(minimum_image_displacement({0.1, 1.1, 0.85}, skewed_box(), 0.1), {-0.4, -0.25, -0.05});
    // A displacement inside the central cell near the origin is kept.
    expect_vec_near(minimum_image_displacement({1, -2, 0.5}, skewed_box(), 1.0), {1, -2, 0.5});
}

TEST(PbcMath, InLineRoundAndFloorAreStdBitForBit) {
    // The values sit where shortcuts go wrong. 0.49999999999999994 is the largest double below one
    // half, and adding 0.5 to it before flooring would give 1. 4503599627370495.5 is 2^52 - 0.5,
    // the last double with a half; from 2^52 on they are all whole.
    std::vector<double> xs = {0.0, -0.0, 1.0, -1.0, 0.9999999999999999, -0.9999999999999999, 5.0, -5.0,
                              0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                              0.5000000000000001, 4503599627370495.5, -4503599627370495.5, 0x1p52, -0x1p52, 0x1p52 + 1,
                              0x1p53 + 2, 1e300, -1e300, 5e-324, -5e-324, 0.3, -0.3, 0.7, -0.7,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::uint64_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A linear congruential step. The multiplication wraps modulo 2^64, which is well defined
        // for unsigned integers.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits, as many as a double holds, scaled to the range from 0 up to but not
        // including 1.
        const double unit = static_cast<double>(state >> 11) * 0x1p-53;
        // The exponent runs from -8 to 55, so the values cover small fractions as well as numbers
        // too large to have a fractional part.
        xs.push_back((unit - 0.5) * std::ldexp(1.0, i % 64 - 8));
        // Takes the value just pushed, moves to the half above its floor and then one
        // representable step off it, where a rounding mistake would show first.
        xs.push_back(std::nextafter(std::floor(xs.back()) + 0.5, (i % 2) ? 1e9 : -1e9));
    }
    // Compares the bytes because == takes 0.0 and -0.0 as equal, and rounding -0.3 must give -0.0.
    // NaN is checked apart, below, with no demand on its bits.
    const auto same_bits = [](double want, double got) {
        std::uint64_t a, b;
        std::memcpy(&a, &want, sizeof a);
        std::memcpy(&b, &got, sizeof b);
        return a == b;
    };
    for (const double x : xs) {
        EXPECT_TRUE(same_bits(std::round(x), round_half_away(x))) << "round " << x;
        EXPECT_TRUE(same_bits(std::floor(x), floor_in_line(x))) << "floor " << x;
    }
    EXPECT_TRUE(std::isnan(round_half_away(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(floor_in_line(std::numeric_limits<double>::quiet_NaN())));
}

TEST(PbcMath, PreparedMinimumImageOfEachKindOfBox) {
    // Per axis as minimum_image_delta, bit for bit, zero lengths left alone; the shortest image of
    // a triclinic cell, scaled as minimum_image_displacement scales it; the plain difference without a box.
    const Vec3d a{0.3, -7.1, 2.25}, b{9.7, 4.4, -6.5};
    const MinimumImage axes(FrameBox::orthorhombic(10, 0, 7.5f));
    // b - a is (9.4, 11.5, -8.75). The first axis wraps to -0.6, the second has length 0 and
    // stays, and the third becomes -8.75 + 7.5 = -1.25.
    EXPECT_EQ(axes.delta(a, b), minimum_image_delta(a, b, Vec3d{10, 0, 7.5}));
    EXPECT_EQ(*axes.lengths(), (Vec3d{10, 0, 7.5}));
    EXPECT_FALSE(axes.triclinic());
    const MinimumImage cell(skewed_box(), 0.1);
    // A skewed cell has no period per axis, so lengths() is empty although the cell is periodic.
    // Code that reads the lengths has to test for this first.
    EXPECT_TRUE(cell.triclinic() && cell.periodic() && !cell.lengths());
    EXPECT_EQ(cell({0.1, 1.1, 0.85}), minimum_image_displacement({0.1, 1.1, 0.85}, skewed_box(), 0.1));
    expect_vec_near(MinimumImage(skewed_box())({1, 11, 8.5}), {-4, -2.5, -0.5});
    EXPECT_FALSE(MinimumImage().periodic());
    EXPECT_EQ(MinimumImage(FrameBox::none()).delta(a, b), sub(b, a));
    // The constructor itself throws, so no prepared object ever exists for a cell without an
    // inverse.
    expect_error([] { MinimumImage(FrameBox::triclinic({{{1, 0, 0}, {2, 0, 0}, {0, 0, 1}}})); },
                 TrajError::Kind::Mismatch, "box matrix not invertible");
}

TEST(PbcMath, NearestImageInAStronglySkewedCell) {
    // A CHARMM water box with angles 91°, 62° and 44°: in almost half of all directions the image
    // found by rounding fractional coordinates is not the shortest. Every result equals the shortest
    // of the 343 images within three cells of that one.
    const Mat3f rows{{{35.446037f, 0.0f, 0.0f}, {25.047516f, 24.534361f, 0.0f}, {16.175659f, -17.645346f, 24.367872f}}};
    const FrameBox box = FrameBox::triclinic(rows);
    const CellPair cp = cell_and_inv_from_box(box);
    std::uint64_t state = 12345;
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * 80.0 - 40.0;
    };
    int shorter_than_one_pass = 0;
    for (int trial = 0; trial < 500; ++trial) {
        const Vec3d d{uniform(), uniform(), uniform()};
        // The image of one rounding pass in fractional coordinates, then every image within three
        // cells of it.
        Vec3d f;
        for (int j = 0; j < 3; ++j) {
            // Row-vector convention: the displacement multiplies the inverse from the left,
            // because the rows of the cell are the lattice vectors.
            f[j] = d[0] * cp.inv[0][j] + d[1] * cp.inv[1][j] + d[2] * cp.inv[2][j];
            f[j] -= std::round(f[j]);
        }
        Vec3d once{};
        for (int k = 0; k < 3; ++k) once[k] = f[0] * cp.cell[0][k] + f[1] * cp.cell[1][k] + f[2] * cp.cell[2][k];
        Vec3d best{};
        double best_sq = std::numeric_limits<double>::infinity();
        for (int a = -3; a <= 3; ++a)
            for (int b = -3; b <= 3; ++b)
                for (int c = -3; c <= 3; ++c) {
                    Vec3d v;
                    for (int k = 0; k < 3; ++k)
                        v[k] = once[k] + a * cp.cell[0][k] + b * cp.cell[1][k] + c * cp.cell[2][k];
                    if (dot(v, v) < best_sq) {
                        best = v;
                        best_sq = dot(v, v);
                    }
                }
        const Vec3d got = minimum_image_displacement(d, box, 1.0);
        EXPECT_NEAR(dot(got, got), best_sq, 1e-9) << trial;
        expect_vec_near(got, best, 1e-9);
        // Tolerance 0: with scale 1 the function that takes a box and the search on a prepared
        // cell pair must agree in value, not just closely.
        expect_vec_near(nearest_image(d, cp), got, 0.0);
        if (dot(once, once) > best_sq + 1e-9) ++shorter_than_one_pass;
    }
    // Guards the test itself. If one rounding pass were nearly always right for this box, the
    // comparison above would say little about the search.
    EXPECT_GT(shorter_than_one_pass, 100);
}

TEST(PbcMath, PreparedNearestImageIsTheSearchBitForBit) {
    // One at a time and several at a time. Cells as simulations write them (GROMACS's rhombic dodecahedron and
    // truncated octahedron, the skewed CHARMM box above), a rectangular one, and one too skewed for the prepared list.
    const double d = 70.0;
    const std::vector<Mat3d> cells{
        {{{d, 0, 0}, {0, d, 0}, {d / 2, d / 2, d * std::sqrt(2.0) / 2}}},
        {{{d, 0, 0}, {d / 3, d * 2 * std::sqrt(2.0) / 3, 0}, {-d / 3, d * std::sqrt(2.0) / 3, d * std::sqrt(6.0) / 3}}},
        {{{35.446037, 0, 0}, {25.047516, 24.534361, 0}, {16.175659, -17.645346, 24.367872}}},
        {{{30, 0, 0}, {0, 40, 0}, {0, 0, 50}}},
        {{{10, 0, 0}, {95, 3, 0}, {40, 57, 2}}},
    };
    std::uint64_t state = 777;
    const auto uniform = [&](double span) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0) * span;
    };
    const auto same_bits = [](const Vec3d& x, const Vec3d& y) {
        return std::memcmp(x.data(), y.data(), sizeof(Vec3d)) == 0;
    };
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const CellPair cp = cell_pair(cells[c]);
        const NearestImage prepared(cp);
        std::vector<Vec3d> probes;
        // 4000 here and 800 for each share below are multiples of four, so groups of four taken
        // from the start hold probes of a single span.
        for (int trial = 0; trial < 4000; ++trial) probes.push_back({uniform(150), uniform(150), uniform(150)});
        // Short displacements, four at a time alike (the batch takes four at once): spans around half
        // the shortest lattice vector, where a rounded image stops being the shortest.
        double shortest = std::numeric_limits<double>::infinity();
        // Coefficients from -2 to 2 are enough because the result only sets how far the probes
        // spread; no expectation compares against it.
        for (int a = -2; a <= 2; ++a)
            for (int b = -2; b <= 2; ++b)
                for (int k = -2; k <= 2; ++k) {
                    // The zero combination has length 0 and would shrink every span below to
                    // nothing.
                    if (a == 0 && b == 0 && k == 0) continue;
                    Vec3d v{};
                    for (int x = 0; x < 3; ++x) v[x] = a * cp.cell[0][x] + b * cp.cell[1][x] + k * cp.cell[2][x];
                    shortest = std::min(shortest, std::sqrt(dot(v, v)));
                }
        for (const double share : {0.2, 0.3, 0.45, 0.5, 0.55, 0.7})
            for (int trial = 0; trial < 800; ++trial) {
                const double span = share * shortest;
                probes.push_back({uniform(span), uniform(span), uniform(span)});
            }
        // On the faces between two images, and a hair to either side: ties keep the rounded image.
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                for (int k = -1; k <= 1; ++k)
                    for (const double t : {0.5, 0.5 - 1e-12, 0.5 + 1e-12}) {
                        Vec3d v;
                        for (int x = 0; x < 3; ++x)
                            v[x] = t * (a * cp.cell[0][x] + b * cp.cell[1][x] + k * cp.cell[2][x]);
                        probes.push_back(v);
                    }
        // Non-finite displacements pass through as the search passes them.
        probes.push_back({std::numeric_limits<double>::quiet_NaN(), 1.0, 2.0});
        probes.push_back({std::numeric_limits<double>::infinity(), 1.0, 2.0});
        std::vector<Vec3d> batch = probes;
        // The batch is overwritten in place, so it works on a copy and the probes remain as
        // inputs. There are 4000 + 4800 + 81 + 2 = 8883 of them, which leaves three over after
        // groups of four, so the remainder is covered too.
        prepared.many(batch.data(), batch.size());
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const Vec3d& v = probes[i];
            // The unprepared search is the reference for both routes. The comparison is by bytes,
            // since a NaN component would never equal itself.
            const Vec3d want = nearest_image(v, cp);
            for (const Vec3d& got : {prepared(v), batch[i]})
                EXPECT_TRUE(same_bits(got, want))
                    << "cell " << c << ": (" << v[0] << ", " << v[1] << ", " << v[2] << ") gives (" << got[0] << ", "
                    << got[1] << ", " << got[2] << ") where the search gives (" << want[0] << ", " << want[1] << ", "
                    << want[2] << ")";
        }
    }
}

}  // namespace pbc_test
