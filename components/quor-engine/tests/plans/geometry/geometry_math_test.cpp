/*
 * Checks the shared geometry helpers directly, without a plan around them: box and cell rows per
 * frame, the dihedral of four points, the weighted Kabsch fit and the merged atom list of two
 * selections. Expected values are worked out by hand from short inputs. Box cases go through
 * chunks that carry boxes and no atoms, and refusals are recognised by their message text. The
 * Kabsch cases use a determinant to tell a rotation from a reflection.
 */
#include "quor_engine/plans/geometry/geometry_math.hpp"

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_core/error.hpp"

namespace quor_engine::plans {
namespace plans_geometry_geometry_math_test {
namespace {

using testing::expect_mismatch;
using testing::row;

// The frame count is read before the move; taken afterwards it would come from a moved-from
// vector.
quor_core::FrameChunk chunk_with_boxes(std::vector<quor_core::FrameBox> boxes) {
    quor_core::FrameChunk c;
    c.n_atoms = 0;
    c.n_frames = boxes.size();
    c.box = std::move(boxes);
    return c;
}

TEST(GeometryMath, BoxRowsAndCellRows) {
    using quor_core::FrameBox;
    const auto c = chunk_with_boxes({FrameBox::orthorhombic(10, 20, 30),
                                     FrameBox::triclinic({{{10, 0, 0}, {5, 10, 0}, {0, 0, 8}}})});
    // Without pbc each frame yields a zero row and the box kind does not matter, so the triclinic
    // frame passes here and fails in the next check.
    EXPECT_EQ(chunk_boxes(c, false), (std::vector<Row4>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
    expect_mismatch([&] { chunk_boxes(c, true); }, "orthorhombic box required for PBC");
    EXPECT_EQ(chunk_boxes(chunk_with_boxes({FrameBox::orthorhombic(1, 2, 3)}), true),
              (std::vector<Row4>{{1, 2, 3, 0}}));

    // Three rows per frame, so row k of frame f is at 3 * f + k: index 4 is the second vector of
    // the triclinic frame.
    const CellRows m = chunk_cell_mats(c);
    ASSERT_EQ(m.cell.size(), 6u);
    EXPECT_EQ(m.cell[1], (Row4{0, 20, 0, 0}));
    EXPECT_EQ(m.inv[2], (Row4{0, 0, 1.0f / 30, 0}));
    EXPECT_EQ(m.cell[4], (Row4{5, 10, 0, 0}));
    EXPECT_FLOAT_EQ(m.inv[3][0], 0.1f);
    // For the rows (10, 0, 0) and (5, 10, 0) the inverse holds -5 / (10 * 10) = -0.05 below the
    // diagonal.
    EXPECT_FLOAT_EQ(m.inv[4][0], -0.05f);

    expect_mismatch([] { chunk_cell_mats(chunk_with_boxes({FrameBox::none()})); }, "box vectors required");
    expect_mismatch([] { chunk_cell_mats(chunk_with_boxes({FrameBox::orthorhombic(1, 0, 1)})); },
                    "image requires nonzero box lengths");
    // The second vector is twice the first, so the determinant is 0 although no vector is zero.
    expect_mismatch([] { chunk_cell_mats(chunk_with_boxes({FrameBox::triclinic({{{1, 0, 0}, {2, 0, 0}, {0, 0, 1}}})})); },
                    "box matrix not invertible");
}

TEST(GeometryMath, DihedralValue) {
    const Vec3d p0{1, 0, 0}, p1{0, 0, 0}, p2{0, 0, 1};
    const double c = std::cos(-M_PI / 6), s = std::sin(-M_PI / 6);
    const Vec3d p3{c, s, 1};  // -30 degrees
    EXPECT_NEAR(dihedral_value(p0, p1, p2, p3, false, nullptr, 0, true, false), -30.0, 1e-4);
    // The last flag moves negative angles up by a full turn, -30 + 360 = 330; the flag before it
    // picks degrees or radians.
    EXPECT_NEAR(dihedral_value(p0, p1, p2, p3, false, nullptr, 0, true, true), 330.0, 1e-4);
    EXPECT_NEAR(dihedral_value(p0, p1, p2, p3, false, nullptr, 0, false, true), 2 * M_PI - M_PI / 6, 1e-6);
    EXPECT_TRUE(std::isnan(dihedral_value(p0, p1, p1, p3, false, nullptr, 0, true, false)));  // no axis

    // Across a boundary: p3 sits one box length away in x.
    const auto ch = chunk_with_boxes({quor_core::FrameBox::orthorhombic(10, 10, 10)});
    EXPECT_NEAR(dihedral_value(p0, p1, p2, {c + 10, s, 1}, true, &ch, 0, true, false), -30.0, 1e-4);
    const auto none = chunk_with_boxes({quor_core::FrameBox::none()});
    expect_mismatch([&] { dihedral_value(p0, p1, p2, p3, true, &none, 0, true, false); },
                    "orthorhombic box required for PBC");
}

// Expansion along the first row: +1 for a proper rotation, -1 for a reflection.
double det(const Mat3d& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

TEST(GeometryMath, KabschRecoversAKnownRotationAndTranslation) {
    const std::vector<Row4> a{row(1, 0, 0), row(0, 2, 0), row(0, 0, 3), row(1, 1, 1), row(-1, 0.5, 2)};
    // b = R a + (5, -2, 1) with R a 90-degree turn about z.
    std::vector<Row4> b;
    for (const Row4& p : a) b.push_back(row(-p[1] + 5, p[0] - 2, p[2] + 1));
    // The fit is exact, so uneven weights shift both centroids but leave the rotation and the
    // recovered translation unchanged.
    const std::vector<float> w{1, 2, 3, 4, 5};
    const KabschFit fit = kabsch_rotation_weighted(a, b, std::span<const float>(w));
    const Mat3d want{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(fit.rotation[r][c], want[r][c], 1e-9);
    const Vec3d moved = mat_vec(fit.rotation, fit.centroid_a);
    EXPECT_NEAR(fit.centroid_b[0] - moved[0], 5, 1e-9);
    EXPECT_NEAR(fit.centroid_b[1] - moved[1], -2, 1e-9);

    // Mirror image: still a proper rotation.
    std::vector<Row4> mirror;
    for (const Row4& p : a) mirror.push_back(row(p[0], p[1], -p[2]));
    EXPECT_NEAR(det(kabsch_rotation_weighted(a, mirror, std::nullopt).rotation), 1.0, 1e-9);

    // Unequal lengths pair the first min(n) points; the extra point of `b` is ignored.
    std::vector<Row4> longer = b;
    // Were this far point paired or counted in a centroid, the rotation would no longer be the
    // plain quarter turn.
    longer.push_back(row(100, 100, 100));
    const KabschFit same = kabsch_rotation_weighted(a, longer, std::nullopt);
    EXPECT_NEAR(same.rotation[0][1], -1, 1e-9);
}

TEST(GeometryMath, KabschDegenerateInputs) {
    const KabschFit empty = kabsch_rotation_weighted({}, {}, std::nullopt);
    EXPECT_EQ(empty.rotation, identity3());
    EXPECT_EQ(empty.centroid_a, (Vec3d{0, 0, 0}));

    const std::vector<Row4> a{row(1, 2, 3), row(4, 5, 6)};
    // A total weight of zero must not be divided by: the centroids stay at the origin and the
    // rotation is still proper, not NaN.
    const std::vector<float> zero{0, 0};
    const KabschFit z = kabsch_rotation_weighted(a, a, std::span<const float>(zero));
    EXPECT_EQ(z.centroid_a, (Vec3d{0, 0, 0}));
    EXPECT_EQ(z.centroid_b, (Vec3d{0, 0, 0}));
    EXPECT_NEAR(det(z.rotation), 1.0, 1e-12);
    EXPECT_NEAR(det(rotation_from_cov(std::array<float, 9>{})), 1.0, 1e-12);
}

TEST(GeometryMath, UnionLayout) {
    const std::vector<std::uint32_t> a{4, 2, 4}, b{2, 7};
    const PairwiseIoLayout l = build_pairwise_io_layout(a, b);
    // Atoms keep the order of first appearance, a before b, without repeats. The position lists
    // keep the length of their selection: both 4s of `a` map to slot 0, and the 2 of `b` reuses
    // slot 1.
    EXPECT_EQ(l.atoms, (std::vector<std::uint32_t>{4, 2, 7}));
    EXPECT_EQ(l.positions_a, (std::vector<std::size_t>{0, 1, 0}));
    EXPECT_EQ(l.positions_b, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace plans_geometry_geometry_math_test
}  // namespace quor_engine::plans
