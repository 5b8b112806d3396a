#include <cmath>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/unit_cell.hpp"

namespace frame_test {

using namespace quor_core;

namespace {

void expect_parse_error(const std::function<void()>& fn, const char* message) {
    try {
        fn();
        FAIL() << "expected parse error: " << message;
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::Parse);
        EXPECT_EQ(e.message(), message);
    }
}

void fill(std::span<Row4> rows, float base) {
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {base + i, base + i + 0.5f, base - i, 1.0f};
}

}  // namespace

TEST(FrameChunkBuilder, TwoFramesWithBoxesAndTimes) {
    FrameChunkBuilder b(3, 2);
    b.reset(3, 2);
    fill(b.start_frame(FrameBox::orthorhombic(10, 20, 30), 0.0f), 0);
    fill(b.start_frame(FrameBox::orthorhombic(10, 20, 30), 2.0f), 10);
    FrameChunk c = b.finish_take();
    EXPECT_EQ(c.n_atoms, 3u);
    EXPECT_EQ(c.n_frames, 2u);
    ASSERT_EQ(c.coords.size(), 6u);
    EXPECT_EQ(c.coords[3][0], 10.0f);
    EXPECT_EQ(c.box.size(), 2u);
    ASSERT_TRUE(c.time_ps.has_value());
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 2.0f}));
    EXPECT_FALSE(c.velocities || c.forces || c.lambda_value);
    EXPECT_EQ(b.n_frames(), 0u);
}

TEST(FrameChunkBuilder, ZeroBoxesAreNoBox) {
    // Whatever reader gives it, a box of zeros (XTC, TRR and GRO files of vacuum runs) is no box;
    // a box with one non-zero value stays (a zero edge is an axis without periodicity), and tells
    // that it encloses no volume.
    const Mat3f zero{};
    Mat3f tilted{};
    tilted[1][0] = 2.0f;
    const std::pair<FrameBox, FrameBox> cases[] = {
        {FrameBox::orthorhombic(0, 0, 0), FrameBox::none()},
        {FrameBox::triclinic(zero), FrameBox::none()},
        {FrameBox::orthorhombic(0, 0, 5), FrameBox::orthorhombic(0, 0, 5)},
        {FrameBox::triclinic(tilted), FrameBox::triclinic(tilted)},
    };
    FrameChunkBuilder b(1, 4);
    for (const auto& box_case : cases) b.start_frame(box_case.first, std::nullopt);
    const FrameChunk c = b.finish_take();
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(c.box[k], cases[k].second) << k;

    const Mat3f skew{{{30.0f, 0.0f, 0.0f}, {10.0f, 28.0f, 0.0f}, {-10.0f, 5.0f, 25.0f}}};
    const Mat3f planar{{{30.0f, 0.0f, 0.0f}, {10.0f, 28.0f, 0.0f}, {40.0f, 28.0f, 0.0f}}};
    EXPECT_TRUE(quor_core::is_flat_box(FrameBox::orthorhombic(30, 30, 0)));
    EXPECT_TRUE(quor_core::is_flat_box(FrameBox::triclinic(tilted)));
    EXPECT_TRUE(quor_core::is_flat_box(FrameBox::triclinic(planar)));
    EXPECT_FALSE(quor_core::is_flat_box(FrameBox::triclinic(skew)));
    EXPECT_FALSE(quor_core::is_flat_box(FrameBox::orthorhombic(30, 30, 1e-3f)));
    EXPECT_FALSE(quor_core::is_flat_box(FrameBox::none()));
}

// One rule turns lengths and angles into a cell on every route: MDAnalysis's box vectors of the
// same numbers (triclinic_vectors), its zero vectors where they make no cell.
TEST(UnitCell, LengthsAndAnglesMakeACellOrANamedRefusal) {
    struct Case {
        double p[6];
        Mat3f rows;           // MDAnalysis's vectors; all zero for none
        const char* refusal;  // the reason named, or nothing
    };
    const Case cases[] = {
        {{31, 37, 43, 70, 80, 100},
         {{{31.0f, 0.0f, 0.0f}, {-6.4249825f, 36.437885f, 0.0f}, {7.4668717f, 16.250355f, 39.104626f}}}, nullptr},
        {{10, 10, 10, 60, 60, 60.0001},
         {{{10.0f, 0.0f, 0.0f}, {4.999985f, 8.660263f, 0.0f}, {5.0f, 2.886757f, 8.164964f}}}, nullptr},
        {{10, 10, 10, 150, 30, 90}, {}, "its angles enclose no volume"},
        {{10, 10, 10, 10, 170, 90}, {}, "its angles enclose no volume"},
        {{10, 10, 10, 90, 90, 180}, {}, "gamma puts a and b on one line"},
        {{10, -10, 10, 90, 90, 90}, {}, "an edge is not a finite positive length"},
        {{10, 0, 10, 90, 90, 90}, {}, "an edge is not a finite positive length"},
        {{10, 10, 10, 90, NAN, 90}, {}, "an angle is not a finite number"},
        {{0, 0, 0, 60, 60, 60}, {}, ""},  // the zero cell says "no cell"
    };
    for (const Case& c : cases) {
        const CellFromParameters cell = cell_from_parameters(c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5]);
        SCOPED_TRACE(cell.refusal);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(cell.box && cell.box->kind == FrameBox::Kind::Triclinic);
            EXPECT_TRUE(cell.refusal.empty());
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(cell.box->matrix[i][k], c.rows[i][k], 2e-5f * c.p[i]);
            continue;
        }
        EXPECT_FALSE(cell.box);
        EXPECT_TRUE(cell.refusal.ends_with(c.refusal));
    }
    EXPECT_EQ(cell_from_parameters(10, 10, 10, 150, 30, 90).refusal,
              "the cell (a, b, c, alpha, beta, gamma) = (10, 10, 10, 150, 30, 90) makes no cell: its angles enclose no "
              "volume");
    EXPECT_EQ(cell_from_parameters(10, 20, 30, 90, 90.0009, 90).box, FrameBox::orthorhombic(10, 20, 30));
    // A reader reads each refused cell as none and notes it in its read's notices; the zero cell is
    // not noted; the first refusal is kept.
    CellsReadAsNone noted;
    EXPECT_FALSE(cell_read_from_parameters(10, 10, 10, 150, 30, 90, noted));
    EXPECT_FALSE(cell_read_from_parameters(0, 0, 0, 90, 90, 90, noted));
    EXPECT_FALSE(cell_read_from_parameters(10, 10, 10, 90, 90, 0, noted));
    EXPECT_EQ(noted.count, 2u);
    EXPECT_EQ(noted.first, cell_from_parameters(10, 10, 10, 150, 30, 90).refusal);
    CellsReadAsNone other;
    EXPECT_TRUE(cell_read_from_parameters(10, 10, 10, 90, 90, 90, other));
    EXPECT_EQ(other, CellsReadAsNone{});
}

// The lengths and angles of box vectors, in the precision of the vectors: a cell made of the six
// numbers gives them back (MDAnalysis's vectors above), an angle beside a zero vector is 90, and a
// writer of single-precision vectors keeps the digits it has written: a length of 81.2394978 Å (c of
// a cell a GRO file gave) comes to 81.2395 in single precision, written 81.240, not 81.239.
TEST(UnitCell, LengthsAndAnglesOfBoxVectors) {
    const double p[6] = {31, 37, 43, 70, 80, 100};
    const Mat3f rows = cell_from_parameters(p[0], p[1], p[2], p[3], p[4], p[5]).box->matrix;
    std::array<std::array<double, 3>, 3> wide{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) wide[i][k] = rows[i][k];
    const auto single = cell_of_vectors(rows);
    const auto twice = cell_of_vectors(wide);
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(single[k], p[k], 1e-4 * p[k]) << k;
        EXPECT_NEAR(twice[k], p[k], 1e-4 * p[k]) << k;
        EXPECT_EQ((*cell_of_box(FrameBox::triclinic(rows)))[k], twice[k]) << k;
    }
    EXPECT_EQ(*cell_of_box(FrameBox::orthorhombic(10, 20, 30)), (std::array<double, 6>{10, 20, 30, 90, 90, 90}));
    const Mat3f flat{{{10.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 4.0f}}};
    EXPECT_EQ(cell_of_vectors(flat), (std::array<float, 6>{10, 0, 5, 90, std::acos(0.6f) * kRadToDeg<float>, 90}));
    const Mat3f gro{{{23.1509f, 0.0f, 0.0f}, {-32.315f, 40.282f, 0.0f}, {18.9505f, -53.809097f, 57.838703f}}};
    EXPECT_EQ(cell_of_vectors(gro)[2], 81.2395f);
    std::array<std::array<double, 3>, 3> gro_wide{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) gro_wide[i][k] = gro[i][k];
    EXPECT_NEAR(cell_of_vectors(gro_wide)[2], 81.2394978, 1e-7);
}

TEST(FrameChunkBuilder, WantFlagsDecideWhatTheChunkCarries) {
    FrameChunkBuilder b(2, 2);
    b.include_box = false;
    b.reset(2, 2);
    b.start_frame(FrameBox::orthorhombic(1, 1, 1), std::nullopt);
    b.start_frame(FrameBox::orthorhombic(1, 1, 1), std::nullopt);
    FrameChunk c = b.finish_take();
    EXPECT_TRUE(c.box.empty());
    EXPECT_FALSE(c.time_ps.has_value());  // wanted but never given: absent, no failure
}

TEST(FrameChunkBuilder, FrameWithoutVelocitiesOrForcesHoldsNanRows) {
    FrameChunkBuilder b(2, 2);
    b.include_velocities = true;
    b.include_forces = true;
    b.reset(2, 2);
    b.start_frame(FrameBox::none(), 1.0f);
    std::vector<Row3> v{{1, 2, 3}, {4, 5, 6}};
    b.set_frame_extras(std::span<const Row3>(v), std::nullopt, std::nullopt);
    b.start_frame(FrameBox::none(), 2.0f);
    b.set_frame_extras(std::nullopt, std::span<const Row3>(v), std::nullopt);
    FrameChunk c = b.finish_take();
    ASSERT_TRUE(c.velocities.has_value() && c.forces.has_value());
    ASSERT_EQ(c.velocities->size(), 4u);
    EXPECT_EQ((*c.velocities)[1], (Row3{4, 5, 6}));
    EXPECT_TRUE(std::isnan((*c.velocities)[3][0]) && std::isnan((*c.forces)[0][2]));
    EXPECT_TRUE(c.has_velocities(0));
    EXPECT_FALSE(c.has_velocities(1));
    EXPECT_FALSE(c.has_forces(0));
    EXPECT_TRUE(c.has_forces(1));
}

TEST(FrameChunkBuilder, Errors) {
    {
        FrameChunkBuilder b(2, 1);
        b.include_velocities = true;
        b.reset(2, 1);
        b.start_frame(FrameBox::none(), std::nullopt);
        expect_parse_error([&] { b.finish_take(); }, "frame chunk velocity buffer size mismatch");
        std::vector<Row3> three(3);
        expect_parse_error([&] { b.set_frame_extras(std::span<const Row3>(three), std::nullopt, std::nullopt); },
                           "frame chunk velocity buffer size mismatch");
    }
    {
        FrameChunkBuilder b(0, 1);  // lambda wanted, one frame of zero atoms started
        b.include_lambda = true;
        b.reset(0, 1);
        b.start_frame(FrameBox::none(), std::nullopt);
        expect_parse_error([&] { b.finish_take(); }, "frame chunk lambda buffer size mismatch");
    }
    {
        FrameChunkBuilder b(2, 1);
        b.reset(2, 1);
        expect_parse_error([&] { b.set_frame_extras(std::nullopt, std::nullopt, 0.5f); },
                           "frame extras require an active frame in the chunk builder");
        // Unwanted extras are ignored without any check.
        b.start_frame(FrameBox::none(), std::nullopt);
        std::vector<Row3> three(3);
        EXPECT_NO_THROW(b.set_frame_extras(std::span<const Row3>(three), std::nullopt, std::nullopt));
    }
}

TEST(FrameChunkBuilder, EmptyChunk) {
    FrameChunkBuilder b(5, 4);
    b.reset(5, 4);
    FrameChunk c = b.finish_take();
    EXPECT_EQ(c.n_frames, 0u);
    EXPECT_TRUE(c.coords.empty());
}

TEST(FrameChunkBuilder, ReclaimReusesMemoryWithoutReallocation) {
    FrameChunkBuilder b(100, 8);
    b.include_velocities = true;
    for (int round = 0; round < 3; ++round) {
        b.reset(100, 8);
        const Row4* first_row = nullptr;
        for (int f = 0; f < 8; ++f) {
            auto rows = b.start_frame(FrameBox::none(), float(f));
            if (f == 0) first_row = rows.data();
            fill(rows, float(f));
            b.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
        }
        FrameChunk c = b.finish_take();
        EXPECT_EQ(c.coords.data(), first_row) << "rows must be written in place, not copied";
        const Row4* chunk_data = c.coords.data();
        const std::size_t cap = c.coords.capacity();
        b.reclaim(std::move(c));
        EXPECT_EQ(b.coords_capacity(), cap);
        b.reset(100, 8);
        auto rows = b.start_frame(FrameBox::none(), 0.0f);
        EXPECT_EQ(rows.data(), chunk_data) << "the next chunk must reuse the reclaimed buffer";
        EXPECT_EQ(rows[0], (Row4{0, 0, 0, 0}));
    }
}

TEST(FrameChunkBuilder, AFrameLimitReservesNoMoreThanABoundedChunk) {
    // 100,000 frames of cobrotoxin's 19,385 atoms would be 31 GB of rows: the limit reserves a
    // bounded chunk, and frames past it still go in.
    FrameChunkBuilder b(19385, 100000);
    b.include_velocities = b.include_forces = true;
    b.reset(19385, 100000);
    EXPECT_LE(b.coords_capacity(), std::size_t{1} << 22);
    for (int f = 0; f < 300; ++f) {
        fill(b.start_frame(FrameBox::orthorhombic(1, 1, 1), float(f)), float(f));
        b.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
    }
    const FrameChunk c = b.finish_take();
    EXPECT_EQ(c.n_frames, 300u);
    EXPECT_EQ(c.frame(299)[0][0], 299.0f);
}

TEST(FrameChunkBuilder, ReclaimAdoptsSelectedAtomCount) {
    FrameChunkBuilder b(10, 2);
    FrameChunk c;
    c.n_atoms = 3;
    b.reclaim(std::move(c));
    EXPECT_EQ(b.n_atoms(), 3u);
}

TEST(FrameChunkBuilder, OverwriteFramesSkipZeroingButKeepTheChunkExact) {
    FrameChunkBuilder b(4, 2);
    for (int round = 0; round < 3; ++round) {
        b.reset(round == 2 ? 2 : 4, 2);  // a smaller frame in the last round
        const std::size_t n = b.n_atoms();
        for (int f = 0; f < 2; ++f) {
            auto rows = b.start_frame_overwrite(FrameBox::none(), std::nullopt);
            ASSERT_EQ(rows.size(), n);
            for (auto& r : rows) r = {float(round), float(f), 0.0f, 1.0f};
        }
        EXPECT_EQ(b.coords().size(), 2 * n);
        FrameChunk c = b.finish_take();
        ASSERT_EQ(c.coords.size(), 2 * n);
        EXPECT_EQ(c.coords.back(), (Row4{float(round), 1.0f, 0.0f, 1.0f}));
        b.reclaim(std::move(c));
    }
    // Plain start_frame on reused memory still hands out zeroed rows.
    b.reset(4, 2);
    auto rows = b.start_frame(FrameBox::none(), std::nullopt);
    for (const auto& r : rows) EXPECT_EQ(r, (Row4{0, 0, 0, 0}));
}

}  // namespace frame_test
