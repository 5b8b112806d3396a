// Coordinate rewriting and per-atom sums on the host backend, against host computations.

#include "launcher_fixture.hpp"

namespace launch_rewrite_test {

namespace {

using namespace launcher_test;

// Three floats per output atom, as the rewriting launchers return them.
std::vector<float> xyz(const std::vector<Float4>& rows) {
    // w is left out, so a comparison through this helper covers positions alone.
    std::vector<float> out;
    for (const Float4& p : rows) out.insert(out.end(), {p.x, p.y, p.z});
    return out;
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-5f) {
    // A failed ASSERT leaves this helper but not the test that called it. It has to come first,
    // since the loop indexes want by the size of got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST_F(Launchers, RewritingMatchesHostTransforms) {
    const std::size_t n_atoms = 300, n_frames = 2;  // more than one block per frame
    auto coords = random_coords(n_atoms, n_frames, 3);
    // A different w per atom, and 9 in the shifts, would show up in the results if a launcher
    // mixed the fourth component into a position.
    for (std::size_t i = 0; i < coords.size(); ++i) coords[i].w = float(i);  // w never matters
    const std::vector<Float4> shifts = {{1, 2, 3, 9}, {-1, 0, 0.5f, 9}};
    // Row-major quarter turn about z: x' = -y, y' = x. With trans, (1, 0, 0) becomes (1, 3, 3).
    // Read by columns it would turn the other way, so the case also fixes the storage order.
    const float rot[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    const float trans[3] = {1, 2, 3};

    // Pairs a launcher call over the whole chunk with the same operation on one point. host also
    // gets the frame index, because the shift case has one vector per frame.
    struct Case {
        const char* name;
        std::function<std::vector<float>()> run;
        std::function<Float4(const Float4&, std::size_t frame)> host;
    };
    const Case cases[] = {
        {"scale", [&] { return ctx.scale_coords(coords, n_atoms, n_frames, 0.1f); },
         [](const Float4& p, std::size_t) { return Float4{p.x * 0.1f, p.y * 0.1f, p.z * 0.1f}; }},
        {"translate", [&] { return ctx.translate_coords(coords, n_atoms, n_frames, {1, -2, 3}); },
         [](const Float4& p, std::size_t) { return Float4{p.x + 1, p.y - 2, p.z + 3}; }},
        {"shift", [&] { return ctx.shift_coords(coords, n_atoms, n_frames, shifts); },
         [&](const Float4& p, std::size_t f) { return Float4{p.x + shifts[f].x, p.y + shifts[f].y, p.z + shifts[f].z}; }},
        {"transform", [&] { return ctx.transform_coords(coords, n_atoms, n_frames, rot, trans); },
         [](const Float4& p, std::size_t) { return Float4{-p.y + 1, p.x + 2, p.z + 3}; }},
    };
    for (const Case& c : cases) {
        std::vector<Float4> want;
        for (std::size_t f = 0; f < n_frames; ++f)
            for (std::size_t a = 0; a < n_atoms; ++a) want.push_back(c.host(coords[f * n_atoms + a], f));
        // Names the case in any failure raised inside expect_near_all, which would otherwise
        // report just an element number.
        SCOPED_TRACE(c.name);
        expect_near_all(c.run(), xyz(want));
    }
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float zero[3] = {0, 0, 0};
    // Multiplying by 1 and adding 0 loses no bits, so the identity is compared exactly, not within
    // a tolerance.
    EXPECT_EQ(ctx.transform_coords(coords, n_atoms, n_frames, identity, zero), xyz(coords));
}

// Fixes the output order of gathering and replication: frame by frame, then image by image, with
// atoms in selection order inside an image.
TEST_F(Launchers, GatherAndReplicateFollowTheSelection) {
    const std::vector<Float4> coords = {{0, 0, 0, 1}, {1, 1, 1, 1}, {2, 2, 2, 1}, {5, 5, 5, 1}, {6, 6, 6, 1}, {7, 7, 7, 1}};
    const auto sel = select({2, 0, 2});  // an atom twice
    // Entries follow the selection, not the atom index, and a repeated atom is written again. In
    // frame 1 atom 2 is (7, 7, 7) and atom 0 is (5, 5, 5).
    EXPECT_EQ(ctx.gather_selection(coords, 3, 2, sel), (std::vector<float>{2, 2, 2, 0, 0, 0, 2, 2, 2, 7, 7, 7, 5, 5, 5, 7, 7, 7}));

    // Three cell vectors per frame, with different lengths in the two frames.
    const std::vector<Float4> cell = {{10, 0, 0, 0}, {0, 20, 0, 0}, {0, 0, 30, 0},
                                      {11, 0, 0, 0}, {0, 21, 0, 0}, {0, 0, 31, 0}};
    // A single image has zero offset, so replication reduces to a plain gather.
    EXPECT_EQ(ctx.replicate_cell(coords, 3, 2, sel, cell, 1, 1, 1), ctx.gather_selection(coords, 3, 2, sel));
    const auto two = select({0, 1});
    // Per frame: s0, s1, s0 + a, s1 + a.
    EXPECT_EQ(ctx.replicate_cell(coords, 3, 1, two, std::span(cell).first(3), 2, 1, 1),
              (std::vector<float>{0, 0, 0, 1, 1, 1, 10, 0, 0, 11, 1, 1}));
    // Image order: ix slowest, then iy, then iz.
    const auto one = select({0});
    EXPECT_EQ(ctx.replicate_cell(coords, 3, 1, one, std::span(cell).first(3), 1, 2, 2),
              (std::vector<float>{0, 0, 0, 0, 0, 30, 0, 20, 0, 0, 20, 30}));

    expect_no_device_work([&] {
        // Zero images along one axis means no output. The cell buffer still has to fit here: the
        // mismatch case below also asks for zero images but passes six rows for one frame, and
        // expects the error.
        EXPECT_TRUE(ctx.replicate_cell(coords, 3, 1, sel, std::span(cell).first(3), 0, 1, 1).empty());
        EXPECT_TRUE(ctx.gather_selection(coords, 3, 2, select({})).empty());
        EXPECT_TRUE(ctx.shift_coords(coords, 3, 0, {}).empty());  // frames before the length check
        EXPECT_TRUE(ctx.scale_coords(coords, 0, 2, 1.0f).empty());
    });
    expect_mismatch([&] { ctx.replicate_cell(coords, 3, 1, sel, cell, 0, 1, 1); }, "cell vector buffer mismatch");
    // Two frames need two shifts; three are refused too, so the length must match exactly.
    expect_mismatch([&] { ctx.shift_coords(coords, 3, 2, std::vector<Float4>(3)); }, "shift buffer length mismatch");
    expect_clean_failures([&] { ctx.replicate_cell(coords, 3, 2, sel, cell, 2, 1, 1); });
}

TEST_F(Launchers, PerAtomSumsOverFramesAddUpAcrossCalls) {
    const std::size_t n_atoms = 40, n_frames = 6;
    const auto coords = random_coords(n_atoms, n_frames, 8);
    // Atom 3 is listed twice and gets two result slots, one per selection entry.
    const auto sel = select({3, 39, 3, 0});
    const auto all = ctx.rmsf_accum(coords, n_atoms, n_frames, sel);
    const auto mean = ctx.mean_structure_accum(coords, n_atoms, n_frames, sel);
    const std::vector<std::uint32_t> idx = {3, 39, 3, 0};
    for (std::size_t s = 0; s < idx.size(); ++s) {
        double sx = 0, sq = 0;
        for (std::size_t f = 0; f < n_frames; ++f) {
            const Float4& p = coords[f * n_atoms + idx[s]];
            sx += p.x;
            // sum_sq adds the squares of the three axes together, so there is one value per atom
            // and not one per axis. Its larger tolerance below reflects the larger sums.
            sq += double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z;
        }
        EXPECT_NEAR(all.sum_x[s], sx, 1e-4);
        EXPECT_NEAR(all.sum_sq[s], sq, 1e-2);
        // Both launchers must agree to the last bit on the x sum, not merely within rounding.
        EXPECT_EQ(mean.sum_x[s], all.sum_x[s]);
    }
    // Two halves of the chunk, added on the host, equal the whole.
    const auto first = ctx.rmsf_accum(std::span(coords).first(3 * n_atoms), n_atoms, 3, sel);
    const auto second = ctx.rmsf_accum(std::span(coords).subspan(3 * n_atoms), n_atoms, 3, sel);
    for (std::size_t s = 0; s < idx.size(); ++s) EXPECT_NEAR(first.sum_z[s] + second.sum_z[s], all.sum_z[s], 1e-4);

    expect_no_device_work([&] {
        const auto none = ctx.rmsf_accum(coords, n_atoms, n_frames, select({}));
        EXPECT_TRUE(none.sum_x.empty() && none.sum_sq.empty());
        // Zero frames gives empty vectors, not zeros for the four selected atoms.
        EXPECT_TRUE(ctx.mean_structure_accum(coords, n_atoms, 0, sel).sum_x.empty());
    });
}

}  // namespace

}  // namespace launch_rewrite_test
