// Membrane, leaflet, lipid, exclusion zone, protein boundary and region records of the build
// request: defaults, null handling, the strict reading messages and writing back.

#include <string>

#include <cmath>

#include <gtest/gtest.h>

#include "vorn_membrane/contract/request.hpp"

namespace contract_request_membrane_test {

namespace {
using namespace vorn_membrane;

// Takes any callable so that the membrane and geometry readers share one catch block. Only
// exceptions derived from std::exception become text; others would escape and fail the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The lambda captures the view by reference, which holds because error_of runs it before
// returning.
std::string membrane_error(std::string_view text) {
    return error_of([&] { read_membrane_request(text); });
}
std::string geometry_error(std::string_view text) {
    return error_of([&] { read_region_geometry(text); });
}

// The smallest leaflet the reader takes: name, side and a composition. The area per lipid,
// exclusions and regions are left to their defaults.
constexpr const char* kLeaflet = R"({"name": "upper", "side": "upper", "composition": [{"lipid": "POPC"}]})";

TEST(BuildRequestMembrane, DefaultsAndWritingBack) {
    // The first piece is wrapped in std::string because two character pointers cannot be joined
    // with +.
    const auto m = read_membrane_request(std::string(R"({"name": "m", "leaflets": [)") + kLeaflet + "]}");
    EXPECT_EQ(m.center_z_angstrom, 0.0f);
    EXPECT_TRUE(m.solvate_voids);
    EXPECT_EQ(m.solvent_exclusion_half_thickness_angstrom, 20.0f);
    EXPECT_FALSE(m.center_xy_angstrom);
    EXPECT_FALSE(m.protein_boundary);
    // An ASSERT, not an EXPECT, since the next lines index the first leaflet and must not run on
    // an empty list.
    ASSERT_EQ(m.leaflets.size(), 1u);
    const auto& lipid = m.leaflets[0].composition[0];
    EXPECT_EQ(lipid.lipid, "POPC");
    // A lipid with neither count nor fraction still reads. Both stay unset, so code that uses the
    // record has to handle that case.
    EXPECT_FALSE(lipid.count);
    EXPECT_FALSE(lipid.fraction);
    EXPECT_TRUE(lipid.beads.empty());
    const auto j = write_membrane_request(m);
    EXPECT_EQ(j["center_z_angstrom"], 0.0);
    EXPECT_EQ(j["solvate_voids"], true);
    EXPECT_EQ(j["solvent_exclusion_half_thickness_angstrom"], 20.0);
    EXPECT_TRUE(j["protein_boundary"].is_null());
    EXPECT_TRUE(j["center_xy_angstrom"].is_null());
    EXPECT_EQ(j["leaflets"][0]["exclusions"], nlohmann::json::array());
    // Each lipid entry is written with all six keys, the unset ones as null.
    EXPECT_EQ(j["leaflets"][0]["composition"][0].size(), 6u);
    EXPECT_TRUE(j["leaflets"][0]["composition"][0]["count"].is_null());
    EXPECT_EQ(write_membrane_request(read_membrane_request(j.dump())), j);

    // For an optional field null means the same as absent, but an empty object means present with
    // defaults. Thus center_xy_angstrom stays unset while protein_boundary is filled. A plain
    // field with a default is stricter: solvate_voids set to null is refused in ReadingErrors.
    const auto empty = read_membrane_request(R"({"name": "m", "leaflets": [], "center_xy_angstrom": null,
        "protein_boundary": {}})");
    EXPECT_TRUE(empty.leaflets.empty());
    EXPECT_FALSE(empty.center_xy_angstrom);
    const auto& pb = *empty.protein_boundary;
    EXPECT_EQ(pb.mode, "inside");
    EXPECT_EQ(pb.geometry, "circle");
    EXPECT_EQ(pb.radius_strategy, "outer");
    EXPECT_EQ(pb.buffer_angstrom, 0.0f);
    EXPECT_EQ(pb.bead_exclusion_radius_angstrom, 1.32f);
    EXPECT_FALSE(pb.radius_quantile);
    EXPECT_FALSE(pb.protein);

    // Reading checks form and type, not meaning: the side "left", a radius of -3 and a count of 0
    // all come through unchanged. The region also puts shape after the other geometry keys, so
    // nested geometry has to cope with a late tag as well.
    const auto full = read_membrane_request(R"({"name": "m", "leaflets": [{"name": "u", "side": "left",
        "apl_angstrom2": 64, "exclusions": [{"center_angstrom": [1, 2], "radius_angstrom": -3}],
        "regions": [{"role": "hole", "geometry": {"radius_angstrom": 8, "center_angstrom": [24, 0], "shape": "circle"}}],
        "composition": [{"lipid": "X", "count": 0, "beads": [{"name": "B"}]}]}]})");
    const auto& l = full.leaflets[0];
    EXPECT_EQ(l.side, "left");
    EXPECT_EQ(*l.apl_angstrom2, 64.0f);
    EXPECT_EQ(l.exclusions[0].radius_angstrom, -3.0f);
    EXPECT_FALSE(l.regions[0].name);
    EXPECT_EQ(l.regions[0].geometry.shape, RegionShape::Circle);
    EXPECT_EQ(l.regions[0].geometry.center.x, 24.0f);
    // A count of 0 is a filled optional, distinct from the unset count in the test above.
    EXPECT_EQ(*l.composition[0].count, 0u);
    EXPECT_EQ(l.composition[0].beads[0].offset_angstrom, (Triple{0, 0, 0}));
    const auto fj = write_membrane_request(full);
    EXPECT_TRUE(fj["leaflets"][0]["regions"][0]["name"].is_null());
    EXPECT_EQ(write_membrane_request(read_membrane_request(fj.dump())), fj);
}

TEST(BuildRequestMembrane, ReadingErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // For arrays, the number in the length message is the position of the first element that has
    // no default, not the number of elements given. ["m"] supplies name at position 0; leaflets is
    // the only other required field and comes last of eight, at position 7, so the message says 7.
    // In ["u"] the gap is already at position 1, so it says 1. The row with a count of -1 pins
    // only the word invalid and leaves the rest of the wording open.
    const Case cases[] = {
        {R"({"name": "m", "leaflets": [], "solvate_voids": null})", "invalid type: null, expected a boolean"},
        {R"({"name": "m", "leaflets": [], "name": "n"})", "duplicate field `name`"},
        {R"({"name": "m", "leaflets": [{"name": "u", "side": "upper", "sides": 1, "composition": []}]})",
         "unknown field `sides`, expected one of `name`, `side`, `apl_angstrom2`, `exclusions`, `regions`, `composition`"},
        {R"({"name": "m", "leaflets": [{"name": "u", "side": "upper"}]})", "missing field `composition`"},
        {R"({"name": "m", "leaflets": [{"name": "u", "side": "upper", "composition": [],
            "regions": [{"geometry": {"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 1}}]}]})",
         "missing field `role`"},
        {R"({"name": "m", "leaflets": [{"name": "u", "side": "upper", "composition": [],
            "exclusions": [{"center_angstrom": [0, 0, 0], "radius_angstrom": 1}]}]})",
         "invalid length"},
        {R"({"name": "m", "leaflets": [{"name": "u", "side": "upper", "composition": [{"lipid": "P", "count": -1}]}]})",
         "invalid"},
        {R"(["m"])", "invalid length 7, expected struct MembraneRequest with 8 elements"},
        {R"({"name": "m", "leaflets": [["u"]]})", "invalid length 1, expected struct LeafletRequest with 6 elements"},
    };
    for (const auto& c : cases) {
        const auto e = membrane_error(c.text);
        EXPECT_NE(e.find(c.message), std::string::npos) << c.text << "\n -> " << e;
    }
}

TEST(BuildRequestMembrane, RegionGeometryReading) {
    const auto circle = read_region_geometry(R"({"shape": "circle", "center_angstrom": [24, 0], "radius_angstrom": 8})");
    EXPECT_EQ(circle.shape, RegionShape::Circle);
    // A circle keeps its single radius in the first slot of the array an ellipse fills with two,
    // and it is written back as a plain number, not a list.
    EXPECT_EQ(circle.radius[0], 8.0f);
    const auto cj = write_region_geometry(circle);
    EXPECT_EQ(cj, nlohmann::json::parse(R"({"shape": "circle", "center_angstrom": [24.0, 0.0], "radius_angstrom": 8.0})"));
    // With shape at the end, the earlier keys have to be held until the variant is known. The
    // outcome must equal that of the shape-first text.
    const auto last = read_region_geometry(R"({"center_angstrom": [24, 0], "radius_angstrom": 8, "shape": "circle"})");
    EXPECT_EQ(write_region_geometry(last), cj);

    const auto ellipse = read_region_geometry(R"({"shape": "ellipse", "center_angstrom": [1, 2], "radius_angstrom": [3, 4]})");
    EXPECT_EQ(ellipse.rotate_degrees, 0.0f);
    EXPECT_EQ(write_region_geometry(ellipse)["rotate_degrees"], 0.0);
    // Two points enclose no area, yet they read without error, so the number of points is not
    // checked at this stage.
    const auto poly = read_region_geometry(
        R"({"shape": "polygon", "points_angstrom": [[0, 0], [1, 0]], "scale_xy": null, "rotate_degrees": 10})");
    EXPECT_EQ(poly.points.size(), 2u);
    EXPECT_FALSE(poly.scale_xy);
    EXPECT_TRUE(write_region_geometry(poly)["scale_xy"].is_null());
    // A number past the float range reads as infinity wherever the shape key stands, for
    // validation to refuse naming the field.
    EXPECT_TRUE(std::isinf(read_region_geometry(R"({"center_angstrom": [1e309, 0], "shape": "circle", "radius_angstrom": 1})").center.x));
    EXPECT_TRUE(std::isinf(read_region_geometry(R"({"shape": "circle", "center_angstrom": [0, 1e309], "radius_angstrom": 1})").center.y));
    // In array form the tag comes first and the fields of that variant follow in order, so 5 is
    // the radius.
    const auto arr = read_region_geometry(R"(["circle", [0, 0], 5])");
    EXPECT_EQ(arr.radius[0], 5.0f);
    const auto rect = read_region_geometry(R"(["rectangle", [1, 1], [2, 3]])");
    EXPECT_EQ(rect.size[1], 3.0f);

    struct Case {
        const char* text;
        const char* message;
    };
    // The allowed keys depend on the shape: rotate_degrees is refused for a circle but listed for
    // an ellipse. The tag is judged as soon as it is met, so "square" is reported before the
    // broken JSON behind it. Values ahead of the tag are not type-checked until the shape is
    // known, so a text with a wrongly typed centre and no shape reports the missing shape. Array
    // lengths leave out the tag: ["circle", [0, 0], 1, 2] counts as 3.
    const Case cases[] = {
        {R"({"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 1, "rotate_degrees": 0})",
         "unknown field `rotate_degrees`, expected `center_angstrom` or `radius_angstrom`"},
        {R"({"shape": "ellipse", "center": [0, 0]})",
         "unknown field `center`, expected one of `center_angstrom`, `radius_angstrom`, `rotate_degrees`"},
        {R"({"shape": "Circle"})", "unknown variant `Circle`, expected one of `circle`, `ellipse`, `rectangle`, `polygon`"},
        {R"({"shape": "square", "x": })", "unknown variant `square`"},
        {R"({"shape": "circle", "shape": "circle"})", "duplicate field `shape`"},
        {R"({"center_angstrom": "wrong type", "radius_angstrom": 1})", "missing field `shape`"},
        {R"({"shape": "rectangle", "center_angstrom": [0, 0]})", "missing field `size_angstrom`"},
        {R"({"shape": "circle", "center_angstrom": [0, 0, 0], "radius_angstrom": 1})", "invalid length"},
        {R"({"shape": "circle", "radius_angstrom": 1, "radius_angstrom": 2, "center_angstrom": [0, 0]})",
         "duplicate field `radius_angstrom`"},
        {R"(["rectangle", [0, 0]])", "invalid length 1, expected struct variant RegionGeometry::Rectangle with 3 elements"},
        {R"(["circle", [0, 0], 1, 2])", "invalid length 3, expected struct variant RegionGeometry::Circle with 2 elements"},
        {R"([])", "missing field `shape`"},
        {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum RegionGeometry"},
        {R"(null)", "expected internally tagged enum RegionGeometry"},
        {R"(5)", "expected internally tagged enum RegionGeometry"},
        {R"(true)", "expected internally tagged enum RegionGeometry"},
    };
    for (const auto& c : cases) {
        const auto e = geometry_error(c.text);
        EXPECT_NE(e.find(c.message), std::string::npos) << c.text << "\n -> " << e;
        EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    }
    // The path of a fault inside a buffered value names its key.
    const auto e = geometry_error(R"({"radius_angstrom": "x", "shape": "circle", "center_angstrom": [0, 0]})");
    EXPECT_NE(e.find("invalid type"), std::string::npos) << e;
    EXPECT_NE(e.find("line 1 column 2"), std::string::npos) << e;
}

}  // namespace

}  // namespace contract_request_membrane_test
