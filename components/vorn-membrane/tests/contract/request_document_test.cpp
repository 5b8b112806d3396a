// The build request document: top-level reading rules and defaults, inserted components and
// stacked membranes, and writing every key back.

#include <string>

#include <gtest/gtest.h>

#include "vorn_membrane/contract/request.hpp"

namespace contract_request_document_test {

namespace {
using namespace vorn_membrane;

// Turns a throwing read into its message text, so the error table can match rows by substring. The
// parsed request is dropped, and the last return is reached only when nothing was thrown.
std::string request_error(std::string_view text) {
    try {
        read_build_request(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Holds just the keys a request cannot do without: a box size inside system, and a membranes list,
// which may be empty. Dropping either one gives the missing field messages in ReadingErrors.
constexpr const char* kMinimal = R"({"system": {"box_size_angstrom": [120, 120, 140]}, "membranes": []})";

TEST(BuildRequestDocument, MinimalDocumentTakesEveryDefault) {
    const auto r = read_build_request(kMinimal);
    EXPECT_EQ(r.schema_version, "vorn-cg.build.v1");
    EXPECT_EQ(r.mode, "membrane");
    EXPECT_FALSE(r.run_id);
    EXPECT_TRUE(r.stacked_membranes.empty());
    EXPECT_TRUE(r.proteins.empty());
    EXPECT_TRUE(r.solutes.empty());
    EXPECT_FALSE(r.environment.solvent.enabled);
    EXPECT_FALSE(r.environment.ions.neutralize);
    EXPECT_EQ(r.environment.ions.cation, "Na+");
    EXPECT_EQ(r.outputs.coordinates, "outputs/membrane.gro");
    EXPECT_EQ(r.outputs.topology, "outputs/topol.top");
    EXPECT_EQ(r.outputs.manifest, "outputs/membrane_manifest.json");
    EXPECT_TRUE(r.outputs.overwrite);
    EXPECT_FALSE(r.outputs.backup_existing);

    const auto j = write_build_request(r);
    // All ten top-level keys are written although the input had two, and an unset run_id appears
    // as null instead of being left out.
    EXPECT_EQ(j.size(), 10u);
    EXPECT_TRUE(j["run_id"].is_null());
    EXPECT_EQ(j["outputs"]["manifest"], "outputs/membrane_manifest.json");
    // The round trip compares JSON with JSON, so a written value that the reader cannot take back
    // unchanged shows up as a difference.
    EXPECT_EQ(write_build_request(read_build_request(j.dump())), j);

    const auto with_null = read_build_request(R"({"run_id": null, "system": {"box_size_angstrom": [1, 1, 1]}, "membranes": []})");
    EXPECT_FALSE(with_null.run_id);
    // Reading does not judge these two strings. An unknown schema version or mode is kept as
    // given, so a caller cannot take a successful read as proof that either is supported.
    const auto odd = read_build_request(
        R"({"schema_version": "v0", "mode": "other", "system": {"box_size_angstrom": [1, 1, 1]}, "membranes": []})");
    EXPECT_EQ(odd.schema_version, "v0");
    EXPECT_EQ(odd.mode, "other");
    // A request may also be an array with its values in field order: schema_version, run_id, mode,
    // system, membranes. The five trailing fields are left out here and take their defaults.
    const auto seq = read_build_request(R"(["vorn-cg.build.v1", "id", "membrane", {"box_size_angstrom": [1, 1, 1]}, []])");
    EXPECT_EQ(seq.run_id, "id");
}

TEST(BuildRequestDocument, ReadingErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Some rows depend on when a fault is found. The repeated mode is reported although system is
    // missing too, because duplicates are caught while keys are being read and absences only
    // afterwards. An empty outputs object is refused for lacking manifest, even though leaving out
    // the whole block supplies a default manifest path. A bare 40 for distance_angstrom is refused
    // because the field takes a list.
    const Case cases[] = {
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": [], "extra": 1})",
         "unknown field `extra`, expected one of `schema_version`, `run_id`, `mode`, `system`, `membranes`, "
         "`stacked_membranes`, `proteins`, `solutes`, `environment`, `outputs`"},
        {R"({"mode": "membrane", "mode": "membrane"})", "duplicate field `mode`"},
        {R"({})", "missing field `system`"},
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}})", "missing field `membranes`"},
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": [], "outputs": {}})", "missing field `manifest`"},
        {R"(["vorn-cg.build.v1"])", "expected struct BuildRequest with 10 elements"},
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": [], "proteins": [{"count": 1}]})", "missing field `name`"},
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": [], "solutes": [{"name": "s", "beads": [{"name": "B", "offset_angstrom": [1, 2]}]}]})",
         "invalid length"},
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": [], "stacked_membranes": [{"name": "s"}]})",
         "missing field `layers`"},
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": [], "stacked_membranes": [{"layers": [{}]}]})",
         "missing field `membrane`"},
        {R"({"system": {"box_size_angstrom": [1, 1, 1]}, "membranes": [], "stacked_membranes": [{"layers": [], "distance_angstrom": 40}]})",
         "invalid type"},
    };
    for (const auto& c : cases) {
        const auto e = request_error(c.text);
        EXPECT_NE(e.find(c.message), std::string::npos) << c.text << "\n -> " << e;
        // The position suffix is required on every row, including missing fields, where no single
        // token is at fault.
        EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    }
}

TEST(BuildRequestDocument, InsertedComponentsAndStacks) {
    const auto c = read_inserted_component(R"({"name": "KALP"})");
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.placement.center_method, "cog");
    EXPECT_EQ(c.placement.orientation, "fixed");
    EXPECT_EQ(c.placement.center_angstrom, (Triple{0, 0, 0}));
    EXPECT_FALSE(c.footprint);
    const auto j = write_inserted_component(c);
    EXPECT_EQ(j.size(), 14u);
    EXPECT_TRUE(j["footprint"].is_null());
    EXPECT_EQ(j["placement"].size(), 4u);
    // An empty list is written as [], while the absent footprint above is written as null. Readers
    // of the output can rely on that difference.
    EXPECT_EQ(j["charge_topologies"], nlohmann::json::array());

    // An empty footprint object is not the same as no footprint: the optional is filled, with a
    // buffer of 5 and no radius.
    const auto f = read_inserted_component(R"({"name": "P", "footprint": {}, "placement": {"orientation": "seeded_random"}})");
    EXPECT_EQ(f.footprint->buffer_angstrom, 5.0f);
    EXPECT_FALSE(f.footprint->radius_angstrom);
    EXPECT_EQ(f.placement.orientation, "seeded_random");
    const auto fj = write_inserted_component(f);
    EXPECT_TRUE(fj["footprint"]["center_angstrom"].is_null());
    EXPECT_EQ(write_inserted_component(read_inserted_component(fj.dump())), fj);

    const auto s = read_stacked_membranes_request(R"({"layers": [{"membrane": {"name": "m", "leaflets": []}}]})");
    EXPECT_FALSE(s.name);
    EXPECT_EQ(s.pbc, "split");
    // Distances and their types are lists even when defaulted, each with one entry, and the
    // defaults appear although this stack has a single layer.
    EXPECT_EQ(s.distance_angstrom, std::vector<float>{50.0f});
    EXPECT_EQ(s.distance_type, std::vector<std::string>{"surface"});
    EXPECT_FALSE(s.layers[0].solvent);
}

}  // namespace

}  // namespace contract_request_document_test
