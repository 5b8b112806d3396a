// Protein boundary from inserted proteins, footprints, leaflet height windows and exclusions.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/geometry/region.hpp"

namespace geometry_protein_footprint_test {

namespace {
using namespace vorn_membrane;

// Checks how inserted proteins turn into membrane boundaries, exclusion discs and the leaflet area
// they occupy. Each test builds protein inputs by hand or with ring_protein and passes them on
// with a rotation callback, which the geometry code uses to orient the atoms. kIdentity ignores
// the angles, so stored orientations stay as they are; one test swaps in a real rotation. Failures
// are compared by message through error_of, because the text has to tell the user which membrane
// or protein is at fault.
const BodyRotation kIdentity = [](Vec3 v, const std::array<float, 3>&) { return v; };

// Gives an empty string when nothing is thrown, so a comparison with an expected message also
// fails if the call wrongly succeeds. An exception not derived from std::exception passes through
// to the test framework.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Spreads n atoms evenly on a circle about the origin at height z. The centre method "none" leaves
// the coordinates where they are stored, so the radius passed in is the one the geometry code
// sees.
InsertedProteinInput ring_protein(const std::string& name, float radius, int n, float z = 0.0f) {
    InsertedProteinInput p;
    p.name = name;
    std::vector<Vec3> atoms;
    for (int k = 0; k < n; ++k) {
        const float t = 6.2831855f * static_cast<float>(k) / static_cast<float>(n);
        atoms.push_back({radius * std::cos(t), radius * std::sin(t), z});
    }
    p.atoms = atoms;
    p.placement.center_method = "none";
    return p;
}

TEST(BoundaryConstruction, CircleAndPolygonsAndErrors) {
    ProteinBoundaryRequestInput req;
    // A null request means that no boundary was asked for: the result is empty and nothing is
    // thrown.
    EXPECT_FALSE(protein_boundary_geometry("m", nullptr, {}, kIdentity));
    req.center_angstrom = Point{1, 2};
    req.radius_angstrom = 5.0f;
    req.buffer_angstrom = 7.0f;
    const auto circle = protein_boundary_geometry("m", &req, {}, kIdentity);
    ASSERT_TRUE(circle);
    // The buffer of 7 is taken off the radius of 5, and the result of -2 is clamped to 0 rather
    // than kept as a negative radius.
    EXPECT_EQ(std::get<BoundaryCircle>(*circle).radius, 0.0f);

    ProteinBoundaryRequestInput hull;
    hull.geometry = "convex_hull";
    EXPECT_EQ(error_of([&] { protein_boundary_geometry("m1", &hull, {}, kIdentity); }),
              "membrane m1 protein_boundary did not match any inserted protein");
    // A matching protein whose atoms were never set gets a different message from no match at all.
    InsertedProteinInput bare;
    bare.name = "p";
    EXPECT_EQ(error_of([&] { protein_boundary_geometry("m1", &hull, {bare}, kIdentity); }),
              "membrane m1 protein_boundary matched proteins without coordinates");
    InsertedProteinInput odd = ring_protein("q", 10, 12);
    odd.placement.center_method = "com";
    EXPECT_EQ(error_of([&] { protein_boundary_geometry("m1", &hull, {odd}, kIdentity); }),
              "protein q placement center_method must be cog or none, got com");
    const auto poly = protein_boundary_geometry("m1", &hull, {ring_protein("q", 10, 12)}, kIdentity);
    ASSERT_TRUE(poly);
    // Points on a circle are all corners of their convex hull, so none of the 12 atoms may be
    // dropped.
    EXPECT_EQ(std::get<BoundaryPolygon>(*poly).ring.size(), 12u);
    // A named protein restricts the match, so the ring that worked above is now passed over.
    hull.protein = "absent";
    EXPECT_NE(error_of([&] { protein_boundary_geometry("m1", &hull, {ring_protein("q", 10, 12)}, kIdentity); }).find("did not match"),
              std::string::npos);
}

TEST(Footprints, ZonesAndRefusedCentre) {
    InsertedProteinInput given;
    given.name = "a";
    given.footprint = ComponentFootprintInput{Point{1, 1}, 3.0f, 5.0f};
    InsertedProteinInput from_atoms = ring_protein("b", 4, 8);
    from_atoms.footprint = ComponentFootprintInput{};
    InsertedProteinInput none = ring_protein("c", 4, 8);
    const auto zones = protein_component_exclusions({given, from_atoms, none}, kIdentity);
    // Three proteins give two zones: the one without a footprint contributes nothing.
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].name, "protein:a:footprint");
    // The disc radius is the footprint radius plus its buffer, 3 + 5 = 8.
    EXPECT_FLOAT_EQ(zones[0].radius_angstrom, 8.0f);
    // With no radius given, the farthest atom supplies 4, and the default buffer brings it to 9.
    EXPECT_NEAR(zones[1].radius_angstrom, 9.0f, 1e-5f);

    InsertedProteinInput centre_only;
    centre_only.name = "d";
    // A centre alone is not enough: with neither a radius nor atoms there is nothing to measure.
    // The entry is placed second so that the index in the message has to be its real position.
    centre_only.footprint = ComponentFootprintInput{Point{0, 0}, std::nullopt, 5.0f};
    EXPECT_EQ(error_of([&] { protein_component_exclusions({given, centre_only}, kIdentity); }), "proteins[1] footprint radius could not be resolved");
    // A footprint without a centre whose coordinate file holds no atoms is refused, naming it.
    InsertedProteinInput empty;
    empty.name = "e";
    // An atom list that is set but empty differs from one that was never set, as in centre_only
    // above.
    empty.atoms = std::vector<Vec3>{};
    empty.footprint = ComponentFootprintInput{};
    const std::string msg = error_of([&] { protein_component_exclusions({empty}, kIdentity); });
    EXPECT_NE(msg.find("proteins[0]"), std::string::npos);
    EXPECT_NE(msg.find("protein e"), std::string::npos);
}

TEST(Footprints, FollowTheProteinToWhereItIsPlaced) {
    // A ring of radius 4 stored about (21.8, 7.4), placed by its centre of geometry at (-10, 5).
    InsertedProteinInput moved = ring_protein("helix", 4, 8);
    // Moves the stored ring off the origin, so a footprint measured from stored instead of placed
    // coordinates would land near (21.8, 7.4).
    for (Vec3& a : *moved.atoms) a = {a.x + 21.8f, a.y + 7.4f, a.z};
    moved.placement.center_method = "cog";
    moved.placement.center_angstrom = {-10.0f, 5.0f, 0.0f};
    moved.footprint = ComponentFootprintInput{};
    InsertedProteinInput centred = moved;  // centre given where the protein goes, radius from its atoms
    centred.footprint = ComponentFootprintInput{Point{-10, 5}, std::nullopt, 1.0f};
    const auto zones = protein_component_exclusions({moved, centred}, kIdentity);
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_NEAR(zones[0].center_angstrom.x, -10.0f, 1e-4f);
    EXPECT_NEAR(zones[0].center_angstrom.y, 5.0f, 1e-4f);
    EXPECT_NEAR(zones[0].radius_angstrom, 9.0f, 1e-4f);
    // The atoms lie 4 from the given centre once placed, plus the buffer of 1. Measured from the
    // stored coordinates the radius would exceed 30.
    EXPECT_NEAR(zones[1].radius_angstrom, 5.0f, 1e-4f);
    // A rod along y, turned upright by a fixed rotation of 90 degrees about x: its disc is the
    // buffer alone about the placement centre.
    InsertedProteinInput rod;
    rod.name = "rod";
    rod.atoms = std::vector<Vec3>{{30, 0, 0}, {30, 10, 0}};
    rod.placement.center_method = "cog";
    rod.placement.center_angstrom = {-10.0f, 5.0f, 0.0f};
    rod.placement.rotate_degrees_xyz = {90.0f, 0.0f, 0.0f};
    rod.footprint = ComponentFootprintInput{};
    // Applies the first angle alone, which is enough here because the other two are zero. At 90
    // degrees an offset along y becomes a height along z.
    const BodyRotation about_x = [](Vec3 v, const std::array<float, 3>& d) {
        const float t = d[0] * 0.017453292f;
        return Vec3{v.x, v.y * std::cos(t) - v.z * std::sin(t), v.y * std::sin(t) + v.z * std::cos(t)};
    };
    const auto upright = protein_component_exclusions({rod}, about_x);
    // The atoms sit 5 either side of their centre along y; turned upright, both fall on the
    // placement centre when seen from above.
    EXPECT_NEAR(upright[0].center_angstrom.x, -10.0f, 1e-4f);
    EXPECT_NEAR(upright[0].center_angstrom.y, 5.0f, 1e-4f);
    EXPECT_NEAR(upright[0].radius_angstrom, 5.0f, 1e-3f);
    // A protein with a footprint counts as its disc, π x 5² or about 78.54, not as the small discs
    // of its two atoms.
    EXPECT_NEAR(protein_footprint_area_for_leaflet(nullptr, 0, "upper", {}, {rod}, about_x), 3.1415927f * 25.0f, 1e-2f);
}

TEST(Footprints, HeightWindowAndAreas) {
    // The window is open at 1.32 past the midplane: an upper atom may dip to -1.31 but not to
    // -1.32, and the lower leaflet mirrors this. An unknown leaflet name accepts no atom.
    EXPECT_FALSE(atom_in_leaflet_window("upper", 0.0f, -1.32f));
    EXPECT_TRUE(atom_in_leaflet_window("upper", 0.0f, -1.31f));
    EXPECT_TRUE(atom_in_leaflet_window("lower", 0.0f, 1.31f));
    EXPECT_FALSE(atom_in_leaflet_window("lower", 0.0f, 1.32f));
    EXPECT_FALSE(atom_in_leaflet_window("middle", 0.0f, 0.0f));

    InsertedProteinInput one;
    one.name = "one";
    one.atoms = std::vector<Vec3>{{0, 0, 5}};
    one.placement.center_method = "none";
    one.count = 2;
    // One atom covers a disc of radius 0.2, so its area is π x 0.04, and count multiplies it by
    // the two copies.
    EXPECT_NEAR(protein_footprint_area_for_leaflet(nullptr, 0, "upper", {}, {one}, kIdentity), 2 * 3.1415927f * 0.04f, 1e-6f);
    InsertedProteinInput two = one;
    two.atoms = std::vector<Vec3>{{0, 0, 5}, {10, 0, 5}};
    two.count = 1;
    // Two atoms make a hull of zero width, so the area is that of a strip 10 long and 0.4 wide
    // with a half disc at each end: 4 + π x 0.04.
    EXPECT_NEAR(protein_footprint_area_for_leaflet(nullptr, 0, "upper", {}, {two}, kIdentity), 3.1415927f * 0.04f + 4.0f, 1e-5f);
    EXPECT_EQ(protein_footprint_area_for_leaflet(nullptr, 0, "sideways", {}, {two}, kIdentity), 0.0f);

    // Boundary bead exclusions: atoms of the boundary protein inside the window.
    ProteinBoundaryRequestInput req;
    req.geometry = "convex_hull";
    const auto beads = boundary_protein_exclusions_for_leaflet(&req, 0, "upper", {ring_protein("ring", 10, 36, 5)}, kIdentity);
    // All 36 atoms stand at z = 5, inside the upper window, and each becomes its own exclusion.
    ASSERT_EQ(beads.size(), 36u);
    EXPECT_EQ(beads[0].name, "protein-boundary:ring:bead");
    EXPECT_FLOAT_EQ(beads[0].radius_angstrom, 1.32f);
    const float area = boundary_protein_exclusion_area_for_leaflet({-50, 50, -50, 50}, "m", &req, 0, "upper",
                                                                   {ring_protein("ring", 10, 36, 5)}, kIdentity);
    EXPECT_GT(area, 0.0f);
    // Neighbouring atoms are about 1.74 apart while a bead is 2.64 across, so the discs overlap
    // and the covered area must stay below their plain sum.
    EXPECT_LT(area, 36 * 3.1415927f * 1.32f * 1.32f);
    // An explicit zero is honoured as no exclusion and does not fall back to the default radius of
    // 1.32.
    req.bead_exclusion_radius_angstrom = 0.0f;
    EXPECT_EQ(boundary_protein_exclusion_area_for_leaflet({-50, 50, -50, 50}, "m", &req, 0, "upper",
                                                          {ring_protein("ring", 10, 36, 5)}, kIdentity),
              0.0f);
}

}  // namespace

}  // namespace geometry_protein_footprint_test
