// Launchers over a real trajectory that no one here wrote: the NAMD silicon nitride cell of the
// MDAnalysisTests data (5545 atoms, a triclinic cell with gamma = 60 degrees), read through the DCD
// reader. Group centres, a triclinic Hausdorff distance between the silicon and nitrogen atoms,
// cell volumes and imaging into the cell are compared with host computations on the same frame.

#include <Eigen/Dense>

#include "launcher_fixture.hpp"
#include "quor_io/dcd.hpp"

namespace launch_real_data_test {

namespace {

using namespace launcher_test;

struct Cell {
    std::size_t n_atoms = 0, n_frames = 0;
    std::vector<Float4> coords;
    std::vector<Float4> cell, inv;  // three rows per frame
};

std::optional<Cell> read_cell() {
    const auto path = quor_test::mdanalysis_data_file("SiN_tric_namd.dcd");
    if (!path) return std::nullopt;
    auto reader = quor_io::DcdReader::open(*path);
    quor_core::FrameChunkBuilder builder(reader->n_atoms(), 4);
    reader->read_chunk(4, builder);
    const quor_core::FrameChunk chunk = builder.finish_take();
    Cell w;
    w.n_atoms = chunk.n_atoms;
    w.n_frames = chunk.coords.size() / chunk.n_atoms;
    w.coords = quor_gpu::convert_coords(chunk.coords);
    for (const quor_core::FrameBox& box : chunk.box) {
        Eigen::Matrix3d m;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m(r, c) = box.kind == quor_core::FrameBox::Kind::Triclinic ? box.matrix[r][c] : 0.0;
        if (box.kind == quor_core::FrameBox::Kind::Orthorhombic) m = Eigen::Vector3d(box.lengths[0], box.lengths[1], box.lengths[2]).asDiagonal();
        const Eigen::Matrix3d mi = m.inverse();
        for (int r = 0; r < 3; ++r) {
            w.cell.push_back(Float4{float(m(r, 0)), float(m(r, 1)), float(m(r, 2)), 0});
            w.inv.push_back(Float4{float(mi(r, 0)), float(mi(r, 1)), float(mi(r, 2)), 0});
        }
    }
    return w;
}

TEST_F(Launchers, RealTriclinicCellThroughTheLaunchers) {
    const auto box = read_cell();
    if (!box) GTEST_SKIP() << "MDAnalysisTests data file SiN_tric_namd.dcd missing";
    const Cell& w = *box;
    ASSERT_EQ(w.n_atoms, 5545u);
    ASSERT_EQ(w.n_frames, 1u);
    ASSERT_EQ(w.cell.size(), 3u);
    EXPECT_NEAR(w.cell[1].x, 38.3931f * 0.5f, 0.05f);  // b at 60 degrees from a

    // Groups of five consecutive atoms with alternating weights (an arbitrary but fixed weighting).
    std::vector<std::uint32_t> offsets, idx, set_a, set_b;
    std::vector<float> masses;
    for (std::uint32_t a = 0; a < w.n_atoms; ++a) {
        if (a % 5 == 0) offsets.push_back(a);
        idx.push_back(a);
        masses.push_back(a % 2 == 0 ? 14.007f : 28.0855f);
        if (a % 3 == 0) (a % 2 == 0 ? set_a : set_b).push_back(a);
    }
    offsets.push_back(std::uint32_t(w.n_atoms));
    const std::size_t n_groups = offsets.size() - 1;
    const auto coms = ctx.group_com(w.coords, w.n_atoms, 1, 1.0f, ctx.groups(offsets, idx, 5), ctx.upload_f32(masses));
    ASSERT_EQ(coms.size(), n_groups);
    for (std::size_t g = 0; g < n_groups; g += 17) {
        double c[3] = {}, m = 0;
        for (std::uint32_t a = offsets[g]; a < offsets[g + 1]; ++a) {
            const Float4& p = w.coords[a];
            m += masses[a], c[0] += masses[a] * p.x, c[1] += masses[a] * p.y, c[2] += masses[a] * p.z;
        }
        EXPECT_NEAR(coms[g].x, c[0] / m, 1e-3);
        EXPECT_NEAR(coms[g].y, c[1] / m, 1e-3);
        EXPECT_NEAR(coms[g].z, c[2] / m, 1e-3);
    }

    // Hausdorff distance between two interleaved atom sets under the triclinic image.
    const auto h = ctx.hausdorff_pairs_triclinic(w.coords, w.n_atoms, w.n_frames, select(set_a), select(set_b), w.cell, w.inv);
    for (std::size_t f = 0; f < w.n_frames; ++f) {
        const Float4 *c = &w.cell[3 * f], *r = &w.inv[3 * f];
        auto image_dist = [&](const Float4& p, const Float4& q) {
            const float d[3] = {q.x - p.x, q.y - p.y, q.z - p.z};
            float s[3] = {r[0].x * d[0] + r[1].x * d[1] + r[2].x * d[2], r[0].y * d[0] + r[1].y * d[1] + r[2].y * d[2],
                          r[0].z * d[0] + r[1].z * d[1] + r[2].z * d[2]};
            for (float& v : s) v -= std::round(v);
            const double x = s[0] * c[0].x + s[1] * c[1].x + s[2] * c[2].x, y = s[0] * c[0].y + s[1] * c[1].y + s[2] * c[2].y,
                         z = s[0] * c[0].z + s[1] * c[1].z + s[2] * c[2].z;
            return std::sqrt(x * x + y * y + z * z);
        };
        double worst = 0;
        for (const auto& [from, to] : {std::pair{&set_a, &set_b}, std::pair{&set_b, &set_a}})
            for (std::uint32_t i : *from) {
                double best = 1e30;
                for (std::uint32_t j : *to) best = std::min(best, image_dist(w.coords[f * w.n_atoms + i], w.coords[f * w.n_atoms + j]));
                worst = std::max(worst, best);
            }
        EXPECT_NEAR(h[f], worst, 1e-3);
    }

    // Cell volumes, and every atom imaged into the cell: fractional coordinates in [0, 1).
    const auto vol = ctx.volume_cell(w.cell, w.n_frames);
    const auto mask = ctx.upload_u32(std::vector<std::uint32_t>(w.n_atoms, 1));
    const auto imaged = ctx.image_coords(w.coords, w.n_atoms, w.n_frames, w.cell, w.inv, mask);
    for (std::size_t f = 0; f < w.n_frames; ++f) {
        Eigen::Matrix3d m, mi;
        for (int row = 0; row < 3; ++row) {
            m.row(row) << w.cell[3 * f + row].x, w.cell[3 * f + row].y, w.cell[3 * f + row].z;
            mi.row(row) << w.inv[3 * f + row].x, w.inv[3 * f + row].y, w.inv[3 * f + row].z;
        }
        EXPECT_NEAR(vol[f], std::abs(m.determinant()), 1e-3 * std::abs(m.determinant()));
        for (std::size_t a = 0; a < w.n_atoms; a += 7) {
            const std::size_t e = (f * w.n_atoms + a) * 3;
            const Eigen::RowVector3d frac = Eigen::RowVector3d(imaged[e], imaged[e + 1], imaged[e + 2]) * mi;
            for (int k = 0; k < 3; ++k) {
                EXPECT_GT(frac[k], -1e-4);
                EXPECT_LT(frac[k], 1.0 + 1e-4);
            }
        }
    }
}

}  // namespace

}  // namespace launch_real_data_test
