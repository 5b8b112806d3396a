// Superposition, imaging and the trajectory form of rewriting plans on small hand-built frames.

#include <bit>
#include <cmath>
#include <limits>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/geometry/randomize.hpp"
#include "quor_engine/plans/geometry/cell.hpp"
#include "quor_engine/plans/geometry/set_dihedral.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/transform.hpp"
#include "quor_engine/plans/geometry/structure.hpp"

namespace quor_engine::plans {
namespace plans_geometry_transform_test {
namespace {

using namespace testing;
using quor_core::FrameBox;

// A bent four-atom molecule, turned about z by `angle` and moved by `shift`.
Frame molecule(double angle, Vec3d shift, float time = 0.0f) {
    // The four points don't lie in one plane, so the shape differs from its mirror image and a fit
    // over all four has a single best rotation.
    const std::vector<Vec3d> base{{0, 0, 0}, {1.5, 0, 0}, {1.5, 1.2, 0.3}, {-0.4, 0.9, 1.1}};
    Frame f;
    const double c = std::cos(angle), s = std::sin(angle);
    // The turn about z mixes x and y and leaves z alone, and the shift is added after it. For an
    // angle of 0 and no shift, c is 1 and s is 0, so the rows equal `base`.
    for (const Vec3d& p : base) f.rows.push_back(row(c * p[0] - s * p[1] + shift[0], s * p[0] + c * p[1] + shift[1], p[2] + shift[2]));
    f.box = FrameBox::orthorhombic(30, 30, 30);
    f.time = time;
    return f;
}

std::vector<Frame> three_frames() {
    // Frame 0 is neither turned nor moved, so it equals the topology coordinates that the
    // superposition tests give to `make_system`. Tests may therefore take either one as the
    // reference and expect the same numbers. The times 0, 1 and 2 let a test check frame order.
    return {molecule(0.0, {0, 0, 0}, 0), molecule(0.7, {2, -1, 3}, 1), molecule(-1.2, {-5, 4, 0.5}, 2)};
}

TEST(Superposition, FitsEveryFrameBackOntoTheReference) {
    const System s = make_system(4, {12, 1, 16, 1}, molecule(0.0, {0, 0, 0}).rows);
    // Both sources of the reference, the first frame and the system's own coordinates, hold the
    // same positions here, so one set of expected values serves both passes.
    for (const bool frame0 : {false, true}) {
        SuperposePlan plan(sel({0, 1, 2, 3}), frame0, true, false);
        const auto coords = series(run(plan, s, three_frames()));
        // Coordinates come back flat: frame first, then atom, then axis, so atom a of frame f
        // starts at (f * 4 + a) * 3.
        ASSERT_EQ(coords.size(), 3u * 4 * 3);
        const Frame ref = molecule(0.0, {0, 0, 0});
        for (std::size_t f = 0; f < 3; ++f)
            for (std::size_t a = 0; a < 4; ++a)
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(coords[(f * 4 + a) * 3 + k], ref.rows[a][k], 1e-5);
    }

    // The records: the rotation undoes the turn about z, and the first frame-0 record is the identity.
    AlignPlan align(sel({0, 1, 2}), true, false, false);
    // A record has twelve values: a 3x3 rotation stored row by row in columns 0 to 8, then the
    // translation in columns 9 to 11.
    const auto m = matrix(run(align, s, three_frames()));
    ASSERT_EQ(m.rows, 3u);
    ASSERT_EQ(m.cols, 12u);
    // The indices 0, 4 and 8 are the diagonal of the rotation. The test `i < 9` keeps the
    // translation out, so columns 9 to 11 are expected to be 0.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(m.data[i], (i % 4 == 0 && i < 9) ? 1 : 0, 1e-6);
    // Frame 1 was turned by 0.7, whose matrix has the first row (cos, -sin, 0). The record holds
    // the inverse, so the sine in column 1 is positive; a minus sign here would mean the matrix
    // turns the reference onto the frame instead.
    EXPECT_NEAR(m.data[12 + 0], std::cos(0.7), 1e-6);
    EXPECT_NEAR(m.data[12 + 1], std::sin(0.7), 1e-6);

    RotationMatrixPlan rot(sel({0, 1, 2}), true, false);
    const auto r = matrix(run(rot, s, three_frames()));
    ASSERT_EQ(r.cols, 9u);
    // The comparison is exact, not within a tolerance: this plan must give the same nine floats as
    // the first nine columns of the align record for the same selection and reference.
    for (std::size_t f = 0; f < 3; ++f)
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(r.data[9 * f + i], m.data[12 * f + i]);

    // A second run of the same object gives the same records.
    EXPECT_EQ(matrix(run(align, s, three_frames())).data, m.data);
}

TEST(Superposition, TranslationOnlyEmptySelectionsAndNoFrames) {
    const System s = make_system(4, {2, 1, 1, 0}, molecule(0.0, {0, 0, 0}).rows);
    AlignPlan norotate(sel({0, 1}), false, true, true);
    const auto m = matrix(run(norotate, s, {molecule(0.0, {1, 2, 3})}));
    // With rotation turned off, the nine rotation values are the identity exactly, so no tolerance
    // is allowed.
    EXPECT_EQ(std::vector<float>(m.data.begin(), m.data.begin() + 9), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // All atoms were moved by (1, 2, 3), so the weighted centre moves by the same amount whatever
    // the masses, and the translation back to the reference is (-1, -2, -3).
    EXPECT_NEAR(m.data[9], -1, 1e-6);
    EXPECT_NEAR(m.data[10], -2, 1e-6);
    EXPECT_NEAR(m.data[11], -3, 1e-6);

    // With no atoms to fit on, the plan passes the coordinates through unchanged, bit for bit in
    // value, rather than failing or dividing by a zero weight.
    SuperposePlan empty(sel({}), false, false, false);
    const Frame f = molecule(0.3, {1, 1, 1});
    const auto coords = series(run(empty, s, {f}));
    for (std::size_t a = 0; a < 4; ++a)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(coords[a * 3 + k], f.rows[a][k]);

    AlignPlan none(sel({0}), true, false, false);
    // A run over no frames still gives a matrix with its column count set, so a caller can rely on
    // the shape when there are zero rows.
    const auto z = matrix(run(none, s, {}));
    EXPECT_EQ(z.rows, 0u);
    EXPECT_EQ(z.cols, 12u);
    RotationMatrixPlan rot(sel({0}), true, false);
    EXPECT_EQ(matrix(run(rot, s, {})).cols, 9u);

    AlignPlan topology(sel({0}), false, false, false);
    // This system is built without coordinates, so a plan that takes its reference from the
    // topology has nothing to fit to and the run fails.
    expect_mismatch([&] { run(topology, make_system(4), {f}); }, "no topology reference coords");
    AlignPlan frame0(sel({0}), true, false, false);
    // The same system works once the reference is the first frame, because the topology
    // coordinates are then not needed.
    EXPECT_EQ(matrix(run(frame0, make_system(4), {f})).rows, 1u);
}

TEST(Imaging, WrapsSelectedAtomsIntoTheCell) {
    const System s = make_system(4);
    // The z length is 0, which means no wrapping on that axis: z = -0.5 stays as it is. On the
    // others 10 becomes 0 (the upper edge belongs to the next cell), -0.5 becomes 9.5 and 25
    // becomes 5.
    Frame f{{row(10, 3, -0.5), row(-0.5, 25, 4), row(-0.5, 25, 4), row(1, 2, 3)}, FrameBox::orthorhombic(10, 10, 0), std::nullopt};
    // Atom 9 does not exist in this four-atom system and is passed over without an error. Atom 2
    // has the same position as atom 1 but is not selected, so the pair shows wrapped and copied
    // values side by side.
    ImagePlan plan(sel({0, 1, 9}));
    const auto out = series(run(plan, s, {f}));
    EXPECT_EQ(out, (std::vector<float>{0, 3, -0.5, 9.5, 5, 4, -0.5, 25, 4, 1, 2, 3}));

    // Triclinic: 1.5 a + 0.25 b -> 0.5 a + 0.25 b, and -0.5 c -> 0.5 c.
    const quor_core::Mat3f h{{{10, 0, 0}, {3, 8, 0}, {0, 0, 9}}};
    auto at = [&](double sa, double sb, double sc) {
        // Turns fractional coordinates into a position, using the rows of `h` as the cell vectors.
        // For example (1.5, 0.25, 0) gives x = 15 + 0.75 = 15.75 and y = 2, and its wrapped image
        // (0.5, 0.25, 0) has x = 5.75 with the same y.
        return row(sa * 10 + sb * 3, sb * 8, sc * 9);
    };
    Frame t{{at(1.5, 0.25, 0), at(0, 0, -0.5), at(0.2, 0.3, 0.4), at(0, 0, -0.5)}, FrameBox::triclinic(h), std::nullopt};
    ImagePlan tri(sel({0, 1, 2}));
    const auto w = series(run(tri, s, {t}));
    const std::vector<Row4> want{at(0.5, 0.25, 0), at(0, 0, 0.5), at(0.2, 0.3, 0.4), at(0, 0, -0.5)};
    for (std::size_t a = 0; a < 4; ++a)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[a * 3 + k], want[a][k], 1e-5) << a << " " << k;
    EXPECT_EQ(w[9], t.rows[3][0]);  // not selected: copied bit for bit

    ImagePlan empty(sel({}));
    // The box is required even when no atom is selected. The first frame has one, so the error
    // comes from the second: the check is made per frame, not just at the start.
    expect_mismatch([&] { run(empty, s, {f, {f.rows, FrameBox::none(), std::nullopt}}); }, "image requires box vectors");
    ImagePlan singular(sel({0}));
    // The first two cell vectors are equal, so the determinant is 0 and positions can't be turned
    // into fractional coordinates.
    expect_mismatch([&] { run(singular, s, {{f.rows, FrameBox::triclinic({{{1, 0, 0}, {1, 0, 0}, {0, 0, 1}}}), std::nullopt}}); },
                    "box matrix not invertible");
}

// The wrap rule itself, with the shortcut for values already in [0, L): a result that rounds to L
// (a tiny negative value) is the image at 0, so every wrapped value lies in [0, L).
float wrapped(float v, double len) {
    const double d = v;
    // Values already inside are returned with their bits untouched. That includes -0.0, since -0.0
    // >= 0.0 holds, so its sign is kept. Writing the test as !(len > 0.0) also catches a NaN
    // length.
    if (!(len > 0.0) || (d >= 0.0 && d < len)) return v;
    // The arithmetic is done in double and rounded to float once at the end. For v = 25 and len =
    // 10, floor(2.5) is 2 and the result is 5; for v = -0.5, floor gives -1 and the result is 9.5.
    const float w = static_cast<float>(d - std::floor(d / len) * len);
    // An infinite input ends as infinity minus infinity, which is NaN. It must leave here, because
    // the range test below is false for NaN and would turn it into 0.
    if (std::isnan(w)) return w;
    // For v = -1e-30 and len = 10 the sum rounds to 10.0f, which is outside the half-open range,
    // so 0 is returned in its place.
    return (w >= 0.0f && static_cast<double>(w) < len) ? w : 0.0f;
}

TEST(Imaging, BoundaryValuesFollowTheRuleBitForBit) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float below = std::nextafter(7.3f, 0.0f), above = std::nextafter(7.3f, 100.0f);
    // The values straddle the edge of the 7.3 box: `below` stays as it is, 7.3f becomes 0 and
    // `above` becomes a tiny positive remainder. The rest cover signed zeros, whole multiples,
    // huge values, infinities and NaN.
    const std::vector<float> values{0.0f, -0.0f, below, 7.3f, above, -1e-30f, 1e-30f, -7.3f, 14.6f, 1e9f, -1e9f, inf, -inf, nan};
    // Every value on every axis, against a box with one fractional, one integral and one zero length.
    std::vector<Row4> rows;
    for (const float x : values)
        for (const float y : values) rows.push_back({x, y, x, 1.0f});
    const std::vector<std::uint32_t> all = [&] {
        std::vector<std::uint32_t> v(rows.size());
        for (std::uint32_t i = 0; i < v.size(); ++i) v[i] = i;
        return v;
    }();
    const System s = make_system(rows.size());
    const FrameBox box = FrameBox::orthorhombic(7.3f, 10.0f, 0.0f);
    ImagePlan plan(sel(all));
    const auto out = series(run(plan, s, {{rows, box, std::nullopt}}));
    ASSERT_EQ(out.size(), rows.size() * 3);
    // The lengths are read back from the box, so x uses the float 7.3f widened to double and not
    // the double 7.3. This makes the input 7.3f exactly one cell length, as the expected result 0
    // needs.
    const double len[3] = {box.lengths[0], box.lengths[1], box.lengths[2]};
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            const float want = wrapped(rows[i][k], len[k]);
            const float got = out[3 * i + k];
            // NaN never compares equal, even to itself, so it is tested apart. Its sign and
            // payload bits are left open.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << i << " " << k;
            } else {
                // Bits are compared because EXPECT_EQ on floats treats -0.0 and 0.0 as equal,
                // which would hide a lost or an invented sign.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                    << rows[i][k] << " on axis " << k << " gave " << got;
            }
        }
}

TEST(Imaging, LargeOutputGrownChunkByChunkKeepsEveryFrame) {
    // Enough atoms that the list passes several megabytes while it grows one frame at a time.
    constexpr std::size_t n = 250'000;
    const System s = make_system(n);
    std::vector<Frame> frames;
    for (int f = 0; f < 4; ++f) {
        Frame fr{{}, FrameBox::orthorhombic(20, 20, 20), std::nullopt};
        fr.rows.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            fr.rows.push_back(row(static_cast<double>(i % 97) - 30.0 + f, static_cast<double>(i % 13), -1.0 * f));
        frames.push_back(std::move(fr));
    }
    ImagePlan plan(sel({0, 5, n - 1}));
    // One frame is 250,000 * 3 floats, or 3 MB, so the four frames build up a 12 MB list in steps.
    const auto out = series(run(plan, s, frames, 1));
    ASSERT_EQ(out.size(), 4 * n * 3);
    for (std::size_t f = 0; f < 4; ++f)
        for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{5}, n / 2, n - 1}) {
            // Atoms 1 and n / 2 are not selected and must come through unwrapped. Atom 0 starts at
            // x = -30 and becomes 10 in the cell of 20, while atom 1 keeps its -29.
            const bool selected = i == 0 || i == 5 || i == n - 1;
            for (int k = 0; k < 3; ++k) {
                const float v = frames[f].rows[i][k];
                EXPECT_EQ(out[(f * n + i) * 3 + k], selected ? wrapped(v, 20.0) : v) << f << " " << i << " " << k;
            }
        }
}

TEST(TrajectoryOutput, CollectsBoxesAndTimesBesideTheCoordinates) {
    const System s = make_system(4, {}, molecule(0.0, {0, 0, 0}).rows);
    std::vector<Frame> frames = three_frames();
    // One triclinic box between two orthorhombic ones shows that each frame keeps its own box and
    // its kind.
    frames[1].box = FrameBox::triclinic({{{30, 0, 0}, {0, 30, 0}, {5, 0, 30}}});
    ImageTrajectoryPlan plan(sel({0}));
    const auto out = std::get<executor::TrajectoryOutput>(run(plan, s, frames, 2));
    EXPECT_EQ(out.n_frames, 3u);
    EXPECT_EQ(out.n_atoms, 4u);
    EXPECT_EQ(out.coords.size(), 3u * 4 * 3);
    EXPECT_EQ(out.box, (std::vector<FrameBox>{frames[0].box, frames[1].box, frames[2].box}));
    EXPECT_EQ(out.time_ps, (std::vector<float>{0, 1, 2}));

    // Without times, and over no frames; a second run holds only its own frames.
    for (Frame& f : frames) f.time.reset();
    const auto untimed = std::get<executor::TrajectoryOutput>(run(plan, s, {frames[0]}));
    // Frames without times give an empty time list, not a list of zeros, so a reader of the output
    // must check for that before indexing it by frame.
    EXPECT_TRUE(untimed.time_ps.empty());
    EXPECT_EQ(untimed.n_frames, 1u);
    const auto empty = std::get<executor::TrajectoryOutput>(run(plan, s, {}));
    EXPECT_EQ(empty.n_frames, 0u);
    // The atom count is set even though no frame was read, so it can't depend on frame data.
    EXPECT_EQ(empty.n_atoms, 4u);
    EXPECT_TRUE(empty.coords.empty() && empty.box.empty());

    SuperposeTrajectoryPlan sup(sel({0, 1, 2, 3}), false, false, false);
    const auto fitted = std::get<executor::TrajectoryOutput>(run(sup, s, three_frames(), 1));
    EXPECT_EQ(fitted.n_frames, 3u);
    // Index 27 is frame 2, atom 1, x. The reference has 1.5 there, so the last frame was fitted
    // back.
    EXPECT_NEAR(fitted.coords[3 * 4 * 2 + 3], 1.5, 1e-5);
}

// Frames without a count, as an XTC file gives them, with the reader's guess of how many.
class GuessingReader final : public quor_io::TrajReader {
public:
    GuessingReader(std::vector<Frame> frames, std::size_t n_atoms, std::optional<std::size_t> guess)
        : inner_(std::move(frames), n_atoms), guess_(guess) {}
    std::size_t n_atoms() const override { return inner_.n_atoms(); }
    // An exact count is withheld here and the guess goes out through the separate estimate, so a
    // plan that needs a true count can't mistake one for the other.
    std::optional<std::size_t> n_frames_hint() const override { return std::nullopt; }
    std::optional<std::size_t> n_frames_estimate() const override { return guess_; }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override {
        // Reading is left wholly to the inner reader, so the guess has no influence on the frames
        // delivered, and differences in output can come only from how a plan uses it.
        return inner_.read_chunk(max_frames, out);
    }

private:
    FramesReader inner_;
    std::optional<std::size_t> guess_;
};

// The coordinates of a trajectory-sized output, whatever its kind.
const std::vector<float>& output_values(const executor::PlanOutput& out) {
    // The result refers into `out`, so `out` must outlive it. An output of any other kind makes
    // the std::get below throw.
    if (const auto* t = std::get_if<executor::TrajectoryOutput>(&out)) return t->coords;
    return std::get<executor::Series>(out).values;
}

// Every plan whose output grows with the trajectory gives the same values whether the reader's
// guess of its frames is short, right or long, or absent; a right guess is made room for at once.
TEST(TrajectoryOutput, RoomFromTheReadersGuessOfItsFrames) {
    const System s = make_system(4, {12, 1, 16, 1}, molecule(0.0, {0, 0, 0}).rows);
    const CenterTarget origin{CenterTarget::Mode::Origin, {}};
    // The plans are different types, so each is passed as a factory to a generic callable. `check`
    // builds a new plan for each run, which keeps state from one guess out of the next.
    const auto each_plan = [&](auto&& check) {
        check("ImagePlan", [&] { return ImagePlan(sel({0, 2})); });
        check("AutoImagePlan", [&] { return AutoImagePlan(sel({0, 1})); });
        check("SuperposePlan", [&] { return SuperposePlan(sel({0, 1, 2, 3}), false, true, false); });
        check("CenterTrajectoryPlan", [&] { return CenterTrajectoryPlan(sel({0, 1}), origin, false); });
        // Two of four atoms are kept, so a frame yields 6 floats and not 12. Room must be worked
        // out from the atoms written, not from those in the system.
        check("StripTrajectoryPlan", [&] { return StripTrajectoryPlan(sel({1, 3})); });
        // This one goes the other way: 2 atoms in 2 * 1 * 2 copies make 24 floats a frame, twice
        // the size of the input frame.
        check("ReplicateCellPlan", [&] { return ReplicateCellPlan(sel({0, 3}), {2, 1, 2}); });
        check("TranslatePlan", [&] { return TranslatePlan({1.0f, -2.0f, 0.5f}); });
        check("ImageTrajectoryPlan", [&] { return ImageTrajectoryPlan(sel({0})); });
        check("RunningAverageTrajectoryPlan", [&] { return RunningAverageTrajectoryPlan(sel({0, 1, 2}), 2); });
    };
    each_plan([&](const char* name, auto make) {
        SCOPED_TRACE(name);
        auto counted = make();
        // This must be a copy. The output of `run` is a temporary, and a reference into it would
        // dangle after this statement.
        const std::vector<float> want = output_values(run(counted, s, three_frames(), 1));
        ASSERT_FALSE(want.empty());
        // There are three frames, so the guesses are absent, short (1), right (3) and long (40).
        for (const std::optional<std::size_t> guess : {std::optional<std::size_t>(), std::optional<std::size_t>(1),
                                                       std::optional<std::size_t>(3), std::optional<std::size_t>(40)}) {
            auto plan = make();
            GuessingReader reader(three_frames(), s.n_atoms(), guess);
            const executor::PlanOutput out = executor::Executor(s).with_chunk_frames(1).run_plan(plan, reader);
            const std::vector<float>& got = output_values(out);
            EXPECT_EQ(got, want) << "guess " << guess.value_or(0);
            if (guess == std::optional<std::size_t>(3)) {
                // Equal capacity and size show that room was made once and exactly. The other
                // guesses have no such promise, so only their values are checked.
                EXPECT_EQ(got.capacity(), got.size());
            }
        }
    });
}

// A five-atom chain 0-1-2-3-4 with the dihedral 0-1-2-3 at `phi` degrees; atom 4 hangs off atom 3.
Frame chain(double phi) {
    const double r = phi * M_PI / 180;
    // Atoms 1 and 2 lie on the z axis, which is the axis of the dihedral. Atom 0 points along +x
    // and marks zero, so the direction of atom 3 in the xy plane is phi itself.
    return {{row(1, 0, 0), row(0, 0, 0), row(0, 0, 1.5), row(std::cos(r), std::sin(r), 1.5),
             row(std::cos(r), std::sin(r), 2.5)},
            FrameBox::orthorhombic(20, 20, 20), 0.0f};
}

float measured(const System& s, const std::vector<float>& coords) {
    Frame f;
    // Only the first 15 values are read, which is one frame of the chain. To measure a later
    // frame, a caller has to pass a list that starts there.
    for (std::size_t a = 0; a < 5; ++a) f.rows.push_back(row(coords[3 * a], coords[3 * a + 1], coords[3 * a + 2]));
    DihedralPlan d(sel({0}), sel({1}), sel({2}), sel({3}), false, false, true, false);
    return series(run(d, s, {f}))[0];
}

TEST(DihedralSetting, TurnsOntoTheTargetTheShortWay) {
    const System s = make_system(5);
    // From 170 to -170 the plain difference is -340 degrees, which is the same turn as +20. Atom 4
    // is among the moved atoms, so it turns along with atom 3.
    SetDihedralPlan set(sel({0}), sel({1}), sel({2}), sel({3}), sel({3, 4}), -170.0, false, false, true, true);
    const auto out = series(run(set, s, {chain(170.0)}));
    EXPECT_NEAR(measured(s, out), -170.0f, 1e-4);
    // The first nine values are atoms 0 to 2, which are not in the moved group and must be exactly
    // as read.
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 9), (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0, 1.5}));
    EXPECT_NEAR(out[14], 2.5, 1e-6);  // atom 4 keeps its height on the axis

    SetDihedralPlan same(sel({0}), sel({1}), sel({2}), sel({3}), sel({3, 4}), 60.0, false, false, true, false);
    const Frame at60 = chain(60.0);
    const auto kept = series(run(same, s, {at60}));
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(kept[i], at60.rows[i / 3][i % 3], 1e-6);

    // The moved group names only atom 7, which a five-atom system lacks, so nothing turns even
    // though the dihedral is not at its target.
    SetDihedralPlan none(sel({0}), sel({1}), sel({2}), sel({3}), sel({7}), 0.0, false, false, true, false);
    const auto copied = series(run(none, s, {chain(40.0)}));
    EXPECT_EQ(copied[9], chain(40.0).rows[3][0]);
    // Atom 1 serves as both ends of the axis, so the axis has no length and no turn is defined.
    // The frame is copied as it is.
    SetDihedralPlan flat_axis(sel({0}), sel({1}), sel({1}), sel({3}), sel({3}), 0.0, false, false, true, false);
    EXPECT_EQ(series(run(flat_axis, s, {chain(40.0)}))[9], chain(40.0).rows[3][0]);

    // The angle here is a change and not a target: 100 - 90 gives 10.
    RotateDihedralPlan rot(sel({0}), sel({1}), sel({2}), sel({3}), sel({3, 4}), -90.0, false, true);
    EXPECT_NEAR(measured(s, series(run(rot, s, {chain(100.0)}))), 10.0f, 1e-4);
    // The target is given in radians this time, as the result of 90 degrees shows.
    SetDihedralTrajectoryPlan traj(sel({0}), sel({1}), sel({2}), sel({3}), sel({3, 4}), M_PI / 2, false, true, false,
                                   false);
    const auto t = std::get<executor::TrajectoryOutput>(run(traj, s, {chain(10.0), chain(-100.0)}));
    EXPECT_EQ(t.n_frames, 2u);
    // Skipping 15 values, five atoms of three, leaves the second frame, which started at -100.
    EXPECT_NEAR(measured(s, std::vector<float>(t.coords.begin() + 15, t.coords.end())), 90.0f, 1e-4);
    SetDihedralPlan pbc(sel({0}), sel({1}), sel({2}), sel({3}), sel({3}), 0.0, false, true, true, false);
    expect_mismatch([&] { run(pbc, s, {{chain(0).rows, FrameBox::none(), std::nullopt}}); },
                    "orthorhombic box required for PBC");
}

TEST(PeriodicCells, ReplicasOperatorsAndVolumes) {
    const System s = make_system(2);
    const Frame f{{row(1, 2, 3), row(4, 5, 6)}, FrameBox::orthorhombic(10, 20, 0), std::nullopt};
    ReplicateCellPlan two(sel({0}), {2, 1, 2});
    // The x copy is the outer loop and the z copy the inner one. The z length is 0, so both z
    // copies land on the same place and each position appears twice before x moves on by 10.
    EXPECT_EQ(series(run(two, s, {f})), (std::vector<float>{1, 2, 3, 1, 2, 3, 11, 2, 3, 11, 2, 3}));
    // A repeat count of 0 gives an empty result, and then the missing box is not an error.
    ReplicateCellPlan zero(sel({0}), {2, 0, 1});
    EXPECT_TRUE(series(run(zero, s, {{f.rows, FrameBox::none(), std::nullopt}})).empty());
    ReplicateCellPlan empty(sel({}), {1, 1, 1});
    expect_mismatch([&] { run(empty, s, {{f.rows, FrameBox::none(), std::nullopt}}); },
                    "replicate_cell requires box vectors");
    ReplicateCellPlan tilted(sel({1}), {1, 2, 1});
    // The copy along the second cell vector (3, 8, 0) moves x as well as y: (4, 5, 6) becomes (7,
    // 13, 6).
    EXPECT_EQ(series(run(tilted, s, {{f.rows, FrameBox::triclinic({{{10, 0, 0}, {3, 8, 0}, {0, 0, 9}}}), std::nullopt}})),
              (std::vector<float>{4, 5, 6, 7, 13, 6}));

    XtalSymmPlan ops = XtalSymmPlan(sel({0, 1}), {3, 3, 3})
                           .with_symmetry_ops(XtalSymmPlan::parse_symmetry_ops(
                               {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {-1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.0000000001}}));
    // The second operation maps x to 5 - x, so 1 becomes 4 and 4 becomes 1. Its last element is
    // off from 1 by 1e-10 and is still accepted. With operations set, the 3x3x3 repeats have no
    // effect and no box is needed.
    EXPECT_EQ(series(run(ops, s, {{f.rows, FrameBox::none(), std::nullopt}})),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 4, 2, 3, 1, 5, 6}));
    // An empty list of operations falls back to copying by the repeat counts, whereas
    // `parse_symmetry_ops` refuses an empty list.
    XtalSymmPlan replicate = XtalSymmPlan(sel({0}), {2, 1, 1}).with_symmetry_ops(std::vector<SymmetryOp>{});
    EXPECT_EQ(series(run(replicate, s, {f})), (std::vector<float>{1, 2, 3, 11, 2, 3}));
    auto bad = [](std::vector<std::vector<double>> o) { return [o] { XtalSymmPlan::parse_symmetry_ops(o); }; };
    quor_test::expect_error<TrajError>(bad({}), TrajError::Kind::Invalid, "symmetry_ops must contain at least one transform");
    quor_test::expect_error<TrajError>(bad({std::vector<double>(10, 0.0)}), TrajError::Kind::Invalid,
                                       "each symmetry op must have 9 (3x3), 12 (3x4), or 16 (4x4) values");

    VolumePlan volume;
    const quor_core::Mat3f left{{{0, 10, 0}, {10, 0, 0}, {0, 0, 10}}};  // negative determinant
    // A zero length gives volume 0 and not an error. The triclinic determinant is -1000, and the
    // volume is its absolute value.
    EXPECT_EQ(series(run(volume, s, {f, {f.rows, FrameBox::triclinic(left), std::nullopt}})),
              (std::vector<float>{0, 1000}));
    expect_mismatch([&] { run(volume, s, {{f.rows, FrameBox::none(), std::nullopt}}); },
                    "volume requires orthorhombic or triclinic box");
}

TEST(IonRandomisation, SeededSwapsAndTheirFailures) {
    const System s = ion_system();
    const std::vector<Frame> frames{ion_frame(0), ion_frame(0.5), ion_frame(1), ion_frame(1.5)};
    auto plan = [](std::optional<std::uint64_t> seed) { return RandomizeIonsPlan(sel({0, 1}), seed); };
    RandomizeIonsPlan a = plan(42);
    const auto one = series(run(a, s, frames, 1));
    // Chunks of a different size must not change the random draws, and running the same plan again
    // must start from the seed again, not carry on from the last run.
    EXPECT_EQ(series(run(a, s, frames, 3)), one);
    RandomizeIonsPlan b = plan(7);
    EXPECT_NE(series(run(b, s, frames, 2)), one);
    RandomizeIonsPlan none = plan(std::nullopt), zero = plan(0);
    // Leaving the seed out is the same as seed 0, so unseeded runs are repeatable too.
    EXPECT_EQ(series(run(none, s, frames)), series(run(zero, s, frames)));

    // Each ion now sits on a former water oxygen, and that water's geometry is intact.
    const std::size_t n = s.n_atoms();
    for (int ion = 0; ion < 2; ++ion) {
        const float x = one[3 * ion], y = one[3 * ion + 1];
        bool on_water = false;
        for (int w = 0; w < 8; ++w)
            if (std::abs(x - 3.0f * w) < 1e-5 && std::abs(y - (10 + w)) < 1e-5) on_water = true;
        EXPECT_TRUE(on_water) << ion;
    }
    for (std::size_t w = 0; w < 8; ++w) {
        // Two ions come first and each water has three atoms, so the oxygen of water w is atom 2 +
        // 3w. The next three values belong to the hydrogen after it.
        const std::size_t o = 3 * (2 + 3 * w);
        EXPECT_NEAR(one[o + 3] - one[o], 0.8f, 1e-5);
        EXPECT_NEAR(one[o + 4] - one[o + 1], 0.6f, 1e-5);
    }
    EXPECT_EQ(one.size(), frames.size() * n * 3);

    RandomizeIonsPlan no_ions(sel({}), 1);
    // With no ions to move, the missing box is not an error and the coordinates stay as read; the
    // next case has ions and fails.
    EXPECT_EQ(series(run(no_ions, s, {ion_frame(0, FrameBox::none())}))[3], 2.0f);
    RandomizeIonsPlan no_box = plan(1);
    expect_mismatch([&] { run(no_box, s, {ion_frame(0, FrameBox::none())}); }, "box vectors required");
    // The group touches seven of the eight waters, which leaves one place for two ions. The run
    // gets as far as placing and fails there, while naming all eight below fails earlier with
    // another message.
    RandomizeIonsPlan crowded = plan(1).with_around(sel({2, 5, 8, 11, 14, 17, 20}), false, 0.0, 0.0);
    expect_mismatch([&] { run(crowded, s, {ion_frame(0)}); }, "randomize_ions: failed to place ion within max_attempts");
    RandomizeIonsPlan all = plan(1).with_around(sel({2, 5, 8, 11, 14, 17, 20, 23}), false, 0.0, 0.0);
    expect_mismatch([&] { run(all, s, {ion_frame(0)}); }, "randomize_ions requires solvent residues");
    RandomizeIonsPlan far = plan(1).with_around(sel({2}), false, 1000.0, 0.0);
    expect_mismatch([&] { run(far, s, {ion_frame(0)}); }, "randomize_ions: no solvent residues satisfy around/by constraints");
    RandomizeIonsPlan apart = plan(1).with_around(std::nullopt, false, 0.0, 1000.0).with_max_attempts(0);
    expect_mismatch([&] { run(apart, s, {ion_frame(0)}); }, "randomize_ions: failed to place ion within max_attempts");
    RandomizeIonsTrajectoryPlan traj(sel({0, 1}), 42);
    EXPECT_EQ(std::get<executor::TrajectoryOutput>(run(traj, s, frames, 2)).coords, one);
}

TEST(StructureChecks, MappingChiralityFiniteCoordinatesAndStripping) {
    const System s = make_system(4);
    // A tetrahedral centre and its mirror image through the xy plane.
    Frame tet{{row(0, 0, 0), row(1, 0, 0), row(0, 1, 0), row(0, 0, 1)}, FrameBox::orthorhombic(10, 10, 10), 1.5f};
    Frame mirror = tet;
    mirror.rows[3] = row(0, 0, -1);
    // The second centre has an empty first group, yet gets the same sign as the first: it is taken
    // at the origin, where atom 0 also sits.
    CheckChiralityPlan chir({{sel({0}), sel({1}), sel({2}), sel({3})}, {sel({}), sel({1}), sel({2}), sel({3})}}, false);
    EXPECT_EQ(matrix(run(chir, s, {tet, mirror})).data, (std::vector<float>{1, 1, -1, -1}));

    // Atoms 1 and 2 are both 1 from atom 0: the lower index wins; through the boundary 9.5 is 0.5 from 0.
    AtomMapPlan map(sel({0, 3}), sel({1, 2}), false);
    // Atom 3 is equally far from both candidates too, at the square root of 2, so the tie rule
    // decides both entries.
    EXPECT_EQ(matrix(run(map, s, {tet})).data, (std::vector<float>{1, 1}));
    Frame far = tet;
    // Without the boundary, atom 2 at distance 1 would be nearer than atom 1 at 9.5, so the answer
    // 1 depends on the periodic distance.
    far.rows[1] = row(9.5, 0, 0);
    AtomMapPlan wrapped(sel({0}), sel({1, 2}), true);
    EXPECT_EQ(matrix(run(wrapped, s, {far})).data, (std::vector<float>{1}));
    AtomMapPlan nobody(sel({0, 1}), sel({}), false);
    // When there are no candidates, each atom maps to -1.
    EXPECT_EQ(matrix(run(nobody, s, {tet})).data, (std::vector<float>{-1, -1}));

    Frame bad = tet;
    bad.rows[1] = {std::nanf(""), std::nanf(""), 0, 1};
    bad.rows[2] = {0, INFINITY, 0, 1};
    CheckStructurePlan check(sel({1, 2, 3}));
    // Atoms are counted, not coordinates: atom 1 has two NaN values and atom 2 one infinity, which
    // makes 2 and not 3.
    EXPECT_EQ(series(run(check, s, {tet, bad})), (std::vector<float>{0, 2}));

    StripPlan strip(sel({1, 3}));
    // The selection names the atoms that are kept, not those removed.
    EXPECT_EQ(series(run(strip, s, {tet})), (std::vector<float>{1, 0, 0, 0, 0, 1}));
    StripTrajectoryPlan none(sel({}));
    const auto out = std::get<executor::TrajectoryOutput>(run(none, s, {tet, mirror}));
    EXPECT_EQ(out.n_atoms, 0u);
    EXPECT_TRUE(out.coords.empty());
    // Boxes and times are still recorded for each frame when no atoms are kept, so the frame count
    // is not lost.
    EXPECT_EQ(out.box.size(), 2u);
    EXPECT_EQ(out.time_ps, (std::vector<float>{1.5f, 1.5f}));
}

}  // namespace
}  // namespace plans_geometry_transform_test
}  // namespace quor_engine::plans
