// Stacked membranes: layer extents, mid-planes, slab zones under both boundary choices, and the
// expansion's messages.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "vorn_membrane/contract/request.hpp"

namespace layout_stacked_test {

namespace {
using namespace vorn_membrane;

// A request with one stack whose layers have upper and lower extents of 20 Å (beads at |z| = 5).
BuildRequest stack_request(const std::string& pbc, bool solvent, const std::string& extra = "") {
    // Each leaflet has one explicit bead, so the extents follow from these offsets and not from a
    // library template.
    const std::string leaflets =
        R"([{"name": "u", "side": "upper", "composition": [{"lipid": "X", "beads": [{"name": "A", "offset_angstrom": [0, 0, 5]}]}]},
            {"name": "l", "side": "lower", "composition": [{"lipid": "X", "beads": [{"name": "A", "offset_angstrom": [0, 0, -5]}]}]}])";
    const std::string zone = solvent ? R"(, "solvent": {})" : "";
    const std::string layer = R"({"membrane": {"name": "m", "leaflets": )" + leaflets + "}" + zone + "}";
    // The same layer text is used twice, so both layers are identical. The extra text lands inside
    // the stack object after its layers and must therefore begin with a comma. Without distances
    // in it, the gaps take their default of 50.
    return read_build_request(R"({"system": {"box_size_angstrom": [100, 80, 50]}, "membranes": [],
        "stacked_membranes": [{"pbc": ")" + pbc + R"(", "layers": [)" + layer + "," + layer + "]" + extra + "}]}");
}

BuildRequest expanded(const BuildRequest& r) {
    auto out = expand_stacked_membranes(r);
    // The message is recorded first, because std::get on the next line throws when the variant
    // holds the error string.
    if (auto* e = std::get_if<std::string>(&out)) ADD_FAILURE() << *e;
    return std::get<BuildRequest>(out);
}

TEST(BuildStacked, ExtentsOfLayers) {
    const auto r = stack_request("bottom", false);
    EXPECT_EQ(stacked_membrane_layer_extents(r.system, r.stacked_membranes[0].layers[0]), (std::pair<float, float>{20.0f, 20.0f}));
    StackedMembraneLayer popc;
    popc.membrane.leaflets = {{"u", "upper", std::nullopt, {}, {}, {{"POPC", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}}}}};
    // The upper extent is the topmost bead at 3 plus 15. There is no lower leaflet here, and that
    // side gets 1.32.
    EXPECT_EQ(stacked_membrane_layer_extents(r.system, popc), (std::pair<float, float>{18.0f, 1.32f}));
    popc.membrane.leaflets[0].composition[0].lipid = "NOSUCH";
    popc.membrane.leaflets.push_back({"l", "lower", std::nullopt, {}, {}, {}});
    popc.membrane.leaflets.push_back({"x", "middle", std::nullopt, {}, {}, {}});
    // An unresolved lipid and a leaflet with an empty composition both give 15, and the leaflet
    // with side "middle" changes neither extent.
    EXPECT_EQ(stacked_membrane_layer_extents(r.system, popc), (std::pair<float, float>{15.0f, 15.0f}));
}

TEST(BuildStacked, MidplanesAndSlabs) {
    const auto bottom = expanded(stack_request("bottom", true));
    ASSERT_EQ(bottom.membranes.size(), 2u);
    EXPECT_EQ(bottom.membranes[0].name, "stack_0:m");
    // The column is 2 x (20 + 20) of membrane plus 2 x 50 of gap, 180 in all, from -90 to 90. With
    // "bottom" the first gap lies wholly below the first layer: -90 + 50 + 20 = -20. The next
    // mid-plane is 20 + 50 + 20 = 90 higher, at 70.
    EXPECT_FLOAT_EQ(bottom.membranes[0].center_z_angstrom, -20.0f);
    EXPECT_FLOAT_EQ(bottom.membranes[1].center_z_angstrom, 70.0f);
    EXPECT_FLOAT_EQ(bottom.system.box_size_angstrom[2], 180.0f);
    const auto& bz = bottom.environment.solvent.zones;
    ASSERT_EQ(bz.size(), 2u);
    EXPECT_TRUE(bottom.environment.solvent.enabled);
    // Zones reach from mid-plane to mid-plane, not just across the gap. The first runs from 70 -
    // 180 = -110 to -20, through the lower face of the box, which puts its centre at -65.
    EXPECT_FLOAT_EQ((*bz[0].center_angstrom)[2], -65.0f);
    EXPECT_FLOAT_EQ((*bz[0].box_size_angstrom)[2], 90.0f);
    EXPECT_FLOAT_EQ((*bz[0].box_size_angstrom)[0], 100.0f);
    EXPECT_FLOAT_EQ((*bz[0].box_size_angstrom)[1], 80.0f);
    EXPECT_FLOAT_EQ((*bz[1].center_angstrom)[2], 25.0f);
    EXPECT_EQ(*bz[1].name, "stack_0:solvent:1:0");
    // The stack stays in the expanded request beside the membranes made from it.
    EXPECT_EQ(bottom.stacked_membranes.size(), 1u);

    const auto split = expanded(stack_request("split", true));
    // With "split" half of the first gap goes to each end of the column: -90 + 25 + 20 = -45.
    EXPECT_FLOAT_EQ(split.membranes[0].center_z_angstrom, -45.0f);
    EXPECT_FLOAT_EQ(split.membranes[1].center_z_angstrom, 45.0f);
    const auto& sz = split.environment.solvent.zones;
    ASSERT_EQ(sz.size(), 3u);
    // The zone around the box face is cut in two, 45 to 90 and -90 to -45. Both pieces keep layer
    // number 0 and differ in the last number of their names.
    EXPECT_FLOAT_EQ((*sz[0].center_angstrom)[2], 67.5f);
    EXPECT_FLOAT_EQ((*sz[0].box_size_angstrom)[2], 45.0f);
    EXPECT_EQ(*sz[0].name, "stack_0:solvent:0:0");
    EXPECT_FLOAT_EQ((*sz[1].center_angstrom)[2], -67.5f);
    EXPECT_EQ(*sz[1].name, "stack_0:solvent:0:1");
    EXPECT_FLOAT_EQ((*sz[2].center_angstrom)[2], 0.0f);
    EXPECT_FLOAT_EQ((*sz[2].box_size_angstrom)[2], 90.0f);

    // Centre distances of 90 give the same column as surface gaps of 50.
    const auto centre = expanded(stack_request("bottom", false, R"(, "distance_angstrom": [90], "distance_type": ["center"])"));
    // A centre distance includes both facing extents, so 90 - 20 - 20 leaves the gap of 50.
    EXPECT_FLOAT_EQ(centre.membranes[1].center_z_angstrom, 70.0f);
    EXPECT_FALSE(centre.environment.solvent.enabled);

    BuildRequest plain = read_build_request(R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": []})");
    // A request without stacks must come through unchanged, checked on its written form.
    EXPECT_EQ(write_build_request(expanded(plain)), write_build_request(plain));
}

TEST(BuildStacked, Messages) {
    // Each case pairs the text added to the stack with the whole expected message. In the last one
    // the centre distance 40 equals the facing extents 20 + 20 and is refused, as it has to be
    // larger.
    const std::pair<std::string, std::string> cases[] = {
        {R"(, "distance_angstrom": [50, 50, 50])",
         "stacked_membranes[0].distance_angstrom must contain either one value or one value per stacked layer"},
        {R"(, "distance_angstrom": [0])", "stacked_membranes[0].distance_angstrom values must be finite and > 0"},
        {R"(, "distance_angstrom": [-5, 10])", "stacked_membranes[0].distance_angstrom values must be finite and > 0"},
        {R"(, "distance_type": ["surface", "centre"])", "stacked_membranes[0].distance_type[1] must be surface or center, got centre"},
        {R"(, "distance_type": ["a", "b", "c"])",
         "stacked_membranes[0].distance_type must contain either one value or one value per stacked layer"},
        {R"(, "distance_type": ["center"], "distance_angstrom": [40])",
         "stacked_membranes[0].distance_angstrom[0] must exceed neighboring leaflet extent when distance_type is center"},
    };
    for (const auto& [extra, message] : cases) {
        const auto out = expand_stacked_membranes(stack_request("split", false, extra));
        ASSERT_TRUE(std::holds_alternative<std::string>(out)) << extra;
        EXPECT_EQ(std::get<std::string>(out), message);
    }
    EXPECT_EQ(std::get<std::string>(expand_stacked_membranes(stack_request("top", false))),
              "stacked_membranes[0].pbc must be split or bottom");
    auto empty = stack_request("split", false);
    // The layers are removed after reading, since the helper writes two into every request.
    empty.stacked_membranes[0].layers.clear();
    EXPECT_EQ(std::get<std::string>(expand_stacked_membranes(empty)), "stacked_membranes[0].layers cannot be empty");
}

}  // namespace

}  // namespace layout_stacked_test
