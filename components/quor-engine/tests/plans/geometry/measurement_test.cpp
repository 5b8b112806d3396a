// Distance, centre, angle and dihedral plans on small hand-built frames.

#include <cmath>
#include <random>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/closest.hpp"
#include "quor_engine/plans/geometry/contacts.hpp"
#include "quor_engine/plans/geometry/distance.hpp"
#include "quor_engine/plans/geometry/drid.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/neighbors.hpp"

namespace quor_engine::plans {
namespace plans_geometry_measurement_test {
namespace {

using namespace testing;
using quor_core::FrameBox;

// An edge of 10 keeps minimum images easy to work out by hand: a separation of 6 becomes 4, and 5
// is exactly half.
const FrameBox kBox = FrameBox::orthorhombic(10, 10, 10);

// Four atoms: 0 at the origin, 1 at x = 6 (4 away through the boundary), 2 at y = 5 (exactly half a
// box), 3 at (1, 1, 0).
Frame four_atoms(FrameBox box = kBox, double shift = 0.0) {
    // The shift moves all four atoms along x together, so distances inside a frame stay the same
    // and only those to a fixed point, a reference or another frame change.
    return {{row(shift, 0, 0), row(6 + shift, 0, 0), row(shift, 5, 0), row(1 + shift, 1, 0)}, box, 0.0f};
}

TEST(DistancePlans, CentreDistancesWithAndWithoutMinimumImage) {
    const System s = make_system(4, {1, 3, 1, 1});
    DistancePlan plain(sel({0}), sel({1}), true, false);
    // The second frame is moved by 1 as a whole, which leaves the distance at 6.
    EXPECT_EQ(series(run(plain, s, {four_atoms(FrameBox::none()), four_atoms(FrameBox::none(), 1)})),
              (std::vector<float>{6, 6}));
    DistancePlan wrapped(sel({0}), sel({1}), true, true);
    EXPECT_EQ(series(run(wrapped, s, {four_atoms(), four_atoms()})), (std::vector<float>{4, 4}));
    // The first frame has a box and the second has none, so the check must cover every frame and
    // not just the first.
    DistancePlan no_box(sel({0}), sel({1}), true, true);
    expect_mismatch([&] { run(no_box, s, {four_atoms(), four_atoms(FrameBox::none())}); },
                    "orthorhombic box required for PBC");

    // Mass-weighted centre of {1, 3}: (6 * 3 + 1) / 4 in x, 1/4 in y.
    DistancePlan weighted(sel({0}), sel({1, 3}), true, false);
    EXPECT_FLOAT_EQ(series(run(weighted, s, {four_atoms()}))[0], std::hypot(19.0 / 4, 0.25));

    // Identical selections, and an empty one whose centre is the origin.
    DistancePlan same(sel({1, 3}), sel({1, 3}), false, false);
    EXPECT_EQ(series(run(same, s, {four_atoms()})), (std::vector<float>{0}));
    // The shift of 2 puts atom 3 at (3, 1, 0), so the expected length sqrt(10) is measured from
    // the origin and not from an atom.
    DistancePlan empty(sel({}), sel({3}), false, false);
    EXPECT_FLOAT_EQ(series(run(empty, s, {four_atoms(kBox, 2)}))[0], std::hypot(3.0, 1.0));
}

TEST(DistancePlans, VectorWrapsHalfABoxAwayFromZeroAndKeepsZeroLengthAxes) {
    const System s = make_system(4);
    // The separation is exactly half the box: 5 / 10 rounds away from zero to 1, and 5 - 10 = -5.
    // Rounding halves to even would leave +5.
    DistanceVectorPlan half(sel({0}), sel({2}), false, true);
    const auto m = matrix(run(half, s, {four_atoms()}));
    EXPECT_EQ(m.rows, 1u);
    EXPECT_EQ(m.data, (std::vector<float>{0, -5, 0}));
    // An axis of length 0 is left unwrapped, so the 6 stays as it is and nothing is divided by
    // zero. The Hausdorff search further down refuses such a box instead.
    DistanceVectorPlan flat(sel({0}), sel({1}), false, true);
    EXPECT_EQ(matrix(run(flat, s, {four_atoms(FrameBox::orthorhombic(0, 10, 10))})).data,
              (std::vector<float>{6, 0, 0}));
}

TEST(DistancePlans, MultiLowestPairwiseAndPairList) {
    const System s = make_system(4, {1, 3, 1, 1});
    const std::vector<Frame> frames{four_atoms(), four_atoms(kBox, 0.5), four_atoms(kBox, -3)};

    DistancePlan one(sel({0, 2}), sel({1, 3}), true, true);
    // One column per pair of selections and one row per frame: pair k of frame f is at 2 * f + k.
    // Column 0 must equal the single plan bit for bit; column 1 is atom 3 to atom 2, (1, 4) apart
    // in every frame.
    MultiDistancePlan multi({{sel({0, 2}), sel({1, 3})}, {sel({3}), sel({2})}}, true, true);
    const auto m = matrix(run(multi, s, frames));
    ASSERT_EQ(m.cols, 2u);
    ASSERT_EQ(m.rows, 3u);
    const auto d = series(run(one, s, frames));
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(m.data[2 * f], d[f]);
        EXPECT_FLOAT_EQ(m.data[2 * f + 1], std::hypot(1.0, 4.0));
    }

    LowestCurvePlan lowest(sel({0}), sel({3}), false, false);
    // Both atoms shift together, so the distance is sqrt(2) in all three frames, and the three
    // frames give a single value. Without frames the same plan still returns one value, 0.
    EXPECT_EQ(series(run(lowest, s, frames)), (std::vector<float>{std::sqrt(2.0f)}));
    EXPECT_EQ(series(run(lowest, s, {})), (std::vector<float>{0}));

    PairwiseDistancePlan pairwise(sel({0, 1}), sel({1, 2, 3}), true);
    const auto p = matrix(run(pairwise, s, {four_atoms()}));
    EXPECT_EQ(p.cols, 6u);
    // The first selection is the outer loop: 0-1, 0-2, 0-3, then 1-1, 1-2, 1-3. An atom in both
    // selections is paired with itself and gives 0. For 1-2 the x separation of 6 wraps to 4, so
    // the distance is sqrt(16 + 25).
    EXPECT_EQ(p.data, (std::vector<float>{4, 5, std::sqrt(2.0f), 0, std::sqrt(41.0f), std::hypot(5.0f, 1.0f)}));
    // An empty side leaves no columns but still one row per frame, so the shape tells how many
    // frames were read.
    PairwiseDistancePlan none(sel({0, 1}), sel({}), false);
    const auto e = matrix(run(none, s, frames));
    EXPECT_EQ(e.rows, 3u);
    EXPECT_EQ(e.cols, 0u);

    PairListDistancePlan list({{2, 2}, {0, 1}}, true);
    // Columns follow the order in which the pairs were given, and a pair of one atom with itself
    // is allowed.
    EXPECT_EQ(matrix(run(list, s, {four_atoms()})).data, (std::vector<float>{0, 4}));
}

TEST(DistancePlans, AtomIndicesOutOfRangeFailInInit) {
    const System s = make_system(4);
    // With four atoms, 4 is the first index out of range.
    PairListDistancePlan list({{0, 4}}, false);
    expect_mismatch([&] { run(list, s, {four_atoms()}); }, "pair_list_distance atom index out of range");
    DistanceVectorPlan vec(sel({0}), sel({9}), false, false);
    // Calling init directly shows that the index is refused before any frame is read.
    expect_mismatch([&] { vec.init(s, executor::Device()); }, "distance_vector atom index out of range");
    MultiDistancePlan multi({{sel({0}), sel({9})}}, false, false);
    expect_mismatch([&] { multi.init(s, executor::Device()); }, "multi_distance atom index out of range");
}

TEST(DistancePlans, SelectedChunkMustCarryThePlansList) {
    const System s = make_system(4);
    const executor::Device cpu;
    // The chunk is left default-built, with no coordinates to measure. Getting the selection
    // message therefore means the atom list is compared before the chunk's contents are used.
    quor_core::FrameChunk chunk;
    const std::vector<std::uint32_t> wrong{3};
    DistancePlan d(sel({0}), sel({1}), false, false);
    DistanceVectorPlan v(sel({0}), sel({1}), false, false);
    MultiDistancePlan m({{sel({0}), sel({1})}}, false, false);
    PairwiseDistancePlan p(sel({0}), sel({1}), false);
    DistanceCenterToPointPlan cp(sel({0}), {0, 0, 0}, false, false);
    DistanceCenterToReferencePlan cr(sel({0}), true, false, false);
    // Each plan is initialised with a valid system first, so the refusals below can only come from
    // the chunk's atom list.
    d.init(s, cpu);
    v.init(s, cpu);
    m.init(s, cpu);
    p.init(s, cpu);
    cp.init(s, cpu);
    cr.init(s, cpu);
    expect_mismatch([&] { d.process_chunk_selected(chunk, wrong, s, cpu); },
                    "distance selected chunk does not match expected IO selection");
    expect_mismatch([&] { v.process_chunk_selected(chunk, wrong, s, cpu); },
                    "distance_vector selected chunk does not match expected IO selection");
    expect_mismatch([&] { m.process_chunk_selected(chunk, wrong, s, cpu); },
                    "multi_distance selected chunk does not match expected IO selection");
    expect_mismatch([&] { p.process_chunk_selected(chunk, wrong, s, cpu); },
                    "pairwise_distance selected chunk does not match expected IO selection");
    expect_mismatch([&] { cp.process_chunk_selected(chunk, wrong, s, cpu); },
                    "distance_center_to_point selected chunk does not match expected selection");
    expect_mismatch([&] { cr.process_chunk_selected(chunk, wrong, s, cpu); },
                    "distance_center_to_reference selected chunk does not match expected selection");
}

TEST(CentrePlans, ZeroMassesEmptySelectionsAndReferences) {
    // Atoms 0 and 1 have no mass, while the reference puts atoms 2 and 3 both at (0, 0, 3), away
    // from where the frames have them.
    const System s = make_system(4, {0, 0, 1, 1}, std::vector<Row4>{row(0, 0, 0), row(0, 0, 0), row(0, 0, 3), row(0, 0, 3)});
    // Atoms of zero total mass have no centre of mass: their geometric centre, never the origin.
    CenterOfMassPlan com(sel({0, 1}));
    EXPECT_EQ(matrix(run(com, s, {four_atoms()})).data, (std::vector<float>{3, 0, 0}));
    CenterOfGeometryPlan cog(sel({0, 1}));
    EXPECT_EQ(matrix(run(cog, s, {four_atoms()})).data, (std::vector<float>{3, 0, 0}));
    // No atoms give the origin, three zeros for each of the two frames.
    CenterOfMassPlan empty(sel({}));
    EXPECT_EQ(matrix(run(empty, s, {four_atoms(), four_atoms()})).data, (std::vector<float>(6, 0)));

    // A point outside the box: minimum image of centre (1, 1, 0) to (1, 1, 19) is 1.
    DistanceCenterToPointPlan point(sel({3}), {1, 1, 19}, true, true);
    EXPECT_FLOAT_EQ(series(run(point, s, {four_atoms()}))[0], 1.0f);

    // The first frame is its own reference, giving 0, and the second lies 4 - 1 = 3 further along
    // x.
    DistanceCenterToReferencePlan frame0(sel({2, 3}), true, true, false);
    const std::vector<Frame> frames{four_atoms(kBox, 1), four_atoms(kBox, 4)};
    const auto first = series(run(frame0, s, frames));
    EXPECT_EQ(first, (std::vector<float>{0, 3}));
    // Running the same plan again must give the same series, so init has to drop what the earlier
    // run collected; otherwise the result would grow to four values.
    EXPECT_EQ(series(run(frame0, s, frames)), first);

    // The centre of atoms 2 and 3 is (0.5, 3, 0) in the frame and (0, 0, 3) in the reference,
    // hence the three components.
    DistanceCenterToReferencePlan topo(sel({2, 3}), false, true, false);
    EXPECT_FLOAT_EQ(series(run(topo, s, {four_atoms()}))[0], std::hypot(0.5, 3.0, 3.0));
    DistanceCenterToReferencePlan no_ref(sel({0}), false, true, false);
    expect_mismatch([&] { run(no_ref, make_system(4), {four_atoms()}); }, "no topology reference coords");
}

TEST(AnglePlans, SpecialGeometriesAndPeriodicChecks) {
    const System s = make_system(4);
    // Measures one angle in degrees with a new plan each time; the second selection is the vertex.
    auto angle = [&](std::vector<std::uint32_t> a, std::vector<std::uint32_t> b, std::vector<std::uint32_t> c,
                     bool pbc, Frame f = four_atoms()) {
        AnglePlan p(sel(a), sel(b), sel(c), false, pbc, true);
        return series(run(p, s, {f}))[0];
    };
    EXPECT_FLOAT_EQ(angle({1}, {0}, {2}, false), 90.0f);
    EXPECT_FLOAT_EQ(angle({1}, {0}, {1}, false), 0.0f);
    // An arm of zero length gives an angle of exactly 0, whereas a dihedral without an axis gives
    // NaN, as checked further down.
    EXPECT_EQ(angle({0}, {0}, {2}, false), 0.0f);  // coinciding sites
    // Seen from atom 3 the arms are (5, -1) and (-1, -1), which lie 11.3 and 45 degrees below the
    // x axis on opposite sides: 180 - 11.3 - 45 = 123.7.
    EXPECT_FLOAT_EQ(angle({1}, {3}, {0}, false), 180.0f - static_cast<float>(std::atan2(1.0, 5.0) * 180 / M_PI) -
                                                   static_cast<float>(std::atan2(1.0, 1.0) * 180 / M_PI));
    // Atom 1 seen through the boundary at x = -4: collinear with 0 and 3's x axis projection.
    EXPECT_FLOAT_EQ(angle({1}, {0}, {3}, true), 135.0f);
    // Both arms are the same vector here; the tolerance leaves room for a cosine that rounds to
    // just under 1.
    EXPECT_NEAR(angle({}, {3}, {0}, false), 0.0f, 1e-5);  // empty selection at the origin = site C
    expect_mismatch([&] { angle({1}, {0}, {2}, true, four_atoms(FrameBox::none())); },
                    "orthorhombic box required for PBC");
    // A cubic cell given as box vectors images as the orthorhombic box does.
    EXPECT_FLOAT_EQ(angle({1}, {0}, {3}, true, four_atoms(FrameBox::triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}))),
                    135.0f);

    // Atom 0 serves as both middle sites, so the axis has no length and the angle is undefined.
    DihedralPlan dih(sel({1}), sel({0}), sel({0}), sel({2}), false, false, true, false);
    EXPECT_TRUE(std::isnan(series(run(dih, s, {four_atoms()}))[0]));  // coinciding axis sites
    // No frames give an empty series here, unlike the lowest-curve plan, which returns a single 0.
    DihedralPlan none(sel({1}), sel({0}), sel({2}), sel({3}), false, false, true, true);
    EXPECT_TRUE(series(run(none, s, {})).empty());
}

TEST(PerAtomDistances, PointsReferencesAndEmptySelections) {
    // The reference matches the frame except for atom 2, which is at the origin instead of (0, 5,
    // 0).
    const System s = make_system(4, {}, std::vector<Row4>{row(0, 0, 0), row(6, 0, 0), row(0, 0, 0), row(1, 1, 0)});
    DistanceToPointPlan point(sel({1, 2}), {0, 0, 0}, true);
    // Atom 1 is 6 from the origin and 4 through the boundary; atom 2 is exactly half a box away,
    // where either image gives 5.
    EXPECT_EQ(matrix(run(point, s, {four_atoms()})).data, (std::vector<float>{4, 5}));
    DistanceToPointPlan empty(sel({}), {0, 0, 0}, false);
    const auto e = matrix(run(empty, s, {four_atoms(), four_atoms()}));
    EXPECT_EQ(e.rows, 2u);
    EXPECT_EQ(e.cols, 0u);

    DistanceToReferencePlan frame0(sel({1, 3}), true, false);
    // One row per frame and one column per atom: zeros for the reference frame itself, then the
    // shift of 2 for both atoms.
    EXPECT_EQ(matrix(run(frame0, s, {four_atoms(), four_atoms(kBox, 2)})).data, (std::vector<float>{0, 0, 2, 2}));
    DistanceToReferencePlan topo(sel({2}), false, false);
    // The distance of 5 comes from the stored reference alone; measured against the first frame it
    // would be 0.
    EXPECT_EQ(matrix(run(topo, s, {four_atoms()})).data, (std::vector<float>{5}));
    DistanceToReferencePlan no_ref(sel({2}), false, false);
    expect_mismatch([&] { run(no_ref, make_system(4), {four_atoms()}); }, "no topology reference coords");
    DistanceToPointPlan pbc(sel({1}), {0, 0, 0}, true);
    expect_mismatch([&] { run(pbc, s, {four_atoms(FrameBox::none())}); }, "orthorhombic box required for PBC");
}

TEST(MultiSitePlans, DefinitionListsAndTheDihedralRms) {
    // The stored reference equals the unshifted frame, so plans that use it must find no deviation
    // there.
    const System s = make_system(4, {}, four_atoms().rows);
    const std::vector<Frame> frames{four_atoms(), four_atoms(kBox, 1)};
    MultiAnglePlan none({}, false, false, true);
    const auto n = matrix(run(none, s, frames));
    EXPECT_EQ(n.rows, 2u);
    EXPECT_EQ(n.cols, 0u);
    // All three sites fall on the origin, so the arms have no length and each frame gives 0.
    MultiAnglePlan empty_groups({{sel({}), sel({}), sel({})}}, false, false, true);
    EXPECT_EQ(matrix(run(empty_groups, s, frames)).data, (std::vector<float>{0, 0}));

    // Angle 1-0-2 is 90 degrees; a group listing atom 1 twice and atom 2 once sits at (4, 5/3, 0).
    MultiAnglePlan angles({{sel({1}), sel({0}), sel({2})}, {sel({1, 1, 2}), sel({0}), sel({1})}}, false, false, true);
    const auto a = matrix(run(angles, s, frames));
    EXPECT_FLOAT_EQ(a.data[0], 90.0f);
    // An index listed twice counts twice in the centre: x = (6 + 6 + 0) / 3 = 4 and y = 5 / 3.
    // Dropping repeats would put the site at (3, 2.5, 0) and change the angle.
    EXPECT_NEAR(a.data[1], std::atan2(5.0 / 3, 4.0) * 180 / M_PI, 1e-4);
    MultiAnglePlan bad({{sel({1}), sel({0}), sel({7})}}, false, false, true);
    expect_mismatch([&] { run(bad, s, frames); }, "multi_angle atom index 7 out of range");

    MultiDihedralPlan dih({{sel({1}), sel({0}), sel({3}), sel({2})}}, false, false, true, false);
    DihedralPlan single(sel({1}), sel({0}), sel({3}), sel({2}), false, false, true, false);
    // The list plan and the single plan must agree exactly for the same four sites, in both
    // frames.
    EXPECT_EQ(matrix(run(dih, s, frames)).data, series(run(single, s, frames)));

    // The reference dihedral is 0; a frame with atom 2 mirrored through the plane is half a turn off.
    Frame turned = four_atoms();
    turned.rows[2] = row(0, 0, 5);
    DihedralRmsPlan rms({{sel({2}), sel({0}), sel({3}), sel({1})}}, true, false, false, true, false);
    const auto r = series(run(rms, s, {four_atoms(), turned}));
    EXPECT_EQ(r[0], 0.0f);
    DihedralRmsPlan topo({{sel({2}), sel({0}), sel({3}), sel({1})}}, false, false, false, true, false);
    EXPECT_EQ(series(run(topo, s, {four_atoms()})), (std::vector<float>{0}));
    // With no dihedrals there is nothing to average, and the result is 0 per frame and not the NaN
    // of 0 / 0.
    DihedralRmsPlan empty({}, true, false, false, true, false);
    EXPECT_EQ(series(run(empty, s, frames)), (std::vector<float>{0, 0}));
    DihedralRmsPlan half({{sel({2}), sel({0}), sel({3}), sel({1})}}, true, false, false, true, false);
    Frame flipped = four_atoms();
    // All four atoms stay in the z = 0 plane, and atom 2 crosses to the other side of the line
    // through atoms 0 and 3. With a single dihedral the root mean square is just the size of its
    // change.
    flipped.rows[2] = row(2, -2, 0);  // the dihedral turns by exactly 180 degrees
    EXPECT_NEAR(series(run(half, s, {four_atoms(), flipped}))[1], 180.0f, 1e-3);
}

TEST(NativeContacts, PairsCutoffsAndReferences) {
    const System s = make_system(4, {}, four_atoms().rows);
    // Distances in four_atoms: 0-3 sqrt 2, 0-2 5 (exactly the cut-off), 0-1 6, 2-3 sqrt 17, 1-3 sqrt 26.
    NativeContactsPlan same(sel({0, 1, 2, 3}), std::nullopt, true, 5.0, false, std::nullopt);
    Frame apart = four_atoms();
    apart.rows[2] = row(0, 5.5, 0);
    // The first frame fixes three contacts: 0-2, 0-3 and 2-3. In the second, 0-2 grows to 5.5 and
    // is lost, while 2-3 becomes sqrt(1 + 4.5^2) = 4.6 and still counts, so 2 of 3 remain.
    EXPECT_EQ(series(run(same, s, {four_atoms(), apart})), (std::vector<float>{1.0f, 2.0f / 3.0f}));
    // With a single selection each pair is listed once, lower index first.
    EXPECT_EQ(same.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {0, 3}, {2, 3}}));

    // Giving the same selection a second time is not the same as leaving it out: the pair then
    // appears in both directions, and an atom is still not paired with itself.
    NativeContactsPlan overlap(sel({0, 3}), sel({0, 3}), true, 5.0, false, std::nullopt);
    run(overlap, s, {four_atoms()});
    EXPECT_EQ(overlap.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}, {3, 0}}));

    // A negative lower limit excludes nothing. The contacts come from the stored reference here,
    // and 0-1 at 6 is beyond the cut-off.
    NativeContactsPlan lower(sel({0}), sel({1, 2, 3}), false, 5.0, false, -2.0);
    EXPECT_EQ(series(run(lower, s, {four_atoms()})), (std::vector<float>{1.0f}));
    // The lower limit is inclusive, as the cut-off is: with both at 5 the pair at exactly 5
    // remains.
    NativeContactsPlan at_min(sel({0}), sel({2, 3}), true, 5.0, false, 5.0);
    EXPECT_EQ(series(run(at_min, s, {four_atoms()})), (std::vector<float>{1.0f}));
    EXPECT_EQ(at_min.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}}));  // 0-3 is below 5

    // Without reference contacts the fraction is 0 in every frame, so the division by the number
    // of contacts must be skipped.
    NativeContactsPlan empty(sel({}), sel({1}), true, 5.0, false, std::nullopt);
    EXPECT_EQ(series(run(empty, s, {four_atoms(), four_atoms()})), (std::vector<float>{0, 0}));
    NativeContactsPlan topo_pbc(sel({0}), sel({1}), false, 5.0, true, std::nullopt);
    // The combination is refused even though this frame has a valid orthorhombic box.
    expect_mismatch([&] { run(topo_pbc, s, {four_atoms()}); },
                    "native_contacts with topology reference does not support PBC");
    NativeContactsPlan no_ref(sel({0}), sel({1}), false, 5.0, false, std::nullopt);
    expect_mismatch([&] { run(no_ref, make_system(4), {four_atoms()}); }, "no topology reference coords");
    NativeContactsPlan no_box(sel({0}), sel({1}), true, 5.0, true, std::nullopt);
    expect_mismatch([&] { run(no_box, s, {four_atoms(FrameBox::none())}); }, "orthorhombic box required for PBC");
    // Through the boundary 0-1 is 4 apart.
    NativeContactsPlan wrapped(sel({0}), sel({1}), true, 5.0, true, std::nullopt);
    EXPECT_EQ(series(run(wrapped, s, {four_atoms()})), (std::vector<float>{1.0f}));
}

TEST(Drid, MomentsExclusionsAndDegenerateSets) {
    System s = make_system(4);
    // The only bond joins atoms 0 and 3; it matters only to plans built with the flag set.
    s.set_topology_metadata({{0, 3}}, {});
    const Frame f{{row(0, 0, 0), row(2, 0, 0), row(2, 0, 0), row(0, 0, 1)}, FrameBox::none(), std::nullopt};
    DridPlan two(sel({0, 1}), true);
    // Three values per centroid: the mean of the inverse distances and two measures of their
    // spread. Atoms 0 and 1 are 2 apart, so each sees a single 1/2 with no spread.
    EXPECT_EQ(matrix(run(two, s, {f})).data, (std::vector<float>{0.5f, 0, 0, 0.5f, 0, 0}));
    // A lone centroid has no partner, so its moments are 0 and not the result of dividing by a
    // count of zero.
    DridPlan one(sel({2}), true);
    EXPECT_EQ(matrix(run(one, s, {f})).data, (std::vector<float>{0, 0, 0}));
    // Atom 2 sits on atom 1: left out of 1's moments, and 1 out of 2's.
    DridPlan same_spot(sel({1, 2}), true);
    EXPECT_EQ(matrix(run(same_spot, s, {f})).data, (std::vector<float>(6, 0.0f)));
    // The bond removes the only partner of each atom, leaving zeros; with the flag off, the
    // distance of 1 gives a mean of 1.
    DridPlan bonded(sel({0, 3}), true);
    EXPECT_EQ(matrix(run(bonded, s, {f})).data, (std::vector<float>(6, 0.0f)));
    DridPlan unbonded(sel({0, 3}), false);
    EXPECT_EQ(matrix(run(unbonded, s, {f})).data, (std::vector<float>{1, 0, 0, 1, 0, 0}));
    // Centroid 0 sees 1/2 and 1 (atom 3 is bonded to it, so only with exclude_bonds off).
    DridPlan three(sel({0, 1, 3}), false);
    const auto m = matrix(run(three, s, {f}));
    EXPECT_FLOAT_EQ(m.data[0], 0.75f);
    // The inverse distances 0.5 and 1 lie 0.25 either side of their mean 0.75, so the second value
    // is the root of the mean square deviation, 0.25, and not the variance 0.0625.
    EXPECT_FLOAT_EQ(m.data[1], 0.25f);
    EXPECT_EQ(m.data[2], 0.0f);  // symmetric: third moment 0
    DridPlan empty(sel({}), true);
    const auto e = matrix(run(empty, s, {f, f}));
    EXPECT_EQ(e.rows, 2u);
    EXPECT_EQ(e.cols, 0u);
}

TEST(ClosestSolvent, RankingPaddingAndTies) {
    const System s = make_system(4);
    // Around atom 0: atom 3 at sqrt 2, atom 1 at 4 through the boundary, atom 2 at 5.
    ClosestPlan closest(sel({0}), sel({1, 2, 3}), 4, true);
    const auto m = matrix(run(closest, s, {four_atoms()}));
    EXPECT_EQ(m.cols, 4u);
    // The values are atom indices, nearest first. Only three candidates exist for four places, so
    // the last is filled with -1; without images atom 2 would come before atom 1.
    EXPECT_EQ(m.data, (std::vector<float>{3, 1, 2, -1}));
    Frame tie = four_atoms();
    tie.rows[1] = row(0, -5, 0);  // now 1 and 2 are both 5 away: key order
    // The candidates are given as 2, 1 but come back as 1, 2, so at equal distance the lower index
    // comes first whatever the order of the selection.
    ClosestPlan plain(sel({0}), sel({2, 1}), 2, false);
    EXPECT_EQ(matrix(run(plain, s, {tie})).data, (std::vector<float>{1, 2}));
    // With no target nothing can be ranked, so both places stay -1 although a candidate exists.
    ClosestPlan no_target(sel({}), sel({1}), 2, false);
    EXPECT_EQ(matrix(run(no_target, s, {tie})).data, (std::vector<float>{-1, -1}));
    // Asking for no atoms is valid and keeps one empty row per frame.
    ClosestPlan zero(sel({0}), sel({1}), 0, false);
    const auto z = matrix(run(zero, s, {tie, tie}));
    EXPECT_EQ(z.rows, 2u);
    EXPECT_EQ(z.cols, 0u);

    ClosestCoordsPlan coords(sel({0}), sel({1, 2, 3}), 4, true);
    const auto t = std::get<executor::TrajectoryOutput>(run(coords, s, {four_atoms()}));
    EXPECT_EQ(t.n_atoms, 4u);
    // Images decide the ranking only: atom 1 is ranked by its distance of 4 but written at its
    // stored (6, 0, 0), not at (-4, 0, 0). A place without an atom is filled with zeros.
    EXPECT_EQ(t.coords, (std::vector<float>{1, 1, 0, 6, 0, 0, 0, 5, 0, 0, 0, 0}));
    ClosestCoordsPlan lost(sel({}), sel({1, 2}), 1, false);
    EXPECT_EQ(std::get<executor::TrajectoryOutput>(run(lost, s, {four_atoms()})).coords, (std::vector<float>{0, 0, 0}));
    ClosestCoordsPlan none(sel({0}), sel({1}), 0, false);
    const auto e = std::get<executor::TrajectoryOutput>(run(none, s, {four_atoms(), four_atoms()}));
    EXPECT_TRUE(e.coords.empty());
    // Even with no atoms to write, each frame keeps its box and time.
    EXPECT_EQ(e.box.size(), 2u);
    EXPECT_EQ(e.time_ps.size(), 2u);
}

TEST(NeighbourSearches, EdgeCases) {
    const System s = make_system(4);
    const std::vector<Frame> one{four_atoms()};
    // The two sets share atoms, so the smallest distance is that of an atom to itself, 0.
    MindistPlan same(sel({1, 3}), sel({1, 3}), false);
    EXPECT_EQ(series(run(same, s, one)), (std::vector<float>{0}));
    MindistPlan wrapped(sel({0}), sel({1}), true);  // 6 apart, 4 through the boundary
    EXPECT_EQ(series(run(wrapped, s, one)), (std::vector<float>{4}));
    // The empty set is answered before the box is looked at, so pbc over a frame without a box is
    // not refused here.
    MindistPlan empty(sel({}), sel({1}), true);
    EXPECT_EQ(series(run(empty, s, {four_atoms(FrameBox::none())})), (std::vector<float>{0}));
    // Atom 3 is in both sets and contributes 0; atom 0 lies sqrt(2) from its nearest partner. The
    // result is the larger of the two.
    HausdorffPlan haus(sel({0, 3}), sel({3}), false);
    EXPECT_FLOAT_EQ(series(run(haus, s, one))[0], std::sqrt(2.0f));
    HausdorffPlan flat(sel({0}), sel({1}), true);
    expect_mismatch([&] { run(flat, s, {four_atoms(FrameBox::orthorhombic(10, 10, 0))}); },
                    "image requires nonzero box lengths");
    HausdorffPlan tri(sel({0}), sel({1}), true);
    EXPECT_FLOAT_EQ(series(run(tri, s, {four_atoms(FrameBox::triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}))}))[0], 4.0f);

    // Atoms 0 and 2 are both 2.5 from (0, 2.5, 0): the earlier one wins.
    ClosestAtomPlan tie(sel({2, 0}), {0, 2.5, 0}, false);
    // Earlier means earlier in the selection, not the lower index: the list is 2, 0 and the answer
    // is 2. The closest-solvent ranking settles ties by index instead.
    EXPECT_EQ(series(run(tie, s, one)), (std::vector<float>{2}));
    // -1 marks that there was no atom to choose, since 0 is a valid index.
    ClosestAtomPlan nobody(sel({}), {0, 0, 0}, false);
    EXPECT_EQ(series(run(nobody, s, one)), (std::vector<float>{-1}));

    // Probes 1 (4 through the boundary), 2 (exactly 5) and 3 (sqrt 2) around atom 0.
    SearchNeighborsPlan count(sel({0}), sel({1, 2, 3}), 5.0, true);
    // The cut-off is inclusive: atom 2 at exactly 5 is counted.
    EXPECT_EQ(series(run(count, s, one)), (std::vector<float>{3}));
    SearchNeighborListPlan list(sel({0}), sel({1, 2, 3}), 4.5, false);
    const auto out = std::get<executor::NeighborListOutput>(run(list, s, {four_atoms(), four_atoms(kBox, 1)}));
    // Offsets hold one entry more than there are frames, and the indices of frame f run from
    // offsets[f] up to offsets[f + 1]. Each frame finds atom 3 only.
    EXPECT_EQ(out.offsets, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(out.indices, (std::vector<std::uint32_t>{3, 3}));
    EXPECT_EQ(out.counts, (std::vector<std::uint32_t>{1, 1}));
    // The same plan over no frames must not return the earlier list; only the leading 0 of the
    // offsets remains.
    const auto none = std::get<executor::NeighborListOutput>(run(list, s, {}));
    EXPECT_EQ(none.offsets, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(none.frames, 0u);
}

// 40,000 probes scattered at random: their cell list holds more cells than fit the caches, so the
// entries are placed block by block and the targets looked up in cell order; the list found, with
// and without images, is the exhaustive search's, also in a frame where a third of the atoms sit
// on one point (one crowded cell).
TEST(MeasurementPlans, NeighbourListOfALargeRandomSetIsTheExhaustiveOne) {
    // About 0.08 probes per unit volume puts some nine within 3 of a target, so the lists are long
    // enough to be a real comparison.
    constexpr std::size_t kTargets = 200, kProbes = 40000;
    constexpr double kSide = 80.0, kCutoff = 3.0;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, static_cast<float>(kSide));
    const FrameBox box = FrameBox::orthorhombic(kSide, kSide, kSide);
    std::vector<Frame> frames;
    for (int f = 0; f < 2; ++f) {
        std::vector<Row4> rows;
        // In the second frame every third index goes to (7, 7, 7), 13,400 of the 40,200 atoms,
        // targets as well as probes.
        for (std::size_t i = 0; i < kTargets + kProbes; ++i)
            rows.push_back(f == 1 && i % 3 == 0 ? row(7, 7, 7) : row(u(rng), u(rng), u(rng)));
        frames.push_back(Frame{std::move(rows), box, 0.0f});
    }
    std::vector<std::uint32_t> targets(kTargets), probes(kProbes);
    // Targets are numbered after the probes, from 40000 on, so a target index that slipped into
    // the result could not pass for a probe.
    for (std::size_t i = 0; i < kTargets; ++i) targets[i] = static_cast<std::uint32_t>(kProbes + i);
    for (std::size_t i = 0; i < kProbes; ++i) probes[i] = static_cast<std::uint32_t>(i);
    const System s = make_system(kTargets + kProbes);
    for (const bool pbc : {false, true}) {
        SearchNeighborListPlan plan(sel(targets), sel(probes), kCutoff, pbc);
        const auto out = std::get<executor::NeighborListOutput>(run(plan, s, frames, 3));
        ASSERT_EQ(out.frames, frames.size());
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const std::vector<Row4>& rows = frames[f].rows;
            std::vector<std::uint32_t> want;
            // Probes form the outer loop and the search stops at the first target in reach, so
            // each probe is listed at most once and in ascending order. The plan's list must have
            // that same order, as the two are compared element by element.
            for (const std::uint32_t p : probes) {
                for (const std::uint32_t t : targets) {
                    double d2 = 0.0;
                    for (int k = 0; k < 3; ++k) {
                        // The difference is formed in float and widened afterwards. Widening first
                        // could decide a pair right at the cut-off differently.
                        double d = static_cast<double>(rows[t][k] - rows[p][k]);
                        // Takes away the nearest whole number of boxes: a separation of 79 becomes
                        // 79 - 80 = -1.
                        if (pbc) d -= std::round(d / kSide) * kSide;
                        d2 += d * d;
                    }
                    if (std::sqrt(d2) <= kCutoff) {
                        want.push_back(p);
                        break;
                    }
                }
            }
            // Cuts out this frame's part of the shared index list; the check of the frame count
            // above comes first because offsets[f + 1] is read here.
            const std::vector<std::uint32_t> got(out.indices.begin() + static_cast<std::ptrdiff_t>(out.offsets[f]),
                                                 out.indices.begin() + static_cast<std::ptrdiff_t>(out.offsets[f + 1]));
            EXPECT_EQ(got, want) << "frame " << f << (pbc ? " with images" : "");
            // Two empty lists would compare equal, so this makes sure that the search had
            // something to find.
            EXPECT_GT(want.size(), 100u);
        }
    }
}

}  // namespace
}  // namespace plans_geometry_measurement_test
}  // namespace quor_engine::plans
