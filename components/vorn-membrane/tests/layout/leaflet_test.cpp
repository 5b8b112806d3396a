// Leaflet lipid counts from areas and compositions, the combined exclusions and layout basis,
// and the bead layout of whole leaflets.

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "vorn_membrane/solvent/fill.hpp"
#include "vorn_membrane/layout/leaflet.hpp"
#include "vorn_membrane/layout/lipid_counts.hpp"

namespace layout_leaflet_test {

namespace {
using namespace vorn_membrane;

// Count and fraction are both optional. An entry with neither is open, and as the sole entry it
// takes the whole total that the area allows.
LipidComponent lipid(const char* name, std::optional<std::uint64_t> count = std::nullopt,
                     std::optional<float> fraction = std::nullopt) {
    LipidComponent c;
    c.lipid = name;
    c.count = count;
    c.fraction = fraction;
    return c;
}

LeafletRequest leaflet(const char* name, const char* side, std::vector<LipidComponent> composition, float apl = 64.0f) {
    LeafletRequest l;
    l.name = name;
    l.side = side;
    l.apl_angstrom2 = apl;
    l.composition = std::move(composition);
    return l;
}

// The example bilayer: POPC in a 120 x 120 x 140 box at 64 per lipid.
BuildRequest bilayer(std::vector<LipidComponent> upper = {lipid("POPC")},
                     std::vector<LipidComponent> lower = {lipid("POPC")}) {
    // The area numbers in these tests follow from this box: 120 * 120 = 14400, and 14400 / 64 =
    // 225 lipids per leaflet.
    BuildRequest r;
    r.system.box_size_angstrom = {120, 120, 140};
    MembraneRequest m;
    m.name = "bilayer";
    m.leaflets = {leaflet("upper", "upper", std::move(upper)), leaflet("lower", "lower", std::move(lower))};
    r.membranes.push_back(m);
    return r;
}

// Without proteins, the expected areas depend on the box, the regions and the exclusions alone.
const LeafletProteins kNoProteins{};

// The resolver returns either the lipids or an error string. ADD_FAILURE records the message but
// does not stop, so the std::get after it then throws and ends the test.
LeafletLipids counts(const BuildRequest& r, std::size_t leaflet_index = 0) {
    auto out = resolve_leaflet_lipid_counts(r, r.membranes[0], r.membranes[0].leaflets[leaflet_index], kNoProteins);
    if (auto* e = std::get_if<std::string>(&out)) ADD_FAILURE() << *e;
    return std::get<LeafletLipids>(out);
}

struct Built {
    std::vector<EmittedBead> beads;
    std::vector<LeafletLayout> leaflets;
    std::vector<LeafletLipids> lipids;
};

// Runs count, exclusions and layout for each leaflet in request order. One residue counter is
// shared across them, so the ids of a leaflet continue where the previous one stopped. An error is
// recorded and the part built so far is returned, which is why callers check sizes before
// indexing.
Built build_all(const BuildRequest& r) {
    Built b;
    std::uint32_t next = 1;
    for (const auto& m : r.membranes)
        for (const auto& l : m.leaflets) {
            auto c = resolve_leaflet_lipid_counts(r, m, l, kNoProteins);
            if (auto* e = std::get_if<std::string>(&c)) {
                ADD_FAILURE() << *e;
                return b;
            }
            b.lipids.push_back(std::get<LeafletLipids>(c));
            auto lay = layout_leaflet_beads(r, m, l, kNoProteins, combined_leaflet_exclusions(l, {}),
                                            b.lipids.back().lipids, next);
            if (auto* e = std::get_if<std::string>(&lay)) {
                ADD_FAILURE() << *e;
                return b;
            }
            auto& layout = std::get<LeafletLayout>(lay);
            // The beads are copied into the combined list before the layout is moved away; in the
            // reverse order they would be read from a moved-from object.
            b.beads.insert(b.beads.end(), layout.beads.begin(), layout.beads.end());
            b.leaflets.push_back(std::move(layout));
        }
    return b;
}

TEST(BuildLeafletCounts, AreaAndCompositionRules) {
    const auto example = counts(bilayer());
    EXPECT_EQ(example.lipids.at(0).count, 225u);
    EXPECT_EQ(example.area.method, "base_layout_area");
    EXPECT_TRUE(example.area.is_exact);
    EXPECT_FLOAT_EQ(*example.area.available_area_angstrom2, 14400.0f);
    EXPECT_FALSE(example.area.reported_error_bound_angstrom2);

    // Fractions of an asymmetric leaflet: floors, then the largest key takes the remainder.
    const auto mixed = counts(bilayer({lipid("POPC", std::nullopt, 0.5f), lipid("POPS", std::nullopt, 0.3f),
                                       lipid("CHOL", std::nullopt, 0.2f)}));
    // The floors are 112, 67 and 45, which sum to 224 and leave one lipid over. The keys are 0.5 -
    // 112/224 = 0, 0.3 - 67/224 = 0.0009 and 0.2 - 45/224 = -0.0009, so POPS receives it.
    EXPECT_EQ(mixed.lipids[0].count, 112u);  // 225 * 0.5 = 112.5
    EXPECT_EQ(mixed.lipids[1].count, 68u);   // floor 67; its key 0.3 - 67/224 is the largest
    EXPECT_EQ(mixed.lipids[2].count, 45u);
    std::uint64_t total = 0;
    for (const auto& l : mixed.lipids) total += l.count;
    EXPECT_EQ(total, 225u);

    // Explicit counts never read the area.
    BuildRequest explicit_counts = bilayer({lipid("POPC", 10), lipid("DOPC", 5)});
    // An area per lipid of -1 would be refused if it were used, so success here proves that
    // explicit counts bypass it.
    explicit_counts.membranes[0].leaflets[0].apl_angstrom2 = -1.0f;
    const auto ex = counts(explicit_counts);
    EXPECT_EQ(ex.area.method, "explicit_counts");
    EXPECT_FALSE(ex.area.available_area_angstrom2);
    EXPECT_EQ(ex.lipids[1].count, 5u);

    // All entries with count 0: the area path runs, but nothing is open.
    BuildRequest zeros = bilayer({lipid("POPC", 0)});
    EXPECT_EQ(counts(zeros).lipids[0].count, 0u);
    EXPECT_TRUE(counts(zeros).area.available_area_angstrom2);
    // The same zero-count leaflet now fails, because the area path validates the area per lipid
    // even when no entry is waiting for a share.
    zeros.membranes[0].leaflets[0].apl_angstrom2 = 0.0f;
    EXPECT_EQ(std::get<std::string>(resolve_leaflet_lipid_counts(zeros, zeros.membranes[0], zeros.membranes[0].leaflets[0],
                                                                 kNoProteins)),
              "leaflet upper apl_angstrom2 must be > 0");
}

// A hole is subtracted from the 14400 of the box, while a patch replaces it with its own area. The
// method string starts with the kind of region that was applied.
TEST(BuildLeafletCounts, HolesPatchesAndExclusionsReduceTheArea) {
    struct Case {
        const char* role;
        RegionGeometry shape;
        float expected_area;
        const char* method_prefix;
    };
    // The factor 3.1365485 is the area of a regular 64-sided polygon in a unit circle, 32 * sin(2
    // * pi / 64), slightly below pi. The circle leaves about 14400 - 1254.6 = 13145.4.
    const Case cases[] = {
        // A single curved region counts the area of its 64-segment outline.
        {"hole", RegionGeometry::circle({0, 0}, 20), 14400.0f - 3.1365485f * 400.0f, "hole:"},
        {"hole", RegionGeometry::ellipse({0, 0}, 30, 15), 14400.0f - 3.1365485f * 450.0f, "hole:"},
        {"patch", RegionGeometry::rectangle({-30, 0}, 40, 100), 4000.0f, "patch:"},
    };
    for (const Case& c : cases) {
        // A fresh request for each case keeps regions from adding up across the loop.
        BuildRequest r = bilayer();
        r.membranes[0].leaflets[0].regions.push_back({std::nullopt, c.role, c.shape});
        const auto out = counts(r);
        EXPECT_NEAR(*out.area.available_area_angstrom2, c.expected_area, 0.5f) << c.role;
        EXPECT_EQ(out.area.method.rfind(c.method_prefix, 0), 0u) << out.area.method;
        EXPECT_EQ(out.lipids[0].count, area_lipid_total(c.expected_area, 64.0f)) << c.role;
    }
    BuildRequest r = bilayer();
    r.membranes[0].leaflets[0].exclusions.push_back({"pore", {0, 0}, 10});
    // An exclusion is subtracted as a true circle, pi * 100 = 314.159. The 64-sided outline would
    // give 313.65, which the tolerance of 0.01 tells apart.
    EXPECT_NEAR(*counts(r).area.available_area_angstrom2, 14400.0f - 314.15927f, 0.01f);
}

TEST(BuildLeafletLayout, ExclusionsAndBasis) {
    LeafletRequest l = leaflet("up", "upper", {});
    l.exclusions.push_back({"own", {1, 2}, 3});
    l.regions.push_back({"round", "hole", RegionGeometry::circle({5, 5}, 4)});
    l.regions.push_back({"oval", "hole", RegionGeometry::ellipse({5, 5}, 4, 2)});
    const auto zones = combined_leaflet_exclusions(l, {{"protein", {9, 9}, 7}});
    // Four zones go in and three come out: the leaflet's own exclusion, the circular hole and then
    // the protein. The elliptical hole is left out, since a zone is described by one radius.
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[1].name, "round");
    EXPECT_FLOAT_EQ(zones[1].radius_angstrom, 4.0f);
    EXPECT_EQ(zones[2].name, "protein");

    BuildSystem s;
    s.box_size_angstrom = {60, 52, 40};
    s.box_vectors_angstrom = CellVectors{Triple{60, 0, 0}, Triple{30, 52, 0}, Triple{0, 0, 40}};
    MembraneRequest m;
    // A skewed layout basis exists only when both flags are set; with one of them false the result
    // is empty.
    EXPECT_FALSE(membrane_layout_basis(s, m, true, false));
    const auto basis = membrane_layout_basis(s, m, true, true);
    ASSERT_TRUE(basis);
    EXPECT_FLOAT_EQ(basis->a.x, 60.0f);
    EXPECT_FLOAT_EQ(basis->b.x, 30.0f);
    // The origin is the corner that centres the cell on zero: -(60 + 30) / 2 = -45 and -(0 + 52) /
    // 2 = -26.
    EXPECT_FLOAT_EQ(basis->origin.x, -45.0f);
    EXPECT_FLOAT_EQ(basis->origin.y, -26.0f);
    // The skewed cell spans 60 + 30 = 90 in x, so a membrane of 45 by 26 is half of it on both
    // axes. The basis vectors shrink by the same factor, from 60 to 30 and from 52 to 26.
    m.size_xy_angstrom = std::array<float, 2>{45, 26};  // half the placement box (90, 52)
    const auto half = membrane_layout_basis(s, m, true, true);
    EXPECT_FLOAT_EQ(half->a.x, 30.0f);
    EXPECT_FLOAT_EQ(half->b.y, 26.0f);
}

TEST(BuildLeafletLayout, ExampleBilayerLeafletsAndClearances) {
    const BuildRequest r = bilayer();
    const Built b = build_all(r);
    ASSERT_EQ(b.leaflets.size(), 2u);
    // Beads of one lipid share a residue id, so the sets count lipids. The upper leaflet must take
    // 1 to 225 and the lower one 226 to 450, without gap or overlap.
    std::set<std::uint32_t> upper_ids, lower_ids;
    for (const auto& bead : b.leaflets[0].beads) upper_ids.insert(bead.residue_id);
    for (const auto& bead : b.leaflets[1].beads) lower_ids.insert(bead.residue_id);
    EXPECT_EQ(upper_ids.size(), 225u);
    EXPECT_EQ(*upper_ids.begin(), 1u);
    EXPECT_EQ(*lower_ids.begin(), 226u);
    EXPECT_EQ(*lower_ids.rbegin(), 450u);
    // Upper beads above the centre, lower beads mirrored below.
    for (const auto& bead : b.leaflets[0].beads) EXPECT_GT(bead.position_angstrom[2], 0.0f);
    for (const auto& bead : b.leaflets[1].beads) EXPECT_LT(bead.position_angstrom[2], 0.0f);
    for (const auto& l : b.leaflets) {
        EXPECT_TRUE(l.metrics.relaxation_enabled);
        EXPECT_FLOAT_EQ(l.metrics.max_edge_violation_angstrom, 0.0f);
    }
    const PlacementDiagnostics d = placement_diagnostics(r.system, b.beads);
    EXPECT_EQ(d.distinct_residue_count, 450u);
    EXPECT_EQ(d.exclusion_violation_count, 0u) << *d.min_exclusion_margin_angstrom;
}

// Covers three promises: the same seed reproduces positions and ids exactly, another seed moves
// the lipids, and a hole stays free of lipid centres.
TEST(BuildLeafletLayout, SeedsHolesAndResidueCounter) {
    BuildRequest r = bilayer();
    r.system.placement.mode = "seeded";
    r.system.placement.candidate_source = "random";
    r.system.placement.random_seed = 1;
    r.membranes[0].leaflets[0].regions.push_back({std::nullopt, "hole", RegionGeometry::circle({0, 0}, 25)});
    const Built one = build_all(r);
    const Built same = build_all(r);
    ASSERT_EQ(one.beads.size(), same.beads.size());
    for (std::size_t i = 0; i < one.beads.size(); ++i) {
        EXPECT_EQ(one.beads[i].position_angstrom, same.beads[i].position_angstrom);
        EXPECT_EQ(one.beads[i].residue_id, same.beads[i].residue_id);
    }
    r.system.placement.random_seed = 2;
    const Built other = build_all(r);
    EXPECT_NE(one.beads.front().position_angstrom, other.beads.front().position_angstrom);
    EXPECT_EQ(one.leaflets[0].geometry.violation_count, 0u);
    // No lipid centre inside the hole: the first bead of each copy sits at centre + its offset.
    const auto& lip = one.lipids[0].lipids[0];
    // The step is the bead count of one lipid, which works because the leaflet has a single
    // composition entry. Subtracting the offset of the first bead recovers the centre, whose
    // squared distance must be at least 625, less 0.01 for float rounding.
    for (std::size_t k = 0; k < one.leaflets[0].beads.size(); k += lip.beads.size()) {
        const auto& p = one.leaflets[0].beads[k].position_angstrom;
        const float x = p[0] - lip.beads[0].offset_angstrom[0], y = p[1] - lip.beads[0].offset_angstrom[1];
        EXPECT_GE(x * x + y * y, 25.0f * 25.0f - 1e-2f);
    }

    // A failing leaflet leaves the counter alone; an empty one returns nothing even with a bad side.
    std::uint32_t next = 40;
    // The counts resolve although the side is neither upper nor lower; the side is checked later,
    // in the layout call.
    LeafletRequest bad = leaflet("bad", "middle", {lipid("POPC", 3)});
    auto resolved = std::get<LeafletLipids>(resolve_leaflet_lipid_counts(r, r.membranes[0], bad, kNoProteins));
    auto err = layout_leaflet_beads(r, r.membranes[0], bad, kNoProteins, {}, resolved.lipids, next);
    EXPECT_EQ(std::get<std::string>(err), "leaflet bad side must be upper or lower");
    EXPECT_EQ(next, 40u);
    // With no lipids to place, the layout returns an empty result before it looks at the side, so
    // the same leaflet that failed above now succeeds.
    resolved.lipids[0].count = 0;
    auto empty = layout_leaflet_beads(r, r.membranes[0], bad, kNoProteins, {}, resolved.lipids, next);
    ASSERT_TRUE(std::holds_alternative<LeafletLayout>(empty));
    EXPECT_TRUE(std::get<LeafletLayout>(empty).beads.empty());
    EXPECT_FALSE(std::get<LeafletLayout>(empty).metrics.relaxation_enabled);
}

// The offset of -5 points towards the membrane centre in both leaflets. The upper bead lands at
// 50, which is 10 above the centre at 40, so the lower one must land 10 below it at 30. Adding the
// offset without mirroring would put it at 20.
TEST(BuildLeafletLayout, LowerLeafletMirrorsOffsets) {
    BuildRequest r = bilayer();
    r.membranes[0].center_z_angstrom = 40.0f;
    LipidComponent custom = lipid("XX", 1);
    custom.beads = {{"T", {0, 0, -5}, 0.0f}};
    std::uint32_t next = 1;
    for (const char* side : {"upper", "lower"}) {
        LeafletRequest l = leaflet(side, side, {custom});
        const auto lips = std::get<LeafletLipids>(resolve_leaflet_lipid_counts(r, r.membranes[0], l, kNoProteins));
        const auto lay = std::get<LeafletLayout>(layout_leaflet_beads(r, r.membranes[0], l, kNoProteins, {}, lips.lipids, next));
        EXPECT_FLOAT_EQ(lay.beads.at(0).position_angstrom[2], side[0] == 'u' ? 50.0f : 30.0f);
    }
    // One copy in each of the two calls took ids 1 and 2 from the shared counter.
    EXPECT_EQ(next, 3u);
}

}  // namespace

}  // namespace layout_leaflet_test
